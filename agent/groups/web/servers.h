// The web group as the agent's main routine builds it: the real nginx, Apache, PHP-FPM and
// extension managers behind the group's handlers.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "agent/groups/group.h"
#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/phpext/phpext.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/redis/redis.h"
#include "agent/groups/web/web.h"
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
  // own_writes, when set, hears of the files written into homes from templates.
  Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths = {},
        ownwrites::Registry* own_writes = nullptr);

  void Register(Dispatcher& dispatcher) override { handlers_.Register(dispatcher); }
  // Start runs Prepare, which writes the missing default site pages, moves the account pools
  // that the shared PHP-FPM masters still run onto masters of their own, turns Apache's own
  // pages off, and brings vhosts and pools of an earlier form to the current one. Then it
  // stops the accounts' idle PHP-FPM masters in the background, until the stack goes.
  void Start(const base::Context& ctx) override {
    Prepare();
    phpfpm_.MoveSharedPools(ctx);
    handlers_.TurnOffServerPages(ctx);
    handlers_.UpgradeEarlierForms(ctx);
    StartIdleStops();
  }
  void Prepare() { handlers_.EnsureDefaultSitePages(); }
  Handlers& handlers() { return handlers_; }
  // Phpfpm is the one writer of pool files, which the php.ini overrides share.
  phpfpm::Manager& Phpfpm() { return phpfpm_; }

 private:
  nginx::Manager nginx_;
  apache::Manager apache_;
  systemd::Manager systemd_;
  phpfpm::Manager phpfpm_;
  phpext::Manager phpext_;
  redis::Manager redis_;
  Handlers handlers_;  // it holds references to the managers above

  void StartIdleStops();
  std::jthread idle_stops_;  // last: stopped and joined before the managers go
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<Stack> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::web
