/*
 * Sends requests to the panel's DNS routes and checks the answer together with what each request
 * leaves in the store: zones, records, queued jobs and audit entries. The fixture seeds accounts,
 * domains and settings, and its helpers write zones and records straight to the store, so a job or
 * audit entry a test finds comes from a request. No worker drains the queue: a zone made by a
 * request stays pending until a test sets its state, and job payloads are read back as the
 * messages meant for the agent. Reset, installation and the served TTLs call the agent during the
 * request, so those tests script a fake one.
 */
#include "panel/internal/store/dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "panel/internal/api/dns/records.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::dns {
namespace {

using apitest::ErrorOf;
using Strings = std::vector<std::string>;

// The answer a request should get. Leaving Message empty still checks the status and the error
// code, which suits cases whose exact wording is not the point.
struct Want {
  int Status;
  std::string Code;     // empty: a success
  std::string Message;  // empty: not checked
};

// Stops after the status when want.Code is empty, because a success body holds no error to parse.
// Want{202, ""} therefore checks the status alone, and a Message set beside an empty Code would go
// unread.
void ExpectAnswer(const httpserver::ResponseRecorder& w, const Want& want) {
  EXPECT_EQ(w.Code(), want.Status) << w.Body();
  if (want.Code.empty()) return;
  EXPECT_EQ(ErrorOf(w).Code, want.Code) << w.Body();
  if (!want.Message.empty()) {
    EXPECT_EQ(ErrorOf(w).Message, want.Message);
  }
}

// Four accounts cover the relations the routes tell apart: an administrator, a reseller, that
// reseller's customer, and an account made without a reseller. The last three each own one active
// domain, and no zone exists until a test makes one.
class DNSTest : public apitest::APITest {
 protected:
  // The reseller comes before its customer because the customer is created with res_.ID as its
  // parent. The name servers lie under host.test, which belongs to no account here, so the rules
  // on platform names stay out of the way until a test creates that domain.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    other_ = MakeAccount("other");
    cust_domain_ = Domain(cust_.ID, "cust.test");
    res_domain_ = Domain(res_.ID, "res.test");
    other_domain_ = Domain(other_.ID, "other.test");
    ASSERT_TRUE(dns().SetDNSSettings(
        ctx_, {.ServerIP = "192.0.2.10", .Nameservers = {"ns1.host.test", "ns2.host.test"}, .SOAEmail = ""}));
  }

  // Creates the domain through the store, which applies its own naming rules; LegacyDomain is the
  // way round them. With active false the state is left as CreateDomain set it, which the zone
  // route refuses as not active.
  int64_t Domain(int64_t account, const std::string& name, bool active = true) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = account,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + name,
                                                            .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    if (active) {
      EXPECT_TRUE(domains().SetDomainState(ctx_, *id, types::kDomainStateActive));
    }
    return id.value_or(0);
  }

  // Writes the zone row and forces its state without going through the route, so no default
  // records, job or audit entry come with it. Tests rely on this when they expect an empty queue
  // or an empty record list after setting up zones.
  int64_t Zone(int64_t domain_id, const std::string& name, std::string_view state = "active") {
    auto id = dns().CreateDNSZone(ctx_, domain_id, name);
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(dns().SetDNSZoneState(ctx_, *id, state));
    return id.value_or(0);
  }

  // Stores a record directly, skipping the route's checks and its job. The content is kept in the
  // store's form, so a TXT value is given here without the quotes it gets when sent.
  int64_t Record(int64_t zone, const std::string& name, const std::string& type, const std::string& content,
                 int64_t ttl = 3600) {
    auto id = dns().CreateDNSRecord(
        ctx_,
        store::NewDNSRecord{.ZoneID = zone, .Name = name, .Type = type, .Content = content, .TTL = ttl});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // QueuedJobs lists the jobs in the order they were queued.
  std::vector<store::Job> QueuedJobs() {
    // ListJobs gives the newest job first, hence the reversal. At most 500 jobs are read, far
    // above what a test here queues.
    auto all = jobs().ListJobs(ctx_, {}, std::nullopt, 500).value_or(std::vector<store::Job>{});
    std::ranges::reverse(all);
    return all;
  }

  // Uses EXPECT and an empty Job because ASSERT macros can only be used in functions returning
  // void. On an empty queue the test is marked failed and goes on with a job whose fields are
  // defaults.
  store::Job LastJob() {
    auto all = QueuedJobs();
    EXPECT_FALSE(all.empty());
    return all.empty() ? store::Job{} : all.back();
  }

  // Unpacks two layers: the job's payload is JSON, and its req member is kept as raw JSON text
  // that is parsed again as Req. Zone creation jobs can be read this way too, since their payload
  // also has a req member. If the outer layer fails, "null" is parsed instead of reading a missing
  // payload.
  template <typename Req>
  static Req ReqOf(const store::Job& job) {
    auto payload = base::json::Unmarshal<jobs::DNSRecordJobPayload>(job.Payload);
    EXPECT_TRUE(payload) << job.Payload;
    auto req = base::json::Unmarshal<Req>(payload ? payload->Req.Text : "null");
    EXPECT_TRUE(req) << job.Payload;
    return req.value_or(Req{});
  }

  // Entries come newest first, so front() or index 0 is the latest request's entry. The action is
  // the filter; at most 100 entries are read.
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    return hierarchy()
        .ListAudit(ctx_, std::nullopt, action, "", 100, 0)
        .value_or(std::vector<store::AuditEntry>{});
  }

  // Reads the rows in the store's order, by name and then by type, which the tests on default
  // records rely on. A failed listing comes back as an empty list.
  std::vector<store::DNSRecord> Records(int64_t zone) {
    return dns().ListDNSRecords(ctx_, zone).value_or(std::vector<store::DNSRecord>{});
  }

  // LegacyDomain stores an active domain as a row from before names reaching another
  // account's domain were refused: the store no longer makes such rows itself.
  int64_t LegacyDomain(int64_t account, const std::string& name) {
    // Plain SQL is used because CreateDomain would refuse such a name. Since no store method fills
    // the row, name_key has to be computed here with store::NameKey, and the state is written as
    // active at once.
    auto id = store().DB().Insert(ctx_,
                                  "INSERT INTO domains (account_id, name, name_key, type, state, created_at, "
                                  "updated_at) VALUES (?, ?, ?, 'addon', 'active', "
                                  "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                                  account, name, store::NameKey(name));
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Stored is what a refused request must leave as it was.
  std::string Stored() {
    // Joins the row counts of four tables into one string, such as "2 zones, 1 records, 0 jobs, 0
    // audit", so one comparison covers them all and a mismatch prints readably. Only counts are
    // compared: a row changed in place does not show, so tests of changes read the row itself.
    auto counts = store().DB().QueryRow(
        ctx_, [](const store::sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
        "SELECT (SELECT count(*) FROM dns_zones) || ' zones, ' || (SELECT count(*) FROM dns_records) || "
        "' records, ' || (SELECT count(*) FROM jobs) || ' jobs, ' || (SELECT count(*) FROM audit_log) || ' "
        "audit'");
    EXPECT_TRUE(counts) << counts.error().Message();
    return counts.value_or("");
  }

  // The three builders nest, so a record's path always names its zone: zone 7 and record 3 give
  // /api/dns/zones/7/records/3. Tests pass a zone and a record that do not belong together to
  // check that the route compares the two.
  static std::string ZonePath(int64_t id) { return "/api/dns/zones/" + std::to_string(id); }
  static std::string RecordsPath(int64_t zone) { return ZonePath(zone) + "/records"; }
  static std::string RecordPath(int64_t zone, int64_t id) {
    return RecordsPath(zone) + "/" + std::to_string(id);
  }

  // Filled anew by SetUp for each test. Only accounts are kept, not sessions: a test takes a token
  // from SessionFor when it needs one, since impersonation is tied to a single token.
  types::Account admin_, res_, cust_, other_;
  int64_t cust_domain_ = 0, res_domain_ = 0, other_domain_ = 0;
};

// --- Who reaches which zone ------------------------------------------------------------------

TEST_F(DNSTest, ZoneScopeFollowsTheEffectiveAccount) {
  // One zone per owner, created in the order customer, reseller, other account. The expected lists
  // below are written in that same order.
  const int64_t cust_zone = Zone(cust_domain_, "cust.test");
  const int64_t res_zone = Zone(res_domain_, "res.test");
  const int64_t other_zone = Zone(other_domain_, "other.test");
  const int64_t cust_record = Record(cust_zone, "cust.test", "A", "192.0.2.10");

  // Impersonate changes the session behind this token, not the account. The administrator's plain
  // case below opens a second session, which still sees all three zones while this one sees the
  // customer's alone.
  const std::string admin_as_cust = SessionFor(admin_.ID);
  Impersonate(admin_as_cust, admin_.ID, cust_.ID);
  const std::string res_as_cust = SessionFor(res_.ID);
  Impersonate(res_as_cust, res_.ID, cust_.ID);

  struct Case {
    const char* Name;
    std::string Token;
    std::vector<int64_t> Listed;
    int CustZone;  // status of reading, listing the records of and changing the customer's zone
  };
  // A reseller does not reach its customers' zones under its own name, only while acting as the
  // customer. A zone out of reach answers 404 with the same message as a zone that does not exist,
  // not 403.
  const std::vector<Case> cases = {
      {"administrator", SessionFor(admin_.ID), {cust_zone, res_zone, other_zone}, 200},
      {"reseller: its own zones, none of its customers'", SessionFor(res_.ID), {res_zone}, 404},
      {"another reseller", SessionFor(MakeAccount("res2", types::kRoleReseller).ID), {}, 404},
      {"user", SessionFor(cust_.ID), {cust_zone}, 200},
      {"other tenant", SessionFor(other_.ID), {other_zone}, 404},
      {"administrator impersonating the user", admin_as_cust, {cust_zone}, 200},
      {"reseller impersonating its customer", res_as_cust, {cust_zone}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto list = Do("GET", "/api/dns/zones", c.Token);
    ASSERT_EQ(list.Code(), 200) << list.Body();
    const auto zones = base::json::Unmarshal<std::vector<store::DNSZone>>(list.Body()).value();
    // The comparison includes the order: the administrator's list must follow creation. Sorted by
    // name, other.test would come before res.test and the check would fail.
    std::vector<int64_t> ids;
    for (const auto& z : zones) ids.push_back(z.ID);
    EXPECT_EQ(ids, c.Listed);

    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", ZonePath(cust_zone), ""},
             {"GET", RecordsPath(cust_zone), ""},
             {"PATCH", RecordPath(cust_zone, cust_record), R"({"ttl":600})"}}) {
      auto w = Do(method, path, c.Token, body);
      // The one expected status stands for three requests. Reads answer 200, but a change is only
      // queued and answers 202, so 200 turns into 202 for PATCH; 404 is the same for all three.
      const int want = c.CustZone == 200 && method == "PATCH" ? 202 : c.CustZone;
      EXPECT_EQ(w.Code(), want) << method << " " << path << ": " << w.Body();
      if (want == 404) {
        EXPECT_EQ(ErrorOf(w).Message, "dns zone not found");
      }
    }
  }
  // An empty token sends the request without a login, which is answered 401 before any question of
  // scope arises.
  EXPECT_EQ(Do("GET", "/api/dns/zones", "").Code(), 401);
}

TEST_F(DNSTest, ZoneDetailHoldsItsRecordsByNameThenType) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  // The records go in with www first and TXT before A, so neither the order of insertion nor its
  // reverse gives the expected result; only sorting by name and then by type does.
  Record(zone, "www.cust.test", "A", "192.0.2.10");
  Record(zone, "cust.test", "TXT", "v=spf1 mx ~all");
  Record(zone, "cust.test", "A", "192.0.2.10");
  auto w = Do("GET", ZonePath(zone), SessionFor(cust_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto detail = base::json::Unmarshal<DNSZoneDetailResponse>(w.Body()).value();
  Strings order;
  for (const auto& r : detail.Records) order.push_back(r.Name + " " + r.Type);
  EXPECT_EQ(order, (Strings{"cust.test A", "cust.test TXT", "www.cust.test A"}));

  // A zone without records must give an empty JSON array rather than null or a missing member, so
  // a client can loop over it without a special case. The raw body is searched because parsing
  // could hide the difference.
  const int64_t empty = Zone(Domain(cust_.ID, "empty.test"), "empty.test");
  EXPECT_NE(Do("GET", ZonePath(empty), SessionFor(cust_.ID)).Body().find(R"("records":[])"),
            std::string::npos);
}

// --- Zone creation ---------------------------------------------------------------------------

TEST_F(DNSTest, CreateZoneStoresDefaultsAndQueuesTheirJobs) {
  auto w = Do("POST", "/api/dns/zones", SessionFor(cust_.ID),
              R"({"domain_id":)" + std::to_string(cust_domain_) + "}");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto answer = base::json::Unmarshal<CreateDNSZoneResponse>(w.Body()).value();
  EXPECT_EQ(answer.Zone.ZoneName, "cust.test");
  // The zone is stored before the DNS server knows it. It stays pending until its creation job has
  // been carried out, and meanwhile the route refuses new records in it.
  EXPECT_EQ(answer.Zone.State, "pending");

  Strings stored;
  for (const auto& r : Records(answer.Zone.ID)) {
    stored.push_back(r.Name + " " + r.Type + " " + r.Content);
    EXPECT_EQ(r.TTL, 3600);
    EXPECT_TRUE(r.Managed);
  }
  EXPECT_EQ(stored, (Strings{"cust.test A 192.0.2.10", "cust.test MX 10 mail.cust.test.",
                             "cust.test TXT v=spf1 mx ~all", "mail.cust.test A 192.0.2.10",
                             "www.cust.test A 192.0.2.10"}));

  const auto queued = QueuedJobs();
  // Five records but four upserts: the apex address has no job of its own, because it travels as
  // initial_a in the zone's creation job. One creation and four upserts make five jobs.
  ASSERT_EQ(queued.size(), 5U);
  EXPECT_EQ(queued[0].ID, answer.JobID);
  EXPECT_EQ(queued[0].Kind, jobs::kKindDNSZoneCreate);
  EXPECT_EQ(queued[0].AccountID, cust_.ID);
  // Compared as exact text, which pins the member names and their order. The zone carries a final
  // dot here, though ZoneName in the store has none, and admin_email is derived from the zone's
  // name because the settings hold no contact.
  EXPECT_EQ(queued[0].Payload,
            R"({"zone_id":)" + std::to_string(answer.Zone.ID) +
                R"(,"req":{"zone":"cust.test.","nameservers":["ns1.host.test","ns2.host.test"],)"
                R"("admin_email":"admin@cust.test","initial_a":"192.0.2.10"}})");
  Strings upserts;
  // Starts at 1 because job 0 is the zone's creation. The jobs of default records leave out
  // record_id and is_create, unlike the job of a record added by request, which carries both.
  for (size_t i = 1; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].Kind, jobs::kKindDNSRecordUpsert);
    EXPECT_EQ(queued[i].AccountID, cust_.ID);
    EXPECT_EQ(queued[i].Payload.find("record_id"), std::string::npos) << queued[i].Payload;
    EXPECT_EQ(queued[i].Payload.find("is_create"), std::string::npos) << queued[i].Payload;
    const auto req = ReqOf<rpc::UpsertDNSRecordReq>(queued[i]);
    EXPECT_EQ(req.Zone, "cust.test.");
    EXPECT_EQ(req.TTL, 3600U);
    // Contents holds the full set of values for the name and type, Content the single one behind
    // the job. Each default is the only record of its set, so the two agree.
    EXPECT_EQ(req.Contents, Strings{req.Content});
    upserts.push_back(req.Name + " " + req.Type + " " + req.Content);
  }
  // The order is that of queueing, not the sorted one of the stored list. The TXT value gains its
  // surrounding quotes here: the store keeps v=spf1 mx ~all bare, and the quotes are added when
  // the request is built.
  EXPECT_EQ(upserts, (Strings{"www.cust.test A 192.0.2.10", "mail.cust.test A 192.0.2.10",
                              "cust.test MX 10 mail.cust.test.", R"(cust.test TXT "v=spf1 mx ~all")"}));

  const auto entries = Audit("dns.zone_create");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Target, "zone:" + std::to_string(answer.Zone.ID));
  EXPECT_EQ(entries[0].ActorAccountID, cust_.ID);
}

TEST_F(DNSTest, CreateZoneRefusals) {
  // Two further domains of the customer reach the later checks: one already has a zone, the other
  // was never made active. Both belong to the caller, so their refusals cannot come from the
  // ownership check.
  const int64_t zoned = Domain(cust_.ID, "zoned.test");
  Zone(zoned, "zoned.test");
  const int64_t pending = Domain(cust_.ID, "pending.test", false);
  const auto body = [](int64_t id) { return R"({"domain_id":)" + std::to_string(id) + "}"; };
  struct Case {
    const char* Name;
    types::Account Caller;
    std::string Body;
    Want Answer;
  };
  // Each case breaks one condition. Another account's domain is told 403, while an ID that no
  // domain has is a fault of the body, 400 bad_domain, not 404. A reseller is refused even for its
  // own customer's domain unless it acts as that customer.
  const std::vector<Case> cases = {
      {"administrator",
       admin_,
       body(cust_domain_),
       {403, "admin_cannot_create_tenant_resource",
        "admins cannot create tenant resources directly; impersonate a user account to do this"}},
      {"reseller for its customer's domain",
       res_,
       body(cust_domain_),
       {403, "forbidden", "you do not have access to this resource"}},
      {"a reseller for another reseller's customer",
       MakeAccount("res2", types::kRoleReseller),
       body(cust_domain_),
       {403, "forbidden", "you do not have access to this resource"}},
      {"another tenant's domain", other_, body(cust_domain_), {403, "forbidden"}},
      {"no domain_id", cust_, "{}", {400, "bad_request", "domain_id is required"}},
      {"a body that is no JSON", cust_, "{", {400, "bad_request", "invalid json body"}},
      {"a missing domain", cust_, body(9999), {400, "bad_domain", "domain not found"}},
      {"a domain not yet active", cust_, body(pending), {400, "bad_domain", "domain is not active"}},
      {"a domain with a zone",
       cust_,
       body(zoned),
       {409, "zone_exists", "dns zone already exists for this domain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Do("POST", "/api/dns/zones", SessionFor(c.Caller.ID), c.Body), c.Answer);
  }
  // Zero is the exact expectation although a zone exists by now: the Zone helper queues nothing,
  // so a job here could only come from a refused request.
  EXPECT_EQ(QueuedJobs().size(), 0U);
  EXPECT_TRUE(Audit("dns.zone_create").empty());

  // The administrator refused in the first case succeeds for the same domain once the session acts
  // as the customer. The audit entry names the administrator as actor and puts the customer in its
  // detail, so the person behind the request stays visible.
  const std::string as_cust = SessionFor(admin_.ID);
  Impersonate(as_cust, admin_.ID, cust_.ID);
  ExpectAnswer(Do("POST", "/api/dns/zones", as_cust, body(cust_domain_)), {202, ""});
  const auto entries = Audit("dns.zone_create");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].ActorAccountID, admin_.ID);
  EXPECT_NE(entries[0].Detail.find("as account:" + std::to_string(cust_.ID)), std::string::npos);

  // A reseller makes the zone of its customer's domain while acting as the customer, and the
  // entry names both.
  const std::string res_as_cust = SessionFor(res_.ID);
  Impersonate(res_as_cust, res_.ID, cust_.ID);
  // A new domain is needed, because cust.test got its zone from the administrator's request just
  // before and a second one would answer 409 zone_exists.
  ExpectAnswer(Do("POST", "/api/dns/zones", res_as_cust, body(Domain(cust_.ID, "byres.test"))), {202, ""});
  const auto by_reseller = Audit("dns.zone_create");
  ASSERT_EQ(by_reseller.size(), 2U);
  // Index 0 is the reseller's entry because the audit list is newest first; the administrator's
  // earlier one has moved to index 1.
  EXPECT_EQ(by_reseller[0].ActorAccountID, res_.ID);
  EXPECT_NE(by_reseller[0].Detail.find("as account:" + std::to_string(cust_.ID)), std::string::npos);
}

TEST_F(DNSTest, CreateZoneWithoutSettingsWritesNoZone) {
  // Storing empty settings takes back what SetUp configured. With neither a server IP nor name
  // servers left, the route has nothing to build the default records from and refuses before it
  // writes the zone.
  ASSERT_TRUE(dns().SetDNSSettings(ctx_, {}));
  ExpectAnswer(
      Do("POST", "/api/dns/zones", SessionFor(cust_.ID),
         R"({"domain_id":)" + std::to_string(cust_domain_) + "}"),
      {409, "dns_not_configured", "server IP and nameservers must be configured before creating DNS zones"});
  EXPECT_TRUE(dns().ListDNSZones(ctx_).value().empty());

  // The configured defaults stand in for settings never stored.
  deps_->DNSDefaults.ServerIP = "198.51.100.3";
  // Set on the configuration rather than in the store. The request that follows is the one just
  // refused, so its success shows that the fallback alone makes the difference.
  deps_->DNSDefaults.Nameservers = {"ns.conf.test"};
  // The handler has already served a request with the old configuration. Dropping it makes the
  // next request use one built from the changed deps_; without this line the new defaults might
  // not be seen.
  handler_ = nullptr;
  ExpectAnswer(Do("POST", "/api/dns/zones", SessionFor(cust_.ID),
                  R"({"domain_id":)" + std::to_string(cust_domain_) + "}"),
               {202, ""});
  // The first job is the zone's creation, so reading its request shows which address and name
  // servers the zone starts with.
  const auto zone_req = ReqOf<rpc::CreateDNSZoneReq>(QueuedJobs().front());
  EXPECT_EQ(zone_req.InitialA, "198.51.100.3");
  EXPECT_EQ(zone_req.Nameservers, Strings{"ns.conf.test"});
}

// --- Records ---------------------------------------------------------------------------------

TEST_F(DNSTest, CreateRecordChecks) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  // A second zone of the same customer, left pending, so the refusal for it can only come from its
  // state. An identical request on the active zone would pass that check.
  const int64_t pending = Zone(Domain(cust_.ID, "new.test"), "new.test", "pending");
  struct Case {
    const char* Name;
    std::string Path;
    std::string Body;
    Want Answer;
  };
  const auto path = RecordsPath(zone);
  // The name evilcust.test ends in the text cust.test but not in .cust.test, so it shows that
  // whole labels are compared. The TTL 4294967297 is 2^32 + 1: cut to 32 bits it would become a
  // valid 1, so the range has to be checked on the full value.
  const std::vector<Case> cases = {
      {"zone id not an integer",
       "/api/dns/zones/x/records",
       R"({})",
       {400, "bad_request", "zoneId must be an integer"}},
      {"no JSON", path, "nope", {400, "bad_request", "invalid json body"}},
      {"a zone not yet active",
       RecordsPath(pending),
       R"({"name":"new.test","type":"A","content":"192.0.2.1"})",
       {409, "not_active", "dns zone is not active"}},
      {"a missing zone",
       RecordsPath(9999),
       R"({"name":"a","type":"A","content":"192.0.2.1"})",
       {404, "not_found", "dns zone not found"}},
      {"a lower-case type",
       path,
       R"({"name":"cust.test","type":"a","content":"192.0.2.1"})",
       {400, "bad_type", R"(unsupported DNS record type "a")"}},
      {"a target with two final dots",
       path,
       R"({"name":"w.cust.test","type":"CNAME","content":"cust.test.."})",
       {400, "bad_content"}},
      {"no content",
       path,
       R"({"name":"cust.test","type":"TXT"})",
       {400, "bad_content", "content is required"}},
      {"no name", path, R"({"type":"A","content":"192.0.2.1"})", {400, "bad_request", "name is required"}},
      {"a name in another zone",
       path,
       R"({"name":"www.other.test","type":"A","content":"192.0.2.1"})",
       {400, "bad_request", R"(name "www.other.test" is outside the zone "cust.test")"}},
      {"a name that only ends like the zone",
       path,
       R"({"name":"evilcust.test","type":"A","content":"192.0.2.1"})",
       {400, "bad_request"}},
      {"a relative name", path, R"({"name":"www","type":"A","content":"192.0.2.1"})", {400, "bad_request"}},
      {"a negative TTL",
       path,
       R"({"name":"cust.test","type":"A","content":"192.0.2.1","ttl":-5})",
       {400, "bad_request", "ttl must be between 1 and 2147483647"}},
      {"a TTL beyond 31 bits",
       path,
       R"({"name":"cust.test","type":"A","content":"192.0.2.1","ttl":4294967297})",
       {400, "bad_request", "ttl must be between 1 and 2147483647"}},
  };
  const std::string token = SessionFor(cust_.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Do("POST", c.Path, token, c.Body), c.Answer);
  }
  // The helper-made zone starts without records, so an empty list means that no refused case was
  // stored, not even for a moment that left a row behind.
  EXPECT_TRUE(Records(zone).empty());
  EXPECT_TRUE(QueuedJobs().empty());
  // An administrator acting under its own name may change or delete records of any zone, as other
  // tests show, but may not create one. Creation needs a session that acts as the account.
  ExpectAnswer(
      Do("POST", path, SessionFor(admin_.ID), R"({"name":"cust.test","type":"A","content":"192.0.2.1"})"),
      {403, "admin_cannot_create_tenant_resource"});
}

// A record's name is checked as given; the route refuses whatever the DNS server would
// refuse or misread, before anything is stored or queued.
TEST_F(DNSTest, RecordInputIsCheckedAtTheRoute) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  // These two rows set up the CNAME rules: one name already holds an address, so no CNAME may join
  // it, and the other already holds a CNAME, so nothing else may join it.
  Record(zone, "www.cust.test", "A", "192.0.2.10");
  Record(zone, "alias.cust.test", "CNAME", "target.example.com");
  // One character over the limit for a label. The accepted cases at the end use a label of exactly
  // 63, so both sides of the limit are covered.
  const std::string label64(64, 'a');
  // Every label here has 63 characters or fewer, so the label check lets the name pass and only
  // the limit of 253 on the whole name can refuse it.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(54, 'd') +
                                ".cust.test";  // 254 characters
  // Built by the JSON encoder rather than by hand, because names and contents here hold tabs, line
  // feeds and control bytes. Pasted raw into a string they would make the body invalid JSON, and
  // the request would fail before the check under test.
  const auto body = [](const std::string& name, const std::string& type, const std::string& content) {
    return base::json::Marshal(CreateDNSRecordBody{.Name = name, .Type = type, .Content = content}).value();
  };
  // The argument comes with its quotes and in escaped form, because the message shows unprintable
  // characters as escapes. A tab in the name appears as a backslash and a t, so no raw control
  // byte reaches the answer.
  const auto name_error = [](const std::string& quoted) {
    return "name " + quoted + " may hold only letters, digits, '-', '_' and a leading '*' label";
  };
  struct Case {
    const char* Name;
    std::string Body;
    Want Answer;
  };
  const std::vector<Case> cases = {
      {"a blank in the name",
       body("a b.cust.test", "A", "192.0.2.1"),
       {400, "bad_request", name_error(R"("a b.cust.test")")}},
      {"a tab in the name",
       body("a\tb.cust.test", "A", "192.0.2.1"),
       {400, "bad_request", name_error(R"("a\tb.cust.test")")}},
      {"a control character in the name",
       body("a\x01.cust.test", "A", "192.0.2.1"),
       {400, "bad_request", name_error(R"("a\x01.cust.test")")}},
      {"a line feed in the name",
       body("x\n.cust.test", "TXT", "x"),
       {400, "bad_request", name_error(R"("x\n.cust.test")")}},
      {"an empty label",
       body("a..cust.test", "A", "192.0.2.1"),
       {400, "bad_request", R"(name "a..cust.test" has an empty label)"}},
      {"a leading dot",
       body(".cust.test", "A", "192.0.2.1"),
       {400, "bad_request", R"(name ".cust.test" has an empty label)"}},
      {"a label of 64",
       body(label64 + ".cust.test", "A", "192.0.2.1"),
       {400, "bad_request", "name \"" + label64 + ".cust.test\" has a label longer than 63 characters"}},
      {"a name of 254",
       body(long_name, "A", "192.0.2.1"),
       {400, "bad_request", "name \"" + long_name + "\" exceeds 253 characters"}},
      {"a CNAME at the apex",
       body("cust.test", "CNAME", "target.example.com"),
       {400, "cname_at_apex", R"(name "cust.test" is the zone's apex, where a CNAME record cannot stand)"}},
      {"a CNAME at the apex written otherwise",
       body("CUST.Test.", "CNAME", "target.example.com"),
       {400, "cname_at_apex", R"(name "CUST.Test." is the zone's apex, where a CNAME record cannot stand)"}},
      {"a CNAME beside an address",
       body("WWW.cust.test", "CNAME", "target.example.com"),
       {400, "cname_conflict",
        R"(name "WWW.cust.test" already holds a record of type A; a CNAME record must stand alone)"}},
      {"a second CNAME",
       body("alias.cust.test.", "CNAME", "other.example.com"),
       {400, "cname_conflict",
        R"(name "alias.cust.test." already holds a record of type CNAME; a CNAME record must stand alone)"}},
      {"a record beside a CNAME",
       body("alias.cust.test", "TXT", "x"),
       {400, "cname_conflict",
        R"(name "alias.cust.test" holds a CNAME record; no other record may stand beside it)"}},
      {"a mapped address as A",
       body("v4.cust.test", "A", "::ffff:192.0.2.1"),
       {400, "bad_content", R"(A record content "::ffff:192.0.2.1" is not a valid IPv4 address)"}},
      {"a mapped address as AAAA",
       body("v6.cust.test", "AAAA", "::ffff:192.0.2.1"),
       {400, "bad_content", R"(AAAA record content "::ffff:192.0.2.1" is not a valid IPv6 address)"}},
      {"a hex mapped address as AAAA",
       body("v6.cust.test", "AAAA", "::ffff:c000:201"),
       {400, "bad_content", R"(AAAA record content "::ffff:c000:201" is not a valid IPv6 address)"}},
      {"a TXT with a line feed",
       body("t.cust.test", "TXT", "v=spf1\ninclude:evil.test"),
       {400, "bad_content", "TXT record content must not contain NUL, CR, or LF"}},
      {"a TXT with a carriage return",
       body("t.cust.test", "TXT", "a\rb"),
       {400, "bad_content", "TXT record content must not contain NUL, CR, or LF"}},
      {"a TXT with a NUL",
       body("t.cust.test", "TXT", std::string("a\0b", 3)),
       {400, "bad_content", "TXT record content must not contain NUL, CR, or LF"}},
  };
  const std::string token = SessionFor(cust_.ID);
  // Taken once before the loop: no case may succeed, so a single comparison afterwards covers them
  // all.
  const std::string before = Stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Do("POST", RecordsPath(zone), token, c.Body), c.Answer);
  }
  EXPECT_EQ(Stored(), before) << "nothing refused is stored or queued";

  // What the DNS server takes is accepted.
  for (const auto& [name, type, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"_dmarc.cust.test", "TXT", "v=DMARC1; p=none"},
           {"_sip._tcp.cust.test", "SRV", "10 5 5060 sip.example.com"},
           {"*.cust.test", "A", "192.0.2.1"},
           {"blog.cust.test", "CNAME", "target.example.com"},
           {std::string(63, 'a') + ".cust.test", "AAAA", "2001:db8::1"},
           {"www.cust.test", "A", "192.0.2.11"},
       }) {
    SCOPED_TRACE(name);
    ExpectAnswer(Do("POST", RecordsPath(zone), token, body(name, type, content)), {202, ""});
  }
}

// A record pointing at a host name takes it fully qualified, with the one final dot zone files
// and the panel's own default MX record carry, and keeps it as written; a name that is not a
// host name stays refused, with or without the dot.
TEST_F(DNSTest, HostNameTargetsMayEndInTheRootsDot) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  struct Case {
    const char* Name;
    std::string Owner, Type, Content;
    Want Answer;
  };
  // One final dot is accepted and any further one is not, so "shop.example." passes and
  // "shop.example.." fails. The dot does not stand in for a missing label either: "shop." still
  // has one label and is refused. The refused cases can share the owner a.cust.test because none
  // of them is stored, so no CNAME conflict comes up.
  const std::vector<Case> cases = {
      {"a CNAME fully qualified", "shop.cust.test", "CNAME", "shop.example.", {202, ""}},
      {"a CNAME without the dot", "blog.cust.test", "CNAME", "shop.example", {202, ""}},
      {"an MX as the zone's default one", "cust.test", "MX", "10 mail.cust.test.", {202, ""}},
      {"an NS delegation", "sub.cust.test", "NS", "ns1.example.net.", {202, ""}},
      {"an SRV target", "_sip._tcp.cust.test", "SRV", "10 5 5060 sip.example.com.", {202, ""}},
      {"a CNAME with two final dots",
       "a.cust.test",
       "CNAME",
       "shop.example..",
       {400, "bad_content", R"(CNAME record content: domain name "shop.example.." is not a valid hostname)"}},
      {"a CNAME with an empty label",
       "a.cust.test",
       "CNAME",
       "shop..example.",
       {400, "bad_content", R"(CNAME record content: domain name "shop..example." is not a valid hostname)"}},
      {"a CNAME of the root alone",
       "a.cust.test",
       "CNAME",
       ".",
       {400, "bad_content", R"(CNAME record content: domain name "." is not a valid hostname)"}},
      {"a CNAME in capitals",
       "a.cust.test",
       "CNAME",
       "Shop.example.",
       {400, "bad_content", R"(CNAME record content: domain name "Shop.example." must be lowercase)"}},
      {"a CNAME of one label",
       "a.cust.test",
       "CNAME",
       "shop.",
       {400, "bad_content", R"(CNAME record content: domain name "shop." is not a valid hostname)"}},
      {"an MX with two final dots",
       "cust.test",
       "MX",
       "10 mail.cust.test..",
       {400, "bad_content", R"(MX hostname: domain name "mail.cust.test.." is not a valid hostname)"}},
      {"an MX to the root alone",
       "cust.test",
       "MX",
       "0 .",
       {400, "bad_content", R"(MX hostname: domain name "." is not a valid hostname)"}},
      {"an NS with two final dots",
       "sub.cust.test",
       "NS",
       "ns2.example.net..",
       {400, "bad_content", R"(NS record content: domain name "ns2.example.net.." is not a valid hostname)"}},
      {"an SRV target with an empty label",
       "_sip._tcp.cust.test",
       "SRV",
       "10 5 5060 .sip.example.com.",
       {400, "bad_content", R"(SRV target: domain name ".sip.example.com." is not a valid hostname)"}},
  };
  const std::string token = SessionFor(cust_.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Read again for each case, because the accepted ones add a record, a job and an audit entry.
    // A single snapshot before the loop would be out of date after the first success.
    const std::string before = Stored();
    const auto w =
        Do("POST", RecordsPath(zone), token,
           base::json::Marshal(CreateDNSRecordBody{.Name = c.Owner, .Type = c.Type, .Content = c.Content})
               .value());
    ExpectAnswer(w, c.Answer);
    if (c.Answer.Status != 202) {
      EXPECT_EQ(Stored(), before) << "nothing refused is stored or queued";
      continue;
    }
    const auto answer = base::json::Unmarshal<CreateDNSRecordResponse>(w.Body()).value();
    // Both the stored value and the one sent must equal the input to the last character. A route
    // that dropped the final dot after checking would pass the status check and fail here.
    EXPECT_EQ(dns().GetDNSRecord(ctx_, answer.Record.ID)->Content, c.Content);
    EXPECT_EQ(ReqOf<rpc::UpsertDNSRecordReq>(LastJob()).Content, c.Content);
  }

  // A change of a target to its fully qualified form passes the same check.
  const int64_t rec = Record(zone, "old.cust.test", "CNAME", "shop.example");
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), token, R"({"content":"shop.example."})"), {202, ""});
  EXPECT_EQ(dns().GetDNSRecord(ctx_, rec)->Content, "shop.example.");
  // After the refusal the content must still be the value of the accepted change just before. Row
  // counts would not show a wrong overwrite, so the record itself is read.
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), token, R"({"content":"shop.example.."})"),
               {400, "bad_content"});
  EXPECT_EQ(dns().GetDNSRecord(ctx_, rec)->Content, "shop.example.");
}

// No zone or record of one account publishes a name at or below another account's domain,
// whoever asks. The rows inside another account's zone stand for data from before such
// names were refused at domain creation.
TEST_F(DNSTest, NamesOfAnotherAccountsDomainsStayOutOfZonesAndRecords) {
  // The names cross in both directions: the customer holds domains under the other account's and
  // the reseller's, and they hold domains under the customer's. Each pair gives a zone owner who
  // could publish something for a name that belongs to someone else.
  const int64_t other_zone = Zone(other_domain_, "other.test");
  const int64_t res_zone = Zone(res_domain_, "res.test");
  const int64_t cust_zone = Zone(cust_domain_, "cust.test");
  LegacyDomain(cust_.ID, "shop.other.test");
  LegacyDomain(cust_.ID, "c.res.test");
  LegacyDomain(res_.ID, "r.cust.test");
  // These two IDs are kept because zones are requested for them. The first domain lies below
  // another account's cust.test; the second lies above kid.zone.test, which the customer holds, so
  // the rule is tested from both sides.
  const int64_t blog = LegacyDomain(other_.ID, "blog.cust.test");
  const int64_t parent = LegacyDomain(other_.ID, "zone.test");
  LegacyDomain(cust_.ID, "kid.zone.test");

  const std::string other_token = SessionFor(other_.ID);
  const std::string admin_as_other = SessionFor(admin_.ID);
  Impersonate(admin_as_other, admin_.ID, other_.ID);
  const std::string res_as_cust = SessionFor(res_.ID);
  Impersonate(res_as_cust, res_.ID, cust_.ID);
  const auto record = [](const std::string& name, const std::string& type, const std::string& content) {
    return base::json::Marshal(CreateDNSRecordBody{.Name = name, .Type = type, .Content = content}).value();
  };
  // The wording for a name strictly below the other domain. A name equal to it and a name above it
  // have messages of their own, written out in the cases.
  const auto within = [](const std::string& name, const std::string& other) {
    return name + " lies within " + other + ", a domain of another account";
  };
  struct Case {
    const char* Name;
    std::string Token;
    std::string Path;
    std::string Body;
    Want Answer;
  };
  const std::vector<Case> cases = {
      {"another's domain name itself",
       other_token,
       RecordsPath(other_zone),
       record("shop.other.test", "A", "203.0.113.5"),
       {409, "domain_taken", "shop.other.test is a domain of another account"}},
      {"its mail host",
       other_token,
       RecordsPath(other_zone),
       record("mail.shop.other.test", "A", "203.0.113.5"),
       {409, "domain_taken", within("mail.shop.other.test", "shop.other.test")}},
      {"in capitals with a final dot",
       other_token,
       RecordsPath(other_zone),
       record("MAIL.Shop.Other.TEST.", "A", "203.0.113.5"),
       {409, "domain_taken", within("MAIL.Shop.Other.TEST.", "shop.other.test")}},
      {"a wildcard below it",
       other_token,
       RecordsPath(other_zone),
       record("*.shop.other.test", "TXT", "x"),
       {409, "domain_taken", within("*.shop.other.test", "shop.other.test")}},
      {"a delegation above it",
       other_token,
       RecordsPath(other_zone),
       record("other.test", "NS", "ns.evil.test"),
       {409, "domain_taken", "other.test would hold shop.other.test, a domain of another account"}},
      {"an administrator impersonating",
       admin_as_other,
       RecordsPath(other_zone),
       record("mx.shop.other.test", "A", "203.0.113.5"),
       {409, "domain_taken", within("mx.shop.other.test", "shop.other.test")}},
      {"a reseller under its customer's domain",
       SessionFor(res_.ID),
       RecordsPath(res_zone),
       record("www.c.res.test", "CNAME", "evil.example.com"),
       {409, "domain_taken", within("www.c.res.test", "c.res.test")}},
      {"a customer under its reseller's domain",
       res_as_cust,
       RecordsPath(cust_zone),
       record("r.cust.test", "MX", "10 mail.evil.test"),
       {409, "domain_taken", "r.cust.test is a domain of another account"}},
      {"a name of another zone is no way round",
       other_token,
       RecordsPath(other_zone),
       record("www.cust.test", "A", "203.0.113.5"),
       {400, "bad_request", R"(name "www.cust.test" is outside the zone "other.test")"}},
      {"a zone named after another's subdomain",
       other_token,
       "/api/dns/zones",
       R"({"domain_id":)" + std::to_string(blog) + "}",
       {409, "domain_taken", within("blog.cust.test", "cust.test")}},
      {"a zone above another's domain",
       other_token,
       "/api/dns/zones",
       R"({"domain_id":)" + std::to_string(parent) + "}",
       {409, "domain_taken", "zone.test would hold kid.zone.test, a domain of another account"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string before = Stored();
    ExpectAnswer(Do("POST", c.Path, c.Token, c.Body), c.Answer);
    EXPECT_EQ(Stored(), before) << "nothing is stored";
  }
  // The row counts already show that no zone was added; this ties it to the domain, which must
  // still have none.
  EXPECT_FALSE(dns().GetDNSZoneByDomain(ctx_, blog));

  // The account's own names in its zone are its to publish.
  ExpectAnswer(Do("POST", RecordsPath(other_zone), other_token, record("hop.other.test", "A", "203.0.113.5")),
               {202, ""});
  // A delegation as such is not forbidden. At ns.other.test it covers no domain of another
  // account, whereas at other.test it would have covered shop.other.test.
  ExpectAnswer(
      Do("POST", RecordsPath(other_zone), other_token, record("ns.other.test", "NS", "ns1.host.test")),
      {202, ""});
}

// A customer who holds the parent domain of the panel's host name keeps the parent and its other
// names, but publishes nothing that answers for the panel's name: no address to take it, no
// _acme-challenge to get a certificate for it, no wildcard or delegation that covers it. An
// administrator, acting as the account, may (the panel's name pointed at this host).
TEST_F(DNSTest, NothingAnswersForThePanelsHostNameButAnAdministrator) {
  // Set before the first request of the test, so the handler that serves it works with this host
  // name.
  deps_->PanelHostname = "panel.cust.test";
  const int64_t zone = Zone(cust_domain_, "cust.test");
  // The domain belongs to the customer itself, so the rule on other accounts' names does not apply
  // and the refusal of its zone comes from the panel's host name alone.
  const int64_t below = LegacyDomain(cust_.ID, "old.panel.cust.test");
  const std::string cust_token = SessionFor(cust_.ID);
  const std::string res_as_cust = SessionFor(res_.ID);
  Impersonate(res_as_cust, res_.ID, cust_.ID);
  const std::string admin_as_cust = SessionFor(admin_.ID);
  Impersonate(admin_as_cust, admin_.ID, cust_.ID);
  const auto record = [](const std::string& name, const std::string& type, const std::string& content) {
    return base::json::Marshal(CreateDNSRecordBody{.Name = name, .Type = type, .Content = content}).value();
  };
  // The record's name is quoted as sent, capitals and final dot included, while the host name
  // appears in its configured form.
  const auto answers = [](const std::string& type, const std::string& name) -> Want {
    return {
        409, "panel_hostname",
        "a " + type + " record at " + name + " would answer for the panel's own host name panel.cust.test"};
  };
  struct Case {
    const char* Name;
    std::string Token;
    std::string Path;
    std::string Body;
    Want Answer;
  };
  // Three ways to answer for panel.cust.test are covered: a record at or below it, the wildcard
  // *.cust.test that matches it, and an NS at cust.test that hands the whole zone away. A reseller
  // acting as its customer is held to the same rule; only an administrator's session is let
  // through.
  const std::vector<Case> cases = {
      {"the panel's address", cust_token, RecordsPath(zone), record("panel.cust.test", "A", "203.0.113.66"),
       answers("A", "panel.cust.test")},
      {"in capitals with a final dot", cust_token, RecordsPath(zone),
       record("Panel.CUST.test.", "AAAA", "2001:db8::66"), answers("AAAA", "Panel.CUST.test.")},
      {"its certificate challenge", cust_token, RecordsPath(zone),
       record("_acme-challenge.panel.cust.test", "TXT", "token"),
       answers("TXT", "_acme-challenge.panel.cust.test")},
      {"a name below it", cust_token, RecordsPath(zone), record("www.panel.cust.test", "CNAME", "evil.test"),
       answers("CNAME", "www.panel.cust.test")},
      {"its certificate authorities", cust_token, RecordsPath(zone),
       record("panel.cust.test", "CAA", "0 issue \"evil.test\""), answers("CAA", "panel.cust.test")},
      {"a wildcard that covers it", cust_token, RecordsPath(zone), record("*.cust.test", "A", "203.0.113.66"),
       answers("A", "*.cust.test")},
      {"a delegation above it", cust_token, RecordsPath(zone), record("cust.test", "NS", "ns.evil.test"),
       answers("NS", "cust.test")},
      {"a reseller acting as its customer", res_as_cust, RecordsPath(zone),
       record("_acme-challenge.panel.cust.test", "TXT", "token"),
       answers("TXT", "_acme-challenge.panel.cust.test")},
      {"a zone for a name below it",
       cust_token,
       "/api/dns/zones",
       R"({"domain_id":)" + std::to_string(below) + "}",
       {409, "panel_hostname",
        "old.panel.cust.test lies at or below the panel's own host name panel.cust.test and cannot be a DNS "
        "zone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string before = Stored();
    ExpectAnswer(Do("POST", c.Path, c.Token, c.Body), c.Answer);
    EXPECT_EQ(Stored(), before) << "nothing is stored";
  }

  // The parent and its other names are the customer's.
  for (const auto& [name, type, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"cust.test", "A", "203.0.113.7"},
           {"shop.cust.test", "A", "203.0.113.7"},
           {"_acme-challenge.cust.test", "TXT", "own-token"},
           {"*.shop.cust.test", "A", "203.0.113.7"},
           {"xpanel.cust.test", "A", "203.0.113.7"},
           {"cust.test", "CAA", "0 issue \"letsencrypt.org\""}}) {
    // The type and the exact labels decide. At cust.test an A or CAA passes where an NS was
    // refused, *.shop.cust.test does not match panel.cust.test, and xpanel.cust.test merely ends
    // in the same letters.
    ExpectAnswer(Do("POST", RecordsPath(zone), cust_token, record(name, type, content)), {202, ""});
  }

  // An administrator points the panel's name at the host; the customer cannot change it after.
  auto w = Do("POST", RecordsPath(zone), admin_as_cust, record("panel.cust.test", "A", "192.0.2.10"));
  ExpectAnswer(w, {202, ""});
  // The ID is needed to address this record in the changes below, first by the customer and then
  // by the administrator.
  const int64_t panel_a = base::json::Unmarshal<CreateDNSRecordResponse>(w.Body())->Record.ID;
  ExpectAnswer(Do("POST", RecordsPath(zone), admin_as_cust,
                  record("_acme-challenge.panel.cust.test", "TXT", "admin-token")),
               {202, ""});
  // The body holds only new content, so the check has to take name and type from the stored
  // record. Checking creation alone would leave a way to turn the panel's address elsewhere.
  ExpectAnswer(Do("PATCH", RecordPath(zone, panel_a), cust_token, R"({"content":"203.0.113.66"})"),
               answers("A", "panel.cust.test"));
  EXPECT_EQ(dns().GetDNSRecord(ctx_, panel_a)->Content, "192.0.2.10");
  ExpectAnswer(Do("PATCH", RecordPath(zone, panel_a), admin_as_cust, R"({"content":"192.0.2.11"})"),
               {202, ""});
  // The zone refused to the customer in the last case is granted for the same domain, so the
  // refusal depended on who asked and not on the domain.
  ExpectAnswer(Do("POST", "/api/dns/zones", admin_as_cust, R"({"domain_id":)" + std::to_string(below) + "}"),
               {202, ""});
}

// The name servers every zone lists are the platform's. A customer, or its reseller, makes the
// zone of their parent domain (the provider's own domain may be an account's); what it starts
// with answers for no platform name (no "mail." record under the mail host's parent), and the
// customer publishes nothing that answers for them, while its other names are its own. An
// administrator's zone keeps every default record, and an administrator acting as the account
// may point the names at the host.
TEST_F(DNSTest, TheNameServersZoneIsTheAccountsAndTheirRecordsTheAdministrators) {
  // Two mail host names are in play: the configured one under host.test and the stored setting
  // under admin.test. Each of the two parent domains created next thus has a mail host below it,
  // one for the reseller's zone and one for the administrator's.
  deps_->MailHostname = "mail.host.test";
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kMailHostnameKey, "mail.admin.test"));
  const int64_t parent = Domain(cust_.ID, "host.test");
  const int64_t admins = Domain(cust_.ID, "admin.test");
  const std::string cust_token = SessionFor(cust_.ID);
  const std::string res_as_cust = SessionFor(res_.ID);
  Impersonate(res_as_cust, res_.ID, cust_.ID);
  const std::string admin_as_cust = SessionFor(admin_.ID);
  Impersonate(admin_as_cust, admin_.ID, cust_.ID);
  // Reduces a zone to sorted "name type" pairs, so the default sets can be compared without their
  // contents or the order of storing.
  const auto names = [&](int64_t zone) {
    std::vector<std::string> out;
    for (const store::DNSRecord& rec : Records(zone)) out.push_back(rec.Name + " " + rec.Type);
    std::ranges::sort(out);
    return out;
  };

  auto w = Do("POST", "/api/dns/zones", res_as_cust, R"({"domain_id":)" + std::to_string(parent) + "}");
  ExpectAnswer(w, {202, ""});
  const int64_t zone = base::json::Unmarshal<CreateDNSZoneResponse>(w.Body())->Zone.ID;
  // Four records instead of the usual five: the address of mail.host.test is left out because it
  // would answer for the platform's mail host. The MX stays, since it only points to that name.
  EXPECT_EQ(names(zone),
            (std::vector<std::string>{"host.test A", "host.test MX", "host.test TXT", "www.host.test A"}));
  // The MX names the mail host ("10 mail.host.test."); no job serves a record at it.
  for (const store::Job& job : QueuedJobs()) {
    // Looks at each place where the name occurs in a payload. The name has 14 characters, so at +
    // 14 is the character after it: a dot in the MX content "10 mail.host.test.", but a closing
    // quote if it stood as a record's own name.
    for (size_t at = job.Payload.find("mail.host.test"); at != std::string::npos;
         at = job.Payload.find("mail.host.test", at + 1)) {
      EXPECT_EQ(job.Payload.substr(at + 14, 1), ".") << job.Payload;
    }
  }
  w = Do("POST", "/api/dns/zones", admin_as_cust, R"({"domain_id":)" + std::to_string(admins) + "}");
  ExpectAnswer(w, {202, ""});
  const int64_t admin_zone = base::json::Unmarshal<CreateDNSZoneResponse>(w.Body())->Zone.ID;
  // The same request by an administrator acting as the account gives all five records, the address
  // of mail.admin.test included.
  EXPECT_EQ(names(admin_zone), (std::vector<std::string>{"admin.test A", "admin.test MX", "admin.test TXT",
                                                         "mail.admin.test A", "www.admin.test A"}));

  // No worker has run, so the zone is still pending, and every record request below would answer
  // 409 not_active instead of reaching the rule on platform names.
  ASSERT_TRUE(dns().SetDNSZoneState(ctx_, zone, "active"));
  const auto record = [](const std::string& name, const std::string& type, const std::string& content) {
    return base::json::Marshal(CreateDNSRecordBody{.Name = name, .Type = type, .Content = content}).value();
  };
  // The last argument says which platform name is affected. A record can cover several, as the
  // wildcard does with both name servers and the mail host; the answer names just one, here the
  // mail host.
  const auto answers = [](const std::string& type, const std::string& name, const std::string& what) -> Want {
    return {409, "platform_name", "a " + type + " record at " + name + " would answer for " + what};
  };
  struct Case {
    const char* Name;
    std::string Token;
    std::string Body;
    Want Answer;
  };
  // The configured mail host stays guarded although the stored setting names another one. The name
  // ns3.host.test is free because only the name servers in the settings count, not names that
  // resemble them.
  const std::vector<Case> cases = {
      {"a name server's address", cust_token, record("ns1.host.test", "A", "203.0.113.66"),
       answers("A", "ns1.host.test", "the name server ns1.host.test")},
      {"the other's, by the reseller", res_as_cust, record("NS2.host.test.", "AAAA", "2001:db8::66"),
       answers("AAAA", "NS2.host.test.", "the name server ns2.host.test")},
      {"the mail host's address", cust_token, record("mail.host.test", "A", "203.0.113.66"),
       answers("A", "mail.host.test", "the mail host name mail.host.test")},
      {"a wildcard that covers them", cust_token, record("*.host.test", "A", "203.0.113.66"),
       answers("A", "*.host.test", "the mail host name mail.host.test")},
      {"a delegation above them", cust_token, record("host.test", "NS", "ns.evil.test"),
       answers("NS", "host.test", "the mail host name mail.host.test")},
      {"a name that only looks alike", cust_token, record("ns3.host.test", "A", "203.0.113.7"), {202, ""}},
      {"the zone's own site", cust_token, record("shop.host.test", "A", "203.0.113.7"), {202, ""}},
      {"a name server's address, by an administrator",
       admin_as_cust,
       record("ns1.host.test", "A", "192.0.2.10"),
       {202, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken inside the loop because three of the cases are accepted and add rows.
    const std::string stored = Stored();
    ExpectAnswer(Do("POST", RecordsPath(zone), c.Token, c.Body), c.Answer);
    if (c.Answer.Status != 202) {
      EXPECT_EQ(Stored(), stored) << "nothing is stored";
    }
  }
}

TEST_F(DNSTest, CreateRecordStoresAndQueuesAnUpsertMarkedAsCreate) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  struct Case {
    const char* Name;
    std::string Body;
    int64_t WantTTL;
    std::string WantContent;  // as sent
  };
  // Without a ttl the record gets 3600. The largest one allowed, 2147483647 (2^31 - 1), must come
  // through unchanged. The TXT value a "b" is sent with its inner quotes escaped and a pair of
  // quotes around it, whereas the addresses are sent as they are.
  const std::vector<Case> cases = {
      {"without a TTL", R"({"name":"cust.test","type":"A","content":"192.0.2.7"})", 3600, "192.0.2.7"},
      {"TXT is quoted when sent", R"({"name":"cust.test","type":"TXT","content":"a \"b\""})", 3600,
       R"("a \"b\"")"},
      {"with a TTL, a name with a final dot in capitals",
       R"({"name":"WWW.Cust.Test.","type":"AAAA","content":"2001:db8::1","ttl":2147483647})", 2147483647,
       "2001:db8::1"},
  };
  const std::string token = SessionFor(cust_.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto w = Do("POST", RecordsPath(zone), token, c.Body);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto answer = base::json::Unmarshal<CreateDNSRecordResponse>(w.Body()).value();
    EXPECT_EQ(answer.Record.TTL, c.WantTTL);
    // Records added by request are not Managed; that mark is for the defaults a zone is created
    // with.
    EXPECT_FALSE(answer.Record.Managed);
    const auto job = LastJob();
    EXPECT_EQ(job.ID, answer.JobID);
    EXPECT_EQ(job.Kind, jobs::kKindDNSRecordUpsert);
    EXPECT_EQ(job.AccountID, cust_.ID);
    const auto payload = base::json::Unmarshal<jobs::DNSRecordJobPayload>(job.Payload).value();
    // The job carries the record's ID and the create mark, so whoever handles it can tell which
    // row it was queued for and that the row is new. The jobs of a new zone's default records have
    // neither.
    EXPECT_EQ(payload.RecordID, answer.Record.ID);
    EXPECT_TRUE(payload.IsCreate);
    const auto req = ReqOf<rpc::UpsertDNSRecordReq>(job);
    EXPECT_EQ(req.TTL, static_cast<uint32_t>(c.WantTTL));
    EXPECT_EQ(req.Content, c.WantContent);
    const auto entries = Audit("dns.record_create");
    ASSERT_FALSE(entries.empty());
    // The loop adds one entry per case, and front() is the newest, so it must belong to the record
    // just created.
    EXPECT_EQ(entries.front().Target, "record:" + std::to_string(answer.Record.ID));
  }
}

// A worker that fails a new record's job as soon as it is woken, as one does when the host
// refuses the record at once: the job's failure takes the record out of the store.
class FailingAtOnceWaker final : public jobs::Waker {
 public:
  // Keeps a reference to the store, which must outlive the waker; the name is copied. The name has
  // to match the stored row exactly, since the DELETE compares it as plain text.
  FailingAtOnceWaker(store::Store& s, std::string name) : store_(s), name_(std::move(name)) {}
  // Deletes the row within the call itself, on the caller's thread, so the record is gone by the
  // time Wake returns to the route. The job row is left in place, which lets the test compare its
  // ID afterwards.
  void Wake() override {
    EXPECT_TRUE(store_.DB().Exec(base::Context(), "DELETE FROM dns_records WHERE name = ?", name_));
  }

 private:
  store::Store& store_;
  std::string name_;
};

// The route answers the record it stored and its job even when that job has failed and taken
// the record out before the answer is written.
TEST_F(DNSTest, CreateRecordAnswersItsRecordThoughItsJobAlreadyFailed) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  FailingAtOnceWaker worker(store(), "txt.cust.test");
  // The configuration holds a bare pointer to a local object, so the worker is declared before the
  // request and lives to the end of the test.
  deps_->Worker = &worker;
  auto w = Do("POST", RecordsPath(zone), SessionFor(cust_.ID),
              R"({"name":"txt.cust.test","type":"TXT","content":"hello"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto answer = base::json::Unmarshal<CreateDNSRecordResponse>(w.Body()).value();
  // The row no longer exists at this point, so these values can only come from what the route held
  // in memory when it stored the record. Reading the row again for the answer would find nothing.
  EXPECT_EQ(answer.Record.Name, "txt.cust.test");
  EXPECT_EQ(answer.Record.Content, "hello");
  EXPECT_EQ(answer.JobID, LastJob().ID);
  // Guards the test itself: if the waker had not run, the record would still be stored and the
  // checks above would pass without showing anything.
  EXPECT_TRUE(std::ranges::none_of(Records(zone), [](const auto& r) { return r.Name == "txt.cust.test"; }))
      << "the worker did not run before the answer";
}

// Two MX (or TXT, NS) records of one name are one set on the DNS server: every change sends
// what the store holds of that set, so adding, changing or removing one keeps the others.
TEST_F(DNSTest, RecordChangesCarryTheWholeSetOfTheirNameAndType) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  // The A record at the same name must not turn up in any of the sets below, since a set is bound
  // to the name and the type together.
  const int64_t first = Record(zone, "cust.test", "MX", "10 mx1.cust.test");
  Record(zone, "cust.test", "A", "192.0.2.10");
  const std::string token = SessionFor(cust_.ID);

  auto w = Do("POST", RecordsPath(zone), token,
              R"({"name":"cust.test","type":"MX","content":"20 mx2.cust.test"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const int64_t second = base::json::Unmarshal<CreateDNSRecordResponse>(w.Body()).value().Record.ID;
  EXPECT_EQ(ReqOf<rpc::UpsertDNSRecordReq>(LastJob()).Contents,
            (Strings{"10 mx1.cust.test", "20 mx2.cust.test"}));
  const size_t queued = QueuedJobs().size();
  // The same name, type and content again is refused as a duplicate. A different content would
  // have joined the set, as the request before it did.
  ExpectAnswer(Do("POST", RecordsPath(zone), token,
                  R"({"name":"cust.test","type":"MX","content":"20 mx2.cust.test"})"),
               {409, "exists"});
  EXPECT_EQ(QueuedJobs().size(), queued) << "a duplicate queues nothing";

  ASSERT_EQ(Do("PATCH", RecordPath(zone, first), token, R"({"content":"5 mx0.cust.test","ttl":300})").Code(),
            202);
  auto upsert = ReqOf<rpc::UpsertDNSRecordReq>(LastJob());
  EXPECT_EQ(upsert.Content, "5 mx0.cust.test");
  EXPECT_EQ(upsert.TTL, 300U);
  // The contents come in text order, not by preference or age: "20 mx2" sorts before "5 mx0"
  // because '2' is less than '5', although the record with 5 was stored first.
  EXPECT_EQ(upsert.Contents, (Strings{"20 mx2.cust.test", "5 mx0.cust.test"}));

  ASSERT_EQ(Do("DELETE", RecordPath(zone, second), token).Code(), 202);
  auto job = LastJob();
  EXPECT_EQ(job.Kind, jobs::kKindDNSRecordDelete);
  auto remove = ReqOf<rpc::DeleteDNSRecordReq>(job);
  EXPECT_EQ(remove.Zone, "cust.test.");
  // A deletion job carries what remains of the set rather than what was removed, along with a TTL
  // for it. The 300 is that of the remaining record, changed just above; the removed one had the
  // default 3600.
  EXPECT_EQ(remove.Contents, Strings{"5 mx0.cust.test"});
  EXPECT_EQ(remove.TTL, 300U);

  ASSERT_EQ(Do("DELETE", RecordPath(zone, first), token).Code(), 202);
  remove = ReqOf<rpc::DeleteDNSRecordReq>(LastJob());
  EXPECT_TRUE(remove.Contents.empty()) << "the last record of a set removes the set";
  // The member is left out altogether when nothing remains, so its absence is the sign to remove
  // the whole set. The raw payload is searched because parsing gives an empty list either way.
  EXPECT_EQ(LastJob().Payload.find("contents"), std::string::npos);

  Strings left;
  for (const auto& r : Records(zone)) left.push_back(r.Type);
  EXPECT_EQ(left, Strings{"A"});
}

// Two workers drain the default lane. Each request sends the set as it stood after its own
// change, so the later one must reach the DNS server last, and nothing of a zone may go
// before the zone itself.
TEST_F(DNSTest, JobsOfOneZoneRunOneAtATimeInTheOrderQueued) {
  const std::string token = SessionFor(cust_.ID);
  // Claims as a worker would and returns 0 when no job may run now. A claimed job counts as
  // running until done() completes it, so two claims in a row stand for two workers asking at the
  // same time.
  const auto claim = [&] {
    auto job = jobs().ClaimNextJobInLane(ctx_, "default", "w1", 0,
                                         base::Time::Now().Add(std::chrono::minutes(5)), base::Time::Now());
    return job ? job->ID : 0;
  };
  // Completes the job in the queue only. Nothing is sent to a DNS server and the zone's state does
  // not change, which is why the zone is set to active by hand further down.
  const auto done = [&](int64_t id) { ASSERT_TRUE(jobs().CompleteJob(ctx_, id, "{}")); };

  // A new zone: its default records wait for it.
  ExpectAnswer(Do("POST", "/api/dns/zones", token, base::Format(R"({"domain_id":%d})", cust_domain_)),
               {202, ""});
  const std::vector<store::Job> made = QueuedJobs();
  ASSERT_GE(made.size(), 2U);
  ASSERT_EQ(made.front().Kind, jobs::kKindDNSZoneCreate);
  EXPECT_EQ(claim(), made.front().ID);
  EXPECT_EQ(claim(), 0) << "a record job went beside its zone's creation";
  done(made.front().ID);
  // Each round claims the next job in order and then finds the lane blocked, although more jobs
  // are waiting. Jobs of one zone thus run strictly one after another, even those for different
  // names.
  for (size_t i = 1; i < made.size(); ++i) {
    EXPECT_EQ(claim(), made[i].ID);
    EXPECT_EQ(claim(), 0);
    done(made[i].ID);
  }

  // Two changes of one set, and one of another zone, which need not wait.
  const int64_t zone = dns().GetDNSZoneByDomain(ctx_, cust_domain_)->ID;
  ASSERT_TRUE(dns().SetDNSZoneState(ctx_, zone, "active"));
  // Both records are stored directly, so the only new jobs are the three that the requests below
  // queue: two for this zone and one for the other account's.
  const int64_t rec = Record(zone, "app.cust.test", "A", "192.0.2.10");
  const int64_t other = Record(Zone(other_domain_, "other.test"), "other.test", "TXT", "x");
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), token, R"({"content":"192.0.2.11"})"), {202, ""});
  const int64_t older = LastJob().ID;
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), token, R"({"content":"192.0.2.12"})"), {202, ""});
  const int64_t newer = LastJob().ID;
  ExpectAnswer(
      Do("DELETE", RecordPath(dns().GetDNSRecord(ctx_, other)->ZoneID, other), SessionFor(other_.ID)),
      {202, ""});
  const int64_t elsewhere = LastJob().ID;
  // With the older change running, the next claim passes over the newer one of the same zone and
  // takes the job of other.test, though it was queued last. The third claim finds nothing, since
  // the newer change has to wait for the older.
  EXPECT_EQ(claim(), older);
  EXPECT_EQ(claim(), elsewhere);
  EXPECT_EQ(claim(), 0) << "the newer set went beside the older one";
  done(older);
  EXPECT_EQ(claim(), newer);
  EXPECT_EQ(ReqOf<rpc::UpsertDNSRecordReq>(jobs().GetJob(ctx_, newer).value()).Content, "192.0.2.12");
}

TEST_F(DNSTest, UpdateRecord) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  const int64_t pending = Zone(Domain(cust_.ID, "new.test"), "new.test", "pending");
  // The TTL of 900 differs from the default 3600, so a change that fell back to the default
  // instead of keeping the stored value would show.
  const int64_t rec = Record(zone, "www.cust.test", "A", "192.0.2.10", 900);
  const int64_t pending_rec = Record(pending, "new.test", "A", "192.0.2.10");
  const std::string token = SessionFor(cust_.ID);
  struct Case {
    const char* Name;
    std::string Path;
    std::string Body;
    Want Answer;
  };
  // Both zones belong to the caller, so the case through another zone fails purely because the
  // record is not in the zone of the path. A pending zone accepts a change of an existing record,
  // although it refuses a new one.
  const std::vector<Case> cases = {
      {"id not an integer", RecordsPath(zone) + "/x", "{}", {400, "bad_request", "id must be an integer"}},
      {"a missing record", RecordPath(zone, 9999), "{}", {404, "not_found", "dns record not found"}},
      {"through another zone",
       RecordPath(pending, rec),
       "{}",
       {404, "not_found", "dns record not found in this zone"}},
      {"content wrong for the type",
       RecordPath(zone, rec),
       R"({"content":"2001:db8::1"})",
       {400, "bad_content"}},
      {"a negative TTL", RecordPath(zone, rec), R"({"ttl":-1})", {400, "bad_request"}},
      {"a record of a pending zone", RecordPath(pending, pending_rec), R"({"ttl":60})", {202, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Do("PATCH", c.Path, token, c.Body), c.Answer);
  }

  // An empty body changes nothing but still queues an upsert with the stored values, so a client
  // can have a record sent again this way.
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), token, "{}"), {202, ""});
  const auto job = LastJob();
  const auto req = ReqOf<rpc::UpsertDNSRecordReq>(job);
  EXPECT_EQ((Strings{req.Name, req.Type, req.Content, std::to_string(req.TTL)}),
            (Strings{"www.cust.test", "A", "192.0.2.10", "900"}));
  const auto payload = base::json::Unmarshal<jobs::DNSRecordJobPayload>(job.Payload).value();
  EXPECT_EQ(payload.RecordID, rec);
  // The mark is false for a change, which lets the job's handler tell an update of an existing
  // record from the creation of a new one.
  EXPECT_FALSE(payload.IsCreate);

  // Sent with the administrator's own session, without impersonation: changing a record is allowed
  // where creating one is not. Only the content is given, so the TTL must remain 900.
  ExpectAnswer(Do("PATCH", RecordPath(zone, rec), SessionFor(admin_.ID), R"({"content":"192.0.2.11"})"),
               {202, ""});
  EXPECT_EQ(dns().GetDNSRecord(ctx_, rec)->Content, "192.0.2.11");
  EXPECT_EQ(dns().GetDNSRecord(ctx_, rec)->TTL, 900);
  // The accepted requests are the one in the pending zone, the empty change and the
  // administrator's. The refused ones leave no entry.
  EXPECT_EQ(Audit("dns.record_update").size(), 3U);
}

TEST_F(DNSTest, DeleteRecordAndZone) {
  const int64_t zone = Zone(cust_domain_, "cust.test");
  const int64_t other_zone = Zone(other_domain_, "other.test");
  const int64_t rec = Record(zone, "cust.test", "TXT", "hello");
  const std::string token = SessionFor(cust_.ID);

  // The record exists but the path names a zone the caller does not reach. The zone is checked
  // first, so the answer speaks of the zone and says nothing about the record.
  ExpectAnswer(Do("DELETE", RecordPath(other_zone, rec), token), {404, "not_found", "dns zone not found"});
  ExpectAnswer(Do("DELETE", RecordPath(zone, rec), token), {202, ""});
  // The row is gone as soon as the request is answered, before its job has run. The job therefore
  // has to carry the name and type itself.
  EXPECT_EQ(dns().GetDNSRecord(ctx_, rec).error().Is(store::ErrNotFound), true);
  const auto remove = ReqOf<rpc::DeleteDNSRecordReq>(LastJob());
  EXPECT_EQ((Strings{remove.Zone, remove.Name, remove.Type}), (Strings{"cust.test.", "cust.test", "TXT"}));
  EXPECT_EQ(Audit("dns.record_delete").front().Target, "record:" + std::to_string(rec));

  ExpectAnswer(Do("DELETE", ZonePath(other_zone), token), {404, "not_found", "dns zone not found"});
  ExpectAnswer(Do("DELETE", ZonePath(zone), SessionFor(admin_.ID)), {202, ""});
  // Unlike a record, a zone keeps its row and only changes state while its deletion job waits.
  EXPECT_EQ(dns().GetDNSZone(ctx_, zone)->State, "deleting");
  const auto job = LastJob();
  EXPECT_EQ(job.Kind, jobs::kKindDNSZoneDelete);
  // The administrator asked, but the job belongs to the account that owns the zone.
  EXPECT_EQ(job.AccountID, cust_.ID);
  EXPECT_EQ(job.Payload, R"({"zone_id":)" + std::to_string(zone) + R"(,"req":{"zone":"cust.test."}})");
  ExpectAnswer(Do("DELETE", ZonePath(zone), token), {202, ""});  // again, while deleting
  // A deletion repeated while the zone is in state deleting is accepted and recorded as well,
  // which gives two entries.
  EXPECT_EQ(Audit("dns.zone_delete").size(), 2U);
}

// --- Reset and installation, which wait for the agent -----------------------------------------

TEST_F(DNSTest, ResetRebuildsTheZoneFromNothing) {
  auto& agent = UseAgent();
  agent.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent.Reply("CreateDNSZone", rpc::CreateDNSZoneResp{});
  // Starts from a failed zone with one usual and one custom record, so the result shows both that
  // a reset brings the zone back to active and that it does not keep what was added.
  const int64_t zone = Zone(cust_domain_, "cust.test", "failed");
  Record(zone, "cust.test", "MX", "10 mail.cust.test.");
  Record(zone, "custom.cust.test", "A", "192.0.2.99");
  // Leaves the name servers empty. The reset does not refuse as zone creation does without
  // settings; it derives ns1 and ns2 under the zone's own name.
  ASSERT_TRUE(dns().SetDNSSettings(ctx_, {.ServerIP = "192.0.2.10"}));

  auto w = Do("POST", ZonePath(zone) + "/reset", SessionFor(cust_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"zone_id":)" + std::to_string(zone) +
                          R"(,"zone_name":"cust.test","reset":true})"
                          "\n");
  // The zone goes to the agent as stored, without the final dot that the queued jobs put on it.
  EXPECT_EQ(agent.LastParams<rpc::DeleteDNSZoneReq>("DeleteDNSZone").value().Zone, "cust.test");
  EXPECT_EQ(agent.LastParams<rpc::CreateDNSZoneReq>("CreateDNSZone").value(),
            (rpc::CreateDNSZoneReq{.Zone = "cust.test",
                                   .Nameservers = {"ns1.cust.test", "ns2.cust.test"},
                                   .AdminEmail = "admin@cust.test",
                                   .InitialA = "192.0.2.10"}));
  const auto left = Records(zone);
  // Just the apex address remains, the one the DNS server was given as InitialA. The MX and the
  // custom record are gone, and the usual mail, www and TXT defaults are not made again.
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ((Strings{left[0].Name, left[0].Type, left[0].Content}),
            (Strings{"cust.test", "A", "192.0.2.10"}));
  EXPECT_TRUE(left[0].Managed);
  EXPECT_EQ(dns().GetDNSZone(ctx_, zone)->State, "active");
  // The agent was called during the request, so the answer is 200 with the result instead of 202
  // with a job, and the queue stays empty.
  EXPECT_TRUE(QueuedJobs().empty());
  EXPECT_EQ(Audit("dns.zone_reset").size(), 1U);
}

TEST_F(DNSTest, ResetFailures) {
  auto& agent = UseAgent();
  const int64_t zone = Zone(cust_domain_, "cust.test");
  Record(zone, "cust.test", "A", "192.0.2.10");
  const std::string token = SessionFor(cust_.ID);

  // The first step fails: the old zone may still be served, so the store has to keep its record
  // and go on matching it.
  agent.Fail("DeleteDNSZone", "handler_error", "powerdns: down");
  auto w = Do("POST", ZonePath(zone) + "/reset", token);
  ExpectAnswer(w, {500, "delete_failed"});
  EXPECT_NE(ErrorOf(w).Message.find("failed to delete zone from PowerDNS: "), std::string::npos);
  EXPECT_EQ(Records(zone).size(), 1U) << "the store is untouched";

  agent.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  // Now the deletion succeeds and the creation fails. The server no longer holds the zone, so the
  // records are gone from the store too and the state says failed, from which another reset can
  // start. The audit log records neither attempt, since it notes completed resets.
  agent.Fail("CreateDNSZone", "handler_error", "powerdns: refused");
  w = Do("POST", ZonePath(zone) + "/reset", token);
  ExpectAnswer(w, {500, "create_failed"});
  EXPECT_NE(ErrorOf(w).Message.find("failed to recreate zone in PowerDNS: "), std::string::npos);
  EXPECT_EQ(dns().GetDNSZone(ctx_, zone)->State, "failed");
  EXPECT_TRUE(Records(zone).empty());
  EXPECT_TRUE(Audit("dns.zone_reset").empty());
}

TEST_F(DNSTest, InstallPowerDNS) {
  // Sent before an agent is set up, which must give 503 rather than a failed call.
  ExpectAnswer(Do("POST", "/api/dns/install", SessionFor(admin_.ID)), {503, "no_agent"});
  auto& agent = UseAgent();
  // The request above was served without an agent. The handler is dropped so that the next one is
  // built with the agent now in place.
  handler_ = nullptr;
  agent.Reply("InstallPowerDNS", rpc::InstallPowerDNSResp{.AlreadyInstalled = true, .APIKey = "secret-key"});
  ExpectAnswer(Do("POST", "/api/dns/install", SessionFor(res_.ID)), {403, "forbidden", "insufficient role"});
  auto w = Do("POST", "/api/dns/install", SessionFor(admin_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The agent's reply also holds an API key. Comparing the whole body makes sure that it does not
  // appear in the answer, even to an administrator.
  EXPECT_EQ(w.Body(), R"({"already_installed":true})"
                      "\n");
  EXPECT_EQ(Audit("dns.install").front().Target, "powerdns");

  agent.Fail("InstallPowerDNS", "handler_error", "install_powerdns: apt failed");
  ExpectAnswer(Do("POST", "/api/dns/install", SessionFor(admin_.ID)), {500, "install_failed"});
}

// --- Settings --------------------------------------------------------------------------------

TEST_F(DNSTest, SettingsReadShowsTheStoredValuesOnly) {
  ASSERT_TRUE(dns().SetDNSSettings(ctx_, {}));
  // A configured default that zone creation would use. The settings page must not show it, so that
  // an administrator can tell a stored value from a fallback; the empty server_ip below confirms
  // it.
  deps_->DNSDefaults.ServerIP = "198.51.100.3";
  auto w = Do("GET", "/api/settings/dns", SessionFor(admin_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"server_ip":"","nameservers":null})"
                      "\n");

  // The reason is stored by a call of its own. The settings written right after it do not clear
  // it, as the answer below shows.
  ASSERT_TRUE(
      dns().SetDNSSkipReason(ctx_, "server IP or nameservers not configured (set them in DNS settings)"));
  ASSERT_TRUE(dns().SetDNSSettings(
      ctx_, {.ServerIP = "192.0.2.1", .Nameservers = {"ns1.a.test"}, .SOAEmail = "h@a.test"}));
  // The last raw string uses the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(Do("GET", "/api/settings/dns", SessionFor(admin_.ID)).Body(),
            R"({"server_ip":"192.0.2.1","nameservers":["ns1.a.test"],"soa_email":"h@a.test",)"
            R"x("skip_reason":"server IP or nameservers not configured (set them in DNS settings)"})x"
            "\n");
  // A login without the administrator role is told 403, a request with no login 401.
  ExpectAnswer(Do("GET", "/api/settings/dns", SessionFor(res_.ID)), {403, "forbidden", "insufficient role"});
  ExpectAnswer(Do("GET", "/api/settings/dns", ""), {401, "unauthenticated", "login required"});
}

TEST_F(DNSTest, SettingsChangeChecks) {
  struct Case {
    const char* Name;
    std::string Body;
    Want Answer;
  };
  const std::vector<Case> cases = {
      {"no JSON", "[", {400, "bad_request", "invalid JSON body"}},
      {"no server IP",
       R"({"nameservers":["ns1.a.test"]})",
       {400, "invalid_server_ip", "server_ip must be a valid IP address"}},
      {"a host name for an IP",
       R"({"server_ip":"a.test","nameservers":["ns1.a.test"]})",
       {400, "invalid_server_ip"}},
      {"loopback",
       R"({"server_ip":"127.0.0.1","nameservers":["ns1.a.test"]})",
       {400, "invalid_server_ip", "server_ip must not be loopback/link-local/unspecified"}},
      {"IPv6 loopback", R"({"server_ip":"::1","nameservers":["ns1.a.test"]})", {400, "invalid_server_ip"}},
      {"unspecified", R"({"server_ip":"0.0.0.0","nameservers":["ns1.a.test"]})", {400, "invalid_server_ip"}},
      {"link-local",
       R"({"server_ip":"169.254.1.1","nameservers":["ns1.a.test"]})",
       {400, "invalid_server_ip"}},
      {"a name server with a final dot",
       R"({"server_ip":"10.0.0.5","nameservers":["ns1.a.test."]})",
       {400, "invalid_nameserver"}},
      {"only empty name servers",
       R"({"server_ip":"10.0.0.5","nameservers":[" ",""]})",
       {400, "invalid_nameservers", "at least one nameserver is required"}},
      {"an SOA e-mail without @",
       R"({"server_ip":"10.0.0.5","nameservers":["ns1.a.test"],"soa_email":"hostmaster"})",
       {400, "invalid_soa_email", "soa_email must be an email address"}},
  };
  const std::string token = SessionFor(admin_.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Do("PUT", "/api/settings/dns", token, c.Body), c.Answer);
  }
  // Still the address stored by SetUp, which none of the refused bodies contains.
  EXPECT_EQ(dns().GetDNSSettings(ctx_)->ServerIP, "192.0.2.10") << "nothing refused is stored";
  EXPECT_TRUE(Audit("settings.dns_update").empty());

  // Blanks around the address and the name server are trimmed and the empty entry is dropped. The
  // skip_reason sent along has no effect: it is not a setting a client can write, and the answer
  // does not show it.
  auto w = Do(
      "PUT", "/api/settings/dns", token,
      R"({"server_ip":" 192.0.2.10 ","nameservers":[""," ns1.a.test "],"soa_email":"","skip_reason":"x"})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"server_ip":"192.0.2.10","nameservers":["ns1.a.test"]})"
                      "\n");
  EXPECT_EQ(dns().GetDNSSettings(ctx_).value(),
            (store::DNSSettings{.ServerIP = "192.0.2.10", .Nameservers = {"ns1.a.test"}, .SOAEmail = ""}));
  ExpectAnswer(
      Do("PUT", "/api/settings/dns", token, R"({"server_ip":"10.0.0.5","nameservers":["ns1.a.test"]})"),
      {200, ""});
  EXPECT_EQ(Audit("settings.dns_update").size(), 2U);
  ExpectAnswer(Do("PUT", "/api/settings/dns", SessionFor(cust_.ID), "{}"), {403, "forbidden"});
}

// A change of the SOA's name server or contact reaches the zones the DNS server serves, in
// each zone's order; a change that leaves the SOA as it was queues nothing.
TEST_F(DNSTest, ASettingsChangeOfTheSOAReachesEveryServedZone) {
  // One zone in each of four states. Active and pending zones are to be told of a new SOA; those
  // being deleted or failed are not.
  const int64_t active = Zone(cust_domain_, "cust.test");
  const int64_t pending = Zone(res_domain_, "res.test", "pending");
  Zone(other_domain_, "other.test", "deleting");
  Zone(Domain(cust_.ID, "broken.test"), "broken.test", "failed");
  const std::string token = SessionFor(admin_.ID);
  const auto put = [&](std::string_view body) {
    const auto w = Do("PUT", "/api/settings/dns", token, std::string(body));
    EXPECT_EQ(w.Code(), 200) << w.Body();
  };

  // Changes the address and the second name server. The SOA holds only the first name server and
  // the contact, and both are as before, so no zone needs a job.
  put(R"({"server_ip":"192.0.2.99","nameservers":["ns1.host.test","ns3.host.test"]})");
  EXPECT_TRUE(QueuedJobs().empty()) << "the SOA names the same name server and contact";

  put(R"({"server_ip":"192.0.2.99","nameservers":["NS9.host.test"],"soa_email":"dns@host.test"})");
  // Collects what matters of each job so that the whole list can be compared at once, with a
  // readable type for the mixed fields. The default operator== compares all members.
  struct Sent {
    std::string Kind;
    int64_t Zone = 0;
    std::optional<int64_t> Account;
    std::string OrderKey, Req;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  for (const store::Job& job : QueuedJobs()) {
    const auto payload = base::json::Unmarshal<jobs::DNSZoneJobPayload>(job.Payload).value();
    sent.push_back({job.Kind, payload.ZoneID, job.AccountID, job.OrderKey, payload.Req.Text});
  }
  // Each job belongs to the zone's owner, not to the administrator who changed the settings. The
  // order key is built from the zone's name and puts the job in line with the zone's other jobs.
  // The name server is passed on as written, capitals included.
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"dns.zone_soa", active, cust_.ID, "dns.zone:cust.test",
                       R"({"zone":"cust.test.","primary_ns":"NS9.host.test","admin_email":"dns@host.test"})"},
                      {"dns.zone_soa", pending, res_.ID, "dns.zone:res.test",
                       R"({"zone":"res.test.","primary_ns":"NS9.host.test","admin_email":"dns@host.test"})"},
                  }));
  // The count covers the zones that got a job, two of the four.
  EXPECT_EQ(Audit("settings.dns_update").front().Detail, "soa_zones=2");

  // Without a contact of its own, each zone's SOA names the zone's admin address.
  put(R"({"server_ip":"192.0.2.99","nameservers":["ns9.host.test"]})");
  const store::Job last = LastJob();
  EXPECT_EQ(base::json::Unmarshal<jobs::DNSZoneJobPayload>(last.Payload).value().Req.Text,
            R"({"zone":"res.test.","primary_ns":"ns9.host.test","admin_email":"admin@res.test"})");
  // Two jobs from each of the two changes that touched the SOA; the first change added none.
  EXPECT_EQ(QueuedJobs().size(), 4U);
}

// The records show the TTL the DNS server serves, which is what resolvers get, beside the one
// asked for; a server that cannot be asked leaves the stored TTLs alone.
TEST_F(DNSTest, RecordsShowTheTTLTheServerHolds) {
  agenttest::FakeAgent& agent = UseAgent();
  const int64_t zone = Zone(cust_domain_, "cust.test");
  Record(zone, "cust.test", "MX", "10 mail.cust.test");
  Record(zone, "www.cust.test", "A", "192.0.2.10");
  Record(zone, "new.cust.test", "A", "192.0.2.11");
  // The server's names end in a dot and one is in capitals, and its MX content has a dot that the
  // stored one lacks, yet both must find their stored records. It knows nothing of new.cust.test,
  // which stands for a record not yet served.
  agent.Reply(
      "GetDNSZone",
      rpc::GetDNSZoneResp{
          .Zone = "cust.test.",
          .Records = {{.Name = "cust.test.", .Type = "MX", .TTL = 300, .Content = "10 mail.cust.test."},
                      {.Name = "WWW.cust.test.", .Type = "A", .TTL = 3600, .Content = "192.0.2.10"}}});
  // Handles both answers that show records: the list route gives a bare array, the zone route an
  // object with the records inside. The body is tried as an array first and read as the object if
  // that fails.
  const auto served = [&](const std::string& path) {
    const auto w = Do("GET", path, SessionFor(cust_.ID));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> out;
    auto records = base::json::Unmarshal<std::vector<store::DNSRecord>>(w.Body());
    if (!records) records = base::json::Unmarshal<DNSZoneDetailResponse>(w.Body()).value().Records;
    for (const store::DNSRecord& r : *records)
      out.push_back(base::Format("%s %s %d/%d", r.Name, r.Type, r.TTL, r.ServedTTL));
    std::ranges::sort(out);
    return out;
  };
  // Each entry ends in stored/served. The MX was asked for with 3600 but is served with 300; the
  // new record shows 0, meaning that no served TTL is known, and its stored 3600 is untouched.
  const std::vector<std::string> want = {"cust.test MX 3600/300", "new.cust.test A 3600/0",
                                         "www.cust.test A 3600/3600"};
  EXPECT_EQ(served(RecordsPath(zone)), want);
  EXPECT_EQ(served(ZonePath(zone)), want);
  EXPECT_EQ(agent.LastParams<rpc::GetDNSZoneReq>("GetDNSZone")->Zone, "cust.test.");

  // When the agent cannot reach the DNS server, the request still succeeds: served() expects 200,
  // and every served TTL becomes 0 while the stored ones stay.
  agent.Fail("GetDNSZone", "handler_error", "powerdns: get zone: connection refused");
  EXPECT_EQ(
      served(RecordsPath(zone)),
      (std::vector<std::string>{"cust.test MX 3600/0", "new.cust.test A 3600/0", "www.cust.test A 3600/0"}));
}

}  // namespace
}  // namespace vestrion::api::dns
