// Pebble: a real ACME test CA on loopback ports chosen at run time, with a certificate
// made for it at start, and a small HTTP server that answers its HTTP-01 validation from
// a web root. One per test program: starting takes a fraction of a second.
//
//   static acmetest::Pebble* pebble = acmetest::Pebble::Start(...);   // in SetUpTestSuite
//   issuer config: {.DirectoryURL = pebble->DirectoryURL(), .CABundle = pebble->CABundle()}
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "panel/internal/http/server/server.h"
#include "pkg/base/result.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::acmetest {

inline constexpr const char* kPebbleBin = "/usr/bin/pebble";

// WebRootServer serves GET /.well-known/acme-challenge/<token> from the files under a web
// root, as nginx does for the panel's vhosts.
class WebRootServer {
 public:
  explicit WebRootServer(std::string web_root);
  ~WebRootServer();
  WebRootServer(const WebRootServer&) = delete;
  WebRootServer& operator=(const WebRootServer&) = delete;

  base::Result<void> Start();
  uint16_t Port() const;
  // Requests counts the challenge requests answered so far.
  int Requests() const { return requests_.load(); }

 private:
  std::string web_root_;
  std::atomic<int> requests_{0};
  httpserver::Server srv_;
  std::thread thread_;
};

class Pebble {
 public:
  struct Options {
    uint16_t HTTPPort = 0;  // where pebble validates HTTP-01 challenges
    // Every authorization valid at once, without validation.
    bool AlwaysValid = false;
  };
  static base::Result<std::unique_ptr<Pebble>> Start(const Options& opts);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // CABundle is the PEM file of the CA that signed pebble's own TLS certificate.
  const std::string& CABundle() const { return ca_file_; }
  // IssuingRoot fetches the root that pebble's issued certificates chain to (PEM).
  base::Result<std::string> IssuingRoot() const;
  std::string Log() const;

 private:
  Pebble() = default;
  testutil::TempDir dir_;
  std::string ca_file_;
  uint16_t port_ = 0;
  uint16_t mgmt_port_ = 0;
  pid_t pid_ = -1;
};

// FreePort gives a loopback TCP port that was free a moment ago.
uint16_t FreePort();

// PebbleOverWebRoot is pebble validating HTTP-01 challenges through a web-root server on
// loopback, as a test binary shares them.
struct PebbleOverWebRoot {
  std::unique_ptr<testutil::TempDir> WebRoot;
  std::unique_ptr<WebRootServer> Web;
  std::unique_ptr<Pebble> Server;  // empty when pebble is not installed or did not start
  std::string StartError;          // what did not start, or empty

  // Start starts both, unless pebble is not installed.
  void Start();
  void Stop();
};

}  // namespace vestrion::acmetest
