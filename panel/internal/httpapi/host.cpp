// Whether /home is ready for per-account disk quotas, as the agent inspects it.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

// A missing agent client is turned into an ordinary error here, so the caller handles it in the
// same branch as a failed call.
base::Result<rpc::HostQuotaInspectResp> Inspect(const HostRoutes& d, const base::Context& ctx) {
  if (d.Agent == nullptr) return base::New("no agent client");
  return d.Agent->HostQuotaInspect(ctx, rpc::HostQuotaInspectReq{});
}

// hostQuotaStatus never answers an error: a failed inspection becomes the hint.
base::Result<handler::Answer> HostQuotaStatus(const HostRoutes& d, httpserver::Request& r) {
  // Without an agent, for example, the answer is a 200 whose Hint reads "could not inspect /home:
  // no agent client", with the other fields left at their defaults. A client must therefore read
  // Hint before trusting the remaining fields.
  auto got = Inspect(d, r.Context());
  if (!got) {
    return handler::JSON(200,
                         HostQuotaStatusResp{.Hint = "could not inspect /home: " + got.error().Message()});
  }
  // The agent's message is copied field by field, so a field added to it reaches clients only once
  // it is named here too.
  return handler::JSON(200, HostQuotaStatusResp{.PQuotaActive = got->PQuotaActive,
                                                .FSType = got->FSType,
                                                .MountSource = got->MountSource,
                                                .IsSeparateMount = got->IsSeparateMount,
                                                .LoopBacked = got->LoopBacked,
                                                .UntaggedUIDs = got->UntaggedUIDs,
                                                .Hint = got->Hint});
}

}  // namespace

// The route is registered even when d.Agent is null, since Inspect copes with that.
void RegisterHostRoutes(httpserver::ServeMux& mux, auth::Service& guards, const HostRoutes& d) {
  mux.Handle("GET /api/host/quota-status", guards.RequireSession(guards.RequireRole(
                                               types::kRoleAdmin, handler::Serve(d, HostQuotaStatus))));
}

}  // namespace vestrion::httpapi
