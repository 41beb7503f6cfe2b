// A loopback sshd for tests, in a mount namespace of its own: there an overlay on /etc adds
// the login user "vrmig" (uid 20451, key login only), /home is a directory of the test and
// /usr/local a private tmpfs, so that a stand-in DirectAdmin tree can be laid out without
// touching the host. Nothing of it is seen outside; stopping the server removes it all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "pkg/sshexec/sshexec.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::sshexec::sshtest {

inline constexpr const char* kUser = "vrmig";
inline constexpr uid_t kUID = 20451;
// kHost is the address clients name the server by: a documentation address, which passes the
// clients' address check, and which Reach lands on the server's loopback port.
inline constexpr const char* kHost = "192.0.2.22";

// DialLoopback connects to 127.0.0.1:port, for a dialer seam.
base::Result<base::UniqueFd> DialLoopback(uint16_t port);

class Server {
 public:
  // Start boots sshd; setup is a shell script run as root inside the namespace (in the
  // test's directory) before sshd starts, e.g. to lay out files under /usr/local or /home.
  static base::Result<std::unique_ptr<Server>> Start(const std::string& setup = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // Reach is the dialer seam by which a client of an address that passed its check (kHost)
  // connects to this server: whatever the address, 127.0.0.1 and the server's port.
  Dialer Reach() const;
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_.path(); }
  // HostKeyFP is the server key's fingerprint as ssh-keygen prints it ("SHA256:...").
  const std::string& HostKeyFP() const { return host_fp_; }
  // The login user's keys: an ed25519 key in OpenSSH form and an RSA key in PEM form.
  const std::string& KeyOpenSSH() const { return key_openssh_; }
  const std::string& KeyPEM() const { return key_pem_; }
  // StrangerKey is a valid key the server does not accept.
  const std::string& StrangerKey() const { return key_stranger_; }
  // Sh runs script as root inside the namespace and gives its standard output, trimmed.
  base::Result<std::string> Sh(const std::string& script) const;
  std::string Log() const;

 private:
  Server() = default;
  testutil::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
  ino_t mount_ns_ = 0;  // sshd's, where its sessions run
  std::string host_fp_;
  std::string key_openssh_;
  std::string key_pem_;
  std::string key_stranger_;
};

// HaveSshd tells whether the tests can run here (root, sshd and ssh-keygen); empty when so,
// else why not.
std::string WhyNotRunnable();

}  // namespace vestrion::sshexec::sshtest
