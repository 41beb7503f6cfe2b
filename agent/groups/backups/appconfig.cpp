// The walk of the configuration rewrite: every regular file below the restored home, reached
// without following a link, read whole when it is small enough, and written back beside
// itself and renamed into place so that a failed write never leaves it truncated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/restorer.h"
#include "agent/groups/backups/rewrite.h"
#include "pkg/archive/archive.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::backups {

namespace {

// Larger files are no configuration files: they are passed over unread.
constexpr int64_t kMaxConfigBytes = int64_t{4} << 20;

// These count rewriter passes rather than files: a file given two passes adds two. Empty and
// oversized files land in Unchanged, and a failed pass lands in neither.
struct Counters {
  int64_t Touched = 0;
  int64_t Unchanged = 0;
};

// Matches 'u', at least one digit, then '_', whatever follows: for "u1001_" the scan stops at
// index 5 on the underscore. "u_x" fails because no digit moves i past 1.
bool IsAccountPrefix(std::string_view s) {
  if (s.size() < 3 || s[0] != 'u') return false;
  size_t i = 1;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i > 1 && i < s.size() && s[i] == '_';
}

// st is filled from the opened descriptor, so the owner and mode that WriteBeside copies belong to
// the very file whose content was read. O_NONBLOCK keeps the open from hanging if the name has
// become a FIFO since the walk looked at it.
base::Result<std::string> ReadSmall(int dir, const std::string& name, struct stat& st) {
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::SysError(errno);
  if (::fstat(fd.get(), &st) != 0) return base::SysError(errno);
  if (!S_ISREG(st.st_mode)) return base::New("not a regular file");
  // An empty string stands for "too large"; Run treats it like an empty file and leaves it alone.
  // A file of exactly 4 MiB is still read.
  if (st.st_size > kMaxConfigBytes) return std::string();
  return base::ReadAll(fd.get());
}

// WriteBeside writes content to a new file in dir and renames it onto name, with the owner,
// group and mode of the file it replaces.
base::Result<void> WriteBeside(int dir, const std::string& name, const std::string& content,
                               const struct stat& st) {
  std::string tmp;
  base::UniqueFd fd;
  // O_EXCL makes a leftover of the same name fail with EEXIST, the one error that moves on to the
  // next number; for process 812 the first name for .env is "..env.vra-812-0". The cut to 200
  // bytes leaves room for the suffix within the usual 255-byte name limit.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = base::Format(".%s.vra-%d-%d", name.substr(0, 200), ::getpid(), attempt);
    fd = base::UniqueFd(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return base::SysError(errno);
  }
  if (!fd) return base::New("no free temporary name");
  // The error comes in as an argument, so the unlink cannot overwrite the errno being reported.
  const auto fail = [&](int err) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return base::Result<void>(base::SysError(err));
  };
  archive::FdSink sink(fd.get());
  if (auto ok = sink.Write(content); !ok) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return ok;
  }
  // The owner is set before the mode because a chown may clear set-ID bits; until then the file
  // stays at 0600. The fsync comes before the rename so that a crash cannot leave the name on
  // content that never reached the disk.
  if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 || ::fchmod(fd.get(), st.st_mode & 07777) != 0 ||
      ::fsync(fd.get()) != 0)
    return fail(errno);
  fd.reset();
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  return {};
}

// Keeps references to the logger and the swaps, so both must outlive the walk; the old prefixes
// and the new one are its own copies.
class Walk {
 public:
  Walk(const std::optional<base::Logger>& logger, std::vector<std::string> olds, std::string np,
       const Swaps& swaps)
      : logger_(logger), olds_(std::move(olds)), np_(std::move(np)), swaps_(swaps) {}

  // Depth first. What cannot be listed, examined or opened is skipped without ending the walk. All
  // opens go through dir and a single name; path serves only the path checks and the log.
  void Dir(int dir, const std::string& path) {
    auto entries = base::ReadDirAt(dir);
    if (!entries) return;
    std::vector<std::string> names;
    // The names are collected before any file is handled, so temporary files made during this
    // directory's rewrites are not visited.
    for (auto& e : *entries) names.push_back(std::move(e.Name));
    std::ranges::sort(names);
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = path + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        // The flags repeat the check made by fstatat: an entry swapped for a link or a file in
        // between fails to open.
        base::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) Dir(sub.get(), child);
      } else if (S_ISREG(st.st_mode)) {
        File(dir, name, child);
      }
    }
  }

  const Counters& counters() const { return counters_; }

 private:
  using Rewriter = base::Result<Rewritten> (*)(const std::string&, const std::vector<std::string>&,
                                               const std::string&, const Swaps&);

  // Exact names win over extensions: a settings.php that is not Drupal's gets no generic pass,
  // while a file such as php.ini falls through to the extension list.
  void File(int dir, const std::string& name, const std::string& path) {
    if (name == "wp-config.php") return Run(dir, name, path, "wp-config", &RewriteWPConfig);
    if (name == ".env") return Run(dir, name, path, ".env", &RewriteDotEnv);
    if (name == "settings.php") {
      if (IsDrupalSettings(path)) Run(dir, name, path, "drupal", &RewriteDrupalSettings);
      return;
    }
    if (name == "configuration.php") {
      Run(dir, name, path, "joomla", &RewriteJoomlaConfig);
      // The second pass reads the file from disk again, so it works on what the Joomla pass wrote,
      // and it runs even if that pass failed.
      return Run(dir, name, path, "generic", &RewriteGenericPrefix);
    }
    for (std::string_view ext : {".php", ".inc", ".ini", ".conf"}) {
      if (name.ends_with(ext)) {
        if (!ShouldSkipGenericPath(path)) Run(dir, name, path, "generic", &RewriteGenericPrefix);
        return;
      }
    }
  }

  // An error from reading, rewriting or writing ends up in count and goes to Log, so one bad file
  // does not stop the others. The file is written only when the rewriter reports at least one
  // replacement.
  void Run(int dir, const std::string& name, const std::string& path, std::string_view kind, Rewriter fn) {
    struct stat st {};
    auto content = ReadSmall(dir, name, st);
    base::Result<int> count = 0;
    if (!content) {
      count = content.error();
    } else if (!content->empty()) {
      auto r = fn(*content, olds_, np_, swaps_);
      if (!r) {
        count = r.error();
      } else if (r->Count > 0) {
        auto ok = WriteBeside(dir, name, r->Content, st);
        count = ok ? base::Result<int>(r->Count) : base::Result<int>(ok.error());
      }
    }
    Log(kind, path, count);
  }

  void Log(std::string_view kind, const std::string& path, const base::Result<int>& count) {
    if (!count) {
      if (logger_)
        logger_->Warn("archive.restore: rewrite failed",
                      {{"kind", kind}, {"path", path}, {"err", count.error().Message()}});
      return;
    }
    if (*count == 0) {
      ++counters_.Unchanged;
      return;
    }
    ++counters_.Touched;
    if (logger_) {
      std::string olds;
      for (const auto& o : olds_) olds += (olds.empty() ? "" : ",") + o;
      logger_->Info("archive.restore: rewrite", {{"kind", kind},
                                                 {"path", path},
                                                 {"old_prefixes", olds},
                                                 {"new_prefix", np_},
                                                 {"count", static_cast<int64_t>(*count)}});
    }
  }

  const std::optional<base::Logger>& logger_;
  std::vector<std::string> olds_;
  std::string np_;
  const Swaps& swaps_;
  Counters counters_;
};

}  // namespace

// Each path returns success: rewrite failures are only logged, and a home that cannot be opened is
// left as it is. For old uid 1001, username "shop" and new uid 1007, the old prefixes are "u1001_"
// and "shop_" and the new one is "u1007_".
base::Result<void> Restorer::RewriteAppConfigs(const archive::Manifest& m, const RestoreOptions& opts) {
  if (!opts.Remap || !opts.Components.Files || opts.Remap->HomeDir.empty() || opts.Remap->NewUID == 0)
    return {};
  const std::string np = base::Format("u%d_", opts.Remap->NewUID);
  // A zero OldUID means not given, and the manifest's uid takes its place.
  const uint32_t old_uid = opts.Remap->OldUID != 0 ? opts.Remap->OldUID : m.Account.UID;
  std::vector<std::string> olds;
  if (old_uid != 0 && old_uid != opts.Remap->NewUID) olds.push_back(base::Format("u%d_", old_uid));
  const std::string user(base::Trim(m.Account.Username));
  // A username such as "u1001" already has the uid form and is left to the uid check above, so it
  // adds no second prefix.
  if (!user.empty() && !IsAccountPrefix(user + "_")) olds.push_back(user + "_");
  if (olds.empty()) return {};
  base::UniqueFd home(::open(opts.Remap->HomeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home) return {};
  Walk walk(logger_, olds, np, opts.DBUserSwaps);
  walk.Dir(home.get(), opts.Remap->HomeDir);
  const Counters& c = walk.counters();
  // Stays silent when no pass succeeded, even if some failed; those have their own warnings.
  if (logger_ && (c.Touched > 0 || c.Unchanged > 0)) {
    logger_->Info("archive.restore: app-config rewrite complete",
                  {{"touched", c.Touched},
                   {"unchanged", c.Unchanged},
                   {"swaps_provided", static_cast<int64_t>(opts.DBUserSwaps.size())}});
  }
  return {};
}

}  // namespace vestrion::agent::backups
