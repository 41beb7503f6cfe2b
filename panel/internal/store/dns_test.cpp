/*
 * Drives DNSRepo through the store fixture and checks both what the calls return and what they
 * leave in the tables. The tests start from one account with two domains and a zone on the first,
 * so the second is free for trying out further zones. Refusals are compared by error value where
 * the store has an error of its own, and by message text where an SQLite constraint decides. Rows
 * and settings that the repo would not write itself go in through plain SQL or the settings repo.
 * Many reads end in value_or with a fallback unlike the expected value, so that a failed read also
 * fails the check.
 */
#include "panel/internal/store/dns.h"

#include <gtest/gtest.h>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

class DNSTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t account = MakeAccount("alice", MakePackage()).ID;
    for (const char* name : {"a.test", "b.test"}) {
      auto id = Domains().CreateDomain(
          ctx_, {.AccountID = account, .Name = name, .Type = types::kDomainTypePrimary});
      ASSERT_TRUE(id) << id.error().Message();
      domains_.push_back(*id);
    }
    // Only a.test gets a zone. b.test stays without one, which the not-found lookup and the zone
    // refusals below depend on.
    auto zone = DNS().CreateDNSZone(ctx_, domains_[0], "a.test");
    ASSERT_TRUE(zone) << zone.error().Message();
    zone_ = *zone;
  }

  // Returns the result unchecked, so that a test can also look at the error of a refused record.
  // The default ttl of 0 goes through as given and is stored as 3600.
  base::Result<int64_t> Record(const std::string& name, const std::string& type, const std::string& content,
                               int64_t ttl = 0, bool managed = false) {
    return DNS().CreateDNSRecord(
        ctx_,
        {.ZoneID = zone_, .Name = name, .Type = type, .Content = content, .TTL = ttl, .Managed = managed});
  }

  // Index 0 is a.test, which owns zone_, and index 1 is b.test; both belong to alice.
  std::vector<int64_t> domains_;
  int64_t zone_ = 0;
};

TEST_F(DNSTest, ZonesOnePerDomainAndName) {
  auto z = DNS().GetDNSZone(ctx_, zone_);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->DomainID, domains_[0]);
  EXPECT_EQ(z->ZoneName, "a.test");
  EXPECT_EQ(z->State, "pending");
  // A new zone carries one and the same time in both columns.
  EXPECT_EQ(z->CreatedAt, z->UpdatedAt);
  EXPECT_EQ(DNS().GetDNSZoneByDomain(ctx_, domains_[0]).value_or(DNSZone{}), *z);
  EXPECT_EQ(DNS().GetDNSZoneByDomain(ctx_, domains_[1]).error(), ErrNotFound);
  EXPECT_EQ(DNS().GetDNSZone(ctx_, 999).error(), ErrNotFound);

  // Each row breaks one constraint only: a second zone for a domain under a free name, a used name
  // for a domain without a zone, and a domain id that does not exist. The second gets as far as
  // the UNIQUE constraint because a.test and b.test have the same owner, so the account check has
  // nothing to refuse.
  const struct {
    int64_t Domain;
    std::string Name, Want;
  } refused[] = {
      {domains_[0], "other.test", "store: create dns zone: UNIQUE constraint failed: dns_zones.domain_id"},
      {domains_[1], "a.test", "store: create dns zone: UNIQUE constraint failed: dns_zones.zone_name"},
      {999, "c.test", "store: create dns zone: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : refused) {
    auto r = DNS().CreateDNSZone(ctx_, c.Domain, c.Name);
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want);
  }
  EXPECT_EQ(Count("dns_zones"), 1);

  auto second = DNS().CreateDNSZone(ctx_, domains_[1], "b.test");
  ASSERT_TRUE(second);
  auto zones = DNS().ListDNSZones(ctx_);
  ASSERT_TRUE(zones) << zones.error().Message();
  ASSERT_EQ(zones->size(), 2U);
  EXPECT_EQ((*zones)[0].ID, zone_);
  EXPECT_EQ((*zones)[1].ID, *second);
}

// No zone or record of one account may hold a name of another account's domain. Bob's
// shop.a.test inside alice's a.test is a row from before such names were refused.
TEST_F(DNSTest, NamesOfAnotherAccountsDomainsStayOutOfZonesAndRecords) {
  const int64_t bob = MakeAccount("bob", MakePackage("bobs")).ID;
  ASSERT_TRUE(Domains().CreateDomain(
      ctx_, {.AccountID = bob, .Name = "bob.test", .Type = types::kDomainTypePrimary}));
  // CreateDomain would refuse this name, since it lies below a domain of another account, so the
  // row goes in by SQL. It needs its name_key, here "test.a.shop.", because FindForeignDomain
  // searches by that column and not by name.
  Exec(DB(), "INSERT INTO domains (account_id, name, name_key, type, created_at, updated_at) VALUES (" +
                 std::to_string(bob) + ", 'shop.a.test', '" + NameKey("shop.a.test") +
                 "', 'addon', 't', 't')");

  // The wildcard row has the key "test.a.shop.*.", which extends bob's "test.a.shop." once case
  // and the final dot are gone. hop.a.test shows that whole labels count: its key "test.a.hop."
  // has nothing to do with bob's, though the name is a tail of his. The A and NS rows for a.test
  // differ in type alone, as only a delegation is checked against names below it.
  const struct {
    std::string Name, Type, Other;  // Other: the domain in the way; empty when the record lands
  } records[] = {
      {"shop.a.test", "A", "shop.a.test"},
      {"x.shop.a.test", "TXT", "shop.a.test"},
      {"*.SHOP.A.test.", "A", "shop.a.test"},
      {"a.test", "NS", "shop.a.test"},  // a delegation above bob's name hands it over
      {"a.test", "A", ""},
      {"hop.a.test", "A", ""},
      {"ns.a.test", "NS", ""},
  };
  for (const auto& c : records) {
    const std::string content = c.Type == "A" ? "192.0.2.1" : c.Type == "NS" ? "ns1.host.test" : "x";
    auto r = Record(c.Name, c.Type, content);
    if (c.Other.empty()) {
      EXPECT_TRUE(r) << c.Name << " " << c.Type << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.Name << " " << c.Type;
    EXPECT_TRUE(r.error().Is(ErrDomainTaken)) << r.error().Message();
    ASSERT_NE(r.error().As<NameTaken>(), nullptr);
    // The error names the domain in the way, not the record: x.shop.a.test reports shop.a.test.
    EXPECT_EQ(r.error().As<NameTaken>()->Other(), c.Other);
  }
  EXPECT_EQ(QueryText(DB(), "SELECT group_concat(name || ' ' || type, ', ') FROM dns_records"),
            "a.test A, hop.a.test A, ns.a.test NS");

  // A zone keeps clear of other accounts' domains at, below and above its name.
  for (const char* name : {"bob.test", "www.bob.test", "test"}) {
    // The zone is asked for alice's b.test, which has no zone yet, so only the name can be the
    // reason for the refusal. The three names lie at, below and above bob.test.
    auto zone = DNS().CreateDNSZone(ctx_, domains_[1], name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(zone.error().Is(ErrDomainTaken)) << zone.error().Message();
  }
  EXPECT_EQ(Count("dns_zones"), 1);
}

TEST_F(DNSTest, ZoneStateIsCheckedByTheTable) {
  ASSERT_TRUE(DNS().SetDNSZoneState(ctx_, zone_, "active"));
  // The states are matched with their case, so "Active" is refused and the row keeps the "active"
  // written before.
  auto bad = DNS().SetDNSZoneState(ctx_, zone_, "Active");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: set dns zone state: CHECK constraint failed"))
      << bad.error().Message();
  EXPECT_EQ(DNS().GetDNSZone(ctx_, zone_).value_or(DNSZone{}).State, "active");
  EXPECT_EQ(DNS().SetDNSZoneState(ctx_, 999, "active").error(), ErrNotFound);
  EXPECT_EQ(DNS().DeleteDNSZone(ctx_, 999).error(), ErrNotFound);
}

TEST_F(DNSTest, RecordTTLs) {
  // Only 0 is replaced by the default. The 1 and the 86400 show that neither small nor large
  // values are moved to a limit.
  const struct { int64_t Given, Stored; } cases[] = {{0, 3600}, {1, 1}, {300, 300}, {86400, 86400}};
  for (const auto& c : cases) {
    auto id = Record("ttl" + std::to_string(c.Given), "A", "192.0.2.1", c.Given);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(DNS().GetDNSRecord(ctx_, *id).value_or(DNSRecord{}).TTL, c.Stored) << c.Given;
  }
  // An update stores the TTL as given, 0 included.
  auto id = Record("www", "A", "192.0.2.1");
  ASSERT_TRUE(id);
  // The record was created with 0 and so holds 3600; the same 0 in an update must replace that
  // value instead of bringing the default back.
  ASSERT_TRUE(DNS().UpdateDNSRecord(ctx_, *id, "192.0.2.2", 0));
  auto r = DNS().GetDNSRecord(ctx_, *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TTL, 0);
  EXPECT_EQ(r->Content, "192.0.2.2");
  EXPECT_EQ(r->Name, "www");
  EXPECT_EQ(r->Type, "A");
}

TEST_F(DNSTest, RecordUniquenessIsPerContent) {
  auto mx1 = Record("@", "MX", "10 mx1.a.test", 0, true);
  ASSERT_TRUE(mx1) << mx1.error().Message();
  auto mx2 = Record("@", "MX", "20 mx2.a.test");
  ASSERT_TRUE(mx2) << mx2.error().Message();
  // The TTL of 60 differs from the first record's, but it is not part of the unique key, so this
  // is still a duplicate. The record with preference 20 landed because the preference belongs to
  // the content.
  auto dup = Record("@", "MX", "10 mx1.a.test", 60);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "store: create dns record: UNIQUE constraint failed: dns_records.zone_id, dns_records.name, "
            "dns_records.type, dns_records.content");
  // An update can run into the same key as an insert: mx2 would become equal to mx1.
  auto clash = DNS().UpdateDNSRecord(ctx_, *mx2, "10 mx1.a.test", 3600);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Message().starts_with("store: update dns record: UNIQUE constraint failed"));
  auto type = Record("@", "PTR", "x");
  ASSERT_FALSE(type);
  EXPECT_TRUE(type.error().Message().starts_with("store: create dns record: CHECK constraint failed"));
  EXPECT_EQ(Count("dns_records"), 2);
  EXPECT_TRUE(DNS().GetDNSRecord(ctx_, *mx1).value_or(DNSRecord{}).Managed);
  EXPECT_FALSE(DNS().GetDNSRecord(ctx_, *mx2).value_or(DNSRecord{}).Managed);
}

TEST_F(DNSTest, RecordsListByNameThenTypeAndGoWithTheirZone) {
  // The rows go in out of order. The expected list follows byte values: "@" (0x40), "M" (0x4D),
  // "_" (0x5F), then the small letters, so Mail and mail are two names with _dmarc between them.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{{"www", "AAAA"},
                                                                                   {"www", "A"},
                                                                                   {"_dmarc", "TXT"},
                                                                                   {"@", "NS"},
                                                                                   {"@", "A"},
                                                                                   {"Mail", "A"},
                                                                                   {"mail", "A"}}) {
    ASSERT_TRUE(Record(name, type, name + type));
  }
  auto list = DNS().ListDNSRecords(ctx_, zone_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> order;
  for (const auto& r : *list) order.push_back(r.Name + "/" + r.Type);
  EXPECT_EQ(order,
            (std::vector<std::string>{"@/A", "@/NS", "Mail/A", "_dmarc/TXT", "mail/A", "www/A", "www/AAAA"}));

  const int64_t some = list->front().ID;
  ASSERT_TRUE(DNS().DeleteDNSRecord(ctx_, some));
  EXPECT_EQ(DNS().GetDNSRecord(ctx_, some).error(), ErrNotFound);
  EXPECT_EQ(DNS().DeleteDNSRecord(ctx_, some).error(), ErrNotFound);
  EXPECT_EQ(DNS().UpdateDNSRecord(ctx_, some, "x", 1).error(), ErrNotFound);

  const int64_t kept = list->back().ID;
  // Deleting the zone takes its remaining records along; no record is deleted one by one here.
  ASSERT_TRUE(DNS().DeleteDNSZone(ctx_, zone_));
  EXPECT_EQ(DNS().GetDNSRecord(ctx_, kept).error(), ErrNotFound);
  EXPECT_EQ(Count("dns_records"), 0);
  // The fallback holds one record, so an error would count as 1. A zone id that is gone must give
  // an empty list, not an error.
  EXPECT_EQ(DNS().ListDNSRecords(ctx_, zone_).value_or(std::vector<DNSRecord>{{}}).size(), 0U);
}

TEST_F(DNSTest, JSONOfZonesAndRecords) {
  auto id = Record("www", "CNAME", "a.test", 300, true);
  ASSERT_TRUE(id);
  // Fixed times replace the real ones so that the JSON can be compared as text. The .25 shows that
  // a fraction of a second survives reading and writing.
  Exec(DB(),
       "UPDATE dns_zones SET created_at = '2024-05-01T10:20:30Z', updated_at = '2024-05-01T10:20:30.25Z'");
  Exec(DB(),
       "UPDATE dns_records SET created_at = '2024-05-01T10:20:30Z', updated_at = '2024-05-01T10:20:31Z'");
  auto zone = base::json::Marshal(DNS().GetDNSZone(ctx_, zone_).value_or(DNSZone{}));
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone,
            base::Format(R"({"id":%d,"domain_id":%d,"zone_name":"a.test","state":"pending",)"
                         R"("created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30.25Z"})",
                         zone_, domains_[0]));
  auto record = base::json::Marshal(DNS().ListDNSRecords(ctx_, zone_).value_or(std::vector<DNSRecord>{}));
  ASSERT_TRUE(record);
  // served_ttl is missing from the expected text because it is 0 in a record read from the table
  // and its field is left out when empty.
  EXPECT_EQ(*record, base::Format(R"([{"id":%d,"zone_id":%d,"name":"www","type":"CNAME","content":"a.test",)"
                                  R"("ttl":300,"managed":true,"created_at":"2024-05-01T10:20:30Z",)"
                                  R"("updated_at":"2024-05-01T10:20:31Z"}])",
                                  *id, zone_));
}

TEST_F(DNSTest, Settings) {
  auto empty = DNS().GetDNSSettings(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, DNSSettings{});
  EXPECT_EQ(DNS().GetDNSSkipReason(ctx_).value_or("error"), "");

  const DNSSettings want{
      .ServerIP = "192.0.2.10", .Nameservers = {"ns1.a.test", "ns2.a.test"}, .SOAEmail = "hostmaster@a.test"};
  ASSERT_TRUE(DNS().SetDNSSettings(ctx_, want));
  EXPECT_EQ(DNS().GetDNSSettings(ctx_).value_or(DNSSettings{}), want);
  EXPECT_EQ(QueryText(DB(), "SELECT value FROM system_settings WHERE key = 'dns.nameservers'"),
            "ns1.a.test,ns2.a.test");

  // Fields left out of the struct are written as empty text, so the earlier name servers are
  // cleared rather than kept.
  ASSERT_TRUE(DNS().SetDNSSettings(ctx_, {.ServerIP = "192.0.2.10"}));
  EXPECT_EQ(QueryText(DB(), "SELECT value FROM system_settings WHERE key = 'dns.nameservers'"), "");
  EXPECT_EQ(DNS().GetDNSSettings(ctx_).value_or(DNSSettings{.Nameservers = {"x"}}).Nameservers,
            std::vector<std::string>{});

  // Reading splits at ",", trims blanks and tabs and drops what is then empty: the first text has
  // three parts, of which the middle one goes. Duplicates stay, in their order.
  const struct {
    std::string Stored;
    std::vector<std::string> Want;
  } lists[] = {
      {" ns1.a.test , ,ns2.a.test\t", {"ns1.a.test", "ns2.a.test"}},
      {",,", {}},
      {"  ", {}},
      {"ns1.a.test,ns1.a.test", {"ns1.a.test", "ns1.a.test"}},
  };
  for (const auto& c : lists) {
    // SetSetting puts the raw text in place, past the joining that SetDNSSettings does.
    ASSERT_TRUE(Settings().SetSetting(ctx_, kDNSNameserversKey, c.Stored));
    EXPECT_EQ(DNS().GetDNSSettings(ctx_).value_or(DNSSettings{}).Nameservers, c.Want) << c.Stored;
  }

  ASSERT_TRUE(DNS().SetDNSSkipReason(ctx_, "server IP not configured"));
  EXPECT_EQ(DNS().GetDNSSkipReason(ctx_).value_or(""), "server IP not configured");
  // Storing the empty text is how a reason is cleared.
  ASSERT_TRUE(DNS().SetDNSSkipReason(ctx_, ""));
  EXPECT_EQ(DNS().GetDNSSkipReason(ctx_).value_or("error"), "");
}

}  // namespace
}  // namespace vestrion::store
