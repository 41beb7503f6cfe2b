// WebSockets over connections taken over from the HTTP server. Each socket runs Beast's
// asynchronous WebSocket on an event loop thread of its own, which gives one reader and
// one writer at a time full duplex; the blocking Read and Write wait for its results.
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "panel/internal/http/server/websocket_impl.h"

namespace vestrion::httpserver::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Runs a Beast WebSocket stream on a private loop thread and offers it to callers as blocking
// calls. Accept adopts the descriptor, replays the HTTP request as the opening handshake and
// starts the thread. Read and Write then post their operation to the loop and sleep on a future
// that its completion handler fulfils. Because stream operations and the flags closing_ and
// writing_ stay on the loop thread, they need no lock. Close, cancellation and destruction also
// post there, and failures other than a clean close are wrapped around ErrWebSocketClosed with
// their own text.
base::Error ReadError(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return ErrWebSocketClosed;
  return base::Errorf("%w: %s", ErrWebSocketClosed, ec.message());
}

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket() : ws_(ioc_), work_(asio::make_work_guard(ioc_)) {}

  // Clearing Self under the mutex comes first: a cancellation callback either has already posted
  // its Abort, while the loop still exists, or finds null and does nothing.
  ~BeastWebSocket() override {
    {
      std::lock_guard lock(guard_->Mu);
      guard_->Self = nullptr;
    }
    cancel_reg_ = base::CancelRegistration();
    // No thread exists if Accept was not called or failed before starting it, so there is no loop
    // to end.
    if (!thread_.joinable()) return;
    // The loop ends once the socket is closed; the closing handshake has its own timeout.
    asio::post(ioc_, [this] { StartClose(websocket::close_code::going_away, {}, [this] { ioc_.stop(); }); });
    // Dropped only after the close is posted; an idle loop could otherwise run out of work and
    // return before the close reached it.
    work_.reset();
    // The extra second lets the handshake timeout fire first: with a timeout of 5 s this waits up
    // to 6 s, then stops the loop so that join can return.
    if (done_.wait_for(handshake_timeout_ + std::chrono::seconds(1)) != std::future_status::ready)
      ioc_.stop();
    thread_.join();
  }

  // Must succeed before Read or Write is used. After a failed handshake the thread is still
  // running, and the destructor ends it.
  base::Result<void> Accept(base::UniqueFd fd, const Request& r, const Headers& extra,
                            const WebSocketOptions& o) {
    handshake_timeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(o.HandshakeTimeout);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    beast::error_code ec;
    // The stream takes over the descriptor only if assign succeeds. Until release, fd remains the
    // owner and closes it on the error return; keeping both owners would close it twice.
    ws_.next_layer().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return base::Errorf("websocket: %s", ec.message());
    (void)fd.release();

    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.HandshakeTimeout;
    t.idle_timeout = o.IdleTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(o.MaxMessage);
    // The decorator outlives this call inside the stream, hence the copy of extra. Erasing Server
    // first lets a Server field in extra survive.
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      res.erase(http::field::server);
      for (const auto& [name, value] : extra.Fields()) res.set(name, value);
    }));

    // The HTTP server has already read the upgrade request, so Beast is given a rebuilt copy
    // instead of reading one from the socket.
    handshake_.method_string(r.Method());
    handshake_.target(r.Target());
    handshake_.version(r.Version());
    for (const auto& [name, value] : r.Header().Fields()) handshake_.insert(name, value);

    std::promise<beast::error_code> accepted;
    auto result = accepted.get_future();
    asio::post(ioc_,
               [&] { ws_.async_accept(handshake_, [&](beast::error_code e) { accepted.set_value(e); }); });
    std::promise<void> done;
    done_ = done.get_future();
    // The promise reports that run() has returned, which gives the destructor a wait with a time
    // limit; join has none.
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      ioc_.run();
      done.set_value();
    });
    if (const beast::error_code e = result.get())
      return base::Errorf("websocket: handshake: %s", e.message());

    // Needs no lock, as no callback holds the guard yet. It must precede OnCancel, or a
    // cancellation could find Self null and be lost.
    guard_->Self = this;
    cancel_reg_ = r.Context().OnCancel([guard = guard_] {
      std::lock_guard lock(guard->Mu);
      if (guard->Self != nullptr) guard->Self->Abort();
    });
    return {};
  }

  base::Result<Message> Read() override {
    std::lock_guard one_reader(read_mu_);
    std::promise<base::Result<Message>> p;
    auto f = p.get_future();
    // Capturing locals by reference works because this frame stays blocked in f.get() until the
    // handler has set the promise.
    asio::post(ioc_, [&] {
      ws_.async_read(rbuf_, [&](beast::error_code ec, size_t) {
        if (ec) {
          p.set_value(ReadError(ec));
          return;
        }
        Message m{.Binary = ws_.got_binary(), .Data = beast::buffers_to_string(rbuf_.data())};
        // async_read appends to the buffer, so without this the next message would begin with the
        // bytes of this one.
        rbuf_.consume(rbuf_.size());
        p.set_value(std::move(m));
      });
    });
    return f.get();
  }

  // The data is not copied; the caller's view has to stay valid until this returns, after the
  // write completes.
  base::Result<void> Write(std::string_view data, bool binary) override {
    std::lock_guard one_writer(write_mu_);
    std::promise<base::Result<void>> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] {
      if (closing_) {
        p.set_value(base::Result<void>(ErrWebSocketClosed));
        return;
      }
      writing_ = true;
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
        writing_ = false;
        if (ec) {
          p.set_value(base::Result<void>(ReadError(ec)));
          return;
        }
        p.set_value(base::Result<void>());
      });
    });
    return f.get();
  }

  void Close(uint16_t code, std::string_view reason) override {
    // Returns without waiting for the closing handshake, so the reason is copied out of the
    // caller's view.
    asio::post(ioc_, [this, code, reason = std::string(reason)] { StartClose(code, reason); });
  }

 private:
  // Runs on the loop thread; then runs once the socket is closed or closing already.
  void StartClose(uint16_t code, const std::string& reason, std::function<void()> then = {}) {
    if (closing_ || writing_) {
      // A close frame cannot overtake a message being written: cut the connection.
      if (!closing_) HardClose();
      closing_ = true;
      if (then) then();
      return;
    }
    // Set before the handshake starts, so that a Write reaching the loop meanwhile is refused.
    closing_ = true;
    websocket::close_reason cr(code);
    cr.reason = reason;
    ws_.async_close(cr, [this, then = std::move(then)](beast::error_code ec) {
      if (ec) HardClose();
      if (then) then();
    });
  }

  // Closing the socket makes its pending operations complete with an error. Errors are ignored
  // because the connection may already be down.
  void HardClose() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  // Abort ends every pending operation; called from any thread.
  void Abort() {
    asio::post(ioc_, [this] {
      closing_ = true;
      HardClose();
    });
  }

  // Lets a cancellation racing with destruction find out that the socket is gone.
  struct Guard {
    std::mutex Mu;
    BeastWebSocket* Self = nullptr;
  };

  // Declared before the stream and work guard that refer to it, so it is destroyed after them.
  asio::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_;
  // Keeps run() from returning while no read or write is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  http::request<http::empty_body> handshake_;
  beast::flat_buffer rbuf_;
  std::chrono::milliseconds handshake_timeout_{0};
  std::mutex read_mu_;    // one Read at a time
  std::mutex write_mu_;   // one Write at a time
  bool writing_ = false;  // loop thread only
  bool closing_ = false;  // loop thread only
  std::thread thread_;
  std::future<void> done_;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  base::CancelRegistration cancel_reg_;
};

}  // namespace

base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(base::UniqueFd fd, const Request& r,
                                                         const Headers& extra_headers,
                                                         const WebSocketOptions& opts) {
  auto ws = std::make_unique<BeastWebSocket>();
  // On failure ws is destroyed on return, which ends its thread if one was started.
  if (auto a = ws->Accept(std::move(fd), r, extra_headers, opts); !a) return a.error();
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace vestrion::httpserver::detail
