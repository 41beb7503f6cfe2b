// Sequential Ping calls over a unix socket against a minimal in-process server, beside the
// floor set by the socket itself: the same frames echoed without any JSON work.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include "pkg/rpc/client.h"
#include "pkg/rpc/messages_core.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::rpc {
namespace {

// Both benchmarks run this same fixed number of round trips, so their times per call can be set
// side by side.
constexpr int64_t kCalls = 100000;

// Server accepts one connection on a fresh socket and runs serve on it until it returns.
class Server {
 public:
  // The listener is bound in the initializer list, before the thread starts, so a client can dial
  // as soon as the constructor returns. One accept is enough because a default client has a single
  // connection and keeps it between calls.
  template <typename Fn>
  explicit Server(Fn serve) : path_(dir_.Join("bench.sock")), listener_(std::move(*ListenUnix(path_))) {
    thread_ = std::thread([this, serve] {
      base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      Conn conn(std::move(fd), path_);
      serve(conn);
    });
  }
  // The join waits for serve to return, which happens when a read or write on the connection
  // fails. The peer must therefore have connected and closed its end before the server goes out of
  // scope.
  ~Server() { thread_.join(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& path() const { return path_; }

 private:
  // The order of these members matters: path_ is built from dir_, and listener_ from path_.
  testutil::TempDir dir_;
  std::string path_;
  base::UniqueFd listener_;
  std::thread thread_;
};

void ServePing(Conn& conn) {
  BufferedReader rd(conn);
  // The result is encoded once, outside the loop, so a call pays only for the server's envelope
  // work.
  const std::string result = *base::json::Marshal(PingResp{.ServerTime = "2024-05-01T10:00:00.123456789Z"});
  for (;;) {
    Request req;
    // The client closing its connection ends the loop here, and with it the server's thread.
    if (!ReadFrame(rd, req)) return;
    if (!WriteFrame(conn, Response{.ID = req.ID, .Result = {result}, .Error = {}})) return;
  }
}

void BM_PingCalls(benchmark::State& state) {
  Server server(ServePing);
  auto client = std::move(*Client::Dial(server.path()));
  const base::Context ctx;
  for (auto _ : state) {
    auto r = client->Ping(ctx);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  (void)client->Close();
}
BENCHMARK(BM_PingCalls)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frames as a Ping call and its answer, moved through the socket with two writes
// and buffered reads each way, without encoding or decoding anything.
std::string Frame(const std::string& payload) {
  // The length goes out with its highest byte first: a payload of 300 bytes gets the header 0, 0,
  // 1, 44.
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

const std::string& RequestFrame() {
  static const std::string kFrame = Frame(R"({"id":1,"method":"Ping"})");
  return kFrame;
}
const std::string& AnswerFrame() {
  static const std::string kFrame =
      Frame(R"({"id":1,"result":{"server_time":"2024-05-01T10:00:00.123456789Z"}})");
  return kFrame;
}

uint32_t Length(const std::array<char, 4>& h) {
  // Where char is signed, a byte of 200 reads as -56 and would widen to 4294967240; the step
  // through unsigned char keeps it 200.
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(h[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool Exchange(ByteWriter& w, BufferedReader& rd, const std::string& frame, std::string& in) {
  std::array<char, 4> header{};
  if (!w.Write(std::string_view(frame).substr(0, 4)) || !w.Write(std::string_view(frame).substr(4)))
    return false;
  if (!rd.ReadFull(header)) return false;
  // The string keeps its capacity from one round to the next, so answers of equal size need no new
  // allocation.
  in.resize(Length(header));
  return bool(rd.ReadFull(in));
}

void ServeEcho(Conn& conn) {
  BufferedReader rd(conn);
  std::array<char, 4> header{};
  std::string in;
  const std::string_view answer = AnswerFrame();
  for (;;) {
    if (!rd.ReadFull(header)) return;
    in.resize(Length(header));
    if (!rd.ReadFull(in)) return;
    if (!conn.Write(answer.substr(0, 4)) || !conn.Write(answer.substr(4))) return;
  }
}

void BM_RawSocketEcho(benchmark::State& state) {
  Server server(ServeEcho);
  auto conn = DialUnix(base::Context(), server.path(), std::chrono::seconds(5));
  BufferedReader rd(**conn);
  std::string in;
  for (auto _ : state) {
    if (!Exchange(**conn, rd, RequestFrame(), in)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*conn)->Close();
}
// Wall time is measured because part of each round trip is spent in the server's thread while this
// one waits.
BENCHMARK(BM_RawSocketEcho)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrion::rpc

BENCHMARK_MAIN();
