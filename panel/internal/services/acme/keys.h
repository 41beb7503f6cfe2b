// ECDSA P-256 keys as ACME uses them: SEC 1 storage, the public JWK and its RFC 7638
// thumbprint, ES256 signatures, certificate requests and PEM certificate chains.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT: OpenSSL's own declaration

namespace vestrion::acme {

// ECKey holds an ECDSA P-256 private key. Copies share the key, which is never changed.
// Nothing here prints the private half; only SEC1DER and SEC1PEM give it out, for storage.
class ECKey {
 public:
  static base::Result<ECKey> Generate();
  // FromSEC1DER parses an "EC PRIVATE KEY" (RFC 5915) of the P-256 curve; other encodings
  // (PKCS #8 among them) and other curves are refused.
  static base::Result<ECKey> FromSEC1DER(std::string_view der);

  base::Result<std::string> SEC1DER() const;
  // SEC1PEM is SEC1DER as one PEM block of type "EC PRIVATE KEY".
  base::Result<std::string> SEC1PEM() const;
  // JWK is the public key as a JSON Web Key with its members in lexical order, which is
  // also the form its thumbprint hashes.
  base::Result<std::string> JWK() const;
  // Thumbprint is the base64url SHA-256 thumbprint of the JWK (RFC 7638).
  base::Result<std::string> Thumbprint() const;
  // SignES256 signs data with SHA-256 and gives r and s, 32 bytes each (RFC 7518 3.4).
  base::Result<std::string> SignES256(std::string_view data) const;

  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  explicit ECKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<EVP_PKEY> pkey_;
};

// JWKThumbprint hashes a JWK's required members (text values), serialised in lexical key
// order without white space, and gives the digest in base64url without padding.
std::string JWKThumbprint(const std::map<std::string, std::string>& required_members);

// CreateCSR gives the DER certificate request for one DNS name, signed by key: the name is
// the subject's common name and the only subject alternative name.
base::Result<std::string> CreateCSR(const ECKey& key, std::string_view domain);

// SplitPEMCertificates reads every CERTIFICATE block of a PEM chain, in order, as DER.
base::Result<std::vector<std::string>> SplitPEMCertificates(std::string_view pem);
struct PEMBlock {
  std::string Type;  // "EC PRIVATE KEY", "CERTIFICATE", ...
  std::string DER;
};
// FirstPEMBlock decodes the first PEM block of text, whatever its type; nullopt when there
// is none.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

// CertificatePEM encodes one DER certificate as a PEM block of type "CERTIFICATE".
base::Result<std::string> CertificatePEM(std::string_view der);

}  // namespace vestrion::acme
