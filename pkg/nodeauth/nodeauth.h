// Authentication between the panel and a mail node, node side: the bearer token and pairing
// PIN the node issues, the checks of the bearer header and of signed requests (with a
// replay cache), and the node's self-signed TLS certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::nodeauth {

inline constexpr std::string_view kHeaderPubkey = "X-Vestrion-Pubkey";
inline constexpr std::string_view kHeaderTimestamp = "X-Vestrion-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Vestrion-Nonce";
inline constexpr std::string_view kHeaderSig = "X-Vestrion-Sig";

// The largest distance between a request's signing time and the node's clock.
inline constexpr base::Duration kMaxClockSkew = std::chrono::seconds(300);
// The replay window of the mail-node API: longer than the skew allowed either way.
inline constexpr base::Duration kReplayWindow = std::chrono::seconds(600);

inline constexpr std::string_view kCertCommonName = "vestrion-mail-node";

// GenerateToken is 32 random bytes in unpadded URL-safe base64 (43 characters).
base::Result<std::string> GenerateToken();
// GeneratePIN is six decimal digits, leading zeros kept.
base::Result<std::string> GeneratePIN();

// CheckBearer reports whether authorization is exactly "Bearer <expected>". The token is
// compared in constant time. An empty expected token never matches.
bool CheckBearer(std::string_view authorization, std::string_view expected);

// DecodePublicKey reads a 32-byte Ed25519 public key in standard base64, blanks trimmed.
base::Result<base::Bytes> DecodePublicKey(std::string_view text);

// FingerprintCert is the pin of a certificate: the SHA-256 of its DER bytes in lower-case hex.
std::string FingerprintCert(std::string_view der);
// PublicKeyFingerprint names a public key in log lines: the first 8 bytes of its SHA-256 in hex.
std::string PublicKeyFingerprint(const base::Bytes& pub);

struct SigningKey {
  base::Bytes Private;  // 64 bytes: the seed followed by the public key
  base::Bytes Public;   // 32 bytes
};

// The PEM type of the private signing-key file.
inline constexpr std::string_view kSigningKeyPEMType = "ED25519 PRIVATE KEY";

// EnsureSigningKey loads the Ed25519 key pair from priv_path, or, when that file does not
// exist, makes a new pair and writes both files (the public one as standard base64 and a
// line feed).
base::Result<SigningKey> EnsureSigningKey(const std::string& priv_path, const std::string& pub_path);

// CanonicalSigInput is the text a request's signature covers: method, URL path, timestamp,
// nonce and the body's SHA-256 in lower-case hex, joined by line feeds.
std::string CanonicalSigInput(std::string_view method, std::string_view path, std::string_view timestamp,
                              std::string_view nonce, const base::Bytes& body_sha256);

// ReplayCache remembers nonces for a window; entries older than the window are dropped on
// every use.
class ReplayCache {
 public:
  explicit ReplayCache(base::Duration window) : window_(window) {}
  // SeenAndRecord answers whether key was recorded within the window before now, and
  // records it when it was not.
  bool SeenAndRecord(const std::string& key, base::Time now);

 private:
  std::mutex mu_;  // guards seen_
  std::map<std::string, base::Time> seen_;
  const base::Duration window_;
};

enum class Reason : uint8_t {
  kOK = 0,
  kMissingHeaders = 1,
  kClockSkew = 2,
  kReplay = 3,
  kPubkeyMismatch = 4,
  kBadSignature = 5,
  kBadHeader = 6,
};

struct Verdict {
  Reason Code = Reason::kOK;
  base::Error Err;  // empty for kOK
};

// SignedRequest is what the signature check reads of an HTTP request. Header answers a
// header's value by name (the empty text when absent).
struct SignedRequest {
  std::string_view Method;
  std::string_view Path;  // the URL's path, without its query
  std::function<std::string(std::string_view name)> Header;
};

// VerifyRequest checks a signed request: headers present, the key the pinned one (when
// pinned is given), the signing time within kMaxClockSkew of clock, the Ed25519 signature
// over the canonical text of the request and body, and, once the signature holds, the
// nonce unused by this key (when cache is given).
Verdict VerifyRequest(const SignedRequest& req, const std::optional<base::Bytes>& pinned,
                      std::string_view body, ReplayCache* cache, const base::Clock& clock);

// EnsureSelfSignedCert returns the node's certificate (DER) from cert_path, creating a new
// P-256 key and a self-signed certificate for hosts when there is none, or when the key
// file beside it does not hold the certificate's key.
base::Result<std::string> EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                               const std::vector<std::string>& hosts);

}  // namespace vestrion::nodeauth
