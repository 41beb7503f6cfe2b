/*
 * Drives the keyed /api/v1 routes through the real handler and holds them to the session routes'
 * answers, the key and role guards, the rate limits and the audit trail. KeyedAPITest makes the
 * accounts and keys, and Keyed sends a request with a bearer key from a chosen address;
 * ProxiedKeyedAPITest puts the client address middleware in front, and Via plays the peer, the
 * claimed client and the front key. The limiters run on the fixture's clock, so a test moves to a
 * new window by advancing it. Settings in deps_ have to be in place before the first request
 * builds handler_.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::apikeys {
namespace {

using apitest::ErrorOf;
using httpserver::ResponseRecorder;

std::string Str(int64_t id) {
  return std::to_string(id);
}

// An administrator; a reseller with a customer; a second reseller with a customer of its
// own; a user outside any reseller. Each reseller and the administrator hold a key.
class KeyedAPITest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // Counts on the test clock, so a window of 60 seconds passes only when a test calls
    // clock_->Advance. Replacing it in each SetUp also gives every test a full allowance of 30.
    deps_->SSORateLimiter = std::make_shared<middleware::Limiter>(30, std::chrono::seconds(60), clock_);
    deps_->Clock = clock_;
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    // The parent ID is what puts cust_ in the subtree of res_; cust2_ hangs below res2_ in the
    // same way, and loner_ is made without a parent.
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    res2_ = MakeAccount("res2", types::kRoleReseller);
    cust2_ = MakeAccount("cust2", types::kRoleUser, res2_.ID);
    loner_ = MakeAccount("loner");
    admin_key_ = KeyOf(admin_.ID);
    res_key_ = KeyOf(res_.ID);
    res2_key_ = KeyOf(res2_.ID);
  }

  // Creates a key and returns its text, the form a request has to send. A failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and gives an empty
  // string, which Keyed would send as no key at all.
  std::string KeyOf(int64_t account_id) {
    auto key = sessions().CreateAPIKey(ctx_, account_id, "bot");
    EXPECT_TRUE(key) << key.error().Message();
    return key ? key->Text : "";
  }

  // Keyed serves one request with the bearer key (none when empty) from the address.
  ResponseRecorder Keyed(const std::string& method, const std::string& target, const std::string& key,
                         std::string body = "", const std::string& from = "198.51.100.7:4000") {
    // Built on the first request, so a test can still change deps_ before it, as the name server
    // test does. A handler that is already set, as in ProxiedKeyedAPITest, is kept.
    if (!handler_) handler_ = api::Handler(*deps_);
    auto opts = key.empty() ? WithJSON(std::move(body)) : WithBearer(key, std::move(body));
    // The limits go by this address, so tests that share the default also share its allowance
    // within one test body.
    opts.RemoteAddr = from;
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  types::Account admin_, res_, cust_, res2_, cust2_, loner_;
  std::string admin_key_, res_key_, res2_key_;
};

// The keyed routes answer as the session routes do for the same account: same status and
// body. Only refusals are asked of the routes that change things.
TEST_F(KeyedAPITest, ScopeIsTheSessionRoutesScope) {
  // Gives the job route a real job of cust_ to find, so that comparison covers more than two equal
  // refusals.
  auto job = QueueJob("account.set_limits", "{}", cust_.ID);
  ASSERT_TRUE(job) << job.error().Message();
  struct Route {
    std::string Method;
    std::string V1;
    std::string Session;
    std::string Body;
  };
  // The usage routes pair with the session API's status routes; the other pairs differ only in the
  // prefix. The changing requests aim at cust2_ and loner_, both outside the subtree of res_, or
  // carry a bad user name, so a refusal leaves the state the same for the second request of the
  // pair.
  const std::vector<Route> routes = {
      {"GET", "/api/v1/accounts", "/api/accounts", ""},
      {"GET", "/api/v1/accounts?username=cust", "/api/accounts?username=cust", ""},
      {"GET", "/api/v1/accounts/" + Str(cust_.ID), "/api/accounts/" + Str(cust_.ID), ""},
      {"GET", "/api/v1/accounts/" + Str(cust2_.ID), "/api/accounts/" + Str(cust2_.ID), ""},
      {"GET", "/api/v1/accounts/" + Str(loner_.ID) + "/usage", "/api/accounts/" + Str(loner_.ID) + "/status",
       ""},
      {"GET", "/api/v1/accounts/" + Str(cust_.ID) + "/usage", "/api/accounts/" + Str(cust_.ID) + "/status",
       ""},
      {"GET", "/api/v1/jobs/" + Str(*job), "/api/jobs/" + Str(*job), ""},
      {"GET", "/api/v1/packages", "/api/packages", ""},
      {"GET", "/api/v1/accounts/x", "/api/accounts/x", ""},
      {"PATCH", "/api/v1/accounts/" + Str(cust2_.ID), "/api/accounts/" + Str(cust2_.ID),
       R"({"package_id":0})"},
      {"DELETE", "/api/v1/accounts/" + Str(loner_.ID), "/api/accounts/" + Str(loner_.ID), ""},
      {"POST", "/api/v1/accounts/" + Str(cust2_.ID) + "/suspend",
       "/api/accounts/" + Str(cust2_.ID) + "/suspend", ""},
      {"POST", "/api/v1/accounts/" + Str(loner_.ID) + "/unsuspend",
       "/api/accounts/" + Str(loner_.ID) + "/unsuspend", ""},
      {"POST", "/api/v1/accounts", "/api/accounts",
       R"({"username":"BAD NAME","password":"x","package_id":1})"},
  };
  struct Caller {
    std::string Name;
    int64_t ID;
    std::string Key;
  };
  // The reseller sends all 14 routes and the administrator the 9 GET routes, 23 keyed requests
  // from one address, which stays under the limit of 30. Adding routes here can run into 429 on
  // the keyed side only.
  for (const Caller& caller :
       {Caller{"reseller", res_.ID, res_key_}, Caller{"admin", admin_.ID, admin_key_}}) {
    // The session belongs to the same account as the key, so a difference in the answers comes
    // from the route and not from the caller.
    const std::string cookie = SessionFor(caller.ID);
    for (const Route& route : routes) {
      // An administrator reaches everything: what changes things would change them twice.
      if (caller.Name == "admin" && route.Method != "GET") continue;
      ResponseRecorder keyed = Keyed(route.Method, route.V1, caller.Key, route.Body);
      ResponseRecorder session = Do(route.Method, route.Session, cookie, route.Body);
      EXPECT_EQ(keyed.Code(), session.Code()) << caller.Name << " " << route.Method << " " << route.V1 << ": "
                                              << keyed.Body() << " / " << session.Body();
      // Comparing whole bodies covers the error codes and texts as well as the data.
      EXPECT_EQ(keyed.Body(), session.Body()) << caller.Name << " " << route.Method << " " << route.V1;
    }
  }
}

TEST_F(KeyedAPITest, ResellerKeyListsOnlyItsSubtree) {
  struct Listed {
    int64_t ID = 0;
    // Only the id is declared, since the test compares nothing else of an account.
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("id", &Listed::ID)); }
  };
  auto w = Keyed("GET", "/api/v1/accounts", res_key_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  std::set<int64_t> ids;
  // A body that does not parse becomes an empty list, which then fails the comparison below.
  for (const auto& acc : base::json::Unmarshal<std::vector<Listed>>(w.Body()).value_or(std::vector<Listed>{}))
    ids.insert(acc.ID);
  // The reseller's own account belongs to the list next to its customer. A set makes the order of
  // the answer irrelevant.
  EXPECT_EQ(ids, (std::set<int64_t>{res_.ID, cust_.ID}));
}

// Every route sits behind the key and role guards, whatever its handler.
TEST_F(KeyedAPITest, EveryRouteWantsTheKeyOfAnActiveResellerOrAdmin) {
  // Creating a key for a plain user succeeds; the role is checked when the key is used, which is
  // why this one is expected to give 403 and not 401.
  const std::string user_key = KeyOf(loner_.ID);
  const types::Account dormant = MakeAccount("dormant", types::kRoleReseller);
  const std::string dormant_key = KeyOf(dormant.ID);
  // The key is made before the suspension, so it stays a known key whose account is no longer
  // active.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, dormant.ID, true));
  const std::string revoked_key = KeyOf(res2_.ID);
  // res2_ now holds two keys, the one from SetUp and this one. The test relies on the list
  // starting with the newest, since front() must be the key whose text is in revoked_key.
  auto keys = sessions().ListAPIKeys(ctx_, res2_.ID);
  ASSERT_TRUE(keys && !keys->empty());
  ASSERT_TRUE(sessions().RevokeAPIKey(ctx_, keys->front().ID, res2_.ID));

  const std::string id = Str(cust_.ID);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/v1/accounts"},
      {"GET", "/api/v1/accounts"},
      {"GET", "/api/v1/accounts/" + id},
      {"GET", "/api/v1/accounts/" + id + "/usage"},
      {"PATCH", "/api/v1/accounts/" + id},
      {"DELETE", "/api/v1/accounts/" + id},
      {"POST", "/api/v1/accounts/" + id + "/suspend"},
      {"POST", "/api/v1/accounts/" + id + "/unsuspend"},
      {"POST", "/api/v1/accounts/" + id + "/password"},
      {"POST", "/api/v1/accounts/" + id + "/sso"},
      {"POST", "/api/v1/accounts/" + id + "/domains"},
      {"GET", "/api/v1/jobs/1"},
      {"GET", "/api/v1/packages"},
  };
  struct Refusal {
    std::string Name;
    std::string Key;
    int Status;
    std::string Message;
  };
  // A key that leads to no account gives 401, and a key whose account has the wrong role or is
  // suspended gives 403.
  const std::vector<Refusal> refusals = {
      {"no key", "", 401, "bearer token required"},
      {"unknown key", "vsk_" + std::string(64, '0'), 401, "invalid api key"},
      {"revoked key", revoked_key, 401, "invalid api key"},
      {"a user's key", user_key, 403, "api keys require an active reseller or admin account"},
      {"a suspended reseller's key", dormant_key, 403,
       "api keys require an active reseller or admin account"},
  };
  int from = 0;  // a fresh address per request keeps the limiter out of this test
  for (const auto& [method, target] : routes) {
    for (const Refusal& refusal : refusals) {
      ++from;
      ResponseRecorder w =
          Keyed(method, target, refusal.Key, "{}", "203.0.113." + Str(from % 250) + ":1" + Str(from));
      // The body is a bare {} and job 1 need not exist, so a handler that ran before the guards
      // would show up here as another status or message.
      EXPECT_EQ(w.Code(), refusal.Status) << method << " " << target << " with " << refusal.Name;
      EXPECT_EQ(ErrorOf(w).Message, refusal.Message) << method << " " << target << " with " << refusal.Name;
    }
  }
  // A session cookie is no key.
  const std::string cookie = SessionFor(res_.ID);
  // Sent without Keyed, which has no way to pass a cookie. The session is that of an active
  // reseller, so the missing key is the only ground for refusal.
  auto r = httpserver::NewTestRequest("GET", "/api/v1/accounts", WithCookie(cookie));
  ResponseRecorder w;
  api::Handler (*deps_)(w, r);
  EXPECT_EQ(w.Code(), 401);
}

// Good and bad keys alternate from one address, 30 of each. If both drew on one budget, it would
// be spent after 15 rounds and the good key would get 429 in the 16th.
TEST_F(KeyedAPITest, ThirtyKeyedRequestsAMinutePerAddress) {
  const std::string a = "198.51.100.20:5000";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Keyed("GET", "/api/v1/packages", res_key_, "", a).Code(), 200) << "request " << i + 1;
    ASSERT_EQ(Keyed("GET", "/api/v1/packages", "vsk_wrong", "", a).Code(), 401) << "bad keys count apart";
  }
  // The 31st request with a good key inside the same window.
  auto w = Keyed("GET", "/api/v1/packages", res_key_, "", a);
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(ErrorOf(w).Code, "rate_limited");
  EXPECT_EQ(ErrorOf(w).Message, "too many requests, slow down");
  EXPECT_EQ(Keyed("GET", "/api/v1/packages", res_key_, "", "198.51.100.21:5000").Code(), 200)
      << "another address has its own budget";
  // Following a sign-on link from the spent address draws on the same budget.
  w = Keyed("GET", "/sso/vso_" + std::string(64, 'a'), "", "", "198.51.100.20:6000");
  // The port differs from the 5000 used above, so the budget goes by the host alone. This route
  // answers with a redirect to the login page that carries the reason, not with a 429.
  EXPECT_EQ(w.Code(), 302);
  EXPECT_EQ(w.Header().Get("Location"), "/login?error=rate_limited");
  // One second more than the window, so the earlier requests no longer count.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(Keyed("GET", "/api/v1/packages", res_key_, "", a).Code(), 200) << "the window has moved on";
}

// Behind the panel's nginx vhost every peer is loopback and the client is in X-Real-IP, which
// the vhost vouches for with the install's front key.
class ProxiedKeyedAPITest : public KeyedAPITest {
 protected:
  void SetUp() override {
    // Has to come first: it fills deps_ and its limiters, from which the handler below is built.
    KeyedAPITest::SetUp();
    // Ten refusals a minute, well below the 30 for good keys, so a test can tell which of the two
    // limits answered.
    service().SetKeyRefusalLimiter(
        std::make_shared<middleware::Limiter>(10, std::chrono::seconds(60), clock_));
    // Setting handler_ here also keeps Keyed from building one without the middleware.
    handler_ = middleware::ClientAddresses({.FrontKey = kFrontKey}, api::Handler(*deps_));
  }

  // Via serves one keyed request from peer, with X-Real-IP set when client is not empty, and
  // the front key when the peer is loopback (the front's) unless front is false.
  ResponseRecorder Via(const std::string& peer, const std::string& client, const std::string& key,
                       const std::string& method = "GET", const std::string& target = "/api/v1/packages",
                       bool front = true) {
    // An empty key sends no bearer at all, which the server must count as a refusal like a wrong
    // one.
    auto opts = key.empty() ? httpserver::TestRequestOptions{} : WithBearer(key, "");
    opts.RemoteAddr = peer;
    if (!client.empty()) opts.Header.Set("X-Real-IP", client);
    // A peer outside loopback never gets the front key, so front only matters for loopback peers.
    if (front && (peer.starts_with("127.") || peer.starts_with("[::1]")))
      opts.Header.Set(middleware::kFrontKeyHeader, kFrontKey);
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Initialized with the object, before SetUp reads it for the middleware.
  const std::string kFrontKey = std::string(43, 'k');
};

TEST_F(ProxiedKeyedAPITest, FloodOfBadKeysIsLimitedWithoutSpendingAGoodKeysAllowance) {
  const std::string revoked = KeyOf(res2_.ID);
  // The lookup turns the key's text into its ID, which the revocation needs, and so picks this key
  // and not the one res2_ has had since SetUp.
  auto revoked_id = sessions().LookupAPIKey(ctx_, revoked);
  ASSERT_TRUE(revoked_id);
  ASSERT_TRUE(sessions().RevokeAPIKey(ctx_, revoked_id->ID, res2_.ID));
  // One client floods with missing, unknown and revoked keys: ten refusals are answered,
  // then the flood itself is held back.
  const std::string flooder = "203.0.113.66";
  // Taken in turn by i % 3, the ten refusals are four without a key, three unknown and three
  // revoked. They have to share one count for the eleventh to be held back.
  const std::vector<std::string> bad = {"", "vsk_wrong", revoked};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Via("127.0.0.1:4000", flooder, bad[i % bad.size()]).Code(), 401) << i;
  }
  // Together with the first ten this makes 50 bad requests, more than the 30 a good key may spend,
  // so the flood would have used up that allowance if it drew on it.
  for (int i = 0; i < 40; ++i) {
    auto w = Via("127.0.0.1:4000", flooder, bad[i % bad.size()]);
    ASSERT_EQ(w.Code(), 429) << i;
    ASSERT_EQ(ErrorOf(w).Code, "rate_limited");
  }
  // A good key keeps its full allowance, from another client and from the flooder's own.
  for (const std::string& client : std::vector<std::string>{"198.51.100.70", flooder}) {
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(Via("127.0.0.1:4001", client, res_key_).Code(), 200) << client << i;
    EXPECT_EQ(Via("127.0.0.1:4001", client, res_key_).Code(), 429) << client;
  }
  EXPECT_EQ(Via("127.0.0.1:4002", "198.51.100.71", "vsk_wrong").Code(), 401)
      << "another client behind the proxy has its own refusals";
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(Via("127.0.0.1:4000", flooder, "vsk_wrong").Code(), 401) << "the window has moved on";
}

// Each request claims a new X-Real-IP. If the claim were believed, every request would open a
// fresh budget and no limit would ever be reached.
TEST_F(ProxiedKeyedAPITest, SpoofedClientAddressDoesNotEscapeTheLimits) {
  // A peer that is not a trusted proxy is taken at its own address, whatever it claims: a
  // stranger, and a local process (a hosting account's PHP) on loopback without the front key.
  const std::string packages = "/api/v1/packages";
  for (const std::string stranger : {"198.51.100.80:5000", "127.0.0.1:5000"}) {
    SCOPED_TRACE(stranger);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(Via(stranger, "192.0.2." + std::to_string(i), "vsk_wrong", "GET", packages, false).Code(),
                401)
          << i;
    }
    EXPECT_EQ(Via(stranger, "192.0.2.200", "vsk_wrong", "GET", packages, false).Code(), 429);
    // The good key still has its 30 from this peer, although the refusals are spent.
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(Via(stranger, "192.0.2." + std::to_string(i), res_key_, "GET", packages, false).Code(), 200)
          << i;
    }
    EXPECT_EQ(Via(stranger, "192.0.2.201", res_key_, "GET", packages, false).Code(), 429);
  }
  // The same loopback host whose own budget the loop has just used up, but with the front key: now
  // the claimed client counts, and it is new.
  EXPECT_EQ(Via("127.0.0.1:5001", "192.0.2.202", res_key_).Code(), 200) << "the front's client has its own";
}

TEST_F(ProxiedKeyedAPITest, AuditRowsCarryTheClientsAddress) {
  const std::string target = "/api/v1/accounts/" + Str(cust_.ID) + "/sso";
  ASSERT_EQ(Via("127.0.0.1:4000", "203.0.113.9", res_key_, "POST", target).Code(), 200);
  ASSERT_EQ(Via("[::1]:4000", "2001:db8::9", res_key_, "POST", target).Code(), 200);
  ASSERT_EQ(Via("198.51.100.4:4000", "203.0.113.10", res_key_, "POST", target).Code(), 200);
  // Loopback alone earns no belief: without the front key the row must show the peer's own
  // address.
  ASSERT_EQ(Via("127.0.0.5:4000", "203.0.113.11", res_key_, "POST", target, false).Code(), 200);
  const auto rows = hierarchy().ListAudit(ctx_, std::nullopt, "account.sso_mint", "", 10, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> ips;
  for (const store::AuditEntry& e : *rows) ips.push_back(e.ActorIP);
  // Read from the end, the rows match the four requests in order. The IPv6 client was sent as
  // 2001:db8::9 and is recorded in brackets.
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.5", "198.51.100.4", "[2001:db8::9]", "203.0.113.9"}))
      << "newest first; neither the stranger's claim nor a local process's without the front key is taken";
}

TEST_F(KeyedAPITest, PasswordResetEndsTheSessionsOfTheAccount) {
  const std::string cookie = SessionFor(cust_.ID);
  // Shows that the session works before the reset, so the 401 afterwards is the work of the reset.
  ASSERT_EQ(Do("GET", "/api/auth/me", cookie).Code(), 200);

  auto w = Keyed("POST", "/api/v1/accounts/" + Str(cust_.ID) + "/password", res_key_,
                 R"({"password":"n3w-secret"})");
  ASSERT_EQ(w.Code(), 204) << w.Body();
  EXPECT_EQ(Do("GET", "/api/auth/me", cookie).Code(), 401) << "the old session is gone";
  auto login = service().Login(ctx_, "cust", "n3w-secret", "", "192.0.2.9", "test");
  EXPECT_TRUE(login) << "the new password is in force";
  // One row is expected for res_ as the holder of the key and cust_ as the target. It is read
  // before the refused cases below run.
  auto trail =
      hierarchy().ListAudit(ctx_, res_.ID, "account.password_reset", "account:" + Str(cust_.ID), 10, 0);
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), 1U);

  struct Case {
    std::string Name;
    int64_t Account;
    std::string Body;
    int Status;
    std::string Message;
  };
  // An account of another reseller and one that does not exist get the same answer, so a key
  // cannot be used to find out which IDs exist.
  const std::vector<Case> cases = {
      {"outside the subtree", cust2_.ID, R"({"password":"x"})", 404, "account not found"},
      {"no such account", 99999, R"({"password":"x"})", 404, "account not found"},
      {"empty password", cust_.ID, R"({"password":""})", 400, "password is required"},
      {"no json", cust_.ID, "password=x", 400, "invalid json body"},
  };
  for (const Case& tc : cases) {
    w = Keyed("POST", "/api/v1/accounts/" + Str(tc.Account) + "/password", res_key_, tc.Body);
    EXPECT_EQ(w.Code(), tc.Status) << tc.Name;
    EXPECT_EQ(ErrorOf(w).Message, tc.Message) << tc.Name;
  }
  // The password x is the one the first refused case tried to set.
  EXPECT_TRUE(
      service().Login(ctx_, "cust2", "x", "", "192.0.2.9", "test").error().Is(auth::ErrInvalidCredentials))
      << "an account out of reach keeps its password";
}

// The body names cust2_ as the owner, while the path names cust_. The path has to win, or a
// reseller could place domains outside its subtree.
TEST_F(KeyedAPITest, DomainIsCreatedForThePathsAccount) {
  auto w = Keyed("POST", "/api/v1/accounts/" + Str(cust_.ID) + "/domains", res_key_,
                 R"({"name":"shop.example.com","account_id":)" + Str(cust2_.ID) + "}");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  auto found = domains().ListDomains(ctx_, cust_.ID, "");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ(found->front().Name, "shop.example.com");
  // The request gave neither a type nor a PHP version, so primary and 8.3 are filled in by the
  // server.
  EXPECT_EQ(found->front().Type, types::kDomainTypePrimary);
  EXPECT_EQ(found->front().PHPVersion, "8.3");
  EXPECT_TRUE(domains().ListDomains(ctx_, cust2_.ID, "")->empty());

  w = Keyed("POST", "/api/v1/accounts/" + Str(cust2_.ID) + "/domains", res_key_,
            R"({"name":"x.example.com"})");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "account not found");
  // An administrator's key may create for any account (no impersonation needed).
  w = Keyed("POST", "/api/v1/accounts/" + Str(loner_.ID) + "/domains", admin_key_,
            R"({"name":"loner.example.com","type":"primary","php_version":"8.2"})");
  EXPECT_EQ(w.Code(), 202) << w.Body();
}

// The keyed domain creation runs the same rule on the platform's names: a reseller's key gives
// its customer the name servers' parent zone but no name below a name server, an
// administrator's may, and no key takes a name server itself.
TEST_F(KeyedAPITest, ThePlatformsNamesAreRefusedToKeysAsToSessions) {
  // Set before the first Keyed call, since that call builds the handler from deps_.
  deps_->DNSDefaults.Nameservers = {"ns1.example.com", "ns2.example.com"};
  const std::string path = "/api/v1/accounts/" + Str(cust_.ID) + "/domains";
  auto w = Keyed("POST", path, res_key_, R"({"name":"www.ns1.example.com"})");
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "platform_name");
  EXPECT_EQ(ErrorOf(w).Message,
            "www.ns1.example.com lies below the name server ns1.example.com and cannot be a hosted domain");
  // Even the administrator's key is refused here, because the name equals a name server and does
  // not just lie below one.
  w = Keyed("POST", path, admin_key_, R"({"name":"ns2.example.com"})");
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Message,
            "ns2.example.com is a name server of the platform and cannot be a hosted domain");
  // example.com is the parent of both name servers and is neither one of them nor below one, so
  // the reseller's key may create it.
  EXPECT_EQ(Keyed("POST", path, res_key_, R"({"name":"example.com"})").Code(), 202);
  // The name refused to the reseller's key above, now asked for the same account with the
  // administrator's key.
  EXPECT_EQ(Keyed("POST", path, admin_key_, R"({"name":"www.ns1.example.com"})").Code(), 202);
}

}  // namespace
}  // namespace vestrion::api::apikeys
