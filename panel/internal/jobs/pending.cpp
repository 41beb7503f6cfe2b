// Kinds whose bodies are not part of the panel yet. Each fails with an error naming its
// kind, so such a row ends "failed" with a readable reason instead of "unknown job kind".
#include "panel/internal/jobs/jobs.h"

namespace vestrion::jobs {
namespace {

base::Error NotAvailable(std::string_view kind) {
  return base::Errorf("job kind %q is not available in this version of the panel", kind);
}

}  // namespace

base::Result<std::string> Worker::dispatchArchiveBuild(const base::Context& /*ctx*/, const store::Job& job) {
  return NotAvailable(job.Kind);
}

base::Result<std::string> Worker::dispatchArchiveRestore(const base::Context& /*ctx*/,
                                                         const store::Job& job) {
  return NotAvailable(job.Kind);
}

base::Result<std::string> Worker::dispatchMalwareScan(const base::Context& /*ctx*/, const store::Job& job) {
  return NotAvailable(job.Kind);
}

base::Result<std::string> Worker::dispatchDRRestore(const base::Context& /*ctx*/, const store::Job& job) {
  return NotAvailable(job.Kind);
}

base::Result<std::string> Worker::dispatchDAMigrate(const base::Context& /*ctx*/, const store::Job& job) {
  return NotAvailable(job.Kind);
}

base::Result<std::string> Worker::dispatchWHMMigrate(const base::Context& /*ctx*/, const store::Job& job) {
  return NotAvailable(job.Kind);
}

}  // namespace vestrion::jobs
