// MariaDB users, databases and grants, and MongoDB databases, as the panel made them.
#include "panel/internal/store/databases.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// The stored password is not in this map, so reading a user never brings it along;
// GetMariaDBUserPasswordEnc fetches it on its own. The lambda only gives the short alias a scope.
// Times are read strictly, so a time text that does not parse fails the whole row.
constexpr auto kUserColumns = [] {
  using U = MariaDBUser;
  return ColumnsOf<U>(Col("id", &U::ID), Col("account_id", &U::AccountID), Col("username", &U::Username),
                      Col("suffix", &U::Suffix), Col("state", &U::State),
                      Col("max_user_connections", &U::MaxConn), Col("max_queries_per_hour", &U::MaxQPH),
                      Col("created_at", &U::CreatedAt), Col("updated_at", &U::UpdatedAt));
}();
// Serves the reads through the repository and the one on a caller's connection alike, so a column
// added here reaches them all.
constexpr auto kDatabaseColumns = [] {
  using D = MariaDBDatabase;
  return ColumnsOf<D>(Col("id", &D::ID), Col("account_id", &D::AccountID), Col("name", &D::Name),
                      Col("short_name", &D::ShortName), Col("state", &D::State),
                      Col("created_at", &D::CreatedAt), Col("updated_at", &D::UpdatedAt));
}();
// One row holds both the user name and the database name, so MongoDB needs no separate user and
// grant records as MariaDB does.
constexpr auto kMongoColumns = [] {
  using M = MongoDatabase;
  return ColumnsOf<M>(Col("id", &M::ID), Col("account_id", &M::AccountID), Col("username", &M::Username),
                      Col("db_name", &M::DBName), Col("state", &M::State), Col("created_at", &M::CreatedAt),
                      Col("updated_at", &M::UpdatedAt));
}();
// The names carry no table prefix, so this map fits a select from the grants table alone.
constexpr auto kGrantColumns = [] {
  using G = MariaDBGrant;
  return ColumnsOf<G>(Col("id", &G::ID), Col("database_id", &G::DatabaseID), Col("db_user_id", &G::DBUserID),
                      Col("privileges", &G::Privileges), Col("created_at", &G::CreatedAt));
}();
// A grant read with its user's and database's names, through the joins of ListGrantsForDatabase.
constexpr auto kGrantDetailColumns = [] {
  using G = MariaDBGrantDetail;
  // The prefixes are the aliases that the query gives its tables. They are needed because all
  // three tables have an id column, and a bare "id" would be ambiguous in the join.
  return ColumnsOf<G>(Col("g.id", &G::ID), Col("g.database_id", &G::DatabaseID),
                      Col("g.db_user_id", &G::DBUserID), Col("g.privileges", &G::Privileges),
                      Col("g.created_at", &G::CreatedAt), Col("u.username", &G::Username),
                      Col("d.name", &G::DatabaseName));
}();

// The clause is pasted into the SQL as it stands, so it must be fixed text with a ? for each
// value; the values themselves are bound by the caller.
std::string SelectUsers(std::string_view where) {
  return "SELECT " + kUserColumns.Select() + " FROM mariadb_users " + std::string(where);
}

// The clause may also be just an ORDER BY, as in ListAllMariaDBDatabases, which reads the whole
// table.
std::string SelectDatabases(std::string_view where) {
  return "SELECT " + kDatabaseColumns.Select() + " FROM mariadb_databases " + std::string(where);
}

std::string SelectMongo(std::string_view where) {
  return "SELECT " + kMongoColumns.Select() + " FROM mongodb_databases " + std::string(where);
}

// Row reader for queries whose single column is a number, such as a count or an id.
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

// The element type of the result follows from what scan returns, so a column map gives a vector of
// its record. A query that fails to start is wrapped with what; an error while reading the rows is
// passed on as it is.
template <typename F, typename... A>
auto ListRows(sqlite::Database& db, const base::Context& ctx, std::string_view what, F scan,
              std::string_view sql, const A&... args) -> base::Result<std::vector<sqlite::ScanResult<F>>> {
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return base::Wrap(rows.error(), "store: %s", what);
  return rows->All(scan);
}

}  // namespace

// --- MariaDB users

namespace {

// Shared by the repository method and by InsertMariaDBUser, which must bind the same seven values
// in this order. The state is a literal between the fifth and the sixth placeholder, so every new
// row starts as provisioning and takes no state from the caller.
constexpr std::string_view kInsertUser =
    "INSERT INTO mariadb_users (account_id, username, suffix, max_user_connections, "
    "max_queries_per_hour, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'provisioning', ?, ?)";
// Takes five values: account, name, short name and the two times.
constexpr std::string_view kInsertDatabase =
    "INSERT INTO mariadb_databases (account_id, name, short_name, state, created_at, updated_at) "
    "VALUES (?, ?, ?, 'provisioning', ?, ?)";
// Takes five values as well; the user name comes before the database name, and both are plain
// text, so swapping them would go unnoticed by the compiler.
constexpr std::string_view kInsertMongo =
    "INSERT INTO mongodb_databases (account_id, username, db_name, state, created_at, updated_at) "
    "VALUES (?, ?, ?, 'provisioning', ?, ?)";

// The counterpart of InsertRow for a connection the caller already holds. The insert therefore
// belongs to whatever transaction is open there, and is undone with it if the caller rolls back.
template <typename... A>
base::Result<int64_t> InsertOn(sqlite::Conn& conn, std::string_view what, std::string_view sql,
                               const A&... args) {
  auto id = conn.Insert(sql, args...);
  if (!id) return base::Wrap(id.error(), "store: %s", what);
  return id;
}

}  // namespace

base::Result<int64_t> DatabaseRepo::CreateMariaDBUserSuffixed(const base::Context& ctx,
                                                              const NewMariaDBUser& user) {
  // The clock is read once, so that created_at and updated_at of a new row are equal.
  const std::string now = NowText();
  return InsertRow(*db_, ctx, "create mariadb user", kInsertUser, user.AccountID, user.Username, user.Suffix,
                   user.MaxConn, user.MaxQPH, now, now);
}

// Does the same insert on the caller's connection, for use together with other writes. A change to
// the values bound here must also be made in CreateMariaDBUserSuffixed, since both fill
// kInsertUser.
base::Result<int64_t> InsertMariaDBUser(sqlite::Conn& conn, const NewMariaDBUser& user) {
  const std::string now = NowText();
  return InsertOn(conn, "create mariadb user", kInsertUser, user.AccountID, user.Username, user.Suffix,
                  user.MaxConn, user.MaxQPH, now, now);
}

// The primary user is the one with an empty suffix; users with a suffix are found through
// ListMariaDBUsers, by id or by user name.
base::Result<MariaDBUser> DatabaseRepo::GetMariaDBUser(const base::Context& ctx, int64_t account_id) {
  // Should an account ever hold two primary users, the older one is its primary.
  return db_->QueryRow(ctx, kUserColumns,
                       SelectUsers("WHERE account_id = ? AND suffix = '' ORDER BY id LIMIT 1"), account_id);
}

// Filters by id alone, so the user may belong to any account; AccountID in the result tells which.
base::Result<MariaDBUser> DatabaseRepo::GetMariaDBUserByID(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kUserColumns, SelectUsers("WHERE id = ?"), id);
}

// Searches the users of all accounts, since no account is part of the condition.
base::Result<MariaDBUser> DatabaseRepo::GetMariaDBUserByUsername(const base::Context& ctx,
                                                                 std::string_view username) {
  return db_->QueryRow(ctx, kUserColumns, SelectUsers("WHERE username = ?"), username);
}

// The expression suffix != '' is 0 for a primary user and 1 for the others, so primary users come
// first and ids order the rest. With id 3 having a suffix and id 5 having none, the list is 5, 3.
base::Result<std::vector<MariaDBUser>> DatabaseRepo::ListMariaDBUsers(const base::Context& ctx,
                                                                      int64_t account_id) {
  return ListRows(*db_, ctx, "list mariadb users", kUserColumns,
                  SelectUsers("WHERE account_id = ? ORDER BY suffix != '', id"), account_id);
}

// Expects the password already sealed: the text is stored as given, and no sealing is done here.
// The time of the change goes into updated_at in the same statement.
base::Result<void> DatabaseRepo::SetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id,
                                                           std::string_view sealed) {
  auto n = db_->Exec(ctx, "UPDATE mariadb_users SET password_enc = ?, updated_at = ? WHERE id = ?", sealed,
                     NowText(), id);
  if (!n) return base::Wrap(n.error(), "store: set mariadb user password_enc");
  return {};
}

// Returns the sealed text as stored; opening it is left to the caller. The insert of a user does
// not name this column, so until SetMariaDBUserPasswordEnc has run, it holds the default of the
// table.
base::Result<std::string> DatabaseRepo::GetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT password_enc FROM mariadb_users WHERE id = ?", id);
}

base::Result<void> DatabaseRepo::SetMariaDBUserState(const base::Context& ctx, int64_t id,
                                                     std::string_view state) {
  // Hands a connection to the free function of the same name, which keeps the SQL in one place.
  // The store:: prefix is needed because inside a member function the plain name finds the member
  // first, and that one takes other arguments.
  return OnConn(*db_, ctx, "set mariadb user state",
                [&](sqlite::Conn& conn) { return store::SetMariaDBUserState(conn, id, state); });
}

// Can be called on a connection the caller holds, so that a state change commits together with
// other writes. The state is stored without a check here, so the caller must pass a valid one.
base::Result<void> SetMariaDBUserState(sqlite::Conn& conn, int64_t id, std::string_view state) {
  return ExecOne(conn, "set mariadb user state",
                 "UPDATE mariadb_users SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

// Removes the store's record only; the user on the MariaDB server is not touched here.
base::Result<void> DatabaseRepo::DeleteMariaDBUser(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mariadb user", "DELETE FROM mariadb_users WHERE id = ?", id);
}

// --- MariaDB databases

base::Result<int64_t> DatabaseRepo::CreateMariaDBDatabase(const base::Context& ctx, int64_t account_id,
                                                          std::string_view name,
                                                          std::string_view short_name) {
  // One reading of the clock serves both time columns, as for users.
  const std::string now = NowText();
  return InsertRow(*db_, ctx, "create mariadb database", kInsertDatabase, account_id, name, short_name, now,
                   now);
}

// Same insert on the caller's connection. The id it returns can be used at once in further
// statements there, before anything is committed.
base::Result<int64_t> InsertMariaDBDatabase(sqlite::Conn& conn, int64_t account_id, std::string_view name,
                                            std::string_view short_name) {
  const std::string now = NowText();
  return InsertOn(conn, "create mariadb database", kInsertDatabase, account_id, name, short_name, now, now);
}

// Rows in every state are listed, including those still provisioning; the caller tells them apart
// by State.
base::Result<std::vector<MariaDBDatabase>> DatabaseRepo::ListMariaDBDatabases(const base::Context& ctx,
                                                                              int64_t account_id) {
  return ListRows(*db_, ctx, "list mariadb databases", kDatabaseColumns,
                  SelectDatabases("WHERE account_id = ? ORDER BY id"), account_id);
}

base::Result<std::vector<MariaDBDatabase>> DatabaseRepo::ListAllMariaDBDatabases(const base::Context& ctx) {
  return ListRows(*db_, ctx, "list all mariadb databases", kDatabaseColumns, SelectDatabases("ORDER BY id"));
}

// The ids travel as one JSON array in a single parameter, so the statement text stays the same for
// any number of accounts. json_each turns [3,8] into the rows 3 and 8. An empty array matches
// nothing, and an id given twice does not repeat its databases.
base::Result<std::vector<MariaDBDatabase>> DatabaseRepo::ListMariaDBDatabasesOfAccounts(
    const base::Context& ctx, std::span<const int64_t> account_ids) {
  return ListRows(*db_, ctx, "list mariadb databases", kDatabaseColumns,
                  SelectDatabases("WHERE account_id IN (SELECT value FROM json_each(?)) ORDER BY id"),
                  IDArray(account_ids));
}

base::Result<MariaDBDatabase> DatabaseRepo::GetMariaDBDatabase(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kDatabaseColumns, SelectDatabases("WHERE id = ?"), id);
}

// The account is part of the condition, so a name held by another account is not found.
base::Result<MariaDBDatabase> DatabaseRepo::GetMariaDBDatabaseByName(const base::Context& ctx,
                                                                     int64_t account_id,
                                                                     std::string_view name) {
  return db_->QueryRow(ctx, kDatabaseColumns, SelectDatabases("WHERE account_id = ? AND name = ?"),
                       account_id, name);
}

// Reads on the caller's connection, so it also sees rows written earlier in the same open
// transaction, which another connection would not.
base::Result<MariaDBDatabase> GetMariaDBDatabaseByName(sqlite::Conn& conn, int64_t account_id,
                                                       std::string_view name) {
  return conn.QueryRow(kDatabaseColumns, SelectDatabases("WHERE account_id = ? AND name = ?"), account_id,
                       name);
}

// Delegates like SetMariaDBUserState, so the statement is the same whether or not the caller
// brings a connection.
base::Result<void> DatabaseRepo::SetMariaDBDatabaseState(const base::Context& ctx, int64_t id,
                                                         std::string_view state) {
  return OnConn(*db_, ctx, "set mariadb database state",
                [&](sqlite::Conn& conn) { return store::SetMariaDBDatabaseState(conn, id, state); });
}

// Writes updated_at along with the state, so the time shows when the state was last set.
base::Result<void> SetMariaDBDatabaseState(sqlite::Conn& conn, int64_t id, std::string_view state) {
  return ExecOne(conn, "set mariadb database state",
                 "UPDATE mariadb_databases SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> DatabaseRepo::DeleteMariaDBDatabase(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete mariadb database",
                [&](sqlite::Conn& conn) { return store::DeleteMariaDBDatabase(conn, id); });
}

// Deletes by id without looking at the state or the account; the caller has to settle both
// beforehand.
base::Result<void> DeleteMariaDBDatabase(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete mariadb database", "DELETE FROM mariadb_databases WHERE id = ?", id);
}

// Counts rows in every state, so a database still provisioning already counts. An account without
// databases gives 0 and not an error, because COUNT(*) always returns a row.
base::Result<int64_t> DatabaseRepo::CountMariaDBDatabases(const base::Context& ctx, int64_t account_id) {
  auto n =
      db_->QueryRow(ctx, ScanInt, "SELECT COUNT(*) FROM mariadb_databases WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count mariadb databases");
  return n;
}

// --- Grants

base::Result<int64_t> DatabaseRepo::UpsertMariaDBGrant(const base::Context& ctx, int64_t database_id,
                                                       int64_t user_id, std::string_view privileges) {
  // A pair of database and user has at most one grant. If it exists, only its privileges are
  // replaced, while its id and created_at stay: granting SELECT over an earlier ALL leaves one row
  // with SELECT. Empty privileges are stored as ALL.
  auto n =
      db_->Exec(ctx,
                "INSERT INTO mariadb_db_grants (database_id, db_user_id, privileges, created_at) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(database_id, db_user_id) DO UPDATE SET "
                "privileges = excluded.privileges",
                database_id, user_id, privileges.empty() ? std::string_view("ALL") : privileges, NowText());
  if (!n) return base::Wrap(n.error(), "store: upsert mariadb grant");
  // The id is looked up by the pair, because SQLite does not set the last insert id when the
  // conflict branch updates an existing row.
  auto id =
      db_->QueryRow(ctx, ScanInt, "SELECT id FROM mariadb_db_grants WHERE database_id = ? AND db_user_id = ?",
                    database_id, user_id);
  if (!id) return base::Wrap(id.error(), "store: upsert mariadb grant");
  return id;
}

// Only a failing statement is an error; the result does not say whether there was a grant to
// delete.
base::Result<void> DatabaseRepo::DeleteMariaDBGrant(const base::Context& ctx, int64_t database_id,
                                                    int64_t user_id) {
  auto n = db_->Exec(ctx, "DELETE FROM mariadb_db_grants WHERE database_id = ? AND db_user_id = ?",
                     database_id, user_id);
  if (!n) return base::Wrap(n.error(), "store: delete mariadb grant");
  return {};
}

base::Result<std::vector<MariaDBGrantDetail>> DatabaseRepo::ListGrantsForDatabase(const base::Context& ctx,
                                                                                  int64_t database_id) {
  // Both joins are inner joins, so a grant is listed only while its user and its database still
  // have rows. The rows come in order of user name, not of id.
  return ListRows(
      *db_, ctx, "list grants for database", kGrantDetailColumns,
      "SELECT " + kGrantDetailColumns.Select() +
          " FROM mariadb_db_grants g JOIN mariadb_users u ON u.id = g.db_user_id "
          "JOIN mariadb_databases d ON d.id = g.database_id WHERE g.database_id = ? ORDER BY u.username",
      database_id);
}

// The pair identifies a single row: the ON CONFLICT clause of UpsertMariaDBGrant works only with a
// unique index on these two columns.
base::Result<MariaDBGrant> DatabaseRepo::GetMariaDBGrant(const base::Context& ctx, int64_t database_id,
                                                         int64_t user_id) {
  return db_->QueryRow(
      ctx, kGrantColumns,
      "SELECT " + kGrantColumns.Select() + " FROM mariadb_db_grants WHERE database_id = ? AND db_user_id = ?",
      database_id, user_id);
}

// --- MongoDB

base::Result<int64_t> DatabaseRepo::CreateMongoDatabase(const base::Context& ctx, int64_t account_id,
                                                        std::string_view username, std::string_view db_name) {
  const std::string now = NowText();
  return InsertRow(*db_, ctx, "create mongo database", kInsertMongo, account_id, username, db_name, now, now);
}

// Repeats the insert of CreateMongoDatabase on the caller's connection; both must bind their
// values in the order of kInsertMongo.
base::Result<int64_t> InsertMongoDatabase(sqlite::Conn& conn, int64_t account_id, std::string_view username,
                                          std::string_view db_name) {
  const std::string now = NowText();
  return InsertOn(conn, "create mongo database", kInsertMongo, account_id, username, db_name, now, now);
}

// Looks up by account and returns one record, so callers treat an account as having a single
// MongoDB database.
base::Result<MongoDatabase> DatabaseRepo::GetMongoDatabase(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, kMongoColumns, SelectMongo("WHERE account_id = ?"), account_id);
}

// Takes the id of the row, not of the account, so a caller that knows only the account gets the
// record first.
base::Result<void> DatabaseRepo::SetMongoDatabaseState(const base::Context& ctx, int64_t id,
                                                       std::string_view state) {
  return OnConn(*db_, ctx, "set mongo database state",
                [&](sqlite::Conn& conn) { return store::SetMongoDatabaseState(conn, id, state); });
}

// Runs on the caller's connection and sets updated_at with the state, as the MariaDB setters do.
base::Result<void> SetMongoDatabaseState(sqlite::Conn& conn, int64_t id, std::string_view state) {
  return ExecOne(conn, "set mongo database state",
                 "UPDATE mongodb_databases SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), id);
}

base::Result<void> DatabaseRepo::DeleteMongoDatabase(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete mongo database",
                [&](sqlite::Conn& conn) { return store::DeleteMongoDatabase(conn, id); });
}

// Since user and database share one row, this one delete forgets both. It changes only the store's
// record, not the MongoDB server.
base::Result<void> DeleteMongoDatabase(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete mongo database", "DELETE FROM mongodb_databases WHERE id = ?", id);
}

}  // namespace vestrion::store
