/*
 * Sets up the host's mail daemons by running package, account and service tools through a Runner
 * and by writing rendered configuration files. Install checks the request, installs packages if
 * needed, opens the panel database to the daemons, prepares the local gate, writes the files and
 * restarts both services; InstallOpenDKIM takes a similar path and ends by wiring the milter into
 * main.cf. Steps the result depends on return an error at once, while helpful ones go through
 * RunIgnored and cannot stop a run. Both installs hold mu_ from start to end; the other methods
 * don't take it.
 */
#include "agent/groups/mail/manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/groups/mail/dovecot/dovecot.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::mail {
namespace {

// useradd's exit status for a name that exists.
constexpr int kUseraddNameInUse = 9;

// The host name reaches the script as its first parameter, never as part of its text.
constexpr std::string_view kPreseedScript =
    "printf '%s\\n' 'postfix postfix/main_mailer_type select Internet Site' | debconf-set-selections && "
    "printf 'postfix postfix/mailname string %s\\n' \"$1\" | debconf-set-selections";

// Works on the text alone: "/etc/postfix/main.cf" gives "/etc/postfix", "/x" gives "/" and "x"
// gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// CheckPath refuses a path that would not stay one value in the configuration files: the
// paths are written into Postfix's and Dovecot's files, where a line break adds settings.
base::Error CheckPath(std::string_view what, std::string_view path) {
  // Empty passes because the TLS paths are optional; Install has refused an empty database path
  // before it gets here.
  if (path.empty()) return {};
  // The length 3 is needed because the set contains a NUL: built from the bare literal, the view
  // would end before it and a NUL in a path would pass.
  if (!path.starts_with('/') || path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return base::Errorf("mail: %s %q must be an absolute path on one line", what, path);
  return {};
}

// WriteConf writes a configuration file when its text changed, making its directory first.
base::Result<bool> WriteConf(const std::string& path, std::string_view text, mode_t mode) {
  if (auto made = base::MkdirAll(DirOf(path), 0755); !made) return made.error();
  return base::WriteFileIfChanged(path, text, {.Mode = mode});
}

// Joins the two ways a command can fail, not running at all and exiting with a failure, into one
// error; an empty error means success.
base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

// Empty when the command never ran, so the messages built from it then end in "()".
std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

}  // namespace

// The members after paths_ read paths_ and not the parameter, which has been moved from by then.
// This relies on the header declaring runner_ and paths_ first.
Manager::Manager(base::Runner& runner, Paths paths)
    : runner_(runner),
      paths_(std::move(paths)),
      main_cf_(paths_.PostfixDir),
      maildirs_(paths_.HomeRoot, paths_.MaildirSubdir, paths_.PanelUser,
                unpack::Unpacker(runner_, paths_.UnpackProgram)),
      keys_(paths_.DKIM) {}

// The text in what starts the message, followed by the error and the command's stderr in brackets.
base::Result<void> Manager::RunChecked(const base::Context& ctx, std::vector<std::string> argv,
                                       std::string_view what) {
  auto r = runner_.Run(ctx, {.Argv = std::move(argv)});
  if (base::Error err = RunErr(r)) return base::Errorf("%s: %w (%s)", what, err, Stderr(r));
  return {};
}

// Neither a command that can't be started nor a failing exit status is reported, so use it only
// where the caller can go on without the step.
void Manager::RunIgnored(const base::Context& ctx, std::vector<std::string> argv) {
  (void)runner_.Run(ctx, {.Argv = std::move(argv)});
}

// Stops at the first package dpkg doesn't report. A dpkg that can't be run counts as a missing
// package too.
bool Manager::PackagesPresent(const base::Context& ctx, std::initializer_list<std::string_view> packages) {
  for (std::string_view p : packages) {
    if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(p)}}))) return false;
  }
  return true;
}

// With sh -c, the argument after the script becomes $0 and the next one $1, so the fixed name
// fills $0 and the host name arrives as $1. The result of this step is ignored; only apt-get
// decides whether the install worked.
base::Result<void> Manager::InstallPackages(const base::Context& ctx, const std::string& hostname) {
  // Without the answers Postfix's package asks them, and nobody can reply.
  (void)runner_.Run(ctx,
                    {.Argv = {"sh", "-c", std::string(kPreseedScript), "vestrion-mail-preseed", hostname}});
  // force-confnew makes dpkg take the package's configuration files without asking. That is fine
  // here, as Install writes its own files after the packages are in.
  std::vector<std::string> argv = {"apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confnew"};
  for (std::string_view p : kStackPackages) argv.emplace_back(p);
  auto apt = runner_.Run(ctx, {.Argv = std::move(argv), .Env = {"DEBIAN_FRONTEND=noninteractive"}});
  if (base::Error err = RunErr(apt)) return base::Errorf("mail: apt-get install: %w (%s)", err, Stderr(apt));
  return {};
}

void Manager::GrantDatabase(const base::Context& ctx, const std::string& db_path) {
  const std::string dir = DirOf(db_path);
  // The -a matters: without it usermod would replace the daemon's other supplementary groups
  // instead of adding one.
  for (const char* reader : {"postfix", "dovecot"})
    (void)base::RunAccountTool(runner_, ctx, {.Argv = {"usermod", "-a", "-G", paths_.PanelUser, reader}});
  RunIgnored(ctx, {"chmod", "g+rx", dir});
  // Search permission alone lets the postfix user reach a file in the directory by name, not list
  // it.
  RunIgnored(ctx, {"setfacl", "-m", "u:postfix:x", dir});
  // A default ACL is inherited by files created later, which covers WAL files that SQLite removes
  // and makes anew.
  RunIgnored(ctx, {"setfacl", "-d", "-m", "u:postfix:r", dir});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db_path + suffix;
    struct stat st {};
    // The WAL files may be absent, which is normal. lstat does not follow links, so a link at one
    // of these names is skipped and read access is not passed on to its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    RunIgnored(ctx, {"setfacl", "-m", "u:postfix:r", path});
  }
}

base::Result<void> Manager::WriteStackFiles(const base::Context& ctx, const InstallRequest& req) {
  std::vector<std::string> lookups;
  for (const postfix::Lookup table : postfix::kLookups) {
    const std::string name(postfix::LookupFile(table));
    const std::string path = paths_.PostfixDir + "/" + name;
    // Mode 0640 shuts out other users; Postfix reads the file through its group, which the chgrp
    // below sets for all tables in one command.
    auto wrote = WriteConf(path, postfix::RenderLookup(table, req.PanelDBPath), 0640);
    if (!wrote) return base::Errorf("mail: write %s: %w", name, wrote.error());
    lookups.push_back(path);
  }
  std::vector<std::string> chgrp = {"chgrp", "postfix"};
  chgrp.insert(chgrp.end(), lookups.begin(), lookups.end());
  RunIgnored(ctx, std::move(chgrp));

  {
    // The block ends the lock's life right after main.cf is written, so it isn't held while the
    // other files are made.
    auto lock = main_cf_.Lock();
    if (!lock) return base::Errorf("mail: lock main.cf: %w", lock.error());
    auto wrote = main_cf_.Write(postfix::RenderMainCf(req.Hostname, req.TLSCertPath, req.TLSKeyPath));
    if (!wrote) return base::Errorf("mail: write main.cf: %w", wrote.error());
  }
  if (auto w = WriteConf(paths_.PostfixDir + "/master.cf", postfix::RenderMasterCf(paths_.Gate), 0644); !w)
    return base::Errorf("mail: write master.cf: %w", w.error());

  if (auto made = base::MkdirAll(paths_.DovecotDir + "/conf.d", 0755); !made)
    return base::Errorf("mail: mkdir dovecot conf.d: %w", made.error());
  const std::string sql_path = paths_.DovecotDir + "/" + std::string(dovecot::kSQLConfFile);
  if (auto w = WriteConf(sql_path, dovecot::RenderSQLConf(req.PanelDBPath), 0640); !w)
    return base::Errorf("mail: write dovecot-sql.conf.ext: %w", w.error());
  // The file has mode 0640, so this group is what lets Dovecot's group read it.
  RunIgnored(ctx, {"chgrp", "dovecot", sql_path});
  if (auto w = WriteConf(paths_.DovecotDir + "/" + std::string(dovecot::kDropInFile),
                         dovecot::RenderDropIn(req.TLSCertPath, req.TLSKeyPath), 0644);
      !w)
    return base::Errorf("mail: write 90-vestrion.conf: %w", w.error());
  if (auto w =
          WriteConf(paths_.DovecotDir + "/" + std::string(dovecot::kAuthFile), dovecot::RenderAuth(), 0644);
      !w)
    return base::Errorf("mail: write 10-auth.conf: %w", w.error());
  if (auto w =
          WriteConf(paths_.DovecotDir + "/" + std::string(dovecot::kSSLFile), dovecot::RenderSSL(), 0644);
      !w)
    return base::Errorf("mail: write 10-ssl.conf: %w", w.error());
  return {};
}

base::Result<bool> Manager::Install(const base::Context& ctx, const InstallRequest& req) {
  const std::lock_guard lock(mu_);
  if (req.Hostname.empty()) return base::New("mail: hostname required");
  if (req.PanelDBPath.empty()) return base::New("mail: panel db path required");
  // The name goes into main.cf and debconf: a line break there would add settings.
  if (base::Error err = types::ValidateDomainName(req.Hostname))
    return base::Errorf("mail: %s", err.Message());
  // Pointers keep the paths from being copied into the list. Empty TLS paths pass CheckPath.
  for (const auto& [what, path] :
       {std::pair{"panel db path", &req.PanelDBPath}, std::pair{"tls cert path", &req.TLSCertPath},
        std::pair{"tls key path", &req.TLSKeyPath}}) {
    if (base::Error err = CheckPath(what, *path)) return err;
  }

  // Read before anything is installed, because this is the answer Install returns at the end.
  const bool already = PackagesPresent(ctx, {"postfix", "dovecot-core"});
  if (!already) {
    if (auto r = InstallPackages(ctx, req.Hostname); !r) return r.error();
  }
  // Comes after the packages, since they create the postfix and dovecot users that get the access.
  GrantDatabase(ctx, req.PanelDBPath);
  if (auto r = PrepareLocalGate(ctx); !r) return r.error();
  if (auto r = WriteStackFiles(ctx, req); !r) return r.error();

  // A failed enable only affects the next boot and is ignored; the restarts must work, because
  // they put the new files into use.
  RunIgnored(ctx, {"systemctl", "enable", "postfix", "dovecot"});
  if (auto r = RunChecked(ctx, {"systemctl", "restart", "postfix"}, "mail: restart postfix"); !r)
    return r.error();
  if (auto r = RunChecked(ctx, {"systemctl", "restart", "dovecot"}, "mail: restart dovecot"); !r)
    return r.error();
  return already;
}

// Runs after the packages are installed, since the last step needs Postfix's public directory to
// exist.
base::Result<void> Manager::PrepareLocalGate(const base::Context& ctx) {
  const postfix::LocalGate& gate = paths_.Gate;
  // Without the program Postfix would bounce every message of the sendmail command.
  struct stat st {};
  if (::stat(gate.Program.c_str(), &st) != 0) {
    return base::Errorf("mail: local mail gate %s: %w", gate.Program, base::SysError(errno));
  }
  // Tests the execute bit for others: 0755 passes, 0750 does not, even though root could run it.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0001) == 0)
    return base::Errorf("mail: local mail gate %s is not a program everyone may run", gate.Program);
  auto added =
      base::RunAccountTool(runner_, ctx,
                           {.Argv = {"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                     "/nonexistent", "--shell", "/usr/sbin/nologin", gate.User}});
  // A name already in use is accepted, so that a repeated install passes. The test of added comes
  // first because a command that never ran has no exit code to read.
  if (base::Error err = RunErr(added); err && !(added && added->ExitCode == kUseraddNameInUse))
    return base::Errorf("mail: add user %s: %w (%s)", gate.User, err, Stderr(added));
  return RunChecked(ctx, {"setfacl", "-m", "u:" + gate.User + ":x", paths_.QueueDir + "/public"},
                    "mail: let the local mail gate into postfix's public directory");
}

StackStatus Manager::Status(const base::Context& ctx) {
  // Without both packages the services aren't asked, and all three flags stay false.
  if (!PackagesPresent(ctx, {"postfix", "dovecot-core"})) return {};
  const auto active = [&](const std::string& unit) {
    auto r = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", unit}});
    // The output ends in a newline, so it is trimmed before the comparison. A unit that is still
    // "activating" does not count as active.
    return r && r->Success() && base::Trim(r->StdoutData) == "active";
  };
  return {.Installed = true, .PostfixActive = active("postfix"), .DovecotActive = active("dovecot")};
}

void Manager::FixDKIMOwnership(const base::Context& ctx) {
  struct stat st {};
  // Only a missing directory ends the work early; after another error the commands are still tried
  // and their failure is ignored.
  if (::stat(paths_.DKIM.KeyDir.c_str(), &st) != 0 && errno == ENOENT) return;
  RunIgnored(ctx, {"chgrp", "-R", "opendkim", paths_.DKIM.KeyDir});
  // The capital X adds execute to directories, and to files that already have it, so the tree can
  // be entered without making key files executable.
  RunIgnored(ctx, {"chmod", "-R", "g+rX", paths_.DKIM.KeyDir});
}

base::Result<void> Manager::PrepareSocketDir(const base::Context& ctx) {
  const std::string& dir = paths_.DKIM.SocketDir;
  if (auto made = base::MkdirAll(dir, 0750); !made)
    return base::Errorf("opendkim: mkdir socket dir: %w", made.error());
  if (auto r = RunChecked(ctx, {"chown", "opendkim:postfix", dir}, "opendkim: own socket dir"); !r) return r;
  // The leading 2 is the set-group-ID bit: a socket created in the directory takes the group
  // postfix instead of the daemon's own. The 750 lets that group in and keeps others out.
  return RunChecked(ctx, {"chmod", "2750", dir}, "opendkim: socket dir mode");
}

base::Result<void> Manager::EnsureMilters(const std::vector<std::string>& addresses) {
  auto changed = main_cf_.EnsureMilters(addresses);
  if (!changed) return changed.error();
  return {};
}

// Passes on whether main.cf changed, so that the caller can decide about a reload; EnsureMilters
// above drops this answer.
base::Result<bool> Manager::EnsureMilter(std::string_view address,
                                         std::span<const std::string_view> retired) {
  return main_cf_.EnsureMilter(address, retired);
}

base::Result<void> Manager::EnsureRatePolicy(const base::Context& ctx, std::string_view address,
                                             std::span<const std::string_view> retired) {
  auto changed = main_cf_.EnsureRatePolicy(address, retired);
  if (!changed) return changed.error();
  // An unchanged main.cf needs no reload, so repeated calls leave the running Postfix alone.
  if (!*changed) return {};
  return RunChecked(ctx, {"systemctl", "reload", "postfix"}, "postfix: reload after rate policy");
}

base::Result<void> Manager::ReloadPostfix(const base::Context& ctx) {
  return RunChecked(ctx, {"systemctl", "reload", "postfix"}, "postfix: reload");
}

base::Result<void> Manager::ReloadOpenDKIM(const base::Context& ctx) {
  return RunChecked(ctx, {"systemctl", "reload", "opendkim"}, "opendkim: reload");
}

base::Result<void> Manager::InstallOpenDKIM(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  if (!PackagesPresent(ctx, {"opendkim"})) {
    auto apt = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", "opendkim", "opendkim-tools"},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = RunErr(apt))
      return base::Errorf("opendkim: apt-get install: %w (%s)", err, Stderr(apt));
  }
  const opendkim::Paths& dkim = paths_.DKIM;
  if (auto made = base::MkdirAll(dkim.TableDir, 0755); !made)
    return base::Errorf("opendkim: mkdir conf dir: %w", made.error());
  if (auto w = WriteConf(dkim.ConfPath, opendkim::RenderConf(), 0644); !w)
    return base::Errorf("opendkim: write conf: %w", w.error());
  // Written without WriteConf, as TableDir was made above.
  if (auto w = base::WriteFileIfChanged(dkim.TableDir + "/TrustedHosts", opendkim::RenderTrustedHosts(),
                                        {.Mode = 0644});
      !w)
    return base::Errorf("opendkim: write trusted hosts: %w", w.error());
  if (auto w = base::WriteFileIfChanged(dkim.TableDir + "/InternalHosts", opendkim::RenderInternalHosts(),
                                        {.Mode = 0644});
      !w)
    return base::Errorf("opendkim: write internal hosts: %w", w.error());
  if (auto r = keys_.RebuildTables(); !r) return r;
  // Needs the opendkim group, which comes with the package, so it can't move ahead of the install.
  FixDKIMOwnership(ctx);
  // Has to be done before the restart below, because the daemon creates its socket in this
  // directory.
  if (auto r = PrepareSocketDir(ctx); !r) return r;
  if (auto r = main_cf_.EnsureMilter(opendkim::kMilterAddress, opendkim::kFormerMilterAddresses); !r)
    return r.error();
  RunIgnored(ctx, {"systemctl", "enable", "opendkim"});
  // OpenDKIM restarts before Postfix reloads, so that Postfix does not turn to the new milter
  // address while the daemon is still on its old settings.
  if (auto r = RunChecked(ctx, {"systemctl", "restart", "opendkim"}, "opendkim: restart"); !r) return r;
  return RunChecked(ctx, {"systemctl", "reload", "postfix"}, "opendkim: postfix reload");
}

}  // namespace vestrion::agent::mail
