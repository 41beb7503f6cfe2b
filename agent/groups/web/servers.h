// The web group as the agent's main routine builds it: the real nginx, Apache, PHP-FPM and
// extension managers behind the group's handlers.
#pragma once

#include <memory>
#include <mutex>

#include "agent/groups/group.h"
#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/phpext/phpext.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/redis/redis.h"
#include "agent/groups/web/web.h"
#include "agent/host/fpmplace/fpmplace.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::web {

// Where the web stack keeps its files; tests point these at a temporary root.
struct HostPaths {
  nginx::Config Nginx;
  apache::Config Apache;
  phpfpm::Options Phpfpm;
  redis::Options Redis;
  Paths Web;
};

// ServingHost gives paths with the host's running nginx and Apache reached directly: their
// pid files signalled, the changed vhosts checked on their own, the sites awaited on port 80.
// Without it the managers go through the servers' own commands and await no site.
HostPaths ServingHost(HostPaths paths);

// Stack owns the managers of the web group and its handlers.
class Stack final : public HandlerGroup {
 public:
  // runner runs the managers' programs (with LC_ALL=C in production); the PHP-FPM and Redis
  // managers get a systemd manager of their own that shares systemctl_lock, the process-wide lock.
  // own_writes, when set, hears of the files written into homes from templates. placer puts the
  // PHP-FPM workers in their accounts' slices and ends them; none: no worker is placed, and a
  // pool's going ends no more than its workers.
  Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths = {},
        ownwrites::Registry* own_writes = nullptr, std::unique_ptr<fpmplace::Placer> placer = nullptr);

  ~Stack() override;

  void Register(Dispatcher& dispatcher) override { handlers_.Register(dispatcher); }
  // Start runs Prepare, which writes the missing default site pages, starts placing PHP-FPM
  // workers, moves the account pools that the distribution's PHP-FPM masters and the accounts'
  // own masters of an earlier agent still run onto the accounts' masters, turns Apache's own
  // pages off, brings vhosts and pools of an earlier form to the current one, and starts the
  // accounts' masters that do not run.
  void Start(const base::Context& ctx) override {
    Prepare();
    if (auto r = StartPlacement(); !r)
      logger_.Error("php-fpm worker placement not started", {{"err", r.error()}});
    phpfpm_.MoveSharedPools(ctx);
    phpfpm_.RetireAccountMasters(ctx);
    handlers_.TurnOffServerPages(ctx);
    handlers_.UpgradeEarlierForms(ctx);
    phpfpm_.EnsureMasters(ctx);
  }
  // StartPlacement answers the PHP-FPM workers that ask to be placed, when the stack has a
  // placer; the PHP-FPM manager calls it before it starts or reloads a master.
  base::Result<void> StartPlacement();
  void Prepare() { handlers_.EnsureDefaultSitePages(); }
  Handlers& handlers() { return handlers_; }
  // Phpfpm is the one writer of pool files, which the php.ini overrides share.
  phpfpm::Manager& Phpfpm() { return phpfpm_; }

 private:
  base::Logger logger_;
  nginx::Manager nginx_;
  apache::Manager apache_;
  systemd::Manager systemd_;
  std::unique_ptr<fpmplace::Placer> placer_;  // before the PHP-FPM manager, which ends workers through it
  // The placement asks the PHP-FPM manager, which starts it: it is stopped first thing in the
  // destructor, and outlives the manager, whose batches may still ask for it then.
  std::mutex placement_mu_;
  bool stopping_ = false;
  std::unique_ptr<fpmplace::Server> placement_;
  phpfpm::Manager phpfpm_;
  phpext::Manager phpext_;
  redis::Manager redis_;
  Handlers handlers_;  // it holds references to the managers above
  phpfpm::Workers WorkersOf();
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<Stack> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::web
