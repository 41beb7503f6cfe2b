// XFS project quotas: each account's home /home/u<uid> is project <uid> named "u<uid>",
// listed in /etc/projects and /etc/projid, with hard block and inode limits set by xfs_quota.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::quota {

// FileStore holds the two project files. Lock serialises read-modify-write cycles against
// every other writer, other processes included (the administrator's tool edits them too);
// the lock is held until the returned descriptor is closed.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual base::Result<base::UniqueFd> Lock() = 0;
  // A missing file reads as empty.
  virtual base::Result<std::string> ReadProjects() = 0;
  virtual base::Result<std::string> ReadProjid() = 0;
  virtual base::Result<void> WriteProjects(std::string_view data) = 0;
  virtual base::Result<void> WriteProjid(std::string_view data) = 0;
};

// RealFileStore keeps the files on disk, replaced atomically with mode 0644. The lock is an
// flock on ".projects.lock" beside the projects file: the files themselves are replaced by
// rename, so a lock on them would not outlive a rewrite.
class RealFileStore final : public FileStore {
 public:
  explicit RealFileStore(std::string projects_path = "/etc/projects",
                         std::string projid_path = "/etc/projid");
  base::Result<base::UniqueFd> Lock() override;
  base::Result<std::string> ReadProjects() override { return ReadOrEmpty(projects_path_); }
  base::Result<std::string> ReadProjid() override { return ReadOrEmpty(projid_path_); }
  base::Result<void> WriteProjects(std::string_view data) override { return Write(projects_path_, data); }
  base::Result<void> WriteProjid(std::string_view data) override { return Write(projid_path_, data); }

 private:
  static base::Result<std::string> ReadOrEmpty(const std::string& path);
  static base::Result<void> Write(const std::string& path, std::string_view data);
  std::string projects_path_;
  std::string projid_path_;
  std::string lock_path_;
};

// Usage of one project; block figures in bytes, 0 where the report has none.
struct Usage {
  int64_t BlocksUsed = 0;
  int64_t BlocksHard = 0;
  int64_t InodesUsed = 0;
  int64_t InodesHard = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Usages maps a project id (the account's uid) to its usage.
using Usages = std::unordered_map<uint32_t, Usage>;

class Manager {
 public:
  // runner runs xfs_quota (with LC_ALL=C in production); mount_point is the XFS mount of the
  // homes ("/home" when empty); files is the project-file store, the real files when null.
  Manager(base::Runner& runner, std::string mount_point = "/home", FileStore* files = nullptr);

  // Apply makes the uid's home a project with these hard limits (both must be positive).
  base::Result<void> Apply(const base::Context& ctx, uint32_t uid, int64_t bhard, int64_t ihard);
  // Remove clears the limits (best effort) and drops the project's lines.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid);
  base::Result<Usage> Status(const base::Context& ctx, uint32_t uid);
  // StatusAll reads the usage of every project from one report.
  base::Result<Usages> StatusAll(const base::Context& ctx);
  // CheckApplied reports whether /etc/projects holds the uid's project.
  bool CheckApplied(uint32_t uid);

 private:
  base::Result<base::CommandResult> XfsQuota(const base::Context& ctx, const std::string& command);
  // Report runs the usage report of every project: its standard output.
  base::Result<std::string> Report(const base::Context& ctx);
  base::Result<void> EnsureProjectMap(uint32_t uid);
  base::Result<void> RemoveProjectMap(uint32_t uid);

  base::Runner& runner_;
  std::string mount_point_;
  std::unique_ptr<FileStore> own_files_;
  FileStore* files_;
};

// ProjectName is "u<uid>".
std::string ProjectName(uint32_t uid);
// ParseReport reads `xfs_quota -x -c "report -p -N -b -i"` output for one project (also
// listed as "#<uid>"); a project missing from the report reads as zeros.
Usage ParseReport(std::string_view report, std::string_view name);
// ParseReportAll reads every project of such a report by its id, "u<uid>" or "#<uid>"; a
// project listed twice keeps its first line, as ParseReport does. Lines that name no such
// project or have too few fields are passed over.
Usages ParseReportAll(std::string_view report);

}  // namespace vestrion::agent::quota
