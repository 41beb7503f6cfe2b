/*
 * Checks the watcher's settings, per-user thresholds and kill log by writing through the
 * repository and reading back. Two accounts are made afresh for each test, so one can have
 * settings or kills that the other lacks. Where the stored form matters, the tests go past the
 * repository with raw SQL, and they compare exact JSON text to pin key names, omitted keys and
 * time format.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

class WatcherStoreTest : public testing::StoreTest {
 protected:
  // The base SetUp has to come first, since the package and accounts are created in the store it
  // prepares.
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
  }

  // Creates the user and then moves it to the given state, so despite the name it also makes users
  // that are not active. It returns void because ASSERT_TRUE leaves through a bare return; a
  // failure therefore ends this helper, not the calling test.
  void ActiveUser(int64_t account, const std::string& name, const std::string& suffix,
                  const std::string& state = "active") {
    auto id = Databases().CreateMariaDBUserSuffixed(
        ctx_, {.AccountID = account, .Username = name, .Suffix = suffix});
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(Databases().SetMariaDBUserState(ctx_, *id, state));
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

TEST_F(WatcherStoreTest, ConfigUpsert) {
  EXPECT_EQ(Databases().GetWatcherConfig(ctx_, alice_).error(), ErrNotFound);
  ASSERT_TRUE(Databases().UpsertWatcherConfig(ctx_, alice_, 60, true));
  auto c = Databases().GetWatcherConfig(ctx_, alice_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccountID, alice_);
  EXPECT_EQ(c->MaxQuerySeconds, 60);
  EXPECT_TRUE(c->Enabled);
  // Kept to show that the second upsert changes the same row instead of replacing it.
  const int64_t id = c->ID;

  // Zero and false are the values most easily mistaken for "not set", so they must survive the
  // round trip.
  ASSERT_TRUE(Databases().UpsertWatcherConfig(ctx_, alice_, 0, false));
  c = Databases().GetWatcherConfig(ctx_, alice_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, id);
  EXPECT_EQ(c->MaxQuerySeconds, 0);
  EXPECT_FALSE(c->Enabled);
  EXPECT_EQ(QueryText(DB(), "SELECT enabled FROM db_watcher_config"), "0");
  EXPECT_EQ(Count("db_watcher_config"), 1);

  // Replaces the current time written by the upsert with a fixed one, so the JSON below can be
  // compared exactly.
  Exec(DB(), "UPDATE db_watcher_config SET updated_at = '2024-05-01T10:20:30Z'");
  auto json = base::json::Marshal(Databases().GetWatcherConfig(ctx_, alice_).value_or(WatcherConfig{}));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, base::Format(R"({"id":%d,"account_id":%d,"max_query_seconds":0,"enabled":false,)"
                                R"("updated_at":"2024-05-01T10:20:30Z"})",
                                id, alice_));

  // No account has id 999, so the foreign key rejects the insert, and the message shows the prefix
  // added by the repository.
  auto orphan = Databases().UpsertWatcherConfig(ctx_, 999, 1, true);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: upsert watcher config: FOREIGN KEY constraint failed");
}

TEST_F(WatcherStoreTest, ThresholdsOfActiveUsers) {
  ActiveUser(alice_, "u20000", "");
  ActiveUser(alice_, "u20000_app", "app");
  ActiveUser(alice_, "u20000_new", "new", "provisioning");
  ActiveUser(bob_, "u20001", "");
  ActiveUser(bob_, "u20001_old", "old", "deleting");
  // Alice's one row must reach both of her active users, while bob has none and gets the defaults,
  // 300 and enabled. The provisioning and deleting users must not appear.
  ASSERT_TRUE(Databases().UpsertWatcherConfig(ctx_, alice_, 60, false));

  auto list = Databases().ListWatcherThresholds(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  // The query promises no order, so the list is sorted before it is compared.
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Username < b.Username; });
  EXPECT_EQ(*list,
            (std::vector<WatcherThreshold>{
                {.AccountID = alice_, .Username = "u20000", .MaxQuerySeconds = 60, .Enabled = false},
                {.AccountID = alice_, .Username = "u20000_app", .MaxQuerySeconds = 60, .Enabled = false},
                {.AccountID = bob_, .Username = "u20001", .MaxQuerySeconds = 300, .Enabled = true},
            }));
}

TEST_F(WatcherStoreTest, KillLog) {
  // 1714558830 seconds is 2024-05-01T10:20:30Z, and 250000000 nanoseconds add the .25 seen in the
  // JSON below.
  const base::Time at = base::Time::FromUnix(1714558830, 250000000);
  // The ID of 99 must be ignored: the JSON below expects id 1.
  ASSERT_TRUE(Databases().LogWatcherKill(ctx_, {.ID = 99,
                                                .AccountID = alice_,
                                                .PID = 41,
                                                .Username = "u20000",
                                                .Query = "SELECT SLEEP(400)",
                                                .Duration = 301,
                                                .KilledAt = at}));
  // A kill with no account, query text or time: the account is stored as null, and the time is
  // filled in when logging.
  ASSERT_TRUE(Databases().LogWatcherKill(ctx_, {.PID = 42, .Username = "stranger", .Duration = 302}));
  ASSERT_TRUE(Databases().LogWatcherKill(
      ctx_, {.AccountID = alice_, .PID = 43, .Username = "u20000_app", .Duration = 61}));
  ASSERT_TRUE(
      Databases().LogWatcherKill(ctx_, {.AccountID = bob_, .PID = 44, .Username = "u20001", .Duration = 7}));

  // Reduces a listing to its query ids. It returns a value, so it has to use EXPECT_TRUE, and a
  // failed listing becomes an empty vector.
  const auto pids = [&](std::optional<int64_t> account, int64_t limit) {
    auto l = Databases().ListWatcherKills(ctx_, account, limit);
    EXPECT_TRUE(l) << l.error().Message();
    std::vector<int64_t> out;
    for (const auto& k : l.value_or(std::vector<WatcherKillEntry>{})) out.push_back(k.PID);
    return out;
  };
  using V = std::vector<int64_t>;
  // The kills were logged as 41, 42, 43, 44, so the newest-first list is reversed, and a limit of
  // 2 keeps 44 and 43.
  EXPECT_EQ(pids(std::nullopt, 100), (V{44, 43, 42, 41}));
  EXPECT_EQ(pids(std::nullopt, 2), (V{44, 43}));
  EXPECT_EQ(pids(alice_, 100), (V{43, 41}));
  EXPECT_EQ(pids(alice_, 1), (V{43}));

  auto all = Databases().ListWatcherKills(ctx_, std::nullopt, 100);
  ASSERT_TRUE(all);
  // An entry without a time is stamped with the current one.
  EXPECT_FALSE((*all)[0].KilledAt.IsZero());
  // Index 3 is the oldest of the four entries and index 2 the one after it, which gives ids 1 and
  // 2.
  auto json = base::json::Marshal(std::vector<WatcherKillEntry>{(*all)[3], (*all)[2]});
  ASSERT_TRUE(json);
  // The second object has no account_id key, yet keeps its empty query_text. The query line needs
  // the j delimiter because SLEEP(400)" contains the sequence that would end a plain raw string.
  EXPECT_EQ(*json,
            base::Format(R"([{"id":1,"account_id":%d,"query_id":41,"mysql_user":"u20000",)"
                         R"j("query_text":"SELECT SLEEP(400)","query_time":301,)j"
                         R"("killed_at":"2024-05-01T10:20:30.25Z"},)"
                         R"({"id":2,"query_id":42,"mysql_user":"stranger","query_text":"","query_time":302,)"
                         R"("killed_at":"%s"}])",
                         alice_, base::FormatRFC3339Nano((*all)[2].KilledAt)));

  // Kill records outlive their account.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, bob_));
  // The stranger's entry was null from the start, and deleting bob nulls his, which makes 2.
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM db_watcher_kills WHERE account_id IS NULL"), "2");
}

}  // namespace
}  // namespace vestrion::store
