// Declarations of the kinds whose bodies are not part of the panel yet.
#include "panel/internal/jobs/kinds_migrations.h"

#include "panel/internal/jobs/declare.h"

namespace vestrion::jobs {

std::vector<Kind> MigrationKinds(const KindDeps& /*deps*/) {
  std::vector<Kind> kinds;
  kinds.push_back(Unavailable<DAMigrateAccount>());
  kinds.push_back(Unavailable<WHMMigrateAccount>());
  return kinds;
}

}  // namespace vestrion::jobs
