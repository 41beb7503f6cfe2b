// HostCover keeps what a child writes into chosen host directories inside the test: the child,
// started under `unshare -m` (private mounts), first runs Prelude(), which binds a temporary copy
// over each covered directory; Changed() then names the watched host files that were written.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::testutil {

class HostCover {
 public:
  // root holds the copies; it must outlive the child.
  explicit HostCover(std::string root) : root_(std::move(root)) {}

  // Cover copies host_dir under root and watches the host's files named in watch (full paths
  // inside host_dir; they need not exist).
  base::Result<void> Cover(const std::string& host_dir, const std::vector<std::string>& watch);
  // Inside: where the child sees host_path, a path in a covered directory.
  std::string Inside(const std::string& host_path) const;
  // Prelude: shell commands binding every copy over its host directory, each followed by "&& ".
  std::string Prelude() const;
  // Changed: the watched host files whose existence, inode, size or change times differ from
  // when they were covered.
  std::vector<std::string> Changed() const;

 private:
  struct Stamp {
    bool Exists = false;
    ino_t Ino = 0;
    off_t Size = 0;
    timespec Mtime{};
    timespec Ctime{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp StampOf(const std::string& path);

  std::string root_;
  std::vector<std::string> dirs_;
  std::vector<std::pair<std::string, Stamp>> watched_;
};

}  // namespace vestrion::testutil
