// Test certificates: a throw-away CA that signs leaves for given names and validity, for a
// new key or for the key of a certificate request.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/timeutil.h"

namespace vestrion::ssl::testing {

struct MintOptions {
  std::vector<std::string> DNSNames;
  base::Time NotBefore = base::Time::Now().Add(-std::chrono::hours(1));
  base::Time NotAfter = base::Time::Now().Add(std::chrono::hours(24 * 90));
  std::string IssuerCN = "Vestrion Test CA";
  std::string IssuerOrg = "Vestrion Test";
  bool RSA = false;  // the leaf's key: RSA 2048 instead of P-256
};

struct Minted {
  std::string CertPEM;
  std::string KeyPEM;    // traditional: "EC PRIVATE KEY" or "RSA PRIVATE KEY"
  std::string PKCS8PEM;  // the same key as "PRIVATE KEY"
  std::string CAPEM;     // the issuing CA's certificate
};

namespace detail {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { ::EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { ::X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { ::BIO_free_all(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

inline std::string Text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

inline void SetName(X509_NAME* name, const std::string& cn, const std::string& org) {
  if (!cn.empty())
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()),  // NOLINT
                                 -1, -1, 0);
  if (!org.empty())
    ::X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(org.c_str()),  // NOLINT
                                 -1, -1, 0);
}

// Build signs a certificate for pub with signer; a leaf gets the DNS names, a CA the CA flag.
inline Cert Build(EVP_PKEY* pub, EVP_PKEY* signer, X509* issuer, const MintOptions& o, bool ca) {
  Cert cert(::X509_new());
  ::X509_set_version(cert.get(), 2);
  static long serial = 1;
  ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), ++serial);
  ::ASN1_TIME_set(::X509_getm_notBefore(cert.get()), static_cast<time_t>(o.NotBefore.Unix()));
  ::ASN1_TIME_set(::X509_getm_notAfter(cert.get()), static_cast<time_t>(o.NotAfter.Unix()));
  ::X509_set_pubkey(cert.get(), pub);
  if (ca) {
    SetName(::X509_get_subject_name(cert.get()), o.IssuerCN, o.IssuerOrg);
  } else {
    SetName(::X509_get_subject_name(cert.get()), o.DNSNames.empty() ? "" : o.DNSNames.front(), "");
  }
  ::X509_set_issuer_name(
      cert.get(), issuer != nullptr ? ::X509_get_subject_name(issuer) : ::X509_get_subject_name(cert.get()));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string ext_value = ca ? "critical,CA:TRUE" : "CA:FALSE";
  X509_EXTENSION* bc = ::X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ext_value.c_str());
  ::X509_add_ext(cert.get(), bc, -1);
  ::X509_EXTENSION_free(bc);
  if (!ca && !o.DNSNames.empty()) {
    std::string sans;
    for (const std::string& n : o.DNSNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION* san = ::X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, sans.c_str());
    EXPECT_NE(san, nullptr) << sans;
    ::X509_add_ext(cert.get(), san, -1);
    ::X509_EXTENSION_free(san);
  }
  EXPECT_GT(::X509_sign(cert.get(), signer, ::EVP_sha256()), 0);
  return cert;
}

inline std::string CertPEM(X509* cert) {
  const Bio bio(::BIO_new(::BIO_s_mem()));
  ::PEM_write_bio_X509(bio.get(), cert);
  return Text(bio.get());
}

}  // namespace detail

// Mint makes a CA and a leaf with a new key.
inline Minted Mint(const MintOptions& o) {
  using namespace detail;  // NOLINT(google-build-using-namespace)
  const PKey ca_key(::EVP_EC_gen("P-256"));
  const Cert ca = Build(ca_key.get(), ca_key.get(), nullptr, o, true);
  const PKey key(o.RSA ? ::EVP_RSA_gen(2048) : ::EVP_EC_gen("P-256"));
  const Cert leaf = Build(key.get(), ca_key.get(), ca.get(), o, false);
  Minted out;
  out.CertPEM = CertPEM(leaf.get());
  out.CAPEM = CertPEM(ca.get());
  const Bio trad(::BIO_new(::BIO_s_mem()));
  ::PEM_write_bio_PrivateKey_traditional(trad.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPEM = Text(trad.get());
  const Bio p8(::BIO_new(::BIO_s_mem()));
  ::PEM_write_bio_PrivateKey(p8.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.PKCS8PEM = Text(p8.get());
  return out;
}

// SignCSR makes a CA and a leaf for the public key of the request (its names are o's).
inline Minted SignCSR(const std::string& csr_pem, const MintOptions& o) {
  using namespace detail;  // NOLINT(google-build-using-namespace)
  const Bio in(::BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  X509_REQ* req = ::PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
  EXPECT_NE(req, nullptr);
  if (req == nullptr) return {};
  const PKey pub(::X509_REQ_get_pubkey(req));
  ::X509_REQ_free(req);
  const PKey ca_key(::EVP_EC_gen("P-256"));
  const Cert ca = Build(ca_key.get(), ca_key.get(), nullptr, o, true);
  const Cert leaf = Build(pub.get(), ca_key.get(), ca.get(), o, false);
  return Minted{.CertPEM = CertPEM(leaf.get()), .CAPEM = CertPEM(ca.get())};
}

}  // namespace vestrion::ssl::testing
