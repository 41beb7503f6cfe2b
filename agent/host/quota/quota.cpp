/*
 * Turns an account's uid into an XFS project with hard limits, takes that away again, and reads
 * usage back. Manager edits two project files through a FileStore and sets limits through
 * xfs_quota commands; Apply writes the files first because xfs_quota resolves the project name
 * through them. Both files are edited under one hold of the store's lock, and no command runs
 * while it is held. For usage, a single report text is split into lines and parsed row by row,
 * then either searched for one project or gathered into a map by id.
 */
#include "agent/host/quota/quota.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::quota {
namespace {

// "/etc/projects" gives "/etc", "/projects" gives "/", and a bare "projects" gives ".".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Lines splits text the way a line scanner does: at line feeds, a trailing carriage return
// dropped, no empty last line for a final line feed.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, so the caller must keep that buffer alive while using them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this break nl + 1 would wrap from npos to 0, nothing would be removed and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Compares whole trimmed lines, so an indented entry counts as present while "20001:/home/u200011"
// does not match "20001:/home/u20001".
bool ContainsLine(std::string_view text, std::string_view want) {
  for (std::string_view line : Lines(text)) {
    if (base::Trim(line) == want) return true;
  }
  return false;
}

std::string AppendLine(std::string text, std::string_view line) {
  // An unterminated last line is ended first; otherwise the new entry would be glued onto it.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  text += '\n';
  return text;
}

// Kept lines retain their indentation but come out ending in a plain line feed. The prefix has to
// include the colon: "2000:" spares "20001:/home/u20001", "2000" would not.
std::string RemoveLinesWithPrefix(std::string_view text, std::string_view prefix) {
  std::string out;
  for (std::string_view line : Lines(text)) {
    if (base::Trim(line).starts_with(prefix)) continue;
    out += line;
    out += '\n';
  }
  return out;
}

int64_t FieldNumber(std::string_view field) {
  return base::ParseInt<int64_t>(field).value_or(0);
}

std::string ProjectsLine(uint32_t uid) {
  return base::Format("%d:/home/u%d", uid, uid);
}
// The id comes second here but first in ProjectsLine, which is why RemoveProjectMap uses a
// different prefix for each file.
std::string ProjidLine(uint32_t uid) {
  return base::Format("%s:%d", ProjectName(uid), uid);
}

// Folds two failures into one error: the command could not be run, or it ran and exited with a
// failure.
base::Error RunError(const base::Result<base::CommandResult>& run) {
  if (!run) return run.error();
  return run->ExitErr();
}

std::string ErrOutput(const base::Result<base::CommandResult>& run) {
  return run ? std::string(base::Trim(run->StderrData)) : std::string();
}

// Row is one project line of a report: its first field and its figures.
struct Row {
  // A view into the report text, valid only as long as that text.
  std::string_view Name;
  Usage Figures;
};

// ParseRow reads a report line; nullopt for headings, rules, blank and short lines.
std::optional<Row> ParseRow(std::string_view raw) {
  const std::string_view line = base::Trim(raw);
  if (line.empty() || line.starts_with("Project") || line.starts_with("----")) return std::nullopt;
  const auto f = base::Fields(line);
  // Seven fields guarantee that f[1] and f[3] exist. In "u20001 10 0 20 00 [---] 3 0 9", 10 and 20
  // are blocks used and hard (10240 and 20480 bytes), 3 and 9 the inode figures at f[6] and f[8].
  if (f.size() < 7) return std::nullopt;
  Row row{.Name = f[0]};
  // The report counts blocks of 1 KiB.
  row.Figures.BlocksUsed = FieldNumber(f[1]) * 1024;
  row.Figures.BlocksHard = FieldNumber(f[3]) * 1024;
  if (f.size() >= 9) {
    row.Figures.InodesUsed = FieldNumber(f[6]);
    row.Figures.InodesHard = FieldNumber(f[8]);
  }
  return row;
}

}  // namespace

std::string ProjectName(uint32_t uid) {
  return base::Format("u%d", uid);
}

// --- RealFileStore ---------------------------------------------------------------------

RealFileStore::RealFileStore(std::string projects_path, std::string projid_path)
    : projects_path_(std::move(projects_path)),
      projid_path_(std::move(projid_path)),
      lock_path_(DirOf(projects_path_) + "/.projects.lock") {}

base::Result<base::UniqueFd> RealFileStore::Lock() {
  // O_CLOEXEC matters for the lock: a child program inheriting the descriptor would keep the flock
  // held after this process closes its own copy.
  base::UniqueFd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::PathError("open", lock_path_, errno);
  // Waits without a time limit; a signal interrupting the wait only starts it again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::PathError("flock", lock_path_, errno);
  }
  return fd;
}

base::Result<std::string> RealFileStore::ReadOrEmpty(const std::string& path) {
  auto data = base::ReadFile(path);
  // Any other read error is passed on, so the callers stop instead of rewriting a file they could
  // not read as if it had been empty.
  if (!data && data.error().Is(base::ErrNotExist)) return std::string();
  return data;
}

base::Result<void> RealFileStore::Write(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, {.Mode = 0644});
}

// --- Manager -----------------------------------------------------------------------------

Manager::Manager(base::Runner& runner, std::string mount_point, FileStore* files)
    : runner_(runner), mount_point_(mount_point.empty() ? "/home" : std::move(mount_point)) {
  // A store passed in stays the caller's and must outlive the manager; own_files_ is filled only
  // for the default one.
  if (files == nullptr) {
    own_files_ = std::make_unique<RealFileStore>();
    files = own_files_.get();
  }
  files_ = files;
}

base::Result<base::CommandResult> Manager::XfsQuota(const base::Context& ctx, const std::string& command) {
  return runner_.Run(ctx, {.Argv = {"xfs_quota", "-x", "-c", command, mount_point_}});
}

base::Result<void> Manager::Apply(const base::Context& ctx, uint32_t uid, int64_t bhard, int64_t ihard) {
  // Checked before anything is touched. Zero means "no limit" to xfs_quota, which is how Remove
  // clears limits.
  if (bhard <= 0 || ihard <= 0) {
    return base::Errorf("quota: bhard and ihard must be positive (got %d, %d)", bhard, ihard);
  }
  if (auto r = EnsureProjectMap(uid); !r) return r;
  const std::string name = ProjectName(uid);
  // Marks the home's tree with the project id, so that its usage is counted against the limits set
  // next.
  auto tag = XfsQuota(ctx, "project -s " + name);
  if (base::Error e = RunError(tag))
    return base::Errorf("quota: project -s %s: %w (%s)", name, e, ErrOutput(tag));
  // A failure here leaves the lines and the marking in place; calling Apply again is fine, as
  // lines already present are not added twice.
  auto limit = XfsQuota(ctx, base::Format("limit -p bhard=%d ihard=%d %s", bhard, ihard, name));
  if (base::Error e = RunError(limit)) {
    return base::Errorf("quota: limit -p %s: %w (%s)", name, e, ErrOutput(limit));
  }
  return {};
}

// The limits must be cleared before the lines go, because xfs_quota needs the projid entry to
// resolve the name.
base::Result<void> Manager::Remove(const base::Context& ctx, uint32_t uid) {
  // Clearing the limits is best effort: the project may never have been set up, and the
  // lines must go either way.
  (void)XfsQuota(ctx, "limit -p bhard=0 ihard=0 " + ProjectName(uid));
  return RemoveProjectMap(uid);
}

base::Result<Usage> Manager::Status(const base::Context& ctx, uint32_t uid) {
  auto report = Report(ctx);
  if (!report) return report.error();
  return ParseReport(*report, ProjectName(uid));
}

base::Result<Usages> Manager::StatusAll(const base::Context& ctx) {
  auto report = Report(ctx);
  if (!report) return report.error();
  return ParseReportAll(*report);
}

base::Result<std::string> Manager::Report(const base::Context& ctx) {
  // -N leaves out the headings, and -b with -i puts block and inode columns on one line, the
  // layout ParseRow indexes.
  auto report = XfsQuota(ctx, "report -p -N -b -i");
  if (base::Error e = RunError(report)) return base::Errorf("quota: report: %w (%s)", e, ErrOutput(report));
  return std::move(report->StdoutData);
}

// Takes no lock: the real store replaces files atomically, so a reader sees the old or the new
// text whole. A failed read counts as not applied, and only the id is compared, not the path.
bool Manager::CheckApplied(uint32_t uid) {
  auto text = files_->ReadProjects();
  if (!text) return false;
  const std::string prefix = base::Format("%d:", uid);
  for (std::string_view line : Lines(*text)) {
    if (base::Trim(line).starts_with(prefix)) return true;
  }
  return false;
}

// The lock stays held until return, covering both read-modify-write cycles. A file that already
// has its line is not rewritten.
base::Result<void> Manager::EnsureProjectMap(uint32_t uid) {
  auto lock = files_->Lock();
  if (!lock) return base::Errorf("quota: lock project files: %w", lock.error());
  auto projects = files_->ReadProjects();
  if (!projects) return base::Errorf("quota: read projects: %w", projects.error());
  if (const std::string line = ProjectsLine(uid); !ContainsLine(*projects, line)) {
    if (auto w = files_->WriteProjects(AppendLine(*projects, line)); !w) {
      return base::Errorf("quota: write projects: %w", w.error());
    }
  }
  auto projid = files_->ReadProjid();
  if (!projid) return base::Errorf("quota: read projid: %w", projid.error());
  if (const std::string line = ProjidLine(uid); !ContainsLine(*projid, line)) {
    if (auto w = files_->WriteProjid(AppendLine(*projid, line)); !w) {
      return base::Errorf("quota: write projid: %w", w.error());
    }
  }
  return {};
}

base::Result<void> Manager::RemoveProjectMap(uint32_t uid) {
  auto lock = files_->Lock();
  if (!lock) return base::Errorf("quota: lock project files: %w", lock.error());
  auto projects = files_->ReadProjects();
  if (!projects) return base::Errorf("quota: read projects: %w", projects.error());
  // Written even when no line matched, so a missing file is created empty.
  if (auto w = files_->WriteProjects(RemoveLinesWithPrefix(*projects, base::Format("%d:", uid))); !w) {
    return base::Errorf("quota: write projects: %w", w.error());
  }
  auto projid = files_->ReadProjid();
  if (!projid) return base::Errorf("quota: read projid: %w", projid.error());
  if (auto w = files_->WriteProjid(RemoveLinesWithPrefix(*projid, ProjectName(uid) + ":")); !w) {
    return base::Errorf("quota: write projid: %w", w.error());
  }
  return {};
}

Usage ParseReport(std::string_view report, std::string_view name) {
  // The report shows "#20001" when the id has no name; substr(1) swaps the "u" for "#" and needs a
  // non-empty name.
  const std::string alt = "#" + std::string(name.substr(1));
  for (std::string_view raw : Lines(report)) {
    const auto row = ParseRow(raw);
    if (row && (row->Name == name || row->Name == alt)) return row->Figures;
  }
  return {};
}

Usages ParseReportAll(std::string_view report) {
  Usages out;
  for (std::string_view raw : Lines(report)) {
    const auto row = ParseRow(raw);
    // The size check comes first, since it makes Name[0] valid and leaves at least one character
    // for the number.
    if (!row || row->Name.size() < 2 || (row->Name[0] != 'u' && row->Name[0] != '#')) continue;
    // Names such as "u2x", or ids beyond 32 bits such as "u99999999999", do not parse and are
    // skipped.
    auto id = base::ParseInt<uint32_t>(row->Name.substr(1));
    if (!id) continue;
    // emplace leaves an existing entry alone, which is what makes the first line win.
    out.emplace(*id, row->Figures);
  }
  return out;
}

}  // namespace vestrion::agent::quota
