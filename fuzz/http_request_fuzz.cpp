// Fuzzes the HTTP request reader with arbitrary byte streams, fed in small pieces as a
// client's packets arrive, through several pipelined requests: nothing a client sends may
// crash the reader, and the body it delivers keeps to the length the header declared.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "panel/internal/http/server/http.h"
#include "panel/internal/http/server/reader.h"

namespace {

namespace httpserver = vestrion::httpserver;
using httpserver::detail::ReadStatus;
using httpserver::detail::RequestReader;

// A small header limit, which inputs of a fuzzer's size reach, or the server's, under which
// a single field can outgrow what the parser stores.
constexpr size_t kSmallHeaderLimit = 4096;
constexpr size_t kServerHeaderLimit = size_t{1} << 20;

class Feeder {
 public:
  Feeder(RequestReader& r, std::span<const uint8_t> data, size_t piece) : r_(r), data_(data), piece_(piece) {}
  // Feed moves the next piece into the reader; false once the input is used up.
  bool Feed() {
    if (data_.empty()) return false;
    const auto room = r_.Prepare();
    const size_t n = std::min({room.size(), data_.size(), piece_});
    std::memcpy(room.data(), data_.data(), n);
    r_.Commit(n);
    data_ = data_.subspan(n);
    return true;
  }

 private:
  RequestReader& r_;
  std::span<const uint8_t> data_;
  size_t piece_;
};

// Request builds what a handler would see of the header.
void Request(const RequestReader::Message& msg) {
  httpserver::Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  auto r = httpserver::Request::Make(
      {std::string(msg.method_string()), std::string(msg.target()), static_cast<int>(msg.version())},
      std::move(headers), "192.0.2.1:1234", vestrion::base::Context::Background(), nullptr);
  if (!r) return;
  (void)r->Query("a");
  (void)r->QueryValues("b");
  (void)r->Cookie("s");
  (void)r->ContentLength();
}

// Body reads the body in small pieces; false when the request failed.
bool Body(RequestReader& reader, Feeder& feeder) {
  const auto declared = reader.BodyRemaining();
  uint64_t got = 0;
  std::array<char, 13> buf{};
  while (!reader.BodyDone()) {
    size_t n = 0;
    const ReadStatus s = reader.ParseBody(buf, n);
    got += n;
    if (s == ReadStatus::kOK) {
      if (n == 0 && !reader.BodyDone()) std::abort();  // no progress, yet no need for more
      continue;
    }
    if (s != ReadStatus::kNeedMore) return false;
    if (!feeder.Feed() && reader.PeerClosed() != ReadStatus::kOK) return false;
  }
  if (declared && got != *declared) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the header limit and the size of the pieces the rest arrives in.
  const size_t piece = 1 + (data[0] & 0x3fU);
  RequestReader reader((data[0] & 0x40U) != 0 ? kServerHeaderLimit : kSmallHeaderLimit);
  Feeder feeder(reader, std::span(data + 1, size - 1), piece);
  for (int i = 0; i < 8; ++i) {
    reader.Begin();
    ReadStatus s = reader.ParseHeader();
    while (s == ReadStatus::kNeedMore) {
      s = feeder.Feed() ? reader.ParseHeader() : reader.PeerClosed();
    }
    if (s != ReadStatus::kOK) break;
    Request(reader.Header());
    if (!Body(reader, feeder)) break;
    reader.End();
  }
  return 0;
}
