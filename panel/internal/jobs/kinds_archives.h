// The archive kinds: account archives built and restored. The build gathers what only the
// panel knows (the account, its databases, mailboxes, PHP settings and Maildirs) and has the
// agent write the archive into the account's ~/backups, following its archive-build row. The
// restore asks the agent to put the archive back on the host, replays the manifest, then
// recreates the restored mailboxes and imports their Maildirs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindArchiveBuild = "archive.build";
inline constexpr std::string_view kKindArchiveRestore = "archive.restore";

// ArchiveBuildComponents is what a build takes into the archive: the build's row keeps it as
// JSON text, and the worker reads it as rpc::BuildComponents with crons and aliases off.
struct ArchiveBuildComponents {
  bool Files = false;
  bool Databases = false;
  bool Mail = false;
  bool DNS = false;
  bool SSH = false;
  bool PHP = false;
  bool SSL = false;

  friend bool operator==(const ArchiveBuildComponents&, const ArchiveBuildComponents&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using C = ArchiveBuildComponents;
    return base::json::Fields(Field("files", &C::Files), Field("databases", &C::Databases),
                              Field("mail", &C::Mail), Field("dns", &C::DNS), Field("ssh", &C::SSH),
                              Field("php", &C::PHP), Field("ssl", &C::SSL));
  }
};

// ArchiveBuildPayload names the archive-build row the job follows and what goes in.
struct ArchiveBuildPayload {
  int64_t ArchiveBuildID = 0;
  int64_t AccountID = 0;
  rpc::BuildComponents Components;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("archive_build_id", &ArchiveBuildPayload::ArchiveBuildID),
                              Field("account_id", &ArchiveBuildPayload::AccountID),
                              Field("components", &ArchiveBuildPayload::Components));
  }
};

struct ArchiveBuild {
  static constexpr std::string_view kName = kKindArchiveBuild;
  using Payload = ArchiveBuildPayload;
};

// ArchiveRestorePayload names the archive on disk and the account it goes into.
struct ArchiveRestorePayload {
  int64_t AccountID = 0;
  std::string Path;
  std::string Mode;  // empty: "overwrite"
  rpc::BuildComponents Components;
  uint32_t OldUID = 0;  // the uid of the archive's files on the source; 0: the same account
  std::map<std::string, rpc::DBUserSwap> DBUserSwaps;
  // The restore of an import as a new account, an administrator's or reseller's act: the
  // account's cron limit does not hold back the archive's jobs.
  bool NewAccount = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("account_id", &ArchiveRestorePayload::AccountID), Field("path", &ArchiveRestorePayload::Path),
        Field("mode", &ArchiveRestorePayload::Mode), Field("components", &ArchiveRestorePayload::Components),
        Field("old_uid", &ArchiveRestorePayload::OldUID, kOmitEmpty),
        Field("db_user_swaps", &ArchiveRestorePayload::DBUserSwaps, kOmitEmpty),
        Field("new_account", &ArchiveRestorePayload::NewAccount, kOmitEmpty));
  }
};

// archive.restore runs after the creation of its account when both were queued.
struct ArchiveRestore {
  static constexpr std::string_view kName = kKindArchiveRestore;
  using Payload = ArchiveRestorePayload;
  static std::string OrderKey(std::string_view account_id) { return AccountOrderKey(account_id); }
};

// The replay warning of a restore whose manifest could not be replayed.
inline constexpr std::string_view kReplayFailed = "restore: replay manifest failed";

// ArchivePath is where a build of the account of uid made at now is written:
// "/home/u<uid>/backups/vestrion-YYYYMMDD-HHMMSS.vra" in UTC.
std::string ArchivePath(uint32_t uid, base::Time now);

std::vector<Kind> ArchiveKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
