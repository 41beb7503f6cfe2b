// The domain kinds' declarations.
#include "panel/internal/jobs/kinds_domains.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/store/domains.h"
#include "pkg/rpc/messages_web.h"

VESTRION_JOBS_DOMAIN_PAYLOADS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::jobs {

std::vector<Kind> DomainKinds(const KindDeps& deps) {
  using agentclient::WebInterface;
  using store::sqlite::Conn;
  WebInterface& web = deps.Agent;
  std::vector<Kind> kinds;
  kinds.push_back(Declare(KindDecl<DomainCreate>{
      .Run = SendReq<&WebInterface::CreateDomainConfig, DomainCreate>(web),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DomainJobPayload& p) {
            return OnID(p.DomainID,
                        [&](int64_t id) { return store::SetDomainState(tx, id, types::kDomainStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const store::Job& /*job*/, const DomainJobPayload& p,
             std::string_view /*error_text*/) {
            return OnID(p.DomainID,
                        [&](int64_t id) { return store::SetDomainState(tx, id, types::kDomainStateFailed); });
          },
  }));
  kinds.push_back(Declare(KindDecl<DomainDelete>{
      .Run = SendReq<&WebInterface::RemoveDomainConfig, DomainDelete>(web),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DomainJobPayload& p) {
            return OnID(p.DomainID, [&](int64_t id) { return RemovedAlready(store::DeleteDomain(tx, id)); });
          },
  }));
  kinds.push_back(Declare(KindDecl<DomainPHPVersion>{
      .Run = SendReq<&WebInterface::SetPHPVersion, DomainPHPVersion>(web),
      .OnFailure = [](Conn& tx, const store::Job& /*job*/, const DomainJobPayload& p,
                      std::string_view /*error_text*/) -> base::Result<void> {
        // The route stored the new version as the job was queued; the site still runs the
        // old one, and the store says so again, so that later changes build on what runs.
        auto req = base::json::Unmarshal<rpc::SetPHPVersionReq>(p.Req.Text);
        if (!req || req->OldVersion.empty() || req->OldVersion == req->NewVersion) return {};
        return OnID(p.DomainID, [&](int64_t id) {
          return store::RestoreDomainPHPVersion(tx, id, req->NewVersion, req->OldVersion);
        });
      },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
