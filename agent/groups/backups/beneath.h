// Paths below a directory handle, resolved by the kernel without following any symbolic link
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): what the archive work opens, makes or
// removes inside an account's home can never be redirected by a link the account planted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::backups {

base::Result<base::UniqueFd> OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode = 0);

// MakeDirsBeneath opens rel below dir, making missing directories with mode and, when owner
// is set, giving each new one to that uid and gid.
base::Result<base::UniqueFd> MakeDirsBeneath(int dir, const std::string& rel, mode_t mode,
                                             std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// NextName answers the name that follows the position the directory's descriptor holds and
// moves the position past it; empty at the end. The kernel's own position keeps the place, so
// a walk holds no list of a directory's names while it is below it.
base::Result<std::string> NextName(int dir);

// RemoveBeneath removes name in dir with everything below it; links are removed, never followed.
base::Result<void> RemoveBeneath(int dir, const std::string& name);

// RemoveAll removes path (a directory tree or a file) the same way; a missing path is no error.
base::Result<void> RemoveAll(const std::string& path);

// ParentDir is the directory part of path ("." for a bare name).
std::string ParentDir(const std::string& path);

// Below reports rel when path lies strictly below dir ("dir/rel"), lexically.
std::optional<std::string> Below(const std::string& dir, const std::string& path);

}  // namespace vestrion::agent::backups
