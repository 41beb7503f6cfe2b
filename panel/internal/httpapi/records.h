// The JSON bodies and answers of the panel's routes. They are declared here rather than
// beside their handlers so that the web UI's TypeScript types can be generated from them
// (web/api_records.cpp lists them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/dns.h"
#include "panel/internal/store/metrics.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/types/types.h"

namespace vestrion::httpapi {

// --- Accounts ------------------------------------------------------------------------------------

struct CreateAccountBody {
  std::string Username;
  std::string Email;
  // The initialiser gives a default-constructed body a defined number. The strings start empty by
  // themselves, but a bare int64_t would hold an indeterminate value.
  int64_t PackageID = 0;
  // Belongs to the request alone; the answer below has no password field of its own.
  std::string Password;

  // Pairs each JSON key with a pointer to the member that holds its value. The table needs no
  // object, so it is static and constexpr, and it can describe the record for any use of it. A
  // member missing from the list has no JSON key, so a new field must be added in both places. The
  // return type is deduced, so the body has to stay in the header.
  static constexpr auto JsonFields() {
    using base::json::Field;
    // With these pairs the text {"username": "ann", "package_id": 7} belongs to Username "ann" and
    // PackageID 7. A key is part of the contract with the web UI; a member can be renamed freely
    // as long as its key stays.
    return base::json::Fields(
        Field("username", &CreateAccountBody::Username), Field("email", &CreateAccountBody::Email),
        Field("package_id", &CreateAccountBody::PackageID), Field("password", &CreateAccountBody::Password));
  }
};

// Pairs the account's row with the job that carries it out on the host. The row can be answered
// while that job still waits, so an account in this record is not yet proof of a finished setup.
struct CreateAccountResponse {
  // The member takes the name of its type, which works because the type is written with its
  // namespace. An unqualified Account in this class would mean the member.
  types::Account Account;
  // A client follows the job with this id at GET /api/jobs/{id}.
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account", &CreateAccountResponse::Account),
                              Field("job_id", &CreateAccountResponse::JobID));
  }
};

// The limits are not sent one by one: the body names only the package they are to come from.
struct UpdateLimitsBody {
  int64_t PackageID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("package_id", &UpdateLimitsBody::PackageID));
  }
};

// Holds the job alone, unlike the answer to a creation; a client that wants to show the account
// has to read it again.
struct UpdateLimitsResponse {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &UpdateLimitsResponse::JobID));
  }
};

// accountStatus holds only what could be read; the account is always there.
struct AccountStatusView {
  types::Account Account;
  // The optional keeps three cases apart: on, off and could not be read. A plain bool would show
  // an unreadable setting as off.
  std::optional<bool> WAFEnabled;
  std::optional<bool> MalwareWatchEnabled;
  // This and Quota are host status, which the account routes have only when they hold an agent.
  // Without one both stay empty while the rest can still be answered.
  std::optional<rpc::CageStatusResp> Cage;
  std::optional<rpc::QuotaStatusResp> Quota;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // Only account lacks kOmitEmpty, so when nothing else could be read the answer is just
    // {"account": {...}}. Clients must treat the other keys as optional.
    return base::json::Fields(
        Field("account", &AccountStatusView::Account),
        Field("waf_enabled", &AccountStatusView::WAFEnabled, kOmitEmpty),
        Field("malware_watch_enabled", &AccountStatusView::MalwareWatchEnabled, kOmitEmpty),
        Field("cage", &AccountStatusView::Cage, kOmitEmpty),
        Field("quota", &AccountStatusView::Quota, kOmitEmpty));
  }
};

// --- Suspension ----------------------------------------------------------------------------------

struct SuspendResponse {
  bool Suspended = false;
  int64_t Affected = 0;
  // Empty when there is nothing to warn of, and then the key is left out of the answer.
  std::string Warning;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // The flag and the count carry no kOmitEmpty, so a false or a 0 is still written and a client
    // need not guess at a missing key.
    return base::json::Fields(Field("suspended", &SuspendResponse::Suspended),
                              Field("affected", &SuspendResponse::Affected),
                              Field("warning", &SuspendResponse::Warning, base::json::kOmitEmpty));
  }
};

// --- Packages ------------------------------------------------------------------------------------

struct PackageBody {
  std::string Name;
  // Nested as one object under "limits", so the keys inside it are those of types::Limits and
  // change there, not here.
  types::Limits Limits;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PackageBody::Name), Field("limits", &PackageBody::Limits));
  }
};

// The package catalogue as a transfer text, and what an import of one did.
struct PackageExportAnswer {
  // The sealed transfer text. It is opaque to the client, which only stores it and hands it back
  // unchanged.
  std::string Blob;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blob", &PackageExportAnswer::Blob),
                              Field("count", &PackageExportAnswer::Count));
  }
};

// Uses the same key, "blob", as the export's answer, so the text goes from one to the other as it
// is. The count of the export has no place here.
struct PackageImportBody {
  std::string Blob;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("blob", &PackageImportBody::Blob));
  }
};

// packageImportSkip names an entry not created ("(empty)" for one without a name) and why.
struct PackageImportSkip {
  std::string Name;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PackageImportSkip::Name),
                              Field("reason", &PackageImportSkip::Reason));
  }
};

// Reports an import entry by entry: a created package needs only its name, a skipped one also a
// reason. An entry that is not created can thus be reported next to others that were.
struct PackageImportAnswer {
  int64_t Total = 0;
  std::vector<std::string> Created;  // in the order of the text
  std::vector<PackageImportSkip> Skipped;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Neither list asks for kNullWhenEmpty, unlike the metrics series further down.
    return base::json::Fields(Field("total", &PackageImportAnswer::Total),
                              Field("created", &PackageImportAnswer::Created),
                              Field("skipped", &PackageImportAnswer::Skipped));
  }
};

// --- Domains -------------------------------------------------------------------------------------

// CreateDomainBody: parent_id names the domain a subdomain or parked domain belongs to;
// doc_root is relative to the account's home.
struct CreateDomainBody {
  std::string Name;
  types::DomainType Type;
  // CreateDomainCore creates the domain for this account and relies on its caller to have checked
  // the right to act for it. A handler must settle that before it passes the body on.
  int64_t AccountID = 0;
  // Text rather than a number, because as a number a version 8.10 would be the same as 8.1.
  std::string PHPVersion;
  // Optional, so that a domain without a parent is told apart from any id, 0 included.
  std::optional<int64_t> ParentID;
  std::string DocRoot;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // The parent and the document root are left out when unset, as not every type of domain has
    // them; the PHP version is written even when it is empty.
    return base::json::Fields(Field("name", &CreateDomainBody::Name), Field("type", &CreateDomainBody::Type),
                              Field("account_id", &CreateDomainBody::AccountID),
                              Field("php_version", &CreateDomainBody::PHPVersion),
                              Field("parent_id", &CreateDomainBody::ParentID, kOmitEmpty),
                              Field("doc_root", &CreateDomainBody::DocRoot, kOmitEmpty));
  }
};

// The job is the domain's own. A zone made automatically for the new domain has a separate one
// (DomainDNS::ZoneJobID) that this answer does not name.
struct CreateDomainResponse {
  types::Domain Domain;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &CreateDomainResponse::Domain),
                              Field("job_id", &CreateDomainResponse::JobID));
  }
};

// DeleteDomainResponse names the job that removes the domain itself.
struct DeleteDomainResponse {
  // A subdomain's automatic address leaves the DNS server by another job, so the end of this one
  // does not tell that the DNS is done too.
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &DeleteDomainResponse::JobID));
  }
};

// --- A domain's PHP version, page cache and WordPress cache plugin -------------------------------

struct ChangePHPBody {
  // Has the same key as in CreateDomainBody, so the web UI can use one name for the version in
  // both forms.
  std::string PHPVersion;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("php_version", &ChangePHPBody::PHPVersion));
  }
};

// DomainCacheBody: a lifetime of 0 leaves it to the site's own cache headers.
struct DomainCacheBody {
  bool Enabled = false;
  // In seconds, so 300 is five minutes. A 0 does not switch the cache off, which is what Enabled
  // is for: enabled with 0 still caches, for as long as the site's headers say.
  int64_t TTLSeconds = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("enabled", &DomainCacheBody::Enabled),
                              Field("ttl_seconds", &DomainCacheBody::TTLSeconds));
  }
};

// Its keys have a "cache_" prefix that the request's keys lack, so an answer cannot be sent back
// as a request without renaming them.
struct DomainCacheResponse {
  bool CacheEnabled = false;
  int64_t CacheTTLSeconds = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("cache_enabled", &DomainCacheResponse::CacheEnabled),
                              Field("cache_ttl_seconds", &DomainCacheResponse::CacheTTLSeconds));
  }
};

// PurgeCacheBody purges everything when all is true or no path is given.
struct PurgeCacheBody {
  // No path means everything, not nothing. A caller that filters its list down to no entries must
  // not send it, or the whole cache is purged.
  std::vector<std::string> Paths;
  // Wins over the list: {"paths": ["/a"], "all": true} purges everything, not just /a.
  bool All = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // Both keys may be missing; by the rule above the body {} asks for a full purge.
    return base::json::Fields(Field("paths", &PurgeCacheBody::Paths, kOmitEmpty),
                              Field("all", &PurgeCacheBody::All, kOmitEmpty));
  }
};

struct PurgeCacheResponse {
  int64_t Purged = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("purged", &PurgeCacheResponse::Purged));
  }
};

// WPCachePluginResponse: path names the plugin file an install wrote.
struct WPCachePluginResponse {
  bool Installed = false;
  std::string Path;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The path is left out when no file was written, so clients should look at installed first.
    return base::json::Fields(Field("installed", &WPCachePluginResponse::Installed),
                              Field("path", &WPCachePluginResponse::Path, base::json::kOmitEmpty));
  }
};

// --- Resellers and impersonation -----------------------------------------------------------------

struct CreateResellerBody {
  std::string Username;
  std::string Email;
  std::string Password;
  int64_t PackageID = 0;
  // Not the type that a package's limits have, although both are sent under the key "limits"; the
  // two objects cannot be exchanged.
  types::ResellerLimits Limits;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // The order here differs from CreateAccountBody, where package_id comes before password. That
    // is harmless, since JSON finds members by key and not by position.
    return base::json::Fields(
        Field("username", &CreateResellerBody::Username), Field("email", &CreateResellerBody::Email),
        Field("password", &CreateResellerBody::Password), Field("package_id", &CreateResellerBody::PackageID),
        Field("limits", &CreateResellerBody::Limits));
  }
};

// Sends both sides and no remainder, which the client has to work out: a limit of 10 with 4 in use
// leaves 6.
struct ResellerUsageView {
  types::ResellerLimits Limits;
  types::ResellerUsage Usage;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("limits", &ResellerUsageView::Limits),
                              Field("usage", &ResellerUsageView::Usage));
  }
};

struct ImpersonateStartBody {
  int64_t TargetAccountID = 0;
  // Free text from the operator; the record of a running impersonation has a reason under the same
  // key.
  std::string Reason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("target_account_id", &ImpersonateStartBody::TargetAccountID),
                              Field("reason", &ImpersonateStartBody::Reason));
  }
};

// Names only the target. The operator is the caller and is shown by ImpersonationActive instead.
struct ImpersonateStartResponse {
  int64_t ImpersonationID = 0;
  types::Account Target;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("impersonation_id", &ImpersonateStartResponse::ImpersonationID),
                              Field("target", &ImpersonateStartResponse::Target));
  }
};

struct ImpersonateStopResponse {
  // Set here so that a default-constructed record is already the complete answer, {"status":
  // "ended"}.
  std::string Status = "ended";
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &ImpersonateStopResponse::Status));
  }
};

// Counterpart of ImpersonationActive. Both have the key "active" with opposite defaults, so a
// client reads that first and looks for the other keys only when it is true.
struct ImpersonationInactive {
  bool Active = false;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("active", &ImpersonationInactive::Active));
  }
};

// impersonationActive names the two accounts; one that cannot be read is null.
struct ImpersonationActive {
  // The default is what marks this shape; setting it to false would make the record contradict its
  // other fields.
  bool Active = true;
  // Not marked kOmitEmpty, in contrast to AccountStatusView: an account that cannot be read keeps
  // its key, with the value null.
  std::optional<types::Account> Operator;
  std::optional<types::Account> Target;
  base::Time StartedAt;
  std::string Reason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("active", &ImpersonationActive::Active), Field("operator", &ImpersonationActive::Operator),
        Field("target", &ImpersonationActive::Target), Field("started_at", &ImpersonationActive::StartedAt),
        Field("reason", &ImpersonationActive::Reason));
  }
};

// --- Jobs ----------------------------------------------------------------------------------------

// jobView is a job as shown: no payload, worker, lane or scheduling details.
struct JobView {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  int64_t Attempts = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // Empty for a job that is tied to no account; the key is then left out.
  std::optional<int64_t> AccountID;
  std::string Result;
  base::Time LeaseUntil;  // the zero time for a job never leased

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // The lease time is written even when it is the zero time, so a client has to recognise that
    // value as "never leased". Account and result are instead left out when empty.
    return base::json::Fields(
        Field("id", &JobView::ID), Field("kind", &JobView::Kind), Field("state", &JobView::State),
        Field("attempts", &JobView::Attempts), Field("created_at", &JobView::CreatedAt),
        Field("updated_at", &JobView::UpdatedAt), Field("account_id", &JobView::AccountID, kOmitEmpty),
        Field("result", &JobView::Result, kOmitEmpty), Field("lease_until", &JobView::LeaseUntil));
  }
};

// --- Metrics -------------------------------------------------------------------------------------

struct AccountMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::vector<store::AggregateMetric> Series;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // The series is null, not an empty list, when there are no points, so a client must check it
    // before it loops over it.
    return base::json::Fields(Field("tier", &AccountMetricsResp::Tier),
                              Field("since", &AccountMetricsResp::Since),
                              Field("until", &AccountMetricsResp::Until),
                              Field("series", &AccountMetricsResp::Series, base::json::kNullWhenEmpty));
  }
};

struct PoolMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  // The optional around the list keeps two cases apart: null stands for every account, an empty
  // list for none. With a plain vector a pool without accounts would look like the whole panel.
  std::optional<std::vector<int64_t>> Accounts;  // null: every account
  std::vector<store::AggregateMetric> Series;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // Null has opposite meanings in this answer: under "accounts" it is everything, under "series"
    // it is no data.
    return base::json::Fields(Field("tier", &PoolMetricsResp::Tier), Field("since", &PoolMetricsResp::Since),
                              Field("until", &PoolMetricsResp::Until),
                              Field("accounts", &PoolMetricsResp::Accounts),
                              Field("series", &PoolMetricsResp::Series, base::json::kNullWhenEmpty));
  }
};

// --- Object cache --------------------------------------------------------------------------------

struct ObjectCacheView {
  // Separate from Enabled, since a cache may be allowed and still be off. The web UI needs both to
  // choose between hiding the switch and showing it.
  bool Allowed = false;
  bool Enabled = false;
  std::string Socket;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // All three keys are written every time, so without a socket its key holds an empty text.
    return base::json::Fields(Field("allowed", &ObjectCacheView::Allowed),
                              Field("enabled", &ObjectCacheView::Enabled),
                              Field("socket", &ObjectCacheView::Socket));
  }
};

// A client can send only the switch; whether the cache is allowed and where its socket lies are
// answered, not asked for.
struct ObjectCacheBody {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("enabled", &ObjectCacheBody::Enabled));
  }
};

// Reports the switch and the socket after a change, but not the allowance, which ObjectCacheView
// shows.
struct ObjectCacheSetResp {
  bool Enabled = false;
  std::string Socket;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("enabled", &ObjectCacheSetResp::Enabled),
                              Field("socket", &ObjectCacheSetResp::Socket));
  }
};

// --- Host ----------------------------------------------------------------------------------------

struct HostQuotaStatusResp {
  // False is also the value the record starts with. The route answers even without an agent,
  // saying that it could not inspect, so a false here is not by itself a finding about the host.
  bool PQuotaActive = false;
  std::string FSType;
  std::string MountSource;
  bool IsSeparateMount = false;
  bool LoopBacked = false;
  // Unsigned because user ids on Linux are 32-bit unsigned numbers: 4294967294 would become -2 in
  // a signed field of that width.
  std::vector<uint32_t> UntaggedUIDs;
  std::string Hint;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = HostQuotaStatusResp;
    // With no untagged users the list is sent as null; the hint is sent even when it is empty.
    return base::json::Fields(
        Field("pquota_active", &R::PQuotaActive), Field("fstype", &R::FSType),
        Field("mount_source", &R::MountSource), Field("is_separate_mount", &R::IsSeparateMount),
        Field("loop_backed", &R::LoopBacked),
        Field("untagged_uids", &R::UntaggedUIDs, base::json::kNullWhenEmpty), Field("hint", &R::Hint));
  }
};

// --- API keys ------------------------------------------------------------------------------------

// apiKeyView shows a key to its owner; times to the second, unset ones left out.
struct APIKeyView {
  int64_t ID = 0;
  std::string Name;
  // Lets the owner recognise a key in a list, where the full text is no longer shown.
  std::string KeyPrefix;
  // The times are texts here, so an unset one is simply empty and kOmitEmpty can drop it. JobView
  // uses base::Time instead and has to send its zero time.
  std::string CreatedAt;
  std::string LastUsedAt;
  std::string RevokedAt;
  std::string Key;  // the full text, only in the answer that creates it

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // kOmitEmpty only hides a key that is empty. Code that lists keys must leave Key unset, or the
    // full text goes out with the list.
    return base::json::Fields(
        Field("id", &APIKeyView::ID), Field("name", &APIKeyView::Name),
        Field("key_prefix", &APIKeyView::KeyPrefix), Field("created_at", &APIKeyView::CreatedAt),
        Field("last_used_at", &APIKeyView::LastUsedAt, kOmitEmpty),
        Field("revoked_at", &APIKeyView::RevokedAt, kOmitEmpty), Field("key", &APIKeyView::Key, kOmitEmpty));
  }
};

// The client chooses just the name; the key's text comes back in APIKeyView.
struct CreateAPIKeyBody {
  std::string Name;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("name", &CreateAPIKeyBody::Name));
  }
};

// --- Site pages ----------------------------------------------------------------------------------

struct SitePagesResponse {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;
  // This and the next field carry the built-in pages next to the current ones, so the web UI can
  // offer them without another request.
  std::string SuspendedDefault;
  std::string DefaultIndexDefault;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = SitePagesResponse;
    return base::json::Fields(Field("suspended_html", &R::SuspendedHTML),
                              Field("default_index_html", &R::DefaultIndexHTML),
                              Field("suspended_default", &R::SuspendedDefault),
                              Field("default_index_default", &R::DefaultIndexDefault));
  }
};

// Takes both pages in one body. The defaults of SitePagesResponse have no key here and so cannot
// be changed by it.
struct PutSitePagesBody {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("suspended_html", &PutSitePagesBody::SuspendedHTML),
                              Field("default_index_html", &PutSitePagesBody::DefaultIndexHTML));
  }
};

// --- DNS zones, records and settings -------------------------------------------------------------

struct CreateDNSZoneBody {
  // The zone is asked for by its domain and not by name; the domain also decides which account the
  // zone belongs to.
  int64_t DomainID = 0;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("domain_id", &CreateDNSZoneBody::DomainID));
  }
};

// The zone's row is stored together with its job, so the zone shown here may not be on the DNS
// server yet.
struct CreateDNSZoneResponse {
  store::DNSZone Zone;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &CreateDNSZoneResponse::Zone),
                              Field("job_id", &CreateDNSZoneResponse::JobID));
  }
};

// Sends the zone and its records in one answer, so a client needs no second request to show them
// together.
struct DNSZoneDetailResponse {
  store::DNSZone Zone;
  std::vector<store::DNSRecord> Records;  // by name, then type

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("zone", &DNSZoneDetailResponse::Zone),
                              Field("records", &DNSZoneDetailResponse::Records));
  }
};

// Has no job id, unlike the other DNS changes: a reset needs the agent and is answered with 503
// without one.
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
  // In seconds: 0 becomes 3600, one hour, while 300 stays 300. In UpdateDNSRecordBody a 0 means
  // something else.
  int64_t TTL = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("name", &CreateDNSRecordBody::Name), Field("type", &CreateDNSRecordBody::Type),
        Field("content", &CreateDNSRecordBody::Content), Field("ttl", &CreateDNSRecordBody::TTL));
  }
};

// Returns the record as a store row, with the job that brings it to the DNS server.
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
  // Since empty means "keep", a record's content cannot be blanked through this body.
  std::string Content;
  // For a record stored with 300, a 0 here leaves 300; it does not go back to the 3600 that a new
  // record would get.
  int64_t TTL = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // Name and type have no key, so this body cannot change them; that takes a new record and the
    // deletion of the old one.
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
  // Where a stored value is empty the configured default is used, so an empty address here need
  // not mean that new zones have none.
  std::string ServerIP;
  std::vector<std::string> Nameservers;
  std::string SOAEmail;
  std::string SkipReason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // One record serves both directions, so a client that sends back what it read may send null
    // for nameservers, and a skip_reason that is not meant as a setting.
    return base::json::Fields(Field("server_ip", &DNSSettingsBody::ServerIP),
                              Field("nameservers", &DNSSettingsBody::Nameservers, base::json::kNullWhenEmpty),
                              Field("soa_email", &DNSSettingsBody::SOAEmail, kOmitEmpty),
                              Field("skip_reason", &DNSSettingsBody::SkipReason, kOmitEmpty));
  }
};

// --- Domain certificates ---------------------------------------------------------------------

struct CSRRequest {
  std::string KeyType;  // "rsa2048" (also when empty), "rsa4096" or "ecdsa-p256"
  std::vector<std::string> SANs;
  std::string Org;
  std::string OU;
  // In a certificate subject the country is a two-letter ISO 3166 code, such as DE; the type does
  // not enforce that.
  std::string Country;
  std::string State;
  std::string City;
  std::string Email;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // The body has no key for the common name; the one in the request is reported as subject_cn in
    // CSRResponse.
    return base::json::Fields(Field("key_type", &CSRRequest::KeyType), Field("sans", &CSRRequest::SANs),
                              Field("org", &CSRRequest::Org), Field("ou", &CSRRequest::OU),
                              Field("country", &CSRRequest::Country), Field("state", &CSRRequest::State),
                              Field("city", &CSRRequest::City), Field("email", &CSRRequest::Email));
  }
};

// csrResponse never carries the private key.
struct CSRResponse {
  // The text to hand to the certificate authority. Its private key stays with the panel, sealed,
  // until the certificate is uploaded.
  std::string CSRPEM;
  std::string KeyType;
  std::string SubjectCN;
  std::vector<std::string> SubjectSANs;
  base::Time GeneratedAt;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("csr_pem", &CSRResponse::CSRPEM), Field("key_type", &CSRResponse::KeyType),
        Field("subject_cn", &CSRResponse::SubjectCN), Field("subject_sans", &CSRResponse::SubjectSANs),
        Field("generated_at", &CSRResponse::GeneratedAt));
  }
};

// Completes what CSRRequest began, or brings in a certificate whose key was made elsewhere; in
// that second case the key has to come along.
struct SSLUploadRequest {
  std::string CertPEM;
  // The issuer's intermediate certificates, kept apart from the domain's own certificate in
  // CertPEM.
  std::string ChainPEM;
  std::string KeyPEM;  // may be empty when the domain has a pending request

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("cert_pem", &SSLUploadRequest::CertPEM),
                              Field("chain_pem", &SSLUploadRequest::ChainPEM),
                              Field("key_pem", &SSLUploadRequest::KeyPEM));
  }
};

// sslUploadResponse has its times in RFC 3339 to the second.
struct SSLUploadResponse {
  std::string Status;  // "installed"
  std::string Issuer;
  std::string NotBefore;
  std::string NotAfter;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("status", &SSLUploadResponse::Status), Field("issuer", &SSLUploadResponse::Issuer),
        Field("not_before", &SSLUploadResponse::NotBefore), Field("not_after", &SSLUploadResponse::NotAfter));
  }
};

// sslNoCertificate is the status of a domain without a certificate row.
struct SSLNoCertificate {
  // Gives a domain without a certificate a status of its own, {"status": "none"}, so the client
  // can tell it by the value instead of by missing keys.
  std::string Status = "none";

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &SSLNoCertificate::Status));
  }
};

}  // namespace vestrion::httpapi
