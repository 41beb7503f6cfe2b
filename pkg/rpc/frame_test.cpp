/*
 * Runs the frame functions over in-memory streams and checks the envelope helpers against the JSON
 * encoding of the Request and Response records. StringSink keeps each write apart and StringSource
 * limits what one read returns, so the tests see both where writes split and how reads cope with
 * partial data. Exact JSON and error texts are compared in many places, so a change of key order
 * or wording shows up here.
 */
#include "pkg/rpc/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::rpc {
namespace {

// StringSource hands out its text in pieces of at most `step` bytes, like a socket.
class StringSource final : public ByteReader {
 public:
  // Needs a step above 0: otherwise Read would return 0 bytes without an error while text is left,
  // and ReadFull would loop without end.
  explicit StringSource(std::string text, size_t step = 1000) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The end is reported by the call after the one that hands out the last bytes, and again by
    // each later call.
    if (pos_ == text_.size()) return base::ErrEOF;
    const size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Counts what the reader has fetched, including bytes that still sit in its buffer.
  size_t Consumed() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

class StringSink final : public ByteWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    // Stores a copy, because the header WriteFramePayload passes is a local array that is gone
    // once it returns.
    Writes.emplace_back(data);
    return {};
  }
  std::string All() const {
    std::string out;
    for (const auto& w : Writes) out += w;
    return out;
  }
  std::vector<std::string> Writes;
};

std::string Header(uint32_t n) {
  // The braces build the string from a list of characters, so zero bytes stay in it: 4194305
  // becomes 00 40 00 01.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A request whose JSON is exactly size bytes long.
Request RequestOfSize(size_t size) {
  Request req{.ID = 1, .Method = "Big", .Params = {R"("")"}};
  // Params already holds its two quotes here, so they count as overhead and each x then adds one
  // byte. The overhead is 35 bytes, which leaves 4194269 x's for a size of 4194304. A size below
  // the overhead would wrap the unsigned subtraction.
  const size_t overhead = base::json::Marshal(req)->size();
  req.Params.Text = "\"" + std::string(size - overhead, 'x') + "\"";
  return req;
}

TEST(FrameTest, WritesLengthThenPayloadAndReadsThemBack) {
  StringSink sink;
  const Request req{.ID = 7, .Method = "CreateAccount", .Params = {R"({"uid":1001})"}};
  ASSERT_TRUE(WriteFrame(sink, req));
  const std::string payload = R"({"id":7,"method":"CreateAccount","params":{"uid":1001}})";
  ASSERT_EQ(sink.Writes.size(), 2U);
  EXPECT_EQ(sink.Writes[0], Header(static_cast<uint32_t>(payload.size())));
  EXPECT_EQ(sink.Writes[1], payload);

  // With 3 bytes a read, the first header needs two reads, and the second one also brings 2 bytes
  // of the payload. Those must survive in the buffer until the payload is read.
  StringSource src(sink.All() + sink.All(), 3);
  BufferedReader rd(src);
  for (int i = 0; i < 2; ++i) {
    Request back;
    ASSERT_TRUE(ReadFrame(rd, back));
    EXPECT_EQ(back.ID, 7U);
    EXPECT_EQ(back.Method, "CreateAccount");
    EXPECT_EQ(back.Params.Text, R"({"uid":1001})");
  }
  Request none;
  // Both frames are used up, so the stream ends on a frame boundary, which a caller can tell from
  // a frame that was cut off.
  auto end = ReadFrame(rd, none);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::ErrEOF);  // unchanged, without a prefix
}

TEST(FrameTest, ShortFrameFollowedByTheEndOfTheStream) {
  StringSink sink;
  ASSERT_TRUE(WriteFrame(sink, Request{.ID = 1, .Method = "Ping", .Params = {}}));
  // A libstdc++ string holds 15 characters in place and grows to at least 30, so resizing to 24
  // leaves spare capacity. A read sized by that capacity would ask for more than the frame has and
  // run into the end of the stream.
  ASSERT_EQ(sink.Writes[1].size(), 24U);  // longer than a short string, shorter than twice that
  StringSource src(sink.All());
  BufferedReader rd(src);
  Request back;
  auto r = ReadFrame(rd, back);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(back.Method, "Ping");
}

TEST(FrameTest, PayloadLimitHoldsInBothDirections) {
  StringSink sink;
  const Request largest = RequestOfSize(kMaxPayload);
  ASSERT_TRUE(WriteFrame(sink, largest));
  EXPECT_EQ(sink.Writes[1].size(), kMaxPayload);
  // The reading takes both paths of ReadFull: the read for the header also buffers the first 996
  // payload bytes, and the bulk then goes straight into the string.
  StringSource src(sink.All());
  BufferedReader rd(src);
  Request back;
  ASSERT_TRUE(ReadFrame(rd, back));
  EXPECT_EQ(back.Params.Text, largest.Params.Text);

  // A fresh sink, so that finding it empty proves that not even the header went out.
  StringSink refused;
  auto over = WriteFrame(refused, RequestOfSize(kMaxPayload + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "rpc: payload too large: 4194305 > 4194304");
  EXPECT_TRUE(over.error().Is(ErrPayloadTooLarge));
  EXPECT_TRUE(refused.Writes.empty());
}

TEST(FrameTest, ReadFailures) {
  struct Case {
    std::string Name;
    std::string Stream;
    // The whole message expected; when empty, only the "rpc: unmarshal: " prefix is required and
    // the rest is left open.
    std::string Want;
  };
  // The prefix shows how far the read got: none for the header, "rpc: read payload" after it,
  // "rpc: unmarshal" once the frame is complete. The explicit length 2 is needed because a plain
  // literal would end at its first zero byte. The announced lengths match the malformed texts,
  // {"id":"1"} being 10 bytes, so those cases fail in decoding and not in reading.
  const std::vector<Case> cases = {
      {"empty stream", "", "EOF"},
      {"header cut short", std::string("\0\0", 2), "unexpected EOF"},
      {"length over the limit", Header(kMaxPayload + 1) + "{}", "rpc: payload too large: 4194305 > 4194304"},
      {"largest length ever announced", Header(0xffffffff), "rpc: payload too large: 4294967295 > 4194304"},
      {"payload cut short", Header(10) + "{\"id\"", "rpc: read payload: unexpected EOF"},
      {"payload missing", Header(10), "rpc: read payload: EOF"},
      {"zero-length payload", Header(0), "rpc: unmarshal: unexpected end of JSON input"},
      {"not JSON", Header(3) + "{x}", ""},
      {"id of another type", Header(10) + R"({"id":"1"})", ""},
      {"negative id", Header(9) + R"({"id":-1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StringSource src(c.Stream);
    BufferedReader rd(src);
    Request req;
    auto r = ReadFrame(rd, req);
    ASSERT_FALSE(r);
    if (c.Want.empty()) {
      EXPECT_TRUE(r.error().Message().starts_with("rpc: unmarshal: ")) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.Want);
    }
  }
}

TEST(FrameTest, OversizedLengthIsNotFollowedByAReadOfThePayload) {
  StringSource src(Header(kMaxPayload + 1) + std::string(100, 'x'), 4);
  // A buffer as small as the header keeps the reader from fetching ahead. With the default 4096
  // bytes, Consumed could exceed 4 even though the payload was never asked for.
  BufferedReader rd(src, 4);
  Request req;
  ASSERT_FALSE(ReadFrame(rd, req));
  EXPECT_EQ(src.Consumed(), 4U);
}

// A connection reads every frame into the same buffer: each payload must come back whole and
// alone, whether the frame before it was longer or shorter and however the reads split it.
TEST(FrameTest, ReusedBufferHoldsExactlyEachPayload) {
  // Sizes fall and rise in turn, down to zero and from 70000 to 70001 around it, so stale bytes or
  // a stale length from an earlier frame would show.
  const std::vector<std::string> payloads = {
      std::string(kMaxPayload, 'a'), "{}",  std::string(70000, 'b'),          "",
      std::string(70001, 'c'),       "[1]", std::string(kMaxPayload - 1, 'd')};
  // The steps cover reads far larger than the reader's 4096-byte buffer, reads one byte larger
  // than it, and reads too small to bring even a header whole.
  for (const size_t step : {size_t{1} << 20, size_t{4097}, size_t{3}}) {
    SCOPED_TRACE(step);
    std::string stream;
    for (const auto& p : payloads) stream += Header(static_cast<uint32_t>(p.size())) + p;
    // The refused header at the end is recognised only if the frames before it consumed exactly
    // their own bytes.
    stream += Header(kMaxPayload + 1) + "x";
    StringSource src(std::move(stream), step);
    BufferedReader rd(src);
    std::string buf;
    for (const auto& p : payloads) {
      ASSERT_TRUE(ReadFramePayload(rd, buf));
      ASSERT_EQ(buf.size(), p.size());
      // EXPECT_EQ would print both strings on a mismatch, and they can be 4 MiB long.
      EXPECT_TRUE(buf == p);
    }
    auto over = ReadFramePayload(rd, buf);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().Is(ErrPayloadTooLarge));
  }
}

TEST(FrameTest, ReusedBufferAfterAPayloadCutShort) {
  // Of the 100 bytes announced 60 arrive, so ReadFull has made progress when the source ends and
  // reports an unexpected EOF.
  StringSource src(Header(100) + std::string(60, 'x'));
  BufferedReader rd(src);
  std::string buf = "left from an earlier frame";
  auto r = ReadFramePayload(rd, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpc: read payload: unexpected EOF");
}

TEST(EnvelopeTest, ErrorsAndOmittedKeys) {
  // Empty Params, Result and Error drop their keys altogether, whereas the raw text "null" below
  // is not empty and is written out.
  EXPECT_EQ(*base::json::Marshal(Request{.ID = 1, .Method = "Ping", .Params = {}}),
            R"({"id":1,"method":"Ping"})");
  EXPECT_EQ(*base::json::Marshal(Response{.ID = 3, .Result = {}, .Error = {}}), R"({"id":3})");
  EXPECT_EQ(
      *base::json::Marshal(Response{.ID = 3, .Result = {"null"}, .Error = Error("unknown_method", "Nope")}),
      R"({"id":3,"result":null,"error":{"code":"unknown_method","message":"Nope"}})");

  const base::Error err = Error("handler_error", "create: username and uid are required").ToError();
  EXPECT_EQ(err.Message(), "handler_error: create: username and uid are required");
  // The record must stay reachable through the wrapping, so that callers can read Code without
  // parsing the message.
  const base::Error wrapped = base::Wrap(err, "job account.create");
  ASSERT_NE(wrapped.As<Error>(), nullptr);
  EXPECT_EQ(wrapped.As<Error>()->Code, "handler_error");
}

}  // namespace
}  // namespace vestrion::rpc

namespace vestrion::rpc {
namespace {

// Frames built in place must read exactly as the records' own encoding.
TEST(EnvelopeTest, FramesBuiltInPlaceMatchTheRecords) {
  struct Case {
    uint64_t ID;
    std::string Method;
    std::string Params;  // empty: none
  };
  // The second id is the largest uint64_t and would lose digits if it passed through a double. The
  // last method name contains characters that JSON has to escape.
  const std::vector<Case> cases = {
      {1, "Ping", ""},
      {18446744073709551615U, "FSUploadChunk", R"({"upload_id":"u","offset":0,"content":"AAEC"})"},
      {7, "<odd \"name\">\n", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    // Text already in out must survive, since the helpers append to it.
    std::string out = "kept";
    if (c.Params.empty()) {
      AppendRequest(out, c.ID, c.Method);
    } else {
      ASSERT_TRUE(AppendRequest(out, c.ID, c.Method, [&](std::string& o) -> base::Result<void> {
        o += c.Params;
        return {};
      }));
    }
    EXPECT_EQ(out,
              "kept" + *base::json::Marshal(Request{.ID = c.ID, .Method = c.Method, .Params = {c.Params}}));

    out = "kept";
    // An empty Result would make the record omit its key, so the case without params uses an empty
    // object.
    const std::string result = c.Params.empty() ? "{}" : c.Params;
    ASSERT_TRUE(AppendResultResponse(out, c.ID, [&](std::string& o) -> base::Result<void> {
      o += result;
      return {};
    }));
    EXPECT_EQ(out, "kept" + *base::json::Marshal(Response{.ID = c.ID, .Result = {result}, .Error = {}}));
  }

  // A failed encoding leaves nothing of the frame behind.
  const auto fail = [](std::string& o) -> base::Result<void> {
    // Writes half a value before failing, so the helpers have to cut out back to its earlier
    // length, not merely stop.
    o += "{\"half\":";
    return base::New("json: unsupported value: NaN");
  };
  std::string out = "kept";
  EXPECT_FALSE(AppendRequest(out, 1, "X", fail));
  // Works on the same string as the call above, so leftovers of either one would show in the final
  // comparison.
  EXPECT_FALSE(AppendResultResponse(out, 1, fail));
  EXPECT_EQ(out, "kept");
}

// A request decoded from its parsed frame reads as the Request record does, params included.
TEST(EnvelopeTest, DecodeRequestReadsAsTheRecord) {
  struct Case {
    std::string Text;
    std::string Params;  // the params written out again; "-": none
    std::string Err;     // non-empty: the decode fails so
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"method":"Ping"})", "-", ""},
      {R"({"id":3,"method":"Ping","params":null})", "-", ""},
      {R"({"ID":4,"METHOD":"X","Params":{"a":[1,"\u003c"]}})", R"({"a":[1,"<"]})", ""},
      {"null", "-", ""},
      {R"({"id":"1"})", "", "json: cannot unmarshal string into field id of type uint64"},
      {R"({"id":1,"method":7})", "", "json: cannot unmarshal number 7 into field method of type string"},
      {"[]", "", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    base::json::Document doc;
    ASSERT_TRUE(doc.Parse(c.Text));
    auto got = DecodeRequest(doc.Value());
    // The same text decoded through the record is the yardstick, for values and for error messages
    // alike.
    auto want = base::json::Unmarshal<Request>(c.Text);
    if (!c.Err.empty()) {
      ASSERT_FALSE(got);
      ASSERT_FALSE(want);
      EXPECT_EQ(got.error().Message(), c.Err);
      EXPECT_EQ(want.error().Message(), c.Err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(got->ID, want->ID);
    EXPECT_EQ(got->Method, want->Method);
    if (c.Params == "-") {
      EXPECT_EQ(got->Params, nullptr);
      EXPECT_TRUE(want->Params.empty());
      continue;
    }
    ASSERT_NE(got->Params, nullptr);
    // The decoded params are a parsed value, not text, so they are encoded again before being
    // compared with the record's Text.
    base::json::RawJson written;
    ASSERT_TRUE(base::json::FromValue(*got->Params, written));
    EXPECT_EQ(written.Text, c.Params);
    EXPECT_EQ(want->Params.Text, c.Params);
  }
}

}  // namespace
}  // namespace vestrion::rpc
