/*
 * Checks the scope helpers against a small tree of accounts in a test store. Requests reach the
 * helpers through the real session guard, so the effective account and the operator are set as
 * they are for a handler; bare requests stand for callers without identity. An impersonation is
 * tied to a session token, so tests that compare both views use separate sessions. ListInScope is
 * tested apart with made-up rows, and the last test compares whole routes with direct store reads
 * for the same account.
 */
#include "panel/internal/api/core/scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <iterator>
#include <span>

#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

TEST(PathIDTest, ReadsSignedIntegers) {
  struct Case {
    std::string Value;
    std::optional<int64_t> ID;  // PathID
    // 0 can stand for a refusal because AccountIDFromPath never returns it as an id.
    int64_t AccountID;          // AccountIDFromPath; 0 when refused
  };
  // The value of twenty nines is past the int64_t range. In "+-1" the plus sign is taken, but a
  // second sign after it is not.
  const std::vector<Case> cases = {
      {"7", 7, 7},    {"0", 0, 0}, {"-3", -3, 0},  {"+12", 12, 12},
      {"abc", {}, 0}, {"", {}, 0}, {"1.5", {}, 0}, {"99999999999999999999", {}, 0},
      {"+-1", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    auto r = NewTestRequest("GET", "/x");
    r.SetPathValue("id", c.Value);
    const auto id = PathID(r);
    // Turned into an optional so that one comparison covers both the value and the refusal.
    EXPECT_EQ(id ? std::optional<int64_t>(*id) : std::nullopt, c.ID);
    if (!c.ID) {
      EXPECT_EQ(handler::ProblemOf(id.error()),
                (handler::Problem{400, "bad_request", "id must be an integer"}));
    }
    const auto account_id = AccountIDFromPath(r);
    EXPECT_EQ(account_id.value_or(0), c.AccountID);
    if (c.AccountID == 0) {
      EXPECT_EQ(handler::ProblemOf(account_id.error()), (handler::Problem{400, "bad_id", "invalid id"}));
    }
  }

  auto r = NewTestRequest("GET", "/x");
  // Uses a wildcard other than "id" to show that the message carries the name that was asked for.
  r.SetPathValue("cronID", "x");
  const auto cron = PathInt64(r, "cronID");
  ASSERT_FALSE(cron);
  EXPECT_EQ(handler::ProblemOf(cron.error()).Message, "cronID must be an integer");
}

// The tree: admin; reseller res with customer cust, whose sub-customer is sub; an
// unrelated user other.
class ScopeTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    // A reseller rather than a user, because it has a customer of its own; the second level shows
    // whether a reach goes beyond direct customers.
    cust_ = MakeAccount("cust", types::kRoleReseller, res_.ID);
    sub_ = MakeAccount("sub", types::kRoleUser, cust_.ID);
    other_ = MakeAccount("other");
  }

  // AsSession runs fn on a request that went through the session guard.
  void AsSession(const std::string& token, const std::function<void(httpserver::Request&)>& fn,
                 const std::string& remote = "192.0.2.1:1234", const std::string& target = "/x") {
    // The guard may refuse the request and never call fn. The expectations inside fn would then be
    // skipped and the test would pass, so the flag is asserted after the call.
    bool ran = false;
    const auto guarded = service().RequireSession([&](httpserver::ResponseWriter&, httpserver::Request& r) {
      ran = true;
      fn(r);
    });
    auto opts = WithCookie(token);
    opts.RemoteAddr = remote;
    auto r = NewTestRequest("GET", target, opts);
    ResponseRecorder w;
    guarded(w, r);
    // A failed assertion here leaves this helper, not the calling test, which goes on with its
    // next statement.
    ASSERT_TRUE(ran) << w.Body();
  }

  types::Account admin_, res_, cust_, sub_, other_;
};

TEST_F(ScopeTest, ActorByTarget) {
  // The impersonation belongs to this token alone, so the plain "admin" actor below gets a session
  // of its own.
  const std::string admin_as_sub = SessionFor(admin_.ID);
  Impersonate(admin_as_sub, admin_.ID, sub_.ID);
  struct Actor {
    std::string Name;
    std::string Token;
    // These lists hold the targets that must be let through; the other ids of the tree must be
    // refused.
    std::vector<int64_t> OwnAccount;  // OwnAccountOrAdmin
    std::vector<int64_t> OwnSubtree;  // OwnSubtreeOrAdmin
  };
  const std::string res_as_sub = SessionFor(res_.ID);
  Impersonate(res_as_sub, res_.ID, sub_.ID);
  const std::vector<int64_t> all = {admin_.ID, res_.ID, cust_.ID, sub_.ID, other_.ID};
  const std::vector<Actor> actors = {
      {"admin", SessionFor(admin_.ID), all, all},
      {"reseller", SessionFor(res_.ID), {res_.ID}, {res_.ID, cust_.ID, sub_.ID}},
      {"sub-reseller", SessionFor(cust_.ID), {cust_.ID}, {cust_.ID, sub_.ID}},
      {"user", SessionFor(sub_.ID), {sub_.ID}, {sub_.ID}},
      {"admin as user", admin_as_sub, {sub_.ID}, {sub_.ID}},
      {"reseller as its sub-customer", res_as_sub, {sub_.ID}, {sub_.ID}},
  };
  const auto has = [](const std::vector<int64_t>& ids, int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // Six actors, five targets and two rules give 60 checks. The two impersonating actors must reach
  // no more than sub_, whatever their operator could reach.
  for (const Actor& a : actors) {
    AsSession(a.Token, [&](httpserver::Request& r) {
      for (const int64_t target : all) {
        SCOPED_TRACE(a.Name + " -> " + std::to_string(target));
        EXPECT_EQ(OwnAccountOrAdmin(r, target), has(a.OwnAccount, target));
        EXPECT_EQ(OwnSubtreeOrAdmin(hierarchy(), r, target), has(a.OwnSubtree, target));
      }
    });
  }

  // Never went through the guard and so carries no account; both rules must say no.
  auto bare = NewTestRequest("GET", "/x");
  EXPECT_FALSE(OwnAccountOrAdmin(bare, sub_.ID));
  EXPECT_FALSE(OwnSubtreeOrAdmin(hierarchy(), bare, sub_.ID));
}

TEST_F(ScopeTest, ListingScopes) {
  AsSession(SessionFor(admin_.ID), [&](httpserver::Request& r) {
    // nullopt means no restriction, which is not the same as an empty list.
    EXPECT_EQ(AccountScopeIDs(hierarchy(), r), std::nullopt);
    EXPECT_EQ(OwnAccountScope(r), std::nullopt);
  });
  AsSession(SessionFor(res_.ID), [&](httpserver::Request& r) {
    EXPECT_EQ(OwnAccountScope(r), std::vector<int64_t>{res_.ID}) << "not its customers'";
    const auto ids = AccountScopeIDs(hierarchy(), r).value();
    // Asserted first, because the lines below index into the list.
    ASSERT_EQ(ids.size(), 3U);
    EXPECT_EQ(ids[0], res_.ID) << "own id first";
    // Compared as a set: the own id has a fixed place, but the order among the descendants is not
    // part of the rule.
    EXPECT_EQ(std::set<int64_t>(ids.begin() + 1, ids.end()), (std::set<int64_t>{cust_.ID, sub_.ID}));
  });
  // A reseller without customers must still get its own id and not an empty scope.
  const types::Account lone = MakeAccount("lone", types::kRoleReseller);
  AsSession(SessionFor(lone.ID), [&](httpserver::Request& r) {
    EXPECT_EQ(AccountScopeIDs(hierarchy(), r), std::vector<int64_t>{lone.ID});
  });
  AsSession(SessionFor(sub_.ID), [&](httpserver::Request& r) {
    EXPECT_EQ(AccountScopeIDs(hierarchy(), r), std::vector<int64_t>{sub_.ID});
  });
  auto bare = NewTestRequest("GET", "/x");
  // The list holds kNoAccount rather than being nullopt, which would open every account to a
  // caller without identity.
  EXPECT_EQ(AccountScopeIDs(hierarchy(), bare), std::vector<int64_t>{kNoAccount});
  EXPECT_EQ(OwnAccountScope(bare), std::vector<int64_t>{kNoAccount});
}

// A listing narrowed to one account stays with the caller's own: a reseller's customer is
// refused (it is listed while the reseller acts as it), so is any other account.
TEST_F(ScopeTest, ANarrowedListingStaysWithTheOwnAccount) {
  // A second session of the same reseller, so that the cases under its plain token stay without
  // impersonation.
  const std::string res_as_sub = SessionFor(res_.ID);
  Impersonate(res_as_sub, res_.ID, sub_.ID);
  struct Case {
    std::string Caller;
    std::string Token;
    std::string Query;
    int Status;  // 0: the scope is the one account
    // Compared only when Status is 0; the refused cases leave it at 0.
    int64_t Account;
  };
  const std::string res = SessionFor(res_.ID);
  const std::vector<Case> cases = {
      {"reseller", res, "?account_id=" + std::to_string(res_.ID), 0, res_.ID},
      {"reseller", res, "?account_id=" + std::to_string(sub_.ID), 403, 0},
      {"reseller", res, "?account_id=" + std::to_string(other_.ID), 403, 0},
      {"reseller", res, "?account_id=abc", 400, 0},
      {"reseller as its customer", res_as_sub, "?account_id=" + std::to_string(sub_.ID), 0, sub_.ID},
      {"reseller as its customer", res_as_sub, "?account_id=" + std::to_string(res_.ID), 403, 0},
      {"admin", SessionFor(admin_.ID), "?account_id=" + std::to_string(other_.ID), 0, other_.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Caller + c.Query);
    AsSession(
        c.Token,
        [&](httpserver::Request& r) {
          // The text is the caller's own, so the 400 case shows that OwnScopeFromQuery passes it
          // on unchanged.
          const auto scope = OwnScopeFromQuery(r, "account_id must be integer");
          if (c.Status != 0) {
            ASSERT_FALSE(scope);
            EXPECT_EQ(handler::ProblemOf(scope.error()).Status, c.Status);
            if (c.Status == 400) {
              EXPECT_EQ(handler::ProblemOf(scope.error()).Message, "account_id must be integer");
            }
            // Leaves the callback, not the test; the loop goes on with the next case.
            return;
          }
          ASSERT_TRUE(scope) << scope.error().Message();
          // Compares an optional with a list, so nullopt would fail. This matters for the
          // administrator, whose scope without the parameter is nullopt.
          EXPECT_EQ(*scope, std::vector<int64_t>{c.Account});
        },
        "192.0.2.1:1234", "/x" + c.Query);
  }
}

TEST_F(ScopeTest, AdminCannotCreateTenantResourcesUnlessImpersonating) {
  const std::string token = SessionFor(admin_.ID);
  AsSession(token, [&](httpserver::Request& r) {
    const auto denied = DenyAdminTenantCreate(r);
    ASSERT_FALSE(denied);
    EXPECT_EQ(handler::ProblemOf(denied.error()).Status, 403);
    EXPECT_EQ(handler::ProblemOf(denied.error()).Code, "admin_cannot_create_tenant_resource");
  });
  // The token stays the same and the session now acts as sub_. The next request reads that state
  // afresh, so the same administrator passes.
  Impersonate(token, admin_.ID, sub_.ID);
  AsSession(token, [&](httpserver::Request& r) { EXPECT_TRUE(DenyAdminTenantCreate(r)); });
}

TEST_F(ScopeTest, AuditNamesTheOperatorAndTheImpersonatedAccount) {
  const std::string token = SessionFor(admin_.ID);
  // Written before the impersonation starts, so its detail must stay a plain "d".
  AsSession(token, [&](httpserver::Request& r) { Audit(settings(), r, "a.plain", "account:1", "ok", "d"); });
  Impersonate(token, admin_.ID, sub_.ID);
  AsSession(
      token,
      [&](httpserver::Request& r) {
        Audit(settings(), r, "a.detail", "account:2", "ok", "name");
        Audit(settings(), r, "a.empty", "account:3", "error", "");
        Audit(settings(), r, "a.bogus", "account:4", "maybe", "");  // not a result: refused by the store
      },
      "[2001:db8::1]:4444");

  const auto entries = hierarchy().ListAudit(ctx_, std::nullopt, "", "", 100, 0).value();
  // Four entries were sent and three are kept. The refused one left no row, and Audit gave its
  // caller no sign of it.
  ASSERT_EQ(entries.size(), 3U);
  const std::string as = "as account:" + std::to_string(sub_.ID);
  // The listing gives the newest entry first, so index 0 is the last one accepted and index 2 the
  // one from before the impersonation.
  EXPECT_EQ(entries[0].Action, "a.empty");
  EXPECT_EQ(entries[0].Detail, as);
  EXPECT_EQ(entries[0].Result, "error");
  // A given detail comes first and the account acted as follows the separator; with an empty
  // detail, as in entry 0, there is no separator.
  EXPECT_EQ(entries[1].Detail, "name | " + as);
  // The port of the remote address is cut off, while the brackets around the IPv6 address stay.
  EXPECT_EQ(entries[1].ActorIP, "[2001:db8::1]") << "the client's address";
  EXPECT_EQ(entries[2].Detail, "d");
  // The actor is the administrator in the impersonated entries too; sub_ appears in their detail
  // alone.
  for (const store::AuditEntry& e : entries) EXPECT_EQ(e.ActorAccountID, admin_.ID) << e.Action;

  auto bare = NewTestRequest("GET", "/x");
  Audit(settings(), bare, "a.anonymous", "system", "ok", "");
  // Filtered by action, because the three entries from above are still in the trail.
  const auto anon = hierarchy().ListAudit(ctx_, std::nullopt, "a.anonymous", "", 10, 0).value();
  ASSERT_EQ(anon.size(), 1U);
  EXPECT_EQ(anon[0].ActorAccountID, std::nullopt);
}

// ListInScope needs no more of a row than AccountID; ID tells rows of one account apart and so
// shows their order.
struct Row {
  int64_t ID = 0;
  int64_t AccountID = 0;
  friend bool operator==(const Row&, const Row&) = default;
};

// One query serves the whole scope; its rows come back account by account in the scope's
// order, each account's in the store's order, as one query per account gave them.
TEST(ListInScopeTest, OneQueryGivesTheRowsOfEachAccountInTheScopesOrder) {
  // The accounts are mixed and do not follow the scope's order, and row 6 belongs to account 99,
  // which the scope leaves out.
  const std::vector<Row> store_order = {{1, 30}, {2, 10}, {3, 20}, {4, 10}, {5, 30}, {6, 99}};
  int many_calls = 0;
  // A copy of the ids, since the span given to many points into a temporary scope that is gone
  // after the call.
  std::vector<int64_t> asked;
  const auto many = [&](std::span<const int64_t> ids) -> base::Result<std::vector<Row>> {
    ++many_calls;
    asked.assign(ids.begin(), ids.end());
    std::vector<Row> out;
    // Answers in store order like a single query would, so the grouping by account has to come
    // from ListInScope.
    for (const Row& row : store_order) {
      if (std::ranges::find(ids, row.AccountID) != ids.end()) out.push_back(row);
    }
    return out;
  };
  const auto all = [&]() -> base::Result<std::vector<Row>> { return store_order; };

  const auto scoped = ListInScope<Row>(std::vector<int64_t>{10, 30, 20}, many, all);
  ASSERT_TRUE(scoped);
  // Scope 10, 30, 20 gives the places 0, 1, 2, so rows 1 to 5 have the places 1, 0, 2, 0, 1. The
  // stable sort puts rows 2 and 4 first, then 1 and 5, then 3.
  EXPECT_EQ(*scoped, (std::vector<Row>{{2, 10}, {4, 10}, {1, 30}, {5, 30}, {3, 20}}));
  EXPECT_EQ(many_calls, 1);
  EXPECT_EQ(asked, (std::vector<int64_t>{10, 30, 20}));

  // Without a restriction the rows come back unsorted and include row 6 of account 99.
  EXPECT_EQ(ListInScope<Row>(std::nullopt, many, all).value(), store_order) << "no restriction";
  // A scope that matches nothing must give no rows and must not fall through to all.
  EXPECT_EQ(ListInScope<Row>(std::vector<int64_t>{kNoAccount}, many, all).value(), std::vector<Row>{});
  // A failed query must come back with its message unchanged and not as an empty listing.
  const auto failing = [](std::span<const int64_t>) -> base::Result<std::vector<Row>> {
    return base::Errorf("store: list: disk I/O error");
  };
  const auto failed = ListInScope<Row>(std::vector<int64_t>{10}, failing, all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store: list: disk I/O error");
}

// Each listing of what lives inside an account answers what the listing of the one account
// the request acts as answers: a reseller's own, not its customers' (rows made in turns across
// the accounts, so that another account's rows cannot hide among them), and a customer's
// while the reseller acts as it.
TEST_F(ScopeTest, ListingsHoldTheRowsOfTheAccountActedAs) {
  UseAgent();
  const base::Context ctx;
  store::Repos& repos = *repos_;
  const std::vector<types::Account> owners = {sub_, res_, other_, cust_};
  for (int round = 0; round < 3; ++round) {
    for (const types::Account& acc : owners) {
      // Username and round together, such as "res0", keep the names of different owners and rounds
      // apart.
      const std::string tag = acc.Username + std::to_string(round);
      ASSERT_TRUE(repos.Domains.CreateDomain(ctx, store::NewDomain{.AccountID = acc.ID,
                                                                   .Name = tag + ".test",
                                                                   .Type = types::kDomainTypeAddon,
                                                                   .DocRoot = "/home/" + tag,
                                                                   .PHPVersion = "8.2"}));
      // The mailbox below is created in this domain and needs its id.
      const auto mail_domain = repos.Mail.CreateMailDomain(ctx, acc.ID, "mail." + tag + ".test");
      ASSERT_TRUE(mail_domain);
      ASSERT_TRUE(repos.Mail.CreateMailbox(ctx, acc.ID, *mail_domain, "box", "x", 0));
      ASSERT_TRUE(repos.Databases.CreateMariaDBDatabase(
          ctx, acc.ID, acc.Username + "_db" + std::to_string(round), "db" + std::to_string(round)));
      ASSERT_TRUE(repos.ScriptInstalls.CreateScriptInstall(
          ctx,
          store::ScriptInstallInsert{.AccountID = acc.ID, .Kind = "wordpress", .InstallPath = "/" + tag}));
    }
  }
  const auto ids_of = [](std::string_view body) {
    std::vector<int64_t> out;
    // Held in a variable because the loop below walks a reference into it, which a temporary would
    // not outlive.
    const boost::json::value rows = boost::json::parse(body);
    for (const auto& row : rows.as_array()) out.push_back(row.at("id").to_number<int64_t>());
    return out;
  };
  struct Listing {
    std::string Path;
    // Reads the store directly for one account and so does not pass through the scope rules that
    // the route applies.
    std::function<std::vector<int64_t>(int64_t account)> One;  // the ids of one account's listing
  };
  // Generic because each repository returns its own record type; all of them have an ID.
  const auto ids = [](const auto& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row.ID);
    return out;
  };
  const std::vector<Listing> listings = {
      {"/api/domains", [&](int64_t a) { return ids(repos.Domains.ListDomains(ctx, a, "").value()); }},
      {"/api/mail/domains", [&](int64_t a) { return ids(repos.Mail.ListMailDomains(ctx, a).value()); }},
      {"/api/mailboxes", [&](int64_t a) { return ids(repos.Mail.ListMailboxes(ctx, a).value()); }},
      {"/api/databases",
       [&](int64_t a) { return ids(repos.Databases.ListMariaDBDatabases(ctx, a).value()); }},
      {"/api/installer/installs",
       [&](int64_t a) { return ids(repos.ScriptInstalls.ListScriptInstalls(ctx, a).value()); }},
  };
  const std::string res = SessionFor(res_.ID);
  const std::string res_as_sub = SessionFor(res_.ID);
  Impersonate(res_as_sub, res_.ID, sub_.ID);
  // Each token is paired with the account whose rows it must see: the reseller's own id, then the
  // customer it acts as.
  const std::vector<std::pair<std::string, int64_t>> callers = {{res, res_.ID}, {res_as_sub, sub_.ID}};
  for (const Listing& l : listings) {
    for (const auto& [token, account] : callers) {
      SCOPED_TRACE(l.Path + " as account " + std::to_string(account));
      const std::vector<int64_t> want = l.One(account);
      // One row per round. Without this check an empty expected list would match an empty answer
      // and prove nothing.
      ASSERT_EQ(want.size(), 3U);
      const auto w = Do("GET", l.Path, token);
      ASSERT_EQ(w.Code(), 200) << w.Body();
      // Compares the order as well as the ids, so the route must keep the store's order.
      EXPECT_EQ(ids_of(w.Body()), want);
    }
  }
}

}  // namespace
}  // namespace vestrion::api
