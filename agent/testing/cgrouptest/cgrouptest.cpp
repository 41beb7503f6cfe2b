#include "agent/testing/cgrouptest/cgrouptest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "agent/host/fpmplace/fpmplace.h"
#include "pkg/base/format.h"

namespace vestrion::agent::cgrouptest {

Scratch::Scratch(std::string_view name) {
  for (const fpmplace::Cgroup2Mount& mount : fpmplace::Cgroup2Mounts()) {
    const std::string rel = base::Format("/%s-%d", name, ::getpid());
    if (::mkdir((mount.Point + rel).c_str(), 0755) != 0) continue;
    dir_ = mount.Point + rel;
    rel_ = mount.Root + rel;
    return;
  }
}

Scratch::~Scratch() {
  if (dir_.empty()) return;
  // Only the directories go, deepest first: a cgroup's files vanish with it.
  std::vector<std::string> dirs;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path().string());
  }
  std::ranges::sort(dirs, std::greater<>());
  for (const std::string& d : dirs) ::rmdir(d.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace vestrion::agent::cgrouptest
