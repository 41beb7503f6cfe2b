/*
 * Runs the MariaDB and MongoDB calls of DatabaseRepo against a real SQLite schema, so the unique,
 * check and foreign key rules are tested along with the queries. The fixture gives each test two
 * accounts, and the tests make their rows through the repo itself. Raw SQL serves only to fix
 * timestamps or to plant one that can't be parsed. Results are read back through getters, lists,
 * JSON text and row counts. Row ids are taken from the inserts and formatted into the expected
 * JSON, so no test relies on a particular id.
 */
#include "panel/internal/store/databases.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Two accounts are needed because several rules differ in scope: lists and lookups by name stop at
// one account, while login names and database names are unique across all accounts.
class DatabasesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, then the package, since both accounts are made with its id.
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
  }

  // Creates a user with fixed limits, 10 connections and 500 queries per hour, which
  // UsersPrimaryFirst and UserJSON expect to find again. ASSERT macros return without a value and
  // can't stand in a function that returns one, so a failure is recorded with EXPECT, 0 is
  // returned and the test goes on.
  int64_t User(int64_t account, const std::string& username, const std::string& suffix) {
    auto id = Databases().CreateMariaDBUserSuffixed(
        ctx_, {.AccountID = account, .Username = username, .Suffix = suffix, .MaxConn = 10, .MaxQPH = 500});
    // The streamed part is evaluated only when the expectation fails, so error() isn't called on a
    // good result.
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Full name and short name are both given by the test; nothing here derives one from the other.
  // Failures are handled as in User.
  int64_t Database(int64_t account, const std::string& name, const std::string& short_name) {
    auto id = Databases().CreateMariaDBDatabase(ctx_, account, name, short_name);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

// The primary user is created second, so ordering by id alone would give named, primary, other and
// fail the test. Bob's user must stay out of alice's list.
TEST_F(DatabasesTest, UsersPrimaryFirst) {
  const int64_t named = User(alice_, "u20000_app", "app");  // older than the primary user
  const int64_t primary = User(alice_, "u20000", "");
  const int64_t other = User(alice_, "u20000_blog", "blog");
  User(bob_, "u20001_x", "x");

  auto users = Databases().ListMariaDBUsers(ctx_, alice_);
  ASSERT_TRUE(users) << users.error().Message();
  std::vector<int64_t> order;
  for (const auto& u : *users) order.push_back(u.ID);
  EXPECT_EQ(order, (std::vector<int64_t>{primary, named, other}));

  auto p = Databases().GetMariaDBUser(ctx_, alice_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, primary);
  EXPECT_EQ(p->Username, "u20000");
  EXPECT_EQ(p->Suffix, "");
  EXPECT_EQ(p->State, "provisioning");
  EXPECT_EQ(p->MaxConn, 10);
  EXPECT_EQ(p->MaxQPH, 500);
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
  // A failed lookup falls back to a default record, whose ID of 0 can't equal the stored user, so
  // an error shows up as a mismatch.
  EXPECT_EQ(Databases().GetMariaDBUserByID(ctx_, primary).value_or(MariaDBUser{}), *p);
  EXPECT_EQ(Databases().GetMariaDBUserByUsername(ctx_, "u20000").value_or(MariaDBUser{}), *p);
  // Only named users: no primary.
  EXPECT_EQ(Databases().GetMariaDBUser(ctx_, bob_).error(), ErrNotFound);
  EXPECT_EQ(Databases().GetMariaDBUserByUsername(ctx_, "nobody").error(), ErrNotFound);

  // The name belongs to alice and the request comes from bob: the constraint covers the login name
  // alone, not the pair of account and name.
  auto dup = Databases().CreateMariaDBUserSuffixed(
      ctx_, {.AccountID = bob_, .Username = "u20000_app", .Suffix = "app"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "store: create mariadb user: UNIQUE constraint failed: mariadb_users.username");
}

TEST_F(DatabasesTest, UserStateAndSealedPassword) {
  const int64_t id = User(alice_, "u20000", "");
  // A user without a password reads as the empty text and not as an error; the fallback "error"
  // keeps the two apart.
  EXPECT_EQ(Databases().GetMariaDBUserPasswordEnc(ctx_, id).value_or("error"), "");
  ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, id, "c2VhbGVk"));
  EXPECT_EQ(Databases().GetMariaDBUserPasswordEnc(ctx_, id).value_or("error"), "c2VhbGVk");
  ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, 999, "x"));  // no row: not checked
  // The write above reported success but made no row, so reading the same id still finds nothing.
  EXPECT_EQ(Databases().GetMariaDBUserPasswordEnc(ctx_, 999).error(), ErrNotFound);
  // The sealed text appears in no record.
  auto json = base::json::Marshal(Databases().GetMariaDBUserByID(ctx_, id).value_or(MariaDBUser{}));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("c2VhbGVk"), std::string::npos);

  ASSERT_TRUE(Databases().SetMariaDBUserState(ctx_, id, "active"));
  EXPECT_EQ(Databases().GetMariaDBUserByID(ctx_, id).value_or(MariaDBUser{}).State, "active");
  // The allowed states are enforced by the table's CHECK constraint. Only the start of the message
  // is compared, because SQLite appends the constraint's own name or text.
  auto bad = Databases().SetMariaDBUserState(ctx_, id, "gone");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: set mariadb user state: CHECK constraint failed"));
  // Unlike the password write, a state change on an absent row is an error.
  EXPECT_EQ(Databases().SetMariaDBUserState(ctx_, 999, "active").error(), ErrNotFound);
}

// The rows alternate between accounts: alice, bob, alice. The full list must therefore be a1, b1,
// a2; grouping by account would give a1, a2, b1.
TEST_F(DatabasesTest, DatabasesByAccountAndName) {
  const int64_t a1 = Database(alice_, "u20000_shop", "shop");
  const int64_t b1 = Database(bob_, "u20001_blog", "blog");
  const int64_t a2 = Database(alice_, "u20000_wp_0123456789ab", "wp_0123456789ab");
  ASSERT_TRUE(Databases().SetMariaDBDatabaseState(ctx_, a2, "deleting"));
  ASSERT_TRUE(Databases().SetMariaDBDatabaseState(ctx_, b1, "failed"));

  // Turns a list result into its ids. A failed list is recorded here and yields no ids, so the
  // comparison at the call fails as well.
  const auto ids = [](const base::Result<std::vector<MariaDBDatabase>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> out;
    for (const auto& d : list.value_or(std::vector<MariaDBDatabase>{})) out.push_back(d.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(ids(Databases().ListMariaDBDatabases(ctx_, alice_)), (V{a1, a2}));
  EXPECT_EQ(ids(Databases().ListAllMariaDBDatabases(ctx_)), (V{a1, b1, a2}));
  // The fallback -1 can't be a real count, so a failed query never passes for a number.
  EXPECT_EQ(Databases().CountMariaDBDatabases(ctx_, alice_).value_or(-1), 2);  // 'deleting' counts
  EXPECT_EQ(Databases().CountMariaDBDatabases(ctx_, bob_).value_or(-1), 1);    // 'failed' counts

  auto d = Databases().GetMariaDBDatabaseByName(ctx_, alice_, "u20000_shop");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, a1);
  EXPECT_EQ(d->ShortName, "shop");
  EXPECT_EQ(d->State, "provisioning");
  EXPECT_EQ(Databases().GetMariaDBDatabase(ctx_, a1).value_or(MariaDBDatabase{}), *d);
  // The database exists but is bob's, so a lookup within alice's account doesn't see it.
  EXPECT_EQ(Databases().GetMariaDBDatabaseByName(ctx_, alice_, "u20001_blog").error(), ErrNotFound);

  auto dup = Databases().CreateMariaDBDatabase(ctx_, bob_, "u20000_shop", "shop");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "store: create mariadb database: UNIQUE constraint failed: mariadb_databases.name");
  EXPECT_EQ(Databases().SetMariaDBDatabaseState(ctx_, 999, "active").error(), ErrNotFound);
  EXPECT_EQ(Databases().DeleteMariaDBDatabase(ctx_, 999).error(), ErrNotFound);
}

// Zed is created before amy, which makes the order by user name the reverse of the order by id.
TEST_F(DatabasesTest, GrantsUpsertListAndCascade) {
  const int64_t zed = User(alice_, "u20000_zed", "zed");
  const int64_t amy = User(alice_, "u20000_amy", "amy");
  const int64_t db1 = Database(alice_, "u20000_shop", "shop");
  const int64_t db2 = Database(alice_, "u20000_blog", "blog");

  auto g = Databases().UpsertMariaDBGrant(ctx_, db1, zed, "");
  ASSERT_TRUE(g) << g.error().Message();
  auto stored = Databases().GetMariaDBGrant(ctx_, db1, zed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Privileges, "ALL");
  // Moves the creation time into the past, so that an upsert that replaced the row or renewed its
  // timestamp would be noticed.
  Exec(DB(), "UPDATE mariadb_db_grants SET created_at = '2024-05-01T10:20:30Z'");
  auto again = Databases().UpsertMariaDBGrant(ctx_, db1, zed, "SELECT");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *g);
  stored = Databases().GetMariaDBGrant(ctx_, db1, zed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Privileges, "SELECT");
  // 1714558830 is 2024-05-01T10:20:30Z, the time set above: the second upsert changed the
  // privileges and kept both the id and the creation time.
  EXPECT_EQ(stored->CreatedAt, base::Time::FromUnix(1714558830));

  ASSERT_TRUE(Databases().UpsertMariaDBGrant(ctx_, db1, amy, "SELECT,INSERT"));
  ASSERT_TRUE(Databases().UpsertMariaDBGrant(ctx_, db2, amy, "ALL"));
  auto grants = Databases().ListGrantsForDatabase(ctx_, db1);
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_EQ(grants->size(), 2U);
  EXPECT_EQ((*grants)[0].Username, "u20000_amy");
  EXPECT_EQ((*grants)[0].DatabaseName, "u20000_shop");
  EXPECT_EQ((*grants)[0].Privileges, "SELECT,INSERT");
  EXPECT_EQ((*grants)[1].Username, "u20000_zed");

  // The detail's own fields stand beside the grant's at the top level.
  auto json = base::json::Marshal((*grants)[1]);
  ASSERT_TRUE(json);
  // The text is compared whole, so the field order counts as well: the grant's five fields, then
  // the two names.
  EXPECT_EQ(*json, base::Format(R"({"id":%d,"database_id":%d,"db_user_id":%d,"privileges":"SELECT",)"
                                R"("created_at":"2024-05-01T10:20:30Z","username":"u20000_zed",)"
                                R"("database_name":"u20000_shop"})",
                                *g, db1, zed));

  ASSERT_TRUE(Databases().DeleteMariaDBGrant(ctx_, db1, zed));
  ASSERT_TRUE(Databases().DeleteMariaDBGrant(ctx_, db1, zed));  // absent: no error
  EXPECT_EQ(Databases().GetMariaDBGrant(ctx_, db1, zed).error(), ErrNotFound);
  ASSERT_TRUE(Databases().DeleteMariaDBDatabase(ctx_, db1));  // takes amy's grant on it
  // Two grants were left, amy's on db1 and amy's on db2; only the second outlives db1.
  EXPECT_EQ(Count("mariadb_db_grants"), 1);
  ASSERT_TRUE(Databases().DeleteMariaDBUser(ctx_, amy));  // takes the grant on db2
  EXPECT_EQ(Count("mariadb_db_grants"), 0);
  EXPECT_EQ(Databases().DeleteMariaDBUser(ctx_, amy).error(), ErrNotFound);

  // Zed still exists, so the foreign key that fails is the one to the database.
  auto orphan = Databases().UpsertMariaDBGrant(ctx_, 999, zed, "ALL");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: upsert mariadb grant: FOREIGN KEY constraint failed");
}

TEST_F(DatabasesTest, MongoOnePerAccount) {
  auto id = Databases().CreateMongoDatabase(ctx_, alice_, "u20000", "u20000");
  ASSERT_TRUE(id) << id.error().Message();
  auto m = Databases().GetMongoDatabase(ctx_, alice_);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, *id);
  EXPECT_EQ(m->Username, "u20000");
  EXPECT_EQ(m->DBName, "u20000");
  EXPECT_EQ(m->State, "provisioning");
  EXPECT_EQ(Databases().GetMongoDatabase(ctx_, bob_).error(), ErrNotFound);

  // Both names differ from the first row's, so only the limit of one row per account can refuse
  // this insert.
  auto second = Databases().CreateMongoDatabase(ctx_, alice_, "u20000b", "u20000b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "store: create mongo database: UNIQUE constraint failed: mongodb_databases.account_id");
  ASSERT_TRUE(Databases().SetMongoDatabaseState(ctx_, *id, "active"));
  EXPECT_EQ(Databases().SetMongoDatabaseState(ctx_, 999, "active").error(), ErrNotFound);

  // The two times lie one second apart, so swapped fields would show in the JSON.
  Exec(DB(),
       "UPDATE mongodb_databases SET created_at = '2024-05-01T10:20:30Z', updated_at = "
       "'2024-05-01T10:20:31Z'");
  auto json = base::json::Marshal(Databases().GetMongoDatabase(ctx_, alice_).value_or(MongoDatabase{}));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, base::Format(R"({"id":%d,"account_id":%d,"username":"u20000","db_name":"u20000",)"
                                R"("state":"active","created_at":"2024-05-01T10:20:30Z",)"
                                R"("updated_at":"2024-05-01T10:20:31Z"})",
                                *id, alice_));
  ASSERT_TRUE(Databases().DeleteMongoDatabase(ctx_, *id));
  EXPECT_EQ(Databases().DeleteMongoDatabase(ctx_, *id).error(), ErrNotFound);
}

// Alice has a row in each of the four tables and bob has one user. The single user left at the end
// shows that the deletion cascades, and that it stops at alice's rows.
TEST_F(DatabasesTest, AccountDeletionTakesEverything) {
  const int64_t u = User(alice_, "u20000", "");
  const int64_t d = Database(alice_, "u20000_shop", "shop");
  ASSERT_TRUE(Databases().UpsertMariaDBGrant(ctx_, d, u, ""));
  ASSERT_TRUE(Databases().CreateMongoDatabase(ctx_, alice_, "u20000", "u20000"));
  User(bob_, "u20001", "");
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, alice_));
  EXPECT_EQ(Count("mariadb_users"), 1);
  EXPECT_EQ(Count("mariadb_databases"), 0);
  EXPECT_EQ(Count("mariadb_db_grants"), 0);
  EXPECT_EQ(Count("mongodb_databases"), 0);
}

TEST_F(DatabasesTest, UserJSON) {
  const int64_t id = User(alice_, "u20000_app", "app");
  Exec(DB(),
       "UPDATE mariadb_users SET created_at = '2024-05-01T10:20:30Z', updated_at = '2024-05-01T10:20:30Z'");
  auto json =
      base::json::Marshal(Databases().ListMariaDBUsers(ctx_, alice_).value_or(std::vector<MariaDBUser>{}));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            base::Format(R"([{"id":%d,"account_id":%d,"username":"u20000_app","suffix":"app",)"
                         R"("state":"provisioning","max_user_connections":10,"max_queries_per_hour":500,)"
                         R"("created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z"}])",
                         id, alice_));
  // A time that can't be parsed fails the whole list; the row is neither skipped nor given a
  // default time.
  Exec(DB(), "UPDATE mariadb_users SET created_at = 'x'");
  EXPECT_EQ(Databases().ListMariaDBUsers(ctx_, alice_).error().Message(), "store: parse time \"x\"");
}

}  // namespace
}  // namespace vestrion::store
