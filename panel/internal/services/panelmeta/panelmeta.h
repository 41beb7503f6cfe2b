// The panel-metadata stage: what a backup destination keeps of the panel itself, so that a
// lost panel can be rebuilt from it. StageMetaAt puts a consistent copy of panel.db (the
// database engine's own copy) and the rest of the state directory, less the excluded paths,
// into a stage directory; restic backs the stage up and CleanupMetaStage removes it.
//
//   auto stage = panelmeta::StageMetaAt(ctx, store.DB(), "/var/lib/vestrion",
//                                       std::string(panelmeta::kDefaultStageDir));
//   ... back up *stage ...
//   (void)panelmeta::CleanupMetaStage();
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::store::sqlite {
class Database;
}

namespace vestrion::panelmeta {

inline constexpr std::string_view kDefaultSourceRoot = "/var/lib/vestrion";
inline constexpr std::string_view kDefaultStageDir = "/var/lib/vestrion/backup-stage/panel-meta";

// Excluded reports whether a path relative to the source root stays out of the stage: the
// live database files (the stage holds the engine's copy), the backup key (it never leaves
// the host), the stages themselves, ACME challenge files and the agent's own state beside the
// panel's (its journals of imports and restores, the spam filter's controller password: root's
// alone, and none of it the panel's), each with everything below it.
bool Excluded(std::string_view rel);

// MirrorSkip says which relative paths (and what lies below them) a mirror leaves out.
using MirrorSkip = std::function<bool(std::string_view rel)>;

// MirrorTree copies the tree at source_root to the same relative paths below target_root, in
// lexical order and without following links: a link becomes a link of the same target text, a
// directory is made with mode 0700, a regular file is copied keeping its permission bits, and
// other kinds are left out. What stands in an entry's way at the target is replaced; nothing
// else there is removed. An entry that vanishes during the walk is passed over.
base::Result<void> MirrorTree(const std::string& source_root, const std::string& target_root,
                              const MirrorSkip& skip);

// StageMetaAt empties stage_dir (made with mode 0700 where missing; the agent makes the real
// one, owned by the panel's user, in a directory of its own), writes the copy of db there as "panel.db" and
// copies every entry of source_root that is not excluded to the same relative path below it,
// links as links; it answers stage_dir. What another user owns and this process may not read
// (the agent's own state) is passed over, and its path relative to source_root added to
// passed_over when given: the snapshot is then not the whole state directory, and says so.
base::Result<std::string> StageMetaAt(const base::Context& ctx, store::sqlite::Database& db,
                                      const std::string& source_root, const std::string& stage_dir,
                                      std::vector<std::string>* passed_over = nullptr);

// CleanupMetaStage removes everything below stage_dir and keeps the directory, which the
// panel's user could not make again; a missing one is no error.
base::Result<void> CleanupMetaStage(const std::string& stage_dir = std::string(kDefaultStageDir));

// CopyFile copies the regular file src to dst (created with perm, or truncated), making dst's
// directory with mode 0700 where missing. Neither end is reached through a symbolic link.
base::Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm);

}  // namespace vestrion::panelmeta
