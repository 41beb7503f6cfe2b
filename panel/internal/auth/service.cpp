// Logins, sessions and passwords.
#include <utility>

#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/internal.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/crypto.h"
#include "pkg/passhash/passhash.h"

namespace vestrion::auth {
namespace {

// 32 random bytes are 256 bits, which NewSessionToken writes as 43 characters of unpadded base64.
constexpr size_t kSessionTokenBytes = 32;

// TimingDecoy spends one derivation so that an unknown name costs what a wrong password does.
void TimingDecoy(std::string_view password) {
  (void)passhash::TimingDecoy(password);
}

}  // namespace

// A zero SessionTTL counts as unset. The constructor applies this once, so CreateSession and Me
// can use cfg_.SessionTTL as it is.
Config Config::WithDefaults() const {
  Config c = *this;
  if (c.SessionTTL == base::Duration::zero()) c.SessionTTL = kDefaultSessionTTL;
  return c;
}

// A null clock means the system clock. The limiter takes the member clock_, as the parameter has
// been moved from by then. The stamper's thread starts here and uses the lock, the stores and the
// pending set, so it has to be initialised after them.
Service::Service(const Stores& stores, Config cfg, base::Logger logger,
                 std::shared_ptr<const base::Clock> clock)
    : stores_(stores),
      cfg_(cfg.WithDefaults()),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      code_limiter_(std::make_unique<middleware::Limiter>(kTOTPAttempts, kTOTPAttemptWindow, clock_)),
      stamper_([this](const std::stop_token& stop) { StampLoop(stop); }) {}

// The stamper, the last member, is stopped and joined first.
Service::~Service() = default;

// A null limiter turns its check off. The pointers are replaced without a lock, so this and
// SetKeyRefusalLimiter belong before the first request.
void Service::SetLoginLimiters(std::shared_ptr<middleware::Limiter> ip_limiter,
                               std::shared_ptr<middleware::Limiter> acct_limiter) {
  ip_limiter_ = std::move(ip_limiter);
  acct_limiter_ = std::move(acct_limiter);
}

void Service::SetKeyRefusalLimiter(std::shared_ptr<middleware::Limiter> refusals) {
  key_refusals_ = std::move(refusals);
}

// The order of the checks decides what a caller learns. An unknown name, a wrong password and an
// account being deleted all give ErrInvalidCredentials; the second factor and the suspension are
// spoken of only after the password matched.
base::Result<LoginResult> Service::Login(const base::Context& ctx, std::string_view username,
                                         std::string_view password, std::string_view totp_code,
                                         std::string_view client_ip, std::string_view user_agent) {
  if (username.empty() || password.empty()) return ErrInvalidCredentials;
  auto found = stores_.Accounts.GetAccountForAuth(ctx, username);
  if (!found) {
    if (!found.error().Is(store::ErrNotFound)) return found.error();
    TimingDecoy(password);
    return ErrInvalidCredentials;
  }
  const store::AccountAuth& acc = *found;
  if (!VerifyPassword(acc.PasswordHash, password)) return ErrInvalidCredentials;
  // An account being deleted is gone to its owner, also when its row has to stay (a reseller
  // whose accounts still name it as their parent).
  if (acc.Account.State == types::kAccountStateDeleting) return ErrInvalidCredentials;
  if (acc.TOTPEnrolled) {
    // A missing code has its own error, so that a client can ask for one and send the sign-in
    // again.
    if (totp_code.empty()) return ErrTOTPRequired;
    // Enrolled without a stored secret is refused; skipping the step would let the password alone
    // suffice.
    if (acc.TOTPSecret.empty()) return ErrTOTPInvalid;
    if (auto ok = AcceptCode(acc.Account.ID, acc.TOTPSecret, totp_code); !ok) return ok.error();
  }
  if (acc.Account.Suspended) return ErrAccountSuspended;

  auto token = CreateSession(ctx, acc.Account.ID, client_ip, user_agent);
  if (!token) return token.error();
  // Reached only after a complete sign-in, so earlier mistypes stop counting against the account.
  // The budget of the client's address is left as it is.
  if (acct_limiter_) acct_limiter_->Reset(LowerASCII(username));
  return LoginResult{.Account = acc.Account, .Token = std::move(*token)};
}

base::Result<std::string> Service::CreateSession(const base::Context& ctx, int64_t account_id,
                                                 std::string_view client_ip, std::string_view user_agent) {
  auto token = NewSessionToken();
  if (!token) return token.error();
  // The time is read once, so creation, last use and expiry agree: a session made at 10:00 with a
  // TTL of 8 hours ends at 18:00 exactly.
  const base::Time t = Now();
  const store::Session session{.ID = SessionIDFromToken(*token),
                               .AccountID = account_id,
                               .CreatedAt = t,
                               .LastSeenAt = t,
                               .ExpiresAt = t.Add(cfg_.SessionTTL),
                               .IP = std::string(client_ip),
                               .UserAgent = std::string(user_agent)};
  if (auto r = stores_.Sessions.CreateSession(ctx, session); !r) return r.error();
  // The store has received only the digest, so this return value is the one place the token can
  // still be had.
  return std::move(*token);
}

base::Result<void> Service::MintSession(const base::Context& ctx, httpserver::ResponseWriter& w,
                                        int64_t account_id, std::string_view client_ip,
                                        std::string_view user_agent) {
  // The cookie is set only after the row is stored, so a failure leaves the response without a
  // cookie for a session that does not exist.
  auto token = CreateSession(ctx, account_id, client_ip, user_agent);
  if (!token) return token.error();
  SetSessionCookie(cfg_, w, *token);
  return {};
}

// Resolves a session id to its own account, not to an impersonated one, and extends the session on
// success. Missing, expired and orphaned sessions all give ErrNotAuthenticated, while store
// failures are passed on as they are.
base::Result<types::Account> Service::Me(const base::Context& ctx, std::string_view session_id) {
  if (session_id.empty()) return ErrNotAuthenticated;
  auto session = stores_.Sessions.GetSession(ctx, session_id);
  if (!session) {
    if (session.error().Is(store::ErrNotFound)) return ErrNotAuthenticated;
    return session.error();
  }
  // The end itself is already outside: at ExpiresAt exactly, Now() is not less and the session is
  // refused. The row is then removed, and a failure to do so changes nothing, as the next request
  // meets the same check.
  if (!(Now() < session->ExpiresAt)) {
    (void)stores_.Sessions.DeleteSession(ctx, session_id);
    return ErrNotAuthenticated;
  }
  auto acc = stores_.Accounts.GetAccount(ctx, session->AccountID);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return ErrNotAuthenticated;
    return acc.error();
  }
  if (acc->State == types::kAccountStateDeleting) return ErrNotAuthenticated;
  // The session stays while the account is suspended: every tab of its owner is told why it
  // ended, and lifting the suspension ends it for good.
  if (acc->Suspended) {
    // When the cause cannot be read, the general suspension is reported. The account is refused in
    // either case.
    auto cause = stores_.Accounts.SuspensionCause(ctx, acc->ID);
    return cause && *cause == store::kSuspendedForMalware ? ErrSuspendedForMalware : ErrAccountSuspended;
  }
  (void)stores_.Sessions.TouchSession(ctx, session_id, cfg_.SessionTTL);
  // The result of the touch is dropped, so a failed extension does not turn away a valid session.
  return std::move(*acc);
}

base::Result<void> Service::Logout(const base::Context& ctx, std::string_view session_id) {
  // Logging out without a session succeeds, so a repeated logout is no error.
  if (session_id.empty()) return {};
  return stores_.Sessions.DeleteSession(ctx, session_id);
}

// --- Last-use stamps of API keys -------------------------------------------------------

void Service::StampKeyUse(int64_t key_id) {
  {
    // The inner block releases the lock before the notification, so a woken thread need not wait
    // for it. The pending ids form a set: ten uses of one key before the next batch cost one
    // write.
    const std::lock_guard lock(stamp_mu_);
    stamp_pending_.insert(key_id);
  }
  // The stamper and FlushKeyStamps wait on the same condition variable. Waking just one could pick
  // a flusher and leave the stamper asleep.
  stamp_cv_.notify_all();
}

// Runs on the stamper's thread and holds the lock except while it writes to the store. Each round
// reports itself idle, waits for ids, takes them all and writes them.
void Service::StampLoop(const std::stop_token& stop) {
  std::unique_lock lock(stamp_mu_);
  while (true) {
    stamp_busy_ = false;
    stamp_cv_.notify_all();
    // On a stop request the wait returns whether ids are pending. Those left over are therefore
    // still written, and the loop ends only once the set is empty, so the stores must stay usable
    // until the destructor has joined the thread.
    if (!stamp_cv_.wait(lock, stop, [this] { return !stamp_pending_.empty(); })) return;
    std::set<int64_t> batch = std::exchange(stamp_pending_, {});
    // Set before the lock is released: the pending set is empty by now, and without the flag a
    // flusher would take the batch as written.
    stamp_busy_ = true;
    lock.unlock();
    // A fresh context: the stamp is not cancelled with the request that caused it.
    const base::Context ctx;
    // Failed stamps are dropped and not tried again; the key's next use brings another.
    for (const int64_t id : batch) (void)stores_.Sessions.TouchAPIKey(ctx, id);
    lock.lock();
  }
}

void Service::FlushKeyStamps() {
  std::unique_lock lock(stamp_mu_);
  // An empty set is not enough, since a batch may have been taken but not yet written. Ids added
  // during the wait are waited for too.
  stamp_cv_.wait(lock, [this] { return stamp_pending_.empty() && !stamp_busy_; });
}

// --- Passwords and tokens ----------------------------------------------------------------

base::Result<std::string> HashPassword(std::string_view password) {
  auto hash = passhash::Hash(password);
  if (!hash) return base::Wrap(hash.error(), "auth");
  return hash;
}

bool VerifyPassword(std::string_view stored_hash, std::string_view password) {
  auto ok = passhash::Verify(stored_hash, password);
  // A hash that cannot be checked counts as a mismatch, so a damaged row refuses the sign-in and
  // raises no error.
  return ok && *ok;
}

base::Result<std::string> NewSessionToken() {
  auto bytes = base::RandomBytes(kSessionTokenBytes);
  if (!bytes) return base::Errorf("auth: read random: %w", bytes.error());
  // The URL alphabet without padding has no characters that would need quoting in a cookie.
  return base::Base64Encode(*bytes, base::B64::kRawUrl);
}

std::string SessionIDFromToken(std::string_view token) {
  // An empty token stays empty instead of becoming the digest of nothing, which Me would otherwise
  // look up like a real id.
  if (token.empty()) return {};
  // The digest has no salt, so the same token always gives the same id and the row can be found
  // directly by it.
  return base::Sha256Hex(token);
}

}  // namespace vestrion::auth
