// Declarations of the kinds whose bodies are not part of the panel yet.
#include "panel/internal/jobs/kinds_archives.h"

#include "panel/internal/jobs/declare.h"

namespace vestrion::jobs {

std::vector<Kind> ArchiveKinds(const KindDeps& /*deps*/) {
  std::vector<Kind> kinds;
  kinds.push_back(Unavailable<ArchiveBuild>());
  kinds.push_back(Unavailable<ArchiveRestore>());
  return kinds;
}

}  // namespace vestrion::jobs
