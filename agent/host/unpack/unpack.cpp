#include "agent/host/unpack/unpack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::unpack {

namespace {

constexpr size_t kStderrKept = 4096;

std::string_view FormatName(archive::Format f) {
  switch (f) {
    case archive::Format::kAccountArchive:
      return "account-archive";
    case archive::Format::kZip:
      return "zip";
    case archive::Format::kTarGz:
      return "tar.gz";
  }
  return "account-archive";
}

// SocketSource reads the frames from the agent's end of the socket pair.
class SocketSource final : public archive::ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::SysError(errno);
    }
  }

 private:
  int fd_;
};

// SendAll passes the decoder's output on; it fails at once when the reading end is gone.
base::Result<void> SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string ProgramBeside() {
  return base::BesideSelf(kProgramName);
}

Unpacker::Unpacker(base::Runner& runner, std::string program)
    : runner_(runner), program_(program.empty() ? ProgramBeside() : std::move(program)) {}

base::Result<void> Unpacker::Decode(const base::Context& ctx, const Identity& who, int fd,
                                    archive::Format format, bool names_only, const Consumer& consume) const {
  if (who.UID == 0 || who.GID == 0) return base::New("unpack: refusing to decode an archive as root");
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0)
    return base::Errorf("unpack: socketpair: %w", base::SysError(errno));
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);

  std::vector<std::string> argv = {program_, std::string(FormatName(format))};
  if (names_only) argv.emplace_back("--names");
  base::Command cmd = base::ForAccount({.Argv = std::move(argv), .StdinFd = fd, .MaxOutput = kStderrKept},
                                       who.UID, who.GID, who.Home);
  bool reader_gone = false;  // set by the runner's thread alone, read after it is joined
  cmd.StdoutSink = [&](std::string_view chunk) -> base::Result<void> {
    auto sent = SendAll(theirs.get(), chunk);
    if (!sent) reader_gone = true;
    return sent;
  };

  base::Result<base::CommandResult> run = base::New("unpack: the decoder did not run");
  std::thread runner_thread;
  try {
    runner_thread = std::thread([&] {
      run = runner_.Run(ctx, cmd);
      ::shutdown(theirs.get(), SHUT_WR);  // the frames end here, whatever the decoder did
    });
  } catch (const std::system_error& e) {
    return base::Errorf("unpack: start a thread: %s", e.what());
  }
  SocketSource in(ours.get());
  archive::FrameSource frames(in);
  base::Result<void> consumed = consume(frames);
  // What consume left unread must not keep the decoder waiting on a full socket.
  ours.reset();
  runner_thread.join();

  if (consumed) {
    if (!frames.Ended()) return {};  // consume stopped early: the decoder's end does not matter
    if (!run) return base::Errorf("unpack: %w", run.error());
    if (base::Error err = run->ExitErr())
      return base::Errorf("unpack: decoder: %w: %s", err, base::Trim(run->StderrData));
    return {};
  }
  if (!run && !reader_gone) return base::Errorf("unpack: %w", run.error());
  // A decoder that died without a word leaves a stream that ends early: its death tells more.
  if (run && !frames.Failed() && !run->Success())
    return base::Errorf("unpack: decoder: %w: %s", run->ExitErr(), base::Trim(run->StderrData));
  return consumed.error();
}

}  // namespace vestrion::agent::unpack
