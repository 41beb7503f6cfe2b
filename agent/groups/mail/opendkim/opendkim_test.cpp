#include "agent/groups/mail/opendkim/opendkim.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/pki/pki.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::opendkim {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string PKCS8(EVP_PKEY* key) {
  const pki::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return pki::BioText(bio.get());
}

class KeysTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  Keys keys_{Paths{
      .KeyDir = dir_.Join("dkim"), .ConfPath = dir_.Join("opendkim.conf"), .TableDir = dir_.Join("tables")}};

  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir_.Join("tables"), 0755)); }
  void Plant(const std::string& domain, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("dkim/" + domain), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(keys_.KeyPath(domain), text, {.Mode = 0600}));
  }
};

TEST_F(KeysTest, NewKeyThenTheSameKey) {
  auto made = keys_.Ensure("example.com");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->Existed);
  EXPECT_EQ(made->Public.DNSRecord, "v=DKIM1; k=rsa; p=" + made->Public.PublicKey);
  EXPECT_EQ(ModeOf(keys_.KeyPath("example.com")), 0600U);
  EXPECT_EQ(ModeOf(dir_.Join("dkim/example.com")), 0700U);
  EXPECT_EQ(ModeOf(dir_.Join("dkim/example.com/dkim.txt")), 0644U);
  EXPECT_EQ(*base::ReadFile(dir_.Join("dkim/example.com/dkim.txt")), made->Public.DNSRecord + "\n");
  EXPECT_TRUE(base::ReadFile(keys_.KeyPath("example.com"))->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  auto again = keys_.Ensure("example.com");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->Public.PublicKey, made->Public.PublicKey);
  auto pub = keys_.PublicOf("example.com");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->DNSRecord, made->Public.DNSRecord);
}

// Callers racing for one new domain all answer the key that signs: the first placed it.
TEST_F(KeysTest, ConcurrentCallersAnswerOneKey) {
  constexpr int kCallers = 6;
  std::vector<EnsuredKey> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto k = keys_.Ensure("race.example.com");
      ASSERT_TRUE(k) << k.error().Message();
      got[static_cast<size_t>(i)] = *k;
    });
  }
  for (auto& t : threads) t.join();
  int made = 0;
  auto on_disk = keys_.PublicOf("race.example.com");
  ASSERT_TRUE(on_disk);
  for (const EnsuredKey& k : got) {
    made += k.Existed ? 0 : 1;
    EXPECT_EQ(k.Public.PublicKey, on_disk->PublicKey);
  }
  EXPECT_EQ(made, 1);
}

TEST_F(KeysTest, RefusedKeysAndNames) {
  auto ec = pki::GenerateP256();
  ASSERT_TRUE(ec);
  auto rsa = pki::GenerateRSA(2048);
  ASSERT_TRUE(rsa);
  Plant("text.example.com", "no key here\n");
  Plant("ec.example.com", PKCS8(ec->get()));
  Plant("pkcs8.example.com", PKCS8(rsa->get()));

  struct Case {
    std::string Domain;
    std::string EnsureErr;  // empty: accepted
    std::string PublicErr;
  };
  const std::vector<Case> cases = {
      {"text.example.com", "mail: dkim key " + keys_.KeyPath("text.example.com") + ": not PEM",
       "mail: dkim key " + keys_.KeyPath("text.example.com") + ": not PEM"},
      {"ec.example.com", "mail: dkim key is not RSA", "mail: parse dkim key: "},
      {"pkcs8.example.com", "", "mail: parse dkim key: "},
      {"", "mail: domain name is required", "mail: domain required"},
      {"Example.com", "mail: domain name \"Example.com\" must be lowercase",
       "mail: domain name \"Example.com\" must be lowercase"},
      {"../etc", "mail: domain name \"../etc\" is not a valid hostname",
       "mail: domain name \"../etc\" is not a valid hostname"},
  };
  for (const Case& c : cases) {
    auto ensured = keys_.Ensure(c.Domain);
    if (c.EnsureErr.empty()) {
      ASSERT_TRUE(ensured) << c.Domain << ": " << ensured.error().Message();
      EXPECT_TRUE(ensured->Existed);
    } else {
      ASSERT_FALSE(ensured) << c.Domain;
      EXPECT_TRUE(ensured.error().Message().starts_with(c.EnsureErr)) << ensured.error().Message();
    }
    auto pub = keys_.PublicOf(c.Domain);
    ASSERT_FALSE(pub) << c.Domain;
    EXPECT_TRUE(pub.error().Message().starts_with(c.PublicErr)) << pub.error().Message();
  }
  EXPECT_FALSE(base::ReadFile(dir_.Join("etc/dkim.key")));
}

TEST_F(KeysTest, TablesListTheKeysInByteOrder) {
  ASSERT_TRUE(keys_.RebuildTables());  // no key directory at all
  EXPECT_EQ(*base::ReadFile(dir_.Join("tables/KeyTable")), "");
  EXPECT_EQ(*base::ReadFile(dir_.Join("tables/SigningTable")), "");

  ASSERT_TRUE(keys_.Ensure("b.example.com"));
  ASSERT_TRUE(keys_.Ensure("a.example.com"));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("dkim/nokey.example.com"), 0700));
  ASSERT_TRUE(keys_.RebuildTables());
  EXPECT_EQ(
      *base::ReadFile(dir_.Join("tables/KeyTable")),
      "default._domainkey.a.example.com a.example.com:default:" + keys_.KeyPath("a.example.com") + "\n" +
          "default._domainkey.b.example.com b.example.com:default:" + keys_.KeyPath("b.example.com") + "\n");
  EXPECT_EQ(
      *base::ReadFile(dir_.Join("tables/SigningTable")),
      "*@a.example.com default._domainkey.a.example.com\n*@b.example.com default._domainkey.b.example.com\n");
}

}  // namespace
}  // namespace vestrion::agent::opendkim
