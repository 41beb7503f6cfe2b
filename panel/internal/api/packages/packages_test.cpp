/*
 * Drives the package routes over HTTP against a fixture store and checks both the answers and what
 * the store holds afterwards. Fixture data goes straight into the repositories, while the requests
 * under test go through Do with a session token, so a refusal can be told from a change by reading
 * the package back. Most tests walk a table of cases, each with an account, a package or body, and
 * the expected status and error text. Some tables share one database from row to row, so the order
 * of their rows matters. Audit entries are counted at the end to show that refused requests leave
 * no trace of a change.
 */
#include "panel/internal/store/packages.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::packages {
namespace {

using apitest::ErrorOf;

// Valid limits in which each member set is non-zero, so a member lost on the way through JSON or
// the store breaks the equality checks. Only the processor share varies between packages: 100 is
// one full processor.
types::Limits PackageLimits(int64_t cpu = 100) {
  types::Limits l;
  l.CPUQuotaPercent = cpu;
  l.MemoryMaxBytes = int64_t{512} << 20;
  l.TasksMax = 128;
  l.DiskQuotaBytes = int64_t{2} << 30;
  l.InodeQuota = 100000;
  l.MaxCrons = 7;
  l.OutboundMsgsPerHour = 50;
  return l;
}

// The name goes through %q and the limits through the JSON marshaller, so a caller can pass an
// empty name or invalid limits and still send well-formed JSON.
std::string Body(const std::string& name, const types::Limits& limits) {
  return base::Format(R"({"name":%q,"limits":%s})", name, base::json::Marshal(limits).value());
}

// System packages (the fixture's "basic" and "sys"), one package for each of two resellers,
// a customer of the first reseller and a user outside any reseller.
class PackagesTest : public apitest::APITest {
 protected:
  // The accounts come before the packages because a package's owner is an account ID. Writing
  // through the repository instead of the routes leaves no "package.create" or "package.update"
  // audit entries, which later tests rely on when they expect none.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res1_ = MakeAccount("res1", types::kRoleReseller);
    res2_ = MakeAccount("res2", types::kRoleReseller);
    cust1_ = MakeAccount("cust1", types::kRoleUser, res1_.ID);
    loner_ = MakeAccount("loner");
    sys_ = Packages().CreatePackage(ctx_, "sys", std::nullopt, PackageLimits()).value();
    p1_ = Packages().CreatePackage(ctx_, "p1", res1_.ID, PackageLimits()).value();
    p2_ = Packages().CreatePackage(ctx_, "p2", res2_.ID, PackageLimits()).value();
  }

  static std::string Path(int64_t id) { return "/api/packages/" + std::to_string(id); }

  // Keeps the order of the answer, so callers compare order as well as content. An answer that
  // does not parse becomes an empty list, which is why an expected empty list has to be checked on
  // the raw body instead.
  std::vector<std::string> Names(const std::string& token) {
    const auto w = Do("GET", "/api/packages", token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> names;
    for (const auto& p :
         base::json::Unmarshal<std::vector<types::Package>>(w.Body()).value_or(std::vector<types::Package>{}))
      names.push_back(p.Name);
    return names;
  }

  types::Account admin_, res1_, res2_, cust1_, loner_;
  int64_t sys_ = 0, p1_ = 0, p2_ = 0;
};

// A reseller and its customers see just that reseller's packages, and system packages are hidden
// from them; an account outside any reseller sees just the system ones.
TEST_F(PackagesTest, VisibilityFollowsTheHierarchy) {
  EXPECT_EQ(Names(SessionFor(admin_.ID)), (std::vector<std::string>{"basic", "sys", "p1", "p2"}));
  EXPECT_EQ(Names(SessionFor(res1_.ID)), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(Names(SessionFor(cust1_.ID)), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(Names(SessionFor(loner_.ID)), (std::vector<std::string>{"basic", "sys"}));
  const types::Account empty = MakeAccount("res3", types::kRoleReseller);
  // A reseller without packages gets an empty JSON array. Names would return the same empty vector
  // for an unreadable answer, so the text itself is compared.
  EXPECT_EQ(Do("GET", "/api/packages", SessionFor(empty.ID)).Body(), "[]\n");

  struct Case {
    std::string Who;
    int64_t Account;
    int64_t Package;
    int Status;
  };
  // Each row repeats the list's rule for a single package. The last one asks for an ID that no
  // package has, to compare its answer with those for hidden packages.
  const std::vector<Case> cases = {
      {"admin, reseller package", admin_.ID, p2_, 200},
      {"admin, system package", admin_.ID, sys_, 200},
      {"reseller, own", res1_.ID, p1_, 200},
      {"reseller, system", res1_.ID, sys_, 404},
      {"reseller, other's", res1_.ID, p2_, 404},
      {"customer, its reseller's", cust1_.ID, p1_, 200},
      {"customer, system", cust1_.ID, sys_, 404},
      {"customer, other reseller's", cust1_.ID, p2_, 404},
      {"loner, system", loner_.ID, sys_, 200},
      {"loner, reseller's", loner_.ID, p1_, 404},
      {"anyone, missing", admin_.ID, 424242, 404},
  };
  for (const Case& c : cases) {
    const auto w = Do("GET", Path(c.Package), SessionFor(c.Account));
    EXPECT_EQ(w.Code(), c.Status) << c.Who << ": " << w.Body();
    // A hidden package and a missing one give the same message, so the answer does not tell a
    // caller that another catalogue holds that ID.
    if (c.Status == 404) {
      EXPECT_EQ(ErrorOf(w).Message, "package not found") << c.Who;
    }
  }
  EXPECT_EQ(Do("GET", "/api/packages", "").Code(), 401);
  EXPECT_EQ(ErrorOf(Do("GET", "/api/packages/x1", SessionFor(admin_.ID))).Message, "id must be an integer");
}

// The body carries no owner: the route takes it from the session's account, which gives none for
// an administrator and the reseller's own ID for a reseller.
TEST_F(PackagesTest, CreateSetsTheOwner) {
  auto w = Do("POST", "/api/packages", SessionFor(admin_.ID), Body("gold", PackageLimits()));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto gold = base::json::Unmarshal<types::Package>(w.Body()).value();
  EXPECT_EQ(gold.Limits, PackageLimits()) << "every member is stored, count limits included";
  EXPECT_EQ(w.Body().find("owner_account_id"), std::string::npos)
      << "an administrator makes a system package";
  EXPECT_EQ(Packages().GetPackage(ctx_, gold.ID).value(), gold);

  w = Do("POST", "/api/packages", SessionFor(res1_.ID), Body("res1-gold", PackageLimits()));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(base::json::Unmarshal<types::Package>(w.Body())->OwnerAccountID, res1_.ID);

  const std::string impersonating = SessionFor(admin_.ID);
  // While impersonating, the package belongs to the reseller acted for, but the audit entry stays
  // under the administrator and names the reseller in its detail.
  Impersonate(impersonating, admin_.ID, res2_.ID);
  w = Do("POST", "/api/packages", impersonating, Body("res2-gold", PackageLimits()));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto made = base::json::Unmarshal<types::Package>(w.Body()).value();
  EXPECT_EQ(made.OwnerAccountID, res2_.ID);
  // Three packages were created, yet two entries are expected, because res1's creation is filed
  // under res1. The newest comes first: entries[0] is "res2-gold" and entries[1] is "gold", made
  // without impersonation and so without a detail.
  const auto entries = hierarchy().ListAudit(ctx_, admin_.ID, "package.create", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].Target, "package:" + std::to_string(made.ID));
  EXPECT_EQ(entries[0].Detail, "as account:" + std::to_string(res2_.ID));
  EXPECT_EQ(entries[1].Detail, "");
}

TEST_F(PackagesTest, CreateRefusals) {
  const std::string admin = SessionFor(admin_.ID);
  // Just the memory is out of range, so the refusal can come from no other limit: 1024 bytes
  // against a minimum of 33554432, which is 32 MiB.
  types::Limits no_memory = PackageLimits();
  no_memory.MemoryMaxBytes = 1024;
  struct Case {
    std::string Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // Each body has one fault, so each row pins one check. Limits left out are refused at the first
  // one, the processor share. The last row asks for one percent more than the host has: with 4
  // processors, 401 against a maximum of 400.
  const std::vector<Case> cases = {
      {"user", SessionFor(cust1_.ID), Body("x", PackageLimits()), 403, "forbidden", "insufficient role"},
      {"no session", "", Body("x", PackageLimits()), 401, "unauthenticated", "login required"},
      {"empty body", admin, "", 400, "bad_request", "invalid json body"},
      {"limits of the wrong type", admin, R"({"name":"x","limits":[]})", 400, "bad_request",
       "invalid json body"},
      {"no name", admin, Body("", PackageLimits()), 400, "bad_request", "name is required"},
      {"no limits", admin, R"({"name":"x"})", 400, "bad_limits", "cpu_quota_percent must be >= 1"},
      {"too little memory", admin, Body("x", no_memory), 400, "bad_limits",
       "memory_max_bytes 1024 below minimum 33554432"},
      {"more processors than the host", admin, Body("x", PackageLimits(100 * deps_->HostCPUs.Count + 1)), 400,
       "bad_limits",
       base::Format("cpu_quota_percent %d exceeds host max %d", 100 * deps_->HostCPUs.Count + 1,
                    100 * deps_->HostCPUs.Count)},
  };
  for (const Case& c : cases) {
    const auto w = Do("POST", "/api/packages", c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
  // Still the four packages of the fixture: "basic", "sys", "p1" and "p2".
  EXPECT_EQ(Packages().ListPackages(ctx_)->size(), 4U);
}

// Names are unique over every catalogue: a taken name, on create or on rename, is a
// conflict whose answer names no package and no database detail.
TEST_F(PackagesTest, TakenNameIsAConflict) {
  struct Case {
    std::string Name;
    std::string Method;
    std::string Path;
    int64_t Account;
    std::string Taken;
  };
  // Each account may make the request it sends, and the renames target a package it can edit, so
  // the name is the only reason left for a refusal. The taken names include ones the caller cannot
  // see in its own list.
  const std::vector<Case> cases = {
      {"admin creates a system name", "POST", "/api/packages", admin_.ID, "sys"},
      {"reseller creates another reseller's name", "POST", "/api/packages", res2_.ID, "p1"},
      {"reseller creates a system name", "POST", "/api/packages", res1_.ID, "basic"},
      {"reseller renames to another reseller's name", "PATCH", Path(p2_), res2_.ID, "p1"},
      {"admin renames to a taken name", "PATCH", Path(sys_), admin_.ID, "basic"},
  };
  for (const Case& c : cases) {
    const auto before = Packages().ListPackages(ctx_).value();
    const auto w = Do(c.Method, c.Path, SessionFor(c.Account), Body(c.Taken, PackageLimits()));
    EXPECT_EQ(w.Code(), 409) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "package_exists") << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, "a package with this name already exists") << c.Name;
    EXPECT_EQ(w.Body().find(c.Taken), std::string::npos) << c.Name << ": the answer names the package";
    EXPECT_EQ(w.Body().find("UNIQUE"), std::string::npos) << c.Name;
    // Comparing whole packages also catches a rename that was refused after its new limits had
    // been stored.
    EXPECT_EQ(Packages().ListPackages(ctx_).value(), before) << c.Name << ": nothing changed";
  }
  // With std::nullopt as the actor the listing covers every account, so one refused request that
  // was recorded would show here.
  EXPECT_EQ(hierarchy().ListAudit(ctx_, std::nullopt, "package.create", "", 10, 0)->size(), 0U);
  EXPECT_EQ(hierarchy().ListAudit(ctx_, std::nullopt, "package.update", "", 10, 0)->size(), 0U);
}

TEST_F(PackagesTest, OnlyTheOwnerOrAnAdministratorChanges) {
  types::Limits bigger = PackageLimits(200);
  struct Case {
    std::string Who;
    int64_t Account;
    int64_t Package;
    int Status;
  };
  // A reseller that gets 404 when it reads a system package or another reseller's gets 403 when it
  // tries to change one.
  const std::vector<Case> cases = {
      {"reseller, system package", res1_.ID, sys_, 403}, {"reseller, other's", res1_.ID, p2_, 403},
      {"customer, its reseller's", cust1_.ID, p1_, 403}, {"reseller, own", res1_.ID, p1_, 200},
      {"admin, reseller's", admin_.ID, p2_, 200},        {"admin, system", admin_.ID, sys_, 200},
  };
  for (const Case& c : cases) {
    const types::Package before = Packages().GetPackage(ctx_, c.Package).value();
    // The ID in the new name keeps the three accepted renames apart; one shared name would turn
    // the second into a 409, since names are unique over every catalogue.
    const auto w = Do("PATCH", Path(c.Package), SessionFor(c.Account),
                      Body("renamed" + std::to_string(c.Package), bigger));
    EXPECT_EQ(w.Code(), c.Status) << c.Who << ": " << w.Body();
    const types::Package after = Packages().GetPackage(ctx_, c.Package).value();
    if (c.Status != 200) {
      EXPECT_EQ(after, before) << c.Who;
      continue;
    }
    EXPECT_EQ(after.Name, "renamed" + std::to_string(c.Package));
    EXPECT_EQ(after.Limits, bigger);
    EXPECT_EQ(after.OwnerAccountID, before.OwnerAccountID) << "the owner never changes";
    EXPECT_EQ(base::json::Unmarshal<types::Package>(w.Body()).value(), after);
  }
  // The edit right is checked before the body is read.
  auto w = Do("PATCH", Path(sys_), SessionFor(res1_.ID), "not json");
  EXPECT_EQ(ErrorOf(w).Message, "you do not have access to this resource");
  // A PATCH without limits does not keep the stored ones: it is refused as if they were invalid.
  // The name "p1" is free again after the rename above, so it is not the cause.
  w = Do("PATCH", Path(p1_), SessionFor(res1_.ID), R"({"name":"p1"})");
  EXPECT_EQ(ErrorOf(w).Code, "bad_limits");
  w = Do("PATCH", Path(424242), SessionFor(admin_.ID), Body("x", bigger));
  EXPECT_EQ(w.Code(), 404);
  // Three entries for the three rows that expect 200; the requests after the loop add none.
  EXPECT_EQ(hierarchy().ListAudit(ctx_, std::nullopt, "package.update", "", 10, 0)->size(), 3U);

  // Only the refused rows are tried again as deletions, with the same rights expected as for a
  // change.
  for (const Case& c : cases) {
    if (c.Status == 200) continue;
    EXPECT_EQ(Do("DELETE", Path(c.Package), SessionFor(c.Account)).Code(), 403) << c.Who;
  }
}

TEST_F(PackagesTest, DeleteIsRefusedWhileReferenced) {
  const types::Account user = MakeAccount("tenant", types::kRoleUser, res1_.ID);
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, user.ID, p1_, std::nullopt));
  const std::string token = SessionFor(res1_.ID);

  auto w = Do("DELETE", Path(p1_), token);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "in_use");
  EXPECT_EQ(ErrorOf(w).Message, "package is in use by one or more accounts");
  EXPECT_TRUE(Packages().GetPackage(ctx_, p1_));

  // Removing the only account on the package lifts the reference, so the same request with the
  // same token now succeeds.
  ASSERT_TRUE(accounts().DeleteAccount(ctx_, user.ID));
  w = Do("DELETE", Path(p1_), token);
  EXPECT_EQ(w.Code(), 204);
  EXPECT_TRUE(w.Body().empty());
  EXPECT_TRUE(Packages().GetPackage(ctx_, p1_).error().Is(store::ErrNotFound));
  EXPECT_EQ(Do("DELETE", Path(p1_), token).Code(), 404);
  // Three deletions were sent, answered 409, 204 and 404, and just the successful one is recorded.
  const auto entries = hierarchy().ListAudit(ctx_, res1_.ID, "package.delete", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Target, "package:" + std::to_string(p1_));
}

// A reseller's change to its package is checked against its pool with the new limits
// counted once for each of its accounts on the package, as creating them would be; a sum
// the change does not raise is not checked.
TEST_F(PackagesTest, AResellersChangeMustFitItsPool) {
  // Sixteen processors allow up to 1600 %, so the 800 % asked for below passes the check against
  // the host and is left to the pool check.
  deps_->HostCPUs = types::HostCPUs{16};
  // Two customers of res1 on p1 (100 %, 2 GiB each) and a third on another package of res1
  // (50 %, 1 GiB), against a pool of 400 % and 8 GiB.
  const types::Account cust2 = MakeAccount("cust2", types::kRoleUser, res1_.ID);
  const types::Account cust3 = MakeAccount("cust3", types::kRoleUser, res1_.ID);
  types::Limits other = PackageLimits(50);
  other.DiskQuotaBytes = int64_t{1} << 30;
  const int64_t p1b = Packages().CreatePackage(ctx_, "p1b", res1_.ID, other).value();
  const int64_t unused = Packages().CreatePackage(ctx_, "p1c", res1_.ID, PackageLimits()).value();
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust1_.ID, p1_, std::nullopt));
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust2.ID, p1_, std::nullopt));
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust3.ID, p1b, std::nullopt));
  // The pool is set once the accounts hold their packages. They use 100 + 100 + 50 = 250 % and 2 +
  // 2 + 1 = 5 GiB, so the test starts inside it.
  ASSERT_TRUE(hierarchy().SetResellerLimits(
      ctx_, res1_.ID,
      types::ResellerLimits{.MaxDiskQuotaBytes = int64_t{8} << 30, .MaxCPUQuotaPercent = 400}));
  const std::string res1 = SessionFor(res1_.ID);
  const auto with = [](int64_t cpu, int64_t disk) {
    types::Limits l = PackageLimits(cpu);
    l.DiskQuotaBytes = disk;
    return l;
  };
  constexpr int64_t kGiB = int64_t{1} << 30;

  struct Case {
    std::string Name;
    std::string Token;
    int64_t Package;
    types::Limits Limits;
    int Status;
    std::string Message;  // of a refusal
  };
  // With cust3 adding 50 % and 1 GiB, 4 GiB on p1 makes 2 * 4 + 1 = 9 GiB, over 8. At 176 % and 3
  // GiB the disk fits with 7, but 2 * 176 + 50 = 402 % does not. At 175 % and 3.5 GiB both sums
  // meet the pool exactly. The administrator then lifts p1b to 64 GiB; lowering p1 still leaves 2
  // + 64 = 66 GiB, yet passes because the sum falls. One more byte on p1b raises it and is
  // refused.
  const std::vector<Case> cases = {
      {"a terabyte and eight processors", res1, p1_, with(800, 1024 * kGiB), 409,
       "store: reseller allocation exceeded: disk pool 8589934592 exceeded"},
      {"counted once per account", res1, p1_, with(176, 4 * kGiB), 409,
       "store: reseller allocation exceeded: disk pool 8589934592 exceeded"},
      {"the other packages of the pool count", res1, p1_, with(176, 3 * kGiB), 409,
       "store: reseller allocation exceeded: cpu pool 400 exceeded"},
      {"the pool exactly", res1, p1_, with(175, 3 * kGiB + kGiB / 2), 200, ""},
      {"a package no account holds", res1, unused, with(800, 1024 * kGiB), 200, ""},
      {"an administrator is not held to the pool", SessionFor(admin_.ID), p1b, with(400, 64 * kGiB), 200, ""},
      {"a sum the change lowers passes an overfull pool", res1, p1_, with(100, kGiB), 200, ""},
      {"a sum the change raises does not", res1, p1b, with(400, 64 * kGiB + 1), 409,
       "store: reseller allocation exceeded: disk pool 8589934592 exceeded"},
  };
  // The rows build on each other: the last two need the overfull pool left by the administrator's
  // row. An unexpected status therefore ends the test instead of letting later sums start from
  // other limits.
  for (const Case& c : cases) {
    const auto before = Packages().GetPackage(ctx_, c.Package).value();
    // Sends the package's present name, so just the limits change and a 409 cannot come from a
    // taken name.
    const auto w = Do("PATCH", Path(c.Package), c.Token, Body(before.Name, c.Limits));
    ASSERT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    const auto after = Packages().GetPackage(ctx_, c.Package).value();
    if (c.Status != 200) {
      EXPECT_EQ(ErrorOf(w).Code, "allocation_exceeded") << c.Name;
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
      EXPECT_EQ(after, before) << c.Name << ": a refused change stores nothing";
    } else {
      EXPECT_EQ(after.Limits, c.Limits) << c.Name;
    }
  }
  EXPECT_EQ(hierarchy().ListAudit(ctx_, std::nullopt, "package.update", "", 10, 0)->size(), 4U)
      << "refusals are not recorded as changes";
}

}  // namespace
}  // namespace vestrion::api::packages
