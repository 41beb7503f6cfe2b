/*
 * Runs the application-install repository against a test database, covering creation, reads,
 * lists, state changes, deletion and the JSON form. The fixture supplies two accounts and a domain
 * owned by the first, and one insert helper varies only the account, domain and parent. A live
 * install has to be inserted before its staging copy, because the copy stores the parent's id.
 * Several checks compare the store's error prefix together with SQLite's constraint text, so
 * rewording a prefix or changing a table constraint makes them fail.
 */
#include "panel/internal/store/scriptinstalls.h"

#include <gtest/gtest.h>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;

class ScriptInstallsTest : public testing::StoreTest {
 protected:
  // The order matters: accounts need the package's id, and the domain needs alice's id.
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
    auto domain = Domains().CreateDomain(
        ctx_, {.AccountID = alice_, .Name = "a.test", .Type = types::kDomainTypePrimary});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with domain_
    // still 0.
    ASSERT_TRUE(domain) << domain.error().Message();
    domain_ = *domain;
  }

  // Everything except the three arguments is fixed, so installs made here share their URL, path
  // and database name. The tests rely on the table accepting such repeats.
  base::Result<int64_t> Install(int64_t account, std::optional<int64_t> domain = std::nullopt,
                                std::optional<int64_t> parent = std::nullopt) {
    return ScriptInstalls().CreateScriptInstall(ctx_, {.AccountID = account,
                                                       .DomainID = domain,
                                                       .Kind = "wordpress",
                                                       .Version = "6.5",
                                                       .URL = "https://a.test",
                                                       .InstallPath = "public_html",
                                                       .AdminUser = "admin",
                                                       .AdminEmail = "admin@a.test",
                                                       .DBName = "u20000_wp_0123456789ab",
                                                       .DBUser = "u20000",
                                                       .ParentInstallID = parent});
  }

  // EXPECT is used because ASSERT needs a function returning void. A failed list gives an empty
  // vector, which then also fails the caller's comparison unless that expects no ids.
  std::vector<int64_t> Ids(int64_t account) {
    auto list = ScriptInstalls().ListScriptInstalls(ctx_, account);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> out;
    for (const auto& s : list.value_or(std::vector<ScriptInstall>{})) out.push_back(s.ID);
    return out;
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
  int64_t domain_ = 0;
};

TEST_F(ScriptInstallsTest, CreateReadAndList) {
  using V = std::vector<int64_t>;
  auto live = Install(alice_, domain_);
  ASSERT_TRUE(live) << live.error().Message();
  auto other = Install(bob_);
  ASSERT_TRUE(other);
  auto staging = Install(alice_, domain_, *live);
  ASSERT_TRUE(staging);

  auto s = ScriptInstalls().GetScriptInstall(ctx_, *live);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->AccountID, alice_);
  EXPECT_EQ(s->DomainID, domain_);
  EXPECT_EQ(s->Kind, "wordpress");
  EXPECT_EQ(s->DBName, "u20000_wp_0123456789ab");
  EXPECT_EQ(s->State, "provisioning");
  EXPECT_EQ(s->Error, "");
  EXPECT_EQ(s->ParentInstallID, std::nullopt);
  // The stand-by value carries DomainID 1, so a failed read cannot pass for an install without a
  // domain.
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, *other).value_or(ScriptInstall{.DomainID = 1}).DomainID,
            std::nullopt);
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, 999).error(), ErrNotFound);

  // The rows were inserted as live, other, staging, so newest first is the exact reverse. Zero and
  // negative ids both select every account.
  EXPECT_EQ(Ids(0), (V{*staging, *other, *live}));
  EXPECT_EQ(Ids(-1), (V{*staging, *other, *live}));
  EXPECT_EQ(Ids(alice_), (V{*staging, *live}));
  // An unknown account gives an empty list, while reading an unknown install by id gives
  // ErrNotFound.
  EXPECT_EQ(Ids(999), V{});

  auto child = ScriptInstalls().GetScriptInstallChild(ctx_, *live);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->ID, *staging);
  EXPECT_EQ(child->ParentInstallID, *live);
  EXPECT_EQ(ScriptInstalls().GetScriptInstallChild(ctx_, *other).error(), ErrNotFound);
}

TEST_F(ScriptInstallsTest, OneStagingCopyPerLiveInstall) {
  auto live = Install(alice_);
  ASSERT_TRUE(live);
  ASSERT_TRUE(Install(alice_, std::nullopt, *live));
  auto second = Install(alice_, std::nullopt, *live);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "store: insert script_install: UNIQUE constraint failed: script_installs.parent_install_id");
  // SQLite's UNIQUE treats NULLs as distinct, so the limit binds only rows that name a parent.
  ASSERT_TRUE(Install(alice_));  // rows without a parent never conflict
  // SQLite checks foreign keys only where enforcement is switched on for the connection, so this
  // also shows that it is on here.
  auto orphan = Install(alice_, std::nullopt, 999);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: insert script_install: FOREIGN KEY constraint failed");
  // The three rows are the live install, its copy and the second parentless install; the two
  // refused inserts left nothing behind.
  EXPECT_EQ(Count("script_installs"), 3);
}

TEST_F(ScriptInstallsTest, StateAndDeletion) {
  auto live = Install(alice_, domain_);
  ASSERT_TRUE(live);
  auto staging = Install(alice_, domain_, *live);
  ASSERT_TRUE(staging);

  ASSERT_TRUE(ScriptInstalls().SetScriptInstallState(ctx_, *live, "failed", "wp-cli: exit 1"));
  auto s = ScriptInstalls().GetScriptInstall(ctx_, *live);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "failed");
  EXPECT_EQ(s->Error, "wp-cli: exit 1");
  // The error text is overwritten on every state change, so passing an empty one clears "wp-cli:
  // exit 1".
  ASSERT_TRUE(ScriptInstalls().SetScriptInstallState(ctx_, *live, "active", ""));
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, *live).value_or(ScriptInstall{}).Error, "");

  // The allowed states are enforced by the table's CHECK, and a refused update leaves the row at
  // "active".
  auto bad = ScriptInstalls().SetScriptInstallState(ctx_, *live, "deleting", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: set script_install state: CHECK constraint failed"))
      << bad.error().Message();
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, *live).value_or(ScriptInstall{}).State, "active");
  EXPECT_EQ(ScriptInstalls().SetScriptInstallState(ctx_, 999, "active", "").error(), ErrNotFound);

  // The domain goes, the installs stay without it.
  ASSERT_TRUE(Domains().DeleteDomain(ctx_, domain_));
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, *staging).value_or(ScriptInstall{.DomainID = 1}).DomainID,
            std::nullopt);
  // The live install takes its staging copy with it.
  ASSERT_TRUE(ScriptInstalls().DeleteScriptInstall(ctx_, *live));
  EXPECT_EQ(ScriptInstalls().GetScriptInstall(ctx_, *staging).error(), ErrNotFound);
  // Deleting a row that is already gone reports ErrNotFound instead of succeeding quietly.
  EXPECT_EQ(ScriptInstalls().DeleteScriptInstall(ctx_, *live).error(), ErrNotFound);
}

TEST_F(ScriptInstallsTest, JSONLeavesOutAbsentAndEmptyMembers) {
  auto bare = Install(alice_);
  ASSERT_TRUE(bare);
  // This row has a domain and a parent, and gets an error below, while the bare one has none of
  // them.
  auto full = Install(alice_, domain_, *bare);
  ASSERT_TRUE(full);
  ASSERT_TRUE(ScriptInstalls().SetScriptInstallState(ctx_, *full, "failed", "boom"));
  // Creation sets the times itself, so they are overwritten directly to give fixed text; without a
  // WHERE both rows change.
  Exec(DB(),
       "UPDATE script_installs SET created_at = '2024-05-01T10:20:30Z', updated_at = '2024-05-01T10:20:30Z'");
  const auto json = [&](int64_t id) {
    auto text = base::json::Marshal(ScriptInstalls().GetScriptInstall(ctx_, id).value_or(ScriptInstall{}));
    EXPECT_TRUE(text);
    return text.value_or("");
  };
  const std::string common =
      R"("kind":"wordpress","version":"6.5","url":"https://a.test","install_path":"public_html",)"
      R"("admin_user":"admin","admin_email":"admin@a.test","db_name":"u20000_wp_0123456789ab",)"
      R"("db_user":"u20000",)";
  // Comparing the whole text also pins the member order of JsonFields. No error code was passed
  // for either row, so "error_code" must be missing from both.
  EXPECT_EQ(json(*bare), base::Format(R"({"id":%d,"account_id":%d,)", *bare, alice_) + common +
                             R"("state":"provisioning","created_at":"2024-05-01T10:20:30Z",)"
                             R"("updated_at":"2024-05-01T10:20:30Z"})");
  EXPECT_EQ(json(*full),
            base::Format(R"({"id":%d,"account_id":%d,"domain_id":%d,)", *full, alice_, domain_) + common +
                base::Format(R"("state":"failed","error":"boom","parent_install_id":%d,)", *bare) +
                R"("created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z"})");
}

}  // namespace
}  // namespace vestrion::store
