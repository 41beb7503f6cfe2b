// Frames of the agent RPC: a 4-byte big-endian payload length, then that many bytes of
// JSON. Both directions use the same two functions; they keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/rpc/net.h"

namespace vestrion::rpc {

// The largest payload of one frame, in bytes; a payload of exactly this size is valid.
inline constexpr uint32_t kMaxPayload = 4194304;

// Marks "rpc: payload too large: %d > %d" in either direction.
inline const base::Error ErrPayloadTooLarge = base::Sentinel("rpc: payload too large");

// BufferedReader reads a ByteReader through a buffer (4096 bytes unless told otherwise).
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& src, size_t size = 4096) : src_(src), buf_(size) {}

  // ReadFull fills out completely: base::ErrEOF when the source ends before the first
  // byte, base::ErrUnexpectedEOF when it ends after some, or the source's error.
  base::Result<void> ReadFull(std::span<char> out);
  // Buffered is the number of bytes read from the source but not yet handed out.
  size_t Buffered() const { return end_ - pos_; }

 private:
  ByteReader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// FrameBuffers is the memory one connection reuses for its frames, kept from one exchange to
// the next: a multi-megabyte frame costs page faults each time it lands in fresh memory, and
// far more than its copy into memory already in use.
struct FrameBuffers {
  std::string In;            // the payload of the last frame read
  base::json::Document Doc;  // In, parsed
  std::string Out;           // the payload of the next frame to write
};

// WriteFramePayload writes one frame holding payload: the length in one write, then the
// payload in one write. A payload over kMaxPayload is refused before anything is written.
base::Result<void> WriteFramePayload(ByteWriter& w, std::string_view payload);

// ReadFramePayload reads one frame and returns its payload. A failure to read the length
// is returned unchanged; a length over kMaxPayload is refused without reading on.
base::Result<std::string> ReadFramePayload(BufferedReader& rd);
// ReadFramePayload into payload, whose memory a connection reuses from frame to frame: it is
// resized to the frame's length and read into where it lies.
base::Result<void> ReadFramePayload(BufferedReader& rd, std::string& payload);

// WriteFrame encodes value as JSON and writes it as one frame.
template <typename T>
base::Result<void> WriteFrame(ByteWriter& w, const T& value) {
  auto payload = base::json::Marshal(value);
  if (!payload) return base::Errorf("rpc: marshal: %w", payload.error());
  return WriteFramePayload(w, *payload);
}

// ReadFrame reads one frame and decodes its JSON into out.
template <typename T>
base::Result<void> ReadFrame(BufferedReader& rd, T& out) {
  auto payload = ReadFramePayload(rd);
  if (!payload) return payload.error();
  if (auto r = base::json::UnmarshalInto(*payload, out); !r)
    return base::Errorf("rpc: unmarshal: %w", r.error());
  return {};
}

}  // namespace vestrion::rpc
