#include "agent/testing/cgrouptest/cgrouptest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/host/fpmplace/fpmplace.h"
#include "pkg/base/format.h"

namespace vestrion::agent::cgrouptest {

Scratch::Scratch(std::string_view name) {
  // The pid alone repeats in the pid namespace of a sandbox.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (const fpmplace::Cgroup2Mount& mount : fpmplace::Cgroup2Mounts()) {
    const std::string rel = base::Format("/%s-%d-%d", name, ::getpid(), stamp);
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
  dirs.push_back(dir_);
  // A cgroup whose last processes are still ending is busy for a moment.
  for (const std::string& d : dirs) {
    for (int i = 0; i < 250 && ::rmdir(d.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vestrion::agent::cgrouptest
