// Whether /home is ready for per-account disk quotas, and which kernel settings leave accounts
// unguarded, as the agent inspects the host.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/host/records.h"
#include "panel/internal/api/host/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::host {
namespace {

struct HostRoutes {
  agentclient::Interface* Agent = nullptr;  // empty: the answer says it could not inspect
};

base::Result<rpc::HostQuotaInspectResp> Inspect(const HostRoutes& d, const base::Context& ctx) {
  if (d.Agent == nullptr) return base::New("no agent client");
  return d.Agent->HostQuotaInspect(ctx, rpc::HostQuotaInspectReq{});
}

// HostQuotaStatus never answers an error: a failed inspection becomes the hint.
base::Result<handler::Answer> HostQuotaStatus(const HostRoutes& d, httpserver::Request& r) {
  auto got = Inspect(d, r.Context());
  if (!got) {
    return handler::JSON(200,
                         HostQuotaStatusResp{.Hint = "could not inspect /home: " + got.error().Message()});
  }
  return handler::JSON(200, HostQuotaStatusResp{.PQuotaActive = got->PQuotaActive,
                                                .FSType = got->FSType,
                                                .MountSource = got->MountSource,
                                                .IsSeparateMount = got->IsSeparateMount,
                                                .LoopBacked = got->LoopBacked,
                                                .UntaggedUIDs = got->UntaggedUIDs,
                                                .Hint = got->Hint,
                                                .UnsafeSettings = got->UnsafeSettings});
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const HostRoutes d{.Agent = deps.Agent};
  mux.Handle("GET /api/host/quota-status", guards.RequireSession(guards.RequireRole(
                                               types::kRoleAdmin, handler::Serve(d, HostQuotaStatus))));
}

}  // namespace vestrion::api::host
