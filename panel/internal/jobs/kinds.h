// The names of the job kinds and the payload records their enqueuers write (kind.h has the
// declarations the worker runs them by).
//
// Most payloads carry the agent request unchanged in "req"; the four account kinds carry
// the agent request itself:
//
//   jobs::domainJobPayload p{.DomainID = id, .Req = {base::json::Marshal(req).value()}};
//   store.CreateJob(ctx, jobs::kKindDomainCreate, base::json::Marshal(p).value(), account_id);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace vestrion::jobs {

// Kinds are matched as whole texts, byte for byte.
inline constexpr std::string_view kKindAccountCreate = "account.create";
inline constexpr std::string_view kKindAccountDelete = "account.delete";
inline constexpr std::string_view kKindAccountSetLimits = "account.set_limits";
inline constexpr std::string_view kKindAccountFPMRetune = "account.fpm_retune";
inline constexpr std::string_view kKindDomainCreate = "domain.create";
inline constexpr std::string_view kKindDomainDelete = "domain.delete";
inline constexpr std::string_view kKindDomainPHPVersion = "domain.php_version";
inline constexpr std::string_view kKindDNSZoneCreate = "dns.zone_create";
inline constexpr std::string_view kKindDNSZoneDelete = "dns.zone_delete";
inline constexpr std::string_view kKindDNSRecordUpsert = "dns.record_upsert";
inline constexpr std::string_view kKindDNSRecordDelete = "dns.record_delete";
inline constexpr std::string_view kKindDBCreate = "db.create";
inline constexpr std::string_view kKindDBDelete = "db.delete";
inline constexpr std::string_view kKindDBUserCreate = "db.user_create";
inline constexpr std::string_view kKindMongoDBCreate = "mongo.db_create";
inline constexpr std::string_view kKindMongoDBDelete = "mongo.db_delete";
inline constexpr std::string_view kKindWPInstall = "installer.wp_install";
inline constexpr std::string_view kKindWPStage = "installer.wp_stage";
inline constexpr std::string_view kKindWPPromote = "installer.wp_promote";
inline constexpr std::string_view kKindSSLIssue = "ssl.issue";
inline constexpr std::string_view kKindSSLRenew = "ssl.renew";
inline constexpr std::string_view kKindResticBackup = "restic.backup";
inline constexpr std::string_view kKindResticForget = "restic.forget";
inline constexpr std::string_view kKindResticRestore = "restic.restore";
inline constexpr std::string_view kKindArchiveBuild = "archive.build";
inline constexpr std::string_view kKindArchiveRestore = "archive.restore";
inline constexpr std::string_view kKindMalwareScan = "malware.scan";
inline constexpr std::string_view kKindDRRestoreAccount = "dr.restore_account";
inline constexpr std::string_view kKindDAMigrateAccount = "da.migrate_account";
inline constexpr std::string_view kKindWHMMigrateAccount = "whm.migrate_account";

// --- Order keys ------------------------------------------------------------------------

// The order keys (store::JobRepo::CreateOrderedJob) of the jobs whose order matters: every
// job of one DNS zone, since a record can only be served once its zone is, and a set's
// later content must land last; and every job of one domain name's vhost, since a name
// deleted and added again must lose its old vhost before it gets the new one.
inline std::string DNSZoneOrderKey(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  return "dns.zone:" + base::AsciiLower(zone);
}
inline std::string DomainOrderKey(std::string_view name) {
  return "domain:" + base::AsciiLower(name);
}

// --- Payload records ------------------------------------------------------------------

struct DomainJobPayload {
  int64_t DomainID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &DomainJobPayload::DomainID),
                              Field("req", &DomainJobPayload::Req));
  }
};

struct DNSZoneJobPayload {
  int64_t ZoneID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone_id", &DNSZoneJobPayload::ZoneID),
                              Field("req", &DNSZoneJobPayload::Req));
  }
};

// dnsRecordJobPayload: IsCreate marks a record row that the enqueuer inserted for this
// job, so that a final failure takes it back out.
struct DNSRecordJobPayload {
  int64_t ZoneID = 0;
  int64_t RecordID = 0;
  bool IsCreate = false;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("zone_id", &DNSRecordJobPayload::ZoneID),
                              Field("record_id", &DNSRecordJobPayload::RecordID, kOmitEmpty),
                              Field("is_create", &DNSRecordJobPayload::IsCreate, kOmitEmpty),
                              Field("req", &DNSRecordJobPayload::Req));
  }
};

struct DBJobPayload {
  int64_t DatabaseID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("database_id", &DBJobPayload::DatabaseID),
                              Field("req", &DBJobPayload::Req));
  }
};

struct DBUserJobPayload {
  int64_t MariaDBUserID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mariadb_user_id", &DBUserJobPayload::MariaDBUserID),
                              Field("req", &DBUserJobPayload::Req));
  }
};

struct MongoJobPayload {
  int64_t MongoDBID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mongodb_id", &MongoJobPayload::MongoDBID),
                              Field("req", &MongoJobPayload::Req));
  }
};

struct InstallerJobPayload {
  int64_t InstallID = 0;
  base::json::RawJson Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("install_id", &InstallerJobPayload::InstallID),
                              Field("req", &InstallerJobPayload::Req));
  }
};

struct SSLJobPayload {
  int64_t DomainID = 0;
  std::string DomainName;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &SSLJobPayload::DomainID),
                              Field("domain_name", &SSLJobPayload::DomainName));
  }
};

struct MalwareScanPayload {
  int64_t ScanID = 0;
  int64_t AccountID = 0;
  uint32_t UID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("scan_id", &MalwareScanPayload::ScanID),
                              Field("account_id", &MalwareScanPayload::AccountID),
                              Field("uid", &MalwareScanPayload::UID));
  }
};

struct DRRestorePayload {
  int64_t DRRunID = 0;
  int64_t AccountID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("dr_run_id", &DRRestorePayload::DRRunID),
                              Field("account_id", &DRRestorePayload::AccountID));
  }
};

struct DAMigratePayload {
  int64_t ItemID = 0;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("item_id", &DAMigratePayload::ItemID));
  }
};

struct WHMMigratePayload {
  int64_t ItemID = 0;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("item_id", &WHMMigratePayload::ItemID));
  }
};

}  // namespace vestrion::jobs
