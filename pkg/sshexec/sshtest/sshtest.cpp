#include "pkg/sshexec/sshtest/sshtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/process.h"

namespace vestrion::sshexec::sshtest {

namespace {

uint16_t FreePort() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  return ntohs(addr.sin_port);
}

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  base::ExecRunner r;
  auto out = r.Run(base::Context::Background(), {.Argv = argv});
  if (!out) return out.error();
  if (!out->Success()) return base::CommandError(argv.front(), out->ExitErr(), out->Combined);
  return std::string(base::Trim(out->StdoutData));
}

// MountNamespace is the inode of pid's mount namespace, 0 when it cannot be read.
ino_t MountNamespace(const std::string& pid) {
  struct stat st {};
  return ::stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

// KillLeftovers ends what the login user still runs in one server's mount namespace (the
// tests' remote commands), by pid; the same user's sessions of other servers, which tests
// running beside this one own, are left alone.
void KillLeftovers(ino_t mount_ns) {
  if (mount_ns == 0) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != kUID) continue;
    if (MountNamespace(name) == mount_ns) ::kill(std::stoi(name), SIGKILL);
  }
}

}  // namespace

std::string WhyNotRunnable() {
  if (::geteuid() != 0) return "needs root";
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/nsenter", "/usr/bin/unshare"})
    if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
  return "";
}

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& setup) {
  std::unique_ptr<Server> s(new Server());
  const std::string d = s->dir_.path();
  ::chmod(d.c_str(), 0755);
  const std::string files = base::Format(
      "set -e; cd %s; mkdir -p home/%s etc etc-work; cp /etc/passwd /etc/shadow /etc/group etc/;"
      "echo '%s:x:%d:%d::/home/%s:/bin/sh' >> etc/passwd; echo '%s:*:19000:0:99999:7:::' >> etc/shadow;"
      "echo '%s:x:%d:' >> etc/group; chown %d:%d home/%s;"
      "ssh-keygen -q -t ed25519 -N '' -C host -f hostkey;"
      "ssh-keygen -q -t ed25519 -N '' -C ed -f key_ed; ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C rsa -f "
      "key_rsa;"
      "ssh-keygen -q -t ed25519 -N '' -C stranger -f key_stranger;"
      "cat key_ed.pub key_rsa.pub > authorized_keys.%s; chmod 644 authorized_keys.%s",
      d, kUser, kUser, kUID, kUID, kUser, kUser, kUser, kUID, kUID, kUID, kUser, kUser, kUser);
  if (auto ok = Run({"sh", "-c", files}); !ok) return ok.error();
  auto fp = Run({"sh", "-c", "ssh-keygen -l -E sha256 -f " + d + "/hostkey.pub | cut -d' ' -f2"});
  if (!fp) return fp.error();
  s->host_fp_ = *fp;
  for (auto [file, out] : {std::pair{"key_ed", &s->key_openssh_}, std::pair{"key_rsa", &s->key_pem_},
                           std::pair{"key_stranger", &s->key_stranger_}}) {
    auto text = base::ReadFile(d + "/" + file);
    if (!text) return text.error();
    *out = std::move(*text);
  }
  s->port_ = FreePort();
  const std::string config = base::Format(
      "Port %d\nListenAddress 127.0.0.1\nHostKey %s/hostkey\nPidFile none\nUsePAM no\n"
      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      "AuthorizedKeysFile %s/authorized_keys.%%u\nStrictModes no\nAllowUsers %s\n"
      "MaxStartups 100\nMaxSessions 50\nLogLevel VERBOSE\n",
      s->port_, d, d, kUser);
  if (auto ok = base::WriteFileAtomic(d + "/sshd_config", config); !ok) return ok.error();
  if (auto ok = base::WriteFileAtomic(d + "/setup.sh", setup); !ok) return ok.error();
  // The overlay holds the login user; /run gets sshd's privilege-separation directory.
  const std::string inside = base::Format(
      "set -e; cd %s; mount -t overlay overlay -o lowerdir=/etc,upperdir=etc,workdir=etc-work /etc;"
      "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -m 0755 /run/sshd;"
      "mount -t tmpfs -o mode=0755 tmpfs /usr/local; mount --bind home /home;"
      "sh -e ./setup.sh; exec /usr/sbin/sshd -D -e -f %s/sshd_config",
      d, d);
  auto pid = testutil::Spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", inside},
                             d + "/sshd.log");
  if (!pid) return pid.error();
  s->pid_ = *pid;
  const uint16_t port = s->port_;
  if (auto ok = testutil::AwaitReady(
          s->pid_, [port] { return testutil::AcceptsTcp(port); }, std::chrono::seconds(20));
      !ok)
    return base::Errorf("%w: %s", ok.error(), s->Log());
  s->mount_ns_ = MountNamespace(std::to_string(s->pid_));
  return s;
}

Server::~Server() {
  if (pid_ > 0) testutil::StopChild(pid_);
  KillLeftovers(mount_ns_);
}

base::Result<std::string> Server::Sh(const std::string& script) const {
  return Run({"/usr/bin/nsenter", base::Format("--mount=/proc/%d/ns/mnt", pid_), "--", "sh", "-c", script});
}

std::string Server::Log() const {
  return base::ReadFile(dir_.path() + "/sshd.log").value_or("");
}

base::Result<base::UniqueFd> DialLoopback(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Errorf("socket: %s", base::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)  // NOLINT
    return base::Errorf("connect 127.0.0.1:%d: %s", port, base::ErrnoText(errno));
  return fd;
}

Dialer Server::Reach() const {
  return
      [port = port_](const base::Context&, std::string_view, std::string_view) { return DialLoopback(port); };
}

}  // namespace vestrion::sshexec::sshtest
