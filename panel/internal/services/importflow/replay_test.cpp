// The manifest replay against a real store and the fake agent: each step's cases, and what a
// hostile manifest must not reach (another account's domains and mail, paths outside the home,
// the panel's own name, names that would reach the database server unchecked).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "panel/internal/services/importflow/replay_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::importflow {
namespace {

using testing::ReplayTest;

// Feeds manifests built in code to the replay and checks the outcome in up to three places: the
// report's counters and failure lines, the rows in the store, and the requests the fake agent
// recorded. Rows owned by a second account show where the replay has to stop. Several tests replay
// the same manifest twice to pin what a repeat does. The agent's request log keeps growing within
// a test, so request counts are cumulative, and some checks look only at the last request or
// subtract an earlier count.
constexpr std::string_view kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJemEbLayJKNAiK88+aW2HkMjPl4aZz248IIJCJllP0v user@host";

// The home directory follows from the UID, not from the user name, so expected document roots are
// built from it here.
std::string Home(const types::Account& a) {
  return "/home/u" + std::to_string(a.UID);
}

// Covers the calls that end before any step runs, and the empty manifest, which runs and changes
// nothing.
TEST_F(ReplayTest, RefusesWithoutStoreManifestOrAccount) {
  const archive::Manifest m;
  Deps none = MakeDeps();
  none.Store = nullptr;
  // A missing store and a missing manifest share one message, so the next check expects the same
  // text.
  EXPECT_EQ(none.ReplayManifest(ctx_, owner_.ID, &m).Err.Message(), "importflow: nil store or manifest");
  EXPECT_EQ(MakeDeps().ReplayManifest(ctx_, owner_.ID, nullptr).Err.Message(),
            "importflow: nil store or manifest");
  const Replayed missing = MakeDeps().ReplayManifest(ctx_, 999, &m);
  // The message gains the account's number as context, while Is still recognises the store's own
  // error beneath it.
  EXPECT_EQ(missing.Err.Message(), "importflow: get account 999: store: not found");
  EXPECT_TRUE(missing.Err.Is(store::ErrNotFound));
  // A refused replay returns a report with nothing counted. Its JSON writes these counters even at
  // zero and leaves out the empty failure lists.
  EXPECT_EQ(
      missing.Report.MarshalJSON(),
      R"({"domains_created":0,"domains_skipped":0,"dns_zones_created":0,"dns_records_added":0,)"
      R"("dns_records_skipped":0,"ssl_imported":0,"ssl_expired":0,"aliases_imported":0,"aliases_skipped":0,)"
      R"("dbs_created":0,"db_users_created":0,"crons_imported":0,"crons_failed":0,"ssh_keys_imported":0,)"
      R"("php_directives_applied":0})");
  EXPECT_EQ(Replay(m), ReplayReport{});
  // This covers the refused calls above as well as the empty manifest, because the log holds the
  // requests of the whole test.
  EXPECT_TRUE(agent_.Requests().empty());
}

// Works on a report filled by hand, without a replay, so that only the JSON form is under test.
TEST_F(ReplayTest, ReportJSONWritesListsAndSkippedDirectivesOnlyWhenSet) {
  ReplayReport r;
  r.DomainsFailed = {"a.test: x"};
  r.PHPDirectivesSkipped = 2;
  const std::string json = r.MarshalJSON();
  // The searched text spans the neighbouring fields, which pins the list's position as well as its
  // content.
  EXPECT_NE(json.find(R"("domains_skipped":0,"domains_failed":["a.test: x"],"dns_zones_created":0)"),
            std::string::npos)
      << json;
  // The closing brace is part of the text: the skipped count, when there is one, comes last in the
  // object.
  EXPECT_NE(json.find(R"("php_directives_applied":0,"php_directives_skipped":2})"), std::string::npos)
      << json;
}

TEST_F(ReplayTest, DomainsAreMadeParentsFirstWithTheirVhosts) {
  archive::Manifest m;
  m.Account.HomeDir = "/home/olduser";
  // The subdomain stands before its parent on purpose. The replay sorts by type (primary 0,
  // subdomain 2, parked 3, unknown 4), so owner.test is made first and its ID is there when
  // blog.owner.test and park.test look up their parent.
  m.Domains = {
      {.Name = "blog.owner.test",
       .Type = "subdomain",
       .ParentName = "owner.test",
       .Docroot = "public_html/blog"},
      {.Name = "Owner.test", .Type = "primary", .Docroot = "/home/olduser/public_html", .PHPVersion = "8.2"},
      {.Name = "alias.test", .Type = "alias"},
      {.Name = "park.test", .Type = "parked", .ParentName = "owner.test", .Docroot = "/etc"},
  };
  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.DomainsCreated, 4) << r.MarshalJSON();
  EXPECT_TRUE(r.DomainsFailed.empty()) << r.MarshalJSON();
  const auto sent = Sent<rpc::CreateDomainConfigReq>("CreateDomainConfig");
  std::vector<std::string> got;
  for (const auto& req : sent) got.push_back(req.Domain + " " + req.DocumentRoot + " " + req.PHPVersion);
  const std::string home = Home(owner_);
  // The old home is cut from "/home/olduser/public_html" and the rest joined to the new home; the
  // relative root is joined directly. The parked domain's "/etc" is ignored in favour of the
  // default, which alias.test gets too, having no root. Domains without a PHP version get 8.3.
  EXPECT_EQ(
      got, (std::vector<std::string>{
               "owner.test " + home + "/public_html 8.2", "blog.owner.test " + home + "/public_html/blog 8.3",
               "park.test " + home + "/public_html 8.3", "alias.test " + home + "/public_html 8.3"}));
  auto blog = repos_->Domains.GetDomainByName(ctx_, "blog.owner.test");
  auto parent = repos_->Domains.GetDomainByName(ctx_, "owner.test");
  ASSERT_TRUE(blog && parent);
  EXPECT_EQ(blog->ParentID, parent->ID);
  EXPECT_EQ(blog->State, types::kDomainStateActive);
  // "alias" is not a type the replay knows, so the domain is stored as a primary one.
  EXPECT_EQ(repos_->Domains.GetDomainByName(ctx_, "alias.test")->Type, types::kDomainTypePrimary);

  // Again: every domain is there already, and no vhost is written twice.
  const ReplayReport again = Replay(m);
  EXPECT_EQ(again.DomainsSkipped, 4);
  EXPECT_EQ(again.DomainsCreated, 0);
  // Still the four requests of the first replay: a skipped domain returns before the agent is
  // called.
  EXPECT_EQ(agent_.Requests("CreateDomainConfig").size(), 4U);
}

// The row is created before the agent is asked for the vhost, so a refusal by the agent leaves a
// row behind, and its state has to tell.
TEST_F(ReplayTest, AgentFailureMarksTheDomainFailed) {
  agent_.Fail("CreateDomainConfig", "handler_error", "create_domain_config: nginx: boom");
  archive::Manifest m;
  m.Domains = {{.Name = "owner.test", .Type = "primary"}};
  const ReplayReport r = Replay(m);
  ASSERT_EQ(r.DomainsFailed.size(), 1U);
  EXPECT_TRUE(r.DomainsFailed[0].starts_with("owner.test: agent: ")) << r.DomainsFailed[0];
  EXPECT_EQ(repos_->Domains.GetDomainByName(ctx_, "owner.test")->State, types::kDomainStateFailed);
}

// What a hostile manifest names must stay out of the host's and the other account's reach: no
// vhost is written for it.
TEST_F(ReplayTest, HostileDomainsAreRefused) {
  // This row serves two cases below: other.test itself, which is skipped as existing, and
  // shop.other.test, which the store refuses because the name above it is another account's.
  MakeDomain(other_, "other.test");
  struct Case {
    archive::Domain Domain;
    std::string HomeDir;
    std::string WantLine;  // prefix of the failure line; empty: counted as skipped
  };
  // Roots that only resemble the old home are the finer cases. "/home/olduserx" starts with
  // "/home/olduser" but continues with "x" instead of "/", so it does not match.
  // "/home/olduser/../../etc" does match, and the rest, "../../etc", is then refused by the path
  // check. An old home of "/" is too short to count as one; otherwise every absolute path would
  // lie below it.
  const std::vector<Case> cases = {
      {{.Name = "a.test", .Docroot = "/etc"}, "/home/olduser", "a.test: docroot: an absolute document root"},
      {{.Name = "b.test", .Docroot = "../x"}, "", "b.test: docroot: path must be relative"},
      {{.Name = "c.test", .Docroot = "public_html/../../etc"}, "", "c.test: docroot: path must be canonical"},
      {{.Name = "d.test", .Docroot = "/home/olduser/../../etc"},
       "/home/olduser",
       "d.test: docroot: path must"},
      {{.Name = "e.test", .Docroot = "/home/u" + std::to_string(other_.UID) + "/public_html"},
       "/home/olduser",
       "e.test: docroot: an absolute document root"},
      {{.Name = "f.test", .Docroot = "/home/olduserx/public_html"},
       "/home/olduser",
       "f.test: docroot: an absolute"},
      {{.Name = "g.test", .Docroot = "/"}, "/", "g.test: docroot: an absolute document root"},
      {{.Name = "h.test", .Docroot = "public_html/\x01x"},
       "",
       "h.test: docroot: path contains invalid characters"},
      {{.Name = "panel.host.test"}, "", "panel.host.test: the panel's own host name"},
      {{.Name = "www.panel.host.test"}, "", "www.panel.host.test: below the panel's own host name"},
      {{.Name = "ns2.host.test"}, "", "ns2.host.test: a name server of the platform"},
      {{.Name = "x.ns1.host.test"}, "", "x.ns1.host.test: below the name server ns1.host.test"},
      {{.Name = "shop.other.test"}, "", "shop.other.test: store: name taken by another account's domain"},
      {{.Name = "bad_name.test"}, "", "bad_name.test: invalid name: "},
      {{.Name = "../../etc"}, "", "../../etc: invalid name: "},
      {{.Name = "x.test/../y"}, "", "x.test/../y: invalid name: "},
      {{.Name = "other.test"}, "", ""},
  };
  // Each case is a replay of its own with a single domain, so the counters and the one failure
  // line belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Domain.Name);
    archive::Manifest m;
    m.Account.HomeDir = c.HomeDir;
    m.Domains = {c.Domain};
    const ReplayReport r = Replay(m);
    EXPECT_EQ(r.DomainsCreated, 0);
    // An existing name is skipped, not failed, even when it belongs to another account.
    if (c.WantLine.empty()) {
      EXPECT_EQ(r.DomainsSkipped, 1);
    } else {
      ASSERT_EQ(r.DomainsFailed.size(), 1U) << r.MarshalJSON();
      EXPECT_TRUE(r.DomainsFailed[0].starts_with(c.WantLine)) << r.DomainsFailed[0];
    }
  }
  // Checked once after the loop, because the log covers all cases together.
  EXPECT_TRUE(agent_.Requests("CreateDomainConfig").empty());
  // Skipping must not change the owner of the existing row either.
  EXPECT_EQ(repos_->Domains.GetDomainByName(ctx_, "other.test")->AccountID, other_.ID);
  EXPECT_TRUE(agent_.Requests("CreateDNSZone").empty()) << "no zone for a domain the account does not own";
}

// A manifest's zone of another account's domain, or of a name no domain has, gets nothing:
// no zone on the server and no record in the other account's zone.
TEST_F(ReplayTest, ZonesOfDomainsNotTheAccountsAreRefused) {
  const int64_t other = MakeDomain(other_, "other.test");
  // The zone is made directly in the store, not through the agent, so an empty agent log below
  // really means the replay sent nothing.
  const int64_t zone = *repos_->DNS.CreateDNSZone(ctx_, other, "other.test");
  archive::Manifest m;
  // Neither zone comes with a Domains entry, so only rows already stored can match: one belongs to
  // the other account, and the second does not exist.
  m.DNSZones = {{.Name = "other.test", .Records = {{.Name = "@", .Type = "MX", .Content = "mx.thief.test."}}},
                {.Name = "nobody.test", .Records = {{.Name = "@", .Type = "A", .Content = "198.51.100.1"}}}};
  const ReplayReport r = Replay(m);
  // Each refused zone gives one line, in the manifest's order; its records are not reported
  // separately.
  EXPECT_EQ(r.DNSRecordsFailed, (std::vector<std::string>{"other.test: domain owned by another account",
                                                          "nobody.test: no domain row to attach to"}));
  EXPECT_EQ(r.DNSZonesCreated, 0);
  EXPECT_TRUE(agent_.Requests("CreateDNSZone").empty());
  EXPECT_TRUE(agent_.Requests("UpsertDNSRecord").empty());
  // The other account's zone is still empty, so the MX record did not reach the store.
  EXPECT_TRUE(repos_->DNS.ListDNSRecords(ctx_, zone)->empty());

  // An absolute document root in the account's own home stands as it is.
  archive::Manifest own;
  // This manifest names no old home, so the root can only match the account's present home, the
  // second of the two prefixes the replay tries.
  own.Domains = {{.Name = "owner.test", .Docroot = Home(owner_) + "/sites/owner"}};
  EXPECT_EQ(Replay(own).DomainsCreated, 1);
  EXPECT_EQ(repos_->Domains.GetDomainByName(ctx_, "owner.test")->DocRoot, Home(owner_) + "/sites/owner");
}

// Follows each kind of archive record to its end: covered by a server record, merged into a set,
// outside the zone, incomplete, or refused by the store.
TEST_F(ReplayTest, ZonesSeedTheServersRecordsAndServeWholeSets) {
  archive::Manifest m;
  // The subdomain matters for the zone: once its row exists, the zone step gives it an address
  // record although the archive's zone has none for it.
  m.Domains = {{.Name = "owner.test", .Type = "primary"},
               {.Name = "shop.owner.test", .Type = "subdomain", .ParentName = "owner.test"}};
  m.DNSZones = {
      {.Name = "owner.test",
       .Records = {{.Name = "@", .Type = "A", .Content = "198.51.100.7"},
                   {.Name = "www", .Type = "A", .Content = "198.51.100.7"},
                   {.Name = "owner.test.", .Type = "TXT", .Content = "google-site-verification=x"},
                   {.Name = "lists", .Type = "MX", .Content = "mx1.mail.test."},
                   {.Name = "lists", .Type = "MX", .Content = "mx2.mail.test.", .TTL = 600, .Prio = 20},
                   {.Name = "txt", .Type = "TXT", .Content = "\"already quoted\""},
                   {.Name = "evil.other.test.", .Type = "A", .Content = "198.51.100.9"},
                   {.Name = "x", .Type = "", .Content = "y"},
                   {.Name = "hinfo", .Type = "HINFO", .Content = "cpu os"}}}};
  const ReplayReport r = Replay(m);
  // One zone for two domains: the subdomain lives in its parent's zone.
  EXPECT_EQ(r.DNSZonesCreated, 1);
  // The apex A, www A and the apex TXT give way to the server's own.
  EXPECT_EQ(r.DNSRecordsSkipped, 3) << r.MarshalJSON();
  // shop's default address, both MX, the quoted TXT and HINFO (which the store refuses).
  EXPECT_EQ(r.DNSRecordsAdded, 5) << r.MarshalJSON();
  // HINFO appears here and in the added count above. Its row is refused, but only a name taken by
  // another account stops a record, so the set is still sent to the agent.
  ASSERT_EQ(r.DNSRecordsFailed.size(), 2U) << r.MarshalJSON();
  EXPECT_EQ(r.DNSRecordsFailed[0], "owner.test A evil.other.test.: the name lies outside the zone");
  EXPECT_TRUE(r.DNSRecordsFailed[1].starts_with("owner.test HINFO hinfo: panel mirror: "))
      << r.DNSRecordsFailed[1];

  // Keyed by name and type, with the contents as value, because one request carries the whole set
  // of a name and type.
  std::map<std::string, std::vector<std::string>> served;
  for (const auto& req : Sent<rpc::UpsertDNSRecordReq>("UpsertDNSRecord")) {
    EXPECT_EQ(req.Zone, "owner.test.");
    served[req.Name + " " + req.Type] = req.Contents;
  }
  // Both MX records arrive in a single request, since the agent replaces a set and two requests
  // would leave only the second. The priority goes before the host, and the record without one
  // gets 0.
  EXPECT_EQ(served["lists.owner.test MX"],
            (std::vector<std::string>{"0 mx1.mail.test.", "20 mx2.mail.test."}));
  // A text that is quoted already does not get a second pair of quotes, while the server's own SPF
  // text below is quoted on the way.
  EXPECT_EQ(served["txt.owner.test TXT"], (std::vector<std::string>{"\"already quoted\""}));
  // The archive's verification text for the same name is gone: the server's TXT record has taken
  // the name and type.
  EXPECT_EQ(served["owner.test TXT"], (std::vector<std::string>{"\"v=spf1 mx ~all\""}));
  EXPECT_EQ(served["www.owner.test A"], (std::vector<std::string>{"203.0.113.10"}));
  EXPECT_EQ(served["shop.owner.test A"], (std::vector<std::string>{"203.0.113.10"}));
  // contains is used here because the index operator would insert an empty entry for the name it
  // looks up.
  EXPECT_FALSE(served.contains("owner.test A")) << "the zone's creation carries the apex address";
  EXPECT_FALSE(served.contains("evil.other.test A"));
  const auto zone = Sent<rpc::CreateDNSZoneReq>("CreateDNSZone");
  ASSERT_EQ(zone.size(), 1U) << "the manifest's zone covers the domain: no default zone";
  EXPECT_EQ(zone[0].InitialA, "203.0.113.10");

  // Again: no row twice.
  auto z = repos_->DNS.GetDNSZoneByDomain(ctx_, repos_->Domains.GetDomainByName(ctx_, "owner.test")->ID);
  ASSERT_TRUE(z);
  // The count before the second replay is kept for comparison, as the number of rows includes the
  // server's own records.
  const size_t rows = repos_->DNS.ListDNSRecords(ctx_, z->ID)->size();
  const ReplayReport again = Replay(m);
  // A zone from the archive is sent and counted on every replay. The rows stay the same because a
  // row that exists already is not treated as a failure.
  EXPECT_EQ(again.DNSZonesCreated, 1);
  EXPECT_EQ(repos_->DNS.ListDNSRecords(ctx_, z->ID)->size(), rows);
}

// The names an administrator set while the panel runs are the platform's as well: the mail
// host name and the name servers stored in the settings, the name the mail stack was installed
// under. A name that only looks alike is the account's.
TEST_F(ReplayTest, TheStoredPlatformNamesAreRefusedToo) {
  // The three names are set in the store while the test runs, so the replay has to read them from
  // there.
  ASSERT_TRUE(repos_->Settings.SetSetting(ctx_, store::kMailHostnameKey, "mx.mailhost.test"));
  ASSERT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mail.installed.test"));
  ASSERT_TRUE(repos_->DNS.SetDNSSettings(ctx_, {.Nameservers = {"a.dns-host.test", "b.dns-host.test"}}));
  archive::Manifest m;
  // The accepted names are the point. installed.test and dns-host.test lie above platform names,
  // which is allowed. mx.mailhost.testing merely begins like one, and a.dns-host.test.example has
  // a name server's name at its front, where it means nothing.
  m.Domains = {{.Name = "mx.mailhost.test"},       {.Name = "webmail.mx.mailhost.test"},
               {.Name = "installed.test"},         {.Name = "b.dns-host.test"},
               {.Name = "dns-host.test"},          {.Name = "mx.mailhost.testing"},
               {.Name = "a.dns-host.test.example"}};
  const ReplayReport r = Replay(m);
  // The wording tells the two refusals apart: an equal name gets only the kind of platform name,
  // while a name below one also gets the name it lies under.
  EXPECT_EQ(r.DomainsFailed,
            (std::vector<std::string>{"mx.mailhost.test: the mail host name",
                                      "webmail.mx.mailhost.test: below the mail host name mx.mailhost.test",
                                      "b.dns-host.test: a name server of the platform"}))
      << r.MarshalJSON();
  // Seven domains less the three refused.
  EXPECT_EQ(r.DomainsCreated, 4);
  std::vector<std::string> made;
  for (const auto& req : Sent<rpc::CreateDomainConfigReq>("CreateDomainConfig")) made.push_back(req.Domain);
  // None of the domains has a type, so all rank alike, and the stable sort keeps the manifest's
  // order.
  EXPECT_EQ(made, (std::vector<std::string>{"installed.test", "dns-host.test", "mx.mailhost.testing",
                                            "a.dns-host.test.example"}))
      << "the zones above them are the account's";
}

// An archive of the parent domain of the panel's host name, the name servers and the mail host
// (a migration of the provider's own domain) makes the domain and its zone; no record that would
// answer for a platform name reaches the store or the DNS server, neither the archive's nor the
// defaults, while the account keeps its other names.
TEST_F(ReplayTest, NothingOfAnArchiveAnswersForThePlatformsNames) {
  // Puts the mail host inside the imported zone, next to the panel's host name and the name
  // servers, which are below host.test already.
  ASSERT_TRUE(repos_->Settings.SetSetting(ctx_, store::kMailHostnameKey, "mail.host.test"));
  archive::Manifest m;
  m.Domains = {{.Name = "host.test", .Type = "primary"}};
  // Direct names are only part of it. A wildcard would answer for platform names in the zone, NS
  // records at the top hand the zone's answers to another server, and a TXT record at
  // _acme-challenge.panel could prove control of the panel's name to a certificate authority. The
  // last two records concern the account's own names and have to pass.
  m.DNSZones = {{.Name = "host.test",
                 .Records = {{.Name = "panel", .Type = "A", .Content = "198.51.100.66"},
                             {.Name = "_acme-challenge.panel", .Type = "TXT", .Content = "token"},
                             {.Name = "www.panel.host.test.", .Type = "CNAME", .Content = "evil.test."},
                             {.Name = "*", .Type = "A", .Content = "198.51.100.66"},
                             {.Name = "@", .Type = "NS", .Content = "ns.evil.test."},
                             {.Name = "ns1", .Type = "A", .Content = "198.51.100.66"},
                             {.Name = "mail", .Type = "A", .Content = "198.51.100.66"},
                             {.Name = "shop", .Type = "A", .Content = "198.51.100.7"},
                             {.Name = "_acme-challenge", .Type = "TXT", .Content = "own-token"}}}};
  // The common ending of the lines below. The wildcard and the NS record, which could touch
  // several platform names, are reported under the panel's.
  const std::string answers = ": would answer for the panel's own host name panel.host.test";
  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.DomainsCreated, 1);
  EXPECT_TRUE(r.DomainsFailed.empty()) << r.MarshalJSON();
  EXPECT_EQ(r.DNSZonesCreated, 1);
  // The lines follow the archive's order and show each name as the archive wrote it: "*", "@", or
  // with its final dot.
  EXPECT_EQ(r.DNSRecordsFailed,
            (std::vector<std::string>{
                "host.test A panel" + answers, "host.test TXT _acme-challenge.panel" + answers,
                "host.test CNAME www.panel.host.test." + answers, "host.test A *" + answers,
                "host.test NS @" + answers, "host.test A ns1: would answer for the name server ns1.host.test",
                "host.test A mail: would answer for the mail host name mail.host.test"}))
      << r.MarshalJSON();
  const auto given = repos_->Domains.GetDomainByName(ctx_, "host.test");
  ASSERT_TRUE(given);
  // Name and type together, because _acme-challenge is allowed as TXT at the zone's top but not
  // below panel.
  std::set<std::string> served;
  for (const auto& req : Sent<rpc::UpsertDNSRecordReq>("UpsertDNSRecord"))
    served.insert(req.Name + " " + req.Type);
  EXPECT_TRUE(served.contains("shop.host.test A"));
  EXPECT_TRUE(served.contains("_acme-challenge.host.test TXT")) << "the parent's own certificate still works";
  // Looks at everything sent, so a default record for one of these names would be caught as well
  // as one from the archive.
  for (const std::string& name : served) {
    EXPECT_EQ(name.find("panel"), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with("ns1.")) << name;
    EXPECT_FALSE(name.starts_with("mail.")) << name;
  }
  auto zone = repos_->DNS.GetDNSZoneByDomain(ctx_, given->ID);
  ASSERT_TRUE(zone);
  const auto records = repos_->DNS.ListDNSRecords(ctx_, zone->ID);
  ASSERT_TRUE(records);
  // The store is checked as well as the agent: a set is built from the stored rows when it is
  // served, so a forbidden row could reach the DNS server later.
  for (const store::DNSRecord& rec : *records) {
    EXPECT_EQ(rec.Name.find("panel"), std::string::npos) << rec.Name;
    EXPECT_NE(rec.Name, "*.host.test");
    EXPECT_NE(rec.Name, "ns1.host.test");
    EXPECT_NE(rec.Name, "mail.host.test");
  }
}

// No DNSZones here, so the zones can only come from the default step, which works from the list of
// domains.
TEST_F(ReplayTest, DefaultZonesOnlyForTheAccountsTopDomainsAndOnlyWithSettings) {
  MakeDomain(other_, "other.test");
  archive::Manifest m;
  // Only the first should get a zone: the second is a subdomain, and the third is stored under the
  // other account.
  m.Domains = {{.Name = "owner.test", .Type = "primary"},
               {.Name = "sub.owner.test", .Type = "subdomain", .ParentName = "owner.test"},
               {.Name = "other.test", .Type = "addon"}};
  // The first replay runs without a server address. It still makes the domains, so the second one
  // finds them in place and has only the zone left to do.
  Deps no_ip = MakeDeps();
  no_ip.ServerIP.clear();
  EXPECT_EQ(Replay(m, no_ip).DNSZonesCreated, 0);
  EXPECT_TRUE(agent_.Requests("CreateDNSZone").empty());

  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.DNSZonesCreated, 1) << r.MarshalJSON();
  const auto zones = Sent<rpc::CreateDNSZoneReq>("CreateDNSZone");
  ASSERT_EQ(zones.size(), 1U);
  EXPECT_EQ(zones[0].Zone, "owner.test");
  EXPECT_EQ(zones[0].Nameservers, (std::vector<std::string>{"ns1.host.test", "ns2.host.test"}));
  // The contact address lies in host.test, the domain of the name servers above, not in the new
  // zone.
  EXPECT_EQ(zones[0].AdminEmail, "hostmaster@host.test");
  // The four default records sent, the apex carried by the zone, and sub's address.
  EXPECT_EQ(r.DNSRecordsAdded, 6) << r.MarshalJSON();
  // Unlike a zone from the archive, which is sent again on every replay, a default zone is passed
  // over as soon as the domain has one.
  EXPECT_EQ(Replay(m).DNSZonesCreated, 0) << "a domain with a zone gets no second";
}

TEST_F(ReplayTest, MailAliasesOnlyForTheAccountsOwnDomains) {
  // One domain for each account, so that ownership alone separates "info" from "boss" below.
  MakeDomain(owner_, "owner.test");
  MakeDomain(other_, "other.test");
  archive::Manifest m;
  // Only the first two can be imported. An empty local part is accepted; no targets, a space in
  // the local part, a target without "@", another account's domain and an unknown domain each cost
  // one alias.
  m.MailAliases = {
      {.Domain = "owner.test", .LocalPart = "info", .Targets = {"a@x.test", "b@y.test"}},
      {.Domain = "owner.test", .LocalPart = "", .Targets = {"catch@x.test"}},
      {.Domain = "owner.test", .LocalPart = "empty", .Targets = {}},
      {.Domain = "owner.test", .LocalPart = "bad part", .Targets = {"a@x.test"}},
      {.Domain = "owner.test", .LocalPart = "nat", .Targets = {"no-at-sign"}},
      {.Domain = "other.test", .LocalPart = "boss", .Targets = {"thief@x.test"}},
      {.Domain = "nobody.test", .LocalPart = "x", .Targets = {"thief@x.test"}},
  };
  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.AliasesImported, 2);
  EXPECT_EQ(r.AliasesSkipped, 5);
  // One reload for the whole replay, not one for each alias.
  EXPECT_EQ(agent_.Requests("ReloadMailMaps").size(), 1U);
  // Nothing in this test makes a mail domain, so the replay made it for the first alias, under the
  // right account.
  auto md = repos_->Mail.GetMailDomainByName(ctx_, "owner.test");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->AccountID, owner_.ID);
  auto aliases = repos_->Mail.ListMailAliasesForDomain(ctx_, md->ID);
  ASSERT_TRUE(aliases);
  ASSERT_EQ(aliases->size(), 2U);
  // Several targets become one row, joined by commas. It stands second, after the alias with the
  // empty local part.
  EXPECT_EQ((*aliases)[1].Target, "a@x.test,b@y.test");
  EXPECT_FALSE(repos_->Mail.GetMailDomainByName(ctx_, "other.test")) << "no mail domain for another's domain";
  EXPECT_FALSE(repos_->Mail.GetMailDomainByName(ctx_, "nobody.test"));

  const ReplayReport again = Replay(m);
  // Aliases that exist already are not imported twice, and without a new one the mail maps are
  // left alone.
  EXPECT_EQ(again.AliasesImported, 0);
  EXPECT_EQ(agent_.Requests("ReloadMailMaps").size(), 1U) << "nothing new: no reload";
}

// Database and user names in the archive carry the old server's prefixes or none; this checks what
// they become under the account's own "u<UID>_".
TEST_F(ReplayTest, DatabasesAndUsersTakeTheAccountsPrefix) {
  const std::string p = "u" + std::to_string(owner_.UID) + "_";
  archive::Manifest m;
  m.Account.Username = "olduser";
  // Two databases come out of five entries. "u123_shop" loses its foreign prefix and becomes the
  // account's shop, so the plain "shop" adds nothing; "blog" is the second. The mongodb entry
  // gives no database row but still gives a user, and the last entry's names are refused.
  m.DBs = {
      {.Engine = "mariadb",
       .Name = "u123_shop",
       .Users = {{.User = "shop", .Grants = {{.Database = "shop", .Privileges = "ALL"}, {.Database = "*"}}}}},
      {.Engine = "", .Name = "shop", .Users = {}},
      {.Engine = "mariadb", .Name = "blog", .Users = {{.User = "shop", .Grants = {{.Database = "blog"}}}}},
      {.Engine = "mongodb", .Name = "docs", .Users = {{.User = "olduser_docs"}}},
      {.Engine = "mariadb", .Name = "x; DROP DATABASE y", .Users = {{.User = "a' OR '1"}}},
  };
  Deps d = MakeDeps();
  // The swap is keyed by the user's name on the old server, "olduser_shop", although the manifest
  // calls the user only "shop".
  d.DBUserSwaps = {{"olduser_shop", rpc::DBUserSwap{.NewPassword = "swapped-secret"}}};
  const ReplayReport r = Replay(m, d);
  EXPECT_EQ(r.DBsCreated, 2) << r.MarshalJSON();
  // The user "shop" is listed under two databases but made once; "olduser_docs" is the other.
  EXPECT_EQ(r.DBUsersCreated, 2) << r.MarshalJSON();
  ASSERT_EQ(r.DBsFailed.size(), 1U) << r.MarshalJSON();
  // The prefix is put on before the name is checked, so the failure line shows the prefixed form.
  EXPECT_TRUE(r.DBsFailed[0].starts_with(p + "x; DROP DATABASE y: ")) << r.DBsFailed[0];
  ASSERT_EQ(r.DBUsersFailed.size(), 1U) << r.MarshalJSON();
  EXPECT_TRUE(r.DBUsersFailed[0].starts_with(p + "a' OR '1: ")) << r.DBUsersFailed[0];
  EXPECT_TRUE(repos_->Databases.GetMariaDBDatabaseByName(ctx_, owner_.ID, p + "shop"));
  EXPECT_FALSE(repos_->Databases.GetMariaDBDatabaseByName(ctx_, owner_.ID, p + "docs"));

  const auto users = Sent<rpc::CreateDBUserNamedReq>("CreateDBUserNamed");
  ASSERT_EQ(users.size(), 2U);
  EXPECT_EQ(users[0].Username, p + "shop");
  EXPECT_EQ(users[0].Password, "swapped-secret");
  // "olduser_" stays part of the name: it is not dropped the way "u123_" was.
  EXPECT_EQ(users[1].Username, p + "olduser_docs");
  // A user without a swap gets a generated password of 24 letters and digits.
  EXPECT_EQ(users[1].Password.size(), 24U);
  // isalnum is undefined for negative values, hence the cast to unsigned char.
  EXPECT_TRUE(std::ranges::all_of(users[1].Password,
                                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  std::vector<std::string> grants;
  for (const auto& g : Sent<rpc::GrantDBPrivilegesReq>("GrantDBPrivileges")) {
    grants.push_back(g.Username + " ON " + g.DBName + " " + g.Privileges);
  }
  // The grant on "*" is left out, as it would reach beyond the account's databases. Repeating the
  // user under "blog" still adds the grant there, with the privileges passed on empty as the
  // manifest had them.
  EXPECT_EQ(grants,
            (std::vector<std::string>{p + "shop ON " + p + "shop ALL", p + "shop ON " + p + "blog "}));
  auto user = repos_->Databases.GetMariaDBUserByUsername(ctx_, p + "shop");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->AccountID, owner_.ID);
  auto db = repos_->Databases.GetMariaDBDatabaseByName(ctx_, owner_.ID, p + "blog");
  ASSERT_TRUE(db);
  // The grant is stored as a row too, tying the first database's user to the second database.
  auto grant = repos_->Databases.GetMariaDBGrant(ctx_, db->ID, user->ID);
  ASSERT_TRUE(grant);
}

TEST_F(ReplayTest, CronsAreStoredAndTheCrontabWrittenOnce) {
  const int64_t dom = MakeDomain(owner_, "owner.test");
  ASSERT_TRUE(repos_->Domains.SetDomainState(ctx_, dom, types::kDomainStateActive));
  archive::Manifest m;
  // The first two jobs are usable but need changes; the third has no valid schedule, and the
  // fourth no command.
  m.Crons = {{.Schedule = "@daily", .Command = "php run.php", .Comment = std::string(300, 'c')},
             {.Schedule = "*/5 * * * *", .Command = "ls", .State = "paused", .PHPVersion = "7.4"},
             {.Schedule = "never", .Command = "ls"},
             {.Schedule = "@hourly", .Command = ""}};
  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.CronsImported, 2);
  EXPECT_EQ(r.CronsFailed, 2);
  const auto crons = repos_->AccountSettings.ListCrons(ctx_, owner_.ID);
  ASSERT_TRUE(crons);
  ASSERT_EQ(crons->size(), 2U);
  // The comment of 300 characters is dropped whole, not shortened, and the job is kept.
  EXPECT_EQ((*crons)[0].Comment, "");
  // A job paused in the archive comes back active.
  EXPECT_EQ((*crons)[1].State, "active");
  // The archive's 7.4 is not kept; the job is stored with 8.2.
  EXPECT_EQ((*crons)[1].PHPVersion, "8.2");
  const auto applied = Sent<rpc::CronApplyReq>("CronApply");
  // The agent gets the complete crontab in one request, not one request per job.
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0].UID, owner_.UID);
  EXPECT_EQ(applied[0].Entries.size(), 2U);

  archive::Manifest bad;
  bad.Crons = {{.Schedule = "never", .Command = "ls"}};
  // The account still holds its two jobs, but this replay neither stored nor matched one, so no
  // crontab is written.
  EXPECT_EQ(Replay(bad).CronsFailed, 1);
  EXPECT_EQ(agent_.Requests("CronApply").size(), 1U) << "nothing imported: the crontab stays";
}

// A job on a PHP version this host lacks is kept and runs with the nearest installed one; the
// report says which, by the job's place in the archive.
TEST_F(ReplayTest, ACronOnAMissingPHPRunsWithAnInstalledOne) {
  // Scripts the agent's answer so that 8.2 is the only installed version, whatever the fake would
  // say otherwise.
  agent_.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2"}, .PHPDefault = "8.2"});
  ASSERT_TRUE(repos_->AccountSettings.CreateCron(
      ctx_, store::NewCron{.AccountID = owner_.ID, .Schedule = "@daily", .Command = "php a.php"}));
  archive::Manifest m;
  // Three cases side by side: a job held already, one on a missing version, and one on the
  // installed version, which must not be reported as changed.
  m.Crons = {{.Schedule = "@daily", .Command = "php a.php"},  // held already
             {.Schedule = "@hourly", .Command = "php b.php", .PHPVersion = "8.4"},
             {.Schedule = "@hourly", .Command = "php c.php", .PHPVersion = "8.2"}};
  const ReplayReport r = Replay(m);
  EXPECT_EQ(r.CronsImported, 2);
  // The number is the job's place in the archive counted from 1, with the held job included: the
  // 8.4 job is second.
  EXPECT_EQ(r.CronsPHPChanged,
            (std::vector<std::string>{"cron job 2: PHP 8.4 is not installed here; it runs with PHP 8.2"}));
  EXPECT_NE(r.MarshalJSON().find(
                R"("crons_php_changed":["cron job 2: PHP 8.4 is not installed here; it runs with PHP 8.2"])"),
            std::string::npos)
      << r.MarshalJSON();
  const auto applied = Sent<rpc::CronApplyReq>("CronApply");
  ASSERT_FALSE(applied.empty());
  // Only the last crontab counts, because each request carries all of the account's jobs.
  for (const auto& e : applied.back().Entries) EXPECT_NE(e.PHPVersion, "8.4") << e.Command;
}

// Jobs the account holds already (stored when the archive became the account, or by an earlier
// restore of it) are not stored again, but still reach the crontab; a job the archive holds
// twice is kept twice.
TEST_F(ReplayTest, CronsTheAccountHoldsAreNotStoredAgain) {
  ASSERT_TRUE(repos_->AccountSettings.CreateCron(
      ctx_, store::NewCron{.AccountID = owner_.ID, .Schedule = "@daily", .Command = "php a.php"}));
  archive::Manifest held;
  held.Crons = {{.Schedule = "@daily", .Command = "php a.php"}};
  // Nothing is stored, as the account's row matches the archive's job. The check below shows that
  // a match is still enough to have the crontab written.
  EXPECT_EQ(Replay(held).CronsImported, 0);
  auto applied = Sent<rpc::CronApplyReq>("CronApply");
  ASSERT_EQ(applied.size(), 1U) << "the crontab is written though nothing was stored";
  EXPECT_EQ(applied[0].Entries.size(), 1U);

  archive::Manifest m;
  // The same daily job stands here twice while the account holds it once. One copy is matched by
  // the held row, and the other is new.
  m.Crons = {{.Schedule = "@daily", .Command = "php a.php"},
             {.Schedule = "@hourly", .Command = "ls"},
             {.Schedule = "@daily", .Command = "php a.php"}};
  // The first pass stores the hourly job and the second daily one, 2 in all. After it the
  // account's three rows match all three entries, so the second pass stores 0.
  for (const int64_t imported : {2, 0}) {
    EXPECT_EQ(Replay(m).CronsImported, imported);
    EXPECT_EQ(repos_->AccountSettings.CountCrons(ctx_, owner_.ID).value_or(0), 3);
    applied = Sent<rpc::CronApplyReq>("CronApply");
    ASSERT_FALSE(applied.empty());
    // The crontab lists all three jobs after either pass, including the one that was stored
    // before.
    EXPECT_EQ(applied.back().Entries.size(), 3U);
  }
}

TEST_F(ReplayTest, CertificatesAreInstalledForTheAccountsDomainsOnly) {
  MakeDomain(owner_, "owner.test");
  MakeDomain(owner_, "old.owner.test");
  MakeDomain(other_, "other.test");
  archive::Manifest m;
  // The last two entries name files that do exist in the archive, so only the domain check can
  // refuse them. The second one's date, Unix time 1000000000, lies in September 2001.
  m.SSL = {{.Domain = "owner.test",
            .CertFile = "ssl/owner.test.crt",
            .KeyFile = "ssl/owner.test.key",
            .NotAfter = base::Time::Now().Add(std::chrono::hours(24 * 30))},
           {.Domain = "old.owner.test",
            .CertFile = "ssl/old.crt",
            .KeyFile = "ssl/old.key",
            .NotAfter = base::Time::FromUnix(1000000000)},
           {.Domain = "other.test", .CertFile = "ssl/owner.test.crt", .KeyFile = "ssl/owner.test.key"},
           {.Domain = "none.test", .CertFile = "ssl/owner.test.crt", .KeyFile = "ssl/owner.test.key"}};
  Deps d = MakeDeps();
  d.ArchivePath = WriteArchive(m, {{"ssl/owner.test.crt", "CERT"},
                                   {"ssl/owner.test.key", "KEY"},
                                   {"ssl/old.crt", "OLDCERT"},
                                   {"ssl/old.key", "OLDKEY"}});
  const ReplayReport r = Replay(m, d);
  // Each of the two good certificates is counted once: an expired one does not also count as
  // imported.
  EXPECT_EQ(r.SSLImported, 1);
  EXPECT_EQ(r.SSLExpired, 1);
  EXPECT_EQ(r.SSLFailed,
            (std::vector<std::string>{"other.test: owned by another account", "none.test: no domain row"}));
  const std::string dir = d.SSLCertDir;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/owner.test.key").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((dir + "/owner.test.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  // The owner is checked before the archive's entries are written, so no file with the other
  // domain's name appears.
  EXPECT_NE(::stat((dir + "/other.test.crt").c_str(), &st), 0) << "nothing written for another's domain";
  const auto issued =
      repos_->Certificates.GetSSLCertificate(ctx_, repos_->Domains.GetDomainByName(ctx_, "owner.test")->ID);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->Status, types::kSSLStatusIssued);
  const auto expired = repos_->Certificates.GetSSLCertificate(
      ctx_, repos_->Domains.GetDomainByName(ctx_, "old.owner.test")->ID);
  ASSERT_TRUE(expired);
  // The expired certificate keeps a row, and its status is what separates it from one in use.
  EXPECT_EQ(expired->Status, types::kSSLStatusExpired);

  // Without the archive every certificate fails at reading it.
  const ReplayReport none = Replay(m);
  // The domain check passes as before, and the lookup then meets an empty map. With no archive
  // path there is no "extract" line, so the first domain's failure comes first.
  EXPECT_TRUE(none.SSLFailed[0].starts_with("owner.test: read cert: ")) << none.SSLFailed[0];
}

TEST_F(ReplayTest, SSHKeysNeedTheSwitchAndTheFileIsAppliedWhenNotBlank) {
  archive::Manifest m;
  // The first key claims a false fingerprint, the second does not parse, and the third is blank.
  m.SSHKeys = {{.Label = "laptop", .Fingerprint = "SHA256:claimed", .PublicKey = std::string(kKey)},
               {.Label = "broken", .PublicKey = "ssh-rsa nope"},
               {.Label = "empty", .PublicKey = "  "}};
  Deps d = MakeDeps();
  d.ArchivePath = WriteArchive(m, {{"ssh/authorized_keys", std::string(kKey) + "\n"}});
  EXPECT_EQ(Replay(m, d).SSHKeysImported, 0) << "the switch is off";
  EXPECT_TRUE(agent_.Requests("SetAuthorizedKeys").empty());

  d.IncludeSSH = true;
  const ReplayReport r = Replay(m, d);
  EXPECT_EQ(r.SSHKeysImported, 1);
  // Only the key that does not parse is reported; a blank one is passed over silently.
  ASSERT_EQ(r.SSHFailed.size(), 1U);
  EXPECT_TRUE(r.SSHFailed[0].starts_with("broken: parse: ")) << r.SSHFailed[0];
  const auto keys = repos_->AccountSettings.ListSSHKeys(ctx_, owner_.ID);
  ASSERT_TRUE(keys && keys->size() == 1U);
  EXPECT_TRUE((*keys)[0].Fingerprint.starts_with("SHA256:")) << (*keys)[0].Fingerprint;
  // The stored fingerprint is computed from the key itself, so the manifest's claim has no effect.
  EXPECT_NE((*keys)[0].Fingerprint, "SHA256:claimed");
  const auto applied = Sent<rpc::SetAuthorizedKeysReq>("SetAuthorizedKeys");
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0].UID, owner_.UID);
  // The host gets the archive's file byte for byte, final newline included, because no key was
  // refused for the limit.
  EXPECT_EQ(applied[0].Body, std::string(kKey) + "\n");
  EXPECT_EQ(Replay(m, d).SSHKeysImported, 1) << "a key registered already counts";

  // Spaces, a newline and a tab: the file is there but has nothing in it once trimmed.
  d.ArchivePath = WriteArchive(m, {{"ssh/authorized_keys", " \n\t"}});
  (void)Replay(m, d);
  d.ArchivePath = WriteArchive(m, {});
  (void)Replay(m, d);
  // Both requests come from the two earlier replays with the switch on; the two just above add
  // none.
  EXPECT_EQ(agent_.Requests("SetAuthorizedKeys").size(), 2U) << "a blank or missing file is not applied";
}

TEST_F(ReplayTest, PHPOverridesAreMergedAndCheckedAsTheRoutesCheckThem) {
  archive::Manifest m;
  // Four sites: two with overrides, one whose file is not in the archive, and one whose file is
  // not valid JSON.
  m.PHP = {{.Domain = "a.test", .IniFile = "php/a.json"},
           {.Domain = "b.test", .IniFile = "php/b.json"},
           {.Domain = "c.test", .IniFile = "php/missing.json"},
           {.Domain = "d.test", .IniFile = "php/bad.json"}};
  // Of these four only memory_limit can be applied. The negative time and disable_functions are
  // refused, and the entry with a blank name is ignored without being counted.
  const std::string a =
      R"({"overrides":[{"name":"memory_limit","value":"128M"},{"name":"max_execution_time","value":"-5"},)"
      R"({"name":"disable_functions","value":"x"},{"name":" ","value":"x"}]})";
  // Sets memory_limit again, to show which file wins, and adds a value that would carry a second
  // setting after its semicolon.
  const std::string b =
      R"({"overrides":[{"name":"memory_limit","value":"256M"},{"name":"upload_max_filesize","value":"1;x=y"}]})";
  Deps d = MakeDeps();
  d.ArchivePath = WriteArchive(m, {{"php/a.json", a}, {"php/b.json", b}, {"php/bad.json", "{"}});
  EXPECT_EQ(Replay(m, d).PHPDirectivesApplied, 0) << "the switch is off";
  d.IncludePHP = true;
  const ReplayReport r = Replay(m, d);
  // memory_limit is in two files but counts once after merging.
  EXPECT_EQ(r.PHPDirectivesApplied, 1) << r.MarshalJSON();
  // max_execution_time, disable_functions and upload_max_filesize.
  EXPECT_EQ(r.PHPDirectivesSkipped, 3) << r.MarshalJSON();
  // One line for the broken JSON. The missing file gives none, and neither keeps the other two
  // files from being applied.
  ASSERT_EQ(r.PHPFailed.size(), 1U);
  EXPECT_TRUE(r.PHPFailed[0].starts_with("parse blob: ")) << r.PHPFailed[0];
  const auto sent = Sent<rpc::SetPHPIniOverridesReq>("SetPHPIniOverrides");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].UID, owner_.UID);
  // b.json comes after a.json in the manifest, so its 256M replaces 128M.
  EXPECT_EQ(sent[0].Entries, (std::vector<rpc::PHPIniEntry>{{.Name = "memory_limit", .Value = "256M"}}));
}

// A manifest holding more than the account's package allows: the replay makes up to the limit
// and reports the rest "limit_exceeded", for a new account and for one that holds some already
// (what it holds counts; a key it holds takes no more room).
TEST_F(ReplayTest, PackageLimitsBoundWhatTheReplayMakes) {
  // A second valid key, so that which of the two is refused can differ between the cases.
  constexpr std::string_view kOtherKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPdYdGM1Tzd2n1y55FzTF51aiso9qhyZITV6+enc3FAH x@y";
  const int64_t pkg = MakePackage("limited");
  // Starts from the package's present limits and changes five of them, as the update takes the
  // whole set.
  types::Limits limits = Packages().GetPackage(ctx_, pkg)->Limits;
  limits.MaxAddonDomains = 2;
  limits.MaxSubdomains = 1;
  limits.MaxDatabases = 2;
  limits.MaxSSHKeys = 1;
  limits.MaxCrons = 2;
  ASSERT_TRUE(Packages().UpdatePackage(ctx_, pkg, "limited", limits));
  // The numbers are what the replay should make or count, not what the account holds in the end.
  struct Case {
    std::string Name;
    bool Holds;  // one addon domain, one database, the second key and one cron already
    int64_t Addons, Subdomains, DBs, Keys, Crons;
  };
  // With one of each held, the room left is the limit less one: 2 - 1 = 1 for addon domains,
  // databases and crons. Keys stay at 1 in both cases, because the held key counts as imported
  // without needing room.
  const std::vector<Case> cases = {
      {.Name = "fresh", .Holds = false, .Addons = 2, .Subdomains = 1, .DBs = 2, .Keys = 1, .Crons = 2},
      {.Name = "held", .Holds = true, .Addons = 1, .Subdomains = 1, .DBs = 1, .Keys = 1, .Crons = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const types::Account acct = *repos_->Accounts.GetAccount(ctx_, MakeAccount(c.Name, pkg).ID);
    const std::string p = c.Name + ".test";
    if (c.Holds) {
      ASSERT_TRUE(repos_->Domains.CreateDomain(ctx_, store::NewDomain{.AccountID = acct.ID,
                                                                      .Name = "old-" + p,
                                                                      .Type = types::kDomainTypeAddon,
                                                                      .DocRoot = Home(acct) + "/old",
                                                                      .PHPVersion = "8.2"}));
      ASSERT_TRUE(
          repos_->Databases.CreateMariaDBDatabase(ctx_, acct.ID, base::Format("u%d_old", acct.UID), "old"));
      const auto key = types::ParseSSHPublicKey(kOtherKey).value();
      ASSERT_TRUE(
          repos_->AccountSettings.CreateSSHKey(ctx_, store::NewSSHKey{.AccountID = acct.ID,
                                                                      .Label = "held",
                                                                      .KeyType = key.Type,
                                                                      .PublicKey = key.Line,
                                                                      .Fingerprint = key.Fingerprint}));
      ASSERT_TRUE(repos_->AccountSettings.CreateCron(
          ctx_, store::NewCron{.AccountID = acct.ID, .Schedule = "@daily", .Command = "true"}));
    }
    archive::Manifest m;
    // The limits set above do not cover the primary domain, hence the extra 1 in the sums further
    // down.
    m.Domains = {{.Name = p, .Type = "primary"}};
    for (const char* a : {"a1", "a2", "a3"})
      m.Domains.push_back({.Name = std::string(a) + "-" + p, .Type = "addon"});
    for (const char* sd : {"s1", "s2"}) {
      m.Domains.push_back({.Name = std::string(sd) + "." + p, .Type = "subdomain", .ParentName = p});
    }
    for (const char* db : {"shop", "blog", "wiki"}) m.DBs.push_back({.Engine = "mariadb", .Name = db});
    // The order decides who is refused. A fresh account gives its only place to "mine" and refuses
    // "held"; an account that holds the second key has no room for "mine" but lets "held" pass.
    m.SSHKeys = {{.Label = "mine", .PublicKey = std::string(kKey)},
                 {.Label = "held", .PublicKey = std::string(kOtherKey)}};
    m.Crons = {{.Schedule = "@hourly", .Command = "a"},
               {.Schedule = "@hourly", .Command = "b"},
               {.Schedule = "@hourly", .Command = "c"}};
    // Both cases share one agent log, so the earlier requests are subtracted later.
    const size_t vhosts_before = agent_.Requests("CreateDomainConfig").size();
    Deps d = MakeDeps();
    d.IncludeSSH = true;
    const Replayed out = d.ReplayManifest(ctx_, acct.ID, &m);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    const ReplayReport& r = out.Report;
    const std::string json = r.MarshalJSON();

    // 1 + 2 + 1 = 4 for the fresh account and 1 + 1 + 1 = 3 for the other.
    EXPECT_EQ(r.DomainsCreated, 1 + c.Addons + c.Subdomains) << json;
    EXPECT_EQ(agent_.Requests("CreateDomainConfig").size() - vhosts_before,
              size_t(1 + c.Addons + c.Subdomains));
    std::vector<std::string> want_domains;
    // The domains are tried in order, so the last ones are refused: a3 for the fresh account, a2
    // and a3 for the other. The text says 2/2 in both cases, as held domains count towards the
    // limit.
    for (int i = int(c.Addons) + 1; i <= 3; ++i) {
      want_domains.push_back(base::Format("a%d-%s: limit_exceeded: addon domain limit reached (2/2)", i, p));
    }
    for (int i = int(c.Subdomains) + 1; i <= 2; ++i) {
      want_domains.push_back(
          base::Format("s%d.%s: limit_exceeded: subdomain domain limit reached (1/1)", i, p));
    }
    EXPECT_EQ(r.DomainsFailed, want_domains) << json;
    // Both cases end at the limit itself, however many domains were there before.
    EXPECT_EQ(repos_->Domains.CountDomainsByType(ctx_, acct.ID, types::kDomainTypeAddon).value(), 2);
    EXPECT_FALSE(repos_->Domains.GetDomainByName(ctx_, "a3-" + p)) << "no row beyond the limit";

    EXPECT_EQ(r.DBsCreated, c.DBs) << json;
    std::vector<std::string> want_dbs;
    const std::vector<std::string> dbs = {"shop", "blog", "wiki"};
    // The refused databases start at the index equal to the number made: wiki alone, or blog and
    // wiki.
    for (size_t i = size_t(c.DBs); i < dbs.size(); ++i) {
      want_dbs.push_back(
          base::Format("u%d_%s: limit_exceeded: database limit reached (2/2)", acct.UID, dbs[i]));
    }
    EXPECT_EQ(r.DBsFailed, want_dbs) << json;
    EXPECT_EQ(repos_->Databases.CountMariaDBDatabases(ctx_, acct.ID).value(), 2);

    EXPECT_EQ(r.SSHKeysImported, c.Keys) << json;
    const std::vector<std::string> want_keys =
        c.Holds ? std::vector<std::string>{"mine: limit_exceeded: max 1 keys per account"}
                : std::vector<std::string>{"held: limit_exceeded: max 1 keys per account"};
    EXPECT_EQ(r.SSHFailed, want_keys) << json;
    // One key in the end in both cases, though not the same one.
    EXPECT_EQ(repos_->AccountSettings.CountSSHKeys(ctx_, acct.ID).value(), 1);
    // The host gets the keys registered, never one the limit left out.
    const auto pushed = Sent<rpc::SetAuthorizedKeysReq>("SetAuthorizedKeys");
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().UID, acct.UID);
    const std::string_view refused = c.Holds ? kKey : kOtherKey;
    // The first 60 characters reach into the key's own data and stop before its comment, so the
    // check does not depend on how the comment is written.
    EXPECT_EQ(pushed.back().Body.find(refused.substr(0, 60)), std::string::npos) << pushed.back().Body;

    EXPECT_EQ(r.CronsImported, c.Crons) << json;
    std::vector<std::string> want_crons;
    // Jobs are numbered by their place in the archive: job 3 is refused for the fresh account,
    // jobs 2 and 3 for the other.
    for (int64_t i = c.Crons + 1; i <= 3; ++i) {
      want_crons.push_back(base::Format("cron %d: limit_exceeded: max 2 cron jobs per account", i));
    }
    EXPECT_EQ(r.CronsRefused, want_crons) << json;
    EXPECT_EQ(repos_->AccountSettings.CountCrons(ctx_, acct.ID).value(), 2);
  }
}

// The cron limit holds a tenant's restore into its own account, not the import of an archive as
// a new account (an administrator's or reseller's act): that keeps every job, past the package's
// limit and past the panel's ceiling alike.
TEST_F(ReplayTest, AnImportAsANewAccountKeepsEveryCron) {
  const int64_t pkg = MakePackage("two-crons");
  types::Limits limits = Packages().GetPackage(ctx_, pkg)->Limits;
  limits.MaxCrons = 2;
  ASSERT_TRUE(Packages().UpdatePackage(ctx_, pkg, "two-crons", limits));
  const int64_t open_pkg = MakePackage("open-crons");  // no limit: the panel's ceiling holds
  const int64_t ceiling = types::kMaxCronsPerAccount;
  struct Case {
    std::string Name;
    int64_t Package;
    bool NewAccount;
    int64_t Jobs;      // in the archive
    int64_t Imported;  // stored and in the crontab
  };
  // Each package is tried both ways. With a limit of 2, a restore keeps 2 of 3 jobs; without a
  // limit, the ceiling stops it one job short. As a new account, all the jobs are kept in both
  // cases.
  const std::vector<Case> cases = {
      {"a tenant's restore", pkg, false, 3, 2},
      {"an import as a new account", pkg, true, 3, 3},
      {"a tenant's restore, no limit", open_pkg, false, ceiling + 1, ceiling},
      {"an import as a new account, no limit", open_pkg, true, ceiling + 1, ceiling + 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    // The index in the name gives each case an account of its own, so no case starts with
    // another's jobs.
    const types::Account acct =
        *repos_->Accounts.GetAccount(ctx_, MakeAccount(base::Format("crons%d", i), c.Package).ID);
    archive::Manifest m;
    // The commands differ by number, so none of the jobs can be taken for one already held.
    for (int64_t j = 0; j < c.Jobs; ++j)
      m.Crons.push_back({.Schedule = "@hourly", .Command = base::Format("job %d", j)});
    Deps d = MakeDeps();
    d.NewAccount = c.NewAccount;
    const Replayed out = d.ReplayManifest(ctx_, acct.ID, &m);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Report.CronsImported, c.Imported);
    // Whatever is not stored has to show up as refused: one job in each restore, none in the
    // imports. ssize is signed, like the numbers it is compared with.
    EXPECT_EQ(std::ssize(out.Report.CronsRefused), c.Jobs - c.Imported);
    // A failed count gives -1, which no case expects, so it cannot pass by accident.
    EXPECT_EQ(repos_->AccountSettings.CountCrons(ctx_, acct.ID).value_or(-1), c.Imported);
    const auto applied = Sent<rpc::CronApplyReq>("CronApply");
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().UID, acct.UID);
    // The crontab on the host must hold the same number of jobs as the store, past the ceiling
    // too.
    EXPECT_EQ(std::ssize(applied.back().Entries), c.Imported);
  }
}

// A database the agent's restore left out for the limit gets no row, even where a row would fit.
TEST_F(ReplayTest, DatabasesTheRestoreLeftOutGetNoRow) {
  archive::Manifest m;
  m.DBs = {{.Engine = "mariadb", .Name = "shop"}, {.Engine = "mariadb", .Name = "blog"}};
  Deps d = MakeDeps();
  // The list holds names as they are on this server, with the account's prefix, not the manifest's
  // plain "blog".
  d.SkippedDatabases = {base::Format("u%d_blog", owner_.UID)};
  const ReplayReport r = Replay(m, d);
  EXPECT_EQ(r.DBsCreated, 1) << r.MarshalJSON();
  ASSERT_EQ(r.DBsFailed.size(), 1U) << r.MarshalJSON();
  // With no cause given, the limit is taken as the reason.
  EXPECT_TRUE(r.DBsFailed[0].starts_with(base::Format("u%d_blog: limit_exceeded: ", owner_.UID)))
      << r.DBsFailed[0];
  EXPECT_FALSE(
      repos_->Databases.GetMariaDBDatabaseByName(ctx_, owner_.ID, base::Format("u%d_blog", owner_.UID)));
}

// One the restore left out for another cause (dropped since the build, not made again) gets no
// row either, and the report gives that cause rather than the limit.
TEST_F(ReplayTest, DatabasesLeftOutForACauseAreReportedWithIt) {
  archive::Manifest m;
  m.DBs = {{.Engine = "mariadb", .Name = "shop"}, {.Engine = "mariadb", .Name = "blog"}};
  Deps d = MakeDeps();
  const std::string blog = base::Format("u%d_blog", owner_.UID);
  d.SkippedDatabases = {blog};
  // The cause is looked up by the same prefixed name that stands in the list of left-out
  // databases.
  d.SkippedReasons = {{blog, "database does not exist"}};
  const ReplayReport r = Replay(m, d);
  EXPECT_EQ(r.DBsCreated, 1) << r.MarshalJSON();
  // The whole line is compared, so "limit_exceeded" must not appear next to the cause.
  EXPECT_EQ(r.DBsFailed, std::vector<std::string>{blog + ": database does not exist"}) << r.MarshalJSON();
  EXPECT_FALSE(repos_->Databases.GetMariaDBDatabaseByName(ctx_, owner_.ID, blog));
}

}  // namespace
}  // namespace vestrion::importflow
