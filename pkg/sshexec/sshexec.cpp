#include "pkg/sshexec/sshexec.h"

namespace vestrion::sshexec {

namespace {
base::Error NotBuilt() {
  return base::New("sshexec: not built yet");
}
}  // namespace

struct Conn {};
struct CommandStream::Impl {};

std::string Address(std::string_view host, int port) {
  const std::string h =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port != 0 ? port : 22);
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

size_t boundedBuffer::Write(std::string_view data) {
  buf_.append(data);
  if (buf_.size() > capacity_) buf_.erase(0, buf_.size() - capacity_);
  return data.size();
}

std::string hostKeyFP(std::string_view) {
  return {};
}

base::Result<std::shared_ptr<Conn>> Connect(const base::Context&, const DialSpec&, std::string&) {
  return NotBuilt();
}

base::Result<void> RunCombined(Conn&, const std::string&, std::string&) {
  return NotBuilt();
}

base::Result<std::pair<std::string, std::string>> ProbeLines(std::string_view) {
  return NotBuilt();
}

CommandStream::CommandStream(std::shared_ptr<Conn> conn, std::unique_ptr<Impl> impl)
    : conn_(std::move(conn)), impl_(std::move(impl)) {}
CommandStream::~CommandStream() = default;

base::Result<std::unique_ptr<CommandStream>> CommandStream::Start(std::shared_ptr<Conn>, const std::string&,
                                                                  std::string_view) {
  return NotBuilt();
}
base::Result<size_t> CommandStream::Read(std::span<char>) {
  return NotBuilt();
}
base::Result<void> CommandStream::Close() {
  return NotBuilt();
}
void CommandStream::DrainStderr() {}

}  // namespace vestrion::sshexec
