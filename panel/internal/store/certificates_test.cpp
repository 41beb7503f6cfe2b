/*
 * Checks the store's certificate calls against a test database: making a domain's certificate row,
 * recording issues, failures and uploads on it, picking rows for renewal, and holding one pending
 * signing request per domain. The fixture creates an account and a domain first, because a
 * certificate row must refer to an existing domain. Tests write through one call and read back
 * through another, with raw SQL to set a column directly or to see its stored text. The setters
 * need the row that EnsureSSLCertificate makes and report ErrNotFound without it.
 */
#include "panel/internal/store/certificates.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

class CertificatesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The account comes first because Domain() files the new name under account_.
    account_ = MakeAccount("alice", MakePackage()).ID;
    domain_ = Domain("a.test");
  }

  // Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
  // that has a result. On failure the id is 0 and the test goes on.
  int64_t Domain(const std::string& name) {
    auto id = Domains().CreateDomain(
        ctx_, {.AccountID = account_, .Name = name, .Type = types::kDomainTypePrimary});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // A failed read is recorded and gives a default record, so the caller's field checks fail
  // instead of reading a value that is not there.
  types::SSLCertificate Cert(int64_t domain) {
    auto c = Certificates().GetSSLCertificate(ctx_, domain);
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(types::SSLCertificate{});
  }

  int64_t account_ = 0;
  int64_t domain_ = 0;
};

const base::Time kStart = base::Time::FromUnix(1714558830);           // 2024-05-01T10:20:30Z
const base::Time kEnd = base::Time::FromUnix(1722334830, 500000000);  // 2024-07-30T10:20:30.5Z

TEST_F(CertificatesTest, EnsureKeepsAnExistingRow) {
  auto id = Certificates().EnsureSSLCertificate(ctx_, domain_);
  ASSERT_TRUE(id) << id.error().Message();
  types::SSLCertificate c = Cert(domain_);
  EXPECT_EQ(c.ID, *id);
  EXPECT_EQ(c.DomainID, domain_);
  // A fresh row has status none, renewal switched on and both times zero, which means no
  // certificate is known yet.
  EXPECT_EQ(c.Status, types::kSSLStatusNone);
  EXPECT_TRUE(c.AutoRenew);
  EXPECT_TRUE(c.NotBefore.IsZero());
  EXPECT_TRUE(c.NotAfter.IsZero());

  ASSERT_TRUE(Certificates().SetSSLIssued(
      ctx_, domain_,
      {.Issuer = "R3", .NotBefore = kStart, .NotAfter = kEnd, .CertPath = "/c.pem", .KeyPath = "/k.pem"}));
  // The whole record is kept as a snapshot, so the comparison after the second call would catch a
  // reset of any compared field, such as the issuer or the paths, and not just a changed id.
  const types::SSLCertificate issued = Cert(domain_);
  auto again = Certificates().EnsureSSLCertificate(ctx_, domain_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Cert(domain_), issued);

  // No domain has id 999, so the foreign key refuses the insert, and the read that follows shows
  // that no row was left behind.
  auto unknown = Certificates().EnsureSSLCertificate(ctx_, 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "store: ensure ssl cert: FOREIGN KEY constraint failed");
  EXPECT_EQ(Certificates().GetSSLCertificate(ctx_, 999).error(), ErrNotFound);
}

TEST_F(CertificatesTest, IssueFailAndUpload) {
  ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, domain_));
  ASSERT_TRUE(Certificates().SetSSLIssued(
      ctx_, domain_,
      {.Issuer = "R3", .NotBefore = kStart, .NotAfter = kEnd, .CertPath = "/c.pem", .KeyPath = "/k.pem"}));
  // Looks at the raw column: the half second of kEnd is stored as ".5", without trailing zeros.
  EXPECT_EQ(QueryText(DB(), "SELECT not_after FROM ssl_certificates"), "2024-07-30T10:20:30.5Z");

  // A failure changes the status and the two error fields but must keep the certificate already
  // held, here R3 with its times and paths, since that one may still be in use.
  auto failed_once = Certificates().SetSSLFailed(ctx_, domain_, "acme: rate limited", "acme_rate_limited");
  ASSERT_TRUE(failed_once) << failed_once.error().Message();
  types::SSLCertificate c = Cert(domain_);
  EXPECT_EQ(c.Status, types::kSSLStatusFailed);
  EXPECT_EQ(c.LastIssueErr, "acme: rate limited");
  EXPECT_EQ(c.LastIssueCode, "acme_rate_limited");
  EXPECT_EQ(c.Issuer, "R3");
  EXPECT_EQ(c.NotBefore, kStart);
  EXPECT_EQ(c.NotAfter, kEnd);
  EXPECT_EQ(c.CertPath, "/c.pem");
  EXPECT_EQ(c.KeyPath, "/k.pem");

  // NotBefore is left out on purpose. The new issue must overwrite the kStart of the first one
  // with the zero time, not keep it, and must clear both error fields.
  ASSERT_TRUE(Certificates().SetSSLIssued(
      ctx_, domain_, {.Issuer = "R4", .NotAfter = kEnd, .CertPath = "/c2.pem", .KeyPath = "/k2.pem"}));
  c = Cert(domain_);
  EXPECT_EQ(c.Status, types::kSSLStatusIssued);
  EXPECT_EQ(c.LastIssueErr, "");
  EXPECT_EQ(c.LastIssueCode, "");
  EXPECT_EQ(c.Issuer, "R4");
  EXPECT_TRUE(c.NotBefore.IsZero());  // the zero time is stored as unknown
  EXPECT_TRUE(c.AutoRenew);

  // Fails the row again, this time without a code, so that the upload below has an error to clear.
  ASSERT_TRUE(Certificates().SetSSLFailed(ctx_, domain_, "x"));
  ASSERT_TRUE(Certificates().SetSSLIssuedFromExternal(ctx_, domain_,
                                                      {.Issuer = "Corp CA",
                                                       .NotBefore = kStart,
                                                       .NotAfter = kEnd,
                                                       .CertPath = "/u.pem",
                                                       .KeyPath = "/u.key"}));
  c = Cert(domain_);
  EXPECT_EQ(c.Status, types::kSSLStatusIssued);
  EXPECT_EQ(c.Issuer, "Corp CA");
  EXPECT_EQ(c.NotBefore, kStart);
  EXPECT_EQ(c.NotAfter, kEnd);
  EXPECT_EQ(c.CertPath, "/u.pem");
  EXPECT_EQ(c.KeyPath, "/u.key");
  // An upload switches renewal off, unlike SetSSLIssued, which leaves the flag as it finds it.
  EXPECT_FALSE(c.AutoRenew);
  EXPECT_EQ(c.LastIssueErr, "");
  // A later issue keeps the upload's choice not to renew.
  ASSERT_TRUE(Certificates().SetSSLIssued(ctx_, domain_, {.Issuer = "R3"}));
  EXPECT_FALSE(Cert(domain_).AutoRenew);
}

TEST_F(CertificatesTest, StatusChecksAndMissingRows) {
  ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, domain_));
  ASSERT_TRUE(Certificates().SetSSLStatus(ctx_, domain_, types::kSSLStatusPending));
  // SSLStatus can be built from any text, so the store has to check the value itself. The status
  // read afterwards is still pending, which shows that the refused call wrote nothing.
  auto bad = Certificates().SetSSLStatus(ctx_, domain_, types::SSLStatus("revoked"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: invalid ssl status \"revoked\"");
  EXPECT_EQ(Cert(domain_).Status, types::kSSLStatusPending);

  const int64_t bare = Domain("b.test");  // no certificate row
  // All four setters run while this list is built, against a domain that has no certificate row.
  // The name in each pair tells which one failed.
  const std::vector<std::pair<std::string, base::Result<void>>> missing = {
      {"status", Certificates().SetSSLStatus(ctx_, bare, types::kSSLStatusPending)},
      {"issued", Certificates().SetSSLIssued(ctx_, bare, {})},
      {"failed", Certificates().SetSSLFailed(ctx_, bare, "x")},
      {"external", Certificates().SetSSLIssuedFromExternal(ctx_, bare, {})},
  };
  for (const auto& [name, r] : missing) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ErrNotFound) << name;
  }
  // Only the row of a.test exists, so none of the setters created one for b.test.
  EXPECT_EQ(Count("ssl_certificates"), 1);
}

TEST_F(CertificatesTest, RenewalSelection) {
  // The cutoff is 2024-07-03T09:46:40Z, and the cases end one day before or after it.
  const base::Time cutoff = base::Time::FromUnix(1720000000);
  const base::Time before = cutoff.Add(-std::chrono::hours(24));
  const base::Time after = cutoff.Add(std::chrono::hours(24));
  // Only the first case is due. Each of the others differs from it in one respect: a later end,
  // renewal switched off, another status, or an end that is not known.
  const struct {
    std::string Name;
    types::SSLStatus Status;
    base::Time NotAfter;
    bool AutoRenew;
    bool Due;
  } cases[] = {
      {"due.test", types::kSSLStatusIssued, before, true, true},
      {"later.test", types::kSSLStatusIssued, after, true, false},
      {"manual.test", types::kSSLStatusIssued, before, false, false},
      {"failed.test", types::kSSLStatusFailed, before, true, false},
      {"expired.test", types::kSSLStatusExpired, before, true, false},
      {"unknown-end.test", types::kSSLStatusIssued, base::Time(), true, false},
  };
  std::vector<int64_t> want;
  for (const auto& c : cases) {
    const int64_t d = Domain(c.Name);
    ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, d));
    ASSERT_TRUE(Certificates().SetSSLIssued(ctx_, d, {.Issuer = "R3", .NotAfter = c.NotAfter}));
    // Must follow SetSSLIssued, which sets the status to issued and would undo the status of the
    // case.
    ASSERT_TRUE(Certificates().SetSSLStatus(ctx_, d, c.Status));
    if (!c.AutoRenew)
      Exec(DB(), "UPDATE ssl_certificates SET auto_renew = 0 WHERE domain_id = " + std::to_string(d));
    if (c.Due) want.push_back(d);
  }
  auto due = Certificates().ListSSLDueForRenewal(ctx_, cutoff);
  ASSERT_TRUE(due) << due.error().Message();
  std::vector<int64_t> got;
  for (const auto& c : *due) got.push_back(c.DomainID);
  // Sorted so that the check does not depend on the order in which the rows are listed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // A zero cutoff selects nothing, not even the row whose end is unknown. The fallback holds one
  // element, so a failed query fails this check instead of passing as an empty list.
  EXPECT_TRUE(Certificates()
                  .ListSSLDueForRenewal(ctx_, base::Time())
                  .value_or(std::vector<types::SSLCertificate>{{}})
                  .empty());
}

TEST_F(CertificatesTest, PendingRequestIsReplacedInPlace) {
  EXPECT_FALSE(Certificates().GetSSLPendingCSR(ctx_, domain_));
  ASSERT_TRUE(Certificates().DeleteSSLPendingCSR(ctx_, domain_));  // none: no error

  const SSLPendingCSR first{.DomainID = domain_,
                            .KeyPEM = "key1",
                            .CSRPEM = "csr1",
                            .KeyType = "rsa2048",
                            .SubjectCN = "a.test",
                            .SubjectSANs = "a.test,www.a.test",
                            .SubjectOrg = "Org",
                            .SubjectOU = "OU",
                            .SubjectCountry = "NL",
                            .SubjectState = "NH",
                            .SubjectCity = "Ams"};
  ASSERT_TRUE(Certificates().UpsertSSLPendingCSR(ctx_, first));
  auto got = Certificates().GetSSLPendingCSR(ctx_, domain_);
  ASSERT_TRUE(got) << got.error().Message();
  const int64_t id = got->ID;
  // The store assigns ID and CreatedAt, so these two are taken from the row read back and all
  // other fields must match what was written.
  SSLPendingCSR want = first;
  want.ID = id;
  want.CreatedAt = got->CreatedAt;
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->CreatedAt.IsZero());

  // Moves the creation time into the past, so that a new stamp by the second upsert can be told
  // from the old one.
  Exec(DB(), "UPDATE ssl_pending_csrs SET created_at = '2000-01-01T00:00:00Z'");
  // The ID of 77 must be ignored: the row keeps the id it got at first. Fields not named here are
  // empty and must clear the old ones, such as the city and the key in clear.
  const SSLPendingCSR second{.ID = 77,
                             .DomainID = domain_,
                             .KeyPEMEnc = "c2VhbGVk",  // a sealed key replaces one in clear
                             .CSRPEM = "csr2",
                             .KeyType = "ecdsa-p256",
                             .SubjectCN = "www.a.test"};
  ASSERT_TRUE(Certificates().UpsertSSLPendingCSR(ctx_, second));
  got = Certificates().GetSSLPendingCSR(ctx_, domain_);
  ASSERT_TRUE(got);
  want = second;
  want.ID = id;
  want.CreatedAt = got->CreatedAt;
  EXPECT_EQ(*got, want);
  // 946684800 is 2000-01-01T00:00:00Z, the time set above, so a later value proves that the upsert
  // stamped the row again.
  EXPECT_GT(got->CreatedAt, base::Time::FromUnix(946684800));
  EXPECT_EQ(Count("ssl_pending_csrs"), 1);

  ASSERT_TRUE(Certificates().DeleteSSLPendingCSR(ctx_, domain_));
  EXPECT_EQ(Certificates().GetSSLPendingCSR(ctx_, domain_).error(), ErrNotFound);
  // A request for a domain that does not exist is refused.
  EXPECT_FALSE(Certificates().UpsertSSLPendingCSR(ctx_, {.DomainID = 999, .SubjectCN = "x"}));
}

}  // namespace
}  // namespace vestrion::store
