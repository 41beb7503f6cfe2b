// The archive kinds: account archives built and restored. The restore asks the agent to put
// the archive back on the host, replays the manifest, then recreates the restored mailboxes
// and imports their Maildirs; the build is not part of the panel yet and fails with that reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindArchiveBuild = "archive.build";
inline constexpr std::string_view kKindArchiveRestore = "archive.restore";

struct ArchiveBuild {
  static constexpr std::string_view kName = kKindArchiveBuild;
  using Payload = NoPayload;
};

// ArchiveRestorePayload names the archive on disk and the account it goes into.
struct ArchiveRestorePayload {
  int64_t AccountID = 0;
  std::string Path;
  std::string Mode;  // empty: "overwrite"
  rpc::BuildComponents Components;
  uint32_t OldUID = 0;  // the uid of the archive's files on the source; 0: the same account
  std::map<std::string, rpc::DBUserSwap> DBUserSwaps;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("account_id", &ArchiveRestorePayload::AccountID), Field("path", &ArchiveRestorePayload::Path),
        Field("mode", &ArchiveRestorePayload::Mode), Field("components", &ArchiveRestorePayload::Components),
        Field("old_uid", &ArchiveRestorePayload::OldUID, kOmitEmpty),
        Field("db_user_swaps", &ArchiveRestorePayload::DBUserSwaps, kOmitEmpty));
  }
};

struct ArchiveRestore {
  static constexpr std::string_view kName = kKindArchiveRestore;
  using Payload = ArchiveRestorePayload;
};

// The replay warning of a restore whose manifest could not be replayed.
inline constexpr std::string_view kReplayFailed = "restore: replay manifest failed";

std::vector<Kind> ArchiveKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
