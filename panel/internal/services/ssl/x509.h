// Certificate and key texts: what a leaf certificate says about itself, private keys with
// certificate requests for certificates bought elsewhere, and the checks an uploaded
// certificate passes before the web server is given it.
//
//   auto made = ssl::GenerateKeyAndCSR("rsa2048", {.CommonName = "example.com", .DNSNames = {...}});
//   auto cert = ssl::ValidateExternalCert({.Domain = "example.com", .CertPEM = ..., .KeyPEM = ...}, now);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::ssl {

// LeafInfo is what a certificate says about its issuer and validity, in UTC.
struct LeafInfo {
  std::string IssuerCN;   // the issuer's common name; may be empty
  std::string IssuerOrg;  // the issuer's first organisation; may be empty
  base::Time NotBefore;
  base::Time NotAfter;
  // SelfSigned: the certificate names itself as its issuer and its own key signed it; no
  // browser trusts it.
  bool SelfSigned = false;

  // IssuerName is the common name, else the organisation, else fallback.
  std::string IssuerName(std::string_view fallback) const;
};

// ReadLeaf parses the first PEM block of cert_pem as an X.509 certificate.
base::Result<LeafInfo> ReadLeaf(std::string_view cert_pem);

// The key types a certificate request can be made with.
inline constexpr std::string_view kKeyRSA2048 = "rsa2048";
inline constexpr std::string_view kKeyRSA4096 = "rsa4096";
inline constexpr std::string_view kKeyECDSAP256 = "ecdsa-p256";

// CSRSubject is who a certificate request names. Empty fields are left out of the subject.
struct CSRSubject {
  std::string CommonName;
  std::vector<std::string> DNSNames;  // the subject alternative names, the common name first
  std::string Org;
  std::string OU;
  std::string Country;
  std::string State;
  std::string City;
  std::string Email;  // an e-mail subject alternative name when not empty
};

// CSRNames is the domain followed by each further name, trimmed; blank names and names equal
// to an earlier one in any letter case are dropped, the others keep their case.
std::vector<std::string> CSRNames(std::string_view domain, const std::vector<std::string>& sans);

struct KeyAndCSR {
  std::string KeyPEM;  // "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1)
  std::string CSRPEM;  // "CERTIFICATE REQUEST" (PKCS #10)
};

// GenerateKeyAndCSR makes a new private key of key_type and a request signed by it (SHA-256).
base::Result<KeyAndCSR> GenerateKeyAndCSR(std::string_view key_type, const CSRSubject& subject);

// ExternalUpload is a certificate brought from elsewhere. PendingKey gives the key of the
// domain's outstanding request when KeyPEM is blank (asked only then): empty when there is
// no request; an error when one exists but cannot be read.
struct ExternalUpload {
  std::string_view Domain;
  std::string_view CertPEM;
  std::string_view ChainPEM;
  std::string_view KeyPEM;
  std::function<base::Result<std::string>()> PendingKey;
};

struct ExternalCert {
  std::string FullChain;  // the certificate text, then the chain, each trimmed and ended by "\n"
  std::string ChainPEM;   // the trimmed chain; may be empty
  std::string KeyPEM;     // the key to install
  std::string Issuer;
  base::Time NotBefore;
  base::Time NotAfter;
};

// ValidateExternalCert checks, in this order, that the certificate parses, names the domain
// among its DNS names, is valid at now, that a chain holds certificates, and that the key
// belongs to the certificate. The chain is not verified against any trust store.
base::Result<ExternalCert> ValidateExternalCert(const ExternalUpload& in, base::Time now);

// ValidatePrivateKeyMatch fails unless key_pem parses ("EC PRIVATE KEY", "RSA PRIVATE KEY"
// or an unencrypted "PRIVATE KEY" holding a signing key) and is the private half of the
// public key of the certificate whose DER is given.
base::Result<void> ValidatePrivateKeyMatch(std::string_view key_pem, std::string_view cert_der);

}  // namespace vestrion::ssl
