// Declarations of the kinds whose bodies are not part of the panel yet.
#include "panel/internal/jobs/kinds_migrations.h"

#include "panel/internal/jobs/declare.h"

namespace vestrion::jobs {
namespace {

// NotYet fails a job of K with a reason naming its kind.
template <KindTag K>
Kind NotYet() {
  return Declare(KindDecl<K>{
      .Run = [](const base::Context& /*ctx*/, const store::Job& job,
                const KindDecl<K>::Payload& /*payload*/) -> base::Result<std::string> {
        return base::Errorf("job kind %q is not available in this version of the panel", job.Kind);
      },
  });
}

}  // namespace

std::vector<Kind> MigrationKinds(const KindDeps& /*deps*/) {
  std::vector<Kind> kinds;
  kinds.push_back(NotYet<DAMigrateAccount>());
  kinds.push_back(NotYet<WHMMigrateAccount>());
  return kinds;
}

}  // namespace vestrion::jobs
