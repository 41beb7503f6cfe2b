// The typed operations of the RPC client, one per method of methods.inc that a client sends.
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::rpc {

#define VESTRION_RPC_METHOD(group, Name, Req, Resp, notes)                    \
  base::Result<Resp> Client::Name(const base::Context& ctx, const Req& req) { \
    return Invoke<Resp>(ctx, #Name, req);                                     \
  }
#define VESTRION_RPC_TOOL_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_METHOD_NOREQ(group, Name, Resp, notes)   \
  base::Result<Resp> Client::Name(const base::Context& ctx) { \
    return Invoke<Resp>(ctx, #Name, nullptr);                 \
  }
#include "pkg/rpc/methods.inc"

}  // namespace vestrion::rpc
