#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <span>

#include "agent/host/fpmplace/fpmplace.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/conns.h"
#include "pkg/rpc/net.h"

namespace vestrion::agent::fpmplace {
namespace {

// "place 4294967295" and a little; a longer line is no request of the shim's.
constexpr size_t kMaxLine = 64;
// A placement waits at most this long; the shim gives up after 30 s.
constexpr auto kPlaceTimeout = std::chrono::seconds(20);
constexpr std::string_view kDeleted = " (deleted)";

// ReadRequest reads one line, without its line feed, by the connection's deadline.
base::Result<std::string> ReadRequest(rpc::Conn& conn) {
  std::string line;
  std::array<char, kMaxLine> buf{};
  for (;;) {
    auto n = conn.Read(std::span<char>(buf));
    if (!n) return n.error();
    line.append(buf.data(), *n);
    if (const size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLine) return base::New("line too long");
  }
}

// ParentOf reads the parent of pid from the kernel's status of it.
base::Result<pid_t> ParentOf(pid_t pid) {
  auto status = base::ReadFile(base::Format("/proc/%d/status", pid));
  if (!status) return status.error();
  const size_t at = status->find("\nPPid:\t");
  if (at == std::string::npos) return base::Errorf("no PPid in the status of pid %d", pid);
  const size_t from = at + 7;
  const size_t end = std::min(status->find('\n', from), status->size());
  const std::string_view value(status->data() + from, end - from);
  auto ppid = base::ParseInt<pid_t>(value);
  if (!ppid) return base::Wrap(ppid.error(), "PPid of pid %d", pid);
  return *ppid;
}

// ProgramOf is the program pid runs; a package upgrade that replaced it leaves " (deleted)"
// on the link, which is dropped.
base::Result<std::string> ProgramOf(pid_t pid) {
  const std::string link = base::Format("/proc/%d/exe", pid);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::PathError("readlink", link, errno);
  std::string exe(buf.data(), static_cast<size_t>(n));
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// OneLine keeps a reason on the single line of the answer.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// State is what a running server holds; Stop takes it down in reverse order.
struct Server::State {
  base::Context ctx;
  base::CancelFunc cancel;
  base::UniqueFd listener;
  rpc::Connections conns;
  std::mutex slots_mu;  // guards busy and wakes the accepting thread through slots_cv
  std::condition_variable slots_cv;
  int busy = 0;
  std::thread accepting;
  struct stat made {};  // the socket file this server made, which Stop alone removes
};

Server::Server(Options opts, Placer& placer, HasPool has_pool)
    : opts_(std::move(opts)), placer_(placer), has_pool_(std::move(has_pool)) {}

Server::~Server() {
  Stop();
}

base::Result<void> Server::Start() {
  const std::string& path = opts_.SocketPath;
  auto fail = [&](const base::Error& err) { return base::Wrap(err, "fpmplace: listen on %s", path); };
  if (state_) return fail(base::New("already started"));
  // A socket file nobody listens on is a stale one; one that answers is another server's.
  if (rpc::DialUnix(base::Context(), path, std::chrono::seconds(1))) return fail(ErrTaken);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(base::PathError("remove", path, errno));
  // Whoever connects in the moment before the mode is set is refused by the peer checks
  // unless root; the mode keeps the others from connecting at all.
  auto listener = rpc::ListenUnix(path);
  if (!listener) return fail(listener.error());
  if (::chown(path.c_str(), 0, 0) != 0) return fail(base::PathError("chown", path, errno));
  if (::chmod(path.c_str(), 0600) != 0) return fail(base::PathError("chmod", path, errno));
  auto state = std::make_unique<State>();
  if (::stat(path.c_str(), &state->made) != 0) return fail(base::PathError("stat", path, errno));
  std::tie(state->ctx, state->cancel) = base::WithCancel(base::Context());
  state->listener = std::move(*listener);
  State& s = *state;
  // Waits for a free slot on the accepting thread: connections beyond the limit wait in the
  // socket's backlog instead of spending threads.
  rpc::Admit admit = [this, &s](base::UniqueFd fd) -> std::move_only_function<void()> {
    {
      std::unique_lock lock(s.slots_mu);
      s.slots_cv.wait(lock, [&] { return s.busy < opts_.MaxConnections || s.ctx.Done(); });
      if (s.ctx.Done()) return nullptr;
      ++s.busy;
    }
    return [this, &s, fd = std::move(fd)]() mutable {
      Serve(s, std::move(fd));
      const std::lock_guard lock(s.slots_mu);
      --s.busy;
      s.slots_cv.notify_all();
    };
  };
  s.accepting = std::thread([this, &s, admit = std::move(admit)] {
    auto accepted = rpc::AcceptUntil(s.ctx, s.listener, s.conns, opts_.Logger,
                                     {.Event = "fpmplace accept", .Prefix = "fpmplace"}, admit);
    if (!accepted) opts_.Logger.Error("fpmplace: accept", {{"err", accepted.error()}});
  });
  state_ = std::move(state);
  opts_.Logger.Info("fpmplace listening", {{"socket", path}});
  return {};
}

void Server::Stop() {
  if (!state_) return;
  State& s = *state_;
  s.cancel();
  {
    const std::lock_guard lock(s.slots_mu);
    s.slots_cv.notify_all();
  }
  s.accepting.join();
  s.conns.ShutdownAll();
  s.conns.Wait();
  // A file another server made there since stays.
  struct stat now {};
  if (::stat(opts_.SocketPath.c_str(), &now) == 0 && now.st_dev == s.made.st_dev &&
      now.st_ino == s.made.st_ino)
    (void)::unlink(opts_.SocketPath.c_str());
  state_.reset();
}

base::Result<Server::Request> Server::Check(int fd, std::string_view line) const {
  if (!line.starts_with("place ")) return base::Errorf("bad request %q", line);
  auto uid = base::ParseInt<uint32_t>(line.substr(6));
  if (!uid) return base::Errorf("bad request %q", line);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("peer credentials: %w", base::SysError(errno));
  }
  if (cred.uid != 0) return base::Errorf("peer pid %d runs as uid %d, not root", cred.pid, cred.uid);
  auto ppid = ParentOf(cred.pid);
  if (!ppid) return base::Wrap(ppid.error(), "peer pid %d", cred.pid);
  auto program = ProgramOf(*ppid);
  if (!program) return base::Wrap(program.error(), "parent of peer pid %d", cred.pid);
  const auto master = opts_.Masters.find(*program);
  if (master == opts_.Masters.end()) {
    return base::Errorf("the parent of peer pid %d runs %s, no PHP-FPM master", cred.pid, *program);
  }
  const std::string& version = master->second;
  if (!has_pool_(*uid, version)) return base::Errorf("uid %d has no PHP %s pool", *uid, version);
  return Request{.UID = *uid, .Version = version, .PID = cred.pid};
}

void Server::Serve(State& s, base::UniqueFd fd) {
  const int raw = fd.get();
  rpc::Conn conn(std::move(fd), opts_.SocketPath);
  if (!s.conns.Track(&conn)) return;
  conn.SetReadDeadline(rpc::Conn::Clock::now() + opts_.ReadTimeout);
  auto answer = [&]() -> base::Result<void> {
    auto line = ReadRequest(conn);
    if (!line) return base::Wrap(line.error(), "read request");
    auto req = Check(raw, *line);
    if (!req) return req.error();
    auto [ctx, cancel] = base::WithTimeout(s.ctx, kPlaceTimeout);
    if (auto placed = placer_.Place(ctx, req->UID, req->Version, req->PID); !placed) return placed.error();
    opts_.Logger.Debug("fpmplace placed", {{"uid", req->UID}, {"version", req->Version}, {"pid", req->PID}});
    return {};
  }();
  // The answer gets time of its own: a client too slow to ask is still told why it was dropped.
  // One gone cannot take it; its worker exits either way.
  conn.SetWriteDeadline(rpc::Conn::Clock::now() + opts_.ReadTimeout);
  if (answer) {
    (void)conn.Write("ok\n");
  } else {
    opts_.Logger.Warn("fpmplace refused", {{"err", answer.error()}});
    (void)conn.Write("err " + OneLine(answer.error().Message()) + "\n");
  }
  s.conns.Untrack(&conn);
}

}  // namespace vestrion::agent::fpmplace
