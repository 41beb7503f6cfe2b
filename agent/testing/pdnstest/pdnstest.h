// A real PowerDNS server for tests: pdns_server in the foreground on loopback, on free ports
// picked at run time, with its configuration and data in a directory of the test's, stopped
// by its pid when the value goes.
//
//   auto dns = pdnstest::FreePort(); auto api = pdnstest::FreePort();
//   ... write the drop-in for api into dropins ...
//   auto server = pdnstest::Server::Start({.Dir = dir, .DropInDir = dropins, .DNSPort = *dns, .APIPort =
//   *api}); auto answers = pdnstest::Query(*dns, "www.example.com", "A");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::pdnstest {

// Unavailable names the first program the server tests need that is not installed, or is empty.
std::string Unavailable();

// FreePort is a loopback port free for both TCP and UDP when asked.
base::Result<uint16_t> FreePort();

struct Options {
  std::string Dir;        // pdns.conf, the control socket and the server's log go here
  std::string DropInDir;  // read as the server's include directory: launch, back end and API
  uint16_t DNSPort = 0;
  uint16_t APIPort = 0;  // the server is ready once its API accepts connections here
  // AsService runs the server as its package's unit does: as the user pdns with
  // CAP_NET_BIND_SERVICE alone, which binds ports below 1024. Dir must then be pdns's.
  bool AsService = false;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const Options& opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  uint16_t DNSPort() const { return opts_.DNSPort; }
  uint16_t APIPort() const { return opts_.APIPort; }
  // StartTime is how long the server took to accept API connections.
  std::chrono::milliseconds StartTime() const { return start_time_; }
  std::string Log() const;

 private:
  Server(Options opts, pid_t pid) : opts_(std::move(opts)), pid_(pid) {}

  Options opts_;
  pid_t pid_;
  std::chrono::milliseconds start_time_{0};
};

// Answer is one record of an answer section.
struct Answer {
  std::string Name;
  uint32_t TTL = 0;
  std::string Type;
  std::string Content;  // the record's fields joined by single blanks
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Query asks the server on 127.0.0.1:port with drill and gives the answer section's records
// of the type asked.
base::Result<std::vector<Answer>> Query(uint16_t port, const std::string& name, const std::string& type);

}  // namespace vestrion::agent::pdnstest
