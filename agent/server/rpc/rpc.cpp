#include "agent/server/rpc/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/conns.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/net.h"
#include "pkg/rpc/peer.h"

namespace vestrion::agent {
namespace {

constexpr mode_t kDefaultSocketMode = 0660;
constexpr base::Duration kDefaultDeadline = std::chrono::seconds(30);
// A request's own bound is taken up to this, so that its sum with the present moment stays far
// inside the clock's range whatever number the request carries.
constexpr std::chrono::milliseconds kLongestRequestTimeout = std::chrono::hours(24 * 30);

struct Effective {
  std::string Socket;
  uint32_t AllowedUID;
  base::Logger Log;
  base::Duration ReadDeadline;
  base::Duration WriteDeadline;
};

bool IsClosedStream(const base::Error& e) {
  return e.Is(base::ErrEOF) || e.Is(rpc::ErrNetClosed);
}

// ReadRequest reads the next request frame into buf and parses it once: the params stay in
// buf.Doc for the handler to decode.
base::Result<rpc::IncomingRequest> ReadRequest(rpc::BufferedReader& rd, rpc::FrameBuffers& buf) {
  if (auto r = rpc::ReadFramePayload(rd, buf.In); !r) return r.error();
  if (auto r = buf.Doc.Parse(buf.In); !r) return base::Errorf("rpc: unmarshal: %w", r.error());
  auto req = rpc::DecodeRequest(buf.Doc.Value());
  if (!req) return base::Errorf("rpc: unmarshal: %w", req.error());
  return req;
}

// HangupWatch cancels a request's context when the caller hangs up while its method runs: the
// panel gave up on the answer (its call was cancelled or timed out, or the panel stopped), so
// the work is left as soon as the method looks at its context. The peer sends nothing while
// it waits for an answer, so only the end of its stream is watched for.
class HangupWatch {
 public:
  HangupWatch(int fd, base::CancelFunc cancel) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;  // out of descriptors: the request runs unwatched
    try {
      thread_ =
          std::thread([fd, wake = wake_.get(), cancel = std::move(cancel)] { Watch(fd, wake, cancel); });
    } catch (const std::system_error&) {
      // Out of threads: likewise unwatched.
    }
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  static void Watch(int fd, int wake, const base::CancelFunc& cancel) {
    std::array<pollfd, 2> fds{pollfd{.fd = fd, .events = POLLRDHUP, .revents = 0},
                              pollfd{.fd = wake, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;  // the method answered
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        cancel();
        return;
      }
    }
  }

  base::UniqueFd wake_;  // written when the method has answered
  std::thread thread_;
};

// DispatchWatched answers req into out under a context of its own: derived from stop, ended
// when the caller hangs up, and bounded by the time the caller said it waits, if it did.
void DispatchWatched(const base::Context& stop, const Dispatcher& dispatcher, const rpc::Conn& conn,
                     const rpc::IncomingRequest& req, std::string& out) {
  auto [watched, hang_up] = base::WithCancel(stop);
  base::Context ctx = watched;
  base::CancelFunc release_deadline;
  if (req.TimeoutMS > 0) {
    const auto bound = std::chrono::milliseconds(
        std::min(req.TimeoutMS, static_cast<uint64_t>(kLongestRequestTimeout.count())));
    std::tie(ctx, release_deadline) = base::WithTimeout(watched, bound);
  }
  {
    const HangupWatch watch(conn.fd(), hang_up);
    dispatcher.DispatchTo(ctx, req, out);
  }
  if (req.TimeoutMS > 0) release_deadline();
  hang_up();
}

// Admitted tells, on the accepting thread, whether the peer is the panel user: any other
// peer is closed without a thread spent on it.
bool Admitted(const Effective& cfg, const base::UniqueFd& fd) {
  auto uid = rpc::PeerUID(fd.get());
  if (!uid) {
    cfg.Log.Warn("peer uid", {{"err", uid.error()}});
    return false;
  }
  if (*uid != cfg.AllowedUID) {
    cfg.Log.Warn("rejected peer", {{"uid", *uid}, {"allowed", cfg.AllowedUID}});
    return false;
  }
  return true;
}

void ServeConn(const base::Context& stop, const Dispatcher& dispatcher, const Effective& cfg,
               base::UniqueFd fd, rpc::Connections& conns) {
  rpc::Conn conn(std::move(fd), cfg.Socket);
  if (!conns.Track(&conn)) return;
  rpc::BufferedReader rd(conn, 4096);
  rpc::FrameBuffers buf;
  for (;;) {
    conn.SetReadDeadline(rpc::Conn::Clock::now() + cfg.ReadDeadline);
    auto req = ReadRequest(rd, buf);
    if (!req) {
      if (!IsClosedStream(req.error())) cfg.Log.Warn("read frame", {{"err", req.error()}});
      break;
    }
    buf.Out.clear();
    DispatchWatched(stop, dispatcher, conn, *req, buf.Out);
    conn.SetWriteDeadline(rpc::Conn::Clock::now() + cfg.WriteDeadline);
    if (auto w = rpc::WriteFramePayload(conn, buf.Out); !w) {
      cfg.Log.Warn("write frame", {{"err", w.error()}});
      break;
    }
  }
  conns.Untrack(&conn);
}

base::Result<base::UniqueFd> PrepareSocket(const ServerConfig& cfg, mode_t mode) {
  const auto slash = cfg.SocketPath.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = base::MkdirAll(cfg.SocketPath.substr(0, slash), 0755); !r) {
      return base::Errorf("agent-rpc: mkdir: %w", r.error());
    }
  }
  if (::remove(cfg.SocketPath.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("agent-rpc: remove stale: %w", base::PathError("remove", cfg.SocketPath, errno));
  }
  auto listener = rpc::ListenUnix(cfg.SocketPath);
  if (!listener) return base::Errorf("agent-rpc: listen: %w", listener.error());
  // Non-blocking, so that a connection withdrawn between poll and accept cannot stall the loop.
  ::fcntl(listener->get(), F_SETFL, ::fcntl(listener->get(), F_GETFL) | O_NONBLOCK);
  if (::chmod(cfg.SocketPath.c_str(), mode) != 0) {
    return base::Errorf("agent-rpc: chmod: %w", base::PathError("chmod", cfg.SocketPath, errno));
  }
  if (cfg.AllowedGID != 0) {
    while (::chown(cfg.SocketPath.c_str(), 0, cfg.AllowedGID) != 0) {
      if (errno != EINTR)
        return base::Errorf("agent-rpc: chown: %w", base::PathError("chown", cfg.SocketPath, errno));
    }
  }
  return listener;
}

}  // namespace

// --- Dispatcher ---------------------------------------------------------------------------

void Dispatcher::Add(std::string method, MethodHandler handler) {
  AddHandler(
      std::move(method),
      [handler = std::move(handler)](const base::Context& ctx, const Params& params) -> base::Result<Answer> {
        if (params.Value == nullptr) return handler(ctx, params.Text);
        base::json::RawJson text;  // the params written out again, as the handler reads text
        if (auto r = base::json::FromValue(*params.Value, text); !r) return r.error();
        return handler(ctx, text.Text);
      });
}

void Dispatcher::AddHandler(std::string method, Handler handler) {
  methods_.insert_or_assign(std::move(method), std::move(handler));
}

std::vector<std::string> Dispatcher::Methods() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

template <typename Deliver>
std::optional<rpc::Error> Dispatcher::Run(const base::Context& ctx, std::string_view method,
                                          const Params& params, Deliver&& deliver) const {
  const auto it = methods_.find(method);
  if (it == methods_.end()) return rpc::Error(std::string(rpc::kCodeUnknownMethod), std::string(method));
  std::string abort_text;
  try {
    auto answer = it->second(ctx, params);
    if (!answer) {
      const auto* coded = answer.error().template As<rpc::AnswerCode>();
      return rpc::Error(coded != nullptr ? coded->Code : "handler_error", answer.error().Message());
    }
    if (auto r = deliver(*answer); !r) return rpc::Error("encode_error", r.error().Message());
    return std::nullopt;
  } catch (const std::exception& e) {
    abort_text = e.what();
  } catch (...) {
    abort_text = "unknown exception";
  }
  if (logger_) {
    std::ostringstream stack;
    stack << boost::stacktrace::stacktrace();
    logger_->Error("handler panic",
                   {{"method", std::string(method)}, {"panic", abort_text}, {"stack", stack.str()}});
  }
  return rpc::Error("handler_panic", std::move(abort_text));
}

rpc::Response Dispatcher::Dispatch(const base::Context& ctx, const rpc::Request& req) const {
  rpc::Response resp;
  resp.ID = req.ID;
  resp.Error = Run(ctx, req.Method, Params{.Value = nullptr, .Text = req.Params.Text},
                   [&](const Answer& answer) -> base::Result<void> {
                     auto encoded = answer.Encode();
                     if (!encoded) return encoded.error();
                     resp.Result.Text = std::move(*encoded);
                     return {};
                   });
  return resp;
}

void Dispatcher::DispatchTo(const base::Context& ctx, const rpc::IncomingRequest& req,
                            std::string& out) const {
  const size_t start = out.size();
  auto failed = Run(ctx, req.Method, Params{.Value = req.Params, .Text = {}}, [&](const Answer& answer) {
    return rpc::AppendResultResponse(out, req.ID,
                                     [&](std::string& result) { return answer.EncodeTo(result); });
  });
  if (!failed) return;
  out.resize(start);  // an answer cut short by an exception
  // An error answer holds strings only, which always encode.
  (void)base::json::MarshalAppend(out, rpc::Response{.ID = req.ID, .Result = {}, .Error = std::move(failed)});
}

// --- Serve --------------------------------------------------------------------------------

base::Result<void> Serve(const base::Context& stop, const Dispatcher& dispatcher, const ServerConfig& cfg) {
  const Effective eff{
      .Socket = cfg.SocketPath,
      .AllowedUID = cfg.AllowedUID,
      .Log = cfg.Logger.value_or(base::Logger()),
      .ReadDeadline = cfg.ReadDeadline.count() > 0 ? cfg.ReadDeadline : kDefaultDeadline,
      .WriteDeadline = cfg.WriteDeadline.count() > 0 ? cfg.WriteDeadline : kDefaultDeadline,
  };
  auto listener = PrepareSocket(cfg, cfg.SocketMode != 0 ? cfg.SocketMode : kDefaultSocketMode);
  if (!listener) return listener.error();
  eff.Log.Info("agent rpc listening", {{"socket", cfg.SocketPath},
                                       {"allowed_uid", cfg.AllowedUID},
                                       {"methods", base::Join(dispatcher.Methods(), ",")}});

  rpc::Connections conns;
  auto accepted = rpc::AcceptUntil(
      stop, *listener, conns, eff.Log, {.Event = "accept", .Prefix = "agent-rpc"},
      [&](base::UniqueFd fd) -> std::move_only_function<void()> {
        if (!Admitted(eff, fd)) return {};
        return [&, fd = std::move(fd)]() mutable { ServeConn(stop, dispatcher, eff, std::move(fd), conns); };
      });
  if (!accepted) return accepted.error();
  conns.ShutdownAll();
  conns.Wait();
  return {};
}

}  // namespace vestrion::agent
