// Frames of the agent's stream socket: one type byte, a 4-byte big-endian payload length
// and the payload (at most kMaxPayload bytes). The agent, the panel's terminal relay and
// vestrion-cage-enter speak it; only the agent decodes open, command and resize payloads.
//
// A client that has no more input shuts down its sending side: the agent then ends the input
// of the session (the terminal's end-of-file character, or the command's standard input
// closed) and goes on relaying output. Closing the connection ends the session.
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
  // client to agent, first frame instead of an open: uid (u32), then a command line that the
  // account's shell runs without a terminal, its output relayed as data frames
  kTypeCommand = 6,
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

struct CommandPayload {
  uint32_t UID = 0;
  std::string Command;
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
// DecodeCommand refuses uid 0, an empty command and a NUL byte, which no argument can carry.
base::Result<CommandPayload> DecodeCommand(std::string_view payload);

}  // namespace vestrion::streamproto
