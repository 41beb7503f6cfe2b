// TOTP enrolment, confirmation and disabling. The routes act on the account that holds
// the session, never on an account it impersonates.
#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/internal.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/store/accounts.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

// ReadCode decodes the body; absent when it does not decode or holds no code.
std::optional<std::string> ReadCode(httpserver::Request& r) {
  // An unreadable body, malformed JSON and an empty code all come back as the same nullopt, so
  // callers can give only one message for the three.
  auto body = r.ReadBody();
  TOTPCodeRequest req;
  if (!body || !base::json::UnmarshalInto(*body, req) || req.Code.empty()) return std::nullopt;
  return std::move(req.Code);
}

}  // namespace

// The handlers capture this, so the service must outlive the mux they are registered on.
void Service::RegisterTOTPRoutes(httpserver::ServeMux& mux) {
  mux.Handle("POST /api/auth/totp/enroll",
             [this](auto& w, auto& r) { handler::Respond(w, HandleTOTPEnroll(r)); });
  mux.Handle("POST /api/auth/totp/confirm",
             [this](auto& w, auto& r) { handler::Respond(w, HandleTOTPConfirm(r)); });
  mux.Handle("POST /api/auth/totp/disable",
             [this](auto& w, auto& r) { handler::Respond(w, HandleTOTPDisable(r)); });
}

// Resolves the request's token through Me and keeps just the ID and username. Handlers take the
// account from here and not from the body, so a caller can't name another account.
base::Result<StoreAccount> Service::RequireSession(httpserver::Request& r) {
  auto acc = Me(r.Context(), SessionIDFromToken(ReadToken(r)));
  if (!acc) return acc.error();
  return StoreAccount{.ID = acc->ID, .Username = acc->Username};
}

// Checks a code and uses it up. The limiter is charged before the code is matched, so wrong codes
// and replays both count, and a limited account is refused even with the right code. Confirming
// and disabling both go through here and share one budget and one last step per account.
base::Result<void> Service::AcceptCode(int64_t account_id, std::string_view secret, std::string_view code) {
  const std::string key = std::to_string(account_id);
  if (!code_limiter_->Allow(key)) return ErrTOTPRateLimited;
  const std::optional<int64_t> step = MatchTOTP(secret, code, Now());
  if (!step) return ErrTOTPInvalid;
  {
    // Comparing and storing happen under one lock, or two requests with the same code could both
    // pass. With step 100 stored, codes of 99 and 100 are refused and 101 is taken; storing 101
    // then rules out 100 even if the clock is still there.
    const std::lock_guard lock(steps_mu_);
    const auto [last, first_use] = accepted_steps_.try_emplace(account_id, *step);
    // An older step is refused too: whoever saw a code may not use its predecessor.
    if (!first_use && *step <= last->second) return ErrTOTPInvalid;
    last->second = *step;
  }
  // Reached on success alone; a replay returns earlier and keeps its charge.
  code_limiter_->Reset(key);
  return {};
}

// Needed whenever the secret changes or goes: the stored step belongs to the old secret and would
// refuse the new secret's code within the same step. The limiter's count stays as it is.
void Service::ForgetAcceptedCode(int64_t account_id) {
  const std::lock_guard lock(steps_mu_);
  accepted_steps_.erase(account_id);
}

base::Result<EnrollmentSecret> Service::StartTOTPEnrollment(const base::Context& ctx, int64_t account_id) {
  auto acc = stores_.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  // A new secret would put an enabled second factor back to pending, so that a stolen
  // session could switch it off without a code; disabling asks for one.
  auto state = stores_.Accounts.GetAccountForAuth(ctx, acc->Username);
  if (!state) return state.error();
  if (state->TOTPEnrolled) return ErrTOTPEnabled;
  auto secret = GenerateTOTPSecret(acc->Username);
  if (!secret) return secret.error();
  // The step is forgotten after the write succeeds; on a failed write the function returns with it
  // still in place.
  if (auto r = stores_.Accounts.SetTOTPSecret(ctx, account_id, secret->Secret); !r) return r.error();
  ForgetAcceptedCode(account_id);
  return secret;
}

// Works for pending and enabled factors alike. An empty code is turned away before AcceptCode and
// so costs no attempt.
base::Result<void> Service::ConfirmTOTPEnrollment(const base::Context& ctx, int64_t account_id,
                                                  std::string_view code) {
  auto acc = stores_.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  auto auth = stores_.Accounts.GetAccountForAuth(ctx, acc->Username);
  if (!auth) return auth.error();
  if (auth->TOTPSecret.empty()) return ErrNoPendingTOTP;
  if (code.empty()) return ErrTOTPInvalid;
  if (auto ok = AcceptCode(account_id, auth->TOTPSecret, code); !ok) return ok.error();
  // Already enabled: the code was still checked and used up, but the store isn't written again.
  if (auth->TOTPEnrolled) return {};
  return stores_.Accounts.ConfirmTOTPEnrollment(ctx, account_id);
}

// Asks for no code itself; a caller must have had one accepted first, as HandleTOTPDisable does.
base::Result<void> Service::DisableTOTP(const base::Context& ctx, int64_t account_id) {
  if (auto r = stores_.Accounts.DisableTOTP(ctx, account_id); !r) return r.error();
  ForgetAcceptedCode(account_id);
  return {};
}

base::Result<handler::Answer> Service::HandleTOTPEnroll(httpserver::Request& r) {
  auto acc = RequireSession(r);
  if (!acc) return SessionRefused(acc.error());
  auto secret = StartTOTPEnrollment(r.Context(), acc->ID);
  if (!secret) {
    if (secret.error().Is(ErrTOTPEnabled)) return Refusal(secret.error());
    return InternalError("totp enroll", secret.error());
  }
  return handler::JSON(200, TOTPEnrollResponse{.Secret = secret->Secret, .OTPAuthURL = secret->OTPAuthURL});
}

base::Result<handler::Answer> Service::HandleTOTPConfirm(httpserver::Request& r) {
  auto acc = RequireSession(r);
  if (!acc) return SessionRefused(acc.error());
  if (auto json = handler::RequireJSONBody(r); !json) return json.error();
  auto code = ReadCode(r);
  if (!code) return handler::APIError(400, "bad_request", "missing code");
  auto res = ConfirmTOTPEnrollment(r.Context(), acc->ID, *code);
  if (res) return handler::NoContent();
  const base::Error& err = res.error();
  // Expected refusals keep their own error; what remains, apart from a vanished account, is
  // answered as an internal error.
  if (err.Is(ErrNoPendingTOTP) || err.Is(ErrTOTPRateLimited) || err.Is(ErrTOTPInvalid)) return Refusal(err);
  if (err.Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "account not found");
  return InternalError("totp confirm", err);
}

base::Result<handler::Answer> Service::HandleTOTPDisable(httpserver::Request& r) {
  auto acc = RequireSession(r);
  if (!acc) return SessionRefused(acc.error());
  if (auto json = handler::RequireJSONBody(r); !json) return json.error();
  auto code = ReadCode(r);
  if (!code) return handler::APIError(400, "bad_request", "current code required");
  auto state = stores_.Accounts.GetAccountForAuth(r.Context(), acc->Username);
  if (!state) return handler::APIError(500, "internal", "internal error");
  // With no enabled factor there is nothing to switch off, so the code isn't checked or used up,
  // and a pending secret stays in the store.
  if (!state->TOTPEnrolled) return handler::NoContent();
  if (state->TOTPSecret.empty()) return Refusal(ErrTOTPInvalid);
  if (auto ok = AcceptCode(acc->ID, state->TOTPSecret, *code); !ok) {
    // Whatever else refused the code, the answer only says it was wrong.
    return Refusal(ok.error().Is(ErrTOTPRateLimited) ? ErrTOTPRateLimited : ErrTOTPInvalid);
  }
  if (auto res = DisableTOTP(r.Context(), acc->ID); !res) return InternalError("totp disable", res.error());
  return handler::NoContent();
}

}  // namespace vestrion::auth
