// PHP-FPM's memory at N accounts, each with one PHP domain, on real nginx, Apache and PHP-FPM in
// the web test sandbox (as root): the accounts' master, whose workers are placed in their
// accounts' slices (a scratch cgroup, when the host has a writable cgroup v2 hierarchy), beside
// one plain master holding the same pools with the host's own, idle and with 5% of the accounts
// busy (one request in flight each). Memory is the PSS summed over every PHP-FPM process
// (smaps_rollup). Each busy account's first request goes to its site through nginx while the
// account has no worker, and is timed beside the next one, served by the worker it started.
//
//   sudo build/bench/vestrion_agent_php_bench [N ...]     (default 10 100 1000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/web/servers.h"
#include "agent/testing/cgrouptest/cgrouptest.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/testutil/tempdir.h"

extern char** environ;

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kVersion = "8.2";
// How long a busy account's request runs: long enough for every busy worker to be counted.
constexpr int kBusyMicros = 4'000'000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double LoadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

struct Site {
  std::unique_ptr<webtest::Account> Account;
  std::string Domain;
  std::string Root() const { return Account->Home() + "/web/" + Domain; }
};

struct World {
  std::unique_ptr<webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<webtest::Service>> Servers;  // nginx, Apache
  std::unique_ptr<webtest::Service> HostFpm;               // the host's own pools (pool.d)
  std::vector<Site> Sites;
  base::ExecRunner Runner{{"LC_ALL=C"}};
  std::mutex SystemctlLock;
  std::unique_ptr<Stack> WebGroup;
  // Where the workers are placed, if anywhere; it goes once the sandbox's processes are gone.
  std::unique_ptr<cgrouptest::Scratch> Cgroup;
  ~World() {
    WebGroup.reset();
    Servers.clear();
    HostFpm.reset();
    Sandbox.reset();
    Cgroup.reset();
  }
};

// Plant writes a file of the site's account below its document root, with the directories up
// to it.
bool Plant(const Site& s, const std::string& name, const std::string& text) {
  const uid_t uid = s.Account->uid();
  std::string dir = s.Account->Home();
  for (const std::string part : {"web", s.Domain.c_str()}) {
    dir += "/" + part;
    if ((::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || ::chown(dir.c_str(), uid, uid) != 0)
      return false;
  }
  const std::string path = s.Root() + "/" + name;
  return base::WriteFileAtomic(path, text) && ::chown(path.c_str(), uid, uid) == 0;
}

bool PlantPages(const Site& s) {
  return Plant(s, "index.php", "<?php echo 'served as ', posix_getuid(), \"\\n\";\n") &&
         Plant(s, "busy.php", base::Format("<?php usleep(%d); echo \"done\\n\";\n", kBusyMicros));
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// CopyPool gives s the pool file that a domain job gave model, for s's account: the same file
// the agent would write, without a whole domain job per account.
bool CopyPool(World& w, const Site& model, const Site& s) {
  const phpfpm::Manager& fpm = w.WebGroup->Phpfpm();
  const uint32_t from = model.Account->uid();
  const uint32_t to = s.Account->uid();
  const auto copy = [&](const std::string& src, const std::string& dst) {
    auto text = base::ReadFile(src);
    if (!text) return false;
    std::string out = ReplaceAll(*text, model.Account->name(), s.Account->name());
    out = ReplaceAll(out, std::to_string(from), std::to_string(to));
    return base::MkdirAll(fs::path(dst).parent_path().string(), 0755) && base::WriteFileAtomic(dst, out);
  };
  return copy(fpm.PoolPath(from, kVersion), fpm.PoolPath(to, kVersion));
}

// Grow adds sites until there are n: their accounts one after another (the user database takes
// one change at a time). The last kDomains get their domain through the agent's domain job,
// the others the same pool and socket, which are all PHP-FPM holds of them (the web servers'
// side of many domains is bench-scale's).
constexpr size_t kDomains = 5;
bool Grow(World& w, size_t n) {
  const size_t from = w.Sites.size();
  auto start = Clock::now();
  for (size_t i = from; i < n; ++i) {
    auto account = webtest::Account::Make(*w.Sandbox);
    if (!account) {
      std::cerr << account.error().Message() << "\n";
      return false;
    }
    w.Sites.push_back({.Account = std::move(*account), .Domain = base::Format("p%d.php.example", i)});
  }
  std::cout << base::Format("%d accounts made in %.0f s", n - from, MsSince(start) / 1000) << std::endl;
  start = Clock::now();
  const size_t with_domain = std::max(from, n - std::min(n, kDomains));
  for (size_t i = with_domain; i < n; ++i) {
    const Site& s = w.Sites[i];
    auto made = w.WebGroup->handlers().CreateDomainConfig(base::Context(), {.Domain = s.Domain,
                                                                            .UID = s.Account->uid(),
                                                                            .Username = s.Account->name(),
                                                                            .DocumentRoot = s.Root(),
                                                                            .PHPVersion = kVersion,
                                                                            .WAFDisabled = true});
    if (!made) {
      std::cerr << s.Domain << ": " << made.error().Message() << "\n";
      return false;
    }
    if (!PlantPages(s)) return false;
  }
  for (size_t i = from; i < with_domain; ++i) {
    if (!CopyPool(w, w.Sites[with_domain], w.Sites[i]) || !PlantPages(w.Sites[i])) return false;
  }
  // The copied pools are read by the master's reload, as a domain job's batch has it.
  auto r = w.Runner.Run(base::Context(), {.Argv = {"systemctl", "reload", phpfpm::MasterUnitName(kVersion)}});
  if (!r || !r->Success()) {
    std::cerr << "systemctl reload: " << (r ? r->Combined : r.error().Message()) << "\n";
    return false;
  }
  for (size_t i = from; i < with_domain; ++i) {
    if (auto up = w.WebGroup->Phpfpm().AwaitSocket(w.Sites[i].Account->uid(), kVersion); !up) {
      std::cerr << up.error().Message() << "\n";
      return false;
    }
  }
  std::cout << base::Format("%d domains and %d pools made in %.0f s", n - with_domain, with_domain - from,
                            MsSince(start) / 1000)
            << std::endl;
  return true;
}

// Fpm is what the PHP-FPM processes hold: their count, the masters among them, PSS in KiB.
struct Fpm {
  int Processes = 0;
  int Masters = 0;
  int64_t PssKiB = 0;
};

Fpm FpmMemory() {
  Fpm out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("php-fpm")) continue;
    std::ifstream smaps(e.path() / "smaps_rollup");
    bool counted = false;
    for (std::string line; std::getline(smaps, line);) {
      std::istringstream fields(line);
      std::string key;
      int64_t kib = 0;
      if (fields >> key >> kib && key == "Pss:") {
        out.PssKiB += kib;
        counted = true;
      }
    }
    if (!counted) continue;  // ended meanwhile
    ++out.Processes;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string title;
    std::getline(cmdline, title, '\0');
    if (title.starts_with("php-fpm: master")) ++out.Masters;
  }
  return out;
}

// WorkersOf counts the processes of uid named php-fpm.
int WorkersOf(uint32_t uid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("php-fpm") && ::stat(e.path().c_str(), &st) == 0 &&
        st.st_uid == uid) {
      ++n;
    }
  }
  return n;
}

// ReadAll reads fd to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// SiteGet asks nginx on 127.0.0.1:80 for path of host and gives the whole answer; in-process, so
// that the time is the servers' and not a client program's start.
std::string SiteGet(const std::string& host, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) out = ReadAll(fd);
  }
  ::close(fd);
  return out;
}

// FastCGI gives the standard output of script run by the pool on socket (a minimal responder
// request), or empty.
std::string FastCGI(const std::string& socket_path, const std::string& script) {
  const auto record = [](uint8_t type, std::string_view content) {
    std::string r = {1,
                     static_cast<char>(type),
                     0,
                     1,
                     static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xff),
                     0,
                     0};
    return r.append(content);
  };
  std::string params;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"SCRIPT_FILENAME", script},
           {"SCRIPT_NAME", "/" + fs::path(script).filename().string()},
           {"REQUEST_METHOD", "GET"},
           {"QUERY_STRING", ""},
           {"SERVER_PROTOCOL", "HTTP/1.1"},
           {"GATEWAY_INTERFACE", "CGI/1.1"}}) {
    params += static_cast<char>(k.size());  // every name and value here is below 128 bytes
    params += static_cast<char>(v.size());
    params += k + v;
  }
  const std::string req =
      record(1, std::string_view("\0\1\0\0\0\0\0\0", 8)) + record(4, params) + record(4, "") + record(5, "");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    got = ReadAll(fd);
  }
  ::close(fd);
  std::string out;
  for (size_t at = 0; at + 8 <= got.size();) {
    const auto type = static_cast<uint8_t>(got[at + 1]);
    const size_t len = (static_cast<uint8_t>(got[at + 4]) << 8) | static_cast<uint8_t>(got[at + 5]);
    const size_t pad = static_cast<uint8_t>(got[at + 6]);
    if (type == 6) out += got.substr(at + 8, len);
    at += 8 + len + pad;
  }
  return out;
}

// Busy holds one request in flight on each pool socket of sockets until every busy account has
// a worker, measures, and waits for the requests' answers.
Fpm Busy(const std::vector<const Site*>& busy, const std::vector<std::string>& sockets) {
  std::vector<std::jthread> requests;
  std::atomic<int> answered = 0;
  for (size_t i = 0; i < busy.size(); ++i) {
    requests.emplace_back([&, i] {
      if (FastCGI(sockets[i], busy[i]->Root() + "/busy.php").find("done") != std::string::npos) ++answered;
    });
  }
  const auto deadline = Clock::now() + std::chrono::microseconds(kBusyMicros / 2);
  const auto all_working = [&] {
    return std::ranges::all_of(busy, [](const Site* s) { return WorkersOf(s->Account->uid()) > 0; });
  };
  while (!all_working() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool working = all_working();
  Fpm m = FpmMemory();
  requests.clear();
  if (!working || answered != static_cast<int>(busy.size())) {
    std::cerr << "busy: " << answered << " of " << busy.size() << " requests answered"
              << (working ? "" : ", not every busy account had a worker when measured") << "\n";
  }
  return m;
}

// StopIdle ends the busy accounts' workers, as their idle timeout would: a reload of the
// accounts' master ends every worker.
void StopIdle(World& w, const std::vector<const Site*>& busy) {
  auto r = w.Runner.Run(base::Context(), {.Argv = {"systemctl", "reload", phpfpm::MasterUnitName(kVersion)}});
  if (!r || !r->Success()) std::cerr << "reload: " << (r ? r->Combined : r.error().Message()) << "\n";
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const auto workers_left = [&] {
    return std::ranges::any_of(busy, [](const Site* s) { return WorkersOf(s->Account->uid()) > 0; });
  };
  while (workers_left() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The master reads every pool again before it answers: a site that is not measured is asked
  // until it does, so that a first request is timed on a master at rest, not on its reload.
  const Site& probe = w.Sites.front();
  const std::string want = base::Format("served as %d\n", probe.Account->uid());
  const std::string socket = w.WebGroup->Phpfpm().SocketPath(probe.Account->uid(), kVersion);
  const auto reloaded = Clock::now();
  while (FastCGI(socket, probe.Root() + "/index.php").find(want) == std::string::npos &&
         Clock::now() < reloaded + std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::cout << base::Format("  (the master answered again %.0f ms after its workers ended)\n",
                            MsSince(reloaded))
            << std::flush;
  // The probe's worker ends, as its idle time would end it.
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    const auto pid = base::ParseInt<pid_t>(e.path().filename().string());
    if (pid && ::stat(e.path().c_str(), &st) == 0 && st.st_uid == probe.Account->uid()) ::kill(*pid, SIGTERM);
  }
  while (WorkersOf(probe.Account->uid()) > 0 && Clock::now() < reloaded + std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// SharedMaster runs one master holding every site's pool, as the version's shared master would,
// each pool on a socket in dir; it ends with this object.
class SharedMaster {
 public:
  // Start runs the master with the host's pools and those of sites.
  static std::unique_ptr<SharedMaster> Start(World& w, const std::string& dir,
                                             const std::vector<const Site*>& sites) {
    const std::string conf = base::Format(
        "[global]\npid = %s/fpm.pid\nerror_log = %s/fpm.log\ndaemonize = no\n"
        "include = /etc/php/%s/fpm/pool.d/*.conf\ninclude = %s/pools/*.conf\n",
        dir, dir, kVersion, dir);
    fs::create_directories(dir + "/pools");
    auto self = std::unique_ptr<SharedMaster>(new SharedMaster());
    for (const Site* site : sites) {
      const Site& s = *site;
      const uint32_t uid = s.Account->uid();
      auto text = base::ReadFile(w.WebGroup->Phpfpm().PoolPath(uid, kVersion));
      if (!text) return nullptr;
      // The pool's section, on a socket of the shared master.
      std::string pool = text->substr(text->find(base::Format("\n[u%d]\n", uid)) + 1);
      const std::string listen = "\nlisten = " + w.WebGroup->Phpfpm().SocketPath(uid, kVersion);
      const std::string socket = base::Format("%s/u%d.sock", dir, uid);
      pool.replace(pool.find(listen), listen.size(), "\nlisten = " + socket);
      if (!base::WriteFileAtomic(base::Format("%s/pools/u%d.conf", dir, uid), pool)) return nullptr;
      self->Sockets.push_back(socket);
    }
    if (!base::WriteFileAtomic(dir + "/fpm.conf", conf)) return nullptr;
    const std::string program = base::Format("php-fpm%s", kVersion);
    const std::string config = dir + "/fpm.conf";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-F"),
                               const_cast<char*>("-y"), const_cast<char*>(config.c_str()), nullptr};
    if (::posix_spawnp(&self->pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!std::ranges::all_of(self->Sockets, [](const std::string& p) { return fs::exists(p); })) {
      if (Clock::now() > deadline || ::waitpid(self->pid_, nullptr, WNOHANG) != 0) {
        std::cerr << base::ReadFile(dir + "/fpm.log").value_or("") << "\n";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The workers of pools with warm ones start once the sockets are there.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return self;
  }
  SharedMaster(const SharedMaster&) = delete;
  SharedMaster& operator=(const SharedMaster&) = delete;
  ~SharedMaster() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::vector<std::string> Sockets;  // by site

 private:
  SharedMaster() = default;
  pid_t pid_ = -1;
};

std::string MiB(int64_t kib) {
  return base::Format("%.1f MiB", static_cast<double>(kib) / 1024);
}

std::string Line(const char* what, const Fpm& m) {
  return base::Format("%s %s in %d processes (%d masters)", what, MiB(m.PssKiB), m.Processes, m.Masters);
}

bool Measure(World& w, int n) {
  const size_t busy_count = std::max<size_t>(1, (w.Sites.size() + 19) / 20);
  if (w.Sites.size() < kDomains) return false;
  std::vector<const Site*> busy;
  for (size_t i = 0; i < busy_count; ++i) busy.push_back(&w.Sites[w.Sites.size() - 1 - i]);

  // This system's form: the accounts' master with the host's own beside it, no worker while idle.
  StopIdle(w, busy);
  const Fpm own_idle = FpmMemory();
  // Each busy account's first request comes while it has no worker: through its site for those
  // with a domain, straight to its socket for the others.
  std::vector<double> first;
  std::vector<double> next;
  std::vector<double> first_socket;
  for (const Site* s : busy) {
    const uint32_t uid = s->Account->uid();
    if (WorkersOf(uid) > 0) std::cerr << s->Domain << ": a worker runs before its first request\n";
    const std::string want = base::Format("served as %d\n", uid);
    if (s - w.Sites.data() < static_cast<ptrdiff_t>(w.Sites.size() - kDomains)) {
      const auto start = Clock::now();
      const std::string got =
          FastCGI(w.WebGroup->Phpfpm().SocketPath(uid, kVersion), s->Root() + "/index.php");
      first_socket.push_back(MsSince(start));
      if (got.find(want) == std::string::npos) {
        std::cerr << s->Domain << ": not served on its socket: " << got << "\n";
        return false;
      }
      continue;
    }
    auto start = Clock::now();
    const std::string got = SiteGet(s->Domain, "/index.php");
    first.push_back(MsSince(start));
    start = Clock::now();
    const std::string again = SiteGet(s->Domain, "/index.php");
    next.push_back(MsSince(start));
    if (!got.starts_with("HTTP/1.1 200") || got.find(want) == std::string::npos ||
        again.find(want) == std::string::npos) {
      std::cerr << s->Domain << ": not served: " << got << "\n";
      return false;
    }
  }
  std::vector<std::string> own_sockets;
  for (const Site* s : busy)
    own_sockets.push_back(w.WebGroup->Phpfpm().SocketPath(s->Account->uid(), kVersion));
  const Fpm own_busy = Busy(busy, own_sockets);
  StopIdle(w, busy);

  // The plain form: one master holding the host's pools and every account's, nothing placed;
  // the accounts' master is stopped meanwhile.
  w.HostFpm.reset();
  const std::string master = phpfpm::MasterUnitName(kVersion);
  const auto systemctl = [&](const char* verb) {
    auto r = w.Runner.Run(base::Context(), {.Argv = {"systemctl", verb, master}});
    if (!r || !r->Success())
      std::cerr << "systemctl " << verb << ": " << (r ? r->Combined : r.error().Message()) << "\n";
  };
  systemctl("stop");
  Fpm shared_idle;
  Fpm shared_busy;
  {
    testutil::TempDir dir;
    std::vector<const Site*> sites;
    for (const Site& s : w.Sites) sites.push_back(&s);
    auto shared = SharedMaster::Start(w, dir.Join("shared"), sites);
    if (!shared) {
      std::cerr << "the shared master did not start\n";
      return false;
    }
    shared_idle = FpmMemory();
    std::vector<std::string> shared_sockets;
    // Their workers have served the page once, as the accounts' master's have.
    for (size_t i = 0; i < busy.size(); ++i) {
      shared_sockets.push_back(shared->Sockets[w.Sites.size() - 1 - i]);
      FastCGI(shared_sockets.back(), busy[i]->Root() + "/index.php");
    }
    shared_busy = Busy(busy, shared_sockets);
  }
  auto host = webtest::StartPhpFpm(kVersion);
  if (!host) {
    std::cerr << host.error().Message() << "\n";
    return false;
  }
  w.HostFpm = std::move(*host);
  systemctl("start");
  for (const Site& s : w.Sites) (void)w.WebGroup->Phpfpm().AwaitSocket(s.Account->uid(), kVersion);

  std::ranges::sort(first);
  std::ranges::sort(next);
  const auto ratio = [](const Fpm& a, const Fpm& b) {
    return static_cast<double>(a.PssKiB) / static_cast<double>(std::max<int64_t>(1, b.PssKiB));
  };
  std::cout
      << base::Format("N=%d accounts, %d busy  (load average %.2f)\n", n, busy.size(), LoadAverage())
      << base::Format("  idle: the accounts' master and the host's %s\n", Line("", own_idle))
      << base::Format("        one plain master %s;  accounts' / plain %.2f\n", Line("", shared_idle),
                      ratio(own_idle, shared_idle))
      << base::Format("  5%% busy: the accounts' master and the host's %s\n", Line("", own_busy))
      << base::Format("        one plain master %s;  accounts' / plain %.2f\n", Line("", shared_busy),
                      ratio(own_busy, shared_busy))
      << base::Format(
             "  first request to an idle site (no worker of its account), %d: median %.1f ms, max %.1f ms;"
             " the next one: median %.1f ms, max %.1f ms\n",
             first.size(), first[first.size() / 2], first.back(), next[next.size() / 2], next.back());
  if (!first_socket.empty()) {
    std::ranges::sort(first_socket);
    std::cout << base::Format(
        "  first request straight to an idle pool's socket, %d: median %.1f ms, max %.1f ms\n",
        first_socket.size(), first_socket[first_socket.size() / 2], first_socket.back());
  }
  std::cout << std::flush;
  return true;
}

std::string Setup(World& w) {
  // The shared master holds a socket per pool: as many descriptors as the host gives.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (auto why = webtest::Unavailable(
          {"nginx", "apache2", "a2enmod", "php-fpm8.2", "python3", "useradd", "groupadd", "userdel"});
      !why.empty()) {
    return why;
  }
  auto box = webtest::Sandbox::Enter();
  if (!box) return box.error().Message();
  w.Sandbox = std::move(*box);
  if (auto failed = webtest::StartWebStack(w.Servers, std::string(kVersion)); !failed.empty()) return failed;
  // The host's pools' master is stopped and started apart from the servers.
  w.HostFpm = std::move(w.Servers.back());
  w.Servers.pop_back();
  const std::string acme = w.Sandbox->Scratch("acme");
  if (auto made = base::MkdirAll(acme, 0755); !made) return made.error().Message();
  w.Cgroup = std::make_unique<cgrouptest::Scratch>("vestrion-php-bench");
  w.WebGroup = std::make_unique<Stack>(
      w.Runner, w.SystemctlLock, base::Logger::Discard(),
      ServingHost(HostPaths{.Nginx = {.AcmeRoot = acme},
                            .Phpfpm = {.Place = {.Library = VESTRION_FPM_PLACE_SO,
                                                 .Socket = w.Sandbox->Scratch("fpm-place.sock")}}}),
      nullptr, std::make_unique<fpmplace::CgroupPlacer>(w.Cgroup->dir()));
  if (w.Cgroup->dir().empty())
    std::cout << "no writable cgroup v2 hierarchy: the workers are not placed" << std::endl;
  return {};
}

}  // namespace
}  // namespace vestrion::agent::web

int main(int argc, char** argv) {
  using vestrion::agent::web::World;
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));  // NOLINT(cert-err34-c)
  if (sizes.empty()) sizes = {10, 100, 1000};
  auto world = std::make_unique<World>();
  if (std::string failed = vestrion::agent::web::Setup(*world); !failed.empty()) {
    std::cerr << "vestrion_agent_php_bench: " << failed << "\n";
    return 1;
  }
  for (int n : sizes) {
    const auto start = std::chrono::steady_clock::now();
    if (!vestrion::agent::web::Grow(*world, static_cast<size_t>(n))) return 1;
    std::cout
        << "grown to " << n << " accounts in "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
        << " s" << std::endl;
    if (!vestrion::agent::web::Measure(*world, n)) return 1;
  }
  return 0;
}
