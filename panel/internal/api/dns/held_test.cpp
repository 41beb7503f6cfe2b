// An administrator sets a platform name over what an account already holds: refused, naming the
// account and its hold, whatever the kind of name and wherever it is set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::dns {
namespace {

using apitest::ErrorOf;

class HeldPlatformNameTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    alice_ = MakeAccount("alice");
    ASSERT_TRUE(dns().SetDNSSettings(
        ctx_,
        {.ServerIP = "192.0.2.10", .Nameservers = {"ns1.host.test", "ns2.alice.test"}, .SOAEmail = ""}));
  }

  int64_t Domain(const std::string& name) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = alice_.ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + name,
                                                            .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // What a refused setting must leave as it was.
  std::string Settings() {
    auto stored = dns().GetDNSSettings(ctx_);
    std::string out = settings().GetSetting(ctx_, store::kMailHostnameKey).value_or("-");
    for (const std::string& ns : stored ? stored->Nameservers : std::vector<std::string>{}) out += " " + ns;
    auto node = repos_->Mail.GetMailNodeInForce(ctx_);
    return out + (node ? " node" : "");
  }

  types::Account admin_;
  types::Account alice_;
};

// Alice holds the domain the issue's administrator later chose as the mail host name, an
// address record in her zone, the punycode of a Unicode name server and a name below a mail
// node's host. Every kind of platform name an administrator sets while the panel runs is
// refused over her hold; her zone above a name holds nothing there, and a name in force (her
// record at a name server an administrator pointed at the host) is saved again.
TEST_F(HeldPlatformNameTest, APlatformNameAnAccountHoldsIsRefusedNamingTheHold) {
  Domain("mail.alice.test");
  const int64_t parent = Domain("alice.test");
  auto zone = dns().CreateDNSZone(ctx_, parent, "alice.test");
  ASSERT_TRUE(zone);
  for (const std::string& owner : {"mx.alice.test", "ns2.alice.test"}) {
    ASSERT_TRUE(dns().CreateDNSRecord(
        ctx_, {.ZoneID = *zone, .Name = owner, .Type = "A", .Content = "192.0.2.10", .TTL = 3600}));
  }
  Domain("ns1.xn--bcher-kva.test");
  Domain("a.node.nodes.test");
  const std::string root = SessionFor(admin_.ID);
  const auto held = [](const std::string& name, const std::string& title, const std::string& what) {
    return name + " cannot be " + title + ": the account alice holds " + what;
  };
  struct Case {
    const char* Name;
    std::string Path, Body;
    int Status;
    std::string Message;  // of a 409
  };
  const std::string ns = R"({"server_ip":"192.0.2.10","nameservers":)";
  const std::vector<Case> cases = {
      {"the mail host name at her domain", "/api/mail/hostname", R"({"hostname":"mail.alice.test"})", 409,
       held("mail.alice.test", "the mail host name", "the domain mail.alice.test")},
      {"the mail host name installed at her record", "/api/mail/install", R"({"hostname":"mx.alice.test"})",
       409,
       held("mx.alice.test", "the mail host name", "a A record at mx.alice.test in the zone alice.test")},
      {"the mail host name above her domain", "/api/mail/hostname", R"({"hostname":"alice.test"})", 409,
       held("alice.test", "the mail host name", "the domain alice.test")},
      {"a name server in Unicode", "/api/settings/dns", ns + R"(["ns1.host.test","NS1.Bücher.test"]})", 409,
       held("NS1.Bücher.test", "a name server of the platform", "the domain ns1.xn--bcher-kva.test")},
      {"a mail node's host", "/api/nodes/pair", R"({"base_url":"https://node.nodes.test:8443","pin":"1"})",
       409, held("node.nodes.test", "a mail node's host name", "the domain a.node.nodes.test")},
      // Not held.
      {"a name server in force", "/api/settings/dns", ns + R"(["ns2.alice.test","ns1.host.test"]})", 200, ""},
      {"a name server below her zone", "/api/settings/dns", ns + R"(["ns1.host.test","ns3.alice.test"]})",
       200, ""},
      {"a mail host name of no account", "/api/mail/hostname", R"({"hostname":"mail.host.test"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string before = Settings();
    const auto w = Do(c.Path == "/api/settings/dns" ? "PUT" : "POST", c.Path, root, c.Body);
    ASSERT_EQ(w.Code(), c.Status) << w.Body();
    if (c.Status != 409) continue;
    EXPECT_EQ(ErrorOf(w).Code, "platform_name_held");
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
    EXPECT_EQ(Settings(), before) << "nothing is stored";
  }
}

}  // namespace
}  // namespace vestrion::api::dns
