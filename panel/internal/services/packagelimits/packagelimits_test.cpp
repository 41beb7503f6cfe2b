// The rooms against a real store: what an account holds counts against its package's limit,
// another account's does not, and the SSH key and cron limits stay under the panel's ceilings.
#include "panel/internal/services/packagelimits/packagelimits.h"

#include <gtest/gtest.h>

#include <tuple>

#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/format.h"

namespace vestrion::packagelimits {
namespace {

// The empty fixture only takes over what StoreTest provides, such as ctx_ and the helpers that
// make packages and accounts.
class PackageLimitsTest : public store::testing::StoreTest {};

// Holds two accounts in one store and asks for alice's rooms under several sets of limits. The
// limits are passed straight to the room functions, so the package made here only serves to create
// the accounts.
TEST_F(PackageLimitsTest, RoomsCountTheAccountsOwnAgainstItsLimit) {
  const int64_t pkg = MakePackage();
  const auto a = MakeAccount("alice", pkg);
  const auto b = MakeAccount("bob", pkg);
  auto domains = Domains();
  auto databases = Databases();
  auto settings = AccountSettings();
  // Bob holds five of each so that a count across accounts would show: 2 + 5 = 7 would fill the
  // room of 3 that alice's own 2 leave open.
  for (const auto& [id, prefix, n] : {std::tuple{a.ID, "alice", 2}, std::tuple{b.ID, "bob", 5}}) {
    for (int i = 0; i < n; ++i) {
      const std::string name = base::Format("%s%d", prefix, i);
      ASSERT_TRUE(domains.CreateDomain(ctx_, store::NewDomain{.AccountID = id,
                                                              .Name = name + ".test",
                                                              .Type = types::kDomainTypeAddon,
                                                              .DocRoot = "/home/x",
                                                              .PHPVersion = "8.2"}));
      ASSERT_TRUE(databases.CreateMariaDBDatabase(ctx_, id, name, name));
    }
  }
  struct Case {
    std::string Name;
    types::Limits Limits;
    bool AddonFull, DatabaseFull;
    int64_t SSHKeys, Crons;
  };
  // Fields left out of a case stay at their default, which must read as no limit; SSH keys and
  // crons then fall back to the panel's ceilings. With alice's two, a limit of 3 leaves room and a
  // limit of 2 is full, as Full compares with >=.
  const std::vector<Case> cases = {
      {"no limits", {}, false, false, kMaxSSHKeysPerAccount, types::kMaxCronsPerAccount},
      {"room left",
       {.MaxDatabases = 3, .MaxAddonDomains = 3, .MaxSSHKeys = 5, .MaxCrons = 7},
       false,
       false,
       5,
       7},
      {"at the limit",
       {.MaxDatabases = 2, .MaxAddonDomains = 2},
       true,
       true,
       kMaxSSHKeysPerAccount,
       types::kMaxCronsPerAccount},
      {"above the ceilings",
       {.MaxSSHKeys = 500, .MaxCrons = 500},
       false,
       false,
       kMaxSSHKeysPerAccount,
       types::kMaxCronsPerAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto addon = DomainRoom(ctx_, domains, c.Limits, a.ID, types::kDomainTypeAddon);
    ASSERT_TRUE(addon);
    EXPECT_EQ(addon->Full(), c.AddonFull);
    // No case sets MaxSubdomains, so this room stays open even where the addon room is full.
    EXPECT_FALSE(DomainRoom(ctx_, domains, c.Limits, a.ID, types::kDomainTypeSubdomain)->Full());
    EXPECT_FALSE(DomainRoom(ctx_, domains, c.Limits, a.ID, types::kDomainTypePrimary)->Full());
    const auto db = DatabaseRoom(ctx_, databases, c.Limits, a.ID);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Full(), c.DatabaseFull);
    // The test adds no keys or crons, so the effective Limit is compared instead of Full: 5 stays
    // 5, 500 is cut to 50.
    EXPECT_EQ(SSHKeyRoom(ctx_, settings, c.Limits, a.ID)->Limit, c.SSHKeys);
    EXPECT_EQ(CronRoom(ctx_, settings, c.Limits, a.ID)->Limit, c.Crons);
  }
  const types::Limits two{.MaxDatabases = 2, .MaxAddonDomains = 2};
  EXPECT_EQ(DatabaseRoom(ctx_, databases, two, a.ID)->Refusal(), "database limit reached (2/2)");
  EXPECT_EQ(DomainRoom(ctx_, domains, two, a.ID, types::kDomainTypeAddon)->Refusal(),
            "addon domain limit reached (2/2)");
}

// The archive import asks the same rooms as the domain routes: primary domains count as
// nothing, so an account that holds several keeps its package's whole addon allowance.
TEST_F(PackageLimitsTest, PrimaryDomainsCountAsNothing) {
  const int64_t pkg = MakePackage();
  const auto a = MakeAccount("alice", pkg);
  auto domains = Domains();
  // ASSERT_TRUE returns from this lambda alone, so after a failed insert the test still goes on to
  // the next check.
  const auto add = [&](const std::string& name, const types::DomainType& type) {
    ASSERT_TRUE(domains.CreateDomain(
        ctx_, store::NewDomain{
                  .AccountID = a.ID, .Name = name, .Type = type, .DocRoot = "/home/x", .PHPVersion = "8.2"}));
  };
  // With a limit of one, a single primary domain counted by mistake would already fill the addon
  // room.
  const types::Limits one{.MaxAddonDomains = 1};
  struct Want {
    std::string Held;
    bool AddonFull;
    int64_t Count;  // what the addon room counts under the limit of one
  };
  const auto check = [&](const Want& w) {
    SCOPED_TRACE(w.Held);
    const auto primary = DomainRoom(ctx_, domains, one, a.ID, types::kDomainTypePrimary);
    const auto addon = DomainRoom(ctx_, domains, one, a.ID, types::kDomainTypeAddon);
    ASSERT_TRUE(primary && addon);
    EXPECT_FALSE(primary->Full());
    EXPECT_EQ(addon->Full(), w.AddonFull);
    // The limit is above zero, so the store is really queried and a Count of 0 is a result, not a
    // skipped count.
    EXPECT_EQ(addon->Count, w.Count);
  };
  check({"nothing", false, 0});
  add("main.test", types::kDomainTypePrimary);
  add("second.test", types::kDomainTypePrimary);
  add("third.test", types::kDomainTypePrimary);
  check({"three primary domains", false, 0});
  // The fourth domain held is the first that counts, so 1 >= 1 makes the room full.
  add("addon.test", types::kDomainTypeAddon);
  check({"three primary domains and an addon", true, 1});
  EXPECT_EQ(DomainRoom(ctx_, domains, one, a.ID, types::kDomainTypeAddon)->Refusal(),
            "addon domain limit reached (1/1)");
}

}  // namespace
}  // namespace vestrion::packagelimits
