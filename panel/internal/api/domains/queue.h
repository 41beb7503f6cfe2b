// Queuing a domain's host job: every job that writes one domain's vhost goes through it, so
// the jobs of one name run in the order they were queued.
#pragma once

#include <cstdint>
#include <string_view>

#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/jobs.h"
#include "pkg/base/json_codec.h"
#include "pkg/types/types.h"

namespace vestrion::api::domains {

// QueueDomainJob stores one job of kind whose payload names the domain and carries req. The
// jobs of one name run in the order they were queued, whichever row they belong to.
template <typename Req>
base::Result<int64_t> QueueDomainJob(const DomainRoutes& d, const base::Context& ctx, std::string_view kind,
                                     const types::Domain& dom, const Req& req) {
  auto req_text = base::json::Marshal(req);
  if (!req_text) return req_text.error();
  auto payload = base::json::Marshal(jobs::DomainJobPayload{.DomainID = dom.ID, .Req = {*req_text}});
  if (!payload) return payload.error();
  return d.Jobs.CreateOrderedJob(ctx, kind, *payload, dom.AccountID, jobs::DomainOrderKey(dom.Name));
}

}  // namespace vestrion::api::domains
