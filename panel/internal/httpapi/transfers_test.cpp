// Transfers through the real HTTP server, whose read deadline is far shorter here than
// the transfer takes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/api_testing.h"
#include "panel/internal/httpapi/files.h"
#include "panel/internal/httpserver/server.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr auto kShortDeadline = milliseconds(300);

class TransferDeadlineTest : public testing::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
    server_ = std::make_unique<httpserver::Server>(
        httpserver::ServerOptions{
            .Addr = "127.0.0.1:0", .ReadTimeout = kShortDeadline, .WriteTimeout = kShortDeadline},
        Handler(deps_), base::Logger::Discard());
    ASSERT_TRUE(server_->Listen());
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    (void)server_->Shutdown(base::Context());
    (void)serve_.get();
    APITest::TearDown();
  }

  tcp::socket Connect() {
    const std::string addr = server_->Addr();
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

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
  asio::io_context ioc_;
  std::unique_ptr<httpserver::Server> server_;
  std::future<base::Result<void>> serve_;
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

}  // namespace
}  // namespace vestrion::httpapi
