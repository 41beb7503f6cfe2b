// DNS zones, records and the panel-wide DNS settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- DNS zones, records and settings ----------------------------------------------

struct DNSZone {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string ZoneName;
  std::string State;  // "pending", "active", "failed" or "deleting"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const DNSZone&, const DNSZone&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &DNSZone::ID), Field("domain_id", &DNSZone::DomainID),
                              Field("zone_name", &DNSZone::ZoneName), Field("state", &DNSZone::State),
                              Field("created_at", &DNSZone::CreatedAt),
                              Field("updated_at", &DNSZone::UpdatedAt));
  }
};

struct DNSRecord {
  int64_t ID = 0;
  int64_t ZoneID = 0;
  std::string Name;
  std::string Type;
  std::string Content;  // an MX record holds its preference, a blank and the host
  int64_t TTL = 0;
  bool Managed = false;  // made by the panel itself rather than by a user or an import
  base::Time CreatedAt;
  base::Time UpdatedAt;
  int64_t ServedTTL = 0;  // what the DNS server holds for the record's set; 0: not known (not stored)

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &DNSRecord::ID), Field("zone_id", &DNSRecord::ZoneID), Field("name", &DNSRecord::Name),
        Field("type", &DNSRecord::Type), Field("content", &DNSRecord::Content), Field("ttl", &DNSRecord::TTL),
        Field("managed", &DNSRecord::Managed), Field("created_at", &DNSRecord::CreatedAt),
        Field("updated_at", &DNSRecord::UpdatedAt),
        Field("served_ttl", &DNSRecord::ServedTTL, base::json::kOmitEmpty));
  }
};

// NewDNSRecord is the input of CreateDNSRecord.
struct NewDNSRecord {
  int64_t ZoneID = 0;
  std::string Name;
  std::string Type;
  std::string Content;
  int64_t TTL = 0;  // 0 stores kDefaultDNSTTL
  bool Managed = false;
};

inline constexpr int64_t kDefaultDNSTTL = 3600;

// DNSSettings are the panel-wide values new zones are built from.
struct DNSSettings {
  std::string ServerIP;
  std::vector<std::string> Nameservers;
  std::string SOAEmail;

  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

// The system_settings keys of the DNS settings; a missing key and the empty text both mean unset.
inline constexpr std::string_view kDNSServerIPKey = "dns.server_ip";
inline constexpr std::string_view kDNSNameserversKey = "dns.nameservers";  // joined with ","
inline constexpr std::string_view kDNSSOAEmailKey = "dns.soa_email";
inline constexpr std::string_view kDNSSkipReasonKey = "dns.last_skip_reason";

// The zone and record operations of DNSRepo on a held connection, for the writes that commit
// with the caller's other rows (InTx, tx.h) and the reads they depend on.
base::Result<int64_t> InsertDNSZone(sqlite::Conn& conn, int64_t domain_id, std::string_view zone_name);
base::Result<DNSZone> GetDNSZoneByDomain(sqlite::Conn& conn, int64_t domain_id);
base::Result<void> SetDNSZoneState(sqlite::Conn& conn, int64_t id, std::string_view state);
// SetDNSSettings of DNSRepo on a held connection: the three keys change together with what
// the unit of work queues for them.
base::Result<void> SetDNSSettings(sqlite::Conn& conn, const DNSSettings& settings);
base::Result<int64_t> InsertDNSRecord(sqlite::Conn& conn, const NewDNSRecord& record);
base::Result<DNSRecord> GetDNSRecord(sqlite::Conn& conn, int64_t id);
base::Result<void> UpdateDNSRecord(sqlite::Conn& conn, int64_t id, std::string_view content, int64_t ttl);
base::Result<std::vector<DNSRecord>> ListDNSRecords(sqlite::Conn& conn, int64_t zone_id);
base::Result<void> DeleteDNSZone(sqlite::Conn& conn, int64_t id);
base::Result<void> DeleteDNSRecord(sqlite::Conn& conn, int64_t id);

class DNSRepo {
 public:
  explicit DNSRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<std::vector<DNSZone>> ListDNSZones(const base::Context& ctx);
  // CreateDNSZone refuses a zone name at, below or above a domain of another account than the
  // domain's with ErrDomainTaken (domains.h), checked in the insert's transaction.
  base::Result<int64_t> CreateDNSZone(const base::Context& ctx, int64_t domain_id,
                                      std::string_view zone_name);
  base::Result<DNSZone> GetDNSZone(const base::Context& ctx, int64_t id);
  base::Result<DNSZone> GetDNSZoneByDomain(const base::Context& ctx, int64_t domain_id);
  base::Result<void> SetDNSZoneState(const base::Context& ctx, int64_t id, std::string_view state);
  base::Result<void> DeleteDNSZone(const base::Context& ctx, int64_t id);
  // CreateDNSRecord stores a TTL of 0 as kDefaultDNSTTL. A duplicate's error text holds "UNIQUE".
  // A name at or below a domain of another account than the zone's is ErrDomainTaken
  // (domains.h); for an NS record, which delegates what lies below it, also a name above one.
  base::Result<int64_t> CreateDNSRecord(const base::Context& ctx, const NewDNSRecord& record);
  // ListDNSRecords orders by name, then type.
  base::Result<std::vector<DNSRecord>> ListDNSRecords(const base::Context& ctx, int64_t zone_id);
  base::Result<DNSRecord> GetDNSRecord(const base::Context& ctx, int64_t id);
  // UpdateDNSRecord stores the TTL as given, 0 included.
  base::Result<void> UpdateDNSRecord(const base::Context& ctx, int64_t id, std::string_view content,
                                     int64_t ttl);
  base::Result<void> DeleteDNSRecord(const base::Context& ctx, int64_t id);
  base::Result<DNSSettings> GetDNSSettings(const base::Context& ctx);
  // SetDNSSettings writes the three keys one after the other, without a transaction.
  base::Result<void> SetDNSSettings(const base::Context& ctx, const DNSSettings& settings);
  base::Result<std::string> GetDNSSkipReason(const base::Context& ctx);
  base::Result<void> SetDNSSkipReason(const base::Context& ctx, std::string_view reason);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
