// The catalogue of agent methods: every method the agent serves, with its handler group and
// who sends it. At compile time each method and group is a tag type, and each record leads
// to its method, so that handlers and seams can be checked against methods.inc; at run time
// kMethods and kGroups list them.
#pragma once

#include <span>
#include <string_view>

#include "pkg/rpc/messages_fwd.h"

namespace vestrion::rpc {

enum MethodNote : unsigned {
  kNoPanelCaller = 1U << 0,  // the panel's seam declares it, but no panel code calls it
  kAlsoTool = 1U << 1,       // the administrator's tool sends it too
};

// Every handler group, in the order of their names' bytes. A group answers its methods in
// the agent and is one interface of the panel's seam.
// clang-format off
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define VESTRION_RPC_GROUPS(X)                                                                       \
  X(Accounts) X(Backups) X(Core) X(Cron) X(CrowdSec) X(DNS) X(Databases) X(Files) X(Mail) X(Malware) \
  X(Metrics) X(OpenDKIM) X(PHPIni) X(Postfwd) X(Roundcube) X(Rspamd) X(SSH) X(WAF) X(Web) X(WordPress)
// clang-format on

// group::G is the tag of handler group G.
namespace group {
#define VESTRION_RPC_GROUP_TAG(G)                 \
  struct G {                                      \
    static constexpr std::string_view kName = #G; \
  };
VESTRION_RPC_GROUPS(VESTRION_RPC_GROUP_TAG)
#undef VESTRION_RPC_GROUP_TAG
}  // namespace group

// method::Name is the tag of method Name: the name sent on the wire, its group and its
// records (Req is void for a method without a request record).
namespace method {
#define VESTRION_RPC_METHOD_TAG(grp, Name, ReqT, RespT) \
  struct Name {                                         \
    static constexpr std::string_view kName = #Name;    \
    using Group = group::grp;                           \
    using Req = ReqT;                                   \
    using Resp = RespT;                                 \
  };
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) VESTRION_RPC_METHOD_TAG(grp, Name, ReqT, RespT)
#define VESTRION_RPC_TOOL_METHOD(grp, Name, ReqT, RespT, notes) \
  VESTRION_RPC_METHOD_TAG(grp, Name, ReqT, RespT)
#define VESTRION_RPC_SERVED_METHOD(grp, Name, ReqT, RespT, notes) \
  VESTRION_RPC_METHOD_TAG(grp, Name, ReqT, RespT)
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) VESTRION_RPC_METHOD_TAG(grp, Name, void, RespT)
#define VESTRION_RPC_SERVED_METHOD_NOREQ(grp, Name, RespT, notes) \
  VESTRION_RPC_METHOD_TAG(grp, Name, void, RespT)
#include "pkg/rpc/methods.inc"
#undef VESTRION_RPC_METHOD_TAG
}  // namespace method

// MethodOf<R>::type is the method whose request or response record R is; kKnown is false
// for every other type.
template <typename R>
struct MethodOf {
  static constexpr bool kKnown = false;
};
#define VESTRION_RPC_RECORD_OF(Name, R)  \
  template <>                            \
  struct MethodOf<R> {                   \
    static constexpr bool kKnown = true; \
    using type = method::Name;           \
  };
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) \
  VESTRION_RPC_RECORD_OF(Name, ReqT) VESTRION_RPC_RECORD_OF(Name, RespT)
#define VESTRION_RPC_TOOL_METHOD(grp, Name, ReqT, RespT, notes) \
  VESTRION_RPC_RECORD_OF(Name, ReqT) VESTRION_RPC_RECORD_OF(Name, RespT)
#define VESTRION_RPC_SERVED_METHOD(grp, Name, ReqT, RespT, notes) \
  VESTRION_RPC_RECORD_OF(Name, ReqT) VESTRION_RPC_RECORD_OF(Name, RespT)
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) VESTRION_RPC_RECORD_OF(Name, RespT)
#define VESTRION_RPC_SERVED_METHOD_NOREQ(grp, Name, RespT, notes) VESTRION_RPC_RECORD_OF(Name, RespT)
#include "pkg/rpc/methods.inc"
#undef VESTRION_RPC_RECORD_OF

struct MethodInfo {
  std::string_view Name;   // as sent in the request's "method"
  std::string_view Group;  // the agent's handler group that answers it
  bool ClientOperation;    // the RPC client has a typed operation for it
  bool InInterface;        // the panel's agent seam has an operation for it
  unsigned Notes;          // MethodNote bits
};

namespace catalogue_detail {
// NOLINTBEGIN(modernize-avoid-c-arrays)
inline constexpr MethodInfo kTable[] = {
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) {#Name, #grp, true, true, notes},
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) {#Name, #grp, true, true, notes},
#define VESTRION_RPC_TOOL_METHOD(grp, Name, ReqT, RespT, notes) {#Name, #grp, true, false, notes},
#define VESTRION_RPC_SERVED_METHOD(grp, Name, ReqT, RespT, notes) {#Name, #grp, false, false, notes},
#define VESTRION_RPC_SERVED_METHOD_NOREQ(grp, Name, RespT, notes) {#Name, #grp, false, false, notes},
#include "pkg/rpc/methods.inc"
};
inline constexpr std::string_view kGroupTable[] = {
#define VESTRION_RPC_GROUP_NAME(G) group::G::kName,
    VESTRION_RPC_GROUPS(VESTRION_RPC_GROUP_NAME)
#undef VESTRION_RPC_GROUP_NAME
};
// NOLINTEND(modernize-avoid-c-arrays)
}  // namespace catalogue_detail

// kMethods lists every agent method, sorted by the bytes of its name.
inline constexpr std::span<const MethodInfo> kMethods(catalogue_detail::kTable);

// kGroups lists every handler group, sorted by the bytes of its name.
inline constexpr std::span<const std::string_view> kGroups(catalogue_detail::kGroupTable);

}  // namespace vestrion::rpc
