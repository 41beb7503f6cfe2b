/*
 * Turns PEM and DER text into OpenSSL objects, works on them and gives back plain strings and
 * times, so that callers never hold an OpenSSL handle. Reading a leaf and vetting an upload share
 * the same DER parser and the same extraction of issuer and dates, and both ways of checking a key
 * against a certificate end in one comparison. New requests take a separate path, from key to
 * subject and names to signature. Nothing is kept between calls except OpenSSL's own per-thread
 * error queue, which several checks clear so that a stale entry does not colour a later error
 * message.
 */
#include "panel/internal/services/ssl/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "panel/internal/services/acme/keys.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/pki/pki.h"

namespace vestrion::ssl {
namespace {

using X509Bio = pki::Bio;
using X509Ptr = pki::X509Cert;
using X509ReqPtr = pki::X509Req;
using PKeyPtr = pki::PKey;
using P8InfoPtr = pki::Owned<PKCS8_PRIV_KEY_INFO, ::PKCS8_PRIV_KEY_INFO_free>;
using GeneralNamesPtr = pki::GeneralNames;
using GeneralNamePtr = pki::Owned<GENERAL_NAME, ::GENERAL_NAME_free>;
using ExtensionPtr = pki::X509Ext;

// Frees the stack together with the extensions in it. The owning pointer needs a deleter with one
// argument, and the OpenSSL call takes two.
void FreeExtensionStack(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, ::X509_EXTENSION_free);
}
using ExtensionStackPtr = pki::Owned<STACK_OF(X509_EXTENSION), FreeExtensionStack>;

using pki::BioText;
using pki::OpenSSLError;
using pki::Uchars;

base::Result<X509Ptr> ParseDER(std::string_view der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it works on a local copy.
  const unsigned char* p = Uchars(der);
  X509Ptr cert(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("x509");
  return cert;
}

base::Result<base::Time> TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check comes first because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would pass for a date from the certificate.
  if (t == nullptr || ::ASN1_TIME_to_tm(t, &tm) != 1) return OpenSSLError("read certificate time");
  // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

std::string NameEntry(const X509_NAME* name, int nid) {
  // Starting at -1 makes the search include entry 0, so the first entry of this kind wins when a
  // name has several.
  const int at = ::X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  const ASN1_STRING* value = ::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // On success OpenSSL allocates the buffer and it must be freed below; a negative result leaves
  // nothing to free. An entry that cannot be converted reads the same as a missing one: empty.
  const int n = ::ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return "";
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));  // NOLINT
  ::OPENSSL_free(utf8);
  return out;
}

// The names, dates and key fetched here are borrowed from cert and must not be freed. An
// unreadable date fails the whole call, while a missing issuer name just leaves its field empty.
base::Result<LeafInfo> InfoOf(const X509* cert) {
  LeafInfo info;
  const X509_NAME* issuer = ::X509_get_issuer_name(cert);
  info.IssuerCN = NameEntry(issuer, NID_commonName);
  info.IssuerOrg = NameEntry(issuer, NID_organizationName);
  auto nb = TimeOf(::X509_get0_notBefore(cert));
  if (!nb) return nb.error();
  auto na = TimeOf(::X509_get0_notAfter(cert));
  if (!na) return na.error();
  info.NotBefore = *nb;
  info.NotAfter = *na;
  // OpenSSL's checks take the certificate as mutable (they cache its extensions); they
  // change nothing it says.
  X509* self = const_cast<X509*>(cert);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  EVP_PKEY* key = ::X509_get0_pubkey(cert);
  // Matching names are not enough, since another key may sign under the same name, so the
  // signature is verified with the certificate's own key as well. The null test has to stand
  // before X509_verify.
  info.SelfSigned =
      ::X509_check_issued(self, self) == X509_V_OK && key != nullptr && ::X509_verify(self, key) == 1;
  ::ERR_clear_error();
  return info;
}

// --- Keys and requests ------------------------------------------------------------------

base::Result<PKeyPtr> GenerateKey(std::string_view key_type) {
  if (key_type == kKeyRSA2048 || key_type == kKeyRSA4096) {
    // Only the two RSA names reach this line, so whatever is not rsa2048 must be rsa4096.
    const unsigned bits = key_type == kKeyRSA2048 ? 2048 : 4096;
    auto key = pki::GenerateRSA(bits);
    if (!key) return base::Errorf("rsa-%d keygen: %w", bits, key.error());
    return key;
  }
  if (key_type == kKeyECDSAP256) {
    auto key = pki::GenerateP256();
    if (!key) return base::Errorf("ecdsa-p256 keygen: %w", key.error());
    return key;
  }
  return base::Errorf("unsupported key_type %q (expected rsa2048, rsa4096, ecdsa-p256)",
                      std::string(key_type));
}

// TraditionalPEM is PKCS #1 for RSA and SEC 1 for EC keys.
base::Result<std::string> TraditionalPEM(EVP_PKEY* key, std::string_view key_type) {
  // The key's own type decides the PEM layout; key_type only selects the wording of the error.
  auto pem = pki::PrivateKeyPEM(key);
  if (!pem && key_type == kKeyECDSAP256) return base::Errorf("ecdsa marshal: %w", pem.error());
  return pem;
}

base::Result<void> AddSubjectEntry(X509_NAME* name, const char* field, std::string_view value) {
  // An empty field counts as success, so the caller can pass every field without testing it.
  if (value.empty()) return {};
  // The value is taken as UTF-8 and appended after the entries already present. OpenSSL applies
  // its size limits here: a common name of more than 64 characters or a country that is not two
  // letters long fails the request.
  if (::X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, Uchars(value), static_cast<int>(value.size()),
                                   -1, 0) != 1) {
    return OpenSSLError(base::Format("subject %s", field));
  }
  return {};
}

base::Result<void> PushName(GENERAL_NAMES* names, int type, std::string_view value) {
  GeneralNamePtr gen(::GENERAL_NAME_new());
  // Until GENERAL_NAME_set0_value hands it to gen, this string has no owner, so the failure branch
  // frees it by hand. Both name types used here, DNS and e-mail, are stored as IA5 strings.
  ASN1_IA5STRING* text = ::ASN1_IA5STRING_new();
  if (!gen || text == nullptr || ::ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    ::ASN1_IA5STRING_free(text);
    return OpenSSLError("subject alternative name");
  }
  ::GENERAL_NAME_set0_value(gen.get(), type, text);
  // A failed push does not take ownership, so gen is released only after success; releasing it
  // earlier would leak it on failure.
  if (sk_GENERAL_NAME_push(names, gen.get()) == 0) return OpenSSLError("subject alternative name");
  (void)gen.release();  // owned by names now
  return {};
}

// Signing has to be the last step: the signature covers the subject, the names and the public key,
// and a later change to one of them would make it invalid.
base::Result<void> BuildRequest(X509_REQ* req, EVP_PKEY* key, const CSRSubject& s) {
  // The encoded value 0 stands for version 1 of the request format.
  if (::X509_REQ_set_version(req, 0) != 1) return OpenSSLError("version");
  X509_NAME* name = ::X509_REQ_get_subject_name(req);
  // The common name is used exactly as given and the other fields are trimmed, so an organisation
  // of only spaces becomes empty and is left out.
  for (const auto& [field, value] :
       {std::pair{"CN", std::string_view(s.CommonName)}, std::pair{"O", base::Trim(s.Org)},
        std::pair{"OU", base::Trim(s.OU)}, std::pair{"C", base::Trim(s.Country)},
        std::pair{"ST", base::Trim(s.State)}, std::pair{"L", base::Trim(s.City)}}) {
    if (auto r = AddSubjectEntry(name, field, value); !r) return r.error();
  }
  const GeneralNamesPtr names(::GENERAL_NAMES_new());
  if (!names) return OpenSSLError("subject alternative names");
  for (const std::string& dns : s.DNSNames) {
    if (auto r = PushName(names.get(), GEN_DNS, dns); !r) return r.error();
  }
  if (!s.Email.empty()) {
    if (auto r = PushName(names.get(), GEN_EMAIL, s.Email); !r) return r.error();
  }
  // Without names the extension is omitted, not written empty. Two DNS names and an e-mail give
  // one extension with three entries.
  if (sk_GENERAL_NAME_num(names.get()) > 0) {
    // The names are encoded into ext here, with 0 marking the extension as not critical.
    ExtensionPtr ext(::X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    const ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!ext || !exts || sk_X509_EXTENSION_push(exts.get(), ext.get()) == 0)
      return OpenSSLError("extensions");
    (void)ext.release();  // owned by exts now
    if (::X509_REQ_add_extensions(req, exts.get()) != 1) return OpenSSLError("extensions");
  }
  if (::X509_REQ_set_pubkey(req, key) != 1) return OpenSSLError("public key");
  // Success returns the size of the signature, not 1, hence the test for zero or less.
  if (::X509_REQ_sign(req, key, ::EVP_sha256()) <= 0) return OpenSSLError("sign");
  return {};
}

// --- Uploads ----------------------------------------------------------------------------

// ChainHasCertificate reports whether text holds a CERTIFICATE block that parses; other
// blocks and text between them are passed over.
bool ChainHasCertificate(std::string_view text) {
  // The BIO reads straight from text without copying it, so text must stay alive for the whole
  // loop.
  const X509Bio bio(::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a block that cannot be decoded both stop the search. For a key block
    // followed by a certificate, the first pass moves on and the second returns true.
    if (::PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ::ERR_clear_error();
      return false;
    }
    const bool is_cert = std::string_view(name) == "CERTIFICATE";
    // Copied so that all three buffers from OpenSSL can be freed at once, whichever way this pass
    // ends.
    const std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));  // NOLINT
    ::OPENSSL_free(name);
    ::OPENSSL_free(header);
    ::OPENSSL_free(data);
    if (is_cert && ParseDER(der)) return true;
    ::ERR_clear_error();
  }
}

base::Result<PKeyPtr> ParsePrivateKey(std::string_view key_pem) {
  auto block = acme::FirstPEMBlock(key_pem);
  if (!block) return base::Errorf("private key PEM block missing or invalid");
  const unsigned char* p = Uchars(block->DER);
  const auto len = static_cast<long>(block->DER.size());
  // The label chooses the decoder because each form wraps the key differently: SEC 1 and PKCS #1
  // hold a bare key of a known kind, while PKCS #8 names its algorithm inside.
  if (block->Type == "EC PRIVATE KEY") {
    PKeyPtr key(::d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (!key) return base::Errorf("parse EC key: %w", OpenSSLError("sec1"));
    return key;
  }
  if (block->Type == "RSA PRIVATE KEY") {
    PKeyPtr key(::d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) return base::Errorf("parse RSA key: %w", OpenSSLError("pkcs1"));
    return key;
  }
  if (block->Type == "PRIVATE KEY") {
    const P8InfoPtr info(::d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    // When the outer structure does not parse, the key stays null too, so the one check below
    // covers both steps.
    PKeyPtr key(info ? ::EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!key) return base::Errorf("parse PKCS#8 key: %w", OpenSSLError("pkcs8"));
    const int id = ::EVP_PKEY_get_base_id(key.get());
    // PKCS #8 can also carry keys that cannot sign, such as X25519, which is for key agreement
    // only. Ed25519 is accepted in this form alone.
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519)
      return base::Errorf("PKCS#8 key is not a signing key");
    return key;
  }
  return base::Errorf("unsupported private key PEM type %q", block->Type);
}

base::Result<void> KeyMatches(std::string_view key_pem, const X509* cert) {
  auto key = ParsePrivateKey(key_pem);
  if (!key) return key.error();
  const EVP_PKEY* pub = ::X509_get0_pubkey(cert);
  // EVP_PKEY_eq gives 0 for different keys and a negative value for kinds it cannot compare, such
  // as an RSA key with an EC certificate, so anything but 1 is a mismatch.
  if (pub == nullptr || ::EVP_PKEY_eq(key->get(), pub) != 1) {
    ::ERR_clear_error();
    return base::Errorf("private key does not match the certificate's public key — paired wrong files?");
  }
  return {};
}

}  // namespace

std::string LeafInfo::IssuerName(std::string_view fallback) const {
  if (!IssuerCN.empty()) return IssuerCN;
  if (!IssuerOrg.empty()) return IssuerOrg;
  return std::string(fallback);
}

base::Result<LeafInfo> ReadLeaf(std::string_view cert_pem) {
  // The block's label is not checked, only whether its bytes parse as a certificate. In a full
  // chain the leaf must therefore come first.
  auto block = acme::FirstPEMBlock(cert_pem);
  if (!block) return base::Errorf("certificate: no PEM block");
  auto cert = ParseDER(block->DER);
  if (!cert) return cert.error();
  return InfoOf(cert->get());
}

std::vector<std::string> CSRNames(std::string_view domain, const std::vector<std::string>& sans) {
  std::vector<std::string> names{std::string(domain)};
  std::vector<std::string> seen{base::AsciiLower(domain)};
  for (const std::string& entry : sans) {
    const std::string_view name = base::Trim(entry);
    if (name.empty()) continue;
    std::string lower = base::AsciiLower(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    names.emplace_back(name);
  }
  return names;
}

// Both texts are returned together or not at all, so a failed request never leaves the caller with
// a key that has no request.
base::Result<KeyAndCSR> GenerateKeyAndCSR(std::string_view key_type, const CSRSubject& subject) {
  auto key = GenerateKey(key_type);
  if (!key) return key.error();
  auto key_pem = TraditionalPEM(key->get(), key_type);
  if (!key_pem) return key_pem.error();
  const X509ReqPtr req(::X509_REQ_new());
  if (!req) return base::Errorf("csr build: %w", OpenSSLError("x509 request"));
  if (auto r = BuildRequest(req.get(), key->get(), subject); !r)
    return base::Errorf("csr build: %w", r.error());
  const X509Bio bio(::BIO_new(::BIO_s_mem()));
  if (!bio || ::PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
    return base::Errorf("csr build: %w", OpenSSLError("pem"));
  return KeyAndCSR{.KeyPEM = std::move(*key_pem), .CSRPEM = BioText(bio.get())};
}

base::Result<void> ValidatePrivateKeyMatch(std::string_view key_pem, std::string_view cert_der) {
  auto cert = ParseDER(cert_der);
  if (!cert) return cert.error();
  return KeyMatches(key_pem, cert->get());
}

base::Result<ExternalCert> ValidateExternalCert(const ExternalUpload& in, base::Time now) {
  auto block = acme::FirstPEMBlock(in.CertPEM);
  // The label is checked as well, so a private key pasted into the certificate field gets a clear
  // message and not a parse error.
  if (!block || block->Type != "CERTIFICATE")
    return base::Errorf("certificate PEM block missing or invalid (expected -----BEGIN CERTIFICATE-----)");
  auto cert = ParseDER(block->DER);
  if (!cert) return base::Errorf("parse certificate: %w", cert.error());

  // DNS names only, one label per wildcard: the common name is not consulted.
  const unsigned int flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (in.Domain.empty() ||
      ::X509_check_host(cert->get(), in.Domain.data(), in.Domain.size(), flags, nullptr) != 1) {
    ::ERR_clear_error();
    return base::Errorf("certificate is not valid for %q (Subject Alternative Names must include the domain)",
                        std::string(in.Domain));
  }
  auto info = InfoOf(cert->get());
  if (!info) return base::Errorf("parse certificate: %w", info.error());
  // Both ends of the validity period are inclusive: a certificate is accepted at exactly NotBefore
  // and at exactly NotAfter.
  if (now < info->NotBefore)
    return base::Errorf("certificate not yet valid (NotBefore=%s)", base::FormatRFC3339(info->NotBefore));
  if (now > info->NotAfter)
    return base::Errorf("certificate already expired (NotAfter=%s)", base::FormatRFC3339(info->NotAfter));

  ExternalCert out;
  out.ChainPEM = std::string(base::Trim(in.ChainPEM));
  if (!out.ChainPEM.empty() && !ChainHasCertificate(out.ChainPEM))
    return base::Errorf("chain PEM did not contain any valid CERTIFICATE blocks");
  // The whole certificate text is kept, including blocks after the first, and it goes ahead of the
  // chain because a server expects the leaf first. A text "C\n\n" with the chain " D " gives
  // "C\nD\n".
  out.FullChain = std::string(base::Trim(in.CertPEM)) + "\n";
  if (!out.ChainPEM.empty()) out.FullChain += out.ChainPEM + "\n";

  out.KeyPEM = std::string(base::Trim(in.KeyPEM));
  if (out.KeyPEM.empty()) {
    // Calling an empty std::function throws, so a caller that sets no PendingKey is treated as
    // having no outstanding request.
    auto pending = in.PendingKey ? in.PendingKey() : base::Result<std::string>(std::string());
    if (!pending) return base::Errorf("pending CSR key: %w", pending.error());
    if (pending->empty()) {
      return base::Errorf(
          "no private key supplied and no pending CSR on file — paste the private key or generate a CSR "
          "first");
    }
    out.KeyPEM = std::move(*pending);
  }
  // A stored key is checked like a supplied one, so a certificate made for an earlier request is
  // refused once a newer request has replaced the key.
  if (auto r = KeyMatches(out.KeyPEM, cert->get()); !r) return r.error();

  out.Issuer = info->IssuerName("Unknown CA");
  out.NotBefore = info->NotBefore;
  out.NotAfter = info->NotAfter;
  return out;
}

}  // namespace vestrion::ssl
