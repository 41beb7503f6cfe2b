#include "panel/internal/services/acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "pkg/base/crypto.h"
#include "pkg/pki/pki.h"

namespace vestrion::acme {
namespace {

constexpr size_t kCoordSize = 32;  // P-256 field elements and scalars

using pki::Bignum;
using pki::Bio;
using pki::DecoderCtx;
using pki::EncoderCtx;
using pki::GeneralNames;
using pki::MdCtx;
using pki::OpenSSLError;
using pki::Uchars;
using pki::X509Cert;
using pki::X509Req;
using EcdsaSig = pki::Owned<ECDSA_SIG, ::ECDSA_SIG_free>;

void FreeExtensions(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, ::X509_EXTENSION_free);
}
using Extensions = pki::Owned<STACK_OF(X509_EXTENSION), FreeExtensions>;

base::Result<std::string> PadTo32(const BIGNUM* bn) {
  std::string out(kCoordSize, '\0');
  if (::BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()),  // NOLINT
                     static_cast<int>(kCoordSize)) != static_cast<int>(kCoordSize)) {
    return base::Errorf("acme: EC value does not fit 32 bytes");
  }
  return out;
}

// IsSEC1 tells an ECPrivateKey (RFC 5915: a SEQUENCE whose first member is the INTEGER 1)
// from a PKCS #8 PrivateKeyInfo (whose version is 0), which OpenSSL's decoders would both
// take for an EC key.
bool IsSEC1(std::string_view der) {
  if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  size_t pos = 2;
  const auto first_len = static_cast<uint8_t>(der[1]);
  if (first_len & 0x80) pos += first_len & 0x7f;
  return der.size() >= pos + 3 && der.substr(pos, 3) == std::string_view("\x02\x01\x01", 3);
}

base::Result<void> CheckP256(EVP_PKEY* pkey) {
  std::array<char, 64> group{};
  size_t len = 0;
  if (::EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC ||
      ::EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) !=
          1 ||
      std::string_view(group.data(), len) != "prime256v1") {
    return base::Errorf("acme: not an ECDSA P-256 key");
  }
  return {};
}

base::Result<std::string> Coordinate(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (::EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return OpenSSLError("acme: read public key");
  const Bignum bn(raw);
  return PadTo32(bn.get());
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += base::Format("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string CanonicalJSON(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, value);
  }
  return out + "}";
}

base::Result<std::map<std::string, std::string>> PublicMembers(EVP_PKEY* pkey) {
  auto x = Coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = Coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  return std::map<std::string, std::string>{{"crv", "P-256"},
                                            {"kty", "EC"},
                                            {"x", base::Base64Encode(*x, base::B64::kRawUrl)},
                                            {"y", base::Base64Encode(*y, base::B64::kRawUrl)}};
}

base::Result<void> AddSubjectAltName(X509_REQ* req, std::string_view domain) {
  // The name goes in as a value, never through OpenSSL's "DNS:..." configuration syntax,
  // where a comma in it would add names of its own.
  GeneralNames names(::GENERAL_NAMES_new());
  GENERAL_NAME* name = ::GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ::ASN1_IA5STRING_new();
  if (!names || name == nullptr || ia5 == nullptr ||
      ::ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    ::GENERAL_NAME_free(name);
    ::ASN1_IA5STRING_free(ia5);
    return OpenSSLError("acme: build subject alternative name");
  }
  ::GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    ::GENERAL_NAME_free(name);
    return OpenSSLError("acme: build subject alternative name");
  }
  STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
  if (::X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("acme: build subject alternative name");
  }
  const Extensions exts(raw_exts);
  if (::X509_REQ_add_extensions(req, exts.get()) != 1) return OpenSSLError("acme: add extensions");
  return {};
}

}  // namespace

base::Result<ECKey> ECKey::Generate() {
  auto key = pki::GenerateP256();
  if (!key) return base::Errorf("acme: %w", key.error());
  return ECKey(std::shared_ptr<EVP_PKEY>(std::move(*key)));
}

base::Result<ECKey> ECKey::FromSEC1DER(std::string_view der) {
  if (!IsSEC1(der)) return base::Errorf("acme: parse EC private key: not an RFC 5915 EC private key");
  EVP_PKEY* raw = nullptr;
  const DecoderCtx dctx(::OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR,
                                                        nullptr, nullptr));
  if (!dctx) return OpenSSLError("acme: parse EC private key");
  const unsigned char* data = Uchars(der);
  size_t len = der.size();
  if (::OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || raw == nullptr) {
    ::EVP_PKEY_free(raw);
    return OpenSSLError("acme: parse EC private key");
  }
  std::shared_ptr<EVP_PKEY> pkey(raw, ::EVP_PKEY_free);
  if (len != 0) return base::Errorf("acme: parse EC private key: trailing data");
  if (auto r = CheckP256(pkey.get()); !r) return r.error();
  return ECKey(std::move(pkey));
}

base::Result<std::string> ECKey::SEC1DER() const {
  const EncoderCtx ectx(
      ::OSSL_ENCODER_CTX_new_for_pkey(pkey_.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ectx || ::OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1)
    return OpenSSLError("acme: encode EC key");
  std::string out(reinterpret_cast<const char*>(data), len);  // NOLINT
  ::OPENSSL_clear_free(data, len);
  return out;
}

base::Result<std::string> ECKey::SEC1PEM() const {
  auto pem = pki::PrivateKeyPEM(pkey_.get());
  if (!pem) return base::Errorf("acme: %w", pem.error());
  return pem;
}

base::Result<std::string> ECKey::JWK() const {
  auto members = PublicMembers(pkey_.get());
  if (!members) return members.error();
  return CanonicalJSON(*members);
}

base::Result<std::string> ECKey::Thumbprint() const {
  auto members = PublicMembers(pkey_.get());
  if (!members) return members.error();
  return JWKThumbprint(*members);
}

base::Result<std::string> ECKey::SignES256(std::string_view data) const {
  const MdCtx mctx(::EVP_MD_CTX_new());
  size_t len = 0;
  if (!mctx || ::EVP_DigestSignInit(mctx.get(), nullptr, ::EVP_sha256(), nullptr, pkey_.get()) != 1 ||
      ::EVP_DigestSign(mctx.get(), nullptr, &len, Uchars(data), data.size()) != 1) {
    return OpenSSLError("acme: sign");
  }
  std::string der(len, '\0');
  if (::EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,  // NOLINT
                       Uchars(data), data.size()) != 1) {
    return OpenSSLError("acme: sign");
  }
  const unsigned char* p = Uchars(der);
  const EcdsaSig sig(::d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return OpenSSLError("acme: sign");
  auto r = PadTo32(::ECDSA_SIG_get0_r(sig.get()));
  if (!r) return r.error();
  auto s = PadTo32(::ECDSA_SIG_get0_s(sig.get()));
  if (!s) return s.error();
  return *r + *s;
}

std::string JWKThumbprint(const std::map<std::string, std::string>& required_members) {
  return base::Base64Encode(base::Sha256(CanonicalJSON(required_members)), base::B64::kRawUrl);
}

base::Result<std::string> CreateCSR(const ECKey& key, std::string_view domain) {
  if (domain.empty()) return base::Errorf("acme: certificate request without a name");
  const X509Req req(::X509_REQ_new());
  if (!req || ::X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return OpenSSLError("acme: new CSR");
  X509_NAME* subject = ::X509_REQ_get_subject_name(req.get());
  if (::X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, Uchars(domain),
                                   static_cast<int>(domain.size()), -1, 0) != 1) {
    return OpenSSLError(base::Format("acme: common name %q", domain));
  }
  if (auto r = AddSubjectAltName(req.get(), domain); !r) return r.error();
  if (::X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      ::X509_REQ_sign(req.get(), key.get(), ::EVP_sha256()) <= 0) {
    return OpenSSLError("acme: sign CSR");
  }
  unsigned char* der = nullptr;
  const int len = ::i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return OpenSSLError("acme: encode CSR");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));  // NOLINT
  ::OPENSSL_free(der);
  return out;
}

base::Result<std::vector<std::string>> SplitPEMCertificates(std::string_view pem) {
  const Bio bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSSLError("acme: read certificate chain");
  std::vector<std::string> out;
  for (;;) {
    const X509Cert cert(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long code = ::ERR_peek_last_error();
      // The end of the text reads as "no start line"; anything else is a broken block.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ::ERR_clear_error();
        break;
      }
      return OpenSSLError(base::Format("acme: certificate %d of the chain", out.size() + 1));
    }
    unsigned char* der = nullptr;
    const int len = ::i2d_X509(cert.get(), &der);
    if (len <= 0) return OpenSSLError("acme: encode certificate");
    out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));  // NOLINT
    ::OPENSSL_free(der);
  }
  return out;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  const Bio bio(::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || ::PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ::ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock block{
      .Type = name,
      .DER = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};  // NOLINT
  ::OPENSSL_free(name);
  ::OPENSSL_free(header);
  ::OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

base::Result<std::string> CertificatePEM(std::string_view der) {
  const unsigned char* p = Uchars(der);
  const X509Cert cert(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != Uchars(der) + der.size()) return OpenSSLError("acme: parse certificate");
  auto pem = pki::CertificatePEM(cert.get());
  if (!pem) return base::Errorf("acme: %w", pem.error());
  return pem;
}

}  // namespace vestrion::acme
