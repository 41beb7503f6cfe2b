/*
 * Checks TOTP at two levels. The TOTPTest cases call the code functions directly with fixed times:
 * known vectors, the one-step tolerance, which secret texts decode, and the provisioning URI. The
 * TOTPRoutesTest cases send requests through a mux to a service with a clock the test moves, then
 * compare the answers and the stored account state. Since an accepted code uses up its step, those
 * tests advance the clock or pick a later step before each further success.
 */
#include <gtest/gtest.h>

#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/auth_testing.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;
using std::chrono::seconds;

// The RFC 6238 SHA-1 seed "12345678901234567890" in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// 59 falls in step 59 / 30 = 1. The times 1111111109 and 1111111111 lie on either side of the
// boundary at 1111111110, so they must give different codes. The codes 081804 and 005924 check
// that leading zeros are kept.
TEST(TOTPTest, CodesMatchTheRFCVectors) {
  // The RFC's 8-digit codes cut to the last 6 digits.
  const std::vector<std::pair<int64_t, std::string>> vectors = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& [unix, code] : vectors) {
    EXPECT_EQ(TOTPCode(kRFCSecret, base::Time::FromUnix(unix)), code) << unix;
  }
}

// The clock stands 5 seconds into step 56666667, which runs from 1700000010 up to 1700000040. Each
// at(n) moves by whole steps, so at(-1) is a code of step 56666666 and at(-2) lies just outside
// the tolerance.
TEST(TOTPTest, VerifyAcceptsOneStepEitherSide) {
  const base::Time now = base::Time::FromUnix(1'700'000'015);
  const auto at = [&](int steps) { return TOTPCode(kRFCSecret, now.Add(seconds(30 * steps))).value(); };
  struct Case {
    std::string Name;
    std::string Secret;
    std::string Code;
    bool OK;
  };
  // Blanks are trimmed before the code's length is checked, so a padded code passes while five or
  // seven digits fail. The secret "GEZ" is filled up to eight characters with padding, but three
  // base32 characters don't make a valid group.
  const std::vector<Case> cases = {
      {"current step", std::string(kRFCSecret), at(0), true},
      {"previous step", std::string(kRFCSecret), at(-1), true},
      {"next step", std::string(kRFCSecret), at(1), true},
      {"two steps back", std::string(kRFCSecret), at(-2), false},
      {"two steps ahead", std::string(kRFCSecret), at(2), false},
      {"blanks around the code", std::string(kRFCSecret), " " + at(0) + "\t", true},
      {"seven digits", std::string(kRFCSecret), at(0) + "0", false},
      {"five digits", std::string(kRFCSecret), at(0).substr(1), false},
      {"secret in lower case with blanks", " gezdgnbvgy3tqojqgezdgnbvgy3tqojq ", at(0), true},
      {"secret outside the alphabet", "GEZDGNBVGY3TQOJ1GEZDGNBVGY3TQOJQ", at(0), false},
      {"secret of a bad length", "GEZ", at(0), false},
      {"empty code", std::string(kRFCSecret), "", false},
      {"empty secret", "", at(0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyTOTP(c.Secret, c.Code, now), c.OK) << c.Name;
  }
}

// Which secret texts decode, and to which key: an accepted text must give the same codes as
// its canonical form.
TEST(TOTPTest, SecretTextsAcceptedAndRefused) {
  // Both texts of a case are turned into codes for this same time, so equal codes stand for equal
  // keys; the decoder itself is local to its source file and can't be called from here.
  const base::Time t = base::Time::FromUnix(1'234'567'890);
  struct Case {
    std::string_view Secret;
    std::optional<std::string_view> SameAs;  // canonical text; absent when refused
  };
  // Missing padding is filled up to a multiple of 8: "MZXW6YTBOI" has 10 characters and gets 6
  // more, and the same text with one or three '=' ends up at the same 16. Each character holds 5
  // bits, so a last group of 2, 4, 5 or 7 characters gives 1, 2, 3 or 4 bytes, while 1, 3 or 6 fit
  // no byte count.
  const std::vector<Case> cases = {
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", kRFCSecret},
      {"gezdgnbvgy3tqojqGEZDGNBVGY3TQOJQ", kRFCSecret},
      {" \tGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\r\n", kRFCSecret},
      {"MZXW6YTBOI", "MZXW6YTBOI======"},
      {"MZXW6YTBOI=", "MZXW6YTBOI======"},
      {"MZXW6YTBOI===", "MZXW6YTBOI======"},
      {"mzxw6ytboi======", "MZXW6YTBOI======"},
      {"MZ", "MZ======"},
      {"MZXW", "MZXW===="},
      {"MZXW6", "MZXW6==="},
      {"MZXW6YT", "MZXW6YT="},
      {"   ", ""},
      // Padding past the group, or before the end.
      {"MZXW6YTBOI=======", std::nullopt},
      {"MZXW6YTB========", std::nullopt},
      {"MZ======MZXW6YTB", std::nullopt},
      {"MZ=XW6YT", std::nullopt},
      {"========", std::nullopt},
      // Group lengths that hold no whole byte count.
      {"M", std::nullopt},
      {"MZX", std::nullopt},
      {"MZXW6Y", std::nullopt},
      {"MZX=====", std::nullopt},
      // Blanks inside, and characters outside the alphabet.
      {"MZXW 6YTBOI", std::nullopt},
      {"MZXW\t6YTBOI", std::nullopt},
      {"MZXW\n6YTBOI", std::nullopt},
      {"MZXW6YTB0", std::nullopt},
      {"MZXW6YTB1", std::nullopt},
      {"MZXW6YTB8", std::nullopt},
      {"MZXW6YTB9", std::nullopt},
      {"MZXW6YT-", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto code = TOTPCode(c.Secret, t);
    if (!c.SameAs) {
      // PrintToString escapes tabs and line breaks, which would otherwise be invisible in the
      // failure message.
      EXPECT_FALSE(code) << ::testing::PrintToString(c.Secret);
      continue;
    }
    // Without this check, two texts that both fail to decode would compare equal below and pass.
    ASSERT_TRUE(code) << ::testing::PrintToString(c.Secret);
    EXPECT_EQ(code, TOTPCode(*c.SameAs, t)) << ::testing::PrintToString(c.Secret);
  }
}

TEST(TOTPTest, GeneratedSecretAndProvisioningURI) {
  auto s = GenerateTOTPSecret("alice");
  ASSERT_TRUE(s) << s.error().Message();
  // 20 random bytes are 160 bits, and at 5 bits a character that makes exactly 32 characters, with
  // no padding to strip.
  EXPECT_EQ(s->Secret.size(), 32U);
  EXPECT_EQ(s->Secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_TRUE(TOTPCode(s->Secret, base::Time::Now())) << "the secret decodes";
  EXPECT_EQ(
      s->OTPAuthURL,
      "otpauth://totp/Vestrion:alice?algorithm=SHA1&digits=6&issuer=Vestrion&period=30&secret=" + s->Secret);
  // A space in the label must become %20, not '+'. The colon between issuer and label is a
  // separator and stays unescaped.
  EXPECT_EQ(TOTPURI("a b", "S"),
            "otpauth://totp/Vestrion:a%20b?algorithm=SHA1&digits=6&issuer=Vestrion&period=30&secret=S");
  auto empty = GenerateTOTPSecret("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "auth: account label is required for TOTP enrollment");
}

// Sends requests through a mux of its own, so routing, the session cookie, JSON decoding and the
// status codes are all exercised along with the service.
class TOTPRoutesTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // Registers all of the service's routes, not just the TOTP ones, because PostLogin needs the
    // login route too. The base SetUp runs first, before service() is used.
    service().RegisterRoutes(mux_);
  }

  // An empty token stands for a caller without a session, and an empty body suits enrolment, which
  // reads none.
  ResponseRecorder Post(const std::string& target, const std::string& token, const std::string& body = "") {
    auto r = NewTestRequest("POST", target, WithCookie(token, body));
    ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  // Enrols through the route and answers the new, still pending secret. It uses EXPECT because the
  // ASSERT macros return without a value and can't be used in a function that returns one; on a
  // bad body it answers an empty string.
  std::string Enroll(const std::string& token) {
    auto w = Post("/api/auth/totp/enroll", token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    struct Resp {
      std::string Secret;
      std::string URL;
      static constexpr auto JsonFields() {
        using base::json::Field;
        return base::json::Fields(Field("secret", &Resp::Secret), Field("otpauth_url", &Resp::URL));
      }
    };
    auto resp = base::json::Unmarshal<Resp>(w.Body());
    EXPECT_TRUE(resp && resp->URL.find(resp->Secret) != std::string::npos) << w.Body();
    return resp ? resp->Secret : "";
  }

  // Takes the time from the clock the test moves, so the code belongs to the step current at the
  // call. Build the body after advancing the clock, not before. A secret that doesn't decode makes
  // value() throw.
  std::string CodeBody(const std::string& secret) {
    return R"({"code":")" + TOTPCode(secret, clock_->Now()).value() + R"("})";
  }

  ResponseRecorder PostLogin(const std::string& username, const std::string& password,
                             const std::string& code) {
    const LoginRequest req{.Username = username, .Password = password, .TOTP = code};
    return Post("/api/auth/login", "", base::json::Marshal(req).value());
  }

  // TurnOn enrols and confirms the account's second factor through the routes, with the
  // code of the clock's step, and answers the secret.
  std::string TurnOn(const std::string& token) {
    const std::string secret = Enroll(token);
    // This uses up the current step for the account, so the next code to succeed must come from a
    // later one.
    EXPECT_EQ(Post("/api/auth/totp/confirm", token, CodeBody(secret)).Code(), 204);
    return secret;
  }

  // Reads the store directly, so a test can tell what was saved apart from what a route answered.
  store::AccountAuth State(const std::string& username) {
    return accounts().GetAccountForAuth(ctx_, username).value();
  }

  httpserver::ServeMux mux_;
};

// Walks one account through the whole life of a factor. Calling the starting step T, the accepted
// codes are those of T (confirm), T+1 (confirm again), T+2 (login) and T+3 (disable), which is why
// the clock moves 30 seconds before each one after the first.
TEST_F(TOTPRoutesTest, EnrolConfirmLoginDisable) {
  MakeAccount("alice", types::kRoleUser, std::nullopt, "a long password");
  auto login = service().Login(ctx_, "alice", "a long password", "", "192.0.2.1", "ua");
  ASSERT_TRUE(login);
  const std::string token = login->Token;

  const std::string first = Enroll(token);
  // Enrolling again is allowed while the factor is pending, and it replaces the first secret.
  const std::string second = Enroll(token);
  EXPECT_NE(first, second);
  EXPECT_FALSE(State("alice").TOTPEnrolled) << "pending until confirmed";
  EXPECT_EQ(Post("/api/auth/totp/confirm", token, CodeBody(first)).Code(), 401)
      << "the first secret was replaced";
  // The refused attempt above matched no step and so stored none, which leaves this step free for
  // the right secret.
  EXPECT_EQ(Post("/api/auth/totp/confirm", token, CodeBody(second)).Code(), 204);
  EXPECT_TRUE(State("alice").TOTPEnrolled);
  // A code is accepted once: each later use takes the code of a later step.
  clock_->Advance(seconds(30));
  EXPECT_EQ(Post("/api/auth/totp/confirm", token, CodeBody(second)).Code(), 204)
      << "confirming again changes nothing";

  // The right password alone is no longer enough, and the error tells the client to ask for a
  // code.
  auto no_code = service().Login(ctx_, "alice", "a long password", "", "192.0.2.1", "ua");
  EXPECT_TRUE(!no_code && no_code.error().Is(ErrTOTPRequired));
  clock_->Advance(seconds(30));
  EXPECT_TRUE(service().Login(ctx_, "alice", "a long password", TOTPCode(second, clock_->Now()).value(),
                              "192.0.2.1", "ua"));

  auto again = Post("/api/auth/totp/enroll", token);
  EXPECT_EQ(again.Code(), 409) << "a new enrolment cannot replace an enabled factor";
  EXPECT_NE(again.Body().find("totp_enabled"), std::string::npos) << again.Body();
  // The refused enrolment must leave the stored secret alone, or the user's authenticator would
  // stop working.
  EXPECT_EQ(State("alice").TOTPSecret, second);

  EXPECT_EQ(Post("/api/auth/totp/disable", token, R"({"code":"000000"})").Code(), 401);
  clock_->Advance(seconds(30));
  EXPECT_EQ(Post("/api/auth/totp/disable", token, CodeBody(second)).Code(), 204);
  const store::AccountAuth off = State("alice");
  EXPECT_FALSE(off.TOTPEnrolled);
  EXPECT_EQ(off.TOTPSecret, "");
  // With the factor off, the password alone logs in again.
  EXPECT_TRUE(service().Login(ctx_, "alice", "a long password", "", "192.0.2.1", "ua"));
}

// ErrorCode is the error code of an answer's envelope; empty for any other body.
std::string ErrorCode(const ResponseRecorder& w) {
  struct Envelope {
    struct {
      std::string Code;
      static constexpr auto JsonFields() {
        // The inner struct has no name, so its member is reached through decltype of the Error
        // field. That field is declared further down, which works because member function bodies
        // are compiled once the enclosing class is complete.
        return base::json::Fields(base::json::Field("code", &decltype(Envelope::Error)::Code));
      }
    } Error;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("error", &Envelope::Error));
    }
  };
  auto e = base::json::Unmarshal<Envelope>(w.Body());
  return e ? e->Error.Code : "";
}

// Runs one ordered table of attempts against login, confirm and disable, to show that the three
// share a budget and a last accepted step per account. The rows depend on each other: each starts
// from the count, step and clock left by those before it, so moving, adding or dropping one
// changes what later rows should expect.
TEST_F(TOTPRoutesTest, CodesAreLimitedPerAccountAndAcceptedOnce) {
  const std::string password = "a long password";
  MakeAccount("alice", types::kRoleUser, std::nullopt, password);
  MakeAccount("bob", types::kRoleUser, std::nullopt, password);
  // Both sessions are opened before enrolment, while a password is enough. Alice's must still be
  // valid after the clock has moved on by the whole attempt window.
  const std::string token = service().Login(ctx_, "alice", password, "", "192.0.2.1", "ua").value().Token;
  const std::string bob_token = service().Login(ctx_, "bob", password, "", "192.0.2.1", "ua").value().Token;
  // Both confirm with the code of the step of now: that step is used up.
  const std::string secret = TurnOn(token);
  const std::string bob_secret = TurnOn(bob_token);

  enum class Route { kLogin, kConfirm, kDisable };
  struct Attempt {
    std::string Name;
    Route Endpoint;
    std::optional<int> Step;  // the code of this step from now; absent: a wrong code
    int Status;
    std::string Error;              // error code; empty on success
    base::Duration Before{};        // the clock moves this far first
    std::string Account = "alice";  // "bob" tries his own code with his own session
  };
  const base::Duration step = seconds(30);
  // With T the step both accounts confirmed in, codes of T and T-1 are refused though within the
  // tolerance. T+1 succeeds and clears the count. Its replay is then failure one and the next four
  // wrong codes make five, so the sixth try gets 429. Bob's wrong code still gets 401, as his
  // budget is his own. The clock then moves to T+1, which brings T+2 into the tolerance: an unused
  // code that only the limit refuses. Once the window has passed, the current code works.
  const std::vector<Attempt> attempts = {
      {"the confirmation's code again", Route::kLogin, 0, 401, "totp_invalid"},
      {"an older step than the one used", Route::kLogin, -1, 401, "totp_invalid"},
      {"the next step", Route::kLogin, 1, 200, ""},
      {"that step again, on another route", Route::kDisable, 1, 401, "totp_invalid"},
      {"wrong code at login", Route::kLogin, std::nullopt, 401, "totp_invalid"},
      {"wrong code to confirm", Route::kConfirm, std::nullopt, 401, "totp_invalid"},
      {"wrong code to disable", Route::kDisable, std::nullopt, 401, "totp_invalid"},
      {"fifth attempt since the last success", Route::kLogin, std::nullopt, 401, "totp_invalid"},
      {"a wrong code once limited", Route::kDisable, std::nullopt, 429, "rate_limited"},
      {"another account keeps its budget", Route::kLogin, std::nullopt, 401, "totp_invalid", {}, "bob"},
      {"the right code to disable while limited", Route::kDisable, 1, 429, "rate_limited", step},
      {"the right code at login while limited", Route::kLogin, 1, 429, "rate_limited"},
      {"the right code to confirm while limited", Route::kConfirm, 1, 429, "rate_limited"},
      {"the window has passed", Route::kDisable, 0, 204, "", kTOTPAttemptWindow},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.Name);
    // Moves the clock before the code is made, so a row's Step counts from the time after the
    // move.
    clock_->Advance(a.Before);
    const bool alice = a.Account == "alice";
    const std::string& s = alice ? secret : bob_secret;
    std::string code;
    if (a.Step) {
      code = TOTPCode(s, clock_->Now().Add(*a.Step * step)).value();
    } else {
      // A fixed wrong code could happen to be valid at this time, so each candidate is checked
      // first. The last one that doesn't verify is used.
      for (const std::string candidate : {"000000", "111111", "222222"}) {
        if (!VerifyTOTP(s, candidate, clock_->Now())) code = candidate;
      }
    }
    const std::string body = R"({"code":")" + code + R"("})";
    ResponseRecorder w;
    switch (a.Endpoint) {
      case Route::kLogin:
        w = PostLogin(a.Account, password, code);
        break;
      case Route::kConfirm:
        w = Post("/api/auth/totp/confirm", alice ? token : bob_token, body);
        break;
      case Route::kDisable:
        w = Post("/api/auth/totp/disable", alice ? token : bob_token, body);
        break;
    }
    EXPECT_EQ(w.Code(), a.Status) << w.Body();
    EXPECT_EQ(ErrorCode(w), a.Error) << w.Body();
  }
  // The end state shows that the final 204 really disabled the factor, since that route also
  // answers 204 when there is nothing to disable.
  EXPECT_FALSE(State("alice").TOTPEnrolled) << "the last attempt turned the second factor off";
  EXPECT_TRUE(State("bob").TOTPEnrolled);
}

TEST_F(TOTPRoutesTest, Refusals) {
  const std::string token = SessionFor(MakeAccount("alice").ID);
  struct Case {
    std::string Name;
    std::string Target;
    std::string Token;
    std::string Body;
    int Status;
    std::string Message;
  };
  // No row changes the account, which never enrols, so the order is free. An empty code and a
  // broken body get the same message because ReadCode doesn't tell them apart. Disabling with no
  // code is a 400 even though the factor is off, because the code is read before the account's
  // state.
  const std::vector<Case> cases = {
      {"enrol without session", "/api/auth/totp/enroll", "", "", 401, "login required"},
      {"confirm with unknown session", "/api/auth/totp/confirm", "nope", R"({"code":"123456"})", 401,
       "login required"},
      {"confirm before enrolment", "/api/auth/totp/confirm", token, R"({"code":"123456"})", 409,
       "no pending totp enrollment"},
      {"confirm with empty code", "/api/auth/totp/confirm", token, R"({"code":""})", 400, "missing code"},
      {"confirm with bad body", "/api/auth/totp/confirm", token, "[", 400, "missing code"},
      {"disable with empty code", "/api/auth/totp/disable", token, "{}", 400, "current code required"},
      {"disable while off", "/api/auth/totp/disable", token, R"({"code":"123456"})", 204, ""},
  };
  for (const Case& c : cases) {
    const auto w = Post(c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    // The 204 row has no message to look for.
    if (!c.Message.empty()) {
      EXPECT_NE(w.Body().find(c.Message), std::string::npos) << c.Name << ": " << w.Body();
    }
  }
}

// Disabling a factor that was never confirmed answers 204 but does nothing. The confirmation
// afterwards sends a code of the same step, with the clock unmoved, so it passes only if the
// disable call neither dropped the secret nor used up the code.
TEST_F(TOTPRoutesTest, DisableWhilePendingKeepsTheSecret) {
  const std::string token = SessionFor(MakeAccount("alice").ID);
  const std::string secret = Enroll(token);
  EXPECT_EQ(Post("/api/auth/totp/disable", token, CodeBody(secret)).Code(), 204);
  EXPECT_EQ(State("alice").TOTPSecret, secret);
  EXPECT_EQ(Post("/api/auth/totp/confirm", token, CodeBody(secret)).Code(), 204);
  EXPECT_TRUE(State("alice").TOTPEnrolled);
}

// Enrolment hands the secret to whoever sent the request. Saved on the impersonated account, it
// would leave the operator holding that user's second factor.
TEST_F(TOTPRoutesTest, RoutesActOnTheOperatorDuringImpersonation) {
  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  const types::Account user = MakeAccount("alice");
  const std::string token = SessionFor(admin.ID);
  // The token still belongs to the admin's session after this; only the account it acts as has
  // changed.
  Impersonate(token, admin.ID, user.ID);
  const std::string secret = Enroll(token);
  EXPECT_EQ(State("root").TOTPSecret, secret);
  // Checking root alone wouldn't show whether the secret had been written to alice as well.
  EXPECT_EQ(State("alice").TOTPSecret, "");
}

}  // namespace
}  // namespace vestrion::auth
