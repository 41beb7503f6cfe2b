#include "agent/testing/webtest/webtest.h"

#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "agent/host/hometree/hometree.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/process.h"

namespace vestrion::agent::webtest {
namespace {

namespace fs = std::filesystem;

// Trees the servers and their packaging tools read and write, copied so that the set-up
// script and the managers change only the copies.
constexpr std::array<const char*, 5> kCopied = {"/etc/nginx", "/etc/apache2", "/etc/php", "/var/lib/apache2",
                                                "/var/lib/nginx"};
// Where a host keeps the sites and pools it serves, inside the copied trees (and every PHP
// version's pool.d). A host's vhosts and pools name users, logs and certificates that the sandbox
// does not have, so in the copies only what the packages put there stays.
constexpr std::array<const char*, 7> kSiteDirs = {
    "/etc/nginx/sites-enabled",   "/etc/nginx/sites-available",   "/etc/nginx/conf.d",
    "/etc/apache2/sites-enabled", "/etc/apache2/sites-available", "/etc/apache2/conf-enabled",
    "/etc/apache2/conf-available"};
constexpr const char* kPackageLists = "/var/lib/dpkg/info";
// Trees of run, log and cache files, the agent's own configuration and the accounts' homes,
// replaced by empty ones.
constexpr std::array<const char*, 5> kEmptied = {"/run", "/var/log", "/var/cache", "/etc/vestrion", "/home"};
// Spools of the programs the servers' accounts reach: the cron daemon's, the mail system's
// queue and state (cron mails what a job prints, through the queue's maildrop), local mailboxes
// and PHP's sessions. Each is the host's layout (directories, owners, modes) without the host's
// files: its crontabs would run in the sandbox, a message dropped in its queue would leave from
// the host, and its sessions are not the tests' to read. Only the files below Kept stay: the
// copies of system files in Postfix's chroot.
struct Spool {
  const char* Path;
  std::array<const char*, 4> Kept;
};
constexpr std::array<Spool, 5> kSpools = {{{"/var/spool/postfix", {"/etc", "/lib", "/usr", "/dev"}},
                                           {"/var/lib/postfix", {}},
                                           {"/var/spool/cron", {}},
                                           {"/var/mail", {}},
                                           {"/var/lib/php/sessions", {}}}};
// What the packages' service scripts would make in them before starting the servers.
constexpr std::array<const char*, 5> kServiceDirs = {"/run/php", "/run/apache2", "/run/lock/apache2",
                                                     "/var/log/nginx", "/var/log/apache2"};

constexpr auto kStartWait = std::chrono::seconds(60);  // generous for a loaded two-core machine
constexpr auto kPoll = std::chrono::milliseconds(20);  // between two tries of a page

base::Error Sys(std::string_view what, int err) {
  return base::Errorf("webtest: %s: %w", what, base::SysError(err));
}

// LoopbackUp brings loopback up with kVisitorAddress beside 127.0.0.1.
base::Result<void> LoopbackUp() {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Sys("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return Sys("get flags of lo", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return Sys("bring lo up", errno);
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:visitor", IFNAMSIZ - 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, kVisitorAddress, &addr.sin_addr) != 1)
    return Sys("parse the visitor's address", EINVAL);
  std::memcpy(&alias.ifr_addr, &addr, sizeof addr);
  if (::ioctl(sock.get(), SIOCSIFADDR, &alias) != 0)
    return Sys(base::Format("address %s", kVisitorAddress), errno);
  return {};
}

std::string ReadLog(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

// Serves holds when pid_file names pid: the server is past its start-up, and signals sent
// through the pid file (reloads) reach it. A server accepts connections before it writes the
// file, and "apachectl graceful" without the file starts a second server.
// SessionMembers gives the live processes of session sid.
std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto pid = base::ParseInt<pid_t>(e.path().filename().string());
    if (!pid) continue;
    auto stat = base::ReadFile((e.path() / "stat").string());
    const size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group, session.
    const std::vector<std::string_view> f = base::Fields(std::string_view(*stat).substr(close + 1));
    if (f.size() < 4 || f[0] == "Z") continue;
    if (base::ParseInt<pid_t>(f[3]).value_or(0) == sid) out.push_back(*pid);
  }
  return out;
}

// EndSession ends what is left of the session that a stopped server led, as a service manager
// ends every process of a stopped service: mpm-itk's processes of kept connections outlive
// Apache's parent and hold its port until their connection ends, and a server started again
// meanwhile cannot bind it.
void EndSession(pid_t sid) {
  std::set<pid_t> killed;
  for (int tries = 0; tries < 250; ++tries) {
    const std::vector<pid_t> left = SessionMembers(sid);
    if (left.empty()) break;
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      killed.insert(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Those that came to this process, the sandbox's subreaper, are reaped here.
  for (const pid_t pid : killed) ::waitpid(pid, nullptr, WNOHANG);
}

bool Serves(pid_t pid, const std::string& pid_file) {
  auto text = base::ReadFile(pid_file);
  return text && base::Trim(*text) == std::to_string(pid);
}

// KillStrays ends what is left of the processes started in the sandbox: as the subreaper,
// this process inherits whatever a server left running in the background.
void KillStrays() {
  const std::string self = std::to_string(::getpid());
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      const auto pid = base::ParseInt<pid_t>(name);
      if (!pid) continue;
      auto stat = base::ReadFile("/proc/" + name + "/stat");
      if (!stat) continue;
      // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
      const auto close = stat->rfind(')');
      if (close == std::string::npos) continue;
      const std::vector<std::string_view> fields = base::Fields(std::string_view(*stat).substr(close + 1));
      if (fields.size() < 2 || fields[1] != self) continue;
      found = true;
      ::kill(*pid, SIGKILL);
      int status = 0;
      ::waitpid(*pid, &status, 0);
    }
    if (!found) return;
  }
}

bool KeptIn(const std::string& relative, const Spool& spool) {
  return std::ranges::any_of(spool.Kept, [&](const char* kept) {
    if (kept == nullptr) return false;
    const std::string_view dir = kept;
    return relative.starts_with(dir) && relative.size() > dir.size() && relative[dir.size()] == '/';
  });
}

// CopyEntry gives target the type, owner and mode of source's entry st: a directory always, a
// regular file or link only when kept; sockets, pipes and devices never.
base::Result<void> CopyEntry(const fs::path& source, const struct stat& st, const std::string& target,
                             bool kept) {
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    fs::create_directory(target, ec);
    if (ec) return base::Errorf("webtest: make %s: %s", target, ec.message());
  } else if (kept && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    fs::copy(source, target, fs::copy_options::copy_symlinks, ec);
    if (ec) return base::Errorf("webtest: copy %s: %s", source.string(), ec.message());
  } else {
    return {};
  }
  if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) return Sys("chown " + target, errno);
  // After the owner: a change of owner may take the set-id bits.
  if (!S_ISLNK(st.st_mode) && ::chmod(target.c_str(), st.st_mode & 07777) != 0)
    return Sys("chmod " + target, errno);
  return {};
}

// CopyLayout makes copy a copy of spool's directory tree with the owners and modes of the host's,
// holding only the files that the spool keeps.
base::Result<void> CopyLayout(const Spool& spool, const std::string& copy) {
  struct stat top {};
  if (::stat(spool.Path, &top) != 0) return Sys(std::string("stat ") + spool.Path, errno);
  if (auto made = base::MkdirAll(fs::path(copy).parent_path().string(), 0755); !made) return made.error();
  if (auto made = CopyEntry(spool.Path, top, copy, false); !made) return made.error();
  const std::string_view root = spool.Path;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(spool.Path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile (a queue file delivered)
    const std::string relative = it->path().string().substr(root.size());
    if (auto made = CopyEntry(it->path(), st, copy + relative, KeptIn(relative, spool)); !made)
      return made.error();
  }
  if (ec) return base::Errorf("webtest: read %s: %s", spool.Path, ec.message());
  return {};
}

std::vector<std::string> SiteDirs() {
  std::vector<std::string> dirs(kSiteDirs.begin(), kSiteDirs.end());
  std::error_code ec;
  for (const auto& version : fs::directory_iterator("/etc/php", ec)) {
    dirs.push_back(version.path().string() + "/fpm/pool.d");
  }
  return dirs;
}

// PackagedPaths reads dpkg's file lists: the paths below dirs that installed packages own.
std::set<std::string> PackagedPaths(const std::vector<std::string>& dirs) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& list : fs::directory_iterator(kPackageLists, ec)) {
    if (list.path().extension() != ".list") continue;
    auto text = base::ReadFile(list.path().string());
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      for (const std::string& dir : dirs) {
        if (line.size() > dir.size() && line.starts_with(dir) && line[dir.size()] == '/') {
          out.emplace(line);
          break;
        }
      }
    }
  }
  return out;
}

// Packaged holds for what a package put at host_path: one of its files, or a link to one (as its
// maintainer scripts enable sites and configurations).
bool Packaged(const fs::path& host_path, const std::set<std::string>& packaged) {
  std::error_code ec;
  if (!fs::is_symlink(host_path, ec)) return packaged.contains(host_path.string());
  fs::path target = fs::read_symlink(host_path, ec);
  if (ec) return false;
  if (target.is_relative()) target = host_path.parent_path() / target;
  return packaged.contains(target.lexically_normal().string());
}

// DropHostSites takes out of the copies (below copies) the host's own entries of its site and
// pool directories, leaving the packaged configuration for the project's set-up to build on.
base::Result<void> DropHostSites(const std::string& copies) {
  const std::vector<std::string> dirs = SiteDirs();
  const std::set<std::string> packaged = PackagedPaths(dirs);
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(copies + dir, ec)) {
      const fs::path host_path = fs::path(dir) / entry.path().filename();
      if (Packaged(host_path, packaged)) continue;
      std::error_code removed;
      fs::remove_all(entry.path(), removed);
      if (removed)
        return base::Errorf("webtest: drop %s from the copy: %s", host_path.string(), removed.message());
    }
  }
  return {};
}

// Start runs a server and waits until ready(pid) holds; a server that ends first, or is not
// ready in time, fails with its output.
base::Result<std::unique_ptr<Service>> Start(const std::string& name, const std::vector<std::string>& argv,
                                             const std::function<bool(pid_t)>& ready) {
  const std::string log = "/var/log/webtest-" + name + ".log";
  auto pid = testutil::Spawn(argv, log);
  if (!pid) return base::Wrap(pid.error(), "webtest");
  auto service = std::make_unique<Service>(name, *pid, log);
  if (auto up = testutil::AwaitReady(
          *pid, [&] { return ready(*pid); }, kStartWait);
      !up) {
    return base::Errorf("webtest: %s %w: %s", name, up.error(), ReadLog(log));
  }
  return service;
}

// Get asks address:port for path with the Host header host and further headers.
base::Result<std::string> Get(std::string_view address, int port, const std::string& host,
                              const std::string& path, const std::vector<std::string>& headers) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20", "-H", "Host: " + host};
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(base::Format("http://%s:%d%s", address, port, path));
  base::ExecRunner runner({"LC_ALL=C"});
  auto run = runner.Run(base::Context(), {.Argv = std::move(argv)});
  if (!run) return run.error();
  if (base::Error err = run->ExitErr()) return base::CommandError("curl", err, run->Combined);
  return run->StdoutData;
}

}  // namespace

std::string Unavailable(const std::vector<std::string>& programs) {
  for (const std::string& p : programs) {
    if (!base::LookPath(p)) return p + " is not installed";
  }
  return {};
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Enter() {
  if (::geteuid() != 0) return base::New("webtest: needs root (private network and mount namespaces)");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Sys("unshare", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Sys("private mounts", errno);
  if (auto up = LoopbackUp(); !up) return up.error();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Sys("become subreaper", errno);
  std::unique_ptr<Sandbox> box(new Sandbox());
  if (auto prepared = box->Prepare(); !prepared) return prepared.error();
  return box;
}

base::Result<void> Sandbox::BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Sys("bind " + source + " over " + target, errno);
  }
  mounted_.push_back(target);
  return {};
}

base::Result<void> Sandbox::MapToLoopback(const std::vector<std::string>& names) {
  std::string hosts = base::ReadFile("/etc/hosts").value_or("127.0.0.1 localhost\n");
  if (!hosts.empty() && !hosts.ends_with('\n')) hosts += '\n';
  for (const std::string& name : names) hosts += "127.0.0.1 " + name + "\n";
  const std::string copy = dir_.Join("hosts");
  if (auto written = base::WriteFileAtomic(copy, hosts); !written) return written.error();
  return BindOver(copy, "/etc/hosts");
}

base::Result<void> Sandbox::CopyOver(const std::string& tree) {
  const std::string copy = dir_.Join("copied") + tree;
  std::error_code ec;
  fs::create_directories(fs::path(copy).parent_path(), ec);
  fs::copy(tree, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return base::Errorf("webtest: copy %s: %s", tree, ec.message());
  // The copies keep their owners: a package's cache belongs to the web server's user.
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string target = copy + it->path().string().substr(tree.size());
    if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) return Sys("chown " + target, errno);
  }
  struct stat top {};
  if (::stat(tree.c_str(), &top) == 0 && ::chown(copy.c_str(), top.st_uid, top.st_gid) != 0)
    return Sys("chown " + copy, errno);
  return BindOver(copy, tree);
}

Sandbox::~Sandbox() {
  KillStrays();
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

base::Result<void> Sandbox::Prepare() {
  // The servers' users must reach the scratch files.
  if (::chmod(dir_.path().c_str(), 0755) != 0) return Sys("chmod " + dir_.path(), errno);
  std::error_code ec;
  for (const char* tree : kCopied) {
    if (!fs::is_directory(tree)) continue;
    const std::string copy = dir_.Join("copied") + tree;
    fs::create_directories(fs::path(copy).parent_path(), ec);
    fs::copy(tree, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return base::Errorf("webtest: copy %s: %s", tree, ec.message());
    if (auto bound = BindOver(copy, tree); !bound) return bound.error();
  }
  if (auto dropped = DropHostSites(dir_.Join("copied")); !dropped) return dropped.error();
  for (const char* tree : kEmptied) {
    if (!fs::is_directory(tree)) continue;
    const std::string empty = dir_.Join("emptied") + tree;
    if (auto made = base::MkdirAll(empty, 0755); !made) return made.error();
    if (auto bound = BindOver(empty, tree); !bound) return bound.error();
  }
  for (const Spool& spool : kSpools) {
    if (!fs::is_directory(spool.Path)) continue;
    const std::string copy = dir_.Join("spools") + spool.Path;
    if (auto copied = CopyLayout(spool, copy); !copied) return copied.error();
    if (auto bound = BindOver(copy, spool.Path); !bound) return bound.error();
  }
  for (const char* made_dir : kServiceDirs) {
    if (auto made = base::MkdirAll(made_dir, 0755); !made) return made.error();
  }
  return base::MkdirAll(dir_.Join("scratch"), 0755);
}

base::Result<std::unique_ptr<Account>> Account::Make(const Sandbox& /*sandbox*/) {
  static std::atomic<int> made{0};
  // A run that was killed leaves its users and groups behind, and a later process can have the
  // same id: a name already taken is passed over rather than refused twenty times.
  auto next_name = [] {
    std::string name;
    for (int tries = 0; tries < 26 * 26 * 26; ++tries) {
      const int n = made++;
      name = base::Format("vtweb%d", ::getpid() % 10000) + static_cast<char>('a' + n % 26);
      if (n >= 26) name += static_cast<char>('a' + (n / 26) % 26);
      // A third letter past two letters' 676 names: a bench makes a thousand accounts.
      if (n >= 26 * 26) name += static_cast<char>('a' + (n / (26 * 26)) % 26);
      if (::getpwnam(name.c_str()) == nullptr && ::getgrnam(name.c_str()) == nullptr) break;
    }
    return name;
  };
  std::string name = next_name();
  base::ExecRunner runner({"LC_ALL=C"});
  auto run = [&runner](std::vector<std::string> argv) -> base::Result<void> {
    auto r = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
    if (!r) return r.error();
    if (base::Error err = r->ExitErr()) return base::CommandError(argv[0], err, r->Combined);
    return {};
  };
  // Another test may take the id between the look-up and the shadow tools: those refuse a
  // taken id, and the next free one is tried. A process's ids only grow: its tests keep
  // earlier accounts in one panel database and hand the panel the next id above them, and an id
  // another process freed below the last one would come back lower.
  static std::atomic<uint32_t> lowest_free{28000 + static_cast<uint32_t>(::getpid() % 900)};
  uint32_t uid = lowest_free.load();
  base::Error last;
  for (int attempt = 0; attempt < 20; ++attempt, ++uid) {
    while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) ++uid;
    const std::string id = std::to_string(uid);
    if (auto group = run({"groupadd", "-g", id, name}); !group) {
      last = group.error();
      name = next_name();
      continue;
    }
    if (auto user = run({"useradd", "-M", "-u", id, "-g", id, "-d", base::Format("/home/u%d", uid), "-s",
                         "/usr/sbin/nologin", "-c", "vestrion web test", name});
        !user) {
      last = user.error();
      (void)run({"groupdel", name});
      continue;
    }
    uint32_t seen = lowest_free.load();
    while (seen <= uid && !lowest_free.compare_exchange_weak(seen, uid + 1)) {
    }
    std::unique_ptr<Account> account(new Account(name, uid));
    const std::string home = account->Home();
    // An earlier account of the sandbox with this id left its home, with the modes and owners
    // its test gave it: the new account starts with a home of its own.
    std::error_code ec;
    fs::remove_all(home, ec);
    if (ec) return base::Errorf("webtest: remove the earlier %s: %s", home, ec.message());
    // The home an account gets on a host: open to the web servers' group only, so no other
    // account passes through it.
    if (auto made_home = base::MkdirAll(home, hometree::kHomeMode); !made_home) return made_home.error();
    const group* web = ::getgrnam("www-data");
    if (web == nullptr) return base::Errorf("webtest: the web servers' group www-data does not exist");
    if (auto secured = hometree::SecureHome(home, uid, web->gr_gid); !secured) return secured.error();
    return account;
  }
  return base::Errorf("webtest: add account %s: %w", name, last);
}

Account::~Account() {
  base::ExecRunner runner({"LC_ALL=C"});
  // userdel takes the group of the same name along; groupdel covers a group left alone.
  (void)base::RunAccountTool(runner, base::Context(), {.Argv = {"userdel", "-f", name_}});
  if (::getgrnam(name_.c_str()) != nullptr)
    (void)base::RunAccountTool(runner, base::Context(), {.Argv = {"groupdel", name_}});
}

std::string Account::Home() const {
  return base::Format("/home/u%d", uid_);
}

base::Result<void> RunWebSetup(const std::vector<std::string>& env) {
  std::vector<std::string> all = {"LC_ALL=C"};
  all.insert(all.end(), env.begin(), env.end());
  base::ExecRunner runner(std::move(all));
  auto run =
      runner.Run(base::Context(), {.Argv = {"sh", std::string(VESTRION_SOURCE_DIR) + "/scripts/setup-web"}});
  if (!run) return run.error();
  if (base::Error err = run->ExitErr()) return base::CommandError("setup-web", err, run->Combined);
  return {};
}

Service::~Service() {
  testutil::StopChild(pid_);
  EndSession(pid_);
}

std::string Service::Log() const {
  return ReadLog(log_);
}

base::Result<std::unique_ptr<Service>> StartNginx() {
  return Start("nginx", {"nginx", "-g", "daemon off;"},
               [](pid_t pid) { return testutil::AcceptsTcp(80) && Serves(pid, "/run/nginx.pid"); });
}

base::Result<std::unique_ptr<Service>> StartApache() {
  // As apachectl would, but in the foreground, so that the server is this child itself. In a
  // process group of its own: with the prefork MPM (mpm-itk's), Apache ends by signalling its whole
  // group, which would otherwise be the test's.
  return Start(
      "apache2", {"setsid", "sh", "-c", ". /etc/apache2/envvars && exec apache2 -DFOREGROUND"},
      [](pid_t pid) { return testutil::AcceptsTcp(kApachePort) && Serves(pid, "/run/apache2/apache2.pid"); });
}

base::Result<std::unique_ptr<Service>> StartPhpFpm(const std::string& version) {
  const std::string socket = base::Format("/run/php/php%s-fpm.sock", version);
  const std::string pid_file = base::Format("/run/php/php%s-fpm.pid", version);
  return Start("php-fpm" + version, {"php-fpm" + version, "-F"},
               [socket, pid_file](pid_t pid) { return fs::exists(socket) && Serves(pid, pid_file); });
}

base::Result<std::string> HttpGet(int port, const std::string& host, const std::string& path,
                                  const std::vector<std::string>& headers) {
  return Get("127.0.0.1", port, host, path, headers);
}

base::Result<std::string> VisitorGet(const std::string& host, const std::string& path,
                                     const std::vector<std::string>& headers) {
  return Get(kVisitorAddress, 80, host, path, headers);
}

base::Result<HttpsResponse> HttpsGet(const std::string& host, const std::string& path) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto run =
      runner.Run(base::Context(), {.Argv = {"curl", "-sS", "-i", "-v", "-k", "--http1.1", "--max-time", "20",
                                            "--resolve", host + ":443:127.0.0.1", "https://" + host + path}});
  if (!run) return run.error();
  if (base::Error err = run->ExitErr()) return base::CommandError("curl", err, run->StderrData);
  HttpsResponse out{.Response = run->StdoutData, .Subject = ""};
  std::string_view rest = run->StderrData;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kSubject = "subject: ";
    if (const size_t at = line.find(kSubject); at != std::string_view::npos && out.Subject.empty())
      out.Subject = std::string(base::Trim(line.substr(at + kSubject.size())));
  }
  return out;
}

base::Result<void> SelfSignedCertificate(const std::string& common_name, const std::string& cert_path,
                                         const std::string& key_path) {
  // Made beside the targets, then renamed over them: nginx never reads half a file.
  const std::string cert_next = cert_path + ".next";
  const std::string key_next = key_path + ".next";
  base::ExecRunner runner({"LC_ALL=C"});
  const std::vector<std::string> argv = {"openssl",
                                         "req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-days",
                                         "2",
                                         "-subj",
                                         "/CN=" + common_name,
                                         "-keyout",
                                         key_next,
                                         "-out",
                                         cert_next};
  auto run = runner.Run(base::Context(), {.Argv = argv});
  if (!run) return run.error();
  if (base::Error err = run->ExitErr()) return base::CommandError("openssl", err, run->Combined);
  if (::rename(key_next.c_str(), key_path.c_str()) != 0) return Sys("rename " + key_next, errno);
  if (::rename(cert_next.c_str(), cert_path.c_str()) != 0) return Sys("rename " + cert_next, errno);
  return {};
}

base::Result<std::string> AwaitHttp(const std::function<bool(const std::string&)>& ready, int port,
                                    const std::string& host, const std::string& path,
                                    const std::vector<std::string>& headers) {
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (true) {
    auto got = HttpGet(port, host, path, headers);
    if ((got && ready(*got)) || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string StartWebStack(std::vector<std::unique_ptr<Service>>& services, const std::string& php) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
  const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
  ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  if (auto setup = RunWebSetup(); !setup) return setup.error().Message();
  for (auto start : {&StartNginx, &StartApache}) {
    auto service = start();
    if (!service) return service.error().Message();
    services.push_back(std::move(*service));
  }
  auto fpm = StartPhpFpm(php);
  if (!fpm) return fpm.error().Message();
  services.push_back(std::move(*fpm));
  return {};
}

}  // namespace vestrion::agent::webtest
