// Request and response records of the CrowdSec handler group, the agent methods for the CrowdSec
// decisions. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// CrowdSecDecision: one decision of the intrusion-prevention engine.
struct CrowdSecDecision {
  int64_t ID = 0;
  std::string Source;
  std::string Scenario;
  std::string Action;
  std::string Duration;
  std::string Origin;

  friend bool operator==(const CrowdSecDecision&, const CrowdSecDecision&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &CrowdSecDecision::ID), Field("source", &CrowdSecDecision::Source),
        Field("scenario", &CrowdSecDecision::Scenario), Field("action", &CrowdSecDecision::Action),
        Field("duration", &CrowdSecDecision::Duration), Field("origin", &CrowdSecDecision::Origin));
  }
};

// CrowdSecDecisions: lists the active decisions of the intrusion-prevention engine, flattened from all its
// alerts in the order reported, at most limit of them.
struct CrowdSecDecisionsReq {
  int64_t Limit = 0;

  friend bool operator==(const CrowdSecDecisionsReq&, const CrowdSecDecisionsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("limit", &CrowdSecDecisionsReq::Limit, base::json::kOmitEmpty));
  }
};

struct CrowdSecDecisionsResp {
  std::vector<CrowdSecDecision> Decisions;

  friend bool operator==(const CrowdSecDecisionsResp&, const CrowdSecDecisionsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("decisions", &CrowdSecDecisionsResp::Decisions));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_crowdsec_json.cpp.
#define VESTRION_RPC_CROWDSEC_RECORDS(X) \
  X(vestrion::rpc::CrowdSecDecision)     \
  X(vestrion::rpc::CrowdSecDecisionsReq) \
  X(vestrion::rpc::CrowdSecDecisionsResp)
VESTRION_RPC_CROWDSEC_RECORDS(VESTRION_JSON_EXTERN)
