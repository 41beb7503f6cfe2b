// The slow-query watcher: every poll it reads MariaDB's process list and kills each
// statement that has run longer than the limit of the MariaDB user who sent it. Limits
// come from the store per hosting account and are cached by user name, reloaded on a
// timer of their own.
//
//   dbwatcher::Watcher watcher(databases, {.DSN = dsn}, log);
//   base::Error err = watcher.Run(ctx);  // until ctx ends; its error then
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "panel/internal/store/databases.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::dbwatcher {

// Process is one row of the server's process list.
struct Process {
  int64_t ID = 0;
  std::string User;
  std::string Host;
  std::string DB;
  std::string Command;
  int64_t Time = 0;  // seconds the current statement has run
  std::string State;
  std::string Info;  // the statement, at most its first 200 characters

  friend bool operator==(const Process&, const Process&) = default;
};

// Server is the watcher's view of the MariaDB server.
class Server {
 public:
  virtual ~Server() = default;
  // ListProcesses gives the busy connections whose statement has run a second or more;
  // a row that could not be read stands as its error.
  virtual base::Result<std::vector<base::Result<Process>>> ListProcesses(const base::Context& ctx) = 0;
  // KillQuery ends the connection's running statement; the connection stays.
  virtual base::Result<void> KillQuery(const base::Context& ctx, int64_t id) = 0;
};

struct Config {
  std::string DSN;
  base::Duration PollInterval = std::chrono::seconds(2);
  base::Duration CacheRefresh = std::chrono::seconds(30);
};

class Watcher {
 public:
  // Threshold is how long a user's statements may run, and the account they belong to
  // (0 when none is known).
  struct Threshold {
    int64_t AccountID = 0;
    int64_t Seconds = store::kDefaultMaxQuerySeconds;

    friend bool operator==(const Threshold&, const Threshold&) = default;
  };

  Watcher(store::DatabaseRepo& databases, Config config, base::Logger log);

  // Run connects to the server named by the DSN and watches until ctx ends. It fails at
  // once when it cannot start; otherwise it returns ctx's error.
  base::Error Run(const base::Context& ctx);
  // Watch is Run's loop on a server already reached: polls and cache reloads on their
  // timers until ctx ends, then ctx's error.
  base::Error Watch(const base::Context& ctx, Server& server);

  // The loop's two steps. A failure is logged and leaves the loop running.
  void RefreshCache(const base::Context& ctx);
  void PollAndKill(const base::Context& ctx, Server& server);

  // ThresholdForUser is the cached limit of a user; a user without an entry (unknown to
  // the panel, inactive, or of an account that switched the watcher off) gets the default.
  Threshold ThresholdForUser(std::string_view user) const;

 private:
  void KillIfSlow(const base::Context& ctx, Server& server, const Process& p);

  store::DatabaseRepo& databases_;
  const Config config_;
  const base::Logger log_;
  // Touched only by the task that runs the watcher.
  std::unordered_map<std::string, Threshold> cache_;
};

}  // namespace vestrion::dbwatcher
