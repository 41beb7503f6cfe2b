// Request and response records of the WAF handler group, the agent methods for the web application
// firewall. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// WAFSetMode: sets the engine mode of the web application firewall for the whole host; the nginx
// configuration is tested and reloaded when the mode changed, and restored when the test fails.
struct WAFSetModeReq {
  std::string Mode;

  friend bool operator==(const WAFSetModeReq&, const WAFSetModeReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &WAFSetModeReq::Mode));
  }
};

struct WAFSetModeResp {
  friend bool operator==(const WAFSetModeResp&, const WAFSetModeResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_waf_json.cpp.
#define VESTRION_RPC_WAF_RECORDS(X) \
  X(vestrion::rpc::WAFSetModeReq)   \
  X(vestrion::rpc::WAFSetModeResp)
VESTRION_RPC_WAF_RECORDS(VESTRION_JSON_EXTERN)
