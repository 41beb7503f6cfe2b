/*
 * Checks the frame format and the payload decoders against an in-memory pipe. Frames go through
 * Write and Read at the size limits, while oversize and cut streams are built by hand from U32
 * fields. The decoder tests are tables in which an empty WantErr means that the payload must be
 * accepted, and other rows must match the error text exactly, so rewording a message means
 * changing its row.
 */
#include "pkg/streamproto/streamproto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vestrion::streamproto {
namespace {

// Memory is a byte pipe: writes append, reads hand out at most `chunk` bytes at a time.
class Memory final : public rpc::ByteReader, public rpc::ByteWriter {
 public:
  // The default chunk of 3 is smaller than the 5-byte header, so a header arrives as 3 and then 2
  // bytes and Read has to join short reads.
  explicit Memory(std::string data = {}, size_t chunk = 3) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::ErrEOF;
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::string_view d) override {
    // Counted so that a test can see how many separate writes one frame took.
    ++Writes;
    data_.append(d);
    return {};
  }
  const std::string& data() const { return data_; }
  int Writes = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Builds the string from a list of four chars, so zero bytes are kept: U32(80) is 00 00 00 50.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(StreamProtoTest, RoundTripAtTheLimits) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{kMaxPayload}}) {
    Memory m;
    ASSERT_TRUE(Write(m, kTypeData, std::string(size, 'x')));
    EXPECT_EQ(m.data().size(), kHeaderSize + size);
    // An empty payload must not cause a second write after the header.
    EXPECT_EQ(m.Writes, size == 0 ? 1 : 2);
    auto f = Read(m);
    ASSERT_TRUE(f) << size;
    EXPECT_EQ(f->Type, kTypeData);
    EXPECT_EQ(f->Payload.size(), size);
    // The pipe must be used up exactly: a leftover byte would give something other than a clean
    // end.
    EXPECT_TRUE(Read(m).error().Is(base::ErrEOF));
  }
}

TEST(StreamProtoTest, OversizeRefusedBothWays) {
  Memory m;
  auto w = Write(m, kTypeData, std::string(kMaxPayload + 1, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "streamproto: frame exceeds MaxPayload");
  EXPECT_TRUE(m.data().empty());

  // The header declares 262145 bytes but only 7 follow. Getting the size error, not a payload read
  // error, shows that the length is judged before the payload is read.
  Memory in(std::string(1, '\x01') + U32(kMaxPayload + 1) + "payload");
  auto f = Read(in);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "streamproto: frame exceeds MaxPayload");
}

TEST(StreamProtoTest, ShortStreams) {
  // The explicit length 3 keeps the zero bytes, which would otherwise end the literal after its
  // first byte.
  auto cut_header = Read(*std::make_unique<Memory>(std::string("\x01\x00\x00", 3)));
  ASSERT_FALSE(cut_header);
  EXPECT_TRUE(cut_header.error().Is(base::ErrUnexpectedEOF));

  // Declares 10 bytes and supplies 3, so the source ends inside the payload.
  Memory cut_payload(std::string(1, '\x01') + U32(10) + "abc");
  auto f = Read(cut_payload);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "streamproto: read payload: unexpected EOF");
}

TEST(StreamProtoTest, ExitStatusMinusOne) {
  Memory m;
  // 0xFFFFFFFF is -1 as a 32-bit two's complement number; the frame is 5 header bytes and 4
  // payload bytes, 9 in all.
  ASSERT_TRUE(Write(m, kTypeExit, U32(0xFFFFFFFF)));
  EXPECT_EQ(m.data(), std::string("\x03\x00\x00\x00\x04\xFF\xFF\xFF\xFF", 9));
}

TEST(StreamProtoTest, DecodeOpen) {
  struct Case {
    std::string Payload;
    std::string WantErr;
  };
  // The row with uid 0, cols 0 and rows 5000 breaks every value rule at once, which pins the order
  // of the checks: the uid is reported first. 1000 is accepted and 1001 refused, which fixes the
  // upper limit as inclusive.
  const std::vector<Case> cases = {
      {U32(20001) + U32(80) + U32(24), ""},
      {U32(20001) + U32(1000) + U32(1000), ""},
      {U32(20001) + U32(80) + U32(24).substr(1), "streamproto: open payload length 11 (want 12)"},
      {U32(20001) + U32(80) + U32(24) + "x", "streamproto: open payload length 13 (want 12)"},
      {U32(0) + U32(0) + U32(5000), "streamproto: open payload missing uid"},
      {U32(20001) + U32(0) + U32(24), "streamproto: open payload has zero cols or rows"},
      {U32(20001) + U32(80) + U32(1001), "streamproto: open payload geometry out of range"},
  };
  for (const auto& c : cases) {
    auto p = DecodeOpen(c.Payload);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->UID, 20001U);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.WantErr);
    }
  }
  // Cols and rows differ here, so swapped offsets would be noticed.
  auto p = DecodeOpen(U32(20001) + U32(132) + U32(43));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cols, 132U);
  EXPECT_EQ(p->Rows, 43U);
}

TEST(StreamProtoTest, DecodeResize) {
  struct Case {
    std::string Payload;
    std::string WantErr;
  };
  // The one accepted row sits on both bounds, 1000 and 1; the loop below expects exactly these
  // values, so a second valid row would need its own expectations.
  const std::vector<Case> cases = {
      {U32(1000) + U32(1), ""},
      {U32(80) + U32(24) + U32(1), "streamproto: resize payload length 12 (want 8)"},
      {U32(0) + U32(24), "streamproto: resize geometry out of range"},
      {U32(80) + U32(1001), "streamproto: resize geometry out of range"},
  };
  for (const auto& c : cases) {
    auto g = DecodeResize(c.Payload);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(g);
      EXPECT_EQ(g->Cols, 1000U);
      EXPECT_EQ(g->Rows, 1U);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message(), c.WantErr);
    }
  }
}

TEST(StreamProtoTest, DecodeCommand) {
  struct Case {
    std::string Payload;
    std::string WantErr;
  };
  // The NUL row gives its length, 3, so that the zero byte and the b after it reach the decoder.
  const std::vector<Case> cases = {
      {U32(20001) + "php -v", ""},
      {U32(20001) + "x", ""},
      {U32(20001).substr(1), "streamproto: command payload length 3 (want 5 or more)"},
      {U32(20001), "streamproto: command payload has no command"},
      {U32(0) + "id", "streamproto: command payload missing uid"},
      {U32(20001) + std::string("a\0b", 3), "streamproto: command holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto p = DecodeCommand(c.Payload);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->UID, 20001U);
      EXPECT_EQ(p->Command, c.Payload.substr(4));
    } else {
      ASSERT_FALSE(p) << c.Payload;
      EXPECT_EQ(p.error().Message(), c.WantErr);
    }
  }
}

}  // namespace
}  // namespace vestrion::streamproto
