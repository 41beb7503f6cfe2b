/*
 * Boots a throwaway mariadbd and talks to it over a Unix socket. Start checks the preconditions
 * and creates the object with its temporary directory; Boot then lays out the directories,
 * initialises the data, spawns the server and polls with fresh root connections until one
 * succeeds. The destructor stops whatever pid Boot recorded, so a start that fails half-way is
 * cleaned up like a finished test. Statement errors travel as strings beginning with "error: ",
 * which Admin relies on to spot a failure.
 */
#include "pkg/testutil/mariadbtest/mariadbtest.h"

#include <mysql.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/process.h"

namespace vestrion::mariadbtest {
namespace {

constexpr const char* kServerBinary = "/usr/sbin/mariadbd";
constexpr const char* kInstallBinary = "/usr/bin/mariadb-install-db";
// Up in about half a second; a loaded machine gets far longer.
constexpr auto kStartWait = std::chrono::seconds(60);

// mysql_library_init is not thread-safe and mysql_init would otherwise call it implicitly, so
// clients made at once on several threads meet in one call_once first.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string ReadLog(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

}  // namespace

Client::Client(const std::string& socket, const std::string& user, const std::string& password) {
  InitLibrary();
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) {
    error_ = "mysql_init: out of memory";
    return;
  }
  // A silent reconnect would bring a new session with another ThreadID and without the old one's
  // variables and locks.
  const my_bool no = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql_, "localhost", user.c_str(), password.c_str(), nullptr, 0, socket.c_str(),
                         0) == nullptr) {
    error_ = mysql_error(mysql_);
    // OK() only tests whether error_ is empty, so a failed connect must leave some text.
    if (error_.empty()) error_ = "connect failed";
  }
}

Client::~Client() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

int64_t Client::ThreadID() {
  return static_cast<int64_t>(mysql_thread_id(mysql_));
}

std::string Client::Query(const std::string& sql) {
  const std::vector<std::string> rows = Column(sql);
  if (rows.empty()) return "";
  return rows.front();
}

std::vector<std::string> Client::Column(const std::string& sql) {
  if (!OK()) return {"error: " + error_};
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0)
    return {std::string("error: ") + mysql_error(mysql_)};
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr) {
    // A null result has two meanings: with no columns the statement, such as an INSERT, returns no
    // rows; otherwise fetching the result failed.
    if (mysql_field_count(mysql_) == 0) return {};
    return {std::string("error: ") + mysql_error(mysql_)};
  }
  std::vector<std::string> out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[0] == nullptr ? "" : row[0]);
  mysql_free_result(res);
  return out;
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  if (::access(kServerBinary, X_OK) != 0 || ::access(kInstallBinary, X_OK) != 0) return ErrNotInstalled;
  if (!opts.Socket.empty() && Client(opts.Socket, "root", "").OK()) {
    return base::Errorf("mariadbtest: %s: %w", opts.Socket, ErrSocketTaken);
  }
  std::unique_ptr<Server> server(new Server(opts.Socket));
  // The default path can be formed only now, because dir_ comes into being with the object.
  if (server->socket_.empty()) server->socket_ = server->dir_.Join("run/mysqld.sock");
  if (auto booted = server->Boot(); !booted) return booted.error();
  return server;
}

Server::~Server() {
  // This runs before dir_ is destroyed, so the server has ended before its data directory is
  // removed. A pid_ of 0 means that nothing was spawned or that the child is reaped already.
  if (pid_ > 0) testutil::StopChild(pid_, std::chrono::seconds(30));
}

std::string Server::Admin(const std::vector<std::string>& statements) const {
  Client root(socket_, "root", "");
  if (!root.OK()) return root.error();
  for (const std::string& sql : statements) {
    if (std::string r = root.Query(sql); r.starts_with("error: ")) return sql + ": " + r;
  }
  return "";
}

base::Result<void> Server::Boot() {
  const bool root = ::geteuid() == 0;
  const std::string data = dir_.Join("data");
  const std::string run = dir_.Join("run");
  const std::string tmp = dir_.Join("tmp");  // servers of parallel tests must not share one
  const std::string socket_dir = std::filesystem::path(socket_).parent_path();
  std::vector<std::string> dirs = {data, run, tmp};
  // Everything in the list is chowned below when running as root, so a socket directory that
  // exists already stays out of it and keeps its owner.
  if (!std::filesystem::exists(socket_dir)) dirs.push_back(socket_dir);
  for (const std::string& d : dirs) {
    if (auto made = base::MkdirAll(d, 0755); !made) return base::Wrap(made.error(), "mariadbtest");
  }
  std::vector<std::string> user_flag;
  if (root) {
    // The server drops to "mysql", which must reach and own its directories.
    const passwd* pw = ::getpwnam("mysql");
    if (pw == nullptr) return base::New("mariadbtest: no mysql user");
    // mkdtemp creates the directory with mode 0700, which would shut the mysql user out of
    // everything below it.
    if (::chmod(dir_.path().c_str(), 0755) != 0) return base::PathError("chmod", dir_.path(), errno);
    for (const std::string& d : dirs) {
      if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return base::PathError("chown", d, errno);
    }
    user_flag.emplace_back("--user=mysql");
  }
  base::ExecRunner runner;
  // With "socket" the server identifies root by the peer's operating-system user, with "normal" by
  // a password that starts out empty. Either way the login as root with an empty password works
  // for the user running the tests.
  base::Command install{
      .Argv = {kInstallBinary, "--no-defaults", "--datadir=" + data, "--tmpdir=" + tmp, "--skip-test-db",
               std::string("--auth-root-authentication-method=") + (root ? "socket" : "normal")}};
  install.Argv.insert(install.Argv.end(), user_flag.begin(), user_flag.end());
  auto installed = runner.Run(base::Context(), install);
  if (!installed) return base::Wrap(installed.error(), "mariadbtest: mariadb-install-db");
  if (base::Error err = installed->ExitErr()) {
    return base::CommandError("mariadbtest: mariadb-install-db", err, installed->Combined);
  }

  // --no-defaults counts only as the first option; it keeps the machine's own option files from
  // changing this server.
  std::vector<std::string> args = {kServerBinary,
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--socket=" + socket_,
                                   "--skip-networking",
                                   "--skip-log-bin",
                                   "--pid-file=" + run + "/mysqld.pid",
                                   "--log-error=" + run + "/error.log"};
  args.insert(args.end(), user_flag.begin(), user_flag.end());
  auto pid = testutil::Spawn(args, dir_.Join("mariadbd.out"));
  if (!pid) return base::Wrap(pid.error(), "mariadbtest");
  // Recorded before the wait, so that after a time-out the destructor still has a process to stop.
  pid_ = *pid;
  auto up = testutil::AwaitReady(
      pid_, [&] { return Client(socket_, "root", "").OK(); }, kStartWait);
  if (!up) {
    // AwaitReady has reaped the child in this case; the kernel may reuse the pid, and the
    // destructor must not signal a stranger.
    if (up.error().Is(testutil::ErrChildEnded)) pid_ = 0;
    // The log's text goes into the error because the file itself disappears with dir_ when Start
    // drops the server.
    return base::Errorf("mariadbtest: mariadbd on %s: %w: %s", socket_, up.error(),
                        ReadLog(run + "/error.log"));
  }
  return {};
}

}  // namespace vestrion::mariadbtest
