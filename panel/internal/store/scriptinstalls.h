// Application installs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Application installs ---------------------------------------------------------

struct ScriptInstall {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::optional<int64_t> DomainID;  // absent once the domain is gone
  std::string Kind;                 // "wordpress"
  std::string Version;
  std::string URL;
  std::string InstallPath;  // relative to the account's home
  std::string AdminUser;
  std::string AdminEmail;
  std::string DBName;
  std::string DBUser;
  std::string State;                       // "provisioning", "active" or "failed"
  std::string Error;                       // the failure's own text, for administrators
  std::string ErrorCode;                   // and its code, which the pages put in words
  std::optional<int64_t> ParentInstallID;  // set on a staging copy
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ScriptInstall&, const ScriptInstall&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &ScriptInstall::ID), Field("account_id", &ScriptInstall::AccountID),
        Field("domain_id", &ScriptInstall::DomainID, kOmitEmpty), Field("kind", &ScriptInstall::Kind),
        Field("version", &ScriptInstall::Version), Field("url", &ScriptInstall::URL),
        Field("install_path", &ScriptInstall::InstallPath), Field("admin_user", &ScriptInstall::AdminUser),
        Field("admin_email", &ScriptInstall::AdminEmail), Field("db_name", &ScriptInstall::DBName),
        Field("db_user", &ScriptInstall::DBUser), Field("state", &ScriptInstall::State),
        Field("error", &ScriptInstall::Error, kOmitEmpty),
        Field("error_code", &ScriptInstall::ErrorCode, kOmitEmpty),
        Field("parent_install_id", &ScriptInstall::ParentInstallID, kOmitEmpty),
        Field("created_at", &ScriptInstall::CreatedAt), Field("updated_at", &ScriptInstall::UpdatedAt));
  }
};

// ScriptInstallInsert is the input of CreateScriptInstall.
struct ScriptInstallInsert {
  int64_t AccountID = 0;
  std::optional<int64_t> DomainID;
  std::string Kind;
  std::string Version;
  std::string URL;
  std::string InstallPath;
  std::string AdminUser;
  std::string AdminEmail;
  std::string DBName;
  std::string DBUser;
  std::optional<int64_t> ParentInstallID;
};

// The install reads and writes of ScriptInstallRepo on a held connection, for the writes
// that commit with the caller's other rows.
base::Result<int64_t> InsertScriptInstall(sqlite::Conn& conn, const ScriptInstallInsert& install);
base::Result<ScriptInstall> GetScriptInstall(sqlite::Conn& conn, int64_t id);
// SetScriptInstallState sets the state and the failure's text and code (empty once it is no
// longer failed).
base::Result<void> SetScriptInstallState(sqlite::Conn& conn, int64_t id, std::string_view state,
                                         std::string_view error_text, std::string_view error_code = "");
base::Result<void> DeleteScriptInstall(sqlite::Conn& conn, int64_t id);

class ScriptInstallRepo {
 public:
  explicit ScriptInstallRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<int64_t> CreateScriptInstall(const base::Context& ctx, const ScriptInstallInsert& install);
  base::Result<ScriptInstall> GetScriptInstall(const base::Context& ctx, int64_t id);
  // ListScriptInstallsOfAccounts lists the installs of every account of account_ids; newest first.
  base::Result<std::vector<ScriptInstall>> ListScriptInstallsOfAccounts(const base::Context& ctx,
                                                                        std::span<const int64_t> account_ids);
  // ListScriptInstalls lists every account's installs for an id of 0 or less; newest first.
  base::Result<std::vector<ScriptInstall>> ListScriptInstalls(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetScriptInstallState(const base::Context& ctx, int64_t id, std::string_view state,
                                           std::string_view error_text, std::string_view error_code = "");
  // GetScriptInstallChild gives the staging copy of a live install.
  base::Result<ScriptInstall> GetScriptInstallChild(const base::Context& ctx, int64_t parent_id);
  base::Result<void> DeleteScriptInstall(const base::Context& ctx, int64_t id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
