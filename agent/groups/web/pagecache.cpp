/*
 * Deletes cached pages from nginx's cache directory by one of two routes. Purging by host walks
 * the whole tree, reads the start of each regular file, takes the host from its key line and
 * unlinks the file when that host is in the requested set. Purging by path skips the walk: it
 * computes the file name from scheme, domain and URI and unlinks it directly, so its cost follows
 * the number of paths, not the size of the cache. Both treat files that vanish meanwhile as
 * normal, since nginx may be changing the same tree.
 */
#include "agent/groups/web/pagecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "agent/groups/web/nginx/nginx.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::web {
namespace {

// nginx writes the key line within the header at the start of each file.
constexpr size_t kHeaderBytes = 1024;

// HostSet matches a key's host against the names of a purge.
class HostSet {
 public:
  explicit HostSet(const std::vector<std::string>& hosts) {
    for (const std::string& h : hosts) {
      if (h.starts_with("*.")) {
        // The leading dot stays in the suffix, so "badexample.com" does not end with it.
        suffixes_.push_back(h.substr(1));  // ".example.com"
      } else if (!h.empty()) {
        names_.push_back(h);
      }
    }
  }
  bool Matches(std::string_view host) const {
    for (const std::string& n : names_) {
      if (host == n) return true;
    }
    for (const std::string& s : suffixes_) {
      // The strict size test demands at least one character before the dot.
      if (host.size() > s.size() && host.ends_with(s)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> suffixes_;
};

// MatchesAt reports whether the file name in the directory open at dir is a cache file of one
// of hosts; path names it in errors.
base::Result<bool> MatchesAt(int dir, const std::string& name, const std::string& path,
                             const HostSet& hosts) {
  // A link is never a cache file: nginx writes regular files only.
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a symbolic link; ENOENT means the file went after the
    // listing.
    if (errno == ENOENT || errno == ELOOP) return false;
    return base::PathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return false;
  std::string head(kHeaderBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread zero bytes, so that only file content is searched.
  head.resize(got);
  // The host is a view into head and is valid only while head lives unchanged.
  const std::optional<std::string_view> host = KeyHost(head);
  return host && hosts.Matches(*host);
}

class Walker {
 public:
  explicit Walker(const HostSet& hosts) : hosts_(hosts) {}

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
        base::UniqueFd sub(
            ::openat(dir, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ENOENT) continue;  // removed since the listing
          return base::PathError("open", at, errno);
        }
        // Each level keeps its descriptor open while its children are walked, and the first error
        // ends the whole walk.
        if (auto r = Walk(sub.get(), at); !r) return r;
        continue;
      }
      auto found = MatchesAt(dir, entry.Name, at, hosts_);
      if (!found) return found.error();
      if (!*found) continue;
      // A file that is already gone (ENOENT) still counts as purged.
      if (::unlinkat(dir, entry.Name.c_str(), 0) != 0 && errno != ENOENT)
        return base::PathError("remove", at, errno);
      ++purged_;
    }
    return {};
  }

  int64_t purged() const { return purged_; }

 private:
  // Held by reference: the set must outlive the walker.
  const HostSet& hosts_;
  int64_t purged_ = 0;
};

}  // namespace

std::optional<std::string_view> KeyHost(std::string_view header) {
  constexpr std::string_view kKeyLine = "\nKEY: ";
  for (size_t at = header.find(kKeyLine); at != std::string_view::npos; at = header.find(kKeyLine, at + 1)) {
    std::string_view key = header.substr(at + kKeyLine.size());
    key = key.substr(0, key.find('\n'));
    const size_t sep = key.find("://");
    if (sep == std::string_view::npos) continue;
    const std::string_view scheme = key.substr(0, sep);
    if (scheme != "http" && scheme != "https") continue;
    // The request URI begins with "/", which no host holds.
    const std::string_view rest = key.substr(sep + 3);
    const size_t slash = rest.find('/');
    // Without a slash the host may be cut off by the end of the bytes read: "example.com" could be
    // the start of "example.com.au", so it must not match.
    if (slash == std::string_view::npos || slash == 0) continue;
    return rest.substr(0, slash);
  }
  return std::nullopt;
}

base::Result<int64_t> PurgeHosts(const std::string& cache_dir, const std::vector<std::string>& hosts) {
  const HostSet set(hosts);
  base::UniqueFd root(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return int64_t{0};
    return base::PathError("open", cache_dir, errno);
  }
  Walker walker(set);
  if (auto walked = walker.Walk(root.get(), cache_dir); !walked) return walked.error();
  return walker.purged();
}

base::Result<int64_t> PurgeDomainAll(const std::string& cache_dir, std::string_view domain) {
  return PurgeHosts(cache_dir, {std::string(domain)});
}

base::Result<int64_t> PurgePaths(const std::string& cache_dir, std::string_view domain,
                                 const std::vector<std::string>& paths) {
  // All paths are checked before the first unlink, so a bad one late in the list leaves the cache
  // untouched.
  for (const std::string& path : paths) {
    if (!path.empty() && !path.starts_with('/')) return base::Errorf("path %q: %w", path, ErrNotRequestPath);
  }
  int64_t purged = 0;
  for (const std::string& path : paths) {
    const std::string_view uri = path.empty() ? std::string_view("/") : std::string_view(path);
    for (const std::string_view scheme : {"http", "https"}) {
      const std::string file = nginx::CachePath(cache_dir, nginx::CacheKey(scheme, domain, uri));
      if (::unlink(file.c_str()) == 0) {
        // Only real deletions count here: "/a" cached over https alone adds 1, and a repeated path
        // adds nothing the second time.
        ++purged;
      } else if (errno != ENOENT) {
        return base::Errorf("remove %s: %w", file, base::SysError(errno));
      }
    }
  }
  return purged;
}

}  // namespace vestrion::agent::web
