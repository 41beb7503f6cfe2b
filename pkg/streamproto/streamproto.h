// Frames of the agent's stream socket: one type byte, a 4-byte big-endian payload length
// and the payload (at most kMaxPayload bytes). The agent, the panel's terminal relay and
// vestrion-cage-enter speak it; only the agent decodes open and resize payloads.
//
// A frame is written with two writes (header, payload): writers sharing one sink must
// serialise whole frames themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/rpc/net.h"

namespace vestrion::streamproto {

inline constexpr uint32_t kMaxPayload = 262144;
inline constexpr size_t kHeaderSize = 5;
// Columns and rows of a terminal lie in [1, kMaxGeometry].
inline constexpr uint32_t kMaxGeometry = 1000;

enum Type : uint8_t {
  kTypeData = 1,    // both directions: terminal bytes
  kTypeResize = 2,  // client to agent: columns, rows (u32 each)
  kTypeExit = 3,    // agent to client: exit status (i32; -1 for a signal or unknown)
  kTypeOpen = 4,    // client to agent, first frame: uid, columns, rows (u32 each)
  kTypeError = 5,   // agent to client: error text; the connection closes after it
};

struct Frame {
  uint8_t Type = 0;
  std::string Payload;
};

struct OpenPayload {
  uint32_t UID = 0;
  uint32_t Cols = 0;
  uint32_t Rows = 0;
};

struct Geometry {
  uint32_t Cols = 0;
  uint32_t Rows = 0;
};

// Write writes one frame; a payload over kMaxPayload is refused and nothing is written.
base::Result<void> Write(rpc::ByteWriter& w, uint8_t type, std::string_view payload);
// Read reads one frame. A source that ends before the first header byte gives base::ErrEOF,
// one that ends inside the header base::ErrUnexpectedEOF; a declared length over kMaxPayload
// is refused without reading the payload (the stream is lost after it).
base::Result<Frame> Read(rpc::ByteReader& r);

base::Result<OpenPayload> DecodeOpen(std::string_view payload);
base::Result<Geometry> DecodeResize(std::string_view payload);

}  // namespace vestrion::streamproto
