// The MariaDB manager's one connection to the local server, as root over the server's unix
// socket, on MariaDB Connector/C.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::agent::mariadb {

// A statement fails with an error that matches this when no connection to the server could
// be made (the socket is missing, the server is stopped or refuses root).
inline const base::Error ErrUnreachable = base::Sentinel("mariadb: server unreachable");

// Conn is made without connecting; the first statement connects, and a connection that
// breaks (a server restart) is made again at a later statement. It is not safe for
// concurrent use: its owner serialises the statements. A cancelled context aborts a running
// statement. Errors read "Error <number>: <server's text>".
class Conn {
 public:
  explicit Conn(std::string socket);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Exec runs one statement and discards any rows it answers.
  base::Result<void> Exec(const base::Context& ctx, std::string_view sql);
  // Strings runs a query and gives the first column of every row, in the server's order; a
  // NULL reads as "".
  base::Result<std::vector<std::string>> Strings(const base::Context& ctx, std::string_view sql);
  // Row runs a query and gives every column of its first row (none: empty); a NULL reads as "".
  base::Result<std::vector<std::string>> Row(const base::Context& ctx, std::string_view sql);
  // StringsWith runs a query prepared with one text parameter, as Strings does.
  base::Result<std::vector<std::string>> StringsWith(const base::Context& ctx, std::string_view sql,
                                                     std::string_view param);
  // Literal quotes text as an SQL string literal by the connection's own rules, which follow
  // the session's SQL mode (under NO_BACKSLASH_ESCAPES a quote is doubled, a backslash kept).
  // It connects when there is no connection yet.
  base::Result<std::string> Literal(const base::Context& ctx, std::string_view text);

 private:
  struct Handle;
  base::Result<Handle*> Connect(const base::Context& ctx);
  // Failed turns the handle's last error into the result's error and drops a connection that
  // can no longer be used.
  base::Error Failed(const base::Context& ctx);
  base::Result<std::vector<std::vector<std::string>>> Rows(const base::Context& ctx, std::string_view sql,
                                                           size_t max_rows);

  const std::string socket_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace vestrion::agent::mariadb
