// The certificate service over a real store and a fake agent; the full order runs against a
// real pebble CA that validates HTTP-01 over loopback.
#include "panel/internal/services/ssl/panelissuer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/acme/keys.h"
#include "panel/internal/services/ssl/x509.h"
#include "panel/internal/services/ssl/x509_testing.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/testing/acmetest/pebble.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::ssl {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a comparison
// with 0700 also fails when one of the special bits is set. The zeroed struct makes a missing path
// return 0 after the recorded failure.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// CannedIssuer answers every order with the same certificate, or an error.
class CannedIssuer final : public Issuer {
 public:
  explicit CannedIssuer(IssuedCert cert) : cert_(std::move(cert)) {}
  // The count goes up before Fail is looked at, so a refused order is counted too, while
  // LastDomain changes only when a certificate is given out. A count of 0 therefore proves that no
  // order was attempted.
  base::Result<IssuedCert> Issue(const base::Context&, std::string_view domain) override {
    ++Orders;
    if (!Fail.empty()) return base::Errorf("%s", Fail);
    LastDomain = std::string(domain);
    return cert_;
  }
  std::atomic<int> Orders{0};
  std::string Fail;
  std::string LastDomain;

 private:
  IssuedCert cert_;
};

// Owns what an issuer under test works with. The issuer gets the clock by address and is a local
// of the test body, so it is gone before the fixture's members are destroyed.
class PanelIssuerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    domains_ = std::make_unique<store::DomainRepo>(DB());
    accounts_ = std::make_unique<store::AccountRepo>(DB());
    certs_ = std::make_unique<store::CertificateRepo>(DB());
    packages_ = std::make_unique<store::PackageRepo>(DB());
    account_settings_ = std::make_unique<store::AccountSettingsRepo>(DB());
    security_ = std::make_unique<store::SecurityRepo>(DB(), store().SecurityDB());
    auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10));
    // The next line dereferences the result, so this has to be an ASSERT. It leaves SetUp early,
    // and googletest then does not run the test body.
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // Lets the deploy step succeed by default; a test that wants the agent to refuse replaces this
    // answer with Fail.
    agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
    package_ = MakePackage();
    // This one leaf, minted for shop.example, answers orders for other names too. Tests that order
    // a.example or b.example rely on the service accepting it, so they check the bookkeeping and
    // not the names in the certificate.
    const auto minted = testing::Mint({.DNSNames = {"shop.example"}, .IssuerCN = "Canned CA"});
    canned_ = std::make_shared<CannedIssuer>(IssuedCert{.CertPEM = minted.CertPEM, .KeyPEM = minted.KeyPEM});
  }

  // Domain stores an active domain of a new account with the given e-mail.
  int64_t Domain(const std::string& username, const std::string& email, const std::string& name) {
    auto acc = accounts_->CreateAccount(ctx_, store::NewAccount{.Username = username,
                                                                .Role = types::kRoleUser,
                                                                .PackageID = package_,
                                                                .Email = email,
                                                                .PasswordHash = "x"});
    // EXPECT is used because ASSERT can only return from a function whose result is void, and this
    // one returns the id.
    EXPECT_TRUE(acc) << acc.error().Message();
    auto id = domains_->CreateDomain(ctx_, store::NewDomain{.AccountID = acc->ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/" + username + "/" + name,
                                                            .PHPVersion = "8.2"});
    EXPECT_TRUE(id) << id.error().Message();
    // The row is ensured before its status is set. Starting from pending means that an issued or
    // failed status seen later was written by the call under test.
    EXPECT_TRUE(certs_->EnsureSSLCertificate(ctx_, *id));
    EXPECT_TRUE(certs_->SetSSLStatus(ctx_, *id, types::kSSLStatusPending));
    return *id;
  }

  // Everything but the factory and the fallback address comes from the fixture, so issuers built
  // one after another in a test work on the same rows, agent and certificate directory. The
  // service and its domain configuration are given the same certificate repository.
  std::unique_ptr<PanelIssuer> NewPanelIssuer(IssuerFactory factory, std::string fallback = "") {
    return std::make_unique<PanelIssuer>(
        PanelIssuerDeps{.Factory = std::move(factory),
                        .FallbackEmail = std::move(fallback),
                        .Agent = *client_,
                        .Domains = *domains_,
                        .Accounts = *accounts_,
                        .Certificates = *certs_,
                        .DomainConfig = {.Packages = *packages_,
                                         .AccountSettings = *account_settings_,
                                         .Security = *security_,
                                         .Certificates = *certs_},
                        .CertDir = cert_dir_.path(),
                        .Log = base::Logger(log_),
                        .Clock = &clock_});
  }

  // CannedFactory counts its calls by e-mail and always gives the canned issuer.
  IssuerFactory CannedFactory() {
    // The lambda captures the fixture and reads canned_ when it is called, so a test may replace
    // the canned issuer before the first order. Sharing the pointer lets the test go on reading
    // Orders and setting Fail afterwards.
    return [this](const std::string& email) -> base::Result<std::shared_ptr<Issuer>> {
      ++factory_calls_[email];
      return std::shared_ptr<Issuer>(canned_);
    };
  }

  types::SSLCertificate Row(int64_t domain_id) { return certs_->GetSSLCertificate(ctx_, domain_id).value(); }

  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::unique_ptr<store::DomainRepo> domains_;
  std::unique_ptr<store::AccountRepo> accounts_;
  std::unique_ptr<store::CertificateRepo> certs_;
  std::unique_ptr<store::PackageRepo> packages_;
  std::unique_ptr<store::AccountSettingsRepo> account_settings_;
  std::unique_ptr<store::SecurityRepo> security_;
  std::shared_ptr<CannedIssuer> canned_;
  // Keyed by the address exactly as the service passed it to the factory, which is how a test sees
  // whether it was normalised.
  std::map<std::string, int> factory_calls_;
  int64_t package_ = 0;
  testutil::TempDir cert_dir_;
  // A fixed start, 2027-01-15 08:00 UTC, so dates the service derives from its clock can be
  // compared for equality and not just within a range.
  testutil::ManualClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
};

// An empty address maps to the base directory itself. Otherwise the last path element is 16
// hexadecimal digits that depend on the trimmed, lower-cased address, so the second and third
// cases must land in the same directory and share one account.
TEST(EmailAccountSubdirTest, NamesTheDirectoryByTheNormalisedAddress) {
  const struct {
    std::string Email;
    std::string Want;
  } cases[] = {
      {"", "/acct"},
      {"alice@example.test", "/acct/by-email/69b1145a03334875"},
      {"  Alice@Example.TEST ", "/acct/by-email/69b1145a03334875"},
  };
  for (const auto& c : cases) EXPECT_EQ(EmailAccountSubdir("/acct", c.Email), c.Want) << c.Email;
}

// Follows one successful order through its three results: the files on disk, the request sent to
// the agent and the certificate row. The paths must agree in all of them.
TEST_F(PanelIssuerTest, IssuesWritesServesAndRecords) {
  const int64_t id = Domain("alice", "alice@example.test", "shop.example");
  auto issuer = NewPanelIssuer(CannedFactory());
  ASSERT_TRUE(issuer->Issue(ctx_, id, "shop.example"));

  const std::string dir = cert_dir_.Join("shop.example");
  // The directory is open to its owner alone. The chain is public and may be read by anyone, while
  // the key file stays with the owner even if the directory's mode were loosened.
  EXPECT_EQ(FileMode(dir), 0700U);
  EXPECT_EQ(FileMode(dir + "/fullchain.pem"), 0644U);
  EXPECT_EQ(FileMode(dir + "/privkey.pem"), 0600U);
  auto sent = agent_.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(sent->HasSSL);
  EXPECT_EQ(sent->Domain, "shop.example");
  EXPECT_EQ(sent->SSLCertPath, dir + "/fullchain.pem");
  EXPECT_EQ(sent->SSLKeyPath, dir + "/privkey.pem");
  EXPECT_EQ(sent->PHPVersion, "8.2");

  const auto row = Row(id);
  EXPECT_EQ(row.Status, types::kSSLStatusIssued);
  EXPECT_EQ(row.Issuer, "Canned CA");
  EXPECT_EQ(row.CertPath, dir + "/fullchain.pem");
  EXPECT_TRUE(row.LastIssueErr.empty());
  // Measured from the real time, because this date is read from the minted leaf. The manual clock
  // plays its part in the test of an unreadable leaf.
  EXPECT_GT(row.NotAfter, base::Time::Now().Add(hours(24 * 80)));
}

// A request that brings a new certificate must also repeat the site's cache, firewall and
// suspension settings. If one were left at its default, issuing a certificate could, for instance,
// bring a suspended site back up.
TEST_F(PanelIssuerTest, TheNewCertificateGoesOutWithTheDomainsWholeState) {
  const int64_t id = Domain("alice", "alice@example.test", "shop.example");
  const auto dom = domains_->GetDomain(ctx_, id).value();
  // All three settings are changed before Issue and differ from what Domain set up, so they can
  // reach the agent only by being read from the store during the call.
  ASSERT_TRUE(domains_->SetDomainCache(ctx_, id, true, 600));
  ASSERT_TRUE(security_->SetAccountWAFEnabled(ctx_, dom.AccountID, false));
  ASSERT_TRUE(accounts_->SetAccountSuspended(ctx_, dom.AccountID, true));
  auto issuer = NewPanelIssuer(CannedFactory());
  ASSERT_TRUE(issuer->Issue(ctx_, id, "shop.example"));

  auto sent = agent_.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(sent->Suspended);  // the site stays down
  EXPECT_TRUE(sent->CacheEnabled);
  EXPECT_EQ(sent->CacheTTL, 600);
  // The store keeps the firewall as an enabled flag and the request carries the opposite: false
  // stored above has to arrive as true here.
  EXPECT_TRUE(sent->WAFDisabled);
  EXPECT_TRUE(sent->HasSSL);
  EXPECT_EQ(sent->SSLCertPath, cert_dir_.Join("shop.example/fullchain.pem"));
}

TEST_F(PanelIssuerTest, OneAccountPerNormalisedEmailAndTheFallback) {
  const int64_t a = Domain("alice", "  Alice@Example.TEST ", "a.example");
  const int64_t b = Domain("alice2", "ALICE@example.test", "b.example");
  const int64_t c = Domain("carol", "", "c.example");
  auto issuer = NewPanelIssuer(CannedFactory(), "  ops@host.test ");
  ASSERT_TRUE(issuer->Issue(ctx_, a, "a.example"));
  ASSERT_TRUE(issuer->Issue(ctx_, b, "b.example"));
  ASSERT_TRUE(issuer->Issue(ctx_, c, "c.example"));
  // Comparing the whole map also rules out a call with an address that was not normalised, which
  // would show up as an extra key.
  EXPECT_EQ(factory_calls_, (std::map<std::string, int>{{"alice@example.test", 1}, {"ops@host.test", 1}}));
  EXPECT_EQ(canned_->Orders, 3);
}

TEST_F(PanelIssuerTest, AFailedFactoryIsNotCached) {
  const int64_t id = Domain("alice", "alice@example.test", "a.example");
  // Declared before the issuer because the factory holds it by reference, so it outlives the
  // factory.
  int calls = 0;
  auto issuer = NewPanelIssuer([&](const std::string&) -> base::Result<std::shared_ptr<Issuer>> {
    if (++calls == 1) return base::Errorf("disk full");
    return std::shared_ptr<Issuer>(canned_);
  });
  auto first = issuer->Issue(ctx_, id, "a.example");
  ASSERT_FALSE(first);
  // The caller's error names the step and the address, while the row keeps only the bare cause,
  // "disk full".
  EXPECT_EQ(first.error().Message(), "ssl: build issuer for alice@example.test: disk full");
  EXPECT_EQ(Row(id).LastIssueErr, "disk full");
  ASSERT_TRUE(issuer->Issue(ctx_, id, "a.example"));
  // The second Issue asked the factory again. Had the failure been remembered for this address,
  // the count would have stayed at 1 and the retry would have failed.
  EXPECT_EQ(calls, 2);
}

TEST_F(PanelIssuerTest, FailuresMarkTheRowFailed) {
  // WantErr has to be the start of the returned error and WantRow may stand anywhere in the row's
  // text. The cases fail at successive stages: before an issuer is chosen, at the order, and at
  // the deploy.
  const struct {
    const char* Name;
    std::string Email;
    std::string Fallback;
    std::function<void()> Stage;
    std::string WantErr;
    std::string WantRow;
  } cases[] = {
      {"no email anywhere", "", "", nullptr, "ssl: " + std::string(kNoEmailText), std::string(kNoEmailText)},
      {"order refused", "a@example.test", "", [this] { canned_->Fail = "rate limited"; }, "ssl: acme issue ",
       "rate limited"},
      {"agent refused", "a@example.test", "",
       [this] { agent_.Fail("CreateDomainConfig", "handler_error", "nginx -t failed"); },
       "ssl: deploy cert: ", "nginx -t failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The canned issuer and the agent are shared by the cases, so both are reset first. Without
    // this, "rate limited" from the second case would stop the third before it reached the agent.
    canned_->Fail.clear();
    agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
    if (c.Stage) c.Stage();
    // Each case gets its own account and domain, u1 with d1.example and so on, so a failed row
    // left by an earlier case cannot satisfy a later one.
    const std::string name = "d" + std::to_string(++n) + ".example";
    const int64_t id = Domain("u" + std::to_string(n), c.Email, name);
    auto issuer = NewPanelIssuer(CannedFactory(), c.Fallback);
    auto got = issuer->Issue(ctx_, id, name);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(got.error().Message().rfind(c.WantErr, 0), 0U) << got.error().Message();
    const auto row = Row(id);
    EXPECT_EQ(row.Status, types::kSSLStatusFailed);
    EXPECT_NE(row.LastIssueErr.find(c.WantRow), std::string::npos) << row.LastIssueErr;
  }
}

// A certificate that cannot be parsed does not fail the order. The row gets the issuer "ACME" and
// a validity of 90 days, 2160 hours, counted from the service's clock.
TEST_F(PanelIssuerTest, AnUnreadableLeafIsRecordedForNinetyDaysFromNow) {
  const int64_t id = Domain("alice", "alice@example.test", "shop.example");
  canned_ = std::make_shared<CannedIssuer>(IssuedCert{.CertPEM = "not a certificate", .KeyPEM = "k"});
  auto issuer = NewPanelIssuer(CannedFactory());
  ASSERT_TRUE(issuer->Issue(ctx_, id, "shop.example"));
  const auto row = Row(id);
  EXPECT_EQ(row.Issuer, "ACME");
  EXPECT_EQ(row.NotBefore, clock_.Now());
  EXPECT_EQ(row.NotAfter, clock_.Now().Add(hours(24 * 90)));
}

// The name becomes a directory under the certificate directory, so names that would climb out of
// it or nest inside it must be refused, even though the id belongs to a real domain.
TEST_F(PanelIssuerTest, ANameThatIsNoDirectoryIsRefused) {
  const int64_t id = Domain("alice", "alice@example.test", "shop.example");
  auto issuer = NewPanelIssuer(CannedFactory());
  for (const char* name : {"../etc", "a/b", ".."}) {
    EXPECT_FALSE(issuer->Issue(ctx_, id, name)) << name;
  }
  // The refusal has to come before the CA is asked, yet it must still be recorded on the row.
  EXPECT_EQ(canned_->Orders, 0);
  EXPECT_EQ(Row(id).Status, types::kSSLStatusFailed);
}

// --- Against pebble ---------------------------------------------------------------------

class PanelIssuerPebbleTest : public PanelIssuerTest {
 protected:
  // Pebble is started once for the whole suite, which is why ca_ is static; the store, agent and
  // directories are still new for each test.
  static void SetUpTestSuite() { ca_.Start(); }
  static void TearDownTestSuite() { ca_.Stop(); }
  void SetUp() override {
    // The order separates two situations: a start error fails the test, whereas no server and no
    // error means pebble is absent and the test is skipped. Both return before the base SetUp
    // runs.
    ASSERT_TRUE(ca_.StartError.empty()) << "pebble did not start: " << ca_.StartError;
    if (!ca_.Server) GTEST_SKIP() << acmetest::kPebbleBin << " is not installed";
    PanelIssuerTest::SetUp();
  }

  static inline acmetest::PebbleOverWebRoot ca_;
  testutil::TempDir accounts_dir_;
};

TEST_F(PanelIssuerPebbleTest, AFullOrderEndsIssuedAndServed) {
  // pebble reaches the challenge at the domain's name on the web root server's port.
  const int64_t id = Domain("alice", "Alice@Example.test", "localhost");
  // Uses the real ACME factory. The service's own polling starts at 50 ms and is capped at 500 ms,
  // which keeps the wait for a local CA short, and the CA bundle is taken from the running pebble.
  auto issuer =
      NewPanelIssuer(ACMEFactory({.DirectoryURL = ca_.Server->DirectoryURL(),
                                  .AccountPath = accounts_dir_.path(),
                                  .WebRoot = ca_.WebRoot->path(),
                                  .CABundle = ca_.Server->CABundle(),
                                  .Options = {.PollFirst = milliseconds(50), .PollMax = milliseconds(500)}}));

  // The steady clock is immune to wall-clock changes. The duration is printed and recorded but not
  // asserted, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  auto issued = issuer->Issue(ctx_, id, "localhost");
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(issued) << issued.error().Message() << "\n" << ca_.Server->Log();
  std::cout << "[ timing   ] one ACME order through the certificate service against pebble: " << took.count()
            << " ms\n";
  RecordProperty("panel_issue_ms", std::to_string(took.count()));

  // The account key lives under the directory of the normalised e-mail.
  EXPECT_EQ(FileMode(EmailAccountSubdir(accounts_dir_.path(), "alice@example.test") + "/account.key"), 0600U);
  const auto row = Row(id);
  EXPECT_EQ(row.Status, types::kSSLStatusIssued);
  EXPECT_FALSE(row.Issuer.empty());
  // "ACME" is what the service records for a leaf it cannot parse, so a different name shows that
  // the real leaf was read.
  EXPECT_NE(row.Issuer, "ACME");
  EXPECT_GT(row.NotAfter, base::Time::Now());
  // Reading through the paths in the row checks the record and the files together.
  auto fullchain = base::ReadFile(row.CertPath);
  auto key = base::ReadFile(row.KeyPath);
  ASSERT_TRUE(fullchain && key);
  // The first block of the full chain has to be the leaf; an intermediate in its place would fail
  // the key match below.
  auto leaf_block = acme::FirstPEMBlock(*fullchain);
  ASSERT_TRUE(leaf_block);
  EXPECT_TRUE(ValidatePrivateKeyMatch(*key, leaf_block->DER));
  EXPECT_TRUE(agent_.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig")->HasSSL);
}

}  // namespace
}  // namespace vestrion::ssl
