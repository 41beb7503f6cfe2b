// One-click application installs and their staging copies.
#include "panel/internal/store/scriptinstalls.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// Serves both as the SELECT list and as the decoder of the rows, so a column added here is read
// everywhere at once. The INSERT has its own list and must be changed separately.
constexpr auto kInstallColumns = [] {
  using S = ScriptInstall;
  return ColumnsOf<S>(Col("id", &S::ID), Col("account_id", &S::AccountID), Col("domain_id", &S::DomainID),
                      Col("kind", &S::Kind), Col("version", &S::Version), Col("url", &S::URL),
                      Col("install_path", &S::InstallPath), Col("admin_user", &S::AdminUser),
                      Col("admin_email", &S::AdminEmail), Col("db_name", &S::DBName),
                      Col("db_user", &S::DBUser), Col("state", &S::State), Col("error", &S::Error),
                      Col("error_code", &S::ErrorCode), Col("parent_install_id", &S::ParentInstallID),
                      Col("created_at", &S::CreatedAt), Col("updated_at", &S::UpdatedAt));
}();

// The where text is pasted in unchanged and may be only an ORDER BY; values go through
// placeholders.
std::string SelectInstalls(std::string_view where) {
  return "SELECT " + kInstallColumns.Select() + " FROM script_installs " + std::string(where);
}

}  // namespace

namespace {

// 15 columns but 13 placeholders, because state and error are written as literals: a new install
// starts as 'provisioning' with no error text. error_code isn't named, so it keeps the table's
// default until SetScriptInstallState writes it.
constexpr std::string_view kInsertInstall =
    "INSERT INTO script_installs (account_id, domain_id, kind, version, url, install_path, "
    "admin_user, admin_email, db_name, db_user, state, error, parent_install_id, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'provisioning', '', ?, ?, ?)";

}  // namespace

base::Result<int64_t> ScriptInstallRepo::CreateScriptInstall(const base::Context& ctx,
                                                             const ScriptInstallInsert& install) {
  // One reading of the clock for both times, so a row that was never updated has equal created_at
  // and updated_at.
  const std::string now = NowText();
  auto id =
      db_->Insert(ctx, kInsertInstall, install.AccountID, install.DomainID, install.Kind, install.Version,
                  install.URL, install.InstallPath, install.AdminUser, install.AdminEmail, install.DBName,
                  install.DBUser, install.ParentInstallID, now, now);
  if (!id) return base::Wrap(id.error(), "store: insert script_install");
  return id;
}

// Does the same insert as CreateScriptInstall, with the same error prefix, on a connection the
// caller holds, so the row can share a transaction with other writes. The two argument lists must
// stay in the order of kInsertInstall; a change to one belongs in the other.
base::Result<int64_t> InsertScriptInstall(sqlite::Conn& conn, const ScriptInstallInsert& install) {
  const std::string now = NowText();
  auto id = conn.Insert(kInsertInstall, install.AccountID, install.DomainID, install.Kind, install.Version,
                        install.URL, install.InstallPath, install.AdminUser, install.AdminEmail,
                        install.DBName, install.DBUser, install.ParentInstallID, now, now);
  if (!id) return base::Wrap(id.error(), "store: insert script_install");
  return id;
}

base::Result<ScriptInstall> ScriptInstallRepo::GetScriptInstall(const base::Context& ctx, int64_t id) {
  // The error goes back without a "store:" prefix, unlike that of the listings.
  return db_->QueryRow(ctx, kInstallColumns, SelectInstalls("WHERE id = ?"), id);
}

// Reads through the caller's connection and therefore sees changes that its open transaction has
// not committed yet.
base::Result<ScriptInstall> GetScriptInstall(sqlite::Conn& conn, int64_t id) {
  return conn.QueryRow(kInstallColumns, SelectInstalls("WHERE id = ?"), id);
}

base::Result<std::vector<ScriptInstall>> ScriptInstallRepo::ListScriptInstalls(const base::Context& ctx,
                                                                               int64_t account_id) {
  // Only a positive account_id filters. Zero or a negative number lists the installs of all
  // accounts, so a caller that means one account must pass a real id. Higher ids come first.
  auto rows = account_id > 0
                  ? db_->Query(ctx, SelectInstalls("WHERE account_id = ? ORDER BY id DESC"), account_id)
                  : db_->Query(ctx, SelectInstalls("ORDER BY id DESC"));
  if (!rows) return base::Wrap(rows.error(), "store: list script_installs");
  return rows->All(kInstallColumns);
}

base::Result<std::vector<ScriptInstall>> ScriptInstallRepo::ListScriptInstallsOfAccounts(
    const base::Context& ctx, std::span<const int64_t> account_ids) {
  // The ids travel as one JSON text: 3 and 7 become "[3,7]". An empty span becomes "[]", which
  // yields no values, so the result is an empty list and not all installs as with account_id 0 in
  // ListScriptInstalls.
  auto rows =
      db_->Query(ctx, SelectInstalls("WHERE account_id IN (SELECT value FROM json_each(?)) ORDER BY id DESC"),
                 IDArray(account_ids));
  if (!rows) return base::Wrap(rows.error(), "store: list script_installs");
  return rows->All(kInstallColumns);
}

base::Result<void> ScriptInstallRepo::SetScriptInstallState(const base::Context& ctx, int64_t id,
                                                            std::string_view state,
                                                            std::string_view error_text,
                                                            std::string_view error_code) {
  // OnConn supplies the connection and the free function does the write, so the statement exists
  // once. Both use the same label, so a failure to get a connection and a failed write carry the
  // same prefix.
  return OnConn(*db_, ctx, "set script_install state", [&](sqlite::Conn& conn) {
    // The store:: is required: inside the class the plain name finds the member, which hides the
    // free function of the same name.
    return store::SetScriptInstallState(conn, id, state, error_text, error_code);
  });
}

base::Result<void> SetScriptInstallState(sqlite::Conn& conn, int64_t id, std::string_view state,
                                         std::string_view error_text, std::string_view error_code) {
  // The state, the error text and the code are replaced together, so passing empty texts clears
  // what an earlier failure left. updated_at moves on each call, even when the state stays the
  // same. An unknown id gives ErrNotFound.
  return ExecOne(
      conn, "set script_install state",
      "UPDATE script_installs SET state = ?, error = ?, error_code = ?, updated_at = ? WHERE id = ?", state,
      error_text, error_code, NowText(), id);
}

base::Result<ScriptInstall> ScriptInstallRepo::GetScriptInstallChild(const base::Context& ctx,
                                                                     int64_t parent_id) {
  // Searches by the parent's id, not by the install's own. A parent without a child and a parent
  // that doesn't exist give the same answer, since only the child's row is looked for.
  return db_->QueryRow(ctx, kInstallColumns, SelectInstalls("WHERE parent_install_id = ?"), parent_id);
}

base::Result<void> ScriptInstallRepo::DeleteScriptInstall(const base::Context& ctx, int64_t id) {
  // Goes through the free function as SetScriptInstallState does, with store:: again needed to get
  // past the member's name.
  return OnConn(*db_, ctx, "delete script_install",
                [&](sqlite::Conn& conn) { return store::DeleteScriptInstall(conn, id); });
}

base::Result<void> DeleteScriptInstall(sqlite::Conn& conn, int64_t id) {
  // Deleting an id that is already gone gives ErrNotFound, so a caller that repeats a delete has
  // to accept that error.
  return ExecOne(conn, "delete script_install", "DELETE FROM script_installs WHERE id = ?", id);
}

}  // namespace vestrion::store
