// A cgroup of a test's (or bench's) own in the host's cgroup v2 hierarchy, for processes placed
// as the agent places them; removed with every directory below it once its processes are gone.
//
//   cgrouptest::Scratch cgroup("vestrion-tenants");
//   if (cgroup.dir().empty()) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
#pragma once

#include <string>
#include <string_view>

namespace vestrion::agent::cgrouptest {

class Scratch {
 public:
  // Scratch makes "<name>-<pid>-<stamp>" below the first writable cgroup v2 mount; none: dir()
  // is empty.
  explicit Scratch(std::string_view name);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& dir() const { return dir_; }
  // rel is the directory as /proc/<pid>/cgroup names it.
  const std::string& rel() const { return rel_; }

 private:
  std::string dir_;
  std::string rel_;
};

}  // namespace vestrion::agent::cgrouptest
