/*
 * Puts the contents of an account archive back onto the host. Entries that pass a filter are
 * unpacked into a private scratch directory; the manifest found there then drives the home, mail
 * and database steps in that order, and the application configurations are rewritten last. The
 * steps share the caller's options, both as input and as the place where skipped databases and
 * mailbox tars are reported. An existing home is overwritten through a staged copy and two
 * renames, whose directory names follow a fixed pattern so that a recovery pass at start can
 * recognise what an interrupted run left behind and finish or undo it.
 */
#include "agent/groups/backups/restorer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/mariadbio/definers.h"
#include "agent/groups/databases/mariadb/mariadb.h"
#include "agent/host/hometree/hometree.h"
#include "pkg/base/format.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::backups {

namespace {

// The web servers' group, which alone may pass through an account's home.
constexpr std::string_view kWebGroup = "www-data";

// ScratchDir is a fresh directory removed with everything in it when the restore ends.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make(const std::string& root, const std::string& pattern) {
    std::string tmpl = root + "/" + pattern;
    // mkdtemp replaces the trailing X characters inside tmpl itself, so after the call tmpl holds
    // the real name. The pattern must therefore end in six of them.
    if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
    return ScratchDir(tmpl);
  }
  // The moved-from object is left with an empty path, which the destructor takes as nothing to
  // remove. Without the exchange, returning a ScratchDir through a Result could delete the
  // directory while it is still in use.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The configured root wins, then a non-empty TMPDIR, then "/tmp".
std::string TempRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

// HasAccountPrefix reports whether name begins with "u", digits and "_".
bool HasAccountPrefix(std::string_view name) {
  // Scanning starts after the "u", so i > 1 below means at least one digit was seen. "u12_blog"
  // stops at index 3 on the underscore and passes; "u_blog" stops at 1 and "user_db" has no digit,
  // so both fail.
  size_t i = 1;
  if (name.empty() || name[0] != 'u') return false;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  return i > 1 && i < name.size() && name[i] == '_';
}

// O_NOFOLLOW refuses a link in the last component of path only; links in the components before it
// are still followed. Callers pass the descriptor on, so later work stays on the directory that
// was opened even if the name changes.
base::Result<base::UniqueFd> OpenDirNoFollow(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  return fd;
}

// A directory that cannot be read counts as not empty, so ApplyFiles refuses to restore into it.
bool IsEmptyDir(int fd) {
  auto entries = base::ReadDirAt(fd);
  return entries && entries->empty();
}

// The entry itself is examined, so a dangling link counts as present. Any failure of fstatat, not
// just a missing name, counts as absent. The name may be a relative path with several components,
// as PutBackHome passes.
bool HasEntry(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// KeepHomeForm gives an account's home back the form the agent gives homes: the account's, in
// the web servers' group, with mode (the home's own before the restore) less set-id bits.
base::Result<void> KeepHomeForm(int dir, const std::string& path, uid_t uid, gid_t web_gid, mode_t mode) {
  if (::fchown(dir, uid, web_gid) != 0) return base::PathError("chown", path, errno);
  // The mode comes straight from st_mode, which also carries the file type and the sticky bit; the
  // mask leaves the plain permissions, so 042710 becomes 0710. It is set after the group, so its
  // group bits are granted to the web servers' group.
  if (::fchmod(dir, mode & 0777) != 0) return base::PathError("chmod", path, errno);
  return {};
}

// The fallback of OverwriteHome for a home that cannot be renamed. The home directory itself stays
// and its contents are replaced, so unlike the swap there is a time when the live home is
// incomplete. The source is the staged tree, already complete by then.
base::Result<void> WipeAndCopyInPlace(const std::string& source, const std::string& home, uid_t uid,
                                      gid_t gid) {
  auto dir = OpenDirNoFollow(home);
  if (!dir) return base::Errorf("in-place overwrite: %w", dir.error());
  if (auto entries = base::ReadDirAt(dir->get())) {
    for (const auto& e : *entries) {
      // A failed removal does not stop the loop: the copy below still runs, and it is the copy's
      // result that is reported.
      if (e.Name != kBackupsDir) (void)RemoveBeneath(dir->get(), e.Name);
    }
  }
  // The live archives were spared above, so the source must not bring a directory of the same name
  // that would be copied into them.
  if (HasEntry(dir->get(), kBackupsDir)) {
    auto src = OpenDirNoFollow(source);
    if (!src) return base::Errorf("in-place overwrite: %w", src.error());
    if (auto ok = RemoveBeneath(src->get(), kBackupsDir); !ok)
      return base::Errorf("in-place overwrite: %w", ok.error());
  }
  if (auto ok = CopyTree(source, dir->get(), home, uid, gid, true, RootMode::kKeep, true); !ok)
    return base::Errorf("in-place overwrite: %w", ok.error());
  return {};
}

// OverwriteHome stages the new home beside the live one and swaps the two by renames, so the
// live home stays whole until the staged one is complete.
base::Result<void> OverwriteHome(const std::string& source, const std::string& home, uid_t uid, gid_t gid,
                                 gid_t web_gid) {
  const std::string parent = ParentDir(home);
  struct stat live {};
  // Taken before anything changes, because the staged home is given this mode before it goes live.
  if (::lstat(home.c_str(), &live) != 0) return base::PathError("stat", home, errno);
  const std::string base_name = home.substr(home.rfind('/') + 1);
  // Staging in the parent directory keeps both renames on one file system. For "/home/u12" the
  // name is ".vra-staging-u12-" and six random characters, the form HomeOfLeftover parses. On an
  // early return the ScratchDir removes the tree; after a successful swap its path no longer
  // exists.
  auto staging = ScratchDir::Make(parent, std::string(kStagedHomePrefix) + base_name + "-XXXXXX");
  if (!staging) return base::Errorf("create staging dir: %w", staging.error());
  auto staged = OpenDirNoFollow(staging->path());
  if (!staged) return base::Errorf("create staging dir: %w", staged.error());
  if (auto ok = CopyTree(source, staged->get(), staging->path(), uid, gid, true, RootMode::kKeep, true); !ok)
    return base::Errorf("staging restore (live home left intact): %w", ok.error());
  // The copy gave the home to the account's group; it keeps the live home's form.
  if (auto ok = KeepHomeForm(staged->get(), staging->path(), uid, web_gid, live.st_mode); !ok)
    return base::Errorf("staging restore (live home left intact): %w", ok.error());
  // The archive's own backups directory, if it has one, makes way for the live one, which is
  // renamed to this very name below.
  if (auto ok = RemoveBeneath(staged->get(), kBackupsDir); !ok)
    return base::Errorf("staging restore (live home left intact): %w", ok.error());
  std::string old = parent + "/" + std::string(kOldHomePrefix) + base_name + "-XXXXXX";
  // mkdtemp picks a name nobody uses, and rmdir frees it again so that the live home can be
  // renamed to it.
  if (::mkdtemp(old.data()) == nullptr || ::rmdir(old.c_str()) != 0)
    return base::Errorf("prepare backup path: %w", base::SysError(errno));
  // From here until the staged home is renamed into place, no home exists under its own name. If
  // the agent stops in between, RecoverIn finds the old home by its prefix and puts it back.
  if (::rename(home.c_str(), old.c_str()) != 0) {
    // A home that is a mount point cannot move: refill it in place from the staged tree,
    // which holds everything by now.
    return WipeAndCopyInPlace(staging->path(), home, uid, gid);
  }
  const std::string kept = old + "/" + kBackupsDir;
  const std::string staged_backups = staging->path() + "/" + kBackupsDir;
  // The live archives move into the new home before it goes live. The result is remembered because
  // the undo below must move them back only if they were moved.
  const bool keep = ::rename(kept.c_str(), staged_backups.c_str()) == 0;
  if (::rename(staging->path().c_str(), home.c_str()) != 0) {
    // The error is saved first, as the renames that undo the swap may change errno.
    const int err = errno;
    // The archives return first, while the old home is still at the path that kept was built from.
    if (keep) (void)::rename(staged_backups.c_str(), kept.c_str());
    (void)::rename(old.c_str(), home.c_str());
    return base::Errorf("swap staged home into place: %w", base::SysError(err));
  }
  (void)RemoveAll(old);
  return {};
}

}  // namespace

namespace {

// HomeOfLeftover answers the home name in a leftover's name (prefix, name, "-", six characters).
std::optional<std::string> HomeOfLeftover(std::string_view entry, std::string_view prefix) {
  // The 8 stands for at least one character of home name, the "-" and the six random ones. For
  // ".vra-old-u12-a1B2c3", 19 characters with a prefix of 9, rest takes 19 - 9 - 7 = 3 characters,
  // "u12", and index 12 holds the "-".
  if (!entry.starts_with(prefix) || entry.size() < prefix.size() + 8) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size(), entry.size() - prefix.size() - 7);
  if (entry[entry.size() - 7] != '-' || rest.empty()) return std::nullopt;
  return std::string(rest);
}

// PutBackHome renames old (the live home before the swap) to home; the archives it kept, which
// the swap may have moved into a staged home, go back into it first.
base::Result<void> PutBackHome(int dir, const std::string& old, const std::string& home,
                               const std::vector<std::string>& staged) {
  const std::string kept = old + "/" + kBackupsDir;
  for (const std::string& s : staged) {
    const std::string moved = s + "/" + kBackupsDir;
    // Checked before each move: once the old home holds its archives, whether they never left or a
    // staged home just gave them back, the other staged homes are left alone.
    if (HasEntry(dir, kept.c_str())) break;
    (void)::renameat(dir, moved.c_str(), dir, kept.c_str());
  }
  if (::renameat(dir, old.c_str(), dir, home.c_str()) != 0) return base::PathError("rename", old, errno);
  return {};
}

// Works in three passes over one listing: group staged homes by the home they belong to, put back
// homes that are missing, then remove leftovers. Removing first would destroy archives that the
// swap had already moved into a staged home.
base::Result<void> RecoverIn(const std::string& path) {
  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A directory that does not exist has nothing to recover and is no error.
  if (!dir) return errno == ENOENT ? base::Result<void>() : base::PathError("open", path, errno);
  auto entries = base::ReadDirAt(dir.get());
  if (!entries) return entries.error();
  std::vector<base::Error> errs;
  std::map<std::string, std::vector<std::string>> staged;  // by home
  for (const auto& e : *entries) {
    if (auto home = HomeOfLeftover(e.Name, kStagedHomePrefix)) staged[*home].push_back(e.Name);
  }
  for (const auto& e : *entries) {
    const auto home = HomeOfLeftover(e.Name, kOldHomePrefix);
    // If the home exists, the swap got through its second rename, or an earlier turn of this loop
    // put the home back, so this old one is not renamed over it.
    if (!home || HasEntry(dir.get(), home->c_str())) continue;
    if (auto ok = PutBackHome(dir.get(), e.Name, *home, staged[*home]); !ok) errs.push_back(ok.error());
  }
  for (const auto& e : *entries) {
    const bool leftover = e.Name.starts_with(kScratchPrefix) || HomeOfLeftover(e.Name, kStagedHomePrefix) ||
                          HomeOfLeftover(e.Name, kOldHomePrefix);
    // The listing predates the second pass, so an old home that was renamed back is still listed
    // under a name that is gone.
    if (!leftover || !HasEntry(dir.get(), e.Name.c_str())) continue;
    if (auto ok = RemoveBeneath(dir.get(), e.Name); !ok) errs.push_back(ok.error());
  }
  if (errs.empty()) return {};
  return base::Join(errs);
}

}  // namespace

base::Result<void> RecoverRestores(const std::vector<std::string>& dirs) {
  std::vector<base::Error> errs;
  for (const std::string& d : dirs) {
    // A failure in one directory is recorded under its path and the next directory is still
    // handled.
    if (auto ok = RecoverIn(d); !ok) errs.push_back(base::Errorf("%s: %w", d, ok.error()));
  }
  if (errs.empty()) return {};
  return base::Join(errs);
}

// An empty list selects every database. Otherwise the directory and the dump suffixes are stripped
// before comparing, so "mariadb/u12_blog.sql.gz" is matched as "u12_blog".
bool DBMatches(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  const size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (std::string_view suffix : {".sql.gz", ".sql.zst", ".sql", ".archive"}) {
    if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  }
  return Contains(names, base);
}

// The key is the first two components after "mail/": "mail/example.org/anna/cur/1" gives
// "example.org/anna". An entry with a domain alone, such as "mail/example.org", names no mailbox
// and is left out when a selection is given.
bool MailMatches(std::string_view name, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  if (name.starts_with("mail/")) name.remove_prefix(5);
  const size_t a = name.find('/');
  if (a == std::string_view::npos) return false;
  const size_t b = name.find('/', a + 1);
  const std::string_view key = name.substr(0, b == std::string_view::npos ? name.size() : b);
  return Contains(keys, key);
}

// With old uid 12 and new uid 40, "u12_blog" and the unprefixed "blog" both become "u40_blog". A
// name with a third account's prefix, such as "u7_blog", is returned unchanged, and ApplyDatabases
// then refuses it.
std::string TargetDatabase(const std::string& name, uint32_t old_uid,
                           const std::optional<uint32_t>& new_uid) {
  if (!new_uid) return name;
  const std::string old_prefix = base::Format("u%d_", old_uid);
  const std::string new_prefix = base::Format("u%d_", *new_uid);
  if (name.starts_with(old_prefix)) return new_prefix + name.substr(old_prefix.size());
  if (!HasAccountPrefix(name)) return new_prefix + name;
  return name;
}

namespace {

bool IsDatabaseEntry(std::string_view name) {
  return name.starts_with("mariadb/") || name.starts_with("mongodb/");
}

}  // namespace

// Decides during extraction which entries reach the scratch directory. The manifest and signature
// pass whatever was selected, since the restore cannot go on without the manifest; a name under no
// known prefix is dropped.
bool Restorer::Keep(std::string_view name, const RestoreOptions& opts) const {
  const auto& c = opts.Components;
  if (name == archive::kManifestName || name == archive::kSignatureName) return true;
  if (name.starts_with("home/")) return c.Files;
  if (IsDatabaseEntry(name)) return c.Databases && DBMatches(name, opts.OnlyDatabases);
  if (name.starts_with("mail/")) return c.Mail && MailMatches(name, opts.OnlyMailboxes);
  if (name.starts_with("dns/")) return c.DNS;
  if (name.starts_with("ssh/")) return c.SSH;
  if (name.starts_with("php/")) return c.PHP;
  if (name.starts_with("ssl/")) return c.SSL;
  return false;
}

// Without a remap, the later steps take the uid and home path from the manifest, so both must
// match the request first. For uid 12 and homes under "/home", the home must be exactly
// "/home/u12"; uid 0 is refused even if the request says 0.
base::Result<void> Restorer::CheckIdentity(const archive::Manifest& m, const RestoreOptions& opts) const {
  const auto& a = m.Account;
  if (a.UID == 0 || a.UID != opts.UID || a.HomeDir != base::Format("%s/u%d", homes_, a.UID))
    return base::Errorf(
        "archive: the archive describes uid %d with home %q, not the account u%d of this restore", a.UID,
        a.HomeDir, opts.UID);
  return {};
}

base::Result<archive::Manifest> Restorer::Restore(const base::Context& ctx, archive::EntrySource& entries,
                                                  RestoreOptions& opts) {
  if (opts.Mode.empty()) opts.Mode = "new";
  auto scratch = ScratchDir::Make(TempRoot(scratch_root_), std::string(kScratchPrefix) + "XXXXXX");
  if (!scratch) return scratch.error();
  // Dumps are counted against their own limits, so a large database does not use up the allowance
  // of the files, nor the reverse.
  const archive::Caps caps{.Limits = opts.Caps, .Apart = IsDatabaseEntry, .ApartLimits = opts.DatabaseCaps};
  auto out = archive::ExtractEntries(
      entries, scratch->path(), [&](std::string_view n) { return Keep(n, opts); }, caps);
  if (out.Err) return out.Err;
  archive::Manifest m = std::move(*out.Manifest);
  if (!opts.Remap) {
    if (auto ok = CheckIdentity(m, opts); !ok) return ok.error();
  }
  // The steps run in sequence and the first error ends the restore. What earlier steps put in
  // place stays, so a database error can leave the new home and mail already live.
  const auto& c = opts.Components;
  if (c.Files) {
    if (auto ok = ApplyFiles(m, scratch->path(), opts); !ok) return base::Errorf("files: %w", ok.error());
  }
  if (c.Mail) {
    if (auto ok = ApplyMail(m, scratch->path(), opts); !ok) return base::Errorf("mail: %w", ok.error());
  }
  if (c.Databases) {
    if (auto ok = ApplyDatabases(ctx, m, scratch->path(), opts); !ok)
      return base::Errorf("databases: %w", ok.error());
  }
  if (auto ok = RewriteAppConfigs(m, opts); !ok) return base::Errorf("config rewrite: %w", ok.error());
  return m;
}

base::Result<void> Restorer::ApplyFiles(const archive::Manifest& m, const std::string& scratch,
                                        const RestoreOptions& opts) {
  // An OldUID of 0 means none was given; the manifest's uid then names the directory under
  // "home/".
  const uint32_t src_uid = opts.Remap && opts.Remap->OldUID != 0 ? opts.Remap->OldUID : m.Account.UID;
  const std::string source = base::Format("%s/home/u%d", scratch, src_uid);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    // An archive without a home tree for this uid leaves the live home untouched and counts as
    // success.
    if (errno == ENOENT) return {};
    return base::PathError("stat", source, errno);
  }
  const std::string home = opts.Remap ? opts.Remap->HomeDir : m.Account.HomeDir;
  const uid_t uid = opts.Remap ? opts.Remap->NewUID : m.Account.UID;
  const gid_t gid = opts.Remap ? opts.Remap->NewGID : opts.GID;
  if (home.empty()) return base::New("manifest: empty HomeDir");
  // This reuses st: from here on it describes the live home as it was before the restore, and the
  // last line of the method depends on its mode.
  if (::lstat(home.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathError("stat", home, errno);
    if (auto ok = base::MkdirAll(ParentDir(home), 0755); !ok) return ok;
    auto web_gid = hometree::GroupID(std::string(kWebGroup));
    if (!web_gid) return web_gid.error();
    // The group was looked up first, so a failed lookup leaves no empty home behind. Mode 0700
    // keeps the new home closed while it is being filled.
    if (::mkdir(home.c_str(), 0700) != 0) return base::PathError("mkdir", home, errno);
    auto dir = OpenDirNoFollow(home);
    if (!dir) return dir.error();
    if (auto ok = CopyTree(source, dir->get(), home, uid, gid, true, RootMode::kKeep, true); !ok) return ok;
    // As a new account's home: closed to other accounts, the web servers' group alone passes.
    return hometree::SecureHomeAt(dir->get(), home, uid, *web_gid);
  }
  auto web_gid = hometree::GroupID(std::string(kWebGroup));
  if (!web_gid) return web_gid.error();
  if (opts.Mode == "overwrite") {
    if (auto ok = OverwriteHome(source, home, uid, gid, *web_gid); !ok) return ok;
  } else {
    auto dir = OpenDirNoFollow(home);
    if (!dir) return dir.error();
    if (!IsEmptyDir(dir->get()))
      return base::Errorf("refusing to restore over existing home %s; use overwrite mode", home);
    if (auto ok = CopyTree(source, dir->get(), home, uid, gid, true, RootMode::kKeep, true); !ok) return ok;
  }
  // The copy gave the home to the account's group; it goes back to the web servers' group
  // (also when a home that is a mount point was refilled in place).
  auto dir = OpenDirNoFollow(home);
  if (!dir) return dir.error();
  return KeepHomeForm(dir->get(), home, uid, *web_gid, st.st_mode);
}

// Each selected mailbox goes one of two ways: with a staging directory it is copied there and
// packed into a tar recorded in MailTars, otherwise it is moved into Maildir below the home with
// the account as owner.
base::Result<void> Restorer::ApplyMail(const archive::Manifest& m, const std::string& scratch,
                                       RestoreOptions& opts) {
  const std::string home = opts.Remap ? opts.Remap->HomeDir : m.Account.HomeDir;
  const uid_t uid = opts.Remap ? opts.Remap->NewUID : m.Account.UID;
  const gid_t gid = opts.Remap ? opts.Remap->NewGID : opts.GID;
  for (const auto& mb : m.Mailboxes) {
    // The names become paths below the home and the staging directory.
    if (types::ValidateDomainName(mb.Domain) || types::ValidateMailLocalPart(mb.LocalPart)) {
      Warn("archive.restore: mailbox name refused; skipping",
           {{"domain", mb.Domain}, {"local_part", mb.LocalPart}});
      continue;
    }
    const std::string key = mb.Domain + "/" + mb.LocalPart;
    if (!opts.OnlyMailboxes.empty() && !Contains(opts.OnlyMailboxes, key)) continue;
    const std::string source = scratch + "/mail/" + key;
    struct stat st {};
    // A mailbox the manifest lists but the scratch directory lacks is passed over. lstat makes a
    // link in its place fail the directory test too.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!opts.MailStagingDir.empty()) {
      const std::string& s = opts.MailStagingDir;
      if (auto ok = base::MkdirAll(s + "/" + key, 0750); !ok) return ok;
      auto dst = OpenDirNoFollow(s + "/" + key);
      if (!dst) return dst.error();
      // Owners are not set here, so the two zeros have no effect; the mailbox directory takes its
      // mode from the source.
      if (auto ok = CopyTree(source, dst->get(), s + "/" + key, 0, 0, false, RootMode::kFromSource); !ok)
        return ok;
      if (auto ok = base::MkdirAll(s + "/tars/" + mb.Domain, 0750); !ok) return ok;
      const std::string tar = s + "/tars/" + key + ".tar.gz";
      if (auto ok = TarMaildir(s + "/" + key, tar); !ok)
        return base::Errorf("tar mailbox %s: %w", key, ok.error());
      opts.MailTars[key] = tar;
      continue;
    }
    auto home_fd = OpenDirNoFollow(home);
    if (!home_fd) return home_fd.error();
    auto dst = MakeDirsBeneath(home_fd->get(), "Maildir/" + key, 0750, std::make_pair(uid, gid));
    if (!dst) return base::Errorf("mkdir %s: %w", home + "/Maildir/" + key, dst.error());
    if (auto ok =
            CopyTree(source, dst->get(), home + "/Maildir/" + key, uid, gid, true, RootMode::kKeep, true);
        !ok)
      return ok;
  }
  return {};
}

// Each database passes its checks before the server is changed: selection, engine, ownership of
// the target name, dump path, existence, then the plan. A skipped database is reported in opts,
// while a refused one ends the step with those before it already imported.
base::Result<void> Restorer::ApplyDatabases(const base::Context& ctx, const archive::Manifest& m,
                                            const std::string& scratch, RestoreOptions& opts) {
  const uint32_t new_uid = opts.Remap ? opts.Remap->NewUID : m.Account.UID;
  const uint32_t old_uid = opts.Remap && opts.Remap->OldUID != 0 ? opts.Remap->OldUID : m.Account.UID;
  const std::string account_prefix = base::Format("u%d_", new_uid);
  int64_t new_allowed = opts.DatabasePlan ? opts.DatabasePlan->NewAllowed : 0;
  std::vector<std::string> made;  // by this restore: a name met again takes no more room
  for (const auto& db : m.DBs) {
    if (!opts.OnlyDatabases.empty() && !Contains(opts.OnlyDatabases, db.Name)) continue;
    const auto refused_dump = [&]() {
      const std::string clean = archive::CleanName(db.DumpFile);
      // Besides paths that lead out after cleaning, any ".." component is refused, even a harmless
      // one: "mariadb/../x.sql" is caught by the added slashes, while "a..b.sql" passes.
      return db.DumpFile.empty() || db.DumpFile.starts_with('/') || clean == ".." ||
             clean.starts_with("../") || ("/" + db.DumpFile + "/").find("/../") != std::string::npos;
    };
    if (db.Engine == "mongodb")
      return base::Errorf("mongodb %s: %w", db.Name, base::New("no MongoURI configured"));
    if (db.Engine != "mariadb") continue;
    const std::string target = opts.Remap ? TargetDatabase(db.Name, old_uid, new_uid) : db.Name;
    // The prefix ends in an underscore, so account 12 does not match "u120_blog". The check also
    // covers restores without a remap, where the name is the manifest's own.
    if (!target.starts_with(account_prefix))
      return base::Errorf("mariadb %s: %w", target,
                          base::Errorf("database does not belong to account u%d", new_uid));
    if (refused_dump())
      return base::Errorf("mariadb %s: %w", target, base::Errorf("refusing dump file %q", db.DumpFile));
    // Back into its own account, an archive fills the databases the account holds: one dropped
    // since the build is not made again, or it would be one the panel neither lists nor counts.
    if (!opts.Remap) {
      mariadb::Conn admin(db_.Socket);
      auto exists = DatabaseExists(ctx, admin, target);
      if (!exists) return base::Errorf("mariadb %s: %w", target, exists.error());
      if (!*exists) {
        Warn("archive.restore: database not restored", {{"database", target}, {"why", ErrNoDatabase}});
        opts.SkippedDatabases.push_back(target);
        opts.SkippedReasons[target] = ErrNoDatabase.Message();
        continue;
      }
    }
    // A database the account's package has no room for is not made at all: once on the
    // server, it would be the account's whatever the panel records.
    if (opts.DatabasePlan && !Contains(opts.DatabasePlan->Existing, target) && !Contains(made, target)) {
      if (new_allowed <= 0) {
        opts.SkippedDatabases.push_back(target);
        continue;
      }
      --new_allowed;
    }
    made.push_back(target);
    // The import connects to the database as a user limited to it, so a database dropped
    // since the build must exist again first.
    mariadb::Conn admin(db_.Socket);
    // Runs under the background context, so the end of ctx does not cut it short. An existing
    // database is kept, and the dump is imported into it.
    auto created = admin.Exec(base::Context::Background(), "CREATE DATABASE IF NOT EXISTS " +
                                                               QuoteIdent(target) + " CHARACTER SET utf8mb4");
    if (!created) return base::Errorf("mariadb create %s: %w", target, created.error());
    auto scratch_fd = OpenDirNoFollow(scratch);
    if (!scratch_fd) return scratch_fd.error();
    // O_NONBLOCK keeps the open from waiting for a writer should the path turn out to be a FIFO.
    auto dump = OpenBeneath(scratch_fd->get(), db.DumpFile, O_RDONLY | O_NONBLOCK);
    if (!dump) return base::Errorf("mariadb %s: %w", target, dump.error());
    if (auto ok = ImportMariaDB(ctx, db_, target, dump->get(), mariadb::AccountNamesOf(new_uid)); !ok)
      return base::Errorf("mariadb %s: %w", target, ok.error());
  }
  return {};
}

namespace {

// The state handed to libarchive's write callback. The callback can only signal failure with -1,
// so the actual error is kept in WriteErr for TarErr, which prefers it to libarchive's own text.
struct TarState {
  struct ::archive* A = nullptr;
  int Fd = -1;
  base::Error WriteErr;
};

la_ssize_t TarWrite(struct ::archive*, void* client, const void* data, size_t n) {
  auto* s = static_cast<TarState*>(client);
  archive::FdSink sink(s->Fd);
  if (auto ok = sink.Write({static_cast<const char*>(data), n}); !ok) {
    s->WriteErr = ok.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

base::Error TarErr(const TarState& s) {
  if (s.WriteErr) return s.WriteErr;
  const char* t = archive_error_string(s.A);
  return base::New(t != nullptr ? t : "tar write failed");
}

// Adds the contents of dir recursively, with names relative to the starting directory. Names are
// sorted so that the order does not depend on the file system. A directory's entry precedes its
// contents, and one descriptor stays open per level of depth.
base::Result<void> TarDir(TarState& s, int dir, const std::string& rel) {
  auto entries = base::ReadDirAt(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(std::move(e.Name));
  std::ranges::sort(names);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::SysError(errno);
    const std::string entry_name = rel.empty() ? name : rel + "/" + name;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, (S_ISDIR(st.st_mode) ? entry_name + "/" : entry_name).c_str());
    archive_entry_set_mode(e, st.st_mode);
    archive_entry_set_size(e, S_ISREG(st.st_mode) ? st.st_size : 0);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    // Owner ids are written as 0, so the ids of this host do not enter the tar.
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    const int rc = archive_write_header(s.A, e);
    archive_entry_free(e);
    // libarchive's codes fall with severity, so a warning is accepted and anything worse ends the
    // tar.
    if (rc < ARCHIVE_WARN) return TarErr(s);
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::SysError(errno);
      if (auto ok = TarDir(s, sub.get(), entry_name); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      base::UniqueFd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in) return base::SysError(errno);
      std::vector<char> buf(size_t{1} << 16);
      for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::SysError(errno);
        if (n == 0) break;
        if (archive_write_data(s.A, buf.data(), static_cast<size_t>(n)) < 0) return TarErr(s);
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void> TarMaildir(const std::string& dir, const std::string& out) {
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) return base::PathError("open", out, errno);
  TarState s{.A = archive_write_new(), .Fd = fd.get()};
  archive_write_set_format_pax_restricted(s.A);
  archive_write_add_filter_gzip(s.A);
  // Zero turns off blocking, so output is neither gathered into fixed blocks nor padded to a block
  // size.
  archive_write_set_bytes_per_block(s.A, 0);
  base::Error err;
  if (archive_write_open2(s.A, &s, nullptr, &TarWrite, nullptr, nullptr) != ARCHIVE_OK) {
    err = TarErr(s);
  } else {
    auto src = OpenDirNoFollow(dir);
    auto ok = src ? TarDir(s, src->get(), "") : base::Result<void>(src.error());
    if (!ok) err = ok.error();
    // Closing writes the end of the tar and gzip streams through TarWrite, so it must come before
    // the descriptor is closed. Its error is kept only when no earlier one explains the failure.
    if (archive_write_close(s.A) != ARCHIVE_OK && !err) err = TarErr(s);
  }
  archive_write_free(s.A);
  // Released so that close is called by hand and its error seen; a late write error may show up
  // only there. On any error the partial file is removed below.
  const int raw = fd.release();
  if (::close(raw) != 0 && !err) err = base::SysError(errno);
  if (err) {
    (void)::unlink(out.c_str());
    return base::Errorf("archive: tar maildir: %w", err);
  }
  (void)::chmod(out.c_str(), 0640);
  return {};
}

}  // namespace vestrion::agent::backups
