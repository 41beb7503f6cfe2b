// The restorer of an account archive: extraction into a scratch directory, then the home
// tree, the mailboxes and the databases, then the rewrite of application configurations.
// Everything the archive names is hostile input: names are checked before they become
// paths, every path below a target is reached without following a link, and the databases
// are imported as a MariaDB account limited to the one database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "pkg/archive/archive.h"
#include "pkg/archive/entries.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::mariadb {
class Conn;
}

namespace vestrion::agent::backups {

// A restore into the account the dumps were made of fills the databases the account holds; one
// dropped since is the panel's to make again, not the restore's.
inline const base::Error ErrNoDatabase = base::Sentinel("database does not exist");

// DatabaseExists reports whether database db is on the server admin is connected to.
base::Result<bool> DatabaseExists(const base::Context& ctx, mariadb::Conn& admin, const std::string& db);

// The account's archives live in ~/backups, which no archive holds: an overwrite keeps the
// live one, or restoring an archive from there would delete it and every other archive.
inline constexpr const char* kBackupsDir = "backups";

struct RestoreOptions {
  std::string Mode;  // "overwrite", or anything else ("new")
  rpc::BuildComponents Components;
  std::vector<std::string> OnlyDatabases;
  std::vector<std::string> OnlyMailboxes;
  std::optional<rpc::RestoreArchiveRemap> Remap;
  std::string MailStagingDir;
  std::map<std::string, std::string> MailTars;  // filled by the mail step
  std::map<std::string, rpc::DBUserSwap> DBUserSwaps;
  std::optional<rpc::RestoreDatabasePlan> DatabasePlan;  // none: every database
  std::vector<std::string> SkippedDatabases;             // filled by the database step
  std::map<std::string, std::string> SkippedReasons;     // of those not left out by the plan
  uint32_t UID = 0;
  // The account's own group, which the restored files take without a remap: the group id an
  // archive names is the archive's word, and may be any group of the host.
  uint32_t GID = 0;
  archive::Limits Caps;  // of the extraction, but for the database dumps
  // Of the extraction's database dumps ("mariadb/", "mongodb/"), which go to the database
  // server and not into the home whose quota bounds the rest.
  archive::Limits DatabaseCaps;
};

class Restorer {
 public:
  // homes is where account homes live ("/home"); an archive restored without remap must
  // describe the home "<homes>/u<uid>" of the request's account.
  Restorer(std::optional<base::Logger> logger, MariaDBClient db, std::string homes = "/home",
           std::string scratch_root = "")
      : logger_(std::move(logger)),
        db_(std::move(db)),
        homes_(std::move(homes)),
        scratch_root_(std::move(scratch_root)) {}

  // Restore restores the archive whose entries entries gives (decoded apart: unpack.h); the
  // database imports, which run the archive's statements, end with ctx.
  base::Result<archive::Manifest> Restore(const base::Context& ctx, archive::EntrySource& entries,
                                          RestoreOptions& opts);

 private:
  bool Keep(std::string_view name, const RestoreOptions& opts) const;
  base::Result<void> CheckIdentity(const archive::Manifest& m, const RestoreOptions& opts) const;
  base::Result<void> ApplyFiles(const archive::Manifest& m, const std::string& scratch,
                                const RestoreOptions& opts);
  base::Result<void> ApplyMail(const archive::Manifest& m, const std::string& scratch, RestoreOptions& opts);
  base::Result<void> ApplyDatabases(const base::Context& ctx, const archive::Manifest& m,
                                    const std::string& scratch, RestoreOptions& opts);
  // RewriteAppConfigs points the restored applications at their renamed databases; its own
  // problems are logged file by file, never returned.
  base::Result<void> RewriteAppConfigs(const archive::Manifest& m, const RestoreOptions& opts);
  void Warn(std::string_view msg, std::initializer_list<base::Attr> attrs) const {
    if (logger_) logger_->Warn(msg, attrs);
  }

  std::optional<base::Logger> logger_;
  MariaDBClient db_;
  std::string homes_;
  std::string scratch_root_;
};

// The names of a restore's own directories: its extraction (in the scratch root, beside the
// homes by default), and beside the home it overwrites the new home being staged and the old
// one on its way out, each followed by the home's name, "-" and six random characters.
inline constexpr std::string_view kScratchPrefix = "vra-restore-";
inline constexpr std::string_view kStagedHomePrefix = ".vra-staging-";
inline constexpr std::string_view kOldHomePrefix = ".vra-old-";

// RecoverRestores, at the agent's start, removes what restores cut short left in dirs (the
// directories homes and scratch space live in): extractions, staged homes, and old homes
// whose successor is in place. A home found missing, its old self beside it (the agent
// stopped between the two renames of the swap), is put back as it was. Problems are
// collected; the rest goes on.
base::Result<void> RecoverRestores(const std::vector<std::string>& dirs);

// What the copy into place does with the destination root.
enum class RootMode { kKeep, kFromSource };

// CopyTree copies the tree at source into the directory open at dest (named dest_path in
// errors): directories, files and links that stay inside, permission bits without set-id
// and sticky bits, owned by uid and gid when set_owners. Every failure is collected; the
// copy goes on. With move, files of a source on the destination's file system are moved
// rather than copied (the source is a private tree that is thrown away afterwards).
base::Result<void> CopyTree(const std::string& source, int dest, const std::string& dest_path, uid_t uid,
                            gid_t gid, bool set_owners, RootMode root_mode, bool move = false);

bool DBMatches(std::string_view name, const std::vector<std::string>& names);
bool MailMatches(std::string_view name, const std::vector<std::string>& keys);
// TargetDatabase maps a database name of the archive to its name on this host.
std::string TargetDatabase(const std::string& name, uint32_t old_uid, const std::optional<uint32_t>& new_uid);

// TarMaildir writes the tree at dir as a gzip-compressed tar file at out.
base::Result<void> TarMaildir(const std::string& dir, const std::string& out);

}  // namespace vestrion::agent::backups
