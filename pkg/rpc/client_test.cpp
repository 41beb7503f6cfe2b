/*
 * Runs the RPC client over a unix socket against a scripted agent. A test sets how the agent
 * answers a method, calls it through a Client, and then checks the value or error together with
 * the requests and connections the agent recorded. Those records tell a retry, a redial and a
 * reused connection apart, which the returned value alone would not. Where a call has to be held
 * under way, its handler blocks on gate_ until the test opens it, or TearDown does at the latest.
 */
#include "pkg/rpc/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_core.h"
#include "pkg/rpc/messages_ssh.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::rpc {
namespace {

using agenttest::Answer;
using agenttest::FakeAgent;
using namespace std::chrono_literals;

// Blob carries a payload of any size, for the frame-limit tests.
struct Blob {
  std::string Data;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("data", &Blob::Data)); }
};

// Builds the four length bytes by hand, highest first, so a raw answer can announce any length:
// 4194305 becomes 0, 64, 0, 1.
std::string FrameHeader(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Gate blocks handlers until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a handler that arrives after Open pass at once. The gate does not close
    // again, so opening it a second time in TearDown changes nothing.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Every waiting handler has to be woken, since several may be blocked on the same gate.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RPCClientTest : public ::testing::Test {
 protected:
  // Dial only builds the client, so the agent counts no connection until the first call is made.
  std::unique_ptr<Client> Connect(std::initializer_list<Option> opts = {}) {
    auto c = Client::Dial(agent_.socket_path(), opts);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  // Ids of the requests in the order the agent recorded them. A fresh client starts at 1 and draws
  // a new id for each attempt, so a retried call shows up as two ids.
  std::vector<uint64_t> Ids() const {
    std::vector<uint64_t> ids;
    for (const auto& r : agent_.Requests()) ids.push_back(r.ID);
    return ids;
  }

  // A test that stops at a failed assertion still lets the agent's handlers finish, so the
  // agent can be torn down; the gate outlives the agent.
  void TearDown() override { gate_.Open(); }

  Gate gate_;  // handlers that must wait for the test
  FakeAgent agent_;
  base::Context ctx_;
};

TEST_F(RPCClientTest, TypedCallRoundTrip) {
  const CreateAccountResp want{.UID = 1001,
                               .HomeDir = "/home/u1001",
                               .SliceUnit = "user-1001.slice",
                               .CagedUnit = "vestrion-caged@1001.service"};
  agent_.Reply("CreateAccount", want);
  auto client = Connect();
  CreateAccountReq req{.Username = "alice", .UID = 1001, .Limits = {}, .Shell = ""};
  req.Limits.CPUQuotaPercent = 100;

  auto got = client->CreateAccount(ctx_, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(client->CreateAccount(ctx_, req));

  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
  const auto sent = agent_.Requests();
  EXPECT_EQ(sent[0].Method, "CreateAccount");
  // The agent's copy of the params is decoded again and compared with req, which covers the
  // encoding of the nested limits too.
  EXPECT_EQ(*agent_.LastParams<CreateAccountReq>("CreateAccount"), req);
  EXPECT_EQ(agent_.Connections(), 1U);  // the connection is reused
}

TEST_F(RPCClientTest, AgentErrorsComeBackAsErrorValues) {
  agent_.Fail("DeleteAccount", "handler_error", "delete: uid is required");
  auto both = Answer::Fail("handler_error", "boom");
  // This answer carries both an error and a result. The client looks at the error first and
  // returns before it searches for a result, so the uid is not decoded.
  both.ResultText = R"({"uid":5})";
  agent_.Enqueue("CageStatus", both);
  auto client = Connect();

  // Each call is kept as a function so that it runs inside the loop, under the trace of its own
  // case, and not while the table is built.
  struct Case {
    std::string Name;
    std::function<base::Error()> Call;
    std::string Code;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {"method the agent does not offer", [&] { return client->QuotaStatus(ctx_, {}).error(); },
       "unknown_method", "unknown_method: QuotaStatus"},
      {"handler failure", [&] { return client->DeleteAccount(ctx_, {}).error(); }, "handler_error",
       "handler_error: delete: uid is required"},
      {"error beside a result", [&] { return client->CageStatus(ctx_, {}).error(); }, "handler_error",
       "handler_error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const base::Error err = c.Call();
    EXPECT_EQ(err.Message(), c.Text);
    ASSERT_NE(err.As<Error>(), nullptr);
    EXPECT_EQ(err.As<Error>()->Code, c.Code);
    // This is what stops a repeat: CallEncoded sends a second time only after a connection error,
    // hence three requests for three calls.
    EXPECT_FALSE(IsConnError(err));
  }
  EXPECT_EQ(agent_.Requests().size(), 3U);  // none was repeated
  EXPECT_EQ(agent_.Connections(), 1U);
}

// Covers three ways for a result to be missing: an empty result text, a JSON null, and an envelope
// with nothing but an id. CallOnce treats them alike and returns success without decoding.
TEST_F(RPCClientTest, AnswerWithoutResultLeavesDestinationAlone) {
  agent_.Enqueue("WipeAccountHome", Answer::ResultJson(""));
  agent_.Enqueue("WipeAccountHome", Answer::ResultJson("null"));
  // The header says 9 because {"id":99} is nine bytes long. The client does not compare the id
  // with the one it sent.
  agent_.Enqueue("WipeAccountHome", Answer::Raw(FrameHeader(9) + R"({"id":99})"));  // another id is fine
  auto client = Connect();
  for (int i = 0; i < 3; ++i) {
    // The destination is filled beforehand so that a write to it would show. The generic Call is
    // used because a typed operation creates its own response and could not reveal this.
    WipeAccountHomeResp dest{.HomeDir = "kept", .Removed = 3};
    ASSERT_TRUE(client->Call(ctx_, "WipeAccountHome", WipeAccountHomeReq{.UID = 7}, dest));
    EXPECT_EQ(dest.HomeDir, "kept");
    EXPECT_EQ(dest.Removed, 3);
  }
}

TEST_F(RPCClientTest, ParamsAreAlwaysSentExceptForPing) {
  agent_.Reply("SSHStatus", SSHStatusResp{});
  agent_.Reply("Ping", PingResp{.ServerTime = "2024-05-01T10:00:00Z"});
  auto client = Connect();
  ASSERT_TRUE(client->SSHStatus(ctx_, {}));
  auto ping = client->Ping(ctx_);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->ServerTime, "2024-05-01T10:00:00Z");
  const auto sent = agent_.Requests();
  // An empty request record still travels as an object, while Ping passes nullptr and its request
  // has no params at all.
  EXPECT_EQ(sent[0].Params.Text, "{}");
  EXPECT_TRUE(sent[1].Params.Text.empty());
}

TEST_F(RPCClientTest, BadAnswersAreNotRepeated) {
  // The five bytes are valid JSON but an array, so decoding fails at the envelope, before any
  // result is looked for.
  agent_.Enqueue("FSStat", Answer::Raw(FrameHeader(5) + "[1,2]"));
  // Here the envelope is fine and the -1 is refused while the result is decoded, which gives the
  // other message prefix.
  agent_.Enqueue("FSStat", Answer::ResultJson(R"({"entry":{"mode":-1}})"));
  auto client = Connect();
  auto envelope = client->FSStat(ctx_, {});
  ASSERT_FALSE(envelope);
  EXPECT_TRUE(envelope.error().Message().starts_with("rpc: unmarshal: ")) << envelope.error().Message();
  auto result = client->FSStat(ctx_, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("rpc: unmarshal result: ")) << result.error().Message();
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
  // Both answers were read whole before decoding failed, so nothing is left in the stream and the
  // connection can serve on.
  EXPECT_EQ(agent_.Connections(), 1U);
}

// The request carries the time its call has left: under this call timeout, a number of seven
// digits all through a test.
constexpr auto kSevenDigitTimeout = 9999s;
// Only the number of digits matters, since it fixes the envelope's size. The time left is cut down
// to whole milliseconds, so a request may carry 9998999 instead, which is just as long.
constexpr uint64_t kSevenDigitMS = 9'999'000;

// A Blob whose request envelope is exactly size bytes for the given id, sent by a client whose
// call timeout is kSevenDigitTimeout.
Blob RequestBlob(uint64_t id, size_t size) {
  // The probe is the same envelope with empty data, so its size is the overhead to subtract. Each
  // x then adds exactly one byte, as it needs no escaping in JSON.
  const Request probe{.ID = id, .Method = "Blob", .TimeoutMS = kSevenDigitMS, .Params = {R"({"data":""})"}};
  return Blob{std::string(size - base::json::Marshal(probe)->size(), 'x')};
}

TEST_F(RPCClientTest, RequestPayloadLimit) {
  // The handler answers with the length of the params it received, which proves that the largest
  // request arrived whole.
  agent_.On("Blob",
            [](const Request& req) { return Answer::ResultJson(std::to_string(req.Params.Text.size())); });
  auto client = Connect({WithCallTimeout(kSevenDigitTimeout)});
  size_t params_size = 0;
  ASSERT_TRUE(client->Call(ctx_, "Blob", RequestBlob(1, kMaxPayload), params_size));
  EXPECT_EQ(params_size,
            kMaxPayload - std::string(R"({"id":1,"method":"Blob","timeout_ms":9999000,"params":})").size());

  // Id 2 has as many digits as id 1, so the one extra byte comes from the data alone and the
  // payload is just over the limit.
  auto over = client->Call(ctx_, "Blob", RequestBlob(2, kMaxPayload + 1), params_size);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "rpc: payload too large: 4194305 > 4194304");
  EXPECT_EQ(agent_.Requests().size(), 1U);  // nothing was written

  ASSERT_TRUE(client->Call(ctx_, "Blob", Blob{"small"}, params_size));
  EXPECT_EQ(agent_.Connections(), 1U);  // and the connection stayed usable
}

TEST_F(RPCClientTest, AnswerPayloadLimit) {
  // The answer {"id":1,"result":"xx..."} is exactly the largest payload.
  const std::string overhead = R"({"id":1,"result":""})";
  // This is the first call of a fresh client, so its id takes one digit. The overhead is then 20
  // bytes, which leaves 4194284 for the text.
  agent_.Enqueue("Blob", Answer::ResultJson("\"" + std::string(kMaxPayload - overhead.size(), 'y') + "\""));
  // The body is sent along with its header, so the refused bytes really are waiting in the stream
  // when the client gives up on this answer.
  agent_.Enqueue("Blob", Answer::Raw(FrameHeader(kMaxPayload + 1) + std::string(kMaxPayload + 1, ' ')));
  agent_.Enqueue("Blob", Answer::ResultJson(R"("after")"));
  auto client = Connect();

  std::string got;
  ASSERT_TRUE(client->Call(ctx_, "Blob", nullptr, got));
  EXPECT_EQ(got.size(), kMaxPayload - overhead.size());

  auto over = client->Call(ctx_, "Blob", nullptr, got);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "rpc: payload too large: 4194305 > 4194304");
  EXPECT_EQ(agent_.Requests().size(), 2U);  // not repeated

  // The rest of the oversized answer must not be taken for the next answer.
  ASSERT_TRUE(client->Call(ctx_, "Blob", nullptr, got));
  EXPECT_EQ(got, "after");
  // CallOnce drops the connection after an oversized answer, because its unread bytes would be
  // parsed as the next frame. The third call therefore dials a second one.
  EXPECT_EQ(agent_.Connections(), 2U);
}

TEST_F(RPCClientTest, RetriesOnceAfterTheAgentHangsUp) {
  // The queued hang-up meets the first attempt and the standing reply meets the second, so the
  // caller sees only a success.
  agent_.Enqueue("Ping", Answer::HangUp());
  agent_.Reply("Ping", PingResp{.ServerTime = "now"});
  auto client = Connect();
  auto ping = client->Ping(ctx_);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(agent_.Connections(), 2U);
}

TEST_F(RPCClientTest, GivesUpAfterTheSecondHangUp) {
  // The handler hangs up every time, so the retry fails like the first attempt and there is no
  // third.
  agent_.On("Ping", [](const Request&) { return Answer::HangUp(); });
  auto client = Connect();
  auto ping = client->Ping(ctx_);
  ASSERT_FALSE(ping);
  // The agent took the request and went away without an answer: said so, the cause kept.
  EXPECT_TRUE(ping.error().Is(base::ErrEOF)) << ping.error().Message();
  // Both attempts had written their request whole before the stream ended. That makes the failure
  // a stopped agent and rules out an unreachable one.
  EXPECT_TRUE(ping.error().Is(ErrAgentStopped));
  EXPECT_FALSE(ping.error().Is(ErrUnreachable));
  EXPECT_EQ(ping.error().Message(), "rpc: call Ping: the host agent stopped during the call (EOF)");
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
}

// Cut mid-call, and gone when the call is sent again: both are told.
TEST_F(RPCClientTest, AgentGoneMidCallAndAwayAfter) {
  agent_.On("Ping", [&](const Request&) {
    ::unlink(agent_.socket_path().c_str());  // no new connection gets through
    // The connection in use is not affected by the unlink. Only the dial of the second attempt
    // fails, as the socket's path no longer exists.
    return Answer::HangUp();
  });
  auto client = Connect();
  auto ping = client->Ping(ctx_);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(ErrAgentStopped)) << ping.error().Message();
  EXPECT_TRUE(ping.error().Is(ErrUnreachable));
  // This cause comes from the failed second dial, while ErrAgentStopped stems from the first
  // attempt. The call reports both.
  EXPECT_TRUE(ping.error().Is(base::ErrNotExist));
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1}));
}

// Each request tells the agent how long its call still waits for the answer.
TEST_F(RPCClientTest, RequestCarriesTheTimeTheCallStillHas) {
  agent_.Reply("Ping", PingResp{});
  auto client = Connect({WithCallTimeout(10min)});
  ASSERT_TRUE(client->Ping(ctx_));
  // The derived deadline of one minute is earlier than the client's ten, so the second request
  // must carry the smaller number.
  auto [bounded, release] = base::WithTimeout(ctx_, 1min);
  ASSERT_TRUE(client->Ping(bounded));
  release();
  const auto requests = agent_.Requests("Ping");
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_GT(requests[0].TimeoutMS, 0U);
  // Some time has passed before the request is built, so the test can only give a range: ten
  // minutes are 600000 ms at most.
  EXPECT_LE(requests[0].TimeoutMS, 600000U);
  EXPECT_GT(requests[1].TimeoutMS, 0U);
  EXPECT_LE(requests[1].TimeoutMS, 60000U) << "the caller's own deadline comes first";
}

TEST_F(RPCClientTest, ReconnectsWhenTheAgentClosedAnIdleConnection) {
  // The agent closes right after its answer, so the close may reach the client before or after the
  // second call checks for it. The test has to accept both outcomes.
  agent_.Enqueue("Ping", Answer::Result(PingResp{.ServerTime = "first"}).ThenHangUp());
  agent_.Reply("Ping", PingResp{.ServerTime = "second"});
  auto client = Connect();
  ASSERT_TRUE(client->Ping(ctx_));
  auto second = client->Ping(ctx_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ServerTime, "second");
  // A close the client sees before it sends goes to a new connection at once (id 2); one
  // that crosses the request costs it the closed connection's id.
  const std::vector<uint64_t> ids = Ids();
  EXPECT_TRUE(ids == (std::vector<uint64_t>{1, 2}) || ids == (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(agent_.Connections(), 2U);
}

TEST_F(RPCClientTest, CancelledContextFailsWithoutSending) {
  agent_.Reply("Ping", PingResp{.ServerTime = "t"});
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  auto client = Connect();
  auto r = client->Ping(cancelled);
  ASSERT_FALSE(r);
  // A free slot is handed out without a look at the context, so the cancellation first shows in
  // the dial and the message carries the dial's prefixes.
  EXPECT_EQ(r.error().Message(), "rpc: dial " + agent_.socket_path() + ": dial unix " + agent_.socket_path() +
                                     ": context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(agent_.Connections(), 0U);

  ASSERT_TRUE(client->Ping(ctx_));
  // With a connection already open there is no dial to fail. CallOnce checks the context itself
  // before it builds the request, and that error is not a connection error, so the connection is
  // kept.
  auto on_open = client->Ping(cancelled);
  ASSERT_FALSE(on_open);
  EXPECT_TRUE(on_open.error().Is(base::ErrCanceled)) << on_open.error().Message();
  EXPECT_EQ(agent_.Requests().size(), 1U);
  ASSERT_TRUE(client->Ping(ctx_));
  EXPECT_EQ(agent_.Connections(), 1U) << "the unused connection stays";
}

// The agent works on the first request until the gate opens; the caller gives up meanwhile.
// The first request is told by its id: on a busy machine the second one's handler can run
// before the first one's.
TEST_F(RPCClientTest, CancellingAnExchangeEndsItAndReplacesTheConnection) {
  agent_.On("Ping", [&](const Request& req) {
    if (req.ID == 1) gate_.Wait();
    return Answer::Result(PingResp{.ServerTime = "t"});
  });
  auto client = Connect();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Result<PingResp> cut;
  std::thread caller([&, ctx = ctx] { cut = client->Ping(ctx); });
  // Cancelling only after the agent has the request makes sure that the exchange is cut, and not
  // the dial before it.
  agent_.WaitForRequests(1);
  cancel();
  caller.join();  // returns while the agent still works
  ASSERT_FALSE(cut);
  // Shutting the socket down makes the read fail, but Exchange replaces that failure with the
  // cancellation, so the caller does not see a closed connection as the reason.
  EXPECT_EQ(cut.error().Message(), "rpc: call Ping: context canceled");
  EXPECT_TRUE(cut.error().Is(base::ErrCanceled));
  EXPECT_FALSE(cut.error().Is(ErrUnreachable));

  // The late answer would be taken for the next call's: a fresh connection serves it.
  auto next = client->Ping(ctx_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(agent_.Connections(), 2U);
  // One request for each call: the cancelled one was not sent again.
  EXPECT_EQ(agent_.Requests().size(), 2U);
  gate_.Open();
}

TEST_F(RPCClientTest, OtherCallsGoOnWhileOneMethodStalls) {
  agent_.On("CreateAccount", [&](const Request&) {
    gate_.Wait();
    return Answer::Result(CreateAccountResp{.UID = 20001});
  });
  agent_.Reply("QuotaStatus", QuotaStatusResp{.BlocksUsed = 7});
  // The stalled call holds one of the three connections. The four pollers share the other two, so
  // they also have to queue for a slot among themselves.
  auto client = Connect({WithConnections(3)});
  base::Result<CreateAccountResp> slow;
  std::thread creator([&] { slow = client->CreateAccount(ctx_, {}); });
  // The pollers start only once the slow call occupies its slot, otherwise they might run without
  // any stall beside them.
  agent_.WaitForRequests(1);

  std::vector<std::thread> pollers;
  std::atomic<int> served{0};
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto q = client->QuotaStatus(ctx_, {});
        if (q && q->BlocksUsed == 7) ++served;
      }
    });
  }
  for (auto& p : pollers) p.join();
  EXPECT_EQ(served.load(), 40);
  // This is an upper bound because the slot released last is taken first, so a slot may never be
  // needed and never dialled.
  EXPECT_LE(agent_.Connections(), 3U);

  gate_.Open();
  creator.join();
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->UID, 20001U);
}

TEST_F(RPCClientTest, WaitForAConnectionEndsWithTheCallsContext) {
  agent_.On("CreateAccount", [&](const Request&) {
    gate_.Wait();
    return Answer::Result(CreateAccountResp{});
  });
  agent_.Reply("CageStatus", CageStatusResp{});
  // The client has one connection, and the slow call holds it. The 20 ms cover the wait for a slot
  // as well, because the deadline is set before Acquire.
  auto client = Connect({WithMethodTimeout("CageStatus", 20ms)});
  std::thread creator([&] { EXPECT_TRUE(client->CreateAccount(ctx_, {})); });
  agent_.WaitForRequests(1);

  auto timed_out = client->CageStatus(ctx_, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "rpc: wait for a connection: context deadline exceeded");
  EXPECT_TRUE(timed_out.error().Is(base::ErrDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Result<CreateAccountResp> waiting;
  std::thread waiter([&, ctx = ctx] { waiting = client->CreateAccount(ctx, {}); });
  // The cancel may come before or after the waiter joins the queue. Acquire checks the context
  // before each wait and is woken by the cancellation, so both orders end the same way.
  cancel();
  waiter.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(base::ErrCanceled)) << waiting.error().Message();

  gate_.Open();
  creator.join();
  EXPECT_EQ(agent_.Requests().size(), 1U);  // neither waiting call was sent
  // Both waiters took themselves out of the queue when they gave up, so the released slot became
  // idle and this call can take it.
  ASSERT_TRUE(client->CageStatus(ctx_, {}));
}

TEST_F(RPCClientTest, MethodTimeoutBoundsOnlyItsMethod) {
  agent_.On("CageStatus", [&](const Request&) {
    gate_.Wait();
    return Answer::Result(CageStatusResp{});
  });
  agent_.Reply("Ping", PingResp{});
  // The two limits lie far apart, so a CageStatus call that ends in a timeout can only have been
  // stopped by its own 30 ms.
  auto client = Connect({WithCallTimeout(10s), WithMethodTimeout("CageStatus", 30ms)});
  auto status = client->CageStatus(ctx_, {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrTimeout)) << status.error().Message();
  // The handler of the first method is still blocked here. Ping gets through because the timed-out
  // connection was dropped and the slot dials anew.
  ASSERT_TRUE(client->Ping(ctx_));
  gate_.Open();
}

TEST_F(RPCClientTest, UnreachableMarksOnlyCallsThatNeverReachedTheAgent) {
  testutil::TempDir dir;
  const std::string refusing = dir.Join("refusing.sock");
  ASSERT_TRUE(ListenUnix(refusing));  // closed at once: the file stays and refuses connections
  agent_.On("Ping", [](const Request&) { return Answer::HangUp(); });
  agent_.Fail("CageStatus", "handler_error", "boom");

  // Held by pointer so that the agent can be destroyed in the middle of the test, while the client
  // still has a connection to it.
  auto gone_agent = std::make_unique<FakeAgent>();
  gone_agent->Reply("Ping", PingResp{});
  auto stale = Client::Dial(gone_agent->socket_path());
  ASSERT_TRUE(stale);
  ASSERT_TRUE((*stale)->Ping(ctx_));
  gone_agent.reset();  // the open connection ends with it, and its socket goes away

  // Makes a new client for each use, so these cases start without a connection and their failure
  // comes from the dial.
  auto at = [&](const std::string& path) { return std::move(*Client::Dial(path)); };
  auto answered = Connect();
  // A timeout of zero gives a context that is over from the start. Nothing is sent then either,
  // but the caller's own deadline says nothing about the agent, so the call is not marked
  // unreachable.
  auto [expired, release] = base::WithTimeout(ctx_, 0ns);
  struct Case {
    std::string Name;
    std::function<base::Error()> Call;
    bool Unreachable;
  };
  const std::vector<Case> cases = {
      {"missing socket", [&] { return at(dir.Join("none.sock"))->Ping(ctx_).error(); }, true},
      {"refused", [&] { return at(refusing)->Ping(ctx_).error(); }, true},
      {"agent gone since the last call", [&] { return (*stale)->Ping(ctx_).error(); }, true},
      {"hung up after the request", [&] { return answered->Ping(ctx_).error(); }, false},
      {"agent error", [&] { return answered->CageStatus(ctx_, {}).error(); }, false},
      {"deadline passed", [&] { return at(dir.Join("none.sock"))->Ping(expired).error(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const base::Error err = c.Call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Is(ErrUnreachable), c.Unreachable) << err.Message();
    // The mark is added as a cause only, and the message stays that of the failed dial.
    EXPECT_EQ(err.Message().find("unreachable"), std::string::npos) << "the text is the attempt's own";
  }
  release();
}

TEST(ClientDialTest, EmptyPathAndMissingSocket) {
  auto empty = Client::Dial("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrSocketRequired);

  testutil::TempDir dir;
  const std::string path = dir.Join("missing.sock");
  // Dial refuses an empty path but does not look at the file system, so the missing socket is
  // reported by the first call.
  auto client = Client::Dial(path);
  ASSERT_TRUE(client);
  auto r = (*client)->Ping(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rpc: dial " + path + ": dial unix " + path + ": connect: no such file or directory");
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  EXPECT_TRUE(IsConnError(r.error()));
}

TEST_F(RPCClientTest, ExpiredDeadlineFailsTheCall) {
  agent_.Reply("Ping", PingResp{});
  auto client = Connect();
  ASSERT_TRUE(client->Ping(ctx_));

  // The connection is open but the time is already up. The first attempt fails on it and drops it,
  // the second fails in the dial, so the agent's count stays at one request.
  auto [expired, cancel] = base::WithTimeout(ctx_, 0ns);
  auto r = client->Ping(expired);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(agent_.Requests().size(), 1U);

  ASSERT_TRUE(client->Ping(ctx_));
  EXPECT_EQ(agent_.Connections(), 2U);  // the timed-out connection was dropped
}

TEST_F(RPCClientTest, DeadlinePassingWhileTheAgentWorks) {
  std::atomic<bool> first{true};
  agent_.On("Ping", [&](const Request&) {
    // The exchange returns true once, so only the first request blocks and later ones are answered
    // at once. The flag is atomic because handlers may run on different threads.
    if (first.exchange(false)) gate_.Wait();
    return Answer::Result(PingResp{.ServerTime = "late"});
  });
  auto client = Connect({WithCallTimeout(50ms)});
  auto r = client->Ping(ctx_);
  // Opened before the assertions, so the handler can finish even if one of them ends the test
  // early.
  gate_.Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrAgentTimeout));
  // The request had been sent, but a timeout does not count as the connection ending, so the agent
  // is reported as slow and not as stopped.
  EXPECT_FALSE(r.error().Is(ErrAgentStopped));
  EXPECT_TRUE(r.error().Message().starts_with("rpc: call Ping: the host agent did not answer in time ("))
      << r.error().Message();

  auto next = client->Ping(ctx_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(agent_.Connections(), 2U);
}

TEST_F(RPCClientTest, CloseWaitsForTheCallInProgress) {
  agent_.On("Ping", [&](const Request&) {
    gate_.Wait();
    return Answer::Result(PingResp{.ServerTime = "t"});
  });
  auto client = Connect();
  base::Result<PingResp> in_flight;
  std::thread caller([&] { in_flight = client->Ping(ctx_); });
  agent_.WaitForRequests(1);

  // Set just before the gate opens. A Close that returned while the call was still in progress
  // could read it as false.
  std::atomic<bool> opened{false};
  bool closed_after_answer = false;
  base::Result<void> closed;
  std::thread closer([&] {
    closed = client->Close();
    closed_after_answer = opened.load();
  });
  opened.store(true);
  gate_.Open();
  caller.join();
  closer.join();

  ASSERT_TRUE(in_flight) << in_flight.error().Message();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed_after_answer);
  EXPECT_EQ(client->Ping(ctx_).error(), ErrClientClosed);
  // The empty method name shows the order of the checks: a closed client is reported before the
  // name is looked at.
  EXPECT_EQ(client->Call(ctx_, "", nullptr).error(), ErrClientClosed);
  EXPECT_EQ(client->Call(ctx_, "", nullptr).error().Message(), "rpc: client closed");
  // The slots are all idle and hold no connection by now, so the second Close neither waits nor
  // finds an error.
  EXPECT_TRUE(client->Close());  // a second Close has nothing to close
  EXPECT_EQ(agent_.Connections(), 1U);
}

TEST_F(RPCClientTest, EmptyMethodNameAndNeverConnectedClose) {
  auto client = Connect();
  // The name is checked before a slot is taken, so this call does not dial and the agent counts no
  // connection.
  EXPECT_EQ(client->Call(ctx_, "", nullptr).error().Message(), "rpc: method name is required");
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(agent_.Connections(), 0U);
}

TEST_F(RPCClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // The handler returns the params as the result, so a thread that received another call's answer
  // would find the wrong text in it.
  agent_.On("Blob", [](const Request& req) { return Answer::ResultJson(req.Params.Text); });
  auto client = Connect();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The text is different for each call: thread 3 sends "3/17" in its round 17.
        const Blob sent{std::to_string(t) + "/" + std::to_string(i)};
        Blob got;
        // A failed call counts as a mismatch too, so a total of zero also means that all calls
        // succeeded.
        if (!client->Call(ctx_, "Blob", sent, got) || got.Data != sent.Data) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Eight threads with 25 calls each make 200 requests. A retry would raise the number, and a lost
  // connection would raise the count below.
  EXPECT_EQ(agent_.Requests().size(), 200U);
  EXPECT_EQ(agent_.Connections(), 1U);
}

}  // namespace
}  // namespace vestrion::rpc
