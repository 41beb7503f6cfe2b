/*
 * Runs PackageRepo against a test database and checks both the values it returns and, through raw
 * SQL, what the rows hold. SomeLimits supplies limits whose integer fields all differ, so that a
 * mix-up between the column table, the parameter order and the SQL text shows as a wrong value.
 * The remaining tests cover column defaults, unique names, the owner filters, what an update
 * leaves alone and the refusal to delete a package in use. They rely on the fixture's helpers to
 * create packages and accounts, and some compare exact error texts, so a changed prefix or
 * constraint breaks them.
 */
#include "panel/internal/store/packages.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

types::Limits SomeLimits() {
  types::Limits l;
  int64_t v = 1;
  // The 21 integer limits get 1 to 21 in list order: MaxCrons is the 17th and FPMWarmWorkers the
  // last. LimitsRoundTrip expects those two numbers, so reordering this list breaks it.
  for (int64_t* f :
       {&l.CPUQuotaPercent, &l.MemoryMaxBytes,       &l.TasksMax,           &l.DiskQuotaBytes,
        &l.InodeQuota,      &l.MaxDatabases,         &l.MaxDBConnections,   &l.MaxDBQueriesPerHour,
        &l.MaxQuerySeconds, &l.MaxAddonDomains,      &l.MaxSubdomains,      &l.MaxParkedDomains,
        &l.MaxMailboxes,    &l.MaxMailboxQuotaBytes, &l.MaxSSHKeys,         &l.MaxDNSZones,
        &l.MaxCrons,        &l.OutboundMsgsPerHour,  &l.OutboundMsgsPerDay, &l.OutboundRcptsPerHour,
        &l.FPMWarmWorkers}) {
    *f = v++;  // every field distinct, so a swapped column shows
  }
  // 8 << 30 is 8589934592, which doesn't fit in 32 bits, so a narrowing anywhere on the way to the
  // column and back would show. The cast keeps the shift itself in 64 bits.
  l.MemoryMaxBytes = int64_t{8} << 30;
  // The two flags differ so that swapping their columns is noticed too.
  l.PageCacheAllowed = true;
  l.ObjectCacheAllowed = false;
  return l;
}

class PackagesTest : public testing::StoreTest {};

TEST_F(PackagesTest, LimitsRoundTrip) {
  const types::Limits limits = SomeLimits();
  auto id = Packages().CreatePackage(ctx_, "gold", std::nullopt, limits);
  ASSERT_TRUE(id) << id.error().Message();
  auto pkg = Packages().GetPackage(ctx_, *id);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->ID, *id);
  EXPECT_EQ(pkg->Name, "gold");
  EXPECT_EQ(pkg->Limits, limits);
  EXPECT_EQ(pkg->OwnerAccountID, std::nullopt);
  EXPECT_FALSE(pkg->CreatedAt.IsZero());
  EXPECT_EQ(pkg->CreatedAt, pkg->UpdatedAt);
  // Read past the repository: a write order and a read order that were wrong in the same way would
  // cancel out in GetPackage, but not here. True and false are stored as 1 and 0, which join to
  // "10".
  EXPECT_EQ(QueryText(DB(), "SELECT page_cache_allowed || object_cache_allowed FROM packages"), "10");
  EXPECT_EQ(
      QueryText(DB(), "SELECT fpm_warm_workers || '|' || max_crons || '|' || memory_max_bytes FROM packages"),
      "21|17|8589934592");
  EXPECT_TRUE(Packages().GetPackage(ctx_, 999).error().Is(ErrNotFound));
}

TEST_F(PackagesTest, RowWithoutAddedColumnsReadsTheirDefaults) {
  // Names only the columns without which the row can't stand for an older one; the rest take the
  // table's defaults. The two times use different text forms, with "T" and "Z" and with a space.
  Exec(DB(),
       "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes,"
       " inode_quota, created_at, updated_at) VALUES ('old', 100, 1073741824, 50, 2147483648, 1000,"
       " '2024-05-01T10:20:30Z', '2024-05-01 10:20:30')");
  auto pkg = Packages().GetPackage(ctx_, 1);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  types::Limits want;
  want.CPUQuotaPercent = 100;
  want.MemoryMaxBytes = 1073741824;
  want.TasksMax = 50;
  want.DiskQuotaBytes = 2147483648;
  want.InodeQuota = 1000;
  // These three come from the column defaults. Fields not set in want must equal what a new
  // types::Limits holds.
  want.MaxDatabases = 5;
  want.MaxDBConnections = 10;
  want.MaxQuerySeconds = 300;
  EXPECT_EQ(pkg->Limits, want);
  // 1714558830 is 2024-05-01 10:20:30 UTC, so the form without a zone is read as UTC.
  EXPECT_EQ(pkg->UpdatedAt, base::Time::FromUnix(1714558830));
}

TEST_F(PackagesTest, NamesAreUniqueAcrossOwners) {
  const int64_t system = MakePackage("basic");
  const int64_t r1 = MakeAccount("r1", system, std::nullopt, types::kRoleReseller).ID;
  const int64_t r2 = MakeAccount("r2", system, std::nullopt, types::kRoleReseller).ID;
  ASSERT_TRUE(Packages().CreatePackage(ctx_, "silver", r1, SomeLimits()));
  // The name is taken by r1; the same owner, another reseller and no owner at all must each be
  // refused.
  for (const std::optional<int64_t> owner :
       {std::optional<int64_t>(r1), std::optional<int64_t>(r2), std::optional<int64_t>()}) {
    auto dup = Packages().CreatePackage(ctx_, "silver", owner, SomeLimits());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().Message(), "store: create package: UNIQUE constraint failed: packages.name");
  }
  // A rename meets the same constraint, but under the prefix of the update.
  auto rename = Packages().UpdatePackage(ctx_, system, "silver", SomeLimits());
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().Message(), "store: update package: UNIQUE constraint failed: packages.name");
}

TEST_F(PackagesTest, ListingsByOwner) {
  const int64_t basic = MakePackage("basic");
  const int64_t res = MakeAccount("res", basic, std::nullopt, types::kRoleReseller).ID;
  const int64_t idle = MakeAccount("idle", basic, std::nullopt, types::kRoleReseller).ID;
  const int64_t mine = MakePackage("mine", res);
  const int64_t pro = MakePackage("pro");
  const auto ids = [](const base::Result<std::vector<types::Package>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> out;
    // EXPECT_TRUE doesn't stop the test, so a failed listing falls back to an empty vector instead
    // of being dereferenced.
    for (const auto& p : list.value_or(std::vector<types::Package>{})) out.push_back(p.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(ids(Packages().ListPackages(ctx_)), (V{basic, mine, pro}));
  EXPECT_EQ(ids(Packages().ListSystemPackages(ctx_)), (V{basic, pro}));
  EXPECT_EQ(ids(Packages().ListPackagesFor(ctx_, res)), (V{mine}));
  EXPECT_EQ(ids(Packages().ListPackagesFor(ctx_, idle)), V{});
  // Without an owner the reseller's package is included, unlike the {basic, pro} of
  // ListSystemPackages.
  EXPECT_EQ(ids(Packages().ListPackagesFor(ctx_, std::nullopt)), (V{basic, mine, pro}));
  EXPECT_EQ(Packages().GetPackage(ctx_, mine).value_or(types::Package{}).OwnerAccountID, res);
}

TEST_F(PackagesTest, UpdateKeepsOwnerAndCreation) {
  const int64_t basic = MakePackage("basic");
  const int64_t res = MakeAccount("res", basic, std::nullopt, types::kRoleReseller).ID;
  const int64_t id = MakePackage("mine", res);
  // Moves updated_at far into the past, so the later "greater than" holds without waiting for the
  // clock to advance.
  Exec(DB(), "UPDATE packages SET updated_at = '2000-01-01T00:00:00Z'");
  const types::Package before = Packages().GetPackage(ctx_, id).value_or(types::Package{});
  ASSERT_TRUE(Packages().UpdatePackage(ctx_, id, "renamed", SomeLimits()));
  const types::Package after = Packages().GetPackage(ctx_, id).value_or(types::Package{});
  EXPECT_EQ(after.Name, "renamed");
  EXPECT_EQ(after.Limits, SomeLimits());
  EXPECT_EQ(after.OwnerAccountID, res);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  EXPECT_TRUE(Packages().UpdatePackage(ctx_, 999, "x", SomeLimits()).error().Is(ErrNotFound));
}

TEST_F(PackagesTest, PackageInUseCannotBeDeleted) {
  const int64_t used = MakePackage("used");
  const int64_t unused = MakePackage("unused");
  const int64_t acc = MakeAccount("alice", used).ID;
  // An account on its way out still has its row, and so still holds its package.
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, acc, types::kAccountStateDeleting));
  // Each fallback is the opposite of the expected answer, so a failed query fails the check
  // instead of passing it.
  EXPECT_TRUE(Packages().PackageReferenced(ctx_, used).value_or(false));
  EXPECT_FALSE(Packages().PackageReferenced(ctx_, unused).value_or(true));

  auto refused = Packages().DeletePackage(ctx_, used);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "store: delete package: FOREIGN KEY constraint failed");
  EXPECT_TRUE(Packages().GetPackage(ctx_, used));

  ASSERT_TRUE(Packages().DeletePackage(ctx_, unused));
  // The row is gone, so the second delete changes nothing and answers ErrNotFound rather than
  // success.
  auto again = Packages().DeletePackage(ctx_, unused);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrNotFound);
}

}  // namespace
}  // namespace vestrion::store
