// The outgoing HTTP(S) client seam, and its libcurl implementation. Components hold a
// Client& so tests can script the far side; the main routine builds one CurlClient.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ErrTransport is matched by a request that got no answer because the far side could not be
// reached or talked to (its name, the connection, TLS); the error's text says which.
inline const base::Error ErrTransport = base::Sentinel("httpclient: the server could not be reached");

struct Request {
  std::string Method;  // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"
  std::string URL;
  HeaderList Headers;
  std::string Body;  // sent when not empty, and always with POST

  // Header gives the first value of a header, whatever the case of its name, or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int Status = 0;
  HeaderList Headers;  // names in lower case, in the order received; a name may repeat
  std::string Body;

  // Header gives the first value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

// Client sends one request. An error means no answer arrived (refused, timed out, the
// context ended, an answer over the size bound); every answer, whatever its status, is a
// Response.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

struct CurlOptions {
  // The schemes a request may use, as libcurl names them ("https", or "http,https" for a
  // service on loopback).
  std::string Protocols = "https";
  // A PEM file of the CAs trusted for the far side; empty: the system's trust store.
  std::string CABundle;
  // Whether the server's certificate and name are checked. Off only for a server of this
  // host reached on loopback, whose certificate names another host.
  bool VerifyPeer = true;
  std::string UserAgent = "vestrion";
  // The longest one request may take, within what the caller's context leaves.
  std::chrono::milliseconds RequestTimeout{30'000};
  // Answers longer than this end the transfer with an error.
  size_t MaxBody = size_t{16} << 20;
  // Redirects followed (within Protocols); 0 follows none.
  long MaxRedirects = 0;
  // The path goes out as built, so segments escaped into it are not reinterpreted.
  bool PathAsIs = false;
  // A unix socket that every request goes to, whatever host its URL names; empty: none.
  std::string UnixSocket;
};

// CurlClient may be shared by threads: it holds only settings.
class CurlClient final : public Client {
 public:
  // Sets up libcurl's global state (which counts its users), so build the client before
  // requests run on several threads at once.
  explicit CurlClient(CurlOptions opts = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override;

 private:
  CurlOptions opts_;
};

}  // namespace vestrion::httpclient
