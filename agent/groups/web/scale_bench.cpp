// A host grown to many domains, on real nginx, Apache and PHP-FPM in the web test sandbox (as
// root). At each size N it prints the time of one more domain's create_domain_config (what the
// agent does for a domain job), the time until that site answers through nginx and Apache,
// beside them the servers' own whole test and signalled reload timed alone, and nginx's memory
// (all its processes, RSS and PSS). The growing itself goes through the web group as concurrent
// callers would.
//
//   sudo build/bench/vestrion_agent_scale_bench [N ...]     (default 10 100 500 1000)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/web/servers.h"
#include "agent/host/conffile/signal.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct World {
  std::unique_ptr<webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<webtest::Service>> Services;
  std::unique_ptr<webtest::Account> Account;
  base::ExecRunner Runner{{"LC_ALL=C"}};
  std::mutex SystemctlLock;
  std::unique_ptr<Stack> WebGroup;
};

std::string DomainName(int i) {
  return base::Format("d%d.scale.example", i);
}

std::string DocRoot(const World& w, int i) {
  return w.Account->Home() + "/web/" + DomainName(i) + "/public_html";
}

// PlantIndex gives the domain a page that names it, so its own vhost's answer can be told
// from another vhost's.
bool PlantIndex(const World& w, int i) {
  const std::string root = DocRoot(w, i);
  std::error_code ec;
  fs::create_directories(root, ec);
  const std::string index = root + "/index.html";
  if (!base::WriteFileAtomic(index, "site " + DomainName(i) + "\n")) return false;
  const uid_t uid = w.Account->uid();
  for (fs::path p = index; p.string().starts_with(w.Account->Home() + "/web"); p = p.parent_path()) {
    if (::chown(p.c_str(), uid, uid) != 0) return false;
  }
  return true;
}

rpc::CreateDomainConfigReq CreateReq(const World& w, int i) {
  return {.Domain = DomainName(i),
          .UID = w.Account->uid(),
          .Username = w.Account->name(),
          .DocumentRoot = DocRoot(w, i),
          .PHPVersion = "8.2"};
}

// Grow adds domains [from, to) with a few concurrent callers, as the panel's job workers
// and a bulk import would.
bool Grow(World& w, int from, int to) {
  std::atomic<int> next = from;
  std::atomic<bool> ok = true;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 8; ++c) {
      callers.emplace_back([&] {
        const base::Context ctx;
        for (int i = next++; i < to && ok; i = next++) {
          if (!PlantIndex(w, i)) ok = false;
          if (auto r = w.WebGroup->handlers().CreateDomainConfig(ctx, CreateReq(w, i)); !r) {
            std::cerr << DomainName(i) << ": " << r.error().Message() << "\n";
            ok = false;
          }
        }
      });
    }
  }
  return ok;
}

double TimeCommand(base::Runner& runner, std::vector<std::string> argv) {
  const auto start = Clock::now();
  auto r = runner.Run(base::Context(), {.Argv = std::move(argv)});
  if (!r || !r->Success()) std::cerr << "command failed: " << (r ? r->Combined : r.error().Message()) << "\n";
  return MsSince(start);
}

// Settle lets the servers finish what a reload set off (Apache starts its spare children after
// a graceful, old nginx workers leave) so that each figure is the step's own, not its
// predecessor's aftermath.
void Settle() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

// TimeReload signals the server's main process and times it until its new children are there.
double TimeReload(std::string_view service, const std::string& pid_file, int signal) {
  const auto start = Clock::now();
  if (auto r = conffile::SignalReload({.Service = service, .PidFile = pid_file, .Signal = signal}); !r)
    std::cerr << r.error().Message() << "\n";
  return MsSince(start);
}

// NginxMemory sums RSS and PSS (KiB) over the processes named nginx.
std::pair<int64_t, int64_t> NginxMemory() {
  int64_t rss = 0;
  int64_t pss = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "nginx") continue;
    // "Rss:   1234 kB" lines after a head line of the address range.
    std::ifstream smaps(e.path() / "smaps_rollup");
    for (std::string line; std::getline(smaps, line);) {
      std::istringstream fields(line);
      std::string key;
      int64_t kib = 0;
      if (!(fields >> key >> kib)) continue;
      if (key == "Rss:") rss += kib;
      if (key == "Pss:") pss += kib;
    }
  }
  return {rss, pss};
}

// MeasureParts times a new domain's front and backend vhosts changed through managers of
// their own: each alone, then both side by side, as a domain job changes them.
void MeasureParts(World& w, int n) {
  nginx::Manager front(w.Runner, nginx::HostServer({.AcmeRoot = w.Sandbox->Scratch("acme")}));
  apache::Manager backend(w.Runner, apache::HostServer({}));
  const auto vhosts = [&](const std::string& name) {
    return std::pair{nginx::VhostSpec{.Domain = name, .UID = w.Account->uid()},
                     apache::Vhost{.Domain = name,
                                   .UID = w.Account->uid(),
                                   .Username = w.Account->name(),
                                   .DocumentRoot = DocRoot(w, 0),
                                   .PoolSocket = "/run/php/php8.2-fpm.sock"}};
  };
  const auto timed = [](const std::function<base::Result<void>()>& change) {
    const auto start = Clock::now();
    if (auto r = change(); !r) std::cerr << r.error().Message() << "\n";
    return MsSince(start);
  };
  const auto [front_a, back_a] = vhosts(base::Format("parts-a%d.scale.example", n));
  const auto [front_b, back_b] = vhosts(base::Format("parts-b%d.scale.example", n));
  Settle();
  const double backend_alone = timed([&] { return backend.Apply(base::Context(), back_a); });
  Settle();
  const double front_alone = timed([&] { return front.Apply(base::Context(), front_a); });
  Settle();
  const double both = timed([&] {
    base::Result<void> fronted;
    {
      std::jthread other([&] { fronted = front.Apply(base::Context(), front_b); });
      if (auto r = backend.Apply(base::Context(), back_b); !r) return r;
    }
    return fronted;
  });
  // The front change's own steps: the check of its vhost alone, and the signalled reload.
  const std::vector<std::string> checked = {front.VhostPath(front_a.Domain)};
  Settle();
  const double front_check = timed([&] { return front.CheckVhosts(base::Context(), checked); });
  Settle();
  const double front_reload = timed([&] { return front.Reload(base::Context()); });
  std::cout << base::Format(
                   "N=%d  parts: backend change alone %.0f ms, front change alone %.0f ms (its check "
                   "%.0f, reload %.0f), both side by side %.0f ms",
                   n, backend_alone, front_alone, front_check, front_reload, both)
            << std::endl;
}

// Measure adds domain n-1 alone and prints the figures of a host with n domains.
bool Measure(World& w, int n) {
  const int i = n - 1;
  if (!PlantIndex(w, i)) return false;
  const std::string want = "site " + DomainName(i);
  Settle();
  const auto start = Clock::now();
  if (auto r = w.WebGroup->handlers().CreateDomainConfig(base::Context(), CreateReq(w, i)); !r) {
    std::cerr << r.error().Message() << "\n";
    return false;
  }
  const double job = MsSince(start);
  double answer = -1;
  while (MsSince(start) < 30000) {
    auto got = webtest::HttpGet(80, DomainName(i), "/");
    if (got && got->find(want) != std::string::npos) {
      answer = MsSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The servers alone, as the agent drives them: one whole test and one signalled reload each
  // (the reload ends when the new workers or children are there).
  base::ExecRunner runner({"LC_ALL=C"});
  Settle();
  const double nginx_test = TimeCommand(runner, {"nginx", "-t", "-q"});
  const double nginx_reload = TimeReload("nginx", std::string(nginx::kPidFile), SIGHUP);
  Settle();
  const double apache_test = TimeCommand(runner, {"apachectl", "configtest"});
  const double apache_reload = TimeReload("apache", std::string(apache::kPidFile), SIGUSR1);
  // The workers of the configurations before the reloads leave once idle.
  Settle();
  const auto [rss, pss] = NginxMemory();
  const double nginx_alone = nginx_test + nginx_reload;
  const double apache_alone = apache_test + apache_reload;
  std::cout
      << base::Format(
             "N=%d  domain job %.0f ms  site answers %.0f ms  servers alone: nginx %.0f ms (-t %.0f, HUP "
             "reload %.0f), apache %.0f ms (configtest %.0f, graceful %.0f); job / slower server %.2f, "
             "job / both %.2f  nginx memory RSS %d MiB, PSS %d MiB",
             n, job, answer, nginx_alone, nginx_test, nginx_reload, apache_alone, apache_test, apache_reload,
             job / std::max(nginx_alone, apache_alone), job / (nginx_alone + apache_alone), rss / 1024,
             pss / 1024)
      << std::endl;
  MeasureParts(w, n);
  return answer >= 0;
}

std::string Setup(World& w) {
  if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "useradd", "groupadd"});
      !why.empty()) {
    return why;
  }
  auto box = webtest::Sandbox::Enter();
  if (!box) return box.error().Message();
  w.Sandbox = std::move(*box);
  if (auto failed = webtest::StartWebStack(w.Services, "8.2"); !failed.empty()) return failed;
  auto account = webtest::Account::Make(*w.Sandbox);
  if (!account) return account.error().Message();
  w.Account = std::move(*account);
  const std::string acme = w.Sandbox->Scratch("acme");
  if (auto made = base::MkdirAll(acme, 0755); !made) return made.error().Message();
  w.WebGroup = std::make_unique<Stack>(w.Runner, w.SystemctlLock, base::Logger::Discard(),
                                       ServingHost(HostPaths{.Nginx = {.AcmeRoot = acme}}));
  return {};
}

}  // namespace
}  // namespace vestrion::agent::web

int main(int argc, char** argv) {
  using vestrion::agent::web::World;
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));  // NOLINT(cert-err34-c)
  if (sizes.empty()) sizes = {10, 100, 500, 1000};
  auto world = std::make_unique<World>();
  if (std::string failed = vestrion::agent::web::Setup(*world); !failed.empty()) {
    std::cerr << "vestrion_agent_scale_bench: " << failed << "\n";
    return 1;
  }
  int have = 0;
  for (int n : sizes) {
    if (n <= have) continue;
    const auto start = std::chrono::steady_clock::now();
    if (!vestrion::agent::web::Grow(*world, have, n - 1)) return 1;
    std::cout
        << "grown to " << n - 1 << " domains in "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
        << " s" << std::endl;
    if (!vestrion::agent::web::Measure(*world, n)) return 1;
    have = n;
  }
  return 0;
}
