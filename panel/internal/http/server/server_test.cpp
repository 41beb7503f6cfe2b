#include "panel/internal/http/server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "pkg/base/parseint.h"

namespace vestrion::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Response = http::response<http::string_body>;

// A test never waits on a socket longer than this; it guards against hangs, it is no assertion.
constexpr int kSafetySeconds = 20;

size_t ProcessThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServerOptions o = {}) {
    o.Addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(o, std::move(h), base::Logger::Discard());
    ASSERT_TRUE(server_->Listen());
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(base::Context());
    EXPECT_TRUE(serve_.get().error().Is(ErrServerClosed));
  }

  tcp::socket Connect() {
    const std::string addr = server_->Addr();
    const size_t colon = addr.rfind(':');
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address(addr.substr(0, colon)),
               base::ParseInt<uint16_t>(std::string_view(addr).substr(colon + 1)).value()});
    const timeval tv{kSafetySeconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  static void Send(tcp::socket& s, std::string_view data) {
    asio::write(s, asio::buffer(data.data(), data.size()));
  }

  static Response ReadResponse(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    http::read(s, buf, p);
    return p.release();
  }

  static Response Get(tcp::socket& s, beast::flat_buffer& buf, const std::string& target) {
    Send(s, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return ReadResponse(s, buf);
  }

  // ClosedByPeer reads until the server closes the connection; false when reading failed
  // otherwise (the safety timeout).
  static bool ClosedByPeer(tcp::socket& s, std::string* got = nullptr) {
    std::array<char, 4096> buf{};
    while (true) {
      boost::system::error_code ec;
      const size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;
      if (got != nullptr) got->append(buf.data(), n);
    }
  }

  asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  std::future<base::Result<void>> serve_;
};

void Hello(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hello " + r.Path());
}

TEST_F(ServerTest, AnswersAndKeepsTheConnection) {
  Start(Hello);
  auto s = Connect();
  beast::flat_buffer buf;
  for (const char* path : {"/one", "/two"}) {
    const Response res = Get(s, buf, path);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::string("hello ") + path);
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    EXPECT_TRUE(res.keep_alive());
  }
  Send(s, "HEAD /three HTTP/1.1\r\nHost: t\r\n\r\n");
  const Response head = ReadResponse(s, buf, true);
  EXPECT_EQ(head[http::field::content_length], "12");
  EXPECT_TRUE(head.body().empty());
}

// The head names the client as its socket shows it, carries an HTTP date, and a value with
// line breaks cannot start a header of its own.
TEST_F(ServerTest, TheAnswerCarriesTheClientAddressTheDateAndNoSmuggledHeader) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Note", "a\r\nSet-Cookie: x=1\nb");
    (void)w.Write(r.RemoteAddr());
  });
  auto s = Connect();
  const tcp::endpoint local = s.local_endpoint();
  beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    const Response res = Get(s, buf, "/");
    EXPECT_EQ(res.body(), local.address().to_string() + ":" + std::to_string(local.port()));
    EXPECT_EQ(res["X-Note"], "a  Set-Cookie: x=1 b");
    EXPECT_EQ(res.count(http::field::set_cookie), 0U);
    const std::string date(res[http::field::date]);
    EXPECT_TRUE(std::regex_match(
        date, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << date;
  }
}

// Fields changed once the status is written stay out of the answer, and the handler still
// reads those it set.
TEST_F(ServerTest, FieldsChangedAfterTheStatusHaveNoEffect) {
  Start([](ResponseWriter& w, Request& /*r*/) {
    w.Header().Set("X-Before", "kept");
    w.WriteHeader(202);
    const std::string seen = w.Header().Get("X-Before");
    w.Header().Set("X-After", "dropped");
    w.Header().Del("X-Before");
    (void)w.Write(seen);
  });
  auto s = Connect();
  beast::flat_buffer buf;
  const Response res = Get(s, buf, "/");
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), "kept");
  EXPECT_EQ(res["X-Before"], "kept");
  EXPECT_EQ(res.count("X-After"), 0U);
}

// Answered on the event loop, a connection is idle again before the loop takes the next one: a
// handler thread hands it back only after its client has the answer, so the order in which held
// connections became idle, and which one a newcomer sheds, would be the scheduler's choice.
ServerOptions IdleInAnswerOrder(size_t max_connections) {
  return {.MaxConnections = max_connections, .NeverBlocks = [](const Request&) { return true; }};
}

// Past the connection limit a newcomer is served, and the connection idle longest makes
// room for it; the others keep being served.
TEST_F(ServerTest, AtTheConnectionLimitTheLongestIdleMakesRoom) {
  Start(Hello, IdleInAnswerOrder(3));
  std::vector<tcp::socket> held;
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect());
    EXPECT_EQ(Get(held.back(), buf, "/held").result_int(), 200);
  }
  auto newcomer = Connect();
  EXPECT_EQ(Get(newcomer, buf, "/new").body(), "hello /new");
  EXPECT_TRUE(ClosedByPeer(held[0])) << "the longest idle went";
  beast::flat_buffer buf2;
  EXPECT_EQ(Get(held[2], buf2, "/still").body(), "hello /still");
}

// Idle time counts from a connection's last request: one that was idle first but served a
// request since is no longer the longest idle.
TEST_F(ServerTest, AConnectionServedAgainIsNoLongerTheLongestIdle) {
  Start(Hello, IdleInAnswerOrder(3));
  std::vector<tcp::socket> held;
  std::vector<beast::flat_buffer> bufs(3);
  for (size_t i = 0; i < 3; ++i) {
    held.push_back(Connect());
    EXPECT_EQ(Get(held.back(), bufs[i], "/held").result_int(), 200);
  }
  EXPECT_EQ(Get(held[0], bufs[0], "/again").body(), "hello /again");
  auto newcomer = Connect();
  beast::flat_buffer buf;
  EXPECT_EQ(Get(newcomer, buf, "/new").body(), "hello /new");
  EXPECT_TRUE(ClosedByPeer(held[1])) << "the longest idle went";
  EXPECT_EQ(Get(held[0], bufs[0], "/still").body(), "hello /still");
  EXPECT_EQ(Get(held[2], bufs[2], "/still").body(), "hello /still");
}

// With every connection busy in a handler, a newcomer is refused rather than served past
// the limit; once room is back, new connections are served again.
TEST_F(ServerTest, AtTheConnectionLimitWithNoneIdleTheNewcomerIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/block") {
          std::unique_lock lock(mu);
          ++entered;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        (void)w.Write("done " + r.Path());
      },
      {.MaxConnections = 2});
  std::vector<tcp::socket> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(Connect());
    Send(busy.back(), "GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(kSafetySeconds), [&] { return entered == 2; }));
  }
  auto refused = Connect();
  boost::system::error_code ignored;
  asio::write(refused, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")), ignored);
  std::string got;
  EXPECT_TRUE(ClosedByPeer(refused, &got));
  EXPECT_EQ(got, "");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : busy) {
    beast::flat_buffer buf;
    EXPECT_EQ(ReadResponse(b, buf).body(), "done /block");
  }
  // The two go idle once their answers are out, and then make room.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto later = Connect();
    beast::flat_buffer buf;
    boost::system::error_code ec;
    asio::write(later, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
    Response res;
    if (!ec) http::read(later, buf, res, ec);
    served = !ec && res.body() == "done /x";
    if (!served) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, HeadersTooSlowAreCutOff) {
  Start(Hello, {.ReadHeaderTimeout = milliseconds(300)});
  // A client that trickles its headers never finishes them in time.
  auto s = Connect();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string line = "GET / HTTP/1.1\r\nX-Slow: ";
    Send(s, line);
    while (!stop) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer("a", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::string got;
  EXPECT_TRUE(ClosedByPeer(s, &got));
  EXPECT_EQ(got, "") << "no answer for an unfinished request";
  stop = true;
  trickle.join();
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  Start(Hello, {.IdleTimeout = milliseconds(200)});
  auto s = Connect();
  beast::flat_buffer buf;
  EXPECT_EQ(Get(s, buf, "/").result_int(), 200);
  EXPECT_TRUE(ClosedByPeer(s));
}

// A kept-alive connection waits for its next request under the idle limit, whatever wakes the
// event loop meanwhile: the header deadline of a request's start never cuts a client that is
// only idle.
TEST_F(ServerTest, IdleConnectionsOutliveTheHeaderDeadline) {
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "answered on the event loop" : "answered by the handler pool");
    ServerOptions o{.ReadHeaderTimeout = milliseconds(200), .IdleTimeout = seconds(kSafetySeconds)};
    if (on_loop) o.NeverBlocks = [](const Request&) { return true; };
    Start(Hello, o);
    std::vector<tcp::socket> conns;
    beast::flat_buffer buf;
    for (int i = 0; i < 64; ++i) {
      conns.push_back(Connect());
      ASSERT_EQ(Get(conns.back(), buf, "/first").body(), "hello /first");
    }
    std::this_thread::sleep_for(milliseconds(600));  // three header deadlines
    int answered = 0;
    for (tcp::socket& s : conns) {
      try {
        beast::flat_buffer b;
        if (Get(s, b, "/again").body() == "hello /again") ++answered;
      } catch (const std::exception&) {
        // closed while idle
      }
    }
    EXPECT_EQ(answered, 64);
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, BodyDeadlineAndItsExtension) {
  std::promise<void> long_entered;
  std::promise<std::string> long_seen;
  std::promise<std::string> short_seen;
  Start(
      [&](ResponseWriter& w, Request& r) {
        const bool extended = r.Path() == "/long";
        if (extended) {
          r.ExtendDeadlines(seconds(30));
          long_entered.set_value();
        }
        auto body = r.ReadBody();
        (extended ? long_seen : short_seen).set_value(body ? *body : "error: " + body.error().Message());
        w.WriteHeader(204);
      },
      {.ReadTimeout = milliseconds(300)});
  // Both requests hold back the rest of their body; /long starts first.
  auto long_conn = Connect();
  Send(long_conn, "POST /long HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  long_entered.get_future().wait();
  auto short_conn = Connect();
  Send(short_conn, "POST /short HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_EQ(short_seen.get_future().get(), "error: read request body: i/o timeout");
  // /short's deadline has passed, so the one /long started with has too.
  Send(long_conn, "67890");
  EXPECT_EQ(long_seen.get_future().get(), "1234567890");
}

TEST_F(ServerTest, StreamsRequestAndResponseBodies) {
  Start([](ResponseWriter& w, Request& r) {
    // Uploads are read in pieces, without the whole-body bound.
    std::array<char, 65536> buf{};
    uint64_t total = 0;
    while (true) {
      auto n = r.ReadSome(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("part " + std::to_string(i) + " of " + std::to_string(total) + "\n");
      (void)w.Flush();
    }
  });
  auto s = Connect();
  const std::string chunk(1 << 20, 'x');
  std::thread upload([&] {
    Send(s, "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      Send(s, size);
      Send(s, chunk);
      Send(s, "\r\n");
    }
    Send(s, "0\r\n\r\n");
  });
  beast::flat_buffer buf;
  const Response res = ReadResponse(s, buf);
  upload.join();
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "part 0 of 10485760\npart 1 of 10485760\npart 2 of 10485760\n");
}

TEST_F(ServerTest, JSONBodiesAreBounded) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    w.WriteHeader(body ? 200 : body.error().Is(ErrBodyTooLarge) ? 413 : 400);
  });
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    auto s = Connect();
    const std::string big(kMaxJSONBody + 1, 'x');
    std::thread send([&] {
      boost::system::error_code ec;
      const std::string head =
          declared
              ? "POST /j HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"
              : "POST /j HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
      asio::write(s, asio::buffer(head), ec);
      if (!declared) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", big.size());
        asio::write(s, asio::buffer(std::string(size)), ec);
      }
      asio::write(s, asio::buffer(big), ec);  // the server may stop reading: errors are expected
    });
    beast::flat_buffer buf;
    const Response res = ReadResponse(s, buf);
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_FALSE(res.keep_alive()) << "the unread rest cannot be skipped";
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    send.join();
  }
}

TEST_F(ServerTest, ContinueIsSentWhenTheBodyIsRead) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    (void)w.Write(body ? *body : "error");
  });
  auto s = Connect();
  Send(s, "POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> interim;
  http::read_header(s, buf, interim);
  EXPECT_EQ(interim.get().result_int(), 100);
  Send(s, "data");
  const Response res = ReadResponse(s, buf);
  EXPECT_EQ(res.body(), "data");
}

TEST_F(ServerTest, ServerWrittenErrorsCarryTheExtraHeaders) {
  ServerOptions o;
  o.ErrorHeaders.Set("X-Frame-Options", "DENY");
  Start(
      [](ResponseWriter&, Request& r) {
        if (r.Path() == "/boom-int") throw 42;
        throw std::runtime_error("boom " + r.Path());
      },
      o);
  for (const std::string req :
       {"GET /boom HTTP/1.1\r\nHost: t\r\n\r\n", "GET /boom-int HTTP/1.1\r\nHost: t\r\n\r\n",
        "NOT HTTP\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(req);
    auto s = Connect();
    Send(s, req);
    beast::flat_buffer buf;
    const Response res = ReadResponse(s, buf);
    EXPECT_EQ(res.result_int(), req.starts_with("GET /boom") ? 500 : 400);
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
    EXPECT_FALSE(res.keep_alive());
  }
}

TEST_F(ServerTest, FieldsBeyondWhatTheParserHoldsGet431) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/read") {
      if (auto body = r.ReadBody(); !body) {
        Error(w, "bad body", 400);
        return;
      }
    }
    (void)w.Write("ok");
  });
  // Each one is below the header limit, but beyond the 64 KiB a single field may hold.
  const std::string big(65600, 'a');
  const auto chunked = [&](const std::string& path) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + big +
           "\r\n\r\n";
  };
  struct Case {
    std::string Name;
    std::string Request;
  };
  const std::vector<Case> cases = {
      {"header value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + big + "\r\n\r\n"},
      {"header name", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": 1\r\n\r\n"},
      {"trailer the handler reads", chunked("/read")},
      {"trailer the handler leaves", chunked("/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Connect();
    Send(s, c.Request);
    beast::flat_buffer buf;
    const Response res = ReadResponse(s, buf);
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_FALSE(res.keep_alive());
    // The server serves on.
    auto next = Connect();
    beast::flat_buffer next_buf;
    EXPECT_EQ(Get(next, next_buf, "/").body(), "ok");
  }
}

TEST_F(ServerTest, LargeAnswersGoOutWhole) {
  std::string big(2'300'000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/declared") w.Header().Set("Content-Length", std::to_string(big.size() + 2));
    (void)w.Write("[");
    if (w.Write(big)) (void)w.Write("\n");
  });
  auto s = Connect();
  beast::flat_buffer buf;
  for (const std::string path : {"/declared", "/streamed", "/declared"}) {
    SCOPED_TRACE(path);
    const Response res = Get(s, buf, path);
    EXPECT_EQ(res.body().size(), big.size() + 2);
    EXPECT_TRUE(res.body() == "[" + big + "\n");
    EXPECT_EQ(res.chunked(), path == "/streamed");
    EXPECT_TRUE(res.keep_alive());
  }
  // The answer to HEAD ends with its head, streamed or not: the next answer follows at once.
  Send(s, "HEAD /streamed HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(ReadResponse(s, buf, true).chunked());
  EXPECT_EQ(Get(s, buf, "/declared").body().size(), big.size() + 2);
}

// An answer its client does not read waits for room only until the write deadline: the
// handler learns of it and stops, instead of holding its thread for good.
TEST_F(ServerTest, AnAnswerNobodyReadsEndsAtTheWriteDeadline) {
  std::promise<std::string> outcome;
  Start(
      [&](ResponseWriter& w, Request& /*r*/) {
        const std::string block(size_t{1} << 20, 'x');
        base::Result<void> written;
        // Far more than the socket buffers on both ends hold.
        for (int i = 0; i < 256 && written; ++i) written = w.Write(block);
        outcome.set_value(written ? "all written" : written.error().Message());
      },
      {.WriteTimeout = milliseconds(300)});
  auto s = Connect();
  Send(s, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  auto done = outcome.get_future();
  ASSERT_EQ(done.wait_for(seconds(kSafetySeconds)), std::future_status::ready);
  EXPECT_EQ(done.get(), "write: i/o timeout");
  std::string got;
  EXPECT_TRUE(ClosedByPeer(s, &got)) << "the connection ends with the answer cut short";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, IdleConnectionsHoldNoThread) {
  Start(Hello, {.HandlerThreads = 4});
  beast::flat_buffer buf;
  auto warm = Connect();
  ASSERT_EQ(Get(warm, buf, "/").result_int(), 200);
  const size_t before = ProcessThreads();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect());
    beast::flat_buffer b;
    ASSERT_EQ(Get(idle.back(), b, "/").result_int(), 200);
  }
  // At most the rest of the handler threads started.
  EXPECT_LE(ProcessThreads(), before + 3);
  auto fresh = Connect();
  EXPECT_EQ(Get(fresh, buf, "/new").body(), "hello /new");
  beast::flat_buffer again;
  EXPECT_EQ(Get(idle.front(), again, "/again").body(), "hello /again") << "idle connections stay open";
}

TEST_F(ServerTest, WebSocketsLeaveTheHandlerPool) {
  Start(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() != "/ws") {
          (void)w.Write("plain");
          return;
        }
        auto ws = r.UpgradeWebSocket(w);
        if (!ws) return;
        (void)(*ws)->Read();  // holds this thread while the WebSocket lasts
      },
      {.HandlerThreads = 1});
  websocket::stream<tcp::socket> ws(Connect());
  ws.handshake(server_->Addr(), "/ws");
  // The only handler thread went with the WebSocket; a plain request still gets one.
  auto s = Connect();
  beast::flat_buffer buf;
  EXPECT_EQ(Get(s, buf, "/").body(), "plain");
  ws.close(websocket::close_code::normal);
}

TEST_F(ServerTest, SlowBodiesHoldNoHandlerThread) {
  Start(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody();
        (void)w.Write(body ? *body : "error: " + body.error().Message());
      },
      {.HandlerThreads = 1});
  // Each body stops short; the client sends the rest only after another's request was answered.
  struct Case {
    std::string Name;
    std::string Head;
    std::string Rest;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", "67890", "1234567890"},
      {"chunked", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n",
       "5\r\n67890\r\n0\r\n\r\n", "1234567890"},
      {"expecting 100", "POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "1234567890", "1234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto slow = Connect();
    Send(slow, c.Head);
    beast::flat_buffer slow_buf;
    if (c.Name == "expecting 100") {
      http::response_parser<http::empty_body> interim;
      http::read_header(slow, slow_buf, interim);
      EXPECT_EQ(interim.get().result_int(), 100);
    }
    auto other = Connect();
    beast::flat_buffer buf;
    Send(other, "POST /q HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(ReadResponse(other, buf).body(), "hi");
    Send(slow, c.Rest);
    EXPECT_EQ(ReadResponse(slow, slow_buf).body(), c.Want);
  }
}

TEST_F(ServerTest, LongHandlersLeaveThePool) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/long") {
          r.ExtendDeadlines(std::chrono::minutes(10));
          entered.set_value();
          released.wait();
        }
        (void)w.Write("done " + r.Path());
      },
      {.HandlerThreads = 1});
  auto long_conn = Connect();
  Send(long_conn, "GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  // The only handler thread is busy with the long request; a short one still gets one.
  auto s = Connect();
  beast::flat_buffer buf;
  const std::string got = [&] {
    try {
      return Get(s, buf, "/short").body();
    } catch (const std::exception& e) {
      return std::string(e.what());  // released all the same, so that the server can stop
    }
  }();
  release.set_value();
  EXPECT_EQ(got, "done /short");
  beast::flat_buffer long_buf;
  EXPECT_EQ(ReadResponse(long_conn, long_buf).body(), "done /long");
}

// Requests picked as never blocking are answered on the event loop: they need no handler
// thread, so a busy pool does not hold them up, and a request with a body to read still goes
// to the pool, where its handler reads it.
TEST_F(ServerTest, NeverBlockingRequestsAreAnsweredWithoutAHandlerThread) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/busy") {
          entered.set_value();
          released.wait();
        }
        auto body = r.ReadBody();
        (void)w.Write(r.Path() + " " + (body ? *body : "error: " + body.error().Message()));
      },
      {.HandlerThreads = 1, .NeverBlocks = [](const Request& r) { return r.Path() != "/busy"; }});
  auto busy = Connect();
  Send(busy, "GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  // The only handler thread is taken.
  struct Case {
    std::string Name;
    std::string Request;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"get", "GET /quick HTTP/1.1\r\nHost: t\r\n\r\n", "/quick "},
      {"head", "HEAD /quick HTTP/1.1\r\nHost: t\r\n\r\n", ""},
      {"whole body", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", "/small hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Connect();
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {  // and again on the kept connection
      Send(s, c.Request);
      const Response res = ReadResponse(s, buf, c.Name == "head");
      EXPECT_EQ(res.body(), c.Want);
      EXPECT_TRUE(res.keep_alive());
    }
  }
  // A body still on its way waits for a handler thread, which reads it.
  auto upload = Connect();
  Send(upload, "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab");
  release.set_value();
  beast::flat_buffer busy_buf;
  EXPECT_EQ(ReadResponse(busy, busy_buf).body(), "/busy ");
  Send(upload, "cde");
  beast::flat_buffer upload_buf;
  EXPECT_EQ(ReadResponse(upload, upload_buf).body(), "/upload abcde");
}

// An answer on the event loop larger than the socket takes goes out after its handler
// returned, while the loop serves others; unread, it ends at the write deadline.
TEST_F(ServerTest, LargeNeverBlockingAnswersDoNotHoldTheLoop) {
  std::string big(size_t{16} << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/big") w.Header().Set("Content-Length", std::to_string(big.size()));
        (void)w.Write(r.Path() == "/big" ? std::string_view(big) : std::string_view("small"));
      },
      {.WriteTimeout = seconds(2), .NeverBlocks = [](const Request&) { return true; }});
  auto slow = Connect();
  auto unread = Connect();
  Send(slow, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  Send(unread, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 4; ++i) {
    auto s = Connect();
    beast::flat_buffer buf;
    EXPECT_EQ(Get(s, buf, "/small").body(), "small");
  }
  beast::flat_buffer buf;
  const Response res = ReadResponse(slow, buf);
  EXPECT_TRUE(res.body() == big);
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(Get(slow, buf, "/small").body(), "small") << "the connection goes on after the rest";
  std::this_thread::sleep_for(seconds(3));  // past the write deadline
  std::string got;
  EXPECT_TRUE(ClosedByPeer(unread, &got)) << "the unread answer ends at the write deadline";
  EXPECT_LT(got.size(), big.size());
}

// A handler picked as never blocking that would wait after all (an upgrade, a body read)
// is refused instead of waiting for the thread it runs on.
TEST_F(ServerTest, ANeverBlockingHandlerThatWouldWaitFails) {
  Start(
      [](ResponseWriter& w, Request& r) {
        auto ws = r.UpgradeWebSocket(w);
        (void)w.Write(ws ? "upgraded" : ws.error().Is(ErrNotUpgradable) ? "refused" : ws.error().Message());
      },
      {.NeverBlocks = [](const Request&) { return true; }});
  auto s = Connect();
  Send(s,
       "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  beast::flat_buffer buf;
  const Response res = ReadResponse(s, buf);
  EXPECT_EQ(res.body(), "refused");
}

// A client that goes away while its request is being handled cancels the request's
// context, so the work done for it stops; a client that waits keeps it.
TEST_F(ServerTest, ClientHangingUpCancelsTheRequest) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/stay") {
      (void)w.Write(r.Context().Done() ? "cancelled" : "live");
      return;
    }
    entered.set_value();
    r.Context().Wait(seconds(kSafetySeconds));
    cancelled.set_value(r.Context().Err().Is(base::ErrCanceled));
  });
  auto s = Connect();
  beast::flat_buffer buf;
  EXPECT_EQ(Get(s, buf, "/stay").body(), "live");
  Send(s, "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  s.close();
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST_F(ServerTest, GracefulShutdownLetsRequestsFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("done");
  });
  auto s = Connect();
  Send(s, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  auto idle = Connect();  // an idle connection is closed at once

  auto stopped = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(kSafetySeconds));
    return server_->Shutdown(ctx);
  });
  EXPECT_TRUE(ClosedByPeer(idle));
  release.set_value();
  beast::flat_buffer buf;
  const Response res = ReadResponse(s, buf);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(stopped.get());
}

TEST_F(ServerTest, ShutdownOutOfPatienceCancelsHandlers) {
  std::promise<void> entered;
  Start([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    r.Context().Wait(seconds(kSafetySeconds));
    w.WriteHeader(r.Context().Done() ? 503 : 200);
  });
  auto s = Connect();
  Send(s, "GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(100));
  auto r = server_->Shutdown(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(ClosedByPeer(s));
}

TEST_F(ServerTest, WebSocketEcho) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Frame-Options", "DENY");
    auto ws = r.UpgradeWebSocket(w);
    if (!ws) {
      Error(w, ws.error().Message(), 400);
      return;
    }
    // One thread reads while this one writes.
    std::promise<void> reader_done;
    std::thread reader([&] {
      while (true) {
        auto m = (*ws)->Read();
        if (!m) break;
        if (m->Data == "bye") {
          (*ws)->Close();
          continue;
        }
        (void)(*ws)->Write("echo " + m->Data, m->Binary);
      }
      reader_done.set_value();
    });
    (void)(*ws)->Write("hello", false);
    reader_done.get_future().wait();
    reader.join();
  });
  const std::string addr = server_->Addr();
  websocket::stream<tcp::socket> ws(Connect());
  websocket::response_type res;
  ws.handshake(res, addr, "/ws");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
  buf.clear();
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  ws.read(buf);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("echo \x01\x02", 7));
  buf.clear();
  ws.text(true);
  ws.write(asio::buffer(std::string("bye")));
  boost::system::error_code ec;
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

TEST_F(ServerTest, ShutdownClosesWebSockets) {
  std::promise<base::Error> ended;
  Start([&](ResponseWriter& w, Request& r) {
    auto ws = r.UpgradeWebSocket(w);
    if (!ws) return;
    auto m = (*ws)->Read();
    ended.set_value(m ? base::Error() : m.error());
  });
  websocket::stream<tcp::socket> ws(Connect());
  ws.handshake(server_->Addr(), "/ws");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(kSafetySeconds));
  EXPECT_TRUE(server_->Shutdown(ctx));
  EXPECT_TRUE(ended.get_future().get().Is(ErrWebSocketClosed));
}

TEST_F(ServerTest, ListenFailures) {
  Start(Hello);
  Server taken({.Addr = server_->Addr()}, Hello, base::Logger::Discard());
  auto r = taken.Listen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("address already in use"), std::string::npos) << r.error().Message();
  Server bad({.Addr = "127.0.0.1"}, Hello, base::Logger::Discard());
  EXPECT_FALSE(bad.Listen());
}

}  // namespace
}  // namespace vestrion::httpserver
