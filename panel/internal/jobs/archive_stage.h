// The directories the archive kinds stage mail in: a fresh directory removed with everything
// in it when the job ends, and the build's Maildirs exported through the mail service and
// unpacked there for the agent to put into the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::jobs {

class ArchiveMail;

// StagingDir is a fresh directory readable by its owner only; it goes with everything in it
// when the value does.
class StagingDir {
 public:
  // Make makes the directory from the mkdtemp pattern first (ending in "XXXXXX"), else from
  // fallback under the system's temporary directory.
  static base::Result<StagingDir> Make(std::string first, std::string_view fallback);
  // ForKey makes the directory path, or takes it as it is when an earlier run of the same work
  // made it (a directory of this process's user); else a fresh one from fallback.
  static base::Result<StagingDir> ForKey(std::string path, std::string_view fallback);

  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::string& path() const { return path_; }

 private:
  explicit StagingDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// ExtractTarGz unpacks a gzip-compressed tar into dir: regular files (0640) and directories
// (0750) only; an entry whose name leaves dir ends the unpacking with
// "extract tar: refusing escaping entry %q".
base::Result<void> ExtractTarGz(const std::string& tar, const std::string& dir);

// MailboxToStage names one mailbox of the account.
struct MailboxToStage {
  std::string Domain;
  std::string LocalPart;
};

// StageMailForBuild exports the mailboxes through mail and unpacks each under
// "<staging>/<domain>/<local part>", keeping the tars in "<staging>/tars". The staging
// directory is "<stage_root>/mail-<build id>-*" (else the temporary directory's
// "vestrion-mail-stage-<build id>-*"); no mailboxes: none. A mailbox that cannot be exported
// or unpacked is skipped with a warning.
base::Result<std::optional<StagingDir>> StageMailForBuild(const base::Context& ctx, ArchiveMail& mail,
                                                          const base::Logger& log,
                                                          const std::string& stage_root, uint32_t uid,
                                                          const std::vector<MailboxToStage>& mailboxes,
                                                          int64_t build_id);

}  // namespace vestrion::jobs
