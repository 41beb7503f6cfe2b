#include "agent/groups/backups/mariadbio/mariadbio.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/backups/mariadbio/definers.h"
#include "agent/groups/databases/mariadb/conn.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace vestrion::agent::backups {

namespace {

constexpr size_t kTail = 512;
constexpr size_t kChunk = size_t{1} << 20;
// Where a client program finds its option file: a descriptor it inherits.
constexpr int kOptionFd = 3;

// TailWriter keeps the last bytes written to it.
class TailWriter {
 public:
  explicit TailWriter(size_t max) : max_(max) {}
  void Write(std::string_view data) {
    if (data.size() >= max_) {
      buf_.assign(data.substr(data.size() - max_));
      return;
    }
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  const std::string& Bytes() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

base::Result<base::UniqueFd> TempFile() {
  base::UniqueFd fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return base::PathError("open", "/tmp", errno);
  return fd;
}

// Confinement is how a client that reads a tenant's bytes runs: as UID and GID, in a mount
// namespace of its own in which kHiddenTrees are empty, with the server's socket (at Socket
// on the host) bound at kConfinedSocket.
struct Confinement {
  uid_t UID = 0;
  gid_t GID = 0;
  std::string Socket;
};

// The trees of the host a client has no business with: homes, the panel's and the agent's
// state and keys, logs, mail and spools, scratch space.
constexpr std::array<const char*, 16> kHiddenTrees = {
    "/home",         "/root",    "/srv",           "/opt",       "/mnt",         "/media",
    "/var/tmp",      "/var/log", "/var/mail",      "/var/spool", "/var/backups", "/var/lib/vestrion",
    "/etc/vestrion", "/run",     "/var/lib/mysql", "/tmp"};
// Where the confined client finds the server: inside the empty /tmp of its namespace.
constexpr const char* kConfinedSocket = "/tmp/mysqld.sock";
// The confined client's whole environment.
const std::vector<std::string> kConfinedEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/",
                                               "LC_ALL=C.UTF-8", "MYSQL_HISTFILE=/dev/null"};
// Where a client program is looked up when no directory is configured.
constexpr std::array<const char*, 4> kProgramDirs = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"};

std::string ProgramPath(const MariaDBClient& c, const char* name) {
  if (!c.Bin.empty()) return c.Bin + "/" + name;
  for (const char* dir : kProgramDirs) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// ChildFail writes what failed and the errno's number to the child's standard error and
// ends it; only async-signal-safe calls are made between fork and exec.
[[noreturn]] void ChildFail(const char* what) {
  const int err = errno;
  char num[16];
  int n = 0;
  for (int v = err; n == 0 || v > 0; v /= 10) num[n++] = static_cast<char>('0' + v % 10);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": errno ", 8);
  while (n > 0) (void)!::write(2, &num[--n], 1);
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// EnterConfinement runs in the forked child: the namespace, the empty trees, the socket, then
// the user. The socket is opened in the new namespace (a bind mount takes its source from the
// caller's own), before the trees that may hold it go.
void EnterConfinement(const Confinement& conf) {
  if (::unshare(CLONE_NEWNS) != 0) ChildFail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail("mount private");
  const int sock = ::open(conf.Socket.c_str(), O_PATH | O_CLOEXEC);
  if (sock < 0) ChildFail("open socket");
  for (const char* tree : kHiddenTrees) {
    struct stat st {};
    if (::lstat(tree, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::mount("tmpfs", tree, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0)
      ChildFail(tree);
  }
  if (::mknod(kConfinedSocket, S_IFREG | 0600, 0) != 0) ChildFail("mknod socket");
  char source[32] = "/proc/self/fd/";
  size_t at = std::strlen(source);
  char digits[12];
  int n = 0;
  for (int v = sock; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) source[at++] = digits[--n];
  source[at] = '\0';
  if (::mount(source, kConfinedSocket, nullptr, MS_BIND, nullptr) != 0) ChildFail("bind socket");
  if (::setgroups(0, nullptr) != 0) ChildFail("setgroups");
  if (::setresgid(conf.GID, conf.GID, conf.GID) != 0) ChildFail("setgid");
  if (::setresuid(conf.UID, conf.UID, conf.UID) != 0) ChildFail("setuid");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail("no_new_privs");
  // Set after the change of user, which clears it: the client goes with the agent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail("pdeathsig");
  if (::chdir("/") != 0) ChildFail("chdir");
}

// Child is a started client program, the leader of a process group of its own; its destructor
// kills and reaps one left running.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      Kill();
      (void)Wait();
    }
  }

  // Start runs argv with stdin_fd and stdout_fd (-1: /dev/null), stderr into a file and, when
  // options_fd is set, that file as its descriptor kOptionFd; no other descriptor of the agent
  // reaches it. With conf, it runs confined and with kConfinedEnv alone; else with the agent's
  // environment less any password.
  base::Result<void> Start(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int options_fd,
                           const std::optional<Confinement>& conf = std::nullopt) {
    auto err = TempFile();
    if (!err) return err.error();
    stderr_ = std::move(*err);
    base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return base::PathError("open", "/dev/null", errno);
    std::vector<std::string> env;
    if (conf) {
      env = kConfinedEnv;
    } else {
      // A password the agent's own environment carries is no client's.
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MYSQL_PWD=", 10) != 0) env.emplace_back(*e);
      }
    }
    std::vector<char*> av;
    std::vector<char*> ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // Sources in the order of their targets 0..3; each is first lifted above the targets, so
    // that none is overwritten before it is duplicated.
    const std::array<int, 4> sources = {stdin_fd >= 0 ? stdin_fd : null_fd.get(),
                                        stdout_fd >= 0 ? stdout_fd : null_fd.get(), stderr_.get(),
                                        options_fd};
    const pid_t pid = ::fork();
    if (pid < 0) return base::Errorf("exec %s: %w", argv[0], base::SysError(errno));
    if (pid == 0) {
      // A group of its own, so that a kill reaches whatever it may start.
      if (::setpgid(0, 0) != 0) ChildFail("setpgid");
      std::array<int, 4> lifted{};
      for (size_t i = 0; i < sources.size(); ++i) {
        lifted[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD, 16);
        if (sources[i] >= 0 && lifted[i] < 0) ChildFail("dup");
      }
      for (int i = 0; i < static_cast<int>(lifted.size()); ++i) {
        if (lifted[i] >= 0 && ::dup2(lifted[i], i) != i) ChildFail("dup2");
      }
      if (conf) EnterConfinement(*conf);
      const unsigned first_closed = options_fd >= 0 ? kOptionFd + 1 : kOptionFd;
      if (::close_range(first_closed, ~0U, 0) != 0) ChildFail("close_range");
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(av[0], av.data(), ev.data());
      ChildFail(av[0]);
    }
    // Also here: a kill may come before the child has run.
    (void)::setpgid(pid, pid);
    pid_ = pid;
    pidfd_ = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return {};
  }

  // Kill ends the program and its group; any thread may call it until the program is reaped
  // (the group's id stays the program's until then).
  void Kill() const {
    if (pid_ <= 0) return;
    if (pidfd_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    (void)::kill(-pid_, SIGKILL);
  }

  // Wait reaps the program: an error for an unsuccessful end.
  base::Result<void> Wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    pidfd_.reset();
    if (r < 0) return base::SysError(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFSIGNALED(status)) return base::Errorf("signal: %d", WTERMSIG(status));
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }

  // Wait reaps the program as above; it is killed when ctx is cancelled or its deadline
  // passes, and the error is then the context's.
  base::Result<void> Wait(const base::Context& ctx) {
    if (!pidfd_) {
      const base::CancelRegistration on_cancel = ctx.OnCancel([this] { Kill(); });
      auto done = Wait();
      if (ctx.Done()) return ctx.Err();
      return done;
    }
    {
      // Gone before the program is reaped: Kill is never called past that.
      const base::CancelRegistration on_cancel = ctx.OnCancel([this] { Kill(); });
      for (;;) {
        int timeout = -1;
        if (const auto left = ctx.Remaining()) {
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
          timeout = static_cast<int>(std::min<int64_t>(ms, 60'000));
        }
        pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, timeout);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
        if (n == 0 && ctx.Done()) {
          Kill();
          break;
        }
      }
    }
    auto done = Wait();
    if (ctx.Done()) return ctx.Err();
    return done;
  }

  std::string Stderr() const {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(stderr_.get(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return std::string(base::Trim(out));
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  base::UniqueFd stderr_;
};

// OptionValue quotes text for a client option file, which undoes these escapes.
std::string OptionValue(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// OptionFile is the client option file that carries a password: a file without a name, root's
// alone, that the client opens through its inherited descriptor. No other process sees the
// password, as it would on a command line, and none can swap or read a named file.
base::Result<base::UniqueFd> OptionFile(std::string_view password) {
  auto fd = TempFile();
  if (!fd) return fd.error();
  if (auto w = base::WriteAll(fd->get(), "[client]\npassword=" + OptionValue(password) + "\n"); !w)
    return w.error();
  return std::move(*fd);
}

// StartClient starts program as a client of c's server with args after its option file: the
// password (empty: none) reaches it in that file, never on its command line or in its
// environment. A confined client gets the file as its own to read.
base::Result<void> StartClient(Child& child, const MariaDBClient& c, const char* program,
                               const std::string& password, const std::vector<std::string>& args,
                               int stdin_fd, int stdout_fd,
                               const std::optional<Confinement>& conf = std::nullopt) {
  std::vector<std::string> argv{ProgramPath(c, program)};
  base::UniqueFd options;
  if (!password.empty()) {
    auto made = OptionFile(password);
    if (!made) return made.error();
    options = std::move(*made);
    if (conf && ::fchown(options.get(), conf->UID, conf->GID) != 0) return base::SysError(errno);
    // The client takes this option only as its first argument.
    argv.push_back(base::Format("--defaults-extra-file=/dev/fd/%d", kOptionFd));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return child.Start(argv, stdin_fd, stdout_fd, options ? options.get() : -1, conf);
}

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError(errno);
  return std::make_pair(base::UniqueFd(fds[0]), base::UniqueFd(fds[1]));
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char x : b) out += base::Format("%02x", static_cast<unsigned>(x));
  return out;
}

}  // namespace

base::Error ImportEnded(const base::Context& ctx) {
  if (ctx.Err().Is(base::ErrDeadlineExceeded)) return ErrImportTimeLimit;
  return base::Errorf("the database import was stopped: %w", ctx.Err());
}

std::string QuoteIdent(const std::string& name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  return out + "`";
}

base::Result<base::UniqueFd> DumpMariaDB(const MariaDBClient& c, const std::string& name) {
  auto pipe = Pipe();
  if (!pipe) return pipe.error();
  std::vector<std::string> args;
  for (const char* a : {"--single-transaction", "--routines", "--triggers", "--events", "--add-drop-table",
                        "--no-tablespaces"})
    args.emplace_back(a);
  if (!c.Socket.empty()) args.push_back("--socket=" + c.Socket);
  if (!c.User.empty()) args.push_back("--user=" + c.User);
  // "--" keeps a database name that begins with a dash a name.
  args.emplace_back("--");
  args.push_back(name);
  Child child;
  if (auto ok = StartClient(child, c, "mysqldump", c.Password, args, -1, pipe->second.get()); !ok)
    return ok.error();
  pipe->second.reset();
  auto out = TempFile();
  if (!out) return out.error();
  gzFile gz = ::gzdopen(::dup(out->get()), "wb");
  if (gz == nullptr) return base::New("gzip: cannot start");
  TailWriter tail(kTail);
  std::vector<char> buf(kChunk);
  base::Error copy_err;
  for (;;) {
    const ssize_t n = ::read(pipe->first.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = base::SysError(errno);
      break;
    }
    if (n == 0) break;
    tail.Write({buf.data(), static_cast<size_t>(n)});
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      copy_err = base::New("gzip write failed");
      break;
    }
  }
  const int gz_rc = ::gzclose(gz);
  if (copy_err) return base::Errorf("mysqldump stream: %w", copy_err);
  if (gz_rc != Z_OK) return base::New("gzip close failed");
  if (auto ok = child.Wait(); !ok) return base::Errorf("mysqldump wait: %w: %s", ok.error(), child.Stderr());
  if (tail.Bytes().find("-- Dump completed") == std::string::npos)
    return base::Errorf("mysqldump for %s did not complete (missing trailer); stderr: %s", name,
                        child.Stderr());
  if (::lseek(out->get(), 0, SEEK_SET) != 0) return base::SysError(errno);
  return std::move(*out);
}

base::Result<void> RunClient(const base::Context& ctx, const MariaDBClient& c, const char* program,
                             const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
  Child child;
  if (auto ok = StartClient(child, c, program, c.Password, args, stdin_fd, stdout_fd); !ok) return ok.error();
  if (auto ok = child.Wait(ctx); !ok) return base::Errorf("%s: %w: %s", program, ok.error(), child.Stderr());
  return {};
}

base::Result<std::string> ClientOutput(const base::Context& ctx, const MariaDBClient& c, const char* program,
                                       const std::vector<std::string>& args) {
  auto out = TempFile();
  if (!out) return out.error();
  if (auto ok = RunClient(ctx, c, program, args, -1, out->get()); !ok) return ok.error();
  if (::lseek(out->get(), 0, SEEK_SET) != 0) return base::SysError(errno);
  auto text = base::ReadAll(out->get());
  if (!text) return text.error();
  return std::move(*text);
}

namespace {

// The longest a statement of an import may run, its import's deadline aside: as long as the
// host lets any account's query run.
constexpr int64_t kStatementSeconds = 300;

// StatementSeconds bounds each statement of a load by what is left of ctx as well.
int64_t StatementSeconds(const base::Context& ctx) {
  const auto left = ctx.Remaining();
  if (!left) return kStatementSeconds;
  const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
  return std::clamp<int64_t>(seconds, 1, kStatementSeconds);
}

// ImportUser is a MariaDB account that holds the rights on one database for one load and is
// dropped again when the load ends. Its name begins with kImportUserPrefix, by which the
// agent's start finds one that an agent killed mid-load left behind. It holds one connection
// at a time, and its statements end after statement_seconds.
//
// It may read the hosting account's other databases, so that a view over one of them can be
// made; the server takes the grant that names db exactly before the pattern, so db stays its
// to write. db is named as a grant name ("_" and "%" escaped): as a pattern it would let the
// load make databases of other names that nothing sweeps.
class ImportUser {
 public:
  static base::Result<ImportUser> Make(mariadb::Conn& admin, const std::string& db, const std::string& name,
                                       const std::string& readable_prefix, int64_t statement_seconds) {
    ImportUser u(admin);
    u.name_ = name;
    u.password_ = RandomHex(24);
    const base::Context ctx = base::Context::Background();
    const std::string account = "'" + u.name_ + "'@'localhost'";
    u.made_ = true;  // dropped again on every way out from here
    if (auto ok =
            admin.Exec(ctx, base::Format("CREATE USER %s IDENTIFIED BY '%s' WITH MAX_USER_CONNECTIONS 1 "
                                         "MAX_STATEMENT_TIME %d",
                                         account, u.password_, statement_seconds));
        !ok)
      return ok.error();
    if (auto ok = admin.Exec(ctx, "GRANT ALL ON " + mariadb::QuoteGrantDatabase(db) + ".* TO " + account);
        !ok)
      return ok.error();
    if (readable_prefix.empty()) return u;
    if (auto ok = admin.Exec(
            ctx, "GRANT SELECT ON " + mariadb::QuoteGrantPrefix(readable_prefix) + ".* TO " + account);
        !ok)
      return ok.error();
    return u;
  }
  ImportUser(ImportUser&& o) noexcept
      : admin_(o.admin_),
        name_(std::move(o.name_)),
        password_(std::move(o.password_)),
        made_(std::exchange(o.made_, false)) {}
  ImportUser(const ImportUser&) = delete;
  ImportUser& operator=(const ImportUser&) = delete;
  ImportUser& operator=(ImportUser&&) = delete;
  ~ImportUser() { (void)Drop(); }
  base::Result<void> Drop() {
    if (!std::exchange(made_, false)) return {};
    (void)KillSessions(admin_, name_);
    return admin_.Exec(base::Context::Background(), "DROP USER IF EXISTS '" + name_ + "'@'localhost'");
  }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  explicit ImportUser(mariadb::Conn& admin) : admin_(admin) {}
  mariadb::Conn& admin_;
  std::string name_;
  std::string password_;
  bool made_ = false;
};

// WriteAllUntil writes data to the non-blocking descriptor to, waiting for room no longer than
// ctx lets it; false once the reader is gone (its own end tells why) or ctx has ended.
bool WriteAllUntil(const base::Context& ctx, int to, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(to, data.data() + off, data.size() - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    int timeout = -1;
    if (const auto left = ctx.Remaining()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    pollfd p{.fd = to, .events = POLLOUT, .revents = 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) return false;
    if (ctx.Done()) return false;
  }
  return true;
}

// FeedDump streams the dump (gzip or plain: zlib reads both) to the client on the other end
// of to, with its DEFINER clauses made the import account's own and its tables' files kept in
// the server's data directory. It stops when ctx ends.
base::Error FeedDump(const base::Context& ctx, int dump_fd, int to) {
  const int flags = ::fcntl(to, F_GETFL);
  if (flags < 0 || ::fcntl(to, F_SETFL, flags | O_NONBLOCK) != 0) return base::SysError(errno);
  gzFile gz = ::gzdopen(::dup(dump_fd), "rb");
  if (gz == nullptr) return base::New("gzip: cannot open the dump");
  DefinerFilter filter([&ctx, to](std::string_view data) { return WriteAllUntil(ctx, to, data); });
  base::Error err;
  std::vector<char> buf(kChunk);
  for (;;) {
    const int n = ::gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int zerr = 0;
      err = base::Errorf("gzip: %s", ::gzerror(gz, &zerr));
      break;
    }
    if (n == 0) {
      (void)filter.Finish();
      break;
    }
    if (!filter.Write({buf.data(), static_cast<size_t>(n)})) break;
  }
  ::gzclose(gz);
  if (ctx.Done()) return ctx.Err();
  return err;
}

// The confined client's options: batch and binary mode read the input as SQL alone (no \e,
// \!, source, pager or tee), the sandbox refuses what binary mode still takes, and LOAD DATA
// LOCAL is off. The character set is the one the host's client configuration names.
const std::vector<std::string> kLoaderOptions = {"--batch",          "--binary-mode",
                                                 "--sandbox",        "--local-infile=0",
                                                 "--no-auto-rehash", "--default-character-set=utf8mb4"};

}  // namespace

base::Result<void> PrivateDir(const std::string& path) {
  if (auto ok = base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !ok) return ok;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return base::Errorf("%s is not the agent's alone (owner %d, mode %o)", path, st.st_uid,
                        st.st_mode & 07777);
  return {};
}

namespace {

// Running tells whether a process runs as uid (its /proc entry is its own).
bool Running(uid_t uid) {
  base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return true;
  auto entries = base::ReadDirAt(proc.get());
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (e.Name.empty() || !std::ranges::all_of(e.Name, [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    struct stat st {};
    if (::fstatat(proc.get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == uid) return true;
  }
  return false;
}

bool Named(uid_t uid) {
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &user) != 0 || user != nullptr) return true;
  struct group gr {};
  struct group* group = nullptr;
  return ::getgrgid_r(static_cast<gid_t>(uid), &gr, buf.data(), buf.size(), &group) != 0 || group != nullptr;
}

// The picks LoaderIdentity makes before it gives up: in a range of a million ids, a few
// imports at a time and no user entries, the first pick is free but for a chance in millions.
constexpr int kLoaderPicks = 32;

}  // namespace

base::Result<std::pair<uid_t, gid_t>> LoaderIdentity(const MariaDBClient& c) {
  const uint64_t first = c.LoaderUIDFirst;
  if (first == 0 || c.LoaderUIDCount == 0 || first + c.LoaderUIDCount > uint64_t{1} << 31)
    return base::Errorf("loader user ids %d+%d: not a range of unprivileged ids", c.LoaderUIDFirst,
                        c.LoaderUIDCount);
  for (int i = 0; i < kLoaderPicks; ++i) {
    uint32_t pick = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&pick), sizeof pick) != 1)
      return base::New("loader user id: no random bytes");
    const auto uid = static_cast<uid_t>(first + pick % c.LoaderUIDCount);
    if (Named(uid) || Running(uid)) continue;
    return std::pair{uid, static_cast<gid_t>(uid)};
  }
  return base::Errorf("no free loader user id in %d+%d", c.LoaderUIDFirst, c.LoaderUIDCount);
}

base::Result<void> KillSessions(mariadb::Conn& admin, const std::string& user) {
  const base::Context ctx = base::Context::Background();
  auto name = admin.Literal(ctx, user);
  if (!name) return name.error();
  auto ids = admin.Strings(ctx, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = " + *name);
  if (!ids) return ids.error();
  for (const std::string& id : *ids) {
    if (id.empty() || !std::ranges::all_of(id, [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    (void)admin.Exec(ctx, "KILL CONNECTION " + id);  // one that ended meanwhile is unknown
  }
  return {};
}

base::Result<void> LoadMariaDBAs(const base::Context& ctx, const MariaDBClient& c, mariadb::Conn& admin,
                                 const std::string& name, int dump_fd, const mariadb::AccountNames& account,
                                 const std::string& user_name) {
  if (::lseek(dump_fd, 0, SEEK_SET) != 0) return base::SysError(errno);
  if (ctx.Done()) return ImportEnded(ctx);
  auto loader = LoaderIdentity(c);
  if (!loader) return loader.error();
  auto user = ImportUser::Make(admin, name, user_name, account.Prefix, StatementSeconds(ctx));
  if (!user) return user.error();
  std::vector<std::string> args = kLoaderOptions;
  args.push_back("--user=" + user->Name());
  args.push_back(std::string("--socket=") + kConfinedSocket);
  args.emplace_back("--");
  args.push_back(name);

  auto pipe = Pipe();
  if (!pipe) return pipe.error();
  const Confinement conf{.UID = loader->first,
                         .GID = loader->second,
                         .Socket = c.Socket.empty() ? std::string(kDefaultSocket) : c.Socket};
  Child child;
  if (auto ok = StartClient(child, c, "mysql", user->Password(), args, pipe->first.get(), -1, conf); !ok)
    return ok.error();
  pipe->first.reset();
  base::Error feed_err;
  {
    // A cancel ends the client, whose end ends a write that waits for it.
    const base::CancelRegistration on_cancel = ctx.OnCancel([&child] { child.Kill(); });
    feed_err = FeedDump(ctx, dump_fd, pipe->second.get());
  }
  pipe->second.reset();
  auto done = child.Wait(ctx);
  // The server runs a statement on after its client is gone; it would hold the stage.
  (void)KillSessions(admin, user->Name());
  // Whatever the load made, also when it stopped half-way, changes hands before its account
  // is dropped.
  auto reowned = ReownObjects(base::Context::Background(), admin, name, user->Name(), account.User);
  if (ctx.Done()) return ImportEnded(ctx);
  if (!done) return base::Errorf("mysql: %w: %s", done.error(), child.Stderr());
  if (feed_err) return feed_err;
  if (!reowned) return base::Errorf("give the stored objects to %s: %w", account.User, reowned.error());
  return user->Drop();
}

base::Result<void> LoadMariaDB(const base::Context& ctx, const MariaDBClient& c, const std::string& name,
                               int dump_fd, const mariadb::AccountNames& account) {
  mariadb::Conn admin(c.Socket);
  return LoadMariaDBAs(ctx, c, admin, name, dump_fd, account, std::string(kImportUserPrefix) + RandomHex(6));
}

base::Result<void> LoadMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                               const mariadb::AccountNames& account) {
  return LoadMariaDB(base::Context::Background(), c, name, dump_fd, account);
}

std::string RandomName(size_t bytes) {
  return RandomHex(bytes);
}

}  // namespace vestrion::agent::backups
