/*
 * Serves the mail node's API and keeps its pairing with the main node. New prepares the
 * certificate, the signing key and, when a database path is set, the database and mail home; it
 * then loads the pairing state or makes a PIN, and Run listens and serves. HandlePair trades the
 * PIN for a token, which Authed demands on the mail and status routes, along with a request
 * signature when a peer key was stored. Handlers share the pairing state under mu_, and HandlePair
 * saves its changes through SaveState while holding that lock.
 */
#include "agent/mailapi/server.h"

#include <boost/json.hpp>

#include "agent/mailapi/nodedb.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::mailapi {
namespace {

constexpr std::string_view kDefaultSigningKey = "/var/lib/vestrion/node-signing.key";
constexpr std::string_view kDefaultSigningPub = "/var/lib/vestrion/node-signing.pub";
constexpr uint32_t kDefaultVMailUID = 5000;

// An empty PublicKey pairs the node in token-only mode, where Authed skips the signature check.
struct PairReq {
  std::string PIN;
  std::string PublicKey;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("pin", &PairReq::PIN), Field("public_key", &PairReq::PublicKey));
  }
};

// DecodeFirstValue decodes the first JSON text of body into out; what follows it is ignored.
template <typename T>
bool DecodeFirstValue(std::string_view body, T& out) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after one complete value: for {"pin":"1"} xyz it leaves xyz unread and
  // reports no error.
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is not complete until the parser learns that the input has ended,
  // which finish tells it. For an empty or cut-off body finish sets ec, and the decode fails.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return false;
  return static_cast<bool>(base::json::FromValue(p.release(), out));
}

// Unlike DirOf, a bare file name yields an empty string, which tells SaveState that there is no
// directory to create.
std::string StateDirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// DecodeState takes every key of the state file that has the right type; a file that is not
// a JSON object leaves the state empty.
PairState DecodeState(std::string_view text) {
  PairState st;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return st;
  const auto& o = v.get_object();
  const auto text_of = [&](std::string_view key, std::string& out) {
    if (const auto* f = o.if_contains(key); f != nullptr && f->is_string())
      out = std::string(f->get_string());
  };
  // A time that does not parse leaves the field at its default, as a missing key does.
  const auto time_of = [&](std::string_view key, base::Time& out) {
    if (const auto* f = o.if_contains(key); f != nullptr && f->is_string()) {
      if (auto t = base::ParseRFC3339(std::string_view(f->get_string())); t) out = *t;
    }
  };
  text_of("pin", st.PIN);
  time_of("pin_expiry", st.PINExpiry);
  text_of("token", st.Token);
  text_of("peer_pubkey", st.PeerPubKey);
  if (const auto* f = o.if_contains("paired"); f != nullptr && f->is_bool()) st.Paired = f->get_bool();
  time_of("paired_at", st.PairedAt);
  // Clamping happens before the cast to int, so a large stored count cannot overflow: -3 becomes 0
  // and anything above kMaxPINFailures becomes that limit. A number outside the int64 range is not
  // is_int64 and is skipped.
  if (const auto* f = o.if_contains("pin_failures"); f != nullptr && f->is_int64()) {
    st.PINFailures = static_cast<int>(std::clamp<int64_t>(f->get_int64(), 0, kMaxPINFailures));
  }
  return st;
}

// Writes the keys DecodeState reads. An empty PIN, token or peer key and a zero failure count are
// left out, and DecodeState then keeps their defaults.
std::string EncodeState(const PairState& st) {
  std::string out = "{\n";
  const auto line = [&](std::string_view key, const std::string& json_value, bool last = false) {
    out += base::Format("  \"%s\": %s%s\n", key, json_value, last ? "" : ",");
  };
  // Serializing through Boost.JSON adds the quotes and escapes; line itself inserts its value as
  // it comes.
  const auto str = [](std::string_view s) {
    return std::string(boost::json::serialize(boost::json::string(s)));
  };
  if (!st.PIN.empty()) line("pin", str(st.PIN));
  line("pin_expiry", str(base::FormatRFC3339Nano(st.PINExpiry)));
  if (!st.Token.empty()) line("token", str(st.Token));
  if (!st.PeerPubKey.empty()) line("peer_pubkey", str(st.PeerPubKey));
  line("paired", st.Paired ? "true" : "false");
  if (st.PINFailures > 0) line("pin_failures", std::to_string(st.PINFailures));
  // Written unconditionally and last, since it is the one line without a trailing comma. A key
  // added after it must take over the last flag.
  line("paired_at", str(base::FormatRFC3339Nano(st.PairedAt)), true);
  out += "}\n";
  return out;
}

// JSONObject writes a key-value answer; callers give the keys in sorted order.
class JSONObject {
 public:
  JSONObject() { w_.BeginObject(); }
  JSONObject& Str(std::string_view k, std::string_view v) {
    w_.Key(k);
    w_.String(v);
    return *this;
  }
  JSONObject& Bool(std::string_view k, bool v) {
    w_.Key(k);
    w_.Bool(v);
    return *this;
  }
  JSONObject& Int(std::string_view k, int64_t v) {
    w_.Key(k);
    w_.Int(v);
    return *this;
  }
  // Closes the object and moves the text out, so it must be the final call on the builder.
  std::string Done() {
    w_.EndObject();
    return std::move(out_);
  }

 private:
  // Must stay declared before w_, which is constructed on it; members are initialized in
  // declaration order.
  std::string out_;
  base::json::Writer w_{out_};
};

}  // namespace

// Expects a body that is already serialized JSON and ends it with a newline.
void WriteJSON(https::Response& w, int status, std::string body) {
  w.SetHeader("Content-Type", "application/json");
  w.Status = status;
  w.Body = std::move(body);
  w.Body.push_back('\n');
}

// Gives errors one shape, for example {"error":"bad_pin","message":"incorrect PIN"}, so a client
// can branch on the code and show the message.
void WriteErr(https::Response& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, JSONObject().Str("error", code).Str("message", message).Done());
}

// On false the 400 answer is already written, so the caller must return without answering again.
bool ValidateDomain(https::Response& w, std::string_view domain) {
  if (base::Error err = types::ValidateDomainName(domain)) {
    WriteErr(w, 400, "bad_request", err.Message());
    return false;
  }
  return true;
}

// The domain is checked first and ends the check when it fails, so one answer is written even if
// both parts are bad.
bool ValidateDomainLocalPart(https::Response& w, std::string_view domain, std::string_view local_part) {
  if (!ValidateDomain(w, domain)) return false;
  if (base::Error err = types::ValidateMailLocalPart(local_part)) {
    WriteErr(w, 400, "bad_request", err.Message());
    return false;
  }
  return true;
}

// Looks only at the end of the path. Authed asks it twice, before reading the body and before
// putting it back, and both answers must agree.
bool IsStreamUploadPath(std::string_view path) {
  return path.size() > 6 && path.ends_with("/import");
}

// rspamd_ reads cfg_.Rspamd because cfg has been moved from by then. This relies on cfg_ being
// declared before rspamd_ in the class, as the order of this list has no effect. Without a clock
// in deps, the server's own system_clock_ is used.
Server::Server(Deps deps, Config cfg)
    : cfg_(std::move(cfg)),
      mail_(deps.Mail),
      runner_(deps.Runner),
      rspamd_(deps.Runner, cfg_.Rspamd),
      logger_(std::move(deps.Logger)),
      clock_(deps.Clock != nullptr ? *deps.Clock : system_clock_) {}

Server::~Server() = default;

base::Time Server::Now() const {
  return clock_.Now();
}

// Each step returns its error at once, so a Server is handed out only when fully prepared. state_
// is used here without mu_, because no handler can run before the object is returned.
base::Result<std::unique_ptr<Server>> Server::New(Deps deps, Config cfg) {
  if (cfg.Listen.empty() || cfg.CertPath.empty() || cfg.KeyPath.empty() || cfg.StatePath.empty())
    return base::New("mailapi: listen, cert, key, state paths required");
  // Zero means unset, and the uid becomes 5000. The same value then owns both the database's
  // account row and the mail home.
  if (cfg.VMailUIDStart == 0) cfg.VMailUIDStart = kDefaultVMailUID;
  if (cfg.SigningKeyPath.empty()) cfg.SigningKeyPath = kDefaultSigningKey;
  if (cfg.SigningPubPath.empty()) cfg.SigningPubPath = kDefaultSigningPub;
  std::unique_ptr<Server> s(new Server(std::move(deps), std::move(cfg)));

  // The fingerprint is taken from the certificate at CertPath, the path Listen gives to the HTTPS
  // server, so the value reported to clients matches that file.
  auto der = nodeauth::EnsureSelfSignedCert(s->cfg_.CertPath, s->cfg_.KeyPath, s->cfg_.Hostnames);
  if (!der) return der.error();
  s->fpr_ = nodeauth::FingerprintCert(*der);
  auto key = nodeauth::EnsureSigningKey(s->cfg_.SigningKeyPath, s->cfg_.SigningPubPath);
  if (!key) return key.error();
  s->sign_ = std::move(*key);

  // The node's database and its mail owner's home exist before the first route writes a row.
  if (!s->cfg_.PanelDBPath.empty()) {
    const base::Context bg;
    if (auto r = EnsureNodeDB(bg, s->runner_, s->cfg_.PanelDBPath, s->cfg_.VMailUIDStart); !r)
      return r.error();
    if (auto r = EnsureMailHome(s->mail_.Maildirs().HomeOf(s->cfg_.VMailUIDStart), s->cfg_.VMailUIDStart); !r)
      return r.error();
  }

  // A state file that cannot be read counts as a first start: state_ keeps its defaults and a PIN
  // is made below.
  if (auto text = base::ReadFile(s->cfg_.StatePath); text) s->state_ = DecodeState(*text);
  PairState& st = s->state_;
  if (st.Paired) {
    s->logger_.Info("mail-node already paired", {{"fingerprint", s->fpr_}});
    return s;
  }
  // A PIN that expired, or that too many wrong tries made void, is replaced at start, so an
  // unpaired node can always be paired after a restart.
  if (!st.PIN.empty() && s->Now() < st.PINExpiry && st.PINFailures < kMaxPINFailures) return s;
  auto pin = nodeauth::GeneratePIN();
  if (!pin) return pin.error();
  st.PIN = *pin;
  st.PINExpiry = s->Now().Add(kPINLifetime);
  st.PINFailures = 0;
  // Saved before it is logged, so the PIN an operator reads is one that a restart will load again.
  if (auto r = s->SaveState(); !r) return r.error();
  s->logger_.Info("mail-node pairing PIN generated — expires in 24h",
                  {{"pin", st.PIN}, {"fingerprint", s->fpr_}});
  return s;
}

// Returns a copy, so the caller can use it after the lock is released.
PairState Server::State() const {
  const std::lock_guard lock(mu_);
  return state_;
}

// Takes no lock itself: the caller must hold mu_, as HandlePair does, or be the sole user of the
// object, as New is.
base::Result<void> Server::SaveState() {
  if (const std::string dir = StateDirOf(cfg_.StatePath); !dir.empty()) {
    if (auto r = base::MkdirAll(dir, 0700); !r) return r.error();
  }
  const std::string text = EncodeState(state_);
  // The file holds the bearer token, hence 0600, which applies when open creates it. O_NOFOLLOW
  // makes open fail if the last path component is a symbolic link.
  const int fd = ::open(cfg_.StatePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("open %s: %w", cfg_.StatePath, base::SysError(errno));
  auto wrote = base::WriteAll(fd, text);
  // The result of close is kept because some file systems report a failed write only there. The
  // descriptor is closed before either error returns, and a write error takes precedence.
  const int closed = ::close(fd);
  if (!wrote) return base::Errorf("write %s: %w", cfg_.StatePath, wrote.error());
  if (closed != 0) return base::Errorf("close %s: %w", cfg_.StatePath, base::SysError(errno));
  return {};
}

// The router is built on the first call and reused, so routes are registered once. The returned
// handler captures this, so the Server must outlive it.
https::Handler Server::Handler() {
  if (!router_) {
    router_ = std::make_unique<https::Router>();
    Routes(*router_);
    RegisterConsoleRoutes(*router_);
  }
  return [this](https::Request& r, https::Response& w) { router_->Serve(r, w); };
}

base::Result<void> Server::Listen() {
  // Makes a second call harmless: a caller may Listen first, read Addr, and then call Run, which
  // calls Listen again.
  if (http_) return {};
  https::Options opts{.Addr = cfg_.Listen, .CertPath = cfg_.CertPath, .KeyPath = cfg_.KeyPath};
  // Mailbox transfers and the spam filter's installation outlast any fixed limit: they are
  // bounded by the idle limit on each read and write instead.
  opts.Long = [](std::string_view method, std::string_view path) {
    if (method == "POST" && path == "/api/mail/rspamd/install") return true;
    return path.starts_with("/api/mail/mailboxes/") && ((method == "GET" && path.ends_with("/export")) ||
                                                        (method == "POST" && path.ends_with("/import")));
  };

  http_ = std::make_unique<https::Server>(std::move(opts), Handler(), logger_);
  if (auto r = http_->Listen(); !r) {
    // Dropping the server lets a later Listen try again and keeps Addr empty; otherwise the check
    // at the top would report success.
    http_.reset();
    return r;
  }
  return {};
}

std::string Server::Addr() const {
  return http_ ? http_->Addr() : std::string();
}

// Blocks in Serve after listening; a failure to listen is returned before anything is logged.
base::Result<void> Server::Run(const base::Context& ctx) {
  if (auto r = Listen(); !r) return r;
  logger_.Info("mailapi listening", {{"addr", cfg_.Listen}, {"fingerprint", fpr_}});
  return http_->Serve(ctx);
}

void Server::Routes(https::Router& r) {
  // Turns a member function pointer into a handler bound to this server, so that it can be
  // registered directly or wrapped by Authed.
  const auto bind = [this](void (Server::*fn)(https::Request&, https::Response&)) {
    return [this, fn](https::Request& req, https::Response& w) { (this->*fn)(req, w); };
  };
  // These two routes go without Authed because a main node has no token until it has paired. A
  // route added below needs the wrapper, since the router does not apply it.
  r.Handle("GET /api/node/info", bind(&Server::HandleInfo));
  r.Handle("POST /api/node/pair", bind(&Server::HandlePair));
  r.Handle("GET /api/node/status", Authed(bind(&Server::HandleStatus)));

  r.Handle("POST /api/mail/domains", Authed(bind(&Server::HandleEnsureDomain)));
  r.Handle("DELETE /api/mail/domains/{domain}", Authed(bind(&Server::HandleRemoveDomain)));
  r.Handle("POST /api/mail/mailboxes", Authed(bind(&Server::HandleCreateMailbox)));
  r.Handle("DELETE /api/mail/mailboxes/{domain}/{localpart}", Authed(bind(&Server::HandleDeleteMailbox)));
  r.Handle("PATCH /api/mail/mailboxes/{domain}/{localpart}", Authed(bind(&Server::HandleUpdateMailbox)));
  r.Handle("GET /api/mail/mailboxes/{domain}/{localpart}/usage", Authed(bind(&Server::HandleUsage)));
  r.Handle("GET /api/mail/mailboxes/{domain}/{localpart}/export", Authed(bind(&Server::HandleExportMailbox)));
  r.Handle("POST /api/mail/mailboxes/{domain}/{localpart}/import",
           Authed(bind(&Server::HandleImportMailbox)));
  r.Handle("POST /api/mail/aliases", Authed(bind(&Server::HandleCreateAlias)));
  r.Handle("DELETE /api/mail/aliases/{domain}/{localpart}", Authed(bind(&Server::HandleDeleteAlias)));
  r.Handle("GET /api/mail/dkim/{domain}", Authed(bind(&Server::HandleDKIMPublicKey)));

  r.Handle("POST /api/mail/rspamd/install", Authed(bind(&Server::HandleInstallRspamd)));
  r.Handle("GET /api/mail/rspamd/status", Authed(bind(&Server::HandleRspamdStatus)));
  r.Handle("PUT /api/mail/domains/{domain}/spam", Authed(bind(&Server::HandleSetSpamPolicy)));
  r.Handle("PUT /api/mail/domains/{domain}/spam/lists", Authed(bind(&Server::HandleSetSpamLists)));
  r.Handle("DELETE /api/mail/domains/{domain}/spam", Authed(bind(&Server::HandleRemoveSpam)));
}

// Wraps a handler with the pairing, token and signature checks, in that order, so the body is not
// read for a caller without the token.
https::Handler Server::Authed(https::Handler next) {
  return [this, next = std::move(next)](https::Request& r, https::Response& w) {
    std::string token;
    std::string peer;
    bool paired = false;
    {
      // The fields are copied together and the lock is released before the body is read or the
      // handler runs, so a slow request does not hold up others, and next may take mu_ itself.
      const std::lock_guard lock(mu_);
      token = state_.Token;
      peer = state_.PeerPubKey;
      paired = state_.Paired;
    }
    if (!paired || token.empty()) return WriteErr(w, 401, "not_paired", "mail node is not paired");
    if (!nodeauth::CheckBearer(r.Header("Authorization"), token))
      return WriteErr(w, 401, "bad_token", "bearer token missing or mismatch");
    if (!peer.empty()) {
      auto pinned = nodeauth::DecodePublicKey(peer);
      // HandlePair decodes a key before storing it, so a failure here points to the stored state
      // and not to the request; hence 500 instead of 401.
      if (!pinned) return WriteErr(w, 500, "internal", "stored peer pubkey malformed");
      // A mailbox upload is streamed to its handler: its signature covers no body bytes.
      std::string body;
      if (!IsStreamUploadPath(r.Path())) {
        // The signature is checked over the body, so the body must be read in full first, up to
        // kMaxBody.
        auto read = r.ReadBody(kMaxBody);
        if (!read && read.error().Is(https::ErrBodyTooLarge))
          return WriteErr(w, 413, "body_too_large", "request body too large");
        if (!read) return WriteErr(w, 400, "bad_body", read.error().Message());
        body = std::move(*read);
      }
      const nodeauth::SignedRequest sreq{.Method = r.Method(),
                                         .Path = r.Path(),
                                         .Header = [&r](std::string_view name) { return r.Header(name); }};
      // replay_ belongs to the server and is passed for each signed request, so the check can draw
      // on earlier ones; clock_ supplies its time.
      const nodeauth::Verdict v = nodeauth::VerifyRequest(sreq, *pinned, body, &replay_, clock_);
      if (v.Code != nodeauth::Reason::kOK) return WriteErr(w, 401, "bad_signature", v.Err.Message());
      // ReadBody has taken the body from the request, so the verified bytes are put back for the
      // handler to read.
      if (!IsStreamUploadPath(r.Path())) r.ReplaceBody(std::move(body));
    }
    next(r, w);
  };
}

// Answers before and after pairing. Only Paired needs the lock; fpr_ and sign_ are set in New
// before requests are served.
void Server::HandleInfo(https::Request& /*r*/, https::Response& w) {
  bool paired = false;
  {
    const std::lock_guard lock(mu_);
    paired = state_.Paired;
  }
  WriteJSON(w, 200,
            JSONObject()
                .Str("fingerprint", fpr_)
                .Bool("paired", paired)
                .Str("public_key", base::Base64Encode(sign_.Public))
                .Str("version", kVersion)
                .Done());
}

void Server::HandlePair(https::Request& r, https::Response& w) {
  // Read before mu_ is taken, so a slow sender does not block other handlers.
  auto body = r.ReadBody(kMaxBody);
  if (!body && body.error().Is(https::ErrBodyTooLarge))
    return WriteErr(w, 413, "body_too_large", "request body too large");
  PairReq req;
  if (!body || !DecodeFirstValue(*body, req)) return WriteErr(w, 400, "bad_request", "invalid json");

  // Held until the answer is written. Of two requests with the right PIN, the second waits, then
  // finds Paired set and gets 409.
  const std::lock_guard lock(mu_);
  if (state_.Paired)
    return WriteErr(w, 409, "already_paired", "mail node is already paired — unpair first on the main node");
  if (state_.PIN.empty() || Now() > state_.PINExpiry)
    return WriteErr(w, 401, "pin_expired", "pairing PIN expired or absent");
  // The comparison takes the same time wherever the digits differ. A wrong try counts at once:
  // with the count at kMaxPINFailures - 1, it reaches the limit, still answers bad_pin, and clears
  // the PIN, so the next request gets pin_expired.
  if (!base::ConstantTimeEqual(req.PIN, state_.PIN)) {
    // Six digits fall to guessing without a bound: the PIN is void after a few wrong tries.
    if (++state_.PINFailures >= kMaxPINFailures) {
      state_.PIN.clear();
      logger_.Warn("mail-node pairing PIN void after too many wrong tries; restart the agent for a new one",
                   {{"remote_addr", r.RemoteAddr()}});
    }
    // Saving the count keeps a restart from granting fresh tries on the same PIN. If saving fails,
    // the count still holds in memory and the caller still gets bad_pin.
    if (auto saved = SaveState(); !saved) logger_.Warn("save pairing state", {{"err", saved.error()}});
    return WriteErr(w, 401, "bad_pin", "incorrect PIN");
  }
  auto token = nodeauth::GenerateToken();
  if (!token) return WriteErr(w, 500, "internal", token.error().Message());
  // Checked before state_ changes, so a malformed key leaves the node unpaired with its PIN still
  // usable.
  if (!req.PublicKey.empty()) {
    if (auto k = nodeauth::DecodePublicKey(req.PublicKey); !k)
      return WriteErr(w, 400, "bad_pubkey", k.error().Message());
  }
  // The copy still holds the PIN, so after a failed save the main node can retry with it.
  const PairState before = state_;
  state_.Token = *token;
  state_.PeerPubKey = req.PublicKey;
  state_.Paired = true;
  state_.PairedAt = Now();
  // Cleared on success, so a PIN pairs the node once.
  state_.PIN.clear();
  state_.PINFailures = 0;
  if (auto saved = SaveState(); !saved) {
    // Without the file the pairing would not survive a restart: stay unpaired.
    state_ = before;
    return WriteErr(w, 500, "internal", saved.error().Message());
  }
  logger_.Info("mail node paired",
               {{"remote_addr", r.RemoteAddr()}, {"signed_mode", !req.PublicKey.empty()}});
  std::string out;
  // These keys are not in sorted order, so the answer is written directly instead of through
  // JSONObject.
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("token");
  jw.String(*token);
  jw.Key("fingerprint");
  jw.String(fpr_);
  jw.Key("public_key");
  jw.String(base::Base64Encode(sign_.Public));
  jw.EndObject();
  WriteJSON(w, 200, std::move(out));
}

// Queries the mail stack on each request, under the request's context, and needs no lock because
// it does not touch state_.
void Server::HandleStatus(https::Request& r, https::Response& w) {
  const mail::StackStatus st = mail_.Status(r.Context());
  WriteJSON(w, 200,
            JSONObject()
                .Bool("dovecot_active", st.DovecotActive)
                .Str("fingerprint", fpr_)
                .Bool("installed", st.Installed)
                .Bool("postfix_active", st.PostfixActive)
                .Done());
}

}  // namespace vestrion::agent::mailapi
