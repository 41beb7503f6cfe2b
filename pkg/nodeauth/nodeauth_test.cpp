#include "pkg/nodeauth/nodeauth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::nodeauth {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// Signer plays the panel: an Ed25519 key that signs requests the way the panel does.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), ::EVP_PKEY_free) {}

  std::string PublicB64() const {
    base::Bytes pub(32);
    size_t len = pub.size();
    EXPECT_EQ(::EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len), 1);
    return base::Base64Encode(pub);
  }
  base::Bytes Public() const { return *base::Base64Decode(PublicB64()); }

  std::map<std::string, std::string> Sign(std::string_view method, std::string_view path,
                                          std::string_view body, int64_t ts, std::string nonce) const {
    const std::string ts_text = std::to_string(ts);
    const std::string text = CanonicalSigInput(method, path, ts_text, nonce, base::Sha256(body));
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> ctx(::EVP_MD_CTX_new(), ::EVP_MD_CTX_free);
    base::Bytes sig(64);
    size_t len = sig.size();
    EXPECT_EQ(::EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(::EVP_DigestSign(ctx.get(), sig.data(), &len,
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    return {{std::string(kHeaderPubkey), PublicB64()},
            {std::string(kHeaderTimestamp), ts_text},
            {std::string(kHeaderNonce), std::move(nonce)},
            {std::string(kHeaderSig), base::Base64Encode(sig)}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key_;
};

SignedRequest Req(std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>& h) {
  return SignedRequest{.Method = method, .Path = path, .Header = [h](std::string_view name) {
                         auto it = h.find(std::string(name));
                         return it == h.end() ? std::string() : it->second;
                       }};
}

TEST(BearerTest, AcceptsOnlyTheExactForm) {
  const std::string token = "abcDEF_123-xyz";
  struct Case {
    std::string Header;
    bool OK;
  } const cases[] = {
      {"Bearer abcDEF_123-xyz", true},   {"bearer abcDEF_123-xyz", false},
      {"Bearer  abcDEF_123-xyz", false}, {"Bearer abcDEF_123-xy", false},
      {"Bearer abcDEF_123-xyzz", false}, {"Bearer abcdef_123-xyz", false},
      {"abcDEF_123-xyz", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckBearer(c.Header, token), c.OK) << c.Header;
  // Without a token of its own the node admits nobody, not even an empty bearer.
  EXPECT_FALSE(CheckBearer("Bearer ", ""));
}

TEST(GeneratorTest, TokenAndPinShapes) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    auto t = GenerateToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43U);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    tokens.insert(*t);
    auto pin = GeneratePIN();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->size(), 6U) << *pin;
    EXPECT_EQ(pin->find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_EQ(tokens.size(), 20U);
}

class VerifyTest : public ::testing::Test {
 protected:
  Verdict Verify(const std::map<std::string, std::string>& h, std::string_view body = "{}",
                 std::optional<base::Bytes> pinned = std::nullopt,
                 std::string_view path = "/api/mail/domains") {
    return VerifyRequest(Req("POST", path, h), pinned, body, &cache_, clock_);
  }

  Signer panel_;
  testutil::ManualClock clock_{base::Time::FromUnix(kNow)};
  ReplayCache cache_{kReplayWindow};
};

TEST_F(VerifyTest, AcceptsSignedRequestOnceOnly) {
  const auto h = panel_.Sign("POST", "/api/mail/domains", "{}", kNow, "n-1");
  EXPECT_EQ(Verify(h, "{}", panel_.Public()).Code, Reason::kOK);
  const auto again = Verify(h, "{}", panel_.Public());
  EXPECT_EQ(again.Code, Reason::kReplay);
  EXPECT_EQ(again.Err.Message(), "nonce already used");
  // Once the window has passed the nonce is forgotten.
  clock_.Advance(kReplayWindow + std::chrono::seconds(1));
  const auto late = panel_.Sign("POST", "/api/mail/domains", "{}", kNow + 601, "n-1");
  EXPECT_EQ(Verify(late).Code, Reason::kOK);
}

TEST_F(VerifyTest, NoncesAreTrackedPerKey) {
  Signer other;
  EXPECT_EQ(Verify(panel_.Sign("POST", "/api/mail/domains", "{}", kNow, "same")).Code, Reason::kOK);
  EXPECT_EQ(Verify(other.Sign("POST", "/api/mail/domains", "{}", kNow, "same")).Code, Reason::kOK);
}

TEST_F(VerifyTest, ClockSkewBoundary) {
  struct Case {
    int64_t Offset;
    Reason Want;
  } const cases[] = {
      {-300, Reason::kOK}, {300, Reason::kOK}, {-301, Reason::kClockSkew}, {301, Reason::kClockSkew}};
  int n = 0;
  for (const auto& c : cases) {
    const auto v =
        Verify(panel_.Sign("POST", "/api/mail/domains", "{}", kNow + c.Offset, "s" + std::to_string(++n)));
    EXPECT_EQ(v.Code, c.Want) << c.Offset;
    if (c.Want == Reason::kClockSkew) {
      EXPECT_EQ(v.Err.Message(), "clock skew 5m1s exceeds 5m0s");
    }
  }
  // A timestamp at the far end of the range is refused, not an overflow.
  auto h = panel_.Sign("POST", "/api/mail/domains", "{}", INT64_MIN, "far");
  EXPECT_EQ(Verify(h).Code, Reason::kClockSkew);
}

TEST_F(VerifyTest, RefusalsAndTheirCodes) {
  Signer stranger;
  const auto good = panel_.Sign("POST", "/api/mail/domains", "{}", kNow, "r");
  auto with = [&](std::string_view key, std::string value) {
    auto h = good;
    h[std::string(key)] = std::move(value);
    return h;
  };
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Headers;
    std::string Body;
    Reason Want;
    std::string Text;  // prefix of the error text
  } const cases[] = {
      {"missing nonce", with(kHeaderNonce, ""), "{}", Reason::kMissingHeaders, "missing signature headers"},
      {"bad pubkey", with(kHeaderPubkey, "***"), "{}", Reason::kBadHeader, "nodeauth: decode pubkey: "},
      {"short pubkey", with(kHeaderPubkey, base::Base64Encode(std::string(31, 'k'))), "{}",
       Reason::kBadHeader, "nodeauth: bad pubkey length 31"},
      {"wrong peer", stranger.Sign("POST", "/api/mail/domains", "{}", kNow, "r"), "{}",
       Reason::kPubkeyMismatch, "pubkey does not match pinned peer"},
      {"bad timestamp", with(kHeaderTimestamp, "12x"), "{}", Reason::kBadHeader, "bad timestamp: "},
      {"bad signature text", with(kHeaderSig, "@@"), "{}", Reason::kBadHeader, "bad signature encoding: "},
      {"other body", good, "{\"x\":1}", Reason::kBadSignature, "signature verification failed"},
      {"other nonce", with(kHeaderNonce, "r2"), "{}", Reason::kBadSignature, "signature verification failed"},
  };
  for (const auto& c : cases) {
    const auto v = Verify(c.Headers, c.Body, panel_.Public());
    EXPECT_EQ(v.Code, c.Want) << c.Name;
    EXPECT_TRUE(v.Err.Message().starts_with(c.Text)) << c.Name << ": " << v.Err.Message();
  }
  // None of the refused requests used up the nonce of the good one.
  EXPECT_EQ(Verify(good, "{}", panel_.Public()).Code, Reason::kOK);
}

TEST_F(VerifyTest, PathIsSignedQueryIsNotAndBlanksAroundKeyPass) {
  auto h = panel_.Sign("GET", "/api/mail/stats", "", kNow, "q");
  h[std::string(kHeaderPubkey)] = "  " + h[std::string(kHeaderPubkey)] + " ";
  // The caller passes the path alone: whatever query the URL had is not part of it.
  EXPECT_EQ(VerifyRequest(Req("GET", "/api/mail/stats", h), std::nullopt, "", &cache_, clock_).Code,
            Reason::kOK);
  auto p = panel_.Sign("GET", "/api/mail/stats", "", kNow, "p");
  EXPECT_EQ(VerifyRequest(Req("GET", "/api/mail/other", p), std::nullopt, "", &cache_, clock_).Code,
            Reason::kBadSignature);
  EXPECT_EQ(VerifyRequest(Req("DELETE", "/api/mail/stats", p), std::nullopt, "", &cache_, clock_).Code,
            Reason::kBadSignature);
}

TEST(CanonicalTest, Layout) {
  EXPECT_EQ(CanonicalSigInput("POST", "/a", "17", "n", base::Sha256("")),
            "POST\n/a\n17\nn\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// --- the node's certificate ------------------------------------------------------------

std::unique_ptr<X509, decltype(&::X509_free)> ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return {::d2i_X509(nullptr, &p, static_cast<long>(der.size())), ::X509_free};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CertTest, CreatesSelfSignedServerCertificate) {
  testutil::TempDir dir;
  const std::string cert_path = dir.Join("tls/node.crt");
  const std::string key_path = dir.Join("tls/node.key");
  auto der = EnsureSelfSignedCert(cert_path, key_path, {"mail.example.net", "127.0.0.1"});
  ASSERT_TRUE(der) << der.error().Message();
  auto cert = ParseDER(*der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(ModeOf(cert_path), 0644U);
  EXPECT_EQ(ModeOf(key_path), 0600U);
  EXPECT_TRUE(base::ReadFile(key_path)->starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_TRUE(base::ReadFile(cert_path)->starts_with("-----BEGIN CERTIFICATE-----"));

  std::array<char, 128> cn{};
  ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert.get()), NID_commonName, cn.data(), cn.size());
  EXPECT_STREQ(cn.data(), "vestrion-mail-node");
  // Self-signed: issued by its own name and signed by its own key.
  EXPECT_EQ(::X509_NAME_cmp(::X509_get_issuer_name(cert.get()), ::X509_get_subject_name(cert.get())), 0);
  EXPECT_EQ(::X509_verify(cert.get(), ::X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(::X509_check_host(cert.get(), "mail.example.net", 0, 0, nullptr), 1);
  // Every name is a DNS name, the address text included; no IP entries.
  EXPECT_EQ(::X509_check_host(cert.get(), "127.0.0.1", 0, 0, nullptr), 1);
  EXPECT_EQ(::X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(::X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(::X509_check_ca(cert.get()), 0);
  EXPECT_EQ(::EVP_PKEY_get_bits(::X509_get0_pubkey(cert.get())), 256);
  // Valid from an hour ago for ten years.
  int days = 0;
  int secs = 0;
  ASSERT_EQ(
      ::ASN1_TIME_diff(&days, &secs, ::X509_get0_notBefore(cert.get()), ::X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 3600);
}

TEST(CertTest, ExistingCertificateIsReturnedAsItIs) {
  testutil::TempDir dir;
  const std::string cert_path = dir.Join("node.crt");
  const std::string key_path = dir.Join("node.key");
  auto first = EnsureSelfSignedCert(cert_path, key_path, {"a.example"});
  ASSERT_TRUE(first);
  const std::string key_before = *base::ReadFile(key_path);
  auto second = EnsureSelfSignedCert(cert_path, key_path, {"b.example", "c.example"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*base::ReadFile(key_path), key_before);
}

TEST(CertTest, CertificateWithoutItsKeyIsReplacedWithBoth) {
  testutil::TempDir dir;
  const std::string cert_path = dir.Join("node.crt");
  const std::string key_path = dir.Join("node.key");
  // A start whose key write failed: the key's directory does not exist.
  auto failed = EnsureSelfSignedCert(cert_path, dir.Join("missing/node.key"), {"a.example"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("nodeauth: write key: ")) << failed.error().Message();
  const std::string orphan = *base::ReadFile(cert_path);

  auto der = EnsureSelfSignedCert(cert_path, key_path, {"a.example"});
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_NE(*base::ReadFile(cert_path), orphan);
  // The key on disk is the certificate's own.
  auto cert = ParseDER(*der);
  const std::string key_pem = *base::ReadFile(key_path);
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
      ::BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), ::BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
      ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), ::EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(::X509_check_private_key(cert.get(), key.get()), 1);

  // A key of another certificate counts as no key.
  testutil::TempDir other;
  ASSERT_TRUE(EnsureSelfSignedCert(other.Join("c.crt"), other.Join("c.key"), {"x"}));
  ASSERT_TRUE(base::WriteFileAtomic(key_path, *base::ReadFile(other.Join("c.key")), {.Mode = 0600}));
  auto again = EnsureSelfSignedCert(cert_path, key_path, {"a.example"});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *der);
}

TEST(CertTest, FileThatIsNotACertificateIsReplaced) {
  testutil::TempDir dir;
  const std::string cert_path = dir.Join("node.crt");
  ASSERT_TRUE(
      base::WriteFileAtomic(cert_path, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  auto der = EnsureSelfSignedCert(cert_path, dir.Join("node.key"), {"a.example"});
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_TRUE(ParseDER(*der));
}

TEST(SigningKeyTest, MadeOnceThenLoadedUnchanged) {
  testutil::TempDir dir;
  const std::string priv = dir.Join("keys/node-signing.key");
  const std::string pub = dir.Join("keys/node-signing.pub");
  auto made = EnsureSigningKey(priv, pub);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->Private.size(), 64u);
  EXPECT_EQ(base::Bytes(made->Private.begin() + 32, made->Private.end()), made->Public);
  EXPECT_EQ(*base::ReadFile(pub), base::Base64Encode(made->Public) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::ReadFile(priv)->starts_with("-----BEGIN ED25519 PRIVATE KEY-----\n"));

  auto loaded = EnsureSigningKey(priv, pub);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Private, made->Private);
  EXPECT_EQ(loaded->Public, made->Public);
  EXPECT_EQ(PublicKeyFingerprint(made->Public).size(), 16u);
}

TEST(SigningKeyTest, RefusesOtherPEMAndWrongLength) {
  testutil::TempDir dir;
  const std::string priv = dir.Join("k");
  ASSERT_TRUE(base::WriteFileAtomic(priv, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  auto r = EnsureSigningKey(priv, dir.Join("p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nodeauth: " + priv + ": not a PEM ED25519 private key");
  ASSERT_TRUE(base::WriteFileAtomic(
      priv, "-----BEGIN ED25519 PRIVATE KEY-----\nAAAA\n-----END ED25519 PRIVATE KEY-----\n"));
  r = EnsureSigningKey(priv, dir.Join("p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nodeauth: " + priv + ": bad key length 3");
}

}  // namespace
}  // namespace vestrion::nodeauth
