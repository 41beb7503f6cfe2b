// `reapply-vhosts` and `reconcile-accounts`: the repairs the package scripts run after an
// upgrade, over every hosting account in the panel database.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "agent/host/hometree/hometree.h"
#include "panel/cmd/vestrionctl/ctl.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/store.h"
#include "pkg/base/flags.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::vestrionctl {
namespace {

// Two repairs that walk the accounts in the panel database. One rebuilds the web configuration of
// each active domain and sends it to the agent over its socket, which requires running as the
// panel user. The other compares host users and their home directories with the expected shape and
// corrects them through system programs, or only prints the steps in a dry run. Both carry on
// after a failing account, count the results and print a summary. With --best-effort such failures
// are still printed but the exit code is 0.
constexpr std::string_view kUsersGroup = "vestrion-users";

// OpenExisting opens the panel database only where one exists: run as root, creating it
// would leave a file that the panel's user cannot write.
base::Result<std::unique_ptr<store::Store>> OpenExisting(const base::Context& ctx, const std::string& path) {
  if (!IsFile(path)) return base::PathError("open", path, ENOENT);
  return store::Store::Open(ctx, path);
}

// An unknown user makes getpwnam_r return 0 with a null result, so both are checked; a failed
// lookup and an absent user give the same empty answer. The strings in pw point into buf, and only
// the numeric uid leaves the function.
std::optional<uid_t> LookupUID(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return pw.pw_uid;
}

// Tallies for the summary line. Failed goes up by one per failing domain, but also by one for an
// account whose domains could not be listed, whatever their number.
struct Counts {
  int Applied = 0;
  int Skipped = 0;
  int Failed = 0;
};

// VhostRepairer re-applies the vhosts of one account's active domains.
class VhostRepairer {
 public:
  // The agent client and IO are kept as references, and the repositories work on the store's
  // databases, so all three arguments must outlive this object.
  VhostRepairer(store::Store& st, rpc::Client& agent, IO& io)
      : domains_(st.DB()),
        packages_(st.DB()),
        settings_(st.DB()),
        security_(st.DB(), st.SecurityDB()),
        certificates_(st.DB()),
        agent_(agent),
        io_(io) {}

  // Sends one CreateDomainConfig request per active domain and adds the results to counts. Errors
  // are printed here and not returned, so the caller goes on with the next account.
  void Account(const base::Context& ctx, const types::Account& acc, Counts& counts) {
    auto domains = domains_.ListDomains(ctx, acc.ID, "");
    if (!domains) {
      io_.Err << base::Format("reapply-vhosts: %s: list domains: %v", acc.Username, domains.error()) << "\n";
      ++counts.Failed;
      return;
    }
    for (const types::Domain& dom : *domains) {
      if (dom.State != types::kDomainStateActive) {
        ++counts.Skipped;
        continue;
      }
      // The shared builder keeps a suspended account's sites suspended.
      const auto req = domainconfig::BuildDomainConfigReq(ctx, dom, acc,
                                                          {.Packages = packages_,
                                                           .AccountSettings = settings_,
                                                           .Security = security_,
                                                           .Certificates = certificates_});
      // A domain that the agent rejects is counted and passed over, so one broken site does not
      // keep the others from being repaired.
      if (auto r = agent_.CreateDomainConfig(ctx, req); !r) {
        io_.Err << base::Format("reapply-vhosts: %s: %v", dom.Name, r.error()) << "\n";
        ++counts.Failed;
        continue;
      }
      ++counts.Applied;
    }
  }

 private:
  store::DomainRepo domains_;
  store::PackageRepo packages_;
  store::AccountSettingsRepo settings_;
  store::SecurityRepo security_;
  store::CertificateRepo certificates_;
  rpc::Client& agent_;
  IO& io_;
};

struct ReapplyFlags {
  std::string DB;
  std::string Socket;
  std::string PanelUser;
  bool BestEffort = false;
};

// CheckIdentity: the agent admits only the panel user, so any other caller would fail every
// domain; false after printing why.
bool CheckIdentity(const ReapplyFlags& f, IO& io) {
  const auto uid = LookupUID(f.PanelUser);
  const uid_t euid = ::geteuid();
  // A name that does not resolve leaves nothing to compare, so the command goes on and the
  // connection to the agent decides.
  if (!uid || *uid == euid) return true;
  io.Err << base::Format("reapply-vhosts: must run as the %q user (uid %d), but this process is uid %d.",
                         f.PanelUser, *uid, euid)
         << "\n"
         << base::Format("  The agent only accepts connections from %q (peer-UID auth).", f.PanelUser) << "\n"
         << base::Format("  Try:  runuser -u %s -- vestrionctl reapply-vhosts", f.PanelUser) << "\n";
  return false;
}

}  // namespace

// Works in the order identity, database, agent connection, account list, so that a wrong caller is
// told at once and nothing has been opened by then. Once the store is open, the later exits close
// it first.
int ReapplyVhostsCmd(const std::vector<std::string>& args, IO& io) {
  ReapplyFlags f;
  base::FlagSet flags("reapply-vhosts");
  flags.String(&f.DB, "db", "/var/lib/vestrion/panel.db", "panel database path");
  flags.String(&f.Socket, "socket", "/run/vestrion/agent.sock", "agent unix socket");
  flags.String(&f.PanelUser, "panel-user", "vestrion",
               "user the agent accepts (must match the agent's --panel-user)");
  flags.Bool(&f.BestEffort, "best-effort", false, "log failures, exit 0; intended for postinst use");
  if (auto status = ParseOrExit(flags, args, io)) return *status;
  // The exit code for failures from here on. Flag errors are settled before this and keep their
  // own code even with --best-effort.
  const int failure = f.BestEffort ? 0 : 1;
  if (!CheckIdentity(f, io)) return failure;

  const base::Context ctx;
  auto st = OpenExisting(ctx, f.DB);
  if (!st) {
    io.Err << base::Format("reapply-vhosts: open store: %v", st.error()) << "\n";
    return failure;
  }
  auto client = rpc::Client::Dial(f.Socket, {rpc::WithCallTimeout(kAgentCallTimeout)});
  if (!client) {
    io.Err << base::Format("reapply-vhosts: dial agent: %v", client.error()) << "\n";
    (void)(*st)->Close();
    return failure;
  }
  store::AccountRepo accounts((*st)->DB());
  // Asks for active accounts only; reconcile-accounts lists them without a state filter.
  auto list = accounts.ListAccounts(ctx, {.State = std::string(types::kAccountStateActive.str())});
  if (!list) {
    io.Err << base::Format("reapply-vhosts: list accounts: %v", list.error()) << "\n";
    (void)(*st)->Close();
    return failure;
  }
  Counts counts;
  VhostRepairer repairer(**st, **client, io);
  for (const types::Account& acc : *list) {
    // Panel logins (administrators, resellers) have no vhosts or host user to repair.
    if (acc.Role != types::kRoleUser || acc.UID == 0) continue;
    repairer.Account(ctx, acc, counts);
  }
  io.Out << base::Format("reapply-vhosts: %d applied, %d skipped, %d failed", counts.Applied, counts.Skipped,
                         counts.Failed)
         << "\n";
  (void)(*client)->Close();
  (void)(*st)->Close();
  // Skipped domains do not count against the run; only a failure changes the exit code.
  return counts.Failed > 0 ? failure : 0;
}

namespace {

// Reconciler brings one account's host user into the shape new accounts get.
class Reconciler {
 public:
  // With dry_run set, the reading programs still run, and each changing step prints its command
  // instead.
  Reconciler(base::Runner& runner, IO& io, bool dry_run) : runner_(runner), io_(io), dry_run_(dry_run) {}

  // Answers true when something was changed or, in a dry run, would be. The passwd entry is read
  // first because its uid must match before any change is allowed. The steps run one after another
  // and the first error ends them, so earlier changes stay in place; a later run finds those parts
  // already right and takes up the rest.
  base::Result<bool> One(const base::Context& ctx, const types::Account& acc) {
    // With /home as the base, uid 1001 gives /home/u1001.
    const std::string home = base::Format("%s/u%d", io_.Paths.Home, acc.UID);
    // The uid in the entry stays text and is compared with the account's uid in decimal, so
    // nothing needs parsing and a malformed uid simply fails to match.
    auto entry = Passwd(ctx, acc.Username);
    if (!entry) return base::Errorf("getent passwd: %w", entry.error());
    // A panel account named like a system user (root, mysql) must never rewrite that user.
    if (entry->UID != std::to_string(acc.UID))
      return base::Errorf("host user %q has uid %s, not the account's uid %d; left unchanged", acc.Username,
                          entry->UID, acc.UID);
    bool changed = false;
    // A single usermod sets both values, so a wrong home also resets an otherwise acceptable shell
    // to /bin/bash. Without -m, usermod changes only the passwd entry and moves no files.
    if (entry->Home != home || !AcceptableShell(entry->Shell)) {
      changed = true;
      if (dry_run_) {
        io_.Out << base::Format("[dry-run] usermod -d %s -s /bin/bash %s", home, acc.Username) << "\n";
      } else if (auto r = Run(ctx, {"usermod", "-d", home, "-s", "/bin/bash", acc.Username}); !r) {
        return base::Errorf("usermod: %w", r.error());
      }
    }
    // The -a is essential: -G alone would replace the user's supplementary groups with this one
    // instead of adding to them.
    if (!InGroup(ctx, acc.Username)) {
      changed = true;
      if (dry_run_) {
        io_.Out << base::Format("[dry-run] usermod -aG %s %s", kUsersGroup, acc.Username) << "\n";
      } else if (auto r = Run(ctx, {"usermod", "-aG", std::string(kUsersGroup), acc.Username}); !r) {
        return base::Errorf("group add: %w", r.error());
      }
    }
    // A home as the agent makes it: no other account may pass through it, only the web servers.
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the home is not a directory here
    // and is left alone. A missing home is passed over as well, without an error.
    if (::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto web_gid = agent::hometree::GroupID(std::string(kWebGroup));
      if (!web_gid) return base::Errorf("home: %w", web_gid.error());
      // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
      // a directory with st_mode 040750 compares as 0750. Any one difference in mode, owner or
      // group is enough to secure the home again.
      if ((st.st_mode & 07777) != agent::hometree::kHomeMode || st.st_uid != acc.UID ||
          st.st_gid != *web_gid) {
        changed = true;
        if (dry_run_) {
          io_.Out << base::Format("[dry-run] chown %d:%s and chmod %o %s (was %d:%d %o)", acc.UID, kWebGroup,
                                  agent::hometree::kHomeMode, home, st.st_uid, st.st_gid, st.st_mode & 07777)
                  << "\n";
        } else if (auto r = agent::hometree::SecureHome(home, acc.UID, *web_gid); !r) {
          return base::Errorf("secure home: %w", r.error());
        }
      }
    }
    return changed;
  }

 private:
  // Copies of the three fields used, kept as text in the form getent printed them.
  struct PasswdEntry {
    std::string UID;
    std::string Home;
    std::string Shell;
  };

  static constexpr std::string_view kWebGroup = "www-data";

  // The leading slash matches the program name in whatever directory it lies, so /usr/sbin/nologin
  // and /bin/false are both refused. An empty shell field is refused too; other shells are left as
  // they are.
  static bool AcceptableShell(std::string_view shell) {
    return !shell.empty() && !shell.ends_with("/nologin") && !shell.ends_with("/false");
  }

  // Capture runs a reading program and answers its standard output.
  base::Result<std::string> Capture(const base::Context& ctx, std::vector<std::string> argv) {
    auto run = runner_.Run(ctx, {.Argv = std::move(argv)});
    if (!run) return run.error();
    // Run succeeding only means that there is a result to look at; a program that exited with an
    // error is turned into a failure here, and its output is not used.
    if (base::Error e = run->ExitErr()) return e;
    return std::move(run->StdoutData);
  }

  // Run runs a changing program, its output passed on to the tool's own.
  base::Result<void> Run(const base::Context& ctx, std::vector<std::string> argv) {
    auto run = runner_.Run(ctx, {.Argv = std::move(argv)});
    if (!run) return run.error();
    // Passed on before the exit status is checked, so that the messages of a failing program are
    // shown as well.
    io_.Out << run->StdoutData;
    io_.Err << run->StderrData;
    if (base::Error e = run->ExitErr()) return e;
    return {};
  }

  // Reads the user through getent, which also covers name services beyond /etc/passwd. An unknown
  // user makes getent exit with an error, so it comes back as a failure and not as an empty entry.
  base::Result<PasswdEntry> Passwd(const base::Context& ctx, const std::string& username) {
    auto out = Capture(ctx, {"getent", "passwd", username});
    if (!out) return out.error();
    std::string_view line = *out;
    while (line.ends_with('\n')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Splits at each colon and keeps empty fields, which a passwd line often has and which must
    // not shift the later ones. At the last field colon is npos, so the computed length is larger
    // than what remains and substr stops at the end.
    for (size_t start = 0;;) {
      const size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 7) return base::Errorf("malformed passwd line: %q", *out);
    // In "u1001:x:1001:1001::/home/u1001:/bin/bash", fields 2, 5 and 6 are the uid, the home and
    // the shell. They are copied because the views point into out, which ends with this function.
    return PasswdEntry{std::string(fields[2]), std::string(fields[5]), std::string(fields[6])};
  }

  // Compares whole group names, so a longer name that merely contains this one does not count. If
  // id fails the answer is false, and the caller then tries to add the group, which is harmless
  // for a user already in it.
  bool InGroup(const base::Context& ctx, const std::string& username) {
    auto out = Capture(ctx, {"id", "-nG", username});
    if (!out) return false;
    return std::ranges::any_of(base::Fields(*out), [](std::string_view g) { return g == kUsersGroup; });
  }

  base::Runner& runner_;
  IO& io_;
  const bool dry_run_;
};

}  // namespace

// Lists the accounts once, runs the Reconciler over each eligible one and sums up. A dry run takes
// the same path, so its "fixed" figure is the number of accounts that would change.
int ReconcileAccountsCmd(const std::vector<std::string>& args, IO& io) {
  std::string db;
  bool best_effort = false;
  bool dry_run = false;
  base::FlagSet flags("reconcile-accounts");
  flags.String(&db, "db", "/var/lib/vestrion/panel.db", "panel database path");
  flags.Bool(&best_effort, "best-effort", false, "log failures, exit 0; intended for postinst use");
  flags.Bool(&dry_run, "dry-run", false, "report what would change without making changes");
  if (auto status = ParseOrExit(flags, args, io)) return *status;
  const int failure = best_effort ? 0 : 1;
  if (io.Runner == nullptr) {
    io.Err << "reconcile: no command runner\n";
    return 1;
  }
  const base::Context ctx;
  auto st = OpenExisting(ctx, db);
  if (!st) {
    io.Err << base::Format("reconcile: open store: %v", st.error()) << "\n";
    return failure;
  }
  store::AccountRepo accounts((*st)->DB());
  auto list = accounts.ListAccounts(ctx, {});
  if (!list) {
    io.Err << base::Format("reconcile: list accounts: %v", list.error()) << "\n";
    (void)(*st)->Close();
    return failure;
  }
  Reconciler reconciler(*io.Runner, io, dry_run);
  int fixed = 0;
  int skipped = 0;
  int failed = 0;
  for (const types::Account& acc : *list) {
    // Rows without a usable host user are passed over: other roles, an empty name, and uid 0,
    // which on the host is root.
    if (acc.Role != types::kRoleUser || acc.UID == 0 || acc.Username.empty()) {
      ++skipped;
      continue;
    }
    auto changed = reconciler.One(ctx, acc);
    if (!changed) {
      io.Err << base::Format("reconcile: %s (uid %d): %v", acc.Username, acc.UID, changed.error()) << "\n";
      ++failed;
    } else if (*changed) {
      ++fixed;
    } else {
      // An account already in shape counts as skipped, like the ineligible ones above, so fixed,
      // skipped and failed add up to the printed total.
      ++skipped;
    }
  }
  io.Out << base::Format("reconcile: %d fixed, %d skipped, %d failed (total %d)", fixed, skipped, failed,
                         list->size())
         << "\n";
  (void)(*st)->Close();
  return failed > 0 ? failure : 0;
}

}  // namespace vestrion::vestrionctl
