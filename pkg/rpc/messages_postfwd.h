// Request and response records of the Postfwd handler group, the agent methods for the postfwd policy
// server. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// The postfwd methods are sent by the administrator's tool only; the panel has no operation for them.

// InstallPostfwd: installs the postfwd policy server with rate rules keyed on the SASL user name and hooks it
// into Postfix as the end-of-data policy service on a unix socket only Postfix may reach.
struct InstallPostfwdReq {
  int64_t MsgsPerHour = 0;
  int64_t MsgsPerDay = 0;
  int64_t RcptsPerHour = 0;

  friend bool operator==(const InstallPostfwdReq&, const InstallPostfwdReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("msgs_per_hour", &InstallPostfwdReq::MsgsPerHour),
                              Field("msgs_per_day", &InstallPostfwdReq::MsgsPerDay),
                              Field("rcpts_per_hour", &InstallPostfwdReq::RcptsPerHour));
  }
};

struct InstallPostfwdResp {
  friend bool operator==(const InstallPostfwdResp&, const InstallPostfwdResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct PostfwdStatusResp {
  bool Installed = false;
  bool Active = false;

  friend bool operator==(const PostfwdStatusResp&, const PostfwdStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &PostfwdStatusResp::Installed),
                              Field("active", &PostfwdStatusResp::Active));
  }
};

// SetPostfwdLimits: rewrites the policy server's rate rules with new limits (the same work as
// InstallPostfwd).
struct SetPostfwdLimitsReq {
  int64_t MsgsPerHour = 0;
  int64_t MsgsPerDay = 0;
  int64_t RcptsPerHour = 0;

  friend bool operator==(const SetPostfwdLimitsReq&, const SetPostfwdLimitsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("msgs_per_hour", &SetPostfwdLimitsReq::MsgsPerHour),
                              Field("msgs_per_day", &SetPostfwdLimitsReq::MsgsPerDay),
                              Field("rcpts_per_hour", &SetPostfwdLimitsReq::RcptsPerHour));
  }
};

struct SetPostfwdLimitsResp {
  friend bool operator==(const SetPostfwdLimitsResp&, const SetPostfwdLimitsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_postfwd_json.cpp.
#define VESTRION_RPC_POSTFWD_RECORDS(X) \
  X(vestrion::rpc::InstallPostfwdReq)   \
  X(vestrion::rpc::InstallPostfwdResp)  \
  X(vestrion::rpc::PostfwdStatusResp)   \
  X(vestrion::rpc::SetPostfwdLimitsReq) \
  X(vestrion::rpc::SetPostfwdLimitsResp)
VESTRION_RPC_POSTFWD_RECORDS(VESTRION_JSON_EXTERN)
