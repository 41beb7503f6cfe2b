// MariaDB users, databases and grants, and MongoDB databases, as the panel made them.
#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

std::string SelectUsers(std::string_view where) {
  return std::string(
             "SELECT id, account_id, username, suffix, state, max_user_connections, max_queries_per_hour, "
             "created_at, updated_at FROM mariadb_users ")
      .append(where);
}

std::string SelectDatabases(std::string_view where) {
  return std::string(
             "SELECT id, account_id, name, short_name, state, created_at, updated_at FROM mariadb_databases ")
      .append(where);
}

std::string SelectMongo(std::string_view where) {
  return std::string(
             "SELECT id, account_id, username, db_name, state, created_at, updated_at FROM "
             "mongodb_databases ")
      .append(where);
}

// ReadTimes fills the two time columns that end every row of these tables but the grants.
template <typename R>
base::Result<R> ReadTimes(const sqlite::Stmt& row, int first, R rec) {
  auto created = row.Time(first);
  if (!created) return created.error();
  rec.CreatedAt = *created;
  auto updated = row.Time(first + 1);
  if (!updated) return updated.error();
  rec.UpdatedAt = *updated;
  return rec;
}

base::Result<MariaDBUser> ScanUser(const sqlite::Stmt& row) {
  return ReadTimes(row, 7,
                   MariaDBUser{.ID = row.Int64(0),
                               .AccountID = row.Int64(1),
                               .Username = row.Text(2),
                               .Suffix = row.Text(3),
                               .State = row.Text(4),
                               .MaxConn = row.Int64(5),
                               .MaxQPH = row.Int64(6)});
}

base::Result<MariaDBDatabase> ScanDatabase(const sqlite::Stmt& row) {
  return ReadTimes(row, 5,
                   MariaDBDatabase{.ID = row.Int64(0),
                                   .AccountID = row.Int64(1),
                                   .Name = row.Text(2),
                                   .ShortName = row.Text(3),
                                   .State = row.Text(4)});
}

base::Result<MongoDatabase> ScanMongo(const sqlite::Stmt& row) {
  return ReadTimes(row, 5,
                   MongoDatabase{.ID = row.Int64(0),
                                 .AccountID = row.Int64(1),
                                 .Username = row.Text(2),
                                 .DBName = row.Text(3),
                                 .State = row.Text(4)});
}

base::Result<MariaDBGrant> ScanGrant(const sqlite::Stmt& row) {
  MariaDBGrant g{
      .ID = row.Int64(0), .DatabaseID = row.Int64(1), .DBUserID = row.Int64(2), .Privileges = row.Text(3)};
  auto created = row.Time(4);
  if (!created) return created.error();
  g.CreatedAt = *created;
  return g;
}

base::Result<MariaDBGrantDetail> ScanGrantDetail(const sqlite::Stmt& row) {
  auto grant = ScanGrant(row);
  if (!grant) return grant.error();
  MariaDBGrantDetail d;
  static_cast<MariaDBGrant&>(d) = std::move(*grant);
  d.Username = row.Text(5);
  d.DatabaseName = row.Text(6);
  return d;
}

base::Result<int64_t> ScanInt(const sqlite::Stmt& row) {
  return row.Int64(0);
}

// Insert runs an insert and returns the new id, wrapping a failure with what.
template <typename... A>
base::Result<int64_t> InsertRow(sqlite::Database& db, const base::Context& ctx, std::string_view what,
                                std::string_view sql, const A&... args) {
  auto id = db.Insert(ctx, sql, args...);
  if (!id) return base::Wrap(id.error(), "store: %s", what);
  return id;
}

template <typename F, typename... A>
auto ListRows(sqlite::Database& db, const base::Context& ctx, std::string_view what, F scan,
              std::string_view sql, const A&... args) -> base::Result<std::vector<sqlite::ScanResult<F>>> {
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return base::Wrap(rows.error(), "store: %s", what);
  return rows->All(scan);
}

}  // namespace

// --- MariaDB users

base::Result<int64_t> Store::CreateMariaDBUserSuffixed(const base::Context& ctx, const NewMariaDBUser& user) {
  const std::string now = NowText();
  return InsertRow(
      *db_, ctx, "create mariadb user",
      "INSERT INTO mariadb_users (account_id, username, suffix, max_user_connections, "
      "max_queries_per_hour, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'provisioning', ?, ?)",
      user.AccountID, user.Username, user.Suffix, user.MaxConn, user.MaxQPH, now, now);
}

base::Result<MariaDBUser> Store::GetMariaDBUser(const base::Context& ctx, int64_t account_id) {
  // Should an account ever hold two primary users, the older one is its primary.
  return db_->QueryRow(ctx, ScanUser, SelectUsers("WHERE account_id = ? AND suffix = '' ORDER BY id LIMIT 1"),
                       account_id);
}

base::Result<MariaDBUser> Store::GetMariaDBUserByID(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanUser, SelectUsers("WHERE id = ?"), id);
}

base::Result<MariaDBUser> Store::GetMariaDBUserByUsername(const base::Context& ctx,
                                                          std::string_view username) {
  return db_->QueryRow(ctx, ScanUser, SelectUsers("WHERE username = ?"), username);
}

base::Result<std::vector<MariaDBUser>> Store::ListMariaDBUsers(const base::Context& ctx, int64_t account_id) {
  return ListRows(*db_, ctx, "list mariadb users", ScanUser,
                  SelectUsers("WHERE account_id = ? ORDER BY suffix != '', id"), account_id);
}

base::Result<void> Store::SetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id,
                                                    std::string_view sealed) {
  auto n = db_->Exec(ctx, "UPDATE mariadb_users SET password_enc = ?, updated_at = ? WHERE id = ?", sealed,
                     NowText(), id);
  if (!n) return base::Wrap(n.error(), "store: set mariadb user password_enc");
  return {};
}

base::Result<std::string> Store::GetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT password_enc FROM mariadb_users WHERE id = ?", id);
}

base::Result<void> Store::SetMariaDBUserState(const base::Context& ctx, int64_t id, std::string_view state) {
  return ExecOne(*db_, ctx, "set mariadb user state",
                 "UPDATE mariadb_users SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> Store::DeleteMariaDBUser(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mariadb user", "DELETE FROM mariadb_users WHERE id = ?", id);
}

// --- MariaDB databases

base::Result<int64_t> Store::CreateMariaDBDatabase(const base::Context& ctx, int64_t account_id,
                                                   std::string_view name, std::string_view short_name) {
  const std::string now = NowText();
  return InsertRow(
      *db_, ctx, "create mariadb database",
      "INSERT INTO mariadb_databases (account_id, name, short_name, state, created_at, updated_at) "
      "VALUES (?, ?, ?, 'provisioning', ?, ?)",
      account_id, name, short_name, now, now);
}

base::Result<std::vector<MariaDBDatabase>> Store::ListMariaDBDatabases(const base::Context& ctx,
                                                                       int64_t account_id) {
  return ListRows(*db_, ctx, "list mariadb databases", ScanDatabase,
                  SelectDatabases("WHERE account_id = ? ORDER BY id"), account_id);
}

base::Result<std::vector<MariaDBDatabase>> Store::ListAllMariaDBDatabases(const base::Context& ctx) {
  return ListRows(*db_, ctx, "list all mariadb databases", ScanDatabase, SelectDatabases("ORDER BY id"));
}

base::Result<MariaDBDatabase> Store::GetMariaDBDatabase(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanDatabase, SelectDatabases("WHERE id = ?"), id);
}

base::Result<MariaDBDatabase> Store::GetMariaDBDatabaseByName(const base::Context& ctx, int64_t account_id,
                                                              std::string_view name) {
  return db_->QueryRow(ctx, ScanDatabase, SelectDatabases("WHERE account_id = ? AND name = ?"), account_id,
                       name);
}

base::Result<void> Store::SetMariaDBDatabaseState(const base::Context& ctx, int64_t id,
                                                  std::string_view state) {
  return ExecOne(*db_, ctx, "set mariadb database state",
                 "UPDATE mariadb_databases SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> Store::DeleteMariaDBDatabase(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mariadb database", "DELETE FROM mariadb_databases WHERE id = ?", id);
}

base::Result<int64_t> Store::CountMariaDBDatabases(const base::Context& ctx, int64_t account_id) {
  auto n =
      db_->QueryRow(ctx, ScanInt, "SELECT COUNT(*) FROM mariadb_databases WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count mariadb databases");
  return n;
}

// --- Grants

base::Result<int64_t> Store::UpsertMariaDBGrant(const base::Context& ctx, int64_t database_id,
                                                int64_t user_id, std::string_view privileges) {
  auto n =
      db_->Exec(ctx,
                "INSERT INTO mariadb_db_grants (database_id, db_user_id, privileges, created_at) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(database_id, db_user_id) DO UPDATE SET "
                "privileges = excluded.privileges",
                database_id, user_id, privileges.empty() ? std::string_view("ALL") : privileges, NowText());
  if (!n) return base::Wrap(n.error(), "store: upsert mariadb grant");
  auto id =
      db_->QueryRow(ctx, ScanInt, "SELECT id FROM mariadb_db_grants WHERE database_id = ? AND db_user_id = ?",
                    database_id, user_id);
  if (!id) return base::Wrap(id.error(), "store: upsert mariadb grant");
  return id;
}

base::Result<void> Store::DeleteMariaDBGrant(const base::Context& ctx, int64_t database_id, int64_t user_id) {
  auto n = db_->Exec(ctx, "DELETE FROM mariadb_db_grants WHERE database_id = ? AND db_user_id = ?",
                     database_id, user_id);
  if (!n) return base::Wrap(n.error(), "store: delete mariadb grant");
  return {};
}

base::Result<std::vector<MariaDBGrantDetail>> Store::ListGrantsForDatabase(const base::Context& ctx,
                                                                           int64_t database_id) {
  return ListRows(
      *db_, ctx, "list grants for database", ScanGrantDetail,
      "SELECT g.id, g.database_id, g.db_user_id, g.privileges, g.created_at, u.username, d.name "
      "FROM mariadb_db_grants g JOIN mariadb_users u ON u.id = g.db_user_id "
      "JOIN mariadb_databases d ON d.id = g.database_id WHERE g.database_id = ? ORDER BY u.username",
      database_id);
}

base::Result<MariaDBGrant> Store::GetMariaDBGrant(const base::Context& ctx, int64_t database_id,
                                                  int64_t user_id) {
  return db_->QueryRow(ctx, ScanGrant,
                       "SELECT id, database_id, db_user_id, privileges, created_at FROM mariadb_db_grants "
                       "WHERE database_id = ? AND db_user_id = ?",
                       database_id, user_id);
}

// --- MongoDB

base::Result<int64_t> Store::CreateMongoDatabase(const base::Context& ctx, int64_t account_id,
                                                 std::string_view username, std::string_view db_name) {
  const std::string now = NowText();
  return InsertRow(
      *db_, ctx, "create mongo database",
      "INSERT INTO mongodb_databases (account_id, username, db_name, state, created_at, updated_at) "
      "VALUES (?, ?, ?, 'provisioning', ?, ?)",
      account_id, username, db_name, now, now);
}

base::Result<MongoDatabase> Store::GetMongoDatabase(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ScanMongo, SelectMongo("WHERE account_id = ?"), account_id);
}

base::Result<void> Store::SetMongoDatabaseState(const base::Context& ctx, int64_t id,
                                                std::string_view state) {
  return ExecOne(*db_, ctx, "set mongo database state",
                 "UPDATE mongodb_databases SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> Store::DeleteMongoDatabase(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mongo database", "DELETE FROM mongodb_databases WHERE id = ?", id);
}

}  // namespace vestrion::store
