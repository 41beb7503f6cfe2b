// Request and response records of the Core handler group, the agent methods for the agent itself. Each
// method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// Ping: answers the host's time, so that the caller sees the agent alive and its clock.
struct PingResp {
  std::string ServerTime;

  friend bool operator==(const PingResp&, const PingResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("server_time", &PingResp::ServerTime));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_core_json.cpp.
#define VESTRION_RPC_CORE_RECORDS(X) X(vestrion::rpc::PingResp)
VESTRION_RPC_CORE_RECORDS(VESTRION_JSON_EXTERN)
