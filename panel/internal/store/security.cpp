// Malware scans, findings, quarantine records and security settings in security.db, and
// the accounts' WAF, malware-watch and object-cache switches in panel.db. Database errors
// come back unchanged; updates of a missing row do nothing; times that do not parse read
// as the zero time.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

constexpr int64_t kDefaultScanListLimit = 50;
constexpr int64_t kDefaultQuarantineListLimit = 100;

// OptionalTime reads a time column that is absent while unset.
std::optional<base::Time> OptionalTime(const sqlite::Stmt& row, int col) {
  const base::Time t = TimeOrZero(row, col);
  if (t.IsZero()) return std::nullopt;
  return t;
}

constexpr std::string_view kSelectScans =
    "SELECT id, account_id, uid, trigger, state, files_scanned, findings_count, error, started_at, "
    "finished_at, created_at, updated_at FROM malware_scans ";

base::Result<MalwareScan> ScanMalwareScan(const sqlite::Stmt& row) {
  return MalwareScan{.ID = row.Int64(0),
                     .AccountID = row.Int64(1),
                     .UID = static_cast<uint32_t>(row.Int64(2)),
                     .Trigger = row.Text(3),
                     .State = row.Text(4),
                     .FilesScanned = row.Int64(5),
                     .FindingsCount = row.Int64(6),
                     .Error = row.Text(7),
                     .StartedAt = OptionalTime(row, 8),
                     .FinishedAt = OptionalTime(row, 9),
                     .CreatedAt = TimeOrZero(row, 10),
                     .UpdatedAt = TimeOrZero(row, 11)};
}

constexpr std::string_view kSelectFindings =
    "SELECT id, scan_id, account_id, path, signature, engine, severity, sha256, size_bytes, quarantine_id, "
    "created_at FROM malware_findings ";

base::Result<MalwareFinding> ScanFinding(const sqlite::Stmt& row) {
  return MalwareFinding{.ID = row.Int64(0),
                        .ScanID = row.Int64(1),
                        .AccountID = row.Int64(2),
                        .Path = row.Text(3),
                        .Signature = row.Text(4),
                        .Engine = row.Text(5),
                        .Severity = row.Text(6),
                        .SHA256 = row.Text(7),
                        .SizeBytes = row.Int64(8),
                        .QuarantineID = row.Text(9),
                        .CreatedAt = TimeOrZero(row, 10)};
}

constexpr std::string_view kSelectQuarantine =
    "SELECT quarantine_id, account_id, uid, original_path, quarantine_path, finding_id, state, created_at, "
    "updated_at FROM malware_quarantine ";

base::Result<MalwareQuarantine> ScanQuarantine(const sqlite::Stmt& row) {
  return MalwareQuarantine{.QuarantineID = row.Text(0),
                           .AccountID = row.Int64(1),
                           .UID = static_cast<uint32_t>(row.Int64(2)),
                           .OriginalPath = row.Text(3),
                           .QuarantinePath = row.Text(4),
                           .FindingID = row.OptInt64(5),
                           .State = row.Text(6),
                           .CreatedAt = TimeOrZero(row, 7),
                           .UpdatedAt = TimeOrZero(row, 8)};
}

base::Result<bool> ReadSwitch(const sqlite::Stmt& row) {
  return row.Int64(0) != 0;
}

}  // namespace

// --- Scans and findings

base::Result<int64_t> Store::CreateMalwareScan(const base::Context& ctx, int64_t account_id, uint32_t uid,
                                               std::string_view trigger) {
  const std::string now = NowText();
  return security_db_->Insert(
      ctx,
      "INSERT INTO malware_scans (account_id, uid, trigger, state, started_at, created_at, updated_at) "
      "VALUES (?, ?, ?, 'scanning', ?, ?, ?)",
      account_id, uid, trigger, now, now, now);
}

base::Result<void> Store::CompleteMalwareScan(const base::Context& ctx, int64_t scan_id,
                                              int64_t files_scanned, int64_t findings_count) {
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "UPDATE malware_scans SET state = 'done', files_scanned = ?, findings_count = ?, finished_at = ?, "
      "updated_at = ? WHERE id = ?",
      files_scanned, findings_count, now, now, scan_id);
}

base::Result<void> Store::FailMalwareScan(const base::Context& ctx, int64_t scan_id,
                                          std::string_view error_text) {
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "UPDATE malware_scans SET state = 'failed', error = ?, finished_at = ?, updated_at = ? WHERE id = ?",
      error_text, now, now, scan_id);
}

base::Result<std::vector<MalwareScan>> Store::ListMalwareScansForAccount(const base::Context& ctx,
                                                                         int64_t account_id, int64_t limit) {
  auto rows =
      security_db_->Query(ctx, std::string(kSelectScans) + "WHERE account_id = ? ORDER BY id DESC LIMIT ?",
                          account_id, limit < 1 ? kDefaultScanListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(ScanMalwareScan);
}

base::Result<MalwareScan> Store::GetMalwareScan(const base::Context& ctx, int64_t scan_id) {
  return security_db_->QueryRow(ctx, ScanMalwareScan, std::string(kSelectScans) + "WHERE id = ?", scan_id);
}

base::Result<int64_t> Store::InsertMalwareFinding(const base::Context& ctx, const MalwareFinding& finding) {
  return security_db_->Insert(
      ctx,
      "INSERT INTO malware_findings (scan_id, account_id, path, signature, engine, severity, sha256, "
      "size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      finding.ScanID, finding.AccountID, finding.Path, finding.Signature, finding.Engine, finding.Severity,
      finding.SHA256, finding.SizeBytes, NowText());
}

base::Result<MalwareFinding> Store::GetMalwareFinding(const base::Context& ctx, int64_t finding_id) {
  return security_db_->QueryRow(ctx, ScanFinding, std::string(kSelectFindings) + "WHERE id = ?", finding_id);
}

base::Result<std::vector<MalwareFinding>> Store::ListMalwareFindings(const base::Context& ctx,
                                                                     int64_t scan_id) {
  auto rows =
      security_db_->Query(ctx, std::string(kSelectFindings) + "WHERE scan_id = ? ORDER BY id", scan_id);
  if (!rows) return rows.error();
  return rows->All(ScanFinding);
}

base::Result<void> Store::SetFindingQuarantineID(const base::Context& ctx, int64_t finding_id,
                                                 std::string_view quarantine_id) {
  return ExecPlain(*security_db_, ctx, "UPDATE malware_findings SET quarantine_id = ? WHERE id = ?",
                   quarantine_id, finding_id);
}

// --- Quarantine

base::Result<void> Store::InsertMalwareQuarantine(const base::Context& ctx,
                                                  const NewMalwareQuarantine& record) {
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "INSERT INTO malware_quarantine (quarantine_id, account_id, uid, original_path, quarantine_path, "
      "finding_id, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'held', ?, ?)",
      record.QuarantineID, record.AccountID, record.UID, record.OriginalPath, record.QuarantinePath,
      record.FindingID, now, now);
}

base::Result<MalwareQuarantine> Store::GetMalwareQuarantine(const base::Context& ctx,
                                                            std::string_view quarantine_id) {
  return security_db_->QueryRow(ctx, ScanQuarantine,
                                std::string(kSelectQuarantine) + "WHERE quarantine_id = ?", quarantine_id);
}

base::Result<std::vector<MalwareQuarantine>> Store::ListMalwareQuarantineForAccount(const base::Context& ctx,
                                                                                    int64_t account_id,
                                                                                    int64_t limit) {
  auto rows = security_db_->Query(ctx,
                                  std::string(kSelectQuarantine) +
                                      "WHERE account_id = ? AND state NOT IN ('restored', 'deleted') ORDER "
                                      "BY created_at DESC, rowid DESC LIMIT ?",
                                  account_id, limit <= 0 ? kDefaultQuarantineListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(ScanQuarantine);
}

base::Result<void> Store::SetQuarantineState(const base::Context& ctx, std::string_view quarantine_id,
                                             std::string_view state) {
  return ExecPlain(*security_db_, ctx,
                   "UPDATE malware_quarantine SET state = ?, updated_at = ? WHERE quarantine_id = ?", state,
                   NowText(), quarantine_id);
}

// --- Settings

base::Result<std::string> Store::GetSecuritySetting(const base::Context& ctx, std::string_view key,
                                                    std::string_view fallback) {
  auto value = security_db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT v FROM security_settings WHERE k = ?", key);
  if (!value && value.error().Is(ErrNotFound)) return std::string(fallback);
  return value;
}

base::Result<void> Store::SetSecuritySetting(const base::Context& ctx, std::string_view key,
                                             std::string_view value) {
  return ExecPlain(
      *security_db_, ctx,
      "INSERT INTO security_settings (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v", key,
      value);
}

bool Store::GetSecurityBool(const base::Context& ctx, std::string_view key, bool fallback) {
  const std::string value = GetSecuritySetting(ctx, key, "").value_or(std::string());
  if (value.empty()) return fallback;
  return value == "true" || value == "1";
}

base::Result<void> Store::SetSecurityBool(const base::Context& ctx, std::string_view key, bool value) {
  return SetSecuritySetting(ctx, key, value ? "true" : "false");
}

base::Result<void> Store::SeedSecurityBoolIfAbsent(const base::Context& ctx, std::string_view key,
                                                   bool value) {
  // A failed read counts as absent: seeding must not leave the key without a value.
  auto current = GetSecuritySetting(ctx, key, "");
  if (current && !current->empty()) return {};
  return SetSecurityBool(ctx, key, value);
}

// --- Account switches (panel.db)

base::Result<bool> Store::GetAccountWAFEnabled(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ReadSwitch, "SELECT waf_enabled FROM accounts WHERE id = ?", account_id);
}

base::Result<void> Store::SetAccountWAFEnabled(const base::Context& ctx, int64_t account_id, bool enabled) {
  return ExecPlain(*db_, ctx, "UPDATE accounts SET waf_enabled = ?, updated_at = ? WHERE id = ?", enabled,
                   NowText(), account_id);
}

base::Result<bool> Store::GetAccountMalwareWatch(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ReadSwitch, "SELECT malware_watch_enabled FROM accounts WHERE id = ?",
                       account_id);
}

base::Result<void> Store::SetAccountMalwareWatch(const base::Context& ctx, int64_t account_id, bool enabled) {
  return ExecPlain(*db_, ctx, "UPDATE accounts SET malware_watch_enabled = ?, updated_at = ? WHERE id = ?",
                   enabled, NowText(), account_id);
}

base::Result<std::vector<uint32_t>> Store::ListMalwareWatchDisabled(const base::Context& ctx) {
  auto rows =
      db_->Query(ctx, "SELECT uid FROM accounts WHERE malware_watch_enabled = 0 AND state = 'active'");
  if (!rows) return rows.error();
  return rows->All(
      [](const sqlite::Stmt& row) -> base::Result<uint32_t> { return static_cast<uint32_t>(row.Int64(0)); });
}

base::Result<ObjectCacheState> Store::GetAccountObjectCache(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(
      ctx,
      [](const sqlite::Stmt& row) -> base::Result<ObjectCacheState> {
        return ObjectCacheState{.Enabled = row.Int64(0) != 0, .Socket = row.Text(1)};
      },
      "SELECT object_cache_enabled, object_cache_socket FROM accounts WHERE id = ?", account_id);
}

base::Result<void> Store::SetAccountObjectCache(const base::Context& ctx, int64_t account_id, bool enabled,
                                                std::string_view socket) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE accounts SET object_cache_enabled = ?, object_cache_socket = ?, updated_at = ? WHERE id = ?",
      enabled, socket, NowText(), account_id);
}

}  // namespace vestrion::store
