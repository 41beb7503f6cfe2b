// The DNS kinds: zones and record sets on the DNS server. Every job of one zone runs in the
// order it was queued: a record can only be served once its zone is, and a set's later
// content must land last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDNSZoneCreate = "dns.zone_create";
inline constexpr std::string_view kKindDNSZoneDelete = "dns.zone_delete";
inline constexpr std::string_view kKindDNSZoneSOA = "dns.zone_soa";
inline constexpr std::string_view kKindDNSRecordUpsert = "dns.record_upsert";
inline constexpr std::string_view kKindDNSRecordDelete = "dns.record_delete";

// DNSZoneOrderKey is the order key of the jobs of one zone, with or without its final dot.
inline std::string DNSZoneOrderKey(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  return "dns.zone:" + base::AsciiLower(zone);
}

// DNSZoneJob is the payload of a zone kind: the zone's row and the agent request.
template <typename Request>
struct DNSZoneJob {
  using Stored = DNSZoneJob<base::json::RawJson>;

  int64_t ZoneID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone_id", &DNSZoneJob::ZoneID), Field("req", &DNSZoneJob::Req));
  }
};
using DNSZoneJobPayload = DNSZoneJob<base::json::RawJson>;

// DNSRecordJob is the payload of a record kind. IsCreate marks a record row that the enqueuer
// inserted for this job, so that a final failure takes it back out.
template <typename Request>
struct DNSRecordJob {
  using Stored = DNSRecordJob<base::json::RawJson>;

  int64_t ZoneID = 0;
  int64_t RecordID = 0;
  bool IsCreate = false;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("zone_id", &DNSRecordJob::ZoneID), Field("record_id", &DNSRecordJob::RecordID, kOmitEmpty),
        Field("is_create", &DNSRecordJob::IsCreate, kOmitEmpty), Field("req", &DNSRecordJob::Req));
  }
};
using DNSRecordJobPayload = DNSRecordJob<base::json::RawJson>;

// dns.zone_create serves the zone; it becomes "active", or "failed" once no attempt is left.
struct DNSZoneCreate {
  static constexpr std::string_view kName = kKindDNSZoneCreate;
  using Payload = DNSZoneJob<rpc::CreateDNSZoneReq>;
  static std::string OrderKey(std::string_view zone) { return DNSZoneOrderKey(zone); }
};

// dns.zone_delete stops serving it; the zone's row then leaves the store.
struct DNSZoneDelete {
  static constexpr std::string_view kName = kKindDNSZoneDelete;
  using Payload = DNSZoneJob<rpc::DeleteDNSZoneReq>;
  static std::string OrderKey(std::string_view zone) { return DNSZoneOrderKey(zone); }
};

// dns.zone_soa makes the zone's SOA name the DNS settings' primary name server and contact.
struct DNSZoneSOA {
  static constexpr std::string_view kName = kKindDNSZoneSOA;
  using Payload = DNSZoneJob<rpc::SetDNSZoneSOAReq>;
  static std::string OrderKey(std::string_view zone) { return DNSZoneOrderKey(zone); }
};

// dns.record_upsert serves a record set as the store holds it.
struct DNSRecordUpsert {
  static constexpr std::string_view kName = kKindDNSRecordUpsert;
  using Payload = DNSRecordJob<rpc::UpsertDNSRecordReq>;
  static std::string OrderKey(std::string_view zone) { return DNSZoneOrderKey(zone); }
};

// dns.record_delete serves what remains of a set, or removes it.
struct DNSRecordDelete {
  static constexpr std::string_view kName = kKindDNSRecordDelete;
  using Payload = DNSRecordJob<rpc::DeleteDNSRecordReq>;
  static std::string OrderKey(std::string_view zone) { return DNSZoneOrderKey(zone); }
};

std::vector<Kind> DNSKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

#define VESTRION_JOBS_DNS_PAYLOADS(X)                                \
  X(vestrion::jobs::DNSZoneJobPayload)                               \
  X(vestrion::jobs::DNSZoneJob<vestrion::rpc::CreateDNSZoneReq>)     \
  X(vestrion::jobs::DNSZoneJob<vestrion::rpc::DeleteDNSZoneReq>)     \
  X(vestrion::jobs::DNSZoneJob<vestrion::rpc::SetDNSZoneSOAReq>)     \
  X(vestrion::jobs::DNSRecordJobPayload)                             \
  X(vestrion::jobs::DNSRecordJob<vestrion::rpc::UpsertDNSRecordReq>) \
  X(vestrion::jobs::DNSRecordJob<vestrion::rpc::DeleteDNSRecordReq>)
VESTRION_JOBS_DNS_PAYLOADS(VESTRION_JSON_EXTERN)
