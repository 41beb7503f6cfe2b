// vestrion-cage-enter: the interactive SSH session of a hosting account. sshd runs it as the
// account; it asks the agent's stream socket for a shell in the account's cage and relays
// the terminal: input to the agent, output to the user, size changes as they happen. The
// shell's exit status becomes the program's.
//
// "vestrion-cage-enter -c <command>" runs one command line in the same cage without a
// terminal, its input and output relayed: the account's crontab names this program as its
// SHELL, so that cron runs every job of the account this way.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/rpc/net.h"
#include "pkg/streamproto/streamproto.h"

namespace vestrion::cageenter {
namespace {

// Fixed on purpose: the account running this program cannot point it elsewhere.
constexpr const char* kSocketPath = "/run/vestrion/agent-stream.sock";
constexpr uint32_t kDefaultCols = 80;
constexpr uint32_t kDefaultRows = 24;
constexpr size_t kInputChunk = 32768;

void Complain(std::string_view text) {
  (void)base::WriteAll(STDERR_FILENO, text);
}

struct Size {
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

// TTYSize reads the window size of standard output; (0, 0) when it is not a terminal.
Size TTYSize() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

int32_t I32(std::string_view b) {
  return static_cast<int32_t>(
      (uint32_t{static_cast<uint8_t>(b[0])} << 24) | (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
      (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])});
}

base::Result<base::UniqueFd> Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Errorf("socket: %w", base::SysError(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {  // NOLINT
    if (errno != EINTR) return base::Errorf("connect: %w", base::SysError(errno));
  }
  return fd;
}

// Link is the connection to the agent, shared by the main loop and the two tasks that
// write frames; each frame goes out whole.
class Link {
 public:
  explicit Link(base::UniqueFd fd) : conn_(std::move(fd), kSocketPath) {}
  base::Result<void> Send(uint8_t type, std::string_view payload) {
    const std::lock_guard lock(write_mu_);
    return streamproto::Write(conn_, type, payload);
  }
  base::Result<streamproto::Frame> Receive() { return streamproto::Read(conn_); }
  // EndInput tells the agent that no more input comes; its output still arrives.
  void EndInput() {
    const std::lock_guard lock(write_mu_);
    ::shutdown(conn_.fd(), SHUT_WR);
  }
  void Close() { conn_.Shutdown(); }
  // DropOutput ends the session because its output has no reader left; the session then ends
  // with status 1, as a failed write would have ended it.
  void DropOutput() {
    output_dropped_ = true;
    Close();
  }
  bool OutputDropped() const { return output_dropped_; }

 private:
  std::atomic<bool> output_dropped_ = false;
  std::mutex write_mu_;  // held for the two writes of one frame
  rpc::Conn conn_;
};

// RawTerminal puts standard input in raw mode when it is a terminal and restores the saved
// settings when it ends.
class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
  }
  ~RawTerminal() { Restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  void Restore() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// Relay sends the terminal's size after every SIGWINCH, and standard input as data frames
// until it ends, which the agent is told; neither ends the session by itself, but a reader of
// the output that goes away does.
void RelayResizes(const std::shared_ptr<Link>& link, int signal_fd) {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(signal_fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    const Size s = TTYSize();
    if (s.Cols == 0 || s.Rows == 0) continue;
    (void)link->Send(streamproto::kTypeResize, U32(s.Cols) + U32(s.Rows));
  }
}

void RelayInput(const std::shared_ptr<Link>& link) {
  std::vector<char> buf(kInputChunk);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!link->Send(streamproto::kTypeData, std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
  // The shell reads its end of input; without it, a session whose client went quiet would
  // hold its shell and its place on the agent for good.
  link->EndInput();
  // Whoever reads the output may go before the session ends (an SSH client gone without a
  // terminal leaves a pipe without a reader): then the session ends now, not at its next output.
  pollfd out{.fd = STDOUT_FILENO, .events = 0, .revents = 0};
  while (::poll(&out, 1, -1) < 0 && errno == EINTR) {
  }
  if ((out.revents & (POLLERR | POLLHUP)) != 0) link->DropOutput();
}

// Pump writes the agent's output until the session ends and returns the exit status.
int Pump(Link& link) {
  for (;;) {
    auto frame = link.Receive();
    if (!frame) {
      if (frame.error().Is(base::ErrEOF)) return link.OutputDropped() ? 1 : 0;
      Complain(base::Format("\nvestrion-cage-enter: stream read: %s\n", frame.error().Message()));
      return 1;
    }
    switch (frame->Type) {
      case streamproto::kTypeData:
        if (!base::WriteAll(STDOUT_FILENO, frame->Payload)) return 1;
        break;
      case streamproto::kTypeExit:
        return frame->Payload.size() < 4 ? 0 : I32(frame->Payload);
      case streamproto::kTypeError:
        Complain(base::Format("\nvestrion-cage-enter: agent error: %s\n", frame->Payload));
        return 1;
      default:
        break;
    }
  }
}

// Dial connects to the agent and sends the first frame; on failure it says why and gives
// nothing.
std::shared_ptr<Link> Dial(uint8_t type, const std::string& payload) {
  auto fd = Connect(kSocketPath);
  if (!fd) {
    Complain(base::Format("vestrion-cage-enter: dial %s: %s\n", kSocketPath, fd.error().Message()));
    return nullptr;
  }
  // Shared with the tasks, which end with the process, not before it.
  auto link = std::make_shared<Link>(std::move(*fd));
  if (auto w = link->Send(type, payload); !w) {
    // An agent that refuses a connection on arrival says why and closes before our frame
    // lands: its reason is still waiting to be read.
    if (auto refusal = link->Receive(); refusal && refusal->Type == streamproto::kTypeError) {
      Complain(base::Format("vestrion-cage-enter: agent error: %s\n", refusal->Payload));
    } else {
      Complain(base::Format("vestrion-cage-enter: open: %s\n", w.error().Message()));
    }
    link->Close();
    return nullptr;
  }
  return link;
}

int RunShell(uid_t uid) {
  if (const char* cmd = std::getenv("SSH_ORIGINAL_COMMAND"); cmd != nullptr && *cmd != '\0') {  // NOLINT
    Complain(
        "vestrion-cage-enter: non-interactive ssh commands (incl. scp/rsync) are not yet supported in the "
        "cage.\n"
        "                    use sftp for file transfer; interactive ssh is fine.\n");
    return 1;
  }
  const Size size = TTYSize();
  const std::string open = U32(uid) + U32(size.Cols != 0 ? size.Cols : kDefaultCols) +
                           U32(size.Rows != 0 ? size.Rows : kDefaultRows);
  const auto link = Dial(streamproto::kTypeOpen, open);
  if (!link) return 1;
  RawTerminal raw;

  // SIGWINCH stays blocked in every thread and is read from a descriptor, which holds at
  // most one pending signal: a burst of size changes yields fewer frames.
  sigset_t winch;
  ::sigemptyset(&winch);
  ::sigaddset(&winch, SIGWINCH);
  ::pthread_sigmask(SIG_BLOCK, &winch, nullptr);
  const int signal_fd = ::signalfd(-1, &winch, SFD_CLOEXEC);
  if (signal_fd >= 0) std::thread([link, signal_fd] { RelayResizes(link, signal_fd); }).detach();
  std::thread([link] { RelayInput(link); }).detach();

  const int status = Pump(*link);
  ::signal(SIGWINCH, SIG_IGN);
  raw.Restore();
  link->Close();
  return status;
}

// RunCommand runs one command line in the cage, as the account's shell would run it with -c.
int RunCommand(uid_t uid, std::string_view command) {
  const auto link = Dial(streamproto::kTypeCommand, U32(uid) + std::string(command));
  if (!link) return 1;
  std::thread([link] { RelayInput(link); }).detach();
  const int status = Pump(*link);
  link->Close();
  return status;
}

int Run(std::span<char*> args) {
  const uid_t uid = ::getuid();
  if (uid == 0) {
    Complain("vestrion-cage-enter: refusing to run as uid 0\n");
    return 1;
  }
  if (args.size() <= 1) return RunShell(uid);
  if (args.size() == 3 && std::string_view(args[1]) == "-c") return RunCommand(uid, args[2]);
  Complain("vestrion-cage-enter: usage: vestrion-cage-enter [-c command]\n");
  return 1;
}

}  // namespace
}  // namespace vestrion::cageenter

int main(int argc, char** argv) {
  // Output to a reader that has gone must end the session with status 1, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const int status = vestrion::cageenter::Run(std::span<char*>(argv, static_cast<size_t>(argc)));
  // The relay tasks may still be blocked in a read: the process ends without waiting for
  // them or tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(status & 0xff);
}
