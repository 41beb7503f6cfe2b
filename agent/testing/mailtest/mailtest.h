// Real Postfix, Dovecot and OpenDKIM (and rspamd and postfwd where installed) for tests, with
// the production paths and ports but without touching the host: on top of the web test sandbox
// (private network and mount namespaces, empty /run and /home), /etc is a layer over the host's
// that takes the writes, the mail services' configuration is a copy of the host's taken on entry
// (main.cf without the milters and policy services an install on the host may have added), the
// agent's /etc/vestrion and OpenDKIM's key tables start empty, and the spool and state
// directories are copies or empty, so the files the agent renders run byte for byte. The
// daemons' syslog reaches the sandbox's mail log through a /dev/log of its own.
// The services are started and restarted as the agent does it, through systemctl, which here is
// the development stand-in that runs their own commands.
//
//   auto box = mailtest::Sandbox::Enter();   // before the process starts threads
//   if (!box) GTEST_SKIP() << box.error().Message();
//   mail::Manager manager((*box)->Runner());
//   ASSERT_TRUE((*box)->AwaitServing({mailtest::Service::kSubmission, mailtest::Service::kLMTP}));
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/testing/webtest/webtest.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::mailtest {

// Unavailable names the first missing program of the mail stack and its tests, or is empty.
std::string Unavailable();

class MailLog;

// The services a message passes on its way, as a failure names them.
enum class Service {
  kSMTP,        // Postfix's smtpd on 25
  kSubmission,  // Postfix's smtpd on 587
  kCleanup,     // Postfix's cleanup, which runs the milters
  kAuth,        // Dovecot's SASL service for Postfix
  kLMTP,        // Dovecot's delivery service for Postfix
  kIMAP,        // Dovecot's IMAP on 143
  kOpenDKIM,    // the signing milter
  kRspamd,      // the spam filter's milter
  kPostfwd,     // the rate limits' policy service
};
std::string_view ServiceName(Service service);

// The services of a stack that Postfix and Dovecot make up, signing or not.
inline constexpr std::initializer_list<Service> kPostfixAndDovecot = {
    Service::kSMTP, Service::kSubmission, Service::kCleanup, Service::kAuth, Service::kLMTP, Service::kIMAP};

// AwaitAnswer asks the service in its own protocol until it answers or deadline passes; the
// error names the service, where it was asked and what it did.
base::Result<void> AwaitAnswer(Service service, std::chrono::steady_clock::time_point deadline);

// SubmitResult is what swaks reported of one submission, and the mail log's lines that tell of
// a failure while it ran.
struct SubmitResult {
  bool Accepted = false;
  std::string Transcript;
  std::string Trouble;
};
// A failed expectation on a submission shows both.
std::ostream& operator<<(std::ostream& out, const SubmitResult& sent);

class Sandbox {
 public:
  static base::Result<std::unique_ptr<Sandbox>> Enter();

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Stops the services before the web sandbox takes its mounts down.
  ~Sandbox();

  webtest::Sandbox& Web() { return *web_; }
  std::string Scratch(const std::string& name) const { return web_->Scratch(name); }
  // Runner runs the agent's commands for real, with the stand-in systemctl on PATH; usermod,
  // which would change the host's user database, is recorded and not run.
  base::Runner& Runner() { return *runner_; }

  // The panel database's path, in a private /var/lib/vestrion made as the set-up script makes it.
  static std::string DBPath() { return "/var/lib/vestrion/panel.db"; }
  // A TLS certificate and key for the mail host (self-signed), made once per sandbox.
  const std::string& CertPath() const { return cert_; }
  const std::string& KeyPath() const { return key_; }

  // AwaitServing waits until each service answers, limit at most in all; the error names the
  // first that did not and carries the mail log's lines that tell of trouble.
  base::Result<void> AwaitServing(std::initializer_list<Service> services,
                                  std::chrono::seconds limit = std::chrono::seconds(120));

  // Submit sends one message with swaks to 127.0.0.1:port; with a password, over STARTTLS and
  // authenticated as login (from, unless given), else from 127.0.0.2, as a server outside the
  // host would.
  SubmitResult Submit(uint16_t port, const std::string& from, const std::string& to,
                      const std::string& password, const std::string& subject, const std::string& login = {});
  // SubmitFromHost sends one message to 127.0.0.1:port from 127.0.0.1 without logging in, as a
  // process on the host would.
  SubmitResult SubmitFromHost(uint16_t port, const std::string& from, const std::string& to,
                              const std::string& subject);
  // Sendmail hands one message to the sendmail command run as uid (gid the same, no other
  // groups), with from as the envelope sender: what a tenant's PHP or cron job does.
  SubmitResult Sendmail(uint32_t uid, const std::string& from, const std::string& to,
                        const std::string& subject);
  // AwaitDelivery waits for a message with subject in a Maildir folder and gives its path; the
  // error carries the mail log's lines that tell of trouble.
  base::Result<std::string> AwaitDelivery(const std::string& dir, const std::string& subject);

  // MailLog is what the daemons logged so far; Trouble its lines that tell of a failure, each
  // headed by the service it concerns.
  std::string MailLogText();
  std::string Trouble();

 private:
  Sandbox() = default;
  base::Result<void> Prepare();
  base::Result<void> BindOver(const std::string& source, const std::string& target);
  base::Result<void> SnapshotConfiguration(const std::string& scratch);
  base::Result<void> PrivateDev(const std::string& scratch);
  // InstallGate puts the build's local mail gate where master.cf names it.
  base::Result<void> InstallGate(const std::string& scratch);
  SubmitResult Swaks(std::vector<std::string> argv);

  std::unique_ptr<webtest::Sandbox> web_;
  std::vector<std::string> mounted_;  // this sandbox's mounts, in mount order
  std::unique_ptr<MailLog> log_;
  std::unique_ptr<base::Runner> runner_;
  std::string cert_;
  std::string key_;
};

// PanelDB holds the mail tables that Postfix and Dovecot read, in a database kept the panel's
// way: the panel user's, mode 0600, in WAL mode, with a writer connection open for its
// lifetime as the running panel keeps one.
class PanelDB {
 public:
  static base::Result<std::unique_ptr<PanelDB>> Create(const std::string& path);
  PanelDB(const PanelDB&) = delete;
  PanelDB& operator=(const PanelDB&) = delete;
  ~PanelDB();

  base::Result<void> Exec(const std::string& sql);
  // Each gives the new row's id.
  base::Result<int64_t> AddAccount(uint32_t uid);
  base::Result<int64_t> AddDomain(int64_t account_id, const std::string& domain);
  base::Result<int64_t> AddMailbox(int64_t domain_id, const std::string& local_part,
                                   const std::string& password_hash, int64_t quota_bytes = 0);
  base::Result<int64_t> AddAlias(int64_t domain_id, const std::string& local_part, const std::string& target);
  base::Result<void> Suspend(int64_t account_id, bool suspended);

 private:
  explicit PanelDB(sqlite3* db) : db_(db) {}
  base::Result<int64_t> Insert(const std::string& sql);
  sqlite3* db_;
};

// HashPassword gives the password's bcrypt hash in the "{BLF-CRYPT}" form the panel stores.
base::Result<std::string> HashPassword(const std::string& password);

// VerifyDKIM checks the message's signature with python3-dkim against the TXT value published
// at default._domainkey.example.test: "valid", "invalid", "unsigned" or the checker's error.
std::string VerifyDKIM(const std::string& path, const std::string& txt);

// NoPackageInstalls runs the sandbox's commands but installs no package: the host has what the
// tests use, and the webmail's IMAP extension package is not needed by them.
class NoPackageInstalls final : public base::Runner {
 public:
  explicit NoPackageInstalls(base::Runner& next) : next_(next) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override;

 private:
  base::Runner& next_;
};

// IMAPLogin logs in on 127.0.0.1:993 from the source address and selects the inbox: "OK", or
// "refused: " and the error.
std::string IMAPLogin(const std::string& source, const std::string& user, const std::string& password);

// WebmailUnavailable names what the webmail tests miss (Roundcube, nginx, PHP-FPM 8.2), or is
// empty.
std::string WebmailUnavailable();

// ServeWebmail starts nginx with a server for "mail.example.test" on loopback ports 80 and 443
// (the sandbox's certificate) that includes the installed webmail snippet, and PHP-FPM 8.2
// behind it; Roundcube must be installed first.
base::Result<std::vector<std::unique_ptr<webtest::Service>>> ServeWebmail(Sandbox& box);

}  // namespace vestrion::agent::mailtest
