// The code of a job's failure: what a page puts in words for the person who asked for the
// work, since the failure's own text is written for whoever runs the host. The worker stores
// the code with the job once it has failed for good.
//
//   return jobs::WithFailureCode("acme_unreachable", err);   // in a kind's run or its service
//   jobs::FailureCodeOf(err);                                // "acme_unreachable"
#pragma once

#include <cstdint>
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
// The host agent went away while the job's call was under way, or did not answer in time.
inline constexpr std::string_view kFailureAgentStopped = "agent_stopped";
inline constexpr std::string_view kFailureAgentTimeout = "agent_timeout";

// What a job that the host agent left or kept waiting reads.
inline constexpr std::string_view kAgentStoppedText = "the host agent stopped during the job";
inline constexpr std::string_view kAgentTimeoutText = "the host agent did not answer in time";

// Whether a failed job with attempts left runs again: a failure that would only repeat itself
// (a time limit the same work would pass again) ends the job at once.
enum class Retry : uint8_t { kYes, kNo };

// FailureCode marks an error with the code its job fails with.
class FailureCode final : public base::ErrorDetail {
 public:
  explicit FailureCode(std::string code, Retry retry = Retry::kYes) : Code(std::move(code)), Again(retry) {}
  const std::string Code;
  const Retry Again;
};

// WithFailureCode gives err, text and causes unchanged, marked with code.
base::Error WithFailureCode(std::string code, const base::Error& err, Retry retry = Retry::kYes);

// Retried tells whether a job that failed with err may run again while it has attempts left.
bool Retried(const base::Error& err);

// FailureCodeOf is the code marked on err; else kFailureAgentStopped or kFailureAgentTimeout
// when the agent left the call or kept it waiting; else the code the agent answered with (its
// generic "handler_error" as kFailureAgent); else kFailureOther.
std::string FailureCodeOf(const base::Error& err);

// FailureText is what a failed job reads: the agent's leaving or silence in words, any other
// failure by its own text; after agent_stops runs cut short by the agent, the text says that
// the job ran again and how that ended.
std::string FailureText(const base::Error& err, int64_t agent_stops);

// AgentStopWaitText is what a job reads while it waits to run again after the agent went away
// under it (err the call's failure, kept for whoever runs the host).
std::string AgentStopWaitText(const base::Error& err);

// RerunDoneResult is the answer of a job that ran again after the agent went away under it:
// an answer object gains a "note" that says so; any other answer becomes that note.
std::string RerunDoneResult(std::string_view answer);

// RerunsAfterAgentStop tells whether a job of kind may simply run again after the agent went
// away during its call: its work is the same when done twice (it sets a state, or the agent
// resumes where an earlier run stopped), or the agent knows it by a key and answers the
// earlier run's outcome.
bool RerunsAfterAgentStop(std::string_view kind);

}  // namespace vestrion::jobs
