// Removal inside trees that a tenant controls. The agent runs as root while the account's
// processes may still run and swap directories for symbolic links, so nothing here follows
// a link or resolves a path twice: every step works relative to an open directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::hometree {

// ReadDirNames lists the entries of an open directory (without "." and ".."), sorted.
base::Result<std::vector<std::string>> ReadDirNames(int dir_fd);

// RemoveAt removes entry name of the open directory dir_fd with everything below it. A
// symbolic link is removed, never followed; an entry already gone counts as removed; a
// mount point below it is refused. path names the entry in error texts.
base::Result<void> RemoveAt(int dir_fd, const std::string& name, const std::string& path);

// kHomeMode is the mode of an account's home, whose group is the web servers': the account
// owns it, the web servers may only pass through it to the document roots, and no one else
// (another account's PHP, shell or cron) may enter it or list it.
inline constexpr mode_t kHomeMode = 0710;

// SecureHome gives the directory at path (never a symbolic link) to uid with group
// web_gid and kHomeMode.
base::Result<void> SecureHome(const std::string& path, uint32_t uid, uint32_t web_gid);

// SecureHomeAt does the same to an open directory; path names it in error texts.
base::Result<void> SecureHomeAt(int dir_fd, const std::string& path, uint32_t uid, uint32_t web_gid);

// GroupID looks up the id of the group name (the web servers' group of homes).
base::Result<uint32_t> GroupID(const std::string& name);

// RemoveAll removes path with everything below it; a missing path counts as removed. Only
// the last component of path may lie in tenant-controlled space.
base::Result<void> RemoveAll(const std::string& path);

}  // namespace vestrion::agent::hometree
