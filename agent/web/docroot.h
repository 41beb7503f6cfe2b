// Document roots live in tenant-controlled space: the account may have replaced any directory
// of its home with a symbolic link, or the panel may send a path with "..". The agent runs as
// root, so it resolves the path one name at a time beneath the home, follows no link, and
// creates what is missing as the account, never creating, chowning or writing outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::web {

// MakeDocRoot creates path (and its missing parents, 0755 under the umask) beneath
// home_root/u<uid> as the account (uid and gid uid) and returns the document root open. A path outside the
// home, through a symbolic link or out of the home by "..", is refused before anything is created there.
base::Result<base::UniqueFd> MakeDocRoot(const std::string& home_root, uint32_t uid, const std::string& path);

// WriteIndex writes content to index.html in the open document root as the account
// (created or truncated, 0644 under the umask); a link in that place makes the write fail.
base::Result<void> WriteIndex(int docroot_fd, uint32_t uid, const std::string& content);

}  // namespace vestrion::agent::web
