// The JSON bodies and answers of the DNS zone, record and settings routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/dns.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::dns {

struct CreateDNSZoneBody {
  int64_t DomainID = 0;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("domain_id", &CreateDNSZoneBody::DomainID));
  }
};

struct CreateDNSZoneResponse {
  store::DNSZone Zone;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &CreateDNSZoneResponse::Zone),
                              Field("job_id", &CreateDNSZoneResponse::JobID));
  }
};

struct DNSZoneDetailResponse {
  store::DNSZone Zone;
  std::vector<store::DNSRecord> Records;  // by name, then type

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DNSZoneDetailResponse::Zone),
                              Field("records", &DNSZoneDetailResponse::Records));
  }
};

struct ResetDNSZoneResponse {
  int64_t ZoneID = 0;
  std::string ZoneName;
  bool Reset = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone_id", &ResetDNSZoneResponse::ZoneID),
                              Field("zone_name", &ResetDNSZoneResponse::ZoneName),
                              Field("reset", &ResetDNSZoneResponse::Reset));
  }
};

// CreateDNSRecordBody: a TTL of 0 (or none) means 3600.
struct CreateDNSRecordBody {
  std::string Name;
  std::string Type;
  std::string Content;
  int64_t TTL = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("name", &CreateDNSRecordBody::Name), Field("type", &CreateDNSRecordBody::Type),
        Field("content", &CreateDNSRecordBody::Content), Field("ttl", &CreateDNSRecordBody::TTL));
  }
};

struct CreateDNSRecordResponse {
  store::DNSRecord Record;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("record", &CreateDNSRecordResponse::Record),
                              Field("job_id", &CreateDNSRecordResponse::JobID));
  }
};

// UpdateDNSRecordBody: an empty content and a TTL of 0 keep the stored ones.
struct UpdateDNSRecordBody {
  std::string Content;
  int64_t TTL = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("content", &UpdateDNSRecordBody::Content),
                              Field("ttl", &UpdateDNSRecordBody::TTL));
  }
};

// DNSJobResponse answers a change that the job worker carries out.
struct DNSJobResponse {
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &DNSJobResponse::JobID));
  }
};

struct InstallPowerDNSResponse {
  bool AlreadyInstalled = false;

  static constexpr auto JsonFields() {
    return base::json::Fields(
        base::json::Field("already_installed", &InstallPowerDNSResponse::AlreadyInstalled));
  }
};

// DNSSettingsBody is read and written by the settings routes; nameservers is null when none
// are stored, and skip_reason is only ever answered.
struct DNSSettingsBody {
  std::string ServerIP;
  std::vector<std::string> Nameservers;
  std::string SOAEmail;
  std::string SkipReason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("server_ip", &DNSSettingsBody::ServerIP),
                              Field("nameservers", &DNSSettingsBody::Nameservers, base::json::kNullWhenEmpty),
                              Field("soa_email", &DNSSettingsBody::SOAEmail, kOmitEmpty),
                              Field("skip_reason", &DNSSettingsBody::SkipReason, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::DNSZone>("DNSZone")
      .Interface<store::DNSRecord>("DNSRecord")
      .Interface<CreateDNSZoneBody>("CreateDNSZoneBody")
      .Interface<CreateDNSZoneResponse>("CreateDNSZoneResponse")
      .Interface<DNSZoneDetailResponse>("DNSZoneDetail")
      .Interface<ResetDNSZoneResponse>("ResetDNSZoneResponse")
      .Interface<CreateDNSRecordBody>("CreateDNSRecordBody")
      .Interface<CreateDNSRecordResponse>("CreateDNSRecordResponse")
      .Interface<UpdateDNSRecordBody>("UpdateDNSRecordBody")
      .Interface<DNSJobResponse>("DNSJobResponse")
      .Interface<InstallPowerDNSResponse>("InstallPowerDNSResponse")
      .Interface<DNSSettingsBody>("DNSSettings");
}

}  // namespace vestrion::api::dns
