#include "agent/groups/backups/mariadbio.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/backups/definers.h"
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

std::string Program(const MariaDBClient& c, const char* name) {
  return c.Bin.empty() ? name : c.Bin + "/" + name;
}

base::Result<base::UniqueFd> TempFile() {
  base::UniqueFd fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return base::PathError("open", "/tmp", errno);
  return fd;
}

// Child is a started client program; its destructor kills and reaps one left running.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  // Start runs argv with stdin_fd and stdout_fd (-1: /dev/null), stderr into a file and, when
  // options_fd is set, that file as its descriptor kOptionFd.
  base::Result<void> Start(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                           int options_fd) {
    auto err = TempFile();
    if (!err) return err.error();
    stderr_ = std::move(*err);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, stderr_.get(), 2);
    // Last: a source above may sit on kOptionFd until it has been duplicated.
    if (options_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options_fd, kOptionFd);
    // A password the agent's own environment carries is no client's.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "MYSQL_PWD=", 10) != 0) env.emplace_back(*e);
    }
    std::vector<char*> av;
    std::vector<char*> ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return base::Errorf("exec %s: %w", argv[0], base::SysError(rc));
    }
    return {};
  }

  // Wait reaps the program: an error for an unsuccessful end.
  base::Result<void> Wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0) return base::SysError(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFSIGNALED(status)) return base::Errorf("signal: %d", WTERMSIG(status));
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }

  // Wait reaps the program as above; it is killed when ctx is cancelled or its deadline
  // passes, and the error is then the context's.
  base::Result<void> Wait(const base::Context& ctx) {
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd) return Wait();
    const int fd = pidfd.get();
    auto kill = [fd] { (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); };
    const base::CancelRegistration on_cancel = ctx.OnCancel(kill);
    if (ctx.Deadline()) {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            ctx.Remaining().value_or(base::Context::Clock::duration::zero()));
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
        if (n == 0 && ctx.Done()) {
          kill();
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
// environment.
base::Result<void> StartClient(Child& child, const MariaDBClient& c, const char* program,
                               const std::string& password, const std::vector<std::string>& args,
                               int stdin_fd, int stdout_fd) {
  std::vector<std::string> argv{Program(c, program)};
  base::UniqueFd options;
  if (!password.empty()) {
    auto made = OptionFile(password);
    if (!made) return made.error();
    options = std::move(*made);
    // The client takes this option only as its first argument.
    argv.push_back(base::Format("--defaults-extra-file=/dev/fd/%d", kOptionFd));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return child.Start(argv, stdin_fd, stdout_fd, options ? options.get() : -1);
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

base::Result<void> MariaDBStatement(const MariaDBClient& c, const std::string& sql) {
  std::vector<std::string> args;
  if (!c.User.empty()) args.push_back("--user=" + c.User);
  if (!c.Socket.empty()) args.push_back("--socket=" + c.Socket);
  // The statement goes in on standard input: it may hold a password (an import user's), and a
  // command line is every process's to read.
  auto input = TempFile();
  if (!input) return input.error();
  if (auto w = base::WriteAll(input->get(), sql); !w) return w.error();
  if (::lseek(input->get(), 0, SEEK_SET) != 0) return base::SysError(errno);
  Child child;
  if (auto ok = StartClient(child, c, "mysql", c.Password, args, input->get(), -1); !ok) return ok.error();
  if (auto ok = child.Wait(); !ok) return base::Errorf("mysql: %w: %s", ok.error(), child.Stderr());
  return {};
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

// ImportUser is a MariaDB account that holds the rights on one database for one import and
// is dropped again when the import ends.
class ImportUser {
 public:
  static base::Result<ImportUser> Make(const MariaDBClient& admin, const std::string& db) {
    ImportUser u(admin);
    u.name_ = "vra_imp_" + RandomHex(6);
    u.password_ = RandomHex(24);
    const std::string account = "'" + u.name_ + "'@'localhost'";
    auto ok = MariaDBStatement(admin, "CREATE USER " + account + " IDENTIFIED BY '" + u.password_ +
                                          "'; GRANT ALL ON " + QuoteIdent(db) + ".* TO " + account);
    if (!ok) {
      (void)MariaDBStatement(admin, "DROP USER IF EXISTS " + account);
      return ok.error();
    }
    u.made_ = true;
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
  ~ImportUser() {
    if (made_) (void)MariaDBStatement(admin_, "DROP USER IF EXISTS '" + name_ + "'@'localhost'");
  }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  explicit ImportUser(const MariaDBClient& admin) : admin_(admin) {}
  MariaDBClient admin_;
  std::string name_;
  std::string password_;
  bool made_ = false;
};

}  // namespace

namespace {

// FeedDump streams the dump (gzip or plain: zlib reads both) to the client on the other end
// of to, with its DEFINER clauses made the import account's own.
base::Error FeedDump(int dump_fd, int to) {
  gzFile gz = ::gzdopen(::dup(dump_fd), "rb");
  if (gz == nullptr) return base::New("gzip: cannot open the dump");
  DefinerFilter filter([to](std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::write(to, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;  // mysql ended early: its own error tells why
      off += static_cast<size_t>(w);
    }
    return true;
  });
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
  return err;
}

}  // namespace

base::Result<void> ImportMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                                 const std::string& owner) {
  if (::lseek(dump_fd, 0, SEEK_SET) != 0) return base::SysError(errno);
  auto user = ImportUser::Make(c, name);
  if (!user) return user.error();
  std::vector<std::string> args;
  args.push_back("--user=" + user->Name());
  if (!c.Socket.empty()) args.push_back("--socket=" + c.Socket);
  // The sandbox refuses \! (a shell), source and the other client commands that reach files.
  args.emplace_back("--sandbox");
  args.emplace_back("--");
  args.push_back(name);

  auto pipe = Pipe();
  if (!pipe) return pipe.error();
  Child child;
  if (auto ok = StartClient(child, c, "mysql", user->Password(), args, pipe->first.get(), -1); !ok)
    return ok.error();
  pipe->first.reset();
  const base::Error feed_err = FeedDump(dump_fd, pipe->second.get());
  pipe->second.reset();
  auto done = child.Wait();
  // Whatever the import made, also when it stopped half-way, changes hands before its account
  // is dropped.
  mariadb::Conn admin(c.Socket);
  auto reowned = ReownObjects(base::Context::Background(), admin, name, user->Name(), owner);
  if (!done) return base::Errorf("mysql: %w: %s", done.error(), child.Stderr());
  if (feed_err) return feed_err;
  if (!reowned) return base::Errorf("give the stored objects to %s: %w", owner, reowned.error());
  return {};
}

}  // namespace vestrion::agent::backups
