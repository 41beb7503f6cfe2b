// Request and response records of the OpenDKIM handler group, the agent methods for the OpenDKIM signer.
// Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// InstallOpenDKIM: installs OpenDKIM and hooks it into Postfix as a mail filter; idempotent.
struct InstallOpenDKIMReq {
  friend bool operator==(const InstallOpenDKIMReq&, const InstallOpenDKIMReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallOpenDKIMResp {
  friend bool operator==(const InstallOpenDKIMResp&, const InstallOpenDKIMResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_opendkim_json.cpp.
#define VESTRION_RPC_OPENDKIM_RECORDS(X) \
  X(vestrion::rpc::InstallOpenDKIMReq)   \
  X(vestrion::rpc::InstallOpenDKIMResp)
VESTRION_RPC_OPENDKIM_RECORDS(VESTRION_JSON_EXTERN)
