/*
 * Pins what the shared DNS builders produce, mostly through tables of cases compared field by
 * field. Tests of plain builders work on values in memory, while those about settings write rows
 * through the settings repo and then let the code under test read or fill them. The request tests
 * cover both directions of a set change: an upsert adds its content to the stored set, a delete
 * sends what remains. The start-up test replaces address discovery and the host name with its own
 * functions, so its results do not depend on the machine. The host name test does read the machine
 * and asserts only what holds for any name.
 */
#include "panel/internal/api/dns/build.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/dns.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::dns {
namespace {

using Strings = std::vector<std::string>;

// Leaves the record's ID and zone ID at their defaults: the request builders get the zone name as
// an argument of its own and pick records by name and type.
store::DNSRecord Rec(std::string name, std::string type, std::string content, int64_t ttl = 3600) {
  return store::DNSRecord{
      .Name = std::move(name), .Type = std::move(type), .Content = std::move(content), .TTL = ttl};
}

// Both repos stand over the one test database, so a value written through SettingsRepo is what
// ResolveDNSSettings finds through DNSRepo.
class DNSBuildStoreTest : public store::testing::StoreTest {
 protected:
  store::DNSRepo DNSRepo() { return store::DNSRepo(DB()); }
  store::SettingsRepo SettingsRepo() { return store::SettingsRepo(DB()); }
};

TEST_F(DNSBuildStoreTest, ResolveTakesEachStoredValueOverItsDefault) {
  // All three fields are filled, so a case that loses a default shows it.
  const store::DNSSettings configured{
      .ServerIP = "192.0.2.1", .Nameservers = {"ns.conf.test"}, .SOAEmail = "c@x.test"};
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string_view, std::string>> Stored;
    store::DNSSettings Want;
  };
  // The stored name servers are one comma-separated text: "ns1.s.test, ns2.s.test" gives two names
  // without the space, and " , " gives no name at all and so counts as empty.
  const std::vector<Case> cases = {
      {"nothing stored", {}, configured},
      {"stored name servers only",
       {{store::kDNSNameserversKey, "ns1.s.test, ns2.s.test"}},
       {.ServerIP = "192.0.2.1", .Nameservers = {"ns1.s.test", "ns2.s.test"}, .SOAEmail = "c@x.test"}},
      {"empty stored values keep the defaults",
       {{store::kDNSServerIPKey, ""}, {store::kDNSNameserversKey, " , "}, {store::kDNSSOAEmailKey, ""}},
       configured},
      {"everything stored",
       {{store::kDNSServerIPKey, "198.51.100.7"},
        {store::kDNSNameserversKey, "ns.s.test"},
        {store::kDNSSOAEmailKey, "s@x.test"}},
       {.ServerIP = "198.51.100.7", .Nameservers = {"ns.s.test"}, .SOAEmail = "s@x.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto settings = SettingsRepo();
    // The cases share one database, so what the case before wrote is blanked first. An empty value
    // counts as not stored, which the third case checks in its own right.
    for (auto key : {store::kDNSServerIPKey, store::kDNSNameserversKey, store::kDNSSOAEmailKey}) {
      ASSERT_TRUE(settings.SetSetting(ctx_, key, ""));
    }
    for (const auto& [key, value] : c.Stored) ASSERT_TRUE(settings.SetSetting(ctx_, key, value));
    auto dns = DNSRepo();
    EXPECT_EQ(ResolveDNSSettings(ctx_, &dns, configured), c.Want);
  }
  // The store still holds the values of the last case here, so getting the configured ones back
  // shows that a null repo means no stored value is consulted.
  EXPECT_EQ(ResolveDNSSettings(ctx_, nullptr, configured), configured);
}

TEST(DNSBuildTest, DefaultRecordsOfANewZone) {
  const auto got = DefaultDNSRecords(7, "example.test", "192.0.2.1");
  // Must be an ASSERT: the loop below indexes want by the positions of got, and a sixth record
  // would read past its end.
  ASSERT_EQ(got.size(), 5U);
  // The order is part of the check, with the apex address first. The MX record points at the mail
  // name whose address stands in the same list, and the SPF text allows the hosts of that MX.
  const std::vector<std::vector<std::string>> want = {
      {"example.test", "A", "192.0.2.1"},        {"www.example.test", "A", "192.0.2.1"},
      {"mail.example.test", "A", "192.0.2.1"},   {"example.test", "MX", "10 mail.example.test."},
      {"example.test", "TXT", "v=spf1 mx ~all"},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{got[i].Name, got[i].Type, got[i].Content}), want[i]) << i;
    EXPECT_EQ(got[i].ZoneID, 7);
    EXPECT_EQ(got[i].TTL, 3600);
    EXPECT_TRUE(got[i].Managed);
    // Just the first record is the apex address: "www" has the type but not the name, the MX and
    // TXT have the name but not the type.
    EXPECT_EQ(IsZoneApexAddress("example.test", got[i].Name, got[i].Type), i == 0) << i;
  }
}

TEST(DNSBuildTest, ZoneRequestFallsBackToAdminOfTheZone) {
  struct Case {
    const char* Name;
    std::string Zone;
    store::DNSSettings Settings;
    std::string WantJSON;
  };
  const std::vector<Case> cases = {
      {"settings complete",
       "example.test.",
       {.ServerIP = "192.0.2.1", .Nameservers = {"ns1.h.test", "ns2.h.test"}, .SOAEmail = "hm@h.test"},
       R"({"zone":"example.test.","nameservers":["ns1.h.test","ns2.h.test"],"admin_email":"hm@h.test",)"
       R"("initial_a":"192.0.2.1"})"},
      {"no SOA e-mail and no server IP",
       "example.test.",
       {.Nameservers = {"ns1.h.test"}},
       R"({"zone":"example.test.","nameservers":["ns1.h.test"],"admin_email":"admin@example.test"})"},
      {"zone without the final dot",
       "example.test",
       {.ServerIP = "192.0.2.1", .Nameservers = {"ns1.h.test"}},
       R"({"zone":"example.test","nameservers":["ns1.h.test"],"admin_email":"admin@example.test",)"
       R"("initial_a":"192.0.2.1"})"},
  };
  for (const auto& c : cases) {
    // Comparing the JSON text also pins the field names and their order. A failed encoding turns
    // into "" and fails the comparison.
    EXPECT_EQ(base::json::Marshal(BuildCreateDNSZoneReq(c.Zone, c.Settings)).value_or(""), c.WantJSON)
        << c.Name;
  }
}

// The DNS server replaces a whole name-and-type set, so each request carries all of it.
TEST(DNSBuildTest, UpsertCarriesTheWholeSetOfItsNameAndType) {
  // "EXAMPLE.test." differs in case and final dot, yet belongs to the set of "example.test". The
  // MX of "www" has another name and must stay out.
  const std::vector<store::DNSRecord> stored = {
      Rec("example.test", "A", "192.0.2.1"),
      Rec("example.test", "MX", "10 mx1.example.test"),
      Rec("example.test", "MX", "20 mx2.example.test"),
      Rec("EXAMPLE.test.", "MX", "30 mx3.example.test"),
      Rec("www.example.test", "MX", "10 other.example.test"),
      Rec("example.test", "TXT", "v=spf1 mx ~all"),
      Rec("example.test", "TXT", "say \"hi\""),
  };
  struct Case {
    const char* Name;
    std::string Type;
    std::string Content;
    Strings WantContents;
  };
  // Content that is stored already is not sent twice, and content that is not is put at the end:
  // "40 mx4" follows the three stored ones. Quotes inside a TXT are escaped within the outer pair.
  const std::vector<Case> cases = {
      {"a changed MX among others",
       "MX",
       "20 mx2.example.test",
       {"10 mx1.example.test", "20 mx2.example.test", "30 mx3.example.test"}},
      {"content not yet stored joins the set",
       "MX",
       "40 mx4.example.test",
       {"10 mx1.example.test", "20 mx2.example.test", "30 mx3.example.test", "40 mx4.example.test"}},
      {"TXT contents are quoted", "TXT", "v=spf1 mx ~all", {"\"v=spf1 mx ~all\"", R"("say \"hi\"")"}},
      {"a set of one", "A", "192.0.2.1", {"192.0.2.1"}},
      {"a type with nothing stored", "AAAA", "2001:db8::1", {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The stored records have a TTL of 3600 and the call passes 600, so the check below shows that
    // the request's TTL is the argument's.
    const auto req = UpsertDNSRecordReqFor("example.test", "example.test", c.Type, 600, c.Content, stored);
    EXPECT_EQ(req.Zone, "example.test.");
    EXPECT_EQ(req.Name, "example.test");
    EXPECT_EQ(req.Type, c.Type);
    EXPECT_EQ(req.TTL, 600U);
    EXPECT_EQ(req.Content, WireDNSContent(c.Type, c.Content));
    EXPECT_EQ(req.Contents, c.WantContents);
  }
}

TEST(DNSBuildTest, DeleteSendsWhatRemainsOfTheSet) {
  struct Case {
    const char* Name;
    std::string Type;
    std::vector<store::DNSRecord> Remaining;
    Strings WantContents;
    uint32_t WantTTL;
  };
  // The TTL comes from the records left in the set: 600 and 300 give 300, and the 60 of
  // "mail.example.test" does not count. With nothing left, the contents are empty and the TTL is
  // 0.
  const std::vector<Case> cases = {
      {"the last record of its set", "A", {Rec("www.example.test", "A", "192.0.2.1")}, {}, 0},
      {"two of three MX remain",
       "MX",
       {Rec("example.test", "MX", "10 mx1.example.test", 600),
        Rec("example.test", "MX", "30 mx3.example.test", 300),
        Rec("mail.example.test", "MX", "10 x.example.test", 60)},
       {"10 mx1.example.test", "30 mx3.example.test"},
       300},
      {"a TXT remains quoted", "TXT", {Rec("example.test", "TXT", "keep me")}, {"\"keep me\""}, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto req = DeleteDNSRecordReqFor("example.test", "example.test", c.Type, c.Remaining);
    EXPECT_EQ(req.Zone, "example.test.");
    EXPECT_EQ(req.Contents, c.WantContents);
    EXPECT_EQ(req.TTL, c.WantTTL);
  }
}

// --- Start-up defaults ---------------------------------------------------------------------

struct StartupCase {
  const char* Name;
  std::vector<std::pair<std::string_view, std::string>> Stored;
  store::DNSSettings Configured;
  std::optional<std::string> PublicIP;  // absent: discovery fails
  std::string Hostname;
  std::string WantIP, WantNS, WantSOA;
  // How often PublicIP is called; 0 shows that no lookup is made when a stored or configured
  // address is at hand.
  int WantDiscoveries;
};

TEST_F(DNSBuildStoreTest, EnsureSeedsOnlyWhatIsMissing) {
  const std::vector<StartupCase> cases = {
      {"first start from the configuration",
       {},
       {.ServerIP = " 192.0.2.5 ", .Nameservers = {"ns1.c.test", "ns2.c.test"}, .SOAEmail = "a@c.test"},
       "203.0.113.9",
       "host.test",
       "192.0.2.5",
       "ns1.c.test,ns2.c.test",
       "a@c.test",
       0},
      {"nothing configured: discovery and the host name",
       {},
       {},
       "203.0.113.9",
       "host.test",
       "203.0.113.9",
       "ns1.host.test,ns2.host.test",
       "",
       1},
      {"discovery fails and the host is localhost", {}, {}, std::nullopt, "", "", "", "", 1},
      {"stored values survive a restart with other configuration",
       {{store::kDNSServerIPKey, "198.51.100.1"},
        {store::kDNSNameserversKey, "ns.s.test"},
        {store::kDNSSOAEmailKey, "s@s.test"}},
       {.ServerIP = "192.0.2.5", .Nameservers = {"ns1.c.test"}, .SOAEmail = "a@c.test"},
       "203.0.113.9",
       "host.test",
       "198.51.100.1",
       "ns.s.test",
       "s@s.test",
       0},
      {"an emptied SOA e-mail is seeded again",
       {{store::kDNSServerIPKey, "198.51.100.1"},
        {store::kDNSNameserversKey, "ns.s.test"},
        {store::kDNSSOAEmailKey, ""}},
       {.SOAEmail = "a@c.test"},
       "203.0.113.9",
       "host.test",
       "198.51.100.1",
       "ns.s.test",
       "a@c.test",
       0},
  };
  int db_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A database file for each case, so that a key missing from Stored is really absent, not just
    // blank.
    auto opened = store::Store::Open(ctx_, dir_.Join("startup" + std::to_string(++db_number) + ".db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    store::SettingsRepo settings((*opened)->DB());
    for (const auto& [key, value] : c.Stored) ASSERT_TRUE(settings.SetSetting(ctx_, key, value));
    int discoveries = 0;
    const DNSStartupSources sources{.PublicIP = [&](const base::Context&) -> base::Result<std::string> {
                                      ++discoveries;
                                      if (!c.PublicIP) return base::Errorf("public ip: no route");
                                      return *c.PublicIP;
                                    },
                                    .Hostname = [&] { return c.Hostname; }};
    auto sink = std::make_shared<base::MemorySink>();
    EnsureDNSSettings(ctx_, &settings, c.Configured, base::Logger(sink), sources);
    // An absent key reads as "", so an empty expected value means that nothing usable was stored.
    const auto read = [&](std::string_view key) { return settings.GetSetting(ctx_, key).value_or(""); };
    EXPECT_EQ(read(store::kDNSServerIPKey), c.WantIP);
    EXPECT_EQ(read(store::kDNSNameserversKey), c.WantNS);
    EXPECT_EQ(read(store::kDNSSOAEmailKey), c.WantSOA);
    EXPECT_EQ(discoveries, c.WantDiscoveries);
    // A failed lookup shows only in the log, as EnsureDNSSettings returns nothing.
    if (!c.PublicIP && c.WantDiscoveries > 0) {
      const auto lines = sink->Lines();
      EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("dns settings: public IP detection failed") != std::string::npos;
      }));
    }
    ASSERT_TRUE((*opened)->Close());
  }
}

TEST(DNSBuildTest, ServerFQDNIsTheHostNameUnlessLocalhost) {
  // The name of the machine running the test is unknown, so only its form is checked; an empty
  // name passes too.
  const std::string name = ServerFQDN();
  EXPECT_NE(name, "localhost");
  EXPECT_EQ(name, std::string(base::Trim(name)));
}

}  // namespace
}  // namespace vestrion::api::dns
