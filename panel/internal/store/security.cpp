// Malware scans, findings, quarantine records and security settings in security.db, and
// the accounts' WAF, malware-watch and object-cache switches in panel.db. Database errors
// come back unchanged; updates of a missing row do nothing; times that do not parse read
// as the zero time.
#include "panel/internal/store/security.h"

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// These replace a limit below 1 in the two list methods; larger limits are used as given, without
// a cap.
constexpr int64_t kDefaultScanListLimit = 50;
constexpr int64_t kDefaultQuarantineListLimit = 100;

// One column list both names the columns of the SELECT and reads the resulting rows, so the two
// cannot drift apart. A new field needs its entry here, and a column of that name in the table.
constexpr auto kScanColumns = [] {
  using S = MalwareScan;
  return ColumnsOf<S>(Col("id", &S::ID), Col("account_id", &S::AccountID), Col("uid", &S::UID),
                      Col("trigger", &S::Trigger), Col("state", &S::State),
                      Col("files_scanned", &S::FilesScanned), Col("findings_count", &S::FindingsCount),
                      Col("error", &S::Error), Col("started_at", &S::StartedAt, kLenient),
                      Col("finished_at", &S::FinishedAt, kLenient),
                      Col("created_at", &S::CreatedAt, kLenient), Col("updated_at", &S::UpdatedAt, kLenient));
}();
// The trailing space lets callers append their WHERE clause directly.
const std::string kSelectScans = "SELECT " + kScanColumns.Select() + " FROM malware_scans ";

constexpr auto kFindingColumns = [] {
  using F = MalwareFinding;
  return ColumnsOf<F>(Col("id", &F::ID), Col("scan_id", &F::ScanID), Col("account_id", &F::AccountID),
                      Col("path", &F::Path), Col("signature", &F::Signature), Col("engine", &F::Engine),
                      Col("severity", &F::Severity), Col("sha256", &F::SHA256),
                      Col("size_bytes", &F::SizeBytes), Col("quarantine_id", &F::QuarantineID),
                      Col("created_at", &F::CreatedAt, kLenient));
}();
const std::string kSelectFindings = "SELECT " + kFindingColumns.Select() + " FROM malware_findings ";

// Records are identified by the text quarantine_id supplied by the caller, so no numeric id is
// read here.
constexpr auto kQuarantineColumns = [] {
  using Q = MalwareQuarantine;
  return ColumnsOf<Q>(Col("quarantine_id", &Q::QuarantineID), Col("account_id", &Q::AccountID),
                      Col("uid", &Q::UID), Col("original_path", &Q::OriginalPath),
                      Col("quarantine_path", &Q::QuarantinePath), Col("finding_id", &Q::FindingID),
                      Col("state", &Q::State), Col("created_at", &Q::CreatedAt, kLenient),
                      Col("updated_at", &Q::UpdatedAt, kLenient));
}();
const std::string kSelectQuarantine = "SELECT " + kQuarantineColumns.Select() + " FROM malware_quarantine ";

constexpr auto kObjectCacheColumns =
    ColumnsOf<ObjectCacheState>(Col("object_cache_enabled", &ObjectCacheState::Enabled),
                                Col("object_cache_socket", &ObjectCacheState::Socket));

// SQLite stores booleans as integers, so any nonzero value counts as on. Only the first column is
// read, so a query using this must select the switch first.
base::Result<bool> ReadSwitch(const sqlite::Stmt& row) {
  return row.Int64(0) != 0;
}

}  // namespace

// --- Scans and findings

base::Result<int64_t> SecurityRepo::CreateMalwareScan(const base::Context& ctx, int64_t account_id,
                                                      uint32_t uid, std::string_view trigger) {
  // One timestamp is taken for all three columns, so a new scan has equal start, creation and
  // update times. finished_at stays unset until the scan is completed or failed.
  const std::string now = NowText();
  return security_db_->Insert(
      ctx,
      "INSERT INTO malware_scans (account_id, uid, trigger, state, started_at, created_at, updated_at) "
      "VALUES (?, ?, ?, 'scanning', ?, ?, ?)",
      account_id, uid, trigger, now, now, now);
}

// The row is matched by id alone, whatever its state. The counts replace the stored ones instead
// of being added to them, so they must be the final totals.
base::Result<void> SecurityRepo::CompleteMalwareScan(const base::Context& ctx, int64_t scan_id,
                                                     int64_t files_scanned, int64_t findings_count) {
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "UPDATE malware_scans SET state = 'done', files_scanned = ?, findings_count = ?, finished_at = ?, "
      "updated_at = ? WHERE id = ?",
      files_scanned, findings_count, now, now, scan_id);
}

// The counts are left as stored, since only CompleteMalwareScan writes them.
base::Result<void> SecurityRepo::FailMalwareScan(const base::Context& ctx, int64_t scan_id,
                                                 std::string_view error_text) {
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "UPDATE malware_scans SET state = 'failed', error = ?, finished_at = ?, updated_at = ? WHERE id = ?",
      error_text, now, now, scan_id);
}

// Ordering by id gives newest first without depending on the stored times. SQLite reads a negative
// LIMIT as no limit, so replacing small values also keeps the result bounded: 0 and -5 both become
// 50, while 1 stays 1.
base::Result<std::vector<MalwareScan>> SecurityRepo::ListMalwareScansForAccount(const base::Context& ctx,
                                                                                int64_t account_id,
                                                                                int64_t limit) {
  auto rows =
      security_db_->Query(ctx, std::string(kSelectScans) + "WHERE account_id = ? ORDER BY id DESC LIMIT ?",
                          account_id, limit < 1 ? kDefaultScanListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kScanColumns);
}

base::Result<MalwareScan> SecurityRepo::GetMalwareScan(const base::Context& ctx, int64_t scan_id) {
  return security_db_->QueryRow(ctx, kScanColumns, std::string(kSelectScans) + "WHERE id = ?", scan_id);
}

// Only part of the argument is stored. Its ID, QuarantineID and CreatedAt are ignored: the
// database assigns the id, the time is taken now, and the quarantine link is added later through
// SetFindingQuarantineID.
base::Result<int64_t> SecurityRepo::InsertMalwareFinding(const base::Context& ctx,
                                                         const MalwareFinding& finding) {
  return security_db_->Insert(
      ctx,
      "INSERT INTO malware_findings (scan_id, account_id, path, signature, engine, severity, sha256, "
      "size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      finding.ScanID, finding.AccountID, finding.Path, finding.Signature, finding.Engine, finding.Severity,
      finding.SHA256, finding.SizeBytes, NowText());
}

base::Result<MalwareFinding> SecurityRepo::GetMalwareFinding(const base::Context& ctx, int64_t finding_id) {
  return security_db_->QueryRow(ctx, kFindingColumns, std::string(kSelectFindings) + "WHERE id = ?",
                                finding_id);
}

// Findings come back in ascending id order and without a limit. A scan without findings and an
// unknown scan id both give an empty list.
base::Result<std::vector<MalwareFinding>> SecurityRepo::ListMalwareFindings(const base::Context& ctx,
                                                                            int64_t scan_id) {
  auto rows =
      security_db_->Query(ctx, std::string(kSelectFindings) + "WHERE scan_id = ? ORDER BY id", scan_id);
  if (!rows) return rows.error();
  return rows->All(kFindingColumns);
}

// This writes only the finding's side of the link; the quarantine record carries its own
// finding_id, written by InsertMalwareQuarantine. An empty id marks the file as not quarantined
// again.
base::Result<void> SecurityRepo::SetFindingQuarantineID(const base::Context& ctx, int64_t finding_id,
                                                        std::string_view quarantine_id) {
  return ExecPlain(*security_db_, ctx, "UPDATE malware_findings SET quarantine_id = ? WHERE id = ?",
                   quarantine_id, finding_id);
}

// --- Quarantine

base::Result<void> SecurityRepo::InsertMalwareQuarantine(const base::Context& ctx,
                                                         const NewMalwareQuarantine& record) {
  // A plain INSERT is used rather than an upsert, so an existing record is never overwritten by a
  // repeated id.
  const std::string now = NowText();
  return ExecPlain(
      *security_db_, ctx,
      "INSERT INTO malware_quarantine (quarantine_id, account_id, uid, original_path, quarantine_path, "
      "finding_id, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'held', ?, ?)",
      record.QuarantineID, record.AccountID, record.UID, record.OriginalPath, record.QuarantinePath,
      record.FindingID, now, now);
}

// Records are found in any state, including the restored and deleted ones that the account's list
// leaves out.
base::Result<MalwareQuarantine> SecurityRepo::GetMalwareQuarantine(const base::Context& ctx,
                                                                   std::string_view quarantine_id) {
  return security_db_->QueryRow(ctx, kQuarantineColumns,
                                std::string(kSelectQuarantine) + "WHERE quarantine_id = ?", quarantine_id);
}

// The query names the two finished states to leave out, so a record in any other state is listed.
// Records with the same created_at are ordered by rowid, which puts the later insert first.
base::Result<std::vector<MalwareQuarantine>> SecurityRepo::ListMalwareQuarantineForAccount(
    const base::Context& ctx, int64_t account_id, int64_t limit) {
  auto rows = security_db_->Query(ctx,
                                  std::string(kSelectQuarantine) +
                                      "WHERE account_id = ? AND state NOT IN ('restored', 'deleted') ORDER "
                                      "BY created_at DESC, rowid DESC LIMIT ?",
                                  account_id, limit <= 0 ? kDefaultQuarantineListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kQuarantineColumns);
}

// The text is passed to the database as given. Setting 'restored' or 'deleted' takes the record
// off the account's list but keeps its row, so GetMalwareQuarantine still finds it.
base::Result<void> SecurityRepo::SetQuarantineState(const base::Context& ctx, std::string_view quarantine_id,
                                                    std::string_view state) {
  return ExecPlain(*security_db_, ctx,
                   "UPDATE malware_quarantine SET state = ?, updated_at = ? WHERE quarantine_id = ?", state,
                   NowText(), quarantine_id);
}

// --- Settings

base::Result<std::string> SecurityRepo::GetSecuritySetting(const base::Context& ctx, std::string_view key,
                                                           std::string_view fallback) {
  auto value = security_db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT v FROM security_settings WHERE k = ?", key);
  // Only a missing row turns into fallback. Other errors go back to the caller, and a stored empty
  // string is returned as it is, not replaced by fallback.
  if (!value && value.error().Is(ErrNotFound)) return std::string(fallback);
  return value;
}

// The upsert lets one statement both create and replace a key, with excluded.v being the value
// offered by the insert. ON CONFLICT(k) needs a unique constraint on k, or SQLite rejects the
// statement.
base::Result<void> SecurityRepo::SetSecuritySetting(const base::Context& ctx, std::string_view key,
                                                    std::string_view value) {
  return ExecPlain(
      *security_db_, ctx,
      "INSERT INTO security_settings (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v", key,
      value);
}

// An empty fallback is passed on so that a missing key, an empty value and a failed read all end
// up as the same empty string, and only that gives fallback. The match is exact: "TRUE" or "yes"
// reads as false even when fallback is true.
bool SecurityRepo::GetSecurityBool(const base::Context& ctx, std::string_view key, bool fallback) {
  const std::string value = GetSecuritySetting(ctx, key, "").value_or(std::string());
  if (value.empty()) return fallback;
  return value == "true" || value == "1";
}

// False is stored as the word "false", not as empty text, so it stays distinct from an unset key
// and survives later seeding.
base::Result<void> SecurityRepo::SetSecurityBool(const base::Context& ctx, std::string_view key, bool value) {
  return SetSecuritySetting(ctx, key, value ? "true" : "false");
}

// Meant for defaults: a stored "false" is kept even when value is true, while an empty string is
// replaced. The read and the write are separate statements.
base::Result<void> SecurityRepo::SeedSecurityBoolIfAbsent(const base::Context& ctx, std::string_view key,
                                                          bool value) {
  // A failed read counts as absent: seeding must not leave the key without a value.
  auto current = GetSecuritySetting(ctx, key, "");
  // The result is tested before it is dereferenced, since a failed read holds no string.
  if (current && !current->empty()) return {};
  return SetSecurityBool(ctx, key, value);
}

// --- Account switches (panel.db)

base::Result<bool> SecurityRepo::GetAccountWAFEnabled(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ReadSwitch, "SELECT waf_enabled FROM accounts WHERE id = ?", account_id);
}

// The switch is a column of accounts, so this goes through db_ and not security_db_. An unknown
// account_id changes nothing and still succeeds, whereas the getter reports ErrNotFound.
base::Result<void> SecurityRepo::SetAccountWAFEnabled(const base::Context& ctx, int64_t account_id,
                                                      bool enabled) {
  return ExecPlain(*db_, ctx, "UPDATE accounts SET waf_enabled = ?, updated_at = ? WHERE id = ?", enabled,
                   NowText(), account_id);
}

base::Result<bool> SecurityRepo::GetAccountMalwareWatch(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ReadSwitch, "SELECT malware_watch_enabled FROM accounts WHERE id = ?",
                       account_id);
}

// updated_at moves on each call, even when the switch already had this value.
base::Result<void> SecurityRepo::SetAccountMalwareWatch(const base::Context& ctx, int64_t account_id,
                                                        bool enabled) {
  return ExecPlain(*db_, ctx, "UPDATE accounts SET malware_watch_enabled = ?, updated_at = ? WHERE id = ?",
                   enabled, NowText(), account_id);
}

// The result lists the exceptions. Accounts in other states are left out whatever their switch
// says, so a uid missing from it is not proof that its watch is on.
base::Result<std::vector<uint32_t>> SecurityRepo::ListMalwareWatchDisabled(const base::Context& ctx) {
  auto rows =
      db_->Query(ctx, "SELECT uid FROM accounts WHERE malware_watch_enabled = 0 AND state = 'active'");
  if (!rows) return rows.error();
  // SQLite integers are signed 64-bit, hence the narrowing to the 32-bit uid used elsewhere in
  // this repository.
  return rows->All(
      [](const sqlite::Stmt& row) -> base::Result<uint32_t> { return static_cast<uint32_t>(row.Int64(0)); });
}

// Both values come from one row in one query, so the switch and socket belong together. A missing
// account is an error, not a disabled cache.
base::Result<ObjectCacheState> SecurityRepo::GetAccountObjectCache(const base::Context& ctx,
                                                                   int64_t account_id) {
  return db_->QueryRow(ctx, kObjectCacheColumns,
                       "SELECT " + kObjectCacheColumns.Select() + " FROM accounts WHERE id = ?", account_id);
}

// Switch and socket are written in one statement, so a reader cannot see a new switch beside an
// old socket. The socket is replaced when disabling too, so the caller decides what remains
// stored.
base::Result<void> SecurityRepo::SetAccountObjectCache(const base::Context& ctx, int64_t account_id,
                                                       bool enabled, std::string_view socket) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE accounts SET object_cache_enabled = ?, object_cache_socket = ?, updated_at = ? WHERE id = ?",
      enabled, socket, NowText(), account_id);
}

}  // namespace vestrion::store
