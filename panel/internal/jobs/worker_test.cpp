#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <regex>

#include "panel/internal/jobs/failure.h"
#include "panel/internal/jobs/internal.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accounts.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::jobs {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::JobsTest;
using ::testing::MatchesRegex;
using testing::Pool;
using testutil::ManualClock;

std::string CreatePayload(const std::string& username, uint32_t uid) {
  rpc::CreateAccountReq req;
  req.Username = username;
  req.UID = uid;
  req.Limits.CPUQuotaPercent = 100;
  return base::json::Marshal(req).value();
}

std::string LocalHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  EXPECT_EQ(::gethostname(buf.data(), buf.size() - 1), 0);
  const std::string host(buf.data());
  return host.empty() ? "panel" : host;
}

// A gate holds the fake agent's handler until the test opens it.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void Wait() const { opened_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

TEST(WorkerConfigTest, DefaultsOnlyForZeroValues) {
  const Config d = WithDefaults({});
  EXPECT_EQ(d.IdleInterval, milliseconds(500));
  EXPECT_EQ(d.LeaseDuration, seconds(300));
  EXPECT_EQ(d.Concurrency, 2);
  EXPECT_EQ(d.Lane, "default");
  EXPECT_EQ(d.PerResourceCap, 0);
  EXPECT_EQ(d.RetryBackoff, base::Duration::zero());

  const Config kept = WithDefaults({.IdleInterval = milliseconds(7),
                                    .LeaseDuration = seconds(-1),
                                    .Concurrency = -3,
                                    .Lane = "backup",
                                    .PerResourceCap = 1});
  EXPECT_EQ(kept.IdleInterval, milliseconds(7));
  EXPECT_EQ(kept.LeaseDuration, seconds(-1));
  EXPECT_EQ(kept.Concurrency, 2);
  EXPECT_EQ(kept.Lane, "backup");
  EXPECT_EQ(kept.PerResourceCap, 1);
}

TEST(WorkerIDTest, HostPidIndexAndRandomHex) {
  EXPECT_THAT(MakeWorkerID("web1", 4242, 0), MatchesRegex("web1-4242-0-[0-9a-f]{6}"));
  EXPECT_THAT(MakeWorkerID("web1", 4242, 1), MatchesRegex("web1-4242-1-[0-9a-f]{6}"));
  EXPECT_THAT(MakeWorkerID("", 4242, 1), MatchesRegex("panel-4242-1-[0-9a-f]{6}"));
}

TEST_F(JobsTest, AccountCreateRunsOnceAndMarksActive) {
  const rpc::CreateAccountResp resp{.UID = 20000,
                                    .HomeDir = "/home/u20000",
                                    .SliceUnit = "user-20000.slice",
                                    .CagedUnit = "vestrion-caged@20000.service"};
  agent_.Reply("CreateAccount", resp);
  const auto acc = MakeAccount("alice");
  const std::string payload = CreatePayload("alice", acc.UID);
  auto worker = MakeWorker(Quick());
  Pool pool(*worker);
  const int64_t id = Enqueue(kKindAccountCreate, payload, acc.ID);
  worker->Wake();

  const store::Job job = WaitFinal(id);
  // "job done" comes after the effects.
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("job done") == 1; }));
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_EQ(job.Result, base::json::Marshal(resp).value());
  EXPECT_TRUE(job.LeaseUntil.IsZero());
  EXPECT_THAT(job.WorkerID,
              MatchesRegex(LocalHostname() + "-" + std::to_string(::getpid()) + "-[01]-[0-9a-f]{6}"));
  EXPECT_EQ(AccountState(acc.ID), "active");
  const auto requests = agent_.Requests("CreateAccount");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].Params.Text, payload);
  EXPECT_EQ(LogCount("job started"), 1U);
  EXPECT_EQ(LogCount("job done"), 1U);
}

TEST_F(JobsTest, AgentErrorFailsJobAndAccount) {
  agent_.Fail("CreateAccount", "handler_error", "create: useradd: exit status 9");
  const auto acc = MakeAccount("bob");
  auto worker = MakeWorker(Quick());
  Pool pool(*worker);
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("bob", acc.UID), acc.ID);
  worker->Wake();

  const store::Job job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateFailed);
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_EQ(job.Result, "handler_error: create: useradd: exit status 9");
  EXPECT_TRUE(job.WorkerID.empty());
  EXPECT_EQ(AccountState(acc.ID), "failed") << "the effect commits with the outcome";
  // "job failed" comes after the outcome.
  EXPECT_TRUE(testing::WaitUntil([&] { return LogCount("job failed") == 1; }));
  EXPECT_EQ(LogCount("job failed; will retry"), 0U);
}

TEST_F(JobsTest, RetriesAfterBackoffUpToMaxAttempts) {
  agent_.Fail("CreateAccount", "handler_error", "create: busy");
  const auto acc = MakeAccount("carol");
  auto clock = std::make_shared<ManualClock>(base::Time::Now());
  auto worker = MakeWorker(Quick({.RetryBackoff = minutes(5)}), nullptr, clock);
  Pool pool(*worker);
  auto id = QueueRow(kKindAccountCreate, CreatePayload("carol", acc.UID), acc.ID, "", "", 3);
  ASSERT_TRUE(id) << id.error().Message();
  worker->Wake();

  for (int64_t attempt = 1; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    store::Job job = WaitJob(*id, [&](const store::Job& j) {
      return j.Attempts == attempt && j.State == store::kJobStatePending;
    });
    EXPECT_EQ(job.NotBefore, clock->Now().Add(minutes(5)));
    EXPECT_EQ(job.Result, "handler_error: create: busy");
    // Polls made without the clock moving leave the row alone: it is not eligible yet.
    // The pool's readers of the clock are its loops and its sweep.
    const int64_t reads = clock->Reads();
    const int64_t readers = worker->config().Concurrency + 1;
    ASSERT_TRUE(testing::WaitUntil([&] { return clock->Reads() > reads + readers; }));
    job = GetJob(*id);
    EXPECT_EQ(job.Attempts, attempt);
    EXPECT_EQ(job.State, store::kJobStatePending);
    EXPECT_EQ(AccountState(acc.ID), "provisioning") << "no effect before the final failure";
    clock->Advance(minutes(5));
    worker->Wake();
  }

  const store::Job job = WaitFinal(*id);
  EXPECT_EQ(job.State, store::kJobStateFailed);
  EXPECT_EQ(job.Attempts, 3);
  EXPECT_TRUE(job.NotBefore.IsZero());
  EXPECT_EQ(AccountState(acc.ID), "failed");
  EXPECT_EQ(agent_.Requests("CreateAccount").size(), 3U);
  EXPECT_TRUE(testing::WaitUntil([&] { return LogCount("job failed") == 1; }));
  EXPECT_EQ(LogCount("job failed; will retry"), 2U);
}

// A job that finds no agent waits for it with growing pauses and spends no attempt; once
// the agent is back it runs, even with a single attempt allowed.
TEST_F(JobsTest, AgentOutageDoesNotSpendAttempts) {
  const std::string socket = dir_.Join("late-agent.sock");
  auto client = agentclient::DialWithCallTimeout(socket, seconds(30));
  ASSERT_TRUE(client);
  auto clock = std::make_shared<ManualClock>(base::Time::FromUnix(1'700'000'000));
  Worker worker(Jobs(), Kinds(client->get()), Logger(), Quick(), clock);
  const auto acc = MakeAccount("jill");
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("jill", acc.UID), acc.ID);
  Pool pool(worker);

  for (const auto wait : {seconds(1), seconds(2)}) {
    SCOPED_TRACE(wait.count());
    const base::Time now = clock->Now();
    const store::Job job = WaitJob(id, [&](const store::Job& j) {
      return j.State == store::kJobStatePending && j.NotBefore == now.Add(wait);
    });
    EXPECT_EQ(job.Attempts, 0);
    EXPECT_EQ(job.Result,
              "rpc: dial " + socket + ": dial unix " + socket + ": connect: no such file or directory");
    EXPECT_EQ(AccountState(acc.ID), "provisioning");
    clock->Advance(wait);
    worker.Wake();
  }
  // The third try has put it back before the clock moves on, else its pause would start later.
  const base::Time now = clock->Now();
  EXPECT_EQ(WaitJob(id, [&](const store::Job& j) { return j.NotBefore == now.Add(seconds(4)); }).Attempts, 0);

  agenttest::FakeAgent agent(socket);
  agent.Reply("CreateAccount", rpc::CreateAccountResp{.UID = acc.UID});
  clock->Advance(seconds(4));
  worker.Wake();
  const store::Job job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return AccountState(acc.ID) == "active"; }));
  EXPECT_GE(LogCount("job waits for the agent"), 2U);
  EXPECT_EQ(LogCount("job failed"), 0U);
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
}

// The agent stops in the middle of a creation and is away while more are queued: the one
// cut short and those behind it all wait for it, and all complete once it is back.
TEST_F(JobsTest, CreationsCutShortByAnAgentOutageComplete) {
  const std::string socket = dir_.Join("restarting-agent.sock");
  auto client = agentclient::DialWithCallTimeout(socket, seconds(30));
  ASSERT_TRUE(client);
  auto clock = std::make_shared<ManualClock>(base::Time::FromUnix(1'700'000'000));
  Worker worker(Jobs(), Kinds(client->get()), Logger(), Quick(), clock);
  auto stopping = std::make_unique<agenttest::FakeAgent>(socket);
  stopping->On("CreateAccount", [&](const rpc::Request&) {
    ::unlink(socket.c_str());  // gone for new connections, and this one ends unanswered
    return agenttest::Answer::HangUp();
  });
  std::vector<std::pair<int64_t, int64_t>> jobs;  // job id, account id
  for (const char* name : {"kim", "lou", "max"}) {
    const auto acc = MakeAccount(name);
    jobs.emplace_back(Enqueue(kKindAccountCreate, CreatePayload(name, acc.UID), acc.ID), acc.ID);
  }
  Pool pool(worker);
  worker.Wake();
  for (const auto& [id, account] : jobs) {
    const store::Job job = WaitJob(id, [](const store::Job& j) {
      return j.State == store::kJobStatePending && j.Result.find("no such file") != std::string::npos;
    });
    EXPECT_EQ(job.Attempts, 0);
    EXPECT_EQ(AccountState(account), "provisioning");
  }
  EXPECT_EQ(stopping->Requests("CreateAccount").size(), 1U);
  stopping.reset();

  agenttest::FakeAgent agent(socket);
  agent.Reply("CreateAccount", rpc::CreateAccountResp{.UID = 20001});
  clock->Advance(minutes(1));
  worker.Wake();
  for (const auto& [id, account] : jobs) {
    const store::Job job = WaitFinal(id);
    EXPECT_EQ(job.State, store::kJobStateDone);
    EXPECT_EQ(job.Attempts, 1);
    EXPECT_TRUE(testing::WaitUntil([&, account = account] { return AccountState(account) == "active"; }));
  }
  EXPECT_EQ(agent.Requests("CreateAccount").size(), 3U);
  EXPECT_EQ(LogCount("job failed"), 0U);
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
}

// The agent goes away with a creation in hand (both of the client's attempts are cut): the
// creation runs again, without spending its attempt, once the pause for the agent is over,
// and its outcome says what happened. An agent that keeps going away under it ends it for
// good, in words, after a bounded number of runs.
TEST_F(JobsTest, AgentGoneMidCallRunsTheJobAgainAndSaysSo) {
  struct Case {
    const char* name;
    int cuts;  // calls the agent hangs up on before it answers
    std::string_view state;
    int64_t agent_stops;
    std::string result_has;
    std::string error_code;
  };
  const Case cases[] = {
      {"cut once, then finished", 2, "done", 1,
       R"("note":"the host agent stopped during the job; it ran again and finished")", ""},
      {"cut on every run", 1000, "failed", 2,
       "the host agent stopped during the job; it ran again and the host agent stopped again",
       "agent_stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agenttest::FakeAgent agent;
    std::atomic<int> calls{0};
    const rpc::CreateAccountResp resp{.UID = 20000};
    agent.On("CreateAccount", [&](const rpc::Request&) {
      if (calls.fetch_add(1) < c.cuts) return agenttest::Answer::HangUp();
      return agenttest::Answer::Result(resp);
    });
    auto client = Dial(agent);
    auto clock = std::make_shared<ManualClock>(base::Time::FromUnix(1'700'000'000));
    Worker worker(Jobs(), Kinds(client.get()), Logger(), Quick(), clock);
    const auto acc = MakeAccount(std::string("cut") + std::to_string(c.agent_stops));
    const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("cut", acc.UID), acc.ID);
    Pool pool(worker);
    worker.Wake();
    store::Job job;
    for (int64_t stops = 1; stops <= c.agent_stops; ++stops) {
      job = WaitJob(id, [&](const store::Job& j) {
        return j.AgentStops == stops || j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
      });
      if (job.State != store::kJobStatePending) break;
      EXPECT_EQ(job.Attempts, 0);
      EXPECT_THAT(job.Result,
                  ::testing::StartsWith("the host agent stopped during the job; it runs again once "
                                        "the agent is back ("));
      clock->Advance(minutes(1));
      worker.Wake();
    }
    job = WaitFinal(id);
    EXPECT_EQ(job.State.str(), c.state);
    EXPECT_EQ(job.Attempts, 1);
    EXPECT_EQ(job.AgentStops, c.agent_stops);
    EXPECT_NE(job.Result.find(c.result_has), std::string::npos) << job.Result;
    EXPECT_EQ(job.ErrorCode, c.error_code);
    EXPECT_EQ(AccountState(acc.ID), c.state == "done" ? "active" : "failed");
    EXPECT_EQ(pool.Stop(), base::ErrCanceled);
  }
}

// A job's words for an agent that kept it waiting, unless its kind put that in words of its
// own: a backup item names the account whose time ran out.
TEST(FailureTextTest, TheAgentsSilenceInWordsUnlessTheKindSaidMore) {
  const base::Error timeout = base::Errorf("rpc: call BackupAccount: %w", rpc::ErrAgentTimeout);
  const struct {
    const char* name;
    base::Error err;
    std::string text;
    std::string code;
  } cases[] = {
      {"bare timeout", timeout, "the host agent did not answer in time", "agent_timeout"},
      {"worded by its kind",
       WithFailureCode("backup_timed_out",
                       base::Error::WithCauses("backup of account beta ran past its time limit", {timeout})),
       "backup of account beta ran past its time limit", "backup_timed_out"},
      {"agent stopped", base::Errorf("rpc: call X: %w", rpc::ErrAgentStopped),
       "the host agent stopped during the job", "agent_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(c.err, 0), c.text);
    EXPECT_EQ(FailureCodeOf(c.err), c.code);
  }
}

// The agent keeps a call past the client's time: the job fails in words, with its code.
TEST_F(JobsTest, AgentSilentPastTheCallTimeFailsInWords) {
  agenttest::FakeAgent agent;
  Gate answer;
  agent.On("CreateAccount", [&](const rpc::Request&) {
    answer.Wait();
    return agenttest::Answer::Result(rpc::CreateAccountResp{});
  });
  auto client = agentclient::DialWithCallTimeout(agent.socket_path(), milliseconds(100));
  ASSERT_TRUE(client);
  Worker worker(Jobs(), Kinds(client->get()), Logger(), Quick());
  const auto acc = MakeAccount("slow");
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("slow", acc.UID), acc.ID);
  Pool pool(worker);
  worker.Wake();
  const store::Job job = WaitFinal(id);
  answer.Open();
  EXPECT_EQ(job.State, store::kJobStateFailed);
  EXPECT_EQ(job.Result, "the host agent did not answer in time");
  EXPECT_EQ(job.ErrorCode, "agent_timeout");
  EXPECT_EQ(job.AgentStops, 0);
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
}

// One account's jobs queue behind its own running job; another account's, and jobs of no
// account, pass them by.
TEST_F(JobsTest, AnAccountsJobsWaitBehindItsOwnNotOthers) {
  agenttest::FakeAgent agent;
  Gate release;
  std::atomic<int> held{0};
  agent.On("SetLimits", [&](const rpc::Request&) {
    held.fetch_add(1);
    release.Wait();
    return agenttest::Answer::Result(rpc::SetLimitsResp{});
  });
  agent.Reply("CreateAccount", rpc::CreateAccountResp{});
  auto client = agentclient::Dial(agent.socket_path(), {.CallTimeout = minutes(1), .Connections = 3});
  ASSERT_TRUE(client) << client.error().Message();
  Worker worker(Jobs(), Kinds(client->get()), Logger(), Quick({.Concurrency = 3}));
  const auto a = MakeAccount("anna");
  const auto b = MakeAccount("bert");
  const int64_t a1 = Enqueue(kKindAccountSetLimits, "{}", a.ID);
  const int64_t a2 = Enqueue(kKindAccountCreate, CreatePayload("anna", a.UID), a.ID);
  const int64_t b1 = Enqueue(kKindAccountCreate, CreatePayload("bert", b.UID), b.ID);
  Pool pool(worker);
  worker.Wake();
  EXPECT_EQ(WaitFinal(b1).State, store::kJobStateDone);
  EXPECT_EQ(GetJob(a1).State, store::kJobStateRunning);
  EXPECT_TRUE(testing::WaitUntil([&] { return held.load() == 1; }));
  EXPECT_EQ(GetJob(a2).State, store::kJobStatePending) << "a's second job waits behind its first";
  release.Open();
  EXPECT_EQ(WaitFinal(a1).State, store::kJobStateDone);
  EXPECT_EQ(WaitFinal(a2).State, store::kJobStateDone);
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
}

TEST_F(JobsTest, LanesDoNotTakeEachOthersJobs) {
  agenttest::FakeAgent backup_agent;
  auto backup_client = Dial(backup_agent);
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  backup_agent.Reply("CreateAccount", rpc::CreateAccountResp{});

  auto default_pool_worker = MakeWorker(Quick({.Concurrency = 3}));
  Worker backup_worker(Jobs(), Kinds(backup_client.get()), Logger(),
                       Quick({.Concurrency = 3, .Lane = "backup"}));
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string lane = i % 2 == 0 ? "default" : "backup";
    auto id =
        QueueRow(kKindAccountCreate, CreatePayload(lane + std::to_string(i), 0), std::nullopt, lane, "", 1);
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(*id);
  }
  Pool default_pool(*default_pool_worker);
  Pool backup_pool(backup_worker);
  for (int64_t id : ids) EXPECT_EQ(WaitFinal(id).State, store::kJobStateDone);

  auto usernames = [](const agenttest::FakeAgent& agent) {
    std::vector<std::string> names;
    for (const auto& r : agent.Requests("CreateAccount")) {
      names.push_back(base::json::Unmarshal<rpc::CreateAccountReq>(r.Params.Text).value().Username);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_THAT(usernames(agent_), ElementsAre("default0", "default2", "default4"));
  EXPECT_THAT(usernames(backup_agent), ElementsAre("backup1", "backup3", "backup5"));
}

// RecordingRunner runs backup items until released and records what it saw.
class RecordingRunner final : public BackupRunner {
 public:
  struct Event {
    std::string What;  // "start", "end" or "finished"
    int64_t ID = 0;
    bool OK = false;
    bool HadDeadline = false;
  };

  void Finished(const base::Context& /*ctx*/, const store::Job& job, bool succeeded) override {
    Add({"finished", job.ID, succeeded, false});
  }
  base::Result<void> RunItem(const base::Context& ctx, const store::Job& job) override {
    Add({"start", job.ID, true, ctx.Deadline().has_value()});
    Blocker.Wait();
    Add({"end", job.ID, true, false});
    if (!FailWith.empty()) return base::Errorf("%s", FailWith);
    return {};
  }
  base::Duration Timeout(const store::Job& /*job*/) override { return Limit; }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int64_t> Of(std::string_view what) const {
    std::vector<int64_t> ids;
    for (const auto& e : Events()) {
      if (e.What == what) ids.push_back(e.ID);
    }
    return ids;
  }

  Gate Blocker;
  base::Duration Limit{};
  std::string FailWith;

 private:
  void Add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

TEST_F(JobsTest, PerResourceCapHoldsInBackupLane) {
  RecordingRunner runner;
  auto clock = std::make_shared<ManualClock>(base::Time::Now());
  Worker worker(Jobs(), Kinds(nullptr, nullptr, &runner), Logger(),
                Quick({.Concurrency = 3, .Lane = "backup", .PerResourceCap = 1}), clock);
  worker.SetBackupRunner(&runner);
  auto enqueue = [&](std::string_view key) {
    auto id = QueueRow(kKindResticBackup, "{}", std::nullopt, "backup", key, 1);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  };
  const int64_t first7 = enqueue("dest:7");
  const int64_t second7 = enqueue("dest:7");
  const int64_t only8 = enqueue("dest:8");
  Pool pool(worker);

  ASSERT_TRUE(testing::WaitUntil([&] { return runner.Of("start").size() == 2; }));
  // The idle third loop polls on and passes the held dest:7 item by; the readers of the
  // clock are the three loops and the sweep.
  const int64_t reads = clock->Reads();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock->Reads() > reads + 4; }));
  EXPECT_THAT(runner.Of("start"), ::testing::UnorderedElementsAre(first7, only8));
  EXPECT_EQ(GetJob(second7).State, store::kJobStatePending);

  runner.Blocker.Open();
  for (int64_t id : {first7, second7, only8}) EXPECT_EQ(WaitFinal(id).State, store::kJobStateDone);
  ASSERT_TRUE(testing::WaitUntil([&] { return runner.Of("finished").size() == 3; }));
  // The second dest:7 item started only after the first had ended.
  const auto events = runner.Events();
  const auto at = [&](std::string_view what, int64_t id) {
    return std::find_if(events.begin(), events.end(),
                        [&](const auto& e) { return e.What == what && e.ID == id; });
  };
  EXPECT_LT(at("end", first7), at("start", second7));
  EXPECT_THAT(runner.Of("finished"), ::testing::UnorderedElementsAre(first7, second7, only8));
  EXPECT_EQ(GetJob(first7).Result, R"({"status":"ok"})");
}

TEST_F(JobsTest, BackupLaneDeadlineRetryAndFinishedOnce) {
  RecordingRunner runner;
  runner.Blocker.Open();
  runner.Limit = std::chrono::hours(1);
  runner.FailWith = "restic: repository locked";
  Worker worker(Jobs(), Kinds(nullptr, nullptr, &runner), Logger(), Quick({.Lane = "backup"}));
  worker.SetBackupRunner(&runner);
  auto id = QueueRow(kKindResticBackup, "{}", std::nullopt, "backup", "dest:1", 2);
  ASSERT_TRUE(id) << id.error().Message();
  Pool pool(worker);

  const store::Job job = WaitFinal(*id);
  EXPECT_EQ(job.State, store::kJobStateFailed);
  EXPECT_EQ(job.Attempts, 2);
  EXPECT_EQ(job.Result, "restic: repository locked");
  // The scheduler hears of the outcome after the row is recorded.
  ASSERT_TRUE(testing::WaitUntil([&] { return !runner.Of("finished").empty(); }));
  const auto events = runner.Events();
  ASSERT_EQ(runner.Of("start").size(), 2U);
  for (const auto& e : events) {
    if (e.What == "start") {
      EXPECT_TRUE(e.HadDeadline);
    }
  }
  // Only the final failure is reported to the scheduler.
  ASSERT_EQ(runner.Of("finished").size(), 1U);
  EXPECT_FALSE(events.back().OK);
}

TEST_F(JobsTest, BackupLaneWithoutTimeoutRunsWithoutDeadline) {
  RecordingRunner runner;
  runner.Blocker.Open();
  Worker worker(Jobs(), Kinds(nullptr, nullptr, &runner), Logger(), Quick({.Lane = "backup"}));
  worker.SetBackupRunner(&runner);
  auto id = QueueRow(kKindResticForget, "{}", std::nullopt, "backup", "dest:1", 1);
  ASSERT_TRUE(id) << id.error().Message();
  Pool pool(worker);

  EXPECT_EQ(WaitFinal(*id).State, store::kJobStateDone);
  ASSERT_TRUE(testing::WaitUntil([&] { return !runner.Of("finished").empty(); }));
  const auto events = runner.Events();
  EXPECT_FALSE(events.front().HadDeadline);
  EXPECT_TRUE(events.back().OK);
}

TEST_F(JobsTest, ExpiredLeaseAtStartIsRecoveredAndRunAgain) {
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  const auto acc = MakeAccount("dave");
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("dave", acc.UID), acc.ID);
  // A panel that died under the job: claimed, lease long over, attempts at the maximum.
  const base::Time long_ago = base::Time::Now().Add(-std::chrono::hours(1));
  ASSERT_TRUE(Jobs().ClaimNextJobInLane(ctx_, "default", "gone-1-0-abcdef", 0, long_ago, long_ago));

  auto worker = MakeWorker(Quick());
  Pool pool(*worker);
  const store::Job job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("job done") == 1; }));
  EXPECT_EQ(AccountState(acc.ID), "active");
  EXPECT_EQ(LogCount("recovered stale jobs"), 1U);
}

TEST_F(JobsTest, SweepRecoversExpiredLeasesOfEveryLane) {
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  auto clock = std::make_shared<ManualClock>(base::Time::FromUnix(1'700'000'000, 123'456'789));
  // Rows held by a worker that is gone, their leases not yet over when the pool starts.
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("erin", 0));
  auto other = QueueRow(kKindAccountCreate, CreatePayload("erin", 0), std::nullopt, "backup", "", 1);
  ASSERT_TRUE(other) << other.error().Message();
  for (const char* lane : {"default", "backup"}) {
    ASSERT_TRUE(Jobs().ClaimNextJobInLane(ctx_, lane, "gone-1-0-abcdef", 0, clock->Now().Add(minutes(1)),
                                          clock->Now()));
  }
  // Sweeps every 20 ms; the hour-long idle poll leaves starting the job to the sweep's wake.
  auto worker =
      MakeWorker({.IdleInterval = std::chrono::hours(1), .LeaseDuration = milliseconds(40)}, nullptr, clock);
  const int64_t reads = clock->Reads();
  Pool pool(*worker);
  // Until a sweep recovers a row, the clock is read once by the start-up recovery, once by
  // each of the two loops' first polls, and then only by sweeps: two sweep reads prove that
  // a sweep has run in full on the unmoved clock.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock->Reads() >= reads + 3 + 2; }));
  EXPECT_EQ(GetJob(id).State, store::kJobStateRunning) << "the lease has not run out yet";

  clock->Advance(minutes(2));
  const store::Job job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 2);
  EXPECT_GE(LogCount("swept stale jobs"), 1U);
  EXPECT_EQ(LogCount("recovered stale jobs"), 0U);
  // The other lane's row is back in its queue for its own pool.
  const store::Job backup = GetJob(*other);
  EXPECT_EQ(backup.State, store::kJobStatePending);
  EXPECT_EQ(backup.WorkerID, "");
  EXPECT_TRUE(backup.LeaseUntil.IsZero());
}

TEST_F(JobsTest, WakeStartsWorkWithoutWaitingForThePoll) {
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  auto worker = MakeWorker({.IdleInterval = std::chrono::hours(1), .Concurrency = 1});
  const int64_t first = Enqueue(kKindAccountCreate, CreatePayload("fay", 0));
  Pool pool(*worker);
  EXPECT_EQ(WaitFinal(first).State, store::kJobStateDone);

  // The loop is idle now (or about to be) for an hour; only Wake brings it back.
  const int64_t second = Enqueue(kKindAccountCreate, CreatePayload("gus", 0));
  worker->Wake();
  worker->Wake();  // a second token is absorbed
  EXPECT_EQ(WaitFinal(second).State, store::kJobStateDone);
  EXPECT_EQ(pool.Stop(), base::ErrCanceled) << "a stop reaches the idle loop at once";
}

// Eight loops take turns at the store's one writer: every job of a long queue runs exactly
// its attempts, none is claimed twice and none is left behind.
TEST_F(JobsTest, ManyLoopsDrainALongQueueEachJobItsAttempts) {
  std::vector<int64_t> succeeding;
  std::vector<int64_t> failing;  // two attempts each, then failed
  for (int i = 0; i < 150; ++i) succeeding.push_back(Enqueue(kKindResticRestore, ""));
  for (int i = 0; i < 50; ++i) {
    auto id = QueueRow("no.such.kind", "", std::nullopt, "", "", 2);
    ASSERT_TRUE(id) << id.error().Message();
    failing.push_back(*id);
  }
  auto worker = MakeWorker(Quick({.Concurrency = 8}));
  Pool pool(*worker);
  for (const int64_t id : succeeding) {
    const store::Job job = WaitFinal(id);
    EXPECT_EQ(job.State, store::kJobStateDone) << id;
    EXPECT_EQ(job.Attempts, 1) << id;
  }
  for (const int64_t id : failing) {
    const store::Job job = WaitFinal(id);
    EXPECT_EQ(job.State, store::kJobStateFailed) << id;
    EXPECT_EQ(job.Attempts, 2) << id;
  }
  EXPECT_EQ(pool.Stop(), base::ErrCanceled);
  EXPECT_EQ(LogCount("job started"), succeeding.size() + 2 * failing.size());
  EXPECT_EQ(LogCount("job done"), succeeding.size());
  EXPECT_EQ(LogCount("job failed"), failing.size());
}

TEST_F(JobsTest, ShutdownMidJobLeavesItRunningForTheSweep) {
  Gate gate;
  agent_.On("CreateAccount", [&](const rpc::Request&) {
    gate.Wait();
    return agenttest::Answer::Result(rpc::CreateAccountResp{.UID = 20000});
  });
  const auto acc = MakeAccount("hank");
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("hank", acc.UID), acc.ID);
  {
    auto worker = MakeWorker(Quick());
    Pool pool(*worker);
    agent_.WaitForRequests(1);
    // The agent answers after the stop; the answer must not be recorded.
    pool.Cancel();
    gate.Open();
    EXPECT_EQ(pool.Stop(), base::ErrCanceled);
  }
  store::Job job = GetJob(id);
  EXPECT_EQ(job.State, store::kJobStateRunning);
  EXPECT_FALSE(job.LeaseUntil.IsZero());
  EXPECT_FALSE(job.WorkerID.empty());
  EXPECT_EQ(AccountState(acc.ID), "provisioning");
  EXPECT_EQ(LogCount("job done"), 0U);
  EXPECT_EQ(LogCount("job failed"), 0U);

  // The next start, once the lease has run out, runs the job again from the beginning.
  auto later = std::make_shared<ManualClock>(base::Time::Now().Add(seconds(301)));
  auto worker = MakeWorker(Quick(), nullptr, later);
  Pool pool(*worker);
  job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("job done") == 1; }));
  EXPECT_EQ(AccountState(acc.ID), "active");
  EXPECT_EQ(agent_.Requests("CreateAccount").size(), 2U);
}

TEST_F(JobsTest, LeaseIsRenewedWhileTheJobRuns) {
  Gate gate;
  agent_.On("CreateAccount", [&](const rpc::Request&) {
    gate.Wait();
    return agenttest::Answer::Result(rpc::CreateAccountResp{});
  });
  auto clock = std::make_shared<ManualClock>(base::Time::FromUnix(1'700'000'000, 123'456'789));
  auto worker = MakeWorker(Quick({.LeaseDuration = milliseconds(40)}), nullptr, clock);
  const int64_t id = Enqueue(kKindAccountCreate, CreatePayload("ivy", 0));
  Pool pool(*worker);
  agent_.WaitForRequests(1);
  const base::Time claimed_until = GetJob(id).LeaseUntil;
  EXPECT_EQ(claimed_until, clock->Now().Add(milliseconds(40)));
  // Within the lease, so no sweep takes the row; a renewal (every 20 ms) moves it along.
  clock->Advance(milliseconds(30));
  const store::Job renewed = WaitJob(id, [&](const store::Job& j) { return j.LeaseUntil > claimed_until; });
  EXPECT_EQ(renewed.State, store::kJobStateRunning);
  EXPECT_EQ(renewed.LeaseUntil, clock->Now().Add(milliseconds(40)));
  gate.Open();
  const store::Job job = WaitFinal(id);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Attempts, 1);
}

TEST_F(JobsTest, OutcomeAndEffectsCommitTogether) {
  const auto acc = MakeAccount("olga");
  auto id = QueueRow(kKindAccountCreate, "{}", acc.ID, "", "", 2);
  ASSERT_TRUE(id) << id.error().Message();
  const auto claim = [&] {
    const base::Time now = base::Time::Now();
    ASSERT_TRUE(Jobs().ClaimNextJobInLane(ctx_, "default", "w-1-0-abcdef", 0, now.Add(minutes(5)), now));
  };
  const auto set_state = [&](const types::AccountState& state) {
    return [&, state](store::sqlite::Conn& tx) { EXPECT_TRUE(store::SetAccountState(tx, acc.ID, state)); };
  };
  claim();

  // Stopped after the effect, before the commit, as a crash would: neither is written.
  {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    auto done = Jobs().CompleteJob(ctx, *id, "{}", [&](store::sqlite::Conn& tx) {
      set_state(types::kAccountStateActive)(tx);
      cancel();
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(GetJob(*id).State, store::kJobStateRunning);
    EXPECT_EQ(AccountState(acc.ID), "provisioning");
  }

  // A failure with an attempt left writes no failure effect; the final one does.
  auto requeued =
      Jobs().RequeueOrFail(ctx_, *id, "busy", base::Time::Now(), set_state(types::kAccountStateFailed));
  ASSERT_TRUE(requeued) << requeued.error().Message();
  EXPECT_TRUE(*requeued);
  EXPECT_EQ(AccountState(acc.ID), "provisioning");
  claim();
  requeued =
      Jobs().RequeueOrFail(ctx_, *id, "busy", base::Time::Now(), set_state(types::kAccountStateFailed));
  ASSERT_TRUE(requeued) << requeued.error().Message();
  EXPECT_FALSE(*requeued);
  EXPECT_EQ(GetJob(*id).State, store::kJobStateFailed);
  EXPECT_EQ(AccountState(acc.ID), "failed");
}

// A reseller with accounts below keeps its row (they name it as their parent): the job is
// done, the removal that could not be made is logged, and the row stays "deleting", which
// signs in no more. Once nothing names it, asking again removes it.
TEST_F(JobsTest, ResellerDeletingItselfWithAccountsBelow) {
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  auto reseller = Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "rita",
                                                                   .Role = types::kRoleReseller,
                                                                   .PackageID = MakePackage(),
                                                                   .Email = "rita@example.test",
                                                                   .PasswordHash = "$argon2id$hash"});
  ASSERT_TRUE(reseller) << reseller.error().Message();
  auto child = Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "cust",
                                                                .Role = types::kRoleUser,
                                                                .PackageID = MakePackage(),
                                                                .Email = "cust@example.test",
                                                                .PasswordHash = "$argon2id$hash",
                                                                .ParentID = reseller->ID});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, reseller->ID, types::kAccountStateDeleting));
  auto worker = MakeWorker(Quick({.Concurrency = 1}));
  Pool pool(*worker);
  const auto remove = [&](const store::CreatedAccount& acc) {
    const int64_t id = Enqueue(kKindAccountDelete,
                               base::json::Marshal(rpc::DeleteAccountReq{.UID = acc.UID}).value(), acc.ID);
    worker->Wake();
    return WaitFinal(id);
  };

  EXPECT_EQ(remove(*reseller).State, store::kJobStateDone);
  EXPECT_EQ(AccountState(reseller->ID), "deleting");
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("job done") == 1; }));
  EXPECT_EQ(LogCount("job effect failed"), 1U);

  EXPECT_EQ(remove(*child).State, store::kJobStateDone);
  EXPECT_EQ(AccountState(child->ID), "gone");
  EXPECT_EQ(remove(*reseller).State, store::kJobStateDone);
  EXPECT_EQ(AccountState(reseller->ID), "gone");
  ASSERT_TRUE(testing::WaitUntil([&] { return LogCount("job done") == 3; }));
  EXPECT_EQ(LogCount("job effect failed"), 1U);
}

}  // namespace
}  // namespace vestrion::jobs
