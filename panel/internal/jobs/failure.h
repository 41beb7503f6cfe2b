// The code of a job's failure: what a page puts in words for the person who asked for the
// work, since the failure's own text is written for whoever runs the host. The worker stores
// the code with the job once it has failed for good.
//
//   return jobs::WithFailureCode("acme_unreachable", err);   // in a kind's run or its service
//   jobs::FailureCodeOf(err);                                // "acme_unreachable"
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vestrion::jobs {

// The codes of failures nothing marked: the agent refused without a code of its own, or
// something else failed.
inline constexpr std::string_view kFailureAgent = "agent_failed";
inline constexpr std::string_view kFailureOther = "job_failed";
// The certificate kinds' code when the panel has no issuer (no ACME contact configured).
inline constexpr std::string_view kFailureSSLNotConfigured = "acme_not_configured";

// FailureCode marks an error with the code its job fails with.
class FailureCode final : public base::ErrorDetail {
 public:
  explicit FailureCode(std::string code) : Code(std::move(code)) {}
  const std::string Code;
};

// WithFailureCode gives err, text and causes unchanged, marked with code.
base::Error WithFailureCode(std::string code, const base::Error& err);

// FailureCodeOf is the code marked on err; else the code the agent answered with (its generic
// "handler_error" as kFailureAgent); else kFailureOther.
std::string FailureCodeOf(const base::Error& err);

}  // namespace vestrion::jobs
