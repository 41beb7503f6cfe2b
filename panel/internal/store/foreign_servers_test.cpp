/*
 * Exercises registered source servers through the repository, and uses raw SQL where a state has
 * to be forced or a stored value seen exactly. The fixture's two helpers insert a source and hand
 * back its id, which the tests then read, patch, list or delete. Several expectations rest on the
 * table constraints and on rows being listed in id order, so schema changes can break them as well
 * as code changes. Migrations and accounts come in at the end, to show what counts as active use
 * and what disappears with its parent.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Starts with a zero byte and has another in the middle, so code that treated the value as a C
// string would cut it short and fail the equality checks.
const std::vector<uint8_t> kSealed = {0x00, 0x9a, 0xff, 0x00, 0x41};

class ForeignServersTest : public testing::StoreTest {
 protected:
  // Port 0 leaves the choice to the insert's default. A failed insert is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and the test carries on with
  // id 0.
  int64_t WHM(const std::string& host, int64_t port = 0) {
    auto id = Foreign().CreateWHMServer(ctx_, {.Label = host, .Hostname = host, .Port = port});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // Leaving out the owner registers a source that belongs to no account.
  int64_t DA(const std::string& host, std::optional<int64_t> owner = std::nullopt) {
    auto id = Foreign().CreateDAServer(ctx_, {.Label = host, .Hostname = host, .OwnerAccountID = owner});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
};

TEST_F(ForeignServersTest, EmptyInsertFieldsTakeTheDefaults) {
  const int64_t w = WHM("whm.test");
  auto whm = Foreign().GetWHMServer(ctx_, w);
  ASSERT_TRUE(whm) << whm.error().Message();
  EXPECT_EQ(whm->Server.Port, 2087);
  EXPECT_EQ(whm->Server.User, "root");
  EXPECT_EQ(whm->Server.PreferredTransport, "ssh");
  EXPECT_EQ(whm->Server.SSHPort, 0);  // kept as given
  // The insert does not name last_probed_at, so a source that was not probed reads as the zero
  // time.
  EXPECT_TRUE(whm->Server.LastProbedAt.IsZero());
  EXPECT_FALSE(whm->Server.CreatedAt.IsZero());

  const int64_t d = DA("da.test");
  auto da = Foreign().GetDAServer(ctx_, d);
  ASSERT_TRUE(da) << da.error().Message();
  EXPECT_EQ(da->Server.Port, 2222);
  EXPECT_EQ(da->Server.User, "admin");
  EXPECT_EQ(da->Server.PreferredTransport, "ssh");
  EXPECT_EQ(da->Server.Scope, "admin");
  EXPECT_EQ(da->Server.OwnerAccountID, std::nullopt);

  // Given values are kept.
  auto full = Foreign().CreateDAServer(ctx_, {.Label = "reseller source",
                                              .Hostname = "da2.test",
                                              .Port = 2223,
                                              .User = "res1",
                                              .CredentialEnc = kSealed,
                                              .Creator = "res1",
                                              .SSHUser = "root",
                                              .SSHPort = 22,
                                              .SSHKeyEnc = kSealed,
                                              .SSHPubKeyFP = "SHA256:k",
                                              .TLSFingerprint = "ab:cd",
                                              .SSHHostFP = "SHA256:h",
                                              .PreferredTransport = "da_api",
                                              .Scope = "reseller"});
  ASSERT_TRUE(full) << full.error().Message();
  da = Foreign().GetDAServer(ctx_, *full);
  ASSERT_TRUE(da) << da.error().Message();
  // Bytes and flags are checked apart: the bytes come from the row itself, the flags are derived
  // from them during the scan.
  EXPECT_EQ(da->CredentialEnc, kSealed);
  EXPECT_EQ(da->SSHKeyEnc, kSealed);
  EXPECT_TRUE(da->Server.CredentialSet);
  EXPECT_TRUE(da->Server.SSHKeySet);
  EXPECT_EQ(da->Server.Scope, "reseller");
  EXPECT_EQ(da->Server.PreferredTransport, "da_api");
  EXPECT_EQ(da->Server.Creator, "res1");
  EXPECT_EQ(da->Server.SSHHostFP, "SHA256:h");
  // The answer the handlers write holds no sealed bytes.
  auto json = base::json::Marshal(da->Server);
  ASSERT_TRUE(json);
  // Searches for the bytes as the JSON codec would encode them, because the raw bytes would not
  // show up in JSON text even if a field carried them.
  EXPECT_EQ(json->find(base::json::EncodeBytes(kSealed)), std::string::npos) << *json;

  // The store does not check the transport itself. The table's CHECK constraint refuses "ftp", and
  // the error arrives wrapped instead of as ErrWHMServerExists.
  auto bad =
      Foreign().CreateWHMServer(ctx_, {.Label = "x", .Hostname = "x.test", .PreferredTransport = "ftp"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: insert whm_server: CHECK constraint failed"))
      << bad.error().Message();
}

TEST_F(ForeignServersTest, AHostAndPortRegisterOnce) {
  WHM("src.test");
  // The first source was given port 0 and stored as 2087, so naming 2087 outright collides with
  // it. This shows that the default is applied before uniqueness is judged.
  auto dup = Foreign().CreateWHMServer(ctx_, {.Label = "again", .Hostname = "src.test", .Port = 2087});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrWHMServerExists);
  // The same host on another port is a different source; the helper returns 0 only if the insert
  // failed.
  EXPECT_NE(WHM("src.test", 2088), 0);
  auto listed = Foreign().ListWHMServers(ctx_);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2U);
  // Rows are listed by id, hence in the order they were inserted.
  EXPECT_EQ(listed->front().Server.Port, 2087);
  EXPECT_EQ(listed->back().Server.Port, 2088);

  DA("src.test");  // the other family has its own table
  // Both DirectAdmin inserts omit the port, so both become 2222 and the second is refused.
  auto da_dup = Foreign().CreateDAServer(ctx_, {.Label = "again", .Hostname = "src.test"});
  ASSERT_FALSE(da_dup);
  EXPECT_EQ(da_dup.error(), ErrDAServerExists);
}

TEST_F(ForeignServersTest, EmptyCredentialsReadAsNotSet) {
  const int64_t id = WHM("whm.test");
  struct Case {
    const char* Stored;  // SQL value of whm_token_enc
    bool Want;
  };
  // The zero-length blob X'' needs raw SQL, because the store turns empty bytes into NULL when
  // writing. X'00' is one byte long and so counts as a credential, though the byte is zero.
  for (const Case c : {Case{"NULL", false}, Case{"X''", false}, Case{"X'00'", true}}) {
    Exec(DB(), std::string("UPDATE whm_servers SET whm_token_enc = ") + c.Stored);
    auto row = Foreign().GetWHMServer(ctx_, id);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Server.CredentialSet, c.Want) << c.Stored;
  }
}

TEST_F(ForeignServersTest, PatchesWriteOnlyPresentFields) {
  const int64_t id = WHM("whm.test");
  const int64_t other = WHM("other.test");
  // The old timestamp makes a restamp visible, and the one-byte token gives the later patch
  // something to clear. Without a WHERE clause this touches both rows.
  Exec(DB(), "UPDATE whm_servers SET updated_at = '2024-01-01T00:00:00Z', whm_token_enc = X'01'");

  // Nothing present: no statement at all, whatever the id.
  ASSERT_TRUE(Foreign().UpdateWHMServer(ctx_, id, {}));
  // Id 99 does not exist, yet the empty patch succeeds because it returns before any row is looked
  // for.
  ASSERT_TRUE(Foreign().UpdateWHMServer(ctx_, 99, {}));
  EXPECT_EQ(QueryText(DB(), "SELECT updated_at FROM whm_servers WHERE id = 1"), "2024-01-01T00:00:00Z");
  // A single present field is enough to run the statement, and now the missing row is noticed.
  auto missing = Foreign().UpdateWHMServer(ctx_, 99, {.LastStatus = "ok"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound);

  // A whole second, 2024-05-01 10:20:30 UTC, so the comparison after the round trip does not hang
  // on how fractions are stored.
  const base::Time probed = base::Time::FromUnix(1714558830);
  // The empty vector and the empty SSHUser are present values, so both are written; an absent
  // field such as Hostname must survive unchanged.
  ASSERT_TRUE(Foreign().UpdateWHMServer(ctx_, id,
                                        {.CredentialEnc = std::vector<uint8_t>{},
                                         .SSHUser = "",
                                         .SSHPort = 2222,
                                         .LastProbedAt = probed,
                                         .LastStatus = "ok"}));
  auto row = Foreign().GetWHMServer(ctx_, id);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_FALSE(row->Server.CredentialSet);
  EXPECT_EQ(row->Server.SSHPort, 2222);
  EXPECT_EQ(row->Server.LastProbedAt, probed);
  EXPECT_EQ(row->Server.LastStatus, "ok");
  EXPECT_EQ(row->Server.Hostname, "whm.test");
  EXPECT_NE(QueryText(DB(), "SELECT updated_at FROM whm_servers WHERE id = 1"), "2024-01-01T00:00:00Z");
  // The flag is false for NULL and for X'' alike, so quote() is used to prove that the column
  // really holds NULL.
  EXPECT_EQ(QueryText(DB(), "SELECT quote(whm_token_enc) FROM whm_servers WHERE id = 1"), "NULL");

  // Moving onto another source's address is the wrapped constraint error, not "already registered".
  auto clash = Foreign().UpdateWHMServer(ctx_, other, {.Hostname = "whm.test", .Port = 2087});
  ASSERT_FALSE(clash);
  EXPECT_FALSE(clash.error().Is(ErrWHMServerExists));
  // Compares the complete text, which pins the wrapping prefix and shows that hostname and port
  // together form the unique key.
  EXPECT_EQ(clash.error().Message(),
            "store: update whm_server: UNIQUE constraint failed: whm_servers.hostname, whm_servers.port");

  const int64_t da = DA("da.test");
  ASSERT_TRUE(Foreign().UpdateDAServer(ctx_, da, {.CredentialEnc = kSealed, .Scope = "reseller"}));
  auto da_row = Foreign().GetDAServer(ctx_, da);
  ASSERT_TRUE(da_row) << da_row.error().Message();
  EXPECT_EQ(da_row->CredentialEnc, kSealed);
  EXPECT_EQ(da_row->Server.Scope, "reseller");
  // An unknown scope passes through the patch unexamined and is stopped by the table's CHECK
  // constraint.
  auto scope = Foreign().UpdateDAServer(ctx_, da, {.Scope = "root"});
  ASSERT_FALSE(scope);
  EXPECT_TRUE(scope.error().Message().starts_with("store: update da_server: CHECK constraint failed"));
}

TEST_F(ForeignServersTest, OwnersSeeOnlyTheirOwnSources) {
  const int64_t pkg = MakePackage();
  const int64_t reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller).ID;
  const int64_t other = MakeAccount("res2", pkg, std::nullopt, types::kRoleReseller).ID;
  // A source from before owners existed: NULL owner and the scope's default.
  Exec(DB(),
       "INSERT INTO da_servers (label, hostname, created_at, updated_at) VALUES ('legacy', 'old.test', "
       "'2023-01-01 00:00:00', '2023-01-01 00:00:00')");
  const int64_t mine = DA("mine.test", reseller);
  DA("theirs.test", other);

  auto owned = Foreign().ListDAServersForOwner(ctx_, reseller);
  ASSERT_TRUE(owned) << owned.error().Message();
  // Neither the other reseller's source nor the one with a NULL owner may appear.
  ASSERT_EQ(owned->size(), 1U);
  EXPECT_EQ(owned->front().Server.ID, mine);
  EXPECT_EQ(owned->front().Server.OwnerAccountID, reseller);
  auto all = Foreign().ListDAServers(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3U);
  // The legacy row was inserted first and so leads the list. Its INSERT did not name da_scope, so
  // "admin" here comes from the column default and not from the store.
  EXPECT_EQ(all->front().Server.Scope, "admin");
  EXPECT_EQ(all->front().Server.OwnerAccountID, std::nullopt);
  // 1672531200 is 2023-01-01 00:00:00 UTC: the stored form with a space and no zone is read as
  // UTC.
  EXPECT_EQ(all->front().Server.CreatedAt, base::Time::FromUnix(1672531200));
  // A time text that does not parse fails the read of that row.
  Exec(DB(), "UPDATE da_servers SET updated_at = 't' WHERE label = 'legacy'");
  auto legacy = Foreign().GetDAServer(ctx_, all->front().Server.ID);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Message(), "store: parse time \"t\"");
}

TEST_F(ForeignServersTest, DeletionAndActiveMigrations) {
  const int64_t pkg = MakePackage();
  const int64_t reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller).ID;
  const int64_t admin = MakeAccount("admin", pkg, std::nullopt, types::kRoleAdmin).ID;
  const int64_t whm = WHM("whm.test");
  const int64_t da = DA("da.test", reseller);
  // Used in both runs below, so that each has an item row whose removal can be checked at the end.
  const MigrationItemInsert item{
      .SourceUser = "bob", .TargetUsername = "bob", .TargetPasswordEnc = kSealed, .TargetPackageID = pkg};
  auto whm_run = Foreign().CreateWHMMigration(ctx_, {.ServerID = whm, .InitiatedBy = admin, .Items = {item}});
  auto da_run = Foreign().CreateDAMigration(
      ctx_, {.ServerID = da, .InitiatedBy = admin, .OwnerAccountID = reseller, .Items = {item}});
  // Has to stop the test here, because the loop below dereferences both results for their ids.
  ASSERT_TRUE(whm_run && da_run);

  struct Case {
    std::string State;
    bool Want;
  };
  for (const Case& c : {Case{"queued", true}, Case{"running", true}, Case{"paused", true},
                        Case{"done", false}, Case{"failed", false}, Case{"cancelled", false}}) {
    ASSERT_TRUE(Foreign().SetWHMMigrationState(ctx_, whm_run->ID, types::MigrationState(c.State)));
    ASSERT_TRUE(Foreign().SetDAMigrationState(ctx_, da_run->ID, types::MigrationState(c.State)));
    // The fallback is the opposite of what is wanted, so an error fails the comparison in either
    // case: where true is expected, a failed call yields false.
    EXPECT_EQ(Foreign().WHMServerHasActiveMigrations(ctx_, whm).value_or(!c.Want), c.Want) << c.State;
    EXPECT_EQ(Foreign().DAServerHasActiveMigrations(ctx_, da).value_or(!c.Want), c.Want) << c.State;
  }
  EXPECT_FALSE(Foreign().WHMServerHasActiveMigrations(ctx_, 99).value_or(true));

  ASSERT_TRUE(Foreign().DeleteWHMServer(ctx_, whm));
  EXPECT_EQ(Foreign().DeleteWHMServer(ctx_, whm).error(), ErrNotFound);
  // Counts cannot be negative, so a sum of 0 means that both tables are empty: the run and its
  // item went with the server.
  EXPECT_EQ(Count("whm_migrations") + Count("whm_migration_items"), 0);
  // Deleting the owning account deletes its source and, through it, the runs.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, reseller));
  EXPECT_EQ(Count("da_servers") + Count("da_migrations") + Count("da_migration_items"), 0);
  // The source is already gone with its owner, so deleting it directly finds no row.
  EXPECT_EQ(Foreign().DeleteDAServer(ctx_, da).error(), ErrNotFound);
  EXPECT_TRUE(Foreign().GetDAServer(ctx_, da).error().Is(ErrNotFound));
}

}  // namespace
}  // namespace vestrion::store
