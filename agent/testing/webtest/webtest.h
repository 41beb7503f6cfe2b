// Real nginx, Apache and PHP-FPM for tests, with the production paths and ports but without
// touching the host: the test process moves into a private network namespace (loopback
// only) and a private mount namespace in which the web servers' configuration, state, log
// and run directories, and the accounts' homes, are copies or empty scratch directories; the
// spools of cron, Postfix, local mail and PHP's sessions have the host's layout and none of its
// files, so nothing a test's program queues or mails reaches the host's. The
// copied configuration keeps only the packaged sites and pools, none the host serves; the
// project's web set-up script runs there as on a host, so the tests check the shipped main
// configuration too.
//
//   auto sandbox = webtest::Sandbox::Enter();        // before the process starts threads
//   if (!sandbox) GTEST_SKIP() << sandbox.error().Message();
//   ASSERT_TRUE(webtest::RunWebSetup());
//   auto nginx = webtest::StartNginx();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::webtest {

// Unavailable names the first of programs that is not installed, or is empty.
std::string Unavailable(const std::vector<std::string>& programs);

class Sandbox {
 public:
  // Enter needs root and a process without other threads; its error says why it cannot.
  static base::Result<std::unique_ptr<Sandbox>> Enter();

  // Scratch is a directory for the test's own files (document roots, certificates), readable
  // by the web servers' user.
  std::string Scratch(const std::string& name) const { return dir_.Join("scratch/" + name); }

  // MapToLoopback makes names resolve to 127.0.0.1 in the sandbox (and its children), through
  // a copy of /etc/hosts laid over the host's; once per sandbox.
  base::Result<void> MapToLoopback(const std::vector<std::string>& names);

  // CopyOver lays a copy of the host's directory tree over it, owners kept, for a test whose
  // programs write there (a package's configuration or cache directory); once per tree.
  base::Result<void> CopyOver(const std::string& tree);

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Whatever the sandbox's servers left running is killed, and the overlays go before their
  // sources do, so a later sandbox of the same process starts from the host's trees again.
  ~Sandbox();

 private:
  Sandbox() = default;
  base::Result<void> Prepare();
  base::Result<void> BindOver(const std::string& source, const std::string& target);

  testutil::TempDir dir_;
  std::vector<std::string> mounted_;  // overlay targets, in mount order
};

// Account is a throw-away hosting account for the servers to run PHP as: a user with a
// group of the same name and id in the user database (the test program's own, behind the
// overlay of /etc that every test runs with), removed again when the
// account goes out of scope, with a new home /home/u<uid> in the sandbox's private /home (an
// earlier account's of the same id is removed first), the account's with the web servers'
// group and mode 0710, as a host gives it.
class Account {
 public:
  // Make needs useradd, groupadd and userdel; the id is a free one from 28000 up.
  static base::Result<std::unique_ptr<Account>> Make(const Sandbox& sandbox);

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }
  std::string Home() const;

 private:
  Account(std::string name, uint32_t uid) : name_(std::move(name)), uid_(uid) {}

  std::string name_;
  uint32_t uid_;
};

// RunWebSetup runs the project's web set-up script (the part of the host set-up that
// configures nginx and Apache) inside the sandbox, with env ("NAME=value") added to its
// environment.
base::Result<void> RunWebSetup(const std::vector<std::string>& env = {});

// Service is a server started in the foreground, stopped with SIGTERM and reaped when it
// goes out of scope (before the sandbox).
class Service {
 public:
  Service(std::string name, pid_t pid, std::string log)
      : name_(std::move(name)), pid_(pid), log_(std::move(log)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  pid_t pid() const { return pid_; }
  // Log gives what the server wrote on its standard output and error.
  std::string Log() const;

 private:
  std::string name_;
  pid_t pid_;
  std::string log_;
};

// Apache's port as the web set-up has it listen (deploy/apache2/ports.conf).
inline constexpr uint16_t kApachePort = 880;

// Each starts the server with the host's (sandboxed) configuration and waits until it
// accepts: nginx on 127.0.0.1:80, Apache on 127.0.0.1:kApachePort, PHP-FPM on its default pool's
// socket. The error carries the server's output.
base::Result<std::unique_ptr<Service>> StartNginx();
base::Result<std::unique_ptr<Service>> StartApache();
base::Result<std::unique_ptr<Service>> StartPhpFpm(const std::string& version);

// StartWebStack puts the stand-in systemctl first on the runners' PATH, sets the host up and
// starts nginx, Apache and PHP-FPM php into services, in that order; it gives what failed, or
// empty. Call it before any other thread starts.
std::string StartWebStack(std::vector<std::unique_ptr<Service>>& services, const std::string& php);

// The sandbox's own address beside loopback, as a host has its public one: a request to it
// reaches nginx from that address, as a visitor's from elsewhere would (nginx's $remote_addr).
inline constexpr const char* kVisitorAddress = "192.0.2.10";

// HttpGet asks 127.0.0.1:port for path with the Host header host (and any further
// "Name: value" headers) and gives the response head and body as curl prints them ("-i").
base::Result<std::string> HttpGet(int port, const std::string& host, const std::string& path,
                                  const std::vector<std::string>& headers = {});

// VisitorGet asks nginx (port 80) for path with the Host header host, as a visitor from
// kVisitorAddress.
base::Result<std::string> VisitorGet(const std::string& host, const std::string& path,
                                     const std::vector<std::string>& headers = {});

// HttpsResponse is an answer of nginx's TLS port: the response as curl prints it ("-i") and the
// subject of the certificate the server presented ("CN=example.com").
struct HttpsResponse {
  std::string Response;
  std::string Subject;
};

// HttpsGet asks 127.0.0.1:443 for https://host<path>, with host as the TLS server name and
// any certificate accepted.
base::Result<HttpsResponse> HttpsGet(const std::string& host, const std::string& path);

// SelfSignedCertificate writes a new P-256 key and a self-signed certificate for the subject
// common_name to key_path and cert_path, each through a new file renamed over the old one.
base::Result<void> SelfSignedCertificate(const std::string& common_name, const std::string& cert_path,
                                         const std::string& key_path);

// AwaitHttp repeats HttpGet until ready accepts the response, for changes that a reload
// brings in asynchronously (old workers may still answer); after a while it gives the last
// response (or error) as it is.
base::Result<std::string> AwaitHttp(const std::function<bool(const std::string&)>& ready, int port,
                                    const std::string& host, const std::string& path,
                                    const std::vector<std::string>& headers = {});

}  // namespace vestrion::agent::webtest
