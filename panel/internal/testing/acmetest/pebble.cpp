/*
 * Runs a pebble process and a small challenge web server for tests. The web server starts first,
 * because its port goes into pebble's configuration as the place to validate HTTP-01 challenges.
 * Starting pebble then means making a certificate, writing the configuration, spawning the process
 * and polling its directory until it answers. Configuration, keys and log live in a temporary
 * directory owned by the Pebble object, and the destructors stop the process and the serving
 * thread.
 */
#include "panel/internal/testing/acmetest/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "panel/internal/services/acme/client.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"

// POSIX leaves the declaration of environ to the program; unistd.h offers it only under some
// feature macros.
extern char** environ;

namespace vestrion::acmetest {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Accepts the base64url alphabet without padding. Dots and slashes fail, so a token such as "../x"
// gets a 404 and no file is read.
bool IsToken(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

base::Result<void> MakeTLSCert(const std::string& cert, const std::string& key) {
  base::ExecRunner runner;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto r = runner.Run(
      ctx, {.Argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=pebble test",
                     "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}});
  // A command that could not be run and one that ran and failed are separate cases; the second
  // also reports openssl's output.
  if (!r) return r.error();
  if (!r->Success()) return base::CommandError("openssl req", r->ExitErr(), r->Combined);
  return {};
}

}  // namespace

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// closes on return, so the port is not reserved and another process can take it before the caller
// does.
uint16_t FreePort() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);  // NOLINT
  socklen_t len = sizeof sin;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);  // NOLINT
  return ntohs(sin.sin_port);
}

// The handler captures this and runs on the serving thread, so the object must stay in place while
// it serves; requests_ is atomic because tests read it from another thread.
WebRootServer::WebRootServer(std::string web_root)
    : web_root_(std::move(web_root)),
      srv_(
          {.Addr = "127.0.0.1:0"},
          [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
            const std::string& path = r.Path();
            const std::string_view token = path.starts_with(kChallengePrefix)
                                               ? std::string_view(path).substr(kChallengePrefix.size())
                                               : "";
            // The whole request path is appended to the web root, so token abc is read from
            // .well-known/acme-challenge/abc below it.
            auto body = IsToken(token) ? base::ReadFile(web_root_ + path)
                                       : base::Result<std::string>(base::ErrNotExist);
            if (!body) {
              w.WriteHeader(404);
              return;
            }
            // Counted after the file was read, so requests answered with 404 do not show in
            // Requests().
            ++requests_;
            w.Header().Set("Content-Type", "text/plain");
            (void)w.Write(*body);
          },
          base::Logger::Discard()) {}

base::Result<void> WebRootServer::Start() {
  // Listening happens on the caller's thread, so a bind error is returned from here and Port() is
  // usable as soon as Start succeeds.
  if (auto r = srv_.Listen(); !r) return r.error();
  thread_ = std::thread([this] { (void)srv_.Serve(); });
  return {};
}

uint16_t WebRootServer::Port() const {
  const std::string addr = srv_.Addr();
  return base::ParseInt<uint16_t>(addr.substr(addr.rfind(':') + 1)).value_or(0);
}

WebRootServer::~WebRootServer() {
  // The thread is not joinable if Start was not called or could not listen, and then there is
  // nothing to stop.
  if (!thread_.joinable()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)srv_.Shutdown(ctx);
  // A std::thread destroyed while joinable terminates the program.
  thread_.join();
}

base::Result<std::unique_ptr<Pebble>> Pebble::Start(const Options& opts) {
  // The object exists before anything can fail, so an early return destroys it, which stops a
  // process already spawned.
  std::unique_ptr<Pebble> p(new Pebble());
  const std::string cert = p->dir_.Join("cert.pem");
  const std::string key = p->dir_.Join("key.pem");
  if (auto r = MakeTLSCert(cert, key); !r) return r.error();
  p->ca_file_ = cert;  // self-signed: the certificate is its own CA
  p->port_ = FreePort();
  p->mgmt_port_ = FreePort();
  // With HTTPPort left at 0 pebble still gets a port number, though this code starts no server on
  // it.
  const std::string config = base::Format(
      R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
      R"("certificate":"%s","privateKey":"%s","httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",)"
      R"("externalAccountBindingRequired":false}})",
      p->port_, p->mgmt_port_, cert, key, opts.HTTPPort == 0 ? FreePort() : opts.HTTPPort, FreePort());
  const std::string config_path = p->dir_.Join("pebble.json");
  if (auto r = base::WriteFileAtomic(config_path, config); !r) return r.error();

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // No pauses before validation; an account's valid authorization is always reused, so
  // tests choose between a fresh challenge (new account) and a reused one.
  env_text.emplace_back("PEBBLE_VA_NOSLEEP=1");
  env_text.emplace_back("PEBBLE_AUTHZREUSE=100");
  if (opts.AlwaysValid) env_text.emplace_back("PEBBLE_VA_ALWAYS_VALID=1");
  // Pointers are taken only after env_text is complete: a later emplace_back could move the
  // strings and leave them dangling. The same holds for args below.
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {kPebbleBin, "-config", config_path};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string log = p->dir_.Join("pebble.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: stdout is opened on the log first, then stderr is made a copy of it, so
  // both streams land in pebble.log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = ::posix_spawn(&p->pid_, kPebbleBin, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    p->pid_ = -1;
    return base::Errorf("spawn %s: %w", kPebbleBin, base::SysError(rc));
  }

  // Ready when the directory answers over TLS with the certificate made above.
  httpclient::CurlOptions probe = acme::HTTPOptions(cert);
  probe.RequestTimeout = milliseconds(1000);
  httpclient::CurlClient http(std::move(probe));
  // The pauses alone add up to 200 x 50 ms = 10 s, and each request may add up to its own 1 s
  // timeout.
  for (int i = 0; i < 200; ++i) {
    auto resp = http.Do(base::Context(), {.Method = "GET", .URL = p->DirectoryURL()});
    if (resp && resp->Status == 200) return p;
    // Notices a process that has already exited, so its log is reported at once instead of after
    // all tries. This call also reaps it, so pid_ is cleared to keep the destructor from
    // signalling a number the system may reuse.
    if (::waitpid(p->pid_, nullptr, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      return base::Errorf("pebble exited: %s", p->Log());
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return base::Errorf("pebble did not answer at %s: %s", p->DirectoryURL(), p->Log());
}

Pebble::~Pebble() {
  // The guard matters beyond skipping work: kill with -1 signals every process the user may
  // signal, and with 0 the caller's whole group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string Pebble::Log() const {
  return base::ReadFile(dir_.Join("pebble.log")).value_or("");
}

// This root verifies the certificates pebble issues; ca_file_ verifies only pebble's own HTTPS
// endpoints, and is used for this request.
base::Result<std::string> Pebble::IssuingRoot() const {
  httpclient::CurlClient http(acme::HTTPOptions(ca_file_));
  const std::string url = "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0";
  auto resp = http.Do(base::Context(), {.Method = "GET", .URL = url});
  if (!resp) return resp.error();
  if (resp->Status != 200) return base::Errorf("%s answered %d", url, resp->Status);
  return resp->Body;
}

void PebbleOverWebRoot::Start() {
  // A missing binary leaves both Server and StartError empty, which lets tests tell "not
  // installed" from "failed to start".
  if (::access(kPebbleBin, X_OK) != 0) return;
  WebRoot = std::make_unique<testutil::TempDir>();
  Web = std::make_unique<WebRootServer>(WebRoot->path());
  if (auto r = Web->Start(); !r) {
    StartError = r.error().Message();
    return;
  }
  auto p = Pebble::Start({.HTTPPort = Web->Port()});
  if (!p) {
    StartError = p.error().Message();
    return;
  }
  Server = std::move(*p);
}

void PebbleOverWebRoot::Stop() {
  // Stops in reverse order of use: pebble sends requests to the web server, which reads files from
  // the web root.
  Server.reset();
  Web.reset();
  WebRoot.reset();
}

}  // namespace vestrion::acmetest
