// The MariaDB client programs of the archive work and of WordPress staging: mysqldump into a
// gzip file, and mysql fed a dump. Both stream through pipes, so a dump of any size passes with
// bounded memory.
//
// A dump is the tenant's to write, so the client that reads one never runs as root: it runs
// as a user id of its own, taken for the one load from a reserved range (so no other process
// may trace it or read its password), in a mount namespace of its own in which the host's
// private trees are empty, with a fixed environment, in binary mode (no client commands such
// as \e, \! or source) and without LOAD DATA LOCAL. A load ends with its context: the client
// is killed, its statements on the server too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/groups/databases/mariadb/conn.h"
#include "agent/groups/databases/mariadb/mariadb.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::backups {

// The names of what an import makes on the server begin with these: its MariaDB account, its
// staging database, and the database that takes the tables it replaces until they are dropped.
inline constexpr std::string_view kImportUserPrefix = "vra_imp_";
inline constexpr std::string_view kStagePrefix = "vra_stage_";
inline constexpr std::string_view kReplacedPrefix = "vra_old_";
inline constexpr std::string_view kDefaultSocket = "/run/mysqld/mysqld.sock";

// The user ids a loader runs as: outside the hosting accounts' range, below the ranges that
// containers and systemd's dynamic users take, and owned by no entry of the user database.
inline constexpr uint32_t kLoaderUIDFirst = 1879048192;  // 0x70000000
inline constexpr uint32_t kLoaderUIDCount = uint32_t{1} << 20;

// ErrImportTimeLimit is the end of an import whose context's deadline passed.
inline const base::Error ErrImportTimeLimit = base::Sentinel("the database import ran past its time limit");

// MariaDBClient is how the client programs reach the server.
struct MariaDBClient {
  std::string Socket = "/var/run/mysqld/mysqld.sock";
  std::string User = "root";
  std::string Password;  // handed over in an option file, never on a command line
  std::string Bin;       // directory of mysql and mysqldump; empty: the system's directories
  // The user ids a client that reads a dump runs as, one a load (above).
  uint32_t LoaderUIDFirst = kLoaderUIDFirst;
  uint32_t LoaderUIDCount = kLoaderUIDCount;
  // Where an import notes what it has under way, for the agent's start to finish or undo.
  std::string ImportJournal = "/var/lib/vestrion/db-imports";
};

// DumpMariaDB dumps database name, gzip-compressed, into a fresh temporary file (already
// unlinked) and answers its descriptor, rewound.
base::Result<base::UniqueFd> DumpMariaDB(const MariaDBClient& c, const std::string& name);

// LoadMariaDB feeds the dump open at dump_fd (gzip or plain SQL) straight into database name
// through the confined client (above), for the hosting account whose names account gives. The
// load runs as a MariaDB account made for it that holds every right on that one database and
// may read, never write, the hosting account's other databases (a view over one of them), so a
// dump reaches no other account's database. The triggers, views, routines and events it makes
// then belong to the account's own database user (see definers.h). A load that fails half-way
// leaves what it made. The load ends when ctx does: on its deadline with ErrImportTimeLimit.
base::Result<void> LoadMariaDB(const base::Context& ctx, const MariaDBClient& c, const std::string& name,
                               int dump_fd, const mariadb::AccountNames& account);
// LoadMariaDB without a context of the caller's: its statements are still bounded in time.
base::Result<void> LoadMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                               const mariadb::AccountNames& account);

// ImportMariaDB imports the dump into database name, which must exist, whole or not at all:
// the dump is loaded into a staging database of its own (as LoadMariaDB does), and only once
// it has loaded do its tables and objects take the place of those of the same names in name.
// Tables the dump does not make stay. An import cut short (the agent killed) is finished or
// undone by RecoverImports. An import whose ctx ends before it has loaded is undone at once
// (ErrImportTimeLimit when its deadline passed); a dump whose tables would keep their files
// outside the server's data directory is refused.
base::Result<void> ImportMariaDB(const base::Context& ctx, const MariaDBClient& c, const std::string& name,
                                 int dump_fd, const mariadb::AccountNames& account);
// ImportMariaDB without a context of the caller's: its statements are still bounded in time.
base::Result<void> ImportMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                                 const mariadb::AccountNames& account);

// RecoverImports, at the agent's start, finishes the imports that had been swapping their
// staging database in, undoes those that had not, and drops every import account, staging
// database and note left behind by an agent that stopped. It answers the first problem; it
// carries on past each.
base::Result<void> RecoverImports(const base::Context& ctx, const MariaDBClient& c);

// LoadMariaDBAs is LoadMariaDB over the administrator's connection admin with an import
// account of the name given (kImportUserPrefix and more).
base::Result<void> LoadMariaDBAs(const base::Context& ctx, const MariaDBClient& c, mariadb::Conn& admin,
                                 const std::string& name, int dump_fd, const mariadb::AccountNames& account,
                                 const std::string& user_name);
// RandomName is bytes random bytes in hex, for the names of what an import makes.
std::string RandomName(size_t bytes);

// PrivateDir makes path a directory of the agent's own user alone (mode 0700), or checks that
// it is one: what the agent keeps there it acts on as root, and a directory another user made
// first (the panel's user may write beside it) would hand that user the agent's hand.
base::Result<void> PrivateDir(const std::string& path);

// LoaderIdentity picks a user id (the group id alike) of c's loader range that no user entry
// names and no process runs as; one cannot be found, or a range that takes in root, is an
// error.
base::Result<std::pair<uid_t, gid_t>> LoaderIdentity(const MariaDBClient& c);

// KillSessions ends the server's connections of the MariaDB account user@localhost, whose
// statements would otherwise run on after their client is gone.
base::Result<void> KillSessions(mariadb::Conn& admin, const std::string& user);

// RunClient runs the client program (mysql or mysqldump, as the client's user: its
// connection settings are the caller's to put in args) with stdin_fd and stdout_fd as its
// standard input and output (-1: /dev/null), killed when ctx ends; a failure carries the end
// of its error output.
base::Result<void> RunClient(const base::Context& ctx, const MariaDBClient& c, const char* program,
                             const std::vector<std::string>& args, int stdin_fd, int stdout_fd);
// ClientOutput runs the program as RunClient does and answers its standard output.
base::Result<std::string> ClientOutput(const base::Context& ctx, const MariaDBClient& c, const char* program,
                                       const std::vector<std::string>& args);

// ImportEnded is the error of an import whose ctx has ended: ErrImportTimeLimit for its
// deadline, a stop for a cancel.
base::Error ImportEnded(const base::Context& ctx);

// QuoteIdent writes name as a backtick-quoted identifier.
std::string QuoteIdent(const std::string& name);

}  // namespace vestrion::agent::backups
