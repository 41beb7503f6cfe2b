// The cage of hosting accounts: a skeleton of empty top-level directories, and per account a
// passwd and a group file naming only root and the account, which the account's sandboxed
// shells see as their /etc/passwd and /etc/group.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::cage {

inline constexpr std::string_view kDefaultRoot = "/var/lib/vestrion/cage/skel";

inline constexpr std::array<std::string_view, 11> kSkeletonDirs = {
    "bin", "usr", "lib", "lib64", "etc", "proc", "sys", "dev", "tmp", "home", "run"};

struct PasswdEntry {
  std::string Username;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string GECOS;
  std::string Home;
  std::string Shell;
};

// Every operation takes the cage root; an empty root means kDefaultRoot.

// Ensure creates the root and the skeleton directories (mode 0755, reset when they exist).
base::Result<void> Ensure(const std::string& root);
// WritePasswd writes the account's passwd-<uid> and group-<uid> files under <root>/etc.
base::Result<void> WritePasswd(const std::string& root, const PasswdEntry& entry);
// RemovePasswd removes both files; files already gone count as removed.
base::Result<void> RemovePasswd(const std::string& root, uint32_t uid);
// CheckSkeleton reports whether every skeleton directory exists as a directory.
bool CheckSkeleton(const std::string& root);
// CheckPasswd reports whether the account's passwd file has a line for username.
bool CheckPasswd(const std::string& root, uint32_t uid, std::string_view username);

// PasswdPath and GroupPath are the account's two files.
std::string PasswdPath(const std::string& root, uint32_t uid);
std::string GroupPath(const std::string& root, uint32_t uid);

// BuildPasswd and BuildGroup render the entries sorted by uid (gid), one line each.
std::string BuildPasswd(std::vector<PasswdEntry> entries);
std::string BuildGroup(std::vector<PasswdEntry> entries);

// RandSuffix is 32 random bits for unique transient unit names. A failing random source
// aborts the process: a predictable name is never handed out.
uint32_t RandSuffix();

}  // namespace vestrion::agent::cage
