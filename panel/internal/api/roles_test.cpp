// Who reaches which account, over the whole route table: an administrator, two resellers with
// their customers, each customer on its own, and a reseller acting as its customer. Two rules
// decide: what lives inside an account (its sites, zones, mail, databases, files, keys,
// backups, scans, installs) is reached by an administrator and by the account itself only, so
// a reseller works there by acting as its customer; the accounts themselves and the few
// resources whose routes say so are reached by a reseller for every account below it too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api {
namespace {

enum class Rule {
  kOwnAccount,  // an administrator or the account itself
  kSubtree,     // and a reseller for the accounts below it
};

// A per-account route. Its target names the account's items by placeholder: {acc} the account,
// {domain}, {zone}, {db}, {mail_domain}, {mailbox} and {install} its items. Allowed is what a
// caller that reaches the account gets with no host behind the panel (the fake agent answers
// nothing), so that a refusal can never pass for a permitted answer.
struct AccountRoute {
  std::string Target;
  Rule Reach;
  int Allowed;
};

const std::vector<AccountRoute> kAccountRoutes = {
    {"/api/accounts/{acc}", Rule::kSubtree, 200},
    {"/api/accounts/{acc}/status", Rule::kSubtree, 200},
    {"/api/accounts/{acc}/php-extensions", Rule::kSubtree, 200},
    {"/api/accounts/{acc}/crons", Rule::kSubtree, 200},
    {"/api/accounts/{acc}/object-cache", Rule::kSubtree, 200},
    {"/api/metrics/accounts/{acc}", Rule::kSubtree, 200},
    {"/api/accounts/{acc}/files?path=.", Rule::kOwnAccount, 500},
    {"/api/accounts/{acc}/terminal", Rule::kOwnAccount, 503},
    {"/api/accounts/{acc}/ssh-keys", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/php-ini", Rule::kOwnAccount, 502},
    {"/api/accounts/{acc}/backups", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/backups/overrides", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/backups/restore-runs", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/malware/scans", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/malware/quarantine", Rule::kOwnAccount, 200},
    {"/api/accounts/{acc}/archives", Rule::kOwnAccount, 200},
    {"/api/dbusers?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/domains?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/databases?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/mail/domains?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/mailboxes?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/installer/installs?account_id={acc}", Rule::kOwnAccount, 200},
    {"/api/domains/{domain}", Rule::kOwnAccount, 200},
    {"/api/domains/{domain}/ssl", Rule::kOwnAccount, 200},
    {"/api/dns/zones/{zone}", Rule::kOwnAccount, 200},
    {"/api/dns/zones/{zone}/records", Rule::kOwnAccount, 200},
    {"/api/databases/{db}", Rule::kOwnAccount, 200},
    {"/api/databases/{db}/grants", Rule::kOwnAccount, 200},
    {"/api/mail/domains/{mail_domain}/aliases", Rule::kOwnAccount, 200},
    {"/api/mail/domains/{mail_domain}/spam", Rule::kOwnAccount, 200},
    {"/api/mailboxes/{mailbox}", Rule::kOwnAccount, 200},
    {"/api/installer/installs/{install}", Rule::kOwnAccount, 200},
};

// The ids of one account's items, each named after the account.
struct Items {
  int64_t Domain = 0, Zone = 0, DB = 0, MailDomain = 0, Mailbox = 0, Install = 0;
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
    for (const types::Account* a : {&admin_, &r1_, &c1a_, &c1b_, &r2_, &c2_}) {
      callers_.push_back({a->Username, *a, SessionFor(a->ID)});
    }
    // The reseller acting as its customer: the session's requests act as carla.
    const std::string acting = SessionFor(r1_.ID);
    Impersonate(acting, r1_.ID, c1a_.ID);
    callers_.push_back({"rita as carla", c1a_, acting});
    for (const types::Account* a : {&c1a_, &c1b_, &c2_}) items_[a->ID] = SeedItems(*a);
  }

  struct Caller {
    std::string Name;
    types::Account Effective;  // the account its requests act as
    std::string Token;
  };

  // Reaches is the rule written out for the test's accounts, judged by the effective account.
  static bool Reaches(const types::Account& effective, const types::Account& target, Rule rule) {
    if (effective.Role == types::kRoleAdmin || effective.ID == target.ID) return true;
    return rule == Rule::kSubtree && effective.Role == types::kRoleReseller &&
           target.ParentID == effective.ID;
  }

  std::string PathFor(const std::string& target, const types::Account& acc) {
    const Items& it = items_.at(acc.ID);
    std::string out = target;
    const std::vector<std::pair<std::string, int64_t>> values = {
        {"{acc}", acc.ID},        {"{domain}", it.Domain},          {"{zone}", it.Zone},
        {"{db}", it.DB},          {"{mail_domain}", it.MailDomain}, {"{mailbox}", it.Mailbox},
        {"{install}", it.Install}};
    for (const auto& [name, value] : values) {
      if (const size_t at = out.find(name); at != std::string::npos)
        out.replace(at, name.size(), std::to_string(value));
    }
    return out;
  }

  Items SeedItems(const types::Account& acc) {
    Items it;
    const std::string site = acc.Username + "-site.test";
    auto dom = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                             .Name = site,
                                                             .Type = types::kDomainTypePrimary,
                                                             .DocRoot = "public_html",
                                                             .PHPVersion = "8.2"});
    EXPECT_TRUE(dom) << dom.error().Message();
    it.Domain = dom.value_or(0);
    it.Zone = dns().CreateDNSZone(ctx_, it.Domain, site).value_or(0);
    it.DB =
        repos_->Databases.CreateMariaDBDatabase(ctx_, acc.ID, acc.Username + "_shopdb", "shopdb").value_or(0);
    it.MailDomain = repos_->Mail.CreateMailDomain(ctx_, acc.ID, acc.Username + "-mail.test").value_or(0);
    it.Mailbox = repos_->Mail.CreateMailbox(ctx_, acc.ID, it.MailDomain, "info", "x", 0).value_or(0);
    it.Install = repos_->ScriptInstalls
                     .CreateScriptInstall(ctx_, store::ScriptInstallInsert{.AccountID = acc.ID,
                                                                           .Kind = "wordpress",
                                                                           .InstallPath = "public_html"})
                     .value_or(0);
    for (const int64_t id : {it.Domain, it.Zone, it.DB, it.MailDomain, it.Mailbox, it.Install})
      EXPECT_GT(id, 0);
    return it;
  }

  const Caller& CallerNamed(const std::string& name) const {
    for (const Caller& c : callers_) {
      if (c.Name == name) return c;
    }
    ADD_FAILURE() << "no caller " << name;
    return callers_.front();
  }

  backupkey::Material key_;
  types::Account admin_, r1_, c1a_, c1b_, r2_, c2_;
  std::vector<Caller> callers_;
  std::map<int64_t, Items> items_;
};

TEST_F(RolesTest, EveryPerAccountRouteAppliesItsRule) {
  for (const AccountRoute& route : kAccountRoutes) {
    for (const Caller& caller : callers_) {
      for (const types::Account* target : {&c1a_, &c1b_, &c2_}) {
        const std::string path = PathFor(route.Target, *target);
        SCOPED_TRACE(caller.Name + " GET " + path + " (" + target->Username + ")");
        const auto w = Do("GET", path, caller.Token);
        if (Reaches(caller.Effective, *target, route.Reach)) {
          EXPECT_EQ(w.Code(), route.Allowed) << w.Body();
          continue;
        }
        EXPECT_TRUE(w.Code() == 403 || w.Code() == 404) << w.Code() << " " << w.Body();
        const std::string code = apitest::ErrorOf(w).Code;
        EXPECT_TRUE(code == "forbidden" || code == "not_found") << w.Body();
      }
    }
  }
}

TEST_F(RolesTest, ListingsHoldTheItemsOfTheAccountsTheirRuleReaches) {
  struct Listing {
    std::string Target;
    std::string Suffix;  // what each account's item is named, after its user name
    Rule Reach;
  };
  const std::vector<Listing> listings = {
      {"/api/accounts", "@example.test\"", Rule::kSubtree},
      {"/api/domains", "-site.test\"", Rule::kOwnAccount},
      {"/api/dns/zones", "-site.test\"", Rule::kOwnAccount},
      {"/api/databases", "_shopdb\"", Rule::kOwnAccount},
      {"/api/mail/domains", "-mail.test\"", Rule::kOwnAccount},
      {"/api/mailboxes", "-mail.test\"", Rule::kOwnAccount},
  };
  for (const Listing& l : listings) {
    for (const Caller& caller : callers_) {
      SCOPED_TRACE(caller.Name + " GET " + l.Target);
      const auto w = Do("GET", l.Target, caller.Token);
      ASSERT_EQ(w.Code(), 200) << w.Body();
      for (const types::Account* owner : {&c1a_, &c1b_, &c2_}) {
        const bool listed = w.Body().find(owner->Username + l.Suffix) != std::string::npos;
        EXPECT_EQ(listed, Reaches(caller.Effective, *owner, l.Reach)) << owner->Username << ": " << w.Body();
      }
    }
  }
  // A reseller narrowing a listing to its customer is refused, not shown empty; acting as the
  // customer, it reads the customer's.
  const std::string rita = CallerNamed("rita").Token;
  EXPECT_EQ(Do("GET", base::Format("/api/databases?account_id=%d", c1a_.ID), rita).Code(), 403);
  EXPECT_EQ(Do("GET", base::Format("/api/domains?account_id=%d", c1b_.ID), rita).Code(), 403);
  const auto acting =
      Do("GET", base::Format("/api/domains?account_id=%d", c1a_.ID), CallerNamed("rita as carla").Token);
  ASSERT_EQ(acting.Code(), 200) << acting.Body();
  EXPECT_NE(acting.Body().find("carla-site.test"), std::string::npos);
}

// A reseller makes nothing inside its customer's account directly: each create is refused and
// leaves nothing behind. Once it acts as the customer (the impersonation the accounts page
// starts), the same requests succeed, the impersonation is on record, and every audit entry
// names the reseller as actor and the customer in its detail.
TEST_F(RolesTest, AResellerWorksInsideItsCustomersAccountByActingAsIt) {
  agent_->Reply("CreateMailbox",
                rpc::CreateMailboxResp{.MaildirPath = "/home/u1/Maildir/carla-mail.test/sales"});
  agent_->Reply("SetAuthorizedKeys", rpc::SetAuthorizedKeysResp{.Bytes = 1});
  struct Create {
    std::string Name;
    std::string Target;
    std::string Body;
    int Refused;         // the direct request's answer
    int Done;            // acting as the customer
    std::string Action;  // its audit entry
  };
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi carla@laptop";
  const std::vector<Create> creates = {
      {"a domain", "/api/domains",
       base::Format(R"({"name":"carla-shop.test","type":"addon","php_version":"8.2","account_id":%d})",
                    c1a_.ID),
       403, 202, "domain.create"},
      {"a mailbox", "/api/mailboxes",
       base::Format(R"({"domain_id":%d,"local_part":"sales","password":"sales-pass-1"})",
                    items_.at(c1a_.ID).MailDomain),
       403, 201, "mail.mailbox_create"},
      {"a database", "/api/databases", base::Format(R"({"account_id":%d,"short_name":"blog"})", c1a_.ID), 403,
       202, "db.create"},
      {"an SSH key", base::Format("/api/accounts/%d/ssh-keys", c1a_.ID),
       R"({"label":"laptop","public_key":")" + key + R"("})", 404, 201, "ssh_key.create"},
  };
  const std::string rita = SessionFor(r1_.ID);
  for (const Create& c : creates) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", c.Target, rita, c.Body);
    EXPECT_EQ(w.Code(), c.Refused) << w.Body();
  }
  EXPECT_FALSE(domains().GetDomainByName(ctx_, "carla-shop.test"));
  EXPECT_EQ(repos_->Mail.ListMailboxes(ctx_, c1a_.ID).value().size(), 1U) << "the seeded box alone";
  EXPECT_EQ(repos_->Databases.ListMariaDBDatabases(ctx_, c1a_.ID).value().size(), 1U);
  EXPECT_TRUE(repos_->AccountSettings.ListSSHKeys(ctx_, c1a_.ID).value().empty());
  EXPECT_TRUE(agent_->Requests("CreateMailbox").empty());

  const auto started =
      Do("POST", "/api/impersonate/start", rita,
         base::Format(R"({"target_account_id":%d,"reason":"from the account page"})", c1a_.ID));
  ASSERT_EQ(started.Code(), 200) << started.Body();
  for (const Create& c : creates) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", c.Target, rita, c.Body);
    EXPECT_EQ(w.Code(), c.Done) << w.Body();
    const auto entries = hierarchy().ListAudit(ctx_, std::nullopt, c.Action, "", 10, 0).value();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].ActorAccountID, r1_.ID);
    EXPECT_NE(entries[0].Detail.find("as account:" + std::to_string(c1a_.ID)), std::string::npos)
        << entries[0].Detail;
  }
  EXPECT_TRUE(domains().GetDomainByName(ctx_, "carla-shop.test"));
  EXPECT_EQ(repos_->Mail.ListMailboxes(ctx_, c1a_.ID).value().size(), 2U);
  EXPECT_EQ(repos_->AccountSettings.ListSSHKeys(ctx_, c1a_.ID).value().size(), 1U);
  const auto history = hierarchy().ListImpersonations(ctx_, r1_.ID, c1a_.ID, 10).value();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].Reason, "from the account page") << "the newest";

  // Acting as one customer reaches that customer only, not its reseller's other customers.
  const auto other =
      Do("POST", "/api/domains", rita,
         base::Format(R"({"name":"cody-shop.test","type":"addon","php_version":"8.2","account_id":%d})",
                      c1b_.ID));
  EXPECT_EQ(other.Code(), 403) << other.Body();
}

// The administrator keeps its reach: it reads and changes what is inside any account
// directly, and makes things there while acting as the account.
TEST_F(RolesTest, AnAdministratorReachesEveryAccountAndMakesThingsByActingAsIt) {
  agent_->Reply("DeleteMailbox", rpc::DeleteMailboxResp{});
  const std::string root = SessionFor(admin_.ID);
  const Items& carla = items_.at(c1a_.ID);
  EXPECT_EQ(Do("GET", base::Format("/api/domains/%d", carla.Domain), root).Code(), 200);
  const auto removed = Do("DELETE", base::Format("/api/mailboxes/%d", carla.Mailbox), root);
  EXPECT_EQ(removed.Code(), 204) << removed.Body();
  const std::string body = base::Format(
      R"({"name":"carla-admin.test","type":"addon","php_version":"8.2","account_id":%d})", c1a_.ID);
  EXPECT_EQ(apitest::ErrorOf(Do("POST", "/api/domains", root, body)).Code,
            "admin_cannot_create_tenant_resource");
  Impersonate(root, admin_.ID, c1a_.ID);
  EXPECT_EQ(Do("POST", "/api/domains", root, body).Code(), 202);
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
    const std::string token = SessionFor(login->ID);
    for (const std::string& tpl : inside) {
      const std::string path = base::Format(base::RuntimeFormat(tpl), login->ID);
      SCOPED_TRACE(login->Username + " GET " + path);
      const auto w = Do("GET", path, token);
      EXPECT_EQ(w.Code(), 409) << w.Body();
      const auto err = apitest::ErrorOf(w);
      EXPECT_EQ(err.Code, "no_hosting");
      EXPECT_NE(err.Message.find("panel login without hosting"), std::string::npos) << err.Message;
    }
  }
  const std::string rita = SessionFor(r1_.ID);
  const auto site =
      Do("POST", "/api/domains", rita,
         base::Format(R"({"name":"rita-own.test","type":"primary","php_version":"8.2","account_id":%d})",
                      r1_.ID));
  EXPECT_EQ(apitest::ErrorOf(site).Code, "no_hosting") << site.Body();
  // The package its own account is on reads, though it is a system package and not its own.
  const auto pkg = Do("GET", base::Format("/api/packages/%d", r1_.PackageID), rita);
  EXPECT_EQ(pkg.Code(), 200) << pkg.Body();
}

}  // namespace
}  // namespace vestrion::api
