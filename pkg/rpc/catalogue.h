// The catalogue of agent methods: every method the agent serves, with its handler group
// and who sends it.
#pragma once

#include <span>
#include <string_view>

namespace vestrion::rpc {

enum MethodNote : unsigned {
  kNoPanelCaller = 1U << 0,  // the panel's seam declares it, but no panel code calls it
  kAlsoTool = 1U << 1,       // the administrator's tool sends it too
};

struct MethodInfo {
  std::string_view name;   // as sent in the request's "method"
  std::string_view group;  // the agent's handler group that answers it
  bool client_operation;   // the RPC client has a typed operation for it
  bool in_interface;       // the panel's agent seam has an operation for it
  unsigned notes;          // MethodNote bits
};

namespace catalogue_detail {
// NOLINTBEGIN(modernize-avoid-c-arrays)
inline constexpr MethodInfo kTable[] = {
#define VESTRION_RPC_METHOD(tag, group, Name, Req, Resp, notes) {#Name, group, true, true, notes},
#define VESTRION_RPC_METHOD_NOREQ(tag, group, Name, Resp, notes) {#Name, group, true, true, notes},
#define VESTRION_RPC_TOOL_METHOD(tag, group, Name, Req, Resp, notes) {#Name, group, true, false, notes},
#define VESTRION_RPC_SERVED_METHOD(tag, group, Name, Req, Resp, notes) {#Name, group, false, false, notes},
#define VESTRION_RPC_SERVED_METHOD_NOREQ(tag, group, Name, Resp, notes) {#Name, group, false, false, notes},
#include "pkg/rpc/methods.inc"
};
// NOLINTEND(modernize-avoid-c-arrays)
}  // namespace catalogue_detail

// kMethods lists every agent method, sorted by the bytes of its name.
inline constexpr std::span<const MethodInfo> kMethods(catalogue_detail::kTable);

}  // namespace vestrion::rpc
