/*
 * Answers a request for the host's CrowdSec decisions by running cscli and reshaping its JSON. A
 * request passes from the dispatcher to the handler, which settles the limit, runs the command,
 * and hands its standard output to the parser only if it exited cleanly. The parser drops the
 * grouping by alert and returns one flat list.
 */
#include "agent/groups/crowdsec/crowdsec.h"

#include <vector>

#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::crowdsec {
namespace {

// The members of cscli's listing that are read; every other one is ignored.
struct CscliDecision {
  int64_t ID = 0;
  std::string Value;
  std::string Scenario;
  std::string Type;
  std::string Duration;
  std::string Origin;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &CscliDecision::ID), Field("value", &CscliDecision::Value),
        Field("scenario", &CscliDecision::Scenario), Field("type", &CscliDecision::Type),
        Field("duration", &CscliDecision::Duration), Field("origin", &CscliDecision::Origin));
  }
};

struct CscliAlert {
  std::vector<CscliDecision> Decisions;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("decisions", &CscliAlert::Decisions));
  }
};

}  // namespace

base::Result<std::vector<rpc::CrowdSecDecision>> ParseDecisions(std::string_view json, int64_t limit) {
  // Output that is empty after trimming is a parse error, not an empty listing; cscli has to print
  // null or [] for that.
  auto alerts = base::json::Unmarshal<std::vector<CscliAlert>>(base::Trim(json));
  if (!alerts) return base::Errorf("crowdsec_decisions: parse: %w", alerts.error());
  std::vector<rpc::CrowdSecDecision> out;
  for (const CscliAlert& alert : *alerts) {
    for (const CscliDecision& d : alert.Decisions) {
      // Checked before each push, so a limit of zero or less gives an empty list. With alerts of
      // three and two decisions and a limit of 4, the fifth decision ends both loops.
      if (static_cast<int64_t>(out.size()) >= limit) return out;
      out.push_back({.ID = d.ID,
                     .Source = d.Value,
                     .Scenario = d.Scenario,
                     .Action = d.Type,
                     .Duration = d.Duration,
                     .Origin = d.Origin});
    }
  }
  return out;
}

void Handlers::Register(Dispatcher& d) {
  // The name given here is also what the dispatcher puts before its own errors, as in
  // "crowdsec_decisions: bad params: ".
  d.Register<&Handlers::CrowdSecDecisions>(*this, "crowdsec_decisions");
}

base::Result<rpc::CrowdSecDecisionsResp> Handlers::CrowdSecDecisions(const base::Context& ctx,
                                                                     const rpc::CrowdSecDecisionsReq& req) {
  const int64_t limit = req.Limit > 0 ? req.Limit : kDefaultLimit;
  auto run = runner_.Run(ctx, {.Argv = {"cscli", "decisions", "list", "-o", "json"}});
  // Covers two failures: cscli could not be run, so there is no result and no stderr to quote, or
  // it ran and exited with an error.
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    const std::string_view stderr_text = run ? base::Trim(run->StderrData) : std::string_view();
    return base::Errorf("crowdsec_decisions: cscli: %w (%s)", err, stderr_text);
  }
  auto decisions = ParseDecisions(run->StdoutData, limit);
  if (!decisions) return decisions.error();
  return rpc::CrowdSecDecisionsResp{.Decisions = std::move(*decisions)};
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(deps.Logger, deps.Runner);
}

}  // namespace vestrion::agent::crowdsec
