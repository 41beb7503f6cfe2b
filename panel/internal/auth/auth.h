// The panel's authentication service: password logins with a TOTP second factor,
// server-side sessions carried by the "vestrion_session" cookie, the identity guards that
// every authenticated route sits behind, and the request's identity.
//
//   auth::Service svc({.Accounts = accounts, .Sessions = sessions, .Hierarchy = hierarchy},
//                     auth::Config{.SessionTTL = cfg.SessionTTL}, log);
//   svc.SetLoginLimiters(middleware::NewLimiter(10, 60s), middleware::NewLimiter(5, 300s));
//   svc.RegisterRoutes(mux);
//   mux.Handle("GET /api/api-keys", svc.RequireSession(svc.RequireRole(types::kRoleReseller, h)));
//
// A session's token lives only in the browser's cookie; the store keeps its SHA-256
// (SessionIDFromToken), which is the session's id everywhere below the cookie: in the
// store's sessions and impersonations and in the request's identity.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountRepo;
class HierarchyRepo;
class SessionRepo;
}  // namespace vestrion::store
namespace vestrion::middleware {
class Limiter;
}
namespace vestrion::httpserver {
class ServeMux;
}

namespace vestrion::auth {

inline const base::Error ErrInvalidCredentials = base::Sentinel("auth: invalid credentials");
inline const base::Error ErrTOTPRequired = base::Sentinel("auth: totp code required");
inline const base::Error ErrTOTPInvalid = base::Sentinel("auth: totp code invalid");
inline const base::Error ErrAccountSuspended = base::Sentinel("auth: account suspended");
// ErrSuspendedForMalware refuses the session of an account that a malware scan's critical
// finding suspended, so that its owner learns why the session ended.
inline const base::Error ErrSuspendedForMalware =
    base::Sentinel("auth: account suspended after a malware finding");
inline const base::Error ErrNotAuthenticated = base::Sentinel("auth: not authenticated");
inline const base::Error ErrNoPendingTOTP = base::Sentinel("auth: no pending totp enrollment");
// ErrTOTPEnabled refuses a new enrolment while the second factor is on.
inline const base::Error ErrTOTPEnabled = base::Sentinel("auth: totp already enabled");
// ErrTOTPRateLimited refuses a code while its account has used up its attempts.
inline const base::Error ErrTOTPRateLimited = base::Sentinel("auth: too many totp attempts");

inline constexpr std::string_view kSessionCookieName = "vestrion_session";
inline constexpr base::Duration kDefaultSessionTTL = std::chrono::hours(8);
// Code attempts per account (login, confirmation and disabling together) within the window,
// as many as the password attempts a login allows.
inline constexpr int kTOTPAttempts = 5;
inline constexpr base::Duration kTOTPAttemptWindow = std::chrono::minutes(5);

struct Config {
  base::Duration SessionTTL{};  // zero: kDefaultSessionTTL
  bool CookieSecure = false;

  // WithDefaults replaces a zero SessionTTL.
  Config WithDefaults() const;
};

struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string TOTP;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &LoginRequest::Username),
                              Field("password", &LoginRequest::Password),
                              Field("totp", &LoginRequest::TOTP, base::json::kOmitEmpty));
  }
};

// The enrolment answer and the code body of the TOTP routes.
struct TOTPEnrollResponse {
  std::string Secret;
  std::string OTPAuthURL;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("secret", &TOTPEnrollResponse::Secret),
                              Field("otpauth_url", &TOTPEnrollResponse::OTPAuthURL));
  }
};

struct TOTPCodeRequest {
  std::string Code;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("code", &TOTPCodeRequest::Code));
  }
};

struct LoginResult {
  types::Account Account;
  std::string Token;  // the new session's token, for the cookie only
};

// StoreAccount is the account a TOTP route works on: the session's own account.
struct StoreAccount {
  int64_t ID = 0;
  std::string Username;
};

struct EnrollmentSecret {
  std::string Secret;      // base32, 32 characters
  std::string OTPAuthURL;  // the provisioning URI
};

// Stores are the repositories the service reads and writes; they must outlive it.
struct Stores {
  store::AccountRepo& Accounts;
  store::SessionRepo& Sessions;
  store::HierarchyRepo& Hierarchy;  // the sessions' impersonations
};

class Service {
 public:
  // The clock is the system's unless a test gives another.
  Service(const Stores& stores, Config cfg, base::Logger logger = {},
          std::shared_ptr<const base::Clock> clock = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SetLoginLimiters installs the per-address and per-account login limiters; an absent
  // limiter admits everything.
  void SetLoginLimiters(std::shared_ptr<middleware::Limiter> ip_limiter,
                        std::shared_ptr<middleware::Limiter> acct_limiter);
  // SetKeyRefusalLimiter installs the budget, per client address, of requests that
  // RequireAPIKey refuses; once it is spent their answer is 429. An absent limiter admits
  // everything.
  void SetKeyRefusalLimiter(std::shared_ptr<middleware::Limiter> refusals);

  // RegisterRoutes adds login, logout and me, then the TOTP routes. None of them is
  // guarded: each reads the session itself. The service must outlive the multiplexer.
  void RegisterRoutes(httpserver::ServeMux& mux);
  void RegisterTOTPRoutes(httpserver::ServeMux& mux);

  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view username,
                                  std::string_view password, std::string_view totp_code,
                                  std::string_view client_ip, std::string_view user_agent);
  // MintSession opens a session for the account without any credential and sets its
  // cookie on w; the caller has authorised the account.
  base::Result<void> MintSession(const base::Context& ctx, httpserver::ResponseWriter& w, int64_t account_id,
                                 std::string_view client_ip, std::string_view user_agent);
  // Me validates and slides the session with that id and returns its own account (the
  // operator; impersonation is applied by the guard). The session of a suspended account is
  // refused with ErrAccountSuspended, or ErrSuspendedForMalware when a scan suspended it.
  base::Result<types::Account> Me(const base::Context& ctx, std::string_view session_id);
  // Logout deletes the session with that id; a missing one is no error.
  base::Result<void> Logout(const base::Context& ctx, std::string_view session_id);

  base::Result<EnrollmentSecret> StartTOTPEnrollment(const base::Context& ctx, int64_t account_id);
  base::Result<void> ConfirmTOTPEnrollment(const base::Context& ctx, int64_t account_id,
                                           std::string_view code);
  base::Result<void> DisableTOTP(const base::Context& ctx, int64_t account_id);

  // The identity guards. RequireSession reads the cookie and applies the session's open
  // impersonation; RequireAPIKey reads a bearer key of an unsuspended reseller or
  // administrator; RequireRole judges the effective account.
  httpserver::Handler RequireSession(httpserver::Handler next);
  httpserver::Handler RequireRole(types::Role role, httpserver::Handler next);
  httpserver::Handler RequireAPIKey(httpserver::Handler next);

  // FlushKeyStamps waits until every last-use stamp queued so far has been written.
  void FlushKeyStamps();

 private:
  // The route handlers: each answers or returns its refusal (handler::Answer, APIError).
  base::Result<handler::Answer> HandleLogin(httpserver::Request& r);
  base::Result<handler::Answer> HandleLogout(httpserver::Request& r);
  base::Result<handler::Answer> HandleMe(httpserver::Request& r);
  base::Result<handler::Answer> HandleTOTPEnroll(httpserver::Request& r);
  base::Result<handler::Answer> HandleTOTPConfirm(httpserver::Request& r);
  base::Result<handler::Answer> HandleTOTPDisable(httpserver::Request& r);
  // InternalError logs err under op and hides its text from the answer.
  base::Error InternalError(std::string_view op, const base::Error& err) const;

  base::Result<StoreAccount> RequireSession(httpserver::Request& r);
  // EffectiveAccount is the account a session acts as: the impersonated one while an
  // impersonation runs and its target can be read, else the operator.
  types::Account EffectiveAccount(const base::Context& ctx, const std::string& session_id, types::Account op);
  base::Result<std::string> CreateSession(const base::Context& ctx, int64_t account_id,
                                          std::string_view client_ip, std::string_view user_agent);
  void ServeSession(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Handler& next);
  void ServeAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Handler& next);
  // KeyOwner is the owner of the request's bearer key, or the refusal (401, 403) or
  // store failure to answer.
  base::Result<types::Account> KeyOwner(const httpserver::Request& r);
  base::Time Now() const { return clock_->Now(); }

  // AcceptCode checks a TOTP code of the account against its secret: within the account's
  // attempt budget (ErrTOTPRateLimited), valid (ErrTOTPInvalid) and of a later time step
  // than the last code accepted for it (else ErrTOTPInvalid: a code works once).
  base::Result<void> AcceptCode(int64_t account_id, std::string_view secret, std::string_view code);
  // ForgetAcceptedCode drops the account's last accepted step when its secret goes.
  void ForgetAcceptedCode(int64_t account_id);

  void StampKeyUse(int64_t key_id);
  void StampLoop(const std::stop_token& stop);

  const Stores stores_;
  const Config cfg_;
  const base::Logger logger_;
  const std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<middleware::Limiter> ip_limiter_;
  std::shared_ptr<middleware::Limiter> acct_limiter_;
  std::shared_ptr<middleware::Limiter> key_refusals_;        // keyed by client address
  const std::unique_ptr<middleware::Limiter> code_limiter_;  // keyed by account id

  // The time step of the last code accepted per account id. Kept in memory: a code is
  // valid for 90 seconds at most, so only a restart within that time forgets a use.
  std::mutex steps_mu_;  // guards accepted_steps_
  std::map<int64_t, int64_t> accepted_steps_;

  // Last-use stamps of API keys are written off the request's path, by one task that
  // drains the ids of the keys used since its last pass.
  std::mutex stamp_mu_;  // guards stamp_pending_ and stamp_busy_
  std::condition_variable_any stamp_cv_;
  std::set<int64_t> stamp_pending_;
  bool stamp_busy_ = false;
  std::jthread stamper_;  // last: started once everything above exists
};

// --- Passwords and session tokens ------------------------------------------------------

// HashPassword gives the Argon2id text every stored account password uses.
base::Result<std::string> HashPassword(std::string_view password);
// VerifyPassword is true only when the stored hash can be checked and matches.
bool VerifyPassword(std::string_view stored_hash, std::string_view password);

// NewSessionToken draws 32 random bytes as unpadded URL-safe base64 (43 characters).
base::Result<std::string> NewSessionToken();
// SessionIDFromToken is the stored id of the session a cookie token opens: its SHA-256
// in lower-case hex; empty for an empty token.
std::string SessionIDFromToken(std::string_view token);

// --- Cookies and answers ---------------------------------------------------------------

// ReadSessionCookie is the value of the first "vestrion_session" cookie, or empty text.
std::string ReadSessionCookie(const httpserver::Request& r);
inline std::string ReadToken(const httpserver::Request& r) {
  return ReadSessionCookie(r);
}
void SetSessionCookie(const Config& cfg, httpserver::ResponseWriter& w, std::string_view token);
// SessionCookieFor and ClearedSessionCookie are the Set-Cookie values of those two.
std::string SessionCookieFor(const Config& cfg, std::string_view token);
std::string ClearedSessionCookie(const Config& cfg);
void ClearSessionCookie(const Config& cfg, httpserver::ResponseWriter& w);

// --- TOTP ------------------------------------------------------------------------------

inline constexpr std::string_view kTOTPIssuer = "Vestrion";

// GenerateTOTPSecret makes a fresh secret and its provisioning URI for the label.
base::Result<EnrollmentSecret> GenerateTOTPSecret(std::string_view account_label);
// TOTPURI is the provisioning URI of a secret.
std::string TOTPURI(std::string_view account_label, std::string_view secret);
// VerifyTOTP accepts a 6-digit code of the secret for the time step of now, the step after
// it or the one before it.
bool VerifyTOTP(std::string_view secret, std::string_view code, base::Time now);
// MatchTOTP is the time step (30-second periods since the epoch) whose code the given code
// is, under the rule of VerifyTOTP; absent when VerifyTOTP would refuse it.
std::optional<int64_t> MatchTOTP(std::string_view secret, std::string_view code, base::Time now);
// TOTPCode is the code of a base32 secret for the step that holds t; absent when the
// secret does not decode.
std::optional<std::string> TOTPCode(std::string_view secret, base::Time t);

// --- The request's identity ------------------------------------------------------------

// AccountFromContext is the effective account: the impersonated account during an
// impersonation, else the operator.
std::optional<types::Account> AccountFromContext(const httpserver::Request& r);
// OperatorFromContext is the account that holds the session or owns the key, else the
// effective account.
std::optional<types::Account> OperatorFromContext(const httpserver::Request& r);
// SessionTokenFromContext is the session's id (the digest of its token) under a browser
// session, else empty.
std::string SessionTokenFromContext(const httpserver::Request& r);

// RoleAtLeast is true when have ranks at least as high as want ("user" 1, "reseller" 2,
// "admin" 3); an unknown role passes no guard.
bool RoleAtLeast(const types::Role& have, const types::Role& want);
// ExtractBearer is the key of an "Authorization: Bearer <key>" header, else empty.
std::string ExtractBearer(const httpserver::Request& r);

}  // namespace vestrion::auth
