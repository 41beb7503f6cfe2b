// The terminal route through the real HTTP server, with a WebSocket client on one side and
// a scripted stream server in the agent's place on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/net.h"
#include "pkg/streamproto/streamproto.h"

namespace vestrion::api::terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Joins four bytes, most significant first; the caller makes sure that they exist. The cast to
// unsigned char comes first because a byte of 0x80 or more could otherwise be sign-extended and
// overwrite the higher bits. The bytes 00 00 04 B0 give 4 * 256 + 176 = 1200.
uint32_t ReadBE32(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// FakeStream stands in for the agent's stream socket: it records every frame it receives
// and answers each with what the script returns.
class FakeStream {
 public:
  // A default Reply sends nothing and keeps the connection open; Serve uses one when no script is
  // set.
  struct Reply {
    std::vector<streamproto::Frame> Frames;
    bool HangUp = false;  // close the connection after the frames
  };
  using Script = std::function<Reply(const streamproto::Frame&)>;

  // The socket is listening by the time the constructor returns, so a terminal may be opened right
  // away.
  explicit FakeStream(std::string path) : path_(std::move(path)) {
    auto fd = rpc::ListenUnix(path_);
    EXPECT_TRUE(fd) << fd.error().Message();
    listener_ = std::move(*fd);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Shutting down the listener makes the blocked accept4 fail, and once that
  // thread is joined, conns_ and serving_ can no longer grow. Shutting down the connections then
  // ends the reads in Serve, so its threads can be joined. The joins run without mu_, because
  // Serve takes it on its way out and would deadlock.
  ~FakeStream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    accept_.join();
    std::vector<std::shared_ptr<rpc::Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (const auto& c : conns) c->Shutdown();
    for (auto& t : serving_) t.join();
  }

  // Set the script before opening a terminal if it has to answer the open frame.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  // WaitFrames blocks until n frames arrived (or a few seconds passed) and returns them.
  std::vector<streamproto::Frame> WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    // After a timeout this still returns, with fewer than n frames, so check the size before
    // indexing. Frames of all connections share one list, in order of arrival.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_;
  }
  // WaitEnded blocks until n connections have ended.
  bool WaitEnded(size_t n) {
    // ended_ only grows, so n is a total since construction, not the number ended since the last
    // call; a timeout gives false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }
  // Ended connections still count, since nothing is removed from conns_.
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void AcceptLoop() {
    while (true) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Any failure of accept4 ends the loop; the destructor depends on this to stop the thread.
      if (fd < 0) return;
      auto conn = std::make_shared<rpc::Conn>(base::UniqueFd(fd), path_);
      std::lock_guard lock(mu_);
      // conns_ keeps a reference beside the thread's own, so the destructor can shut a connection
      // down while Serve is still reading from it.
      conns_.push_back(conn);
      serving_.emplace_back([this, conn] { Serve(*conn); });
    }
  }

  void Serve(rpc::Conn& conn) {
    while (true) {
      auto frame = streamproto::Read(conn);
      if (!frame) break;
      Reply reply;
      {
        // The script runs under mu_, so calls from several connections never overlap. It must not
        // call methods of FakeStream, which would lock the same mutex again.
        std::lock_guard lock(mu_);
        frames_.push_back(*frame);
        cv_.notify_all();
        if (script_) reply = script_(*frame);
      }
      // Written after the lock is released, so a slow reader at the other end does not hold up the
      // waiting test or other connections.
      for (const auto& f : reply.Frames) (void)streamproto::Write(conn, f.Type, f.Payload);
      if (reply.HangUp) break;
    }
    // conns_ keeps the connection object alive, so leaving the loop alone would not end the stream
    // for the panel. It is shut down before ended_ rises, so WaitEnded never reports a connection
    // that is still open.
    conn.Shutdown();
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  std::string path_;
  base::UniqueFd listener_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Script script_;
  std::vector<streamproto::Frame> frames_;
  std::vector<std::shared_ptr<rpc::Conn>> conns_;
  std::vector<std::thread> serving_;
  size_t ended_ = 0;
  std::thread accept_;  // last: started once everything above exists
};

class TerminalTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    stream_ = std::make_unique<FakeStream>(dir_.path() + "/stream.sock");
    deps_->AgentStreamSocketPath = dir_.path() + "/stream.sock";
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }

  // The handler is built from deps_ as it stands at this moment, so a test that changes deps_ must
  // do so before the first call that starts the server.
  void StartServer() { ASSERT_TRUE(server_.Start(api::Handler(*deps_))); }

  void TearDown() override {
    // The server stops first, while the fake agent its relays talk to still exists. The base comes
    // last because both use what it set up.
    server_.Stop();
    stream_.reset();
    APITest::TearDown();
  }

  tcp::socket Connect() {
    // The first connection starts the server; a test that needs its address earlier calls
    // StartServer itself.
    if (!server_.Running()) StartServer();
    const std::string addr = server_.Addr();
    const size_t colon = addr.rfind(':');
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address(addr.substr(0, colon)),
               base::ParseInt<uint16_t>(std::string_view(addr).substr(colon + 1)).value()});
    const timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // An id of 0 means anna's account, and query brings its own question mark.
  std::string Target(const std::string& query = "", int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/terminal" + query;
  }

  // Open makes the WebSocket handshake with the session cookie.
  std::unique_ptr<websocket::stream<tcp::socket>> Open(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(Connect());
    // token_ is read at the time of the call, so a test changes the caller by assigning token_
    // first.
    const std::string cookie = std::string(auth::kSessionCookieName) + "=" + token_;
    ws->set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
    // This overload throws when the server answers with anything but an upgrade, so refusals are
    // tested through Plain.
    ws->handshake(server_.Addr(), target);
    return ws;
  }

  // Plain sends one HTTP request and returns the answer.
  http::response<http::string_body> Plain(const std::string& target, const std::string& extra_headers = "") {
    auto s = Connect();
    // The request is put together by hand so that a test can send handshakes with missing or wrong
    // headers. Each line in extra_headers must end in CRLF; the last CRLF here closes the header
    // block. The socket closes on return, so a terminal that was granted with 101 ends at once.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + server_.Addr() +
                            "\r\nCookie: " + std::string(auth::kSessionCookieName) + "=" + token_ + "\r\n" +
                            extra_headers + "\r\n";
    asio::write(s, asio::buffer(req));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // Next reads one message; "" with the close reason kept in ws once the socket closed.
  static std::string Next(websocket::stream<tcp::socket>& ws, bool* binary = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    // An empty message gives "" as well; the "echo:" prefix in the relay test keeps an answer to
    // empty data apart from a closed socket.
    if (ec) return "";
    if (binary != nullptr) *binary = ws.got_binary();
    return beast::buffers_to_string(buf.data());
  }

  // DrainToClose reads until the server's close frame arrives and returns its reason.
  static websocket::close_reason DrainToClose(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    // Messages queued ahead of the close frame are dropped. The read that meets the close frame
    // also answers it, and fills in the reason returned below.
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
    }
    return ws.reason();
  }

  std::unique_ptr<FakeStream> stream_;
  types::Account anna_;
  std::string token_;
  // It is never run, since the calls here are all synchronous, but the sockets made from it must
  // be gone before it is.
  asio::io_context ioc_;
  httpserver::LoopbackServer server_;
};

streamproto::Frame DataFrame(std::string s) {
  return {.Type = streamproto::kTypeData, .Payload = std::move(s)};
}

TEST_F(TerminalTest, OpensWithTheGeometryOfTheURL) {
  // The values cover both outcomes of ParseGeom: 0 is raised to 8 and 10000 lowered to 500,
  // whereas -5, abc and 4294967296, one more than 32 bits can hold, do not parse and give the
  // default instead of a limit.
  const struct {
    std::string Query;
    uint32_t Cols, Rows;
  } cases[] = {
      {"", 80, 24},
      {"?cols=0&rows=30", 8, 30},
      {"?cols=10000", 500, 24},
      {"?cols=-5&rows=abc", 80, 24},
      {"?cols=4294967296", 80, 24},
      {"?cols=120&rows=500", 120, 500},
  };
  size_t frames = 0;
  for (const auto& c : cases) {
    auto ws = Open(Target(c.Query));
    // Each case adds one frame and waits for its connection to end, so the last frame in the list
    // is this case's open frame.
    const auto got = stream_->WaitFrames(++frames);
    ASSERT_EQ(got.size(), frames) << c.Query;
    const auto& open = got.back();
    EXPECT_EQ(open.Type, streamproto::kTypeOpen) << c.Query;
    // Checked with ASSERT because ReadBE32 does not test bounds: UID, columns and rows lie at
    // offsets 0, 4 and 8.
    ASSERT_EQ(open.Payload.size(), 12U);
    EXPECT_EQ(ReadBE32(open.Payload, 0), anna_.UID);
    EXPECT_EQ(ReadBE32(open.Payload, 4), c.Cols) << c.Query;
    EXPECT_EQ(ReadBE32(open.Payload, 8), c.Rows) << c.Query;
    ws->close(websocket::close_code::normal);
    ASSERT_TRUE(stream_->WaitEnded(frames)) << "the agent connection ends with the WebSocket";
  }
  const auto audit = hierarchy().ListAudit(ctx_, std::nullopt, "terminal.open", "", 10, 0).value();
  ASSERT_EQ(audit.size(), std::size(cases));
  // The last case opened with 120 by 500, so finding the first case's 80 by 24 at the back shows
  // that the newest entry comes first.
  EXPECT_EQ(audit.back().Detail, "cols=80 rows=24");
  EXPECT_EQ(audit.back().Target, "account:" + std::to_string(anna_.ID));
}

TEST_F(TerminalTest, RelaysBothWaysUntilTheShellExits) {
  // After the exit frame the script leaves the connection open, so it is the panel that must end
  // the session.
  stream_->SetScript([](const streamproto::Frame& f) -> FakeStream::Reply {
    if (f.Type != streamproto::kTypeData) return {};
    if (f.Payload == "exit\r")
      return {.Frames = {{.Type = streamproto::kTypeExit, .Payload = std::string(4, '\0')}}};
    return {.Frames = {DataFrame("echo:" + f.Payload)}};
  });
  auto ws = Open(Target());
  ws->binary(true);
  ws->write(asio::buffer(std::string("ls\r")));
  bool binary = false;
  EXPECT_EQ(Next(*ws, &binary), "echo:ls\r");
  EXPECT_TRUE(binary);

  ws->text(true);
  // One message for each reason to ignore text: it does not parse, a dimension is zero, the type
  // is unknown. Nothing answers them, so only the frame count at the end shows that they were
  // dropped.
  for (const std::string ignored :
       {"not json", R"({"type":"resize","cols":0,"rows":40})", R"({"type":"bell"})"}) {
    ws->write(asio::buffer(ignored));
  }
  // The range of 8 to 500 applies to the URL only; a resize passes on 1200 as it came.
  ws->write(asio::buffer(std::string(R"({"type":"resize","cols":1200,"rows":40})")));
  ws->binary(true);
  // An empty binary message still becomes a data frame. Its echo also proves that the messages
  // before it have been dealt with, since they are relayed in order.
  ws->write(asio::buffer(std::string()));
  EXPECT_EQ(Next(*ws), "echo:");
  ws->write(asio::buffer(std::string("exit\r")));
  // Preset to true so that the check below can only pass if Next stored false: shell output
  // arrives as binary, the closing notice as text.
  binary = true;
  EXPECT_EQ(Next(*ws, &binary), "\r\n\x1b[1;33m[connection closed]\x1b[0m\r\n");
  EXPECT_FALSE(binary);
  const auto reason = DrainToClose(*ws);
  EXPECT_EQ(reason.code, websocket::close_code::normal);
  EXPECT_EQ(std::string(reason.reason.data(), reason.reason.size()), "closed");

  // The exit request was the last message sent and has been answered, so an ignored message that
  // had been relayed would already be in this list and break the count of 5.
  const auto frames = stream_->WaitFrames(5);
  ASSERT_EQ(frames.size(), 5U) << "open, data, resize, empty data, exit request";
  EXPECT_EQ(frames[2].Type, streamproto::kTypeResize) << "unclamped; the ignored messages sent nothing";
  EXPECT_EQ(ReadBE32(frames[2].Payload, 0), 1200U);
  EXPECT_EQ(ReadBE32(frames[2].Payload, 4), 40U);
  EXPECT_EQ(frames[3].Type, streamproto::kTypeData);
  EXPECT_EQ(frames[3].Payload, "");
}

TEST_F(TerminalTest, AgentRefusalIsShownAndEndsTheSession) {
  // The length of the UID decides whether byte 123 falls inside a two-byte character. With five
  // digits the text before the padding is 46 bytes long; 123 - 46 = 77 is odd, so the cut moves
  // back to 122. With four or six digits it stays at 123.
  std::string text = "terminal: uid " + std::to_string(anna_.UID) + " is not a hosting account: ";
  while (text.size() < 200) text += "\xc3\xa9";
  stream_->SetScript([&](const streamproto::Frame& f) -> FakeStream::Reply {
    if (f.Type != streamproto::kTypeOpen) return {};
    return {.Frames = {{.Type = streamproto::kTypeError, .Payload = text}}, .HangUp = true};
  });
  auto ws = Open(Target());
  // The message in the terminal carries the whole text; only the close reason is shortened.
  EXPECT_EQ(Next(*ws), "\r\n\x1b[1;31m[agent error: " + text + "]\x1b[0m\r\n");
  const auto reason = DrainToClose(*ws);
  EXPECT_EQ(reason.code, websocket::close_code::internal_error);
  // Cut to what a close frame holds, never inside a character.
  const std::string got(reason.reason.data(), reason.reason.size());
  EXPECT_GE(got.size(), 122U);
  EXPECT_LE(got.size(), 123U);
  EXPECT_TRUE(text.starts_with(got));
  // The first byte left out must begin a character. The index is valid because text has at least
  // 200 bytes and the reason at most 123.
  EXPECT_NE(static_cast<unsigned char>(text[got.size()]) & 0xC0U, 0x80U);
}

TEST_F(TerminalTest, EndsOnTheBrowsersWord) {
  auto ws = Open(Target());
  ws->text(true);
  // The client does not close the socket itself: this message alone must make the server send its
  // close frame and drop the agent connection.
  ws->write(asio::buffer(std::string(R"({"type":"close"})")));
  const auto reason = DrainToClose(*ws);
  EXPECT_EQ(reason.code, websocket::close_code::normal);
  EXPECT_TRUE(stream_->WaitEnded(1));
}

TEST_F(TerminalTest, OversizedMessageEndsTheSession) {
  auto ws = Open(Target());
  ws->binary(true);
  // The limit is inclusive: 32768 bytes are relayed, while one byte more ends the session and is
  // not passed on.
  ws->write(asio::buffer(std::string(32768, 'a')));
  ws->write(asio::buffer(std::string(32769, 'b')));
  const auto reason = DrainToClose(*ws);
  EXPECT_EQ(reason.code, websocket::close_code::too_big);
  // Frame 0 is the open frame, so the relayed message is frame 1.
  const auto frames = stream_->WaitFrames(2);
  ASSERT_GE(frames.size(), 2U);
  EXPECT_EQ(frames[1].Payload.size(), 32768U) << "the largest allowed message is relayed";
  EXPECT_TRUE(stream_->WaitEnded(1));
}

// Requests that cannot become a terminal never reach the agent, which would start a shell
// for each.
TEST_F(TerminalTest, RefusedBeforeTheAgentIsAsked) {
  const auto admin = MakeAccount("root", types::kRoleAdmin);
  const auto held = MakeAccount("held");
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, held.ID, true));
  const auto fresh = MakeAccount("fresh");
  ASSERT_TRUE(accounts().SetAccountState(ctx_, fresh.ID, types::kAccountStateProvisioning));
  const auto other = MakeAccount("other");
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Started explicitly because the table below already needs the server's address for its Origin
  // headers.
  StartServer();
  // The origin and account cases send a complete handshake, so the check they name is the only one
  // they fail. The two scheme cases mirror each other: with X-Forwarded-Proto the panel counts as
  // https and refuses an http page of the same address, without it the panel counts as http and
  // refuses the https page.
  const struct {
    std::string Name;
    std::string Token;
    std::string Target;
    std::string Headers;
    int Status;
    std::string BodyHas;
  } cases[] = {
      {"plain GET", token_, Target(), "", 426, "not using the websocket protocol"},
      {"old protocol version", token_, Target(),
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a2V5\r\n",
       426, "unsupported version"},
      {"another site's page", token_, Target(), upgrade + "Origin: https://evil.example\r\n", 403,
       R"(request Origin "https://evil.example" is not authorized for Host)"},
      {"origin without host", token_, Target(), upgrade + "Origin: null\r\n", 403,
       "not a valid URL with a host"},
      {"same host over plain HTTP, panel over TLS", token_, Target(),
       upgrade + "X-Forwarded-Proto: https\r\nOrigin: http://" + server_.Addr() + "\r\n", 403,
       "is not authorized for Host"},
      {"same host over TLS, panel over plain HTTP", token_, Target(),
       upgrade + "Origin: https://" + server_.Addr() + "\r\n", 403, "is not authorized for Host"},
      {"suspended, also for an administrator", SessionFor(admin.ID), Target("", held.ID), upgrade, 403,
       "account_suspended"},
      {"still provisioning", SessionFor(admin.ID), Target("", fresh.ID), upgrade, 409,
       "wait for provisioning"},
      {"another user's account", token_, Target("", other.ID), upgrade, 404, "account not found"},
  };
  for (const auto& c : cases) {
    // Plain sends whatever token_ holds, so this selects the caller of the case.
    token_ = c.Token;
    const auto res = Plain(c.Target, c.Headers);
    EXPECT_EQ(res.result_int(), c.Status) << c.Name << ": " << res.body();
    EXPECT_NE(res.body().find(c.BodyHas), std::string::npos) << c.Name << ": " << res.body();
  }
  // Counts connections, not frames: a refusal must come before the panel even dials the agent.
  EXPECT_EQ(stream_->Accepted(), 0U);
  EXPECT_TRUE(hierarchy().ListAudit(ctx_, std::nullopt, "terminal.open", "", 10, 0).value().empty());

  token_ = SessionFor(anna_.ID);
  // The counterpart to the refusals: the same handshake with a matching Origin is accepted, so the
  // header as such is no obstacle.
  const auto same_origin = Plain(Target(), upgrade + "Origin: http://" + server_.Addr() + "\r\n");
  EXPECT_EQ(same_origin.result_int(), 101) << "the panel's own page";
  // The scheme is compared without regard to case, so HTTPS matches the https announced by the
  // proxy header.
  const auto behind_tls =
      Plain(Target(), upgrade + "X-Forwarded-Proto: https\r\nOrigin: HTTPS://" + server_.Addr() + "\r\n");
  EXPECT_EQ(behind_tls.result_int(), 101) << "the panel's own page through its TLS proxy";
}

// One account holds a few terminals at once, however many browsers ask: the next is
// refused before the agent is asked, another account is not affected, and a closed
// terminal frees its place.
TEST_F(TerminalTest, TerminalsPerAccountAreBounded) {
  // The sockets stay in the vector because destroying one would end its terminal and free the
  // place.
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> open;
  for (int i = 0; i < 8; ++i) open.push_back(Open(Target()));
  ASSERT_EQ(stream_->WaitFrames(8).size(), 8U);
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const auto refused = Plain(Target(), upgrade);
  EXPECT_EQ(refused.result_int(), 429) << refused.body();
  EXPECT_NE(refused.body().find("too_many_terminals"), std::string::npos) << refused.body();
  EXPECT_NE(refused.body().find("this account has 8 terminals open"), std::string::npos) << refused.body();
  // Still 8: the place is claimed before the agent is dialled, so the ninth request made no
  // connection.
  EXPECT_EQ(stream_->Accepted(), 8U);

  const auto admin = MakeAccount("root", types::kRoleAdmin);
  const auto other = MakeAccount("other");
  // The administrator opens the other account's terminal. Places are counted by the account
  // opened, not by who asks, which is also why this token can later reopen one of anna's.
  token_ = SessionFor(admin.ID);
  auto other_ws = Open(Target("", other.ID));
  EXPECT_EQ(stream_->WaitFrames(9).size(), 9U);

  open.front()->close(websocket::close_code::normal);
  open.erase(open.begin());
  ASSERT_TRUE(stream_->WaitEnded(1));
  bool reopened = false;
  // The agent connection ends a little before the place is free: the relay still has to close the
  // WebSocket and join its threads before the claim is released. A 429 is possible until then, so
  // the request is repeated up to 200 times, 10 ms apart.
  for (int i = 0; i < 200 && !reopened; ++i) {
    reopened = Plain(Target(), upgrade).result_int() == 101;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened) << "a closed terminal gives its place back";
}

TEST_F(TerminalTest, WithoutAStreamSocket) {
  deps_->AgentStreamSocketPath.clear();
  // The version and key headers are missing, yet the answer is 503 and not a handshake error,
  // because the empty socket path is checked first.
  const auto res = Plain(Target(), "Connection: Upgrade\r\nUpgrade: websocket\r\n");
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_NE(res.body().find("stream_disabled"), std::string::npos);
}

TEST_F(TerminalTest, AgentNotListening) {
  // The path stays configured but nobody listens there, so a valid handshake passes the earlier
  // checks and fails at the dial. The upgrade comes after the dial, which is why the browser can
  // still be given an ordinary 502.
  stream_.reset();
  const auto res = Plain(Target(),
                         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_NE(res.body().find("agent_dial"), std::string::npos);
}

}  // namespace
}  // namespace vestrion::api::terminal
