/*
 * Drives the request reader from strings instead of a socket. Feeder plays the peer: ReadHeader
 * and ReadBody parse until the reader asks for more, feed one piece, and report PeerClosed once
 * the text has run out. The tables cover limits, malformed framing and cut-off input; the last two
 * tests cover state kept from one call or request to the next.
 */
#include "panel/internal/http/server/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vestrion::httpserver::detail {
namespace {

// Feeder hands the reader a byte stream in small pieces, as a slow client would.
class Feeder {
 public:
  // The reader is held by reference and must outlive the feeder.
  Feeder(RequestReader& r, std::string data, size_t piece = 7)
      : r_(r), data_(std::move(data)), piece_(piece) {}
  // Feed moves the next piece into the reader; false once everything was fed.
  bool Feed() {
    if (at_ >= data_.size()) return false;
    const auto room = r_.Prepare();
    // The reader may offer less room than a piece, so the smallest of room, remaining data and
    // piece size is copied; the rest waits for the next call.
    const size_t n = std::min({room.size(), data_.size() - at_, piece_});
    std::memcpy(room.data(), data_.data() + at_, n);
    r_.Commit(n);
    at_ += n;
    return true;
  }

 private:
  RequestReader& r_;
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

// Input that ends early gets its status from PeerClosed: kClosed if nothing came at all,
// kTruncated if a request had started.
ReadStatus ReadHeader(RequestReader& r, Feeder& f) {
  while (true) {
    const ReadStatus s = r.ParseHeader();
    if (s != ReadStatus::kNeedMore) return s;
    if (!f.Feed()) return r.PeerClosed();
  }
}

// ReadBody reads the body whole; the status is kOK or the failure that ended it.
ReadStatus ReadBody(RequestReader& r, Feeder& f, std::string& body) {
  // A tiny buffer forces several reads: the 11 bytes of "hello world" need at least three.
  std::array<char, 5> buf{};
  while (!r.BodyDone()) {
    size_t n = 0;
    const ReadStatus s = r.ParseBody(buf, n);
    // Appended before the status is looked at, so bytes delivered ahead of a failure are still
    // compared.
    body.append(buf.data(), n);
    if (s == ReadStatus::kOK) continue;
    if (s != ReadStatus::kNeedMore) return s;
    if (!f.Feed()) {
      if (const ReadStatus closed = r.PeerClosed(); closed != ReadStatus::kOK) return closed;
    }
  }
  return ReadStatus::kOK;
}

// Each line in extra must bring its own line break, as the one added here ends the header.
std::string Get(const std::string& extra) {
  return "GET / HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string Chunked(const std::string& chunks_and_trailer) {
  return "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks_and_trailer;
}

// Far below the 64 KiB a single field may hold, so that the two limits can be tested apart.
constexpr size_t kLimit = 4096;

TEST(RequestReaderTest, Headers) {
  struct Case {
    std::string Name;
    std::string Input;
    ReadStatus Want;
  };
  // 64 bytes more than the 65536 a field can hold.
  const std::string big(65600, 'a');
  const std::vector<Case> cases = {
      {"plain", Get("Cookie: s=1\r\n"), ReadStatus::kOK},
      {"value longer than a field holds", Get("X-A: " + big + "\r\n"), ReadStatus::kFieldsTooLarge},
      {"name longer than a field holds", Get(big + ": 1\r\n"), ReadStatus::kFieldsTooLarge},
      {"beyond the header limit", Get("X-A: " + std::string(kLimit, 'a') + "\r\n"),
       ReadStatus::kFieldsTooLarge},
      {"not HTTP", "NOT HTTP\r\n\r\n", ReadStatus::kMalformed},
      {"bad length", Get("Content-Length: x\r\n"), ReadStatus::kMalformed},
      {"cut off", "GET / HTTP/1.1\r\nHo", ReadStatus::kTruncated},
      {"nothing", "", ReadStatus::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The limits of a single field hold whatever the header limit allows.
    const size_t limit = c.Input.size() > 65536 ? size_t{1} << 20 : kLimit;
    RequestReader r(limit);
    Feeder f(r, c.Input, 4096);
    r.Begin();
    EXPECT_EQ(ReadHeader(r, f), c.Want);
  }
}

// The limits must hold after the header too. An unfinished chunk line or trailer stays in the
// buffer whole, and the reader gives up once 4096 bytes are waiting there, while "hello" from the
// chunk before it has been delivered.
TEST(RequestReaderTest, Bodies) {
  struct Case {
    std::string Name;
    std::string Input;
    ReadStatus Want;
    std::string Body;  // what was read before the end or the failure
  };
  const std::string big(65600, 'a');
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", ReadStatus::kOK,
       "hello world"},
      {"chunks and a trailer", Chunked("5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n"), ReadStatus::kOK,
       "hello world"},
      {"trailer field longer than a field holds", Chunked("5\r\nhello\r\n0\r\nX-T: " + big + "\r\n\r\n"),
       ReadStatus::kFieldsTooLarge, "hello"},
      {"trailer beyond the header limit", Chunked("5\r\nhello\r\n0\r\nX-T: " + big),
       ReadStatus::kFieldsTooLarge, "hello"},
      {"chunk line beyond the header limit", Chunked("5;" + big), ReadStatus::kFieldsTooLarge, ""},
      {"bad chunk", Chunked("zz\r\n"), ReadStatus::kMalformed, ""},
      {"cut off", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello", ReadStatus::kTruncated,
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The row's name picks its limit: only "trailer field longer than a field holds" contains
    // "field longer" and gets 1 MiB, so that the field's own limit trips first. Renaming that row
    // changes what it tests.
    RequestReader r(c.Name.find("field longer") != std::string::npos ? size_t{1} << 20 : kLimit);
    Feeder f(r, c.Input, 4096);
    r.Begin();
    ASSERT_EQ(ReadHeader(r, f), ReadStatus::kOK);
    std::string body;
    EXPECT_EQ(ReadBody(r, f, body), c.Want);
    EXPECT_EQ(body, c.Body);
  }
}

TEST(RequestReaderTest, PipelinedRequestsCarryOver) {
  RequestReader r(kLimit);
  // Both requests fit in one piece of 1000 bytes, so the second has to come from what the first
  // left in the buffer.
  Feeder f(r,
           "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
           "GET /b HTTP/1.1\r\nHost: t\r\n\r\n",
           1000);
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    r.Begin();
    ASSERT_EQ(ReadHeader(r, f), ReadStatus::kOK);
    std::string body;
    ASSERT_EQ(ReadBody(r, f, body), ReadStatus::kOK);
    seen.push_back(std::string(r.Header().target()) + " " + body);
    // End must keep the buffered bytes here, or request /b would be lost.
    r.End();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/a abc", "/b "}));
  EXPECT_EQ(r.Buffered(), 0U);
  // With buffer and input both empty, a third request ends as a clean close and not as a truncated
  // one.
  r.Begin();
  EXPECT_EQ(ReadHeader(r, f), ReadStatus::kClosed);
}

TEST(RequestReaderTest, AFailedRequestStaysFailed) {
  // The 1 MiB limit lets the long trailer reach the parser, which then fails on the field itself.
  RequestReader r(size_t{1} << 20);
  Feeder f(r, Chunked("0\r\nX-T: " + std::string(65600, 'a') + "\r\n\r\n"), 1 << 20);
  r.Begin();
  ASSERT_EQ(ReadHeader(r, f), ReadStatus::kOK);
  std::string body;
  ASSERT_EQ(ReadBody(r, f, body), ReadStatus::kFieldsTooLarge);
  // The parser's state is unknown after the failure: it is not asked again.
  std::array<char, 8> buf{};
  size_t n = 0;
  EXPECT_EQ(r.ParseBody(buf, n), ReadStatus::kFieldsTooLarge);
  EXPECT_EQ(r.PeerClosed(), ReadStatus::kFieldsTooLarge);
}

}  // namespace
}  // namespace vestrion::httpserver::detail
