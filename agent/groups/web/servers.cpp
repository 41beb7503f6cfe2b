#include "agent/groups/web/servers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>

namespace vestrion::agent::web {

HostPaths ServingHost(HostPaths paths) {
  paths.Nginx = nginx::HostServer(std::move(paths.Nginx));
  paths.Apache = apache::HostServer(std::move(paths.Apache));
  // Apache serves nginx's challenge directory below its probe path, so that one planted file
  // shows both servers answering from the site's own vhosts.
  paths.Apache.ProbeDir = nginx::ChallengeDir(paths.Nginx.AcmeRoot);
  paths.Phpfpm.SocketWait = std::chrono::seconds(5);
  return paths;
}

std::unique_ptr<Stack> NewGroup(const NodeDeps& deps) {
  HostPaths paths = ServingHost({});
  paths.Phpfpm.IdleStop = deps.PHPIdleStop;
  return std::make_unique<Stack>(deps.Runner, deps.Systemd.SystemctlLock(), deps.Logger, std::move(paths),
                                 deps.OwnWrites);
}

Stack::Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths,
             ownwrites::Registry* own_writes)
    : nginx_(runner, std::move(paths.Nginx)),
      apache_(runner, std::move(paths.Apache)),
      systemd_(runner, systemctl_lock),
      phpfpm_(runner, systemd_, std::move(paths.Phpfpm)),
      phpext_(runner),
      redis_(runner, systemd_, std::move(paths.Redis)),
      handlers_(Deps{.Logger = std::move(logger),
                     .Nginx = nginx_,
                     .Apache = apache_,
                     .Phpfpm = phpfpm_,
                     .Phpext = phpext_,
                     .Redis = redis_,
                     .Locations = std::move(paths.Web),
                     .OwnWrites = own_writes}) {}

}  // namespace vestrion::agent::web

namespace vestrion::agent::web {

void Stack::StartIdleStops() {
  const std::chrono::seconds idle = phpfpm_.Settings().IdleStop;
  if (idle.count() <= 0 || idle_stops_.joinable()) return;
  // A master is stopped between one and one and a tenth of the idle time after its last worker.
  const auto every =
      std::clamp<std::chrono::seconds>(idle / 10, std::chrono::seconds(1), std::chrono::minutes(1));
  idle_stops_ = std::jthread([this, every](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (true) {
      (void)wake.wait_for(lock, stop, every, [] { return false; });
      if (stop.stop_requested()) return;
      phpfpm_.StopIdleMasters(base::Context::Background(), std::chrono::steady_clock::now());
    }
  });
}

}  // namespace vestrion::agent::web
