// records.h: the JSON bodies and answers of the archive routes, and the lines of the import
// progress stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/backups.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::archives {

// RestoreBody asks for a restore from a finished build; both members may be left out.
struct RestoreBody {
  std::string Mode;
  rpc::BuildComponents Components;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &RestoreBody::Mode),
                              Field("components", &RestoreBody::Components));
  }
};

// Queued is the answer of a restore handed to the job worker.
struct Queued {
  std::string Status = "queued";
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &Queued::Status), Field("job_id", &Queued::JobID));
  }
};

// ImportQueued is the answer of an upload into an account: its restore job and the staged file.
struct ImportQueued {
  std::string Status = "queued";
  int64_t JobID = 0;
  std::string StagePath;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &ImportQueued::Status), Field("job_id", &ImportQueued::JobID),
                              Field("stage_path", &ImportQueued::StagePath),
                              Field("size", &ImportQueued::Size));
  }
};

struct SummaryAccount {
  std::string Username;
  uint32_t UID = 0;
  std::string Role;
  std::string HomeDir;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &SummaryAccount::Username),
                              Field("uid", &SummaryAccount::UID), Field("role", &SummaryAccount::Role),
                              Field("home_dir", &SummaryAccount::HomeDir));
  }
};

struct SummarySource {
  std::string Hostname;
  std::string Fingerprint;
  std::string Version;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("hostname", &SummarySource::Hostname),
                              Field("fingerprint", &SummarySource::Fingerprint, kOmitEmpty),
                              Field("version", &SummarySource::Version, kOmitEmpty));
  }
};

// InvalidCron is a cron line of a foreign backup that could not be carried over.
struct InvalidCron {
  std::string Raw;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("Raw", &InvalidCron::Raw), Field("Reason", &InvalidCron::Reason));
  }
};

// CPanelNotes is what a converted cPanel backup leaves for the operator to look at.
struct CPanelNotes {
  bool IsCPanel = true;
  std::string MainDomain;
  std::vector<std::string> NeedsReset;
  std::vector<InvalidCron> InvalidCrons;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("is_cpanel", &CPanelNotes::IsCPanel), Field("main_domain", &CPanelNotes::MainDomain),
        Field("needs_reset", &CPanelNotes::NeedsReset), Field("invalid_crons", &CPanelNotes::InvalidCrons));
  }
};

// CPanelInspectNotes is CPanelNotes with the counts an inspection of an upload adds.
struct CPanelInspectNotes {
  bool IsCPanel = true;
  std::string MainDomain;
  std::vector<std::string> NeedsReset;
  std::vector<InvalidCron> InvalidCrons;
  int64_t BytesCopied = 0;
  int64_t ExpiredSSL = 0;
  std::vector<std::string> DroppedDNSRecords;
  std::vector<std::string> DroppedAliases;
  int64_t MultiUserGrants = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using C = CPanelInspectNotes;
    return base::json::Fields(Field("is_cpanel", &C::IsCPanel), Field("main_domain", &C::MainDomain),
                              Field("needs_reset", &C::NeedsReset), Field("invalid_crons", &C::InvalidCrons),
                              Field("bytes_copied", &C::BytesCopied), Field("expired_ssl", &C::ExpiredSSL),
                              Field("dropped_dns_records", &C::DroppedDNSRecords),
                              Field("dropped_aliases", &C::DroppedAliases),
                              Field("multi_user_grants", &C::MultiUserGrants));
  }
};

// InspectSummary is what an uploaded archive holds, read from its manifest.
struct InspectSummary {
  SummaryAccount Account;
  base::Time CreatedAt;
  std::vector<std::string> ComponentsIncluded;
  std::vector<std::string> Databases;
  std::vector<std::string> Mailboxes;
  SummarySource SourceServer;
  int64_t CronCount = 0;
  std::map<std::string, int64_t> DomainCounts;
  int64_t DNSZoneCount = 0;
  int64_t DNSRecordCount = 0;
  int64_t SSLCertCount = 0;
  int64_t MailAliasCount = 0;
  int64_t DBUserCount = 0;
  int64_t MultiUserDBCount = 0;
  std::optional<CPanelInspectNotes> CPanel;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using S = InspectSummary;
    return base::json::Fields(
        Field("account", &S::Account), Field("created_at", &S::CreatedAt),
        Field("components_included", &S::ComponentsIncluded, base::json::kNullWhenEmpty),
        Field("databases", &S::Databases), Field("mailboxes", &S::Mailboxes),
        Field("source_server", &S::SourceServer), Field("cron_count", &S::CronCount),
        Field("domain_counts", &S::DomainCounts), Field("dns_zone_count", &S::DNSZoneCount),
        Field("dns_record_count", &S::DNSRecordCount), Field("ssl_cert_count", &S::SSLCertCount),
        Field("mail_alias_count", &S::MailAliasCount), Field("db_user_count", &S::DBUserCount),
        Field("multi_user_db_count", &S::MultiUserDBCount),
        Field("cpanel", &S::CPanel, base::json::kOmitEmpty));
  }
};

// URLInspectSummary is the summary of a fetched archive, with the bytes fetched.
struct URLInspectSummary {
  SummaryAccount Account;
  base::Time CreatedAt;
  std::vector<std::string> ComponentsIncluded;
  std::vector<std::string> Databases;
  std::vector<std::string> Mailboxes;
  SummarySource SourceServer;
  int64_t CronCount = 0;
  int64_t Bytes = 0;
  std::optional<CPanelNotes> CPanel;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using S = URLInspectSummary;
    return base::json::Fields(
        Field("account", &S::Account), Field("created_at", &S::CreatedAt),
        Field("components_included", &S::ComponentsIncluded, base::json::kNullWhenEmpty),
        Field("databases", &S::Databases), Field("mailboxes", &S::Mailboxes),
        Field("source_server", &S::SourceServer), Field("cron_count", &S::CronCount),
        Field("bytes", &S::Bytes), Field("cpanel", &S::CPanel, base::json::kOmitEmpty));
  }
};

// URLInspectBody names an archive on a web server, with optional basic credentials.
struct URLInspectBody {
  std::string URL;
  std::string BasicUser;
  std::string BasicPass;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &URLInspectBody::URL),
                              Field("basic_user", &URLInspectBody::BasicUser),
                              Field("basic_pass", &URLInspectBody::BasicPass));
  }
};

// URLImportBody is URLInspectBody with the new account the archive becomes.
struct URLImportBody {
  std::string URL;
  std::string BasicUser;
  std::string BasicPass;
  std::string Username;
  std::string Email;
  std::string Password;
  int64_t PackageID = 0;
  std::string Mode;
  std::map<std::string, bool> Components;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = URLImportBody;
    return base::json::Fields(
        Field("url", &B::URL), Field("basic_user", &B::BasicUser), Field("basic_pass", &B::BasicPass),
        Field("username", &B::Username), Field("email", &B::Email), Field("password", &B::Password),
        Field("package_id", &B::PackageID), Field("mode", &B::Mode), Field("components", &B::Components));
  }
};

// ImportedManifest sums up the archive an import as a new account started from.
struct ImportedManifest {
  std::string OriginalUsername;
  uint32_t OldUID = 0;
  uint32_t NewUID = 0;
  int64_t Databases = 0;
  int64_t Mailboxes = 0;
  int64_t CronsImported = 0;
  std::optional<CPanelNotes> CPanel;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = ImportedManifest;
    return base::json::Fields(Field("original_username", &M::OriginalUsername), Field("old_uid", &M::OldUID),
                              Field("new_uid", &M::NewUID), Field("databases", &M::Databases),
                              Field("mailboxes", &M::Mailboxes), Field("crons_imported", &M::CronsImported),
                              Field("cpanel", &M::CPanel, base::json::kOmitEmpty));
  }
};

// ImportEvent is one line of the import progress stream.
struct ImportEvent {
  std::string Phase;
  std::string Message;
  int64_t AccountID = 0;
  std::vector<int64_t> JobIDs;
  base::json::RawJson Manifest;
  std::string ErrorCode;
  int64_t At = 0;  // Unix milliseconds; the stream fills it when left 0
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using E = ImportEvent;
    return base::json::Fields(
        Field("phase", &E::Phase), Field("message", &E::Message, kOmitEmpty),
        Field("account_id", &E::AccountID, kOmitEmpty), Field("job_ids", &E::JobIDs, kOmitEmpty),
        Field("manifest", &E::Manifest, kOmitEmpty), Field("error_code", &E::ErrorCode, kOmitEmpty),
        Field("at", &E::At, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::NullInt64>("ArchiveNullInt64")
      .Interface<store::ArchiveBuild>("ArchiveBuild")
      .Interface<rpc::BuildComponents>("ArchiveRestoreComponents")
      .Interface<SummaryAccount>("ArchiveSummaryAccount")
      .Interface<SummarySource>("ArchiveSummarySource")
      .Interface<InvalidCron>("ArchiveInvalidCron")
      .Interface<CPanelNotes>("ArchiveCPanelNotes")
      .Interface<CPanelInspectNotes>("ArchiveCPanelInspectNotes")
      .Interface<jobs::ArchiveBuildComponents>("ArchiveBuildComponents")
      .Interface<RestoreBody>("ArchiveRestoreBody")
      .Interface<Queued>("ArchiveQueued")
      .Interface<ImportQueued>("ArchiveImportQueued")
      .Interface<InspectSummary>("ArchiveInspectSummary")
      .Interface<URLInspectSummary>("ArchiveURLInspectSummary")
      .Interface<URLInspectBody>("ArchiveURLInspectBody")
      .Interface<URLImportBody>("ArchiveURLImportBody")
      .Interface<ImportedManifest>("ArchiveImportedManifest")
      .Interface<ImportEvent>("ArchiveImportEvent");
}

}  // namespace vestrion::api::archives
