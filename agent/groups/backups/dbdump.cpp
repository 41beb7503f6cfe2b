// Per-table database backups: every table of an account's MariaDB databases is dumped into a
// file of its own, each database's definitions into one more, and the tree is one snapshot.
// Database and table names become file names in a root-owned stage, so a name that could
// leave its directory or read as an option is skipped, and stage files are opened without
// following links. Restores import as a MariaDB account limited to the one database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "agent/groups/backups/backups.h"
#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/mariadbio/definers.h"
#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "agent/groups/backups/restorer.h"
#include "agent/groups/databases/mariadb/mariadb.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::backups {

namespace {

constexpr std::string_view kSchemaFile = "__schema.sql";

std::pair<base::Context, base::CancelFunc> DumpTimeout(const base::Context& ctx, int64_t seconds) {
  if (seconds <= 0) return {ctx, base::CancelFunc()};
  return base::WithTimeout(ctx, std::chrono::seconds(seconds));
}

struct ReleaseOnExit {
  base::CancelFunc Cancel;
  ~ReleaseOnExit() { Cancel(); }
};

// RemovedOnExit removes a stage directory with everything in it on every way out.
struct RemovedOnExit {
  std::string Path;
  ~RemovedOnExit() { (void)RemoveAll(Path); }
};

// SafeFileName reports whether a database or table name can be a file name of the stage:
// no "/" or NUL, not "." or "..", and no leading "-" that a client program would read as an
// option.
bool SafeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !name.starts_with('-') &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> SplitNonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view line : Lines(text)) {
    const std::string_view t = base::Trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> ConnArgs(const MariaDBClient& c, bool user_first) {
  std::vector<std::string> user;
  std::vector<std::string> socket;
  if (!c.User.empty()) user.push_back("--user=" + c.User);
  if (!c.Socket.empty()) socket.push_back("--socket=" + c.Socket);
  std::vector<std::string> out = user_first ? user : socket;
  const auto& second = user_first ? socket : user;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

base::Result<std::vector<std::string>> MysqlLines(const base::Context& ctx, const MariaDBClient& c,
                                                  const std::string& sql, const std::string& db = "") {
  std::vector<std::string> args = ConnArgs(c, true);
  args.insert(args.end(), {"--batch", "--skip-column-names", "--silent", "-e", sql});
  if (!db.empty()) args.push_back(db);
  auto out = ClientOutput(ctx, c, "mysql", args);
  if (!out) return out.error();
  return SplitNonEmptyLines(*out);
}

// DumpToFile runs mysqldump with args into a new file name below dir and answers its size.
base::Result<int64_t> DumpToFile(const base::Context& ctx, const MariaDBClient& c,
                                 std::vector<std::string> args, int dir, const std::string& name) {
  std::vector<std::string> full = ConnArgs(c, false);
  full.insert(full.end(), args.begin(), args.end());
  base::UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::PathError("open", name, errno);
  if (auto ok = RunClient(ctx, c, "mysqldump", full, -1, fd.get()); !ok) return ok.error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError(errno);
  return static_cast<int64_t>(st.st_size);
}

const std::vector<std::string> kSchemaArgs = {"--single-transaction", "--no-data",      "--routines",
                                              "--triggers",           "--events",       "--add-drop-table",
                                              "--no-tablespaces",     "--skip-comments"};
// The triggers are the definitions file's: a table's file holds its rows alone.
const std::vector<std::string> kTableArgs = {
    "--single-transaction", "--quick",          "--no-create-info", "--skip-extended-insert",
    "--order-by-primary",   "--no-tablespaces", "--skip-comments",  "--skip-triggers"};

std::string TableOfDrop(std::string_view line) {
  constexpr std::string_view kDrop = "DROP TABLE IF EXISTS `";
  if (!line.starts_with(kDrop) || !line.ends_with("`;")) return {};
  std::string name;
  const std::string_view quoted = line.substr(kDrop.size(), line.size() - kDrop.size() - 2);
  for (size_t i = 0; i < quoted.size(); ++i) {
    name += quoted[i];
    if (quoted[i] == '`') ++i;  // a doubled backtick is one
  }
  return name;
}

// Where one table's part of a definitions file ends: the next table, the views' final
// definitions, routines, events, or the closing settings.
bool EndsTablePart(std::string_view line) {
  return line.starts_with("DROP TABLE IF EXISTS `") || line.starts_with("/*!50001 DROP VIEW") ||
         line.starts_with("/*!50003 DROP FUNCTION") || line.starts_with("/*!50003 DROP PROCEDURE") ||
         line.starts_with("/*!50106 ") || line.starts_with("/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE");
}

}  // namespace

// SchemaOfTables keeps of a definitions file (as mysqldump writes it without comments) its
// opening settings, the drop, create and trigger statements of the named tables and its
// closing settings: the other tables, routines and events are left alone.
std::string SchemaOfTables(std::string_view schema, const std::set<std::string>& tables) {
  std::string out;
  enum class Part { kHead, kKept, kSkipped, kTail } part = Part::kHead;
  for (const std::string_view line : Lines(schema)) {
    if (line.starts_with("/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE")) {
      part = Part::kTail;
    } else if (part != Part::kTail && EndsTablePart(line)) {
      const std::string table = TableOfDrop(line);
      part = !table.empty() && tables.contains(table) ? Part::kKept : Part::kSkipped;
    }
    if (part != Part::kSkipped) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

base::Result<rpc::BackupDatabasesResp> Handlers::BackupDatabases(const base::Context& ctx,
                                                                 const rpc::BackupDatabasesReq& req) {
  if (req.UID == 0) return base::New("uid required");
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  auto [run_ctx, cancel] = DumpTimeout(ctx, req.TimeoutSeconds);
  ReleaseOnExit release{cancel};
  const std::string stage = base::Format("%s/u%d/databases", deps_.StageRoot, req.UID);
  auto lock = HomeLock(stage);
  std::lock_guard hold(*lock);
  if (auto ok = RemoveAll(stage); !ok) return base::Errorf("clean stage: %w", ok.error());
  if (auto ok = base::MkdirAll(stage, 0700); !ok) return base::Errorf("mkdir stage: %w", ok.error());
  RemovedOnExit cleanup{stage};

  const MariaDBClient& db = deps_.MariaDB;
  auto dbs = MysqlLines(run_ctx, db, base::Format("SHOW DATABASES LIKE 'u%d\\_%%'", req.UID));
  if (!dbs) return base::Errorf("list databases: %w", dbs.error());
  // LIKE ignores case; only the account's own prefix counts.
  const std::string prefix = base::Format("u%d_", req.UID);
  std::erase_if(*dbs, [&](const std::string& name) { return !name.starts_with(prefix); });
  rpc::BackupDatabasesResp resp{
      .SnapshotID = "", .Databases = static_cast<int64_t>(dbs->size()), .BytesDumped = 0};
  if (dbs->empty()) return resp;

  const std::string root = stage + "/mariadb";
  if (auto ok = base::MkdirAll(root, 0700); !ok) return base::Errorf("mkdir %s: %w", root, ok.error());
  base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return base::Errorf("mkdir %s: %w", root, base::SysError(errno));
  for (const std::string& name : *dbs) {
    if (run_ctx.Done()) return base::Errorf("dump: %w", run_ctx.Err());
    if (!SafeFileName(name)) {
      Warn("list tables failed", {{"db", name}, {"err", "name cannot be a file name"}});
      continue;
    }
    if (::mkdirat(root_fd.get(), name.c_str(), 0700) != 0)
      return base::Errorf("mkdir %s: %w", root + "/" + name, base::SysError(errno));
    auto dir = OpenBeneath(root_fd.get(), name, O_RDONLY | O_DIRECTORY);
    if (!dir) return base::Errorf("mkdir %s: %w", root + "/" + name, dir.error());
    auto tables = MysqlLines(run_ctx, db, "SHOW TABLES", name);
    if (!tables) {
      Warn("list tables failed", {{"db", name}, {"err", tables.error().Message()}});
      continue;
    }
    std::vector<std::string> schema_args = kSchemaArgs;
    schema_args.push_back(name);
    if (auto ok = DumpToFile(run_ctx, db, schema_args, dir->get(), std::string(kSchemaFile)); !ok)
      Warn("dump schema failed", {{"db", name}, {"err", ok.error().Message()}});
    for (const std::string& table : *tables) {
      if (run_ctx.Done()) return base::Errorf("dump: %w", run_ctx.Err());
      if (!SafeFileName(table) || table + ".sql" == kSchemaFile) {
        Warn("dump table failed", {{"db", name}, {"table", table}, {"err", "name cannot be a file name"}});
        continue;
      }
      auto args = kTableArgs;
      args.insert(args.end(), {name, table});
      auto size = DumpToFile(run_ctx, db, args, dir->get(), table + ".sql");
      if (!size) {
        Warn("dump table failed", {{"db", name}, {"table", table}, {"err", size.error().Message()}});
        continue;
      }
      resp.BytesDumped += *size;
    }
  }
  auto saved = repo->Backup(run_ctx, stage, req.Tags, {});
  if (!saved) return base::Errorf("restic backup: %w", saved.error());
  resp.SnapshotID = std::move(saved->SnapshotID);
  return resp;
}

namespace {

std::vector<std::string> SortedEntries(int dir, bool dirs) {
  std::vector<std::string> out;
  auto entries = base::ReadDirAt(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    struct stat st {};
    if (::fstatat(dir, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.push_back(e.Name);
  }
  std::ranges::sort(out);
  return out;
}

// ImportFile feeds a stage file, opened without following links, to database db.
base::Result<void> ImportFile(const MariaDBClient& c, const std::string& db, int dir, const std::string& name,
                              const mariadb::AccountNames& account) {
  auto fd = OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  return LoadMariaDB(c, db, fd->get(), account);
}

// Present makes sure database db is on the server before its dumps load: made again when
// create_missing says so, else an error. A database the account deleted is no longer the
// panel's, and made again it would be one the panel neither lists nor counts.
base::Result<void> Present(const base::Context& ctx, mariadb::Conn& admin, const std::string& db,
                           bool create_missing) {
  if (create_missing)
    return admin.Exec(ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteIdent(db) + " CHARACTER SET utf8mb4");
  auto exists = DatabaseExists(ctx, admin, db);
  if (!exists) return exists.error();
  if (!*exists) return ErrNoDatabase;
  return {};
}

// Failure notes why a database did not come back whole; its first cause is enough to act on.
void Failure(rpc::RestoreDatabasesResp& resp, const std::string& db, const std::string& why) {
  std::string& note = resp.Failed[db];
  if (note.empty()) note = why;
}

}  // namespace

base::Result<bool> DatabaseExists(const base::Context& ctx, mariadb::Conn& admin, const std::string& db) {
  auto name = admin.Literal(ctx, db);
  if (!name) return name.error();
  auto found =
      admin.Strings(ctx, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + *name);
  if (!found) return found.error();
  return !found->empty();
}

base::Result<rpc::RestoreDatabasesResp> Handlers::RestoreDatabases(const base::Context& ctx,
                                                                   const rpc::RestoreDatabasesReq& req) {
  if (req.UID == 0 || req.SnapshotID.empty()) return base::New("uid and snapshot_id required");
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  const std::set<std::string> only_dbs(req.OnlyDatabases.begin(), req.OnlyDatabases.end());
  const std::set<std::string> only_tables(req.OnlyTables.begin(), req.OnlyTables.end());
  const std::string stage = base::Format("%s/u%d/restore-databases", deps_.StageRoot, req.UID);
  auto lock = HomeLock(stage);
  std::lock_guard hold(*lock);
  if (auto ok = RemoveAll(stage); !ok) return base::Errorf("clean stage: %w", ok.error());
  if (auto ok = base::MkdirAll(stage, 0700); !ok) return base::Errorf("mkdir stage: %w", ok.error());
  RemovedOnExit cleanup{stage};
  if (auto ok = repo->Restore(ctx, req.SnapshotID, stage, {}); !ok)
    return base::Errorf("restic restore: %w", ok.error());

  const std::string dumps = base::Format("%s/u%d/databases/mariadb", deps_.StageRoot, req.UID);
  const std::string root = stage + dumps;
  base::UniqueFd stage_fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stage_fd) return base::Errorf("read mariadb root %s: %w", root, base::SysError(errno));
  auto root_fd = OpenBeneath(stage_fd.get(), dumps.substr(1), O_RDONLY | O_DIRECTORY);
  if (!root_fd) return base::Errorf("read mariadb root %s: %w", root, root_fd.error());

  const std::string prefix = base::Format("u%d_", req.UID);
  const mariadb::AccountNames account = mariadb::AccountNamesOf(req.UID);
  mariadb::Conn admin(deps_.MariaDB.Socket);
  rpc::RestoreDatabasesResp resp;
  for (const std::string& name : SortedEntries(root_fd->get(), true)) {
    if (!only_dbs.empty() && !only_dbs.contains(name)) continue;
    // Only the account's own databases, whatever the snapshot holds.
    if (!name.starts_with(prefix) || !SafeFileName(name)) {
      Warn("restore schema failed", {{"db", name}, {"err", "not a database of this account"}});
      continue;
    }
    auto dir = OpenBeneath(root_fd->get(), name, O_RDONLY | O_DIRECTORY);
    if (!dir) {
      Warn("restore schema failed", {{"db", name}, {"err", dir.error().Message()}});
      Failure(resp, name, "read dumps: " + dir.error().Message());
      continue;
    }
    // A database that went with its account (a host rebuilt after a loss) comes back empty
    // first: the dumps hold its tables, not the database itself.
    if (auto present = Present(ctx, admin, name, req.CreateMissing); !present) {
      Warn("restore schema failed", {{"db", name}, {"err", present.error().Message()}});
      Failure(resp, name,
              present.error().Is(ErrNoDatabase) ? present.error().Message()
                                                : "create database: " + present.error().Message());
      continue;
    }
    std::set<std::string> listed;
    for (const std::string& entry : only_tables) {
      if (entry.starts_with(name + ".")) listed.insert(entry.substr(name.size() + 1));
    }
    if (auto ok = RestoreSchema(name, dir->get(), listed, account); !ok) {
      Warn("restore schema failed", {{"db", name}, {"err", ok.error().Message()}});
      Failure(resp, name, "definitions: " + ok.error().Message());
      continue;
    }
    std::vector<std::string> tables;
    for (const std::string& file : SortedEntries(dir->get(), false)) {
      if (!file.ends_with(".sql") || file == kSchemaFile) continue;
      const std::string table = file.substr(0, file.size() - 4);
      if (listed.empty() || listed.contains(table)) tables.push_back(table);
    }
    auto held = HeldTriggers::Hold(ctx, admin, name, tables);
    if (!held) {
      Warn("restore schema failed", {{"db", name}, {"err", held.error().Message()}});
      Failure(resp, name, "triggers: " + held.error().Message());
      continue;
    }
    bool whole = true;
    for (const std::string& table : tables) {
      if (auto ok = ImportFile(deps_.MariaDB, name, dir->get(), table + ".sql", account); !ok) {
        Warn("restore table failed", {{"db", name}, {"table", table}, {"err", ok.error().Message()}});
        Failure(resp, name, "table " + table + ": " + ok.error().Message());
        whole = false;
        continue;
      }
      ++resp.TablesRestored;
    }
    if (auto ok = held->Restore(ctx, admin); !ok) {
      Warn("restore schema failed", {{"db", name}, {"err", ok.error().Message()}});
      Failure(resp, name, "triggers: " + ok.error().Message());
      whole = false;
    }
    if (whole) ++resp.DatabasesRestored;
  }
  return resp;
}

// RestoreSchema imports a database's definitions: all of them, or with listed tables only
// their drop and create statements, so that the database's other tables stay as they are.
// A database without a definitions file keeps its tables.
base::Result<void> Handlers::RestoreSchema(const std::string& db, int dir,
                                           const std::set<std::string>& listed,
                                           const mariadb::AccountNames& account) {
  struct stat st {};
  if (::fstatat(dir, std::string(kSchemaFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (listed.empty()) return ImportFile(deps_.MariaDB, db, dir, std::string(kSchemaFile), account);
  auto fd = OpenBeneath(dir, std::string(kSchemaFile), O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  auto text = base::ReadAll(fd->get());
  if (!text) return text.error();
  const std::string part = SchemaOfTables(*text, listed);
  base::UniqueFd tmp(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!tmp) return base::SysError(errno);
  if (::write(tmp.get(), part.data(), part.size()) != static_cast<ssize_t>(part.size()))
    return base::SysError(errno);
  if (::lseek(tmp.get(), 0, SEEK_SET) != 0) return base::SysError(errno);
  return LoadMariaDB(deps_.MariaDB, db, tmp.get(), account);
}

}  // namespace vestrion::agent::backups
