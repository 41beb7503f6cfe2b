// Requests per second through nginx → Apache → PHP-FPM on the real servers in the web test
// sandbox (as root), for a small PHP page and a static file of one account's domain, in these
// forms of the stack, one after the other in rounds of the same run:
//   tenant: the stack as the agent and the web set-up write it (mpm-itk, each vhost as its
//           account, the pool's socket the account's alone);
//   direct: nginx alone, passing the PHP page straight to the account's pool socket and
//           serving the static file itself: the reference, what the servers beneath can do;
//   shared: Apache with mpm_event as www-data for every vhost, the pool's socket open to
//           www-data, and nginx opening a new connection to Apache for every request (the
//           form before each vhost was served as its account), made from the agent's own
//           files by taking out what serves a vhost as its account.
// Each measurement is one wrk run with the same settings against nginx, after warm-up runs
// that last until Apache stops adding processes for the load; the forms take turns going first.
// --client-cpus puts wrk on cores of its own, as a visitor's client is not on the host. It prints every run,
// the median, smallest and largest rate and the median 99th percentile latency of each form and page, wrk's
// time-outs and errors, and the ratios of each form to the first one named after the tenant form.
// --connections takes a list: each count is measured in turn with the same servers.
// --busy=N keeps N processes spinning on the same cores while it measures, for a loaded host.
//
//   sudo taskset -c 2-7 build/bench/vestrion_agent_webstack_bench [--rounds=3] [--duration=10s]
//        [--threads=2] [--connections=16,64,256] [--warmup=2s] [--forms=tenant,direct]
//        [--busy=0] [--client-cpus=6-7]
//   sudo build/bench/vestrion_agent_webstack_bench --form=tenant --run='sh look.sh'
//        (sets up one form and runs a command in the sandbox, the domain in $BENCH_DOMAIN:
//        for looking at one form by hand)
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/servers.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPHPVersion = "8.2";
constexpr const char* kPHPPage = "/index.php";
constexpr const char* kStaticPage = "/static.html";

struct Options {
  int Rounds = 3;
  std::string Duration = "10s";
  std::string Warmup = "2s";
  int Threads = 2;
  std::vector<int> Connections = {16};
  std::vector<std::string> Forms = {"tenant", "direct"};  // the tenant form first
  int Busy = 0;                                           // spinning processes beside the servers
  std::string ClientCPUs;                                 // where wrk runs; empty: beside the servers
  std::string Hold;                                       // a form to set up for Command alone
  std::string Command;                                    // run in the sandbox with the Hold form's servers
};

// Files is one form of the stack: the domain's vhosts and pool, and Apache's modules and
// configurations in the order a2enmod and a2dismod need them.
struct Files {
  std::string Apache;
  std::string Nginx;
  std::string Pool;
  std::vector<std::string> ModsOff;
  std::vector<std::string> ModsOn;
  std::vector<std::string> ConfsOff;
  std::vector<std::string> ConfsOn;
};

struct World {
  std::unique_ptr<webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<webtest::Service>> Services;
  std::unique_ptr<webtest::Account> Account;
  base::ExecRunner Runner{{"LC_ALL=C"}};
  std::mutex SystemctlLock;
  std::unique_ptr<Stack> WebGroup;
  std::string Domain;
  std::map<std::string, Files> Forms;  // by name
  std::string StaticBody;
  std::set<pid_t> Spinners;  // the processes of --busy
};

constexpr const char* kDirectStaticDir = "/var/www/vestrion-bench";

std::string ApacheVhostPath(const World& w) {
  return base::Format("/etc/apache2/sites-enabled/%s.conf", w.Domain);
}
std::string NginxVhostPath(const World& w) {
  return base::Format("/etc/nginx/sites-enabled/%s.conf", w.Domain);
}
std::string PoolPath(const World& w) {
  return base::Format("/etc/php/%s/fpm/accounts/u%d.conf", kPHPVersion, w.Account->uid());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string Indent(const std::string& line) {
  return line.substr(0, line.find_first_not_of(' '));
}

// SharedApache takes the account's identity and the tenant module out of the vhost.
std::string SharedApache(const std::string& tenant) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(tenant)) {
    const std::string_view text = base::Trim(line);
    if (text.starts_with("AssignUserID ") || text.starts_with("VestrionTenant ")) continue;
    out.push_back(line);
  }
  return Join(out);
}

// SharedNginx proxies straight to Apache's address with "Connection: close", as the vhosts did
// before they had a pool of connections of their own: the upstream block and every keep-alive
// line go.
std::string SharedNginx(const std::string& tenant) {
  std::vector<std::string> out;
  bool in_upstream = false;
  for (const std::string& line : Lines(tenant)) {
    const std::string_view text = base::Trim(line);
    if (text.starts_with("upstream ")) {
      in_upstream = true;
      continue;
    }
    if (in_upstream) {
      in_upstream = text != "}";
      continue;
    }
    if (text.starts_with("proxy_pass ")) {
      out.push_back(Indent(line) + "proxy_pass http://" + std::string(nginx::kDefaultBackend) + ";");
    } else if (text.starts_with("proxy_set_header Connection ")) {
      out.push_back(Indent(line) + "proxy_set_header Connection close;");
    } else {
      out.push_back(line);
    }
  }
  return Join(out);
}

// SharedPool opens the pool's socket to www-data.
std::string SharedPool(const std::string& tenant) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(tenant)) {
    if (line.starts_with("listen.owner ")) {
      out.emplace_back("listen.owner = www-data");
    } else if (line.starts_with("listen.group ")) {
      out.emplace_back("listen.group = www-data");
    } else if (line.starts_with("listen.mode ")) {
      out.emplace_back("listen.mode = 0660");
    } else {
      out.push_back(line);
    }
  }
  return Join(out);
}

// PoolSetting gives the value of one of the pool's "key = value" lines.
std::string PoolSetting(const std::string& pool, std::string_view key) {
  const std::string prefix = std::string(key) + " = ";
  for (const std::string& line : Lines(pool)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

// PoolSocket gives the socket the pool's clients connect to.
std::string PoolSocket(const std::string& pool) {
  return PoolSetting(pool, "listen");
}

// DirectNginx passes PHP straight to the account's pool and serves the static page from a
// directory of nginx's own (its workers do not pass through the account's home).
std::string DirectNginx(const World& w, const std::string& pool) {
  std::vector<std::string> out = {
      "server {",
      "    listen 80;",
      "    listen [::]:80;",
      "    server_name " + w.Domain + ";",
      "    root " + w.Account->Home() + "/web/" + w.Domain + "/public_html;",
      std::string("    location = ") + kStaticPage + " {",
      std::string("        root ") + kDirectStaticDir + ";",
      "    }",
      "    location ~ \\.php$ {",
      "        include fastcgi_params;",
      "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;",
      "        fastcgi_pass unix:" + PoolSocket(pool) + ";",
      "    }",
      "}",
  };
  return Join(out);
}

// DirectPool opens the pool's socket to nginx's workers, whatever user they run as: the
// bench's sandbox has no other account.
std::string DirectPool(const std::string& tenant) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(tenant)) {
    out.push_back(line.starts_with("listen.mode ") ? "listen.mode = 0666" : line);
  }
  return Join(out);
}

base::Result<void> Run(World& w, std::vector<std::string> argv) {
  auto r = w.Runner.Run(base::Context(), {.Argv = argv});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError(argv[0], err, r->Combined);
  return {};
}

base::Result<void> PlantFile(const World& w, const std::string& path, const std::string& content) {
  if (auto written = base::WriteFileAtomic(path, content, {.Mode = 0644}); !written) return written.error();
  if (::chown(path.c_str(), w.Account->uid(), w.Account->uid()) != 0)
    return base::PathError("chown", path, errno);
  return {};
}

// SizeNginxToCores gives the sandbox's nginx one worker per core the bench's servers run on,
// as "auto" gives it on a host. This nginx counts every core of the machine, and twice the
// workers on the servers' cores would crowd Apache and PHP out in the tenant form alone.
base::Result<void> SizeNginxToCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return base::Errorf("cores of the bench: %w", base::SysError(errno));
  constexpr const char* kConf = "/etc/nginx/nginx.conf";
  auto text = base::ReadFile(kConf);
  if (!text) return text.error();
  constexpr std::string_view kAuto = "\nworker_processes auto;";
  const size_t at = text->find(kAuto);
  if (at == std::string::npos) return {};  // a count the host chose stays
  text->replace(at, kAuto.size(), base::Format("\nworker_processes %d;", CPU_COUNT(&set)));
  if (auto written = base::WriteFileAtomic(kConf, *text, {.Mode = 0644}); !written) return written.error();
  return {};
}

// Setup enters the sandbox (before any thread starts), runs the web set-up, starts the servers
// with the stand-in systemctl on the PATH, and makes the account's domain with its pages.
base::Result<void> Setup(World& w) {
  if (auto why = webtest::Unavailable(
          {"nginx", "apache2", "a2enmod", "php-fpm8.2", "useradd", "groupadd", "wrk", "curl"});
      !why.empty()) {
    return base::New(why);
  }
  auto box = webtest::Sandbox::Enter();
  if (!box) return box.error();
  w.Sandbox = std::move(*box);
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
  const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
  ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  if (auto setup = webtest::RunWebSetup(); !setup) return setup.error();
  if (auto sized = SizeNginxToCores(); !sized) return sized.error();
  auto fpm = webtest::StartPhpFpm(kPHPVersion);
  if (!fpm) return fpm.error();
  w.Services.push_back(std::move(*fpm));
  for (auto start : {&webtest::StartApache, &webtest::StartNginx}) {
    auto service = start();
    if (!service) return service.error();
    w.Services.push_back(std::move(*service));
  }
  auto account = webtest::Account::Make(*w.Sandbox);
  if (!account) return account.error();
  w.Account = std::move(*account);
  // The workers ask to be placed, as on a host; without a cgroup tree of the bench's own the
  // placement places nothing.
  w.WebGroup = std::make_unique<Stack>(
      w.Runner, w.SystemctlLock, base::Logger::Discard(),
      HostPaths{.Phpfpm = {.Place = {.Library = VESTRION_FPM_PLACE_SO,
                                     .Socket = w.Sandbox->Scratch("fpm-place.sock")}}},
      nullptr, std::make_unique<fpmplace::CgroupPlacer>(""));
  w.Domain = base::Format("bench-%d.test", w.Account->uid());
  const std::string root = w.Account->Home() + "/web/" + w.Domain + "/public_html";
  if (auto created =
          w.WebGroup->handlers().CreateDomainConfig(base::Context(), {.Domain = w.Domain,
                                                                      .UID = w.Account->uid(),
                                                                      .Username = w.Account->name(),
                                                                      .DocumentRoot = root,
                                                                      .PHPVersion = kPHPVersion,
                                                                      .WAFDisabled = true});
      !created) {
    return created.error();
  }
  if (auto planted = PlantFile(w, root + kPHPPage, "<?php echo \"ok\";\n"); !planted) return planted;
  // A small page, as a site's style sheet or icon is.
  for (int i = 0; w.StaticBody.size() < 1024; ++i) w.StaticBody += base::Format("static line %d\n", i);
  if (auto planted = PlantFile(w, root + kStaticPage, w.StaticBody); !planted) return planted;
  if (auto made = base::MkdirAll(kDirectStaticDir, 0755); !made) return made.error();
  if (auto planted = PlantFile(w, std::string(kDirectStaticDir) + kStaticPage, w.StaticBody); !planted)
    return planted;

  Files tenant{.ModsOff = {"mpm_event", "mpm_worker"},
               .ModsOn = {"mpm_itk", "vestrion_tenant"},
               .ConfsOn = {"vestrion"}};
  auto apache = base::ReadFile(ApacheVhostPath(w));
  auto nginx = base::ReadFile(NginxVhostPath(w));
  auto pool = base::ReadFile(PoolPath(w));
  if (!apache || !nginx || !pool) return base::New("the domain's vhosts or pool are missing");
  tenant.Apache = *apache;
  tenant.Nginx = *nginx;
  tenant.Pool = *pool;
  w.Forms["shared"] = Files{.Apache = SharedApache(tenant.Apache),
                            .Nginx = SharedNginx(tenant.Nginx),
                            .Pool = SharedPool(tenant.Pool),
                            .ModsOff = {"vestrion_tenant", "mpm_itk", "mpm_prefork"},
                            .ModsOn = {"mpm_event"},
                            .ConfsOff = {"vestrion"}};
  w.Forms["direct"] = Files{.Apache = tenant.Apache,
                            .Nginx = DirectNginx(w, tenant.Pool),
                            .Pool = DirectPool(tenant.Pool),
                            .ModsOff = tenant.ModsOff,
                            .ModsOn = tenant.ModsOn,
                            .ConfsOn = tenant.ConfsOn};
  w.Forms["tenant"] = std::move(tenant);
  return {};
}

// Proc is what a process's stat file tells: its name, state and CPU time in clock ticks, its
// own and that of the children it reaped (mpm-itk's processes for each connection, reaped by
// the Apache child that made them).
struct Proc {
  pid_t PID = 0;
  pid_t Parent = 0;
  std::string Name;
  char State = '?';
  int64_t Ticks = 0;
  uid_t UID = 0;
};

std::vector<Proc> Procs() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto stat = base::ReadFile((e.path() / "stat").string());
    if (!stat) continue;
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // state and parent are the first fields after the name; utime, stime, cutime and cstime the
    // 12th to 15th.
    const std::vector<std::string_view> f = base::Fields(std::string_view(*stat).substr(close + 1));
    if (f.size() < 15) continue;
    Proc p{.PID = base::ParseInt<pid_t>(e.path().filename().string()).value_or(0),
           .Parent = base::ParseInt<pid_t>(f[1]).value_or(0),
           .Name = stat->substr(open + 1, close - open - 1),
           .State = f[0].empty() ? '?' : f[0][0]};
    for (size_t i = 11; i <= 14; ++i) p.Ticks += base::ParseInt<int64_t>(f[i]).value_or(0);
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) p.UID = st.st_uid;
    out.push_back(std::move(p));
  }
  // Only this program's servers: other sandboxes' run on the same host, in sight of /proc.
  std::map<pid_t, pid_t> parents;
  for (const Proc& p : out) parents[p.PID] = p.Parent;
  const auto ours = [&](pid_t pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pid == ::getpid()) return true;
      const auto it = parents.find(pid);
      if (it == parents.end()) return false;
      pid = it->second;
    }
    return false;
  };
  std::erase_if(out, [&](const Proc& p) { return !ours(p.Parent); });
  return out;
}

// PoolUnit is the master that holds the account's pool: the accounts' master.
std::string PoolUnit(const World&) {
  return phpfpm::MasterUnitName(kPHPVersion);
}

// StopServers stops the servers and waits until every process they left is gone: a server
// started again while one of the old ones still holds its socket or port fails ("Another FPM
// instance seems to already listen", "Address already in use").
void StopServers(World& w) {
  w.Services.clear();
  if (w.Account) (void)Run(w, {"systemctl", "stop", PoolUnit(w)});
  // mpm-itk's processes of connections that outlived their Apache child, and the workers of a
  // master that did not wait for them, came to this program, the sandbox's subreaper.
  for (int tries = 0; tries < 500; ++tries) {
    const std::vector<Proc> left = Procs();
    const auto server = [&](const Proc& p) { return !w.Spinners.contains(p.PID); };
    if (std::none_of(left.begin(), left.end(), [&](const Proc& p) { return server(p) && p.State != 'Z'; }))
      break;
    for (const Proc& p : left) {
      if (server(p)) ::kill(p.PID, tries == 0 ? SIGTERM : SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::usleep(20000);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// OpenSocketAsPool gives the pool's socket the owner, group and mode the pool names.
base::Result<void> OpenSocketAsPool(World& w, const std::string& pool) {
  const std::string socket = PoolSocket(pool);
  const std::string owner = PoolSetting(pool, "listen.owner");
  const std::string group = PoolSetting(pool, "listen.group");
  const std::string mode = PoolSetting(pool, "listen.mode");
  if (socket.empty() || owner.empty() || group.empty() || mode.empty())
    return base::New("the pool names no socket, owner, group or mode");
  if (auto owned = Run(w, {"chown", owner + ":" + group, socket}); !owned) return owned;
  return Run(w, {"chmod", mode, socket});
}

// Switch stops the servers, puts the form's files and modules in place and starts them again.
base::Result<void> Switch(World& w, const std::string& form) {
  const Files& files = w.Forms.at(form);
  StopServers(w);
  for (const auto& [file, text] :
       {std::pair{ApacheVhostPath(w), files.Apache}, std::pair{NginxVhostPath(w), files.Nginx},
        std::pair{PoolPath(w), files.Pool}}) {
    if (auto written = base::WriteFileAtomic(file, text, {.Mode = 0644}); !written) return written.error();
  }
  for (const std::string& mod : files.ModsOff) (void)Run(w, {"a2dismod", "-q", "-f", mod});
  for (const std::string& mod : files.ModsOn) {
    if (auto on = Run(w, {"a2enmod", "-q", mod}); !on) return on;
  }
  for (const std::string& conf : files.ConfsOff) (void)Run(w, {"a2disconf", "-q", conf});
  for (const std::string& conf : files.ConfsOn) {
    if (auto on = Run(w, {"a2enconf", "-q", conf}); !on) return on;
  }
  auto fpm = webtest::StartPhpFpm(kPHPVersion);
  if (!fpm) return fpm.error();
  w.Services.push_back(std::move(*fpm));
  // The accounts' master reads the pool again.
  if (auto started = Run(w, {"systemctl", "start", PoolUnit(w)}); !started) return started;
  // Each form's pool says whom its socket admits.
  if (auto opened = OpenSocketAsPool(w, files.Pool); !opened) return opened;
  for (auto start : {&webtest::StartApache, &webtest::StartNginx}) {
    auto service = start();
    if (!service) return service.error();
    w.Services.push_back(std::move(*service));
  }
  // Both pages answer as they should before anything is measured.
  auto php = webtest::AwaitHttp([](const std::string& r) { return r.ends_with("\r\n\r\nok"); }, 80, w.Domain,
                                kPHPPage);
  if (!php || !php->ends_with("\r\n\r\nok"))
    return base::Errorf("%s form: the PHP page answers %q", form, php ? *php : php.error().Message());
  auto page = webtest::HttpGet(80, w.Domain, kStaticPage);
  if (!page || !page->ends_with("\r\n\r\n" + w.StaticBody))
    return base::Errorf("%s form: the static page answers %q", form, page ? *page : page.error().Message());
  return {};
}

// Ticks sums the CPU time of the servers by program.
std::map<std::string, int64_t> Ticks() {
  std::map<std::string, int64_t> out;
  for (const Proc& p : Procs()) {
    if (p.Name == "apache2" || p.Name == "nginx" || p.Name.starts_with("php-fpm")) {
      out[p.Name.starts_with("php-fpm") ? "php-fpm" : p.Name] += p.Ticks;
    }
  }
  return out;
}

// ApacheUsers gives the uids Apache's live processes run as, with their counts.
std::string ApacheUsers() {
  std::map<uid_t, int> uids;
  for (const Proc& p : Procs()) {
    if (p.Name == "apache2" && p.State != 'Z') ++uids[p.UID];
  }
  std::string out;
  for (const auto& [uid, count] : uids)
    out += base::Format("%s%d×uid %d", out.empty() ? "" : ", ", count, uid);
  return out;
}

struct WrkResult {
  double Rate = 0;
  double P99 = 0;  // ms
  int64_t Requests = 0;
  int64_t Timeouts = 0;
  std::string Trouble;  // failed or non-2xx answers and socket errors, as wrk says them
};

// Millis reads one of wrk's latencies ("812.00us", "1.73s").
double Millis(std::string_view text) {
  const std::string s(base::Trim(text));
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  const std::string_view unit(end);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

base::Result<WrkResult> Wrk(World& w, const Options& o, int connections, const std::string& duration,
                            const std::string& page) {
  std::vector<std::string> argv = {"wrk",
                                   "--latency",
                                   base::Format("-t%d", o.Threads),
                                   base::Format("-c%d", connections),
                                   "-d" + duration,
                                   "-H",
                                   "Host: " + w.Domain,
                                   "http://127.0.0.1:80" + page};
  // A client that waits for the servers' cores would count its own wait as their latency.
  if (!o.ClientCPUs.empty()) argv.insert(argv.begin(), {"taskset", "-c", o.ClientCPUs});
  auto r = w.Runner.Run(base::Context(), {.Argv = argv});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError("wrk", err, r->Combined);
  WrkResult out;
  bool rated = false;
  for (const std::string& line : Lines(r->StdoutData)) {
    const std::string_view text = base::Trim(line);
    if (text.find(" requests in ") != std::string_view::npos) {
      out.Requests = base::ParseInt<int64_t>(text.substr(0, text.find(' '))).value_or(0);
    } else if (text.starts_with("Requests/sec:")) {
      out.Rate = std::strtod(std::string(text.substr(13)).c_str(), nullptr);
      rated = true;
    } else if (text.starts_with("99%")) {
      out.P99 = Millis(text.substr(3));
    } else if (text.starts_with("Non-2xx") || text.starts_with("Socket errors")) {
      out.Trouble += std::string(out.Trouble.empty() ? "" : "; ") + std::string(text);
      if (const size_t at = text.find("timeout "); at != std::string_view::npos)
        out.Timeouts += base::ParseInt<int64_t>(text.substr(at + 8)).value_or(0);
    }
  }
  // A stack that answered nothing in the run is a figure (0 req/s), not a failed bench.
  if (!rated) return base::Errorf("wrk printed no rate: %s", r->StdoutData);
  return out;
}

struct Spread {
  double Median = 0;
  double Min = 0;
  double Max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {.Median = median, .Min = v.front(), .Max = v.back()};
}

// Measured holds every run of one connection count by (form, page).
struct Measured {
  std::map<std::pair<std::string, std::string>, std::vector<double>> Rates;  // req/s
  std::map<std::pair<std::string, std::string>, std::vector<double>> P99s;   // ms
  std::map<std::pair<std::string, std::string>, int64_t> Timeouts;
};

// ApacheProcesses counts Apache's live processes.
int ApacheProcesses() {
  return static_cast<int>(
      std::ranges::count_if(Procs(), [](const Proc& p) { return p.Name == "apache2" && p.State != 'Z'; }));
}

// Drain waits until the servers are idle, at most kMaxDrain: wrk ends a run by dropping its
// connections, and the PHP requests then in flight still run, queued before the pool and
// holding Apache's processes; a run that started behind them would measure their backlog.
void Drain() {
  constexpr auto kStep = std::chrono::milliseconds(250);
  constexpr auto kMaxDrain = std::chrono::seconds(30);
  // Idle: the servers used less than a tenth of a core over a step.
  const int64_t idle_ticks = ::sysconf(_SC_CLK_TCK) / 40;
  auto total = [] {
    int64_t sum = 0;
    for (const auto& [name, ticks] : Ticks()) sum += ticks;
    return sum;
  };
  for (auto waited = std::chrono::milliseconds(0); waited < kMaxDrain; waited += kStep) {
    const int64_t before = total();
    std::this_thread::sleep_for(kStep);
    if (total() - before < idle_ticks) return;
  }
}

// WarmUp loads the page until Apache has as many processes as the load needs: a server just
// started grows its children at its own spawn rate, and what is measured is the host serving,
// not its start. At most kMaxWarmUps runs.
base::Result<int> WarmUp(World& w, const Options& o, int connections, const std::string& page) {
  constexpr int kMaxWarmUps = 15;
  int runs = 0;
  for (int before = ApacheProcesses(); runs < kMaxWarmUps;) {
    if (auto warm = Wrk(w, o, connections, o.Warmup, page); !warm) return warm.error();
    Drain();
    ++runs;
    const int after = ApacheProcesses();
    if (after <= before + std::max(2, before / 20)) break;
    before = after;
  }
  return runs;
}

// LoadAverage gives the host's one-minute load average.
std::string LoadAverage() {
  const std::string text = base::ReadFile("/proc/loadavg").value_or("");
  return std::string(text.substr(0, text.find(' ')));
}

// Measure runs wrk against every page of the form now serving.
base::Result<void> Measure(World& w, const Options& o, int connections, int round, const std::string& form,
                           Measured& m) {
  for (const std::string page : {kPHPPage, kStaticPage}) {
    auto warm_ups = WarmUp(w, o, connections, page);
    if (!warm_ups) return warm_ups.error();
    const std::map<std::string, int64_t> before = Ticks();
    auto got = Wrk(w, o, connections, o.Duration, page);
    if (!got) return got.error();
    const std::string users = ApacheUsers();
    std::string cpu;
    for (const auto& [name, ticks] : Ticks()) {
      const auto was = before.find(name);
      const double us = 1e6 * static_cast<double>(ticks - (was == before.end() ? 0 : was->second)) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                        static_cast<double>(std::max<int64_t>(got->Requests, 1));
      cpu += base::Format(" %s %.0f", name, us);
    }
    m.Rates[{form, page}].push_back(got->Rate);
    m.P99s[{form, page}].push_back(got->P99);
    m.Timeouts[{form, page}] += got->Timeouts;
    std::cout << base::Format(
                     "c%-4d round %d  %-6s  %-12s  %7.0f req/s  p99 %8.2f ms  CPU µs/request:%s  apache: %s  "
                     "warm-ups %d  load %s%s",
                     connections, round, form, page, got->Rate, got->P99, cpu, users, *warm_ups,
                     LoadAverage(), got->Trouble.empty() ? "" : "  (" + got->Trouble + ")")
              << std::endl;
  }
  return {};
}

void Report(const Options& o, int connections, Measured& m) {
  std::cout << base::Format(
                   "\nc%d: form    page          median req/s   (min .. max)   median p99 ms   timeouts",
                   connections)
            << std::endl;
  for (const std::string page : {kPHPPage, kStaticPage}) {
    for (const std::string& form : o.Forms) {
      const Spread s = SpreadOf(m.Rates[{form, page}]);
      std::cout << base::Format("c%d: %-6s  %-12s  %12.0f   (%.0f .. %.0f)   %13.2f   %8d", connections, form,
                                page, s.Median, s.Min, s.Max, SpreadOf(m.P99s[{form, page}]).Median,
                                m.Timeouts[{form, page}])
                << std::endl;
    }
  }
  for (const std::string page : {kPHPPage, kStaticPage}) {
    const std::string& tenant = o.Forms.front();
    for (size_t f = 1; f < o.Forms.size(); ++f) {
      const std::string& other = o.Forms[f];
      std::vector<double> paired;
      const std::vector<double>& a = m.Rates[{tenant, page}];
      const std::vector<double>& b = m.Rates[{other, page}];
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) paired.push_back(a[i] / b[i]);
      const Spread p = SpreadOf(paired);
      std::cout << base::Format(
                       "c%d: %-12s  %s / %s = %.2f (medians; per round %.2f .. %.2f), p99 %s / %s = %.2f",
                       connections, page, tenant, other, SpreadOf(a).Median / SpreadOf(b).Median, p.Min,
                       p.Max, tenant, other,
                       SpreadOf(m.P99s[{tenant, page}]).Median / SpreadOf(m.P99s[{other, page}]).Median)
                << std::endl;
    }
  }
  std::cout << std::endl;
}

// Spin starts count processes that keep a core each busy until they are killed.
void Spin(World& w, int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A read of a volatile object is work the compiler keeps.
      static volatile sig_atomic_t spinning = 1;
      while (spinning != 0) {
      }
      ::_exit(0);
    }
    if (pid > 0) w.Spinners.insert(pid);
  }
}

void StopSpinning(World& w) {
  for (const pid_t pid : w.Spinners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  w.Spinners.clear();
}

int Bench(World& w, const Options& o) {
  std::cout << base::Format(
                   "wrk -t%d -d%s (warm-up %s) against nginx on 127.0.0.1:80, host %s, %d rounds, "
                   "%d busy processes beside",
                   o.Threads, o.Duration, o.Warmup, w.Domain, o.Rounds, o.Busy)
            << std::endl;
  Spin(w, o.Busy);
  std::map<int, Measured> all;
  for (const int connections : o.Connections) {
    Measured& m = all[connections];
    for (int round = 1; round <= o.Rounds; ++round) {
      // The forms take turns going first.
      std::vector<std::string> order = o.Forms;
      std::rotate(order.begin(), order.begin() + (round - 1) % static_cast<int>(order.size()), order.end());
      for (const std::string& form : order) {
        auto measured = Switch(w, form);
        if (measured) measured = Measure(w, o, connections, round, form, m);
        if (!measured) {
          std::cerr << measured.error().Message() << "\n";
          StopSpinning(w);
          return 1;
        }
      }
    }
  }
  StopSpinning(w);
  for (auto& [connections, m] : all) Report(o, connections, m);
  return 0;
}

// List splits a comma-separated list.
std::vector<std::string> List(const std::string& value) {
  std::vector<std::string> out;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    const size_t eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
    auto number = [&](int& into) {
      const auto n = base::ParseInt<int>(value);
      if (!n || *n <= 0) return false;
      into = *n;
      return true;
    };
    bool ok = !value.empty();
    if (key == "--rounds") {
      ok = ok && number(o.Rounds);
    } else if (key == "--threads") {
      ok = ok && number(o.Threads);
    } else if (key == "--connections") {
      o.Connections.clear();
      for (const std::string& item : List(value)) {
        const auto n = base::ParseInt<int>(item);
        ok = ok && n && *n > 0;
        if (n) o.Connections.push_back(*n);
      }
    } else if (key == "--forms") {
      o.Forms = List(value);
      ok = ok && o.Forms.size() >= 2 && o.Forms.front() == "tenant" &&
           std::all_of(o.Forms.begin(), o.Forms.end(),
                       [](const std::string& f) { return f == "tenant" || f == "direct" || f == "shared"; });
    } else if (key == "--busy") {
      ok = ok && base::ParseInt<int>(value).has_value() && *base::ParseInt<int>(value) >= 0;
      if (ok) o.Busy = *base::ParseInt<int>(value);
    } else if (key == "--duration") {
      o.Duration = value;
    } else if (key == "--warmup") {
      o.Warmup = value;
    } else if (key == "--client-cpus") {
      o.ClientCPUs = value;
    } else if (key == "--run") {
      o.Command = value;
    } else if (key == "--form") {
      ok = ok && (value == "shared" || value == "tenant" || value == "direct");
      o.Hold = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "vestrion_agent_webstack_bench: bad argument " << arg << "\n";
      return std::nullopt;
    }
  }
  if (o.Hold.empty() != o.Command.empty()) {
    std::cerr << "vestrion_agent_webstack_bench: --form and --run go together\n";
    return std::nullopt;
  }
  return o;
}

}  // namespace
}  // namespace vestrion::agent::web

int main(int argc, char** argv) {
  namespace web = vestrion::agent::web;
  const std::optional<web::Options> options = web::Parse(argc, argv);
  if (!options) return 2;
  auto world = std::make_unique<web::World>();
  if (auto set = web::Setup(*world); !set) {
    std::cerr << "vestrion_agent_webstack_bench: " << set.error().Message() << "\n";
    return 1;
  }
  if (options->Hold.empty()) {
    const int status = web::Bench(*world, *options);
    web::StopServers(*world);
    return status;
  }
  if (auto switched = web::Switch(*world, options->Hold); !switched) {
    std::cerr << "vestrion_agent_webstack_bench: " << switched.error().Message() << "\n";
    return 1;
  }
  // The command's output goes where this program's does.
  const std::string command = "BENCH_DOMAIN=" + world->Domain + " " + options->Command;
  const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command the user gave
  web::StopServers(*world);
  return status == 0 ? 0 : 1;
}
