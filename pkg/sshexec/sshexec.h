// Remote commands over SSH for the migration sources: a connection made with a private key
// whose host key is pinned by fingerprint (or captured on first contact), a command whose
// combined output is collected, and a command whose standard output is read as a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"
#include "pkg/netguard/netguard.h"

namespace vestrion::sshexec {

// Dialer makes the TCP connection in place of a direct connect (network is "tcp"); tests only.
using Dialer = std::function<base::Result<base::UniqueFd>(const base::Context& ctx, std::string_view network,
                                                          std::string_view address)>;

inline constexpr std::chrono::milliseconds kConnectLimit{30'000};
inline constexpr size_t kStderrCapacity = 65536;

struct DialSpec {
  std::string Hostname;
  int Port = 0;  // 0: 22
  std::string User;
  std::string PrivateKeyPEM;
  std::string PinnedHostKeyFP;  // empty: any key, its fingerprint is captured
  // Hostname is resolved once and the connection made to the address that passed
  // netguard::Vet: a name that leads into the host or the internal network is refused. Tests
  // only: Resolve stands in for the resolver and Dial makes the connection to that address
  // ("ip:port", IPv6 in brackets), onto their loopback server.
  netguard::Resolver Resolve;  // unset: the system's resolver
  Dialer Dial;                 // unset: a direct connect
  // HandshakeLimit bounds the key exchange and the login once the TCP connection is up.
  std::chrono::milliseconds HandshakeLimit = kConnectLimit;
};

// Address is "host:port", with an IPv6 literal in brackets.
std::string Address(std::string_view host, int port);

// ShellQuote makes value one word of a POSIX shell, whatever it holds.
std::string ShellQuote(std::string_view value);

// boundedBuffer keeps the last Capacity bytes written to it.
class boundedBuffer {
 public:
  explicit boundedBuffer(size_t capacity) : capacity_(capacity) {}
  // Write appends data and drops the oldest bytes beyond the capacity; it never fails.
  size_t Write(std::string_view data);
  std::string String() const { return buf_; }

 private:
  std::string buf_;
  size_t capacity_;
};

// hostKeyFP is "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire form.
std::string hostKeyFP(std::string_view keyBlob);

class Conn;

// Connect dials, runs the handshake with the host-key check and logs in with the key.
// captured receives the server key's fingerprint as soon as the key is seen.
base::Result<std::shared_ptr<Conn>> Connect(const base::Context& ctx, const DialSpec& spec,
                                            std::string& captured);

// RunCombined runs the probe command to its end and gives its standard output and error
// together in out. Errors read "ssh: session: ..." or "ssh: probe exec: <why>: <output>".
base::Result<void> RunCombined(Conn& conn, const std::string& command, std::string& out);

// ProbeLines gives the first and the last line of a probe's output, trimmed; fewer than two
// lines give "ssh: probe output unexpected: <quoted output>".
base::Result<std::pair<std::string, std::string>> ProbeLines(std::string_view out);

// CommandStream is a started remote command whose standard output is read as a stream;
// its standard error is kept (the last kStderrCapacity bytes).
class CommandStream final : public archive::ByteSource {
 public:
  // Start starts command on conn without waiting for it. Errors read "ssh: session: ...",
  // "ssh: stdout pipe: ..." or "ssh: <startWhat>: ...".
  static base::Result<std::unique_ptr<CommandStream>> Start(std::shared_ptr<Conn> conn,
                                                            const std::string& command,
                                                            std::string_view startWhat);
  ~CommandStream() override;
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  // Close acts once. It waits for a command read to its end and gives its failure status as
  // an error ("remote command exited with status N"); a command not read to its end is
  // stopped (signalled, its channel and the connection closed) without waiting for it.
  base::Result<void> Close() override;
  std::string Stderr() const { return stderr_.String(); }

  struct Impl;

 private:
  CommandStream(std::shared_ptr<Conn> conn, std::unique_ptr<Impl> impl);
  void DrainStderr();

  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Impl> impl_;
  boundedBuffer stderr_{kStderrCapacity};
  bool eof_ = false;
  bool closed_ = false;
};

}  // namespace vestrion::sshexec
