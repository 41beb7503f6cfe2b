// The archive kinds: account archives built and restored. Their bodies are not part of the
// panel yet; a row of them fails with that reason.
#pragma once

#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindArchiveBuild = "archive.build";
inline constexpr std::string_view kKindArchiveRestore = "archive.restore";

struct ArchiveBuild {
  static constexpr std::string_view kName = kKindArchiveBuild;
  using Payload = NoPayload;
};

struct ArchiveRestore {
  static constexpr std::string_view kName = kKindArchiveRestore;
  using Payload = NoPayload;
};

std::vector<Kind> ArchiveKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
