#include "agent/host/conffile/conffile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"

namespace vestrion::agent::conffile {
namespace {

// Configuration files are world-readable, as the services' own files are.
constexpr mode_t kFileMode = 0644;

// MkdirParents creates dir and its missing ancestors with 0755 as the umask allows; unlike
// base::MkdirAll it leaves the umask in force, as for any directory the agent creates.
base::Result<void> MkdirParents(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::SysError(ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MkdirParents(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::SysError(err);
  }
  return {};
}

}  // namespace

base::Result<bool> WriteIfChanged(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    const std::filesystem::path dir = target.parent_path();
    if (auto made = MkdirParents(dir); !made)
      return base::PathError("mkdir", dir.string(), base::ErrnoOf(made.error()));
  }
  return base::WriteFileIfChanged(path, text, {.Mode = kFileMode});
}

base::Result<void> Apply(const std::string& path, std::string_view text, const Steps& steps) {
  const base::Result<std::string> previous = base::ReadFile(path);
  auto changed = WriteIfChanged(path, text);
  if (!changed) return base::Errorf("%s: write %s: %w", steps.Service, path, changed.error());
  if (!*changed) return {};
  if (steps.Test) {
    if (auto tested = steps.Test(); !tested) {
      // Best effort: the test's failure is what the caller must see.
      if (previous) {
        (void)base::WriteFileIfChanged(path, *previous, {.Mode = kFileMode});
      } else {
        (void)RemoveIfExists(path);
      }
      return tested.error();
    }
  }
  if (steps.Reload) return steps.Reload();
  return {};
}

base::Result<void> Remove(const std::string& path, const Steps& steps) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("%s: remove %s: %w", steps.Service, path, base::SysError(errno));
  if (steps.Test) {
    if (auto tested = steps.Test(); !tested) return tested.error();
  }
  if (steps.Reload) return steps.Reload();
  return {};
}

base::Result<void> RemoveIfExists(const std::string& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathError("remove", path, errno);
}

bool IsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vestrion::agent::conffile
