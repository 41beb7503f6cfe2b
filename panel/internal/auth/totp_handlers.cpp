// TOTP enrolment, confirmation and disabling. The routes act on the account that holds
// the session, never on an account it impersonates.
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpserver/json.h"
#include "panel/internal/httpserver/mux.h"
#include "panel/internal/middleware/middleware.h"
#include "panel/internal/store/accounts.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

// readCode decodes the body; absent when it does not decode or holds no code.
std::optional<std::string> readCode(httpserver::Request& r) {
  auto body = r.ReadBody();
  totpCodeRequest req;
  if (!body || !base::json::UnmarshalInto(*body, req) || req.Code.empty()) return std::nullopt;
  return std::move(req.Code);
}

}  // namespace

void Service::RegisterTOTPRoutes(httpserver::ServeMux& mux) {
  mux.Handle("POST /api/auth/totp/enroll", [this](auto& w, auto& r) { handleTOTPEnroll(w, r); });
  mux.Handle("POST /api/auth/totp/confirm", [this](auto& w, auto& r) { handleTOTPConfirm(w, r); });
  mux.Handle("POST /api/auth/totp/disable", [this](auto& w, auto& r) { handleTOTPDisable(w, r); });
}

base::Result<storeAccount> Service::requireSession(httpserver::Request& r) {
  auto acc = Me(r.Context(), SessionIDFromToken(readToken(r)));
  if (!acc) return acc.error();
  return storeAccount{.ID = acc->ID, .Username = acc->Username};
}

base::Result<void> Service::acceptCode(int64_t account_id, std::string_view secret, std::string_view code) {
  const std::string key = std::to_string(account_id);
  if (!code_limiter_->Allow(key)) return ErrTOTPRateLimited;
  const std::optional<int64_t> step = MatchTOTP(secret, code, now());
  if (!step) return ErrTOTPInvalid;
  {
    const std::lock_guard lock(steps_mu_);
    const auto [last, first_use] = accepted_steps_.try_emplace(account_id, *step);
    // An older step is refused too: whoever saw a code may not use its predecessor.
    if (!first_use && *step <= last->second) return ErrTOTPInvalid;
    last->second = *step;
  }
  code_limiter_->Reset(key);
  return {};
}

void Service::forgetAcceptedCode(int64_t account_id) {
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
  if (auto r = stores_.Accounts.SetTOTPSecret(ctx, account_id, secret->Secret); !r) return r.error();
  forgetAcceptedCode(account_id);
  return secret;
}

base::Result<void> Service::ConfirmTOTPEnrollment(const base::Context& ctx, int64_t account_id,
                                                  std::string_view code) {
  auto acc = stores_.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  auto auth = stores_.Accounts.GetAccountForAuth(ctx, acc->Username);
  if (!auth) return auth.error();
  if (auth->TOTPSecret.empty()) return ErrNoPendingTOTP;
  if (code.empty()) return ErrTOTPInvalid;
  if (auto ok = acceptCode(account_id, auth->TOTPSecret, code); !ok) return ok.error();
  if (auth->TOTPEnrolled) return {};
  return stores_.Accounts.ConfirmTOTPEnrollment(ctx, account_id);
}

base::Result<void> Service::DisableTOTP(const base::Context& ctx, int64_t account_id) {
  if (auto r = stores_.Accounts.DisableTOTP(ctx, account_id); !r) return r.error();
  forgetAcceptedCode(account_id);
  return {};
}

void Service::handleTOTPEnroll(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto acc = requireSession(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  auto secret = StartTOTPEnrollment(r.Context(), acc->ID);
  if (!secret && secret.error().Is(ErrTOTPEnabled)) {
    WriteJSONError(w, 409, "totp_enabled", "disable two-factor authentication first");
    return;
  }
  if (!secret) {
    logger_.Error("totp enroll", {{"err", secret.error()}});
    WriteJSONError(w, 500, "internal", "internal error");
    return;
  }
  WriteJSON(w, 200, totpEnrollResponse{.Secret = secret->Secret, .OTPAuthURL = secret->OTPAuthURL});
}

void Service::handleTOTPConfirm(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto acc = requireSession(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  if (!middleware::RequireJSONBody(w, r)) return;
  auto code = readCode(r);
  if (!code) {
    WriteJSONError(w, 400, "bad_request", "missing code");
    return;
  }
  auto res = ConfirmTOTPEnrollment(r.Context(), acc->ID, *code);
  if (res) {
    w.WriteHeader(204);
    return;
  }
  const base::Error& err = res.error();
  if (err.Is(ErrNoPendingTOTP)) {
    WriteJSONError(w, 409, "no_pending", "no pending totp enrollment");
  } else if (err.Is(ErrTOTPRateLimited)) {
    WriteJSONError(w, 429, "rate_limited", "too many attempts, slow down");
  } else if (err.Is(ErrTOTPInvalid)) {
    WriteJSONError(w, 401, "totp_invalid", "totp code incorrect");
  } else if (err.Is(store::ErrNotFound)) {
    WriteJSONError(w, 404, "not_found", "account not found");
  } else {
    logger_.Error("totp confirm", {{"err", err}});
    WriteJSONError(w, 500, "internal", "internal error");
  }
}

void Service::handleTOTPDisable(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto acc = requireSession(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  if (!middleware::RequireJSONBody(w, r)) return;
  auto code = readCode(r);
  if (!code) {
    WriteJSONError(w, 400, "bad_request", "current code required");
    return;
  }
  auto state = stores_.Accounts.GetAccountForAuth(r.Context(), acc->Username);
  if (!state) {
    WriteJSONError(w, 500, "internal", "internal error");
    return;
  }
  if (!state->TOTPEnrolled) {
    w.WriteHeader(204);
    return;
  }
  if (state->TOTPSecret.empty()) {
    WriteJSONError(w, 401, "totp_invalid", "totp code incorrect");
    return;
  }
  if (auto ok = acceptCode(acc->ID, state->TOTPSecret, *code); !ok) {
    if (ok.error().Is(ErrTOTPRateLimited)) {
      WriteJSONError(w, 429, "rate_limited", "too many attempts, slow down");
    } else {
      WriteJSONError(w, 401, "totp_invalid", "totp code incorrect");
    }
    return;
  }
  if (auto res = DisableTOTP(r.Context(), acc->ID); !res) {
    logger_.Error("totp disable", {{"err", res.error()}});
    WriteJSONError(w, 500, "internal", "internal error");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace vestrion::auth
