// Certificate bundles: the leaf is read with OpenSSL only for the summary (issuer, end of
// validity); an unreadable leaf still travels, since the panel checks certificates itself.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "pkg/importparse/importparse.h"

namespace vestrion::importparse {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The first PEM block of type CERTIFICATE, decoded; blocks of other types are passed over.
std::unique_ptr<X509, X509Free> FirstCertificate(std::string_view pem) {
  // The BIO reads pem in place, so the text must stay alive until the loop ends.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // PEM_read_bio allocates all three buffers; owning them here frees them on the continue path
    // as well as on return.
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    if (std::strcmp(name, "CERTIFICATE") != 0) continue;
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, len));
    // A failed decode returns null and leaves entries in the thread's OpenSSL error queue, where a
    // later call could mistake them for its own.
    ERR_clear_error();
    return x;
  }
  // Running out of PEM blocks queues an error too.
  ERR_clear_error();
  return nullptr;
}

std::string IssuerCommonName(const X509* x) {
  const X509_NAME* issuer = X509_get_issuer_name(x);
  const int i = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (i < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::unique_ptr<unsigned char, OpenSSLFree> owned(utf8);
  // The explicit length copies the text before owned frees it, and keeps embedded zero bytes.
  return {reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)};
}

std::optional<base::Time> NotAfter(const X509* x) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC; mktime would shift it by the local zone.
  return base::Time::FromUnix(timegm(&tm));
}

}  // namespace

base::Result<ParsedSSL> BuildSSLBundle(std::string_view name, std::string_view cert,
                                       std::string_view ca_bundle, std::string_view key, base::Time now) {
  if (cert.empty() || key.empty()) return base::New("cpanel.ssl: cert or key missing");
  ParsedSSL out;
  out.Domain = name;
  out.Cert = cert;
  if (!ca_bundle.empty()) {
    // Without this newline the leaf's END line and the bundle's first BEGIN line would run
    // together and spoil the PEM.
    if (!out.Cert.ends_with('\n')) out.Cert += '\n';
    out.Cert += ca_bundle;
  }
  out.Key = key;
  // parseLeafCert
  const auto leaf = FirstCertificate(cert);
  if (!leaf) return out;
  const auto not_after = NotAfter(leaf.get());
  // Issuer and dates are filled in only once the end date is read; otherwise the bundle goes out
  // without a summary.
  if (!not_after) return out;
  out.Issuer = IssuerCommonName(leaf.get());
  out.NotAfter = *not_after;
  // The comparison is strict: at the very second of NotAfter the certificate still counts as
  // valid.
  out.Expired = now > out.NotAfter;
  return out;
}

}  // namespace vestrion::importparse
