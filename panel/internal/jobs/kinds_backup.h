// The backup kinds: items of the backup scheduler, which queues them on the backup lane and
// reads their payloads itself.
#pragma once

#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindResticBackup = "restic.backup";
inline constexpr std::string_view kKindResticForget = "restic.forget";
inline constexpr std::string_view kKindResticRestore = "restic.restore";

struct ResticBackup {
  static constexpr std::string_view kName = kKindResticBackup;
  using Payload = NoPayload;
};

struct ResticForget {
  static constexpr std::string_view kName = kKindResticForget;
  using Payload = NoPayload;
};

// Nothing queues restores as jobs any more (the backup scheduler runs them); a row of this
// kind completes at once.
struct ResticRestore {
  static constexpr std::string_view kName = kKindResticRestore;
  using Payload = NoPayload;
};

std::vector<Kind> BackupKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
