/*
 * Turns typed payloads into length-prefixed frames on a byte stream and back, and parses three
 * kinds of payload. Read takes the fixed-size header first, checks the length it declares and only
 * then allocates and fills the payload. The decoders work on a payload already read whole: they
 * check its size before reading a field, then refuse values out of range. No state is kept between
 * calls, so the stream must stand at the start of a frame whenever Read is called.
 */
#include "pkg/streamproto/streamproto.h"

#include <array>
#include <span>

#include "pkg/base/format.h"

namespace vestrion::streamproto {
namespace {

// ReadFull fills out: base::ErrEOF when nothing arrived, base::ErrUnexpectedEOF when the
// source ended part way, otherwise the source's own error.
base::Result<void> ReadFull(rpc::ByteReader& r, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = r.Read(out.subspan(got));
    if (!n) {
      // An end of input is clean only before the first byte: with 3 of 5 header bytes read, got is
      // 3 and the caller sees ErrUnexpectedEOF.
      if (n.error().Is(base::ErrEOF) && got > 0) return base::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

// Needs four bytes from at onwards; callers check the size first. The casts to uint8_t keep a
// negative char such as 0xFF from widening to 0xFFFFFFFF and swamping the other bytes. Example: 00
// 04 00 00 gives 262144.
uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

}  // namespace

base::Result<void> Write(rpc::ByteWriter& w, uint8_t type, std::string_view payload) {
  // Checked before the cast below, so n always holds the full size.
  if (payload.size() > kMaxPayload) return base::New("streamproto: frame exceeds MaxPayload");
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<char, kHeaderSize> header = {static_cast<char>(type), static_cast<char>(n >> 24),
                                                static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                                static_cast<char>(n)};
  if (auto r = w.Write(std::string_view(header.data(), header.size())); !r) {
    return base::Errorf("streamproto: write header: %w", r.error());
  }
  if (payload.empty()) return {};
  if (auto r = w.Write(payload); !r) return base::Errorf("streamproto: write payload: %w", r.error());
  return {};
}

base::Result<Frame> Read(rpc::ByteReader& r) {
  std::array<char, kHeaderSize> header{};
  // Passed on unwrapped, so a caller can tell the end of the stream between frames from a cut
  // header.
  if (auto h = ReadFull(r, header); !h) return h.error();
  const uint32_t n = BigEndian32(std::string_view(header.data(), header.size()), 1);
  // Refused before the allocation below, so a declared length can never reserve more than
  // kMaxPayload bytes.
  if (n > kMaxPayload) return base::New("streamproto: frame exceeds MaxPayload");
  Frame f{.Type = static_cast<uint8_t>(header[0]), .Payload = std::string(n, '\0')};
  if (n == 0) return f;
  if (auto p = ReadFull(r, f.Payload); !p) return base::Errorf("streamproto: read payload: %w", p.error());
  return f;
}

base::Result<OpenPayload> DecodeOpen(std::string_view payload) {
  if (payload.size() != 12)
    return base::Errorf("streamproto: open payload length %d (want 12)", payload.size());
  const OpenPayload p{BigEndian32(payload, 0), BigEndian32(payload, 4), BigEndian32(payload, 8)};
  if (p.UID == 0) return base::New("streamproto: open payload missing uid");
  if (p.Cols == 0 || p.Rows == 0) return base::New("streamproto: open payload has zero cols or rows");
  if (p.Cols > kMaxGeometry || p.Rows > kMaxGeometry) {
    return base::New("streamproto: open payload geometry out of range");
  }
  return p;
}

base::Result<Geometry> DecodeResize(std::string_view payload) {
  if (payload.size() != 8)
    return base::Errorf("streamproto: resize payload length %d (want 8)", payload.size());
  const Geometry g{BigEndian32(payload, 0), BigEndian32(payload, 4)};
  if (g.Cols == 0 || g.Rows == 0 || g.Cols > kMaxGeometry || g.Rows > kMaxGeometry) {
    return base::New("streamproto: resize geometry out of range");
  }
  return g;
}

base::Result<CommandPayload> DecodeCommand(std::string_view payload) {
  // Four bytes are enough to read the uid; a payload of exactly four passes here and is refused
  // below for its empty command.
  if (payload.size() < 4)
    return base::Errorf("streamproto: command payload length %d (want 5 or more)", payload.size());
  CommandPayload p{.UID = BigEndian32(payload, 0), .Command = std::string(payload.substr(4))};
  if (p.UID == 0) return base::New("streamproto: command payload missing uid");
  if (p.Command.empty()) return base::New("streamproto: command payload has no command");
  if (p.Command.find('\0') != std::string::npos) return base::New("streamproto: command holds a NUL byte");
  return p;
}

}  // namespace vestrion::streamproto
