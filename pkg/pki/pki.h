// OpenSSL handles that free themselves, OpenSSL errors as values, key generation and the PEM
// forms of keys and certificates.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::pki {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
// Owned holds an OpenSSL object and frees it with Free.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

using Bio = Owned<BIO, ::BIO_free_all>;
using Bignum = Owned<BIGNUM, ::BN_free>;
using DecoderCtx = Owned<OSSL_DECODER_CTX, ::OSSL_DECODER_CTX_free>;
using EncoderCtx = Owned<OSSL_ENCODER_CTX, ::OSSL_ENCODER_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, ::EVP_MD_CTX_free>;
using PKey = Owned<EVP_PKEY, ::EVP_PKEY_free>;
using X509Cert = Owned<X509, ::X509_free>;
using X509Req = Owned<X509_REQ, ::X509_REQ_free>;
using X509Ext = Owned<X509_EXTENSION, ::X509_EXTENSION_free>;
using GeneralNames = Owned<GENERAL_NAMES, ::GENERAL_NAMES_free>;

// Uchars views text as the unsigned bytes OpenSSL's functions take.
inline const unsigned char* Uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(
      s.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// OpenSSLError takes the oldest queued OpenSSL error (and clears the rest) into an error
// "what: reason", or "what failed" when none is queued.
base::Error OpenSSLError(std::string_view what);

// BioText copies what a memory BIO holds.
std::string BioText(BIO* bio);

// GenerateP256 makes a new ECDSA key on the NIST P-256 curve.
base::Result<PKey> GenerateP256();
// GenerateRSA makes a new RSA key of the given size in bits.
base::Result<PKey> GenerateRSA(unsigned bits);

// PrivateKeyPEM encodes the key in its traditional form (SEC 1 "EC PRIVATE KEY" for EC keys,
// PKCS #1 "RSA PRIVATE KEY" for RSA keys), built in memory that is cleared when freed.
base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);

// CertificatePEM encodes a certificate as one "CERTIFICATE" PEM block.
base::Result<std::string> CertificatePEM(X509* cert);

}  // namespace vestrion::pki
