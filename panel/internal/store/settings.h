// System settings and the audit trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/internal/store/errors.h"
#include "panel/internal/store/records.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
// Only references and a pointer are needed here, so users of this header need not include
// sqlite.h.
class Database;
}  // namespace sqlite

// --- Settings and audit ---------------------------------------------------------------------

class SettingsRepo {
 public:
  // Keeps a pointer without owning it: the database must outlive the repository.
  explicit SettingsRepo(sqlite::Database& db) : db_(&db) {}

  // A key without a row gives ErrNotFound; a stored empty value is a success.
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  // An empty TS is filled with the current time.
  base::Result<void> LogAudit(const base::Context& ctx, const AuditEntry& entry);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
