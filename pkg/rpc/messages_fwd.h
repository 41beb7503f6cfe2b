// Declarations of every agent message record, so that client and seam headers can name
// them without pulling in their definitions (messages_<group>.h, or messages.h for all).
#pragma once

namespace vestrion::rpc {

#define VESTRION_RPC_METHOD(group, Name, Req, Resp, notes) \
  struct Req;                                              \
  struct Resp;
#define VESTRION_RPC_TOOL_METHOD(group, Name, Req, Resp, notes) \
  struct Req;                                                   \
  struct Resp;
#define VESTRION_RPC_SERVED_METHOD(group, Name, Req, Resp, notes) \
  struct Req;                                                     \
  struct Resp;
#define VESTRION_RPC_METHOD_NOREQ(group, Name, Resp, notes) struct Resp;
#define VESTRION_RPC_SERVED_METHOD_NOREQ(group, Name, Resp, notes) struct Resp;
#include "pkg/rpc/methods.inc"

}  // namespace vestrion::rpc
