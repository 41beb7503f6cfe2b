/*
 * Checks password logins, session cookies and the life of a session by sending requests to a
 * multiplexer that carries the service's routes, then comparing status, error code, cookie and
 * stored rows. A few tests call the service directly where they need a token or a minted session
 * without an HTTP login. The limiters that the tests install share the fixture's clock with the
 * service, so time passes only by Set or Advance and a window or an expiry can be hit to the
 * second. Accounts and sessions live in the fixture's stores, and steps within one test build on
 * the state that earlier steps left behind.
 */
#include "panel/internal/auth/auth.h"

#include <gtest/gtest.h>

#include "panel/internal/auth/auth_testing.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/http/server/recorder.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;
using std::chrono::hours;
using std::chrono::seconds;
using testing::ErrorCode;

constexpr std::string_view kPassword = "correct horse battery";

// The body is marshalled from LoginRequest itself, so it carries the field names the server
// decodes. An empty totp is left out altogether through kOmitEmpty, which is how a login without a
// code is sent.
std::string LoginBody(std::string_view user, std::string_view password, std::string_view totp = "") {
  LoginRequest req{
      .Username = std::string(user), .Password = std::string(password), .TOTP = std::string(totp)};
  return base::json::Marshal(req).value();
}

// TokenFromCookie is the value of the session cookie a response set; empty when none.
std::string TokenFromCookie(const ResponseRecorder& w) {
  const std::string c = w.Sent().Get("Set-Cookie");
  const std::string prefix = std::string(kSessionCookieName) + "=";
  if (!c.starts_with(prefix)) return {};
  // The prefix is 17 characters long, so with a 43-character token the semicolon stands at 60 and
  // 60 - 17 gives the count of 43. For a cleared cookie the semicolon follows the equals sign
  // directly, the count is 0 and the result is empty. Without a semicolon the count is huge and
  // substr stops at the end of the text.
  return c.substr(prefix.size(), c.find(';') - prefix.size());
}

class LoginTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base one has to be run here, and before
    // service() is used.
    AuthFixture::SetUp();
    service().RegisterRoutes(mux_);
  }

  // The request goes straight to the multiplexer with no middleware in front, so the client
  // address is the one in RemoteAddr. Tests that need the proxy's headers honoured wrap the
  // multiplexer themselves.
  ResponseRecorder Send(const std::string& method, const std::string& target,
                        httpserver::TestRequestOptions opts = {}) {
    auto r = NewTestRequest(method, target, std::move(opts));
    ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  // Calls that keep the default remote share one client address and so one budget of an address
  // limiter; pass another remote to get a separate one.
  ResponseRecorder PostLogin(const std::string& body, const std::string& remote = "192.0.2.1:1234") {
    httpserver::TestRequestOptions opts = WithJSON(body);
    opts.RemoteAddr = remote;
    opts.Header.Set("User-Agent", "test-agent");
    return Send("POST", "/api/auth/login", std::move(opts));
  }

  // Enrol turns TOTP on for the account and returns its secret.
  std::string Enrol(const types::Account& acc) {
    auto secret = GenerateTOTPSecret(acc.Username);
    EXPECT_TRUE(secret);
    // The secret is stored as pending first and then confirmed in the store, without a code
    // passing through the service. An accepted code would become the account's last accepted step,
    // and codes of that step or an earlier one would be refused afterwards.
    EXPECT_TRUE(accounts().SetTOTPSecret(ctx_, acc.ID, secret->Secret));
    EXPECT_TRUE(accounts().ConfirmTOTPEnrollment(ctx_, acc.ID));
    return secret->Secret;
  }

  // An offset of whole 30-second steps moves the code by exactly that many steps, wherever in its
  // step the clock stands. The code is fixed when this is called, so moving the clock later
  // changes whether it is still accepted.
  std::string CodeAt(const std::string& secret, base::Duration offset) {
    return TOTPCode(secret, clock_->Now().Add(offset)).value();
  }

  // As a member of the derived class it is destroyed before the members of AuthFixture, in keeping
  // with the rule that the service must outlive the multiplexer.
  httpserver::ServeMux mux_;
};

TEST_F(LoginTest, Outcomes) {
  const types::Account alice = MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword));
  const types::Account bob = MakeAccount("bob", types::kRoleUser, std::nullopt, std::string(kPassword));
  const std::string secret = Enrol(bob);
  const types::Account carol = MakeAccount("carol", types::kRoleUser, std::nullopt, std::string(kPassword));
  // Carol appears with the right and the wrong password: the suspension is disclosed, with 403,
  // only to someone who knows the password, and a wrong one gets the usual 401.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, carol.ID, true));
  const types::Account dave = MakeAccount("dave", types::kRoleUser, std::nullopt, std::string(kPassword));
  ASSERT_TRUE(accounts().SetTOTPSecret(ctx_, dave.ID, secret));  // pending: not asked for
  const types::Account erin = MakeAccount("erin", types::kRoleReseller, std::nullopt, std::string(kPassword));
  // An account being deleted is refused with the same code as an unknown user, even for the right
  // password, so the answer doesn't reveal its state.
  ASSERT_TRUE(accounts().SetAccountState(ctx_, erin.ID, types::kAccountStateDeleting));

  struct Case {
    std::string Name;
    std::string Body;
    int Status;
    std::string Code;  // error code; empty on success
  };
  // If the clock stands in step 100, the codes sent for bob belong to steps 98 and 102, which are
  // refused, and then to 99, 100 and 101, which are accepted in that rising order.
  const base::Duration step = seconds(30);
  // The order of the cases matters, as they run against one service that remembers bob's last
  // accepted step. The case with a current code and a wrong password must leave no trace: if it
  // recorded step 100, the code of step 99 that follows would be refused.
  const std::vector<Case> cases = {
      {"right password", LoginBody("alice", kPassword), 200, ""},
      {"wrong password", LoginBody("alice", "wrong password!"), 401, "invalid_credentials"},
      {"unknown user", LoginBody("nobody", kPassword), 401, "invalid_credentials"},
      {"empty user name", LoginBody("", kPassword), 401, "invalid_credentials"},
      {"empty password", LoginBody("alice", ""), 401, "invalid_credentials"},
      {"name in other case", LoginBody("Alice", kPassword), 401, "invalid_credentials"},
      {"totp missing", LoginBody("bob", kPassword), 401, "totp_required"},
      {"totp wrong", LoginBody("bob", kPassword, "000000"), 401, "totp_invalid"},
      {"totp two steps back", LoginBody("bob", kPassword, CodeAt(secret, -2 * step)), 401, "totp_invalid"},
      {"totp two steps ahead", LoginBody("bob", kPassword, CodeAt(secret, 2 * step)), 401, "totp_invalid"},
      {"totp but wrong password", LoginBody("bob", "wrong password!", CodeAt(secret, {})), 401,
       "invalid_credentials"},
      // Oldest first: a code is refused once a later step has been used.
      {"totp previous step", LoginBody("bob", kPassword, CodeAt(secret, -step)), 200, ""},
      {"totp current", LoginBody("bob", kPassword, CodeAt(secret, {})), 200, ""},
      {"totp next step", LoginBody("bob", kPassword, " " + CodeAt(secret, step) + " "), 200, ""},
      {"pending totp", LoginBody("dave", kPassword), 200, ""},
      {"suspended", LoginBody("carol", kPassword), 403, "suspended"},
      {"suspended, wrong password", LoginBody("carol", "wrong password!"), 401, "invalid_credentials"},
      {"being deleted", LoginBody("erin", kPassword), 401, "invalid_credentials"},
      {"not json", "{", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = PostLogin(c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    // An empty expected code marks a success, which must set a cookie and answer with an account;
    // otherwise the error code is compared and no cookie may be set.
    if (c.Code.empty()) {
      EXPECT_FALSE(TokenFromCookie(w).empty());
      auto acc = base::json::Unmarshal<types::Account>(w.Body());
      ASSERT_TRUE(acc) << w.Body();
      EXPECT_EQ(w.Body().find(TokenFromCookie(w)), std::string::npos) << "the token never appears in a body";
    } else {
      EXPECT_EQ(ErrorCode(w), c.Code);
      EXPECT_FALSE(w.Sent().Has("Set-Cookie")) << "no session on a refusal";
    }
  }
}

// A form of another site can post text or form bodies, never JSON ones; the routes that
// read a body read only what is declared JSON.
TEST_F(LoginTest, BodiesAreReadOnlyWhenDeclaredJSON) {
  const types::Account alice = MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword));
  // With a live session and well-formed JSON text in the body, a refusal can come only from the
  // declared type, not from a missing login or a parse error.
  const std::string token = SessionFor(alice.ID);
  struct Case {
    std::string Target;
    std::string Body;
  };
  const std::vector<Case> routes = {
      {"/api/auth/login", LoginBody("alice", kPassword)},
      {"/api/auth/totp/confirm", R"({"code":"123456"})"},
      {"/api/auth/totp/disable", R"({"code":"123456"})"},
  };
  for (const Case& c : routes) {
    for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
      SCOPED_TRACE(c.Target + " as " + type);
      httpserver::TestRequestOptions opts = WithCookie(token, c.Body);
      // The header is removed first so that the case with an empty type sends no Content-Type at
      // all.
      opts.Header.Del("Content-Type");
      if (!type.empty()) opts.Header.Set("Content-Type", type);
      const auto w = Send("POST", c.Target, std::move(opts));
      EXPECT_EQ(w.Code(), 415) << w.Body();
      EXPECT_EQ(ErrorCode(w), "unsupported_media_type");
      // This matters most for the login route, whose body holds the right password and would
      // otherwise open a session.
      EXPECT_FALSE(w.Sent().Has("Set-Cookie"));
    }
  }
}

TEST_F(LoginTest, SessionCookieCarriesTheTokenWhoseDigestIsStored) {
  const types::Account alice = MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword));
  const auto w = PostLogin(LoginBody("alice", kPassword));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string token = TokenFromCookie(w);
  // The token is 32 random bytes, or 256 bits; at 6 bits per base64 character that rounds up to 43
  // characters without padding.
  EXPECT_EQ(token.size(), 43U);
  // Comparing the whole value pins each attribute and its order. Max-Age is the session's life in
  // seconds, 8 * 3600 = 28800, and Secure is absent because this service runs without
  // CookieSecure.
  EXPECT_EQ(w.Sent().Get("Set-Cookie"),
            "vestrion_session=" + token + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");

  auto row = sessions().GetSession(ctx_, SessionIDFromToken(token));
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->AccountID, alice.ID);
  EXPECT_EQ(row->IP, "192.0.2.1");
  EXPECT_EQ(row->UserAgent, "test-agent");
  EXPECT_EQ(row->ExpiresAt, row->CreatedAt.Add(hours(8)));
  EXPECT_FALSE(sessions().GetSession(ctx_, token)) << "the token itself is not stored";

  auto me = Send("GET", "/api/auth/me", WithCookie(token));
  EXPECT_EQ(me.Code(), 200);
  EXPECT_EQ(base::json::Unmarshal<types::Account>(me.Body()).value().ID, alice.ID);
}

TEST_F(LoginTest, SecureCookieAndTTLFollowTheConfig) {
  // A service's configuration is const once constructed, so other settings need a second service,
  // here over the same stores and clock.
  Service svc(stores(), Config{.SessionTTL = hours(1), .CookieSecure = true}, base::Logger(), clock_);
  ResponseRecorder w;
  ASSERT_TRUE(svc.MintSession(ctx_, w, MakeAccount("alice").ID, "192.0.2.1", "ua"));
  const std::string cookie = w.Header().Get("Set-Cookie");
  // Only the end is compared because the token before it is random; the one-hour life appears as
  // 3600 seconds.
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict")) << cookie;
}

TEST_F(LoginTest, AddressLimiterCountsEveryAttemptBeforeCredentials) {
  service().SetLoginLimiters(std::make_shared<middleware::Limiter>(10, seconds(60), clock_), nullptr);
  // An empty user name can never log in, yet these ten refusals use up the budget of 10, which
  // shows that the limiter counts before the credentials are judged. The eleventh try changes from
  // 401 to 429.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(PostLogin(LoginBody("", "x")).Code(), 401) << i;
  auto w = PostLogin(LoginBody("", "x"));
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(ErrorCode(w), "rate_limited");
  EXPECT_EQ(PostLogin(LoginBody("", "x"), "192.0.2.2:9").Code(), 401) << "another address has its own budget";
  // One second more than the 60-second window, so the earlier attempts no longer count.
  clock_->Advance(seconds(61));
  EXPECT_EQ(PostLogin(LoginBody("", "x")).Code(), 401) << "the window has moved on";
}

TEST_F(LoginTest, AddressLimiterKeysOnTheClientBehindTheProxy) {
  service().SetLoginLimiters(std::make_shared<middleware::Limiter>(10, seconds(60), clock_), nullptr);
  const std::string front_key(43, 'k');
  // This wrapper settles the client address before the routes run: X-Real-IP is believed only when
  // the request also carries the matching front key, and otherwise the peer's own address counts.
  const httpserver::Handler server = middleware::ClientAddresses(
      {.FrontKey = front_key},
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { mux_.ServeHTTP(w, r); });
  // The panel's nginx vhost sends the front key with every request; others cannot.
  const auto login = [&](const std::string& peer, const std::string& client, bool front = true) {
    httpserver::TestRequestOptions opts = WithJSON(LoginBody("", "x"));
    opts.RemoteAddr = peer;
    if (!client.empty()) opts.Header.Set("X-Real-IP", client);
    if (front) opts.Header.Set(middleware::kFrontKeyHeader, front_key);
    auto r = NewTestRequest("POST", "/api/auth/login", std::move(opts));
    ResponseRecorder w;
    server(w, r);
    return w.Code();
  };
  // Two browsers behind the panel's nginx vhost: each has its own allowance.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("127.0.0.1:50000", "203.0.113.1"), 401) << i;
  // The peer's port differs from the ten tries before, but the client named by the proxy is the
  // same, so this is its eleventh attempt.
  EXPECT_EQ(login("127.0.0.1:50001", "203.0.113.1"), 429);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("[::1]:50002", "203.0.113.2"), 401) << i;
  // The ten earlier tries arrived from [::1] and this one from 127.0.0.1. It is still refused,
  // since the budget belongs to the client and not to the proxy's address.
  EXPECT_EQ(login("127.0.0.1:50003", "203.0.113.2"), 429);
  EXPECT_EQ(login("127.0.0.1:50004", ""), 401) << "a local caller without the header is itself";

  // A direct caller naming a new client each time is still counted at its own address.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(login("198.51.100.9:6000", "192.0.2." + std::to_string(i), false), 401) << i;
  EXPECT_EQ(login("198.51.100.9:6001", "192.0.2.100", false), 429);
  EXPECT_EQ(login("198.51.100.10:6000", "198.51.100.9", false), 401)
      << "nor can it spend another's allowance";

  // A local process (a hosting account's PHP) reaches the panel's port on loopback too: without
  // the key the clients it names are not taken, and it spends its own address's allowance.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(login("127.0.0.9:7000", "192.0.2." + std::to_string(i), false), 401) << i;
  EXPECT_EQ(login("127.0.0.9:7001", "192.0.2.100", false), 429);
  EXPECT_EQ(login("127.0.0.1:7002", "203.0.113.3"), 401) << "the front's clients keep theirs";
}

TEST_F(LoginTest, SessionRecordsTheClientBehindTheProxy) {
  MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword));
  httpserver::TestRequestOptions opts = WithJSON(LoginBody("alice", kPassword));
  opts.RemoteAddr = "127.0.0.1:50000";
  opts.Header.Set("X-Real-IP", "203.0.113.7");
  // The key has to equal the FrontKey given to the wrapper below; otherwise the X-Real-IP header
  // would be ignored and the session would record the loopback peer.
  opts.Header.Set(middleware::kFrontKeyHeader, std::string(43, 'k'));
  auto r = NewTestRequest("POST", "/api/auth/login", std::move(opts));
  ResponseRecorder w;
  middleware::ClientAddresses(
      {.FrontKey = std::string(43, 'k')},
      [this](httpserver::ResponseWriter& out, httpserver::Request& in) { mux_.ServeHTTP(out, in); })(w, r);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto session = sessions().GetSession(ctx_, SessionIDFromToken(TokenFromCookie(w)));
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->IP, "203.0.113.7");
}

TEST_F(LoginTest, AccountLimiterIgnoresCaseAndIsResetBySuccess) {
  MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword));
  service().SetLoginLimiters(nullptr, std::make_shared<middleware::Limiter>(5, seconds(300), clock_));
  // Five spellings of one name fill a single budget of 5, so the sixth spelling below is refused.
  // Only the limiter folds case; the account lookup tells "Alice" from "alice".
  const std::vector<std::string> names = {"alice", "Alice", "ALICE", "aLice", "alicE"};
  for (const std::string& n : names) EXPECT_EQ(PostLogin(LoginBody(n, "")).Code(), 401) << n;
  EXPECT_EQ(PostLogin(LoginBody("ALIce", "")).Code(), 429);
  EXPECT_EQ(PostLogin(LoginBody("", "")).Code(), 401) << "an empty name is not offered to the limiter";

  clock_->Advance(seconds(301));
  // Four failures and the success make five admitted attempts, the whole budget. Without a reset
  // on success, the first of the next four failures would be the sixth attempt and get 429 instead
  // of 401.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(PostLogin(LoginBody("alice", "")).Code(), 401);
  EXPECT_EQ(PostLogin(LoginBody("alice", kPassword)).Code(), 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(PostLogin(LoginBody("alice", "")).Code(), 401) << "count emptied";
}

TEST_F(LoginTest, SessionsExpireAndSlideOnTheServiceClock) {
  const base::Time real = base::Time::Now();
  const int64_t id = MakeAccount("alice", types::kRoleAdmin, std::nullopt, std::string(kPassword)).ID;

  // A session opened 8 hours ago expires exactly now.
  clock_->Set(real.Add(-hours(8)));
  auto stale = service().Login(ctx_, "alice", kPassword, "", "192.0.2.1", "ua");
  ASSERT_TRUE(stale) << stale.error().Message();
  clock_->Set(real);
  // The clock stands exactly at the session's expiry and the session is already refused, so it is
  // valid only strictly before that moment.
  auto gone = service().Me(ctx_, SessionIDFromToken(stale->Token));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotAuthenticated));
  EXPECT_TRUE(sessions().GetSession(ctx_, SessionIDFromToken(stale->Token)).error().Is(store::ErrNotFound))
      << "an expired session is deleted when presented";

  // One opened 7 hours ago has an hour left; using it grants 8 hours from now.
  clock_->Set(real.Add(-hours(7)));
  auto live = service().Login(ctx_, "alice", kPassword, "", "192.0.2.1", "ua");
  ASSERT_TRUE(live);
  const std::string sid = SessionIDFromToken(live->Token);
  clock_->Set(real);
  // This use moves the expiry from one hour ahead to at least 8 hours ahead, the point that the
  // checks below rest on.
  auto me = service().Me(ctx_, sid);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->ID, id);
  EXPECT_GE(sessions().GetSession(ctx_, sid)->ExpiresAt, real.Add(hours(8)));
  clock_->Set(real.Add(hours(2)));
  EXPECT_TRUE(service().Me(ctx_, sid)) << "past the first expiry, alive by sliding";
  // The use at 2 hours can extend the session to 10 hours at most, so at 11 hours it has lapsed.
  clock_->Set(real.Add(hours(11)));
  EXPECT_FALSE(service().Me(ctx_, sid));
}

TEST_F(LoginTest, MeRefusesSuspendedAccountsAndKeepsTheirSession) {
  const types::Account alice = MakeAccount("alice");
  const std::string token = SessionFor(alice.ID);
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice.ID, true));
  const auto me = Send("GET", "/api/auth/me", WithCookie(token));
  // The status differs from the login's on purpose of the check: a suspended account gets 403 when
  // logging in but 401 on an existing session, with the same error code.
  EXPECT_EQ(me.Code(), 401);
  EXPECT_EQ(ErrorCode(me), "suspended") << "the page opened after the suspension says why";
  // The row has to survive the refusal: once it was gone, the next request would be answered with
  // "unauthenticated" and the reason would be lost.
  EXPECT_TRUE(sessions().GetSession(ctx_, SessionIDFromToken(token)));
}

TEST_F(LoginTest, SessionOfAnAccountBeingDeletedEnds) {
  const types::Account reseller = MakeAccount("rita", types::kRoleReseller);
  const std::string token = SessionFor(reseller.ID);
  // Shows that the session works first, so the 401 below can only be due to the change of the
  // account's state.
  ASSERT_EQ(Send("GET", "/api/auth/me", WithCookie(token)).Code(), 200);
  ASSERT_TRUE(accounts().SetAccountState(ctx_, reseller.ID, types::kAccountStateDeleting));
  EXPECT_EQ(Send("GET", "/api/auth/me", WithCookie(token)).Code(), 401);
}

TEST_F(LoginTest, LogoutEndsTheSessionAndClearsTheCookie) {
  const std::string token = SessionFor(MakeAccount("alice").ID);
  ASSERT_EQ(Send("GET", "/api/auth/me", WithCookie(token)).Code(), 200);

  auto w = Send("POST", "/api/auth/logout", WithCookie(token));
  EXPECT_EQ(w.Code(), 204);
  // Max-Age=0 makes the browser drop the cookie at once. The name and Path must equal those of the
  // cookie set at login, as a browser would otherwise keep the old one beside it.
  EXPECT_EQ(w.Sent().Get("Set-Cookie"), "vestrion_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old token is sent again although the cookie was cleared, which proves that the session was
  // ended in the store and not just in the browser.
  auto me = Send("GET", "/api/auth/me", WithCookie(token));
  EXPECT_EQ(me.Code(), 401);
  EXPECT_EQ(ErrorCode(me), "unauthenticated");

  w = Send("POST", "/api/auth/logout");
  EXPECT_EQ(w.Code(), 204) << "logout needs no session";
  EXPECT_TRUE(w.Sent().Has("Set-Cookie"));
}

TEST_F(LoginTest, MeAnswersTheImpersonatedAccountWhileItExists) {
  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  const types::Account user = MakeAccount("alice");
  const std::string token = SessionFor(admin.ID);
  // The impersonation is tied to the session of this token, so the cookie stays the same while the
  // account it acts as changes.
  Impersonate(token, admin.ID, user.ID);

  auto me = Send("GET", "/api/auth/me", WithCookie(token));
  ASSERT_EQ(me.Code(), 200);
  EXPECT_EQ(base::json::Unmarshal<types::Account>(me.Body()).value().ID, user.ID);

  ASSERT_TRUE(accounts().DeleteAccount(ctx_, user.ID));
  me = Send("GET", "/api/auth/me", WithCookie(token));
  ASSERT_EQ(me.Code(), 200);
  // With the target gone, the session falls back to its operator instead of failing.
  EXPECT_EQ(base::json::Unmarshal<types::Account>(me.Body()).value().ID, admin.ID);
}

TEST_F(LoginTest, MintedSessionOfASuspendedAccountIsRefusedOnUse) {
  const types::Account alice = MakeAccount("alice");
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice.ID, true));
  ResponseRecorder w;
  // Minting succeeds because it doesn't look at the suspension; the refusal comes when the session
  // is first used.
  ASSERT_TRUE(service().MintSession(ctx_, w, alice.ID, "192.0.2.1", "ua"));
  const std::string token = TokenFromCookie(w);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Send("GET", "/api/auth/me", WithCookie(token)).Code(), 401);
}

TEST(PasswordTest, HashVerifiesAndTokensAreFresh) {
  auto hash = HashPassword("s3cret password");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  EXPECT_TRUE(VerifyPassword(*hash, "s3cret password"));
  // Differs from the right password in its last letter only, so a comparison that ignored the end
  // would be caught.
  EXPECT_FALSE(VerifyPassword(*hash, "s3cret passwore"));
  // A stored text that can't be parsed as a hash counts as a mismatch rather than raising an
  // error.
  EXPECT_FALSE(VerifyPassword("not a hash", "s3cret password"));

  auto a = NewSessionToken();
  auto b = NewSessionToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The permitted characters leave out "=", so a padded token would fail here too.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(SessionIDFromToken(""), "");
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(SessionIDFromToken(*a).size(), 64U);
}

}  // namespace
}  // namespace vestrion::auth
