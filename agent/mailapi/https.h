// A small HTTPS/1.1 server for the mail-node API: one thread per connection, a router of
// "METHOD /path/{segment}" patterns, and handlers that read the request body as a stream.
// Boost.Asio and Beast stay inside https.cpp.
//
// Time limits: a request, headers and body, must arrive within ReadTimeout of its first
// byte; the answer must be written within WriteTimeout of the end of the request headers;
// a kept-alive connection idle for IdleTimeout is closed. A route marked Long (mailbox
// export and import) instead has only an idle limit on every read and write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::agent::mailapi::https {

inline const base::Error ErrBodyTooLarge = base::Sentinel("http: request body too large");

// Request is what a handler sees of one request.
class Request {
 public:
  using BodyReader = std::function<base::Result<size_t>(std::span<char>)>;

  Request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
          std::string remote_addr, base::Context ctx, BodyReader body);

  const std::string& Method() const { return method_; }
  // Path is the percent-decoded path without the query.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  bool Valid() const { return valid_; }
  // Header is the first value of a header, or the empty text; names ignore case.
  std::string Header(std::string_view name) const;
  // Query is the first value of a query parameter, or the empty text.
  std::string Query(std::string_view key) const;
  const std::string& RemoteAddr() const { return remote_addr_; }
  const base::Context& Context() const { return ctx_; }
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

  // ReadSome streams the body: 0 when it has ended.
  base::Result<size_t> ReadSome(std::span<char> buf);
  // ReadBody reads the rest of the body, failing with ErrBodyTooLarge beyond limit bytes.
  base::Result<std::string> ReadBody(size_t limit);
  // ReplaceBody hands later readers these bytes in place of the stream.
  void ReplaceBody(std::string body);

 private:
  std::string method_;
  std::string path_;
  std::string raw_query_;
  bool valid_ = true;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string remote_addr_;
  base::Context ctx_;
  BodyReader body_;
  std::string replaced_;
  size_t replaced_off_ = 0;
  bool has_replaced_ = false;
  std::map<std::string, std::string, std::less<>> values_;
};

// Response is the answer a handler builds; the server sends it after the handler returns.
// A FilePath answer sends that file's bytes, with its size as the length.
struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string FilePath;
  // Cleanup runs once the answer is sent or abandoned (removes a temporary file).
  std::function<void()> Cleanup;

  void SetHeader(std::string_view name, std::string_view value);
  ~Response();
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
};

using Handler = std::function<void(Request&, Response&)>;

// Router: "METHOD /a/{name}/b" patterns, exact segment count; a pattern ending in "/"
// takes every path below it. An unknown path answers 404, a known path under another
// method 405 with "Allow".
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);
  void Serve(Request& r, Response& w) const;

 private:
  struct Route {
    std::string Method;
    std::vector<std::string> Segments;  // "{x}" for a wildcard
    bool Prefix = false;
    Handler Action;
  };
  static bool Matches(const Route& route, const std::vector<std::string>& segs,
                      std::vector<std::pair<std::string, std::string>>* values);
  std::vector<Route> routes_;
};

struct Options {
  std::string Addr;  // "host:port"; an empty host listens on every address
  std::string CertPath;
  std::string KeyPath;
  base::Duration ReadTimeout = std::chrono::seconds(30);
  base::Duration WriteTimeout = std::chrono::seconds(30);
  base::Duration IdleTimeout = std::chrono::seconds(30);
  // Requests in flight at shutdown get this long before their connections are cut.
  base::Duration ShutdownGrace = std::chrono::seconds(5);
  size_t MaxConnections = 256;
  // Long tells the routes whose transfers are bounded by IdleTimeout per read or write only.
  std::function<bool(std::string_view method, std::string_view path)> Long;
};

class Server {
 public:
  Server(Options opts, Handler handler, base::Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen loads the certificate and binds the address.
  base::Result<void> Listen();
  // Addr is the bound "host:port".
  std::string Addr() const;
  // Serve accepts until ctx is cancelled, then lets requests in flight finish within the
  // grace time and returns without error.
  base::Result<void> Serve(const base::Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrion::agent::mailapi::https
