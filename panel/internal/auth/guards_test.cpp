/*
 * Drives the session, role and API key guards end to end against a real store in a temporary
 * directory. Each guard wraps a recording handler that copies the identity it finds in the
 * request, so a test can check both the answer and whether the handler ran at all. Serve clears
 * that record before each request, which means the checks must follow the request they are about.
 * Sessions and keys are created directly in the store, and expiry is reached by moving the
 * fixture's manual clock.
 */
#include <gtest/gtest.h>

#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/auth_testing.h"

namespace vestrion::auth {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

// Seen is what the guarded handler saw of the request's identity.
struct Seen {
  bool Called = false;
  std::optional<types::Account> Effective;
  std::optional<types::Account> Op;
  std::string Session;
};

class GuardTest : public testing::AuthFixture {
 protected:
  // The returned handler writes into the fixture's seen_, so it must not be used after the test
  // ends. It answers 200, which tells an admitted request from the guards' 401 and 403.
  httpserver::Handler Recorder() {
    return [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      seen_ = Seen{true, AccountFromContext(r), OperatorFromContext(r), SessionTokenFromContext(r)};
      w.WriteHeader(200);
    };
  }

  ResponseRecorder Serve(const httpserver::Handler& h, httpserver::TestRequestOptions opts) {
    // Without the reset, a refused request would still show the identity of the one admitted
    // before it.
    seen_ = Seen{};
    auto r = NewTestRequest("GET", "/api/x", std::move(opts));
    ResponseRecorder w;
    h(w, r);
    return w;
  }

  Seen seen_;
};

TEST_F(GuardTest, SessionGuardRefusesAndClearsTheCookie) {
  const auto guard = service().RequireSession(Recorder());
  const types::Account alice = MakeAccount("alice");
  const std::string token = SessionFor(alice.ID);

  // An empty token sends no Cookie header at all, while "unknown" is hashed to an id that no row
  // has. Both must end in the same answer.
  for (const std::string& t : {std::string(), std::string("unknown")}) {
    const auto w = Serve(guard, WithCookie(t));
    EXPECT_EQ(w.Code(), 401) << t;
    EXPECT_FALSE(seen_.Called);
    // The clearing cookie repeats the name and path of the real one, with an empty value and
    // Max-Age=0. Secure is absent because the fixture's default Config does not ask for it.
    EXPECT_EQ(w.Sent().Get("Set-Cookie"), "vestrion_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }

  // SessionFor gives the session 8 hours, so 9 hours on the service's clock put it past its end.
  // The row is still there, and it is Me that refuses it.
  clock_->Advance(std::chrono::hours(9));
  EXPECT_EQ(Serve(guard, WithCookie(token)).Code(), 401) << "expired";
}

// A suspended account's session is refused with why, for every request and tab of its owner
// alike: the cookie stays, and only lifting the suspension ends the session.
TEST_F(GuardTest, SessionGuardTellsASuspendedOwnerWhy) {
  const auto guard = service().RequireSession(Recorder());
  struct Case {
    std::string_view Cause;
    std::string Code;
  };
  const Case cases[] = {{store::kSuspendedByStaff, "suspended"},
                        {store::kSuspendedForMalware, "suspended_malware"}};
  for (const Case& c : cases) {
    // The code is part of the user name, so each round has an account and a session of its own.
    const types::Account owner = MakeAccount("owner-" + c.Code);
    const std::string token = SessionFor(owner.ID);
    ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, owner.ID, true, c.Cause));
    // Two requests stand for two tabs. The second one fails if the first deleted the session or
    // cleared the cookie.
    for (int tab = 0; tab < 2; ++tab) {
      const auto w = Serve(guard, WithCookie(token));
      EXPECT_EQ(w.Code(), 401) << c.Code;
      EXPECT_EQ(testing::ErrorCode(w), c.Code);
      EXPECT_FALSE(w.Sent().Has("Set-Cookie")) << c.Code;
      EXPECT_FALSE(seen_.Called);
    }
    // Lifting the suspension must not revive the old session: the next answer is the ordinary
    // "unauthenticated" and no longer the suspension's code.
    ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, owner.ID, false));
    const auto after = Serve(guard, WithCookie(token));
    EXPECT_EQ(after.Code(), 401) << "a session from before the suspension does not come back";
    EXPECT_EQ(testing::ErrorCode(after), "unauthenticated");
    EXPECT_FALSE(seen_.Called);
  }
}

// Follows one admin session through three states: no impersonation, an active one, and one whose
// target was deleted. The operator stays the admin, and only the effective account changes.
TEST_F(GuardTest, SessionGuardSetsTheIdentity) {
  const auto guard = service().RequireSession(Recorder());
  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  const types::Account user = MakeAccount("alice");
  const std::string token = SessionFor(admin.ID);

  ASSERT_EQ(Serve(guard, WithCookie(token)).Code(), 200);
  EXPECT_EQ(seen_.Effective->ID, admin.ID);
  EXPECT_EQ(seen_.Op->ID, admin.ID);
  EXPECT_EQ(seen_.Session, SessionIDFromToken(token)) << "handlers see the session's id, not its token";

  // The impersonation is tied to the session's id, so the same cookie now yields two different
  // accounts.
  Impersonate(token, admin.ID, user.ID);
  ASSERT_EQ(Serve(guard, WithCookie(token)).Code(), 200);
  EXPECT_EQ(seen_.Effective->ID, user.ID);
  EXPECT_EQ(seen_.Op->ID, admin.ID);

  // With the target gone, EffectiveAccount has nothing to load and falls back to the operator. The
  // request is still admitted.
  ASSERT_TRUE(accounts().DeleteAccount(ctx_, user.ID));
  ASSERT_EQ(Serve(guard, WithCookie(token)).Code(), 200);
  EXPECT_EQ(seen_.Effective->ID, admin.ID) << "a deleted target leaves the operator";
}

// Checks the ladder first as a plain function, then through the guards, where an impersonation
// must lower the operator's rights and its end must restore them.
TEST_F(GuardTest, RoleLadderJudgesTheEffectiveAccount) {
  struct Case {
    types::Role Have;
    types::Role Want;
    bool Pass;
  };
  // A role outside the ladder has rank 0. It must fail even against itself, which a bare rank
  // comparison would let through.
  const types::Role unknown{"owner"};
  const std::vector<Case> cases = {
      {types::kRoleUser, types::kRoleUser, true},
      {types::kRoleUser, types::kRoleReseller, false},
      {types::kRoleUser, types::kRoleAdmin, false},
      {types::kRoleReseller, types::kRoleUser, true},
      {types::kRoleReseller, types::kRoleReseller, true},
      {types::kRoleReseller, types::kRoleAdmin, false},
      {types::kRoleAdmin, types::kRoleUser, true},
      {types::kRoleAdmin, types::kRoleReseller, true},
      {types::kRoleAdmin, types::kRoleAdmin, true},
      {unknown, types::kRoleUser, false},
      {unknown, unknown, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoleAtLeast(c.Have, c.Want), c.Pass) << c.Have.str() << " for " << c.Want.str();
  }

  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const std::string token = SessionFor(admin.ID);
  // The order of nesting matters: the session guard runs first and stores the account that the
  // role guard reads.
  const auto admin_only = service().RequireSession(service().RequireRole(types::kRoleAdmin, Recorder()));
  EXPECT_EQ(Serve(admin_only, WithCookie(token)).Code(), 200);
  Impersonate(token, admin.ID, reseller.ID);
  // The session still belongs to an admin, but the reseller it acts as has rank 2 against the 3
  // wanted, hence 403 and not 401.
  auto w = Serve(admin_only, WithCookie(token));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_NE(w.Body().find("insufficient role"), std::string::npos);
  ASSERT_TRUE(hierarchy().EndImpersonation(ctx_, SessionIDFromToken(token)));
  EXPECT_EQ(Serve(admin_only, WithCookie(token)).Code(), 200);

  // Here the role guard stands alone, so no identity was stored. That is a missing login, even for
  // the lowest role.
  w = Serve(service().RequireRole(types::kRoleUser, Recorder()), {});
  EXPECT_EQ(w.Code(), 401) << "no identity";
}

// "Bearer " fails on its length, while the version with more blanks passes the scheme test and is
// trimmed to nothing. "Bearervsk_abc" lacks the space that belongs to the scheme.
TEST(BearerTest, ExtractBearer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer vsk_abc", "vsk_abc"},
      {"bEaReR   vsk_abc  ", "vsk_abc"},
      {"Bearer ", ""},
      {"Bearer     ", ""},
      {"Basic dXNlcjpw", ""},
      {"Bearervsk_abc", ""},
      {"", ""},
  };
  for (const auto& [header, key] : cases) {
    httpserver::TestRequestOptions opts;
    if (!header.empty()) opts.Header.Set("Authorization", header);
    EXPECT_EQ(ExtractBearer(NewTestRequest("GET", "/", opts)), key) << header;
  }
}

// Each account and key is brought into its state through the store, then every key is presented to
// the same guard. The fixture sets no refusal limiter, so the run of bad keys never turns into a
// 429.
TEST_F(GuardTest, APIKeyGuard) {
  const auto guard = service().RequireAPIKey(Recorder());
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const types::Account user = MakeAccount("alice");
  const types::Account gone = MakeAccount("gone", types::kRoleReseller);
  const auto key = sessions().CreateAPIKey(ctx_, reseller.ID, "ci").value();
  const auto user_key = sessions().CreateAPIKey(ctx_, user.ID, "mine").value();
  const auto revoked = sessions().CreateAPIKey(ctx_, reseller.ID, "old").value();
  // Revocation names the owner as well as the key. The reseller's other key has to keep working
  // afterwards.
  ASSERT_TRUE(sessions().RevokeAPIKey(ctx_, revoked.Key.ID, reseller.ID));
  const auto suspended = sessions().CreateAPIKey(ctx_, gone.ID, "x").value();
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, gone.ID, true));
  const types::Account leaving = MakeAccount("leaving", types::kRoleReseller);
  const auto leaving_key = sessions().CreateAPIKey(ctx_, leaving.ID, "ci").value();
  // The row stays in the store, so this covers the check of the account's state and not a failed
  // lookup.
  ASSERT_TRUE(accounts().SetAccountState(ctx_, leaving.ID, types::kAccountStateDeleting));

  struct Case {
    std::string Name;
    std::string Header;
    int Status;
    std::string Message;
  };
  // The admitted key must stay the last row: the checks after the loop read seen_, which Serve
  // resets for each request. Its lower-case "bearer" also covers the scheme's case.
  const std::vector<Case> cases = {
      {"no header", "", 401, "bearer token required"},
      {"unknown key", "Bearer vsk_0000", 401, "invalid api key"},
      {"revoked key", "Bearer " + revoked.Text, 401, "invalid api key"},
      {"user's key", "Bearer " + user_key.Text, 403, "api keys require an active reseller or admin account"},
      {"suspended owner", "Bearer " + suspended.Text, 403,
       "api keys require an active reseller or admin account"},
      {"owner being deleted", "Bearer " + leaving_key.Text, 401, "invalid api key"},
      {"reseller's key", "bearer " + key.Text, 200, ""},
  };
  for (const Case& c : cases) {
    httpserver::TestRequestOptions opts;
    if (!c.Header.empty()) opts.Header.Set("Authorization", c.Header);
    const auto w = Serve(guard, opts);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    // The handler must run for the 200 and for no refusal, so a guard that writes an error and
    // still calls on is caught.
    EXPECT_EQ(seen_.Called, c.Status == 200) << c.Name;
    if (!c.Message.empty()) {
      EXPECT_NE(w.Body().find(c.Message), std::string::npos) << c.Name << ": " << w.Body();
    }
  }

  // The last request was admitted: the owner is operator and effective account.
  EXPECT_EQ(seen_.Effective->ID, reseller.ID);
  EXPECT_EQ(seen_.Op->ID, reseller.ID);
  EXPECT_EQ(seen_.Session, "");
  // Stamps are written by a background thread. Without this wait the list below could be read
  // before the write.
  service().FlushKeyStamps();
  const auto keys = sessions().ListAPIKeys(ctx_, reseller.ID).value();
  for (const store::APIKey& k : keys) {
    // One comparison covers both directions: the admitted key must have a stamp, and every other
    // listed key must have none, revoked or not.
    EXPECT_EQ(k.LastUsedAt.IsZero(), k.ID != key.Key.ID) << k.Name;
  }
}

}  // namespace
}  // namespace vestrion::auth
