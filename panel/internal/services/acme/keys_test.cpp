#include "panel/internal/services/acme/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/base/crypto.h"

namespace vestrion::acme {
namespace {

const unsigned char* Uchars(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());  // NOLINT
}

// VerifyES256 checks a raw r||s signature the way a CA does.
bool VerifyES256(EVP_PKEY* pkey, const std::string& data, const std::string& sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* es = ::ECDSA_SIG_new();
  ::ECDSA_SIG_set0(es, ::BN_bin2bn(Uchars(sig), 32, nullptr), ::BN_bin2bn(Uchars(sig) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = ::i2d_ECDSA_SIG(es, &der);
  ::ECDSA_SIG_free(es);
  EVP_MD_CTX* md = ::EVP_MD_CTX_new();
  const bool ok = ::EVP_DigestVerifyInit(md, nullptr, ::EVP_sha256(), nullptr, pkey) == 1 &&
                  ::EVP_DigestVerify(md, der, static_cast<size_t>(der_len), Uchars(data), data.size()) == 1;
  ::EVP_MD_CTX_free(md);
  ::OPENSSL_free(der);
  return ok;
}

std::string Encode(EVP_PKEY* pkey, const char* structure) {
  OSSL_ENCODER_CTX* ctx = ::OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(::OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  ::OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<const char*>(data), len);  // NOLINT
  ::OPENSSL_free(data);
  return out;
}

TEST(JWKThumbprintTest, RFC7638Example) {
  // RFC 7638 section 3.1: the RSA key of the example and its thumbprint.
  const std::map<std::string, std::string> jwk = {
      {"e", "AQAB"},
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
       "BJECPebWKRXjBZCiFV4n3oknj"
       "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
       "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qM"
       "QvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
       "kEgU8awapJz"
       "KnqDKgw"},
  };
  EXPECT_EQ(JWKThumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(ECKeyTest, JWKCarriesThePublicPointAndItsThumbprint) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key) << key.error().Message();
  auto jwk = key->JWK();
  ASSERT_TRUE(jwk);
  // The uncompressed point 04 | X | Y, as OpenSSL encodes it.
  std::string point(65, '\0');
  size_t len = 0;
  ASSERT_EQ(::EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              reinterpret_cast<unsigned char*>(point.data()),  // NOLINT
                                              point.size(), &len),
            1);
  ASSERT_EQ(len, 65U);
  const std::string x = base::Base64Encode(point.substr(1, 32), base::B64::kRawUrl);
  const std::string y = base::Base64Encode(point.substr(33, 32), base::B64::kRawUrl);
  EXPECT_EQ(*jwk, R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})");
  auto thumb = key->Thumbprint();
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*thumb, base::Base64Encode(base::Sha256(*jwk), base::B64::kRawUrl));
}

TEST(ECKeyTest, SignaturesVerifyAsES256) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  for (const std::string& data : {std::string("header.payload"), std::string(), std::string(10000, 'z')}) {
    auto sig = key->SignES256(data);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64U);  // r and s padded, never DER
    EXPECT_TRUE(VerifyES256(key->get(), data, *sig));
    EXPECT_FALSE(VerifyES256(key->get(), data + "x", *sig));
  }
}

TEST(ECKeyTest, SEC1RoundTripAndRefusals) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  auto pem = key->SEC1PEM();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << "type";
  auto block = FirstPEMBlock("junk before\n" + *pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "EC PRIVATE KEY");
  auto back = ECKey::FromSEC1DER(block->DER);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back->JWK(), *key->JWK());

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  ASSERT_NE(p384, nullptr);
  struct Case {
    std::string Name;
    std::string DER;
  };
  const std::vector<Case> refused = {
      {"PKCS #8 of the same key", Encode(key->get(), "PrivateKeyInfo")},
      {"P-384 key", Encode(p384, "type-specific")},
      {"garbage", "not a key"},
      {"empty", ""},
  };
  ::EVP_PKEY_free(p384);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ECKey::FromSEC1DER(c.DER));
  }
  EXPECT_FALSE(FirstPEMBlock("no PEM here"));
}

TEST(CreateCSRTest, NamesTheDomainOnceAndIsSignedByTheKey) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  // A name with a comma must stay one name: OpenSSL's text syntax would read a second.
  for (const std::string& domain :
       {std::string("shop.example.com"), std::string("a.example,DNS:evil.example")}) {
    SCOPED_TRACE(domain);
    auto der = CreateCSR(*key, domain);
    ASSERT_TRUE(der) << der.error().Message();
    const unsigned char* p = Uchars(*der);
    X509_REQ* req = ::d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(::X509_REQ_verify(req, key->get()), 1);
    std::array<char, 256> cn{};
    ASSERT_GT(
        ::X509_NAME_get_text_by_NID(::X509_REQ_get_subject_name(req), NID_commonName, cn.data(), cn.size()),
        0);
    EXPECT_EQ(std::string(cn.data()), domain);
    STACK_OF(X509_EXTENSION)* exts = ::X509_REQ_get_extensions(req);
    ASSERT_NE(exts, nullptr);
    auto* names = static_cast<GENERAL_NAMES*>(::X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(name->d.dNSName)),  // NOLINT
                          static_cast<size_t>(::ASN1_STRING_length(name->d.dNSName))),
              domain);
    ::GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, ::X509_EXTENSION_free);
    ::X509_REQ_free(req);
  }
  EXPECT_FALSE(CreateCSR(*key, ""));
}

TEST(PEMChainTest, SplitsInOrderAndRefusesBrokenBlocks) {
  // Two throwaway self-signed certificates stand for leaf and issuer.
  std::vector<std::string> ders;
  for (const char* cn : {"leaf", "issuer"}) {
    auto key = ECKey::Generate();
    ASSERT_TRUE(key);
    X509* cert = ::X509_new();
    ::ASN1_INTEGER_set(::X509_get_serialNumber(cert), 1);
    ::X509_gmtime_adj(::X509_getm_notBefore(cert), 0);
    ::X509_gmtime_adj(::X509_getm_notAfter(cert), 3600);
    ::X509_NAME_add_entry_by_txt(::X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);  // NOLINT
    ::X509_set_issuer_name(cert, ::X509_get_subject_name(cert));
    ::X509_set_pubkey(cert, key->get());
    ASSERT_GT(::X509_sign(cert, key->get(), ::EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int len = ::i2d_X509(cert, &der);
    ders.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));  // NOLINT
    ::OPENSSL_free(der);
    ::X509_free(cert);
  }
  std::string chain;
  for (const std::string& der : ders) {
    auto pem = CertificatePEM(der);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE-----\n"));
    chain += *pem;
  }
  auto split = SplitPEMCertificates(chain);
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(*split, ders);
  EXPECT_TRUE(SplitPEMCertificates("")->empty());

  std::string broken = chain;
  broken.replace(broken.find("-----END CERTIFICATE-----") - 20, 10, "!!!!!!!!!!");
  EXPECT_FALSE(SplitPEMCertificates(broken));
  EXPECT_FALSE(CertificatePEM("not DER"));
}

}  // namespace
}  // namespace vestrion::acme
