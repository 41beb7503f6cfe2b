// The MariaDB client programs of the archive work: mysqldump into a gzip file, and mysql fed
// a dump. Both stream through pipes, so a dump of any size passes with bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::backups {

// MariaDBClient is how the client programs reach the server.
struct MariaDBClient {
  std::string Socket = "/var/run/mysqld/mysqld.sock";
  std::string User = "root";
  std::string Password;  // handed over in an option file, never on a command line
  std::string Bin;       // directory of mysql and mysqldump; empty: PATH
};

// DumpMariaDB dumps database name, gzip-compressed, into a fresh temporary file (already
// unlinked) and answers its descriptor, rewound.
base::Result<base::UniqueFd> DumpMariaDB(const MariaDBClient& c, const std::string& name);

// Statement runs one SQL statement as the client's user.
base::Result<void> MariaDBStatement(const MariaDBClient& c, const std::string& sql);

// ImportMariaDB feeds the dump at path (gzip or plain SQL) to database name. The import runs
// as a MariaDB account made for it that holds the rights on that one database only, through
// the client's sandbox mode, so a dump can neither reach another database nor run a shell.
// The triggers, views, routines and events it makes then belong to owner@localhost, the
// account's own database user (see definers.h).
base::Result<void> ImportMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                                 const std::string& owner);

// RunClient runs the client program (mysql or mysqldump, as the client's user: its
// connection settings are the caller's to put in args) with stdin_fd and stdout_fd as its
// standard input and output (-1: /dev/null), killed when ctx ends; a failure carries the end
// of its error output.
base::Result<void> RunClient(const base::Context& ctx, const MariaDBClient& c, const char* program,
                             const std::vector<std::string>& args, int stdin_fd, int stdout_fd);
// ClientOutput runs the program as RunClient does and answers its standard output.
base::Result<std::string> ClientOutput(const base::Context& ctx, const MariaDBClient& c, const char* program,
                                       const std::vector<std::string>& args);

// QuoteIdent writes name as a backtick-quoted identifier.
std::string QuoteIdent(const std::string& name);

}  // namespace vestrion::agent::backups
