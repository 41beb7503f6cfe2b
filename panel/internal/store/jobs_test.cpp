#include "panel/internal/store/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using std::chrono_literals::operator""s;
using testing::QueryText;

const base::Time kNow = base::Time::FromUnix(1714558830);  // 2024-05-01T10:20:30Z
const base::Time kLease = kNow.Add(300s);

class JobStoreTest : public testing::StoreTest {
 protected:
  int64_t Enqueue(std::string_view lane, std::string_view key, int64_t max_attempts = 1,
                  std::string_view kind = "restic.backup", std::string_view payload = "{}") {
    auto id = Create({.Kind = std::string(kind),
                      .Payload = std::string(payload),
                      .Lane = std::string(lane),
                      .ResourceKey = std::string(key),
                      .MaxAttempts = max_attempts});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  int64_t Ordered(std::string_view key, std::string_view kind = "dns.record_upsert") {
    auto id = Create({.Kind = std::string(kind), .Payload = "{}", .OrderKey = std::string(key)});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  base::Result<int64_t> Create(const NewJob& job) { return testing::QueueJob(DB(), job); }
  base::Result<int64_t> Create(std::string_view kind, std::string_view payload,
                               std::optional<int64_t> account) {
    return Create({.Kind = std::string(kind), .Payload = std::string(payload), .AccountID = account});
  }

  // Claim returns the claimed id, or 0 when nothing could be claimed.
  int64_t Claim(std::string_view lane, int64_t cap = 0, std::string_view worker = "w1",
                base::Time now = kNow) {
    auto job = Jobs().ClaimNextJobInLane(ctx_, lane, worker, cap, now.Add(300s), now);
    if (!job) {
      EXPECT_TRUE(job.error().Is(ErrNotFound)) << job.error().Message();
      return 0;
    }
    return job->ID;
  }

  Job Get(int64_t id) {
    auto job = Jobs().GetJob(ctx_, id);
    EXPECT_TRUE(job) << job.error().Message();
    return job.value_or(Job{});
  }
};

TEST_F(JobStoreTest, CreateAndEnqueueFillDefaults) {
  const int64_t acc = MakeAccount("alice", MakePackage()).ID;
  auto created = Create("account.create", R"({"username":"alice"})", acc);
  ASSERT_TRUE(created);
  const Job job = Get(*created);
  EXPECT_EQ(job.Kind, "account.create");
  EXPECT_EQ(job.State, kJobStatePending);
  EXPECT_EQ(job.Payload, R"({"username":"alice"})");
  EXPECT_EQ(job.AccountID, acc);
  EXPECT_EQ(job.Lane, "default");
  EXPECT_EQ(job.ResourceKey, "");
  EXPECT_EQ(job.MaxAttempts, 1);
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_TRUE(job.NotBefore.IsZero());
  EXPECT_TRUE(job.LeaseUntil.IsZero());
  EXPECT_FALSE(job.CreatedAt.IsZero());
  EXPECT_EQ(job.CreatedAt, job.UpdatedAt);

  const Job enqueued = Get(Enqueue("", "dest:1", 0));
  EXPECT_EQ(enqueued.Lane, "default");
  EXPECT_EQ(enqueued.ResourceKey, "dest:1");
  EXPECT_EQ(enqueued.MaxAttempts, 1);
  EXPECT_EQ(enqueued.AccountID, std::nullopt);
  EXPECT_EQ(Get(Enqueue("backup", "", 3)).MaxAttempts, 3);
}

TEST_F(JobStoreTest, ClaimTakesTheLanesOldestDueJob) {
  EXPECT_EQ(Claim("default"), 0);  // empty lane
  const int64_t first = Enqueue("backup", "dest:1");
  const int64_t second = Enqueue("backup", "dest:2");
  Enqueue("default", "");
  auto job = Jobs().ClaimNextJobInLane(ctx_, "backup", "w1", 0, kLease, kNow);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->ID, first);
  EXPECT_EQ(job->State, kJobStateRunning);
  EXPECT_EQ(job->Attempts, 1);
  EXPECT_EQ(job->WorkerID, "w1");
  EXPECT_EQ(job->LeaseUntil, kLease);
  EXPECT_EQ(*job, Get(first));  // the returned row is the stored one
  EXPECT_EQ(Claim("backup"), second);
  EXPECT_EQ(Claim("backup"), 0);
}

TEST_F(JobStoreTest, NotBeforeDelaysTheClaim) {
  const int64_t id = Enqueue("default", "", 2);
  ASSERT_EQ(Claim("default"), id);
  auto requeued = Jobs().RequeueOrFail(ctx_, id, "boom", kNow.Add(60s));
  ASSERT_TRUE(requeued);
  EXPECT_EQ(Claim("default", 0, "w1", kNow.Add(59s)), 0);
  EXPECT_EQ(Claim("default", 0, "w1", kNow.Add(60s)), id);
}

TEST_F(JobStoreTest, CapLimitsRunningJobsPerResourceKeyWithinTheLane) {
  const int64_t a1 = Enqueue("backup", "dest:1");
  const int64_t a2 = Enqueue("backup", "dest:1");
  const int64_t b1 = Enqueue("backup", "dest:2");
  const int64_t e1 = Enqueue("backup", "");
  const int64_t e2 = Enqueue("backup", "");
  EXPECT_EQ(Claim("backup", 1), a1);
  EXPECT_EQ(Claim("backup", 1), b1);  // a2 waits behind a1's key
  EXPECT_EQ(Claim("backup", 1), e1);  // the empty key is a group of its own
  EXPECT_EQ(Claim("backup", 1), 0);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, a1, "{}"));
  EXPECT_EQ(Claim("backup", 1), a2);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, e1, "{}"));
  EXPECT_EQ(Claim("backup", 2), e2);
}

TEST_F(JobStoreTest, CapCountsOnlyTheSameLane) {
  const int64_t other_lane = Enqueue("default", "dest:1");
  ASSERT_EQ(Claim("default"), other_lane);
  const int64_t backup = Enqueue("backup", "dest:1");
  EXPECT_EQ(Claim("backup", 1), backup);
}

TEST_F(JobStoreTest, CapZeroMeansNoLimit) {
  for (int i = 0; i < 3; ++i) Enqueue("backup", "dest:1");
  for (int i = 0; i < 3; ++i) EXPECT_NE(Claim("backup", 0), 0);
  EXPECT_EQ(Claim("backup", 0), 0);
}

// The account cap: an account at its cap has its further jobs passed over for the next
// account's, in the lane where it runs; jobs of no account are never held.
TEST_F(JobStoreTest, AccountCapLetsOtherAccountsPassAnAccountAtItsCap) {
  const int64_t pkg = MakePackage();
  const int64_t a = MakeAccount("alice", pkg).ID;
  const int64_t b = MakeAccount("bob", pkg).ID;
  const auto job = [&](std::optional<int64_t> account, std::string_view lane = "default") {
    auto id =
        Create({.Kind = "archive.restore", .Payload = "{}", .AccountID = account, .Lane = std::string(lane)});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  };
  const auto claim = [&](int64_t account_cap, std::string_view lane = "default") -> int64_t {
    auto got = Jobs().ClaimNextJobInLane(ctx_, lane, "w1", 0, kLease, kNow, account_cap);
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrNotFound)) << got.error().Message();
      return 0;
    }
    return got->ID;
  };
  const int64_t a1 = job(a);
  const int64_t a2 = job(a);
  const int64_t a3 = job(a);
  const int64_t b1 = job(b);
  const int64_t none1 = job(std::nullopt);
  const int64_t none2 = job(std::nullopt);
  const int64_t a_backup = job(a, "backup");

  struct Step {
    const char* what;
    int64_t cap;
    int64_t want;
  };
  const Step steps[] = {
      {"a's first job", 1, a1},
      {"a is at its cap: b's job passes a2", 1, b1},
      {"jobs of no account are not held", 1, none1},
      {"nor is the second", 1, none2},
      {"a and b at their caps, nothing else waits", 1, 0},
      {"a cap of 2 lets a run a second job", 2, a2},
      {"and no third", 2, 0},
      {"a cap of 0 holds nothing back", 0, a3},
  };
  for (const Step& s : steps) EXPECT_EQ(claim(s.cap), s.want) << s.what;
  // Another lane counts its own running jobs.
  EXPECT_EQ(claim(1, "backup"), a_backup);

  // The account's next job is claimable once its running one ends, and rides in the
  // completion's own claim.
  const int64_t a4 = job(a);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, a2, "{}"));
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, a3, "{}"));
  EXPECT_EQ(claim(1), 0);  // a1 still runs
  auto next = Jobs().CompleteAndClaimNext(ctx_, a1, "{}", {}, "default", "w1", 0, kLease, kNow, 1);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->ID, a4);
}

TEST_F(JobStoreTest, RequeueAfterAgentStopCountsTheStopAndNotTheClaim) {
  const int64_t id = Enqueue("default", "", 1);
  ASSERT_EQ(Claim("default", 0, "w1"), id);
  ASSERT_TRUE(Jobs().RequeueAfterAgentStop(ctx_, id, "the host agent stopped during the job", kNow.Add(2s)));
  Job job = Get(id);
  EXPECT_EQ(job.State, kJobStatePending);
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.AgentStops, 1);
  EXPECT_EQ(job.NotBefore, kNow.Add(2s));
  EXPECT_EQ(job.WorkerID, "");
  ASSERT_EQ(Claim("default", 0, "w2", kNow.Add(2s)), id);
  ASSERT_TRUE(Jobs().RequeueAfterAgentStop(ctx_, id, "again", kNow));
  EXPECT_EQ(Get(id).AgentStops, 2);
  auto pending = Jobs().RequeueAfterAgentStop(ctx_, id, "not running", kNow);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(ErrNotFound));
}

TEST_F(JobStoreTest, OrderKeyHoldsLaterJobsUntilEarlierOnesEnd) {
  const int64_t zone_a = Ordered("dns.zone:a.test", "dns.zone_create");
  const int64_t record_a = Ordered("dns.zone:a.test");
  const int64_t zone_b = Ordered("dns.zone:b.test", "dns.zone_create");
  const int64_t unordered = Enqueue("default", "");
  const int64_t record_a2 = Ordered("dns.zone:a.test");
  EXPECT_EQ(Get(record_a).OrderKey, "dns.zone:a.test");
  EXPECT_EQ(Get(record_a).Lane, "default");
  EXPECT_EQ(Get(record_a).MaxAttempts, 1);

  // Two workers of the lane: the record jobs of a.test wait behind the zone, even with both
  // workers free; other keys and jobs without a key pass them by.
  EXPECT_EQ(Claim("default"), zone_a);
  EXPECT_EQ(Claim("default"), zone_b);
  EXPECT_EQ(Claim("default"), unordered);
  EXPECT_EQ(Claim("default"), 0);

  // The next job of the key rides in the completion's own claim; the one after it waits.
  auto next = Jobs().CompleteAndClaimNext(ctx_, zone_a, "{}", {}, "default", "w1", 0, kLease, kNow);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->ID, record_a);
  EXPECT_EQ(Claim("default"), 0);
  // A job that failed for the last time has ended too.
  auto requeued = Jobs().RequeueOrFail(ctx_, record_a, "zone gone", kNow);
  ASSERT_TRUE(requeued);
  ASSERT_FALSE(*requeued);
  EXPECT_EQ(Claim("default"), record_a2);
}

TEST_F(JobStoreTest, OrderKeyKeepsTheRetriedOrReclaimedJobsPlace) {
  const int64_t first = Ordered("domain:a.test", "domain.delete");
  const int64_t second = Ordered("domain:a.test", "domain.create");
  ASSERT_EQ(Claim("default"), first);

  // Waiting for the agent: pending again, not yet due, and still ahead of the later job.
  ASSERT_TRUE(Jobs().RequeueUncounted(ctx_, first, "agent unreachable", kNow.Add(60s)));
  EXPECT_EQ(Claim("default"), 0);
  EXPECT_EQ(Claim("default", 0, "w1", kNow.Add(60s)), first);

  // Its worker went away: running until the lease is over, then pending, and first again.
  const base::Time later = kNow.Add(600s);
  EXPECT_EQ(Claim("default", 0, "w2", later), 0);
  auto swept = Jobs().RecoverStaleJobs(ctx_, later);
  ASSERT_TRUE(swept);
  ASSERT_EQ(*swept, 1);
  EXPECT_EQ(Claim("default", 0, "w2", later), first);
  EXPECT_EQ(Claim("default", 0, "w2", later), 0);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, first, "{}"));
  EXPECT_EQ(Claim("default", 0, "w2", later), second);
}

// Backups of one account take turns, but one waiting on its retry must not hold a run the user
// started now behind it for the whole wait.
TEST_F(JobStoreTest, TurnKeyLetsLaterJobsPastOneWaitingForItsRetry) {
  const std::string key = std::string(kTurnKeyPrefix) + "backup:account:7";
  const int64_t waiting = Ordered(key, "restic.backup");
  const int64_t started_now = Ordered(key, "restic.backup");
  const int64_t after_it = Ordered(key, "restic.backup");
  ASSERT_EQ(Claim("default"), waiting);
  ASSERT_TRUE(Jobs().RequeueUncounted(ctx_, waiting, "agent unreachable", kNow.Add(60s)));

  EXPECT_EQ(Claim("default"), started_now);
  // One at a time still: neither the due retry nor the later job runs beside it.
  EXPECT_EQ(Claim("default", 0, "w2", kNow.Add(60s)), 0);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, started_now, "{}"));
  // Once due, the earlier job goes first again.
  EXPECT_EQ(Claim("default", 0, "w2", kNow.Add(60s)), waiting);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, waiting, "{}"));
  EXPECT_EQ(Claim("default", 0, "w2", kNow.Add(60s)), after_it);
}

TEST_F(JobStoreTest, RequeueOrFailRespectsTheAttemptLimit) {
  const int64_t id = Enqueue("backup", "dest:1", 2);
  ASSERT_EQ(Claim("backup", 0, "w1"), id);
  auto again = Jobs().RequeueOrFail(ctx_, id, "first failure", kNow.Add(30s));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  Job job = Get(id);
  EXPECT_EQ(job.State, kJobStatePending);
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_EQ(job.NotBefore, kNow.Add(30s));
  EXPECT_EQ(job.Result, "first failure");
  EXPECT_EQ(job.WorkerID, "");
  EXPECT_TRUE(job.LeaseUntil.IsZero());

  ASSERT_EQ(Claim("backup", 0, "w2", kNow.Add(30s)), id);
  again = Jobs().RequeueOrFail(ctx_, id, "second failure", kNow.Add(60s));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  job = Get(id);
  EXPECT_EQ(job.State, kJobStateFailed);
  EXPECT_EQ(job.Attempts, 2);
  EXPECT_TRUE(job.NotBefore.IsZero());
  EXPECT_EQ(job.Result, "second failure");
  EXPECT_EQ(job.WorkerID, "");
  EXPECT_EQ(Claim("backup"), 0);  // failed is final

  // A job with a single attempt fails at its first failure.
  const int64_t once = Enqueue("default", "");
  ASSERT_EQ(Claim("default"), once);
  EXPECT_FALSE(Jobs().RequeueOrFail(ctx_, once, "boom", kNow).value_or(true));

  auto missing = Jobs().RequeueOrFail(ctx_, 999, "boom", kNow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

// An ended job is never sent again: the passwords its agent request carried do not stay in
// its row. A job that will be retried keeps them.
TEST_F(JobStoreTest, EndedJobsForgetTheirPasswords) {
  constexpr std::string_view kPayload =
      R"({"database_id":3,"req":{"uid":20001,"password":"p1","admin_pass":"p2","db_pass":"p3","name":"x"}})";
  constexpr std::string_view kForgotten =
      R"({"database_id":3,"req":{"uid":20001,"password":"","admin_pass":"","db_pass":"","name":"x"}})";
  const int64_t done = Enqueue("default", "", 1, "db.user_create", kPayload);
  ASSERT_EQ(Claim("default"), done);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, done, "{}"));
  EXPECT_EQ(Get(done).Payload, kForgotten);

  const int64_t retried = Enqueue("default", "", 2, "db.user_create", kPayload);
  ASSERT_EQ(Claim("default"), retried);
  ASSERT_TRUE(Jobs().RequeueOrFail(ctx_, retried, "boom", kNow).value_or(false));
  EXPECT_EQ(Get(retried).Payload, kPayload) << "the next attempt still needs them";
  ASSERT_EQ(Claim("default"), retried);
  ASSERT_FALSE(Jobs().RequeueOrFail(ctx_, retried, "boom", kNow).value_or(true));
  EXPECT_EQ(Get(retried).Payload, kForgotten);

  // Payloads without an embedded request, or that are not JSON, stay as they are.
  for (const std::string_view payload :
       {std::string_view(R"({"password":"kept"})"), std::string_view("not json")}) {
    const int64_t other = Enqueue("default", "", 1, "account.create", payload);
    ASSERT_EQ(Claim("default"), other);
    ASSERT_TRUE(Jobs().CompleteJob(ctx_, other, "{}"));
    EXPECT_EQ(Get(other).Payload, payload);
  }
}

TEST_F(JobStoreTest, RequeueUncountedGivesTheClaimBack) {
  const int64_t id = Enqueue("default", "", 1);
  ASSERT_EQ(Claim("default", 0, "w1"), id);
  ASSERT_TRUE(Jobs().RequeueUncounted(ctx_, id, "agent unreachable", kNow.Add(2s)));
  Job job = Get(id);
  EXPECT_EQ(job.State, kJobStatePending);
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.NotBefore, kNow.Add(2s));
  EXPECT_EQ(job.Result, "agent unreachable");
  EXPECT_EQ(job.WorkerID, "");
  EXPECT_TRUE(job.LeaseUntil.IsZero());
  EXPECT_EQ(Claim("default", 0, "w1", kNow), 0);  // not before its time

  // Its single attempt is still there to be counted.
  ASSERT_EQ(Claim("default", 0, "w2", kNow.Add(2s)), id);
  EXPECT_EQ(Get(id).Attempts, 1);
  EXPECT_FALSE(Jobs().RequeueOrFail(ctx_, id, "boom", kNow).value_or(true));
  EXPECT_EQ(Get(id).State, kJobStateFailed);

  // Only a running job goes back.
  auto done = Jobs().RequeueUncounted(ctx_, id, "late", kNow);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrNotFound));
  EXPECT_EQ(Get(id).State, kJobStateFailed);
}

TEST_F(JobStoreTest, ExpiredLeasesGoBackToTheQueue) {
  const int64_t expired = Enqueue("default", "", 1);
  const int64_t live = Enqueue("default", "");
  const int64_t unleased = Enqueue("default", "");
  ASSERT_EQ(Claim("default", 0, "w1", kNow.Add(-600s)), expired);  // lease ended at now - 300 s
  ASSERT_EQ(Claim("default", 0, "w1", kNow), live);
  ASSERT_EQ(Claim("default", 0, "w1", kNow), unleased);
  testing::Exec(DB(), "UPDATE jobs SET lease_until = '' WHERE id = " + std::to_string(unleased));

  auto n = Jobs().RecoverStaleJobs(ctx_, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  const Job job = Get(expired);
  EXPECT_EQ(job.State, kJobStatePending);  // even with attempts == max_attempts
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_EQ(job.WorkerID, "");
  EXPECT_TRUE(job.LeaseUntil.IsZero());
  EXPECT_TRUE(job.NotBefore.IsZero());
  EXPECT_EQ(Get(live).State, kJobStateRunning);
  EXPECT_EQ(Get(unleased).State, kJobStateRunning);
  EXPECT_EQ(Claim("default"), expired);
  EXPECT_EQ(Get(expired).Attempts, 2);
}

TEST_F(JobStoreTest, RenewLeaseOnlyByTheHoldingWorker) {
  const int64_t id = Enqueue("default", "");
  ASSERT_EQ(Claim("default", 0, "w1"), id);
  auto other = Jobs().RenewLease(ctx_, id, "w2", kNow.Add(900s));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrNotFound));
  EXPECT_EQ(Get(id).LeaseUntil, kLease);
  ASSERT_TRUE(Jobs().RenewLease(ctx_, id, "w1", kNow.Add(900s)));
  EXPECT_EQ(Get(id).LeaseUntil, kNow.Add(900s));
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, id, R"({"ok":true})"));
  EXPECT_TRUE(Jobs().RenewLease(ctx_, id, "w1", kNow.Add(900s)).error().Is(ErrNotFound));
}

TEST_F(JobStoreTest, CompleteKeepsTheWorker) {
  const int64_t id = Enqueue("default", "");
  ASSERT_EQ(Claim("default", 0, "w7"), id);
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, id, R"({"ok":true})"));
  const Job job = Get(id);
  EXPECT_EQ(job.State, kJobStateDone);
  EXPECT_EQ(job.Result, R"({"ok":true})");
  EXPECT_EQ(job.WorkerID, "w7");
  EXPECT_TRUE(job.LeaseUntil.IsZero());
  EXPECT_TRUE(Jobs().CompleteJob(ctx_, 999, "").error().Is(ErrNotFound));
  EXPECT_TRUE(Jobs().GetJob(ctx_, 999).error().Is(ErrNotFound));
}

// Going from one job to the next: the completion frees the key of the job it ends, so
// the claim in the same transaction sees it free.
TEST_F(JobStoreTest, CompleteAndClaimNextEndsOneJobAndTakesTheNext) {
  const int64_t first = Enqueue("backup", "dest:1");
  const int64_t second = Enqueue("backup", "dest:1");
  const int64_t marker = Enqueue("default", "");
  ASSERT_EQ(Claim("backup", 1, "w7"), first);
  const OutcomeWrites writes = [&](sqlite::Conn& tx) {
    EXPECT_TRUE(tx.Exec("UPDATE jobs SET result = 'effect' WHERE id = ?", marker));
  };

  auto next =
      Jobs().CompleteAndClaimNext(ctx_, first, R"({"ok":true})", writes, "backup", "w7", 1, kLease, kNow);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->ID, second);
  EXPECT_EQ(**next, Get(second));  // the returned row is the stored one
  EXPECT_EQ((*next)->State, kJobStateRunning);
  EXPECT_EQ((*next)->Attempts, 1);
  EXPECT_EQ((*next)->WorkerID, "w7");
  EXPECT_EQ((*next)->LeaseUntil, kLease);
  const Job done = Get(first);
  EXPECT_EQ(done.State, kJobStateDone);
  EXPECT_EQ(done.Result, R"({"ok":true})");
  EXPECT_TRUE(done.LeaseUntil.IsZero());
  EXPECT_EQ(Get(marker).Result, "effect");

  // Nothing left to claim: the completion stands on its own.
  auto none = Jobs().CompleteAndClaimNext(ctx_, second, "{}", {}, "backup", "w7", 1, kLease, kNow);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Get(second).State, kJobStateDone);
}

TEST_F(JobStoreTest, CompleteAndClaimNextOfAnUnknownJobClaimsNothing) {
  const int64_t waiting = Enqueue("default", "");
  bool wrote = false;
  auto next = Jobs().CompleteAndClaimNext(
      ctx_, 999, "{}", [&](sqlite::Conn&) { wrote = true; }, "default", "w1", 0, kLease, kNow);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrNotFound)) << next.error().Message();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(Get(waiting).State, kJobStatePending);
}

// Loops that finish together are recorded in one transaction: each completion as it would be
// alone, in order, so the claims take distinct jobs and see the keys the completions before
// them freed; an unknown job fails alone.
TEST_F(JobStoreTest, CompleteAndClaimNextManyRecordsEachAsAlone) {
  const int64_t a = Enqueue("backup", "dest:1");
  const int64_t b = Enqueue("backup", "dest:2");
  const int64_t a2 = Enqueue("backup", "dest:1");  // claimable once a is done
  const int64_t c = Enqueue("backup", "dest:3");
  ASSERT_EQ(Claim("backup", 1, "w1"), a);
  ASSERT_EQ(Claim("backup", 1, "w2"), b);
  int writes_run = 0;
  const OutcomeWrites count = [&](sqlite::Conn&) { ++writes_run; };

  std::vector<Completion> batch{
      {.ID = b, .Result = "b", .Writes = &count, .WorkerID = "w2"},
      {.ID = 999, .Result = "x", .Writes = &count, .WorkerID = "w9"},
      {.ID = a, .Result = "a", .Writes = &count, .WorkerID = "w1"},
  };
  Jobs().CompleteAndClaimNextMany(ctx_, batch, "backup", 1, kLease, kNow);

  // b's worker claimed before a was done: dest:1 was still busy, so it took c.
  ASSERT_TRUE(batch[0].Next) << batch[0].Next.error().Message();
  ASSERT_TRUE(batch[0].Next->has_value());
  EXPECT_EQ((*batch[0].Next)->ID, c);
  EXPECT_EQ((*batch[0].Next)->WorkerID, "w2");
  ASSERT_FALSE(batch[1].Next);
  EXPECT_TRUE(batch[1].Next.error().Is(ErrNotFound)) << batch[1].Next.error().Message();
  ASSERT_TRUE(batch[2].Next) << batch[2].Next.error().Message();
  ASSERT_TRUE(batch[2].Next->has_value());
  EXPECT_EQ((*batch[2].Next)->ID, a2);
  EXPECT_EQ((*batch[2].Next)->WorkerID, "w1");
  EXPECT_EQ(writes_run, 2);
  EXPECT_EQ(Get(a).State, kJobStateDone);
  EXPECT_EQ(Get(a).Result, "a");
  EXPECT_EQ(Get(b).State, kJobStateDone);
  EXPECT_EQ(Get(b).Result, "b");
  EXPECT_EQ(Get(c), **batch[0].Next);
  EXPECT_EQ(Get(a2), **batch[2].Next);
}

// A failure that ends the transaction records none of the batch, the completions before it
// included, and every completion answers it: their jobs stay running for the sweep.
TEST_F(JobStoreTest, CompleteAndClaimNextManyFailsAsAWhole) {
  const int64_t first = Enqueue("default", "");
  const int64_t second = Enqueue("default", "");
  const int64_t waiting = Enqueue("default", "");
  ASSERT_EQ(Claim("default", 0, "w1"), first);
  ASSERT_EQ(Claim("default", 0, "w2"), second);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  const OutcomeWrites stop = [&](sqlite::Conn&) { cancel(); };

  std::vector<Completion> batch{
      {.ID = first, .Result = "{}", .WorkerID = "w1"},
      {.ID = second, .Result = "{}", .Writes = &stop, .WorkerID = "w2"},
  };
  Jobs().CompleteAndClaimNextMany(ctx, batch, "default", 0, kLease, kNow);
  for (const Completion& c : batch) {
    ASSERT_FALSE(c.Next) << c.ID;
    EXPECT_TRUE(c.Next.error().Is(base::ErrCanceled)) << c.Next.error().Message();
  }
  EXPECT_EQ(Get(first).State, kJobStateRunning);
  EXPECT_EQ(Get(second).State, kJobStateRunning);
  EXPECT_EQ(Get(waiting).State, kJobStatePending);
}

TEST_F(JobStoreTest, ListJobsFiltersAndLimits) {
  const int64_t acc = MakeAccount("alice", MakePackage()).ID;
  for (int i = 0; i < 510; ++i) {
    const char* kind = i % 3 == 0 ? "ssl.issue" : i % 3 == 1 ? "domain.create" : "account.create";
    ASSERT_TRUE(Create(kind, "{}", i % 2 == 0 ? std::optional<int64_t>(acc) : std::nullopt));
  }
  const auto count = [&](std::vector<std::string> kinds, std::optional<int64_t> account, int64_t limit) {
    auto listed = Jobs().ListJobs(ctx_, kinds, account, limit);
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed.value_or(std::vector<Job>{});
  };
  EXPECT_EQ(count({}, std::nullopt, 0).size(), 100U);
  EXPECT_EQ(count({}, std::nullopt, 1000).size(), 500U);
  EXPECT_EQ(count({}, std::nullopt, 500).size(), 500U);
  const auto newest = count({}, std::nullopt, 3);
  ASSERT_EQ(newest.size(), 3U);
  EXPECT_EQ(newest[0].ID, 510);
  EXPECT_EQ(newest[2].ID, 508);
  const auto two_kinds = count({"ssl.issue", "domain.create"}, std::nullopt, 500);
  EXPECT_EQ(two_kinds.size(), 340U);
  EXPECT_TRUE(std::ranges::none_of(two_kinds, [](const Job& j) { return j.Kind == "account.create"; }));
  const auto mine = count({"ssl.issue"}, acc, 500);
  EXPECT_EQ(mine.size(), 85U);
  EXPECT_TRUE(
      std::ranges::all_of(mine, [&](const Job& j) { return j.AccountID == acc && j.Kind == "ssl.issue"; }));
}

TEST_F(JobStoreTest, HasActiveJobForDomainReadsWaitingAndRunningPayloads) {
  struct Case {
    std::string Kind;
    std::string Payload;
    bool Finish;
  };
  const std::vector<Case> cases = {
      {"ssl.renew", R"({"domain_id":1})", true},     // done
      {"ssl.renew", R"({"domain_id":4})", false},    // claimed below: running
      {"ssl.renew", "not json", false},              // never matches
      {"ssl.renew", R"({"domain_id":"2"})", false},  // not a number
      {"ssl.issue", R"({"domain_id":3})", false},    // another kind
      {"ssl.renew", R"({"other":1})", false},        // no key: reads as 0
  };
  for (const Case& c : cases) {
    auto id = Create(c.Kind, c.Payload, std::nullopt);
    ASSERT_TRUE(id);
    if (c.Finish) {
      ASSERT_EQ(Claim("default"), *id);
      ASSERT_TRUE(Jobs().CompleteJob(ctx_, *id, "{}"));
    }
  }
  ASSERT_EQ(Claim("default"), 2);
  const std::vector<std::pair<int64_t, bool>> want = {
      {1, false}, {2, false}, {3, false}, {4, true}, {0, true}};
  for (const auto& [domain, active] : want) {
    auto has = Jobs().HasActiveJobForDomain(ctx_, "ssl.renew", domain);
    ASSERT_TRUE(has) << has.error().Message();
    EXPECT_EQ(*has, active) << domain;
  }
}

TEST_F(JobStoreTest, DeletingTheAccountKeepsItsJobs) {
  const int64_t acc = MakeAccount("alice", MakePackage()).ID;
  auto id = Create("account.delete", "{}", acc);
  ASSERT_TRUE(id);
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, acc));
  EXPECT_EQ(Get(*id).AccountID, std::nullopt);
}

// Two stores on one file stand for two connections (the panel and another process); four
// workers each claim until the queue is empty. Every job is claimed exactly once.
TEST_F(JobStoreTest, TwoWorkersNeverClaimTheSameJob) {
  constexpr int kJobs = 400;
  for (int i = 0; i < kJobs; ++i) Enqueue("default", "");
  auto second = Store::Open(ctx_, Path());
  ASSERT_TRUE(second) << second.error().Message();

  std::mutex mu;
  std::vector<int64_t> claimed;     // guarded by mu
  std::vector<std::string> errors;  // guarded by mu
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    JobRepo s((w % 2 == 0 ? store() : **second).DB());
    workers.emplace_back([&, w, s]() mutable {
      const std::string worker = "w" + std::to_string(w);
      for (;;) {
        auto job = s.ClaimNextJobInLane(base::Context(), "default", worker, 0, kLease, kNow);
        if (!job && job.error().Is(ErrNotFound)) return;
        const std::lock_guard lock(mu);
        if (!job) {
          errors.push_back(job.error().Message());
          return;
        }
        claimed.push_back(job->ID);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<int64_t>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM jobs WHERE state = 'running' AND attempts = 1"),
            std::to_string(kJobs));
}

}  // namespace
}  // namespace vestrion::store
