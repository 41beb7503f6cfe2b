#include "panel/internal/agentclient/agentclient.h"

#include <utility>

#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::agentclient {

Client::Client(std::unique_ptr<rpc::Client> rpc) : rpc_(std::move(rpc)) {}

Client::~Client() = default;

#define VESTRION_RPC_METHOD(tag, group, Name, Req, Resp, notes)                         \
  base::Result<rpc::Resp> Client::Name(const base::Context& ctx, const rpc::Req& req) { \
    return rpc_->Name(ctx, req);                                                        \
  }
#define VESTRION_RPC_METHOD_NOREQ(tag, group, Name, Resp, notes)   \
  base::Result<rpc::Resp> Client::Name(const base::Context& ctx) { \
    return rpc_->Name(ctx);                                        \
  }
#define VESTRION_RPC_CLOSE()           \
  base::Result<void> Client::Close() { \
    return rpc_->Close();              \
  }
#include "pkg/rpc/methods.inc"

base::Result<std::unique_ptr<Client>> DialWithCallTimeout(std::string path,
                                                          std::chrono::nanoseconds call_timeout) {
  auto rpc = rpc::Client::Dial(std::move(path), {rpc::WithCallTimeout(call_timeout)});
  if (!rpc) return rpc.error();
  return std::make_unique<Client>(std::move(*rpc));
}

}  // namespace vestrion::agentclient
