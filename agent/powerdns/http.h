// The HTTP client seam of the PowerDNS manager, and its libcurl implementation.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::agent::powerdns {

struct HTTPRequest {
  std::string Method;  // "GET", "POST", "PATCH", "DELETE"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent when not empty
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
};

// HTTPClient sends one request and gives its response; an error means no response arrived
// (connection refused, timeout, the context ended). A status of 400 or above is a response.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) = 0;
};

// CurlClient talks plain HTTP through libcurl, each request bounded by the client's timeout
// and the context's deadline, and ended at once when the context is cancelled.
class CurlClient final : public HTTPClient {
 public:
  static constexpr auto kDefaultTimeout = std::chrono::seconds(10);

  explicit CurlClient(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace vestrion::agent::powerdns
