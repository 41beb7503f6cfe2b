/*
 * Connections are accepted on one loop and handed to detached threads, where a Conn drives a
 * private io_context so that asynchronous Beast calls can be waited for like blocking ones.
 * ServeOne parses a header, wraps the parser in a Request that pulls its body on demand, runs the
 * handler and has Send write the Response. The threads share conns_ under mu_, the atomic
 * stopping_ flag and hard_ctx_, the parent of the request contexts. Shutdown follows a fixed
 * order: stop accepting, cut idle connections, wait out the grace time, then cancel and cut the
 * rest.
 */
#include "agent/mailapi/https.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mailapi::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBytes = size_t{64} << 10;
// Bounds the TLS shutdown in Run, so a peer that does not answer it cannot hold the thread for
// long.
constexpr auto kCloseNotifyWait = std::chrono::seconds(2);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (base::AsciiLower(a[i]) != base::AsciiLower(b[i])) return false;
  }
  return true;
}

// PercentDecode undoes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, bool plus_as_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
      // "%41" has size 3 and becomes 'A'.
      if (i + 2 >= in.size()) return false;
      const int hi = base::HexDigitValue(in[i + 1]);
      const int lo = base::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    }
  }
  return true;
}

// Keeps empty segments: "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives {""}. An
// empty text gives no segments. Router relies on the empty last segment to tell "/a/" from "/a".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

base::Error IOError(std::string_view op, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return base::Errorf("%s: i/o timeout", op);
  return base::Errorf("%s: %s", op, ec.message());
}

}  // namespace

Request::Request(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers, std::string remote_addr,
                 base::Context ctx, BodyReader body)
    : method_(std::move(method)),
      headers_(std::move(headers)),
      remote_addr_(std::move(remote_addr)),
      ctx_(std::move(ctx)),
      body_(std::move(body)) {
  // Splitting comes before decoding, so "/a%3Fb?x=1" gives the path "/a?b" and the raw query
  // "x=1". When valid_ ends up false, path_ may be partly decoded, so check Valid before using it.
  const std::string_view t = target;
  const size_t q = t.find('?');
  const std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  valid_ = raw_path.starts_with('/') && PercentDecode(raw_path, false, path_);
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string Request::Query(std::string_view key) const {
  for (std::string_view rest = raw_query_; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string k;
    std::string v;
    // Decoding follows the split on '&' and '=', so "a=1%262" yields "1&2" for a. A pair with a
    // broken escape is skipped and the search goes on.
    if (!PercentDecode(pair.substr(0, eq), true, k)) continue;
    if (k != key) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, v)) continue;
    return v;
  }
  return "";
}

std::string Request::PathValue(std::string_view name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

base::Result<size_t> Request::ReadSome(std::span<char> buf) {
  // The flag decides the source, not the length of replaced_, so an empty replacement reads as an
  // ended body instead of falling back to the stream.
  if (has_replaced_) {
    const size_t n = std::min(buf.size(), replaced_.size() - replaced_off_);
    std::copy_n(replaced_.data() + replaced_off_, n, buf.data());
    replaced_off_ += n;
    return n;
  }
  if (!body_) return size_t{0};
  return body_(buf);
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = ReadSome(chunk);
    if (!n) return n.error();
    if (*n == 0) return out;
    // A body of exactly limit bytes passes. If part of a larger one is still unread after this
    // failure, ServeOne closes the connection instead of reusing it.
    if (out.size() + *n > limit) return ErrBodyTooLarge;
    out.append(chunk, *n);
  }
}

void Request::ReplaceBody(std::string body) {
  replaced_ = std::move(body);
  replaced_off_ = 0;
  has_replaced_ = true;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : Headers) {
    if (EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  Headers.emplace_back(name, value);
}

// Tying Cleanup to destruction covers an answer sent, a failed write and a handler that threw. A
// copied Response would run it twice, hence the deleted copy operations.
Response::~Response() {
  if (Cleanup) Cleanup();
}

void Router::Handle(std::string_view pattern, Handler handler) {
  // The pattern needs one blank between method and path. "GET /files/" is stored as {"files"} with
  // Prefix set. Serve reads routes_ without a lock, so add routes before requests are served.
  const size_t blank = pattern.find(' ');
  Route route{.Method = std::string(pattern.substr(0, blank)), .Action = std::move(handler)};
  const std::string_view path = pattern.substr(blank + 1);
  route.Prefix = path.ends_with('/');
  route.Segments = SplitPath(route.Prefix ? path.substr(0, path.size() - 1) : path);
  routes_.push_back(std::move(route));
}

bool Router::Matches(const Route& route, const std::vector<std::string>& segs,
                     std::vector<std::pair<std::string, std::string>>* values) {
  // A prefix needs one segment beyond its own, and an empty one counts: "/files/" matches the
  // pattern "/files/" but "/files" does not. This check also keeps segs[i] in range below.
  if (route.Prefix ? segs.size() < route.Segments.size() + 1 : segs.size() != route.Segments.size())
    return false;
  for (size_t i = 0; i < route.Segments.size(); ++i) {
    const std::string& want = route.Segments[i];
    // substr drops the braces, so "{domain}" is stored as "domain". Empty segments are refused, so
    // a handler can count on a non-empty value for the names in its pattern.
    if (want.starts_with('{')) {
      if (segs[i].empty()) return false;
      if (values != nullptr) values->emplace_back(want.substr(1, want.size() - 2), segs[i]);
    } else if (want != segs[i]) {
      return false;
    }
  }
  return true;
}

void Router::Serve(Request& r, Response& w) const {
  // The path is already decoded here, so an escaped slash separates segments too and a wildcard's
  // value holds no slash.
  const std::vector<std::string> segs = SplitPath(r.Path());
  // The most literal match wins: a route with fewer wildcards, then an exact one over a prefix.
  const Route* best = nullptr;
  size_t best_score = 0;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (!Matches(route, segs, nullptr)) continue;
    const bool method_ok = route.Method == r.Method() || (route.Method == "GET" && r.Method() == "HEAD");
    if (!method_ok) {
      allowed.push_back(route.Method);
      continue;
    }
    size_t score = route.Prefix ? 0 : 1;
    // For "/mail/queue", the pattern "/mail/queue" scores 1 + 4 + 4 = 9, "/mail/{name}" 1 + 4 + 2
    // = 7 and the prefix "/mail/" 4. Segment points are even, so the extra 1 for an exact route
    // decides only between equal sums.
    for (const std::string& s : route.Segments) score += s.starts_with('{') ? 2 : 4;
    // The null test lets the pattern "/" win although it has no segments and scores 0. On equal
    // scores the route added first stays.
    if (best == nullptr || score > best_score) {
      best = &route;
      best_score = score;
    }
  }
  if (best == nullptr) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    if (allowed.empty()) {
      w.Status = 404;
      w.Body = "404 page not found\n";
    } else {
      w.Status = 405;
      w.SetHeader("Allow", base::Join(allowed, ", "));
      w.Body = "Method Not Allowed\n";
    }
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  (void)Matches(*best, segs, &values);
  for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
  best->Action(r, w);
}

class Server::Impl {
 public:
  Impl(Options opts, Handler handler, base::Logger log)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        tls_(ssl::context::tls_server) {}

  base::Result<void> Listen();
  std::string Addr() const;
  base::Result<void> Serve(const base::Context& ctx);

 private:
  class Conn;
  friend class Conn;

  void Accept();
  void Start(tcp::socket socket);
  void Finished(Conn* c);
  // CloseConns cuts the connections that are waiting for a request (or all of them).
  void CloseConns(bool all);

  const Options opts_;
  const Handler handler_;
  const base::Logger log_;
  ssl::context tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  // Built on Background rather than on Serve's ctx, so that cancelling Serve does not break off
  // requests still within their grace time.
  base::Context hard_ctx_;
  base::CancelFunc hard_cancel_;

  std::mutex mu_;  // guards conns_
  std::condition_variable drained_;
  std::set<std::shared_ptr<Conn>> conns_;
};

class Server::Impl::Conn {
 public:
  Conn(Impl& srv, tcp::socket::native_handle_type fd, const tcp::endpoint& peer)
      : srv_(srv), stream_(ioc_, srv.tls_) {
    beast::error_code ec;
    // The descriptor was released from the accept loop's socket; adopting it here puts the
    // connection's operations and timers on its own loop.
    beast::get_lowest_layer(stream_).socket().assign(peer.protocol(), fd, ec);
    remote_ = peer.address().is_v6() ? base::Format("[%s]:%d", peer.address().to_string(), peer.port())
                                     : base::Format("%s:%d", peer.address().to_string(), peer.port());
  }

  void Run();
  // Cut closes the socket from another thread; the blocked operation then fails.
  void Cut(bool only_idle) {
    if (only_idle && !idle_.load()) return;
    // Runs only inside this connection's own loop, so only while the connection lives.
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
    });
  }

 private:
  template <typename Start>
  beast::error_code Await(Start&& start) {
    // Blocks until the operation that start launches has finished. The calls stay asynchronous
    // because tcp_stream's timers do not act on blocking ones and because Cut has to post into a
    // running loop. Capturing out by reference works since run returns after the handler.
    beast::error_code out = asio::error::operation_aborted;
    start([&out](beast::error_code ec, auto&&...) { out = ec; });
    // A finished run leaves the io_context stopped; without restart the next run would return at
    // once.
    ioc_.restart();
    ioc_.run();
    return out;
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  bool ServeOne();
  base::Result<size_t> ReadBody(http::request_parser<http::buffer_body>& parser, bool is_long,
                                std::span<char> buf);
  beast::error_code Send(Response& w, unsigned version, bool keep_alive, bool is_long,
                         SteadyClock::time_point header_end, bool head);

  Impl& srv_;
  asio::io_context ioc_;
  ssl::stream<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  // True from the start, so a peer still in its handshake is cut along with the idle ones.
  std::atomic<bool> idle_{true};
  bool continue_sent_ = false;
};

base::Result<size_t> Server::Impl::Conn::ReadBody(http::request_parser<http::buffer_body>& parser,
                                                  bool is_long, std::span<char> buf) {
  if (parser.is_done() || buf.empty()) return size_t{0};
  if (!continue_sent_) {
    // The interim answer waits for the first body read, so a handler that refuses a request on its
    // headers alone does not invite the body. ServeOne resets the flag for the next request.
    continue_sent_ = true;
    const auto expect = parser.get()[http::field::expect];
    if (base::AsciiLower(std::string_view(expect)) == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      if (auto ec = Await([&](auto h) { http::async_write(stream_, cont, std::move(h)); }))
        return IOError("write continue", ec);
    }
  }
  for (;;) {
    // Rearming before each read makes this an idle limit. Other requests keep the one deadline
    // that ServeOne set for the whole body.
    if (is_long) Lowest().expires_after(srv_.opts_.IdleTimeout);
    auto& body = parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    beast::error_code ec = Await([&](auto h) { http::async_read(stream_, buf_, parser, std::move(h)); });
    // Beast reports need_buffer when buf is full, which is a normal stop here.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return IOError("read body", ec);
    // Beast leaves the unused space in body.size: 16384 offered and 384 left means 16000 read. A
    // read can also yield no body bytes, and returning 0 then would look like the end, so the loop
    // goes on.
    const size_t got = buf.size() - body.size;
    if (got > 0 || parser.is_done()) return got;
  }
}

beast::error_code Server::Impl::Conn::Send(Response& w, unsigned version, bool keep_alive, bool is_long,
                                           SteadyClock::time_point header_end, bool head) {
  if (w.Status == 0) w.Status = 200;
  const auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(w.Status));
    res.version(version);
    for (const auto& [k, v] : w.Headers) res.set(k, v);
    res.keep_alive(keep_alive);
  };
  if (is_long) {
    Lowest().expires_after(srv_.opts_.IdleTimeout);
  } else {
    Lowest().expires_at(header_end + srv_.opts_.WriteTimeout);
  }
  if (w.FilePath.empty()) {
    http::response<http::string_body> res;
    fill(res);
    // A 204 or 304 has no body, so Body is ignored and no Content-Length is set.
    if (w.Status != 204 && w.Status != 304) {
      res.body() = head ? std::string() : std::move(w.Body);
      res.prepare_payload();
      // prepare_payload counted an empty text, but HEAD has to report the length GET would send.
      // Body is still whole because the move above is skipped for HEAD.
      if (head) res.content_length(w.Body.size());
    }
    http::response_serializer<http::string_body> sr(res);
    if (head) sr.split(true);
    for (;;) {
      if (is_long) Lowest().expires_after(srv_.opts_.IdleTimeout);
      auto ec = head ? Await([&](auto h) { http::async_write_header(stream_, sr, std::move(h)); })
                     : Await([&](auto h) { http::async_write_some(stream_, sr, std::move(h)); });
      if (ec) return ec;
      if (head || sr.is_done()) return {};
    }
  }
  http::response<http::file_body> res;
  fill(res);
  beast::error_code ec;
  res.body().open(w.FilePath.c_str(), beast::file_mode::scan, ec);
  if (ec) return ec;
  res.prepare_payload();
  http::response_serializer<http::file_body> sr(res);
  while (!sr.is_done()) {
    Lowest().expires_after(is_long ? srv_.opts_.IdleTimeout : srv_.opts_.WriteTimeout);
    if (auto e = Await([&](auto h) { http::async_write_some(stream_, sr, std::move(h)); })) return e;
  }
  return {};
}

bool Server::Impl::Conn::ServeOne() {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  // Setting idle_ before testing stopping_ closes a gap at shutdown, where Serve sets stopping_
  // before looking at idle_: either this test sees the stop or CloseConns sees an idle connection
  // and cuts it.
  idle_ = true;
  if (srv_.stopping_) return false;
  Lowest().expires_after(srv_.opts_.IdleTimeout);
  if (Await([&](auto h) { http::async_read_header(stream_, buf_, parser, std::move(h)); })) return false;
  idle_ = false;
  const auto header_end = SteadyClock::now();
  const auto& msg = parser.get();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const std::string method(msg.method_string());
  const std::string target(msg.target());
  auto [ctx, cancel] = base::WithCancel(srv_.hard_ctx_);
  bool is_long = false;
  // The reader takes is_long by reference because the choice needs the decoded path, which exists
  // only once req is built.
  Request req(method, target, std::move(headers), remote_, ctx,
              [&](std::span<char> b) { return ReadBody(parser, is_long, b); });
  is_long = req.Valid() && srv_.opts_.Long && srv_.opts_.Long(method, req.Path());
  if (!is_long) Lowest().expires_after(srv_.opts_.ReadTimeout);
  continue_sent_ = false;

  Response w;
  if (!req.Valid()) {
    w.Status = 400;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Body = "400 Bad Request\n";
  } else {
    try {
      srv_.handler_(req, w);
    } catch (const std::exception& e) {
      srv_.log_.Error("mailapi handler failed", {{"path", req.Path()}, {"err", e.what()}});
      // Drops what the handler had set before it threw, so the 500 goes out without stray headers
      // or a file. Cleanup stays and still runs when w is destroyed.
      w.Headers.clear();
      w.FilePath.clear();
      w.Status = 500;
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.Body = "Internal Server Error\n";
    }
  }
  cancel();
  // An unread rest of the body would be parsed as the next request, so the connection is reused
  // only when the parser is done.
  const bool keep_alive = parser.keep_alive() && parser.is_done() && !srv_.stopping_;
  if (Send(w, msg.version(), keep_alive, is_long, header_end, method == "HEAD")) return false;
  return keep_alive;
}

void Server::Impl::Conn::Run() {
  Lowest().expires_after(srv_.opts_.ReadTimeout);
  // Await returns an error code, so the negation means the handshake succeeded.
  if (!Await([&](auto h) { stream_.async_handshake(ssl::stream_base::server, std::move(h)); })) {
    while (ServeOne()) {
    }
    Lowest().expires_after(kCloseNotifyWait);
    (void)Await([&](auto h) { stream_.async_shutdown(std::move(h)); });
  }
  beast::error_code ignored;
  Lowest().socket().close(ignored);
}

base::Result<void> Server::Impl::Listen() {
  beast::error_code ec;
  tls_.use_certificate_chain_file(opts_.CertPath, ec);
  if (ec) return base::Errorf("load cert %s: %s", opts_.CertPath, ec.message());
  tls_.use_private_key_file(opts_.KeyPath, ssl::context::pem, ec);
  if (ec) return base::Errorf("load key %s: %s", opts_.KeyPath, ec.message());

  // An IPv6 host contains colons itself, so the last one marks the port. The brackets around such
  // a host are dropped before it is resolved.
  const size_t colon = opts_.Addr.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen tcp %s: missing port in address", opts_.Addr);
  std::string host = opts_.Addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseInt<uint16_t>(opts_.Addr.substr(colon + 1));
  if (!port) return base::Errorf("listen tcp %s: bad port", opts_.Addr);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), *port);
  } else {
    tcp::resolver resolver(ioc_);
    auto found = resolver.resolve(host, std::to_string(*port), ec);
    if (ec || found.empty()) return base::Errorf("listen tcp %s: %s", opts_.Addr, ec.message());
    ep = found.begin()->endpoint();
  }
  acceptor_.open(ep.protocol(), ec);
  // With an empty host one IPv6 socket takes IPv4 connections too; the option must be set before
  // bind.
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    // Leaves is_open false, so a later Serve calls Listen again.
    acceptor_.close(ignored);
    return base::Errorf("listen tcp %s: %s", opts_.Addr, ec.message());
  }
  return {};
}

std::string Server::Impl::Addr() const {
  beast::error_code ec;
  const tcp::endpoint ep = acceptor_.local_endpoint(ec);
  if (ec) return "";
  if (ep.address().is_v6()) return base::Format("[%s]:%d", ep.address().to_string(), ep.port());
  return base::Format("%s:%d", ep.address().to_string(), ep.port());
}

void Server::Impl::Accept() {
  // The handler queues the next accept. Once the acceptor is closed it stops doing so, which
  // leaves ioc_ without work and lets run return in Serve.
  acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) Start(std::move(socket));
    Accept();
  });
}

void Server::Impl::Start(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::shared_ptr<Conn> conn;
  {
    const std::lock_guard lock(mu_);
    if (conns_.size() >= opts_.MaxConnections) return;  // the socket closes with this scope
    conn = std::make_shared<Conn>(*this, socket.release(), peer);
    conns_.insert(conn);
  }
  // The set holds the last reference once the task ends, so the connection is gone before
  // Serve sees the set empty.
  std::thread([this, conn]() mutable {
    Conn* raw = conn.get();
    conn->Run();
    conn.reset();
    Finished(raw);
  }).detach();
}

void Server::Impl::Finished(Conn* c) {
  const std::lock_guard lock(mu_);
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  // Notifying under the lock keeps Serve from returning while this thread still uses drained_.
  drained_.notify_all();
}

void Server::Impl::CloseConns(bool all) {
  const std::lock_guard lock(mu_);
  // Finished needs mu_ to erase a connection, so holding it keeps the pointers alive during the
  // calls.
  for (const auto& c : conns_) c->Cut(!all);
}

base::Result<void> Server::Impl::Serve(const base::Context& ctx) {
  if (!acceptor_.is_open()) {
    if (auto r = Listen(); !r) return r;
  }
  std::tie(hard_ctx_, hard_cancel_) = base::WithCancel(base::Context::Background());
  auto stop = ctx.OnCancel([this] {
    // The callback may run on another thread, so the close is posted to the loop that uses the
    // acceptor.
    asio::post(ioc_, [this] {
      stopping_ = true;
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
  });
  Accept();
  ioc_.run();
  stopping_ = true;
  CloseConns(false);
  std::unique_lock lock(mu_);
  if (!drained_.wait_for(lock, opts_.ShutdownGrace, [this] { return conns_.empty(); })) {
    // CloseConns locks mu_ itself and would deadlock if it were still held here.
    lock.unlock();
    hard_cancel_();
    CloseConns(true);
    lock.lock();
    // No time limit applies here, because the detached threads use this object until they are
    // gone. A handler that ignores its cancelled context therefore delays the return.
    drained_.wait(lock, [this] { return conns_.empty(); });
  }
  return {};
}

Server::Server(Options opts, Handler handler, base::Logger log)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler), std::move(log))) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;
base::Result<void> Server::Listen() {
  return impl_->Listen();
}
std::string Server::Addr() const {
  return impl_->Addr();
}
base::Result<void> Server::Serve(const base::Context& ctx) {
  return impl_->Serve(ctx);
}

}  // namespace vestrion::agent::mailapi::https
