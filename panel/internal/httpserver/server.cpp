// The server's wire side: sockets, deadlines and HTTP/1.1 framing. Parsing uses Beast
// over a socket whose every read and write waits with poll() against a deadline, so a
// blocking handler thread never needs an event loop.
#include "panel/internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "panel/internal/httpserver/websocket_impl.h"
#include "pkg/base/fileutil.h"

namespace vestrion::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

// Bytes a handler may write before the answer goes out streamed instead of whole.
constexpr size_t kResponseBufferLimit = 16384;
// Unread request body the server still reads away to keep a connection alive.
constexpr size_t kMaxDrain = 256 * 1024;

// WaitFd turns this value into an endless poll() rather than computing a time left from it.
TimePoint Never() {
  return TimePoint::max();
}

// Deadlines are points on the steady clock, so changing the system time neither shortens nor
// extends them.
TimePoint After(base::Duration d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// WaitFd waits for events on fd until deadline; false on timeout. With stop_fd it also
// returns (true) when stop_fd becomes readable; *stopped tells which.
bool WaitFd(int fd, short events, TimePoint deadline, int stop_fd = -1, bool* stopped = nullptr) {
  while (true) {
    int timeout_ms = -1;
    if (deadline != Never()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of calling poll() with 0 in a tight
      // loop until the deadline passes.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // poll() takes an int; a longer wait is cut to 2^30 ms, about 12 days, and the loop then
      // works out the rest anew.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int n = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;  // re-check the deadline
    // Looked at before the result for fd, so a stop wins when both are ready. An error or hang-up
    // on fd also returns true; the caller's next call on the socket then reports it.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      if (stopped != nullptr) *stopped = true;
      return true;
    }
    return true;
  }
}

std::string FormatAddr(const sockaddr_storage& ss) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &ss, sizeof sin);
    ::inet_ntop(AF_INET, &sin.sin_addr, buf.data(), buf.size());
    return std::string(buf.data()) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &ss, sizeof sin6);
  const uint16_t port = ntohs(sin6.sin6_port);
  // A dual-stack socket reports an IPv4 peer as ::ffff:192.0.2.7. It is written as plain IPv4, so
  // a client has the same text whichever kind of socket accepted it.
  if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
    in_addr v4{};
    std::memcpy(&v4, &sin6.sin6_addr.s6_addr[12], sizeof v4);
    ::inet_ntop(AF_INET, &v4, buf.data(), buf.size());
    return std::string(buf.data()) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf.data(), buf.size());
  return "[" + std::string(buf.data()) + "]:" + std::to_string(port);
}

std::string HTTPDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::array<char, 64> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

bool ValidHeaderName(std::string_view name) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// AppendHeaderLine writes "name: value\r\n"; line breaks in a value would start a new
// header, so they become spaces.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  // An empty name, or one with a space, colon or line break, drops the whole line, since it could
  // not be sent as a well-formed header.
  if (!ValidHeaderName(name)) return;
  out += name;
  out += ": ";
  for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

// Accepts digits only, at most 19 of them: the largest such number, 9999999999999999999, still
// fits in 64 bits, so the sum below cannot overflow.
std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Statuses 1xx, 204 and 304 end with their head. Write refuses data for them, and SendHead gives
// them neither a length nor chunked framing.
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

// PollStream is the synchronous stream Beast reads from: non-blocking recv, with poll()
// waiting until the current read deadline.
class PollStream {
 public:
  explicit PollStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled. A short read is normal for a stream, and Beast
    // calls again when it needs more.
    for (const auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      while (true) {
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        // The deadline counts only once recv finds nothing to read; bytes already in the kernel
        // are delivered even after it has passed.
        if (!WaitFd(fd_, POLLIN, read_deadline)) {
          ec = beast::error::timeout;
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    // Beast's synchronous stream concept also asks for this throwing form, which adds no behaviour
    // of its own.
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // WriteAll sends every byte of the pieces before the write deadline.
  base::Result<void> WriteAll(std::span<const std::string_view> pieces) {
    std::vector<iovec> iov;
    for (const std::string_view p : pieces) {
      if (!p.empty())
        iov.push_back({const_cast<char*>(p.data()), p.size()});  // NOLINT: sendmsg does not write
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = &iov[first];
      msg.msg_iovlen = iov.size() - first;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Wrap(base::SysError(errno), "write");
        if (!WaitFd(fd_, POLLOUT, write_deadline)) return base::Errorf("write: i/o timeout");
        continue;
      }
      // sendmsg may stop inside a piece. With pieces of 4, 10 and 2 bytes and 9 sent, the first is
      // skipped, 5 bytes remain to account for, and the second piece is moved on by 5, so the next
      // call starts exactly at the first unsent byte.
      auto left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  // Called when the socket goes to a WebSocket: from then on this stream must not read from or
  // write to a descriptor it no longer shares.
  void Release() { fd_ = -1; }

  // ServeOne sets both deadlines anew for each request, and ExtendDeadlines moves them while a
  // handler runs. They are absolute, so many small reads together get no more time than one large
  // one.
  TimePoint read_deadline = Never();
  TimePoint write_deadline = Never();

 private:
  int fd_;
};

// ServerCore is the server's state, shared by the accept loop and connection threads.
class ServerCore {
 public:
  ServerCore(ServerOptions opts, Handler handler, base::Logger log)
      : opts_(std::move(opts)), handler_(std::move(handler)), log_(std::move(log)) {
    // The parent of every request's context: cancel_all_ ends all running handlers' contexts with
    // one call.
    std::tie(base_ctx_, cancel_all_) = base::WithCancel(base::Context::Background());
    // An eventfd that Shutdown writes to and nothing here reads, so it stays readable and wakes
    // every present and later WaitFd that watches it.
    stop_fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  ~ServerCore() {
    // Connection threads refer to this object: stop them all before it goes.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled beforehand, so Shutdown skips its patient phase and cuts the connections at once,
    // but still waits until their entries are gone.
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
  const base::Logger& log() const { return log_; }
  const Handler& handler() const { return handler_; }
  const base::Context& base_ctx() const { return base_ctx_; }
  int stop_fd() const { return stop_fd_.get(); }
  bool ShuttingDown() const { return shutting_down_.load(); }

  // Connections register their descriptor so that a forced shutdown can cut it.
  uint64_t Register(int fd) {
    std::lock_guard lock(mu_);
    // Entries are keyed by a running id and not by the descriptor, whose number the kernel reuses
    // as soon as it is closed.
    const uint64_t id = next_conn_id_++;
    conns_[id] = ConnEntry{.fd = fd};
    return id;
  }
  // Close closes the connection's descriptor under the lock, so that a shutdown never
  // cuts a reused descriptor number.
  void Close(uint64_t id) {
    std::lock_guard lock(mu_);
    const auto it = conns_.find(id);
    if (it == conns_.end() || it->second.fd < 0) return;
    ::close(it->second.fd);
    it->second.fd = -1;
  }
  // HandOver records that the connection now carries a WebSocket, which ends when
  // cancel is called: at once when the server shuts down.
  void HandOver(uint64_t id, base::CancelFunc cancel) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      const auto it = conns_.find(id);
      if (it == conns_.end()) return;
      it->second.fd = -1;
      it->second.cancel = cancel;
      // Shutdown raises its flag before it takes mu_, and the flag is read here under mu_. So
      // either Shutdown's scan finds this entry with its cancel function, or this line sees the
      // flag; a WebSocket starting during a shutdown is not missed.
      now = shutting_down_.load();
    }
    // Called after the lock is released: mu_ is not recursive, and code set off by the
    // cancellation may come back into this class.
    if (now) cancel();
  }
  void Done(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      conns_.erase(id);
    }
    cv_.notify_all();
  }

 private:
  void RunConn(base::UniqueFd fd, std::string remote);

  const ServerOptions opts_;
  const Handler handler_;
  const base::Logger log_;
  base::Context base_ctx_;
  base::CancelFunc cancel_all_;
  base::UniqueFd stop_fd_;
  // Atomic because connection threads read it without holding mu_.
  std::atomic<bool> shutting_down_{false};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  base::UniqueFd listen_fd_;
  std::string bound_addr_;
  // True while Serve uses listen_fd_. During that time Shutdown leaves the socket for Serve to
  // close.
  bool serving_ = false;
  // One entry per connection thread, from before the thread starts until its work is over.
  // Shutdown waits for the map to become empty, so an entry outlives the closing of its
  // descriptor.
  struct ConnEntry {
    int fd = -1;              // -1 once closed or handed over
    base::CancelFunc cancel;  // set for a handed-over connection
  };
  std::map<uint64_t, ConnEntry> conns_;
  uint64_t next_conn_id_ = 1;
};

class Conn;

// The handler's view of the request body. It keeps no state: parsing progress and failures live in
// Conn, because SettleBody reads from the same body when the answer starts.
class ConnBody final : public RequestBody {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  bool Done() const override;
  void Abandon() override;

 private:
  Conn& c_;
};

// Builds the answer to one request. Data is collected in buf_ until it passes
// kResponseBufferLimit, the handler flushes, or Finish runs; only then is the head sent, since the
// choice between a fixed length and chunks depends on which came first.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head) : c_(c), head_(head) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  int Status() const override { return status_; }

  // Finish completes the answer after the handler returned.
  void Finish();
  bool HeadSent() const { return head_sent_; }

 private:
  base::Result<void> SendHead(bool final);
  base::Result<void> SendBody(std::string_view data);

  Conn& c_;
  const bool head_;  // a HEAD request: the body is counted, never sent
  Headers header_;
  // A copy of the headers taken by WriteHeader; what the handler changes in header_ afterwards
  // does not reach the client.
  Headers sent_header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  // The length the handler announced, known only once SendHead has run. SendBody refuses to go
  // past it and Finish checks that it was reached.
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  // The first send error. Once set, later writes return it and Finish sends nothing more.
  base::Error failed_;
};

// One connection, used by one thread from Run until it ends. ServeOne handles the requests one
// after another, so the fields below need no lock; the server's own table reaches the connection
// only through its id.
class Conn final : public ConnectionControl {
 public:
  Conn(ServerCore& srv, base::UniqueFd fd, std::string remote, uint64_t id)
      : srv_(srv), fd_(std::move(fd)), stream_(fd_.get()), remote_(std::move(remote)), id_(id) {}

  void Run();

  // Replaces both deadlines, counted from now, instead of adding to them. A handler that calls
  // this with 30 s before each block of a long transfer gives every block its own 30 s.
  void ExtendDeadlines(base::Duration d) override {
    stream_.read_deadline = After(d);
    stream_.write_deadline = After(d);
  }
  base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& r, ResponseWriter& w) override;

  base::Result<size_t> ReadBody(std::span<char> buf);
  bool BodyDone() const { return parser_ && parser_->is_done(); }
  void AbandonBody() {
    body_broken_ = true;
    close_after_ = true;
  }
  base::Result<void> Send(std::span<const std::string_view> pieces) { return stream_.WriteAll(pieces); }
  // SettleBody runs before the answer's head goes out: it reads away a small unread rest
  // of the request body, else marks the connection to close after the answer.
  void SettleBody();

  const ServerCore& srv() const { return srv_; }
  int version() const { return version_; }
  bool close_after() const { return close_after_; }
  void set_close_after() { close_after_ = true; }
  bool keep_alive_requested() const { return keep_alive_requested_; }

 private:
  enum class Next { kServe, kClose };
  Next ServeOne(bool first, TimePoint accepted);
  void WriteError(int status, std::string_view text);

  ServerCore& srv_;
  // Must stand before stream_: members are initialised in declaration order, and stream_ takes its
  // descriptor from here.
  base::UniqueFd fd_;
  PollStream stream_;
  const std::string remote_;
  const uint64_t id_;
  // Lives as long as the connection. Beast may read past the end of one request, and those bytes
  // are the start of the next.
  beast::flat_buffer buffer_;
  // Created anew for every request, because a Beast parser handles a single message.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  int version_ = 11;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool keep_alive_requested_ = false;
  bool close_after_ = false;
  bool body_broken_ = false;
  // Set once the socket has been given to a WebSocket. ServeOne and Run then leave without writing
  // to it or closing it.
  bool hijacked_ = false;
  // Points at a local of ServeOne and is set only while the handler runs.
  ConnWriter* writer_ = nullptr;
  base::CancelFunc request_cancel_;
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

base::Result<size_t> Conn::ReadBody(std::span<char> buf) {
  if (hijacked_) return ErrNotUpgradable;
  // Zero bytes mean the end of the body, except when the caller passed an empty buffer.
  if (!parser_ || parser_->is_done() || buf.empty()) return size_t{0};
  if (body_broken_) return base::Errorf("read request body: the body was abandoned or failed before");
  // The client is told to go on only when the handler first asks for the body, so a handler that
  // refuses from the headers alone spares the upload. Once the answer has begun, an interim reply
  // would land in the middle of it.
  if (expect_continue_ && !continue_sent_ && (writer_ == nullptr || !writer_->HeadSent())) {
    continue_sent_ = true;
    const std::array<std::string_view, 1> line{"HTTP/1.1 100 Continue\r\n\r\n"};
    if (auto r = Send(line); !r) {
      body_broken_ = true;
      return base::Wrap(r.error(), "read request body");
    }
  }
  while (true) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    beast::error_code ec;
    http::read_some(stream_, buffer_, *parser_, ec);
    // need_buffer only says that the caller's buffer is full; the next call carries on with a new
    // one.
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused space in body.size: with a 4096-byte buffer and 1000 left over,
    // 3096 bytes arrived.
    const size_t n = buf.size() - body.size;
    if (ec) {
      body_broken_ = true;
      close_after_ = true;
      if (ec == beast::error::timeout) return base::Errorf("read request body: i/o timeout");
      if (ec == http::error::partial_message || ec == boost::asio::error::eof) return base::ErrUnexpectedEOF;
      return base::Errorf("read request body: %s", ec.message());
    }
    // A read may consume nothing but chunk framing. Returning 0 then would look like the end of
    // the body, so the loop goes on until there is data, the end or an error.
    if (n > 0 || parser_->is_done()) return n;
  }
}

void ConnWriter::WriteHeader(int status) {
  // The first status wins; later calls change nothing.
  if (status_ != 0 || failed_) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
  sent_header_ = header_;
}

base::Result<void> ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  if (data.empty()) return {};
  if (!head_sent_) {
    buf_ += data;
    // Exactly 16384 bytes still wait for Finish and a known length; one byte more starts
    // streaming. From then on each Write goes straight to the socket.
    if (buf_.size() <= kResponseBufferLimit) return {};
    if (auto r = SendHead(false); !r) return r;
    std::string pending = std::move(buf_);
    // A moved-from string has unspecified contents, so it is emptied before anything uses it
    // again.
    buf_.clear();
    return SendBody(pending);
  }
  return SendBody(data);
}

base::Result<void> ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return failed_;
  // After the head nothing is held back any more, so there is nothing left to flush.
  if (head_sent_) return {};
  if (auto r = SendHead(false); !r) return r;
  std::string pending = std::move(buf_);
  buf_.clear();
  return SendBody(pending);
}

base::Result<void> ConnWriter::SendBody(std::string_view data) {
  // An empty piece must not reach the chunked branch: a chunk of size zero marks the end of the
  // body.
  if (data.empty()) return {};
  // A piece that would pass the announced length is refused as a whole. Extra bytes on the wire
  // would be read by the client as the start of the next answer.
  if (declared_ && written_ + data.size() > *declared_) return ErrContentLength;
  written_ += data.size();
  if (head_) return {};
  base::Result<void> r;
  if (chunked_) {
    std::array<char, 24> size{};
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    const int n = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
    const std::array<std::string_view, 3> pieces{std::string_view(size.data(), static_cast<size_t>(n)), data,
                                                 "\r\n"};
    r = c_.Send(pieces);
  } else {
    const std::array<std::string_view, 1> pieces{data};
    r = c_.Send(pieces);
  }
  if (!r) {
    failed_ = r.error();
    c_.set_close_after();
  }
  return r;
}

base::Result<void> ConnWriter::SendHead(bool final) {
  // Set before SettleBody runs, so a body read from here on cannot put "100 Continue" on the wire.
  head_sent_ = true;
  // Must come before the Connection header is chosen, because settling the body may decide that
  // the connection closes.
  c_.SettleBody();
  const Headers& h = sent_header_;
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
  head += StatusText(status_);
  if (StatusText(status_).empty()) head += "status code " + std::to_string(status_);
  head += "\r\n";
  if (BodyAllowed(status_)) {
    declared_ = ParseLength(h.Get("Content-Length"));
    // A length that is not a plain number is dropped and the framing chosen below as if none had
    // been given; the connection then closes after the answer.
    if (!declared_ && h.Has("Content-Length")) c_.set_close_after();
  }
  // The three framing headers are written by the server alone, so a handler's values cannot
  // contradict the bytes actually sent.
  for (const auto& [name, value] : h.Fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    AppendHeaderLine(head, name, value);
  }
  if (!h.Has("Date")) AppendHeaderLine(head, "Date", HTTPDate());
  if (BodyAllowed(status_)) {
    if (declared_) {
      AppendHeaderLine(head, "Content-Length", std::to_string(*declared_));
    } else if (final) {
      // For HEAD with nothing written the length is left out: the handler may have skipped the
      // body on purpose, and "0" would misstate what GET returns.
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
    // HTTP/1.0 closes by default, so staying open has to be announced; HTTP/1.1 stays open unless
    // told otherwise.
    AppendHeaderLine(head, "Connection", "keep-alive");
  }
  head += "\r\n";
  const std::array<std::string_view, 1> pieces{head};
  auto r = c_.Send(pieces);
  if (!r) {
    failed_ = r.error();
    c_.set_close_after();
  }
  return r;
}

void ConnWriter::Finish() {
  // A handler that wrote nothing gets a 200 with an empty body.
  if (status_ == 0) WriteHeader(200);
  if (failed_) return;
  if (!head_sent_) {
    // The whole answer is known: it goes out with its length.
    if (!SendHead(true)) return;
    const std::string body = std::move(buf_);
    buf_.clear();
    (void)SendBody(body);
  } else if (chunked_) {
    const std::array<std::string_view, 1> last{"0\r\n\r\n"};
    if (auto r = c_.Send(last); !r) c_.set_close_after();
  }
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_ && written_ != *declared_ && !head_) c_.set_close_after();
}

base::Result<std::unique_ptr<WebSocket>> Conn::UpgradeWebSocket(const Request& r, ResponseWriter& w) {
  // Allowed only while nothing has been answered: the handshake writes its own status line to the
  // same socket.
  if (hijacked_ || writer_ == nullptr || writer_->HeadSent() || writer_->Status() != 0) {
    return base::Wrap(ErrNotUpgradable, "answer already started");
  }
  // Stays set even if the handshake below fails, because the socket has been given away by then
  // and this connection cannot answer on it.
  hijacked_ = true;
  // The socket leaves this connection; from now on the request's context ends it.
  base::UniqueFd fd(fd_.release());
  stream_.Release();
  srv_.HandOver(id_, request_cancel_);
  // The idle limit follows the ping interval: pings every 30 s give 60 s. A message may have up to
  // 1048576 bytes.
  const detail::WebSocketOptions opts{
      .handshake_timeout = srv_.opts().write_timeout,
      .idle_timeout = srv_.opts().websocket_ping_interval * 2,
      .max_message = size_t{1} << 20,
  };
  return detail::AcceptWebSocket(std::move(fd), r, w.Header(), opts);
}

// For requests refused before a handler exists. No length is sent: "Connection: close" makes the
// end of the connection the end of the text, so callers must return kClose afterwards.
void Conn::WriteError(int status, std::string_view text) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += StatusText(status);
  head += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  for (const auto& [name, value] : srv_.opts().error_headers.Fields()) AppendHeaderLine(head, name, value);
  head += "\r\n";
  const std::array<std::string_view, 2> pieces{head, text};
  // ServeOne leaves the write deadline at Never until the header is parsed, so an early error
  // needs a limit of its own against a client that does not read.
  stream_.write_deadline = After(srv_.opts().write_timeout);
  (void)Send(pieces);
}

void Conn::SettleBody() {
  if (!parser_ || parser_->is_done()) return;
  // A client waiting for "100 Continue" never sends the body; reading it would only hang.
  if (body_broken_ || (expect_continue_ && !continue_sent_)) {
    close_after_ = true;
    return;
  }
  // A known rest above the limit is not even started. A chunked body has no known rest, so the
  // loop below counts what it reads instead.
  if (const auto left = parser_->content_length_remaining(); left && *left > kMaxDrain) {
    close_after_ = true;
    return;
  }
  std::array<char, 16384> sink{};
  size_t drained = 0;
  while (!parser_->is_done()) {
    auto n = ReadBody(sink);
    // The count grows only after a successful read. An error, an early end or a total above 256
    // KiB gives up on reuse, and the answer then says "Connection: close".
    if (!n || *n == 0 || (drained += *n) > kMaxDrain) {
      close_after_ = true;
      return;
    }
  }
}

// Serves one request: waits for its first byte, parses the header, runs the handler and completes
// the answer. kServe means that the stream stands exactly at the start of the next request; in any
// doubt about that the result is kClose.
Conn::Next Conn::ServeOne(bool first, TimePoint accepted) {
  const ServerOptions& o = srv_.opts();
  // Bytes of the next request may already sit in buffer_, where poll() cannot see them; waiting
  // would then stall until the client sent more.
  if (buffer_.size() == 0) {
    // Between requests the connection is idle: wait for the next one's first byte.
    const TimePoint wait_until = first ? accepted + o.read_header_timeout : After(o.idle_timeout);
    bool stopped = false;
    if (!WaitFd(fd_.get(), POLLIN, wait_until, srv_.stop_fd(), &stopped) || stopped) return Next::kClose;
  }
  if (srv_.ShuttingDown() && !first) return Next::kClose;
  // On a new connection the time counts from the accept, so a client cannot gain time by staying
  // silent first. Later requests count from their first byte, leaving the idle time out.
  const TimePoint t0 = first ? accepted : Clock::now();
  stream_.read_deadline = t0 + std::chrono::duration_cast<Clock::duration>(o.read_header_timeout);
  stream_.write_deadline = Never();

  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  // Lifts Beast's default limit of 1 MB on request bodies, so large uploads reach the handler as a
  // stream.
  parser_->body_limit(boost::none);
  beast::error_code ec;
  http::read_header(stream_, buffer_, *parser_, ec);
  if (ec) {
    // Timeouts and a peer that went away end the connection without an answer.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    // Asked first because header_limit belongs to the same error category as the malformed cases
    // and would otherwise be answered with 400.
    if (ec == http::error::header_limit) {
      WriteError(431, "431 Request Header Fields Too Large");
    } else if (malformed) {
      WriteError(400, "400 Bad Request");
    }
    return Next::kClose;
  }
  // Also counted from t0, so time spent on the header comes out of the request's total. The write
  // limit starts only now.
  stream_.read_deadline = t0 + std::chrono::duration_cast<Clock::duration>(o.read_timeout);
  stream_.write_deadline = After(o.write_timeout);

  const auto& msg = parser_->get();
  version_ = static_cast<int>(msg.version());
  // Versions are two digits in one number, 11 for HTTP/1.1, so every 1.x passes and 2.0, being 20,
  // does not.
  if (version_ < 10 || version_ >= 20) {
    WriteError(505, "505 HTTP Version Not Supported");
    return Next::kClose;
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  if (version_ >= 11 && !headers.Has("Host")) {
    WriteError(400, "400 Bad Request: missing required Host header");
    return Next::kClose;
  }
  keep_alive_requested_ = parser_->keep_alive();
  close_after_ = !keep_alive_requested_;
  expect_continue_ = version_ >= 11 && EqualFold(headers.Get("Expect"), "100-continue");
  continue_sent_ = false;
  body_broken_ = false;

  // A child of the server's context: it ends after the handler returns, or earlier when a shutdown
  // runs out of patience.
  auto [ctx, cancel] = base::WithCancel(srv_.base_ctx());
  request_cancel_ = cancel;
  const bool head = msg.method() == http::verb::head;
  auto req = Request::Make({std::string(msg.method_string()), std::string(msg.target()), version_},
                           std::move(headers), remote_, ctx, std::make_unique<ConnBody>(*this), this);
  if (!req) {
    cancel();
    WriteError(400, "400 Bad Request");
    return Next::kClose;
  }
  ConnWriter w(*this, head);
  writer_ = &w;
  try {
    srv_.handler()(w, *req);
  } catch (const std::exception& e) {
    srv_.log().Error("http: panic serving", {{"remote", remote_}, {"err", e.what()}});
    close_after_ = true;
    // A replacement answer is possible only while the handler has set no status. Its headers are
    // discarded in favour of the configured ones, so nothing prepared for the success case goes
    // out with the error.
    if (!hijacked_ && !w.HeadSent() && w.Status() == 0) {
      w.Header() = srv_.opts().error_headers;
      Error(w, "Internal Server Error", 500);
    }
  }
  cancel();
  writer_ = nullptr;
  // Must come before Finish, which would write an ordinary answer to a socket this connection no
  // longer holds.
  if (hijacked_) return Next::kClose;
  w.Finish();
  // Unread body bytes would be parsed as the next request line.
  if (!parser_->is_done()) close_after_ = true;
  parser_.reset();
  if (close_after_ || srv_.ShuttingDown()) return Next::kClose;
  return Next::kServe;
}

// The accept time is taken once and used only for the first request. When the requests are over,
// the socket is closed in stages, except after a hand-over, when it belongs to the WebSocket.
void Conn::Run() {
  const TimePoint accepted = Clock::now();
  bool first = true;
  while (ServeOne(first, accepted) == Next::kServe) first = false;
  if (hijacked_) return;
  // Closing with unread input makes the kernel reset the connection, which can destroy
  // the answer before the client reads it; so stop writing and read what still comes.
  ::shutdown(fd_.get(), SHUT_WR);
  // One deadline for the whole loop, so a client that keeps sending small pieces holds the thread
  // for about half a second at most; 256 KiB end it sooner.
  const TimePoint linger = After(std::chrono::milliseconds(500));
  std::array<char, 4096> sink{};
  size_t discarded = 0;
  while (discarded < kMaxDrain && WaitFd(fd_.get(), POLLIN, linger)) {
    const ssize_t n = ::recv(fd_.get(), sink.data(), sink.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
  // The server closes the descriptor under its lock. fd_ then has to let go without closing, or it
  // would close a number that may already belong to another connection.
  srv_.Close(id_);
  (void)fd_.release();
}

base::Result<void> ServerCore::Listen() {
  auto hp = SplitHostPort(opts_.addr);
  if (!hp) return base::Wrap(hp.error(), "listen tcp %s", opts_.addr);
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Errorf("listen tcp %s: lookup %s: %s", opts_.addr, host, ::gai_strerror(rc));
  }
  // Frees the list on every return below. The entries of order point into that list, so it must
  // live until the loop is done.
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
    // Non-blocking because a client may vanish between poll() and accept4(); Serve then gets
    // EAGAIN instead of hanging where a stop cannot reach it.
    base::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    // A failure only moves on to the next address. If none works, the error of the last one tried
    // is returned.
    if (!fd) {
      last = base::Wrap(base::SysError(errno), "socket");
      continue;
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turned off explicitly because the system's default may limit an IPv6 socket to IPv6 clients.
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
  return base::Wrap(last, "listen tcp %s", opts_.addr);
}

// Blocks its caller until Shutdown is called or accept fails for good, so it needs a thread of its
// own if the caller has other work. A stop is reported as ErrServerClosed, not as success.
base::Result<void> ServerCore::Serve() {
  int lfd = -1;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return ErrServerClosed;
    if (!listen_fd_) return base::Errorf("http: Serve called before Listen");
    serving_ = true;
    lfd = listen_fd_.get();
  }
  // Has to run on every way out of the loop: Shutdown waits for serving_ to become false.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    serving_ = false;
    listen_fd_.reset();
    cv_.notify_all();
  };
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    bool stopped = false;
    WaitFd(lfd, POLLIN, Never(), stop_fd_.get(), &stopped);
    if (stopped || shutting_down_.load()) {
      finish();
      return ErrServerClosed;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      const int err = errno;
      // These concern a single connection attempt, or mean that nothing is waiting, so the
      // listener itself is still usable.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
        continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning.
        log_.Warn("http: accept error; retrying", {{"err", base::SysError(err)}, {"delay", backoff}});
        std::this_thread::sleep_for(backoff);
        // The pauses grow as 5, 10, 20 ms and so on up to 1 s, and go back to 5 ms after the next
        // successful accept.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      finish();
      return base::Wrap(base::SysError(err), "accept");
    }
    backoff = std::chrono::milliseconds(5);
    // Finish sends head and body in separate calls; without this option the kernel could hold back
    // the small second packet until the first is acknowledged.
    const int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RunConn(base::UniqueFd(cfd), FormatAddr(ss));
  }
}

void ServerCore::RunConn(base::UniqueFd fd, std::string remote) {
  // Registered before the thread exists, so a Shutdown that starts in between already waits for
  // this connection.
  const uint64_t id = Register(fd.get());
  try {
    std::thread([this, id, fd = std::move(fd), remote = std::move(remote)]() mutable {
      {
        // The inner block ends Conn's life before Done removes the entry: Conn refers to this
        // object, and the destructor waits only for the entries.
        Conn c(*this, std::move(fd), std::move(remote), id);
        c.Run();
      }
      Done(id);
    }).detach();
  } catch (const std::system_error& e) {
    log_.Warn("http: cannot start connection thread", {{"err", e.what()}});
    Close(id);
    Done(id);
  }
}

// Works in two phases. Until ctx ends, running requests may finish while idle connections leave on
// their own, woken by stop_fd_. After that the contexts are cancelled and the sockets cut. It
// returns success only if the first phase was enough.
base::Result<void> ServerCore::Shutdown(const base::Context& ctx) {
  // The flag comes before the wake-up, so a thread woken through stop_fd_ finds it already set.
  shutting_down_.store(true);
  const uint64_t one = 1;
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  std::vector<base::CancelFunc> websockets;
  std::unique_lock lock(mu_);
  // With no Serve running, nobody else would close the listening socket; otherwise Serve does it
  // on its way out.
  if (!serving_) listen_fd_.reset();
  for (const auto& [id, entry] : conns_) {
    if (entry.fd < 0) websockets.push_back(entry.cancel);
  }
  lock.unlock();
  // WebSockets have no request end to wait for; they close now.
  for (const base::CancelFunc& cancel : websockets) cancel();
  lock.lock();
  while (!conns_.empty() || serving_) {
    if (ctx.Done()) break;
    // The context does not signal cv_, so its end is noticed by waking every 50 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (conns_.empty() && !serving_) return {};
  // Out of patience: end the handlers' contexts and cut their connections.
  lock.unlock();
  cancel_all_();
  lock.lock();
  for (const auto& [id, entry] : conns_) {
    // Only shuts the connection down, which wakes its thread from poll(); closing the descriptor
    // stays with that thread, which may still be using it.
    if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
  }
  // This wait has no limit of its own: a handler that ignores its cancelled context and does not
  // touch the socket keeps Shutdown here until it returns.
  cv_.wait(lock, [&] { return conns_.empty() && !serving_; });
  return ctx.Err() ? ctx.Err() : base::ErrCanceled;
}

}  // namespace

// Gives ServerCore, which lives in the unnamed namespace, a name that Server can own through a
// pointer.
class Server::Impl final : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions opts, Handler handler, base::Logger log)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler), std::move(log))) {}
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete type
// Impl.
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
