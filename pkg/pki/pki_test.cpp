#include "pkg/pki/pki.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace vestrion::pki {
namespace {

PKey ReadKey(const std::string& pem) {
  const Bio bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Stored key files are read by other programs that expect the traditional PEM labels, so the
// label and a faithful round trip are what matter.
TEST(PrivateKeyPEM, TraditionalFormRoundTrips) {
  struct Case {
    const char* Name;
    base::Result<PKey> (*Generate)();
    const char* Label;
    int Type;
  };
  const Case cases[] = {
      {"p256", GenerateP256, "-----BEGIN EC PRIVATE KEY-----\n", EVP_PKEY_EC},
      {"rsa2048", [] { return GenerateRSA(2048); }, "-----BEGIN RSA PRIVATE KEY-----\n", EVP_PKEY_RSA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto key = c.Generate();
    ASSERT_TRUE(key) << key.error().Message();
    ASSERT_EQ(::EVP_PKEY_get_base_id(key->get()), c.Type);
    auto pem = PrivateKeyPEM(key->get());
    ASSERT_TRUE(pem) << pem.error().Message();
    EXPECT_TRUE(pem->starts_with(c.Label)) << *pem;
    const PKey back = ReadKey(*pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(::EVP_PKEY_eq(back.get(), key->get()), 1);
  }
}

TEST(GenerateP256, KeysDiffer) {
  auto a = GenerateP256();
  auto b = GenerateP256();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(::EVP_PKEY_get_bits(a->get()), 256);
  EXPECT_NE(::EVP_PKEY_eq(a->get(), b->get()), 1);
}

TEST(OpenSSLError, TakesOldestQueuedErrorAndClearsTheRest) {
  ::ERR_clear_error();
  EXPECT_EQ(OpenSSLError("sign").Message(), "sign failed");

  // Two failed parses queue errors; the first reason is reported and the queue left empty.
  const std::string junk = "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n";
  const Bio bio(::BIO_new_mem_buf(junk.data(), static_cast<int>(junk.size())));
  ASSERT_EQ(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(::ERR_peek_error(), 0UL);
  const std::string msg = OpenSSLError("parse").Message();
  EXPECT_TRUE(msg.starts_with("parse: ")) << msg;
  EXPECT_NE(msg, "parse: ");
  EXPECT_EQ(::ERR_peek_error(), 0UL);
}

}  // namespace
}  // namespace vestrion::pki
