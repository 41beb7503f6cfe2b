/*
 * Deletes cached pages in two ways. When the paths are known, each file's name is computed from
 * scheme, domain and URI, so an unlink per scheme does it and no directory is read. For a whole
 * domain the hashed names can't be turned back into hosts, so a walker goes down the tree,
 * searches the start of each regular file for the domain's key line and unlinks the matches.
 * Entries may vanish while either runs, so a missing file or directory is no error; other failures
 * end the purge.
 */
#include "agent/web/pagecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "agent/nginx/nginx.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::web {
namespace {

// nginx writes the key line within the header at the start of each file.
constexpr size_t kHeaderBytes = 1024;

// HasKeyAt is FileHasKey of the name in the directory open at dir; path names it in errors.
base::Result<bool> HasKeyAt(int dir, const std::string& name, const std::string& path,
                            const std::vector<std::string>& needles) {
  // A link is never a cache file: nginx writes regular files only.
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW a link fails with ELOOP, which means no match, not a failure. O_NONBLOCK keeps
  // the open from waiting on a FIFO, which the S_ISREG check then turns away.
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return base::PathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return false;
  // A read may give less than asked, so the loop runs until 1024 bytes or the end of the file. The
  // resize then drops the unused zero bytes: a 1-byte file is searched as 1 byte.
  std::string head(kHeaderBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  for (const std::string& needle : needles) {
    if (head.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Holds the needles by reference, so the caller's vector must outlive it. One count adds up over
// the whole recursion.
class Walker {
 public:
  explicit Walker(const std::vector<std::string>& needles) : needles_(needles) {}

  // Walk visits the directory open at dir (path names it in errors), depth first.
  base::Result<void> Walk(int dir, const std::string& path) {
    auto entries = base::ReadDirAt(dir);
    if (!entries) {
      if (entries.error().Is(base::ErrNotExist)) return {};
      return base::Wrap(entries.error(), "read %s", path);
    }
    for (const base::DirEntry& entry : *entries) {
      const std::string at = path + "/" + entry.Name;
      if (entry.IsDir) {
        // Opened relative to the parent's descriptor, so a directory swapped for a link after the
        // listing is not entered.
        base::UniqueFd sub(
            ::openat(dir, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ENOENT) continue;  // removed since the listing
          return base::PathError("open", at, errno);
        }
        if (auto r = Walk(sub.get(), at); !r) return r;
        continue;
      }
      auto found = HasKeyAt(dir, entry.Name, at, needles_);
      if (!found) return found.error();
      if (!*found) continue;
      // ENOENT falls through to the count: the entry matched, and something else removed it first.
      if (::unlinkat(dir, entry.Name.c_str(), 0) != 0 && errno != ENOENT)
        return base::PathError("remove", at, errno);
      ++purged_;
    }
    return {};
  }

  int64_t purged() const { return purged_; }

 private:
  const std::vector<std::string>& needles_;
  int64_t purged_ = 0;
};

}  // namespace

base::Result<bool> FileHasKey(const std::string& path, const std::vector<std::string>& needles) {
  return HasKeyAt(AT_FDCWD, path, path, needles);
}

base::Result<int64_t> PurgeDomainAll(const std::string& cache_dir, std::string_view domain) {
  // The slash after the host keeps "example.com" from matching "example.com.au".
  const std::vector<std::string> needles = {base::Format("KEY: https%s/", domain),
                                            base::Format("KEY: http%s/", domain)};
  base::UniqueFd root(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return int64_t{0};
    return base::PathError("open", cache_dir, errno);
  }
  Walker walker(needles);
  if (auto walked = walker.Walk(root.get(), cache_dir); !walked) return walked.error();
  return walker.purged();
}

base::Result<int64_t> PurgePaths(const std::string& cache_dir, std::string_view domain,
                                 const std::vector<std::string>& paths) {
  int64_t purged = 0;
  for (const std::string& path : paths) {
    const std::string_view uri = path.empty() ? std::string_view("/") : std::string_view(path);
    for (const std::string_view scheme : {"http", "https"}) {
      // For "example.com" and "/" the keys are "httpexample.com/" and "httpsexample.com/", each
      // hashed to its own file.
      const std::string file = nginx::CachePath(cache_dir, base::Format("%s%s%s", scheme, domain, uri));
      if (::unlink(file.c_str()) == 0) {
        ++purged;
      } else if (errno != ENOENT) {
        return base::Errorf("remove %s: %w", file, base::SysError(errno));
      }
    }
  }
  return purged;
}

}  // namespace vestrion::agent::web
