// The watcher's MariaDB client on MariaDB Connector/C.
#pragma once

#include <memory>
#include <string_view>

#include "panel/internal/services/dbwatcher/dsn.h"
#include "panel/internal/services/dbwatcher/watcher.h"

namespace vestrion::dbwatcher {

// MariaDBServer holds one connection, made on first use and made again after the server
// dropped it. The process list is read whole before anything else runs on it, so a kill
// needs no second connection. A cancelled context aborts a running statement.
class MariaDBServer final : public Server {
 public:
  // Open checks the DSN; it does not connect yet.
  static base::Result<std::unique_ptr<MariaDBServer>> Open(std::string_view dsn);

  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;
  ~MariaDBServer() override;

  // Ping connects where needed and checks that the server answers.
  base::Result<void> Ping(const base::Context& ctx);
  base::Result<std::vector<base::Result<Process>>> ListProcesses(const base::Context& ctx) override;
  base::Result<void> KillQuery(const base::Context& ctx, int64_t id) override;

 private:
  struct Conn;
  explicit MariaDBServer(DSN dsn);
  base::Result<Conn*> Connect(const base::Context& ctx);
  // Exec runs one statement; its result, if any, is left for the caller to read.
  base::Result<Conn*> Exec(const base::Context& ctx, std::string_view sql);

  const DSN dsn_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace vestrion::dbwatcher
