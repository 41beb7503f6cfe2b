// The HTTP/1.x request reader of a connection (internal). It parses the bytes the
// connection receives and leaves the socket to its caller, which reads into Prepare()
// and commits what arrived; so one reader serves blocking and asynchronous callers alike,
// and pipelined bytes carry over from one request to the next.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <span>

namespace vestrion::httpserver::detail {

// What the reader made of the bytes buffered so far.
enum class ReadStatus {
  kOK,              // the header is complete, or body bytes (none at the body's end) were delivered
  kNeedMore,        // nothing more can be parsed: read from the peer and parse again
  kFieldsTooLarge,  // a header or a trailer beyond the limits
  kMalformed,       // not HTTP/1.x framing
  kClosed,          // the peer closed the connection before a request began
  kTruncated,       // the peer closed the connection in the middle of a request
};

class RequestReader {
 public:
  using Message = boost::beast::http::request<boost::beast::http::buffer_body>;

  // max_header_bytes bounds the request header, and separately the chunk lines and
  // trailer of a chunked body.
  explicit RequestReader(size_t max_header_bytes) : max_header_bytes_(max_header_bytes) {}

  // Prepare is room for the next read from the peer, at least want bytes (up to a limit);
  // Commit keeps the n bytes that came. Header reads start small, as most headers are;
  // body reads ask for the size of the caller's buffer.
  boost::asio::mutable_buffer Prepare(size_t want = 0);
  void Commit(size_t n) { buffer_.commit(n); }
  size_t Buffered() const { return buffer_.size(); }
  // Drop throws away what is buffered (a closing connection's last input).
  void Drop() { buffer_.consume(buffer_.size()); }

  // Begin starts the next request; the bytes buffered already are its first.
  void Begin();
  // Active tells whether a request has begun and not ended.
  bool Active() const { return parser_.has_value(); }
  // ParseHeader parses toward the end of the request header.
  ReadStatus ParseHeader();
  // The request header, once ParseHeader said kOK.
  const Message& Header() const { return parser_->get(); }
  bool KeepAlive() const { return parser_->keep_alive(); }
  // ParseBody moves buffered body bytes into buf and sets n to their number.
  ReadStatus ParseBody(std::span<char> buf, size_t& n);
  bool BodyDone() const { return parser_ && parser_->is_done(); }
  // BodyRemaining is what a declared length still expects; empty for chunked bodies.
  std::optional<uint64_t> BodyRemaining() const;
  // PeerClosed records that the peer sends nothing more: kOK when the request was complete.
  ReadStatus PeerClosed();
  // The parser's error behind the last kMalformed.
  const boost::beast::error_code& Error() const { return error_; }
  // End drops the request; an emptied buffer gives its memory back for the idle time.
  void End();

 private:
  ReadStatus Put(size_t& used);

  const size_t max_header_bytes_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  boost::beast::error_code error_;
  std::optional<ReadStatus> failed_;  // a request that failed stays failed
};

}  // namespace vestrion::httpserver::detail
