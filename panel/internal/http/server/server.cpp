// The server's wire side: sockets, deadlines and HTTP/1.1 framing. An event loop thread
// accepts connections, waits for requests, reads their headers and moves the bytes of bodies
// and answers; handlers run on a bounded pool of threads, where their body reads wait for
// operations of the loop, and their answers go straight into the socket, waiting for the loop
// only when it is full. Requests picked as never blocking are answered on the loop itself. So
// an idle connection holds no thread, only its socket and a little state.
#include "panel/internal/http/server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "panel/internal/http/server/pool.h"
#include "panel/internal/http/server/reader.h"
#include "panel/internal/http/server/websocket_impl.h"
#include "pkg/base/alloc.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"

namespace vestrion::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using detail::ReadStatus;

namespace {

// Bytes a handler may write before the answer goes out streamed instead of whole.
constexpr size_t kResponseBufferLimit = 16384;
// Unread request body the server still reads away to keep a connection alive.
constexpr size_t kMaxDrain = 256 * 1024;
// Bodies up to the JSON limit are read before their handler runs, so that a client sending
// one slowly holds no handler thread; all connections together hold at most the budget.
constexpr size_t kPrefetchLimit = kMaxJSONBody;
constexpr size_t kPrefetchBudget = size_t{128} << 20;
constexpr size_t kPrefetchStep = 16384;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The event loop only moves bytes and parses headers, which one thread keeps up with; a second
// one would cost more in hand-offs between the two (several wake-ups per request) than it adds.
constexpr int kLoopThreads = 1;
// With one loop thread, the loop itself runs each connection's steps one at a time, in the order
// they were posted: connections use its executor, without a strand of their own to make and pass
// every step through.
static_assert(kLoopThreads == 1, "connections need a strand each with more than one loop thread");
// Buffers one direct write hands to the kernel; an answer's head, size line, held and new body
// bytes and chunk end are at most five.
constexpr size_t kMaxSendPieces = 8;
// How long a closing connection still reads what the client sends.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Once this many connections were open at once, the allocator's free memory goes back to
// the system when the last of them closes: thousands of idle connections leave it spread
// between live blocks, where the allocator alone would keep it for good.
constexpr size_t kManyConns = 1024;
// Descriptors kept free of connections for the rest of the process (the store, the agent,
// terminals' agent connections): a tenth of the limit, at least this many.
constexpr size_t kMinDescriptorReserve = 256;
// Idle connections shed at once when the process ran out of descriptors.
constexpr size_t kShedBatch = 16;
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(100);

// DefaultMaxConnections is the descriptor limit less the reserve.
size_t DefaultMaxConnections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  const auto n = static_cast<size_t>(lim.rlim_cur);
  const size_t reserve = std::max(kMinDescriptorReserve, n / 10);
  return n > reserve + kMinDescriptorReserve ? n - reserve : kMinDescriptorReserve;
}

TimePoint Never() {
  return TimePoint::max();
}

// RecvNow reads into room what the socket fd holds, without waiting: the count, 0 at the
// peer's end, or -1 with errno set.
ssize_t RecvNow(int fd, asio::mutable_buffer room) {
  while (true) {
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

TimePoint After(base::Duration d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

void AppendDecimal(std::string& out, unsigned v) {
  std::array<char, 8> digits{};
  out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr);
}

// FormatV4 writes "a.b.c.d:port" from the address's bytes in network order. Every connection's
// address is written so; inet_ntop would format it through sprintf, which costs more than
// the rest of taking the connection.
std::string FormatV4(const void* addr, uint16_t port) {
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), addr, bytes.size());
  std::string out;
  out.reserve(21);
  for (const uint8_t b : bytes) {
    if (!out.empty()) out += '.';
    AppendDecimal(out, b);
  }
  out += ':';
  AppendDecimal(out, port);
  return out;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &ss, sizeof sin);
    return FormatV4(&sin.sin_addr, ntohs(sin.sin_port));
  }
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &ss, sizeof sin6);
  const uint16_t port = ntohs(sin6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return FormatV4(&sin6.sin6_addr.s6_addr[12], port);
  std::array<char, INET6_ADDRSTRLEN> buf{};
  ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf.data(), buf.size());
  return "[" + std::string(buf.data()) + "]:" + std::to_string(port);
}

// DateText is the Date header of answers: formatted once a second, as the header counts in
// whole seconds, instead of once an answer.
class DateText {
 public:
  // AppendNow appends the current second's text to out.
  void AppendNow(std::string& out) {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mu_);
    if (now != second_) Format(now);
    out.append(text_.data(), size_);
  }

 private:
  void Format(std::time_t now) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    size_ = std::strftime(text_.data(), text_.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    second_ = now;
  }

  std::mutex mu_;  // guards the fields below
  std::time_t second_ = -1;
  std::array<char, 64> text_{};
  size_t size_ = 0;
};

// kTokenChars marks the bytes a header name may hold; every answer's head looks each one up.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t.at(static_cast<size_t>(c)) = true;
  for (int c = 'A'; c <= 'Z'; ++c) t.at(static_cast<size_t>(c)) = true;
  for (int c = '0'; c <= '9'; ++c) t.at(static_cast<size_t>(c)) = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t.at(static_cast<unsigned char>(c)) = true;
  return t;
}();

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

// AppendHeaderLine writes "name: value\r\n"; line breaks in a value would start a new
// header, so they become spaces.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  // Every answer writes a dozen lines, some of them long: each goes in with one size change
  // and plain copies, its line breaks (rare) replaced in place.
  const size_t at = out.size();
  const size_t size = at + name.size() + value.size() + 4;
  const bool breaks =
      value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos;
  // The new size is returned as computed here: this library passes the grown capacity as n.
  out.resize_and_overwrite(size, [&](char* p, size_t /*n*/) {
    char* w = std::ranges::copy(name, p + at).out;
    *w++ = ':';
    *w++ = ' ';
    char* const v = w;
    w = std::ranges::copy(value, w).out;
    if (breaks)
      std::replace_if(
          v, w, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    *w++ = '\r';
    *w = '\n';
    return size;
  });
}

std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.size() > 19) return std::nullopt;
  const auto n = base::ParseInt<uint64_t>(v);
  if (!n) return std::nullopt;
  return *n;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (addr.empty()) return std::pair<std::string, std::string>{"", "http"};
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %s: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Errorf("address %s: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", addr);
  }
  if (port.empty()) return base::Errorf("address %s: missing port in address", addr);
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ep.data(), std::min<size_t>(ep.size(), sizeof ss));
  return FormatAddr(ss);
}

base::Error IOError(std::string_view op, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return base::Errorf("%s: i/o timeout", op);
  if (ec.category() == boost::system::system_category())
    return base::Wrap(base::SysError(ec.value()), "%s", op);
  return base::Errorf("%s: %s", op, ec.message());
}

// ErrorAnswer is an answer the server writes itself; the connection ends after it.
std::string ErrorAnswer(int status, std::string_view text, const Headers& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += StatusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  for (const auto& [name, value] : extra.Fields()) AppendHeaderLine(out, name, value);
  out += "\r\n";
  out += text;
  return out;
}

asio::const_buffer Bytes(std::string_view s) {
  return {s.data(), s.size()};
}

class Conn;

// ServerCore is the server's state, shared by the event loop, the handler threads and
// the connections.
class ServerCore {
 public:
  ServerCore(ServerOptions opts, Handler handler, base::Logger log)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        pool_(opts_.HandlerThreads) {
    std::tie(base_ctx_, cancel_all_) = base::WithCancel(base::Context::Background());
  }

  ~ServerCore() {
    // Connections and threads refer to this object: stop them all before it goes.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    (void)Shutdown(ctx);
  }

  base::Result<void> Listen();
  std::string Addr() const {
    std::lock_guard lock(mu_);
    return bound_addr_;
  }
  base::Result<void> Serve();
  base::Result<void> Shutdown(const base::Context& ctx);

  const ServerOptions& opts() const { return opts_; }
  void AppendDate(std::string& out) const { date_.AppendNow(out); }
  const base::Logger& log() const { return log_; }
  const Handler& handler() const { return handler_; }
  const base::Context& base_ctx() const { return base_ctx_; }
  bool ShuttingDown() const { return shutting_down_.load(); }
  detail::HandlerPool& pool() { return pool_; }

  // ReservePrefetch takes n bytes of the prefetch budget; false when they are not left.
  bool ReservePrefetch(size_t n) {
    size_t used = prefetched_.load();
    do {
      if (used + n > kPrefetchBudget) return false;
    } while (!prefetched_.compare_exchange_weak(used, used + n));
    return true;
  }
  void ReleasePrefetch(size_t n) { prefetched_.fetch_sub(n); }

  // HandOver records that the connection now carries a WebSocket, which ends when
  // cancel is called: at once when the server shuts down.
  void HandOver(uint64_t id, const base::CancelFunc& cancel) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      const auto it = conns_.find(id);
      if (it == conns_.end()) return;
      it->second.WebSocket = true;
      it->second.Cancel = cancel;
      now = shutting_down_.load();
    }
    if (now) cancel();
  }
  // NoteIdle records that the connection waits for a request (idle), or no longer does.
  void NoteIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu_);
    const auto it = conns_.find(id);
    if (it == conns_.end() || it->second.Shedding) return;
    ForgetIdleLocked(it->second);
    if (!idle) return;
    it->second.IdleAt = idle_.insert(idle_.end(), id);
  }
  // ShedFailed records that a connection picked to be shed had a request by then.
  void ShedFailed(uint64_t id) {
    std::lock_guard lock(mu_);
    const auto it = conns_.find(id);
    if (it == conns_.end() || !std::exchange(it->second.Shedding, false)) return;
    --shedding_;
  }
  // Done runs when a connection object is gone.
  void Done(uint64_t id) {
    bool release = false;
    {
      std::lock_guard lock(mu_);
      if (const auto it = conns_.find(id); it != conns_.end()) {
        ForgetIdleLocked(it->second);
        if (it->second.Shedding) --shedding_;
      }
      conns_.erase(id);
      // The last of many connections gone: what they held goes back to the system.
      release = conns_.empty() && std::exchange(many_conns_, false);
      // Only Shutdown waits for connections to go; under the lock, as it may destroy the server
      // once it sees this.
      if (shutting_down_.load()) cv_.notify_all();
    }
    if (release) base::ReleaseFreeMemory();  // touches nothing of the server
  }

 private:
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void StartConn(tcp::socket socket);
  // MakeRoom sheds the connections idle longest until one more fits under the limit (at
  // least want of them when want is given); false when the newcomer does not fit.
  bool MakeRoom(size_t want = 0);
  void StopAccepting(base::Error err);
  void RunLoop();
  void StopThreads();
  bool DrainedLocked() const { return conns_.empty() && !accepting_ && !serving_; }
  std::vector<std::shared_ptr<Conn>> LiveConns();

  const ServerOptions opts_;
  const Handler handler_;
  const base::Logger log_;
  base::Context base_ctx_;
  base::CancelFunc cancel_all_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<size_t> prefetched_{0};  // request body bytes held by all connections
  mutable DateText date_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  base::UniqueFd listen_fd_;
  std::string bound_addr_;
  bool serving_ = false;    // Serve runs
  bool accepting_ = false;  // the accept loop runs
  base::Error accept_err_;
  struct ConnEntry {
    std::weak_ptr<Conn> Connection;
    bool WebSocket = false;  // the connection carries a WebSocket, which cancel ends
    base::CancelFunc Cancel;
    std::optional<std::list<uint64_t>::iterator> IdleAt;  // its place in idle_ while it waits for a request
    bool Shedding = false;                                // picked to be closed to make room
  };
  void ForgetIdleLocked(ConnEntry& e) {
    if (!e.IdleAt) return;
    idle_.erase(*e.IdleAt);
    e.IdleAt.reset();
  }
  std::unordered_map<uint64_t, ConnEntry> conns_;
  // Idle connections, longest idle first: each joins at the back as it starts to wait, so the
  // list stays in that order without a search when thousands are held.
  std::list<uint64_t> idle_;
  size_t shedding_ = 0;   // connections picked to be shed, not gone yet
  size_t max_conns_ = 0;  // set by Serve before accepting
  uint64_t next_conn_id_ = 1;
  bool many_conns_ = false;  // kManyConns were open at once since the last release
  std::vector<std::thread> loop_threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  std::mutex stop_mu_;  // serialises StopThreads

  // Accept-loop state, touched on accept_strand_ only.
  std::chrono::milliseconds accept_backoff_{5};
  int64_t accept_failures_ = 0;  // accepts failed for want of resources since the last success
  int64_t refused_ = 0;          // connections refused at the limit since the last one admitted
  tcp::endpoint accept_peer_;    // the address of the connection the pending accept takes

  // Declared last, destroyed first: the pool's threads and the loop are stopped by then,
  // and the acceptor and timer go before the loop they belong to.
  detail::HandlerPool pool_;
  asio::io_context ioc_{kLoopThreads};
  asio::strand<asio::io_context::executor_type> accept_strand_{asio::make_strand(ioc_)};
  tcp::acceptor acceptor_{accept_strand_};
  asio::steady_timer accept_retry_{accept_strand_};
};

// Awaited carries the outcome of a loop operation to the handler thread waiting for it.
// Should the operation's completion be dropped uncalled (an exception, a stopped loop),
// its last copy going away still wakes the waiter.
class Awaited {
 public:
  using Outcome = std::pair<beast::error_code, size_t>;
  Awaited() = default;
  Awaited(const Awaited&) = delete;
  Awaited& operator=(const Awaited&) = delete;
  ~Awaited() { Set(asio::error::operation_aborted, 0); }

  void Set(const beast::error_code& ec, size_t n) {
    if (std::exchange(set_, true)) return;
    promise_.set_value({ec, n});
  }
  std::future<Outcome> Future() { return promise_.get_future(); }

 private:
  std::promise<Outcome> promise_;
  bool set_ = false;
};

// The completion an awaited operation calls.
class AwaitDone {
 public:
  explicit AwaitDone(std::shared_ptr<Awaited> a) : a_(std::move(a)) {}
  void operator()(const beast::error_code& ec, size_t n) const { a_->Set(ec, n); }

 private:
  std::shared_ptr<Awaited> a_;
};

class ConnBody final : public RequestBody {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  bool Done() const override;
  void Abandon() override;

 private:
  Conn& c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head) : c_(c), head_(head) {}
  Headers& Header() override {
    // The head took the fields when its status was written; changes from then on go to a
    // copy, so that they have no effect on it.
    if (fields_taken_) {
      header_ = sent_header_;
      fields_taken_ = false;
    }
    return header_;
  }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  int Status() const override { return status_; }

  // Finish completes the answer after the handler returned.
  void Finish();
  bool HeadSent() const { return head_sent_; }

 private:
  // Start sends the head, what is held and data: final when that is the whole answer.
  base::Result<void> Start(bool final, std::string_view data);
  base::Result<std::string> Head(bool final);
  // SendBody sends body bytes (held, then data) after head, which may be empty.
  base::Result<void> SendBody(std::string_view head, std::string_view held, std::string_view data);

  Conn& c_;
  const bool head_;  // a HEAD request: the body is counted, never sent
  Headers header_;
  Headers sent_header_;
  bool fields_taken_ = false;  // header_ was moved into sent_header_ and not copied back
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  base::Error failed_;
};

// Conn is one connection. Its socket, timer and reader belong to the event loop (one thread, see
// kLoopThreads) while it waits for and reads a request header; while a handler runs, they belong
// to the handler thread, which writes what the socket takes at once itself and hands every other
// socket operation to the loop, waiting for it.
class Conn final : public ConnectionControl, public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& srv, tcp::socket socket, std::string remote, uint64_t id)
      : registration_{srv, id},
        srv_(srv),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(socket_.get_executor()),
        reader_(srv.opts().MaxHeaderBytes),
        remote_(std::move(remote)),
        id_(id) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() override {
    request_cancel_();
    DropPrefetched();
  }

  // Any thread: Start serves the connection; NoteShutdown closes it when idle; Shed closes
  // it at once when idle, to make room for another; Cut ends it at once.
  void Start();
  void NoteShutdown();
  void Shed();
  void Cut();

  // The handler thread's side.
  void ExtendDeadlines(base::Duration d) override {
    read_deadline_ = After(d);
    write_deadline_ = After(d);
    // A handler that announces long work leaves the pool, which starts another in its place.
    if (slot_ != nullptr) srv_.pool().Leave(*slot_);
  }
  base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& r, ResponseWriter& w) override;

  base::Result<size_t> ReadBody(std::span<char> buf);
  bool BodyDone() const { return reader_.BodyDone() && prefetched_at_ == prefetched_.size(); }
  void AbandonBody() {
    body_broken_ = true;
    close_after_ = true;
  }
  // Send writes pieces whole, within the write deadline.
  base::Result<void> Send(std::span<const asio::const_buffer> pieces);
  // SettleBody runs before the answer's head goes out: it reads away a small unread rest
  // of the request body, else marks the connection to close after the answer.
  void SettleBody();
  // SendError answers with the server's own error instead of the handler's.
  void SendError(int status, std::string_view text);

  const ServerCore& srv() const { return srv_; }
  int version() const { return version_; }
  bool close_after() const { return close_after_; }
  void set_close_after() { close_after_ = true; }
  bool keep_alive_requested() const { return keep_alive_requested_; }
  // fields_too_large tells that the body's trailer broke the header limits.
  bool fields_too_large() const { return fields_too_large_; }

 private:
  enum class State { kIdle, kReading, kHandling, kClosing };

  // Tells the server when the connection is gone; declared first, so it runs after every
  // other member, the socket included, has been destroyed.
  struct Registration {
    ServerCore& SRV;
    uint64_t ID;
    Registration(ServerCore& s, uint64_t i) : SRV(s), ID(i) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { SRV.Done(ID); }
  };

  // Step wraps work on the loop: it keeps the connection alive until the work has run,
  // and no exception gets past it.
  template <typename Fn>
  auto Step(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->Fail(e.what());
      } catch (...) {
        self->Fail("unknown exception");
      }
    };
  }
  // Await runs start(done) on the loop and blocks the handler thread until the
  // operation it starts calls done.
  template <typename StartFn>
  Awaited::Outcome Await(StartFn start) {
    // A handler on the loop thread would wait for its own thread: such a handler fails instead.
    if (on_loop_) return {asio::error::operation_not_supported, 0};
    auto awaited = std::make_shared<Awaited>();
    auto outcome = awaited->Future();
    asio::post(
        socket_.get_executor(),
        Step([start = std::move(start), done = AwaitDone(std::move(awaited))]() mutable { start(done); }));
    return outcome.get();
  }

  // The loop's side.
  void Arm(TimePoint deadline);
  void Disarm(beast::error_code& ec);
  // ReadNow reads what the socket holds without waiting for more; false when it read nothing
  // (none there yet, ec clear), met the peer's end or failed (ec set).
  bool ReadNow(beast::error_code& ec);
  void WaitForRequest();
  // WaitIdle waits for the first byte of the next request until deadline.
  void WaitIdle(TimePoint deadline);
  void BeginRequest();
  void ContinueHeader();
  void OnHeader();
  void Prefetch();
  void PrefetchMore();
  void Dispatch();
  bool NeverBlocks() const;
  void RunOnLoop();
  void WatchForHangUp(uint64_t gen);
  void AfterHandler();
  void WriteErrorAndClose(int status, std::string_view text);
  void Close();
  void Linger();
  void Fail(std::string_view what);

  // The handler thread's side.
  void RunHandler(detail::HandlerPool::Slot& slot);
  // Handle runs the handler and completes its answer; slot is null on the loop thread.
  void Handle(detail::HandlerPool::Slot* slot);
  // SendNow writes what the socket takes without waiting and tells how much that was.
  base::Result<size_t> SendNow(std::span<const asio::const_buffer> pieces);
  void Panic(ConnWriter& w, std::string_view what);
  size_t TakePrefetched(std::span<char> buf);
  void DropPrefetched();
  base::Error BodyFailed(base::Error err) {
    body_broken_ = true;
    close_after_ = true;
    return err;
  }

  Registration registration_;
  ServerCore& srv_;
  tcp::socket socket_;
  // The socket's descriptor, for the handler thread's own writes: it stays open while a handler
  // runs (see Fail) and goes with a WebSocket only on the handler thread.
  const int fd_;
  asio::steady_timer timer_;
  detail::RequestReader reader_;
  const std::string remote_;
  const uint64_t id_;

  // Strand only.
  State state_ = State::kReading;
  TimePoint accepted_;
  bool first_ = true;
  bool cut_ = false;
  uint64_t timer_gen_ = 0;  // tells a stale deadline from the current one
  uint64_t watch_gen_ = 0;  // tells a stale hang-up watch from the current request's
  bool timed_out_ = false;
  bool peer_closed_ = false;  // the client sends nothing more: a read met its end
  TimePoint linger_until_;
  size_t discarded_ = 0;
  std::string error_answer_;
  // A handler runs on the loop itself (NeverBlocks): what the socket did not take at once
  // waits in pending_ until the handler has returned.
  bool on_loop_ = false;
  std::string pending_;

  // The request's state: the loop's while it reads the header, then the handler
  // thread's until AfterHandler.
  TimePoint request_start_;
  TimePoint read_deadline_ = Never();
  TimePoint write_deadline_ = Never();
  std::optional<Request> request_;
  bool head_ = false;
  int version_ = 11;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool keep_alive_requested_ = false;
  bool close_after_ = false;
  bool body_broken_ = false;
  bool fields_too_large_ = false;
  bool hijacked_ = false;
  ConnWriter* writer_ = nullptr;
  detail::HandlerPool::Slot* slot_ = nullptr;
  base::CancelFunc request_cancel_;
  std::string prefetched_;      // body read before the handler ran
  size_t prefetched_at_ = 0;    // what of it the handler has read
  size_t prefetch_charge_ = 0;  // what prefetched_ holds of the server's budget
};

base::Result<size_t> ConnBody::Read(std::span<char> buf) {
  return c_.ReadBody(buf);
}
bool ConnBody::Done() const {
  return c_.BodyDone();
}
void ConnBody::Abandon() {
  c_.AbandonBody();
}

// --- The loop's side of a connection. ---

void Conn::Start() {
  // The first step runs at once on the accepting loop thread: a new client's request is mostly
  // there already, and is answered before the loop polls again or looks for the next connection.
  asio::dispatch(socket_.get_executor(), Step([this] {
                   accepted_ = Clock::now();
                   WaitForRequest();
                 }));
}

void Conn::NoteShutdown() {
  asio::post(socket_.get_executor(), Step([this] {
               if (state_ != State::kIdle) return;
               beast::error_code ignored;
               socket_.cancel(ignored);
             }));
}

void Conn::Shed() {
  asio::post(socket_.get_executor(), Step([this] {
               if (state_ != State::kIdle) {
                 srv_.ShedFailed(id_);
                 return;
               }
               // No answer is owed: the descriptor goes back at once, without the linger.
               beast::error_code ignored;
               socket_.close(ignored);
             }));
}

void Conn::Cut() {
  asio::post(socket_.get_executor(), Step([this] {
               cut_ = true;
               beast::error_code ignored;
               socket_.shutdown(tcp::socket::shutdown_both, ignored);
               socket_.cancel(ignored);
             }));
}

void Conn::Arm(TimePoint deadline) {
  timed_out_ = false;
  const uint64_t gen = ++timer_gen_;
  if (deadline == Never()) return;
  timer_.expires_at(deadline);
  timer_.async_wait(Step([this, gen](const beast::error_code& ec) {
    if (ec || gen != timer_gen_) return;
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }));
}

void Conn::Disarm(beast::error_code& ec) {
  ++timer_gen_;
  timer_.cancel();
  if (timed_out_ && ec == asio::error::operation_aborted) ec = beast::error::timeout;
  timed_out_ = false;
}

void Conn::WaitForRequest() {
  if (reader_.Buffered() > 0) {
    BeginRequest();  // pipelined
    return;
  }
  if (srv_.ShuttingDown() || cut_) {
    Close();
    return;
  }
  // A request already under way (a new client's first, mostly) is read at once, without a
  // round through the event loop's wait.
  beast::error_code now;
  if (ReadNow(now)) {
    BeginRequest();
    return;
  }
  if (now) {
    Close();
    return;
  }
  // Between requests the connection is idle: wait for the next one's first byte.
  state_ = State::kIdle;
  srv_.NoteIdle(id_, true);
  WaitIdle(first_ ? accepted_ + std::chrono::duration_cast<Clock::duration>(srv_.opts().ReadHeaderTimeout)
                  : After(srv_.opts().IdleTimeout));
}

void Conn::WaitIdle(TimePoint deadline) {
  Arm(deadline);
  socket_.async_wait(tcp::socket::wait_read, Step([this, deadline](beast::error_code ec) {
                       Disarm(ec);
                       beast::error_code now;
                       const bool got = !ec && ReadNow(now);
                       // A wake-up without bytes (readiness that a direct read has used already) leaves
                       // the connection idle under its idle deadline; taken for a request's start, it
                       // would get the much shorter header deadline and be cut while its client waits.
                       if (!ec && !got && !now) {
                         WaitIdle(deadline);
                         return;
                       }
                       state_ = State::kReading;
                       srv_.NoteIdle(id_, false);
                       if (!got) {
                         Close();
                         return;
                       }
                       BeginRequest();
                     }));
}

void Conn::BeginRequest() {
  if (srv_.ShuttingDown() && !first_) {
    Close();
    return;
  }
  request_start_ = first_ ? accepted_ : Clock::now();
  read_deadline_ =
      request_start_ + std::chrono::duration_cast<Clock::duration>(srv_.opts().ReadHeaderTimeout);
  write_deadline_ = Never();
  reader_.Begin();
  ContinueHeader();
}

void Conn::ContinueHeader() {
  // What the socket holds already is parsed at once; only a header still on its way is waited for.
  for (beast::error_code now;; now = {}) {
    switch (reader_.ParseHeader()) {
      case ReadStatus::kOK:
        OnHeader();
        return;
      case ReadStatus::kNeedMore:
        break;
      case ReadStatus::kFieldsTooLarge:
        WriteErrorAndClose(431, "431 Request Header Fields Too Large");
        return;
      case ReadStatus::kMalformed:
        WriteErrorAndClose(400, "400 Bad Request");
        return;
      case ReadStatus::kClosed:
      case ReadStatus::kTruncated:
        Close();
        return;
    }
    if (ReadNow(now)) continue;
    // Timeouts and a peer that went away end the connection without an answer.
    if (now) {
      Close();
      return;
    }
    break;
  }
  Arm(read_deadline_);
  socket_.async_read_some(reader_.Prepare(), Step([this](beast::error_code ec, size_t n) {
                            Disarm(ec);
                            reader_.Commit(n);
                            if (ec) {
                              peer_closed_ = ec == asio::error::eof;
                              Close();
                              return;
                            }
                            ContinueHeader();
                          }));
}

bool Conn::ReadNow(beast::error_code& ec) {
  ec = {};
  const ssize_t n = RecvNow(fd_, reader_.Prepare());
  if (n > 0) {
    reader_.Commit(static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    peer_closed_ = true;
    ec = asio::error::eof;
    return false;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    ec = beast::error_code(errno, boost::system::system_category());
  return false;
}

void Conn::OnHeader() {
  const ServerOptions& o = srv_.opts();
  const auto& msg = reader_.Header();
  version_ = static_cast<int>(msg.version());
  if (version_ < 10 || version_ >= 20) {
    WriteErrorAndClose(505, "505 HTTP Version Not Supported");
    return;
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  if (version_ >= 11 && !headers.Has("Host")) {
    WriteErrorAndClose(400, "400 Bad Request: missing required Host header");
    return;
  }
  keep_alive_requested_ = reader_.KeepAlive();
  close_after_ = !keep_alive_requested_;
  expect_continue_ = version_ >= 11 && EqualFold(headers.Get("Expect"), "100-continue");
  continue_sent_ = false;
  body_broken_ = false;
  fields_too_large_ = false;
  read_deadline_ = request_start_ + std::chrono::duration_cast<Clock::duration>(o.ReadTimeout);
  write_deadline_ = After(o.WriteTimeout);

  auto [ctx, cancel] = base::WithCancel(srv_.base_ctx());
  request_cancel_ = cancel;
  head_ = msg.method() == http::verb::head;
  auto req = Request::Make({std::string(msg.method_string()), std::string(msg.target()), version_},
                           std::move(headers), remote_, ctx, std::make_unique<ConnBody>(*this), this);
  if (!req) {
    cancel();
    WriteErrorAndClose(400, "400 Bad Request");
    return;
  }
  request_.emplace(std::move(*req));
  state_ = State::kHandling;
  Prefetch();
}

void Conn::Prefetch() {
  if (reader_.BodyDone()) {
    Dispatch();
    return;
  }
  if (const auto left = reader_.BodyRemaining(); left && *left > kPrefetchLimit) {
    Dispatch();  // an upload: the handler streams it, under deadlines it may extend
    return;
  }
  if (!expect_continue_) {
    PrefetchMore();
    return;
  }
  continue_sent_ = true;
  Arm(After(srv_.opts().WriteTimeout));
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    Step([this](beast::error_code ec, size_t) {
                      Disarm(ec);
                      if (ec) {
                        body_broken_ = true;
                        close_after_ = true;
                        Dispatch();
                        return;
                      }
                      PrefetchMore();
                    }));
}

// PrefetchMore parses what is buffered into prefetched_ and reads on until the body is
// complete, the limit or the budget is reached, or the read deadline passes. Failures are
// left for the handler to meet when it reads on.
void Conn::PrefetchMore() {
  while (prefetched_.size() < kPrefetchLimit) {
    const size_t room = std::min(kPrefetchStep, kPrefetchLimit - prefetched_.size());
    const size_t old = prefetched_.size();
    prefetched_.resize(old + room);
    if (!srv_.ReservePrefetch(room)) {
      prefetched_.resize(old);
      break;
    }
    size_t n = 0;
    const ReadStatus s = reader_.ParseBody(std::span(prefetched_).subspan(old), n);
    prefetched_.resize(old + n);
    srv_.ReleasePrefetch(room - n);
    prefetch_charge_ += n;
    if (s == ReadStatus::kOK && n > 0 && !reader_.BodyDone()) continue;
    if (s != ReadStatus::kNeedMore) break;
    Arm(read_deadline_);
    socket_.async_read_some(reader_.Prepare(kPrefetchStep), Step([this](beast::error_code ec, size_t got) {
                              Disarm(ec);
                              reader_.Commit(got);
                              if (ec) {
                                Dispatch();
                                return;
                              }
                              PrefetchMore();
                            }));
    return;
  }
  Dispatch();
}

void Conn::Dispatch() {
  if (NeverBlocks()) {
    RunOnLoop();
    return;
  }
  // With the whole request read, the socket has nothing for the handler to read: watch it
  // for the client hanging up, which cancels the request's context. Bytes already buffered
  // beyond the request belong to a pipelining client, whose close is no such sign.
  if (reader_.BodyDone() && reader_.Buffered() == 0) WatchForHangUp(watch_gen_);
  srv_.pool().Post([self = shared_from_this()](detail::HandlerPool::Slot& slot) { self->RunHandler(slot); });
}

bool Conn::NeverBlocks() const {
  const auto& never_blocks = srv_.opts().NeverBlocks;
  return never_blocks && request_ && reader_.BodyDone() && never_blocks(*request_);
}

// RunOnLoop answers on the loop at once. No hang-up watch: nothing else runs on the loop
// before the handler returns.
void Conn::RunOnLoop() {
  on_loop_ = true;
  Handle(nullptr);
  on_loop_ = false;
  if (pending_.empty() || hijacked_) {
    AfterHandler();
    return;
  }
  Arm(write_deadline_);
  asio::async_write(socket_, asio::buffer(pending_), Step([this](beast::error_code ec, size_t) {
                      Disarm(ec);
                      std::string().swap(pending_);
                      if (ec) close_after_ = true;
                      AfterHandler();
                    }));
}

void Conn::WatchForHangUp(uint64_t gen) {
  socket_.async_wait(tcp::socket::wait_read, Step([this, gen](beast::error_code ec) {
                       if (gen != watch_gen_ || ec == asio::error::operation_aborted) return;
                       if (!ec) {
                         char byte = 0;
                         const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n > 0) return;  // the next request came early: the client is still there
                         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                           WatchForHangUp(gen);
                           return;
                         }
                       }
                       request_cancel_();
                     }));
}

void Conn::AfterHandler() {
  if (hijacked_) return;  // the socket went with the WebSocket
  // The request is over: its hang-up watch ends, and nothing else waits on the socket now.
  ++watch_gen_;
  beast::error_code ignored;
  socket_.cancel(ignored);
  // The request's context goes with it: kept, it would stay among the server context's
  // children for as long as the connection is idle.
  request_cancel_ = {};
  reader_.End();
  if (close_after_ || cut_ || srv_.ShuttingDown()) {
    Close();
    return;
  }
  first_ = false;
  WaitForRequest();
}

void Conn::WriteErrorAndClose(int status, std::string_view text) {
  error_answer_ = ErrorAnswer(status, text, srv_.opts().ErrorHeaders);
  Arm(After(srv_.opts().WriteTimeout));
  asio::async_write(socket_, asio::buffer(error_answer_), Step([this](beast::error_code ec, size_t) {
                      Disarm(ec);
                      Close();
                    }));
}

void Conn::Close() {
  state_ = State::kClosing;
  beast::error_code ec;
  if (peer_closed_) {
    // The client has sent all it will, and all of it was read: nothing is left to reset the
    // connection, so it closes at once.
    socket_.close(ec);
    return;
  }
  // Closing with unread input makes the kernel reset the connection, which can destroy
  // the answer before the client reads it; so stop writing and read what still comes.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    socket_.close(ec);
    return;
  }
  linger_until_ = After(kLinger);
  discarded_ = reader_.Buffered();
  Linger();
}

void Conn::Linger() {
  reader_.Drop();
  if (discarded_ >= kMaxDrain) {
    beast::error_code ignored;
    socket_.close(ignored);
    return;
  }
  Arm(linger_until_);
  socket_.async_read_some(reader_.Prepare(), Step([this](beast::error_code ec, size_t n) {
                            Disarm(ec);
                            reader_.Commit(n);
                            discarded_ += n;
                            if (ec) {
                              socket_.close(ec);
                              return;
                            }
                            Linger();
                          }));
}

void Conn::Fail(std::string_view what) {
  srv_.log().Error("http: panic serving", {{"remote", remote_}, {"err", what}});
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  // A handler writes to the descriptor from its own thread: closed under it, the number could
  // go to another connection before its next write. It closes after the handler instead.
  if (state_ == State::kHandling) return;
  socket_.close(ignored);
}

// --- The handler thread's side. ---

void Conn::RunHandler(detail::HandlerPool::Slot& slot) {
  Handle(&slot);
  try {
    asio::post(socket_.get_executor(), Step([this] { AfterHandler(); }));
  } catch (const std::exception& e) {
    // Without a next step the connection closes as its last reference goes.
    srv_.log().Error("http: panic serving", {{"remote", remote_}, {"err", e.what()}});
  }
}

void Conn::Handle(detail::HandlerPool::Slot* slot) {
  slot_ = slot;
  std::optional<Request> req = std::move(request_);
  request_.reset();
  {
    ConnWriter w(*this, head_);
    writer_ = &w;
    try {
      srv_.handler()(w, *req);
    } catch (const std::exception& e) {
      Panic(w, e.what());
    } catch (...) {
      Panic(w, "unknown exception");
    }
    request_cancel_();
    writer_ = nullptr;
    slot_ = nullptr;
    if (!hijacked_) {
      try {
        w.Finish();
        if (!reader_.BodyDone()) close_after_ = true;
      } catch (const std::exception& e) {
        srv_.log().Error("http: panic serving", {{"remote", remote_}, {"err", e.what()}});
        close_after_ = true;
      }
    }
  }
  req.reset();
  DropPrefetched();
}

void Conn::Panic(ConnWriter& w, std::string_view what) {
  srv_.log().Error("http: panic serving", {{"remote", remote_}, {"err", what}});
  close_after_ = true;
  if (hijacked_ || w.HeadSent() || w.Status() != 0) return;
  try {
    w.Header() = srv_.opts().ErrorHeaders;
    Error(w, "Internal Server Error", 500);
  } catch (const std::exception&) {
    // The connection closes without an answer.
  }
}

size_t Conn::TakePrefetched(std::span<char> buf) {
  const size_t n = std::min(buf.size(), prefetched_.size() - prefetched_at_);
  std::memcpy(buf.data(), prefetched_.data() + prefetched_at_, n);
  prefetched_at_ += n;
  if (prefetched_at_ == prefetched_.size()) DropPrefetched();
  return n;
}

void Conn::DropPrefetched() {
  srv_.ReleasePrefetch(prefetch_charge_);
  prefetch_charge_ = 0;
  std::string().swap(prefetched_);
  prefetched_at_ = 0;
}

base::Result<size_t> Conn::ReadBody(std::span<char> buf) {
  if (hijacked_) return ErrNotUpgradable;
  if (!reader_.Active() || BodyDone() || buf.empty()) return size_t{0};
  if (body_broken_) return base::Errorf("read request body: the body was abandoned or failed before");
  if (prefetched_at_ < prefetched_.size()) return TakePrefetched(buf);
  if (expect_continue_ && !continue_sent_ && (writer_ == nullptr || !writer_->HeadSent())) {
    continue_sent_ = true;
    const std::array<asio::const_buffer, 1> line{Bytes(kContinue)};
    if (auto r = Send(line); !r) return BodyFailed(base::Wrap(r.error(), "read request body"));
  }
  while (true) {
    size_t n = 0;
    switch (reader_.ParseBody(buf, n)) {
      case ReadStatus::kOK:
        return n;
      case ReadStatus::kNeedMore:
        break;
      case ReadStatus::kFieldsTooLarge:
        fields_too_large_ = true;
        return BodyFailed(base::Errorf("read request body: chunk line or trailer too large"));
      case ReadStatus::kMalformed:
        return BodyFailed(base::Errorf("read request body: %s", reader_.Error().message()));
      case ReadStatus::kClosed:
      case ReadStatus::kTruncated:
        return BodyFailed(base::ErrUnexpectedEOF);
    }
    // What has come already is taken here: a body streaming in would otherwise cost a trip
    // through the event loop for every read. The end or a fault is for the loop's read to tell.
    if (const ssize_t waiting = RecvNow(fd_, reader_.Prepare(buf.size())); waiting > 0) {
      reader_.Commit(static_cast<size_t>(waiting));
      continue;
    }
    const auto [ec, got] = Await([this, buf](AwaitDone done) {
      Arm(read_deadline_);
      socket_.async_read_some(reader_.Prepare(buf.size()), Step([this, done](beast::error_code e, size_t m) {
                                Disarm(e);
                                reader_.Commit(m);
                                done(e, m);
                              }));
    });
    if (ec == asio::error::eof) {
      if (reader_.PeerClosed() == ReadStatus::kOK) continue;
      return BodyFailed(base::ErrUnexpectedEOF);
    }
    if (ec) return BodyFailed(IOError("read request body", ec));
  }
}

base::Result<void> Conn::Send(std::span<const asio::const_buffer> pieces) {
  if (hijacked_) return IOError("write", asio::error::bad_descriptor);
  // Most answers fit in the socket's buffer: written from this thread they reach the client
  // without two trips through the event loop. Only a rest that does not fit waits for room there.
  size_t sent = 0;
  if (pending_.empty()) {
    auto now = SendNow(pieces);
    if (!now) return now.error();
    sent = *now;
  }
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(pieces);
  rest.consume(sent);
  if (beast::buffer_bytes(rest) == 0) return {};
  if (on_loop_) {
    // The loop thread cannot wait for room: the rest goes out once the handler has returned.
    for (const asio::const_buffer b : rest) pending_.append(static_cast<const char*>(b.data()), b.size());
    return {};
  }
  const auto [ec, n] = Await([this, rest](AwaitDone done) {
    Arm(write_deadline_);
    asio::async_write(socket_, rest, Step([this, done](beast::error_code e, size_t m) {
                        Disarm(e);
                        done(e, m);
                      }));
  });
  if (ec) return IOError("write", ec);
  return {};
}

base::Result<size_t> Conn::SendNow(std::span<const asio::const_buffer> pieces) {
  std::array<iovec, kMaxSendPieces> iov{};
  size_t count = 0;
  for (const asio::const_buffer& p : pieces) {
    if (p.size() == 0) continue;
    if (count == iov.size()) break;  // the rest goes out through the event loop
    // sendmsg takes iovecs of non-const bytes but only reads them.
    iov.at(count++) = {.iov_base = const_cast<void*>(p.data()), .iov_len = p.size()};
  }
  if (count == 0) return size_t{0};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  while (true) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return IOError("write", beast::error_code(errno, boost::system::system_category()));
  }
}

void Conn::SendError(int status, std::string_view text) {
  const std::string answer = ErrorAnswer(status, text, srv_.opts().ErrorHeaders);
  const std::array<asio::const_buffer, 1> pieces{Bytes(answer)};
  write_deadline_ = After(srv_.opts().WriteTimeout);
  (void)Send(pieces);
}

void Conn::SettleBody() {
  DropPrefetched();  // what the handler left unread is settled already
  if (!reader_.Active() || reader_.BodyDone()) return;
  // A client waiting for "100 Continue" never sends the body; reading it would only hang.
  if (body_broken_ || (expect_continue_ && !continue_sent_)) {
    close_after_ = true;
    return;
  }
  if (const auto left = reader_.BodyRemaining(); left && *left > kMaxDrain) {
    close_after_ = true;
    return;
  }
  std::array<char, 16384> sink{};
  size_t drained = 0;
  while (!reader_.BodyDone()) {
    auto n = ReadBody(sink);
    if (!n || *n == 0 || (drained += *n) > kMaxDrain) {
      close_after_ = true;
      return;
    }
  }
}

base::Result<std::unique_ptr<WebSocket>> Conn::UpgradeWebSocket(const Request& r, ResponseWriter& w) {
  if (hijacked_ || writer_ == nullptr || writer_->HeadSent() || writer_->Status() != 0) {
    return base::Wrap(ErrNotUpgradable, "answer already started");
  }
  // The socket leaves this connection; from now on the request's context ends it.
  int fd = -1;
  const auto [ec, n] = Await([this, &fd](AwaitDone done) {
    ++watch_gen_;  // the WebSocket watches its peer itself
    beast::error_code e;
    fd = socket_.release(e);
    done(e, 0);
  });
  if (ec || fd < 0) return base::Wrap(ErrNotUpgradable, "%s", ec.message());
  hijacked_ = true;
  srv_.HandOver(id_, request_cancel_);
  // The WebSocket keeps this thread for as long as it lasts; the pool starts another.
  if (slot_ != nullptr) srv_.pool().Leave(*slot_);
  const detail::WebSocketOptions opts{
      .HandshakeTimeout = srv_.opts().WriteTimeout,
      .IdleTimeout = srv_.opts().WebsocketPingInterval * 2,
      .MaxMessage = size_t{1} << 20,
  };
  return detail::AcceptWebSocket(base::UniqueFd(fd), r, w.Header(), opts);
}

// --- Answers. ---

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || failed_) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
  // Moved, not copied: most handlers never look at their fields again.
  sent_header_ = std::exchange(header_, Headers());
  fields_taken_ = true;
}

base::Result<void> ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  if (data.empty()) return {};
  if (head_sent_) return SendBody({}, {}, data);
  if (buf_.size() + data.size() <= kResponseBufferLimit) {
    buf_ += data;
    return {};
  }
  // Too much to hold: the answer starts streaming, and data goes out from where it is.
  return Start(false, data);
}

base::Result<void> ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  if (head_sent_) return {};
  return Start(false, {});
}

void ConnWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return;
  if (!head_sent_) {
    // The whole answer is known: it goes out with its length.
    (void)Start(true, {});
  } else if (chunked_ && !head_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    const std::array<asio::const_buffer, 1> last{Bytes(kLast)};
    if (auto r = c_.Send(last); !r) c_.set_close_after();
  }
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_ && written_ != *declared_ && !head_) c_.set_close_after();
}

base::Result<void> ConnWriter::Start(bool final, std::string_view data) {
  auto head = Head(final);
  if (!head) return head.error();
  const std::string held = std::move(buf_);
  buf_.clear();
  return SendBody(*head, held, data);
}

base::Result<std::string> ConnWriter::Head(bool final) {
  head_sent_ = true;
  c_.SettleBody();
  if (c_.fields_too_large()) {
    // The trailer broke the header limits: the request gets the answer such a header gets.
    c_.set_close_after();
    c_.SendError(431, "431 Request Header Fields Too Large");
    failed_ = base::Errorf("http: request header fields too large");
    return failed_;
  }
  const Headers& h = sent_header_;
  // Room for the status line, the fields and those the server adds, so the head grows once.
  size_t room = 160;
  for (const auto& [name, value] : h.Fields()) room += name.size() + value.size() + 4;
  std::string head;
  head.reserve(room);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head += StatusText(status_);
  if (StatusText(status_).empty()) head += "status code " + std::to_string(status_);
  head += "\r\n";
  if (BodyAllowed(status_)) {
    declared_ = ParseLength(h.Get("Content-Length"));
    if (!declared_ && h.Has("Content-Length")) c_.set_close_after();
  }
  for (const auto& [name, value] : h.Fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    AppendHeaderLine(head, name, value);
  }
  if (!h.Has("Date")) {
    head += "Date: ";
    c_.srv().AppendDate(head);
    head += "\r\n";
  }
  if (BodyAllowed(status_)) {
    if (declared_) {
      AppendHeaderLine(head, "Content-Length", std::to_string(*declared_));
    } else if (final) {
      if (!head_ || !buf_.empty()) AppendHeaderLine(head, "Content-Length", std::to_string(buf_.size()));
    } else if (c_.version() >= 11) {
      chunked_ = true;
      AppendHeaderLine(head, "Transfer-Encoding", "chunked");
    } else {
      c_.set_close_after();  // an HTTP/1.0 body without a length ends with the connection
    }
  }
  if (c_.srv().ShuttingDown()) c_.set_close_after();
  if (c_.close_after()) {
    AppendHeaderLine(head, "Connection", "close");
  } else if (c_.version() < 11 && c_.keep_alive_requested()) {
    AppendHeaderLine(head, "Connection", "keep-alive");
  }
  head += "\r\n";
  return head;
}

base::Result<void> ConnWriter::SendBody(std::string_view head, std::string_view held, std::string_view data) {
  const size_t size = held.size() + data.size();
  std::array<asio::const_buffer, 5> pieces{};
  size_t count = 0;
  const auto add = [&](std::string_view p) {
    if (!p.empty()) pieces.at(count++) = Bytes(p);
  };
  add(head);
  base::Result<void> verdict;
  std::array<char, 24> size_line{};
  if (declared_ && written_ + size > *declared_) {
    verdict = ErrContentLength;  // the head still goes out
  } else if (size > 0) {
    written_ += size;
    if (!head_) {
      if (chunked_) {
        const int n = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", size);
        add(std::string_view(size_line.data(), static_cast<size_t>(n)));
      }
      add(held);
      add(data);
      if (chunked_) add("\r\n");
    }
  }
  if (count == 0) return verdict;
  if (auto r = c_.Send(std::span(pieces.data(), count)); !r) {
    failed_ = r.error();
    c_.set_close_after();
    return r;
  }
  return verdict;
}

// --- The server. ---

base::Result<void> ServerCore::Serve() {
  std::unique_lock lock(mu_);
  if (shutting_down_.load()) return ErrServerClosed;
  if (!listen_fd_) return base::Errorf("http: Serve called before Listen");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd_.get(), ec);
  if (ec) return base::Errorf("http: serve: %s", ec.message());
  (void)listen_fd_.release();
  try {
    if (!work_) work_.emplace(asio::make_work_guard(ioc_));
    while (loop_threads_.size() < kLoopThreads) loop_threads_.emplace_back([this] { RunLoop(); });
  } catch (const std::system_error& e) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return base::Errorf("http: start the event loop: %s", e.what());
  }
  max_conns_ = opts_.MaxConnections > 0 ? opts_.MaxConnections : DefaultMaxConnections();
  serving_ = true;
  accepting_ = true;
  asio::post(accept_strand_, [this] { Accept(); });
  cv_.wait(lock, [&] { return !accepting_; });
  serving_ = false;
  cv_.notify_all();
  return accept_err_ ? accept_err_ : ErrServerClosed;
}

void ServerCore::Accept() {
  acceptor_.async_accept(
      ioc_.get_executor(), accept_peer_,
      [this](const beast::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (shutting_down_.load() || ec == asio::error::operation_aborted) {
    StopAccepting({});
    return;
  }
  if (ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
        ec == asio::error::connection_aborted || ec.value() == EPROTO) {
      Accept();
      return;
    }
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors or memory: idle connections make room, and the loop rests instead
      // of spinning, with one warning for the whole stretch.
      if (accept_failures_++ == 0) {
        log_.Warn("http: accept error; retrying", {{"err", base::SysError(ec.value())}});
      }
      MakeRoom(kShedBatch);
      accept_retry_.expires_after(accept_backoff_);
      accept_retry_.async_wait([this](const beast::error_code& e) {
        if (e || shutting_down_.load()) {
          StopAccepting({});
          return;
        }
        Accept();
      });
      accept_backoff_ = std::min(accept_backoff_ * 2, kMaxAcceptBackoff);
      return;
    }
    StopAccepting(base::Wrap(base::SysError(ec.value()), "accept"));
    return;
  }
  if (accept_failures_ > 0) {
    log_.Info("http: accepting again", {{"failed_attempts", std::exchange(accept_failures_, 0)}});
  }
  accept_backoff_ = std::chrono::milliseconds(5);
  try {
    StartConn(std::move(socket));
  } catch (const std::exception& e) {
    log_.Warn("http: cannot serve a connection", {{"err", e.what()}});
  }
  Accept();
}

bool ServerCore::MakeRoom(size_t want) {
  std::vector<std::shared_ptr<Conn>> shed;
  bool fits = false;
  {
    std::lock_guard lock(mu_);
    size_t live = conns_.size() - shedding_;
    while ((live >= max_conns_ || shed.size() < want) && !idle_.empty()) {
      const uint64_t id = idle_.front();
      ConnEntry& e = conns_.at(id);
      ForgetIdleLocked(e);
      auto c = e.Connection.lock();
      if (!c) continue;  // on its way out already
      e.Shedding = true;
      ++shedding_;
      --live;
      shed.push_back(std::move(c));
    }
    fits = live < max_conns_;
  }
  for (const auto& c : shed) c->Shed();
  return fits;
}

void ServerCore::StartConn(tcp::socket socket) {
  beast::error_code ec;
  // At the limit the connections idle longest make room; with none idle the newcomer goes,
  // so that the descriptors left serve what is already under way.
  if (!MakeRoom()) {
    if (refused_++ == 0) {
      log_.Warn("http: connection limit reached; refusing new connections", {{"limit", max_conns_}});
    }
    socket.close(ec);
    return;
  }
  if (refused_ > 0) {
    log_.Info("http: admitting connections again", {{"refused", std::exchange(refused_, 0)}});
  }
  socket.set_option(tcp::no_delay(true), ec);
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_conn_id_++;
  }
  auto conn = std::make_shared<Conn>(*this, std::move(socket), FormatEndpoint(accept_peer_), id);
  {
    std::lock_guard lock(mu_);
    conns_.emplace(id, ConnEntry{.Connection = conn});
    if (conns_.size() >= kManyConns) many_conns_ = true;
  }
  conn->Start();
}

void ServerCore::StopAccepting(base::Error err) {
  beast::error_code ignored;
  acceptor_.close(ignored);
  std::lock_guard lock(mu_);
  accepting_ = false;
  accept_err_ = std::move(err);
  cv_.notify_all();
}

void ServerCore::RunLoop() {
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log_.Error("http: event loop handler failed", {{"err", e.what()}});
    } catch (...) {
      log_.Error("http: event loop handler failed", {{"err", "unknown exception"}});
    }
  }
}

std::vector<std::shared_ptr<Conn>> ServerCore::LiveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : conns_) {
    if (entry.WebSocket) continue;
    if (auto c = entry.Connection.lock()) out.push_back(std::move(c));
  }
  return out;
}

void ServerCore::StopThreads() {
  std::lock_guard stop(stop_mu_);
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mu_);
    loops = std::move(loop_threads_);
    loop_threads_.clear();
    work_.reset();
  }
  pool_.Stop();
  ioc_.stop();
  for (std::thread& t : loops) t.join();
}

base::Result<void> ServerCore::Shutdown(const base::Context& ctx) {
  shutting_down_.store(true);
  std::vector<base::CancelFunc> websockets;
  {
    std::lock_guard lock(mu_);
    if (!serving_) listen_fd_.reset();
    for (const auto& [id, entry] : conns_) {
      if (entry.WebSocket) websockets.push_back(entry.Cancel);
    }
  }
  asio::post(accept_strand_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  for (const auto& c : LiveConns()) c->NoteShutdown();
  // WebSockets have no request end to wait for; they close now.
  for (const base::CancelFunc& cancel : websockets) cancel();

  base::Result<void> result;
  std::unique_lock lock(mu_);
  while (!DrainedLocked()) {
    if (ctx.Done()) break;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (!DrainedLocked()) {
    // Out of patience: end the handlers' contexts and cut their connections.
    lock.unlock();
    cancel_all_();
    for (const auto& c : LiveConns()) c->Cut();
    lock.lock();
    cv_.wait(lock, [&] { return DrainedLocked(); });
    result = ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
  lock.unlock();
  StopThreads();
  return result;
}

base::Result<void> ServerCore::Listen() {
  auto hp = SplitHostPort(opts_.Addr);
  if (!hp) return base::Wrap(hp.error(), "listen tcp %s", opts_.Addr);
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Errorf("listen tcp %s: lookup %s: %s", opts_.Addr, host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
  // An empty host takes IPv6 first so one dual-stack socket serves both families;
  // a named host takes its first IPv4 address.
  std::vector<const addrinfo*> order;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const bool preferred = host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET;
    if (preferred)
      order.insert(order.begin(), ai);
    else
      order.push_back(ai);
  }
  base::Error last = base::Errorf("no addresses");
  for (const addrinfo* ai : order) {
    base::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = base::Wrap(base::SysError(errno), "socket");
      continue;
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty())
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::Wrap(base::SysError(errno), "bind");
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = base::Wrap(base::SysError(errno), "listen");
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    std::lock_guard lock(mu_);
    bound_addr_ = FormatAddr(ss);
    listen_fd_ = std::move(fd);
    return {};
  }
  return base::Wrap(last, "listen tcp %s", opts_.Addr);
}

}  // namespace

class Server::Impl final : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions opts, Handler handler, base::Logger log)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler), std::move(log))) {}
Server::~Server() = default;
base::Result<void> Server::Listen() {
  return impl_->Listen();
}
std::string Server::Addr() const {
  return impl_->Addr();
}
base::Result<void> Server::Serve() {
  return impl_->Serve();
}
base::Result<void> Server::Shutdown(const base::Context& ctx) {
  return impl_->Shutdown(ctx);
}

}  // namespace vestrion::httpserver
