// The panel's seam to the agent: one operation per agent method the panel may call, plus
// Close. Everything in the panel that acts on the host holds an Interface; Client is the
// implementation over the agent's RPC socket.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/catalogue.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::rpc {
class Client;
}

namespace vestrion::agentclient {

// Operations stand in the order of their names' bytes, Close among them.
class Interface {
 public:
  virtual ~Interface() = default;

#define VESTRION_RPC_METHOD(tag, group, Name, Req, Resp, notes) \
  virtual base::Result<rpc::Resp> Name(const base::Context& ctx, const rpc::Req& req) = 0;
#define VESTRION_RPC_METHOD_NOREQ(tag, group, Name, Resp, notes) \
  virtual base::Result<rpc::Resp> Name(const base::Context& ctx) = 0;
#define VESTRION_RPC_CLOSE() virtual base::Result<void> Close() = 0;
#include "pkg/rpc/methods.inc"
};

// Client hands every operation unchanged to the RPC client's operation of the same name.
class Client final : public Interface {
 public:
  explicit Client(std::unique_ptr<rpc::Client> rpc);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

#define VESTRION_RPC_METHOD(tag, group, Name, Req, Resp, notes) \
  base::Result<rpc::Resp> Name(const base::Context& ctx, const rpc::Req& req) override;
#define VESTRION_RPC_METHOD_NOREQ(tag, group, Name, Resp, notes) \
  base::Result<rpc::Resp> Name(const base::Context& ctx) override;
#define VESTRION_RPC_CLOSE() base::Result<void> Close() override;
#include "pkg/rpc/methods.inc"

 private:
  std::unique_ptr<rpc::Client> rpc_;
};

// DialWithCallTimeout makes a client for the agent socket at path whose calls are each
// bounded by call_timeout. It does not connect; it fails only for an empty path.
base::Result<std::unique_ptr<Client>> DialWithCallTimeout(std::string path,
                                                          std::chrono::nanoseconds call_timeout);

// kMethods is the catalogue of every method the agent serves.
inline constexpr std::span<const rpc::MethodInfo> kMethods = rpc::kMethods;

}  // namespace vestrion::agentclient
