#include "panel/internal/services/platformnames/holds.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::platformnames {
namespace {

class HoldsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    domains_.emplace(DB());
    dns_.emplace(DB());
    accounts_.emplace(DB());
    pkg_ = MakePackage();
  }

  // Zone gives the account the domain name with a zone holding records (owner, type).
  void Zone(const std::string& account, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& records = {}) {
    const int64_t id = MakeAccount(account, pkg_).ID;
    auto domain = domains_->CreateDomain(
        ctx_, {.AccountID = id, .Name = name, .Type = types::kDomainTypePrimary, .DocRoot = "/d"});
    ASSERT_TRUE(domain) << domain.error().Message();
    auto zone = dns_->CreateDNSZone(ctx_, *domain, name);
    ASSERT_TRUE(zone) << zone.error().Message();
    for (const auto& [owner, type] : records) {
      ASSERT_TRUE(dns_->CreateDNSRecord(
          ctx_, {.ZoneID = *zone, .Name = owner, .Type = type, .Content = "192.0.2.1", .TTL = 3600}));
    }
  }

  std::optional<store::DomainRepo> domains_;
  std::optional<store::DNSRepo> dns_;
  std::optional<store::AccountRepo> accounts_;
  int64_t pkg_ = 0;
};

// An account holds a name through a domain at or below it, or a record above it that answers
// for it; a zone above it without such a record holds nothing. Unicode names meet the
// punycode an account's domain holds.
TEST_F(HoldsTest, AnAccountsDomainsAndAnsweringRecordsHoldAName) {
  Zone("alice", "example.com", {{"www.example.com", "A"}, {"mail.example.com", "A"}});
  Zone("bob", "bob.test", {{"*.bob.test", "A"}});
  Zone("carol", "shop.panel.test");
  Zone("dave", "dave.test", {{"sub.dave.test", "NS"}, {"dave.test", "MX"}});
  Zone("eve", "mail.xn--bcher-kva.test");
  const Holds holds(*domains_, *dns_, *accounts_);
  struct Case {
    std::string Host;
    std::optional<Hold> Want;
  };
  const std::vector<Case> cases = {
      {"mail.example.com", Hold{"alice", "a A record at mail.example.com in the zone example.com"}},
      {"MAIL.Example.com.", Hold{"alice", "a A record at mail.example.com in the zone example.com"}},
      {"example.com", Hold{"alice", "the domain example.com"}},
      {"com", Hold{"alice", "the domain example.com"}},
      {"ns1.bob.test", Hold{"bob", "a A record at *.bob.test in the zone bob.test"}},
      {"panel.test", Hold{"carol", "the domain shop.panel.test"}},
      {"ns1.sub.dave.test", Hold{"dave", "a NS record at sub.dave.test in the zone dave.test"}},
      {"mail.bücher.test", Hold{"eve", "the domain mail.xn--bcher-kva.test"}},
      {"ns1.example.com", std::nullopt},  // the zone above holds no record there
      {"mail.dave.test", std::nullopt},   // an MX above names it, it does not answer for it
      {"mail.panel.test", std::nullopt},
      {"bücher.test.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = holds.Of(ctx_, c.Host);
    ASSERT_TRUE(got) << c.Host << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Host;
  }
  EXPECT_EQ(HeldMessage(" mail.example.com ", Role::kMail, *holds.Of(ctx_, "mail.example.com").value()),
            "mail.example.com cannot be the mail host name: the account alice holds a A record at "
            "mail.example.com in the zone example.com");
}

TEST_F(HoldsTest, OnlyNamesNotInForceAreNew) {
  const std::vector<Name> in_force = {{"ns1.host.test", Role::kNameServer}, {"mail.host.test", Role::kMail}};
  const std::vector<std::string> wanted = {"NS1.host.test.", "ns2.host.test", "ns2.host.test",
                                           "mail.host.test", "ns3.bücher.test"};
  EXPECT_EQ(NewNames(wanted, in_force), (std::vector<std::string>{"ns2.host.test", "ns3.bücher.test"}));
}

}  // namespace
}  // namespace vestrion::platformnames
