// The Metrics handler group: GetResourceMetrics answers one sample per requested account, in
// the order asked; an account whose sources cannot be read answers zeros, with a warning here.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/metrics/sampler.h"
#include "agent/host/nftacct/nftacct.h"
#include "agent/host/quota/quota.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_metrics.h"

namespace vestrion::agent::metrics {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Metrics;

  Handlers(base::Logger logger, const Sampler& sampler) : logger_(std::move(logger)), sampler_(sampler) {}

  void Register(Dispatcher& d) override;

  // GetResourceMetrics reads /proc, the quota report and the traffic counters once for the
  // whole request, then each uid's cgroup files.
  base::Result<rpc::GetResourceMetricsResp> GetResourceMetrics(const base::Context& ctx,
                                                               const rpc::GetResourceMetricsReq& req);

 private:
  base::Logger logger_;
  const Sampler& sampler_;
};

// HostGroup is the handlers with the sampler and the read-only quota and nft managers of their
// own, on the host's paths.
class HostGroup final : public HandlerGroup {
 public:
  explicit HostGroup(const NodeDeps& deps);
  void Register(Dispatcher& d) override { handlers_.Register(d); }

 private:
  quota::Manager quota_;
  nftacct::Manager nft_;
  Sampler sampler_;
  Handlers handlers_;
};

// NewGroup builds the group for the main routine's list.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::metrics
