// The slow-query watcher's thread: started once the panel has the watcher's DSN, at its start
// when MariaDB was installed before, or when an install through the panel hands it the DSN.
//
//   dbwatcher::Launcher launcher(ctx, repos.Databases, {}, log);
//   launcher.Start(dsn);  // a second call finds it running and starts nothing
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "panel/internal/services/dbwatcher/watcher.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"

namespace vestrion::dbwatcher {

class Launcher {
 public:
  // The watcher runs under ctx, with config's intervals and the DSN given to Start; ctx must
  // end before the launcher goes, which joins its thread.
  Launcher(base::Context ctx, store::DatabaseRepo& databases, Config config, base::Logger log);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Start starts the watcher on dsn unless one runs already, and answers whether one runs. A
  // watcher that could not reach its server has ended, so a later Start tries again.
  bool Start(const std::string& dsn);
  bool Running() const { return running_.load(); }

 private:
  const base::Context ctx_;
  store::DatabaseRepo& databases_;
  const Config config_;
  const base::Logger log_;

  std::mutex start_mu_;  // one Start at a time: guards watcher_ and thread_
  std::unique_ptr<Watcher> watcher_;
  std::thread thread_;  // joined before watcher_ goes
  // Set by Start, cleared by the thread when the watcher ends; read without start_mu_, which
  // the ending thread never takes.
  std::atomic<bool> running_ = false;
};

}  // namespace vestrion::dbwatcher
