/*
 * Brings /home onto XFS with project quotas and gives tenant directories their project IDs.
 * Prepare inspects the mount and picks a course: nothing to do, an fstab edit with a remount or a
 * reboot, or a loop-mounted image built by CreateLoopHome. The functions at the top edit fstab as
 * plain text; the methods read and write the file around them. What must outlast a run is kept on
 * disk: the fstab, the image, the backup of the old contents and the pending marker. No method
 * here takes the lock or clears the marker itself, so both are up to the caller.
 */
#include "panel/cmd/vestrionctl/homeprep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/host/hostprep/inspect.h"
#include "agent/host/quota/quota.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::vestrionctl {
namespace {

// A line this long is no fstab line; the file is left alone rather than half-patched.
constexpr size_t kMaxFstabLine = 1048576;

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Repeated calls therefore end at "/" or
// ".", which CheckFreeSpace relies on to stop.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ListSorted lists a directory's entries (without "." and "..") in name order.
base::Result<std::vector<base::DirEntry>> ListSorted(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", dir, errno);
  auto entries = base::ReadDirAt(fd.get());
  if (!entries) return base::PathError("readdirent", dir, base::ErrnoOf(entries.error()));
  std::ranges::sort(*entries, {}, &base::DirEntry::Name);
  return entries;
}

bool HasProjectQuotaItem(std::string_view options) {
  return agent::hostprep::HasPquotaOption(options);
}

}  // namespace

// Answers half-open [start, end) offsets rather than words, so that a caller can edit one field
// and keep the spacing around it. In "/dev/sdb /home xfs defaults 0 0" the fourth pair is (19,
// 27).
std::vector<std::pair<size_t, size_t>> TokeniseStarts(std::string_view line) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line lead here, so they make no empty token.
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.emplace_back(start, i);
  }
  return out;
}

// Adds ",pquota" to the options of an XFS line for /home that lacks a project quota option:
// "defaults 0 0" becomes "defaults,pquota 0 0". Comments, other mounts and short lines come back
// unchanged with false.
std::pair<std::string, bool> PatchFstabLine(std::string_view line) {
  const std::string_view trimmed = base::Trim(line);
  if (trimmed.empty() || trimmed.starts_with('#')) return {std::string(line), false};
  const auto fields = base::Fields(line);
  if (fields.size() < 4 || fields[1] != "/home" || fields[2] != "xfs" || HasProjectQuotaItem(fields[3]))
    return {std::string(line), false};
  const auto tokens = TokeniseStarts(line);
  // The fields above came from another splitter, so the count is tested again before tokens[3] is
  // read.
  if (tokens.size() < 4) return {std::string(line), false};
  const auto [start, end] = tokens[3];
  std::string out(line.substr(0, end));
  out += ",pquota";
  out += line.substr(end);
  return {std::move(out), true};
}

// Applies PatchFstabLine to every line and says whether one of them changed. A missing newline at
// the end stays missing.
std::pair<std::string, bool> PatchFstabBytes(std::string_view text) {
  if (text.empty()) return {std::string(), false};
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Answers the original text even if an earlier line was already patched into out.
    if (line.size() >= kMaxFstabLine) return {std::string(text), false};
    // A carriage return is dropped from the output but does not count as a change, so
    // EnsureFstabPquota will not rewrite a file for its line endings alone.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto [patched, line_changed] = PatchFstabLine(line);
    changed = changed || line_changed;
    out += patched;
    out += '\n';
  }
  // The loop ended each line with a newline, one too many if the text had none at its end. out
  // cannot be empty here, since text was not.
  if (!text.ends_with('\n')) out.pop_back();
  return {std::move(out), changed};
}

// Turns both kinds of failure into an error that starts with what: a command that could not be
// run, and one that ran but failed, whose trimmed standard error is added. LC_ALL=C keeps that
// text in one language.
base::Result<void> HomePrep::Run(const base::Context& ctx, std::vector<std::string> argv,
                                 std::string_view what) {
  auto run = runner_.Run(ctx, {.Argv = std::move(argv), .Env = {"LC_ALL=C"}});
  if (!run) return base::Errorf("%s: %w", what, run.error());
  if (base::Error e = run->ExitErr())
    return base::Errorf("%s: %w (%s)", what, e, std::string(base::Trim(run->StderrData)));
  return {};
}

// False without an error means there was nothing to patch: either the option is there already or
// no line matches. Prepare words its message by this difference.
base::Result<bool> HomePrep::EnsureFstabPquota() const {
  auto text = base::ReadFile(paths_.Fstab);
  if (!text) return base::Errorf("hostprep: read fstab: %w", text.error());
  auto [patched, changed] = PatchFstabBytes(*text);
  if (!changed) return false;
  if (auto w = base::WriteFileAtomic(paths_.Fstab, patched, {.Mode = 0644}); !w)
    return base::Errorf("hostprep: write fstab: %w", w.error());
  return true;
}

base::Result<bool> HomePrep::AppendLoopFstabLine(const std::string& image) const {
  auto text = base::ReadFile(paths_.Fstab);
  if (!text) return base::Errorf("hostprep: read fstab: %w", text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const auto fields = base::Fields(rest.substr(0, nl));
    // The same image is already listed for /home, so a repeated run adds no second line.
    if (fields.size() >= 2 && fields[0] == image && fields[1] == "/home") return false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string out = std::move(*text);
  // Without this the new entry would be joined to an unfinished last line and spoil both.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += base::Format("%s %s xfs loop,prjquota 0 0\n", image, "/home");
  if (auto w = base::WriteFileAtomic(paths_.Fstab, out, {.Mode = 0644}); !w)
    return base::Errorf("hostprep: write fstab: %w", w.error());
  return true;
}

// Any failure of mount is reported as ErrRebootRequired and its details are dropped; Prepare then
// falls back to asking for a reboot.
base::Result<void> HomePrep::RemountHomePquota(const base::Context& ctx) {
  if (!Run(ctx, {"mount", "-o", "remount,pquota", paths_.Home}, "mount")) return ErrRebootRequired;
  return {};
}

bool HomePrep::HomeHasContent() const {
  auto entries = ListSorted(paths_.Home);
  // An unreadable /home is treated as holding data: nothing may be mounted over it blindly.
  if (!entries) return true;
  // lost+found is made by the filesystem itself and is no tenant data.
  return std::ranges::any_of(*entries, [](const base::DirEntry& e) { return e.Name != "lost+found"; });
}

// Asks for the size plus a tenth: 5 GiB, or 5,368,709,120 bytes, needs 5,905,580,032 free.
base::Result<void> HomePrep::CheckFreeSpace(const std::string& dir, uint64_t size) const {
  // A directory not made yet gets its space from the nearest one that exists.
  std::string probe = dir;
  struct statvfs vfs {};
  while (::statvfs(probe.c_str(), &vfs) != 0) {
    if (errno != ENOENT || probe == "/" || probe == ".") return {};  // unknown: the test is skipped
    probe = DirOf(probe);
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. The cast makes the
  // product 64 bits wide.
  const uint64_t have = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t need = size + size / 10;
  if (have < need)
    return base::Errorf(
        "hostprep: not enough free space in %s: have %d bytes, need %d (size + 10%% headroom)", dir, have,
        need);
  return {};
}

base::Result<void> HomePrep::EnsureImage(const base::Context& ctx, const std::string& image, uint64_t size) {
  struct stat st {};
  if (::lstat(image.c_str(), &st) == 0) return {};  // an existing image is reused as it is
  if (errno != ENOENT) return base::Errorf("hostprep: stat image: %w", base::PathError("stat", image, errno));
  if (auto mk = base::MkdirAll(DirOf(image), 0755); !mk)
    return base::Errorf("hostprep: mkdir parent: %w", mk.error());
  // truncate sets the length without writing data, so the image takes up real space as it fills.
  // The shortage would show up late, which is why CreateLoopHome tests the space beforehand.
  if (auto r = Run(ctx, {"truncate", "-s", std::to_string(size), image},
                   base::Format("hostprep: truncate %s", image));
      !r)
    return r.error();
  // A file left behind after a failed mkfs would be found by lstat on the next run and reused
  // without a filesystem in it.
  if (auto r = Run(ctx, {"mkfs.xfs", "-q", image}, "hostprep: mkfs.xfs"); !r) {
    ::unlink(image.c_str());
    return r.error();
  }
  return {};
}

// Copies /home into the image through a temporary mount beside it, then moves the originals to the
// backup directory. They stay in place until the copy has succeeded and the stage is unmounted, so
// a failure before that leaves /home as it was. Afterwards /home is empty and ready to be mounted
// over.
base::Result<void> HomePrep::MigrateHome(const base::Context& ctx, const std::string& image) {
  const std::string stage = DirOf(image) + "/home.stage";
  if (::mkdir(stage.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Errorf("hostprep: mkdir stage: %w", base::PathError("mkdir", stage, errno));
  if (auto r = Run(ctx, {"mount", "-o", "loop,prjquota", image, stage}, "hostprep: mount stage"); !r)
    return r;
  // The slashes copy contents into contents. --numeric-ids carries owners over by number rather
  // than by name, and -A and -X keep ACLs and extended attributes.
  if (auto r =
          Run(ctx, {"rsync", "-aAX", "--numeric-ids", paths_.Home + "/", stage + "/"}, "hostprep: rsync");
      !r) {
    (void)Run(ctx, {"umount", stage}, "umount");
    return r;
  }
  if (auto r = Run(ctx, {"umount", stage}, "hostprep: umount stage"); !r) return r;
  const std::string backup = paths_.PreLoopDir();
  // Mode 0700 keeps the saved tenant data closed to other users. A directory left by an earlier
  // run is accepted.
  if (::mkdir(backup.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Errorf("hostprep: mkdir backup: %w", base::PathError("mkdir", backup, errno));
  auto entries = ListSorted(paths_.Home);
  if (!entries) return base::Errorf("hostprep: readdir home: %w", entries.error());
  // Entries are renamed, not copied, which works only while the backup is on the same filesystem
  // as /home. An error midway leaves the earlier entries in the backup and the rest in /home.
  for (const base::DirEntry& e : *entries) {
    const std::string from = paths_.Home + "/" + e.Name;
    const std::string to = backup + "/" + e.Name;
    // A name already in the backup (an earlier, interrupted run) is never overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      return base::Errorf("hostprep: move %s: %w", from, base::PathError("rename", from, errno));
  }
  return {};
}

// Runs in a fixed order: image, migration, mount, fstab. A blank image or a size of 0 takes the
// default. A step already done is recognised, by the existing image, the active mount or the fstab
// line, and is not repeated.
base::Result<void> HomePrep::CreateLoopHome(const base::Context& ctx, std::string image, uint64_t size,
                                            bool migrate) {
  image = std::string(base::Trim(image));
  if (image.empty()) image = paths_.DefaultImage();
  if (size < 1) size = kDefaultLoopSize;
  const bool content = HomeHasContent();
  // Checked before anything is made: nothing is formatted or mounted over a /home with data.
  if (content && !migrate)
    return base::Errorf(
        "hostprep: %s has existing tenant data; rerun with --loop accepting MoveExisting (this "
        "CLI: --yes)",
        "/home");
  struct stat st {};
  // Space is needed just for a new image; an existing one is reused, so the test is skipped.
  if (::lstat(image.c_str(), &st) != 0) {
    if (auto r = CheckFreeSpace(DirOf(image), size); !r) return r;
  }
  if (auto r = EnsureImage(ctx, image, size); !r) return r;
  if (content) {
    if (auto r = MigrateHome(ctx, image); !r) return r;
  }
  auto in = agent::hostprep::InspectHomeWith(ctx, runner_, paths_.Home);
  // A failed inspection counts as not mounted, and the emptiness test below still stands between
  // that and a mount.
  const bool mounted = in && in->LoopBacked && in->PquotaActive && in->IsSeparate;
  if (!mounted) {
    // Read afresh, because the migration should have emptied /home. Anything that appeared since
    // would be hidden by the mount.
    if (HomeHasContent())
      return base::Errorf("hostprep: %s is not empty; refusing to mount over it", "/home");
    if (auto r = Run(ctx, {"mount", "-o", "loop,prjquota", image, paths_.Home}, "hostprep: mount loop"); !r)
      return r;
  }
  // Comes last, so a mount that failed leaves no boot entry behind. False, meaning the line was
  // already there, is no error.
  auto added = AppendLoopFstabLine(image);
  if (!added) return added.error();
  return {};
}

// The cases run from least to most invasive, and the first match decides. XFS with active quotas
// is left alone; XFS on its own mount gets the fstab option; anything else needs the loop image,
// which must be asked for.
base::Result<PrepareResult> HomePrep::Prepare(const base::Context& ctx, const PrepareOptions& opts) {
  auto in = agent::hostprep::InspectHomeWith(ctx, runner_, paths_.Home);
  if (!in) return in.error();
  if (in->FSType == "xfs" && in->PquotaActive) {
    auto untagged = agent::hostprep::UntaggedUIDs(quota_, paths_.Home);
    const size_t n = untagged ? untagged->size() : 0;
    if (n == 0)
      return PrepareResult{"noop", "/home is XFS + pquota and every tenant is tagged. Nothing to do."};
    return PrepareResult{"noop",
                         base::Format("/home is XFS + pquota, but %d tenant directories are missing project "
                                      "IDs. Run `vestrionctl host tag-existing-projects` to back-fill.",
                                      n)};
  }
  if (in->FSType == "xfs" && in->IsSeparate) {
    auto changed = EnsureFstabPquota();
    if (!changed) return changed.error();
    // An empty /home can be remounted on the spot without disturbing tenants. If the remount is
    // refused, the reboot path below takes over.
    if (in->HomeEmpty) {
      if (RemountHomePquota(ctx)) {
        return PrepareResult{
            "fstab-edit-remounted",
            "fstab updated to add pquota and /home was remounted live (it was empty so the change "
            "took effect immediately)."};
      }
      // The marker is written before a reboot is announced; should that fail, the error is
      // returned although fstab may already have been changed.
      if (auto w = WritePendingSentinel(); !w) return w.error();
      return PrepareResult{"needs-reboot",
                           *changed ? "fstab updated to add pquota. Reboot required for the kernel to "
                                      "apply the change."
                                    : "fstab already had pquota. Reboot required if /home isn't "
                                      "already mounted with the option."};
    }
    if (opts.AutoSafeOnly) return ErrNotSafe;
    if (auto w = WritePendingSentinel(); !w) return w.error();
    return PrepareResult{
        "needs-reboot",
        "fstab updated to add pquota. Existing tenant data in /home is preserved. Reboot the server "
        "to apply, then run `vestrionctl host tag-existing-projects` (the bundled oneshot service "
        "does this automatically on first boot)."};
  }
  if (opts.Loop) {
    const bool content = HomeHasContent();
    if (content && !opts.MoveExisting)
      return base::Errorf(
          "hostprep: %s has existing tenant data; pass --yes to allow migrating it into the loop "
          "image",
          "/home");
    // Resolved here as well as in CreateLoopHome because the message below names the path.
    std::string image(base::Trim(opts.LoopPath));
    if (image.empty()) image = paths_.DefaultImage();
    // content serves as the permission to migrate, since content without MoveExisting was refused
    // above. If data turns up after that check, CreateLoopHome is called with false and refuses.
    if (auto r = CreateLoopHome(ctx, image, opts.LoopSize, content); !r) return r.error();
    return PrepareResult{
        "loop-mounted",
        base::Format("Created XFS image at %s and mounted it on /home with pquota. Original contents "
                     "(if any) saved at %s.",
                     image, paths_.PreLoopDir())};
  }
  if (opts.AutoSafeOnly) return ErrNotSafe;
  return base::Errorf("%w (filesystem here is %s, mount source %s)", agent::hostprep::ErrNeedLoop, in->FSType,
                      in->MountSource);
}

// An error for one tenant is noted and the loop goes on, so one bad entry does not hold up the
// others. Tagged lists the UIDs handled in this run, not those that were already in order.
TagReport HomePrep::TagExistingProjects(const base::Context& ctx, const LimitsLookup& limits) {
  TagReport report;
  auto entries = ListSorted(paths_.Home);
  if (!entries) {
    report.Errors.push_back(base::Errorf("hostprep: readdir %s: %w", "/home", entries.error()));
    return report;
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.IsDir) continue;
    const auto uid = agent::hostprep::ParseHomeUID(e.Name);
    // Skips names that yield no UID and tenants whose quota is already applied, so a second run
    // takes up just what is left.
    if (!uid || quota_.CheckApplied(*uid)) continue;
    auto lim = limits(*uid);
    if (!lim) {
      report.Errors.push_back(base::Errorf("hostprep: limits for uid %d: %w", *uid, lim.error()));
      continue;
    }
    if (auto r = quota_.Apply(ctx, *uid, lim->first, lim->second); !r) {
      report.Errors.push_back(base::Errorf("hostprep: apply uid %d: %w", *uid, r.error()));
      continue;
    }
    report.Tagged.push_back(*uid);
  }
  return report;
}

base::Result<void> HomePrep::WritePendingSentinel() const {
  if (auto mk = base::MkdirAll(paths_.StateDir, 0755); !mk)
    return base::Errorf("hostprep: mkdir sentinel parent: %w", mk.error());
  return base::WriteFileAtomic(paths_.Sentinel(), "pending\n", {.Mode = 0644});
}

base::Result<void> HomePrep::ClearPendingSentinel() const {
  // A marker that is already gone counts as cleared, so the call may be repeated.
  if (::unlink(paths_.Sentinel().c_str()) != 0 && errno != ENOENT)
    return base::PathError("remove", paths_.Sentinel(), errno);
  return {};
}

// The lock lives as long as the returned descriptor: the caller must hold on to it for the whole
// operation, as closing it lets the next run in. O_CLOEXEC keeps it from passing to the commands
// started meanwhile, and O_NOFOLLOW refuses a symbolic link at that path.
base::Result<base::UniqueFd> HomePrep::Lock() const {
  if (auto mk = base::MkdirAll(paths_.StateDir, 0755); !mk)
    return base::Errorf("hostprep: lock: %w", mk.error());
  const std::string path = paths_.LockFile();
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Errorf("hostprep: lock: %w", base::PathError("open", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes flock return at once when another process holds the lock; that case becomes
    // ErrBusy, so callers can tell it from a real failure.
    if (errno == EWOULDBLOCK) return base::Errorf("%w (%s)", ErrBusy, path);
    return base::Errorf("hostprep: lock: %w", base::PathError("flock", path, errno));
  }
  return fd;
}

}  // namespace vestrion::vestrionctl
