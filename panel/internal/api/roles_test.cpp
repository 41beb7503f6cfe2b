// Who reaches which account, over the whole route table: an administrator, two resellers with
// their customers, and each per-account route and listing. One rule decides every route: an
// administrator manages every account, a reseller its own and those below it, a customer only
// its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"

namespace vestrion::api {
namespace {

// A per-account route; %d stands for the account's id. Allowed is what a caller that manages
// the account gets with no host behind the panel (the fake agent answers nothing), so that a
// refusal can never pass for a permitted answer.
struct AccountRoute {
  std::string Method;
  std::string Target;
  int Allowed;
};

const std::vector<AccountRoute> kAccountRoutes = {
    {"GET", "/api/accounts/%d", 200},
    {"GET", "/api/accounts/%d/status", 200},
    {"GET", "/api/accounts/%d/files?path=.", 500},
    {"GET", "/api/accounts/%d/terminal", 503},
    {"GET", "/api/accounts/%d/ssh-keys", 200},
    {"GET", "/api/accounts/%d/php-ini", 502},
    {"GET", "/api/accounts/%d/php-extensions", 200},
    {"GET", "/api/accounts/%d/crons", 200},
    {"GET", "/api/dbusers?account_id=%d", 200},
    {"GET", "/api/accounts/%d/backups/overrides", 200},
    {"GET", "/api/accounts/%d/backups/restore-runs", 200},
    {"GET", "/api/accounts/%d/malware/scans", 200},
    {"GET", "/api/accounts/%d/malware/quarantine", 200},
    {"GET", "/api/accounts/%d/object-cache", 200},
    {"GET", "/api/accounts/%d/archives", 200},
    {"GET", "/api/metrics/accounts/%d", 200},
    {"GET", "/api/databases?account_id=%d", 200},
    {"GET", "/api/mail/domains?account_id=%d", 200},
    {"GET", "/api/mailboxes?account_id=%d", 200},
    {"GET", "/api/installer/installs?account_id=%d", 200},
};

class RolesTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    key_.Key.fill(7);
    deps_->BackupKey = &key_;
    UseAgent();
    admin_ = MakeAccount("root1", types::kRoleAdmin);
    r1_ = MakeAccount("rita", types::kRoleReseller);
    c1a_ = MakeAccount("carla", types::kRoleUser, r1_.ID);
    c1b_ = MakeAccount("cody", types::kRoleUser, r1_.ID);
    r2_ = MakeAccount("rolf", types::kRoleReseller);
    c2_ = MakeAccount("dora", types::kRoleUser, r2_.ID);
    for (const types::Account* a : {&admin_, &r1_, &c1a_, &c1b_, &r2_, &c2_})
      tokens_[a->ID] = SessionFor(a->ID);
  }

  // Manages is the rule the routes apply, written out for the test's six accounts.
  bool Manages(const types::Account& caller, const types::Account& target) const {
    if (caller.ID == admin_.ID || caller.ID == target.ID) return true;
    return caller.Role == types::kRoleReseller && target.ParentID == caller.ID;
  }

  httpserver::ResponseRecorder As(const types::Account& caller, const std::string& method,
                                  const std::string& target, std::string body = "") {
    return Do(method, target, tokens_.at(caller.ID), std::move(body));
  }

  // SeedItems gives the account a domain with its zone, a database and a mail domain, each
  // named after it.
  void SeedItems(const types::Account& acc) {
    const std::string site = acc.Username + "-site.test";
    auto dom = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                             .Name = site,
                                                             .Type = types::kDomainTypePrimary,
                                                             .DocRoot = "public_html",
                                                             .PHPVersion = "8.2"});
    ASSERT_TRUE(dom) << dom.error().Message();
    ASSERT_TRUE(dns().CreateDNSZone(ctx_, *dom, site));
    ASSERT_TRUE(repos_->Databases.CreateMariaDBDatabase(ctx_, acc.ID, acc.Username + "_shopdb", "shopdb"));
    ASSERT_TRUE(repos_->Mail.CreateMailDomain(ctx_, acc.ID, acc.Username + "-mail.test"));
  }

  backupkey::Material key_;
  types::Account admin_, r1_, c1a_, c1b_, r2_, c2_;
  std::map<int64_t, std::string> tokens_;
};

TEST_F(RolesTest, EveryPerAccountRouteAppliesTheOneRule) {
  const std::vector<const types::Account*> callers = {&admin_, &r1_, &c1a_, &r2_, &c2_};
  const std::vector<const types::Account*> targets = {&c1a_, &c1b_, &c2_};
  for (const AccountRoute& route : kAccountRoutes) {
    for (const types::Account* caller : callers) {
      for (const types::Account* target : targets) {
        const std::string path = base::Format(base::RuntimeFormat(route.Target), target->ID);
        SCOPED_TRACE(caller->Username + " " + route.Method + " " + path + " (" + target->Username + ")");
        const auto w = As(*caller, route.Method, path);
        if (Manages(*caller, *target)) {
          EXPECT_EQ(w.Code(), route.Allowed) << w.Body();
        } else {
          EXPECT_TRUE(w.Code() == 403 || w.Code() == 404) << w.Code() << " " << w.Body();
          const std::string code = apitest::ErrorOf(w).Code;
          EXPECT_TRUE(code == "forbidden" || code == "not_found") << w.Body();
        }
      }
    }
  }
}

TEST_F(RolesTest, ListingsHoldTheItemsOfTheAccountsWithinReach) {
  for (const types::Account* a : {&c1a_, &c1b_, &c2_}) SeedItems(*a);
  struct Listing {
    std::string Target;
    std::string Suffix;  // what each account's item is named, after its user name
  };
  const std::vector<Listing> listings = {
      {"/api/domains", "-site.test\""},
      {"/api/dns/zones", "-site.test\""},
      {"/api/databases", "_shopdb\""},
      {"/api/mail/domains", "-mail.test\""},
  };
  const std::vector<const types::Account*> owners = {&c1a_, &c1b_, &c2_};
  for (const Listing& l : listings) {
    for (const types::Account* caller : {&admin_, &r1_, &c1a_, &r2_, &c2_}) {
      SCOPED_TRACE(caller->Username + " GET " + l.Target);
      const auto w = As(*caller, "GET", l.Target);
      ASSERT_EQ(w.Code(), 200) << w.Body();
      for (const types::Account* owner : owners) {
        const bool listed = w.Body().find("\"" + owner->Username + l.Suffix) != std::string::npos;
        EXPECT_EQ(listed, Manages(*caller, *owner)) << owner->Username << ": " << w.Body();
      }
    }
  }
  // A reseller narrowing a listing to another reseller's customer is refused, not shown empty.
  EXPECT_EQ(As(r1_, "GET", base::Format("/api/databases?account_id=%d", c2_.ID)).Code(), 403);
  EXPECT_EQ(As(r1_, "GET", base::Format("/api/domains?account_id=%d", c2_.ID)).Code(), 403);
  const auto narrowed = As(r1_, "GET", base::Format("/api/domains?account_id=%d", c1b_.ID));
  ASSERT_EQ(narrowed.Code(), 200) << narrowed.Body();
  EXPECT_NE(narrowed.Body().find("cody-site.test"), std::string::npos);
  EXPECT_EQ(narrowed.Body().find("carla-site.test"), std::string::npos);
}

TEST_F(RolesTest, AResellerCreatesForItsCustomersOnly) {
  const auto own =
      As(r1_, "POST", "/api/domains",
         base::Format(R"({"name":"carla-new.test","type":"primary","php_version":"8.2","account_id":%d})",
                      c1a_.ID));
  EXPECT_EQ(own.Code(), 202) << own.Body();
  const auto other =
      As(r1_, "POST", "/api/domains",
         base::Format(R"({"name":"dora-new.test","type":"primary","php_version":"8.2","account_id":%d})",
                      c2_.ID));
  EXPECT_EQ(other.Code(), 403) << other.Body();
  EXPECT_FALSE(domains().GetDomainByName(ctx_, "dora-new.test"));
}

// A reseller's own account is a panel login: nothing of it is on the host, and the routes that
// work inside a home say so in words instead of failing on the host.
TEST_F(RolesTest, APanelLoginHasNoHostingAndTheRoutesSaySo) {
  const std::vector<std::string> inside = {
      "/api/accounts/%d/files?path=.",       "/api/accounts/%d/terminal",
      "/api/accounts/%d/backups/overrides",  "/api/accounts/%d/malware/scans",
      "/api/accounts/%d/malware/quarantine",
  };
  for (const types::Account* login : {&r1_, &admin_}) {
    for (const std::string& tpl : inside) {
      const std::string path = base::Format(base::RuntimeFormat(tpl), login->ID);
      SCOPED_TRACE(login->Username + " GET " + path);
      const auto w = As(*login, "GET", path);
      EXPECT_EQ(w.Code(), 409) << w.Body();
      const auto err = apitest::ErrorOf(w);
      EXPECT_EQ(err.Code, "no_hosting");
      EXPECT_NE(err.Message.find("panel login without hosting"), std::string::npos) << err.Message;
    }
  }
  const auto site =
      As(r1_, "POST", "/api/domains",
         base::Format(R"({"name":"rita-own.test","type":"primary","php_version":"8.2","account_id":%d})",
                      r1_.ID));
  EXPECT_EQ(apitest::ErrorOf(site).Code, "no_hosting") << site.Body();
  // The package its own account is on reads, though it is a system package and not its own.
  const auto pkg = As(r1_, "GET", base::Format("/api/packages/%d", r1_.PackageID));
  EXPECT_EQ(pkg.Code(), 200) << pkg.Body();
}

}  // namespace
}  // namespace vestrion::api
