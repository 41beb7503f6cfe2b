/*
 * Runs a Watcher on a thread of its own, at most one at a time, and lets Start replace one that
 * has ended.
 */
#include "panel/internal/services/dbwatcher/launcher.h"

#include <utility>

namespace vestrion::dbwatcher {

Launcher::Launcher(base::Context ctx, store::DatabaseRepo& databases, Config config, base::Logger log)
    : ctx_(std::move(ctx)), databases_(databases), config_(std::move(config)), log_(std::move(log)) {}

Launcher::~Launcher() {
  if (thread_.joinable()) thread_.join();
}

bool Launcher::Start(const std::string& dsn) {
  if (dsn.empty()) return Running();
  const std::lock_guard lock(start_mu_);
  if (running_.load()) return true;
  // The watcher before has ended (its thread only clears the flag): join it before its
  // watcher goes.
  if (thread_.joinable()) thread_.join();
  Config config = config_;
  config.DSN = dsn;
  watcher_ = std::make_unique<Watcher>(databases_, std::move(config), log_);
  // The flag goes up before the thread exists. Set afterwards, it could overwrite the clearing
  // done by a watcher that failed at once, and Running would stay true with nothing running.
  running_.store(true);
  thread_ = std::thread([this, watcher = watcher_.get()] {
    const base::Error err = watcher->Run(ctx_);
    if (err && !err.Is(base::ErrCanceled)) log_.Warn("dbwatcher exited", {{"err", err}});
    running_.store(false);
  });
  log_.Info("dbwatcher started");
  return true;
}

}  // namespace vestrion::dbwatcher
