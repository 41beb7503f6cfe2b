// The HTTP seam of the ACME client and its libcurl implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::acme {

struct HttpRequest {
  std::string Method;  // "GET", "HEAD" or "POST"
  std::string URL;
  std::string ContentType;  // POST only
  std::string Accept;       // empty: any
  std::string Body;
};

struct HttpResponse {
  long Status = 0;
  // Header names in lower case, in the order received; a name may repeat (Link).
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Header gives the first value of a header (name in lower case), or "".
  std::string Header(std::string_view name) const;
};

// HttpClient sends one request; a failure to get any answer is an error, every answer
// (whatever its status) is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

struct CurlOptions {
  // A PEM file of the CAs trusted for the ACME server; empty: the system's trust store.
  // The server's certificate and name are always checked.
  std::string CABundle;
  std::string UserAgent = "vestrion/1.0";
  // The longest any one request may take, within what the caller's context leaves.
  std::chrono::milliseconds RequestTimeout{30'000};
  // Answers longer than this are refused; certificate chains and ACME objects are small.
  size_t MaxBody = size_t{1} << 20;
};

// CurlHttpClient speaks HTTPS only, follows no redirects and stops a transfer when the
// caller's context ends.
class CurlHttpClient final : public HttpClient {
 public:
  // Sets up libcurl's global state (it counts its users), so build the client before
  // requests run on several threads at once; Do may then be called from any of them.
  explicit CurlHttpClient(CurlOptions opts = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override;

 private:
  CurlOptions opts_;
};

}  // namespace vestrion::acme
