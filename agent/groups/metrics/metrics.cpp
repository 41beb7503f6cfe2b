#include "agent/groups/metrics/metrics.h"

#include "pkg/base/runner.h"

namespace vestrion::agent::metrics {

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::GetResourceMetrics>(*this, "get_resource_metrics");
}

base::Result<rpc::GetResourceMetricsResp> Handlers::GetResourceMetrics(
    const base::Context& ctx, const rpc::GetResourceMetricsReq& req) {
  rpc::GetResourceMetricsResp resp;
  if (req.UIDs.empty()) return resp;
  resp.Samples.reserve(req.UIDs.size());
  // One pass over /proc, one quota report and one counter read serve every uid: the figures
  // are those of a probe per uid, without a program run per uid.
  const Round round = sampler_.ReadRound(ctx);
  for (const uint32_t uid : req.UIDs) {
    auto sample = sampler_.Sample(uid, round);
    if (!sample) {
      logger_.Warn("metrics: per-uid sample failed", {{"uid", uid}, {"err", sample.error()}});
      // Its zeros measure nothing: the panel must not draw them as the account's use.
      resp.Samples.push_back(
          rpc::ResourceSample{.UID = uid,
                              .Unmeasured = {std::string(rpc::kFigureCPU), std::string(rpc::kFigureMemory),
                                             std::string(rpc::kFigureIO), std::string(rpc::kFigureDisk),
                                             std::string(rpc::kFigureTraffic)}});
      continue;
    }
    resp.Samples.push_back(*sample);
  }
  return resp;
}

HostGroup::HostGroup(const NodeDeps& deps)
    : quota_(deps.Runner),
      nft_(deps.PlainRunner),
      sampler_(SamplerConfig{.Quota = &quota_, .Nft = &nft_, .Logger = deps.Logger}),
      handlers_(deps.Logger, sampler_) {}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<HostGroup>(deps);
}

}  // namespace vestrion::agent::metrics
