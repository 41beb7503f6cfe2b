/*
 * Builds a private mail stack for tests, sends messages through it and reads back what became of
 * them. Enter joins the web sandbox's namespaces first, then Prepare lays copied, emptied or
 * generated trees over the system's paths and records its mounts in mounted_, which the destructor
 * undoes in reverse. The submission methods mark the mail log before they run a command and return
 * the trouble logged since. PanelDB fills the SQLite tables the mail services look up, and the
 * free functions at the end run outside tools and mostly hand back their output as text to
 * compare.
 */
#include "agent/testing/mailtest/mailtest.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/groups/mail/postfix/postfix.h"
#include "agent/testing/mailtest/maillog.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mailtest {
namespace {

namespace fs = std::filesystem;

// Trees copied (owners kept), so that the services change only the copies.
constexpr std::array<const char*, 1> kCopied = {"/var/spool/postfix"};
// The services' configuration, copied on entry: the layer over /etc would show the host's later
// changes of files the sandbox has not written yet.
constexpr std::array<const char*, 4> kSnapshots = {"/etc/postfix", "/etc/dovecot", "/etc/rspamd",
                                                   "/etc/default"};
// Where the sandbox's daemons log to, and how long a delivery may take.
constexpr const char* kMailLogPath = "/var/log/mail.log";
constexpr auto kDeliveryWait = std::chrono::seconds(60);
// An account's uid, a domain's name and a local part within its domain are unique, so a repeated
// insert fails. Aliases have no such constraint: one local part may have several targets. The
// defaults let the inserts below leave out the state columns.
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

// The error number is an argument because it comes from errno in most callers but from a
// std::error_code when /dev is read.
base::Error Sys(std::string_view what, int err) {
  return base::Errorf("mailtest: %s: %w", what, base::SysError(err));
}

// Needs a non-empty argv, whose first element names the command in the error. A command that could
// not be run and one that exited with a failure both come back as errors, the latter with its
// output.
base::Result<void> Run(const std::vector<std::string>& argv) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = argv});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError(argv[0], err, r->Combined);
  return {};
}

// EmptyDir makes a fresh directory with the owner and mode given, to lay over path.
base::Result<std::string> EmptyDir(const std::string& scratch, const std::string& path,
                                   const std::string& owner, mode_t mode) {
  // The path is mirrored below the scratch directory: /var/lib/dovecot becomes
  // <scratch>/emptied/var/lib/dovecot, so different targets cannot collide.
  const std::string dir = scratch + "/emptied" + path;
  if (auto made = base::MkdirAll(dir, mode); !made) return made.error();
  if (auto owned = Run({"chown", owner, dir}); !owned) return owned.error();
  // The mode given to mkdir passes through the umask, so the exact bits are set again here; 01771
  // would otherwise lose some.
  if (::chmod(dir.c_str(), mode) != 0) return Sys("chmod " + dir, errno);
  // A bind mount needs an existing target, and the host may not have this directory.
  if (auto made = base::MkdirAll(path, 0755); !made) return made.error();
  return dir;
}

// Unwired is main.cf without the milters and policy services: what an install of those on the
// host added would otherwise be carried into the sandbox's main.cf, pointing at services the
// sandbox does not run.
std::string Unwired(std::string text) {
  std::vector<std::string_view> names(postfix::kMilterSettings.begin(), postfix::kMilterSettings.end());
  names.push_back(postfix::kEndOfData);
  for (const std::string_view name : names) {
    // Searches again from the start after each erasure, so a setting given more than once is
    // removed entirely.
    while (const auto start = postfix::FindKeyLine(text, name)) {
      size_t end = *start;
      // The setting's line and its continuation lines.
      do {
        // For "key = a,\n  b\nnext = c" the first pass ends before the indented "b" and goes on;
        // the second ends at "next", which is not indented, so two lines are erased. A setting on
        // an unterminated last line ends at the text's size.
        end = text.find('\n', end);
        end = end == std::string::npos ? text.size() : end + 1;
      } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
      text.erase(*start, end - *start);
    }
  }
  return text;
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
  // Static, because the constructor calls it while exec_ is still being initialized. The fallback
  // keeps the system directories reachable when PATH is unset.
  static std::string Path() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  }
  base::ExecRunner exec_;
};

}  // namespace

std::string Unavailable() {
  // Root is checked before the programs, as the mounts and the changes of owner below depend on
  // it.
  if (::geteuid() != 0) return "needs root";
  return webtest::Unavailable(
      {"postfix", "dovecot", "doveadm", "opendkim", "swaks", "setfacl", "/usr/bin/python3"});
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Enter() {
  if (std::string missing = Unavailable(); !missing.empty()) return base::New("mailtest: " + missing);
  // The web sandbox must come first: it provides the private mount namespace, and without it
  // Prepare's mounts would land on the host.
  auto web = webtest::Sandbox::Enter();
  if (!web) return web.error();
  std::unique_ptr<Sandbox> box(new Sandbox());
  box->web_ = std::move(*web);
  box->runner_ = std::make_unique<StandinRunner>();
  // If Prepare fails halfway, box is destroyed on return and its destructor undoes the mounts
  // recorded so far.
  if (auto prepared = box->Prepare(); !prepared) return prepared.error();
  return box;
}

// The target must exist. MS_REC brings along mounts below the source, which PrivateDev relies on
// for its device entries. A target is recorded only once its mount has succeeded, so the
// destructor has nothing else to undo.
base::Result<void> Sandbox::BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return Sys("bind " + source + " over " + target, errno);
  mounted_.push_back(target);
  return {};
}

base::Result<void> Sandbox::SnapshotConfiguration(const std::string& scratch) {
  for (const char* tree : kSnapshots) {
    // A service that is not installed has no tree to copy.
    if (!fs::is_directory(tree)) continue;
    const std::string copy = scratch + "/snapshot" + tree;
    // Only the parent is made: if the copy's own directory existed, cp would put the tree inside
    // it, as <scratch>/snapshot/etc/postfix/postfix.
    if (auto made = base::MkdirAll(fs::path(copy).parent_path().string(), 0755); !made) return made.error();
    if (auto copied = Run({"cp", "-a", tree, copy}); !copied) return copied.error();
    if (auto bound = BindOver(copy, tree); !bound) return bound.error();
  }
  // By now /etc/postfix is the bound copy, so the rewrite does not reach the host's file. A
  // main.cf that cannot be read is left alone and is no error.
  auto main_cf = base::ReadFile("/etc/postfix/main.cf");
  if (!main_cf) return {};
  return base::WriteFileAtomic("/etc/postfix/main.cf", Unwired(*main_cf), {.Mode = 0644});
}

base::Result<void> Sandbox::PrivateDev(const std::string& scratch) {
  // A /dev of the sandbox's own: the host's entries bound into a tmpfs, and /dev/log the mail
  // log's socket. The host's /dev has no /dev/log to bind over, and gets none.
  const std::string dev = scratch + "/dev";
  if (auto made = base::MkdirAll(dev, 0755); !made) return made.error();
  // The entries bound inside this tmpfs are not recorded one by one: detaching the tmpfs takes the
  // mounts below it along.
  if (::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return Sys("tmpfs " + dev, errno);
  mounted_.push_back(dev);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename().string();
    const std::string target = dev + "/" + name;
    // The name must stay free, since MailLog binds its own socket there.
    if (name == "log") continue;
    // Links are recreated, because a mount would follow them to their target. This test must
    // precede is_directory, which follows links as well: /dev/fd is a link to a directory.
    if (entry.is_symlink(ec)) {
      fs::create_symlink(fs::read_symlink(entry.path(), ec), target, ec);
      continue;
    }
    // A bind needs a target of the same kind: a directory for a directory, and an empty file for a
    // device node, socket or other file.
    if (entry.is_directory(ec)) {
      if (auto made = base::MkdirAll(target, 0755); !made) return made.error();
    } else if (const base::UniqueFd placeholder(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
               !placeholder) {
      return Sys("create " + target, errno);
    }
    if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return Sys("bind " + entry.path().string(), errno);
  }
  if (ec) return Sys("read /dev", ec.value());
  // The socket is made in the tmpfs before that is bound over /dev. Both paths then lead to the
  // same socket, so a daemon that opens /dev/log reaches this log.
  auto log = MailLog::Listen(dev + "/log", kMailLogPath);
  if (!log) return log.error();
  log_ = std::move(*log);
  return BindOver(dev, "/dev");
}

// Lays a whole directory over the one that holds the gate, so only this build's program is visible
// there. It keeps the file name that LocalGate gives, which lets the configured path find it.
base::Result<void> Sandbox::InstallGate(const std::string& scratch) {
  const postfix::LocalGate gate;
  const std::string dir = fs::path(gate.Program).parent_path().string();
  const std::string copy = scratch + "/gate";
  if (auto made = base::MkdirAll(copy, 0755); !made) return made.error();
  // Set again after the umask, so that users other than root can reach the program.
  if (::chmod(copy.c_str(), 0755) != 0) return Sys("chmod " + copy, errno);
  const std::string program = copy + "/" + fs::path(gate.Program).filename().string();
  if (auto copied = Run({"install", "-m", "0755", VESTRION_MAIL_GATE_BIN, program}); !copied)
    return copied.error();
  if (auto made = base::MkdirAll(dir, 0755); !made) return made.error();
  return BindOver(copy, dir);
}

// The order matters: the overlay goes over /etc before anything is bound below it, since a later
// one would hide those binds. The emptied /etc directories follow for the same reason, and a
// missing target among them is created in the upper layer and not on the host.
base::Result<void> Sandbox::Prepare() {
  const std::string scratch = Scratch("mail");
  if (auto made = base::MkdirAll(scratch, 0755); !made) return made.error();
  // /etc as a layer over the host's: the agent writes files there and renames them into place
  // (/etc/opendkim.conf among them), which a file bound over another cannot take.
  const std::string upper = scratch + "/etc-upper";
  // Overlayfs wants its work directory empty and on the same filesystem as the upper one, so the
  // two are made side by side in the scratch directory.
  const std::string work = scratch + "/etc-work";
  for (const std::string& dir : {upper, work}) {
    if (auto made = base::MkdirAll(dir, 0755); !made) return made.error();
  }
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return Sys("overlay /etc", errno);
  mounted_.emplace_back("/etc");
  if (auto snapped = SnapshotConfiguration(scratch); !snapped) return snapped.error();
  for (const char* tree : kCopied) {
    const std::string copy = scratch + "/copied" + tree;
    // As in the snapshots, only the parent is made, so cp creates the copy itself and does not
    // nest it.
    if (auto made = base::MkdirAll(fs::path(copy).parent_path().string(), 0755); !made) return made.error();
    if (auto copied = Run({"cp", "-a", tree, copy}); !copied) return copied.error();
    if (auto bound = BindOver(copy, tree); !bound) return bound.error();
  }
  // A queue left by the host is not the sandbox's.
  for (const char* queue :
       {"active", "deferred", "incoming", "maildrop", "defer", "bounce", "corrupt", "flush"}) {
    // With an error code, a queue directory that does not exist gives an empty loop and no
    // exception. The removal must come after the bind above, so that it empties the copy.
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
  // 01771 is the sticky bit, full access for owner and group, and passage without listing for
  // others. Group members can create files there, but the sticky bit keeps them from deleting one
  // another's.
  for (const Empty& e :
       {Empty{"/var/lib/postfix", "postfix:postfix", 0755}, Empty{"/var/lib/dovecot", "root:root", 0755},
        Empty{"/etc/opendkim", "root:root", 0755}, Empty{"/etc/vestrion", "root:root", 0755},
        Empty{"/var/lib/vestrion", "root:vestrion", 01771}}) {
    auto dir = EmptyDir(scratch, e.Path, e.Owner, e.Mode);
    if (!dir) return dir.error();
    if (auto bound = BindOver(*dir, e.Path); !bound) return bound.error();
  }
  // rspamd's state and log, where it is installed: its statistics and log stay the sandbox's.
  if (::getpwnam("_rspamd") != nullptr) {
    for (const char* path : {"/var/lib/rspamd", "/var/log/rspamd"}) {
      auto dir = EmptyDir(scratch, path, "_rspamd:_rspamd", 0755);
      if (!dir) return dir.error();
      if (auto bound = BindOver(*dir, path); !bound) return bound.error();
    }
  }
  if (auto dev = PrivateDev(scratch); !dev) return dev.error();
  if (auto gate = InstallGate(scratch); !gate) return gate.error();
  cert_ = scratch + "/mail.pem";
  key_ = scratch + "/mail.key";
  // The certificate's name is the one that ServeWebmail's server answers to and that IMAPLogin
  // asks for.
  return webtest::SelfSignedCertificate("mail.example.test", cert_, key_);
}

// The daemons are stopped while their configuration and spool are still mounted, as the stop
// commands read them, and before the log closes, so their last lines still reach the debug print.
Sandbox::~Sandbox() {
  // OpenDKIM, rspamd and postfwd go with whatever else the web sandbox finds left running.
  if (runner_) {
    (void)Run({"postfix", "stop"});
    (void)Run({"doveadm", "stop"});
  }
  if (log_ && std::getenv("VESTRION_MAIL_DEBUG") != nullptr)  // NOLINT(concurrency-mt-unsafe)
    std::fprintf(stderr, "mail log:\n%s\n", log_->Since(0).c_str());
  // Joins the reader thread and closes the socket and file before the mounts go. Reverse order
  // then takes the binds inside /etc away before the overlay beneath them, and MNT_DETACH works
  // even where a process still has files open.
  log_.reset();
  // A later sandbox of the same process starts from the host's trees again.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

base::Result<void> Sandbox::AwaitServing(std::initializer_list<Service> services,
                                         std::chrono::seconds limit) {
  // One deadline serves all the services: with a limit of 120 s, a first service that takes 100 s
  // leaves 20 s for the rest. The wait ends at the first one that fails.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const Service service : services) {
    if (auto answered = AwaitAnswer(service, deadline); !answered)
      return base::Errorf("mailtest: %w\nmail log:\n%s", answered.error(), Trouble());
  }
  return {};
}

namespace {

std::vector<std::string> SwaksArgv(uint16_t port, const std::string& from, const std::string& to,
                                   const std::string& subject) {
  return {
      "swaks", "--server",    "127.0.0.1", "--port", std::to_string(port),          "--from",    from, "--to",
      to,      "--h-Subject", subject,     "--body", "Hello from the mail test.\n", "--timeout", "60"};
}

}  // namespace

SubmitResult Sandbox::Submit(uint16_t port, const std::string& from, const std::string& to,
                             const std::string& password, const std::string& subject,
                             const std::string& login) {
  std::vector<std::string> argv = SwaksArgv(port, from, to, subject);
  if (password.empty()) {
    // From outside the host's own addresses, as another server would come.
    argv.emplace_back("--local-interface");
    argv.emplace_back("127.0.0.2");
  } else {
    for (const char* arg : {"--tls", "--auth", "PLAIN", "--auth-user"}) argv.emplace_back(arg);
    argv.push_back(login.empty() ? from : login);
    argv.emplace_back("--auth-password");
    argv.push_back(password);
  }
  return Swaks(std::move(argv));
}

SubmitResult Sandbox::SubmitFromHost(uint16_t port, const std::string& from, const std::string& to,
                                     const std::string& subject) {
  std::vector<std::string> argv = SwaksArgv(port, from, to, subject);
  argv.emplace_back("--local-interface");
  argv.emplace_back("127.0.0.1");
  return Swaks(std::move(argv));
}

SubmitResult Sandbox::Swaks(std::vector<std::string> argv) {
  // The mark is taken before the command starts, so Trouble leaves out what earlier submissions
  // logged. Lines that other activity logs meanwhile are included.
  const size_t mark = log_->Mark();
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = std::move(argv)});
  // If swaks could not be run at all, Accepted is false and the transcript is the runner's error
  // message.
  SubmitResult sent{.Accepted = r && r->Success(), .Transcript = r ? r->Combined : r.error().Message()};
  sent.Trouble = mailtest::Trouble(log_->Since(mark));
  return sent;
}

SubmitResult Sandbox::Sendmail(uint32_t uid, const std::string& from, const std::string& to,
                               const std::string& subject) {
  const std::string id = std::to_string(uid);
  const size_t mark = log_->Mark();
  base::ExecRunner runner({"LC_ALL=C"});
  // setpriv changes the user before sendmail starts. "-i" keeps a line with a single dot from
  // ending the message, and "--" keeps a recipient that begins with a dash from being read as an
  // option.
  auto r =
      runner.Run(base::Context(), {.Argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                            "/usr/sbin/sendmail", "-i", "-f", from, "--", to},
                                   .StdinData = "From: " + from + "\nTo: " + to + "\nSubject: " + subject +
                                                "\n\nHello from the sendmail command.\n"});
  // Accepted is sendmail's exit status: it tells that the message was taken, not that it was
  // delivered, which is for AwaitDelivery to find out.
  SubmitResult sent{.Accepted = r && r->Success(), .Transcript = r ? r->Combined : r.error().Message()};
  sent.Trouble = mailtest::Trouble(log_->Since(mark));
  return sent;
}

// Reads every file in the folder again on each round, 50 ms apart. The first match wins and
// directory order is unspecified, so a subject should be used once per folder.
base::Result<std::string> Sandbox::AwaitDelivery(const std::string& dir, const std::string& subject) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  for (;;) {
    // A folder that does not exist yet gives an empty loop, so the wait may begin before the first
    // delivery creates it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto text = base::ReadFile(e.path().string());
      // The newline ends the match: a search for "one" passes over "Subject: one two".
      if (text && text->find("Subject: " + subject + "\n") != std::string::npos) return e.path().string();
    }
    // Tested after the scan, so the folder is looked through at least once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Errorf("mailtest: no message %q in %s after %d s\nmail log:\n%s", subject, dir,
                      std::chrono::seconds(kDeliveryWait).count(), Trouble());
}

std::string Sandbox::MailLogText() {
  return log_->Since(0);
}

std::string Sandbox::Trouble() {
  // The qualified name is needed: inside the class, Trouble alone means this member, which takes
  // no text.
  return mailtest::Trouble(log_->Since(0));
}

std::ostream& operator<<(std::ostream& out, const SubmitResult& sent) {
  out << sent.Transcript;
  if (!sent.Trouble.empty()) out << "\nmail log:\n" << sent.Trouble;
  return out;
}

std::string VerifyDKIM(const std::string& path, const std::string& txt) {
  // The checker's DNS lookup is replaced by a function that answers for one name only, so no
  // resolver is asked. A signature with another selector or domain gets no key and does not
  // verify.
  static constexpr std::string_view kScript = R"(
import sys, dkim
msg = open(sys.argv[1], 'rb').read()
txt = sys.argv[2].encode()
def dns(name, timeout=5):
    return txt if name == b'default._domainkey.example.test.' else None
if b'DKIM-Signature:' not in msg:
    print('unsigned'); sys.exit(1)
print('valid' if dkim.verify(msg, dnsfunc=dns) else 'invalid')
)";
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = {"/usr/bin/python3", "-c", std::string(kScript), path, txt}});
  if (!r) return r.error().Message();
  // The exit status is not consulted: an unsigned message exits with 1 but is told by its printed
  // word. A Python traceback, as when the dkim module is absent, comes back as the result.
  return std::string(base::Trim(r->Combined));
}

base::Result<std::unique_ptr<PanelDB>> PanelDB::Create(const std::string& path) {
  const passwd* panel = ::getpwnam("vestrion");
  if (panel == nullptr) return base::New("mailtest: no panel user vestrion (scripts/setup-host makes it)");
  {
    // O_EXCL refuses an existing file, so each database starts new. The block closes this
    // descriptor before SQLite opens the file: closing it later would drop the POSIX locks SQLite
    // holds on the same file in this process.
    const base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Sys("create " + path, errno);
    if (::fchown(fd.get(), panel->pw_uid, panel->pw_gid) != 0) return Sys("chown " + path, errno);
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open usually still allocates a handle, which must be closed; closing a null one
    // does nothing.
    sqlite3_close(raw);
    return base::Errorf("mailtest: open %s", path);
  }
  // From here the object owns the handle, so the error returns below close it.
  std::unique_ptr<PanelDB> db(new PanelDB(raw));
  // Waits up to 5 s for a lock held by another connection before reporting the database as busy.
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = db->Exec("PRAGMA journal_mode = WAL;"); !r) return r.error();
  if (auto r = db->Exec(kSchema); !r) return r.error();
  return db;
}

PanelDB::~PanelDB() {
  sqlite3_close(db_);
}

// May be given several statements, as kSchema is. Each commits by itself unless the SQL opens a
// transaction, so those before a failing one stay applied.
base::Result<void> PanelDB::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed; SQLite allocated it, so sqlite3_free must release
    // it.
    std::string text = err != nullptr ? err : "sqlite error";
    sqlite3_free(err);
    return base::Errorf("mailtest: %s: %s", sql, text);
  }
  return {};
}

base::Result<int64_t> PanelDB::Insert(const std::string& sql) {
  if (auto r = Exec(sql); !r) return r.error();
  // The value belongs to this connection, so inserts by other processes do not change it. It
  // equals the id column, which as INTEGER PRIMARY KEY is the rowid itself.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Result<int64_t> PanelDB::AddAccount(uint32_t uid) {
  return Insert(base::Format("INSERT INTO accounts (uid) VALUES (%d);", uid));
}

// The schema declares no foreign keys, so an account_id without an account is accepted as it is.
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

base::Result<int64_t> PanelDB::AddAlias(int64_t domain_id, const std::string& local_part,
                                        const std::string& target) {
  return Insert(
      base::Format("INSERT INTO mail_aliases (domain_id, local_part, target) VALUES (%d, '%s', '%s');",
                   domain_id, local_part, target));
}

// An id that matches no row changes nothing and still counts as success.
base::Result<void> PanelDB::Suspend(int64_t account_id, bool suspended) {
  return Exec(
      base::Format("UPDATE accounts SET suspended = %d WHERE id = %d;", suspended ? 1 : 0, account_id));
}

base::Result<std::string> HashPassword(const std::string& password) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = {"doveadm", "pw", "-s", "BLF-CRYPT", "-p", password}});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError("doveadm pw", err, r->Combined);
  // Takes standard output alone, so a warning that doveadm prints on standard error does not end
  // up in the hash; an error carries both.
  return std::string(base::Trim(r->StdoutData));
}

base::Result<base::CommandResult> NoPackageInstalls::Run(const base::Context& ctx, const base::Command& cmd) {
  // For {"dpkg", "-s", "php8.2-imap"} the three arguments and the ending match, so a default
  // result is returned and dpkg does not run. Another package's query goes on to next_.
  if (cmd.Argv.size() == 3 && cmd.Argv[0] == "dpkg" && cmd.Argv[2].ends_with("-imap")) {
    return base::CommandResult{};
  }
  // 100 is the status apt-get itself exits with on an error, so a caller sees an ordinary failed
  // install.
  if (!cmd.Argv.empty() && cmd.Argv[0] == "apt-get") return base::CommandResult{.ExitCode = 100};
  return next_.Run(ctx, cmd);
}

std::string IMAPLogin(const std::string& source, const std::string& user, const std::string& password) {
  // imaplib's own connection step is overridden to set the source address, with port 0 for the
  // system to choose. Certificate checks are off because the sandbox's certificate is self-signed.
  // The status of the inbox selection is printed, so a login that works with a selection that
  // fails gives "NO".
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

// The site file is written before nginx starts, because nginx reads its configuration then. It
// goes to the sandbox's layer over /etc, and its certificate paths come from box, which must
// outlive the servers.
base::Result<std::vector<std::unique_ptr<webtest::Service>>> ServeWebmail(Sandbox& box) {
  // /var/cache is the sandbox's: the directory the host's nginx settings name.
  if (auto made = base::MkdirAll("/var/cache/vestrion/pagecache", 0755); !made) return made.error();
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
