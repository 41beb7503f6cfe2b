/*
 * Wires the web group's managers together and runs the server that answers PHP-FPM workers asking
 * to be placed. ServingHost completes the paths, and NewGroup picks a placer to suit the host and
 * passes both to the Stack constructor. The PHP-FPM manager gets callbacks into the stack to start
 * placement and stop workers, while the placement server asks that manager whether a pool exists.
 * placement_mu_ guards the server pointer and the stopping flag, so a start either finishes before
 * the destructor stops it or is refused.
 */
#include "agent/groups/web/servers.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::web {

HostPaths ServingHost(HostPaths paths) {
  // Nginx comes first because the probe directory below is built from the AcmeRoot this call
  // returns.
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
  paths.Phpfpm.Place.Library =
      deps.FPMPlaceLibrary.empty() ? base::BesideSelf("vestrion-fpm-place.so") : deps.FPMPlaceLibrary;
  // With ec given, a failed check returns false instead of throwing, so it counts as no systemd.
  std::error_code ec;
  std::unique_ptr<fpmplace::Placer> placer;
  if (std::filesystem::is_directory("/run/systemd/system", ec)) {
    placer = std::make_unique<fpmplace::SystemdPlacer>(deps.Runner, deps.Systemd);
  } else {
    // Without systemd the development stand-in's cgroup tree, if it has one.
    const char* root =
        std::getenv("VESTRION_DEV_CGROUP_ROOT");  // NOLINT(concurrency-mt-unsafe): read at start
    placer = std::make_unique<fpmplace::CgroupPlacer>(root != nullptr ? root : "");
  }
  return std::make_unique<Stack>(deps.Runner, deps.Systemd.SystemctlLock(), deps.Logger, std::move(paths),
                                 deps.OwnWrites, std::move(placer));
}

// Members initialise in the header's order: placer_ is set before WorkersOf() tests it, and
// logger_ copies the logger before handlers_ moves it away.
Stack::Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths,
             ownwrites::Registry* own_writes, std::unique_ptr<fpmplace::Placer> placer)
    : logger_(logger),
      nginx_(runner, std::move(paths.Nginx)),
      apache_(runner, std::move(paths.Apache)),
      systemd_(runner, systemctl_lock),
      placer_(std::move(placer)),
      phpfpm_(runner, systemd_, std::move(paths.Phpfpm), WorkersOf()),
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

Stack::~Stack() {
  std::lock_guard lock(placement_mu_);
  stopping_ = true;
  if (placement_) placement_->Stop();
}

phpfpm::Workers Stack::WorkersOf() {
  if (!placer_) return {};
  return {.Ready = [this] { return StartPlacement(); },
          .Stop = [this](const base::Context& ctx, uint32_t uid,
                         std::string_view version) { return placer_->Stop(ctx, uid, version); }};
}

base::Result<void> Stack::StartPlacement() {
  std::lock_guard lock(placement_mu_);
  if (stopping_) return base::New("the web group is stopping");
  // Repeated calls are harmless: once a server is held, or without a placer, this succeeds at
  // once.
  if (!placer_ || placement_) return {};
  const phpfpm::Options& fpm = phpfpm_.Settings();
  fpmplace::Server::Options opts{.SocketPath = fpm.Place.Socket,
                                 .Logger = logger_.With({{"svc", "fpm-place"}})};
  // Maps each master's program path to its version: a ProgramDir of /usr/sbin gives
  // /usr/sbin/php-fpm8.2 for 8.2.
  for (std::string_view v : phpfpm::SupportedVersions())
    opts.Masters.emplace(base::Format("%s/php-fpm%s", fpm.ProgramDir, v), std::string(v));
  if (auto made = base::MkdirAll(std::filesystem::path(fpm.Place.Socket).parent_path().string(), 0755); !made)
    return made.error();
  auto server = std::make_unique<fpmplace::Server>(
      std::move(opts), *placer_,
      [this](uint32_t uid, std::string_view version) { return phpfpm_.HasPool(uid, version); });
  if (auto r = server->Start(); !r) {
    // Another agent's server answers: the workers are placed all the same.
    if (r.error().Is(fpmplace::ErrTaken)) return {};
    return r;
  }
  // Kept only after a successful start, so after a failure or a taken socket the next call tries
  // again.
  placement_ = std::move(server);
  return {};
}

}  // namespace vestrion::agent::web
