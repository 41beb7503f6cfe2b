/*
 * Checks the panel's client against a fake agent listening on a socket in the same process. An
 * operation goes from a method of Interface over one of the client's connections to a handler the
 * test has scripted, and the test then compares both the returned Result and the requests the fake
 * recorded. Tests on the fixture use one client with a single bound for calls. The Dial tests
 * choose separate bounds and connection counts, and hold handlers on a Gate so that the order of
 * events does not depend on timing. Such a test must open its gate before it joins the threads
 * whose calls wait there.
 */
#include "panel/internal/agentclient/agentclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::agentclient {
namespace {

using namespace std::chrono_literals;

// Dialing checks the path but opens no connection: the count is still 0 after a successful dial.
// Success here therefore does not tell a caller that an agent is listening.
TEST(DialWithCallTimeoutTest, EmptyPathFailsAndOtherPathsDoNotConnect) {
  auto none = DialWithCallTimeout("", 10min);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "rpc: socket path is required");

  agenttest::FakeAgent agent;
  auto client = DialWithCallTimeout(agent.socket_path(), 10min);
  ASSERT_TRUE(client);
  EXPECT_EQ(agent.Connections(), 0U);
}

// GoogleTest builds a new fixture for each test, so the recorded requests start empty and exact
// counts can be asserted. The agent is declared before the client because the client's constructor
// argument needs its socket path; destruction runs in reverse, so the client goes first.
class AgentClientTest : public ::testing::Test {
 protected:
  AgentClientTest() : client_(std::move(*DialWithCallTimeout(agent_.socket_path(), 10s))) {}

  agenttest::FakeAgent agent_;
  std::unique_ptr<Interface> client_;
  base::Context ctx_;
};

TEST_F(AgentClientTest, OperationsReachTheAgentMethodOfTheirName) {
  agent_.Reply("QuotaStatus", rpc::QuotaStatusResp{
                                  .BlocksUsed = 1024, .BlocksHard = 2048, .InodesUsed = 3, .InodesHard = 4});
  agent_.Reply("RoundcubeStatus", rpc::RoundcubeStatusResp{.Installed = true, .URL = "/webmail/"});
  agent_.Reply("Ping", rpc::PingResp{.ServerTime = "2024-05-01T10:00:00Z"});

  auto quota = client_->QuotaStatus(ctx_, rpc::QuotaStatusReq{.UID = 1001});
  ASSERT_TRUE(quota) << quota.error().Message();
  EXPECT_EQ(quota->BlocksHard, 2048);
  // Reads the parameters back as the agent received them, which covers the encoding of the request
  // as well as the decoding of the answer.
  EXPECT_EQ(agent_.LastParams<rpc::QuotaStatusReq>("QuotaStatus")->UID, 1001U);

  auto webmail = client_->RoundcubeStatus(ctx_, {});
  ASSERT_TRUE(webmail);
  EXPECT_EQ(webmail->URL, "/webmail/");
  ASSERT_TRUE(client_->Ping(ctx_));

  std::vector<std::string> methods;
  for (const auto& r : agent_.Requests()) methods.push_back(r.Method);
  // The order is certain because each call returns before the next one starts.
  EXPECT_EQ(methods, (std::vector<std::string>{"QuotaStatus", "RoundcubeStatus", "Ping"}));
}

// Every operation of the seam sends the method of its own name, and the seam has one exactly
// for the methods the catalogue marks so.
TEST_F(AgentClientTest, EveryOperationReachesTheMethodOfItsName) {
  for (const rpc::MethodInfo& m : kMethods) {
    // An empty JSON object decodes into every response record, so one handler serves all methods.
    // Methods outside the seam get it too, so a call sent under the wrong name shows up in the
    // comparison of names below.
    agent_.On(std::string(m.Name), [](const rpc::Request&) { return agenttest::Answer::ResultJson("{}"); });
  }
  Interface& seam = *client_;
  // Each catalogue line expands to one lambda. Two macros are needed because an operation without
  // a request record, such as Ping, takes only the context. An entry expanded here without a seam
  // method of that name fails to compile.
  const std::vector<std::function<base::Error()>> ops = {
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) \
  [&] { return base::ErrorOf(seam.Name(ctx_, rpc::ReqT{})); },
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) [&] { return base::ErrorOf(seam.Name(ctx_)); },
#include "pkg/rpc/methods.inc"
  };
  // The expected list keeps catalogue order and leaves out methods not marked for the seam: with A
  // marked, B unmarked and C marked, it is A, C. The final comparison thus catches a missing,
  // extra, misnamed or reordered call.
  std::vector<std::string> want;
  for (const rpc::MethodInfo& m : kMethods) {
    if (m.InInterface) want.emplace_back(m.Name);
  }
  for (const auto& op : ops) {
    const base::Error e = op();
    EXPECT_FALSE(e) << e.Message();
  }
  std::vector<std::string> sent;
  for (const auto& r : agent_.Requests()) sent.push_back(r.Method);
  EXPECT_EQ(sent, want);
}

// A group's interface stands alone, so that a backend serving one group implements only it.
static_assert(!std::is_base_of_v<AccountsInterface, MailInterface> &&
              !std::is_base_of_v<MailInterface, WebInterface>);
static_assert(std::is_base_of_v<MailInterface, Interface> && std::is_base_of_v<CoreInterface, Interface>);

TEST_F(AgentClientTest, AGroupInterfaceServesItsGroup) {
  agent_.Reply("MailStatus", rpc::MailStatusResp{});
  // A plain reference conversion is enough, since Interface derives from each group it serves.
  MailInterface& mail = *client_;
  ASSERT_TRUE(mail.MailStatus(ctx_, {}));
  EXPECT_EQ(agent_.Requests("MailStatus").size(), 1U);
}

TEST_F(AgentClientTest, AgentErrorsPassUnchanged) {
  agent_.Fail("CreateMailbox", "handler_error", "create_mailbox: uid, domain, local_part required");
  auto r = client_->CreateMailbox(ctx_, {});
  ASSERT_FALSE(r);
  // The message joins code and text with a colon, while As recovers the typed error, so callers
  // can branch on Code without parsing the message.
  EXPECT_EQ(r.error().Message(), "handler_error: create_mailbox: uid, domain, local_part required");
  ASSERT_NE(r.error().As<rpc::Error>(), nullptr);
  EXPECT_EQ(r.error().As<rpc::Error>()->Code, "handler_error");
}

TEST_F(AgentClientTest, AnswerWithoutResultGivesAnEmptyRecord) {
  agent_.On("EnsureDKIMKey", [](const rpc::Request&) { return agenttest::Answer::ResultJson(""); });
  auto r = client_->EnsureDKIMKey(ctx_, rpc::EnsureDKIMKeyReq{.Domain = "example.com"});
  ASSERT_TRUE(r);
  // Success does not prove that a field was filled in: the record may hold only its defaults.
  EXPECT_EQ(*r, rpc::EnsureDKIMKeyResp{});
}

TEST_F(AgentClientTest, CloseEndsTheClient) {
  agent_.Reply("MailStatus", rpc::MailStatusResp{});
  ASSERT_TRUE(client_->MailStatus(ctx_, {}));
  ASSERT_TRUE(client_->Close());
  // The earlier successful call shows that closing causes this error, and the count of 1 below
  // shows that the refused call never reached the agent.
  EXPECT_EQ(client_->MailStatus(ctx_, {}).error().Message(), "rpc: client closed");
  EXPECT_EQ(agent_.Requests().size(), 1U);
}

TEST(StatusReadsTest, NameOperationsOfTheSeam) {
  for (std::string_view name : kStatusReads) {
    const auto m = std::find_if(kMethods.begin(), kMethods.end(),
                                [&](const rpc::MethodInfo& info) { return info.Name == name; });
    // Must stop the test here, because the next line dereferences the iterator.
    ASSERT_NE(m, kMethods.end()) << name;
    EXPECT_TRUE(m->InInterface) << name;
  }
}

// A gate holds a fake agent's handler until the test opens it.
class Gate {
 public:
  void Wait() {
    // The predicate covers spurious wakeups and also a gate opened before the wait began; nothing
    // closes a gate again, so later waits return at once.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the wakeup between its check
      // and its sleep. The lock is dropped before notifying, so woken threads need not wait for
      // this one.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A status read gives up after its own short bound while work on the host goes on, on a
// connection of its own, for as long as it takes.
TEST(DialTest, StatusReadsHaveTheirOwnBoundBesideLongWork) {
  Gate host_busy;  // outlives the agent, whose handlers may still wait on it
  agenttest::FakeAgent agent;
  agent.On("CageStatus", [&](const rpc::Request&) {
    host_busy.Wait();
    return agenttest::Answer::Result(rpc::CageStatusResp{});
  });
  agent.On("SetLimits", [&](const rpc::Request&) {
    host_busy.Wait();
    return agenttest::Answer::Result(rpc::SetLimitsResp{});
  });
  auto client = Dial(agent.socket_path(), {.CallTimeout = 10min, .StatusTimeout = 30ms, .Connections = 2});
  ASSERT_TRUE(client);
  const base::Context ctx;
  // Written by the worker and read only after join, so it needs no lock.
  base::Result<rpc::SetLimitsResp> work;
  std::thread worker([&] { work = (*client)->SetLimits(ctx, {}); });
  // Makes sure the long call is already held in its handler before the status read starts;
  // otherwise the test might not have them overlap.
  agent.WaitForRequests(1);

  auto status = (*client)->CageStatus(ctx, rpc::CageStatusReq{.UID = 20001});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::ErrDeadlineExceeded)) << status.error().Message();
  host_busy.Open();
  worker.join();
  EXPECT_TRUE(work) << work.error().Message();
  // One connection carried SetLimits and the other CageStatus.
  EXPECT_EQ(agent.Connections(), 2U);
}

// Thirty pages poll a host that is slow to answer status reads; the work an administrator
// started goes through meanwhile instead of queueing behind them.
TEST(DialTest, StalledStatusReadsDoNotHoldUpHostWork) {
  Gate host_slow;  // outlives the agent, whose handlers may still wait on it
  agenttest::FakeAgent agent;
  agent.On("CageStatus", [&](const rpc::Request&) {
    host_slow.Wait();
    return agenttest::Answer::Result(rpc::CageStatusResp{});
  });
  agent.Reply("CreateAccount", rpc::CreateAccountResp{.UID = 20001});
  // The status bound is long here so that no read can time out and free its connection; only the
  // gate ends them.
  auto client =
      Dial(agent.socket_path(),
           {.CallTimeout = 10min, .StatusTimeout = 10min, .Connections = 2, .StatusConnections = 2});
  ASSERT_TRUE(client);
  const base::Context ctx;
  std::atomic<int> status_done{0};
  std::atomic<int> status_ok{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 30; ++i) {
    pollers.emplace_back([&] {
      if ((*client)->CageStatus(ctx, rpc::CageStatusReq{.UID = 20002})) ++status_ok;
      ++status_done;
    });
  }
  // Both status connections are now occupied by stalled reads, so the remaining 28 cannot have
  // reached the agent.
  agent.WaitForRequests(2);

  // Bounded only so that a fault fails the test instead of hanging it.
  auto [bounded, release] = base::WithTimeout(ctx, 30s);
  auto created = (*client)->CreateAccount(bounded, rpc::CreateAccountReq{.Username = "shop", .UID = 20001});
  release();
  EXPECT_EQ(status_done.load(), 0) << "the status reads were still waiting";
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->UID, 20001U);

  host_slow.Open();
  for (auto& p : pollers) p.join();
  EXPECT_EQ(status_ok.load(), 30);
  // Two connections for status reads and one for CreateAccount. The second work connection was
  // allowed but not needed.
  EXPECT_EQ(agent.Connections(), 3U);
  ASSERT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace vestrion::agentclient
