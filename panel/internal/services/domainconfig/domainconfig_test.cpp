/*
 * Checks the request builder against a real test store: the fixture stores one active account with
 * one domain, a test then changes settings through the repositories, and Build reads them back
 * into a request. Most expectations compare the whole request, so a member filled by mistake fails
 * as surely as a missing one. The domain and the account are passed in as records read earlier,
 * while the package, extensions, WAF switch and certificate are looked up during the build. A test
 * therefore has to read a record again when its change lies in the domain or the account itself.
 */
#include "panel/internal/services/domainconfig/domainconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::domainconfig {
namespace {

// One account with one domain; each test sets what the store holds about them.
class BuildTest : public store::testing::StoreTest {
 protected:
  // The steps build on one another: the account is created on the package's id and the domain on
  // the account's id. The account is read back only after its state is set, so acc_ holds the
  // active state.
  void SetUp() override {
    StoreTest::SetUp();
    types::Limits limits;
    limits.FPMWarmWorkers = 4;
    package_id_ = Packages().CreatePackage(ctx_, "warm", std::nullopt, limits).value();
    const store::CreatedAccount created = MakeAccount("alice", package_id_);
    ASSERT_TRUE(Accounts().SetAccountState(ctx_, created.ID, types::kAccountStateActive));
    acc_ = Accounts().GetAccount(ctx_, created.ID).value();
    const int64_t id = Domains()
                           .CreateDomain(ctx_, store::NewDomain{.AccountID = acc_.ID,
                                                                .Name = "alice.test",
                                                                .Type = types::kDomainTypePrimary,
                                                                .DocRoot = "/home/alice/public_html",
                                                                .PHPVersion = "8.2"})
                           .value();
    // This is a copy of the row as it stands now. Later writes to the store do not show in dom_.
    dom_ = Domains().GetDomain(ctx_, id).value();
  }

  // Sources holds non-const references, so the repositories need named objects that live through
  // the call; a temporary could not bind to them.
  rpc::CreateDomainConfigReq Build(const types::Domain& dom, const types::Account& acc) {
    auto packages_repo = Packages();
    auto settings_repo = AccountSettings();
    auto security_repo = Security();
    auto certificates_repo = Certificates();
    return BuildDomainConfigReq(ctx_, dom, acc,
                                Sources{.Packages = packages_repo,
                                        .AccountSettings = settings_repo,
                                        .Security = security_repo,
                                        .Certificates = certificates_repo});
  }

  // The row has to exist before it can be marked issued, hence the two steps. Only paths are
  // recorded and no file is written, so a test may pass an empty path to stand for a missing file.
  void IssueCertificate(const std::string& cert, const std::string& key) {
    ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, dom_.ID));
    ASSERT_TRUE(Certificates().SetSSLIssued(
        ctx_, dom_.ID, store::IssuedCertificate{.Issuer = "test", .CertPath = cert, .KeyPath = key}));
  }

  // Kept so that a test can derive the id of a package that does not exist.
  int64_t package_id_ = 0;
  types::Account acc_;
  types::Domain dom_;
};

TEST_F(BuildTest, CarriesEverySettingOfTheDomainAndItsAccount) {
  ASSERT_TRUE(Domains().SetDomainCache(ctx_, dom_.ID, true, 300));
  ASSERT_TRUE(Security().SetAccountWAFEnabled(ctx_, acc_.ID, false));
  ASSERT_TRUE(
      AccountSettings().SetAccountPHPExtensions(ctx_, acc_.ID, std::vector<std::string>{"intl", "redis"}));
  IssueCertificate("/ssl/alice.test/fullchain.pem", "/ssl/alice.test/privkey.pem");
  // The cache setting is part of the domain's own row, so dom_ from SetUp would still carry the
  // old values. The other three changes are looked up by id, and acc_ can stay as it is.
  const types::Domain stored = Domains().GetDomain(ctx_, dom_.ID).value();

  EXPECT_EQ(Build(stored, acc_), (rpc::CreateDomainConfigReq{.Domain = "alice.test",
                                                             .UID = acc_.UID,
                                                             .Username = "alice",
                                                             .DocumentRoot = "/home/alice/public_html",
                                                             .PHPVersion = "8.2",
                                                             .HasSSL = true,
                                                             .SSLCertPath = "/ssl/alice.test/fullchain.pem",
                                                             .SSLKeyPath = "/ssl/alice.test/privkey.pem",
                                                             .Extensions = {"intl", "redis"},
                                                             .WAFDisabled = true,
                                                             .CacheEnabled = true,
                                                             .CacheTTL = 300,
                                                             .FPMWarmWorkers = 4}));
}

TEST_F(BuildTest, ASuspendedAccountsRequestStaysSuspended) {
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, acc_.ID, true));
  const types::Account suspended = Accounts().GetAccount(ctx_, acc_.ID).value();
  const rpc::CreateDomainConfigReq req = Build(dom_, suspended);
  EXPECT_TRUE(req.Suspended);
  EXPECT_NE(base::json::Marshal(req).value().find(R"("suspended":true)"), std::string::npos);

  // acc_ was read before the suspension and still says the account is live, although the store no
  // longer does. The request follows the record it is given.
  const rpc::CreateDomainConfigReq live = Build(dom_, acc_);
  EXPECT_FALSE(live.Suspended);
  // An agent that predates the flag reads the same request as before.
  EXPECT_EQ(base::json::Marshal(live).value().find("suspended"), std::string::npos);
}

// The cases share one store and run in order, so what one writes is still there for the next. The
// WAF case stands last because its switch stays off for the real account id.
TEST_F(BuildTest, LeavesOutWhatCannotBeRead) {
  struct Case {
    std::string Name;
    std::function<void(types::Account&)> Arrange;
    rpc::CreateDomainConfigReq Want;
  };
  // The 4 warm workers come from the package made in SetUp; members not named here keep their
  // defaults.
  const rpc::CreateDomainConfigReq base{.Domain = "alice.test",
                                        .UID = acc_.UID,
                                        .Username = "alice",
                                        .DocumentRoot = "/home/alice/public_html",
                                        .PHPVersion = "8.2",
                                        .FPMWarmWorkers = 4};
  const auto with = [&](auto change) {
    rpc::CreateDomainConfigReq req = base;
    change(req);
    return req;
  };
  const std::vector<Case> cases = {
      {"nothing set: WAF on, no TLS", [](types::Account&) {}, base},
      {"a certificate row without files serves no TLS",
       [&](types::Account&) { ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, dom_.ID)); }, base},
      {"a key without a certificate serves no TLS",
       [&](types::Account&) { IssueCertificate("", "/ssl/alice.test/privkey.pem"); }, base},
      {"a package that is gone gives no warm workers",
       [&](types::Account& acc) { acc.PackageID = package_id_ + 100; },
       with([](rpc::CreateDomainConfigReq& r) { r.FPMWarmWorkers = 0; })},
      {"an account the store lacks keeps the WAF on",
       [&](types::Account& acc) {
         // The switch is turned off for the real account, then the copy's id is moved away: with
         // id 1 the look-up asks for 101 and finds nothing. A build that still found the stored
         // switch would set WAFDisabled and fail.
         ASSERT_TRUE(Security().SetAccountWAFEnabled(ctx_, acc_.ID, false));
         acc.ID += 100;
       },
       base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy for the case keeps a changed ID or PackageID from reaching the next one.
    types::Account acc = acc_;
    c.Arrange(acc);
    EXPECT_EQ(Build(dom_, acc), c.Want);
  }
}

}  // namespace
}  // namespace vestrion::domainconfig
