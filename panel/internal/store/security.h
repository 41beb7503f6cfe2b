// Malware scans, findings, quarantine and security settings in security.db, and the accounts' security
// switches in panel.db.
#pragma once

#include <cstdint>
#include <optional>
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
class Database;
}  // namespace sqlite

// --- Security database (security.db) and the accounts' security switches -------------------

// MalwareScan is one malware scan of an account.
struct MalwareScan {
  int64_t ID = 0;
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string Trigger;  // "manual", "scheduled" or "watch"
  std::string State;    // "scanning", then "done" or "failed"
  int64_t FilesScanned = 0;
  int64_t FindingsCount = 0;
  std::string Error;
  std::optional<base::Time> StartedAt;   // absent while unset
  std::optional<base::Time> FinishedAt;  // absent until the scan ends
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MalwareScan&, const MalwareScan&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using S = MalwareScan;
    return base::json::Fields(
        Field("id", &S::ID), Field("account_id", &S::AccountID), Field("uid", &S::UID),
        Field("trigger", &S::Trigger), Field("state", &S::State), Field("files_scanned", &S::FilesScanned),
        Field("findings_count", &S::FindingsCount), Field("error", &S::Error, kOmitEmpty),
        Field("started_at", &S::StartedAt, kOmitEmpty), Field("finished_at", &S::FinishedAt, kOmitEmpty),
        Field("created_at", &S::CreatedAt), Field("updated_at", &S::UpdatedAt));
  }
};

// MalwareFinding is one infected file found by a scan.
struct MalwareFinding {
  int64_t ID = 0;
  int64_t ScanID = 0;
  int64_t AccountID = 0;
  std::string Path;
  std::string Signature;
  std::string Engine;
  std::string Severity;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string QuarantineID;  // "" while the file is not quarantined
  base::Time CreatedAt;

  friend bool operator==(const MalwareFinding&, const MalwareFinding&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using F = MalwareFinding;
    return base::json::Fields(
        Field("id", &F::ID), Field("scan_id", &F::ScanID), Field("account_id", &F::AccountID),
        Field("path", &F::Path), Field("signature", &F::Signature), Field("engine", &F::Engine),
        Field("severity", &F::Severity), Field("sha256", &F::SHA256, kOmitEmpty),
        Field("size_bytes", &F::SizeBytes), Field("quarantine_id", &F::QuarantineID, kOmitEmpty),
        Field("created_at", &F::CreatedAt));
  }
};

// MalwareQuarantine is one file copy the agent keeps in an account's quarantine.
struct MalwareQuarantine {
  std::string QuarantineID;  // the agent's id of the copy
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string OriginalPath;
  std::string QuarantinePath;
  std::optional<int64_t> FindingID;
  std::string State;  // "held", "preclean", "restored" or "deleted"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MalwareQuarantine&, const MalwareQuarantine&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using Q = MalwareQuarantine;
    return base::json::Fields(Field("quarantine_id", &Q::QuarantineID), Field("account_id", &Q::AccountID),
                              Field("uid", &Q::UID), Field("original_path", &Q::OriginalPath),
                              Field("quarantine_path", &Q::QuarantinePath),
                              Field("finding_id", &Q::FindingID, kOmitEmpty), Field("state", &Q::State),
                              Field("created_at", &Q::CreatedAt), Field("updated_at", &Q::UpdatedAt));
  }
};

// NewMalwareQuarantine is the input of InsertMalwareQuarantine.
struct NewMalwareQuarantine {
  std::string QuarantineID;
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string OriginalPath;
  std::string QuarantinePath;
  std::optional<int64_t> FindingID;
};

// The keys of security_settings.
inline constexpr std::string_view kSettingMalwareAutoQuarantine = "malware_auto_quarantine";
inline constexpr std::string_view kSettingMalwareAutoClean = "malware_auto_clean";
inline constexpr std::string_view kSettingMalwareAutoSuspend = "malware_auto_suspend";
inline constexpr std::string_view kSettingWAFMode = "waf_mode";

// ObjectCacheState is an account's Redis object cache as the agent last reported it.
struct ObjectCacheState {
  bool Enabled = false;
  std::string Socket;

  friend bool operator==(const ObjectCacheState&, const ObjectCacheState&) = default;
};

class SecurityRepo {
 public:
  SecurityRepo(sqlite::Database& db, sqlite::Database& security_db) : db_(&db), security_db_(&security_db) {}

  // --- Security database (security.db) and the accounts' security switches (panel.db).
  // Database errors come back unchanged; updates of a missing row do nothing.
  base::Result<int64_t> CreateMalwareScan(const base::Context& ctx, int64_t account_id, uint32_t uid,
                                          std::string_view trigger);
  base::Result<void> CompleteMalwareScan(const base::Context& ctx, int64_t scan_id, int64_t files_scanned,
                                         int64_t findings_count);
  base::Result<void> FailMalwareScan(const base::Context& ctx, int64_t scan_id, std::string_view error_text);
  // ListMalwareScansForAccount gives the newest first; a limit below 1 means 50.
  base::Result<std::vector<MalwareScan>> ListMalwareScansForAccount(const base::Context& ctx,
                                                                    int64_t account_id, int64_t limit);
  base::Result<MalwareScan> GetMalwareScan(const base::Context& ctx, int64_t scan_id);
  base::Result<int64_t> InsertMalwareFinding(const base::Context& ctx, const MalwareFinding& finding);
  base::Result<MalwareFinding> GetMalwareFinding(const base::Context& ctx, int64_t finding_id);
  base::Result<std::vector<MalwareFinding>> ListMalwareFindings(const base::Context& ctx, int64_t scan_id);
  base::Result<void> SetFindingQuarantineID(const base::Context& ctx, int64_t finding_id,
                                            std::string_view quarantine_id);
  // InsertMalwareQuarantine stores a "held" record; a known id is the database's error.
  base::Result<void> InsertMalwareQuarantine(const base::Context& ctx, const NewMalwareQuarantine& record);
  base::Result<MalwareQuarantine> GetMalwareQuarantine(const base::Context& ctx,
                                                       std::string_view quarantine_id);
  // ListMalwareQuarantineForAccount lists the records still held or precleaned, newest
  // first; a limit of 0 or less means 100.
  base::Result<std::vector<MalwareQuarantine>> ListMalwareQuarantineForAccount(const base::Context& ctx,
                                                                               int64_t account_id,
                                                                               int64_t limit);
  base::Result<void> SetQuarantineState(const base::Context& ctx, std::string_view quarantine_id,
                                        std::string_view state);
  // GetSecuritySetting gives the stored value, or fallback when the key has no row. On a
  // failed read callers that must go on use fallback too.
  base::Result<std::string> GetSecuritySetting(const base::Context& ctx, std::string_view key,
                                               std::string_view fallback);
  base::Result<void> SetSecuritySetting(const base::Context& ctx, std::string_view key,
                                        std::string_view value);
  // GetSecurityBool reads "true" and "1" as true and other text as false; an absent, empty
  // or unreadable value gives fallback.
  bool GetSecurityBool(const base::Context& ctx, std::string_view key, bool fallback);
  base::Result<void> SetSecurityBool(const base::Context& ctx, std::string_view key, bool value);
  // SeedSecurityBoolIfAbsent stores value unless the key holds a non-empty value already.
  base::Result<void> SeedSecurityBoolIfAbsent(const base::Context& ctx, std::string_view key, bool value);
  // The boolean getters fail with ErrNotFound for a missing account; callers that must go
  // on then take the switch as on.
  base::Result<bool> GetAccountWAFEnabled(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountWAFEnabled(const base::Context& ctx, int64_t account_id, bool enabled);
  base::Result<bool> GetAccountMalwareWatch(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountMalwareWatch(const base::Context& ctx, int64_t account_id, bool enabled);
  // ListMalwareWatchDisabled gives the uids of active accounts whose watch is off.
  base::Result<std::vector<uint32_t>> ListMalwareWatchDisabled(const base::Context& ctx);
  base::Result<ObjectCacheState> GetAccountObjectCache(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountObjectCache(const base::Context& ctx, int64_t account_id, bool enabled,
                                           std::string_view socket);

 private:
  sqlite::Database* db_;           // panel.db
  sqlite::Database* security_db_;  // security.db
};

}  // namespace vestrion::store
