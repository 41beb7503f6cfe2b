// Document roots live in tenant-controlled space: the account may have replaced any directory
// of its home with a symbolic link, or the panel may send a path with "..". The agent runs as
// root, so it resolves the path one name at a time beneath the home, follows no link, and
// works as the account (its ids and groups only, see fsops::Homes::WithUser), never creating,
// chowning or writing outside, nor anywhere the account itself could not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/host/fsops/fsops.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::web {

// MakeDocRoot creates path (and its missing parents, 0755 under the umask) beneath the
// account's home in homes as the account (uid and gid uid) and returns the document root open.
// A path outside the home, through a symbolic link or out of the home by "..", is refused
// before anything is created there.
base::Result<base::UniqueFd> MakeDocRoot(const fsops::Homes& homes, uint32_t uid, const std::string& path);

// OpenDocRoot opens the directory path beneath the account's home under the same rules as
// MakeDocRoot, creating nothing; a missing directory fails with ENOENT's error.
base::Result<base::UniqueFd> OpenDocRoot(const fsops::Homes& homes, uint32_t uid, const std::string& path);

// ReplaceFileAt puts content (mode, owned by the account) in place of name in the open
// directory dir_fd as the account: written to a new file beside it and renamed over it, so
// whatever name was (a link, a hard link to another file) is replaced, never written through.
base::Result<void> ReplaceFileAt(const fsops::Homes& homes, int dir_fd, uint32_t uid, const std::string& name,
                                 std::string_view content, mode_t mode);

// WriteIndex writes content to index.html in the open document root as the account
// (created or truncated, 0644 under the umask); a link in that place makes the write fail.
base::Result<void> WriteIndex(const fsops::Homes& homes, int docroot_fd, uint32_t uid,
                              const std::string& content);

}  // namespace vestrion::agent::web
