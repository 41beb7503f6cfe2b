/*
 * Fills a directory with the built-in pages it lacks, through the same writer that replaces a page
 * on request; the first failure ends the run, and pages written before it stay.
 */
#include "agent/groups/web/sitepages.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/sitepages/sitepages.h"

namespace vestrion::agent::web {
namespace {

// Missing is true only when the status query says the file does not exist; any other
// outcome leaves the file alone.
bool Missing(const std::string& path) {
  struct stat st {};
  // errno means something only after stat has failed, hence the order. stat follows links, so a
  // dangling link counts as missing, while EACCES does not.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

base::Result<void> WriteSitePage(const std::string& dir, std::string_view name, std::string_view text) {
  auto wrote = base::WriteFileIfChanged(base::Format("%s/%s", dir, name), text, {.Mode = 0644});
  // Whether the file changed is dropped here; callers learn only of failure.
  if (!wrote) return wrote.error();
  return {};
}

base::Result<void> EnsureDefaultSitePages(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("site_pages: mkdir: %w", made.error());
  // The writer replaces any differing text, so without this check a page the panel pushed would
  // fall back to the built-in one.
  if (Missing(base::Format("%s/%s", dir, kSuspendedPage))) {
    if (auto r = WriteSitePage(dir, kSuspendedPage, sitepages::kBuiltInSuspendedPage); !r)
      return base::Errorf("site_pages: write suspended: %w", r.error());
  }
  if (Missing(base::Format("%s/%s", dir, kDefaultIndexPage))) {
    if (auto r = WriteSitePage(dir, kDefaultIndexPage, sitepages::kBuiltInDefaultIndexPage); !r)
      return base::Errorf("site_pages: write default index: %w", r.error());
  }
  return {};
}

}  // namespace vestrion::agent::web
