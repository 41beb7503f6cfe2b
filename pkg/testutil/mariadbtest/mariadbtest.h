// A private MariaDB server for tests: its own data directory, started on a socket of its own
// (or on a path the test names, such as the standard one) and removed again with the object.
//
//   auto server = mariadbtest::Server::Start();
//   if (!server && server.error().Is(mariadbtest::ErrNotInstalled)) GTEST_SKIP() << server.error().Message();
//   ASSERT_TRUE(server) << server.error().Message();
//   mariadbtest::Client root((*server)->Socket(), "root", "");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/testutil/tempdir.h"

// Declared only: tests include <mysql.h> themselves when they use the handle.
struct st_mysql;

namespace vestrion::mariadbtest {

// Start fails with this (tests skip) where the server's programs are not installed.
inline const base::Error ErrNotInstalled =
    base::Sentinel("mariadbd is not installed (Debian package mariadb-server)");
// Start fails with this when a server answers on the socket asked for already.
inline const base::Error ErrSocketTaken = base::Sentinel("a server answers on the socket already");

// Client is a plain connection for a test's own statements.
class Client {
 public:
  Client(const std::string& socket, const std::string& user, const std::string& password);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool OK() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int64_t ThreadID();

  // Query runs one statement: the first value of its first row ("" for none), or
  // "error: <text>".
  std::string Query(const std::string& sql);
  // Column runs one query and gives the first value of every row, or "error: <text>" alone.
  std::vector<std::string> Column(const std::string& sql);

 private:
  st_mysql* mysql_;
  std::string error_;
};

struct Options {
  // The server's socket; empty: one inside the server's own directory. Its directory is made
  // (owned by the server's user) when missing.
  std::string Socket;
};

// Server is a mariadbd of its own, stopped and its data removed with the object.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const Options& opts = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  const std::string& Socket() const { return socket_; }
  // Admin runs statements as the server's administrator (root over the socket); "" or the
  // first failing statement with its error.
  std::string Admin(const std::vector<std::string>& statements) const;

 private:
  explicit Server(std::string socket) : socket_(std::move(socket)) {}
  base::Result<void> Boot();

  testutil::TempDir dir_;
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace vestrion::mariadbtest
