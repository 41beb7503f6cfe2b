/*
 * Runs a real pdns_server as a child process on loopback and reads its answers back through drill.
 * Server::Start writes pdns.conf, spawns the server and waits until the API port accepts TCP, so
 * the drop-in directory must already hold the rest of the configuration. The Server it returns
 * owns the child and stops it on destruction. FreePort supplies port numbers beforehand, and Query
 * needs only a port, not a Server.
 */
#include "agent/testing/pdnstest/pdnstest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/process.h"

namespace vestrion::agent::pdnstest {
namespace {

// A loaded machine starts the server slowly (about 0.6 s of CPU time).
constexpr auto kStartWait = std::chrono::seconds(60);

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Bound holds a socket of type bound to 127.0.0.1:port (0: any), or an invalid one.
base::UniqueFd Bound(int type, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const sockaddr_in addr = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

}  // namespace

std::string Unavailable() {
  for (const char* program : {"pdns_server", "drill"}) {
    if (!base::LookPath(program)) return program;
  }
  // The back end is a shared module, not a program on the PATH, so its file is checked and the
  // name returned is the package's.
  if (::access("/usr/lib/x86_64-linux-gnu/pdns/liblmdbbackend.so", R_OK) != 0) return "pdns-backend-lmdb";
  return {};
}

base::Result<uint16_t> FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the kernel choose. The TCP socket stays open while the same number is tried for
    // UDP: if TCP gets 40123 and UDP 40123 is taken, the next attempt starts over with a new port.
    const base::UniqueFd tcp = Bound(SOCK_STREAM, 0);
    if (!tcp) return base::Errorf("pdnstest: bind: %w", base::SysError(errno));
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return base::Errorf("pdnstest: getsockname: %w", base::SysError(errno));
    const uint16_t port = ntohs(addr.sin_port);
    if (Bound(SOCK_DGRAM, port)) return port;
  }
  return base::Errorf("pdnstest: no port free for both TCP and UDP");
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  const std::string conf = base::Format(
      "launch=\n"
      "include-dir=%s\n"
      "daemon=no\n"
      "guardian=no\n"
      "local-address=127.0.0.1\n"
      "local-port=%d\n"
      "socket-dir=%s\n"
      "security-poll-suffix=\n",
      opts.DropInDir, opts.DNSPort, opts.Dir);
  if (auto w = base::WriteFileAtomic(opts.Dir + "/pdns.conf", conf); !w) return w.error();

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> argv = {"pdns_server", "--config-dir=" + opts.Dir};
  if (opts.AsService) {
    // The wrapper goes in front of the server's own arguments. A capability can be ambient only if
    // it is inheritable too, hence both options.
    argv.insert(argv.begin(), {"setpriv", "--reuid=pdns", "--regid=pdns", "--init-groups",
                               "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"});
  }
  auto pid = testutil::Spawn(argv, opts.Dir + "/pdns.log");
  if (!pid) return base::Wrap(pid.error(), "pdnstest");
  // Owned before the wait, so that a return on timeout stops the child through the destructor.
  std::unique_ptr<Server> server(new Server(opts, *pid));
  if (auto ready = testutil::AwaitReady(
          *pid, [&] { return testutil::AcceptsTcp(opts.APIPort); }, kStartWait);
      !ready) {
    // The child is already gone; a pid of 0 keeps the destructor from stopping a process that no
    // longer exists.
    if (ready.error().Is(testutil::ErrChildEnded)) server->pid_ = 0;
    return base::Errorf("pdnstest: pdns_server %w: %s", ready.error(), server->Log());
  }
  server->start_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return server;
}

Server::~Server() {
  if (pid_ <= 0) return;
  testutil::StopChild(pid_);
}

std::string Server::Log() const {
  auto text = base::ReadFile(opts_.Dir + "/pdns.log");
  return text ? *text : std::string();
}

base::Result<std::vector<Answer>> Query(uint16_t port, const std::string& name, const std::string& type) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto run =
      runner.Run(base::Context(), {.Argv = {"drill", "-p", std::to_string(port), name, type, "@127.0.0.1"}});
  if (!run) return run.error();
  if (base::Error err = run->ExitErr()) return base::CommandError("drill", err, run->Combined);

  std::vector<Answer> out;
  bool in_answer = false;
  std::string_view text = run->StdoutData;
  while (!text.empty()) {
    // A last line without a newline ends at the text's end: for "ab" eol is 2, and the prefix
    // removed is min(3, 2), never past the end.
    const size_t eol = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (line.starts_with(";; ANSWER SECTION:")) {
      in_answer = true;
      continue;
    }
    if (!in_answer) continue;
    if (base::Trim(line).empty() || line.starts_with(";;")) break;
    const std::vector<std::string_view> f = base::Fields(line);
    // The fields are name, TTL, class, type, then content. Records of another type, such as a
    // CNAME met on the way to an A, are skipped. The comparison is case-sensitive.
    if (f.size() < 5 || f[3] != type) continue;
    auto ttl = base::ParseInt<uint32_t>(f[1]);
    if (!ttl) return base::Errorf("pdnstest: drill answer %q: ttl: %w", line, ttl.error());
    // Content may span several fields: an MX record's "10" and "mail.example.com." become "10
    // mail.example.com.".
    std::vector<std::string> rest(f.begin() + 4, f.end());
    out.push_back({.Name = std::string(f[0]),
                   .TTL = *ttl,
                   .Type = std::string(f[3]),
                   .Content = base::Join(rest, " ")});
  }
  // Empty when no record matched, which is not an error.
  return out;
}

}  // namespace vestrion::agent::pdnstest
