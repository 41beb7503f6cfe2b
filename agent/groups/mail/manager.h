// The mail stack of a node: Postfix and Dovecot over the panel database, OpenDKIM signing,
// and the mailboxes' Maildirs. One Manager is the component behind the mail methods and the
// OpenDKIM method, in either role of the agent.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/mail/maildir/maildir.h"
#include "agent/groups/mail/opendkim/opendkim.h"
#include "agent/groups/mail/postfix/postfix.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::mail {

// Where the mail stack keeps its files; tests point these at a temporary root.
struct Paths {
  std::string PostfixDir = "/etc/postfix";
  std::string DovecotDir = "/etc/dovecot";
  std::string HomeRoot = "/home";
  std::string MaildirSubdir = "Maildir";
  opendkim::Paths DKIM;
  // The panel's user: the group the mail daemons join, the owner of exported archives.
  std::string PanelUser = "vestrion";
  // The program and user that take the sendmail command's mail to the login checks, and the
  // queue whose public/ directory the user is let into.
  postfix::LocalGate Gate;
  std::string QueueDir = std::string(postfix::kQueueDir);
  // The decoder of mailbox archives to import; empty: the one beside the agent's own program.
  std::string UnpackProgram;
};

struct InstallRequest {
  std::string Hostname;
  std::string PanelDBPath;
  std::string TLSCertPath;  // TLS only with both paths
  std::string TLSKeyPath;
};

struct StackStatus {
  bool Installed = false;
  bool PostfixActive = false;
  bool DovecotActive = false;
};

// The packages Install puts on a host without Postfix and Dovecot; acl gives the Postfix user
// its read access to the panel database.
inline constexpr std::string_view kStackPackages[] = {
    "postfix",       "postfix-sqlite",       "dovecot-core",
    "dovecot-imapd", "dovecot-lmtpd",        "dovecot-sqlite",
    "dovecot-sieve", "dovecot-managesieved", "acl"};

class Manager {
 public:
  // runner runs the host's programs (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner, Paths paths = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install installs and configures Postfix and Dovecot in one repeatable run and restarts
  // both; it answers whether both packages were there before. A host name outside host-name
  // syntax is refused before anything runs. What the OpenDKIM, spam and rate installs added
  // to main.cf stays.
  base::Result<bool> Install(const base::Context& ctx, const InstallRequest& req);
  // Status reads whether the packages are there and both services are active.
  StackStatus Status(const base::Context& ctx);
  // InstallOpenDKIM installs OpenDKIM, writes its files and tables, gives it the keys and its
  // socket's directory, wires it into main.cf as a milter (in place of a TCP address an earlier
  // install wired) and restarts it.
  base::Result<void> InstallOpenDKIM(const base::Context& ctx);
  // EnsureMilters wires each milter address into main.cf; Postfix is not reloaded.
  base::Result<void> EnsureMilters(const std::vector<std::string>& addresses);
  // EnsureMilter wires the milter at address into main.cf in place of its retired addresses;
  // true when main.cf changed. Postfix is not reloaded.
  base::Result<bool> EnsureMilter(std::string_view address, std::span<const std::string_view> retired);
  // EnsureRatePolicy puts the policy service first among the end-of-data restrictions, in
  // place of its retired addresses, and reloads Postfix when main.cf changed.
  base::Result<void> EnsureRatePolicy(const base::Context& ctx, std::string_view address,
                                      std::span<const std::string_view> retired = {});
  // FixDKIMOwnership lets OpenDKIM's group read the key tree; failures are ignored.
  void FixDKIMOwnership(const base::Context& ctx);
  // ReloadPostfix asks Postfix to read its configuration and maps again.
  base::Result<void> ReloadPostfix(const base::Context& ctx);
  // ReloadOpenDKIM makes OpenDKIM read its tables and keys again.
  base::Result<void> ReloadOpenDKIM(const base::Context& ctx);

  const maildir::Store& Maildirs() const { return maildirs_; }
  const opendkim::Keys& DKIM() const { return keys_; }
  const Paths& paths() const { return paths_; }

 private:
  bool PackagesPresent(const base::Context& ctx, std::initializer_list<std::string_view> packages);
  base::Result<void> InstallPackages(const base::Context& ctx, const std::string& hostname);
  // GrantDatabase lets the daemons read the panel database: Postfix's drop every group but
  // their own, so the postfix user gets read access by ACL on the file, its WAL files and
  // (by default ACL) the WAL files made later.
  void GrantDatabase(const base::Context& ctx, const std::string& db_path);
  // PrepareLocalGate checks the gate's program, makes its system user and lets that user (and
  // no other) into Postfix's public/ directory, where the service it resubmits to listens.
  base::Result<void> PrepareLocalGate(const base::Context& ctx);
  // PrepareSocketDir makes OpenDKIM's socket directory, reachable by Postfix's group only.
  base::Result<void> PrepareSocketDir(const base::Context& ctx);
  base::Result<void> WriteStackFiles(const base::Context& ctx, const InstallRequest& req);
  base::Result<void> RunChecked(const base::Context& ctx, std::vector<std::string> argv,
                                std::string_view what);
  void RunIgnored(const base::Context& ctx, std::vector<std::string> argv);

  base::Runner& runner_;
  const Paths paths_;
  const postfix::MainCf main_cf_;
  const maildir::Store maildirs_;
  const opendkim::Keys keys_;
  std::mutex mu_;  // serialises Install and InstallOpenDKIM of this manager
};

}  // namespace vestrion::agent::mail
