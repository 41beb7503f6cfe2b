#include "pkg/nodeauth/nodeauth.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/pki/pki.h"

namespace vestrion::nodeauth {
namespace {

using pki::Bignum;
using pki::Bio;
using pki::BioText;
using pki::GeneralNames;
using pki::MdCtx;
using pki::OpenSSLError;
using pki::PKey;
using pki::Uchars;
using pki::X509Cert;
using pki::X509Ext;
using Asn1Integer = pki::Owned<ASN1_INTEGER, ::ASN1_INTEGER_free>;

constexpr int64_t kValidDays = 3650;
constexpr long kBackdateSeconds = 3600;  // tolerates a client clock somewhat behind ours
constexpr size_t kSerialBytes = 16;

// FirstPEMBlock gives the type and the decoded contents of the first PEM block of text.
std::optional<std::pair<std::string, std::string>> FirstPEMBlock(std::string_view text) {
  const Bio bio(::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = ::PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  ::ERR_clear_error();
  std::optional<std::pair<std::string, std::string>> out;
  if (ok)
    out.emplace(name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));  // NOLINT
  ::OPENSSL_free(name);
  ::OPENSSL_free(header);
  ::OPENSSL_free(data);
  return out;
}

// KeyMatches reports whether the key file holds the private key of the certificate der.
bool KeyMatches(const std::string& key_path, std::string_view der) {
  auto key_pem = base::ReadFile(key_path);
  if (!key_pem) return false;
  const Bio bio(::BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  const PKey key(bio ? ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ::OPENSSL_cleanse(key_pem->data(), key_pem->size());
  const unsigned char* p = Uchars(der);
  const X509Cert cert(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  const bool ok = key && cert && ::X509_check_private_key(cert.get(), key.get()) == 1;
  ::ERR_clear_error();
  return ok;
}

base::Result<void> AddExtension(X509* cert, int nid, bool critical, void* value) {
  if (::X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("add extension");
  }
  return {};
}

// AddNames puts every host name in as a DNS name: as a value, never through OpenSSL's
// "DNS:..." configuration syntax, so a name cannot add entries of its own.
base::Result<void> AddNames(X509* cert, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return {};
  GeneralNames names(::GENERAL_NAMES_new());
  if (!names) return OpenSSLError("subject alternative name");
  for (const auto& host : hosts) {
    GENERAL_NAME* gn = ::GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ::ASN1_IA5STRING_new();
    if (gn == nullptr || ia5 == nullptr ||
        ::ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
      ::GENERAL_NAME_free(gn);
      ::ASN1_IA5STRING_free(ia5);
      return OpenSSLError("subject alternative name");
    }
    ::GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (::sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      ::GENERAL_NAME_free(gn);
      return OpenSSLError("subject alternative name");
    }
  }
  return AddExtension(cert, NID_subject_alt_name, false, names.get());
}

base::Result<void> AddUsage(X509* cert) {
  BASIC_CONSTRAINTS* bc = ::BASIC_CONSTRAINTS_new();
  if (bc == nullptr) return OpenSSLError("basic constraints");
  bc->ca = 0;
  auto r = AddExtension(cert, NID_basic_constraints, true, bc);
  ::BASIC_CONSTRAINTS_free(bc);
  if (!r) return r;

  ASN1_BIT_STRING* ku = ::ASN1_BIT_STRING_new();
  if (ku == nullptr || ::ASN1_BIT_STRING_set_bit(ku, 0, 1) != 1 || ::ASN1_BIT_STRING_set_bit(ku, 2, 1) != 1) {
    ::ASN1_BIT_STRING_free(ku);
    return OpenSSLError("key usage");
  }
  r = AddExtension(cert, NID_key_usage, true, ku);
  ::ASN1_BIT_STRING_free(ku);
  if (!r) return r;

  EXTENDED_KEY_USAGE* eku = ::EXTENDED_KEY_USAGE_new();
  if (eku == nullptr || ::sk_ASN1_OBJECT_push(eku, ::OBJ_nid2obj(NID_server_auth)) == 0) {
    ::EXTENDED_KEY_USAGE_free(eku);
    return OpenSSLError("extended key usage");
  }
  r = AddExtension(cert, NID_ext_key_usage, false, eku);
  ::EXTENDED_KEY_USAGE_free(eku);
  return r;
}

base::Result<void> SetSerial(X509* cert) {
  auto raw = base::RandomBytes(kSerialBytes);
  if (!raw) return raw.error();
  const Bignum bn(::BN_bin2bn(raw->data(), static_cast<int>(raw->size()), nullptr));
  const Asn1Integer serial(bn ? ::BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || ::X509_set_serialNumber(cert, serial.get()) != 1) return OpenSSLError("serial number");
  return {};
}

base::Result<X509Cert> BuildCert(EVP_PKEY* key, const std::vector<std::string>& hosts) {
  X509Cert cert(::X509_new());
  if (!cert || ::X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSSLError("new certificate");
  if (auto r = SetSerial(cert.get()); !r) return r.error();
  if (::X509_gmtime_adj(::X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
      ::X509_time_adj_ex(::X509_getm_notAfter(cert.get()), static_cast<int>(kValidDays), 0, nullptr) ==
          nullptr) {
    return OpenSSLError("validity");
  }
  X509_NAME* name = ::X509_get_subject_name(cert.get());
  if (::X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, Uchars(kCertCommonName),
                                   static_cast<int>(kCertCommonName.size()), -1, 0) != 1 ||
      ::X509_set_issuer_name(cert.get(), name) != 1 || ::X509_set_pubkey(cert.get(), key) != 1) {
    return OpenSSLError("subject");
  }
  if (auto r = AddUsage(cert.get()); !r) return r.error();
  if (auto r = AddNames(cert.get(), hosts); !r) return r.error();
  if (::X509_sign(cert.get(), key, ::EVP_sha256()) == 0) return OpenSSLError("sign");
  return cert;
}

base::Result<std::string> CertDER(X509* cert) {
  unsigned char* out = nullptr;
  const int n = ::i2d_X509(cert, &out);
  if (n <= 0) return OpenSSLError("encode certificate");
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));  // NOLINT
  ::OPENSSL_free(out);
  return der;
}

std::string ParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// SkewDuration is |a - b| as a duration, saturated where it does not fit.
base::Duration SkewDuration(base::Time now, int64_t unix_sec) {
  __extension__ using Int128 = __int128;  // any signed 64-bit second must not overflow
  constexpr Int128 kNanos = 1'000'000'000;
  const Int128 now_ns = static_cast<Int128>(now.Unix()) * kNanos + now.Nanosecond();
  const Int128 ts_ns = static_cast<Int128>(unix_sec) * kNanos;
  const Int128 diff = now_ns > ts_ns ? now_ns - ts_ns : ts_ns - now_ns;
  if (diff > std::numeric_limits<int64_t>::max()) return base::Duration::max();
  return base::Duration(static_cast<int64_t>(diff));
}

Verdict Refuse(Reason code, base::Error err) {
  return Verdict{.Code = code, .Err = std::move(err)};
}

bool VerifyEd25519(const base::Bytes& pub, std::string_view msg, const base::Bytes& sig) {
  const PKey key(::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  const MdCtx ctx(::EVP_MD_CTX_new());
  const bool ok = key && ctx &&
                  ::EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  ::EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), Uchars(msg), msg.size()) == 1;
  ::ERR_clear_error();
  return ok;
}

// NewSigningKey draws a fresh Ed25519 pair from the kernel's random source.
base::Result<SigningKey> NewSigningKey() {
  auto seed = base::RandomBytes(32);
  if (!seed) return seed.error();
  const PKey key(::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  base::Bytes pub(32);
  size_t pub_len = pub.size();
  if (!key || ::EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || pub_len != 32) {
    ::OPENSSL_cleanse(seed->data(), seed->size());
    return OpenSSLError("ed25519 key");
  }
  SigningKey out{.Private = std::move(*seed), .Public = pub};
  out.Private.insert(out.Private.end(), pub.begin(), pub.end());
  return out;
}

std::string SigningKeyPEM(const base::Bytes& priv) {
  std::string b64 = base::Base64Encode(priv, base::B64::kStd);
  std::string out = base::Format("-----BEGIN %s-----\n", kSigningKeyPEMType);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += base::Format("-----END %s-----\n", kSigningKeyPEMType);
  ::OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

// WriteTruncated writes data to path, made with mode when new, an existing file truncated.
base::Result<void> WriteTruncated(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::SysError(errno);
  auto wrote = base::WriteAll(fd, data);
  const int closed = ::close(fd);
  if (!wrote) return wrote.error();
  if (closed != 0) return base::SysError(errno);
  return {};
}

}  // namespace

std::string FingerprintCert(std::string_view der) {
  return base::Sha256Hex(der);
}

std::string PublicKeyFingerprint(const base::Bytes& pub) {
  const base::Bytes sum = base::Sha256(base::AsText(pub));
  return base::HexEncode(base::AsText(sum).substr(0, 8));
}

base::Result<SigningKey> EnsureSigningKey(const std::string& priv_path, const std::string& pub_path) {
  auto text = base::ReadFile(priv_path);
  if (!text && text.error().Is(base::ErrNotExist)) {
    auto pair = NewSigningKey();
    if (!pair) return base::Errorf("nodeauth: generate keypair: %w", pair.error());
    if (const std::string dir = ParentDir(priv_path); !dir.empty()) {
      if (auto r = base::MkdirAll(dir, 0700); !r) return base::Errorf("nodeauth: mkdir priv: %w", r.error());
    }
    std::string pem = SigningKeyPEM(pair->Private);
    auto wrote = WriteTruncated(priv_path, pem, 0600);
    ::OPENSSL_cleanse(pem.data(), pem.size());
    if (!wrote) return base::Errorf("nodeauth: write priv: %w", wrote.error());
    if (auto r = WriteTruncated(pub_path, base::Base64Encode(pair->Public, base::B64::kStd) + "\n", 0644); !r)
      return base::Errorf("nodeauth: write pub: %w", r.error());
    return pair;
  }
  if (!text) return base::Errorf("nodeauth: read priv: %w", text.error());
  auto block = FirstPEMBlock(*text);
  ::OPENSSL_cleanse(text->data(), text->size());
  if (!block || block->first != kSigningKeyPEMType)
    return base::Errorf("nodeauth: %s: not a PEM ED25519 private key", priv_path);
  std::string& raw = block->second;
  if (raw.size() != 64) {
    ::OPENSSL_cleanse(raw.data(), raw.size());
    return base::Errorf("nodeauth: %s: bad key length %d", priv_path, raw.size());
  }
  SigningKey out{.Private = base::Bytes(raw.begin(), raw.end()),
                 .Public = base::Bytes(raw.begin() + 32, raw.end())};
  ::OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

base::Result<std::string> GenerateToken() {
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Errorf("nodeauth: generate token: %w", raw.error());
  return base::Base64Encode(*raw, base::B64::kRawUrl);
}

base::Result<std::string> GeneratePIN() {
  auto raw = base::RandomBytes(3);
  if (!raw) return base::Errorf("nodeauth: generate pin: %w", raw.error());
  const uint32_t n = (uint32_t{(*raw)[0]} << 16) | (uint32_t{(*raw)[1]} << 8) | uint32_t{(*raw)[2]};
  return base::Format("%06d", n % 1000000);
}

bool CheckBearer(std::string_view authorization, std::string_view expected) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (expected.empty() || !authorization.starts_with(kPrefix)) return false;
  return base::ConstantTimeEqual(authorization.substr(kPrefix.size()), expected);
}

base::Result<base::Bytes> DecodePublicKey(std::string_view text) {
  auto key = base::Base64Decode(base::Trim(text), base::B64::kStd);
  if (!key) return base::Errorf("nodeauth: decode pubkey: %w", key.error());
  if (key->size() != 32) return base::Errorf("nodeauth: bad pubkey length %d", key->size());
  return key;
}

std::string CanonicalSigInput(std::string_view method, std::string_view path, std::string_view timestamp,
                              std::string_view nonce, const base::Bytes& body_sha256) {
  std::string out;
  for (std::string_view part : {method, path, timestamp, nonce}) {
    out.append(part);
    out.push_back('\n');
  }
  out += base::HexEncode(body_sha256);
  return out;
}

bool ReplayCache::SeenAndRecord(const std::string& key, base::Time now) {
  const std::lock_guard lock(mu_);
  const base::Time cutoff = now.Add(-window_);
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < cutoff; });
  if (seen_.contains(key)) return true;
  seen_.emplace(key, now);
  return false;
}

Verdict VerifyRequest(const SignedRequest& req, const std::optional<base::Bytes>& pinned,
                      std::string_view body, ReplayCache* cache, const base::Clock& clock) {
  const std::string pub_text = req.Header(kHeaderPubkey);
  const std::string ts_text = req.Header(kHeaderTimestamp);
  const std::string nonce = req.Header(kHeaderNonce);
  const std::string sig_text = req.Header(kHeaderSig);
  if (pub_text.empty() || ts_text.empty() || nonce.empty() || sig_text.empty()) {
    return Refuse(Reason::kMissingHeaders, base::New("missing signature headers"));
  }
  auto pub = DecodePublicKey(pub_text);
  if (!pub) return Refuse(Reason::kBadHeader, pub.error());
  if (pinned && !(pinned->size() == pub->size() &&
                  base::ConstantTimeEqual(base::AsText(*pinned), base::AsText(*pub)))) {
    return Refuse(Reason::kPubkeyMismatch, base::New("pubkey does not match pinned peer"));
  }
  auto ts = base::ParseInt<int64_t>(ts_text);
  if (!ts) return Refuse(Reason::kBadHeader, base::Errorf("bad timestamp: %w", ts.error()));
  const base::Time now = clock.Now();
  if (const base::Duration skew = SkewDuration(now, *ts); skew > kMaxClockSkew) {
    return Refuse(Reason::kClockSkew, base::Errorf("clock skew %s exceeds %s", base::FormatDuration(skew),
                                                   base::FormatDuration(kMaxClockSkew)));
  }
  auto sig = base::Base64Decode(sig_text, base::B64::kStd);
  if (!sig) return Refuse(Reason::kBadHeader, base::Errorf("bad signature encoding: %w", sig.error()));
  const std::string text = CanonicalSigInput(req.Method, req.Path, ts_text, nonce, base::Sha256(body));
  if (!VerifyEd25519(*pub, text, *sig)) {
    return Refuse(Reason::kBadSignature, base::New("signature verification failed"));
  }
  // Recorded only once the signature holds, so forged requests cannot burn a signer's nonces.
  if (cache != nullptr && cache->SeenAndRecord(std::string(base::AsText(*pub)) + ":" + nonce, now)) {
    return Refuse(Reason::kReplay, base::New("nonce already used"));
  }
  return {};
}

base::Result<std::string> EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                               const std::vector<std::string>& hosts) {
  if (auto pem = base::ReadFile(cert_path); pem) {
    auto block = FirstPEMBlock(*pem);
    // A certificate whose key was lost (a key write that failed after the certificate was
    // written) cannot serve TLS: both are made anew.
    if (block && block->first == "CERTIFICATE" && KeyMatches(key_path, block->second)) return block->second;
  }
  auto key = pki::GenerateP256();
  if (!key) return base::Errorf("nodeauth: gen key: %w", key.error());
  auto cert = BuildCert(key->get(), hosts);
  if (!cert) return base::Errorf("nodeauth: create cert: %w", cert.error());
  auto der = CertDER(cert->get());
  if (!der) return base::Errorf("nodeauth: create cert: %w", der.error());
  auto cert_pem = pki::CertificatePEM(cert->get());
  if (!cert_pem) return base::Errorf("nodeauth: create cert: %w", cert_pem.error());
  if (const std::string dir = ParentDir(cert_path); !dir.empty()) {
    if (auto r = base::MkdirAll(dir, 0755); !r) return r.error();
  }
  if (auto r = base::WriteFileAtomic(cert_path, *cert_pem, {.Mode = 0644}); !r) {
    return base::Errorf("nodeauth: write cert: %w", r.error());
  }
  // SEC 1 ("EC PRIVATE KEY"), built in memory that is cleared when freed.
  auto key_pem = pki::PrivateKeyPEM(key->get());
  if (!key_pem) return base::Errorf("nodeauth: %w", key_pem.error());
  auto written = base::WriteFileAtomic(key_path, *key_pem, {.Mode = 0600});
  ::OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!written) return base::Errorf("nodeauth: write key: %w", written.error());
  return der;
}

}  // namespace vestrion::nodeauth
