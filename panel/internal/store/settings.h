// System settings and the audit trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}  // namespace sqlite

// --- Settings and audit ---------------------------------------------------------------------

// AuditEntry is one row of the audit trail.
struct AuditEntry {
  int64_t ID = 0;
  std::string TS;  // time text as stored
  std::optional<int64_t> ActorAccountID;
  std::string ActorIP;
  std::string Action;  // dotted, "account.create"
  std::string Target;  // "account:7"
  std::string Result;  // "ok" or "error"
  std::string Detail;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("ID", &AuditEntry::ID), Field("TS", &AuditEntry::TS),
                              Field("ActorAccountID", &AuditEntry::ActorAccountID),
                              Field("ActorIP", &AuditEntry::ActorIP), Field("Action", &AuditEntry::Action),
                              Field("Target", &AuditEntry::Target), Field("Result", &AuditEntry::Result),
                              Field("Detail", &AuditEntry::Detail));
  }
};

class SettingsRepo {
 public:
  explicit SettingsRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Result<void> LogAudit(const base::Context& ctx, const AuditEntry& entry);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
