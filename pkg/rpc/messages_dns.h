// Request and response records of the DNS handler group, the agent methods for the authoritative DNS
// server and its zones. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// DNSRecordInfo: one DNS record as the DNS server reports it.
struct DNSRecordInfo {
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string Content;

  friend bool operator==(const DNSRecordInfo&, const DNSRecordInfo&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &DNSRecordInfo::Name), Field("type", &DNSRecordInfo::Type),
                              Field("ttl", &DNSRecordInfo::TTL), Field("content", &DNSRecordInfo::Content));
  }
};

// InstallPowerDNS: installs the authoritative DNS server with its database back end, configures its HTTP API
// and creates the API key when there is none; idempotent.
struct InstallPowerDNSReq {
  friend bool operator==(const InstallPowerDNSReq&, const InstallPowerDNSReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallPowerDNSResp {
  bool AlreadyInstalled = false;
  std::string APIKey;

  friend bool operator==(const InstallPowerDNSResp&, const InstallPowerDNSResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallPowerDNSResp::AlreadyInstalled),
                              Field("api_key", &InstallPowerDNSResp::APIKey, base::json::kOmitEmpty));
  }
};

// CreateDNSZone: creates a native zone with its NS set, an SOA record of the first name server and the admin
// e-mail and, when given, an A and an AAAA record at the apex; when the zone exists already, those record
// sets are replaced in it instead.
struct CreateDNSZoneReq {
  std::string Zone;
  std::vector<std::string> Nameservers;
  std::string AdminEmail;
  std::string InitialA;
  std::string InitialAAAA;

  friend bool operator==(const CreateDNSZoneReq&, const CreateDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &CreateDNSZoneReq::Zone),
                              Field("nameservers", &CreateDNSZoneReq::Nameservers),
                              Field("admin_email", &CreateDNSZoneReq::AdminEmail),
                              Field("initial_a", &CreateDNSZoneReq::InitialA, base::json::kOmitEmpty),
                              Field("initial_aaaa", &CreateDNSZoneReq::InitialAAAA, base::json::kOmitEmpty));
  }
};

struct CreateDNSZoneResp {
  friend bool operator==(const CreateDNSZoneResp&, const CreateDNSZoneResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DeleteDNSZone: deletes a zone; a zone that does not exist is no error.
struct DeleteDNSZoneReq {
  std::string Zone;

  friend bool operator==(const DeleteDNSZoneReq&, const DeleteDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DeleteDNSZoneReq::Zone));
  }
};

struct DeleteDNSZoneResp {
  friend bool operator==(const DeleteDNSZoneResp&, const DeleteDNSZoneResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// GetDNSZone: reads a zone with all its records.
struct GetDNSZoneReq {
  std::string Zone;

  friend bool operator==(const GetDNSZoneReq&, const GetDNSZoneReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &GetDNSZoneReq::Zone));
  }
};

struct GetDNSZoneResp {
  std::string Zone;
  uint32_t Serial = 0;
  std::vector<DNSRecordInfo> Records;

  friend bool operator==(const GetDNSZoneResp&, const GetDNSZoneResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &GetDNSZoneResp::Zone), Field("serial", &GetDNSZoneResp::Serial),
                              Field("records", &GetDNSZoneResp::Records));
  }
};

// SetDNSZoneSOA: makes the zone's SOA name its primary name server and contact address; the serial and the
// timers stay the zone's, and the server counts the serial up for the change.
struct SetDNSZoneSOAReq {
  std::string Zone;
  std::string PrimaryNS;
  std::string AdminEmail;

  friend bool operator==(const SetDNSZoneSOAReq&, const SetDNSZoneSOAReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &SetDNSZoneSOAReq::Zone),
                              Field("primary_ns", &SetDNSZoneSOAReq::PrimaryNS),
                              Field("admin_email", &SetDNSZoneSOAReq::AdminEmail));
  }
};

struct SetDNSZoneSOAResp {
  friend bool operator==(const SetDNSZoneSOAResp&, const SetDNSZoneSOAResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// UpsertDNSRecord: replaces the whole record set of one name and type. Contents is the set's full
// content, so that several MX, TXT or NS records of one name live side by side; a caller that sends
// no Contents gets a set of the single Content.
struct UpsertDNSRecordReq {
  std::string Zone;
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::string Content;
  std::vector<std::string> Contents;

  friend bool operator==(const UpsertDNSRecordReq&, const UpsertDNSRecordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("zone", &UpsertDNSRecordReq::Zone), Field("name", &UpsertDNSRecordReq::Name),
        Field("type", &UpsertDNSRecordReq::Type), Field("ttl", &UpsertDNSRecordReq::TTL),
        Field("content", &UpsertDNSRecordReq::Content),
        Field("contents", &UpsertDNSRecordReq::Contents, base::json::kOmitEmpty));
  }
};

struct UpsertDNSRecordResp {
  friend bool operator==(const UpsertDNSRecordResp&, const UpsertDNSRecordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DeleteDNSRecord: deletes one record of a name and type. Contents is what remains of that set after
// the deletion (with TTL, 0 for the default); when it is empty the whole set goes.
struct DeleteDNSRecordReq {
  std::string Zone;
  std::string Name;
  std::string Type;
  uint32_t TTL = 0;
  std::vector<std::string> Contents;

  friend bool operator==(const DeleteDNSRecordReq&, const DeleteDNSRecordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DeleteDNSRecordReq::Zone),
                              Field("name", &DeleteDNSRecordReq::Name),
                              Field("type", &DeleteDNSRecordReq::Type),
                              Field("ttl", &DeleteDNSRecordReq::TTL, base::json::kOmitEmpty),
                              Field("contents", &DeleteDNSRecordReq::Contents, base::json::kOmitEmpty));
  }
};

struct DeleteDNSRecordResp {
  friend bool operator==(const DeleteDNSRecordResp&, const DeleteDNSRecordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_dns_json.cpp.
#define VESTRION_RPC_DNS_RECORDS(X)     \
  X(vestrion::rpc::DNSRecordInfo)       \
  X(vestrion::rpc::InstallPowerDNSReq)  \
  X(vestrion::rpc::InstallPowerDNSResp) \
  X(vestrion::rpc::CreateDNSZoneReq)    \
  X(vestrion::rpc::CreateDNSZoneResp)   \
  X(vestrion::rpc::DeleteDNSZoneReq)    \
  X(vestrion::rpc::DeleteDNSZoneResp)   \
  X(vestrion::rpc::GetDNSZoneReq)       \
  X(vestrion::rpc::GetDNSZoneResp)      \
  X(vestrion::rpc::SetDNSZoneSOAReq)    \
  X(vestrion::rpc::SetDNSZoneSOAResp)   \
  X(vestrion::rpc::UpsertDNSRecordReq)  \
  X(vestrion::rpc::UpsertDNSRecordResp) \
  X(vestrion::rpc::DeleteDNSRecordReq)  \
  X(vestrion::rpc::DeleteDNSRecordResp)
VESTRION_RPC_DNS_RECORDS(VESTRION_JSON_EXTERN)
