// A stub HTTP/1.1 server on a unix socket for the tests of clients that reach their server by a
// socket: each connection carries one request, answered with what the test's handler gives
// and then closed.
//
//   auto srv = testutil::UnixHTTPServer::Start(dir.Join("web.sock"), [](const auto& req) {
//     return testutil::UnixHTTPServer::Reply{.Body = "ok"};
//   });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::testutil {

class UnixHTTPServer {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string Method;
    std::string Target;  // the path and query as sent
    HeaderList Headers;  // names as sent
    std::string Body;

    // Header gives the first value of a header, whatever the case of its name, or "".
    std::string Header(std::string_view name) const;
  };

  struct Reply {
    int Status = 200;
    HeaderList Headers;
    std::string Body;
  };

  // Start listens on path (which must not exist) until the server is destroyed; handler runs
  // on the server's thread, one request at a time.
  static base::Result<std::unique_ptr<UnixHTTPServer>> Start(std::string path,
                                                             std::function<Reply(const Request&)> handler);
  ~UnixHTTPServer();
  UnixHTTPServer(const UnixHTTPServer&) = delete;
  UnixHTTPServer& operator=(const UnixHTTPServer&) = delete;

  const std::string& Path() const { return path_; }

 private:
  UnixHTTPServer(std::string path, std::function<Reply(const Request&)> handler, base::UniqueFd listen_fd);
  void Serve();
  void Answer(int fd);

  const std::string path_;
  const std::function<Reply(const Request&)> handler_;
  const base::UniqueFd listen_fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // started last, joined first
};

}  // namespace vestrion::testutil
