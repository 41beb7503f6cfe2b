// Transfers through the real HTTP server, whose read deadline is far shorter here than
// the transfer takes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "panel/internal/api/files/files.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::files {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr auto kShortDeadline = milliseconds(300);
constexpr size_t kHandlerThreads = 8;

class TransferDeadlineTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
    StartServer(kHandlerThreads);
  }

  void TearDown() override {
    server_.Stop();
    APITest::TearDown();
  }

  void StartServer(size_t handler_threads) {
    ASSERT_TRUE(server_.Start(
        api::Handler(*deps_),
        {.ReadTimeout = kShortDeadline, .WriteTimeout = kShortDeadline, .HandlerThreads = handler_threads}));
  }

  tcp::socket Connect() {
    const std::string addr = server_.Addr();
    const size_t colon = addr.rfind(':');
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address(addr.substr(0, colon)),
               base::ParseInt<uint16_t>(std::string_view(addr).substr(colon + 1)).value()});
    const timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  std::string Head(const std::string& request_line, const std::string& extra = "") {
    return request_line + " HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(auth::kSessionCookieName) + "=" +
           token_ + "\r\n" + extra + "\r\n";
  }

  // ReadHead reads the answer's head: its status line, and the count of body bytes that
  // came with it.
  static std::pair<std::string, size_t> ReadHead(tcp::socket& s) {
    asio::streambuf buf;
    const size_t head = asio::read_until(s, buf, "\r\n\r\n");
    const std::string got(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    return {got.substr(0, got.find("\r\n")), got.size() - head};
  }

  // ReadToClose reads what the server sends until it closes the connection (the requests
  // here ask it to): the whole answer, or what came before the server cut it off.
  static std::string ReadToClose(tcp::socket& s) {
    std::string out;
    std::array<char, 65536> buf{};
    boost::system::error_code ec;
    while (!ec) out.append(buf.data(), s.read_some(asio::buffer(buf), ec));
    return out;
  }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
  asio::io_context ioc_;
  httpserver::LoopbackServer server_;
};

// A body that takes many times the server's read deadline to arrive still goes through:
// each transfer unit gets its own window.
TEST_F(TransferDeadlineTest, SlowUploadOutlastsTheReadDeadline) {
  agent_->Reply("FSUploadStart", rpc::FSUploadStartResp{.UploadID = "u"});
  agent_->Reply("FSUploadChunk", rpc::FSUploadChunkResp{});
  agent_->Reply("FSUploadFinish", rpc::FSUploadFinishResp{.Size = 9 << 20});
  // Above the size the server reads ahead of the handler, so the handler streams it.
  const std::string body(size_t{9} << 20, 'u');
  auto s = Connect();
  const std::string path = "/api/accounts/" + std::to_string(anna_.ID) + "/files/upload?path=big";
  asio::write(s,
              asio::buffer(Head("POST " + path, "Content-Length: " + std::to_string(body.size()) + "\r\n")));
  constexpr size_t kPieces = 12;
  const size_t piece = body.size() / kPieces + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    asio::write(s, asio::buffer(body.data() + at, std::min(piece, body.size() - at)));
    std::this_thread::sleep_for(kShortDeadline / 3);
  }
  EXPECT_EQ(ReadHead(s).first, "HTTP/1.1 200 OK");
  EXPECT_EQ(agent_->Requests("FSUploadChunk").size(), 5U);
}

// The next unit of the body is read while a chunk is on its way to the agent. When that chunk
// fails, the failure is answered as soon as the body's next bytes come in, not once a whole
// unit more has come (or the read's window has run out), and nothing more goes to the agent.
TEST_F(TransferDeadlineTest, AFailedChunkIsAnsweredWhileTheBodyStillComes) {
  agent_->Reply("FSUploadStart", rpc::FSUploadStartResp{.UploadID = "u"});
  agent_->Fail("FSUploadChunk", "handler_error", "fs.upload_chunk: write: disk quota exceeded");
  agent_->Reply("FSUploadFinish", rpc::FSUploadFinishResp{});
  const auto unit = static_cast<size_t>(kFileTransferUnit);
  auto s = Connect();
  const std::string path = "/api/accounts/" + std::to_string(anna_.ID) + "/files/upload?path=big";
  asio::write(s, asio::buffer(Head("POST " + path, "Content-Length: " + std::to_string(3 * unit) + "\r\n")));
  asio::write(s, asio::buffer(std::string(unit, 'u')));
  // A trickle far below a unit in the time the test gives it.
  const std::string piece(1024, 'v');
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    asio::write(s, asio::buffer(piece));
    std::this_thread::sleep_for(milliseconds(20));
    char byte = 0;
    answered = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  ASSERT_TRUE(answered) << "no answer while the body trickled in";
  EXPECT_EQ(ReadHead(s).first, "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(agent_->Requests("FSUploadChunk").size(), 1U);
  EXPECT_EQ(agent_->LastParams<rpc::FSUploadFinishReq>("FSUploadFinish").value(),
            (rpc::FSUploadFinishReq{.UploadID = "u", .Abort = true}));
}

// Packing or unpacking many files keeps the agent busy for minutes; meanwhile the request
// holds none of the server's handler threads, which other requests are waiting for.
TEST_F(TransferDeadlineTest, LongZipAndExtractLeaveTheHandlerThreads) {
  server_.Stop();
  StartServer(1);
  const struct {
    std::string Method;
    std::string Route;
    std::string Body;
    agenttest::Answer Answer;
  } cases[] = {
      {"FSZip", "zip", R"({"sources":["www"],"dest":"www.zip"})",
       agenttest::Answer::Result(rpc::FSZipResp{.Size = 4096, .Entries = 10000})},
      {"FSExtract", "extract", R"({"archive":"www.zip","dest_dir":"out"})",
       agenttest::Answer::Result(rpc::FSExtractResp{.Entries = 10000, .Bytes = 4096})},
  };
  for (const auto& c : cases) {
    std::promise<void> finish;
    agent_->On(c.Method, [answer = c.Answer, done = finish.get_future().share()](const rpc::Request&) {
      done.wait_for(std::chrono::seconds(10));
      return answer;
    });
    const size_t before = agent_->Requests().size();
    auto slow = Connect();
    const std::string path = "/api/accounts/" + std::to_string(anna_.ID) + "/files/" + c.Route;
    asio::write(slow, asio::buffer(Head("POST " + path,
                                        "Connection: close\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " +
                                            std::to_string(c.Body.size()) + "\r\n") +
                                   c.Body));
    agent_->WaitForRequests(before + 1);

    auto other = Connect();
    asio::write(other, asio::buffer(Head("GET /api/dns/zones", "Connection: close\r\n")));
    EXPECT_EQ(ReadHead(other).first, "HTTP/1.1 200 OK") << c.Route;
    char byte = 0;
    EXPECT_EQ(::recv(slow.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1)
        << c.Route << ": the other request was answered only after the agent's";
    finish.set_value();
    EXPECT_EQ(ReadHead(slow).first, "HTTP/1.1 200 OK") << c.Route;
  }
}

// A download to a client that stops reading for longer than the server's write deadline
// still arrives whole: each piece written gets the transfer window.
TEST_F(TransferDeadlineTest, DownloadOutlastsTheWriteDeadline) {
  constexpr int kPieces = 6;
  constexpr int64_t kSize = kFileTransferUnit * kPieces;
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "big", .Path = "big", .Size = kSize}});
  agent_->On("FSDownloadRead", [](const rpc::Request& req) {
    const auto read = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    const auto index = read.Offset / kFileTransferUnit;
    return agenttest::Answer::Result(rpc::FSDownloadReadResp{
        .Content =
            std::vector<uint8_t>(static_cast<size_t>(kFileTransferUnit), static_cast<uint8_t>('a' + index)),
        .Eof = index + 1 == kPieces,
        .Size = kSize});
  });
  auto s = Connect();
  const std::string path = "/api/accounts/" + std::to_string(anna_.ID) + "/files/download?path=big";
  asio::write(s, asio::buffer(Head("GET " + path, "Connection: close\r\n")));
  // More than the socket buffers hold is under way while the client does not read.
  std::this_thread::sleep_for(kShortDeadline * 3);
  const std::string answer = ReadToClose(s);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  ASSERT_EQ(std::ssize(body), kSize);
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(body[static_cast<size_t>(i * kFileTransferUnit)], 'a' + i) << i;
}

// WaitFor polls done until it holds or limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A transfer whose client stops moving bytes is let go at the idle deadline: its slot and its
// agent connections are free again, and an upload is dropped on the agent.
TEST_F(TransferDeadlineTest, AnIdleTransferIsLetGoWithItsSlot) {
  server_.Stop();
  const auto limiter =
      std::make_shared<TransferLimiter>(TransferLimits{.PerAccount = 1, .Idle = kShortDeadline});
  deps_->Transfers = limiter;
  StartServer(kHandlerThreads);
  constexpr int64_t kSize = kFileTransferUnit * 6;
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "big", .Path = "big", .Size = kSize}});
  agent_->On("FSDownloadRead", [](const rpc::Request& req) {
    const auto read = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    return agenttest::Answer::Result(
        rpc::FSDownloadReadResp{.Content = std::vector<uint8_t>(static_cast<size_t>(kFileTransferUnit), 'd'),
                                .Eof = read.Offset + kFileTransferUnit >= kSize,
                                .Size = kSize});
  });
  agent_->Reply("FSUploadStart", rpc::FSUploadStartResp{.UploadID = "u"});
  agent_->Reply("FSUploadChunk", rpc::FSUploadChunkResp{});
  agent_->Reply("FSUploadFinish", rpc::FSUploadFinishResp{});
  const std::string files = "/api/accounts/" + std::to_string(anna_.ID) + "/files";
  const auto unit = static_cast<size_t>(kFileTransferUnit);
  const struct {
    std::string Name;
    std::string Head;
    std::string Body;    // sent, and then nothing more
    std::string Method;  // the agent's, once the transfer is under way
  } cases[] = {
      {"a download whose client stops reading",
       Head("GET " + files + "/download?path=big", "Connection: close\r\n"), "", "FSDownloadRead"},
      {"an upload whose body stops coming",
       Head("POST " + files + "/upload?path=big", "Content-Length: " + std::to_string(3 * unit) + "\r\n"),
       std::string(unit + 1000, 'u'), "FSUploadChunk"},
  };
  for (const auto& c : cases) {
    tcp::socket s(ioc_);
    s.open(tcp::v4());
    const int small = 16 << 10;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string addr = server_.Addr();
    s.connect({asio::ip::make_address(addr.substr(0, addr.rfind(':'))),
               base::ParseInt<uint16_t>(std::string_view(addr).substr(addr.rfind(':') + 1)).value()});
    const size_t before = agent_->Requests(c.Method).size();
    asio::write(s, asio::buffer(c.Head + c.Body));
    ASSERT_TRUE(WaitFor([&] { return agent_->Requests(c.Method).size() > before; })) << c.Name;
    EXPECT_TRUE(WaitFor([&] { return limiter->Active() == 0; })) << c.Name << ": its slot is still held";
    EXPECT_EQ(limiter->BufferedBytes(), 0) << c.Name;
    const std::string got = ReadToClose(s);
    EXPECT_LT(std::ssize(got), kSize) << c.Name << ": the server cut it short";
  }
  EXPECT_EQ(agent_->LastParams<rpc::FSUploadFinishReq>("FSUploadFinish").value(),
            (rpc::FSUploadFinishReq{.UploadID = "u", .Abort = true}));
}

}  // namespace
}  // namespace vestrion::api::files
