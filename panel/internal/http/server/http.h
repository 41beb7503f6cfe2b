// What HTTP handlers see of a request and its answer.
//
// The server's wire protocol stays inside the server component; handlers get a Request
// (method, path, query, headers, remote address, a body reader, path values set by the
// multiplexer) and a ResponseWriter (headers, status, body writes, flushing):
//
//   void HandleHello(httpserver::ResponseWriter& w, httpserver::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.WriteHeader(200);
//     (void)w.Write("hello " + r.PathValue("name") + "\n");
//   }
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::httpserver {

// Largest body that Request::ReadBody reads whole by default. JSON requests never come
// close: the largest legitimate one is a 2 MiB file written as base64.
inline constexpr size_t kMaxJSONBody = size_t{8} << 20;

inline const base::Error ErrBodyTooLarge = base::Sentinel("http: request body too large");
inline const base::Error ErrBodyNotAllowed =
    base::Sentinel("http: request method or response status code does not allow body");
inline const base::Error ErrContentLength =
    base::Sentinel("http: wrote more than the declared Content-Length");
inline const base::Error ErrNotUpgradable = base::Sentinel("http: connection cannot be upgraded");
inline const base::Error ErrWebSocketClosed = base::Sentinel("websocket: connection closed");

// Headers is an ordered list of header fields; names compare without regard to case.
class Headers {
 public:
  // Get returns the first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every field of name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// StatusText is the reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

// A message-oriented WebSocket over a connection taken over from the HTTP server.
// One thread may Read while another Writes; Writes from several threads are serialised.
// The object must not outlive the handler that made it.
class WebSocket {
 public:
  struct Message {
    bool Binary = false;
    std::string Data;
  };
  virtual ~WebSocket() = default;
  // Read blocks for the next message; after a close frame, a Close call or the server's
  // forced shutdown it fails with ErrWebSocketClosed.
  virtual base::Result<Message> Read() = 0;
  virtual base::Result<void> Write(std::string_view data, bool binary) = 0;
  // Close starts the closing handshake and unblocks a pending Read.
  virtual void Close(uint16_t code = 1000, std::string_view reason = {}) = 0;
};

class ResponseWriter;

// RequestBody is the source of a request's body; the server streams it off the socket.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Read fills part of buf; 0 means the body has ended.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Done reports whether the whole body has been read.
  virtual bool Done() const = 0;
  // Abandon tells the source that the rest will never be read.
  virtual void Abandon() {}
};

class Request;

// ConnectionControl lets a handler change how the server treats its connection.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  virtual void ExtendDeadlines(base::Duration d) = 0;
  virtual base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& r, ResponseWriter& w) = 0;
};

struct RequestLine {
  std::string Method;
  std::string Target;  // as sent: "/path?query"
  int Version = 11;    // 10 or 11
};

class Request {
 public:
  // Make splits the target into path and query; it fails on a malformed target
  // (a bad percent escape, a target that is neither origin-form nor absolute-form).
  static base::Result<Request> Make(RequestLine line, Headers headers, std::string remote_addr,
                                    base::Context ctx, std::unique_ptr<RequestBody> body,
                                    ConnectionControl* conn = nullptr);

  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() = default;

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  // Path is the percent-decoded path; RawPath is the path as sent.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  int Version() const { return version_; }
  // Query returns the first value of a query parameter, or the empty text.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  const Headers& Header() const { return headers_; }
  std::string Host() const { return headers_.Get("Host"); }
  // Cookie returns the value of the first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // RemoteAddr is the peer's "ip:port" ("[::1]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Context ends when the handler returns or the server gives up waiting at shutdown.
  const base::Context& Context() const { return ctx_; }

  // PathValue is the segment a "{name}" wildcard of the route matched.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }

  // Values attached by wrappers (the request's identity); one per type.
  template <typename T>
  void SetValue(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  const T* Value() const {
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // ContentLength is the declared body length; absent for chunked bodies.
  std::optional<uint64_t> ContentLength() const;
  // ReadSome streams the body: 0 means it has ended.
  base::Result<size_t> ReadSome(std::span<char> buf);
  // ReadBody reads the whole body, failing with ErrBodyTooLarge beyond limit bytes.
  base::Result<std::string> ReadBody(size_t limit = kMaxJSONBody);

  // ExtendDeadlines moves the connection's read and write deadlines to now + d, for
  // handlers that take long uploads or long work; such a handler no longer counts toward
  // the server's bound on handler threads.
  void ExtendDeadlines(base::Duration d);
  bool IsWebSocketUpgrade() const;
  // UpgradeWebSocket answers the upgrade (101, with w's headers) and hands over the
  // connection; afterwards w must not be used.
  base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w);

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string remote_addr_;
  base::Context ctx_;
  std::unique_ptr<RequestBody> body_;
  ConnectionControl* conn_ = nullptr;
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::type_index, std::any> values_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header is sent with the status; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // WriteHeader sends the status once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Write sends body bytes (WriteHeader(200) first when no status was written). Small
  // answers are sent whole with a Content-Length; larger ones are streamed.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Flush sends what is buffered now (progress streams).
  virtual base::Result<void> Flush() = 0;
  // Status is the status written so far, 0 before any.
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// PercentDecode undoes %XX escapes; plus_as_space also turns "+" into " " (query text).
base::Result<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// EscapePath writes a path with the characters that need it percent-escaped.
std::string EscapePath(std::string_view path);

// Error answers with a plain-text body, as the server's own errors read.
void Error(ResponseWriter& w, std::string_view text, int status);
// Redirect answers status with a Location header.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace vestrion::httpserver
