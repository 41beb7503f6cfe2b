// The DNS kinds' declarations.
#include "panel/internal/jobs/kinds_dns.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/store/dns.h"
#include "pkg/rpc/messages_web.h"

// Pairs each DNS job kind with the agent request it sends and the store change its outcome calls
// for. Run passes the request on; the hooks then work on the connection they are handed and find
// their row by the ids in the payload. Zone creation settles a state either way, while the other
// kinds touch the store on one outcome or on none.
VESTRION_JOBS_DNS_PAYLOADS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::jobs {

std::vector<Kind> DNSKinds(const KindDeps& deps) {
  using agentclient::DNSInterface;
  using store::sqlite::Conn;
  DNSInterface& dns = deps.Agent;
  std::vector<Kind> kinds;
  kinds.push_back(Declare(KindDecl<DNSZoneCreate>{
      .Run = SendReq<&DNSInterface::CreateDNSZone, DNSZoneCreate>(dns),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DNSZoneJobPayload& p) {
            return OnID(p.ZoneID, [&](int64_t id) { return store::SetDNSZoneState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const store::Job& /*job*/, const DNSZoneJobPayload& p,
             std::string_view /*error_text*/) {
            return OnID(p.ZoneID, [&](int64_t id) { return store::SetDNSZoneState(tx, id, kStateFailed); });
          },
  }));
  // With no OnFailure hook, a delete that fails leaves the zone's row in the store; the row goes
  // once the agent has succeeded.
  kinds.push_back(Declare(KindDecl<DNSZoneDelete>{
      .Run = SendReq<&DNSInterface::DeleteDNSZone, DNSZoneDelete>(dns),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DNSZoneJobPayload& p) {
            return OnID(p.ZoneID, [&](int64_t id) { return RemovedAlready(store::DeleteDNSZone(tx, id)); });
          },
  }));
  kinds.push_back(Declare(KindDecl<DNSZoneSOA>{
      .Run = SendReq<&DNSInterface::SetDNSZoneSOA, DNSZoneSOA>(dns),
  }));
  kinds.push_back(Declare(KindDecl<DNSRecordUpsert>{
      .Run = SendReq<&DNSInterface::UpsertDNSRecord, DNSRecordUpsert>(dns),
      .OnFailure = [log = deps.Log](Conn& tx, const store::Job& /*job*/, const DNSRecordJobPayload& p,
                                    std::string_view /*error_text*/) -> base::Result<void> {
        // The enqueuer inserted the row for this job; the server never got the record.
        if (!p.IsCreate || p.RecordID <= 0) return {};
        // A changed record keeps its row: IsCreate and RecordID read false and 0 when the payload
        // leaves them out, and the hook has then returned already. An error here is passed on
        // before the rollback is logged.
        if (auto gone = store::DeleteDNSRecord(tx, p.RecordID); !gone) return gone;
        log.Info("rolled back failed dns record create", {{"record_id", p.RecordID}, {"zone_id", p.ZoneID}});
        return {};
      },
  }));
  kinds.push_back(Declare(KindDecl<DNSRecordDelete>{
      .Run = SendReq<&DNSInterface::DeleteDNSRecord, DNSRecordDelete>(dns),
  }));
  return kinds;
}

}  // namespace vestrion::jobs
