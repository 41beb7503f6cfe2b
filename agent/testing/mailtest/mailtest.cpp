#include "agent/testing/mailtest/mailtest.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mailtest {
namespace {

namespace fs = std::filesystem;

// Trees copied (owners kept), so that the services change only the copies.
constexpr std::array<const char*, 1> kCopied = {"/var/spool/postfix"};
constexpr const char* kSchema =
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL UNIQUE,"
    "  suspended INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE mail_domains (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL,"
    "  domain TEXT NOT NULL UNIQUE, state TEXT NOT NULL DEFAULT 'active');"
    "CREATE TABLE mailboxes (id INTEGER PRIMARY KEY AUTOINCREMENT, domain_id INTEGER NOT NULL,"
    "  local_part TEXT NOT NULL, password_hash TEXT NOT NULL, quota_bytes INTEGER NOT NULL DEFAULT 0,"
    "  state TEXT NOT NULL DEFAULT 'active', UNIQUE (domain_id, local_part));"
    "CREATE TABLE mail_aliases (id INTEGER PRIMARY KEY AUTOINCREMENT, domain_id INTEGER NOT NULL,"
    "  local_part TEXT NOT NULL, target TEXT NOT NULL);";

base::Error Sys(std::string_view what, int err) {
  return base::Errorf("mailtest: %s: %w", what, base::SysError(err));
}

base::Result<void> Run(const std::vector<std::string>& argv) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = argv});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError(argv[0], err, r->Combined);
  return {};
}

base::Result<void> BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return Sys("bind " + source + " over " + target, errno);
  return {};
}

// EmptyDir lays a fresh directory with the owner and mode given over path.
base::Result<void> EmptyDir(const std::string& scratch, const std::string& path, const std::string& owner,
                            mode_t mode) {
  const std::string dir = scratch + "/emptied" + path;
  if (auto made = base::MkdirAll(dir, mode); !made) return made.error();
  if (auto owned = Run({"chown", owner, dir}); !owned) return owned.error();
  if (::chmod(dir.c_str(), mode) != 0) return Sys("chmod " + dir, errno);
  if (auto made = base::MkdirAll(path, 0755); !made) return made.error();
  return BindOver(dir, path);
}

// StandinRunner runs the agent's commands with the development stand-ins on PATH; usermod
// would change the host's user database, which the sandbox shares, so it is only recorded.
class StandinRunner final : public base::Runner {
 public:
  StandinRunner()
      : exec_({"LC_ALL=C", "VESTRION_DEV_STATE_DIR=/run/vestrion-dev",
               "PATH=" + std::string(VESTRION_SOURCE_DIR) + "/dev/standins:" + Path()}) {}

  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (!cmd.Argv.empty() && cmd.Argv[0] == "usermod") return base::CommandResult{};
    if (!cmd.Argv.empty() && cmd.Argv[0] == "systemctl") {
      base::Command standin = cmd;
      standin.Argv[0] = std::string(VESTRION_SOURCE_DIR) + "/dev/standins/systemctl";
      return exec_.Run(ctx, standin);
    }
    return exec_.Run(ctx, cmd);
  }

 private:
  static std::string Path() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  }
  base::ExecRunner exec_;
};

}  // namespace

std::string Unavailable() {
  if (::geteuid() != 0) return "needs root";
  return webtest::Unavailable(
      {"postfix", "dovecot", "doveadm", "opendkim", "swaks", "setfacl", "/usr/bin/python3"});
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Enter() {
  if (std::string missing = Unavailable(); !missing.empty()) return base::New("mailtest: " + missing);
  auto web = webtest::Sandbox::Enter();
  if (!web) return web.error();
  std::unique_ptr<Sandbox> box(new Sandbox());
  box->web_ = std::move(*web);
  box->runner_ = std::make_unique<StandinRunner>();
  if (auto prepared = box->Prepare(); !prepared) return prepared.error();
  return box;
}

base::Result<void> Sandbox::Prepare() {
  const std::string scratch = Scratch("mail");
  if (auto made = base::MkdirAll(scratch, 0755); !made) return made.error();
  // /etc as a layer over the host's: the agent writes files there and renames them into place
  // (/etc/opendkim.conf among them), which a file bound over another cannot take.
  const std::string upper = scratch + "/etc-upper";
  const std::string work = scratch + "/etc-work";
  for (const std::string& dir : {upper, work}) {
    if (auto made = base::MkdirAll(dir, 0755); !made) return made.error();
  }
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return Sys("overlay /etc", errno);
  for (const char* tree : kCopied) {
    const std::string copy = scratch + "/copied" + tree;
    if (auto made = base::MkdirAll(fs::path(copy).parent_path().string(), 0755); !made) return made.error();
    if (auto copied = Run({"cp", "-a", tree, copy}); !copied) return copied.error();
    if (auto bound = BindOver(copy, tree); !bound) return bound.error();
  }
  // A queue left by the host is not the sandbox's.
  for (const char* queue :
       {"active", "deferred", "incoming", "maildrop", "defer", "bounce", "corrupt", "flush"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(std::string("/var/spool/postfix/") + queue, ec)) {
      fs::remove_all(entry.path(), ec);
    }
  }
  struct Empty {
    const char* Path;
    const char* Owner;
    mode_t Mode;
  };
  for (const Empty& e :
       {Empty{"/var/lib/postfix", "postfix:postfix", 0755}, Empty{"/var/lib/dovecot", "root:root", 0755},
        Empty{"/etc/opendkim", "root:root", 0755}, Empty{"/etc/vestrion", "root:root", 0755},
        Empty{"/var/lib/vestrion", "root:vestrion", 01771}}) {
    if (auto r = EmptyDir(scratch, e.Path, e.Owner, e.Mode); !r) return r.error();
  }
  // rspamd's state and log, where it is installed: its statistics and log stay the sandbox's.
  if (::getpwnam("_rspamd") != nullptr) {
    for (const char* dir : {"/var/lib/rspamd", "/var/log/rspamd"}) {
      if (auto r = EmptyDir(scratch, dir, "_rspamd:_rspamd", 0755); !r) return r.error();
    }
  }
  cert_ = scratch + "/mail.pem";
  key_ = scratch + "/mail.key";
  return webtest::SelfSignedCertificate("mail.example.test", cert_, key_);
}

Sandbox::~Sandbox() {
  if (runner_) {
    for (const char* unit : {"postfwd", "rspamd", "opendkim", "dovecot", "postfix"}) {
      (void)runner_->Run(base::Context(), {.Argv = {"systemctl", "stop", unit}});
    }
    (void)Run({"postfix", "stop"});
    (void)Run({"doveadm", "stop"});
  }
}

base::Result<std::unique_ptr<PanelDB>> PanelDB::Create(const std::string& path) {
  const passwd* panel = ::getpwnam("vestrion");
  if (panel == nullptr) return base::New("mailtest: no panel user vestrion (scripts/setup-host makes it)");
  {
    const base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Sys("create " + path, errno);
    if (::fchown(fd.get(), panel->pw_uid, panel->pw_gid) != 0) return Sys("chown " + path, errno);
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return base::Errorf("mailtest: open %s", path);
  }
  std::unique_ptr<PanelDB> db(new PanelDB(raw));
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = db->Exec("PRAGMA journal_mode = WAL;"); !r) return r.error();
  if (auto r = db->Exec(kSchema); !r) return r.error();
  return db;
}

PanelDB::~PanelDB() {
  sqlite3_close(db_);
}

base::Result<void> PanelDB::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : "sqlite error";
    sqlite3_free(err);
    return base::Errorf("mailtest: %s: %s", sql, text);
  }
  return {};
}

base::Result<int64_t> PanelDB::Insert(const std::string& sql) {
  if (auto r = Exec(sql); !r) return r.error();
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Result<int64_t> PanelDB::AddAccount(uint32_t uid) {
  return Insert(base::Format("INSERT INTO accounts (uid) VALUES (%d);", uid));
}

base::Result<int64_t> PanelDB::AddDomain(int64_t account_id, const std::string& domain) {
  return Insert(
      base::Format("INSERT INTO mail_domains (account_id, domain) VALUES (%d, '%s');", account_id, domain));
}

base::Result<int64_t> PanelDB::AddMailbox(int64_t domain_id, const std::string& local_part,
                                          const std::string& password_hash, int64_t quota_bytes) {
  return Insert(
      base::Format("INSERT INTO mailboxes (domain_id, local_part, password_hash, quota_bytes) VALUES (%d, "
                   "'%s', '%s', %d);",
                   domain_id, local_part, password_hash, quota_bytes));
}

base::Result<void> PanelDB::Suspend(int64_t account_id, bool suspended) {
  return Exec(
      base::Format("UPDATE accounts SET suspended = %d WHERE id = %d;", suspended ? 1 : 0, account_id));
}

base::Result<std::string> HashPassword(const std::string& password) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = {"doveadm", "pw", "-s", "BLF-CRYPT", "-p", password}});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError("doveadm pw", err, r->Combined);
  return std::string(base::Trim(r->StdoutData));
}

SubmitResult Submit(uint16_t port, const std::string& from, const std::string& to,
                    const std::string& password, const std::string& subject) {
  std::vector<std::string> argv = {
      "swaks", "--server",    "127.0.0.1", "--port", std::to_string(port),          "--from",    from, "--to",
      to,      "--h-Subject", subject,     "--body", "Hello from the mail test.\n", "--timeout", "30"};
  if (password.empty()) {
    // From outside the host's own addresses, as another server would come: Postfix lets its
    // own networks relay.
    argv.emplace_back("--local-interface");
    argv.emplace_back("127.0.0.2");
  } else {
    for (const char* arg : {"--tls", "--auth", "PLAIN", "--auth-user"}) argv.emplace_back(arg);
    argv.push_back(from);
    argv.emplace_back("--auth-password");
    argv.push_back(password);
  }
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = argv});
  if (!r) return {.Accepted = false, .Transcript = r.error().Message()};
  return {.Accepted = r->Success(), .Transcript = r->Combined};
}

base::Result<base::CommandResult> NoPackageInstalls::Run(const base::Context& ctx, const base::Command& cmd) {
  if (cmd.Argv.size() == 3 && cmd.Argv[0] == "dpkg" && cmd.Argv[2].ends_with("-imap")) {
    return base::CommandResult{};
  }
  if (!cmd.Argv.empty() && cmd.Argv[0] == "apt-get") return base::CommandResult{.ExitCode = 100};
  return next_.Run(ctx, cmd);
}

std::string IMAPLogin(const std::string& source, const std::string& user, const std::string& password) {
  static constexpr std::string_view kScript = R"(
import imaplib, socket, ssl, sys
class Client(imaplib.IMAP4_SSL):
    def _create_socket(self, timeout):
        sock = socket.create_connection(('127.0.0.1', 993), timeout or 10, source_address=(sys.argv[1], 0))
        return self.ssl_context.wrap_socket(sock, server_hostname='mail.example.test')
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    c = Client('127.0.0.1', 993, ssl_context=ctx)
    c.login(sys.argv[2], sys.argv[3])
    typ, _ = c.select('INBOX')
    print(typ)
except Exception as e:
    print('refused: %s' % e)
)";
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(),
                      {.Argv = {"/usr/bin/python3", "-c", std::string(kScript), source, user, password}});
  if (!r) return "refused: " + r.error().Message();
  return std::string(base::Trim(r->Combined));
}

std::string WebmailUnavailable() {
  if (!base::LookPath("php-fpm8.2") || !base::LookPath("nginx"))
    return "nginx or PHP-FPM 8.2 is not installed";
  if (!base::ReadFile("/etc/roundcube/config.inc.php")) return "Roundcube is not installed";
  return {};
}

base::Result<std::vector<std::unique_ptr<webtest::Service>>> ServeWebmail(Sandbox& box) {
  // /var/log and /var/cache are the sandbox's: the directories the host's nginx settings and
  // Roundcube's log name.
  for (const char* dir : {"/var/cache/vestrion/pagecache", "/var/log/roundcube"}) {
    if (auto made = base::MkdirAll(dir, 0755); !made) return made.error();
  }
  if (auto owned = Run({"chown", "www-data:www-data", "/var/log/roundcube"}); !owned) return owned.error();
  auto written = base::WriteFileAtomic(
      "/etc/nginx/sites-enabled/webmail-test",
      base::Format(
          "server {\n    listen 127.0.0.1:80;\n    listen 127.0.0.1:443 ssl;\n"
          "    server_name mail.example.test;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
          "    include snippets/roundcube.conf;\n}\n",
          box.CertPath(), box.KeyPath()));
  if (!written) return written.error();
  std::vector<std::unique_ptr<webtest::Service>> services;
  auto nginx = webtest::StartNginx();
  if (!nginx) return nginx.error();
  services.push_back(std::move(*nginx));
  auto fpm = webtest::StartPhpFpm("8.2");
  if (!fpm) return fpm.error();
  services.push_back(std::move(*fpm));
  return services;
}

}  // namespace vestrion::agent::mailtest
