// Declarations of the kinds whose bodies are not part of the panel yet.
#include "panel/internal/jobs/kinds_dr.h"

#include "panel/internal/jobs/declare.h"

namespace vestrion::jobs {

std::vector<Kind> DRKinds(const KindDeps& /*deps*/) {
  std::vector<Kind> kinds;
  kinds.push_back(Unavailable<DRRestoreAccount>());
  return kinds;
}

}  // namespace vestrion::jobs
