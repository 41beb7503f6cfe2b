#include "pkg/pki/pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>

#include "pkg/base/format.h"

namespace vestrion::pki {

base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return base::Errorf("%s failed", what);
  std::array<char, 256> buf{};
  ::ERR_error_string_n(code, buf.data(), buf.size());
  return base::Errorf("%s: %s", what, std::string(buf.data()));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

base::Result<PKey> GenerateP256() {
  PKey key(::EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generate P-256 key");
  return key;
}

base::Result<PKey> GenerateRSA(unsigned bits) {
  PKey key(::EVP_RSA_gen(bits));
  if (!key) return OpenSSLError(base::Format("generate RSA-%d key", bits));
  return key;
}

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  const EncoderCtx ectx(
      ::OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  const Bio bio(::BIO_new(::BIO_s_secmem()));
  if (!ectx || !bio || ::OSSL_ENCODER_to_bio(ectx.get(), bio.get()) != 1) {
    return OpenSSLError("encode private key");
  }
  return BioText(bio.get());
}

base::Result<std::string> CertificatePEM(X509* cert) {
  const Bio bio(::BIO_new(::BIO_s_mem()));
  if (!bio || ::PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSSLError("encode certificate PEM");
  return BioText(bio.get());
}

}  // namespace vestrion::pki
