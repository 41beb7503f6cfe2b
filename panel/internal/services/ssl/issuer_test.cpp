// The issuer against a real pebble CA that validates HTTP-01 over loopback from the web
// root the FilePresenter writes.
#include "panel/internal/services/ssl/issuer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "panel/internal/services/acme/keys.h"
#include "panel/internal/testing/acmetest/pebble.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::ssl {
namespace {

using std::chrono::milliseconds;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t CountFiles(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

struct JWSBody {
  std::string Payload;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("payload", &JWSBody::Payload));
  }
};

// Tap passes requests to the real client, keeps the signed payloads it saw and may edit
// the CA's answers, to stage what pebble itself never does.
class Tap final : public httpclient::Client {
 public:
  explicit Tap(httpclient::Client& next) : next_(next) {}
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req) override {
    auto resp = next_.Do(ctx, req);
    const std::lock_guard lock(mu_);
    if (req.Method == "POST") {
      auto jws = base::json::Unmarshal<JWSBody>(req.Body);
      auto payload = jws ? base::Base64Decode(jws->Payload, base::B64::kRawUrl) : base::Result<base::Bytes>();
      posts_.push_back(
          {req.URL, payload ? std::string(base::AsText(*payload)) : "", resp ? resp->Status : 0});
    }
    if (resp && Edit) Edit(req, *resp);
    return resp;
  }
  // Registrations counts the account creations (not the look-ups of an existing one).
  int Registrations() const {
    const std::lock_guard lock(mu_);
    int n = 0;
    // Pebble refuses some nonces on purpose: only the answered attempt counts.
    for (const Post& p : posts_)
      n += p.Status == 201 && p.Payload.find("termsOfServiceAgreed") != std::string::npos;
    return n;
  }
  std::function<void(const httpclient::Request&, httpclient::Response&)> Edit;

 private:
  httpclient::Client& next_;
  mutable std::mutex mu_;
  struct Post {
    std::string URL;
    std::string Payload;
    long Status = 0;
  };
  std::vector<Post> posts_;
};

// Recorder is a presenter that writes nothing: validation fails against it.
class Recorder final : public Presenter {
 public:
  base::Result<void> Present(std::string_view, std::string_view token, std::string_view) override {
    Presented.emplace_back(token);
    if (FailPresent) return base::Errorf("disk full");
    return {};
  }
  base::Result<void> CleanUp(std::string_view, std::string_view token, std::string_view) override {
    Cleaned.emplace_back(token);
    return {};
  }
  bool FailPresent = false;
  std::vector<std::string> Presented;
  std::vector<std::string> Cleaned;
};

struct X509Deleter {
  void operator()(X509* x) const { ::X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

std::vector<X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto ders = acme::SplitPEMCertificates(pem);
  EXPECT_TRUE(ders);
  for (const std::string& der : ders.value_or(std::vector<std::string>{})) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());  // NOLINT
    out.emplace_back(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  return out;
}

class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_.Start(); }
  static void TearDownTestSuite() { ca_.Stop(); }
  void SetUp() override {
    ASSERT_TRUE(ca_.StartError.empty()) << "pebble did not start: " << ca_.StartError;
    if (!ca_.Server) GTEST_SKIP() << acmetest::kPebbleBin << " is not installed";
  }

  // Issuer for a fresh account (its own key directory) unless storage is given.
  std::unique_ptr<ACMEIssuer> NewTestIssuer(std::shared_ptr<Presenter> presenter,
                                            const std::string& storage = "",
                                            httpclient::Client* http = nullptr) {
    auto issuer = NewIssuer(
        {.Email = "admin@example.com",
         .DirectoryURL = ca_.Server->DirectoryURL(),
         .StoragePath = storage.empty() ? accounts_.Join("acct" + std::to_string(++accounts_made_)) : storage,
         .CABundle = ca_.Server->CABundle()},
        presenter ? std::move(presenter) : std::make_shared<FilePresenter>(ca_.WebRoot->path()),
        {.HTTP = http, .PollFirst = milliseconds(50), .PollMax = milliseconds(500)});
    EXPECT_TRUE(issuer) << issuer.error().Message();
    return std::move(*issuer);
  }
  base::Context Ctx() { return ctx_; }

  static inline acmetest::PebbleOverWebRoot ca_;
  testutil::TempDir accounts_;
  int accounts_made_ = 0;
  base::Context ctx_ = base::WithTimeout(base::Context(), std::chrono::seconds(60)).first;
  httpclient::CurlClient curl_{acme::HTTPOptions(ca_.Server ? ca_.Server->CABundle() : "")};
};

TEST_F(PebbleTest, FullOrderValidatedOverHTTP) {
  const std::string storage = accounts_.Join("by-email/0123");
  auto issuer = NewTestIssuer(nullptr, storage);
  const int served_before = ca_.Web->Requests();

  const auto start = std::chrono::steady_clock::now();
  auto cert = issuer->Issue(Ctx(), "localhost");
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(cert) << cert.error().Message() << "\n" << ca_.Server->Log();
  std::cout << "[ timing   ] full ACME order against pebble (new account, HTTP-01 validated): "
            << took.count() << " ms\n";
  RecordProperty("full_order_ms", std::to_string(took.count()));

  EXPECT_GT(ca_.Web->Requests(), served_before);  // pebble fetched the challenge file
  EXPECT_EQ(CountFiles(ca_.WebRoot->Join(std::string(kChallengeDir))), 0U);  // and it was withdrawn
  EXPECT_EQ(ModeOf(storage), 0700U);
  EXPECT_EQ(ModeOf(storage + "/account.key"), 0600U);
  auto account_pem = base::ReadFile(storage + "/account.key");
  ASSERT_TRUE(account_pem);
  EXPECT_TRUE(account_pem->starts_with("-----BEGIN EC PRIVATE KEY-----"));

  // The leaf names the domain, belongs to the returned key and chains to pebble's root.
  auto leaf = ReadCerts(cert->CertPEM);
  ASSERT_EQ(leaf.size(), 1U);
  EXPECT_EQ(::X509_check_host(leaf[0].get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(cert->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto key_block = acme::FirstPEMBlock(cert->KeyPEM);
  ASSERT_TRUE(key_block);
  auto key = acme::ECKey::FromSEC1DER(key_block->DER);
  ASSERT_TRUE(key);
  EXPECT_EQ(::X509_check_private_key(leaf[0].get(), key->get()), 1);
  auto chain = ReadCerts(cert->ChainPEM);
  ASSERT_FALSE(chain.empty());
  auto root_pem = ca_.Server->IssuingRoot();
  ASSERT_TRUE(root_pem) << root_pem.error().Message();
  auto root = ReadCerts(*root_pem);
  ASSERT_EQ(root.size(), 1U);
  X509_STORE* store = ::X509_STORE_new();
  ::X509_STORE_add_cert(store, root[0].get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const X509Ptr& c : chain) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* vctx = ::X509_STORE_CTX_new();
  ::X509_STORE_CTX_init(vctx, store, leaf[0].get(), untrusted);
  EXPECT_EQ(::X509_verify_cert(vctx), 1) << ::X509_verify_cert_error_string(::X509_STORE_CTX_get_error(vctx));
  ::X509_STORE_CTX_free(vctx);
  sk_X509_free(untrusted);
  ::X509_STORE_free(store);

  // What the certificate service does with it.
  testutil::TempDir certs;
  auto files = WriteCertFiles(certs.Join("localhost"), *cert);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(ModeOf(certs.Join("localhost")), 0700U);
  EXPECT_EQ(ModeOf(files->CertPath), 0644U);
  EXPECT_EQ(ModeOf(files->KeyPath), 0600U);
  EXPECT_EQ(base::ReadFile(files->CertPath).value_or(""), cert->CertPEM + cert->ChainPEM);
  EXPECT_EQ(base::ReadFile(files->KeyPath).value_or(""), cert->KeyPEM);
}

TEST_F(PebbleTest, AccountKeyIsKeptAndRegisteredOnce) {
  Tap tap(curl_);
  const std::string storage = accounts_.Join("kept");
  auto issuer = NewTestIssuer(nullptr, storage, &tap);
  ASSERT_TRUE(issuer->Issue(Ctx(), "localhost"));
  EXPECT_EQ(tap.Registrations(), 1);
  const std::string key_text = base::ReadFile(storage + "/account.key").value_or("?");

  // The same account again: its authorization for the name is still valid, so no
  // challenge is presented, and the existing key registers nothing.
  auto recorder = std::make_shared<Recorder>();
  auto again = NewTestIssuer(recorder, storage, &tap);
  auto cert = again->Issue(Ctx(), "localhost");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(recorder->Presented.empty());
  EXPECT_EQ(tap.Registrations(), 1);
  EXPECT_EQ(base::ReadFile(storage + "/account.key").value_or(""), key_text);

  // Without its key file the next issue makes a new key and a new account.
  ASSERT_EQ(::unlink((storage + "/account.key").c_str()), 0);
  ASSERT_TRUE(NewTestIssuer(nullptr, storage, &tap)->Issue(Ctx(), "localhost"));
  EXPECT_EQ(tap.Registrations(), 2);
  EXPECT_NE(base::ReadFile(storage + "/account.key").value_or(key_text), key_text);
}

TEST_F(PebbleTest, KeyWhoseRegistrationNeverHappenedIsRegisteredLater) {
  // A key file left by a first registration that failed (the CA was unreachable).
  const std::string storage = accounts_.Join("orphan");
  ASSERT_TRUE(base::MkdirAll(storage, 0700));
  auto key = acme::ECKey::Generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(base::WriteFileAtomic(storage + "/account.key", *key->SEC1PEM(), {.Mode = 0600}));
  Tap tap(curl_);
  auto cert = NewTestIssuer(nullptr, storage, &tap)->Issue(Ctx(), "localhost");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(tap.Registrations(), 1);
}

TEST_F(PebbleTest, BadAccountKeyFiles) {
  auto key = acme::ECKey::Generate();
  ASSERT_TRUE(key);
  // The same key as PKCS #8, which the account key file does not hold.
  EVP_PKEY* raw = key->get();
  BIO* bio = ::BIO_new(::BIO_s_mem());
  ASSERT_EQ(::PEM_write_bio_PKCS8PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const std::string pkcs8(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  ::BIO_free(bio);

  struct Case {
    std::string Name;
    std::string Content;
    std::string Error;  // %PATH% stands for the key file's path
  };
  const std::vector<Case> cases = {
      {"no PEM block", "just text\n", "ssl: account key %PATH%: invalid PEM"},
      {"empty", "", "ssl: account key %PATH%: invalid PEM"},
      {"PKCS #8 block", pkcs8, "ssl: parse account key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    const std::string path = dir.Join("account.key");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.Content, {.Mode = 0600}));
    auto cert = NewTestIssuer(nullptr, dir.path())->Issue(Ctx(), "localhost");
    ASSERT_FALSE(cert);
    std::string want = c.Error;
    if (auto at = want.find("%PATH%"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_TRUE(cert.error().Message().starts_with(want)) << cert.error().Message();
    EXPECT_EQ(base::ReadFile(path).value_or("?"), c.Content);  // never replaced
  }
}

TEST_F(PebbleTest, FailedValidationCleansUpAndSaysWhy) {
  auto recorder = std::make_shared<Recorder>();
  auto cert = NewTestIssuer(recorder)->Issue(Ctx(), "localhost");
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().Message().starts_with("ssl: wait authorization: ")) << cert.error().Message();
  EXPECT_TRUE(cert.error().Is(acme::ErrInvalidState)) << cert.error().Message();
  EXPECT_TRUE(cert.error().Is(acme::ErrValidation)) << cert.error().Message();
  EXPECT_TRUE(cert.error().Is(acme::ErrCA)) << cert.error().Message();  // the challenge's own problem
  EXPECT_NE(cert.error().Message().find("returned 404"), std::string::npos) << cert.error().Message();
  ASSERT_EQ(recorder->Presented.size(), 1U);
  EXPECT_EQ(recorder->Cleaned, recorder->Presented);

  auto failing = std::make_shared<Recorder>();
  failing->FailPresent = true;
  auto not_presented = NewTestIssuer(failing)->Issue(Ctx(), "localhost");
  ASSERT_FALSE(not_presented);
  EXPECT_EQ(not_presented.error().Message(), "ssl: present challenge: disk full");
  EXPECT_TRUE(failing->Cleaned.empty());
}

TEST_F(PebbleTest, StagedAnswersOfTheCA) {
  struct Case {
    std::string Name;
    std::function<void(const httpclient::Request&, httpclient::Response&)> Edit;
    std::string Domain;
    std::string Error;  // empty: issues, with an empty chain
  };
  const std::vector<Case> cases = {
      {"only other challenge types",
       [](const httpclient::Request&, httpclient::Response& r) {
         for (size_t at; (at = r.Body.find("\"http-01\"")) != std::string::npos;)
           r.Body.replace(at, 9, "\"http-99\"");
       },
       "localhost", "ssl: no http-01 challenge offered for localhost"},
      {"leaf alone",
       [](const httpclient::Request& req, httpclient::Response& r) {
         if (req.Header("Accept") != "application/pem-certificate-chain" || r.Status != 200) return;
         const std::string end = "-----END CERTIFICATE-----\n";
         r.Body = r.Body.substr(0, r.Body.find(end) + end.size());
       },
       "localhost", ""},
      {"name the CA refuses", nullptr, "bad_name..example", "ssl: authorize order: acme: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Tap tap(curl_);
    tap.Edit = c.Edit;
    auto cert = NewTestIssuer(nullptr, "", &tap)->Issue(Ctx(), c.Domain);
    if (c.Error.empty()) {
      ASSERT_TRUE(cert) << cert.error().Message();
      EXPECT_FALSE(cert->CertPEM.empty());
      EXPECT_EQ(cert->ChainPEM, "");
      continue;
    }
    ASSERT_FALSE(cert);
    EXPECT_TRUE(cert.error().Message().starts_with(c.Error)) << cert.error().Message();
  }
}

TEST_F(PebbleTest, ServerTLSIsVerifiedByDefault) {
  // No CA bundle: the system's trust store, which does not know pebble's certificate.
  auto issuer = NewIssuer({.Email = "admin@example.com",
                           .DirectoryURL = ca_.Server->DirectoryURL(),
                           .StoragePath = accounts_.Join("tls")},
                          std::make_shared<FilePresenter>(ca_.WebRoot->path()));
  ASSERT_TRUE(issuer);
  auto cert = (*issuer)->Issue(Ctx(), "localhost");
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().Message().starts_with("ssl: register account: ")) << cert.error().Message();
  EXPECT_NE(cert.error().Message().find("certificate"), std::string::npos) << cert.error().Message();
}

TEST(IssuerTest, ConstructionChecksAndDefaults) {
  auto presenter = std::make_shared<FilePresenter>("/nonexistent");
  auto no_email = NewIssuer({}, presenter);
  ASSERT_FALSE(no_email);
  EXPECT_EQ(no_email.error().Message(), "ssl: email is required for ACME registration");
  auto no_presenter = NewIssuer({.Email = "a@b.test"}, nullptr);
  ASSERT_FALSE(no_presenter);
  EXPECT_EQ(no_presenter.error().Message(), "ssl: presenter is required");

  auto issuer = NewIssuer({.Email = "a@b.test"}, presenter);
  ASSERT_TRUE(issuer);
  EXPECT_EQ((*issuer)->Config().DirectoryURL, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ((*issuer)->Config().StoragePath, "/var/lib/vestrion/ssl/account");
  EXPECT_EQ((*issuer)->Config().CABundle, "");

  auto empty = (*issuer)->Issue(base::Context(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "ssl: empty domain");
}

TEST(FilePresenterTest, WritesAndWithdrawsChallengeFiles) {
  testutil::TempDir root;
  FilePresenter p(root.Join("www"));
  const std::string token = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";
  ASSERT_TRUE(p.Present("example.com", token, token + ".thumb"));
  const std::string file = root.Join("www/.well-known/acme-challenge/" + token);
  EXPECT_EQ(base::ReadFile(file).value_or(""), token + ".thumb");  // exactly: no line end
  EXPECT_EQ(ModeOf(file), 0644U);
  EXPECT_EQ(ModeOf(root.Join("www/.well-known/acme-challenge")), 0755U);
  EXPECT_EQ(ModeOf(root.Join("www/.well-known")), 0755U);
  ASSERT_TRUE(p.Present("other.example", token, "replaced"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "replaced");

  ASSERT_TRUE(p.CleanUp("example.com", token, ""));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(p.CleanUp("example.com", token, ""));  // already gone: no error

  // A token that would name another path is refused before any file is touched.
  ASSERT_TRUE(base::WriteFileAtomic(root.Join("www/victim"), "keep"));
  for (const std::string& bad : {std::string("../victim"), std::string("../../x"), std::string("")}) {
    EXPECT_FALSE(p.Present("example.com", bad, "x")) << bad;
    EXPECT_FALSE(p.CleanUp("example.com", bad, "x")) << bad;
  }
  EXPECT_EQ(base::ReadFile(root.Join("www/victim")).value_or(""), "keep");

  ASSERT_TRUE(base::WriteFileAtomic(root.Join("file"), "x"));
  auto blocked = FilePresenter(root.Join("file")).Present("example.com", token, "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("ssl: mkdir challenge dir: "))
      << blocked.error().Message();
}

}  // namespace
}  // namespace vestrion::ssl
