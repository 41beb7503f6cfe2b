#include "agent/server/rpc/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_files.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent {
namespace {

struct Echo {
  std::string Text;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("text", &Echo::Text)); }
};

Dispatcher TestDispatcher(std::optional<base::Logger> log) {
  Dispatcher d(std::move(log));
  d.Add("Echo", [](const base::Context&, std::string_view params) -> base::Result<Answer> {
    auto e = base::json::Unmarshal<Echo>(params);
    if (!e) return e.error();
    return Answer(*e);
  });
  d.Add("Fail", [](const base::Context&, std::string_view) -> base::Result<Answer> {
    return base::New("create: username and uid are required");
  });
  d.Add("Taken", [](const base::Context&, std::string_view) -> base::Result<Answer> {
    return base::Errorf("create: %w", rpc::WithAnswerCode("uid_taken", base::New("uid 20005 is held")));
  });
  d.Add("NaN", [](const base::Context&, std::string_view) -> base::Result<Answer> {
    return Answer(std::numeric_limits<double>::quiet_NaN());
  });
  d.Add("Boom", [](const base::Context&, std::string_view) -> base::Result<Answer> {
    throw std::runtime_error("index out of range [3] with length 2");
  });
  return d;
}

rpc::Request Req(uint64_t id, std::string method, std::string params = {}) {
  rpc::Request r;
  r.ID = id;
  r.Method = std::move(method);
  r.Params.Text = std::move(params);
  return r;
}

TEST(DispatcherTest, ErrorCodes) {
  auto sink = std::make_shared<base::MemorySink>();
  const Dispatcher d = TestDispatcher(base::Logger(sink));
  struct Case {
    rpc::Request Req;
    std::string Code;  // empty: success
    std::string Message;
  };
  const std::vector<Case> cases = {
      {Req(1, "Echo", R"({"text":"hi"})"), "", ""},
      {Req(2, "echo"), "unknown_method", "echo"},
      {Req(3, "Fail"), "handler_error", "create: username and uid are required"},
      {Req(4, "NaN"), "encode_error", ""},
      {Req(6, "Taken"), "uid_taken", "create: uid 20005 is held"},
      {Req(5, "Boom"), "handler_panic", "index out of range [3] with length 2"},
  };
  for (const auto& c : cases) {
    const rpc::Response resp = d.Dispatch(base::Context(), c.Req);
    EXPECT_EQ(resp.ID, c.Req.ID);
    if (c.Code.empty()) {
      EXPECT_FALSE(resp.Error);
      EXPECT_EQ(resp.Result.Text, R"({"text":"hi"})");
      continue;
    }
    ASSERT_TRUE(resp.Error) << c.Req.Method;
    EXPECT_EQ(resp.Error->Code, c.Code);
    if (!c.Message.empty()) {
      EXPECT_EQ(resp.Error->Message, c.Message);
    }
    EXPECT_TRUE(resp.Result.empty());
  }
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("msg":"handler panic")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("method":"Boom")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("stack":")"), std::string::npos);
}

TEST(DispatcherTest, LaterEntryReplaces) {
  Dispatcher d(std::nullopt);
  d.Add("X", [](const base::Context&, std::string_view) -> base::Result<Answer> { return Answer(1); });
  d.Add("X", [](const base::Context&, std::string_view) -> base::Result<Answer> { return Answer(2); });
  d.Add("Boom", [](const base::Context&, std::string_view) -> base::Result<Answer> { throw 7; });
  EXPECT_EQ(d.Methods(), (std::vector<std::string>{"Boom", "X"}));
  EXPECT_EQ(d.Dispatch(base::Context(), Req(1, "X")).Result.Text, "2");
  EXPECT_EQ(d.Dispatch(base::Context(), Req(2, "Boom")).Error->Code, "handler_panic");
}

// TypedGroup answers two methods of the accounts group through typed registration.
class TypedGroup {
 public:
  using Group = rpc::group::Accounts;

  void Register(Dispatcher& d) {
    d.Register<&TypedGroup::QuotaStatus>(*this, "quota_status");
    d.Register<&TypedGroup::HostQuotaInspect>(*this, IgnoreParams{});
  }
  base::Result<rpc::QuotaStatusResp> QuotaStatus(const base::Context& /*ctx*/,
                                                 const rpc::QuotaStatusReq& req) {
    UIDs.push_back(req.UID);
    if (req.UID == 13) return base::New("quota_status: no project for uid 13");
    return rpc::QuotaStatusResp{.BlocksUsed = req.UID * int64_t{2}, .InodesHard = 9};
  }
  base::Result<rpc::HostQuotaInspectResp> HostQuotaInspect(const base::Context& /*ctx*/,
                                                           const rpc::HostQuotaInspectReq& /*req*/) const {
    return rpc::HostQuotaInspectResp{.FSType = "xfs", .UntaggedUIDs = {20001}};
  }

  std::vector<uint32_t> UIDs;
};

std::string BadParams(std::string_view op, std::string_view params) {
  return std::string(op) +
         ": bad params: " + base::json::Unmarshal<rpc::QuotaStatusReq>(params).error().Message();
}

TEST(TypedRegistrationTest, DecodesTheRequestAndEncodesTheAnswer) {
  TypedGroup group;
  Dispatcher d(std::nullopt);
  group.Register(d);
  EXPECT_EQ(d.Methods(), (std::vector<std::string>{"HostQuotaInspect", "QuotaStatus"}));
  struct Case {
    std::string Name;
    rpc::Request Req;
    std::string Result;   // the answer's result, when it succeeds
    std::string Message;  // the handler_error's message otherwise
  };
  const std::vector<Case> cases = {
      {"record", Req(1, "QuotaStatus", R"({"uid":21})"),
       *base::json::Marshal(rpc::QuotaStatusResp{.BlocksUsed = 42, .InodesHard = 9}), ""},
      {"handler error", Req(2, "QuotaStatus", R"({"uid":13})"), "", "quota_status: no project for uid 13"},
      {"no params", Req(3, "QuotaStatus"), "", BadParams("quota_status", "")},
      {"malformed", Req(4, "QuotaStatus", "{uid"), "", BadParams("quota_status", "{uid")},
      {"wrong type", Req(5, "QuotaStatus", R"({"uid":"21"})"), "",
       BadParams("quota_status", R"({"uid":"21"})")},
      {"ignored params", Req(6, "HostQuotaInspect", "{uid"),
       *base::json::Marshal(rpc::HostQuotaInspectResp{.FSType = "xfs", .UntaggedUIDs = {20001}}), ""},
  };
  for (const auto& c : cases) {
    const rpc::Response resp = d.Dispatch(base::Context(), c.Req);
    EXPECT_EQ(resp.ID, c.Req.ID) << c.Name;
    if (c.Message.empty()) {
      EXPECT_FALSE(resp.Error) << c.Name << ": " << resp.Error->Message;
      EXPECT_EQ(resp.Result.Text, c.Result) << c.Name;
      continue;
    }
    ASSERT_TRUE(resp.Error) << c.Name;
    EXPECT_EQ(resp.Error->Code, "handler_error") << c.Name;
    EXPECT_EQ(resp.Error->Message, c.Message) << c.Name;
  }
  // Params that do not decode never reach the handler.
  EXPECT_EQ(group.UIDs, (std::vector<uint32_t>{21, 13}));
}

// The server answers a parsed frame straight into its output: the text must be the one
// Dispatch gives for the request as the frame decodes, answers, errors and aborts alike.
TEST(DispatcherTest, AnswersWrittenInPlaceMatchDispatch) {
  TypedGroup group;
  Dispatcher d = TestDispatcher(base::Logger::Discard());
  group.Register(d);
  const std::vector<rpc::Request> requests = {
      Req(1, "Echo", R"({"text":"hi \u003cthere\u003e"})"),
      Req(2, "echo"),
      Req(3, "Fail"),
      Req(4, "NaN"),
      Req(5, "Boom"),
      Req(6, "QuotaStatus", R"({"uid":21})"),
      Req(7, "QuotaStatus", R"({"uid":13})"),
      Req(8, "QuotaStatus"),
      Req(9, "QuotaStatus", R"({"uid":"21"})"),
      Req(10, "QuotaStatus", "null"),
      Req(11, "HostQuotaInspect", "[1]"),
  };
  base::json::Document doc;
  for (const auto& req : requests) {
    SCOPED_TRACE(req.Method + " " + req.Params.Text);
    const std::string frame = *base::json::Marshal(req);
    ASSERT_TRUE(doc.Parse(frame));
    auto in = rpc::DecodeRequest(doc.Value());
    ASSERT_TRUE(in);
    std::string out = "kept";
    d.DispatchTo(base::Context(), *in, out);
    const auto decoded = base::json::Unmarshal<rpc::Request>(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(out, "kept" + *base::json::Marshal(d.Dispatch(base::Context(), *decoded)));
  }
}

// A running server on a temporary socket.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerConfig cfg) {
    cfg.SocketPath = socket_;
    cfg.Logger = base::Logger(sink_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    server_ = std::thread([this, ctx, cfg] { served_ = Serve(ctx, dispatcher_, cfg); });
    // The server logs once the socket has its mode and group.
    while (!LogHas(R"("msg":"agent rpc listening")")) std::this_thread::yield();
  }
  void TearDown() override {
    if (server_.joinable()) {
      cancel_();
      server_.join();
      EXPECT_TRUE(served_) << served_.error().Message();
    }
  }
  std::unique_ptr<rpc::Conn> Dial() {
    auto c = rpc::DialUnix(base::Context(), socket_, std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  bool LogHas(std::string_view text) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testutil::TempDir dir_;
  std::string socket_ = dir_.Join("run/agent.sock");
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  Dispatcher dispatcher_ = TestDispatcher(base::Logger(sink_));
  base::CancelFunc cancel_;
  std::thread server_;
  base::Result<void> served_;
};

TEST_F(ServerTest, ConnectionSurvivesErrorAnswers) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("run"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(socket_, "stale"));  // left by a crash
  Start({.AllowedUID = ::geteuid()});
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660U);

  auto conn = Dial();
  rpc::BufferedReader rd(*conn);
  for (const auto& [req, code] :
       std::vector<std::pair<rpc::Request, std::string>>{{Req(7, "Nope"), "unknown_method"},
                                                         {Req(8, "Boom"), "handler_panic"},
                                                         {Req(9, "Echo", R"({"text":"x"})"), ""}}) {
    ASSERT_TRUE(rpc::WriteFrame(*conn, req));
    rpc::Response resp;
    ASSERT_TRUE(rpc::ReadFrame(rd, resp));
    EXPECT_EQ(resp.ID, req.ID);
    EXPECT_EQ(resp.Error ? resp.Error->Code : "", code);
  }
  EXPECT_TRUE(LogHas(R"("msg":"agent rpc listening")"));
}

// Out of descriptors, the accept loop neither spins nor floods the log: one warning for the
// whole stretch, and the waiting connection is served once descriptors are free again.
TEST_F(ServerTest, AcceptOutOfDescriptorsWarnsOnceAndRecovers) {
  Start({.AllowedUID = ::geteuid()});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made before the descriptors run out, so only the server's accept
  // can meet the limit, whatever else the process opens meanwhile.
  base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  // With every descriptor taken, UBSan cannot check a polymorphic type it meets for the first
  // time (its check opens a pipe) and reports the object as invalid; the error the starved loop
  // logs is met here first, while descriptors are free.
  EXPECT_FALSE(base::SysError(EMFILE).Message().empty());
  // Every other descriptor this process may have is taken.
  std::vector<base::UniqueFd> filler;
  rlimit low = saved;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  low.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd;
       fd = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)))
    filler.push_back(std::move(fd));
  ASSERT_FALSE(filler.empty());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_.size(), sizeof addr.sun_path);
  socket_.copy(addr.sun_path, socket_.size());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  auto conn = std::make_unique<rpc::Conn>(std::move(client), socket_);
  // The loop meets the limit on its own time; once it has, a spinning or flooding loop would
  // add more warnings in the next moments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!LogHas(R"("msg":"accept")") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t warnings = 0;
  for (const auto& l : sink_->Lines()) warnings += l.find(R"("msg":"accept")") != std::string::npos;
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(warnings, 1U);

  rpc::BufferedReader rd(*conn);
  ASSERT_TRUE(rpc::WriteFrame(*conn, Req(1, "Echo", R"({"text":"x"})")));
  rpc::Response resp;
  ASSERT_TRUE(rpc::ReadFrame(rd, resp));
  EXPECT_FALSE(resp.Error);
  EXPECT_TRUE(LogHas(R"("msg":"accept resumed")"));
}

TEST_F(ServerTest, BadFramesCloseTheConnectionWithoutAnswer) {
  Start({.AllowedUID = ::geteuid()});
  struct Case {
    std::string Name;
    std::string Bytes;
  };
  const std::string too_long("\x00\x40\x00\x01", 4);  // 4194305
  const std::vector<Case> cases = {
      {"malformed json", std::string("\x00\x00\x00\x03{x}", 7)},
      {"oversized length", too_long},
  };
  for (const auto& c : cases) {
    auto conn = Dial();
    ASSERT_TRUE(conn->Write(c.Bytes));
    char buf[16];
    auto n = conn->Read(buf);
    ASSERT_FALSE(n) << c.Name;
    EXPECT_TRUE(n.error().Is(base::ErrEOF)) << c.Name << ": " << n.error().Message();
  }
  EXPECT_TRUE(LogHas(R"("msg":"read frame")"));
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterTheReadDeadline) {
  Start({.AllowedUID = ::geteuid(), .ReadDeadline = std::chrono::milliseconds(50)});
  auto conn = Dial();
  char buf[4];
  auto n = conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF));
  EXPECT_TRUE(LogHas(R"("msg":"read frame")"));
}

TEST_F(ServerTest, OtherUidsAreRejectedSilently) {
  Start({.AllowedUID = ::geteuid() + 4242});
  auto conn = Dial();
  // The server may have closed the connection before the request arrives: the write
  // may fail, and all that counts is that no answer comes.
  (void)rpc::WriteFrame(*conn, Req(1, "Echo", R"({"text":"x"})"));
  char buf[4];
  auto n = conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF) || n.error().Message().find("reset") != std::string::npos)
      << n.error().Message();
  EXPECT_TRUE(LogHas(R"("msg":"rejected peer")"));
}

// A client that really runs as another uid: admitted when it is the allowed one, while root
// is then refused like anyone else.
TEST_F(ServerTest, AdmitsOnlyTheAllowedUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  constexpr uint32_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Start({.AllowedUID = kNobody, .AllowedGID = kNobody});
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_uid, 0U);

  // The client speaks the frame by hand: 4-byte length, JSON, and prints the answer.
  const std::string client = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = b'{"id":3,"method":"Echo","params":{"text":"from nobody"}}'
s.sendall(struct.pack(">I", len(body)) + body)
n = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
sys.stdout.write(s.recv(n, socket.MSG_WAITALL).decode())
)";
  // The system's interpreter: one from a per-user installation may not be reachable for nobody.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  base::ExecRunner runner;
  auto run = runner.Run(
      base::Context(), {.Argv = {"/usr/bin/python3", "-c", client, socket_}, .UID = kNobody, .GID = kNobody});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->StdoutData, R"({"id":3,"result":{"text":"from nobody"}})") << run->StderrData;

  auto conn = Dial();  // root
  // Refused at accept: the write may meet a closed connection; no answer may come back.
  (void)rpc::WriteFrame(*conn, Req(1, "Echo", R"({"text":"x"})"));
  char buf[4];
  auto n = conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF) || n.error().Message().find("reset") != std::string::npos)
      << n.error().Message();
  EXPECT_TRUE(LogHas(R"("msg":"rejected peer")"));
  EXPECT_TRUE(LogHas(R"("uid":0)"));
}

TEST_F(ServerTest, StopEndsServeAndOpenConnections) {
  Start({.AllowedUID = ::geteuid()});
  auto conn = Dial();
  ASSERT_TRUE(rpc::WriteFrame(*conn, Req(1, "Echo", R"({"text":"x"})")));
  rpc::BufferedReader rd(*conn);
  rpc::Response resp;
  ASSERT_TRUE(rpc::ReadFrame(rd, resp));
  cancel_();
  server_.join();
  EXPECT_TRUE(served_);
  char buf[4];
  EXPECT_FALSE(conn->Read(buf));  // shut down by the stop
}

// The caller hangs up while its method runs: the method's context ends, so its work stops.
TEST_F(ServerTest, PeerHangUpEndsTheMethodsContext) {
  std::promise<void> started;
  std::promise<base::Error> ended;
  dispatcher_.Add("Wait", [&](const base::Context& ctx, std::string_view) -> base::Result<Answer> {
    started.set_value();
    ctx.Wait();
    ended.set_value(ctx.Err());
    return Answer(Echo{"late"});
  });
  Start({.AllowedUID = ::geteuid()});
  auto conn = Dial();
  ASSERT_TRUE(rpc::WriteFrame(*conn, Req(1, "Wait")));
  started.get_future().wait();
  ASSERT_TRUE(conn->Close());
  auto err = ended.get_future();
  ASSERT_EQ(err.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the method was never told";
  EXPECT_EQ(err.get(), base::ErrCanceled);
}

// MethodDeadline answers whether the method's context has a deadline, and how far off it is.
struct MethodDeadline {
  bool Has = false;
  int64_t LeftMS = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("has", &MethodDeadline::Has), Field("left_ms", &MethodDeadline::LeftMS));
  }
};

// The time the caller waits, carried in the request, bounds the method's context; a request
// without it (an older panel's) runs as before, bounded by nothing but the stop.
TEST_F(ServerTest, TheRequestsTimeBoundsTheMethodsContext) {
  dispatcher_.Add("Deadline", [](const base::Context& ctx, std::string_view) -> base::Result<Answer> {
    const auto left = ctx.Remaining();
    return Answer(MethodDeadline{
        .Has = left.has_value(),
        .LeftMS = left ? std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() : 0});
  });
  dispatcher_.Add("Wait", [](const base::Context& ctx, std::string_view) -> base::Result<Answer> {
    ctx.Wait();
    return base::Errorf("wait: %w", ctx.Err());
  });
  Start({.AllowedUID = ::geteuid()});

  struct Case {
    const char* name;
    std::string frame;
    std::optional<int64_t> bound_ms;  // none: no deadline
  };
  const Case cases[] = {
      {"a minute", R"({"id":1,"method":"Deadline","timeout_ms":60000})", 60000},
      {"an older caller's request", R"({"id":2,"method":"Deadline","params":{}})", std::nullopt},
      {"beyond any sense", R"({"id":3,"method":"Deadline","timeout_ms":18446744073709551615})",
       int64_t{30} * 24 * 3600 * 1000},
  };
  auto conn = Dial();
  rpc::BufferedReader rd(*conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rpc::WriteFramePayload(*conn, c.frame));
    rpc::Response resp;
    ASSERT_TRUE(rpc::ReadFrame(rd, resp));
    ASSERT_FALSE(resp.Error) << resp.Error->Text();
    auto got = base::json::Unmarshal<MethodDeadline>(resp.Result.Text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Has, c.bound_ms.has_value());
    if (c.bound_ms) {
      EXPECT_GT(got->LeftMS, 0);
      EXPECT_LE(got->LeftMS, *c.bound_ms);
    }
  }

  // A method that waits on its context ends at the request's time, and the answer says why.
  ASSERT_TRUE(rpc::WriteFramePayload(*conn, R"({"id":4,"method":"Wait","timeout_ms":1})"));
  rpc::Response resp;
  ASSERT_TRUE(rpc::ReadFrame(rd, resp));
  ASSERT_TRUE(resp.Error);
  EXPECT_EQ(resp.Error->Text(), "handler_error: wait: context deadline exceeded");

  // The client sends the time its call still has.
  auto client = rpc::Client::Dial(socket_, {rpc::WithCallTimeout(std::chrono::minutes(1))});
  ASSERT_TRUE(client);
  MethodDeadline got;
  ASSERT_TRUE((*client)->Call(base::Context(), "Deadline", nullptr, got));
  EXPECT_TRUE(got.Has);
  EXPECT_GT(got.LeftMS, 0);
  EXPECT_LE(got.LeftMS, 60000);
}

// Pattern is n bytes that differ with their position and the seed.
std::vector<uint8_t> Pattern(size_t n, int64_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed));
  return out;
}

// BytesGroup checks the bytes each upload chunk carries and answers downloads with a pattern.
class BytesGroup {
 public:
  using Group = rpc::group::Files;

  void Register(Dispatcher& d) {
    d.Register<&BytesGroup::FSUploadChunk>(*this, "upload_chunk");
    d.Register<&BytesGroup::FSDownloadRead>(*this, "download_read");
  }
  base::Result<rpc::FSUploadChunkResp> FSUploadChunk(const base::Context& /*ctx*/,
                                                     const rpc::FSUploadChunkReq& req) {
    if (req.Content != Pattern(req.Content.size(), req.Offset))
      return base::New("upload_chunk: bytes differ");
    return rpc::FSUploadChunkResp{.Size = static_cast<int64_t>(req.Content.size())};
  }
  base::Result<rpc::FSDownloadReadResp> FSDownloadRead(const base::Context& /*ctx*/,
                                                       const rpc::FSDownloadReadReq& req) {
    return rpc::FSDownloadReadResp{
        .Content = Pattern(static_cast<size_t>(req.Length), req.Offset), .Eof = true, .Size = req.Length};
  }
};

// Both ends keep one connection's frame memory from call to call: large and small bytes
// fields in turn, each way, must arrive whole and alone.
TEST_F(ServerTest, BytesFieldsOfChangingSizesOnOneConnection) {
  BytesGroup group;
  group.Register(dispatcher_);
  Start({.AllowedUID = ::geteuid()});
  auto client = rpc::Client::Dial(socket_);
  ASSERT_TRUE(client);
  const base::Context ctx;
  // The first size is the largest whose request still fits a frame.
  const std::vector<int64_t> sizes = {3145628, 0, 1, 2 << 20, 5, (2 << 20) + 1, 3145628};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t n = sizes[i];
    const auto seed = static_cast<int64_t>(i);
    SCOPED_TRACE(n);
    auto up = (*client)->FSUploadChunk(
        ctx, rpc::FSUploadChunkReq{.UploadID = "u", .Offset = seed, .Content = Pattern(n, seed)});
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->Size, n);
    auto down = (*client)->FSDownloadRead(ctx, rpc::FSDownloadReadReq{.Offset = seed, .Length = n});
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_TRUE(down->Content == Pattern(n, seed));
  }
  // Params that do not decode are answered as when they come as text.
  rpc::FSUploadChunkResp unused;
  auto bad = (*client)->Call(ctx, "FSUploadChunk", std::string("x"), unused);
  ASSERT_FALSE(bad);
  const rpc::Response want = dispatcher_.Dispatch(ctx, Req(1, "FSUploadChunk", R"("x")"));
  ASSERT_TRUE(want.Error);
  EXPECT_EQ(bad.error().Message(), "handler_error: " + want.Error->Message);
  cancel_();
  server_.join();
  EXPECT_TRUE(served_);
}

TEST(ServeTest, SetupFailures) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), ""));
  auto r = Serve(base::Context(), Dispatcher(std::nullopt),
                 {.SocketPath = dir.Join("file/agent.sock"), .Logger = base::Logger::Discard()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("agent-rpc: mkdir: ")) << r.error().Message();
}

}  // namespace
}  // namespace vestrion::agent
