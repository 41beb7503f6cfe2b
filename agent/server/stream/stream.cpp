#include "agent/server/stream/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/host/cage/shell.h"
#include "agent/host/hostuser/hostuser.h"
#include "pkg/base/fileutil.h"
#include "pkg/rpc/conns.h"
#include "pkg/rpc/net.h"
#include "pkg/rpc/peer.h"
#include "pkg/streamproto/streamproto.h"

namespace vestrion::agent::stream {
namespace {

constexpr std::chrono::milliseconds kDefaultOpenTimeout = std::chrono::seconds(10);
constexpr size_t kPtyChunk = 32768;

struct Effective {
  std::string Socket;
  uint32_t PanelUID;
  base::Logger Log;
  termpty::CommandFor Command;
  termpty::JobFor Job;
  std::function<bool(uint32_t)> IsHosting;
  std::function<base::Result<bool>(uint32_t)> IsSuspended;
  std::chrono::milliseconds OpenTimeout;
  termpty::Options Pty;
};

// PeerSlots bounds what each peer uid holds at once (connections, or one kind of session), so
// that one account cannot take the agent's threads and descriptors.
class PeerSlots {
 public:
  PeerSlots(uint32_t panel_uid, size_t per_account, size_t for_panel)
      : panel_uid_(panel_uid), per_account_(per_account), for_panel_(for_panel) {}

  size_t LimitOf(uint32_t uid) const { return uid == panel_uid_ ? for_panel_ : per_account_; }

  // Take counts a connection of uid; false when uid holds its limit already. first_refusal
  // tells whether this is the first refusal since uid last had room, which is worth a log line.
  bool Take(uint32_t uid, bool& first_refusal) {
    const std::lock_guard lock(mu_);
    Held& h = held_[uid];
    if (h.Count >= LimitOf(uid)) {
      first_refusal = !std::exchange(h.Refused, true);
      return false;
    }
    ++h.Count;
    h.Refused = false;
    return true;
  }
  void Give(uint32_t uid) {
    const std::lock_guard lock(mu_);
    const auto it = held_.find(uid);
    if (it == held_.end()) return;
    if (--it->second.Count == 0) held_.erase(it);
  }

 private:
  struct Held {
    size_t Count = 0;
    bool Refused = false;
  };
  const uint32_t panel_uid_;
  const size_t per_account_;
  const size_t for_panel_;
  std::mutex mu_;  // guards held_
  std::unordered_map<uint32_t, Held> held_;
};

// Slot is one counted connection or session of a peer, given back when it ends.
class Slot {
 public:
  Slot(PeerSlots& slots, uint32_t uid) : slots_(&slots), uid_(uid) {}
  Slot(Slot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), uid_(o.uid_) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (slots_ != nullptr) slots_->Give(uid_);
  }

 private:
  PeerSlots* slots_;
  uint32_t uid_;
};

// StringWriter collects a frame, to be sent without blocking.
class StringWriter final : public rpc::ByteWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    out_ += data;
    return {};
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Sessions holds the places of the two kinds of session: an account's terminals (its SSH
// sessions) and its command lines (its cron jobs) are bounded apart, so that jobs running at
// one minute never keep the account from logging in.
struct Sessions {
  PeerSlots& Terminals;
  PeerSlots& Commands;
};

// RefuseNow answers a connection refused on the accepting thread with one error frame, as far
// as the socket takes it at once.
void RefuseNow(int fd, std::string_view text) {
  StringWriter frame;
  if (!streamproto::Write(frame, streamproto::kTypeError, text)) return;
  (void)::send(fd, frame.str().data(), frame.str().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// FrameWriter keeps the frames of one connection whole: the terminal pump and the
// connection's own task both write to it.
class FrameWriter {
 public:
  explicit FrameWriter(rpc::Conn& conn) : conn_(conn) {}
  base::Result<void> Write(uint8_t type, std::string_view payload) {
    const std::lock_guard lock(mu_);
    return streamproto::Write(conn_, type, payload);
  }

 private:
  std::mutex mu_;  // held for the two writes of a frame
  rpc::Conn& conn_;
};

std::string ExitPayload(int status) {
  const auto s = static_cast<uint32_t>(status);
  return {static_cast<char>(s >> 24), static_cast<char>(s >> 16), static_cast<char>(s >> 8),
          static_cast<char>(s)};
}

// Outcomes collects what ends a session: each pump's report (at most one each, so a pump
// never waits), the socket pump's end and the agent's stop.
class Outcomes {
 public:
  void Report(base::Error err) {
    const std::lock_guard lock(mu_);
    reports_.push_back(std::move(err));
    cv_.notify_all();
  }
  void SocketDone() {
    const std::lock_guard lock(mu_);
    socket_done_ = true;
    cv_.notify_all();
  }
  void Stop() {
    const std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // WaitFirst blocks until something ends the session; the first report, when a report
  // came first.
  std::optional<base::Error> WaitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reports_.empty() || socket_done_ || stopped_; });
    if (!reports_.empty()) return reports_.front();
    return std::nullopt;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<base::Error> reports_;
  bool socket_done_ = false;
  bool stopped_ = false;
};

bool IsClosedStream(const base::Error& e) {
  return e.Is(base::ErrEOF) || e.Is(rpc::ErrNetClosed);
}

void PumpTerminal(termpty::Session& session, FrameWriter& out, Outcomes& outcomes) {
  std::vector<char> buf(kPtyChunk);
  for (;;) {
    auto n = session.Read(buf);
    if (!n) {
      if (n.error().Is(base::ErrEOF)) {
        outcomes.Report({});
      } else {
        outcomes.Report(base::Errorf("pty read: %w", n.error()));
      }
      return;
    }
    if (auto w = out.Write(streamproto::kTypeData, std::string_view(buf.data(), *n)); !w) {
      outcomes.Report(base::Errorf("pty→sock: %w", w.error()));
      return;
    }
  }
}

// PeerHungUp tells, once a read met the end of the stream, whether the client closed the
// connection (or this side shut it down) rather than only ending what it sends.
bool PeerHungUp(const rpc::Conn& conn) {
  pollfd p{.fd = conn.fd(), .events = 0, .revents = 0};
  if (p.fd < 0) return true;
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// WaitHangUp waits until the connection is closed, by the client or by this side when the
// session ends.
void WaitHangUp(const rpc::Conn& conn) {
  pollfd p{.fd = conn.fd(), .events = 0, .revents = 0};
  if (p.fd < 0) return;
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// PumpSocketFrames passes the client's frames to the session until the client is done. A
// client that has no more input (it shut down its sending side) ends the session's input, and
// the session goes on until it ends by itself or the client closes the connection.
base::Error PumpSocketFrames(const Effective& cfg, rpc::Conn& conn, termpty::Session& session,
                             bool terminal) {
  for (;;) {
    auto frame = streamproto::Read(conn);
    if (!frame) {
      if (!IsClosedStream(frame.error())) return base::Errorf("sock read: %w", frame.error());
      if (PeerHungUp(conn)) return {};
      if (auto e = session.EndInput(); !e && !e.error().Is(termpty::ErrClosed))
        return base::Errorf("end input: %w", e.error());
      WaitHangUp(conn);
      return {};
    }
    switch (frame->Type) {
      case streamproto::kTypeData:
        if (auto w = session.Write(frame->Payload); !w) return base::Errorf("pty write: %w", w.error());
        break;
      case streamproto::kTypeResize: {
        if (!terminal) break;  // a command has no terminal to size
        auto g = streamproto::DecodeResize(frame->Payload);
        if (!g) return g.error();
        if (auto r = session.Resize(g->Cols, g->Rows); !r) return base::Errorf("resize: %w", r.error());
        break;
      }
      default:
        cfg.Log.Warn("stream: unknown frame type", {{"type", frame->Type}});
    }
  }
}

// Relay pumps the session's bytes both ways until it ends, then closes it, sends its exit
// status and logs closed_event; the error is what kept the pumps from starting.
base::Result<void> Relay(const base::Context& stop, const Effective& cfg, rpc::Conn& conn, FrameWriter& out,
                         termpty::Session& session, bool terminal, std::string_view closed_event,
                         uint32_t uid) {
  Outcomes outcomes;
  std::thread pty_pump;
  std::thread sock_pump;
  try {
    pty_pump = std::thread([&] { PumpTerminal(session, out, outcomes); });
    sock_pump = std::thread([&] {
      outcomes.Report(PumpSocketFrames(cfg, conn, session, terminal));
      outcomes.SocketDone();
    });
  } catch (const std::system_error& e) {
    session.Interrupt();
    if (pty_pump.joinable()) pty_pump.join();
    session.Close();
    return base::FromException("spawn: start pumps", e);
  }
  {
    const auto on_stop = stop.OnCancel([&] { outcomes.Stop(); });
    if (auto first = outcomes.WaitFirst(); first && *first) cfg.Log.Warn("terminal pump", {{"err", *first}});
  }
  // The terminal pump ends before the exit frame goes out, so the exit frame follows the
  // last byte of output.
  session.Interrupt();
  pty_pump.join();
  const int status = session.Close();
  (void)out.Write(streamproto::kTypeExit, ExitPayload(status));
  cfg.Log.Info(closed_event, {{"uid", uid}, {"exit", status}});
  // Also wakes the socket pump where it waits for the client to go.
  conn.Shutdown();
  sock_pump.join();
  return {};
}

base::Result<void> RunTerminal(const base::Context& stop, const Effective& cfg, rpc::Conn& conn,
                               FrameWriter& out, const streamproto::OpenPayload& open) {
  auto session = termpty::NewSession(open.UID, open.Cols, open.Rows, cfg.Command, cfg.Pty);
  if (!session) return base::Errorf("spawn: %w", session.error());
  cfg.Log.Info("terminal session started", {{"uid", open.UID}, {"cols", open.Cols}, {"rows", open.Rows}});
  return Relay(stop, cfg, conn, out, **session, /*terminal=*/true, "terminal session closed", open.UID);
}

// RunCommand runs an account's command line in its cage; the line itself is not logged, as it
// may carry the account's secrets.
base::Result<void> RunCommand(const base::Context& stop, const Effective& cfg, rpc::Conn& conn,
                              FrameWriter& out, const streamproto::CommandPayload& job) {
  auto session = termpty::NewJob(job.UID, job.Command, cfg.Job, cfg.Pty);
  if (!session) return base::Errorf("spawn: %w", session.error());
  cfg.Log.Info("command session started", {{"uid", job.UID}});
  return Relay(stop, cfg, conn, out, **session, /*terminal=*/false, "command session closed", job.UID);
}

// Request is what the first frame asks for: a terminal, or a command line of the account.
struct Request {
  uint32_t UID = 0;
  std::optional<streamproto::OpenPayload> Terminal;
  std::optional<streamproto::CommandPayload> Command;
};

base::Result<Request> DecodeRequest(const streamproto::Frame& first) {
  if (first.Type == streamproto::kTypeOpen) {
    auto open = streamproto::DecodeOpen(first.Payload);
    if (!open) return open.error();
    return Request{.UID = open->UID, .Terminal = *open};
  }
  if (first.Type == streamproto::kTypeCommand) {
    auto job = streamproto::DecodeCommand(first.Payload);
    if (!job) return job.error();
    return Request{.UID = job->UID, .Command = std::move(*job)};
  }
  return base::New("expected TypeOpen");
}

void ServeConn(const base::Context& stop, const Effective& cfg, Sessions sessions, base::UniqueFd fd,
               rpc::Connections& conns, uint32_t peer) {
  const bool from_panel = peer == cfg.PanelUID;
  rpc::Conn conn(std::move(fd), cfg.Socket);
  if (!conns.Track(&conn)) return;
  struct Untrack {
    rpc::Connections& Conns;
    rpc::Conn* Conn;
    ~Untrack() { Conns.Untrack(Conn); }
  } const untrack{conns, &conn};

  conn.SetReadDeadline(rpc::Conn::Clock::now() + cfg.OpenTimeout);
  auto first = streamproto::Read(conn);
  if (!first) {
    cfg.Log.Warn("stream read open", {{"err", first.error()}, {"peer", peer}});
    return;
  }
  conn.SetReadDeadline(std::nullopt);
  FrameWriter out(conn);
  auto refuse = [&](std::string_view text) { (void)out.Write(streamproto::kTypeError, text); };
  auto request = DecodeRequest(*first);
  if (!request) return refuse(request.error().Message());
  const uint32_t uid = request->UID;

  // A hosting account may open its own shell only; the panel that of any hosting account.
  if (peer >= kMinHostingUID && peer != uid) {
    cfg.Log.Warn("stream uid mismatch", {{"peer", peer}, {"requested", uid}});
    return refuse("uid mismatch");
  }
  if (from_panel) {
    // Command lines are the account's own (its cron jobs); the panel only opens terminals.
    if (request->Command) return refuse("commands run for the account itself only");
    if (uid < kMinHostingUID) {
      cfg.Log.Warn("stream panel uid below hosting range", {{"requested", uid}, {"min", kMinHostingUID}});
      return refuse("uid not a hosting account");
    }
    if (!cfg.IsHosting(uid)) {
      cfg.Log.Warn("stream panel uid not in hosting group", {{"requested", uid}, {"group", kHostingGroup}});
      return refuse("uid not a hosting account");
    }
  }
  // A suspended account gets no shell, by the panel's terminal or its own SSH login, and runs
  // no cron job.
  auto suspended = cfg.IsSuspended(uid);
  if (!suspended) {
    cfg.Log.Warn("stream account status", {{"err", suspended.error()}, {"uid", uid}});
    return refuse("account status unavailable");
  }
  if (*suspended) {
    cfg.Log.Warn("stream account suspended", {{"uid", uid}, {"peer", peer}});
    return refuse("account suspended");
  }
  PeerSlots& kind = request->Terminal ? sessions.Terminals : sessions.Commands;
  bool first_refusal = false;
  if (!kind.Take(peer, first_refusal)) {
    if (first_refusal) {
      cfg.Log.Warn("stream connection limit", {{"uid", peer},
                                               {"limit", kind.LimitOf(peer)},
                                               {"kind", request->Terminal ? "terminal" : "command"}});
    }
    return refuse(request->Terminal ? "too many terminal sessions open for this account"
                                    : "too many commands running for this account");
  }
  const Slot held(kind, peer);
  auto ran = request->Terminal ? RunTerminal(stop, cfg, conn, out, *request->Terminal)
                               : RunCommand(stop, cfg, conn, out, *request->Command);
  if (!ran) {
    cfg.Log.Warn("stream terminal", {{"err", ran.error()}, {"uid", uid}});
    refuse(ran.error().Message());
  }
}

// Admit runs on the accepting thread: a peer that is neither the panel nor a hosting account,
// or one that holds its share of connections, costs no thread.
std::move_only_function<void()> Admit(const base::Context& stop, const Effective& cfg, PeerSlots& slots,
                                      Sessions sessions, rpc::Connections& conns, base::UniqueFd fd) {
  auto peer = rpc::PeerUID(fd.get());
  if (!peer) {
    cfg.Log.Warn("stream peer uid", {{"err", peer.error()}});
    return {};
  }
  if (*peer != cfg.PanelUID && *peer < kMinHostingUID) {
    cfg.Log.Warn("stream rejected peer", {{"uid", *peer}});
    return {};
  }
  bool first_refusal = false;
  if (!slots.Take(*peer, first_refusal)) {
    if (first_refusal)
      cfg.Log.Warn("stream connection limit", {{"uid", *peer}, {"limit", slots.LimitOf(*peer)}});
    RefuseNow(fd.get(), "too many sessions open for this account");
    return {};
  }
  return [&stop, &cfg, sessions, &conns, fd = std::move(fd), slot = Slot(slots, *peer),
          uid = *peer]() mutable { ServeConn(stop, cfg, sessions, std::move(fd), conns, uid); };
}

base::Result<base::UniqueFd> PrepareSocket(const std::string& path) {
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = base::MkdirAll(path.substr(0, slash), 0755); !r)
      return base::Errorf("stream: mkdir: %w", r.error());
  }
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("stream: remove stale: %w", base::PathError("remove", path, errno));
  }
  auto listener = rpc::ListenUnix(path);
  if (!listener) return base::Errorf("stream: listen: %w", listener.error());
  ::fcntl(listener->get(), F_SETFL, ::fcntl(listener->get(), F_GETFL) | O_NONBLOCK);
  if (::chmod(path.c_str(), 0666) != 0) {
    return base::Errorf("stream: chmod: %w", base::PathError("chmod", path, errno));
  }
  return listener;
}

}  // namespace

bool IsHostingAccount(uint32_t uid, std::string_view group) {
  const auto user = hostuser::LookupUID(uid, group);
  return user && user->InHostingGroup;
}

base::Result<void> ServeStream(const base::Context& stop, const StreamServerConfig& cfg) {
  if (cfg.AccountsDB.empty() && !cfg.IsSuspended) return base::Errorf("stream: accounts db path is required");
  const Effective eff{
      .Socket = cfg.SocketPath,
      .PanelUID = cfg.AllowedUID,
      .Log = cfg.Logger.value_or(base::Logger()),
      .Command = cfg.Command ? cfg.Command : termpty::CommandFor(cage::SpawnCommand),
      .Job = cfg.Job ? cfg.Job : termpty::JobFor(cage::JobCommand),
      .IsHosting = cfg.IsHostingAccount
                       ? cfg.IsHostingAccount
                       : std::function<bool(uint32_t)>([](uint32_t uid) { return IsHostingAccount(uid); }),
      .IsSuspended = cfg.IsSuspended
                         ? cfg.IsSuspended
                         : std::function<base::Result<bool>(uint32_t)>(
                               [db = cfg.AccountsDB](uint32_t uid) { return hostuser::Suspended(db, uid); }),
      .OpenTimeout = cfg.OpenTimeout.count() > 0 ? cfg.OpenTimeout : kDefaultOpenTimeout,
      .Pty = termpty::Options{.KillGrace = cfg.KillGrace},
  };
  auto listener = PrepareSocket(cfg.SocketPath);
  if (!listener) return listener.error();
  eff.Log.Info("agent stream listening", {{"socket", cfg.SocketPath}, {"allowed_uid", cfg.AllowedUID}});

  rpc::Connections conns;
  const size_t terminals = cfg.MaxPerAccount > 0 ? cfg.MaxPerAccount : kDefaultMaxPerAccount;
  const size_t commands =
      cfg.MaxCommandsPerAccount > 0 ? cfg.MaxCommandsPerAccount : kDefaultMaxCommandsPerAccount;
  const size_t for_panel = cfg.MaxForPanel > 0 ? cfg.MaxForPanel : kDefaultMaxForPanel;
  PeerSlots connections(cfg.AllowedUID, terminals + commands, for_panel);
  PeerSlots terminal_sessions(cfg.AllowedUID, terminals, for_panel);
  PeerSlots command_sessions(cfg.AllowedUID, commands, 0);
  const Sessions sessions{.Terminals = terminal_sessions, .Commands = command_sessions};
  auto accepted = rpc::AcceptUntil(
      stop, *listener, conns, eff.Log, {.Event = "stream accept", .Prefix = "stream"},
      [&](base::UniqueFd fd) { return Admit(stop, eff, connections, sessions, conns, std::move(fd)); });
  if (!accepted) return accepted.error();
  // Running sessions end on the stop and send their exit frames; a connection still
  // waiting for its first frame ends at once. What is left after the shells' grace is
  // blocked on a client that does not read.
  conns.ShutdownReads();
  const auto grace =
      (cfg.KillGrace.count() > 0 ? cfg.KillGrace : termpty::kDefaultKillGrace) + std::chrono::seconds(2);
  if (!conns.WaitFor(grace)) conns.ShutdownAll();
  conns.Wait();
  return {};
}

}  // namespace vestrion::agent::stream
