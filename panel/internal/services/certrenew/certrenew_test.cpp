/*
 * Tests the sweep against a real store, with a manual clock, a waker that counts and a log kept in
 * memory. Cert puts a certificate in a chosen state, NewManager builds a manager over the
 * fixture's parts, and Renewals reads back the payloads that were queued. Most cases call Pass
 * directly; the last two start Run on a thread, poll for a visible effect, then cancel the context
 * and join before looking at the result.
 */
#include "panel/internal/services/certrenew/certrenew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::certrenew {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kDay = hours(24);

// The count is atomic because Run calls Wake on its own thread while the test polls the value.
class CountingWaker final : public jobs::Waker {
 public:
  void Wake() override { ++Wakes; }
  std::atomic<int> Wakes{0};
};

class RenewTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    account_ = MakeAccount("alice", MakePackage()).ID;
    certs_ = std::make_unique<store::CertificateRepo>(DB());
    doms_ = std::make_unique<store::DomainRepo>(DB());
    job_repo_ = std::make_unique<store::JobRepo>(DB());
    work_ = std::make_unique<store::UnitOfWork>(DB());
  }

  // Cert stores a domain with a certificate in the given state.
  int64_t Cert(const std::string& name, base::Time not_after, bool auto_renew = true,
               const types::SSLStatus& status = types::kSSLStatusIssued) {
    auto id = Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = account_,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/alice/" + name,
                                                            .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(Certificates().EnsureSSLCertificate(ctx_, *id));
    EXPECT_TRUE(Certificates().SetSSLIssued(
        ctx_, *id, {.Issuer = "Test CA", .NotBefore = now_.Add(-kDay), .NotAfter = not_after}));
    // The switch is turned off in the table directly, after the certificate has been issued, so
    // the end date is the same as for a renewing one.
    if (!auto_renew)
      store::testing::Exec(
          DB(), "UPDATE ssl_certificates SET auto_renew = 0 WHERE domain_id = " + std::to_string(*id));
    // Every certificate is issued first so that its end date is stored, and only then moved to the
    // other status. A failed or pending one is thus left out for its status and not for lack of a
    // date.
    if (status != types::kSSLStatusIssued) {
      EXPECT_TRUE(Certificates().SetSSLStatus(ctx_, *id, status));
    }
    return *id;
  }

  Manager NewManager() {
    // The manager holds a mutex and so cannot be moved; returning the temporary directly builds it
    // in the caller's variable. It refers to the fixture's members and must not outlive them.
    return Manager({.Certificates = *certs_,
                    .Domains = *doms_,
                    .Jobs = *job_repo_,
                    .Work = *work_,
                    .Waker = waker_,
                    .Log = base::Logger(log_),
                    .Clock = &clock_},
                   {});
  }

  // Renewals lists the queued renewal payloads, oldest first.
  std::vector<jobs::SSLJobPayload> Renewals() {
    std::vector<jobs::SSLJobPayload> out;
    const std::vector<std::string> kinds{std::string(jobs::kKindSSLRenew)};
    auto listed = job_repo_->ListJobs(ctx_, kinds, std::nullopt, 1000);
    EXPECT_TRUE(listed) << listed.error().Message();
    for (const store::Job& j : listed.value_or(std::vector<store::Job>{})) {
      EXPECT_EQ(j.AccountID, account_);
      auto payload = base::json::Unmarshal<jobs::SSLJobPayload>(j.Payload);
      EXPECT_TRUE(payload) << j.Payload;
      // The listing gives the newest job first, so inserting at the front turns the order round.
      if (payload) out.insert(out.begin(), *payload);
    }
    return out;
  }

  // Must stay above clock_, which is initialised from it.
  const base::Time now_ = base::Time::FromUnix(1'800'000'000);
  testutil::ManualClock clock_{now_};
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  CountingWaker waker_;
  int64_t account_ = 0;
  std::unique_ptr<store::CertificateRepo> certs_;
  std::unique_ptr<store::DomainRepo> doms_;
  std::unique_ptr<store::JobRepo> job_repo_;
  std::unique_ptr<store::UnitOfWork> work_;
};

// Nine failures would be index 8 in a table that ends at index 4, so the last case checks the
// clamp.
TEST(BackoffTest, StepsThenCaps) {
  const struct {
    int Failures;
    base::Duration Want;
  } cases[] = {{1, seconds(30)},  {2, seconds(60)},  {3, seconds(120)},
               {4, seconds(300)}, {5, seconds(600)}, {9, seconds(600)}};
  for (const auto& c : cases) EXPECT_EQ(Backoff(c.Failures), c.Want) << c.Failures;
}

// The cutoff is 30 days after now_. The manual, failed and pending certificates end in one day,
// well inside it, so only their switch or status can keep them out; the expired one shows that a
// past end still counts as due.
TEST_F(RenewTest, QueuesOnlyIssuedAutoRenewedCertificatesEndingWithinThirtyDays) {
  const struct {
    const char* Name;
    base::Time NotAfter;
    bool AutoRenew;
    types::SSLStatus Status;
    bool Queued;
  } cases[] = {
      {"in29days.test", now_.Add(29 * kDay), true, types::kSSLStatusIssued, true},
      {"expired.test", now_.Add(-kDay), true, types::kSSLStatusIssued, true},
      {"in31days.test", now_.Add(31 * kDay), true, types::kSSLStatusIssued, false},
      {"noend.test", base::Time(), true, types::kSSLStatusIssued, false},
      {"manual.test", now_.Add(kDay), false, types::kSSLStatusIssued, false},
      {"failed.test", now_.Add(kDay), true, types::kSSLStatusFailed, false},
      {"pending.test", now_.Add(kDay), true, types::kSSLStatusPending, false},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.Name] = Cert(c.Name, c.NotAfter, c.AutoRenew, c.Status);

  Manager m = NewManager();
  auto pass = m.Pass(ctx_);
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_EQ(pass->Due, 2);
  EXPECT_EQ(pass->Enqueued, 2);
  // Two jobs were queued, yet the worker is woken once for the pass.
  EXPECT_EQ(waker_.Wakes, 1);

  std::set<std::string> queued;
  for (const auto& p : Renewals()) {
    queued.insert(p.DomainName);
    EXPECT_EQ(p.DomainID, ids[p.DomainName]);
  }
  for (const auto& c : cases) EXPECT_EQ(queued.count(c.Name) == 1, c.Queued) << c.Name;
}

TEST_F(RenewTest, TheClockDecidesWhatIsDue) {
  Cert("later.test", now_.Add(40 * kDay));
  Manager m = NewManager();
  EXPECT_EQ(m.Pass(ctx_)->Enqueued, 0);
  // The cutoff moves from day 30 to day 41, past the certificate's end at day 40.
  clock_.Advance(11 * kDay);  // 29 days left
  EXPECT_EQ(m.Pass(ctx_)->Enqueued, 1);
}

TEST_F(RenewTest, APendingRenewalIsNotQueuedTwiceAndAQuietPassLogsNothing) {
  Cert("soon.test", now_.Add(kDay));
  Manager m = NewManager();
  ASSERT_EQ(m.Pass(ctx_)->Enqueued, 1);
  // Taken after the first pass, which does log, as the baseline for the quiet one.
  const size_t lines = log_->Lines().size();

  auto again = m.Pass(ctx_);
  ASSERT_TRUE(again);
  // Queuing a job does not change the certificate, so it is still due; the active job is what
  // stops a second one, and with nothing queued there is neither a wake nor a log line.
  EXPECT_EQ(again->Due, 1);
  EXPECT_EQ(again->Enqueued, 0);
  EXPECT_EQ(Renewals().size(), 1U);
  EXPECT_EQ(waker_.Wakes, 1);
  EXPECT_EQ(log_->Lines().size(), lines);

  // Once the renewal has finished, the next pass may queue another.
  const auto job = job_repo_->ListJobs(ctx_, {}, std::nullopt, 10).value().front();
  // No worker runs here, so the certificate keeps its old end date and is due again as soon as the
  // job is no longer active.
  ASSERT_TRUE(job_repo_->CompleteJob(ctx_, job.ID, "{}"));
  EXPECT_EQ(m.Pass(ctx_)->Enqueued, 1);
}

TEST_F(RenewTest, AFailedListFailsThePassAndRunRecordsIt) {
  Manager m = NewManager();
  // Without its table the due list cannot be read, which is the failure that ends a pass with this
  // wrapped error.
  store::testing::Exec(DB(), "DROP TABLE ssl_certificates");
  auto pass = m.Pass(ctx_);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().Message().find("list ssl due for renewal: "), std::string::npos);

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { m.Run(ctx); });
  while (!m.LastError()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first back-off lasts 30 s, so a prompt join depends on the cancelled context cutting the
  // wait short.
  cancel();
  run.join();  // returns while waiting out the back-off
  EXPECT_NE(m.LastError().Message().find("list ssl due for renewal"), std::string::npos);
}

TEST_F(RenewTest, RunPassesAtOnceAndStopsWithItsContext) {
  Cert("soon.test", now_.Add(kDay));
  Manager m = NewManager();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { m.Run(ctx); });
  while (waker_.Wakes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Wake follows the job's transaction, so by now the renewal is stored. The next pass would be 6
  // hours away, which is why exactly one renewal is expected.
  cancel();
  run.join();
  EXPECT_EQ(Renewals().size(), 1U);
  EXPECT_FALSE(m.LastError());
}

}  // namespace
}  // namespace vestrion::certrenew
