// The panel's client of a mail node's HTTPS API: the node's certificate is accepted only when
// its SHA-256 fingerprint is the pin recorded at pairing (nothing else about it is checked),
// each request carries the node's bearer token and, with the panel's signing key, an Ed25519
// signature over method, path, time, a fresh nonce and the body's digest.
//
//   auto client = nodeauth::New("https://mail.example.net:8443", token, pin);
//   client.SigningKey = keys.Private;  // optional
//   auto status = client.Do(ctx, "GET", "/api/node/status", std::nullopt);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/result.h"

namespace vestrion::nodeauth {

// The overall limit of one request of Do.
inline constexpr std::chrono::seconds kRequestTimeout{20};

// Transport carries a client's requests: its TLS check (the pin, or none at all), the overall
// limit of Do, and its pool of open connections. Several requests may use it at once.
class Transport {
 public:
  class Pool;
  // pin: the pin the leaf certificate must match (any letter case); nullopt: no check at all.
  Transport(std::optional<std::string> pin, std::chrono::milliseconds timeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::optional<std::string>& Pin() const { return pin_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  Pool& Connections() const { return *pool_; }

 private:
  std::optional<std::string> pin_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

// PinnedDialer is a new transport bound to pin (any letter case), with the 20-second limit.
std::shared_ptr<Transport> PinnedDialer(std::string_view pin);
// UnverifiedDialer is a transport that accepts any certificate, with the given limit: only
// for the first contact with a node not yet paired, whose fingerprint it learns.
std::shared_ptr<Transport> UnverifiedDialer(std::chrono::milliseconds timeout);

using Headers = std::map<std::string, std::string, std::less<>>;

struct Client {
  std::string BaseURL;  // https://host:port[/prefix], no trailing "/"
  std::string Token;    // empty: no Authorization header
  std::shared_ptr<Transport> HTTP;
  base::Bytes SigningKey;  // 64-byte Ed25519 private key; empty: unsigned requests

  // Do sends a request (body: JSON text, or none) within the transport's limit and answers
  // the body of an answer below 400.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::optional<std::string_view> body) const;
  // DoLong is Do without the overall limit: the context alone bounds it.
  base::Result<std::string> DoLong(const base::Context& ctx, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> body) const;
  // DoJSON sends body encoded as JSON (none: std::nullopt) and decodes the answer into Answer.
  template <typename Answer, typename Body>
  base::Result<Answer> DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<Body>& body) const;
  // DownloadFile writes the answer's body to out_path, created only for an answer below 400,
  // and answers the number of bytes written.
  base::Result<int64_t> DownloadFile(const base::Context& ctx, std::string_view path,
                                     const std::string& out_path, const Headers& extra) const;
  // UploadFile streams the file at src_path as the body. The signature does not cover it.
  base::Result<void> UploadFile(const base::Context& ctx, std::string_view method, std::string_view path,
                                const std::string& src_path, const Headers& extra) const;
};

// New is a client of base_url (trailing "/" removed) with token and a PinnedDialer for pin.
Client New(std::string_view base_url, std::string token, std::string_view pin);

// CanonicalPathOf is the path a signature covers of a full URL: percent-escapes decoded,
// without the query.
base::Result<std::string> CanonicalPathOf(std::string_view url);

template <typename Answer, typename Body>
base::Result<Answer> Client::DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::optional<Body>& body) const {
  std::optional<std::string> text;
  if (body) {
    auto encoded = base::json::Marshal(*body);
    if (!encoded) return base::Errorf("nodeauth: marshal: %w", encoded.error());
    text = std::move(*encoded);
  }
  auto answer = Do(ctx, method, path, text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!answer) return answer.error();
  auto decoded = base::json::Unmarshal<Answer>(*answer);
  if (!decoded) return base::Errorf("nodeauth: decode: %w", decoded.error());
  return decoded;
}

}  // namespace vestrion::nodeauth
