#include "panel/internal/services/ssl/x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "panel/internal/services/acme/keys.h"
#include "panel/internal/services/ssl/x509_testing.h"
#include "pkg/base/strings.h"

namespace vestrion::ssl {
namespace {

using std::chrono::hours;
using testing::Mint;
using testing::MintOptions;

constexpr auto kDay = hours(24);

struct ReqFree {
  void operator()(X509_REQ* p) const { ::X509_REQ_free(p); }
};

std::unique_ptr<X509_REQ, ReqFree> ReadCSR(const std::string& pem) {
  BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509_REQ, ReqFree> req(::PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  ::BIO_free(bio);
  return req;
}

std::string SubjectField(X509_REQ* req, int nid) {
  X509_NAME* name = ::X509_REQ_get_subject_name(req);
  const int at = ::X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "<none>";
  const ASN1_STRING* v = ::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(v)),  // NOLINT
                     static_cast<size_t>(::ASN1_STRING_length(v)));
}

// AltNames lists the request's subject alternative names as "DNS:x" and "email:y".
std::vector<std::string> AltNames(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = ::X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(::X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  sk_X509_EXTENSION_pop_free(exts, ::X509_EXTENSION_free);
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    const auto* s = gen->d.ia5;
    const std::string text(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(s)),  // NOLINT
                           static_cast<size_t>(::ASN1_STRING_length(s)));
    out.push_back((gen->type == GEN_DNS ? "DNS:" : "email:") + text);
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CSRTest, EachKeyTypeMakesItsKeyAndASignedRequest) {
  const struct {
    std::string_view KeyType;
    const char* PEMType;
    int KeyID;
    int Bits;
    int SigNid;
  } cases[] = {
      {kKeyRSA2048, "RSA PRIVATE KEY", EVP_PKEY_RSA, 2048, NID_sha256WithRSAEncryption},
      {kKeyRSA4096, "RSA PRIVATE KEY", EVP_PKEY_RSA, 4096, NID_sha256WithRSAEncryption},
      {kKeyECDSAP256, "EC PRIVATE KEY", EVP_PKEY_EC, 256, NID_ecdsa_with_SHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.KeyType);
    auto made = GenerateKeyAndCSR(c.KeyType, {.CommonName = "shop.example", .DNSNames = {"shop.example"}});
    ASSERT_TRUE(made) << made.error().Message();
    auto block = acme::FirstPEMBlock(made->KeyPEM);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->Type, c.PEMType);
    EXPECT_NE(made->CSRPEM.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);

    auto req = ReadCSR(made->CSRPEM);
    ASSERT_TRUE(req);
    EVP_PKEY* pub = ::X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(::EVP_PKEY_get_base_id(pub), c.KeyID);
    EXPECT_EQ(::EVP_PKEY_get_bits(pub), c.Bits);
    EXPECT_EQ(::X509_REQ_verify(req.get(), pub), 1);
    EXPECT_EQ(::X509_REQ_get_signature_nid(req.get()), c.SigNid);
    EXPECT_EQ(AltNames(req.get()), std::vector<std::string>{"DNS:shop.example"});
  }
}

TEST(CSRTest, SubjectTakesTrimmedFieldsAndTheEmailAsAnAltName) {
  auto made = GenerateKeyAndCSR(kKeyECDSAP256, {.CommonName = "shop.example",
                                                .DNSNames = {"shop.example", "WWW.shop.example"},
                                                .Org = "  Shop BV ",
                                                .OU = "   ",
                                                .Country = "NL",
                                                .State = "",
                                                .City = " Utrecht",
                                                .Email = "ops@shop.example"});
  ASSERT_TRUE(made) << made.error().Message();
  auto req = ReadCSR(made->CSRPEM);
  ASSERT_TRUE(req);
  EXPECT_EQ(SubjectField(req.get(), NID_commonName), "shop.example");
  EXPECT_EQ(SubjectField(req.get(), NID_organizationName), "Shop BV");
  EXPECT_EQ(SubjectField(req.get(), NID_organizationalUnitName), "<none>");
  EXPECT_EQ(SubjectField(req.get(), NID_countryName), "NL");
  EXPECT_EQ(SubjectField(req.get(), NID_stateOrProvinceName), "<none>");
  EXPECT_EQ(SubjectField(req.get(), NID_localityName), "Utrecht");
  EXPECT_EQ(AltNames(req.get()),
            (std::vector<std::string>{"DNS:shop.example", "DNS:WWW.shop.example", "email:ops@shop.example"}));
}

TEST(CSRTest, RefusesUnknownKeyTypes) {
  auto made = GenerateKeyAndCSR("ed25519", {.CommonName = "a.example", .DNSNames = {"a.example"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(),
            R"(unsupported key_type "ed25519" (expected rsa2048, rsa4096, ecdsa-p256))");
}

TEST(CSRTest, NamesStartWithTheDomainAndDropBlanksAndRepeats) {
  const struct {
    std::vector<std::string> Sans;
    std::vector<std::string> Want;
  } cases[] = {
      {{}, {"shop.example"}},
      {{"SHOP.example", "www.Shop.example", "WWW.shop.example", "  ", ""},
       {"shop.example", "www.Shop.example"}},
      {{" api.shop.example ", "cdn.shop.example"}, {"shop.example", "api.shop.example", "cdn.shop.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CSRNames("shop.example", c.Sans), c.Want);
}

class UploadTest : public ::testing::Test {
 protected:
  base::Result<ExternalCert> Validate(const testing::Minted& m, std::string_view domain,
                                      std::string_view chain = "",
                                      std::optional<std::string> key = std::nullopt,
                                      std::string pending = "") {
    const std::string key_pem = key.value_or(m.KeyPEM);
    return ValidateExternalCert({.Domain = domain,
                                 .CertPEM = m.CertPEM,
                                 .ChainPEM = chain,
                                 .KeyPEM = key_pem,
                                 .PendingKey = [pending] { return base::Result<std::string>(pending); }},
                                now_);
  }
  base::Time now_ = base::Time::Now();
};

TEST_F(UploadTest, RefusesWhatCannotServeTheDomain) {
  const auto good = Mint({.DNSNames = {"shop.example", "*.shop.example"}});
  const auto other = Mint({.DNSNames = {"other.example"}});
  const auto expired =
      Mint({.DNSNames = {"shop.example"}, .NotBefore = now_.Add(-90 * kDay), .NotAfter = now_.Add(-kDay)});
  const auto early =
      Mint({.DNSNames = {"shop.example"}, .NotBefore = now_.Add(kDay), .NotAfter = now_.Add(90 * kDay)});
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQwwHAQI\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  const struct {
    const char* Name;
    base::Result<ExternalCert> Got;
    std::string WantPrefix;
  } cases[] = {
      {"not pem",
       ValidateExternalCert({.Domain = "shop.example", .CertPEM = "hello", .KeyPEM = good.KeyPEM}, now_),
       "certificate PEM block missing or invalid (expected -----BEGIN CERTIFICATE-----)"},
      {"key given as cert",
       ValidateExternalCert({.Domain = "shop.example", .CertPEM = good.KeyPEM, .KeyPEM = good.KeyPEM}, now_),
       "certificate PEM block missing or invalid"},
      {"garbage cert",
       ValidateExternalCert({.Domain = "shop.example",
                             .CertPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                             .KeyPEM = good.KeyPEM},
                            now_),
       "parse certificate: "},
      {"other name", Validate(other, "shop.example"),
       R"(certificate is not valid for "shop.example" (Subject Alternative Names must include the domain))"},
      {"wildcard spans one label only", Validate(good, "a.b.shop.example"), "certificate is not valid for"},
      {"expired", Validate(expired, "shop.example"), "certificate already expired (NotAfter="},
      {"not yet valid", Validate(early, "shop.example"), "certificate not yet valid (NotBefore="},
      {"chain without certificates", Validate(good, "shop.example", "  just text  "),
       "chain PEM did not contain any valid CERTIFICATE blocks"},
      {"wrong key", Validate(good, "shop.example", "", other.KeyPEM),
       "private key does not match the certificate's public key — paired wrong files?"},
      {"encrypted key", Validate(good, "shop.example", "", encrypted),
       R"(unsupported private key PEM type "ENCRYPTED PRIVATE KEY")"},
      {"no key block", Validate(good, "shop.example", "", "not a key"),
       "private key PEM block missing or invalid"},
      {"no key, no request", Validate(good, "shop.example", "", ""),
       "no private key supplied and no pending CSR on file — paste the private key or generate a CSR first"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.Got) << c.Name;
    EXPECT_EQ(c.Got.error().Message().rfind(c.WantPrefix, 0), 0U)
        << c.Name << ": " << c.Got.error().Message();
  }
}

TEST_F(UploadTest, AcceptsEveryKeyFormAndBuildsTheFullChain) {
  const auto ec = Mint({.DNSNames = {"shop.example"}});
  const auto rsa = Mint({.DNSNames = {"*.shop.example"}, .IssuerCN = "", .RSA = true});
  const struct {
    const char* Name;
    const testing::Minted& M;
    std::string Domain;
    std::string Key;
    std::string Pending;
  } cases[] = {
      {"sec1", ec, "shop.example", ec.KeyPEM, ""},
      {"pkcs8 ec", ec, "shop.example", ec.PKCS8PEM, ""},
      {"pkcs1 on a wildcard", rsa, "www.shop.example", rsa.KeyPEM, ""},
      {"pkcs8 rsa", rsa, "www.shop.example", rsa.PKCS8PEM, ""},
      {"the pending request's key", ec, "shop.example", "", ec.KeyPEM},
  };
  for (const auto& c : cases) {
    auto got = Validate(c.M, c.Domain, "\n" + c.M.CAPEM + "\n\n", c.Key, c.Pending);
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    EXPECT_EQ(got->FullChain,
              std::string(base::Trim(c.M.CertPEM)) + "\n" + std::string(base::Trim(c.M.CAPEM)) + "\n")
        << c.Name;
    EXPECT_EQ(got->ChainPEM, std::string(base::Trim(c.M.CAPEM)));
  }
  // The issuer falls back to its organisation, and an empty chain leaves the certificate alone.
  auto alone = Validate(rsa, "www.shop.example");
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_EQ(alone->Issuer, "Vestrion Test");
  EXPECT_EQ(alone->FullChain, std::string(base::Trim(rsa.CertPEM)) + "\n");
  EXPECT_EQ(Validate(ec, "shop.example")->Issuer, "Vestrion Test CA");
}

TEST(LeafTest, ReadsIssuerAndValidity) {
  const base::Time nb = base::Time::FromUnix(1'800'000'000);
  const auto m =
      Mint({.DNSNames = {"a.example"}, .NotBefore = nb, .NotAfter = nb.Add(10 * kDay), .IssuerCN = ""});
  auto leaf = ReadLeaf(m.CertPEM);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_EQ(leaf->NotBefore, nb);
  EXPECT_EQ(leaf->NotAfter, nb.Add(10 * kDay));
  EXPECT_EQ(leaf->IssuerName("ACME"), "Vestrion Test");
  EXPECT_EQ((LeafInfo{}.IssuerName("ACME")), "ACME");
  EXPECT_FALSE(ReadLeaf("no certificate here"));
}

}  // namespace
}  // namespace vestrion::ssl
