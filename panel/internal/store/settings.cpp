// System settings and the audit trail.
#include "panel/internal/store/settings.h"

#include "panel/internal/store/sqlite.h"

namespace vestrion::store {

base::Result<std::string> SettingsRepo::GetSetting(const base::Context& ctx, std::string_view key) {
  // The value is copied out of the row in the callback, since column data lasts only while the
  // statement stays on that row.
  auto value = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT value FROM system_settings WHERE key = ?", key);
  // A missing key passes through unwrapped, so callers see the plain ErrNotFound; other failures
  // gain the key's name.
  if (!value && !value.error().Is(ErrNotFound))
    return base::Wrap(value.error(), "store: get setting %q", key);
  return value;
}

base::Result<void> SettingsRepo::SetSetting(const base::Context& ctx, std::string_view key,
                                            std::string_view value) {
  // One statement both inserts and replaces, so no separate lookup is needed. On a conflict,
  // excluded holds the new row, and the stamp moves along with the value.
  auto n =
      db_->Exec(ctx,
                "INSERT INTO system_settings (key, value, updated_at) VALUES (?, ?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                key, value, NowText());
  if (!n) return base::Wrap(n.error(), "store: set setting %q", key);
  return {};
}

base::Result<void> SettingsRepo::LogAudit(const base::Context& ctx, const AuditEntry& entry) {
  const std::string ts = entry.TS.empty() ? NowText() : entry.TS;
  // The match is exact, so "OK" is refused, and it comes before the insert so that a bad entry
  // writes nothing.
  if (entry.Result != "ok" && entry.Result != "error" && entry.Result != "partial") {
    return base::Errorf("store: audit result must be ok|error|partial, got %q", entry.Result);
  }
  // The entry's ID is left out: the table numbers the rows itself.
  auto n = db_->Exec(ctx,
                     "INSERT INTO audit_log (ts, actor_account_id, actor_ip, action, target, result, detail) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     ts, entry.ActorAccountID, entry.ActorIP, entry.Action, entry.Target, entry.Result,
                     entry.Detail);
  if (!n) return base::Wrap(n.error(), "store: audit log");
  return {};
}

}  // namespace vestrion::store
