// Fuzzes the frame reader and the envelope decoding with arbitrary byte streams: nothing
// a peer sends may crash the reader, and what decodes must encode back to a stable form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pkg/rpc/envelope.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/messages_files.h"

namespace {

using vestrion::base::Result;
namespace rpc = vestrion::rpc;
namespace json = vestrion::base::json;

// MemorySource hands out the input in pieces of at most 7 bytes, so frames straddle reads.
class MemorySource final : public rpc::ByteReader {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return vestrion::base::ErrEOF;
    const size_t n = std::min({buf.size(), data_.size(), size_t{7}});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

class StringSink final : public rpc::ByteWriter {
 public:
  Result<void> Write(std::string_view data) override {
    Out += data;
    return {};
  }
  std::string Out;
};

// Once decoded and encoded, a value encodes the same way again.
template <typename T>
void CheckStable(const T& decoded) {
  StringSink first;
  if (!rpc::WriteFrame(first, decoded)) return;  // e.g. over the size limit after re-encoding
  MemorySource src({reinterpret_cast<const uint8_t*>(first.Out.data()), first.Out.size()});
  rpc::BufferedReader rd(src);
  T again;
  if (!rpc::ReadFrame(rd, again)) std::abort();
  StringSink second;
  if (!rpc::WriteFrame(second, again) || second.Out != first.Out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  {
    MemorySource src(input);
    rpc::BufferedReader rd(src, 16);
    for (int i = 0; i < 8; ++i) {
      rpc::Request req;
      if (!rpc::ReadFrame(rd, req)) break;
      CheckStable(req);
    }
  }
  {
    MemorySource src(input);
    rpc::BufferedReader rd(src);
    for (int i = 0; i < 8; ++i) {
      rpc::Response resp;
      if (!rpc::ReadFrame(rd, resp)) break;
      CheckStable(resp);
      if (!resp.Result.empty()) (void)json::Unmarshal<rpc::FSListResp>(resp.Result.Text);
    }
  }
  return 0;
}
