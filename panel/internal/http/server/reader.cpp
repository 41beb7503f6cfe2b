/*
 * Parses buffered bytes into one request after another. The order for each is Begin, ParseHeader
 * until kOK, ParseBody until the body is done, then End; on kNeedMore the caller commits more
 * bytes and asks again. Put feeds the parser and maps its errors, and a fatal status stays in
 * failed_ until the next Begin or End.
 */
#include "panel/internal/http/server/reader.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <stdexcept>

namespace vestrion::httpserver::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The most a single read from the peer asks for.
constexpr size_t kReadChunk = 65536;

bool Fatal(ReadStatus s) {
  return s != ReadStatus::kOK && s != ReadStatus::kNeedMore;
}

}  // namespace

boost::asio::mutable_buffer RequestReader::Prepare(size_t want) {
  // A want of 100000 is cut to 65536; with want 0, Beast's read_size alone picks the size.
  return buffer_.prepare(std::max(beast::read_size(buffer_, kReadChunk), std::min(want, kReadChunk)));
}

void RequestReader::Begin() {
  parser_.emplace();
  // Beast takes a 32-bit limit, so a larger setting is clamped instead of wrapping to a small one.
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(max_header_bytes_, UINT32_MAX)));
  // Beast's default limit would refuse large uploads.
  parser_->body_limit(boost::none);
  failed_.reset();
  error_ = {};
}

void RequestReader::End() {
  parser_.reset();
  failed_.reset();
  // Leftover bytes belong to a pipelined request, so the memory is released only when none remain.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
}

ReadStatus RequestReader::Put(size_t& used) {
  used = 0;
  error_ = {};
  if (buffer_.size() == 0) return ReadStatus::kNeedMore;
  try {
    used = parser_->put(buffer_.data(), error_);
  } catch (const std::length_error&) {
    // The parser stores a field in at most 64 KiB, well inside the header limit.
    return ReadStatus::kFieldsTooLarge;
  }
  buffer_.consume(used);
  if (error_ == http::error::need_more) return ReadStatus::kNeedMore;
  if (error_ == http::error::need_buffer) return ReadStatus::kOK;  // the caller's buffer is full
  if (error_ == http::error::header_limit) return ReadStatus::kFieldsTooLarge;
  if (error_) return ReadStatus::kMalformed;
  return ReadStatus::kOK;
}

ReadStatus RequestReader::ParseHeader() {
  if (failed_) return *failed_;
  while (!parser_->is_header_done()) {
    size_t used = 0;
    const ReadStatus s = Put(used);
    if (Fatal(s)) failed_ = s;
    if (s != ReadStatus::kOK) return s;
    // No progress without an error would otherwise loop forever.
    if (used == 0) return ReadStatus::kNeedMore;
  }
  return ReadStatus::kOK;
}

ReadStatus RequestReader::ParseBody(std::span<char> buf, size_t& n) {
  n = 0;
  if (failed_) return *failed_;
  if (!parser_ || !parser_->is_header_done() || parser_->is_done() || buf.empty()) return ReadStatus::kOK;
  auto& body = parser_->get().body();
  body.data = buf.data();
  body.size = buf.size();
  ReadStatus s = ReadStatus::kOK;
  while (true) {
    size_t used = 0;
    s = Put(used);
    // The parser lowers body.size as it fills buf: 5 bytes offered with 2 left means n is 3.
    n = buf.size() - body.size;
    if (s == ReadStatus::kNeedMore) {
      // Bytes already delivered go out as kOK; the next call reports the need for more.
      if (n > 0) {
        s = ReadStatus::kOK;
      } else if (buffer_.size() >= max_header_bytes_) {
        // Chunk lines and the trailer wait in the buffer whole: the header limit bounds them.
        s = ReadStatus::kFieldsTooLarge;
      }
      break;
    }
    // A pass that consumed only framing, such as a chunk line, goes round again.
    if (s != ReadStatus::kOK || n > 0 || body.size == 0 || parser_->is_done()) break;
    if (used == 0) {
      s = ReadStatus::kNeedMore;
      break;
    }
  }
  // The parser must not keep pointing at the caller's buffer.
  body.data = nullptr;
  body.size = 0;
  if (Fatal(s)) failed_ = s;
  return s;
}

std::optional<uint64_t> RequestReader::BodyRemaining() const {
  if (!parser_ || !parser_->is_header_done()) return std::nullopt;
  const auto left = parser_->content_length_remaining();
  if (!left) return std::nullopt;
  return *left;
}

ReadStatus RequestReader::PeerClosed() {
  if (failed_) return *failed_;
  // Buffered bytes the parser never took still count as a request cut short.
  if (!parser_ || !parser_->got_some()) {
    return buffer_.size() == 0 ? ReadStatus::kClosed : (failed_ = ReadStatus::kTruncated).value();
  }
  error_ = {};
  parser_->put_eof(error_);
  if (error_) {
    failed_ = ReadStatus::kTruncated;
    return *failed_;
  }
  return ReadStatus::kOK;
}

}  // namespace vestrion::httpserver::detail
