/*
 * Moves length-prefixed frames between byte streams and strings. The write side checks the size
 * limit, then sends header and payload as two writes. The read side takes both through a
 * BufferedReader, which may fetch bytes of later frames and keeps them for the next call, so one
 * source needs the same reader for its whole life.
 */
#include "pkg/rpc/frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vestrion::rpc {

namespace {

base::Error TooLarge(uint64_t size) {
  return base::Error::WithCauses(base::Format("rpc: payload too large: %d > %d", size, kMaxPayload),
                                 {ErrPayloadTooLarge});
}

}  // namespace

base::Result<void> BufferedReader::ReadFull(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ < end_) {
      const size_t n = std::min(end_ - pos_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    // Large reads go straight into the destination rather than through the buffer.
    const bool direct = out.size() - done >= buf_.size();
    // Reached only with the buffer drained, so a direct read cannot overtake buffered bytes.
    auto n = direct ? src_.Read(out.subspan(done)) : src_.Read(buf_);
    if (!n) {
      // Here done counts this call alone: a stream that ends right after a header gives the
      // payload read a plain ErrEOF.
      if (n.error().Is(base::ErrEOF) && done > 0) return base::ErrUnexpectedEOF;
      return n.error();
    }
    if (direct) {
      done += *n;
    } else {
      pos_ = 0;
      end_ = *n;
    }
  }
  return {};
}

base::Result<void> WriteFramePayload(ByteWriter& w, std::string_view payload) {
  if (payload.size() > kMaxPayload) return TooLarge(payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                   static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto r = w.Write(std::string_view(header.data(), header.size())); !r) {
    return base::Errorf("rpc: write header: %w", r.error());
  }
  if (auto r = w.Write(payload); !r) return base::Errorf("rpc: write payload: %w", r.error());
  return {};
}

base::Result<std::string> ReadFramePayload(BufferedReader& rd) {
  std::string payload;
  if (auto r = ReadFramePayload(rd, payload); !r) return r.error();
  return payload;
}

base::Result<void> ReadFramePayload(BufferedReader& rd, std::string& payload) {
  std::array<char, 4> header{};
  if (auto r = rd.ReadFull(header); !r) return r.error();
  // Going through unsigned char matters where char is signed: 0x80 would otherwise widen to
  // 0xFFFFFF80 and swamp the higher bytes in the OR.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  const uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Checked before the resize, so an announced length of 4294967295 allocates nothing.
  if (n > kMaxPayload) return TooLarge(n);
  // Only bytes beyond the previous frame's length are filled before the read overwrites them.
  // (Not resize_and_overwrite: libstdc++ 12 hands its callback the grown capacity instead of n.)
  payload.resize(n);
  // A length of 0 succeeds without touching the source. On failure payload keeps its new size,
  // though not all of it was read.
  if (auto r = rd.ReadFull(payload); !r) return base::Errorf("rpc: read payload: %w", r.error());
  return {};
}

}  // namespace vestrion::rpc
