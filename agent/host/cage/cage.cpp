/*
 * Prepares the directory tree and the identity files that sandboxed account shells are given.
 * Ensure builds the skeleton, and CheckSkeleton looks at the same list of directories. WritePasswd
 * validates and completes one account, renders it with root through BuildPasswd and BuildGroup,
 * and stores both texts with WriteAtomic. Writing, removing and checking agree on file names
 * because they take them from PasswdPath and GroupPath. No state is kept between calls: the file
 * system under the root holds everything.
 */
#include "agent/host/cage/cage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::cage {
namespace {

// Its ids of 0 sort root ahead of the account, whose uid WritePasswd requires to be nonzero.
const PasswdEntry kRootEntry{
    .Username = "root", .UID = 0, .GID = 0, .GECOS = "root", .Home = "/root", .Shell = "/bin/bash"};

std::string RootOrDefault(const std::string& root) {
  return root.empty() ? std::string(kDefaultRoot) : root;
}

// The directory part of a path: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The last two
// cases keep the result from being empty.
std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// WriteAtomic replaces path through a temporary file beside it, so a caged shell starting at
// any moment binds either the old or the new complete file.
base::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary shares the target's directory because rename replaces a file atomically only
  // within one file system.
  const std::string dir = Dir(path);
  if (auto r = base::MkdirAll(dir, 0755); !r) return base::Errorf("cage: mkdir %s: %w", dir, r.error());
  std::string tmp = dir + "/" + Base(path) + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Errorf("cage: temp file: %w", base::PathError("open", tmp, errno));
  // Callers build the error from errno before this runs, so the close and unlink here cannot
  // change what is reported.
  auto fail = [&](base::Error e) -> base::Result<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto w = base::WriteAll(fd.get(), data); !w) {
    return fail(base::Errorf("cage: write %s: %w", tmp, w.error()));
  }
  // mkostemp creates the file with mode 0600. fchmod sets the wanted mode regardless of the umask,
  // and does so before the rename makes the file visible under its final name.
  if (::fchmod(fd.get(), mode) != 0) return fail(base::PathError("chmod", tmp, errno));
  // A late write error can surface at close, so its result is checked before the rename. release
  // gives up ownership first, which keeps fail and the destructor from closing the descriptor a
  // second time.
  if (::close(fd.release()) != 0) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::PathError("rename", tmp, errno));
  return {};
}

// stat follows symbolic links, so a link to a directory counts as one.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string PasswdPath(const std::string& root, uint32_t uid) {
  return base::Format("%s/etc/passwd-%d", RootOrDefault(root), uid);
}

std::string GroupPath(const std::string& root, uint32_t uid) {
  return base::Format("%s/etc/group-%d", RootOrDefault(root), uid);
}

base::Result<void> Ensure(const std::string& root_arg) {
  const std::string root = RootOrDefault(root_arg);
  // A root that already exists keeps its mode; the chmod below touches only the skeleton
  // directories.
  if (!IsDir(root)) {
    if (auto r = base::MkdirAll(root, 0755); !r)
      return base::Errorf("cage: mkdir root %s: %w", root, r.error());
  }
  for (std::string_view name : kSkeletonDirs) {
    const std::string dir = root + "/" + std::string(name);
    if (auto r = base::MkdirAll(dir, 0755); !r) return base::Errorf("cage: mkdir %s: %w", dir, r.error());
    // MkdirAll alone is not enough: the umask can narrow the mode of a new directory, and an
    // existing one may carry another mode.
    if (::chmod(dir.c_str(), 0755) != 0) {
      return base::Errorf("cage: chmod %s: %w", dir, base::PathError("chmod", dir, errno));
    }
  }
  return {};
}

std::string BuildPasswd(std::vector<PasswdEntry> entries) {
  // The vector is taken by value, so sorting leaves the caller's order alone. Entries with equal
  // ids stay in the order given.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PasswdEntry& a, const PasswdEntry& b) { return a.UID < b.UID; });
  std::string out;
  for (const auto& e : entries) {
    out += base::Format("%s:x:%d:%d:%s:%s:%s\n", e.Username, e.UID, e.GID, e.GECOS, e.Home, e.Shell);
  }
  return out;
}

std::string BuildGroup(std::vector<PasswdEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PasswdEntry& a, const PasswdEntry& b) { return a.GID < b.GID; });
  std::string out;
  for (const auto& e : entries) out += base::Format("%s:x:%d:\n", e.Username, e.GID);
  return out;
}

base::Result<void> WritePasswd(const std::string& root, const PasswdEntry& entry) {
  if (entry.Username.empty()) return base::New("cage: passwd entry username is required");
  // The file already gets a root line from kRootEntry, and uid 0 must not be given to an account.
  if (entry.UID == 0) return base::New("cage: passwd entry uid 0 (root) is reserved");
  PasswdEntry account = entry;
  if (account.Home.empty()) account.Home = "/home/" + account.Username;
  if (account.Shell.empty()) account.Shell = "/bin/bash";
  const std::vector<PasswdEntry> entries{kRootEntry, account};
  // Each file is replaced atomically, but the pair is not: if the group write fails, the new
  // passwd file stays. Calling again rewrites both.
  if (auto r = WriteAtomic(PasswdPath(root, entry.UID), BuildPasswd(entries), 0644); !r) return r;
  return WriteAtomic(GroupPath(root, entry.UID), BuildGroup(entries), 0644);
}

base::Result<void> RemovePasswd(const std::string& root, uint32_t uid) {
  for (const std::string& path : {PasswdPath(root, uid), GroupPath(root, uid)}) {
    // ENOENT passes, so a repeated call, or one after a partial removal, still succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Errorf("cage: remove %s: %w", path, base::PathError("remove", path, errno));
    }
  }
  return {};
}

bool CheckSkeleton(const std::string& root_arg) {
  const std::string root = RootOrDefault(root_arg);
  return std::ranges::all_of(kSkeletonDirs,
                             [&](std::string_view name) { return IsDir(root + "/" + std::string(name)); });
}

bool CheckPasswd(const std::string& root, uint32_t uid, std::string_view username) {
  auto text = base::ReadFile(PasswdPath(root, uid));
  if (!text) return false;
  // The colon ends the name field, so looking for "shop" does not match a line for "shop2".
  const std::string prefix = std::string(username) + ":";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline nl is npos and substr takes the whole remainder, so an unterminated last
    // line is still compared before the loop ends.
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with(prefix)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

uint32_t RandSuffix() {
  auto bytes = base::RandomBytes(4);
  if (!bytes) {
    std::fprintf(stderr, "cage: random source failed: %s\n", bytes.error().Message().c_str());
    std::abort();
  }
  const auto& b = *bytes;
  // The first byte becomes the highest: 1, 2, 3, 4 give 0x01020304. Widening to uint32_t before
  // the shift keeps a first byte of 0x80 or more out of a signed int's sign bit.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace vestrion::agent::cage
