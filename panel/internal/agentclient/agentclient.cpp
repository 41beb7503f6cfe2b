/*
 * Carries the panel's operations to the agent over RPC. The method list is included twice with
 * different macros: first to check the group interfaces at compile time, then to generate one
 * forwarding method per entry. Each generated method asks For which of the two RPC clients to use.
 * Dial builds those clients with their time limits and hands them to Client, which owns them.
 */
#include "panel/internal/agentclient/agentclient.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::agentclient {

// The group interfaces are written out in their headers; these checks hold them to
// methods.inc. Each seam method is an operation of its group's interface, with its records...
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes)                                                  \
  static_assert(                                                                                            \
      std::is_same_v<decltype(&grp##Interface::Name),                                                       \
                     base::Result<rpc::RespT> (grp##Interface::*)(const base::Context&, const rpc::ReqT&)>, \
      #grp "Interface declares " #Name " as methods.inc gives it: base::Result<rpc::" #RespT "> " #Name     \
           "(const base::Context& ctx, const rpc::" #ReqT "& req)");
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes)                                             \
  static_assert(std::is_same_v<decltype(&grp##Interface::Name),                                        \
                               base::Result<rpc::RespT> (grp##Interface::*)(const base::Context&)>,    \
                #grp "Interface declares " #Name " as methods.inc gives it: base::Result<rpc::" #RespT \
                     "> " #Name "(const base::Context& ctx)");
#include "pkg/rpc/methods.inc"
// ...and each operation of an interface is a seam method of methods.inc, which Client implements.
static_assert(!std::is_abstract_v<Client>,
              "a group interface declares an operation that is no VESTRION_RPC_METHOD of methods.inc");

Client::Client(std::unique_ptr<rpc::Client> rpc, std::unique_ptr<rpc::Client> status)
    : rpc_(std::move(rpc)), status_(std::move(status)) {}

Client::~Client() = default;

// The name serves both as the text that For looks up and as the method to call: CageStatus becomes
// For("CageStatus").CageStatus(ctx, req).
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes)                                \
  base::Result<rpc::RespT> Client::Name(const base::Context& ctx, const rpc::ReqT& req) { \
    return For(#Name).Name(ctx, req);                                                     \
  }
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes)          \
  base::Result<rpc::RespT> Client::Name(const base::Context& ctx) { \
    return For(#Name).Name(ctx);                                    \
  }
#include "pkg/rpc/methods.inc"

// Without a status client every method goes to rpc_, which therefore must not be null.
rpc::Client& Client::For(std::string_view method) {
  if (status_ && std::ranges::find(kStatusReads, method) != kStatusReads.end()) return *status_;
  return *rpc_;
}

base::Result<void> Client::Close() {
  auto closed = rpc_->Close();
  if (status_) {
    auto status_closed = status_->Close();
    // Both clients are closed even if the first one fails. When both fail, the error from rpc_ is
    // the one returned.
    if (closed && !status_closed) return status_closed;
  }
  return closed;
}

base::Result<std::unique_ptr<Client>> Dial(std::string path, const DialOptions& opts) {
  std::vector<rpc::Option> rpc_opts = {rpc::WithCallTimeout(opts.CallTimeout),
                                       rpc::WithConnections(opts.Connections)};
  // A status read never gets more time than an ordinary call: 5 s against a call timeout of 2 s
  // gives 2 s.
  const auto status_timeout = std::min(opts.StatusTimeout, opts.CallTimeout);
  // The main client gets these limits as well, because it serves the status reads when they have
  // no connections of their own.
  for (std::string_view method : kStatusReads) {
    rpc_opts.push_back(rpc::WithMethodTimeout(std::string(method), status_timeout));
  }
  std::unique_ptr<rpc::Client> status;
  if (opts.StatusConnections > 0) {
    // path is copied here because the second Dial below still needs it and moves it away.
    auto dialed = rpc::Client::Dial(
        path, {rpc::WithCallTimeout(status_timeout), rpc::WithConnections(opts.StatusConnections)});
    if (!dialed) return dialed.error();
    status = std::move(*dialed);
  }
  auto rpc = rpc::Client::Dial(std::move(path), rpc_opts);
  if (!rpc) return rpc.error();
  // status is null when StatusConnections is 0, and For relies on that to fall back to the main
  // client.
  return std::make_unique<Client>(std::move(*rpc), std::move(status));
}

base::Result<std::unique_ptr<Client>> DialWithCallTimeout(std::string path,
                                                          std::chrono::nanoseconds call_timeout) {
  // StatusTimeout keeps its default, so status reads share the single connection but are still
  // bounded by the shorter of 5 s and call_timeout.
  return Dial(std::move(path), DialOptions{.CallTimeout = call_timeout, .Connections = 1});
}

}  // namespace vestrion::agentclient
