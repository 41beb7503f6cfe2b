/*
 * Checks the list of platform names against a test database: first the names that configuration
 * gives, then those added by settings, mail install state, DNS settings and mail nodes, and last
 * the failure when a table is gone. Each listing builds a new Source over the fixture's
 * repositories, so a listing made after a write shows what was stored by then. The expected lists
 * are compared as whole vectors, so order, spelling and role matter as much as presence.
 */
#include "panel/internal/services/platformnames/source.h"

#include <gtest/gtest.h>

#include "panel/internal/store/dns.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::platformnames {
namespace {

class SourceTest : public store::testing::StoreTest {
 protected:
  Source Of(Config config) { return Source(std::move(config), *settings_, *dns_, *mail_); }

  // A failed listing is recorded as a test failure and yields an empty vector, so the caller's
  // comparison still runs.
  std::vector<Name> List(Config config) {
    auto names = Of(std::move(config)).List(ctx_);
    EXPECT_TRUE(names) << names.error().Message();
    return names.value_or(std::vector<Name>{});
  }

  void SetUp() override {
    // The base SetUp goes first because the repositories are built from DB(); the optionals let
    // them be made this late.
    StoreTest::SetUp();
    settings_.emplace(DB());
    dns_.emplace(DB());
    mail_.emplace(DB());
  }

  std::optional<store::SettingsRepo> settings_;
  std::optional<store::DNSRepo> dns_;
  std::optional<store::MailRepo> mail_;
};

// The configured names and those an administrator set while the panel runs, each once; an
// address is no name, and an empty setting names nothing.
TEST_F(SourceTest, ListsTheConfiguredAndTheStoredNames) {
  const Config config{.PanelHostname = "panel.host.test",
                      .MailHostname = "mail.host.test",
                      .Nameservers = {"ns1.host.test", "NS2.host.test."},
                      .SystemHostname = [] { return std::string("srv1.host.test\n"); }};
  // The newline after the system host name is cut off, while NS2.host.test. keeps its capitals and
  // final dot.
  EXPECT_EQ(List(config), (std::vector<Name>{{"panel.host.test", Role::kPanel},
                                             {"mail.host.test", Role::kMail},
                                             {"ns1.host.test", Role::kNameServer},
                                             {"NS2.host.test.", Role::kNameServer},
                                             {"srv1.host.test", Role::kServer}}));

  ASSERT_TRUE(settings_->SetSetting(ctx_, store::kMailHostnameKey, "mx.chosen.test"));
  ASSERT_TRUE(mail_->SetMailInstalled(ctx_, "mail.installed.test"));
  // ns1.host.test is configured already, so only dns.elsewhere.test adds an entry.
  ASSERT_TRUE(dns_->SetDNSSettings(
      ctx_, {.ServerIP = "203.0.113.1", .Nameservers = {"ns1.host.test", "dns.elsewhere.test"}}));
  // Only the host part of the URL becomes a name: scheme and port are dropped.
  ASSERT_TRUE(mail_->CreateMailNode(ctx_, {.Label = "n", .BaseURL = "https://node.host.test:8443"}));
  const std::vector<Name> all = List(config);
  // The five configured names checked above come first; skipping them leaves the stored ones.
  EXPECT_EQ(std::vector<Name>(all.begin() + 5, all.end()),
            (std::vector<Name>{{"mx.chosen.test", Role::kMail},
                               {"mail.installed.test", Role::kMail},
                               {"dns.elsewhere.test", Role::kNameServer},
                               {"node.host.test", Role::kMailNode}}));

  // A node by its address, the panel's name as the mail host name, nothing set: no more names.
  ASSERT_TRUE(mail_->CreateMailNode(ctx_, {.Label = "m", .BaseURL = "https://192.0.2.7:8443"}));
  // Differs from the panel's name in case only, so it counts as a duplicate and adds no kMail
  // entry. It also takes the place of mx.chosen.test.
  ASSERT_TRUE(settings_->SetSetting(ctx_, store::kMailHostnameKey, "Panel.Host.test"));
  // No name servers are configured here, so ns1.host.test now comes from the stored DNS settings.
  EXPECT_EQ(List({.PanelHostname = "panel.host.test", .SystemHostname = [] { return std::string(); }}),
            (std::vector<Name>{{"panel.host.test", Role::kPanel},
                               {"mail.installed.test", Role::kMail},
                               {"ns1.host.test", Role::kNameServer},
                               {"dns.elsewhere.test", Role::kNameServer}}));
}

// Without the stored names a judgement would let them pass: a store that cannot be read fails
// the listing.
TEST_F(SourceTest, AStoreThatCannotBeReadFailsTheList) {
  // The panel's name is still at hand without this table, yet the listing must give an error and
  // not a partial list.
  store::testing::Exec(DB(), "DROP TABLE mail_install_state");
  auto names = Of({.PanelHostname = "panel.host.test"}).List(ctx_);
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().Message().starts_with("platform names: the mail stack: "))
      << names.error().Message();
}

}  // namespace
}  // namespace vestrion::platformnames
