// End to end, as root: the panel's file and terminal routes on the real HTTP server, in front
// of the agent's file methods and its stream server, for a throw-away hosting account in the
// web test sandbox (private network and mount namespaces and a private /home). The shell
// starts through the development stand-in of systemd-run, which runs it as the account but
// applies none of the cage's sandbox properties.
//
// The terminal test prints the keystroke round trip (WebSocket, panel, agent, pty, and the
// echo back) over 1,000 keystrokes. With VESTRION_TRANSFER_BENCH_MIB set, the throughput tests
// print the rate of a file of that size sent by curl through the panel's upload route (to a new
// file and over an existing one) against the same bytes written with an fsync by dd and by nginx
// taking a PUT, and fetched through its download route against a GET from nginx
// (scripts/bench-transfers runs both). The figures are printed, never checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/files/files.h"
#include "agent/server/rpc/rpc.h"
#include "agent/server/stream/stream.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/api/files/files.h"
#include "panel/internal/api/files/records.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/process.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::files {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;
using WebSocketStream = websocket::stream<tcp::socket>;

constexpr size_t kMiB = size_t{1} << 20;

// Pattern is size bytes that differ from one transfer unit to the next, so a unit written
// twice or out of place shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

uint16_t FreeLoopbackPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

template <typename T>
std::string JSON(const T& record) {
  return base::json::Marshal(record).value();
}

// Terminal reads a WebSocket terminal's output as one text, however the messages cut it.
// Blocking reads ignore the socket's receive time-out, so output that never comes would hang
// the test: once limit has passed the socket is shut down, and reads fail.
class Terminal {
 public:
  Terminal(std::unique_ptr<WebSocketStream> ws, std::chrono::seconds limit) : ws_(std::move(ws)) {
    ws_->binary(true);
    watchdog_ = std::jthread([fd = ws_->next_layer().native_handle(), limit](const std::stop_token& stop) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any().wait_for(lock, stop, limit, [] { return false; });
      if (!stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
    });
  }

  void Type(std::string_view keys) { ws_->write(asio::buffer(keys.data(), keys.size())); }

  // ReadUntil gives the output up to and including want, keeping what follows for the next
  // read; on a closed socket it gives what came, without want.
  std::string ReadUntil(std::string_view want) {
    size_t at = pending_.find(want);
    while (at == std::string::npos) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_->read(buf, ec);
      if (ec) return std::exchange(pending_, {});
      pending_ += beast::buffers_to_string(buf.data());
      at = pending_.find(want);
    }
    std::string out = pending_.substr(0, at + want.size());
    pending_.erase(0, at + want.size());
    return out;
  }

  // Closed reads until the server closes the WebSocket and reports whether it did.
  bool Closed() {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (!ec) {
      buf.clear();
      ws_->read(buf, ec);
    }
    return ec == websocket::error::closed;
  }

 private:
  std::unique_ptr<WebSocketStream> ws_;
  std::string pending_;
  std::jthread watchdog_;  // last: stopped before the socket goes
};

// The panel's default bounds on transfers stay within the agent's on open uploads: a client
// is refused by the panel's sentence, never by the agent's bound, which all accounts share.
static_assert(TransferLimits{}.PerAccount <= static_cast<size_t>(agent::files::kMaxUploadsPerAccount));
static_assert(TransferLimits{}.Total <= static_cast<size_t>(agent::files::kMaxUploads));

class HomeE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (auto why = agent::webtest::Unavailable({"useradd", "groupadd", "userdel", "python3", "bash"});
        !why.empty()) {
      skip_ = why;
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    sandbox_ = std::move(*box);
    // The shell starts through the stand-in systemd-run, which keeps its state in the test's
    // directory. No other thread runs yet.
    standin_state_ = std::make_unique<testutil::TempDir>();
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTBEGIN(concurrency-mt-unsafe)
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    ::setenv("VESTRION_DEV_STATE_DIR", standin_state_->path().c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
  }

  static void TearDownTestSuite() {
    sandbox_.reset();
    standin_state_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    host_state_before_ = StateOf(kHostStandinState);
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*sandbox_);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    // The agent: its file methods on an RPC socket, and its stream server.
    files_ = std::make_unique<agent::files::Handlers>(agent::files::Deps{
        .Logger = base::Logger::Discard(), .Runner = &unpack_runner_, .UnpackProgram = VESTRION_UNPACK_BIN});
    files_->Register(dispatcher_);
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();
    // The panel's own bound on an account's transfers lifted above the agent's, so that the
    // agent's bound on open uploads is what these tests meet.
    deps_->Transfers = std::make_shared<TransferLimiter>(
        TransferLimits{.PerAccount = static_cast<size_t>(agent::files::kMaxUploadsPerAccount) + 1});
    deps_->DialTransferAgent = [socket = sockets_.Join("agent.sock")](
                                   size_t calls) -> base::Result<std::unique_ptr<agentclient::Interface>> {
      auto client =
          agentclient::Dial(socket, {.CallTimeout = std::chrono::minutes(10), .Connections = calls});
      if (!client) return client.error();
      return std::unique_ptr<agentclient::Interface>(std::move(*client));
    };
    StartStreamServer();
    deps_->AgentStreamSocketPath = sockets_.Join("stream.sock");

    // The panel: the host user's account, a session of it, and the HTTP server.
    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    token_ = SessionFor(account_.ID);
    ASSERT_TRUE(server_.Start(api::Handler(*deps_)));
  }

  void TearDown() override {
    server_.Stop();
    if (stream_thread_.joinable()) {
      stream_cancel_();
      stream_thread_.join();
    }
    agent_.Stop();
    if (!skip_.empty()) return;
    APITest::TearDown();
    EXPECT_EQ(StateOf(kHostStandinState), host_state_before_) << "the stand-in wrote the host's state";
  }

  void StartStreamServer() {
    std::tie(stream_stop_, stream_cancel_) = base::WithCancel(base::Context::Background());
    const uint32_t uid = host_account_->uid();
    stream_thread_ = std::thread([this, uid] {
      auto served = agent::stream::ServeStream(
          stream_stop_, {.SocketPath = sockets_.Join("stream.sock"),
                         .AllowedUID = ::geteuid(),
                         .Logger = base::Logger::Discard(),
                         // The sandbox's account is not in the hosting group, which would be a host change.
                         .IsHostingAccount = [uid](uint32_t requested) { return requested == uid; },
                         .IsSuspended = [](uint32_t) -> base::Result<bool> { return false; }});
      EXPECT_TRUE(served) << served.error().Message();
    });
    ASSERT_TRUE(apitest::Eventually([&] { return fs::exists(sockets_.Join("stream.sock")); },
                                    std::chrono::seconds(10)));
  }

  std::string Home() const { return host_account_->Home(); }
  std::string Route(const std::string& rest) const {
    return "/api/accounts/" + std::to_string(account_.ID) + "/files" + rest;
  }
  std::string Cookie() const { return std::string(auth::kSessionCookieName) + "=" + token_; }
  uint16_t Port() const {
    const std::string addr = server_.Addr();
    return base::ParseInt<uint16_t>(std::string_view(addr).substr(addr.rfind(':') + 1)).value();
  }

  tcp::socket Connect() {
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), Port()});
    const timeval tv{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Send makes one request with the session cookie on a connection of its own.
  Response Send(http::verb verb, const std::string& target, std::string body = "",
                std::string_view type = "application/json") {
    return SendWith(Cookie(), verb, target, std::move(body), type);
  }

  // SendWith is Send with another session's cookie.
  Response SendWith(const std::string& cookie, http::verb verb, const std::string& target,
                    std::string body = "", std::string_view type = "application/json") {
    auto s = Connect();
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::cookie, cookie);
    if (!body.empty()) req.set(http::field::content_type, type);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(uint64_t{1} << 30);
    http::read(s, buf, parser);
    return parser.release();
  }

  Terminal OpenTerminal(const std::string& query) {
    auto ws = std::make_unique<WebSocketStream>(Connect());
    const std::string cookie = Cookie();
    ws->set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
    ws->handshake("127.0.0.1", "/api/accounts/" + std::to_string(account_.ID) + "/terminal" + query);
    return Terminal(std::move(ws), std::chrono::seconds(120));
  }

  // StateOf stamps a host file: absent, or its inode, size and change time.
  static std::string StateOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "absent";
    return base::Format("%d/%d/%d.%d", st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }

  // StartUpload opens an upload of a 64 MiB body, large enough for the route to stream it as
  // it comes, and sends its first three bytes only; the connection stays open until the socket
  // goes.
  tcp::socket StartUpload(const std::string& path) {
    auto s = Connect();
    const std::string head =
        "POST " + Route("/upload?path=" + path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + Cookie() +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(64 * kMiB) +
        "\r\n\r\nabc";
    asio::write(s, asio::buffer(head));
    return s;
  }

  // Leftovers lists the names in the home's tree that an upload or a write left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Home())) {
      const std::string name = e.path().filename();
      if (name.find(".uploading.") != std::string::npos || name.find(".tmp.") != std::string::npos) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  // Owned gives a file or link made here as root to the account.
  void Owned(const std::string& rel) const {
    ASSERT_EQ(::lchown((Home() + "/" + rel).c_str(), host_account_->uid(), host_account_->uid()), 0) << rel;
  }

  // Where the stand-ins keep their state unless told otherwise.
  static constexpr const char* kHostStandinState = "/run/vestrion-dev/systemd.json";

  static inline std::unique_ptr<agent::webtest::Sandbox> sandbox_;
  static inline std::unique_ptr<testutil::TempDir> standin_state_;
  static inline std::string skip_;

  testutil::TempDir sockets_;
  std::string host_state_before_;
  std::unique_ptr<agent::webtest::Account> host_account_;
  agent::Dispatcher dispatcher_{std::nullopt};
  base::ExecRunner unpack_runner_;  // the zip decoder's
  std::unique_ptr<agent::files::Handlers> files_;
  apitest::AgentOnSocket agent_;  // after the dispatcher it serves
  base::Context stream_stop_;
  base::CancelFunc stream_cancel_;
  std::thread stream_thread_;
  types::Account account_;
  std::string token_;
  asio::io_context ioc_;
  httpserver::LoopbackServer server_;
};

TEST_F(HomeE2ETest, FileRoutesOnTheRealAgent) {
  const auto started = Clock::now();
  auto made = Send(http::verb::post, Route("/mkdir"), JSON(MkdirBody{.Path = "/www"}));
  ASSERT_EQ(made.result_int(), 204) << made.body();
  const std::string page = "<h1>hello from the file manager</h1>\n";
  auto written = Send(http::verb::put, Route("/content"),
                      JSON(WriteContentBody{.Path = "www/index.html",
                                            .Content = std::vector<uint8_t>(page.begin(), page.end())}));
  ASSERT_EQ(written.result_int(), 200) << written.body();

  auto listed = Send(http::verb::get, Route("?path=/www"));
  ASSERT_EQ(listed.result_int(), 200) << listed.body();
  const auto list = base::json::Unmarshal<rpc::FSListResp>(listed.body()).value();
  ASSERT_EQ(list.Entries.size(), 1U) << listed.body();
  EXPECT_EQ(list.Entries[0].Name, "index.html");
  EXPECT_EQ(list.Entries[0].Size, std::ssize(page));

  auto read = Send(http::verb::get, Route("/content?path=www/index.html"));
  ASSERT_EQ(read.result_int(), 200) << read.body();
  const auto content = base::json::Unmarshal<rpc::FSReadResp>(read.body()).value().Content;
  EXPECT_EQ(std::string(content.begin(), content.end()), page);

  // Three transfer units and a bit: the route sends it in four chunks.
  const std::string big = Pattern(static_cast<size_t>(3 * kFileTransferUnit) + 12345);
  auto uploaded = Send(http::verb::post, Route("/upload?path=www/big.bin"), big, "application/octet-stream");
  ASSERT_EQ(uploaded.result_int(), 200) << uploaded.body();
  EXPECT_EQ(base::json::Unmarshal<rpc::FSUploadFinishResp>(uploaded.body()).value().Size, std::ssize(big));
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/www/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, host_account_->uid()) << "written as the account";
  EXPECT_EQ(base::ReadFile(Home() + "/www/big.bin").value() == big, true);

  auto downloaded = Send(http::verb::get, Route("/download?path=www/big.bin"));
  ASSERT_EQ(downloaded.result_int(), 200);
  EXPECT_EQ(downloaded[http::field::content_disposition], "attachment; filename=\"big.bin\"");
  EXPECT_EQ(downloaded.body().size(), big.size());
  EXPECT_TRUE(downloaded.body() == big) << "the download differs from the upload";

  auto zipped = Send(http::verb::post, Route("/zip"), JSON(ZipBody{.Sources = {"www"}, .Dest = "site.zip"}));
  ASSERT_EQ(zipped.result_int(), 200) << zipped.body();
  EXPECT_EQ(base::json::Unmarshal<rpc::FSZipResp>(zipped.body()).value().Entries, 3) << zipped.body();
  auto extracted = Send(http::verb::post, Route("/extract"),
                        JSON(ExtractBody{.Archive = "site.zip", .DestDir = "restored"}));
  ASSERT_EQ(extracted.result_int(), 200) << extracted.body();
  const auto unpacked = base::json::Unmarshal<rpc::FSExtractResp>(extracted.body()).value();
  EXPECT_EQ(unpacked.Bytes, std::ssize(big) + std::ssize(page)) << extracted.body();
  EXPECT_TRUE(base::ReadFile(Home() + "/restored/www/big.bin").value_or("") == big);
  EXPECT_EQ(base::ReadFile(Home() + "/restored/www/index.html").value_or(""), page);
  std::cout << "file routes round trip: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
}

TEST_F(HomeE2ETest, PathsOutOfTheHomeAreRefused) {
  // A link the account may have made, to a directory it may read but must not reach here.
  ASSERT_EQ(::symlink("/etc", (Home() + "/out").c_str()), 0);
  ASSERT_EQ(::lchown((Home() + "/out").c_str(), host_account_->uid(), host_account_->uid()), 0);
  const std::string json = "application/json";
  const struct {
    http::verb Verb;
    std::string Target;
    std::string Body;
    std::string Type;
    std::string Message;  // a part of the answer's message
  } cases[] = {
      {http::verb::get, Route("?path=www/../../etc"), "", json, "path escapes home"},
      {http::verb::get, Route("/content?path=../../etc/hostname"), "", json, "path escapes home"},
      {http::verb::get, Route("?path=out"), "", json, "cross-device link"},
      {http::verb::get, Route("/content?path=out/hostname"), "", json, "cross-device link"},
      {http::verb::get, Route("/download?path=out/hostname"), "", json, "cross-device link"},
      {http::verb::post, Route("/upload?path=out/planted"), "planted", "application/octet-stream",
       "cross-device link"},
      {http::verb::post, Route("/extract"), JSON(ExtractBody{.Archive = "out/x.zip", .DestDir = "."}), json,
       "cross-device link"},
  };
  for (const auto& c : cases) {
    auto res = Send(c.Verb, c.Target, c.Body, c.Type);
    EXPECT_EQ(res.result_int(), 400) << c.Target << ": " << res.body();
    EXPECT_NE(res.body().find(R"("code":"bad_path")"), std::string::npos) << c.Target << ": " << res.body();
    EXPECT_NE(base::AsciiLower(res.body()).find(c.Message), std::string::npos)
        << c.Target << ": " << res.body();
  }
  EXPECT_FALSE(fs::exists("/etc/planted"));
}

// An upload whose client goes away is dropped at once, and an account holding as many open
// uploads as it may is refused more with 429, while another account lists and uploads as usual.
TEST_F(HomeE2ETest, AbandonedUploadsNeitherStayNorStarveAnotherAccount) {
  auto other_host = agent::webtest::Account::Make(*sandbox_);
  ASSERT_TRUE(other_host) << other_host.error().Message();
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string((*other_host)->uid() - 1)));
  const auto other = MakeAccount((*other_host)->name());
  ASSERT_EQ(other.UID, (*other_host)->uid());
  const std::string other_cookie = std::string(auth::kSessionCookieName) + "=" + SessionFor(other.ID);
  const std::string other_files = "/api/accounts/" + std::to_string(other.ID) + "/files";
  const auto open_uploads = [&](int n) {
    return apitest::Eventually([&] { return files_->OpenUploads() == n; }, std::chrono::seconds(30));
  };
  // The agent takes an abandoned upload out of its table first and removes its file after.
  const auto no_leftovers = [&] {
    return apitest::Eventually([&] { return Leftovers().empty(); }, std::chrono::seconds(30));
  };

  // Cut after three bytes, one after the other: each is gone as soon as its connection is.
  for (int i = 0; i < agent::files::kMaxUploadsPerAccount + 4; ++i) {
    auto s = StartUpload("cut" + std::to_string(i));
    ASSERT_TRUE(open_uploads(1)) << "upload " << i << " did not start";
    s.close();
    ASSERT_TRUE(open_uploads(0)) << "upload " << i << " stayed open after its client went";
  }
  EXPECT_TRUE(no_leftovers()) << testing::PrintToString(Leftovers());

  // As many as the account may hold, kept open.
  std::vector<tcp::socket> held;
  for (int i = 0; i < agent::files::kMaxUploadsPerAccount; ++i) {
    held.push_back(StartUpload("held" + std::to_string(i)));
  }
  ASSERT_TRUE(open_uploads(agent::files::kMaxUploadsPerAccount));

  const std::string json = "application/json";
  const std::string bytes = "application/octet-stream";
  const struct {
    std::string Name;
    std::string Cookie;
    http::verb Verb;
    std::string Target;
    std::string Body;
    int Status;
    std::string Code;  // of an error answer
  } cases[] = {
      {"one more upload of the account", Cookie(), http::verb::post, Route("/upload?path=more.txt"), "more",
       429, "too_many_uploads"},
      {"the account's own listing", Cookie(), http::verb::get, Route(""), "", 200, ""},
      {"the other account's listing", other_cookie, http::verb::get, other_files, "", 200, ""},
      {"the other account's upload", other_cookie, http::verb::post, other_files + "/upload?path=mine.txt",
       "mine", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = SendWith(c.Cookie, c.Verb, c.Target, c.Body, c.Verb == http::verb::post ? bytes : json);
    EXPECT_EQ(res.result_int(), c.Status) << c.Name << ": " << res.body();
    if (!c.Code.empty()) {
      EXPECT_NE(res.body().find("\"code\":\"" + c.Code + "\""), std::string::npos)
          << c.Name << ": " << res.body();
    }
  }
  auto refused = Send(http::verb::post, Route("/upload?path=more.txt"), "more", bytes);
  EXPECT_NE(refused.body().find("too many uploads are in progress for this account"), std::string::npos)
      << refused.body();
  EXPECT_FALSE(fs::exists(Home() + "/more.txt"));
  EXPECT_EQ(base::ReadFile((*other_host)->Home() + "/mine.txt").value_or(""), "mine");

  // Their clients go: the places are free again, and nothing of them stays in the home.
  held.clear();
  ASSERT_TRUE(open_uploads(0));
  EXPECT_TRUE(no_leftovers()) << testing::PrintToString(Leftovers());
  auto after = Send(http::verb::post, Route("/upload?path=more.txt"), "more", bytes);
  EXPECT_EQ(after.result_int(), 200) << after.body();
  EXPECT_EQ(base::ReadFile(Home() + "/more.txt").value_or(""), "more");
}

// What a tenant may send that is its own fault is answered 4xx with a sentence and leaves the
// home as it was, and every name the kernel takes can be uploaded and written.
TEST_F(HomeE2ETest, ClientFaultsAnswer4xxAndLeaveTheHomeAsItWas) {
  const auto put = [&](const std::string& rel, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(Home() + "/" + rel, content)) << rel;
    Owned(rel);
  };
  const auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (Home() + "/" + rel).c_str()), 0) << rel;
    Owned(rel);
  };
  const auto dir = [&](const std::string& rel) {
    ASSERT_EQ(::mkdir((Home() + "/" + rel).c_str(), 0755), 0) << rel;
    Owned(rel);
  };
  put("plain.txt", "plain");
  link("plain.txt", "to_plain");
  link("/etc/passwd", "to_passwd");
  dir("dir");
  link("dir", "to_dir");
  link("nowhere", "dangling");
  dir("full");
  put("full/x", "x");
  put("junk.zip", "PK this is no archive");
  // Archives with hostile entry names, as any zip tool can write them.
  base::ExecRunner runner;
  auto zipped =
      runner.Run(base::Context(), {.Argv = {"python3", "-c",
                                            "import sys, zipfile\n"
                                            "with zipfile.ZipFile(sys.argv[1] + '/evil.zip', 'w') as z:\n"
                                            "  z.writestr('first.txt', '1')\n"
                                            "  z.writestr('../../escaped.txt', 'pwned')\n"
                                            "with zipfile.ZipFile(sys.argv[1] + '/abs.zip', 'w') as z:\n"
                                            "  z.writestr('/etc/vestrion-e2e-planted', 'pwned')\n",
                                            Home()}});
  ASSERT_TRUE(zipped && zipped->Success()) << (zipped ? zipped->Combined : zipped.error().Message());
  Owned("evil.zip");
  Owned("abs.zip");

  const std::string longest(255, 'n');
  const std::string json = "application/json";
  const std::string bytes = "application/octet-stream";
  const auto file_is = [&](const std::string& rel, const std::string& want) {
    return [=, this] { EXPECT_EQ(base::ReadFile(Home() + "/" + rel).value_or("<absent>"), want) << rel; };
  };
  const struct {
    std::string Name;
    http::verb Verb;
    std::string Target;
    std::string Body;
    int Status;
    std::string Code;  // of an error answer
    std::function<void()> After;
  } cases[] = {
      {"upload of a 255-byte name", http::verb::post, Route("/upload?path=" + longest), "longest", 200, "",
       file_is(longest, "longest")},
      {"upload of a 256-byte name", http::verb::post, Route("/upload?path=" + longest + "n"), "x", 400,
       "name_too_long", [&] { EXPECT_EQ(Leftovers(), std::vector<std::string>{}); }},
      {"write of a 255-byte name", http::verb::put, Route("/content"),
       JSON(WriteContentBody{.Path = "dir/" + longest, .Content = {'w'}}), 200, "",
       file_is("dir/" + longest, "w")},
      {"upload onto a directory", http::verb::post, Route("/upload?path=full&overwrite=1"), "x", 400,
       "is_directory", file_is("full/x", "x")},
      {"mkdir onto a file", http::verb::post, Route("/mkdir"), JSON(MkdirBody{.Path = "plain.txt"}), 409,
       "exists", file_is("plain.txt", "plain")},
      {"rename onto a directory that holds files", http::verb::post, Route("/rename"),
       JSON(RenameBody{.OldPath = "dir", .NewPath = "full"}), 409, "not_empty", file_is("full/x", "x")},
      {"extract of entries that climb out", http::verb::post, Route("/extract"),
       JSON(ExtractBody{.Archive = "evil.zip", .DestDir = "unpacked"}), 400, "bad_archive",
       [&] {
         EXPECT_EQ(base::ReadFile(Home() + "/unpacked/first.txt").value_or(""), "1")
             << "entries before it stay";
         EXPECT_FALSE(fs::exists(Home() + "/escaped.txt"));
         EXPECT_FALSE(fs::exists(fs::path(Home()).parent_path() / "escaped.txt"));
       }},
      {"extract of an absolute entry", http::verb::post, Route("/extract"),
       JSON(ExtractBody{.Archive = "abs.zip", .DestDir = "abs"}), 400, "bad_archive",
       [&] { EXPECT_FALSE(fs::exists("/etc/vestrion-e2e-planted")); }},
      {"extract of a file that is no archive", http::verb::post, Route("/extract"),
       JSON(ExtractBody{.Archive = "junk.zip", .DestDir = "junk"}), 400, "bad_archive", nullptr},
      {"download of a link to a file of the home", http::verb::get, Route("/download?path=to_plain"), "", 200,
       "", nullptr},
      {"download of a link out of the home", http::verb::get, Route("/download?path=to_passwd"), "", 400,
       "bad_path", nullptr},
      {"download of a link to a directory", http::verb::get, Route("/download?path=to_dir"), "", 400,
       "is_directory", nullptr},
      {"download of a dangling link", http::verb::get, Route("/download?path=dangling"), "", 404, "not_found",
       nullptr},
  };
  for (const auto& c : cases) {
    auto res =
        Send(c.Verb, c.Target, c.Body,
             c.Verb == http::verb::post && c.Target.find("/upload") != std::string::npos ? bytes : json);
    EXPECT_EQ(res.result_int(), c.Status) << c.Name << ": " << res.body().substr(0, 300);
    if (!c.Code.empty()) {
      EXPECT_NE(res.body().find("\"code\":\"" + c.Code + "\""), std::string::npos)
          << c.Name << ": " << res.body();
      EXPECT_EQ(res[http::field::content_disposition], "") << c.Name << ": no download head went out";
    }
    if (c.After) c.After();
  }
  auto plain = Send(http::verb::get, Route("/download?path=to_plain"));
  EXPECT_EQ(plain.body(), "plain");
  EXPECT_EQ(plain[http::field::content_length], "5");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(files_->OpenUploads(), 0);
}

TEST_F(HomeE2ETest, TerminalRunsACommandAndEchoesKeystrokes) {
  Terminal term = OpenTerminal("?cols=120&rows=40");
  const std::string uid = std::to_string(host_account_->uid());
  term.Type("echo marker-$((6*7)); id -u\r");
  const std::string ran = term.ReadUntil("marker-42\r\n" + uid + "\r\n");
  ASSERT_TRUE(ran.ends_with("marker-42\r\n" + uid + "\r\n")) << ran;

  // cat reads the keystrokes; the terminal's own echo sends each back as it arrives. The
  // shell has given the terminal its echo back once a command runs (a key typed while the
  // line editor has it off would never come back).
  term.Type("echo cat-$((6*7)); cat >/dev/null\r");
  const std::string cat = term.ReadUntil("cat-42\r\n");
  ASSERT_TRUE(cat.ends_with("cat-42\r\n")) << cat;
  constexpr int kKeystrokes = 1000;
  std::vector<double> micros;
  micros.reserve(kKeystrokes);
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % 100 == 99) {
      term.Type("\r");  // a line for cat, so the line never grows long
      ASSERT_TRUE(term.ReadUntil("\n").ends_with("\n"));
    }
    const auto sent = Clock::now();
    term.Type("k");
    ASSERT_TRUE(term.ReadUntil("k").ends_with("k")) << "keystroke " << i;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::ranges::sort(micros);
  std::cout << base::Format("keystroke round trip over %d keystrokes: median %.3f ms, p99 %.3f ms\n",
                            kKeystrokes, micros[micros.size() / 2] / 1000,
                            micros[micros.size() * 99 / 100] / 1000);

  term.Type("\r\x04");
  term.Type("exit\r");
  const std::string bye = term.ReadUntil("[connection closed]");
  EXPECT_TRUE(bye.ends_with("[connection closed]")) << bye;
  EXPECT_TRUE(term.Closed());
}

// NginxPutConfig is nginx's configuration for GET and PUT of files under root on
// 127.0.0.1:port under prefix: each PUT body goes to a temporary file and is renamed into
// place, as the agent does.
std::string NginxPutConfig(const std::string& prefix, uint16_t port) {
  return base::Format(
      "daemon off;\nuser root;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
      "events {}\nhttp {\n  access_log off;\n  sendfile on;\n  client_body_temp_path %s/body;\n"
      "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
      "  scgi_temp_path %s/scgi;\n  server {\n    listen 127.0.0.1:%d;\n    root %s/www;\n"
      "    client_max_body_size 0;\n    location / { dav_methods PUT; }\n  }\n}\n",
      prefix, prefix, prefix, prefix, prefix, prefix, prefix, port, prefix);
}

// Transfer is what curl reports of one upload or download.
struct Transfer {
  int Status = 0;
  double Bytes = 0;
  double Seconds = 0;
  double MiBPerSecond() const { return Seconds > 0 ? Bytes / Seconds / static_cast<double>(kMiB) : 0; }
};

Transfer Curl(std::vector<std::string> args, const std::string& url, std::string_view size_field) {
  std::vector<std::string> argv = {"curl", "-sS",
                                   "-o",   "/dev/null",
                                   "-w",   base::Format("%%{http_code} %%{%s} %%{time_total}", size_field)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  base::ExecRunner runner;
  auto run = runner.Run(base::Context(), {.Argv = argv});
  EXPECT_TRUE(run && run->Success()) << (run ? run->Combined : run.error().Message());
  if (!run) return {};
  const auto fields = base::Fields(run->StdoutData);
  if (fields.size() != 3) return {};
  return {.Status = base::ParseInt<int>(fields[0]).value_or(0),
          .Bytes = std::strtod(std::string(fields[1]).c_str(), nullptr),
          .Seconds = std::strtod(std::string(fields[2]).c_str(), nullptr)};
}

Transfer CurlUpload(std::vector<std::string> args, const std::string& file, const std::string& url) {
  args.insert(args.begin(), {"-H", "Expect:", "-T", file});
  return Curl(std::move(args), url, "size_upload");
}

Transfer CurlDownload(std::vector<std::string> args, const std::string& url) {
  return Curl(std::move(args), url, "size_download");
}

// BenchMiB is the size the throughput tests move, from VESTRION_TRANSFER_BENCH_MIB (or the
// upload bench's older name); 0 when unset, and the tests skip.
int64_t BenchMiB() {
  for (const char* name : {"VESTRION_TRANSFER_BENCH_MIB", "VESTRION_UPLOAD_BENCH_MIB"}) {
    const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (text != nullptr) return base::ParseInt<int64_t>(text).value_or(0);
  }
  return 0;
}

// WritePatternFile writes mib MiB of the test pattern to path.
void WritePatternFile(const std::string& path, int64_t mib) {
  const std::string unit = Pattern(kMiB);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  for (int64_t i = 0; i < mib; ++i) ASSERT_TRUE(base::WriteAll(fd.get(), unit));
}

// NginxForBench serves prefix/www on a loopback port for GET and PUT.
class NginxForBench {
 public:
  explicit NginxForBench(const std::string& prefix) : prefix_(prefix), port_(FreeLoopbackPort()) {}
  ~NginxForBench() {
    if (child_) testutil::StopChild(*child_);
  }

  // Start gives what failed, or empty.
  std::string Start() {
    if (!base::MkdirAll(prefix_ + "/www", 0755)) return "cannot make " + prefix_ + "/www";
    if (port_ == 0) return "no free port";
    if (!base::WriteFileAtomic(prefix_ + "/nginx.conf", NginxPutConfig(prefix_, port_))) return "no config";
    auto nginx =
        testutil::Spawn({"nginx", "-c", prefix_ + "/nginx.conf", "-p", prefix_, "-e", prefix_ + "/error.log"},
                        prefix_ + "/out.log");
    if (!nginx) return nginx.error().Message();
    child_ = *nginx;
    const auto up = testutil::AwaitReady(
        *child_, [&] { return testutil::AcceptsTcp(port_); }, std::chrono::seconds(10));
    if (!up) return up.error().Message() + base::ReadFile(prefix_ + "/error.log").value_or("");
    return {};
  }

  std::string URL(const std::string& name) const {
    return base::Format("http://127.0.0.1:%d/%s", port_, name);
  }
  std::string File(const std::string& name) const { return prefix_ + "/www/" + name; }

 private:
  std::string prefix_;
  uint16_t port_;
  std::optional<pid_t> child_;
};

bool BenchToolsMissing(std::string* why) {
  for (const char* program : {"nginx", "curl"}) {
    if (!base::LookPath(program)) {
      *why = std::string(program) + " is not installed";
      return true;
    }
  }
  return false;
}

// Settle writes back what earlier transfers left in the page cache, so that no transfer pays
// for the one before it.
void Settle() {
  ::sync();
}

// FsyncFile flushes path to the disk.
void FsyncFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::fsync(fd.get()), 0) << path;
}

// SameContent compares two files block by block.
bool SameContent(const std::string& a, const std::string& b) {
  base::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::string ba(kMiB, '\0');
  std::string bb(kMiB, '\0');
  while (true) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    const ssize_t nb = ::read(fb.get(), bb.data(), bb.size());
    if (na < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::string_view(ba).substr(0, static_cast<size_t>(na)) !=
        std::string_view(bb).substr(0, static_cast<size_t>(nb))) {
      return false;
    }
  }
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// DdWithFsync copies from to to with dd, flushed to the disk before dd ends: what writing the
// same bytes durably costs without any network.
Transfer DdWithFsync(const std::string& from, const std::string& to) {
  const auto start = Clock::now();
  base::ExecRunner runner;
  auto run = runner.Run(base::Context(),
                        {.Argv = {"dd", "if=" + from, "of=" + to, "bs=2M", "conv=fsync", "status=none"}});
  EXPECT_TRUE(run && run->Success()) << (run ? run->Combined : run.error().Message());
  return {.Status = run && run->Success() ? 200 : 0,
          .Bytes = static_cast<double>(fs::file_size(from)),
          .Seconds = SecondsSince(start)};
}

// The upload route into the agent, writing a new file and replacing one, against the same
// bytes written with an fsync (dd conv=fsync, and nginx taking a PUT followed by an fsync of
// the file) and against nginx's PUT alone, all in the same run, in turn, each from a settled
// page cache. The upload's answer comes once its file is on the disk.
TEST_F(HomeE2ETest, UploadThroughputAgainstNginx) {
  const int64_t mib = BenchMiB();
  if (mib <= 0) GTEST_SKIP() << "VESTRION_TRANSFER_BENCH_MIB is not set";
  if (std::string why; BenchToolsMissing(&why)) GTEST_SKIP() << why;

  testutil::TempDir work;
  const std::string file = work.Join("upload.bin");
  ASSERT_NO_FATAL_FAILURE(WritePatternFile(file, mib));
  NginxForBench nginx(work.Join("nginx"));
  const std::string started = nginx.Start();
  ASSERT_TRUE(started.empty()) << started;

  const auto panel_url = [&](const std::string& name) {
    return base::Format("http://127.0.0.1:%d%s", Port(), Route("/upload?path=" + name + "&overwrite=1"));
  };
  const auto upload = [&](const std::string& name) {
    Settle();
    return CurlUpload({"-X", "POST", "-H", "Cookie: " + Cookie()}, file, panel_url(name));
  };
  // The file that every round replaces.
  ASSERT_EQ(upload("replaced.bin").Status, 200);
  for (int round = 1; round <= 2; ++round) {
    fs::remove(Home() + "/new.bin");
    const Transfer fresh = upload("new.bin");
    const Transfer replace = upload("replaced.bin");
    Settle();
    const Transfer put = CurlUpload({}, file, nginx.URL("upload.bin"));
    Settle();
    fs::remove(nginx.File("synced.bin"));
    Transfer put_synced = CurlUpload({}, file, nginx.URL("synced.bin"));
    const auto sync_start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(FsyncFile(nginx.File("synced.bin")));
    put_synced.Seconds += SecondsSince(sync_start);
    Settle();
    fs::remove(work.Join("dd.bin"));
    const Transfer dd = DdWithFsync(file, work.Join("dd.bin"));
    EXPECT_EQ(fresh.Status, 200);
    EXPECT_EQ(replace.Status, 200);
    EXPECT_TRUE(put.Status == 201 || put.Status == 204) << put.Status;
    EXPECT_EQ(put_synced.Status, 201);
    std::cout << base::Format(
        "upload of %d MiB, round %d: panel route into the agent %.1f MiB/s (%.2f s) to a new file, "
        "%.1f MiB/s (%.2f s) replacing one; dd conv=fsync %.1f MiB/s (%.2f s); nginx PUT plus fsync "
        "%.1f MiB/s (%.2f s); nginx PUT %.1f MiB/s (%.2f s)\n",
        mib, round, fresh.MiBPerSecond(), fresh.Seconds, replace.MiBPerSecond(), replace.Seconds,
        dd.MiBPerSecond(), dd.Seconds, put_synced.MiBPerSecond(), put_synced.Seconds, put.MiBPerSecond(),
        put.Seconds);
  }
  for (const std::string name : {"new.bin", "replaced.bin"}) {
    EXPECT_TRUE(SameContent(Home() + "/" + name, file)) << name;
  }
  EXPECT_EQ(fs::file_size(nginx.File("upload.bin")), static_cast<uintmax_t>(mib) * kMiB);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The download route out of the agent against nginx serving the same file, both fetched by
// curl over loopback in the same run.
TEST_F(HomeE2ETest, DownloadThroughputAgainstNginx) {
  const int64_t mib = BenchMiB();
  if (mib <= 0) GTEST_SKIP() << "VESTRION_TRANSFER_BENCH_MIB is not set";
  if (std::string why; BenchToolsMissing(&why)) GTEST_SKIP() << why;

  testutil::TempDir work;
  NginxForBench nginx(work.Join("nginx"));
  const std::string started = nginx.Start();
  ASSERT_TRUE(started.empty()) << started;
  ASSERT_NO_FATAL_FAILURE(WritePatternFile(Home() + "/download.bin", mib));
  Owned("download.bin");
  ASSERT_NO_FATAL_FAILURE(WritePatternFile(nginx.File("download.bin"), mib));

  const std::string panel_url =
      base::Format("http://127.0.0.1:%d%s", Port(), Route("/download?path=download.bin"));
  for (int round = 1; round <= 2; ++round) {
    const Transfer panel = CurlDownload({"-H", "Cookie: " + Cookie()}, panel_url);
    const Transfer direct = CurlDownload({}, nginx.URL("download.bin"));
    EXPECT_EQ(panel.Status, 200);
    EXPECT_EQ(direct.Status, 200);
    EXPECT_EQ(panel.Bytes, static_cast<double>(mib) * kMiB);
    std::cout << base::Format(
        "download of %d MiB, round %d: panel route out of the agent %.1f MiB/s (%.2f s), "
        "nginx GET %.1f MiB/s (%.2f s)\n",
        mib, round, panel.MiBPerSecond(), panel.Seconds, direct.MiBPerSecond(), direct.Seconds);
  }
}

}  // namespace
}  // namespace vestrion::api::files
