// The browser terminal: a WebSocket on an account route, relayed to a terminal session on
// the agent's stream socket. The panel only translates between WebSocket messages and
// stream frames; the agent runs the shell in the account's cage.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/terminal/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/net.h"
#include "pkg/streamproto/streamproto.h"

namespace vestrion::api::terminal {
namespace {

constexpr uint32_t kDefaultCols = 80;
constexpr uint32_t kDefaultRows = 24;
constexpr uint32_t kMinGeometry = 8;
constexpr uint32_t kMaxGeometry = 500;
// A browser sends keystrokes and pastes; a message above this ends the session.
constexpr size_t kMaxBrowserMessage = 32768;
// Terminals one account may have open at once, from every browser together.
constexpr size_t kMaxTerminalsPerAccount = 8;
// RFC 6455 leaves a close frame 123 bytes of reason.
constexpr size_t kMaxCloseReason = 123;

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseTooBig = 1009;
constexpr uint16_t kCloseInternal = 1011;

constexpr std::string_view kExitNotice = "\r\n\x1b[1;33m[connection closed]\x1b[0m\r\n";

struct ClientMessage {
  std::string Type;
  uint32_t Cols = 0;
  uint32_t Rows = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("type", &ClientMessage::Type), Field("cols", &ClientMessage::Cols),
                              Field("rows", &ClientMessage::Rows));
  }
};

// ParseGeom reads a column or row count from the URL, kept within 8..500; text that is not
// a plain decimal number gives def.
uint32_t ParseGeom(std::string_view text, uint32_t def) {
  if (text.empty()) return def;
  auto v = base::ParseInt<uint32_t>(text);
  if (!v) return def;
  return std::clamp(*v, kMinGeometry, kMaxGeometry);
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// CloseReason shortens text to what a close frame carries, at a character boundary.
std::string CloseReason(std::string_view text) {
  if (text.size() <= kMaxCloseReason) return std::string(text);
  size_t n = kMaxCloseReason;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) --n;
  return std::string(text.substr(0, n));
}

// RequestScheme is the scheme the browser used: the panel itself speaks plain HTTP, and
// behind its TLS proxy the proxy says so.
std::string_view RequestScheme(const httpserver::Request& r) {
  return r.Header().Get("X-Forwarded-Proto") == "https" ? "https" : "http";
}

// OriginRefusal is the reason to refuse a handshake from another site's page, which the
// browser would send with this user's session cookie; empty when it may proceed. The page
// must come from the panel's own scheme and host: a plain-HTTP page of the same host name is
// another site to a panel served over TLS.
std::string OriginRefusal(const httpserver::Request& r) {
  if (!r.Header().Has("Origin")) return {};
  const std::string origin = r.Header().Get("Origin");
  const size_t scheme_end = origin.find("://");
  std::string_view scheme;
  std::string_view authority;
  if (scheme_end != std::string::npos && scheme_end > 0) {
    scheme = std::string_view(origin).substr(0, scheme_end);
    authority = std::string_view(origin).substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return base::Format("request Origin %q is not a valid URL with a host", origin);
  if (!httpserver::EqualFold(scheme, RequestScheme(r)) || !httpserver::EqualFold(authority, r.Host())) {
    return base::Format("request Origin %q is not authorized for Host %q", origin, r.Host());
  }
  return {};
}

// OpenTerminals counts the terminals open per account: each holds a WebSocket, an agent
// connection, a shell and three threads, so one account may hold only a few.
class OpenTerminals {
 public:
  class Claim {
   public:
    Claim(OpenTerminals& t, int64_t account) : t_(&t), account_(account) {}
    Claim(Claim&& o) noexcept : t_(std::exchange(o.t_, nullptr)), account_(o.account_) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (t_ != nullptr) t_->Release(account_);
    }

   private:
    OpenTerminals* t_;
    int64_t account_;
  };

  explicit OpenTerminals(size_t per_account) : per_account_(per_account) {}
  size_t PerAccount() const { return per_account_; }

  // Take claims a place for one more terminal of the account; nullopt when it has its share.
  std::optional<Claim> Take(int64_t account) {
    const std::lock_guard lock(mu_);
    size_t& n = open_[account];
    if (n >= per_account_) return std::nullopt;
    ++n;
    return Claim(*this, account);
  }

 private:
  void Release(int64_t account) {
    const std::lock_guard lock(mu_);
    if (const auto it = open_.find(account); it != open_.end() && --it->second == 0) open_.erase(it);
  }

  const size_t per_account_;
  std::mutex mu_;  // guards open_
  std::map<int64_t, size_t> open_;
};

void PlainAnswer(httpserver::ResponseWriter& w, int status, std::string_view text) {
  httpserver::Error(w, text, status);
}

// How a session ended: no error for a normal end, else the error and the close status.
struct RelayEnd {
  std::optional<base::Error> Err;
  uint16_t Code = kCloseNormal;
};

// Relay carries one session: the agent-to-browser and browser-to-agent tasks run on their
// own threads; the first to end decides how the WebSocket is closed.
class Relay {
 public:
  Relay(httpserver::WebSocket& ws, rpc::Conn& agent) : ws_(ws), agent_(agent) {}

  RelayEnd Run(const base::Context& ctx) {
    // A server shutdown ends the agent side too; the WebSocket ends itself.
    const base::CancelRegistration on_cancel = ctx.OnCancel([this] { Stop(); });
    std::thread to_browser([this] { Report(AgentToBrowser()); });
    std::thread to_agent([this] { Report(BrowserToAgent()); });
    RelayEnd end;
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [this] { return first_.has_value(); });
      end = *first_;
    }
    Stop();
    if (end.Err) {
      ws_.Close(end.Code, CloseReason(end.Err->Message()));
    } else {
      ws_.Close(kCloseNormal, "closed");
    }
    to_browser.join();
    to_agent.join();
    return end;
  }

 private:
  void Stop() {
    stopping_ = true;
    agent_.Shutdown();
  }

  void Report(RelayEnd end) {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = std::move(end);
    done_.notify_one();
  }

  RelayEnd AgentToBrowser() {
    while (true) {
      auto frame = streamproto::Read(agent_);
      if (!frame) {
        const base::Error& e = frame.error();
        if (stopping_ || e.Is(base::ErrEOF) || e.Is(rpc::ErrNetClosed)) return {};
        return {.Err = base::Errorf("agent read: %w", e), .Code = kCloseInternal};
      }
      switch (frame->Type) {
        case streamproto::kTypeData:
          if (auto w = ws_.Write(frame->Payload, true); !w) {
            return {.Err = base::Errorf("ws write: %w", w.error()), .Code = kCloseInternal};
          }
          break;
        case streamproto::kTypeExit:
          (void)ws_.Write(kExitNotice, false);
          return {};
        case streamproto::kTypeError:
          (void)ws_.Write(base::Format("\r\n\x1b[1;31m[agent error: %s]\x1b[0m\r\n", frame->Payload), false);
          return {.Err = base::Errorf("%s", frame->Payload), .Code = kCloseInternal};
        default:
          break;
      }
    }
  }

  RelayEnd BrowserToAgent() {
    while (true) {
      auto msg = ws_.Read();
      if (!msg) {
        if (stopping_ || msg.error().Is(httpserver::ErrWebSocketClosed)) return {};
        return {.Err = base::Errorf("ws read: %w", msg.error()), .Code = kCloseInternal};
      }
      if (msg->Data.size() > kMaxBrowserMessage) {
        return {.Err = base::Errorf("ws read: message of %d bytes is too big", msg->Data.size()),
                .Code = kCloseTooBig};
      }
      if (msg->Binary) {
        if (auto w = streamproto::Write(agent_, streamproto::kTypeData, msg->Data); !w) {
          return {.Err = base::Errorf("agent write: %w", w.error()), .Code = kCloseInternal};
        }
        continue;
      }
      ClientMessage m;
      if (!base::json::UnmarshalInto(msg->Data, m)) continue;  // not ours to judge: ignored
      if (m.Type == "close") return {};
      if (m.Type != "resize" || m.Cols == 0 || m.Rows == 0) continue;
      if (auto w = streamproto::Write(agent_, streamproto::kTypeResize, Be32(m.Cols) + Be32(m.Rows)); !w) {
        return {.Err = base::Errorf("agent resize: %w", w.error()), .Code = kCloseInternal};
      }
    }
  }

  httpserver::WebSocket& ws_;
  rpc::Conn& agent_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;  // guards first_
  std::condition_variable done_;
  std::optional<RelayEnd> first_;
};

// CheckAccount applies the account rule: 404 for an account the caller may not open, 409 for
// a panel login without hosting and before provisioning finished, 403 while suspended, when
// the account's services are down.
base::Result<types::Account> CheckAccount(const TerminalRoutes& d, const httpserver::Request& r) {
  return OpenAccount(d.Accounts, r, "terminal", "wait for provisioning before opening a terminal");
}

// RefuseHandshake checks the opening handshake before the agent is asked for a shell, so
// that a request which cannot become a WebSocket never starts one.
bool RefuseHandshake(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (std::string why = OriginRefusal(r); !why.empty()) {
    PlainAnswer(w, 403, why);
    return true;
  }
  if (!r.IsWebSocketUpgrade()) {
    w.Header().Set("Upgrade", "websocket");
    PlainAnswer(w, 426, "websocket: the client is not using the websocket protocol");
    return true;
  }
  if (base::Trim(r.Header().Get("Sec-WebSocket-Version")) != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    PlainAnswer(w, 426, "websocket: unsupported version");
    return true;
  }
  if (base::Trim(r.Header().Get("Sec-WebSocket-Key")).empty()) {
    PlainAnswer(w, 400, "websocket: missing key");
    return true;
  }
  return false;
}

void TerminalWS(const TerminalRoutes& d, OpenTerminals& open_terminals, httpserver::ResponseWriter& w,
                httpserver::Request& r) {
  auto acc = CheckAccount(d, r);
  if (!acc) return handler::Respond(w, acc.error());
  const uint32_t cols = ParseGeom(r.Query("cols"), kDefaultCols);
  const uint32_t rows = ParseGeom(r.Query("rows"), kDefaultRows);
  if (d.StreamSocketPath.empty()) {
    return handler::Respond(w,
                            handler::APIError(503, "stream_disabled", "terminal streaming not configured"));
  }
  if (RefuseHandshake(w, r)) return;
  const auto claim = open_terminals.Take(acc->ID);
  if (!claim) {
    return handler::Respond(
        w, handler::APIError(429, "too_many_terminals",
                             base::Format("this account has %d terminals open; close one to open another",
                                          open_terminals.PerAccount())));
  }

  auto agent = rpc::DialUnix(r.Context(), d.StreamSocketPath, d.DialTimeout);
  if (!agent) return handler::Respond(w, handler::Relabel(agent.error(), 502, "agent_dial"));
  (*agent)->SetReadDeadline(std::nullopt);
  (*agent)->SetWriteDeadline(std::nullopt);
  // The agent answers a refusal later, as an error frame the browser is shown.
  if (auto open =
          streamproto::Write(**agent, streamproto::kTypeOpen, Be32(acc->UID) + Be32(cols) + Be32(rows));
      !open) {
    return handler::Respond(w, handler::Relabel(open.error(), 502, "agent_open"));
  }
  auto ws = r.UpgradeWebSocket(w);
  if (!ws) return;  // the WebSocket layer has answered; the agent sees its connection close
  Audit(d.Audit, r, "terminal.open", AccountTarget(acc->ID), "ok",
        base::Format("cols=%d rows=%d", cols, rows));
  Relay relay(**ws, **agent);
  (void)relay.Run(r.Context());
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const TerminalRoutes d{.Accounts = deps.Repos.Accounts,
                         .Audit = deps.Repos.Settings,
                         .StreamSocketPath = deps.AgentStreamSocketPath};
  auto open_terminals = std::make_shared<OpenTerminals>(kMaxTerminalsPerAccount);
  mux.Handle(
      "GET /api/accounts/{id}/terminal",
      guards.RequireSession([d, open_terminals](httpserver::ResponseWriter& w, httpserver::Request& r) {
        TerminalWS(d, *open_terminals, w, r);
      }));
}

}  // namespace vestrion::api::terminal
