// End to end, as root: a DirectAdmin and a WHM server registered through the routes, and a
// run from each that moves two accounts over. The panel's job worker fetches and converts each
// backup and the agent's accounts, web, DNS, database and archive groups, served on a unix
// socket, provision and restore the accounts on real nginx, Apache and PHP-FPM in the web test
// sandbox, a PowerDNS server and a private MariaDB server (where installed). The foreign side
// is the fake DirectAdmin API (its backups over HTTPS) and the fake WHM API with a loopback
// sshd whose pkgacct prints the fixture. The servers are registered under TEST-NET names,
// which the test's sources turn into loopback.
//
// The hostile cases run in the same binary: a reseller's servers, packages and runs are not
// another reseller's, and an overwrite replaces no account its run does not manage.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "agent/groups/accounts/accounts.h"
#include "agent/groups/backups/backups.h"
#include "agent/groups/cron/cron.h"
#include "agent/groups/databases/databases.h"
#include "agent/groups/dns/dns.h"
#include "agent/groups/dns/powerdns/powerdns.h"
#include "agent/groups/mail/mail.h"
#include "agent/groups/web/servers.h"
#include "agent/host/quota/quota.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/pdnstest/pdnstest.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/api/archives/archives_testing.h"
#include "panel/internal/api/archives/records.h"
#include "panel/internal/api/core/records.h"
#include "panel/internal/api/migrations/records.h"
#include "panel/internal/api/migrations/sources.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/dasrc/datest/fakeda.h"
#include "pkg/sshexec/sshtest/sshtest.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/whmsrc/whmtest/fakewhm.h"

namespace vestrion::api::migrations {
namespace {

namespace fs = std::filesystem;
namespace fb = foreignbackup;

// The web stack is started with this PHP version, and Delete looks for leftover pools in its
// directory, so the two have to agree.
constexpr const char* kPHP = "8.2";
// The registered names of the two servers: TEST-NET addresses, which registration takes.
constexpr const char* kDAName = "192.0.2.10";
// Differs from the DirectAdmin name in its last part only; LoopbackDial accepts both by their
// common prefix.
constexpr const char* kWHMName = "192.0.2.20";
// The fake DirectAdmin is started with this key and DABody registers the server with it.
constexpr const char* kLoginKey = "da-login-key-e2e";
// Shared in the same way by the fake WHM and the registration in the first test.
constexpr const char* kToken = "WHMTOKENE2E";
// Where the stand-in pkgacct lives on the loopback sshd; it prints /home/fixtures/<user>.tar.
constexpr const char* kPkgacct = "/usr/local/bin/pkgacct";
constexpr const char* kSSHSetup =
    "mkdir -p /usr/local/bin /home/fixtures\n"
    "printf '#!/bin/sh\\nfor last; do :; done\\nexec cat /home/fixtures/$last.tar\\n' > "
    "/usr/local/bin/pkgacct\n"
    "chmod 755 /usr/local/bin/pkgacct\n";

// LoopbackNet lands the API clients' connections on loopback, at the port the address check
// let through: the TEST-NET names pass the check as public addresses would.
netguard::Seams LoopbackNet() {
  // Only the host is replaced. The port has to stay, since each fake listens on a port of its own
  // and is registered with it.
  return {.Dial = [](const std::string& /*addr*/, int port) {
    return std::pair<std::string, int>("127.0.0.1", port);
  }};
}

// LoopbackDial is the SSH clients' dialer: "192.0.2.x:port" connects to 127.0.0.1:port.
base::Result<base::UniqueFd> LoopbackDial(const base::Context& /*ctx*/, std::string_view network,
                                          std::string_view address) {
  // The last colon splits off the port.
  const size_t colon = address.rfind(':');
  // A name outside the test range is refused rather than dialled, so a wrong host name shows up as
  // an error instead of a connection to a real machine.
  if (network != "tcp" || colon == std::string_view::npos || !address.starts_with("192.0.2."))
    return base::Errorf("dial %s %s: not a test address", network, address);
  const auto port = base::ParseInt<uint16_t>(address.substr(colon + 1));
  if (!port) return port.error();
  // Close-on-exec keeps the socket out of the programs that other threads start meanwhile.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One check covers both calls: a failed socket() ends the condition before connect() runs, and
  // errno is then from whichever call failed. On failure the descriptor is closed by its owner.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)  // NOLINT
    return base::Errorf("dial %s: %s", address, std::strerror(errno));
  return fd;
}

// LoopbackSources are the panel's own sources reaching the TEST-NET names on loopback: the
// API clients by the address, the SSH clients through the dialer.
class LoopbackSources final : public Sources {
 public:
  std::unique_ptr<DASource> DA(const Endpoint& e) const override { return inner_.DA(e); }
  std::unique_ptr<WHMSource> WHM(const Endpoint& e) const override { return inner_.WHM(e); }

 private:
  // The dialer serves the SSH clients and the network seam the API clients; both are needed, as a
  // WHM server is reached either way.
  ClientSources inner_{LoopbackDial, LoopbackNet()};
};

// Adapted hands a built source to the kinds.
template <typename S>
class Adapted final : public jobs::MigrationSource {
 public:
  // Takes the source over by move, so whatever has to be redirected to loopback must be changed
  // before this.
  explicit Adapted(S source) : source_(std::move(source)) {}
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                   std::string_view user) override {
    return source_.StreamArchive(ctx, user);
  }
  // Reports no fingerprints from a fetch. Those the test compares were pinned when the server was
  // registered.
  Fingerprints Captured() const override { return {}; }

 private:
  S source_;
};

// JobSources build the kinds' sources as the panel does, from the stored rows, reaching the
// TEST-NET names on loopback; the WHM side's pkgacct is the stand-in's.
jobs::MigrationSourceBuilders JobSources() {
  return {.DA = [](const store::DAServerRow& row,
                   const backupkey::Material& key) -> base::Result<std::unique_ptr<jobs::MigrationSource>> {
            // The panel's own builder turns the stored row and the key into a source, so the jobs
            // work with what registration stored; only the network is replaced afterwards.
            auto src = jobs::buildDASource(row, key);
            if (!src) return src.error();
            src->API->Net = LoopbackNet();
            return std::make_unique<Adapted<dasrc::Source>>(std::move(*src));
          },
          .WHM = [](const store::WHMServerRow& row,
                    const backupkey::Material& key) -> base::Result<std::unique_ptr<jobs::MigrationSource>> {
            auto src = jobs::buildSource(row, key);
            if (!src) return src.error();
            // A WHM source may come with an API client, an SSH client or both, depending on its
            // row, so each is redirected only where it exists.
            if (src->WHM) src->WHM->Net = LoopbackNet();
            if (src->SSH) {
              src->SSH->Dialer = LoopbackDial;
              src->SSH->PkgacctPath = kPkgacct;
            }
            return std::make_unique<Adapted<whmsrc::Source>>(std::move(*src));
          }};
}

// The mailbox every migrated account brings: its password's hash as the old panels store it,
// the one the mail server checks after the move, and a message in its inbox.
constexpr const char* kMailHash =
    "$6$e2esalt$8Bk2Tn91ZNAGvIMckN1gx6oerxpW7jkwuyMfdxmGbcT7nkOKFMhi8KYw0IMI2G935hwhk2gQH8WwjCv/OS5UU1";
// The same hash behind a prefix that names its scheme. CheckMailbox compares the stored value with
// it, which shows that the old password was carried over and not replaced.
constexpr const char* kMailboxHash =
    "{SHA512-CRYPT}$6$e2esalt$"
    "8Bk2Tn91ZNAGvIMckN1gx6oerxpW7jkwuyMfdxmGbcT7nkOKFMhi8KYw0IMI2G935hwhk2gQH8WwjCv/"
    "OS5UU1";
// Names the source user, so a message that reached the wrong account fails the comparison in
// CheckMailbox, which builds its expected text here too.
std::string Message(const std::string& user) {
  return "Subject: for " + user + "\n\nhello\n";
}

// DABackup is a DirectAdmin backup of user with one site, one database and its page, and one
// mailbox with a message.
std::string DABackup(const std::string& user, const std::string& domain) {
  // The hash sits in the domain's passwd file and the message under domains/<domain>/Maildir,
  // while domain.conf names the document root by the old home. The ":2,S" ending is the Maildir
  // flag for a message already read. The page holds the source user's name, which Moved looks for
  // after the move.
  return fb::Build({fb::File("backup/user.conf", "username=" + user + "\ndomain=" + domain + "\n"),
                    fb::File("backup/email/" + domain + "/passwd", std::string("info:") + kMailHash + "\n"),
                    fb::File("domains/" + domain + "/Maildir/info/cur/1.msg:2,S", Message(user), 0600),
                    fb::File("backup/domains.conf", domain + "\n"),
                    fb::File("backup/" + domain + "/domain.conf",
                             "documentroot=/home/" + user + "/domains/" + domain + "/public_html\n"),
                    fb::File("backup/" + user + "_shop.conf", "db_collation=SCHEMA_NAME=" + user + "_shop\n"),
                    fb::File("backup/" + user + "_shop.sql", "CREATE TABLE t (x int);\n"),
                    fb::File("domains/" + domain + "/public_html/index.html", "<p>" + user + "</p>")},
                   fb::Compression::kGzip)
      .value();
}

// CpanelBackup is a pkgacct archive of user with one site, one database and its page, and one
// mailbox with a message.
std::vector<fb::Entry> CpanelBackup(const std::string& user, const std::string& domain) {
  // The layout differs from DABackup, the content does not: mail lies under homedir/mail, and the
  // hash is followed by further shadow fields (":19000::::::"), which must not end up in the
  // stored hash.
  return fb::Cpanel(
      fb::CpmovePrefix(user),
      {fb::File("version", "pkgacct version: 11\n"),
       fb::File("cp/" + user, "USER=" + user + "\nDOMAIN=" + domain + "\n"),
       fb::File("userdata/main", "main_domain: " + domain + "\n"), fb::Dir("homedir/"),
       fb::File("homedir/public_html/index.html", "<p>" + user + "</p>"),
       fb::File("homedir/etc/" + domain + "/shadow", std::string("info:") + kMailHash + ":19000::::::\n"),
       fb::File("homedir/mail/" + domain + "/info/cur/1.eml:2,S", Message(user), 0600),
       fb::File("mysql/" + user + "_wp.sql", "CREATE TABLE t (i INT);\n")});
}

// HostMail hands archives' Maildirs to and from the mail backend in force, as the panel does.
class HostMail final : public jobs::ArchiveMail {
 public:
  // Keeps references only, so the repository and the agent client must outlive this object.
  HostMail(store::MailRepo& mail, agentclient::Interface& agent) : mail_(mail), agent_(agent) {}
  base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override {
    // The backend is looked up anew at each call, so a change of the mail settings takes effect
    // with the next mailbox.
    auto backend = Backend(ctx);
    if (!backend) return backend.error();
    return (*backend)->ExportMaildir(ctx, uid, domain, local_part, out_tar);
  }
  base::Result<void> ImportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, std::string_view password_hash,
                                   int64_t quota_bytes, std::string_view tar) override {
    auto backend = Backend(ctx);
    if (!backend) return backend.error();
    // The views are copied into strings of the spec, which therefore does not depend on the
    // caller's buffers.
    return (*backend)->ImportMaildir(
        ctx, mailbackend::MailboxImportSpec{.UID = uid,
                                            .Domain = std::string(domain),
                                            .LocalPart = std::string(local_part),
                                            .PasswordHash = std::string(password_hash),
                                            .QuotaBytes = quota_bytes,
                                            .SourceTar = std::string(tar)});
  }

 private:
  base::Result<std::unique_ptr<mailbackend::MailBackend>> Backend(const base::Context& ctx) const {
    auto backend = mailbackend::ActiveOrLocal(ctx, {.Store = &mail_, .Agent = &agent_});
    if (!backend) return backend.error();
    // A lookup that succeeds without finding a backend becomes an error here, so both callers can
    // use the pointer without a check of their own.
    if (!*backend) return base::New("no mail backend");
    return backend;
  }
  store::MailRepo& mail_;
  agentclient::Interface& agent_;
};

// What the whole suite shares, because entering the sandbox and starting the servers is done once.
// Members go in reverse order of declaration, so the order matters: PowerDNS stops before the
// directory it runs in is removed, and the sandbox goes last.
struct Servers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<agent::webtest::Service>> Services;  // after the sandbox: stopped first
  testutil::TempDir DNSDir;
  agent::powerdns::Config DNSConfig;
  std::unique_ptr<agent::pdnstest::Server> PowerDNS;
  testutil::TempDir HostDir;
  // The web group writes certificates here and the panel is pointed at the same directory, so both
  // must take the path from this method.
  std::string CertRoot() const { return Sandbox->Scratch("ssl"); }
  std::unique_ptr<mariadbtest::Server> MariaDB;  // absent where not installed
  // The foreign side.
  std::unique_ptr<dasrc::datest::FakeDirectAdmin> DA;
  std::unique_ptr<whmsrc::whmtest::FakeWHM> WHM;
  std::unique_ptr<sshexec::sshtest::Server> SSH;
};

// Each test gets a panel, an agent on a unix socket and a job worker of its own, on top of the
// servers the suite shares. A request made with Do reaches a route, which stores rows and jobs and
// wakes the worker; the worker fetches the backup from a fake source and calls the agent through
// the socket, and the agent changes the host. The helpers then look at both ends, the panel's rows
// and the host's users, files and databases.
class MigrationsE2ETest : public apitest::APITest {
 protected:
  // Sorts what can go wrong into two kinds: a missing prerequisite fills skip_ and the tests are
  // skipped, while a server that should run but does not start fills broken_ and they fail.
  static void SetUpTestSuite() {
    if (auto why = apitest::WebStackUnavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    if (auto why = agent::pdnstest::Unavailable(); !why.empty()) {
      skip_ = why + " is not installed";
      return;
    }
    if (auto why = sshexec::sshtest::WhyNotRunnable(); !why.empty()) {
      skip_ = why;
      return;
    }
    // Entered after the checks for installed programs and before the first server starts, since
    // the web stack has to run inside it.
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<Servers>();
    servers_->Sandbox = std::move(*box);
    // The source tree's own units are listed first. The variables are set before Start and before
    // the worker thread exists, because setenv must not run while another thread reads the
    // environment.
    const std::string units = std::string(VESTRION_SOURCE_DIR) +
                              "/deploy/systemd:/etc/systemd/system:/run/systemd/system:/lib/systemd/system:"
                              "/usr/lib/systemd/system";
    ::setenv("VESTRION_DEV_UNIT_PATH", units.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::setenv("VESTRION_DEV_PROJECTS", servers_->HostDir.Join("projects").c_str(), 1);  // NOLINT
    ::setenv("VESTRION_DEV_PROJID", servers_->HostDir.Join("projid").c_str(), 1);      // NOLINT
    // Kept as text, since an assertion for the tests has to wait until SetUp.
    broken_ = Start();
  }

  // Stops the servers here, while the test program still runs normally, and not during the
  // destruction of static objects.
  static void TearDownTestSuite() { servers_.reset(); }

  // Starts the servers one after another and answers the first failure as text, or an empty string
  // when all run. What has started by then stays in servers_ and is stopped with it.
  static std::string Start() {
    if (auto why = apitest::StartWebStack(servers_->Services, kPHP); !why.empty()) return why;
    // Both ports are picked up front, because the API port goes into the configuration that
    // Install works from, before the server exists.
    auto dns_port = agent::pdnstest::FreePort();
    auto api_port = agent::pdnstest::FreePort();
    if (!dns_port || !api_port) return "no free port";
    const testutil::TempDir& dir = servers_->DNSDir;
    servers_->DNSConfig = agent::powerdns::Config{.APIKeyPath = dir.Join("etc/vestrion/pdns-api.key"),
                                                  .DropInDir = dir.Join("etc/powerdns/pdns.d"),
                                                  .DataDir = dir.Join("var/lib/powerdns"),
                                                  .APIPort = *api_port};
    // Install gets a fake runner and paths under the temporary directory. The server itself is
    // started below, from the same drop-in directory and API port.
    testutil::FakeRunner runner;
    httpclient::CurlClient client{agent::powerdns::APIClientOptions()};
    agent::powerdns::Manager installer(client, runner, servers_->DNSConfig);
    if (auto installed = installer.Install(base::Context()); !installed) return installed.error().Message();
    auto started = agent::pdnstest::Server::Start({.Dir = dir.path(),
                                                   .DropInDir = servers_->DNSConfig.DropInDir,
                                                   .DNSPort = *dns_port,
                                                   .APIPort = *api_port});
    if (!started) return started.error().Message();
    servers_->PowerDNS = std::move(*started);
    // Only a missing installation is tolerated: MariaDB then stays null, and the database checks
    // in Moved and Delete are left out. Any other failure breaks the suite.
    if (auto mariadb = mariadbtest::Server::Start()) {
      servers_->MariaDB = std::move(*mariadb);
    } else if (!mariadb.error().Is(mariadbtest::ErrNotInstalled)) {
      return mariadb.error().Message();
    }
    auto da = dasrc::datest::FakeDirectAdmin::Start("admin", kLoginKey);
    if (!da) return da.error().Message();
    servers_->DA = std::move(*da);
    auto whm = whmsrc::whmtest::FakeWHM::Start("root", kToken);
    if (!whm) return whm.error().Message();
    servers_->WHM = std::move(*whm);
    auto ssh = sshexec::sshtest::Server::Start(kSSHSetup);
    if (!ssh) return ssh.error().Message();
    servers_->SSH = std::move(*ssh);
    return {};
  }

  // Builds the agent's groups first, registers them on one dispatcher and serves it on the socket;
  // then come the settings, the key and the directories; last the worker, which needs all of these
  // from its first job on.
  void SetUp() override {
    // Comes before anything that reads servers_, which is empty when the suite was skipped.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    const testutil::TempDir& host = servers_->HostDir;
    cron_ = std::make_unique<agent::cron::Handlers>(
        base::Logger::Discard(), agent::cron::Options{.CrontabsDir = host.Join("cron/crontabs")});
    // The groups that keep data of their own for an account; the accounts group is given this
    // list. It holds plain pointers, so cron_ and databases_ are declared before accounts_ and
    // outlive it.
    std::vector<agent::AccountData*> account_data = {cron_.get()};
    if (servers_->MariaDB != nullptr) {
      // The manager talks to the private server's real socket, but its commands and its systemd
      // calls go to the fakes, so the host's own database service is left alone.
      mariadb_ = std::make_unique<agent::mariadb::Manager>(
          fake_runner_, fake_systemd_, agent::mariadb::Paths{.Socket = servers_->MariaDB->Socket()});
      pma_ = std::make_unique<agent::phpmyadmin::Manager>(
          fake_runner_, fake_systemd_, agent::phpmyadmin::Paths{.TokenDir = sockets_.Join("pma-tokens")});
      mongo_ = std::make_unique<agent::mongodb::Manager>(fake_runner_, fake_systemd_);
      databases_ = std::make_unique<agent::databases::Handlers>(agent::databases::Deps{
          .Logger = base::Logger::Discard(), .MariaDB = *mariadb_, .PhpMyAdmin = *pma_, .MongoDB = *mongo_});
      databases_->Register(dispatcher_);
      // Joins the list only where the group exists; without MariaDB the accounts group handles
      // cron data alone.
      account_data.push_back(databases_.get());
    }
    const auto slice_drop_ins = agent::slice::DropInDirs::Under(host.Join("systemd"));
    // This group gets the real runner and /home, so accounts become real users on the host. The
    // cage, the slice drop-ins and the quota files are kept under the suite's temporary directory
    // instead.
    accounts_ = std::make_unique<agent::accounts::Handlers>(
        agent::accounts::Deps{.Logger = base::Logger::Discard(),
                              .Runner = runner_,
                              .PlainRunner = plain_runner_,
                              .Systemd = systemd_,
                              .CPUs = types::HostCPUs::FromAffinity(),
                              .Locations = {.CageRoot = host.Join("cage"),
                                            .HomeRoot = "/home",
                                            .SliceDropIns = slice_drop_ins,
                                            .QuotaMount = "/home"},
                              .QuotaFiles = &projects_,
                              .NFTPresent = [] { return false; },
                              .Data = account_data});
    ASSERT_TRUE(base::MkdirAll(servers_->CertRoot(), 0755));
    web_ =
        std::make_unique<agent::web::Stack>(runner_, systemctl_lock_, base::Logger::Discard(),
                                            agent::web::HostPaths{.Web = {.CertRoot = servers_->CertRoot()}});
    // The panel has to look for certificates where the agent's web stack keeps them.
    deps_->SSLCertDir = servers_->CertRoot();
    dns_stack_ = std::make_unique<agent::dns::Stack>(runner_, base::Logger::Discard(), servers_->DNSConfig);
    accounts_->Register(dispatcher_);
    cron_->Register(dispatcher_);
    web_->Register(dispatcher_);
    dns_stack_->Register(dispatcher_);
    // The mail and the backup group unpack archives through the same helper program, the one built
    // along with the test.
    mail_ = std::make_unique<agent::mail::Handlers>(base::Logger::Discard(), runner_,
                                                    agent::mail::Paths{.UnpackProgram = VESTRION_UNPACK_BIN});
    mail_->Register(dispatcher_);
    agent::backups::Deps archive_deps{
        .Logger = base::Logger::Discard(), .Runner = &runner_, .UnpackProgram = VESTRION_UNPACK_BIN};
    // Dumps and restores go to the private server. Without MariaDB the field keeps its default.
    if (servers_->MariaDB != nullptr)
      archive_deps.MariaDB = {.Socket = servers_->MariaDB->Socket(), .User = "root"};
    backups_ = std::make_unique<agent::backups::Handlers>(std::move(archive_deps));
    backups_->Register(dispatcher_);
    // TearDown cancels this context to end the worker's loop.
    std::tie(worker_stop_, worker_cancel_) = base::WithCancel(base::Context::Background());
    // All groups are registered by now. Start answers an empty text on success, otherwise the
    // reason.
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();

    // New accounts take uids that are free on the host, with no home yet.
    uint32_t uid = 42000 + static_cast<uint32_t>(::getpid() % 1000) * 16;
    // A uid counts as free only if no user, no group and no home directory has it; a home left by
    // an earlier run would otherwise be taken over by a new account.
    const auto free = [](uint32_t u) {
      return ::getpwuid(u) == nullptr && ::getgrgid(u) == nullptr &&
             !fs::exists("/home/u" + std::to_string(u));
    };
    // Looks for 16 free uids in a row, moving on by 16 after a block with a taken one. The break
    // skips the loop's own step, so uid still names the start of the free block. The first block
    // depends on the process id: 12345 gives 42000 + 345 * 16 = 47520, which keeps parallel runs
    // apart.
    for (bool all = false; !all; uid += 16) {
      all = true;
      for (uint32_t k = 0; k < 16 && all; ++k) all = free(uid + k);
      if (all) break;
    }
    // The mark is the highest uid in use, so one below the block makes numbering go on at the
    // block's first uid.
    ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(uid - 1)));
    // Stored before any run starts, since the moved domains get zones on the DNS server.
    ASSERT_TRUE(
        dns().SetDNSSettings(ctx_, store::DNSSettings{.ServerIP = "127.0.0.1",
                                                      .Nameservers = {"ns1.host.test", "ns2.host.test"},
                                                      .SOAEmail = "hostmaster@host.test"}));
    backup_key_.Key.fill(9);
    // The worker below gets the same key. Credentials sealed when a server is registered could not
    // be opened by the jobs if the two differed.
    deps_->BackupKey = &backup_key_;
    deps_->MigrationSources = &sources_;
    // Also shared with the worker, as ImportStagingDir: routes and jobs must mean the same
    // directory, and the tests look there for files left behind.
    deps_->ArchiveStagingDir = Staging();
    ASSERT_TRUE(base::MkdirAll(Staging(), 0700));
    // Needs the repositories and the agent client, so it cannot be built before both exist.
    host_mail_ = std::make_unique<HostMail>(repos_->Mail, *deps_->Agent);
    // With an idle interval of an hour the worker in practice runs when it is woken, by a route or
    // by AllJobsEnd. The paused run depends on that: its jobs must not start by themselves.
    worker_ = std::make_unique<jobs::Worker>(jobs(),
                                             jobs::PanelKinds({.Agent = *deps_->Agent,
                                                               .Log = base::Logger::Discard(),
                                                               .Accounts = &accounts(),
                                                               .Domains = &domains(),
                                                               .DNS = &dns(),
                                                               .Mail = &repos_->Mail,
                                                               .ArchiveMailImport = host_mail_.get(),
                                                               .Databases = &repos_->Databases,
                                                               .Archives = &repos_->Backups,
                                                               .BuildStageRoot = sockets_.Join("build"),
                                                               .RestoreStageRoot = sockets_.Join("restore"),
                                                               .ImportStagingDir = Staging(),
                                                               .Repos = repos_.get(),
                                                               .BackupKey = &backup_key_,
                                                               .MigrationSources = JobSources()}),
                                             base::Logger::Discard(),
                                             jobs::Config{.IdleInterval = std::chrono::hours(1)});
    // Lets the routes wake the worker when they queue a job.
    deps_->Worker = worker_.get();
    // Started after everything the kinds point to is in place, since a job may run from here on.
    worker_thread_ = std::jthread([this] { (void)worker_->Run(worker_stop_); });
    admin_ = MakeAccount("vtmadm" + Tag(), types::kRoleAdmin);
    admin_token_ = SessionFor(admin_.ID);
  }

  // The order matters: the worker is cancelled and joined first, because a running job may still
  // call the agent, then the agent stops, and the store goes last with the base fixture.
  void TearDown() override {
    worker_cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    // Users a failed test left behind.
    for (const std::string& name : made_users_) {
      // A test that got to its end has deleted its users through the routes, so this finds work
      // only after a failure.
      if (::getpwnam(name.c_str()) == nullptr) continue;
      (void)base::ExecRunner().Run(base::Context(), {.Argv = {"userdel", "-f", "-r", name}});
    }
    APITest::TearDown();
  }

  // Account names become users on the real host, so they carry part of the process id. At most
  // four digits keep them short.
  static std::string Tag() { return std::to_string(::getpid() % 10000); }
  std::string Staging() const { return sockets_.Join("import-staging"); }

  // AllJobsEnd waits until every job has ended, waking the worker at each look; it lists the
  // jobs that failed.
  std::string AllJobsEnd() {
    // Waits up to three minutes. Waking at each look matters because a finished job may have
    // queued another one, which the idle worker would not pick up for an hour. An empty list, or
    // one that cannot be read, counts as ended, so the jobs must be queued before this is called.
    apitest::Eventually(
        [&] {
          worker_->Wake();
          const auto all = jobs().ListJobs(ctx_, {}, std::nullopt, 10000).value_or(std::vector<store::Job>{});
          return std::all_of(all.begin(), all.end(), [](const store::Job& j) {
            return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
          });
        },
        std::chrono::seconds(180));
    // Lists whatever is not done, so jobs still waiting or running when the time is up are
    // reported too, with their state.
    std::string failed;
    for (const store::Job& j :
         jobs().ListJobs(ctx_, {}, std::nullopt, 10000).value_or(std::vector<store::Job>{}))
      if (j.State != store::kJobStateDone)
        failed += base::Format("\n%d %s %s %s", j.ID, j.Kind, j.State.str(), j.Result);
    return failed;
  }

  // Register registers a server through the routes as token and answers its id.
  int64_t Register(const std::string& kind, const std::string& token, const std::string& body) {
    // The kind is the path segment, "da" or "whm".
    const auto w = Do("POST", "/api/" + kind + "/servers", token, body);
    EXPECT_EQ(w.Code(), 201) << w.Body();
    // One record decodes both kinds of server, as only the id is read. It is 0 when the answer
    // does not decode, which the callers assert against.
    auto id = base::json::Unmarshal<types::DAServer>(w.Body());
    return id ? id->ID : 0;
  }
  std::string DABody() const {
    // The port is the one the fake really listens on, because the loopback seam replaces the host
    // alone. The transport chosen fetches backups over the API, so this server needs no SSH login.
    return base::Format(R"({"label":"da","hostname":%q,"port":%d,"da_login_key":%q,)"
                        R"("preferred_transport":"da_api"})",
                        kDAName, servers_->DA->Port(), kLoginKey);
  }

  // Run starts a run of kind on server for (source user, target user) pairs and answers its id.
  int64_t Run(const std::string& kind, const std::string& token, int64_t server, int64_t package,
              const std::vector<std::pair<std::string, std::string>>& users,
              const std::string& policy = "fail") {
    std::string items;
    for (const auto& [src, target] : users) {
      if (!items.empty()) items += ",";
      // The address is made from the target name, so accounts of one run do not share one.
      items += base::Format(R"({"source_user":%q,"target_username":%q,"target_email":"%s@example.net"})", src,
                            target, target);
      // Noted before the request is sent, so TearDown removes the user even if the run fails
      // halfway.
      made_users_.push_back(target);
    }
    // The kind also forms the name of the server field, "da_server_id" or "whm_server_id".
    const auto w = Do("POST", "/api/" + kind + "/migrations", token,
                      base::Format(R"({"%s_server_id":%d,"default_package_id":%d,"collision_policy":%q,)"
                                   R"("items":[%s]})",
                                   kind, server, package, policy, items));
    // Accepted, not finished: the accounts are moved by the jobs, so callers go on with
    // AllJobsEnd.
    EXPECT_EQ(w.Code(), 202) << w.Body();
    return base::json::Unmarshal<MigrationCreated>(w.Body()).value_or(MigrationCreated{}).MigrationID;
  }

  // Without an owner the package is an administrator's; the reseller test passes one to get
  // packages that belong to a reseller.
  int64_t Package(const std::string& name, std::optional<int64_t> owner = std::nullopt) {
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    // 256 MiB of memory, and below 1 GiB of disk. The wide type is spelled out because the limits
    // are 64-bit byte counts.
    limits.MemoryMaxBytes = int64_t{256} << 20;
    limits.TasksMax = 100;
    limits.DiskQuotaBytes = int64_t{1} << 30;
    limits.InodeQuota = 50000;
    auto id = packages().CreatePackage(ctx_, name, owner, limits);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Moved checks one migrated account on the host: its user and home, its site with the
  // page under its uid, its database; and answers the account.
  types::Account Moved(const store::MigrationItemRow& item, const std::string& domain,
                       const std::string& page) {
    // Not fatal, so the item's log is printed and the checks below still show how far the move
    // got.
    EXPECT_EQ(item.Item.State, types::kMigrationItemStateDone)
        << item.Item.SourceUser << ": " << item.Item.Log;
    // The empty account has id 0, which callers test before they go on to delete it.
    if (!item.Item.AccountID) {
      ADD_FAILURE() << item.Item.SourceUser << " has no account";
      return {};
    }
    auto acc = accounts().GetAccount(ctx_, *item.Item.AccountID);
    EXPECT_TRUE(acc);
    if (!acc) return {};
    EXPECT_EQ(acc->Username, item.Item.TargetUsername);
    // Looks at the host's user database, not the panel's row: the user must exist there, and with
    // the uid the panel stored.
    const passwd* pw = ::getpwnam(acc->Username.c_str());
    EXPECT_NE(pw, nullptr) << acc->Username;
    if (pw != nullptr) {
      EXPECT_EQ(pw->pw_uid, acc->UID);
    }
    auto dom = domains().GetDomainByName(ctx_, domain);
    EXPECT_TRUE(dom) << domain;
    if (dom) {
      EXPECT_EQ(dom->AccountID, acc->ID);
      // Homes are named by uid, not by user name. The slash at the end keeps one uid from matching
      // a longer one that starts with the same digits.
      EXPECT_TRUE(dom->DocRoot.starts_with(base::Format("/home/u%d/", acc->UID))) << dom->DocRoot;
      const std::string index = dom->DocRoot + "/index.html";
      // The page names the source user, so this also catches two accounts that got each other's
      // files. A missing file reads as "(none)" and fails here with its path.
      EXPECT_EQ(base::ReadFile(index).value_or("(none)"), page) << index;
      struct stat st {};
      EXPECT_EQ(::stat(index.c_str(), &st), 0) << index;
      // The restore works as root, so the file has to be handed to the account; left to root, the
      // site's owner could not change it.
      EXPECT_EQ(st.st_uid, acc->UID) << index;
    }
    CheckMailbox(*acc, domain, item.Item.SourceUser);
    if (servers_->MariaDB != nullptr) {
      // The panel's rows come first, then each name is looked up in the server itself, since a row
      // alone does not prove that the database was created.
      auto dbs = repos_->Databases.ListMariaDBDatabases(ctx_, acc->ID);
      EXPECT_TRUE(dbs && !dbs->empty()) << acc->Username << " has no database";
      if (dbs) {
        for (const auto& db : *dbs) {
          const auto names = mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
                                 .Column(base::Format("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA "
                                                      "WHERE SCHEMA_NAME = '%s'",
                                                      db.Name));
          EXPECT_EQ(names, std::vector<std::string>{db.Name});
        }
      }
    }
    return *acc;
  }

  // CheckMailbox checks the account's mailbox info@domain: made with the backup's hash, its message
  // in the Maildir the mail server reads, the account's, and no copy left in the old panel's
  // folders.
  void CheckMailbox(const types::Account& acc, const std::string& domain, const std::string& source_user) {
    // The assertions return from this helper only; Moved goes on with the databases.
    auto md = repos_->Mail.GetMailDomainByName(ctx_, domain);
    ASSERT_TRUE(md) << domain << " has no mail domain";
    EXPECT_EQ(md->AccountID, acc.ID);
    auto box = repos_->Mail.GetMailboxByAddress(ctx_, md->ID, "info");
    ASSERT_TRUE(box) << "info@" << domain << " was not made";
    EXPECT_EQ(repos_->Mail.GetMailboxPasswordHash(ctx_, box->ID).value_or(""), kMailboxHash);
    const std::string home = base::Format("/home/u%d", acc.UID);
    const std::string cur = home + "/Maildir/" + domain + "/info/cur";
    std::vector<std::string> messages;
    std::error_code ec;
    // With the error code a missing folder gives an empty walk and not an exception, so the
    // comparison below fails and names the folder.
    for (const auto& e : fs::directory_iterator(cur, ec)) {
      messages.push_back(base::ReadFile(e.path().string()).value_or("(unreadable)"));
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link would be judged by its own owner and
      // not by its target's.
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, acc.UID) << e.path();
    }
    // Exactly one message with the source user's text: a lost, a doubled or a foreign one fails
    // alike.
    EXPECT_EQ(messages, std::vector<std::string>{Message(source_user)}) << cur;
    // The first path is where a cPanel backup keeps mail, the second where a DirectAdmin backup
    // does. Both are checked for both kinds.
    EXPECT_FALSE(fs::exists(home + "/mail/" + domain)) << "a second copy in the old folders";
    EXPECT_FALSE(fs::exists(home + "/domains/" + domain + "/Maildir")) << "a second copy in the old folders";
  }

  // Delete deletes the account through the routes and checks that the host keeps nothing of it.
  void Delete(const types::Account& acc, const std::string& domain) {
    // The names are read before the request, because the rows may be gone once the account is
    // deleted.
    std::vector<std::string> dbs;
    for (const auto& db :
         repos_->Databases.ListMariaDBDatabases(ctx_, acc.ID).value_or(std::vector<store::MariaDBDatabase>{}))
      dbs.push_back(db.Name);
    const auto w = Do("DELETE", "/api/accounts/" + std::to_string(acc.ID), admin_token_);
    // Deleting is queued as well, so the host can be checked only after the jobs have ended.
    ASSERT_EQ(w.Code(), 202) << w.Body();
    // This looks at the store's whole job list, so a job that failed earlier in the test is
    // reported here again.
    EXPECT_EQ(AllJobsEnd(), "");
    EXPECT_EQ(::getpwnam(acc.Username.c_str()), nullptr) << acc.Username;
    EXPECT_FALSE(fs::exists(base::Format("/home/u%d", acc.UID)));
    EXPECT_FALSE(domains().GetDomainByName(ctx_, domain)) << domain;
    // The site's configuration and, below, the account's PHP pool lie outside the home directory,
    // so they would survive its removal if the web group did not drop them.
    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + domain + ".conf"));
    EXPECT_FALSE(fs::exists(base::Format("/etc/php/%s/fpm/accounts/u%d.conf", kPHP, acc.UID)));
    if (servers_->MariaDB != nullptr) {
      for (const std::string& db : dbs) {
        const auto left =
            mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
                .Column(base::Format("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE "
                                     "SCHEMA_NAME = '%s'",
                                     db));
        // Asks the server, not the panel: a dropped row would otherwise hide a database left
        // behind.
        EXPECT_EQ(left, std::vector<std::string>{}) << db;
      }
    }
  }

  // Static, because the servers outlive a single test; skip_ and broken_ carry the suite's outcome
  // into SetUp.
  static inline std::unique_ptr<Servers> servers_;
  static inline std::string skip_;
  static inline std::string broken_;

  // Belongs to one test: the agent's socket, the staging directories and the build and restore
  // folders lie here, so nothing staged by one test is seen by the next.
  testutil::TempDir sockets_;
  // A fixed locale keeps the tools' output in the form that code reading it expects. The runner
  // below passes no such setting.
  base::ExecRunner runner_{{"LC_ALL=C"}};
  base::ExecRunner plain_runner_;
  // systemd_ and the web stack take this same lock, so their systemctl calls do not overlap.
  std::mutex systemctl_lock_;
  agent::systemd::Manager systemd_{runner_, systemctl_lock_};
  // Members are initialised before SetUp can skip, so this has to cope with servers_ being empty.
  // The two files are the ones named in the environment by SetUpTestSuite.
  agent::quota::RealFileStore projects_{servers_ != nullptr ? servers_->HostDir.Join("projects") : "",
                                        servers_ != nullptr ? servers_->HostDir.Join("projid") : ""};
  std::unique_ptr<agent::cron::Handlers> cron_;
  testutil::FakeRunner fake_runner_;
  std::mutex fake_systemctl_lock_;
  // Runner, lock and manager form a second set for the database group alone, apart from the real
  // systemd_ above.
  agent::systemd::Manager fake_systemd_{fake_runner_, fake_systemctl_lock_};
  std::unique_ptr<agent::mariadb::Manager> mariadb_;
  std::unique_ptr<agent::phpmyadmin::Manager> pma_;
  std::unique_ptr<agent::mongodb::Manager> mongo_;
  std::unique_ptr<agent::databases::Handlers> databases_;
  std::unique_ptr<agent::accounts::Handlers> accounts_;
  std::unique_ptr<agent::web::Stack> web_;
  std::unique_ptr<agent::dns::Stack> dns_stack_;
  std::unique_ptr<agent::mail::Handlers> mail_;
  std::unique_ptr<agent::backups::Handlers> backups_;
  std::unique_ptr<HostMail> host_mail_;
  backupkey::Material backup_key_{};
  LoopbackSources sources_;
  // Declared after the groups registered on it, and before the agent that serves it, so that at
  // destruction the agent goes first and the groups last.
  agent::Dispatcher dispatcher_{std::nullopt};
  apitest::AgentOnSocket agent_;
  base::Context worker_stop_;
  base::CancelFunc worker_cancel_;
  std::unique_ptr<jobs::Worker> worker_;
  // Declared after the worker it runs, so the thread is gone before the worker is.
  std::jthread worker_thread_;
  types::Account admin_;
  std::string admin_token_;
  // Filled by Run, and by hand in the test that imports without a run; TearDown reads it.
  std::vector<std::string> made_users_;
};

// The whole way for both kinds of source: register, list, run, check on the host, delete. Deleting
// at the end is part of the test, and it also frees the host for the next one.
TEST_F(MigrationsE2ETest, TwoAccountsFromEachServerAreProvisionedAndRestored) {
  const std::string tag = Tag();
  struct Moving {
    std::string Source, Target, Domain;
  };
  // The target names differ from the source names, so a name taken from the backup instead of the
  // request would be noticed.
  const std::vector<Moving> from_da = {{"dabob", "vtmda1" + tag, "da1-" + tag + ".example"},
                                       {"daeve", "vtmda2" + tag, "da2-" + tag + ".example"}};
  const std::vector<Moving> from_whm = {{"cpbob", "vtmcp1" + tag, "cp1-" + tag + ".example"},
                                        {"cpeve", "vtmcp2" + tag, "cp2-" + tag + ".example"}};
  servers_->DA->SetUsers({"dabob", "daeve"});
  // The backup is filed under the login the panel uses, "admin", and the user it belongs to.
  for (const Moving& m : from_da) servers_->DA->SetBackup("admin", m.Source, DABackup(m.Source, m.Domain));
  for (const Moving& m : from_whm) {
    ASSERT_TRUE(fb::WriteToFile(servers_->SSH->Dir() + "/home/fixtures/" + m.Source + ".tar",
                                CpanelBackup(m.Source, m.Domain), fb::Compression::kGzip));
  }
  servers_->WHM->SetAccounts({{.User = "cpbob"}, {.User = "cpeve"}});

  // Registration probes each server and pins what it showed.
  const int64_t da = Register("da", admin_token_, DABody());
  // This server is registered with a token for the API and a key for SSH, each with its own port:
  // backups come from pkgacct over SSH.
  const int64_t whm =
      Register("whm", admin_token_,
               base::Format(R"({"label":"whm","hostname":%q,"port":%d,"whm_token":%q,"ssh_user":%q,)"
                            R"("ssh_port":%d,"ssh_private_key":%q})",
                            kWHMName, servers_->WHM->Port(), kToken, sshexec::sshtest::kUser,
                            servers_->SSH->Port(), servers_->SSH->KeyOpenSSH()));
  ASSERT_NE(da, 0);
  ASSERT_NE(whm, 0);
  // The certificate seen by the probe at registration must be the fake's own.
  EXPECT_EQ(repos_->Foreign.GetDAServer(ctx_, da)->Server.TLSFingerprint, servers_->DA->Fingerprint());
  const auto whm_row = repos_->Foreign.GetWHMServer(ctx_, whm);
  EXPECT_EQ(whm_row->Server.TLSFingerprint, servers_->WHM->Fingerprint());
  // For WHM a second pin is stored, the SSH host key, since the backup travels over that
  // connection.
  EXPECT_EQ(whm_row->Server.SSHHostFP, servers_->SSH->HostKeyFP());
  // The request carries no login key, so the answer shows that the stored one can be opened and
  // used.
  auto w = Do("GET", base::Format("/api/da/servers/%d/accounts", da), admin_token_);
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_NE(w.Body().find("daeve"), std::string::npos) << w.Body();

  const int64_t package = Package("migrated" + tag);
  std::vector<std::pair<std::string, std::string>> da_users, whm_users;
  for (const Moving& m : from_da) da_users.emplace_back(m.Source, m.Target);
  for (const Moving& m : from_whm) whm_users.emplace_back(m.Source, m.Target);
  // Both runs are queued before anything is waited for, so jobs of both kinds share the worker and
  // the agent.
  const int64_t da_run = Run("da", admin_token_, da, package, da_users);
  const int64_t whm_run = Run("whm", admin_token_, whm, package, whm_users);
  ASSERT_NE(da_run, 0);
  ASSERT_NE(whm_run, 0);
  ASSERT_EQ(AllJobsEnd(), "");

  EXPECT_EQ(repos_->Foreign.GetDAMigration(ctx_, da_run)->State, types::kMigrationStateDone);
  EXPECT_EQ(repos_->Foreign.GetWHMMigration(ctx_, whm_run)->State, types::kMigrationStateDone);
  std::vector<std::pair<types::Account, std::string>> moved;
  // Checks one run against the accounts it should have moved. The assertions end the lambda only,
  // so a failure in one run still leaves the other to be checked.
  const auto check = [&](const std::vector<store::MigrationItemRow>& items, const std::vector<Moving>& want) {
    ASSERT_EQ(items.size(), want.size());
    for (const Moving& m : want) {
      // Items are found by source user, so the order in which the store lists them does not matter
      // here.
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const store::MigrationItemRow& r) { return r.Item.SourceUser == m.Source; });
      ASSERT_NE(it, items.end()) << m.Source;
      const types::Account acc = Moved(*it, m.Domain, "<p>" + m.Source + "</p>");
      // An item without an account has been reported by Moved already; there is nothing to delete
      // for it.
      if (acc.ID != 0) moved.emplace_back(acc, m.Domain);
    }
  };
  check(*repos_->Foreign.ListDAMigrationItems(ctx_, da_run), from_da);
  check(*repos_->Foreign.ListWHMMigrationItems(ctx_, whm_run), from_whm);

  for (const auto& [acc, domain] : moved) Delete(acc, domain);
  std::vector<std::string> staged;
  // Each backup is converted into an archive in this directory before the restore reads it; one
  // left over would keep a customer's data on the disk.
  for (const auto& e : fs::directory_iterator(Staging())) {
    if (e.is_regular_file()) staged.push_back(e.path().filename().string());
  }
  EXPECT_EQ(staged, std::vector<std::string>{}) << "no converted archive stays staged";
}

// A run paused while its items wait: their jobs end deferred and leave them queued; the resume
// queues them again, and the run ends with every account moved.
TEST_F(MigrationsE2ETest, APausedRunResumesAndEnds) {
  const std::string tag = Tag();
  struct Moving {
    std::string Source, Target, Domain;
  };
  const std::vector<Moving> moving = {{"dapam", "vtmpa1" + tag, "pa1-" + tag + ".example"},
                                      {"dapeg", "vtmpa2" + tag, "pa2-" + tag + ".example"}};
  servers_->DA->SetUsers({"dapam", "dapeg"});
  std::vector<std::pair<std::string, std::string>> users;
  for (const Moving& m : moving) {
    servers_->DA->SetBackup("admin", m.Source, DABackup(m.Source, m.Domain));
    users.emplace_back(m.Source, m.Target);
  }
  const int64_t da = Register("da", admin_token_, DABody());
  ASSERT_NE(da, 0);
  const int64_t package = Package("paused" + tag);
  // Made without a nudge to the worker, the run is paused before its items start.
  deps_->Worker = nullptr;
  // Do builds the handler from deps_ when there is none, so dropping it makes the next request see
  // the changed worker pointer.
  handler_ = nullptr;
  const int64_t run = Run("da", admin_token_, da, package, users);
  ASSERT_NE(run, 0);
  const std::string path = base::Format("/api/da/migrations/%d", run);
  // Reaches the run while its jobs are still queued, as nothing has woken the worker since they
  // were made.
  ASSERT_EQ(Do("POST", path + "/pause", admin_token_).Code(), 204);
  deps_->Worker = worker_.get();
  // Dropped again so that the resume below reaches the real worker.
  handler_ = nullptr;
  // The jobs do run here, find the run paused and end as done, not as failed; the empty list is
  // what shows it.
  ASSERT_EQ(AllJobsEnd(), "");
  EXPECT_EQ(repos_->Foreign.GetDAMigration(ctx_, run)->State, types::kMigrationStatePaused);
  const auto waiting = repos_->Foreign.ListDAMigrationItems(ctx_, run);
  ASSERT_TRUE(waiting);
  // Queued and without an account: nothing was provisioned for an item whose job was deferred.
  for (const auto& row : *waiting) {
    EXPECT_EQ(row.Item.State, types::kMigrationItemStateQueued) << row.Item.SourceUser;
    EXPECT_FALSE(row.Item.AccountID) << row.Item.SourceUser;
  }

  // The earlier jobs have ended, so the resume must queue new ones; without them the wait below
  // would return at once and the run would still be paused.
  ASSERT_EQ(Do("POST", path + "/resume", admin_token_).Code(), 204);
  ASSERT_EQ(AllJobsEnd(), "");
  const auto ended = repos_->Foreign.GetDAMigration(ctx_, run);
  EXPECT_EQ(ended->State, types::kMigrationStateDone);
  EXPECT_EQ(ended->DoneItems, 2);
  const auto items = *repos_->Foreign.ListDAMigrationItems(ctx_, run);
  ASSERT_EQ(items.size(), moving.size());
  // Unlike the first test, this pairs items and expectations by position, so it relies on the
  // store listing them in the order they were requested.
  for (size_t i = 0; i < items.size(); ++i) {
    const types::Account acc = Moved(items[i], moving[i].Domain, "<p>" + moving[i].Source + "</p>");
    if (acc.ID != 0) Delete(acc, moving[i].Domain);
  }
}

// A cPanel backup imported as a new account brings its cron jobs once: stored with the account
// and counted in the import's summary, found stored by the restore's replay, which stores none
// again, and written to the account's crontab once its user exists.
TEST_F(MigrationsE2ETest, AnImportedCPanelBackupKeepsItsCronJobsOnce) {
  const std::string tag = Tag();
  const std::string name = "vtmcr" + tag;
  // This test does not go through Run, so it notes the name for TearDown itself.
  made_users_.push_back(name);
  std::vector<fb::Entry> entries = CpanelBackup("cpcron", "cr-" + tag + ".example");
  // Two jobs that name the old home and an old PHP binary. The file goes under the archive's
  // prefix, as cron/<user>, beside the entries CpanelBackup made.
  entries.push_back(fb::File(fb::CpmovePrefix("cpcron") + "cron/cpcron",
                             "*/5 * * * * /usr/local/bin/ea-php81 /home/cpcron/cron.php\n"
                             "0 3 * * * /home/cpcron/backup.sh\n"));
  auto backup = fb::Build(entries, fb::Compression::kGzip);
  ASSERT_TRUE(backup);
  // The fields of the import form. The package is created while the list is built, and its id is
  // sent as text.
  const std::vector<archives::testing::FormField> form = {
      {"archive", *backup, "cpmove-cpcron.tar.gz"},
      {"username", name},
      {"password", "import-pass-4711"},
      {"package_id", std::to_string(Package("cron" + tag))}};
  // The request is put together by hand, because it needs a multipart body with its own content
  // type. It therefore has to create the handler itself, in case no request has done so yet.
  if (!handler_) handler_ = api::Handler(*deps_);
  httpserver::TestRequestOptions opts{.Body = archives::testing::Multipart(form)};
  opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + admin_token_);
  // The boundary named here must be the one Multipart put between the fields, or the body cannot
  // be split.
  opts.Header.Set("Content-Type",
                  "multipart/form-data; boundary=" + std::string(archives::testing::kBoundary));
  auto r = httpserver::NewTestRequest("POST", "/api/archives/import-as-new", std::move(opts));
  httpserver::ResponseRecorder rec;
  handler_(rec, r);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  const std::string stream = rec.Body();
  // The answer is a stream of JSON lines, and the last one tells the outcome. Searching from size
  // - 2 steps over the final line end: in "a\nb\n" it finds the one at index 1, so the rest is
  // "b\n". With a single line nothing is found, and npos + 1 is 0, which takes the whole text.
  const auto last =
      base::json::Unmarshal<archives::ImportEvent>(stream.substr(stream.rfind('\n', stream.size() - 2) + 1));
  ASSERT_TRUE(last) << stream;
  // The status was sent before the import ended, so 200 alone does not prove success; the last
  // phase does.
  ASSERT_EQ(last->Phase, "done") << stream;
  // The event carries the manifest as JSON text of its own, hence the second decoding.
  auto summary = base::json::Unmarshal<archives::ImportedManifest>(last->Manifest.Text);
  ASSERT_TRUE(summary) << last->Manifest.Text;
  EXPECT_EQ(summary->CronsImported, 2);

  // The import has stored the account; its user, files and crontab come from the jobs it queued.
  ASSERT_EQ(AllJobsEnd(), "");
  for (const int64_t id : last->JobIDs) {
    const auto job = jobs().GetJob(ctx_, id);
    ASSERT_TRUE(job);
    if (job->Kind == "archive.restore") {
      // Zero imported and zero failed: the replay finds both jobs stored already and neither adds
      // them again nor takes them for errors.
      EXPECT_NE(job->Result.find(R"("crons_imported":0,"crons_failed":0)"), std::string::npos) << job->Result;
    }
  }
  // Two and not four, counted in the store after the replay. The fallback of -1 keeps a failed
  // count from passing.
  EXPECT_EQ(repos_->AccountSettings.CountCrons(ctx_, last->AccountID).value_or(-1), 2);
  // The crontab is named after the new user, not after the one in the backup.
  const std::string crontab = cron_->manager().CrontabsDir() + "/" + name;
  const std::string lines = base::ReadFile(crontab).value_or("");
  // Counts how often each script's name occurs, so a job written twice fails as well as one left
  // out.
  for (const std::string_view job : {"cron.php", "backup.sh"}) {
    size_t seen = 0;
    for (size_t at = lines.find(job); at != std::string::npos; at = lines.find(job, at + 1)) ++seen;
    EXPECT_EQ(seen, 1U) << job << " in " << crontab << ":\n" << lines;
  }
  auto acc = accounts().GetAccount(ctx_, last->AccountID);
  ASSERT_TRUE(acc);
  // The account is read back from the store because Delete needs its user name and uid, which the
  // event does not supply here.
  Delete(*acc, "cr-" + tag + ".example");
  EXPECT_FALSE(fs::exists(crontab)) << "the crontab goes with the account";
}

// Two resellers: one cannot see, probe, list or run from the other's server, nor give its runs
// the other's package; WHM sources are not theirs at all. An overwrite run fetches and converts
// its backup and then refuses to replace an account its reseller does not manage.
TEST_F(MigrationsE2ETest, AResellerReachesNoOtherResellersServerPackageOrAccount) {
  const std::string tag = Tag();
  const types::Account a = MakeAccount("vtmra" + tag, types::kRoleReseller);
  const types::Account b = MakeAccount("vtmrb" + tag, types::kRoleReseller);
  const std::string ta = SessionFor(a.ID), tb = SessionFor(b.ID);
  // Each reseller owns one package, so the requests below can mix one's server with the other's
  // package.
  const int64_t pkg_a = Package("ra" + tag, a.ID), pkg_b = Package("rb" + tag, b.ID);
  // A customer of the second reseller, whom the first one's overwrite run names as its target
  // further down.
  const types::Account victim = MakeAccount("vtmvic" + tag, types::kRoleUser, b.ID);
  servers_->DA->SetUsers({"dabob"});
  servers_->DA->SetBackup("admin", "dabob", DABackup("dabob", "hostile-" + tag + ".example"));

  // Registered with the first reseller's session, which makes that reseller its owner.
  const int64_t server = Register("da", ta, DABody());
  ASSERT_NE(server, 0);
  const std::string path = base::Format("/api/da/servers/%d", server);
  struct Case {
    std::string Method, Path, Body;
    int Code;
  };
  // All sent as the second reseller. Another's server answers 404, as if it did not exist, so its
  // id gives nothing away. The run names the sender's own package, so the server is what it fails
  // on. The WHM routes answer 403 instead, since they are closed to resellers altogether.
  const std::vector<Case> cases = {
      {"GET", path, "", 404},
      {"PUT", path, R"({"label":"mine"})", 404},
      {"POST", path + "/probe", "{}", 404},
      {"GET", path + "/accounts", "", 404},
      {"GET", path + "/packages", "", 404},
      {"DELETE", path, "", 404},
      {"POST", "/api/da/migrations",
       base::Format(R"({"da_server_id":%d,"default_package_id":%d,"items":[{"source_user":"dabob"}]})",
                    server, pkg_b),
       404},
      {"GET", "/api/whm/servers", "", 403},
      {"POST", "/api/whm/servers",
       base::Format(R"({"hostname":%q,"whm_token":"x","skip_probe":true})", kWHMName), 403},
  };
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Path, tb, c.Body);
    EXPECT_EQ(w.Code(), c.Code) << c.Method << " " << c.Path << ": " << w.Body();
  }
  // The list leaves the other's server out without an error.
  EXPECT_EQ(Do("GET", "/api/da/servers", tb).Body(), "[]\n");
  // The reverse case: the first reseller's own server with the other's package. The server is
  // found, so the refusal is a 400 about the package.
  auto w = Do("POST", "/api/da/migrations", ta,
              base::Format(R"({"da_server_id":%d,"default_package_id":%d,"items":[{"source_user":"dabob"}]})",
                           server, pkg_b));
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_NE(w.Body().find("bad_package"), std::string::npos) << w.Body();
  // Checked after the whole table, whose DELETE must have changed nothing.
  ASSERT_TRUE(repos_->Foreign.GetDAServer(ctx_, server)) << "the other reseller's delete took nothing";

  // The overwrite of another reseller's customer.
  const int64_t run = Run("da", ta, server, pkg_a, {{"dabob", victim.Username}}, "overwrite");
  ASSERT_NE(run, 0);
  // The run stays hidden from the second reseller, even though the account it aims at is that
  // reseller's customer.
  EXPECT_EQ(Do("GET", base::Format("/api/da/migrations/%d", run), tb).Code(), 404);
  // The refusal is recorded on the item; the job that found it ends as done, so no failed job is
  // listed.
  EXPECT_EQ(AllJobsEnd(), "");
  const auto items = *repos_->Foreign.ListDAMigrationItems(ctx_, run);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].Item.State, types::kMigrationItemStateFailed);
  // The log has to name the refusal, because a failed fetch or conversion would leave the item in
  // the same state without reaching the ownership check.
  EXPECT_NE(items[0].Item.Log.find("overwrite refused"), std::string::npos) << items[0].Item.Log;
  EXPECT_FALSE(items[0].Item.AccountID);
  // Same id, same name and same parent: the customer was neither deleted and made anew nor moved
  // to the first reseller.
  const auto still = accounts().GetAccount(ctx_, victim.ID);
  ASSERT_TRUE(still) << "the other reseller's customer was deleted";
  EXPECT_EQ(still->Username, victim.Username);
  EXPECT_EQ(still->ParentID, b.ID);
  // The backup's domain must not exist either, as the refusal comes before anything of the backup
  // is stored.
  EXPECT_FALSE(domains().GetDomainByName(ctx_, "hostile-" + tag + ".example"));
  std::vector<std::string> staged;
  // Walks subdirectories too, unlike the first test, so that a snapshot kept in a folder of its
  // own would be found.
  for (const auto& e : fs::recursive_directory_iterator(Staging())) {
    if (e.is_regular_file()) staged.push_back(e.path().string());
  }
  EXPECT_EQ(staged, std::vector<std::string>{}) << "neither the converted archive nor a snapshot stays";
}

}  // namespace
}  // namespace vestrion::api::migrations
