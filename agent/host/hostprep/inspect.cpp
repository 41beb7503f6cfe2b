/*
 * Works out whether the home file system has project quotas active and turns the answer into
 * advice for the administrator. InspectHomeWith takes the mount facts from one findmnt run and the
 * tenant facts from a directory listing; DoctorReport chooses its message from the mount facts
 * and, on XFS with project quotas, also asks the quota manager about the homes. Homes are
 * recognised by name through ParseHomeUID.
 */
#include "agent/host/hostprep/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::hostprep {
namespace {

// ReadDirSorted lists a directory's entries (without "." and "..") in name order.
base::Result<std::vector<base::DirEntry>> ReadDirSorted(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", dir, errno);
  auto out = base::ReadDirAt(fd.get());
  if (!out) return base::PathError("readdirent", dir, base::ErrnoOf(out.error()));
  std::ranges::sort(*out, {}, &base::DirEntry::Name);
  return out;
}

}  // namespace

// Needs at least one character after the "u": "u20001" gives 20001, while "u", "lost+found" and
// "ubuntu" give nullopt.
std::optional<uint32_t> ParseHomeUID(std::string_view name) {
  if (name.size() < 2 || name[0] != 'u') return std::nullopt;
  const auto uid = base::ParseInt<uint32_t>(name.substr(1));
  if (!uid) return std::nullopt;
  return *uid;
}

// Compares whole items, not substrings: "rw,noatime,prjquota" is cut at each comma until the third
// item matches. An empty list yields one empty item and returns false.
bool HasPquotaOption(std::string_view options) {
  while (true) {
    const auto comma = options.find(',');
    const std::string_view item = base::Trim(options.substr(0, comma));
    if (item == "pquota" || item == "prjquota") return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

bool IsHomeTenantEmpty(const std::string& dir) {
  auto entries = ReadDirSorted(dir);
  if (!entries) return true;
  return std::ranges::none_of(*entries,
                              [](const base::DirEntry& e) { return ParseHomeUID(e.Name).has_value(); });
}

base::Result<HomeInspection> InspectHomeWith(const base::Context& ctx, base::Runner& runner,
                                             const std::string& path) {
  // -T finds the mount that contains path even when path is not a mount point itself, and -n drops
  // the heading, which would otherwise be read as the values.
  auto run = runner.Run(ctx, {.Argv = {"findmnt", "-nT", path, "-o", "SOURCE,FSTYPE,OPTIONS,TARGET"}});
  if (!run) return base::Errorf("hostprep: findmnt %s: %w", path, run.error());
  if (base::Error e = run->ExitErr()) return base::Errorf("hostprep: findmnt %s: %w", path, e);
  const std::string_view out = base::Trim(run->StdoutData);
  const auto f = base::Fields(out);
  if (f.size() < 4) return base::Errorf("hostprep: findmnt returned unexpected output: %q", out);
  HomeInspection in;
  in.MountSource = std::string(f[0]);
  in.FSType = std::string(f[1]);
  in.PquotaActive = HasPquotaOption(f[2]);
  // With /home on the root file system TARGET is "/", so this is false. The comparison is textual:
  // path must be spelled as findmnt prints it, without a trailing slash.
  in.IsSeparate = f[3] == path;
  in.HomeEmpty = IsHomeTenantEmpty(path);
  in.LoopBacked = in.MountSource.starts_with("/dev/loop") || in.MountSource == kHomeImage;
  return in;
}

// The result follows the textual order of the names, not the numeric one: u10000 comes before
// u9999. Files and names that ParseHomeUID rejects are skipped.
base::Result<std::vector<uint32_t>> UntaggedUIDs(quota::Manager& quota, const std::string& home_root) {
  auto entries = ReadDirSorted(home_root);
  if (!entries) return base::Errorf("hostprep: readdir %s: %w", home_root, entries.error());
  std::vector<uint32_t> out;
  for (const base::DirEntry& e : *entries) {
    if (!e.IsDir) continue;
    const auto uid = ParseHomeUID(e.Name);
    if (!uid) continue;
    if (!quota.CheckApplied(*uid)) out.push_back(*uid);
  }
  return out;
}

// Later cases rely on the earlier returns: XFS with pquota, XFS without it, then other file
// systems, the last two split by whether home_root is its own mount. Only the first case can
// return true.
std::pair<std::string, bool> DoctorReport(const base::Context& ctx, base::Runner& runner,
                                          quota::Manager& quota, const std::string& home_root) {
  auto in = InspectHomeWith(ctx, runner, home_root);
  if (!in) return {base::Format("could not inspect /home: %v", in.error()), false};
  if (in->FSType == "xfs" && in->PquotaActive) {
    auto untagged = UntaggedUIDs(quota, home_root);
    const size_t n = untagged ? untagged->size() : 0;
    if (n == 0) return {"/home is XFS + pquota; quotas enforced.", true};
    return {base::Format("/home is XFS + pquota, but %d tenant directories need back-fill — run `vestrionctl "
                         "host tag-existing-projects`.",
                         n),
            false};
  }
  if (in->FSType == "xfs") {
    if (in->IsSeparate) {
      return {
          "/home is XFS but missing the pquota mount option. Run `vestrionctl host prepare-home` to add it.",
          false};
    }
    return {
        "/home lives on the root filesystem (XFS). Run `vestrionctl host prepare-home --loop` to set up a "
        "dedicated XFS volume for tenant data.",
        false};
  }
  if (in->IsSeparate) {
    return {
        base::Format("/home is on %s, but Vestrion needs XFS with pquota. Run `vestrionctl host prepare-home "
                     "--loop` to set up a loop-mounted XFS volume.",
                     in->FSType),
        false};
  }
  return {
      base::Format("/home lives on the root filesystem (%s). Run `vestrionctl host prepare-home --loop` to "
                   "set up a loop-mounted XFS volume.",
                   in->FSType),
      false};
}

}  // namespace vestrion::agent::hostprep
