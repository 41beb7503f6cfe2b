/*
 * Exercises the domain routes of the panel's API over a test store: who may read, create and
 * delete domains, which names and versions are refused, and which rows and jobs an accepted
 * request leaves behind. Most tests share one path: the fixture makes accounts and sessions, a
 * request goes through the routes, and the test then reads the store, the job queue, the audit log
 * and the captured log lines. The fixture puts a counting waker where the job worker would be, so
 * queued jobs stay put until a test claims them itself. One test runs a real worker against a fake
 * agent, and a few others use that agent only to answer which PHP versions the host has. Accounts
 * share one package, so limits set for one test account hold for its others too, and settings such
 * as DNS have to be in place before the requests that depend on them.
 */
#include "panel/internal/store/domains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::domains {

// The DNS group's builders of zones, records and their jobs.

namespace {

using apitest::ErrorOf;

// Stands in for the job worker in the fixture: it counts wake-ups and runs nothing, so a job that
// a handler queues is still pending when the test looks at it. Tests compare the count before and
// after a request and ask only that it grew, which leaves a handler free to wake more than once.
class CountingWaker final : public jobs::Waker {
 public:
  void Wake() override { ++Wakes; }
  std::atomic<int> Wakes{0};
};

// The shape shared by the payloads of domain.create and domain.delete jobs. Req stays undecoded
// JSON because its type depends on the job's kind; ReqOf decodes it in a second step, and one test
// compares its raw text to see which fields were left out.
struct DomainPayload {
  int64_t DomainID = 0;
  base::json::RawJson Req;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &DomainPayload::DomainID),
                              Field("req", &DomainPayload::Req));
  }
};

// The same two-step shape for dns.zone_create and dns.zone_delete jobs, with the zone's id in
// place of the domain's. The tests decode Req as the creation or the deletion request according to
// the job's kind.
struct ZonePayload {
  int64_t ZoneID = 0;
  base::json::RawJson Req;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone_id", &ZonePayload::ZoneID), Field("req", &ZonePayload::Req));
  }
};

// Builds the JSON body of a creation request. Body("a.test", "addon", 7) gives
// {"name":"a.test","type":"addon","account_id":7,"php_version":"8.3"}. The parent and the document
// root are written only when given, so leaving them out tests an absent field and not an empty
// one. Name, type, account and PHP version are written in each case, which is why the tests for a
// missing one of these spell out their JSON by hand.
std::string Body(std::string_view name, std::string_view type, int64_t account,
                 std::optional<int64_t> parent = std::nullopt, std::string_view doc_root = "",
                 std::string_view php = "8.3") {
  // The format leaves the object open: the optional fields each start with their own comma, and
  // the closing brace is added at the return.
  std::string body =
      base::Format(R"({"name":%q,"type":%q,"account_id":%d,"php_version":%q)", name, type, account, php);
  if (parent) body += base::Format(R"(,"parent_id":%d)", *parent);
  if (!doc_root.empty()) body += base::Format(R"(,"doc_root":%q)", doc_root);
  return body + "}";
}

std::string Path(int64_t id) {
  return "/api/domains/" + std::to_string(id);
}

// An administrator, a reseller with a customer, and a user outside any reseller; every
// account shares the fixture's package, whose limits the tests set.
class DomainsTest : public apitest::APITest {
 protected:
  // The base class goes first because the lines after it change the dependencies it provides. The
  // reseller must exist before alice, whose account takes the reseller's id as parent; bob is made
  // without one. Sessions come last since they need the account ids.
  void SetUp() override {
    APITest::SetUp();
    deps_->Worker = &waker_;
    deps_->Log = base::Logger(log_);
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    alice_ = MakeAccount("alice", types::kRoleUser, res_.ID);
    bob_ = MakeAccount("bob");
    admin_token_ = SessionFor(admin_.ID);
    res_token_ = SessionFor(res_.ID);
    alice_token_ = SessionFor(alice_.ID);
    bob_token_ = SessionFor(bob_.ID);
  }

  // Starts from default limits and replaces the package's whole set, so a limit not named here
  // falls back to its default instead of keeping an earlier value. For the three domain counts 0
  // means no limit, as the "no addon limit" case shows. The package is shared, so the change
  // reaches all the fixture's accounts at once.
  void SetLimits(int64_t addon, int64_t sub, int64_t parked, int64_t warm = 0) {
    types::Limits l;
    l.MaxAddonDomains = addon;
    l.MaxSubdomains = sub;
    l.MaxParkedDomains = parked;
    l.FPMWarmWorkers = warm;
    ASSERT_TRUE(Packages().UpdatePackage(ctx_, package_id_, "basic", l));
  }

  // Gives automatic DNS what it needs, a server IP and name servers. Tests that skip this get
  // domains without a zone and without record jobs, so their job counts are smaller. The IP is the
  // content expected later in the A records the panel makes.
  void ConfigureDNS() {
    ASSERT_TRUE(
        dns().SetDNSSettings(ctx_, store::DNSSettings{.ServerIP = "192.0.2.10",
                                                      .Nameservers = {"ns1.host.test", "ns2.host.test"},
                                                      .SOAEmail = "hostmaster@host.test"}));
  }

  // Seed stores a domain as the handlers would leave it.
  int64_t Seed(const types::Account& acc, const std::string& name, const types::DomainType& type,
               std::optional<int64_t> parent = std::nullopt, const std::string& php = "8.3",
               const types::DomainState& state = types::kDomainStateActive) {
    // Writes straight to the store, past the routes: no limit or name rule is applied, no job is
    // queued and no zone is made, even when DNS is configured. That lets tests set up what a
    // request could not, such as more addon domains than the package allows. The state is set in a
    // second write after the row exists. The document root is the bare home, so tests of document
    // roots create their domains through the route instead.
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                            .Name = name,
                                                            .Type = type,
                                                            .ParentID = parent,
                                                            .DocRoot = "/home/u" + std::to_string(acc.UID),
                                                            .PHPVersion = php});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(domains().SetDomainState(ctx_, *id, state));
    return id.value_or(0);
  }

  // Create posts a domain as the account; the answer must be 202.
  CreateDomainResponse Create(const std::string& token, const std::string& body) {
    // The status is checked with EXPECT because a function that returns a value cannot use ASSERT.
    // An answer that does not decode yields an empty response, and the test goes on to fail at its
    // own checks of the ids.
    const auto w = Do("POST", "/api/domains", token, body);
    EXPECT_EQ(w.Code(), 202) << w.Body();
    return base::json::Unmarshal<CreateDomainResponse>(w.Body()).value_or(CreateDomainResponse{});
  }

  // JobsOf lists the account's jobs, oldest first.
  std::vector<store::Job> JobsOf(int64_t account_id) {
    // The reversal puts jobs in the order they were queued. Tests rely on that: they take the size
    // before a request, and the element at that index afterwards is the first job the request
    // added. The listing stops at 500 jobs, far above what a test here queues.
    auto listed = jobs().ListJobs(ctx_, {}, account_id, 500).value();
    std::reverse(listed.begin(), listed.end());
    return listed;
  }
  std::vector<std::string> KindsOf(int64_t account_id) {
    std::vector<std::string> kinds;
    for (const store::Job& j : JobsOf(account_id)) kinds.push_back(j.Kind);
    return kinds;
  }
  // Gives "action target" strings, such as "domain.create domain:12", oldest first, so back() is
  // the latest entry. The list is not filtered by account and holds the entries of all of them.
  std::vector<std::string> AuditActions() {
    auto entries = hierarchy().ListAudit(ctx_, std::nullopt, "", "", 500, 0).value();
    std::vector<std::string> actions;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      actions.push_back(it->Action + " " + it->Target);
    return actions;
  }
  // Looks for the message as it stands in the JSON log line, quotes included. The closing quote
  // makes it a match of the whole message: a mere beginning of a longer message is not found.
  bool Logged(std::string_view msg) {
    const auto lines = log_->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(base::Format("\"msg\":%q", msg)) != std::string::npos;
    });
  }

  // Claim takes the default lane's next job as a worker loop would; 0 when none may run.
  int64_t Claim() {
    const base::Time now = base::Time::Now();
    // A claimed job counts as running until the test completes it, so several claims in a row
    // without a completion act like several busy workers. Tests use this to see which jobs have to
    // wait for others. A failed claim also gives 0, the same as an empty lane.
    auto job = jobs().ClaimNextJobInLane(ctx_, "default", "w1", 0, now.Add(std::chrono::minutes(5)), now);
    return job ? job->ID : 0;
  }
  // Drain runs every job that may run, in the order the claim gives them.
  void Drain() {
    // Each job is completed before the next claim, which frees the jobs that were waiting behind
    // it; claiming all first would stop at the first one that has to wait. No agent is called: the
    // result is a bare "{}".
    for (int64_t id = Claim(); id != 0; id = Claim()) ASSERT_TRUE(jobs().CompleteJob(ctx_, id, "{}"));
  }

  template <typename Req>
  static Req ReqOf(const store::Job& job) {
    // Decodes twice: first the envelope with the domain's id, then the raw request inside it as
    // the type the caller names. The caller has to pick the type that belongs to the job's kind,
    // since nothing here checks the kind.
    auto payload = base::json::Unmarshal<DomainPayload>(job.Payload).value();
    return base::json::Unmarshal<Req>(payload.Req.Text).value();
  }

  CountingWaker waker_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  types::Account admin_, res_, alice_, bob_;
  std::string admin_token_, res_token_, alice_token_, bob_token_;
};

// Another account's domain answers exactly like one that does not exist, 404 "domain not found",
// both for reading and for deleting. Creating for an account one may not act for answers 403
// instead. A reseller gets at its customer's domain only through a session that impersonates the
// customer; its plain session sees the same 404 as a stranger.
TEST_F(DomainsTest, WhoReachesWhichDomain) {
  const int64_t alice_dom = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  const int64_t bob_dom = Seed(bob_, "bob.test", types::kDomainTypePrimary);
  // A second session for the reseller, so that impersonation is tied to this token alone and
  // res_token_ stays a plain reseller session for the other cases.
  const std::string res_as_alice = SessionFor(res_.ID);
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  struct Case {
    std::string Name;
    std::string Token;
    std::string Method;
    std::string Target;
    std::string Body;
    int Status;
    std::string Code;  // checked when not empty
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"no session", "", "GET", "/api/domains", "", 401, "", ""},
      {"owner reads", alice_token_, "GET", Path(alice_dom), "", 200, "", ""},
      {"admin reads any", admin_token_, "GET", Path(bob_dom), "", 200, "", ""},
      {"other user reads", bob_token_, "GET", Path(alice_dom), "", 404, "not_found", "domain not found"},
      {"reseller reads its customer's", res_token_, "GET", Path(alice_dom), "", 404, "not_found",
       "domain not found"},
      {"reseller acting as its customer reads", res_as_alice, "GET", Path(alice_dom), "", 200, "", ""},
      {"reseller reads another's customer's", res_token_, "GET", Path(bob_dom), "", 404, "not_found",
       "domain not found"},
      {"missing", admin_token_, "GET", Path(99999), "", 404, "not_found", "domain not found"},
      {"id not a number", alice_token_, "GET", "/api/domains/x", "", 400, "bad_request",
       "id must be an integer"},
      {"admin creates without impersonating", admin_token_, "POST", "/api/domains",
       Body("admin.test", "primary", alice_.ID), 403, "admin_cannot_create_tenant_resource",
       "admins cannot create tenant resources directly; impersonate a user account to do this"},
      {"user creates for another", bob_token_, "POST", "/api/domains", Body("x.test", "primary", alice_.ID),
       403, "forbidden", "you do not have access to this resource"},
      {"reseller creates for its customer", res_token_, "POST", "/api/domains",
       Body("x.test", "primary", alice_.ID), 403, "forbidden", "you do not have access to this resource"},
      {"reseller creates for another's customer", res_token_, "POST", "/api/domains",
       Body("x.test", "primary", bob_.ID), 403, "forbidden", "you do not have access to this resource"},
      {"bad body", alice_token_, "POST", "/api/domains", "{", 400, "bad_request", "invalid json body"},
      {"other user deletes", bob_token_, "DELETE", Path(alice_dom), "", 404, "not_found", "domain not found"},
      {"reseller deletes its customer's", res_token_, "DELETE", Path(alice_dom), "", 404, "not_found",
       "domain not found"},
      {"reseller deletes another's customer's", res_token_, "DELETE", Path(bob_dom), "", 404, "not_found",
       "domain not found"},
      {"delete missing", alice_token_, "DELETE", Path(99999), "", 404, "not_found", "domain not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do(c.Method, c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    if (!c.Code.empty()) {
      EXPECT_EQ(ErrorOf(w).Code, c.Code);
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }
  // The table held several refused deletes of this domain, so its state shows whether any of them
  // got as far as marking the row.
  EXPECT_EQ(domains().GetDomain(ctx_, alice_dom)->State, types::kDomainStateActive)
      << "refused deletes change nothing";
  EXPECT_TRUE(JobsOf(alice_.ID).empty());
}

// The listing follows the account a session acts for: an administrator's plain session sees all
// domains, any other sees its own account's. The seeds are stored in alphabetical order, so the
// expected list would fit an order by id as well as one by name.
TEST_F(DomainsTest, ListShowsOnlyTheEffectiveAccountsDomains) {
  Seed(alice_, "alice.test", types::kDomainTypePrimary);
  Seed(bob_, "bob.test", types::kDomainTypePrimary);
  Seed(res_, "res.test", types::kDomainTypePrimary);
  const auto names = [&](const std::string& token) {
    const auto w = Do("GET", "/api/domains", token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> out;
    const auto listed = base::json::Unmarshal<std::vector<types::Domain>>(w.Body()).value();
    for (const auto& d : listed) out.push_back(d.Name);
    return out;
  };
  EXPECT_EQ(names(admin_token_), (std::vector<std::string>{"alice.test", "bob.test", "res.test"}));
  EXPECT_EQ(names(alice_token_), (std::vector<std::string>{"alice.test"}));
  EXPECT_EQ(names(res_token_), (std::vector<std::string>{"res.test"})) << "not its customers'";
  const std::string res_as_alice = SessionFor(res_.ID);
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  EXPECT_EQ(names(res_as_alice), (std::vector<std::string>{"alice.test"})) << "acting as its customer";
  const std::string carol = SessionFor(MakeAccount("carol").ID);
  // An account without domains gets an empty JSON array and not null, so a client can loop over
  // the answer without a special case. The final newline is part of the body.
  EXPECT_EQ(Do("GET", "/api/domains", carol).Body(), "[]\n");

  // An administrator impersonating acts as the account.
  Impersonate(admin_token_, admin_.ID, bob_.ID);
  EXPECT_EQ(names(admin_token_), (std::vector<std::string>{"bob.test"}));
  // The same administrator session is refused such a request while it impersonates nobody, as the
  // access table shows; acting as bob it may create for bob.
  EXPECT_EQ(Do("POST", "/api/domains", admin_token_, Body("bob2.test", "addon", bob_.ID)).Code(), 202);
}

// Each body has one thing wrong and is otherwise acceptable, so the code and message tell which
// check refused it. All of them are sent by alice for her own account, which keeps permission out
// of the picture. Malformed input gives 400, while a name already in the store gives 409 whether
// alice or another account holds it.
TEST_F(DomainsTest, CreateRefusesBadRequests) {
  const int64_t bob_dom = Seed(bob_, "bob.test", types::kDomainTypePrimary);
  const int64_t parent = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  struct Case {
    std::string Name;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // The cases without a name, type or PHP version are written as raw JSON because the body helper
  // writes all three. A missing type or version gets the same answer as an unknown one, with the
  // list of accepted values in the message.
  const std::vector<Case> cases = {
      {"upper case", Body("Example.com", "primary", alice_.ID), 400, "bad_domain_name",
       "domain name \"Example.com\" must be lowercase"},
      {"no name",
       R"({"type":"primary","account_id":)" + std::to_string(alice_.ID) + R"(,"php_version":"8.3"})", 400,
       "bad_domain_name", "domain name is required"},
      {"not a host name", Body("exa_mple.com", "primary", alice_.ID), 400, "bad_domain_name",
       "domain name \"exa_mple.com\" is not a valid hostname"},
      {"no type",
       R"({"name":"a.test","account_id":)" + std::to_string(alice_.ID) + R"(,"php_version":"8.3"})", 400,
       "bad_type", "type must be one of: primary, addon, subdomain, parked"},
      {"unknown type", Body("a.test", "mirror", alice_.ID), 400, "bad_type",
       "type must be one of: primary, addon, subdomain, parked"},
      {"no php version",
       R"({"name":"a.test","type":"primary","account_id":)" + std::to_string(alice_.ID) + "}", 400,
       "bad_php_version", "unsupported php_version; supported: 8.1, 8.2, 8.3, 8.4"},
      {"old php version", Body("a.test", "primary", alice_.ID, std::nullopt, "", "7.4"), 400,
       "bad_php_version", "unsupported php_version; supported: 8.1, 8.2, 8.3, 8.4"},
      {"subdomain without parent", Body("blog.alice.test", "subdomain", alice_.ID), 400, "bad_request",
       "parent_id is required for subdomain/parked domains"},
      {"parked without parent", Body("alice.info", "parked", alice_.ID), 400, "bad_request",
       "parent_id is required for subdomain/parked domains"},
      {"missing parent", Body("blog.alice.test", "subdomain", alice_.ID, 99999), 400, "bad_parent",
       "parent domain not found"},
      {"another account's parent", Body("blog.bob.test", "subdomain", alice_.ID, bob_dom), 400, "bad_parent",
       "parent domain belongs to a different account"},
      {"parked under another account's", Body("bob.info", "parked", alice_.ID, bob_dom), 400, "bad_parent",
       "parent domain belongs to a different account"},
      {"absolute doc root", Body("a.test", "addon", alice_.ID, std::nullopt, "/etc"), 400, "bad_doc_root",
       "path must be relative to the account home (no leading '/')"},
      {"doc root out of the home", Body("blog.alice.test", "subdomain", alice_.ID, parent, "../bob"), 400,
       "bad_doc_root", "path must be relative and free of '.'/'..' segments"},
      {"doc root not canonical", Body("a.test", "primary", alice_.ID, std::nullopt, "a/../b"), 400,
       "bad_doc_root", "path must be canonical (no '.', '..', or double slashes)"},
      {"name held by another account", Body("bob.test", "addon", alice_.ID), 409, "domain_exists",
       "domain already exists"},
      {"name held by the account", Body("alice.test", "addon", alice_.ID), 409, "domain_exists",
       "domain already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", "/api/domains", alice_token_, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code);
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
  }
  // The one domain left is the seeded alice.test, which some of the cases use as a parent.
  EXPECT_EQ(domains().ListDomains(ctx_, alice_.ID, "")->size(), 1U) << "nothing refused was stored";
  EXPECT_TRUE(JobsOf(alice_.ID).empty());
}

// Stored counts a refused request must leave as they were: domains, zones, records, jobs,
// audit entries.
std::string StoredCounts(store::Store& st) {
  // One query joins the five counts into a line such as "3 domains, 0 zones, 0 records, 0 jobs, 0
  // audit", so a failed comparison prints which table changed. The counts cover whole tables, not
  // one account. The adjacent string literals are glued together before SQLite reads them, and one
  // SQL string opens in one literal and closes in the next, so the pieces cannot be reordered or
  // dropped singly.
  auto counts = st.DB().QueryRow(
      base::Context(),
      [](const store::sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT (SELECT count(*) FROM domains) || ' domains, ' || (SELECT count(*) FROM dns_zones) || ' zones, "
      "' "
      "|| (SELECT count(*) FROM dns_records) || ' records, ' || (SELECT count(*) FROM jobs) || ' jobs, ' || "
      "(SELECT count(*) FROM audit_log) || ' audit'");
  EXPECT_TRUE(counts) << counts.error().Message();
  return counts.value_or("");
}

// No account gets a name at or below another account's domain, nor one above it, whoever
// asks and whatever the type; the request is refused before anything is stored. An account's
// own names stay free.
TEST_F(DomainsTest, NamesOfAnotherAccountsDomainsAreTaken) {
  ConfigureDNS();
  // No limits are set, so a refusal in this test can come only from the name rules. DNS is
  // configured so that a creation let through by mistake would also show up as new zones and
  // records in the counts.
  SetLimits(0, 0, 0);
  const int64_t alice_dom = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  const int64_t bob_dom = Seed(bob_, "bob.test", types::kDomainTypePrimary);
  Seed(bob_, "shop.example.test", types::kDomainTypeAddon);
  Seed(bob_, "old.test", types::kDomainTypeAddon, std::nullopt, "8.3", types::kDomainStateDeleting);
  // The reseller's own login has no sites; its second customer has.
  const types::Account dave = MakeAccount("dave", types::kRoleUser, res_.ID);
  // The domain carries the reseller's login name but belongs to dave, the second customer. It
  // serves to show that two customers of one reseller are kept apart like any other two accounts.
  const int64_t dave_dom = Seed(dave, "res.test", types::kDomainTypePrimary);
  const std::string admin_as_alice = SessionFor(admin_.ID);
  Impersonate(admin_as_alice, admin_.ID, alice_.ID);
  const std::string res_as_alice = SessionFor(res_.ID);
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  const std::string res_as_dave = SessionFor(res_.ID);
  Impersonate(res_as_dave, res_.ID, dave.ID);

  struct Case {
    std::string Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // Builds the expected message for a name below a foreign domain. It names the domain that is in
  // the way, which is the nearest stored one and not simply the part after the first dot: for
  // a.b.shop.example.test that is shop.example.test.
  const auto within = [](std::string_view name, std::string_view other) {
    return base::Format("%s lies within %s, a domain of another account", name, other);
  };
  // The rule goes by the name alone. A subdomain or parked domain whose parent_id is the account's
  // own domain is still refused when its name lies under someone else's, and impersonating as
  // administrator or reseller changes nothing. An exact match is answered with domain_exists, and
  // a badly written name is refused with 400 before any comparison, so the upper-case and
  // final-dot forms do not slip past it.
  const std::vector<Case> refused = {
      {"primary under another's domain", alice_token_, Body("www.bob.test", "primary", alice_.ID), 409,
       "domain_taken", within("www.bob.test", "bob.test")},
      {"addon under another's domain", alice_token_, Body("mail.bob.test", "addon", alice_.ID), 409,
       "domain_taken", within("mail.bob.test", "bob.test")},
      {"deep below another's domain", alice_token_, Body("a.b.shop.example.test", "addon", alice_.ID), 409,
       "domain_taken", within("a.b.shop.example.test", "shop.example.test")},
      {"own subdomain named under another's domain", alice_token_,
       Body("shop.bob.test", "subdomain", alice_.ID, alice_dom), 409, "domain_taken",
       within("shop.bob.test", "bob.test")},
      {"own parked domain named under another's domain", alice_token_,
       Body("x.bob.test", "parked", alice_.ID, alice_dom), 409, "domain_taken",
       within("x.bob.test", "bob.test")},
      {"a parent name above another's domain", alice_token_, Body("example.test", "addon", alice_.ID), 409,
       "domain_taken", "example.test would hold shop.example.test, a domain of another account"},
      {"under a domain whose deletion is pending", alice_token_, Body("www.old.test", "addon", alice_.ID),
       409, "domain_taken", within("www.old.test", "old.test")},
      {"the same name", alice_token_, Body("bob.test", "primary", alice_.ID), 409, "domain_exists",
       "domain already exists"},
      {"upper-case variant", alice_token_, Body("WWW.Bob.test", "primary", alice_.ID), 400, "bad_domain_name",
       R"(domain name "WWW.Bob.test" must be lowercase)"},
      {"final-dot variant", alice_token_, Body("www.bob.test.", "primary", alice_.ID), 400, "bad_domain_name",
       R"(domain name "www.bob.test." is not a valid hostname)"},
      {"administrator impersonating", admin_as_alice, Body("www.bob.test", "primary", alice_.ID), 409,
       "domain_taken", within("www.bob.test", "bob.test")},
      {"reseller, acting for one customer, under another customer's domain", res_as_dave,
       Body("shop.alice.test", "addon", dave.ID), 409, "domain_taken",
       within("shop.alice.test", "alice.test")},
      {"customer under the domain of its reseller's other customer", res_as_alice,
       Body("alice.res.test", "addon", alice_.ID), 409, "domain_taken", within("alice.res.test", "res.test")},
      {"one customer's subdomain named under another customer's domain", res_as_dave,
       Body("blog.alice.test", "subdomain", dave.ID, dave_dom), 409, "domain_taken",
       within("blog.alice.test", "alice.test")},
  };
  // The counts are taken anew before each request, so a case that stored something is named by its
  // own trace and does not make the later cases fail with it.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Name);
    const std::string before = StoredCounts(store());
    const auto w = Do("POST", "/api/domains", c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code);
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
    EXPECT_EQ(StoredCounts(store()), before) << "nothing is stored";
  }

  // An administrator's API key creates for any account, and is refused alike.
  auto key = sessions().CreateAPIKey(ctx_, admin_.ID, "bot");
  ASSERT_TRUE(key) << key.error().Message();
  const std::string before = StoredCounts(store());
  // This route takes the account from the path, and the body carries just a name. It is called
  // with a bearer key in place of a session token, to show that the name rule also holds where an
  // administrator needs no impersonation.
  auto r = httpserver::NewTestRequest("POST", "/api/v1/accounts/" + std::to_string(alice_.ID) + "/domains",
                                      WithBearer(key->Text, R"({"name":"shop.bob.test"})"));
  httpserver::ResponseRecorder w;
  handler_(w, r);
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "domain_taken");
  EXPECT_EQ(StoredCounts(store()), before);
  EXPECT_EQ(domains().ListDomains(ctx_, alice_.ID, "")->size(), 1U);

  // Own names at every depth, as any type, and names that only share letters with another's.
  Create(bob_token_, Body("www.bob.test", "primary", bob_.ID));
  // The accepted names are the counterpart to the refusals. bob gets example.test, refused to
  // alice above, because the shop.example.test below it is his own. A subdomain need not even lie
  // under its parent: deep.shop.example.test hangs on bob.test. notbob.test ends in the letters of
  // bob.test and bob.test.example begins with them, yet neither lies below or above it, since
  // names are compared by whole labels.
  Create(bob_token_, Body("example.test", "addon", bob_.ID));
  Create(bob_token_, Body("deep.shop.example.test", "subdomain", bob_.ID, bob_dom));
  Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, alice_dom));
  Create(alice_token_, Body("alice-blog.test", "subdomain", alice_.ID, alice_dom));
  Create(alice_token_, Body("notbob.test", "addon", alice_.ID));
  Create(alice_token_, Body("bob.test.example", "addon", alice_.ID));
  EXPECT_NE(domains().GetDomainByName(ctx_, "www.bob.test").value_or(types::Domain{}).AccountID, alice_.ID);
}

// Calls the creation core directly, without a session or a route, so the checks of the account
// itself are seen apart from those of the caller's rights.
TEST_F(DomainsTest, CreateCoreRefusesAccountsThatCannotHoldDomains) {
  const DomainRoutes routes{.Accounts = accounts(),
                            .Packages = packages(),
                            .Domains = domains(),
                            .DNS = dns(),
                            .AccountSettings = account_settings(),
                            .Security = security(),
                            .Certificates = certificates(),
                            .Work = work(),
                            .Jobs = jobs(),
                            .Audit = settings(),
                            .PlatformNames = dns::PlatformNamesOf(*deps_)};
  // Failed and deleting are states of the account, while suspension is a flag beside the state.
  // That is why the suspended account still counts as active and may get a new domain, and the
  // other two may not.
  const types::Account failed = MakeAccount("failed");
  ASSERT_TRUE(accounts().SetAccountState(ctx_, failed.ID, types::kAccountStateFailed));
  const types::Account deleting = MakeAccount("deleting");
  ASSERT_TRUE(accounts().SetAccountState(ctx_, deleting.ID, types::kAccountStateDeleting));
  const types::Account suspended = MakeAccount("suspended");
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, suspended.ID, true));
  struct Case {
    std::string Name;
    int64_t Account;
    int Status;
    std::string Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"missing account", 99999, 400, "bad_account", "account not found"},
      {"failed account", failed.ID, 400, "account_not_active", "account is not active"},
      {"deleting account", deleting.ID, 400, "account_not_active", "account is not active"},
      {"suspended but active account", suspended.ID, 202, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = httpserver::NewTestRequest("POST", "/api/domains");
    // The domain's name is the first word of the case's name plus ".test", so "failed account"
    // asks for failed.test. This gives each case a name of its own.
    auto got = CreateDomainCore(routes, r,
                                CreateDomainBody{.Name = c.Name.substr(0, c.Name.find(' ')) + ".test",
                                                 .Type = types::kDomainTypePrimary,
                                                 .AccountID = c.Account,
                                                 .PHPVersion = "8.2"});
    // The accepted case ends with continue because the lines below read the error, which a
    // successful result does not hold.
    if (c.Status == 202) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Status(), 202);
      // The new site of a suspended account is put up suspended, not reachable.
      const auto queued = KindsOf(c.Account);
      ASSERT_EQ(queued.size(), 1U);
      EXPECT_TRUE(ReqOf<rpc::CreateDomainConfigReq>(JobsOf(c.Account).front()).Suspended);
      continue;
    }
    ASSERT_FALSE(got);
    // The whole problem is compared at once, so status, code and message must all agree.
    EXPECT_EQ(handler::ProblemOf(got.error()),
              (handler::Problem{.Status = c.Status, .Code = c.Code, .Message = c.Message}));
  }
}

// A limit counts the account's domains of the requested type, without those being deleted. With a
// limit of 2, one active and one failed addon make 2 and the next is refused as 2/2; if the second
// is being deleted the count is 1 and the request passes. Failed domains count because their rows
// stay until someone deletes them. Addon domains do not use up the subdomain allowance, nor the
// other way round.
TEST_F(DomainsTest, PackageLimitsCountTheTypeWithoutDeletingDomains) {
  const int64_t primary = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  struct Case {
    std::string Name;
    int64_t Addon, Sub, Parked;                                    // the package's limits
    std::vector<std::pair<std::string, types::DomainState>> Held;  // addon domains the account holds
    std::string Body;
    int Status;
    std::string Message;
  };
  const auto active = types::kDomainStateActive;
  const auto deleting = types::kDomainStateDeleting;
  const auto failed = types::kDomainStateFailed;
  const std::vector<Case> cases = {
      {"addon at the limit",
       2,
       0,
       0,
       {{"a1.test", active}, {"a2.test", failed}},
       Body("new.test", "addon", alice_.ID),
       403,
       "addon domain limit reached (2/2)"},
      {"addon below the limit",
       3,
       0,
       0,
       {{"a1.test", active}, {"a2.test", active}},
       Body("new.test", "addon", alice_.ID),
       202,
       ""},
      {"deleting domains do not count",
       2,
       0,
       0,
       {{"a1.test", active}, {"a2.test", deleting}},
       Body("new.test", "addon", alice_.ID),
       202,
       ""},
      {"no addon limit",
       0,
       0,
       0,
       {{"a1.test", active}, {"a2.test", active}, {"a3.test", active}},
       Body("new.test", "addon", alice_.ID),
       202,
       ""},
      {"a primary is never limited",
       1,
       1,
       1,
       {{"a1.test", active}},
       Body("new.test", "primary", alice_.ID),
       202,
       ""},
      {"subdomain limit", 5, 1, 5, {}, Body("blog.alice.test", "subdomain", alice_.ID, primary), 202, ""},
      {"other types do not count",
       1,
       5,
       1,
       {{"a1.test", active}},
       Body("shop.alice.test", "subdomain", alice_.ID, primary),
       202,
       ""},
  };
  // Clear leaves the account its primary domain alone.
  const auto clear = [&] {
    // Removes rows directly in the store, among them the domain an accepted case has just created,
    // so that the next case starts from a known count and new.test is free again. The primary has
    // to stay because the subdomain cases name it as their parent. The list is read in full before
    // the first row is deleted.
    const auto held = domains().ListDomains(ctx_, alice_.ID, "").value();
    for (const auto& d : held) {
      if (d.ID == primary) continue;
      EXPECT_TRUE(domains().DeleteDomain(ctx_, d.ID)) << d.Name;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    clear();
    SetLimits(c.Addon, c.Sub, c.Parked);
    // Seeding goes around the limit, so the held domains can be stored in the wanted state
    // whatever limit the case has just set.
    for (const auto& [name, state] : c.Held)
      Seed(alice_, name, types::kDomainTypeAddon, std::nullopt, "8.3", state);
    const auto w = Do("POST", "/api/domains", alice_token_, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    if (c.Status != 202) {
      EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }

  // The subdomain and parked limits, each full.
  clear();
  // Addon domains are unlimited here, and one subdomain and one parked domain fill their limits,
  // so each refusal comes from the limit of its own type. The message puts the type in front of
  // "domain limit reached", hence the wording "subdomain domain limit".
  SetLimits(0, 1, 1);
  Seed(alice_, "news.alice.test", types::kDomainTypeSubdomain, primary);
  auto w = Do("POST", "/api/domains", alice_token_, Body("wiki.alice.test", "subdomain", alice_.ID, primary));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "subdomain domain limit reached (1/1)");
  Seed(alice_, "alice.info", types::kDomainTypeParked, primary);
  w = Do("POST", "/api/domains", alice_token_, Body("alice.org", "parked", alice_.ID, primary));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "parked domain limit reached (1/1)");
}

// Primary domains are never counted, however many an account holds: an account with several
// of them still has its package's whole addon allowance, and the primaries pass a full one.
TEST_F(DomainsTest, PrimaryDomainsLeaveTheAddonLimitWhole) {
  // One request in a case's sequence. The steps of a case run in order on one account, so each
  // builds on what the earlier accepted ones stored, and a refused step leaves the count as it
  // was. With limit 1, three primaries and one addon pass, the second addon is refused as 1/1, and
  // a fourth primary still passes.
  struct Step {
    std::string Name;
    std::string Type;
    int Status;
  };
  struct Case {
    std::string Name;
    int64_t Addon;  // the package's limit; 0: none
    std::vector<Step> Steps;
    std::string Refusal;  // the message of every refused step
  };
  const std::vector<Case> cases = {
      {"limit 1",
       1,
       {{"main.test", "primary", 202},
        {"second.test", "primary", 202},
        {"third.test", "primary", 202},
        {"addon.test", "addon", 202},
        {"addon2.test", "addon", 403},
        {"fourth.test", "primary", 202}},
       "addon domain limit reached (1/1)"},
      {"limit 2, the addons first",
       2,
       {{"addon.test", "addon", 202},
        {"addon2.test", "addon", 202},
        {"main.test", "primary", 202},
        {"second.test", "primary", 202},
        {"addon3.test", "addon", 403}},
       "addon domain limit reached (2/2)"},
      {"no limit",
       0,
       {{"main.test", "primary", 202},
        {"second.test", "primary", 202},
        {"addon.test", "addon", 202},
        {"addon2.test", "addon", 202}},
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    // An account of its own for each case, with names of its own.
    const types::Account acc = MakeAccount(base::Format("lim%d", i), types::kRoleUser);
    const std::string token = SessionFor(acc.ID);
    // The limit is changed on the shared package, but only the account made for this round sends
    // requests afterwards.
    SetLimits(c.Addon, 0, 0);
    for (const Step& step : c.Steps) {
      // The case's index goes in front of the name, giving c0-main.test and c2-main.test. Domain
      // names are unique across accounts, so without it the second case's main.test would be
      // refused as already existing.
      const auto w =
          Do("POST", "/api/domains", token, Body(base::Format("c%d-%s", i, step.Name), step.Type, acc.ID));
      EXPECT_EQ(w.Code(), step.Status) << step.Name << ": " << w.Body();
      if (step.Status == 403) {
        EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded") << step.Name;
        EXPECT_EQ(ErrorOf(w).Message, c.Refusal) << step.Name;
      }
    }
  }
}

TEST_F(DomainsTest, CreateStoresTheDomainAndQueuesItsVhost) {
  // Warm workers and PHP extensions are set away from their defaults so that the job's request
  // shows they are carried over from the package and from the account's settings.
  SetLimits(0, 0, 0, /*warm=*/3);
  ASSERT_TRUE(
      account_settings().SetAccountPHPExtensions(ctx_, alice_.ID, std::vector<std::string>{"intl", "redis"}));
  const std::string home = "/home/u" + std::to_string(alice_.UID);
  struct Case {
    std::string Name;
    std::string Body;
    std::string DocRoot;
  };
  // The document root follows from the type when none is sent: a primary gets public_html, an
  // addon a directory named after the domain. A root that is sent is tidied first, so " site/ "
  // loses its spaces and the final slash and becomes site under the home.
  const std::vector<Case> cases = {
      {"primary", Body("alice.test", "primary", alice_.ID), home + "/public_html"},
      {"addon", Body("shop.example.net", "addon", alice_.ID), home + "/shop.example.net"},
      {"addon with a root", Body("example.org", "addon", alice_.ID, std::nullopt, " site/ "), home + "/site"},
  };
  std::vector<int64_t> created;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The count is copied before the request and compared after it: the handler has to wake the
    // worker once the job is stored, or the job would lie there until the worker looks by itself.
    const int wakes = waker_.Wakes;
    const CreateDomainResponse got = Create(alice_token_, c.Body);
    created.push_back(got.Domain.ID);
    EXPECT_EQ(got.Domain.DocRoot, c.DocRoot);
    EXPECT_EQ(got.Domain.State, types::kDomainStateProvisioning);
    EXPECT_EQ(got.Domain.AccountUsername, "alice");
    EXPECT_EQ(got.Domain.PHPVersion, "8.3");
    // The answer has to equal the stored row in full, so a client may use it as if it had read the
    // domain again.
    EXPECT_EQ(*domains().GetDomain(ctx_, got.Domain.ID), got.Domain);
    EXPECT_GT(waker_.Wakes, wakes);

    const store::Job job = jobs().GetJob(ctx_, got.JobID).value();
    EXPECT_EQ(job.Kind, jobs::kKindDomainCreate);
    EXPECT_EQ(job.AccountID, alice_.ID);
    EXPECT_EQ(base::json::Unmarshal<DomainPayload>(job.Payload)->DomainID, got.Domain.ID);
    // Comparing the whole request also pins the fields not named here to their defaults, for
    // instance that the site of an account in good standing is not marked suspended.
    EXPECT_EQ(ReqOf<rpc::CreateDomainConfigReq>(job),
              (rpc::CreateDomainConfigReq{.Domain = got.Domain.Name,
                                          .UID = alice_.UID,
                                          .Username = "alice",
                                          .DocumentRoot = c.DocRoot,
                                          .PHPVersion = "8.3",
                                          .Extensions = {"intl", "redis"},
                                          .FPMWarmWorkers = 3}));
  }
  // Subdomains default to their first label under public_html; parked domains serve their parent's.
  const CreateDomainResponse blog =
      Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, created[0]));
  EXPECT_EQ(blog.Domain.DocRoot, home + "/public_html/blog");
  EXPECT_EQ(blog.Domain.ParentID, created[0]);
  const CreateDomainResponse parked =
      Create(alice_token_, Body("alice.info", "parked", alice_.ID, created[2], "ignored"));
  // The parent, created[2], is example.org with the root site. The parked domain takes that
  // directory, and the doc_root sent along with it has no effect.
  EXPECT_EQ(parked.Domain.DocRoot, home + "/site");
  // A parent sent with an addon domain is not kept.
  const CreateDomainResponse addon = Create(alice_token_, Body("other.test", "addon", alice_.ID, created[0]));
  EXPECT_EQ(addon.Domain.ParentID, std::nullopt);

  // Without extensions or warm workers the request leaves both out.
  SetLimits(0, 0, 0, 0);
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, alice_.ID, std::vector<std::string>{}));
  const CreateDomainResponse bare = Create(alice_token_, Body("bare.test", "addon", alice_.ID));
  const auto bare_job = jobs().GetJob(ctx_, bare.JobID).value();
  // Compares the raw text because a decoded request could not tell an absent field from an empty
  // one. The extensions and the warm workers are missing from the text, while has_ssl is written
  // even though it is false.
  EXPECT_EQ(
      base::json::Unmarshal<DomainPayload>(bare_job.Payload)->Req.Text,
      base::Format(R"({"domain":"bare.test","uid":%d,"username":"alice","document_root":"%s/bare.test",)"
                   R"("php_version":"8.3","has_ssl":false})",
                   alice_.UID, home));
  EXPECT_EQ(AuditActions().back(), "domain.create domain:" + std::to_string(bare.Domain.ID));
}

// The agent keeps the panel's own vhost under its host name: a domain of that name would
// replace it, and the panel could no longer be reached under its name. A site below it could set
// cookies for it. The other names of a parent domain it was given stay the account's; an
// administrator may give an account a name below the panel's (never the name itself).
TEST_F(DomainsTest, ThePanelsHostNameAndTheNamesBelowItAreRefused) {
  // The host name is given in mixed case and with a final dot, neither of which a domain name may
  // have. The refusals below therefore show that both are set aside for the comparison. The
  // message for the name itself prints the normalized form, the one for names below it prints the
  // setting as it was written.
  deps_->PanelHostname = "Panel.Host.test.";
  const std::string admin_as_alice = SessionFor(admin_.ID);
  Impersonate(admin_as_alice, admin_.ID, alice_.ID);
  const std::string res_as_alice = SessionFor(res_.ID);
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  const int64_t top = Seed(alice_, "host.test", types::kDomainTypePrimary);
  const std::string own = "panel.host.test is the panel's own host name and cannot be a hosted domain";
  const auto below = [](const std::string& name) {
    return name + " lies below the panel's own host name Panel.Host.test. and cannot be a hosted domain";
  };
  struct Case {
    const char* Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Message;  // of a 409
  };
  // The type of the domain makes no difference, and neither does owning host.test, the zone above.
  // xpanel.host.test passes because its first label merely ends in the same letters. For an
  // administrator acting as alice, status.panel.host.test passes but panel.host.test itself does
  // not.
  const std::vector<Case> cases = {
      {"as a primary domain", alice_token_, Body("panel.host.test", "primary", alice_.ID), 409, own},
      {"as a subdomain", alice_token_, Body("panel.host.test", "subdomain", alice_.ID, top), 409, own},
      {"as a parked domain", alice_token_, Body("panel.host.test", "parked", alice_.ID, top), 409, own},
      {"a subdomain below it", alice_token_, Body("www.panel.host.test", "subdomain", alice_.ID, top), 409,
       below("www.panel.host.test")},
      {"an addon deeper below", alice_token_, Body("a.b.panel.host.test", "addon", alice_.ID), 409,
       below("a.b.panel.host.test")},
      {"the reseller for its customer", res_as_alice, Body("x.panel.host.test", "addon", alice_.ID), 409,
       below("x.panel.host.test")},
      {"an administrator, the name itself", admin_as_alice, Body("panel.host.test", "addon", alice_.ID), 409,
       own},
      {"another name of the same zone", alice_token_, Body("www.host.test", "subdomain", alice_.ID, top), 202,
       ""},
      {"a name that only ends alike", alice_token_, Body("xpanel.host.test", "addon", alice_.ID), 202, ""},
      {"an administrator, a name below it", admin_as_alice,
       Body("status.panel.host.test", "addon", alice_.ID), 202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", "/api/domains", c.Token, c.Body);
    ASSERT_EQ(w.Code(), c.Status) << w.Body();
    if (c.Status != 409) continue;
    EXPECT_EQ(ErrorOf(w).Code, "panel_hostname");
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
  }
  EXPECT_FALSE(domains().GetDomainByName(ctx_, "panel.host.test"));
  EXPECT_FALSE(domains().GetDomainByName(ctx_, "www.panel.host.test"));
  EXPECT_TRUE(domains().GetDomainByName(ctx_, "status.panel.host.test"));
}

// Every name the platform answers for is the host's: the mail host name (configured or chosen
// in the settings), the name servers (configured or stored), the server's own host name and the
// paired mail node's. No account's domain is one or lies below one: not from the account, nor
// from its reseller. A domain above one is the account's (the provider's own domain above its
// name servers): its zone answers for the platform name only through records, which are judged
// one by one. An administrator acting as the account may give it the names below them, never
// the names themselves. A name that only looks alike is the account's.
TEST_F(DomainsTest, ThePlatformsNamesAreRefusedToAccounts) {
  deps_->MailHostname = "mail.host.test";
  deps_->DNSDefaults.Nameservers = {"ns1.example.com", "ns2.example.com"};
  // The server's host name comes from a function, replaced here so that the result does not depend
  // on the machine the test runs on.
  deps_->SystemHostname = [] { return std::string("srv1.provider.test"); };
  // Both mail host names count side by side: the one chosen in the settings is refused, and so is
  // the configured one, which it does not replace. The same holds for the configured name servers,
  // still refused after other ones were stored.
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kMailHostnameKey, "mx.chosen.test"));
  ASSERT_TRUE(dns().SetDNSSettings(ctx_, {.Nameservers = {"dns.stored.test"}}));
  ASSERT_TRUE(
      repos_->Mail.CreateMailNode(ctx_, {.Label = "node", .BaseURL = "https://node.nodes.test:8443"}));
  const std::string admin_as_alice = SessionFor(admin_.ID);
  Impersonate(admin_as_alice, admin_.ID, alice_.ID);
  const std::string res_as_alice = SessionFor(res_.ID);
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  const auto is = [](const std::string& name, const std::string& what) {
    return name + " is " + what + " and cannot be a hosted domain";
  };
  const auto meets = [](const std::string& name, const std::string& how, const std::string& what) {
    return name + " " + how + " " + what + " and cannot be a hosted domain";
  };
  struct Case {
    const char* Name;
    std::string Token;
    std::string Domain;
    int Status;
    std::string Message;  // of a 409
  };
  // Each platform name is tried itself, and for several of them also a name below and the zone
  // above. Look-alikes show that whole labels are compared: ns1.example.community begins with the
  // letters of ns1.example.com but is another name. Cases with status 202 leave their domain
  // behind, so a new case needs a name that does not clash with these.
  const std::vector<Case> cases = {
      {"the mail host name", alice_token_, "mail.host.test", 409, is("mail.host.test", "the mail host name")},
      {"a name below it", alice_token_, "webmail.mail.host.test", 409,
       meets("webmail.mail.host.test", "lies below", "the mail host name mail.host.test")},
      {"the zone above it", alice_token_, "host.test", 202, ""},
      {"the mail host name chosen in the settings", alice_token_, "mx.chosen.test", 409,
       is("mx.chosen.test", "the mail host name")},
      {"a name server", alice_token_, "ns1.example.com", 409,
       is("ns1.example.com", "a name server of the platform")},
      {"the name servers' parent zone", alice_token_, "example.com", 202, ""},
      {"below a name server", res_as_alice, "a.ns2.example.com", 409,
       meets("a.ns2.example.com", "lies below", "the name server ns2.example.com")},
      {"a stored name server's zone, by the reseller", res_as_alice, "stored.test", 202, ""},
      {"the server's host name", alice_token_, "srv1.provider.test", 409,
       is("srv1.provider.test", "the server's own host name")},
      {"the zone above the server's", alice_token_, "provider.test", 202, ""},
      {"the mail node's host name", alice_token_, "node.nodes.test", 409,
       is("node.nodes.test", "a mail node's host name")},
      {"a name server, by an administrator", admin_as_alice, "ns2.example.com", 409,
       is("ns2.example.com", "a name server of the platform")},
      {"a look-alike", alice_token_, "ns1.example.community", 202, ""},
      {"another look-alike", alice_token_, "example.community", 202, ""},
      {"the mail node's parent, by an administrator", admin_as_alice, "nodes.test", 202, ""},
      {"below the mail node, by an administrator", admin_as_alice, "a.node.nodes.test", 202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", "/api/domains", c.Token, Body(c.Domain, "addon", alice_.ID));
    ASSERT_EQ(w.Code(), c.Status) << w.Body();
    if (c.Status != 409) continue;
    EXPECT_EQ(ErrorOf(w).Code, "platform_name");
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
    EXPECT_FALSE(domains().GetDomainByName(ctx_, c.Domain)) << "stored";
  }
  EXPECT_EQ(domains().GetDomainByName(ctx_, "example.com")->AccountID, alice_.ID);
}

// Adding a name again while the account's own row for it is being deleted removes the old row and
// stores a new one with a new id. Names are unique in the store, so the new row could not go in
// beside the old one. A deleting row of another account is not touched, and the name stays taken.
TEST_F(DomainsTest, ReAddSweepsOnlyTheAccountsOwnDeletingRow) {
  const int64_t stale =
      Seed(alice_, "alice.test", types::kDomainTypePrimary, std::nullopt, "8.3", types::kDomainStateDeleting);
  Seed(bob_, "bob.test", types::kDomainTypePrimary, std::nullopt, "8.3", types::kDomainStateDeleting);

  const CreateDomainResponse again = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  EXPECT_NE(again.Domain.ID, stale);
  EXPECT_FALSE(domains().GetDomain(ctx_, stale));
  EXPECT_TRUE(Logged("domain.create: swept stale deleting row to allow re-add"));

  const auto w = Do("POST", "/api/domains", alice_token_, Body("bob.test", "addon", alice_.ID));
  EXPECT_EQ(w.Code(), 409) << "another account's deleting row stays";
  EXPECT_EQ(ErrorOf(w).Code, "domain_exists");
}

TEST_F(DomainsTest, AutomaticDNSWaitsForItsSettings) {
  // Without a server IP or name servers the domain is made without a zone, and the reason kept.
  const CreateDomainResponse first = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  EXPECT_FALSE(dns().GetDNSZoneByDomain(ctx_, first.Domain.ID));
  // The creation succeeds without DNS, so this stored reason is what tells an administrator why no
  // zone appeared. It is cleared by the next creation that does make a zone.
  EXPECT_EQ(dns().GetDNSSkipReason(ctx_).value(),
            "server IP or nameservers not configured (set them in DNS settings)");
  EXPECT_EQ(KindsOf(alice_.ID), (std::vector<std::string>{"domain.create"}));

  // Name servers alone are not enough either.
  ASSERT_TRUE(dns().SetDNSSettings(ctx_, store::DNSSettings{.Nameservers = {"ns1.host.test"}}));
  const CreateDomainResponse second = Create(alice_token_, Body("alice.org", "addon", alice_.ID));
  EXPECT_FALSE(dns().GetDNSZoneByDomain(ctx_, second.Domain.ID));

  ConfigureDNS();
  const CreateDomainResponse third = Create(alice_token_, Body("shop.test", "addon", alice_.ID));
  const store::DNSZone zone = dns().GetDNSZoneByDomain(ctx_, third.Domain.ID).value();
  EXPECT_EQ(zone.ZoneName, "shop.test");
  EXPECT_EQ(zone.State, "pending");
  EXPECT_EQ(dns().GetDNSSkipReason(ctx_).value(), "") << "a zone made clears the reason";
  std::vector<std::string> records;
  // The expected list is ordered by name and then by type, as the store returns it, and not in the
  // order the records were made. The MX priority is part of the content, and its target ends in a
  // dot so that it is read as a full name.
  const auto stored = dns().ListDNSRecords(ctx_, zone.ID).value();
  for (const auto& rec : stored) {
    EXPECT_TRUE(rec.Managed);
    EXPECT_EQ(rec.TTL, 3600);
    records.push_back(rec.Type + " " + rec.Name + " " + rec.Content);
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"A mail.shop.test 192.0.2.10", "A shop.test 192.0.2.10",
                                      "MX shop.test 10 mail.shop.test.", "TXT shop.test v=spf1 mx ~all",
                                      "A www.shop.test 192.0.2.10"}));

  // The zone job, the record jobs but the apex address (the zone carries it), then the vhost.
  const std::vector<store::Job> queued = JobsOf(alice_.ID);
  // The first two jobs are the vhosts of alice.test and alice.org, made while DNS was not ready.
  // The other six belong to shop.test: one zone creation, four record jobs for its five records
  // without the apex address, and one vhost.
  ASSERT_EQ(queued.size(), 2U + 6U);
  const std::vector<store::Job> mine(queued.begin() + 2, queued.end());
  std::vector<std::string> kinds;
  for (const auto& j : mine) kinds.push_back(j.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"dns.zone_create", "dns.record_upsert", "dns.record_upsert",
                                             "dns.record_upsert", "dns.record_upsert", "domain.create"}));
  const auto zone_payload = base::json::Unmarshal<ZonePayload>(mine[0].Payload).value();
  EXPECT_EQ(zone_payload.ZoneID, zone.ID);
  const auto zone_req = base::json::Unmarshal<rpc::CreateDNSZoneReq>(zone_payload.Req.Text).value();
  EXPECT_EQ(zone_req.Zone, "shop.test") << "no final dot: the agent adds it";
  EXPECT_EQ(zone_req.Nameservers, (std::vector<std::string>{"ns1.host.test", "ns2.host.test"}));
  EXPECT_EQ(zone_req.AdminEmail, "hostmaster@host.test");
  EXPECT_EQ(zone_req.InitialA, "192.0.2.10");
  // Runs over the four record jobs between the zone's creation and the vhost. They name the zone
  // with a final dot, unlike the zone job before them, and a TXT value is put in quotes for the
  // DNS server while the store keeps it bare.
  for (size_t i = 1; i < 5; ++i) {
    const auto upsert = base::json::Unmarshal<jobs::DNSRecordJobPayload>(mine[i].Payload).value();
    EXPECT_EQ(upsert.ZoneID, zone.ID);
    EXPECT_EQ(upsert.RecordID, 0);
    EXPECT_FALSE(upsert.IsCreate);
    const auto req = base::json::Unmarshal<rpc::UpsertDNSRecordReq>(upsert.Req.Text).value();
    EXPECT_EQ(req.Zone, "shop.test.");
    EXPECT_FALSE(req.Type == "A" && req.Name == "shop.test") << "the apex address rides with the zone";
    if (req.Type == "TXT") {
      EXPECT_EQ(req.Content, "\"v=spf1 mx ~all\"");
    }
  }
  const std::vector<std::string> actions = AuditActions();
  ASSERT_GE(actions.size(), 2U);
  // The zone's entry comes directly before the domain's, so the automatic records add no entries
  // of their own between the two.
  EXPECT_EQ(actions[actions.size() - 2], "dns.zone_create zone:" + std::to_string(zone.ID));
  EXPECT_EQ(actions.back(), "domain.create domain:" + std::to_string(third.Domain.ID));
}

TEST_F(DomainsTest, SubdomainsGetAnAddressInTheirParentsZone) {
  ConfigureDNS();
  const CreateDomainResponse top = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  const store::DNSZone zone = dns().GetDNSZoneByDomain(ctx_, top.Domain.ID).value();
  const size_t before = JobsOf(alice_.ID).size();

  const CreateDomainResponse blog =
      Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, top.Domain.ID));
  EXPECT_FALSE(dns().GetDNSZoneByDomain(ctx_, blog.Domain.ID)) << "no zone of its own";
  const auto records = dns().ListDNSRecords(ctx_, zone.ID).value();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const store::DNSRecord& r) {
    return r.Name == "blog.alice.test" && r.Type == "A" && r.Content == "192.0.2.10" && r.Managed;
  }));
  const std::vector<store::Job> queued = JobsOf(alice_.ID);
  // A subdomain adds two jobs: the address in the parent's zone and then its own vhost. The
  // creation of the parent had queued six, so the new ones are the seventh and eighth.
  ASSERT_EQ(queued.size(), before + 2);
  EXPECT_EQ(queued[before].Kind, "dns.record_upsert");
  const auto payload = base::json::Unmarshal<jobs::DNSRecordJobPayload>(queued[before].Payload).value();
  EXPECT_EQ(payload.ZoneID, zone.ID);
  const auto req = base::json::Unmarshal<rpc::UpsertDNSRecordReq>(payload.Req.Text).value();
  EXPECT_EQ(req.Zone, "alice.test.");
  EXPECT_EQ(req.Name, "blog.alice.test");
  EXPECT_EQ(req.Type, "A");
  EXPECT_EQ(req.Content, "192.0.2.10");
  EXPECT_EQ(queued[before + 1].Kind, "domain.create");
  const auto actions = AuditActions();
  EXPECT_EQ(actions[actions.size() - 2], "dns.record_create subdomain:blog.alice.test");

  // A parent without a zone: the subdomain is made all the same, and the gap logged.
  const int64_t bare = Seed(alice_, "bare.test", types::kDomainTypePrimary);
  const CreateDomainResponse shop =
      Create(alice_token_, Body("shop.bare.test", "subdomain", alice_.ID, bare));
  EXPECT_EQ(jobs().GetJob(ctx_, shop.JobID)->Kind, "domain.create");
  // One job more than after the first subdomain, the vhost alone. The seeded parent has no zone
  // although DNS is configured, because seeding does not make one, and the missing address does
  // not hold up the site.
  EXPECT_EQ(JobsOf(alice_.ID).size(), before + 3);
  EXPECT_TRUE(Logged("subdomain DNS: parent zone missing"));

  // Parked domains get no DNS.
  const size_t audits = AuditActions().size();
  Create(alice_token_, Body("alice.info", "parked", alice_.ID, top.Domain.ID));
  EXPECT_EQ(KindsOf(alice_.ID).back(), "domain.create");
  EXPECT_EQ(JobsOf(alice_.ID).size(), before + 4);
  // The parked domain adds a single audit entry, its own creation, which together with the single
  // new job shows that no record was written for it.
  EXPECT_EQ(AuditActions().size(), audits + 1);
}

// Two workers drain the lane: the first takes the zone's creation, and the second must not
// take one of its records, which the DNS server would refuse for a zone it does not have.
TEST_F(DomainsTest, ANewZonesRecordsWaitForTheZone) {
  ConfigureDNS();
  Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  const std::vector<store::Job> queued = JobsOf(alice_.ID);
  ASSERT_EQ(queued.size(), 6U);
  ASSERT_EQ(queued[0].Kind, "dns.zone_create");
  ASSERT_EQ(queued[5].Kind, "domain.create");
  // No job is completed between these claims, so they act as workers busy at the same time. The
  // zone's creation holds back its four records while the vhost, queued last, may overtake them;
  // the third claim then finds nothing that may run although four jobs are pending. Completing the
  // zone job lets the first record go.
  EXPECT_EQ(Claim(), queued[0].ID);
  EXPECT_EQ(Claim(), queued[5].ID) << "the vhost depends on no zone";
  EXPECT_EQ(Claim(), 0);
  ASSERT_TRUE(jobs().CompleteJob(ctx_, queued[0].ID, "{}"));
  EXPECT_EQ(Claim(), queued[1].ID);
}

// A name deleted and added again while its deletion still waits: the old vhost and zone go
// before the new ones come, so the deletion cannot take away what the new domain made.
TEST_F(DomainsTest, ReAddedNameWaitsForItsOldDeletion) {
  ConfigureDNS();
  const CreateDomainResponse old = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  // Finishes the six jobs of the first creation, so that what is claimed later comes only from the
  // deletion and the second creation.
  Drain();
  const size_t before = JobsOf(alice_.ID).size();
  ASSERT_EQ(Do("DELETE", Path(old.Domain.ID), alice_token_).Code(), 202);
  const CreateDomainResponse again = Create(alice_token_, Body("alice.test", "primary", alice_.ID));

  const std::vector<store::Job> all = JobsOf(alice_.ID);
  const std::vector<store::Job> queued(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  std::vector<std::string> kinds;
  for (const store::Job& j : queued) kinds.push_back(j.Kind);
  // The second creation stores its jobs behind those of the deletion, which are not dropped
  // although the old domain's row has been swept away.
  ASSERT_EQ(kinds, (std::vector<std::string>{"dns.zone_delete", "domain.delete", "dns.zone_create",
                                             "dns.record_upsert", "dns.record_upsert", "dns.record_upsert",
                                             "dns.record_upsert", "domain.create"}));
  // The removal of the zone and that of the vhost do not wait for each other, so both can be taken
  // at once. Each holds back just its own counterpart: when the vhost's removal ends, the new
  // vhost is released although it was queued last, and the new zone goes only after the old zone's
  // removal has ended.
  EXPECT_EQ(Claim(), queued[0].ID);
  EXPECT_EQ(Claim(), queued[1].ID);
  EXPECT_EQ(Claim(), 0) << "the new zone or vhost went beside the old one's removal";
  ASSERT_TRUE(jobs().CompleteJob(ctx_, queued[1].ID, "{}"));
  EXPECT_EQ(Claim(), again.JobID);
  ASSERT_TRUE(jobs().CompleteJob(ctx_, queued[0].ID, "{}"));
  EXPECT_EQ(Claim(), queued[2].ID);
}

// A subdomain's address lives in its parent's zone: the subdomain's deletion takes it out of
// the store and off the DNS server, and leaves an address of the name a user added.
TEST_F(DomainsTest, DeletingASubdomainRemovesItsAddress) {
  ConfigureDNS();
  const CreateDomainResponse top = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  const CreateDomainResponse blog =
      Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, top.Domain.ID));
  const CreateDomainResponse shop =
      Create(alice_token_, Body("shop.alice.test", "subdomain", alice_.ID, top.Domain.ID));
  const store::DNSZone zone = dns().GetDNSZoneByDomain(ctx_, top.Domain.ID).value();
  ASSERT_TRUE(dns().CreateDNSRecord(
      ctx_,
      store::NewDNSRecord{
          .ZoneID = zone.ID, .Name = "shop.alice.test", .Type = "A", .Content = "198.51.100.7", .TTL = 600}));
  // Collects the contents of the A records stored under exactly this name, so that the parent's
  // address and those of the other subdomain do not mix in.
  const auto addresses = [&](std::string_view name) {
    std::vector<std::string> out;
    const std::vector<store::DNSRecord> records = dns().ListDNSRecords(ctx_, zone.ID).value();
    for (const store::DNSRecord& r : records) {
      if (r.Name == name && r.Type == "A") out.push_back(r.Content);
    }
    return out;
  };
  Drain();

  struct Case {
    const char* Name;
    int64_t ID;
    std::string Domain;
    std::vector<std::string> Served;  // what the DNS server keeps of the name's addresses
  };
  const std::vector<Case> cases = {
      {"only the automatic address", blog.Domain.ID, "blog.alice.test", {}},
      {"a user's address too", shop.Domain.ID, "shop.alice.test", {"198.51.100.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = JobsOf(alice_.ID).size();
    ASSERT_EQ(Do("DELETE", Path(c.ID), alice_token_).Code(), 202);
    EXPECT_EQ(addresses(c.Domain), c.Served);
    const std::vector<store::Job> all = JobsOf(alice_.ID);
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].Kind, "dns.record_delete");
    // The ordering key names the zone without the final dot that the request carries. Jobs of one
    // zone share the key, which is what makes them wait for each other.
    EXPECT_EQ(all[before].OrderKey, "dns.zone:alice.test");
    const auto remove = base::json::Unmarshal<jobs::DNSRecordJobPayload>(all[before].Payload).value();
    EXPECT_EQ(remove.ZoneID, zone.ID);
    const auto req = base::json::Unmarshal<rpc::DeleteDNSRecordReq>(remove.Req.Text).value();
    EXPECT_EQ((std::vector<std::string>{req.Zone, req.Name, req.Type}),
              (std::vector<std::string>{"alice.test.", c.Domain, "A"}));
    EXPECT_EQ(req.Contents, c.Served);
    EXPECT_EQ(all[before + 1].Kind, "domain.delete");
  }
  EXPECT_EQ(addresses("alice.test"), std::vector<std::string>{"192.0.2.10"}) << "the parent keeps its own";

  // Deleted again after a failure: nothing is left to remove, and nothing else is queued.
  const size_t before = JobsOf(alice_.ID).size();
  ASSERT_EQ(Do("DELETE", Path(blog.Domain.ID), alice_token_).Code(), 202);
  // The managed record went with the first deletion, so a second one finds nothing to take out of
  // the zone and queues the vhost's removal alone.
  EXPECT_EQ(JobsOf(alice_.ID).size(), before + 1);
  EXPECT_EQ(KindsOf(alice_.ID).back(), "domain.delete");
}

// A domain's rows, the DNS it starts with and the jobs that carry them out are written
// together: when the jobs cannot be queued, nothing is, and no domain waits "provisioning" or
// "deleting" for a job that never comes.
TEST_F(DomainsTest, ADomainsRowsAndItsJobsAreOneWrite) {
  ConfigureDNS();
  const CreateDomainResponse top = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  const CreateDomainResponse blog =
      Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, top.Domain.ID));
  const store::DNSZone zone = dns().GetDNSZoneByDomain(ctx_, top.Domain.ID).value();
  // The rows themselves are kept for comparison, not just their number. A deletion that failed
  // halfway would change a state and leave the counts alone.
  const auto domains_before = domains().ListDomains(ctx_, std::nullopt, "").value();
  const auto zones_before = dns().ListDNSZones(ctx_).value();
  const auto records_before = dns().ListDNSRecords(ctx_, zone.ID).value();
  const size_t jobs_before = JobsOf(alice_.ID).size();
  const size_t audits_before = AuditActions().size();

  // From here on the database refuses each insert into jobs with the text "jobs down". A
  // creation's job carries the new domain's id, so the row has been inserted by the time the job
  // fails, and the lists can match the earlier ones only if all of it was rolled back.
  ASSERT_TRUE(store().DB().Exec(ctx_,
                                "CREATE TRIGGER jobs_down BEFORE INSERT ON jobs "
                                "BEGIN SELECT RAISE(ABORT, 'jobs down'); END"));
  struct Case {
    std::string Name;
    std::string Method;
    std::string Target;
    std::string Body;
  };
  // The list is run twice, first with the trigger and then without, and the second pass depends on
  // its order. The parent's deletion has to come last: it takes the zone and the subdomains with
  // it, and a subdomain could not be added under it afterwards.
  const std::vector<Case> cases = {
      {"a primary domain with its zone", "POST", "/api/domains", Body("shop.test", "primary", alice_.ID)},
      {"a subdomain with its address", "POST", "/api/domains",
       Body("www.alice.test", "subdomain", alice_.ID, top.Domain.ID)},
      {"a subdomain's deletion with its address", "DELETE", Path(blog.Domain.ID), ""},
      {"a domain's deletion with its subdomain and zone", "DELETE", Path(top.Domain.ID), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do(c.Method, c.Target, alice_token_, c.Body);
    EXPECT_EQ(w.Code(), 500) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "internal");
    // The database's own text has to reach the answer, which shows that the request failed on the
    // blocked insert and not for some other reason.
    EXPECT_NE(ErrorOf(w).Message.find("jobs down"), std::string::npos) << w.Body();
    EXPECT_EQ(domains().ListDomains(ctx_, std::nullopt, "").value(), domains_before);
    EXPECT_EQ(dns().ListDNSZones(ctx_).value(), zones_before);
    EXPECT_EQ(dns().ListDNSRecords(ctx_, zone.ID).value(), records_before);
    EXPECT_EQ(JobsOf(alice_.ID).size(), jobs_before);
    EXPECT_EQ(AuditActions().size(), audits_before);
  }

  // Once jobs can be queued again, the same requests go through.
  ASSERT_TRUE(store().DB().Exec(ctx_, "DROP TRIGGER jobs_down"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Do(c.Method, c.Target, alice_token_, c.Body).Code(), 202);
  }
  EXPECT_EQ(domains().GetDomainByName(ctx_, "shop.test")->State, types::kDomainStateProvisioning);
  EXPECT_TRUE(dns().GetDNSZoneByDomain(ctx_, domains().GetDomainByName(ctx_, "shop.test")->ID));
  EXPECT_EQ(domains().GetDomain(ctx_, top.Domain.ID)->State, types::kDomainStateDeleting);
  EXPECT_EQ(dns().GetDNSZone(ctx_, zone.ID)->State, "deleting");
}

// A domain already being deleted may be deleted again, and each request queues a fresh job. A
// repeated request is thus how a deletion whose job failed gets another try.
TEST_F(DomainsTest, DeleteMarksAndQueuesEveryTime) {
  const int64_t id = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto w = Do("DELETE", Path(id), alice_token_);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto got = base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value();
    EXPECT_EQ(domains().GetDomain(ctx_, id)->State, types::kDomainStateDeleting);
    const store::Job job = jobs().GetJob(ctx_, got.JobID).value();
    EXPECT_EQ(job.Kind, jobs::kKindDomainDelete);
    EXPECT_EQ(job.AccountID, alice_.ID);
    // The comparison covers the whole request, so KeepPool has to be false: alice has no other
    // domain on PHP 8.3, and its pool goes with the site.
    EXPECT_EQ(ReqOf<rpc::RemoveDomainConfigReq>(job),
              (rpc::RemoveDomainConfigReq{.Domain = "alice.test", .UID = alice_.UID, .PHPVersion = "8.3"}));
  }
  EXPECT_EQ(KindsOf(alice_.ID), (std::vector<std::string>{"domain.delete", "domain.delete"}));
  EXPECT_EQ(AuditActions().back(), "domain.delete domain:" + std::to_string(id));
}

// The pool of a PHP version serves every domain of the account on that version: a deletion
// keeps it while another domain that stays runs on it.
TEST_F(DomainsTest, DeleteKeepsAPoolOtherDomainsUse) {
  struct Other {
    std::string PHP;
    types::DomainState State;
  };
  struct Case {
    std::string Name;
    std::vector<Other> Others;  // the account's other domains
    bool KeepPool;
  };
  // The domain deleted in each case runs on 8.3. Another domain of the account on 8.3 keeps the
  // pool while it is active, provisioning or failed, since a failed one can be set up again. One
  // that is itself being deleted does not, and neither do domains on 8.2 or 8.4.
  const std::vector<Case> cases = {
      {"only domain", {}, false},
      {"another on the version", {{"8.3", types::kDomainStateActive}}, true},
      {"another still provisioning", {{"8.3", types::kDomainStateProvisioning}}, true},
      {"another failed", {{"8.3", types::kDomainStateFailed}}, true},
      {"another being deleted", {{"8.3", types::kDomainStateDeleting}}, false},
      {"others on other versions",
       {{"8.2", types::kDomainStateActive}, {"8.4", types::kDomainStateActive}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new account for each case, with the counter in the domain names too (d2.test, o2-1.test),
    // so that neither leftover domains nor name clashes carry over from the case before.
    const types::Account acc = MakeAccount("acc" + std::to_string(++n));
    const int64_t id = Seed(acc, base::Format("d%d.test", n), types::kDomainTypeAddon);
    int k = 0;
    for (const Other& o : c.Others) {
      Seed(acc, base::Format("o%d-%d.test", n, ++k), types::kDomainTypeAddon, std::nullopt, o.PHP, o.State);
    }
    // Another account's domain on the version is no reason to keep this account's pool.
    Seed(bob_, base::Format("bob%d.test", n), types::kDomainTypeAddon);
    const auto w = Do("DELETE", Path(id), SessionFor(acc.ID));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto got = base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value();
    const auto req = ReqOf<rpc::RemoveDomainConfigReq>(jobs().GetJob(ctx_, got.JobID).value());
    EXPECT_EQ(req.KeepPool, c.KeepPool);
    EXPECT_EQ(req.PHPVersion, "8.3");
  }
}

// A domain's subdomains and parked domains, and its zone, go with it: their vhosts and the
// served zone are removed too, not only their rows.
TEST_F(DomainsTest, DeleteTakesChildrenAndTheZoneOffTheHost) {
  // The tree covers what a deletion has to follow: a subdomain, a subdomain below that one, and a
  // parked domain on another PHP version. keep.test hangs on no parent and has to survive; it also
  // runs on 8.2, which decides about the pool of alice.info.
  ConfigureDNS();
  const CreateDomainResponse top = Create(alice_token_, Body("alice.test", "primary", alice_.ID));
  const CreateDomainResponse blog =
      Create(alice_token_, Body("blog.alice.test", "subdomain", alice_.ID, top.Domain.ID));
  const CreateDomainResponse parked =
      Create(alice_token_, Body("alice.info", "parked", alice_.ID, top.Domain.ID, "", "8.2"));
  const CreateDomainResponse deep =
      Create(alice_token_, Body("x.blog.alice.test", "subdomain", alice_.ID, blog.Domain.ID));
  const CreateDomainResponse keep =
      Create(alice_token_, Body("keep.test", "addon", alice_.ID, std::nullopt, "", "8.2"));
  const store::DNSZone zone = dns().GetDNSZoneByDomain(ctx_, top.Domain.ID).value();
  const size_t before = JobsOf(alice_.ID).size();

  const auto w = Do("DELETE", Path(top.Domain.ID), alice_token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto got = base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value();

  for (const int64_t id : {top.Domain.ID, blog.Domain.ID, parked.Domain.ID, deep.Domain.ID}) {
    EXPECT_EQ(domains().GetDomain(ctx_, id)->State, types::kDomainStateDeleting) << id;
  }
  EXPECT_EQ(domains().GetDomain(ctx_, keep.Domain.ID)->State, types::kDomainStateProvisioning);
  EXPECT_EQ(dns().GetDNSZone(ctx_, zone.ID)->State, "deleting");

  const std::vector<store::Job> all = JobsOf(alice_.ID);
  const std::vector<store::Job> queued(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // One zone removal and four vhost removals. The subdomains' addresses get no jobs of their own,
  // because they disappear with the zone that holds them.
  ASSERT_EQ(queued.size(), 5U);
  EXPECT_EQ(queued[0].Kind, "dns.zone_delete");
  const auto zone_payload = base::json::Unmarshal<ZonePayload>(queued[0].Payload).value();
  EXPECT_EQ(zone_payload.ZoneID, zone.ID);
  EXPECT_EQ(base::json::Unmarshal<rpc::DeleteDNSZoneReq>(zone_payload.Req.Text)->Zone, "alice.test.");

  // Children first, the domain itself last: its job is the answer's.
  std::vector<std::string> removed;
  for (size_t i = 1; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].Kind, "domain.delete");
    const auto req = ReqOf<rpc::RemoveDomainConfigReq>(queued[i]);
    removed.push_back(req.Domain + " " + req.PHPVersion + (req.KeepPool ? " keep" : " remove"));
  }
  // The 8.3 pool is not kept by any of the three jobs on it, although other 8.3 domains still have
  // rows: the domains that go in the same deletion do not count as users of the pool. alice.info
  // keeps the 8.2 pool because keep.test runs on it.
  EXPECT_EQ(removed, (std::vector<std::string>{"x.blog.alice.test 8.3 remove", "alice.info 8.2 keep",
                                               "blog.alice.test 8.3 remove", "alice.test 8.3 remove"}));
  EXPECT_EQ(queued.back().ID, got.JobID);
}

// The road through the worker: the handler queues, the worker removes every vhost and the
// zone on the (fake) agent, and the rows leave the store whichever job ends first.
TEST_F(DomainsTest, WorkerRemovesWhatTheDeletionQueued) {
  // The fake agent has to be in place before the worker is built, since the job kinds are given a
  // reference to it. It answers the two calls a deletion needs.
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  agent.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  ConfigureDNS();
  const int64_t top = Seed(alice_, "alice.test", types::kDomainTypePrimary);
  // Zone and domains are put into the store directly, so the deletion's three jobs are the only
  // ones in the queue.
  const int64_t zone = dns().CreateDNSZone(ctx_, top, "alice.test").value();
  const int64_t blog = Seed(alice_, "blog.alice.test", types::kDomainTypeSubdomain, top);

  // With an idle interval of an hour the worker would not find the jobs by itself within the test,
  // so the handler has to wake it. Two jobs may run at once, which leaves the order in which they
  // end open.
  jobs::Worker worker(jobs(), jobs::PanelKinds({.Agent = *deps_->Agent, .Log = base::Logger(log_)}),
                      base::Logger(log_),
                      jobs::Config{.IdleInterval = std::chrono::hours(1), .Concurrency = 2});
  // Replaces the fixture's counting waker, so that the request below wakes the real worker.
  deps_->Worker = &worker;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&worker, ctx = ctx] { (void)worker.Run(ctx); });
  // Cancels the worker when the test returns, also when an ASSERT ends it early. Locals are
  // destroyed in reverse order, so this object, declared after the thread, cancels the context
  // before the thread's destructor joins. Declared before it, the join would wait for a worker
  // that nobody has told to stop.
  struct StopOnExit {
    base::CancelFunc Cancel;
    ~StopOnExit() { Cancel(); }
  } const stop_on_exit{cancel};

  const auto w = Do("DELETE", Path(top), alice_token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  bool settled = false;
  // Polls for at most 1000 times 10 ms, about ten seconds. Three jobs are expected: one for the
  // zone and one for each of the two vhosts. A failed job also counts as settled, so that a
  // failure is reported at once with its result and not as a timeout.
  for (int i = 0; i < 1000 && !settled; ++i) {
    const auto queued = JobsOf(alice_.ID);
    settled = queued.size() == 3 && std::all_of(queued.begin(), queued.end(), [](const store::Job& j) {
                return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
              });
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(settled);
  for (const store::Job& j : JobsOf(alice_.ID))
    EXPECT_EQ(j.State, store::kJobStateDone) << j.Kind << j.Result;
  EXPECT_FALSE(domains().GetDomain(ctx_, top));
  EXPECT_FALSE(domains().GetDomain(ctx_, blog));
  EXPECT_FALSE(dns().GetDNSZone(ctx_, zone));
  std::vector<std::string> vhosts;
  for (const auto& req : agent.Requests("RemoveDomainConfig")) {
    vhosts.push_back(base::json::Unmarshal<rpc::RemoveDomainConfigReq>(req.Params.Text)->Domain);
  }
  // Sorted because the two vhost jobs may reach the agent in either order.
  std::sort(vhosts.begin(), vhosts.end());
  EXPECT_EQ(vhosts, (std::vector<std::string>{"alice.test", "blog.alice.test"}));
  ASSERT_EQ(agent.Requests("DeleteDNSZone").size(), 1U);
  EXPECT_FALSE(Logged("job effect failed")) << "a row its parent took along is no failure";
}

// The versions a site can run are the host's: the form offers them, and the routes refuse one
// the host is known not to have. A host that cannot say leaves every supported version open.
TEST_F(DomainsTest, PHPVersionsAreTheHosts) {
  const auto versions = [&] {
    const auto w = Do("GET", "/api/domains/php-versions", alice_token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return w.Body();
  };
  // Before the host has answered, all supported versions are offered, the default is empty, and
  // from_host tells the form that the list is not the host's own.
  EXPECT_EQ(versions(), R"({"versions":["8.1","8.2","8.3","8.4"],"default":"","from_host":false})"
                        "\n")
      << "without an agent";
  agenttest::FakeAgent& agent = UseAgent();
  handler_ = {};  // the route table is built again, with the agent
  EXPECT_EQ(versions(), R"({"versions":["8.1","8.2","8.3","8.4"],"default":"","from_host":false})"
                        "\n")
      << "an agent that does not say";
  // The host reports 8.2 and 9.9, and only 8.2 is offered: the list holds the versions that are
  // both installed and supported by the panel.
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "9.9"}, .PHPDefault = "8.2"});
  EXPECT_EQ(versions(), R"({"versions":["8.2"],"default":"8.2","from_host":true})"
                        "\n");

  const struct {
    std::string Version;
    int Status;
    std::string Code, Message;
  } cases[] = {
      {"8.3", 400, "php_version_not_installed",
       "PHP 8.3 is not installed on this server (installed: 8.2); choose an installed version, or ask an "
       "administrator to install PHP 8.3"},
      {"7.4", 400, "bad_php_version", "unsupported php_version; supported: 8.1, 8.2, 8.3, 8.4"},
      {"8.2", 202, "<none>", ""},
  };
  for (const auto& c : cases) {
    const auto w = Do("POST", "/api/domains", alice_token_,
                      Body("v" + c.Version + ".alice.test", "addon", alice_.ID, std::nullopt, "", c.Version));
    EXPECT_EQ(w.Code(), c.Status) << c.Version << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Version;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Version;
  }
  const int64_t site = Seed(alice_, "site.alice.test", types::kDomainTypeAddon, std::nullopt, "8.2");
  const auto w = Do("PATCH", Path(site) + "/php", alice_token_, R"({"php_version":"8.4"})");
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "php_version_not_installed");
  // The refused change leaves the stored version as it was, so the row still matches what the site
  // runs on.
  EXPECT_EQ(domains().GetDomain(ctx_, site)->PHPVersion, "8.2");
}

// Creating, setting up again and moving a site to another version store rows and jobs and
// answer: the host is asked for its PHP versions once, and nothing else of it is asked.
TEST_F(DomainsTest, RequestsThatQueueSiteWorkDoNotAskTheHost) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.3"}, .PHPDefault = "8.3"});
  const int64_t failed = Seed(alice_, "broken.alice.test", types::kDomainTypeAddon, std::nullopt, "8.3",
                              types::kDomainStateFailed);
  const int64_t active = Seed(alice_, "live.alice.test", types::kDomainTypeAddon, std::nullopt, "8.3");
  struct Case {
    std::string Name, Method, Path, Body;
    int Status;
  };
  // The cases cover the routes that check a PHP version and queue site work, with both installed
  // versions among them, so that a second read of the host would show if some route or version
  // caused one.
  const Case cases[] = {
      {"create", "POST", "/api/domains", Body("a.alice.test", "addon", alice_.ID), 202},
      {"create on another version", "POST", "/api/domains",
       Body("b.alice.test", "addon", alice_.ID, {}, "", "8.2"), 202},
      {"retry", "POST", Path(failed) + "/retry", R"({"php_version":"8.2"})", 202},
      {"version change", "PATCH", Path(active) + "/php", R"({"php_version":"8.2"})", 202},
      {"create once more", "POST", "/api/domains", Body("c.alice.test", "addon", alice_.ID), 202},
  };
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Path, alice_token_, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
  }
  // Gathers the agent's calls of all five requests. A single WebStatus shows that the first answer
  // is kept for the others, and the absence of any other method shows that the site work is left
  // to the jobs, none of which run here because the fixture's waker starts nothing.
  std::vector<std::string> asked;
  for (const rpc::Request& req : agent.Requests()) asked.push_back(req.Method);
  EXPECT_EQ(asked, std::vector<std::string>{"WebStatus"});
}

// The kept versions follow the host: a failed read refuses nothing and is asked again by the
// next request; a version a job installed is offered once the job's call has ended.
TEST_F(DomainsTest, TheKeptPHPVersionsFollowTheHost) {
  agenttest::FakeAgent& agent = UseAgent();
  // The test makes the catalog itself because it is needed in two places: the routes check
  // versions against it, and further down the watching agent tells it about changes. With two
  // separate catalogs, the routes would not learn of a version installed by a job.
  auto catalog = std::make_shared<phpversions::Catalog>(deps_->Agent, base::Logger::Discard());
  deps_->PHPVersions = catalog;
  const auto create = [&](const std::string& name, const std::string& php) {
    return Do("POST", "/api/domains", alice_token_, Body(name, "addon", alice_.ID, std::nullopt, "", php));
  };
  agent.Fail("WebStatus", "internal", "dpkg: status database locked");
  EXPECT_EQ(create("a.alice.test", "8.4").Code(), 202) << "a host that cannot say refuses nothing";

  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2"}, .PHPDefault = "8.2"});
  // The same version that passed a moment ago is refused now, so the host was asked again. This is
  // the second WebStatus call, after the failed one.
  auto w = create("b.alice.test", "8.4");
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "php_version_not_installed") << "the failed read did not stick";

  // The job worker's agent: setting up a.alice.test installed PHP 8.4 on its way.
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.4"}, .PHPDefault = "8.4"});
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  // Wraps the agent as the job worker would have it. Once a CreateDomainConfig call made through
  // it has ended, the catalog no longer trusts its kept list, since setting up a site may install
  // a PHP version. Called on the bare agent, the same request would leave 8.2 as the only known
  // version and the next creation on 8.4 would be refused.
  phpversions::Watch jobs_agent(*deps_->Agent, *catalog);
  ASSERT_TRUE(jobs_agent.CreateDomainConfig(ctx_, {.Domain = "a.alice.test", .PHPVersion = "8.4"}));
  w = create("b.alice.test", "8.4");
  EXPECT_EQ(w.Code(), 202) << w.Body();
  w = Do("GET", "/api/domains/php-versions", alice_token_);
  EXPECT_EQ(w.Body(), R"({"versions":["8.2","8.4"],"default":"8.4","from_host":true})"
                      "\n");
  // The four reads are the failed one, the one that refused 8.4, the one after the job's call, and
  // the one for this listing. The listing reads again although a list had just been kept.
  EXPECT_EQ(agent.Requests("WebStatus").size(), 4U) << "the listing a form opens with reads the host again";

  // What the listing read is what the next request checks, without asking the host.
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.3"}, .PHPDefault = "8.3"});
  w = Do("GET", "/api/domains/php-versions", alice_token_);
  EXPECT_EQ(w.Body(), R"({"versions":["8.2","8.3"],"default":"8.3","from_host":true})"
                      "\n");
  EXPECT_EQ(create("c.alice.test", "8.3").Code(), 202);
  EXPECT_EQ(create("d.alice.test", "8.4").Code(), 400);
  // Only the second listing added a read. The two creations after it were checked against what it
  // had stored: 8.3 is accepted, and 8.4, installed according to the earlier list, is refused.
  EXPECT_EQ(agent.Requests("WebStatus").size(), 5U);
}

// A domain whose setup failed is set up again, on an installed version when its own is
// missing, or deleted; its page reads how its last job ended.
TEST_F(DomainsTest, AFailedDomainIsSetUpAgainOrDeleted) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2"}, .PHPDefault = "8.2"});
  const int64_t id =
      Seed(alice_, "broken.test", types::kDomainTypePrimary, std::nullopt, "8.3", types::kDomainStateFailed);
  // Reads the last job through the domain's page and not from the store, so the calls below show
  // what a user sees at each stage: no job, pending, failed with a code, and then the deletion.
  const auto last_job = [&] {
    const auto w = Do("GET", Path(id), alice_token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<types::Domain>(w.Body()).value_or(types::Domain{}).LastJob;
  };
  EXPECT_FALSE(last_job()) << "no job yet";

  // An empty object retries on the domain's own version, here 8.3, which the host lacks, so it is
  // refused like an explicit 8.4. No body at all is a bad request, since the route expects JSON
  // even when nothing is changed. Another account gets the same 404 as for any domain that is not
  // its own.
  const struct {
    std::string Name, Token, Body;
    int Status;
    std::string Code;
  } refusals[] = {
      {"its own version is missing", alice_token_, "{}", 400, "php_version_not_installed"},
      {"another missing version", alice_token_, R"({"php_version":"8.4"})", 400, "php_version_not_installed"},
      {"another account", bob_token_, R"({"php_version":"8.2"})", 404, "not_found"},
      {"no body", alice_token_, "", 400, "bad_request"},
  };
  for (const auto& c : refusals) {
    const auto w = Do("POST", Path(id) + "/retry", c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
  }
  EXPECT_EQ(domains().GetDomain(ctx_, id)->State, types::kDomainStateFailed);

  auto w = Do("POST", Path(id) + "/retry", alice_token_, R"({"php_version":"8.2"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto retried = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
  const types::Domain stored = domains().GetDomain(ctx_, id).value();
  EXPECT_EQ(stored.State, types::kDomainStateProvisioning);
  // The new version is written to the row as well as to the job, so later reads and a later
  // deletion refer to the version the site is really set up with.
  EXPECT_EQ(stored.PHPVersion, "8.2");
  const store::Job job = jobs().GetJob(ctx_, retried.JobID).value();
  EXPECT_EQ(job.Kind, jobs::kKindDomainCreate);
  EXPECT_EQ(ReqOf<rpc::CreateDomainConfigReq>(job).PHPVersion, "8.2");
  EXPECT_EQ(AuditActions().back(), "domain.retry domain:" + std::to_string(id));
  EXPECT_EQ(last_job(),
            (types::JobOutcome{.ID = retried.JobID, .Kind = "domain.create", .State = "pending"}));
  // The first retry has moved the domain to provisioning, and only a failed domain may be retried.
  // This keeps a second setup job from being queued beside the pending one.
  w = Do("POST", Path(id) + "/retry", alice_token_, "{}");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "not_failed");

  // The job fails for good: the page reads its code.
  const auto claimed = jobs().ClaimNextJobInLane(
      ctx_, "default", "test", 0, base::Time::Now().Add(std::chrono::minutes(5)), base::Time::Now());
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // The domain was seeded and queued nothing, so the retry's job is the only one the claim can
  // return.
  ASSERT_EQ(claimed->ID, retried.JobID);
  // Plays the worker's part when a job ends in failure. The callback gets the connection of the
  // same transaction, so the job's error code and the domain's failed state are stored together
  // with the job's own state, and the page cannot show one without the other.
  ASSERT_TRUE(jobs().RequeueOrFail(
      ctx_, claimed->ID, "handler_error: no", base::Time::Now(), [&](store::sqlite::Conn& tx) {
        EXPECT_TRUE(store::SetJobErrorCode(tx, claimed->ID, "php_not_installed"));
        EXPECT_TRUE(store::SetDomainState(tx, id, types::kDomainStateFailed));
      }));
  EXPECT_EQ(last_job(), (types::JobOutcome{.ID = retried.JobID,
                                           .Kind = "domain.create",
                                           .State = "failed",
                                           .ErrorCode = "php_not_installed"}));

  w = Do("DELETE", Path(id), alice_token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto deletion = base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value();
  // The deletion's job replaces the failed setup as the last job, and the error code goes from the
  // page with it.
  EXPECT_EQ(last_job(),
            (types::JobOutcome{.ID = deletion.JobID, .Kind = "domain.delete", .State = "pending"}));
}

}  // namespace
}  // namespace vestrion::api::domains
