// The panel's persistent store: panel.db with its migrated schema, and metrics.db and
// security.db beside it. Every operation takes the caller's context; a context that ends
// ends the statement, or the wait for the file's single connection, with its error.
//
//   auto store = store::Store::Open(ctx, "/var/lib/vestrion/panel.db");
//   if (!store) return store.error();
//   auto acc = (*store)->GetAccount(ctx, 7);
//   if (!acc && acc.error().Is(store::ErrNotFound)) { /* 404 */ }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/store/errors.h"
#include "panel/internal/store/records.h"
#include "panel/internal/store/timetext.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}

// MetricsPath and SecurityPath give the side files beside panel.db; memory paths
// (":memory:", "file::memory:...") are returned unchanged.
std::string MetricsPath(std::string_view panel_path);
std::string SecurityPath(std::string_view panel_path);

// --- Job queue ----------------------------------------------------------------------------

using JobState = base::StringEnum<struct JobStateTag>;
inline const JobState kJobStatePending{"pending"};
inline const JobState kJobStateRunning{"running"};
inline const JobState kJobStateDone{"done"};
inline const JobState kJobStateFailed{"failed"};

// Job is one row of the durable job queue.
struct Job {
  int64_t ID = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Kind;  // dotted, "account.create"
  JobState State;
  int64_t Attempts = 0;  // claims so far
  std::string Payload;   // JSON chosen by the creator
  std::string Result;    // the worker's answer, or the last failure's text
  base::Time LeaseUntil;
  std::optional<int64_t> AccountID;
  std::string WorkerID;
  std::string Lane;
  std::string ResourceKey;  // running jobs per key are capped by the claim
  base::Time NotBefore;
  int64_t MaxAttempts = 0;

  friend bool operator==(const Job&, const Job&) = default;
};

// --- Settings and audit ---------------------------------------------------------------------

// AuditEntry is one row of the audit trail.
struct AuditEntry {
  int64_t ID = 0;
  std::string TS;  // time text as stored
  std::optional<int64_t> ActorAccountID;
  std::string ActorIP;
  std::string Action;  // dotted, "account.create"
  std::string Target;  // "account:7"
  std::string Result;  // "ok" or "error"
  std::string Detail;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("ID", &AuditEntry::ID), Field("TS", &AuditEntry::TS),
                              Field("ActorAccountID", &AuditEntry::ActorAccountID),
                              Field("ActorIP", &AuditEntry::ActorIP), Field("Action", &AuditEntry::Action),
                              Field("Target", &AuditEntry::Target), Field("Result", &AuditEntry::Result),
                              Field("Detail", &AuditEntry::Detail));
  }
};

// --- Accounts ---------------------------------------------------------------------------------

// AccountAuth is an account as the login and second-factor checks need it.
struct AccountAuth {
  types::Account Account;
  std::string PasswordHash;
  std::string TOTPSecret;
  bool TOTPEnrolled = false;
};

// NewAccount is the input of CreateAccount.
struct NewAccount {
  std::string Username;
  types::Role Role;
  int64_t PackageID = 0;
  std::string Email;
  std::string PasswordHash;
  std::optional<int64_t> ParentID;  // absent for a top-level account
};

// CreatedAccount is what CreateAccount allocated.
struct CreatedAccount {
  int64_t ID = 0;
  uint32_t UID = 0;
};

// AccountListFilter narrows ListAccounts; empty or absent fields match everything.
struct AccountListFilter {
  std::string State;
  std::optional<int64_t> ParentID;
  std::string Username;
};

// The system_settings row that remembers the highest uid ever allocated, so that the uid of
// a deleted account is never handed out again.
inline constexpr std::string_view kUIDHighWaterKey = "accounts.uid_high_water";

// --- Sessions, API keys and sign-on tokens ------------------------------------------------

struct Session {
  std::string ID;  // as the authentication service made it
  int64_t AccountID = 0;
  base::Time CreatedAt;
  base::Time LastSeenAt;
  base::Time ExpiresAt;
  std::string IP;
  std::string UserAgent;

  friend bool operator==(const Session&, const Session&) = default;
};

// APIKey is a key without its digest; the zero time stands for an empty column.
struct APIKey {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Name;
  std::string KeyPrefix;  // the first 12 characters of the key
  base::Time CreatedAt;
  base::Time LastUsedAt;
  base::Time RevokedAt;

  friend bool operator==(const APIKey&, const APIKey&) = default;
};

// IssuedAPIKey is a new key: its text, shown once, and its stored record.
struct IssuedAPIKey {
  std::string Text;
  APIKey Key;
};

// --- Reseller hierarchy, impersonation and audit queries (records) ---------------------------

// Impersonation is one time an operator began to act as another account within one of its
// sessions. The history is answered as it is, so the session id has no JSON key.
struct Impersonation {
  int64_t ID = 0;
  std::string SessionID;
  int64_t OperatorID = 0;
  int64_t TargetID = 0;
  std::string Reason;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while active

  friend bool operator==(const Impersonation&, const Impersonation&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("ID", &Impersonation::ID), Field("OperatorID", &Impersonation::OperatorID),
        Field("TargetID", &Impersonation::TargetID), Field("Reason", &Impersonation::Reason),
        Field("StartedAt", &Impersonation::StartedAt), Field("EndedAt", &Impersonation::EndedAt));
  }
};

// --- Domains (records) ----------------------------------------------------------------------

// NewDomain is the input of CreateDomain; the store checks none of it beyond the schema.
struct NewDomain {
  int64_t AccountID = 0;
  std::string Name;
  types::DomainType Type;
  std::optional<int64_t> ParentID;  // the domain a subdomain or parked domain belongs to
  std::string DocRoot;
  std::string PHPVersion;
};

// --- DNS zones, records and settings (records) ----------------------------------------------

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

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &DNSRecord::ID), Field("zone_id", &DNSRecord::ZoneID), Field("name", &DNSRecord::Name),
        Field("type", &DNSRecord::Type), Field("content", &DNSRecord::Content), Field("ttl", &DNSRecord::TTL),
        Field("managed", &DNSRecord::Managed), Field("created_at", &DNSRecord::CreatedAt),
        Field("updated_at", &DNSRecord::UpdatedAt));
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

// --- Certificates and pending requests (records) --------------------------------------------

// IssuedCertificate is what SetSSLIssued and SetSSLIssuedFromExternal record.
struct IssuedCertificate {
  std::string Issuer;
  base::Time NotBefore;  // the zero time is stored as unknown
  base::Time NotAfter;
  std::string CertPath;
  std::string KeyPath;
};

// SSLPendingCSR is a domain's outstanding certificate request with its private key. It has
// no JSON form: it never leaves the panel as it is.
struct SSLPendingCSR {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string KeyPEM;
  std::string CSRPEM;
  std::string KeyType;  // "rsa2048", "rsa4096" or "ecdsa-p256"
  std::string SubjectCN;
  std::string SubjectSANs;  // DNS names joined with ","
  std::string SubjectOrg;
  std::string SubjectOU;
  std::string SubjectCountry;
  std::string SubjectState;
  std::string SubjectCity;
  base::Time CreatedAt;

  friend bool operator==(const SSLPendingCSR&, const SSLPendingCSR&) = default;
};

// --- Crons, SSH keys and PHP extensions (records) -------------------------------------------

// NewCron is the input of CreateCron; an empty State stores "active".
struct NewCron {
  int64_t AccountID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::string PHPVersion;
};

// CronPatch names the fields UpdateCron changes; a given empty text clears the field.
struct CronPatch {
  std::optional<std::string> Schedule;
  std::optional<std::string> Command;
  std::optional<std::string> Comment;
  std::optional<std::string> State;
  std::optional<std::string> PHPVersion;
};

// NewSSHKey is the input of CreateSSHKey: a key as the key parser normalised it.
struct NewSSHKey {
  int64_t AccountID = 0;
  std::string Label;
  std::string KeyType;
  std::string PublicKey;
  std::string Fingerprint;
};

// --- MariaDB and MongoDB records (records) --------------------------------------------------

struct MariaDBUser {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Username;
  std::string Suffix;  // "" for the account's primary user
  std::string State;
  int64_t MaxConn = 0;
  int64_t MaxQPH = 0;  // 0 = unlimited
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MariaDBUser&, const MariaDBUser&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &MariaDBUser::ID), Field("account_id", &MariaDBUser::AccountID),
        Field("username", &MariaDBUser::Username), Field("suffix", &MariaDBUser::Suffix),
        Field("state", &MariaDBUser::State), Field("max_user_connections", &MariaDBUser::MaxConn),
        Field("max_queries_per_hour", &MariaDBUser::MaxQPH), Field("created_at", &MariaDBUser::CreatedAt),
        Field("updated_at", &MariaDBUser::UpdatedAt));
  }
};

// NewMariaDBUser is the input of CreateMariaDBUserSuffixed.
struct NewMariaDBUser {
  int64_t AccountID = 0;
  std::string Username;  // the MariaDB login name
  std::string Suffix;
  int64_t MaxConn = 0;
  int64_t MaxQPH = 0;
};

struct MariaDBDatabase {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Name;       // the full name on the server
  std::string ShortName;  // the part the user chose
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MariaDBDatabase&, const MariaDBDatabase&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &MariaDBDatabase::ID), Field("account_id", &MariaDBDatabase::AccountID),
        Field("name", &MariaDBDatabase::Name), Field("short_name", &MariaDBDatabase::ShortName),
        Field("state", &MariaDBDatabase::State), Field("created_at", &MariaDBDatabase::CreatedAt),
        Field("updated_at", &MariaDBDatabase::UpdatedAt));
  }
};

struct MariaDBGrant {
  int64_t ID = 0;
  int64_t DatabaseID = 0;
  int64_t DBUserID = 0;
  std::string Privileges;  // "ALL" or grant keywords joined with ","
  base::Time CreatedAt;

  friend bool operator==(const MariaDBGrant&, const MariaDBGrant&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &MariaDBGrant::ID), Field("database_id", &MariaDBGrant::DatabaseID),
                              Field("db_user_id", &MariaDBGrant::DBUserID),
                              Field("privileges", &MariaDBGrant::Privileges),
                              Field("created_at", &MariaDBGrant::CreatedAt));
  }
};

// MariaDBGrantDetail is a grant with the names of its user and database; the grant's own
// fields stand at the top level of its JSON object.
struct MariaDBGrantDetail : MariaDBGrant {
  std::string Username;
  std::string DatabaseName;

  friend bool operator==(const MariaDBGrantDetail&, const MariaDBGrantDetail&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple_cat(MariaDBGrant::JsonFields(),
                          base::json::Fields(Field("username", &MariaDBGrantDetail::Username),
                                             Field("database_name", &MariaDBGrantDetail::DatabaseName)));
  }
};

struct MongoDatabase {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Username;
  std::string DBName;
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MongoDatabase&, const MongoDatabase&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &MongoDatabase::ID), Field("account_id", &MongoDatabase::AccountID),
                              Field("username", &MongoDatabase::Username),
                              Field("db_name", &MongoDatabase::DBName), Field("state", &MongoDatabase::State),
                              Field("created_at", &MongoDatabase::CreatedAt),
                              Field("updated_at", &MongoDatabase::UpdatedAt));
  }
};

// --- Slow-query watcher (records) -----------------------------------------------------------

// A statement may run this long when its account has no watcher setting of its own.
inline constexpr int64_t kDefaultMaxQuerySeconds = 300;

struct WatcherConfig {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t MaxQuerySeconds = 0;
  bool Enabled = false;
  base::Time UpdatedAt;

  friend bool operator==(const WatcherConfig&, const WatcherConfig&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &WatcherConfig::ID), Field("account_id", &WatcherConfig::AccountID),
                              Field("max_query_seconds", &WatcherConfig::MaxQuerySeconds),
                              Field("enabled", &WatcherConfig::Enabled),
                              Field("updated_at", &WatcherConfig::UpdatedAt));
  }
};

// WatcherThreshold is the limit of one active MariaDB user, as the watcher caches it.
struct WatcherThreshold {
  int64_t AccountID = 0;
  std::string Username;
  int64_t MaxQuerySeconds = 0;
  bool Enabled = false;

  friend bool operator==(const WatcherThreshold&, const WatcherThreshold&) = default;
};

// WatcherKillEntry is one killed statement.
struct WatcherKillEntry {
  int64_t ID = 0;
  std::optional<int64_t> AccountID;  // absent when no account was known for the user
  int64_t PID = 0;                   // the process-list id of the connection
  std::string Username;
  std::string Query;     // at most the first 200 characters
  int64_t Duration = 0;  // seconds the statement had run
  base::Time KilledAt;   // the zero time records the current time

  friend bool operator==(const WatcherKillEntry&, const WatcherKillEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &WatcherKillEntry::ID),
        Field("account_id", &WatcherKillEntry::AccountID, base::json::kOmitEmpty),
        Field("query_id", &WatcherKillEntry::PID), Field("mysql_user", &WatcherKillEntry::Username),
        Field("query_text", &WatcherKillEntry::Query), Field("query_time", &WatcherKillEntry::Duration),
        Field("killed_at", &WatcherKillEntry::KilledAt));
  }
};

// --- Application installs (records) ---------------------------------------------------------

struct ScriptInstall {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::optional<int64_t> DomainID;  // absent once the domain is gone
  std::string Kind;                 // "wordpress"
  std::string Version;
  std::string URL;
  std::string InstallPath;  // relative to the account's home
  std::string AdminUser;
  std::string AdminEmail;
  std::string DBName;
  std::string DBUser;
  std::string State;  // "provisioning", "active" or "failed"
  std::string Error;
  std::optional<int64_t> ParentInstallID;  // set on a staging copy
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ScriptInstall&, const ScriptInstall&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &ScriptInstall::ID), Field("account_id", &ScriptInstall::AccountID),
        Field("domain_id", &ScriptInstall::DomainID, kOmitEmpty), Field("kind", &ScriptInstall::Kind),
        Field("version", &ScriptInstall::Version), Field("url", &ScriptInstall::URL),
        Field("install_path", &ScriptInstall::InstallPath), Field("admin_user", &ScriptInstall::AdminUser),
        Field("admin_email", &ScriptInstall::AdminEmail), Field("db_name", &ScriptInstall::DBName),
        Field("db_user", &ScriptInstall::DBUser), Field("state", &ScriptInstall::State),
        Field("error", &ScriptInstall::Error, kOmitEmpty),
        Field("parent_install_id", &ScriptInstall::ParentInstallID, kOmitEmpty),
        Field("created_at", &ScriptInstall::CreatedAt), Field("updated_at", &ScriptInstall::UpdatedAt));
  }
};

// ScriptInstallInsert is the input of CreateScriptInstall.
struct ScriptInstallInsert {
  int64_t AccountID = 0;
  std::optional<int64_t> DomainID;
  std::string Kind;
  std::string Version;
  std::string URL;
  std::string InstallPath;
  std::string AdminUser;
  std::string AdminEmail;
  std::string DBName;
  std::string DBUser;
  std::optional<int64_t> ParentInstallID;
};

// --- Mail (domains, mailboxes, aliases, spam policy) -------------------------------------

// MailDomain is a domain that receives mail. Postfix reads its row directly (domain, state
// 'active', the owner's suspended = 0), so those columns keep their names and values.
struct MailDomain {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Domain;
  std::string State;  // "provisioning", "active", "failed", "deleting"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailDomain&, const MailDomain&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &MailDomain::ID), Field("account_id", &MailDomain::AccountID),
                              Field("domain", &MailDomain::Domain), Field("state", &MailDomain::State),
                              Field("created_at", &MailDomain::CreatedAt),
                              Field("updated_at", &MailDomain::UpdatedAt));
  }
};

// Mailbox is a mailbox without its password hash (GetMailboxPasswordHash alone reads that).
struct Mailbox {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t DomainID = 0;
  std::string Domain;  // the mail domain's name
  std::string LocalPart;
  std::string Address;     // LocalPart "@" Domain
  int64_t QuotaBytes = 0;  // 0 = no quota
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Mailbox::ID), Field("account_id", &Mailbox::AccountID),
                              Field("domain_id", &Mailbox::DomainID), Field("domain", &Mailbox::Domain),
                              Field("local_part", &Mailbox::LocalPart), Field("address", &Mailbox::Address),
                              Field("quota_bytes", &Mailbox::QuotaBytes), Field("state", &Mailbox::State),
                              Field("created_at", &Mailbox::CreatedAt),
                              Field("updated_at", &Mailbox::UpdatedAt));
  }
};

// MailAlias is a forwarder; its JSON keys are its field names.
struct MailAlias {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Domain;  // the mail domain's name
  std::string LocalPart;
  std::string Target;  // destination addresses separated by commas
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailAlias&, const MailAlias&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("ID", &MailAlias::ID), Field("DomainID", &MailAlias::DomainID),
                              Field("Domain", &MailAlias::Domain), Field("LocalPart", &MailAlias::LocalPart),
                              Field("Target", &MailAlias::Target), Field("CreatedAt", &MailAlias::CreatedAt),
                              Field("UpdatedAt", &MailAlias::UpdatedAt));
  }
};

// SpamConfig is the spam policy of a mail domain.
struct SpamConfig {
  int64_t DomainID = 0;
  std::string Mode;  // "off", "tag" or "reject"
  double ThresholdSpam = 0;
  double ThresholdReject = 0;

  friend bool operator==(const SpamConfig&, const SpamConfig&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &SpamConfig::DomainID), Field("mode", &SpamConfig::Mode),
                              Field("threshold_spam", &SpamConfig::ThresholdSpam),
                              Field("threshold_reject", &SpamConfig::ThresholdReject));
  }
};

// The policy of a mail domain that never saved one.
inline constexpr std::string_view kDefaultSpamMode = "tag";
inline constexpr double kDefaultSpamThreshold = 6.0;
inline constexpr double kDefaultRejectThreshold = 15.0;

// SpamListEntry is one white- or blacklist entry of a mail domain.
struct SpamListEntry {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Kind;     // "whitelist" or "blacklist"
  std::string Pattern;  // an address, or "@" and a domain

  friend bool operator==(const SpamListEntry&, const SpamListEntry&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &SpamListEntry::ID), Field("domain_id", &SpamListEntry::DomainID),
                              Field("kind", &SpamListEntry::Kind), Field("pattern", &SpamListEntry::Pattern));
  }
};

// MailInstallState is whether the mail stack was installed, and under which host name.
struct MailInstallState {
  bool Installed = false;
  std::string Hostname;

  friend bool operator==(const MailInstallState&, const MailInstallState&) = default;
};

// --- Mail nodes ------------------------------------------------------------------------------

// MailNode is one pairing with a dedicated mail node. The token and the node's public key
// never leave the panel: they have no JSON key.
struct MailNode {
  int64_t ID = 0;
  std::string Label;
  std::string BaseURL;          // scheme, host and port, no trailing slash
  std::string CertFingerprint;  // SHA-256 of the leaf certificate in hex
  std::string Token;            // the bearer token exactly as the node issued it
  std::string PeerPublicKey;    // standard base64 of the node's Ed25519 key; "" when none
  std::string State;            // "active", "unpaired" or "failed"
  std::string LastSeen;         // store time text as stored; "" before the first contact
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MailNode&, const MailNode&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &MailNode::ID), Field("label", &MailNode::Label), Field("base_url", &MailNode::BaseURL),
        Field("cert_fingerprint", &MailNode::CertFingerprint), Field("state", &MailNode::State),
        Field("last_seen", &MailNode::LastSeen), Field("created_at", &MailNode::CreatedAt),
        Field("updated_at", &MailNode::UpdatedAt));
  }
};

// NewMailNode is the input of CreateMailNode.
struct NewMailNode {
  std::string Label;
  std::string BaseURL;
  std::string CertFingerprint;
  std::string Token;
  std::string PeerPublicKey;
};

// --- Archive builds and backup destinations --------------------------------------------------

using ArchiveBuildState = base::StringEnum<struct ArchiveBuildStateTag>;
inline const ArchiveBuildState kArchiveBuildPending{"pending"};
inline const ArchiveBuildState kArchiveBuildRunning{"running"};
inline const ArchiveBuildState kArchiveBuildReady{"ready"};
inline const ArchiveBuildState kArchiveBuildFailed{"failed"};

// ArchiveBuild is one on-demand archive of an account.
struct ArchiveBuild {
  int64_t ID = 0;
  int64_t AccountID = 0;
  NullInt64 RequestedBy;  // the account that asked; NULL once that account is gone
  ArchiveBuildState State;
  std::string ComponentsJSON;  // the component switches as JSON text, kept verbatim
  std::string Path;            // the finished archive file
  int64_t SizeBytes = 0;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ArchiveBuild&, const ArchiveBuild&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &ArchiveBuild::ID), Field("account_id", &ArchiveBuild::AccountID),
        Field("requested_by", &ArchiveBuild::RequestedBy), Field("state", &ArchiveBuild::State),
        Field("components", &ArchiveBuild::ComponentsJSON), Field("path", &ArchiveBuild::Path),
        Field("size_bytes", &ArchiveBuild::SizeBytes), Field("error", &ArchiveBuild::Error),
        Field("created_at", &ArchiveBuild::CreatedAt), Field("updated_at", &ArchiveBuild::UpdatedAt));
  }
};

// BackupDestination is a restic repository. EncCredentials are sealed by the caller with
// the panel's backup key and kept as opaque bytes; the record has no JSON form.
struct BackupDestination {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "s3", "sftp" or "local"
  std::string RepoURL;
  std::vector<uint8_t> EncCredentials;
  bool Disabled = false;
  bool MetaEnabled = false;
  bool RequiresRecredential = false;
  NullString LastMetaAt;  // "" until the first panel-meta snapshot
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const BackupDestination&, const BackupDestination&) = default;
};

// --- Backup jobs, runs, snapshots and restore runs ---------------------------------------------

// ErrNoRows is how GetBackupSnapshotByResticID reports a missing row; the restore handlers
// answer its text.
inline const base::Error ErrNoRows = base::Sentinel("sql: no rows in result set");

// BackupJob is one scheduled backup of a component; JSON keys are its field names.
struct BackupJob {
  int64_t ID = 0;
  std::string Name;
  int64_t DestinationID = 0;
  std::string Component;     // "files", "databases" or "mail"
  std::string ScheduleKind;  // "hourly", "daily", "weekly" or "manual"
  std::string ScheduleHHMM;  // "HH:MM" of daily and weekly jobs
  int64_t ScheduleDOW = 0;   // 0 = Sunday
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;
  std::string AccountFilter;  // JSON text: "{}" = every active account, else {"include":[ids]}
  bool Enabled = false;
  NullString LastRunAt;
  NullString NextRunAt;  // NULL = due now
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const BackupJob&, const BackupJob&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using J = BackupJob;
    return base::json::Fields(
        Field("ID", &J::ID), Field("Name", &J::Name), Field("DestinationID", &J::DestinationID),
        Field("Component", &J::Component), Field("ScheduleKind", &J::ScheduleKind),
        Field("ScheduleHHMM", &J::ScheduleHHMM), Field("ScheduleDOW", &J::ScheduleDOW),
        Field("KeepLast", &J::KeepLast), Field("KeepDaily", &J::KeepDaily),
        Field("KeepWeekly", &J::KeepWeekly), Field("KeepMonthly", &J::KeepMonthly),
        Field("KeepYearly", &J::KeepYearly), Field("AccountFilter", &J::AccountFilter),
        Field("Enabled", &J::Enabled), Field("LastRunAt", &J::LastRunAt), Field("NextRunAt", &J::NextRunAt),
        Field("CreatedAt", &J::CreatedAt), Field("UpdatedAt", &J::UpdatedAt));
  }
};

// BackupJobRun is one start of a backup job.
struct BackupJobRun {
  int64_t ID = 0;
  int64_t JobID = 0;
  std::string State;  // "running", then "success", "partial" or "failed"
  NullString StartedAt;
  NullString FinishedAt;  // NULL while running
  int64_t AccountsTotal = 0;
  int64_t AccountsSucceeded = 0;
  int64_t AccountsFailed = 0;
  std::string Error;
  base::Time CreatedAt;

  friend bool operator==(const BackupJobRun&, const BackupJobRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = BackupJobRun;
    return base::json::Fields(Field("ID", &R::ID), Field("JobID", &R::JobID), Field("State", &R::State),
                              Field("StartedAt", &R::StartedAt), Field("FinishedAt", &R::FinishedAt),
                              Field("AccountsTotal", &R::AccountsTotal),
                              Field("AccountsSucceeded", &R::AccountsSucceeded),
                              Field("AccountsFailed", &R::AccountsFailed), Field("Error", &R::Error),
                              Field("CreatedAt", &R::CreatedAt));
  }
};

// RunProgress is a run's counts after BumpRunProgress.
struct RunProgress {
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Total = 0;

  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

// BackupSnapshot points at one restic snapshot of one account and component.
struct BackupSnapshot {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t JobRunID = 0;
  int64_t DestinationID = 0;
  std::string Component;
  std::string ResticSnapshotID;
  int64_t SizeBytes = 0;
  base::Time CreatedAt;

  friend bool operator==(const BackupSnapshot&, const BackupSnapshot&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using S = BackupSnapshot;
    return base::json::Fields(Field("ID", &S::ID), Field("AccountID", &S::AccountID),
                              Field("JobRunID", &S::JobRunID), Field("DestinationID", &S::DestinationID),
                              Field("Component", &S::Component),
                              Field("ResticSnapshotID", &S::ResticSnapshotID),
                              Field("SizeBytes", &S::SizeBytes), Field("CreatedAt", &S::CreatedAt));
  }
};

// BackupRestoreRun is one snapshot restore a user asked for; its times are the stored text.
struct BackupRestoreRun {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string SnapshotID;
  std::string Component;  // "" when the snapshot had no pointer row
  std::string Mode;
  std::string State;  // "running", then the caller's end state ("ok" or "failed")
  std::string StartedAt;
  NullString FinishedAt;  // NULL while running
  std::string Error;
  std::string InitiatedBy;
  std::string InitiatorIP;
  std::string CreatedAt;

  friend bool operator==(const BackupRestoreRun&, const BackupRestoreRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = BackupRestoreRun;
    return base::json::Fields(Field("ID", &R::ID), Field("AccountID", &R::AccountID),
                              Field("SnapshotID", &R::SnapshotID), Field("Component", &R::Component),
                              Field("Mode", &R::Mode), Field("State", &R::State),
                              Field("StartedAt", &R::StartedAt), Field("FinishedAt", &R::FinishedAt),
                              Field("Error", &R::Error), Field("InitiatedBy", &R::InitiatedBy),
                              Field("InitiatorIP", &R::InitiatorIP), Field("CreatedAt", &R::CreatedAt));
  }
};

// NewBackupRestoreRun is the input of InsertBackupRestoreRun.
struct NewBackupRestoreRun {
  int64_t AccountID = 0;
  std::string SnapshotID;
  std::string Component;
  std::string Mode;
  std::string InitiatedBy;
  std::string InitiatorIP;
};

// --- Disaster-recovery runs --------------------------------------------------------------------

using DRRunState = base::StringEnum<struct DRRunStateTag>;
inline const DRRunState kDRRunStaging{"staging"};
inline const DRRunState kDRRunSwapping{"swapping"};
inline const DRRunState kDRRunRestoring{"restoring"};
inline const DRRunState kDRRunSucceeded{"succeeded"};
inline const DRRunState kDRRunFailed{"failed"};

using DRAccountState = base::StringEnum<struct DRAccountStateTag>;
inline const DRAccountState kDRAccountPending{"pending"};
inline const DRAccountState kDRAccountCreating{"creating"};
inline const DRAccountState kDRAccountRestoring{"restoring"};
inline const DRAccountState kDRAccountFinalizing{"finalizing"};
inline const DRAccountState kDRAccountSucceeded{"succeeded"};
inline const DRAccountState kDRAccountFailed{"failed"};

// DRRun is one disaster-recovery attempt; JSON keys are its field names.
struct DRRun {
  int64_t ID = 0;
  DRRunState State;
  bool DryRun = false;
  std::string SnapshotID;  // the panel-meta snapshot restored from
  std::string DestinationKind;
  std::string DestinationURL;
  NullInt64 DestinationID;  // the destination holding the credentials in the restored database
  base::Time StartedAt;
  NullString FinishedAt;  // "" until the run ends
  std::string Error;

  friend bool operator==(const DRRun&, const DRRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("ID", &DRRun::ID), Field("State", &DRRun::State), Field("DryRun", &DRRun::DryRun),
        Field("SnapshotID", &DRRun::SnapshotID), Field("DestinationKind", &DRRun::DestinationKind),
        Field("DestinationURL", &DRRun::DestinationURL), Field("DestinationID", &DRRun::DestinationID),
        Field("StartedAt", &DRRun::StartedAt), Field("FinishedAt", &DRRun::FinishedAt),
        Field("Error", &DRRun::Error));
  }
};

// DRRunAccount is the restore progress of one account of a run.
struct DRRunAccount {
  int64_t RunID = 0;
  int64_t AccountID = 0;
  std::string Username;
  DRAccountState State;
  std::string Error;
  NullString StartedAt;   // "" before the first change
  NullString FinishedAt;  // "" before the end

  friend bool operator==(const DRRunAccount&, const DRRunAccount&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using A = DRRunAccount;
    return base::json::Fields(Field("RunID", &A::RunID), Field("AccountID", &A::AccountID),
                              Field("Username", &A::Username), Field("State", &A::State),
                              Field("Error", &A::Error), Field("StartedAt", &A::StartedAt),
                              Field("FinishedAt", &A::FinishedAt));
  }
};

// DRRunAccountCounts folds a run's account rows by state.
struct DRRunAccountCounts {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t InProgress = 0;  // creating, restoring and finalizing
  int64_t Succeeded = 0;
  int64_t Failed = 0;

  friend bool operator==(const DRRunAccountCounts&, const DRRunAccountCounts&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using C = DRRunAccountCounts;
    return base::json::Fields(Field("Total", &C::Total), Field("Pending", &C::Pending),
                              Field("InProgress", &C::InProgress), Field("Succeeded", &C::Succeeded),
                              Field("Failed", &C::Failed));
  }
};

// --- Security database (security.db) and the accounts' security switches -------------------

// MalwareScan is one malware scan of an account.
struct MalwareScan {
  int64_t ID = 0;
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string Trigger;  // "manual", "scheduled" or "watch"
  std::string State;    // "scanning", then "done" or "failed"
  int64_t FilesScanned = 0;
  int64_t FindingsCount = 0;
  std::string Error;
  std::optional<base::Time> StartedAt;   // absent while unset
  std::optional<base::Time> FinishedAt;  // absent until the scan ends
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MalwareScan&, const MalwareScan&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using S = MalwareScan;
    return base::json::Fields(
        Field("id", &S::ID), Field("account_id", &S::AccountID), Field("uid", &S::UID),
        Field("trigger", &S::Trigger), Field("state", &S::State), Field("files_scanned", &S::FilesScanned),
        Field("findings_count", &S::FindingsCount), Field("error", &S::Error, kOmitEmpty),
        Field("started_at", &S::StartedAt, kOmitEmpty), Field("finished_at", &S::FinishedAt, kOmitEmpty),
        Field("created_at", &S::CreatedAt), Field("updated_at", &S::UpdatedAt));
  }
};

// MalwareFinding is one infected file found by a scan.
struct MalwareFinding {
  int64_t ID = 0;
  int64_t ScanID = 0;
  int64_t AccountID = 0;
  std::string Path;
  std::string Signature;
  std::string Engine;
  std::string Severity;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string QuarantineID;  // "" while the file is not quarantined
  base::Time CreatedAt;

  friend bool operator==(const MalwareFinding&, const MalwareFinding&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using F = MalwareFinding;
    return base::json::Fields(
        Field("id", &F::ID), Field("scan_id", &F::ScanID), Field("account_id", &F::AccountID),
        Field("path", &F::Path), Field("signature", &F::Signature), Field("engine", &F::Engine),
        Field("severity", &F::Severity), Field("sha256", &F::SHA256, kOmitEmpty),
        Field("size_bytes", &F::SizeBytes), Field("quarantine_id", &F::QuarantineID, kOmitEmpty),
        Field("created_at", &F::CreatedAt));
  }
};

// MalwareQuarantine is one file copy the agent keeps in an account's quarantine.
struct MalwareQuarantine {
  std::string QuarantineID;  // the agent's id of the copy
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string OriginalPath;
  std::string QuarantinePath;
  std::optional<int64_t> FindingID;
  std::string State;  // "held", "preclean", "restored" or "deleted"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MalwareQuarantine&, const MalwareQuarantine&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using Q = MalwareQuarantine;
    return base::json::Fields(Field("quarantine_id", &Q::QuarantineID), Field("account_id", &Q::AccountID),
                              Field("uid", &Q::UID), Field("original_path", &Q::OriginalPath),
                              Field("quarantine_path", &Q::QuarantinePath),
                              Field("finding_id", &Q::FindingID, kOmitEmpty), Field("state", &Q::State),
                              Field("created_at", &Q::CreatedAt), Field("updated_at", &Q::UpdatedAt));
  }
};

// NewMalwareQuarantine is the input of InsertMalwareQuarantine.
struct NewMalwareQuarantine {
  std::string QuarantineID;
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string OriginalPath;
  std::string QuarantinePath;
  std::optional<int64_t> FindingID;
};

// The keys of security_settings.
inline constexpr std::string_view kSettingMalwareAutoQuarantine = "malware_auto_quarantine";
inline constexpr std::string_view kSettingMalwareAutoClean = "malware_auto_clean";
inline constexpr std::string_view kSettingMalwareAutoSuspend = "malware_auto_suspend";
inline constexpr std::string_view kSettingWAFMode = "waf_mode";

// ObjectCacheState is an account's Redis object cache as the agent last reported it.
struct ObjectCacheState {
  bool Enabled = false;
  std::string Socket;

  friend bool operator==(const ObjectCacheState&, const ObjectCacheState&) = default;
};

// --- Foreign source servers ------------------------------------------------------------------

// WHMServerRow is a registered WHM source with its sealed credentials (empty when NULL).
// Handlers answer Server alone; the sealed bytes never leave the panel.
struct WHMServerRow {
  types::WHMServer Server;
  std::vector<uint8_t> WHMTokenEnc;
  std::vector<uint8_t> SSHKeyEnc;

  friend bool operator==(const WHMServerRow&, const WHMServerRow&) = default;
};

// DAServerRow is a registered DirectAdmin source with its sealed credentials.
struct DAServerRow {
  types::DAServer Server;
  std::vector<uint8_t> DALoginKeyEnc;
  std::vector<uint8_t> SSHKeyEnc;

  friend bool operator==(const DAServerRow&, const DAServerRow&) = default;
};

// WHMServerInsert registers a WHM source. Empty values take the defaults: port 2087, user
// "root", transport "ssh"; empty credentials are stored as NULL. SSHPort is kept as given.
struct WHMServerInsert {
  std::string Label;
  std::string Hostname;
  int64_t Port = 0;
  std::string WHMUser;
  std::vector<uint8_t> WHMTokenEnc;
  std::string SSHUser;
  int64_t SSHPort = 0;
  std::vector<uint8_t> SSHKeyEnc;
  std::string SSHPubKeyFP;
  std::string TLSFingerprint;
  std::string SSHHostFP;
  std::string PreferredTransport;
};

// DAServerInsert registers a DirectAdmin source; defaults: port 2222, user "admin",
// transport "ssh", scope "admin".
struct DAServerInsert {
  std::string Label;
  std::string Hostname;
  int64_t Port = 0;
  std::string DAUser;
  std::vector<uint8_t> DALoginKeyEnc;
  std::string DACreator;
  std::string SSHUser;
  int64_t SSHPort = 0;
  std::vector<uint8_t> SSHKeyEnc;
  std::string SSHPubKeyFP;
  std::string TLSFingerprint;
  std::string SSHHostFP;
  std::string PreferredTransport;
  std::optional<int64_t> OwnerAccountID;
  std::string DAScope;
};

// WHMServerPatch changes the fields that are present, empty values included; an empty
// credential is stored as NULL.
struct WHMServerPatch {
  std::optional<std::string> Label;
  std::optional<std::string> Hostname;
  std::optional<int64_t> Port;
  std::optional<std::string> WHMUser;
  std::optional<std::vector<uint8_t>> WHMTokenEnc;
  std::optional<std::string> SSHUser;
  std::optional<int64_t> SSHPort;
  std::optional<std::vector<uint8_t>> SSHKeyEnc;
  std::optional<std::string> SSHPubKeyFP;
  std::optional<std::string> TLSFingerprint;
  std::optional<std::string> SSHHostFP;
  std::optional<std::string> PreferredTransport;
  std::optional<base::Time> LastProbedAt;
  std::optional<std::string> LastStatus;
};

// DAServerPatch is WHMServerPatch for DirectAdmin sources; owner and creation time are fixed.
struct DAServerPatch {
  std::optional<std::string> Label;
  std::optional<std::string> Hostname;
  std::optional<int64_t> Port;
  std::optional<std::string> DAUser;
  std::optional<std::vector<uint8_t>> DALoginKeyEnc;
  std::optional<std::string> DACreator;
  std::optional<std::string> SSHUser;
  std::optional<int64_t> SSHPort;
  std::optional<std::vector<uint8_t>> SSHKeyEnc;
  std::optional<std::string> SSHPubKeyFP;
  std::optional<std::string> TLSFingerprint;
  std::optional<std::string> SSHHostFP;
  std::optional<std::string> PreferredTransport;
  std::optional<base::Time> LastProbedAt;
  std::optional<std::string> LastStatus;
  std::optional<std::string> DAScope;
};

// --- Foreign migration runs and items --------------------------------------------------------

// MigrationItemInsert is one source account of a new migration run; the target password
// comes sealed by the caller.
struct MigrationItemInsert {
  std::string SourceUser;
  std::string SourceDomain;
  std::string SourcePackage;
  int64_t SourceSizeBytes = 0;
  std::string TargetUsername;
  std::string TargetEmail;
  std::vector<uint8_t> TargetPasswordEnc;
  int64_t TargetPackageID = 0;
};
using WHMMigrationItemInsert = MigrationItemInsert;
using DAMigrationItemInsert = MigrationItemInsert;

// A run holds at most this many items.
inline constexpr size_t kMaxMigrationItems = 1000;

// NewWHMMigration is the input of CreateWHMMigration. Concurrency is kept within 1..16
// (0 or less means 2); an empty collision policy means "skip".
struct NewWHMMigration {
  int64_t ServerID = 0;
  types::CollisionPolicy CollisionPolicy;
  std::optional<int64_t> DefaultPackageID;
  int64_t Concurrency = 0;
  int64_t InitiatedBy = 0;
  std::vector<WHMMigrationItemInsert> Items;
};

// NewDAMigration is NewWHMMigration with the owning account of a DirectAdmin run.
struct NewDAMigration {
  int64_t ServerID = 0;
  types::CollisionPolicy CollisionPolicy;
  std::optional<int64_t> DefaultPackageID;
  int64_t Concurrency = 0;
  int64_t InitiatedBy = 0;
  std::optional<int64_t> OwnerAccountID;
  std::vector<DAMigrationItemInsert> Items;
};

// CreatedMigration is a new run's id and its items' ids in the order given.
struct CreatedMigration {
  int64_t ID = 0;
  std::vector<int64_t> ItemIDs;
};

// WHMMigrationItemRow is an item with its sealed target password; handlers answer Item only.
struct WHMMigrationItemRow {
  types::WHMMigrationItem Item;
  std::vector<uint8_t> TargetPasswordEnc;

  friend bool operator==(const WHMMigrationItemRow&, const WHMMigrationItemRow&) = default;
};

struct DAMigrationItemRow {
  types::DAMigrationItem Item;
  std::vector<uint8_t> TargetPasswordEnc;

  friend bool operator==(const DAMigrationItemRow&, const DAMigrationItemRow&) = default;
};

// --- Metrics database (metrics.db) -------------------------------------------------------------

// ResourceMetric is one raw sample of an account's resource use.
struct ResourceMetric {
  int64_t AccountID = 0;
  base::Time Timestamp;
  int64_t CPUUsecDelta = 0;
  int64_t MemBytes = 0;
  int64_t IOReadDelta = 0;
  int64_t IOWriteDelta = 0;
  int64_t DiskBytes = 0;
  int64_t BWOutDelta = 0;

  friend bool operator==(const ResourceMetric&, const ResourceMetric&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = ResourceMetric;
    return base::json::Fields(Field("account_id", &M::AccountID), Field("ts", &M::Timestamp),
                              Field("cpu_usec_delta", &M::CPUUsecDelta), Field("mem_bytes", &M::MemBytes),
                              Field("io_read_delta", &M::IOReadDelta),
                              Field("io_write_delta", &M::IOWriteDelta), Field("disk_bytes", &M::DiskBytes),
                              Field("bw_out_delta", &M::BWOutDelta));
  }
};

// AggregateMetric is one point of a chart series: an hourly or daily bucket, a raw sample
// (totals and peaks both the sample's deltas), or the sum over several accounts.
struct AggregateMetric {
  int64_t AccountID = 0;  // 0 for sums over several accounts
  base::Time Timestamp;
  int64_t CPUUsec = 0;
  int64_t CPUUsecPeak = 0;
  int64_t MemBytesMax = 0;
  int64_t MemBytesAvg = 0;
  int64_t IOReadBytes = 0;
  int64_t IOReadPeak = 0;
  int64_t IOWriteBytes = 0;
  int64_t IOWritePeak = 0;
  int64_t DiskBytesMax = 0;
  int64_t BWOutBytes = 0;
  int64_t BWOutPeak = 0;

  friend bool operator==(const AggregateMetric&, const AggregateMetric&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = AggregateMetric;
    return base::json::Fields(
        Field("account_id", &M::AccountID), Field("ts", &M::Timestamp), Field("cpu_usec", &M::CPUUsec),
        Field("cpu_usec_peak", &M::CPUUsecPeak), Field("mem_bytes_max", &M::MemBytesMax),
        Field("mem_bytes_avg", &M::MemBytesAvg), Field("io_read_bytes", &M::IOReadBytes),
        Field("io_read_peak", &M::IOReadPeak), Field("io_write_bytes", &M::IOWriteBytes),
        Field("io_write_peak", &M::IOWritePeak), Field("disk_bytes_max", &M::DiskBytesMax),
        Field("bw_out_bytes", &M::BWOutBytes), Field("bw_out_peak", &M::BWOutPeak));
  }
};

// ActiveAccount is an account whose resources are sampled.
struct ActiveAccount {
  int64_t ID = 0;
  uint32_t UID = 0;

  friend bool operator==(const ActiveAccount&, const ActiveAccount&) = default;
};

// The metrics tiers that name a table.
inline constexpr std::string_view kMetricsTierRaw = "raw";
inline constexpr std::string_view kMetricsTierHourly = "hourly";
inline constexpr std::string_view kMetricsTierDaily = "daily";

// --- The store ----------------------------------------------------------------------------

class Store {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only Open makes a Store.
  explicit Store(Key /*unused*/);

  // Open opens panel.db at path (creating it where missing), applies pending migrations,
  // moves any resource-metrics tables into metrics.db, and opens metrics.db and
  // security.db beside it with their tables in place. On error nothing stays open.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Close closes the three files, each even when an earlier close failed, and returns the
  // first error.
  base::Result<void> Close();
  // Ping checks panel.db's connection (the readiness probe).
  base::Result<void> Ping(const base::Context& ctx);
  // DB is the panel.db handle, for the few callers that run statements of their own.
  sqlite::Database& DB() { return *db_; }

  // Migrate brings panel.db up to date with the embedded migrations.
  base::Result<void> Migrate(const base::Context& ctx);

  // --- Job queue
  base::Result<int64_t> CreateJob(const base::Context& ctx, std::string_view kind, std::string_view payload,
                                  std::optional<int64_t> account_id);
  base::Result<int64_t> EnqueueJob(const base::Context& ctx, std::string_view kind, std::string_view payload,
                                   std::optional<int64_t> account_id, std::string_view lane,
                                   std::string_view resource_key, int64_t max_attempts);
  // ClaimNextJobInLane takes the lane's oldest claimable job; ErrNotFound when there is none.
  // A cap above 0 limits the running jobs of the lane per resource key.
  base::Result<Job> ClaimNextJobInLane(const base::Context& ctx, std::string_view lane,
                                       std::string_view worker_id, int64_t cap, base::Time lease_until,
                                       base::Time now);
  base::Result<void> RenewLease(const base::Context& ctx, int64_t id, std::string_view worker_id,
                                base::Time lease_until);
  base::Result<void> CompleteJob(const base::Context& ctx, int64_t id, std::string_view result);
  // RequeueOrFail reports whether the job went back to pending (attempts left) or failed.
  base::Result<bool> RequeueOrFail(const base::Context& ctx, int64_t id, std::string_view result,
                                   base::Time not_before);
  base::Result<int64_t> RecoverStaleJobs(const base::Context& ctx, base::Time now);
  base::Result<Job> GetJob(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Job>> ListJobs(const base::Context& ctx, std::span<const std::string> kinds,
                                          std::optional<int64_t> account_id, int64_t limit);
  base::Result<bool> HasActiveJobForDomain(const base::Context& ctx, std::string_view kind,
                                           int64_t domain_id);

  // --- Settings and audit
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Result<void> LogAudit(const base::Context& ctx, const AuditEntry& entry);

  // --- Accounts
  base::Result<CreatedAccount> CreateAccount(const base::Context& ctx, NewAccount account);
  base::Result<types::Account> GetAccount(const base::Context& ctx, int64_t id);
  base::Result<types::Account> GetAccountByUsername(const base::Context& ctx, std::string_view username);
  base::Result<types::Account> GetAccountByUID(const base::Context& ctx, uint32_t uid);
  base::Result<AccountAuth> GetAccountForAuth(const base::Context& ctx, std::string_view username);
  base::Result<std::vector<types::Account>> ListAccounts(const base::Context& ctx,
                                                         const AccountListFilter& filter);
  // GetAccounts reads the accounts of ids in one statement, in the order of ids; an id
  // without a row is left out.
  base::Result<std::vector<types::Account>> GetAccounts(const base::Context& ctx,
                                                        std::span<const int64_t> ids);
  base::Result<void> SetAccountState(const base::Context& ctx, int64_t id, const types::AccountState& state);
  base::Result<void> SetAccountSuspended(const base::Context& ctx, int64_t id, bool suspended);
  base::Result<void> SetTOTPSecret(const base::Context& ctx, int64_t id, std::string_view secret);
  base::Result<void> ConfirmTOTPEnrollment(const base::Context& ctx, int64_t id);
  base::Result<void> DisableTOTP(const base::Context& ctx, int64_t id);
  base::Result<void> DeleteAccount(const base::Context& ctx, int64_t id);

  // --- Sessions, API keys and sign-on tokens
  base::Result<void> CreateSession(const base::Context& ctx, const Session& session);
  base::Result<Session> GetSession(const base::Context& ctx, std::string_view id);
  base::Result<void> TouchSession(const base::Context& ctx, std::string_view id, base::Duration lifetime);
  base::Result<void> DeleteSession(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> DeleteSessionsForAccount(const base::Context& ctx, int64_t account_id);
  // UpdateAccountPassword stores the new hash and then ends every session of the account.
  base::Result<void> UpdateAccountPassword(const base::Context& ctx, int64_t account_id,
                                           std::string_view password_hash);
  base::Result<IssuedAPIKey> CreateAPIKey(const base::Context& ctx, int64_t account_id,
                                          std::string_view name);
  base::Result<APIKey> LookupAPIKey(const base::Context& ctx, std::string_view presented);
  base::Result<void> TouchAPIKey(const base::Context& ctx, int64_t id);
  base::Result<std::vector<APIKey>> ListAPIKeys(const base::Context& ctx, int64_t account_id);
  base::Result<void> RevokeAPIKey(const base::Context& ctx, int64_t key_id, int64_t account_id);
  base::Result<std::string> CreateSSOToken(const base::Context& ctx, int64_t account_id,
                                           base::Duration lifetime);
  // ConsumeSSOToken redeems a token once and returns its account id; ErrNotFound for an
  // unknown, used or expired token.
  base::Result<int64_t> ConsumeSSOToken(const base::Context& ctx, std::string_view presented);

  // --- Packages
  base::Result<int64_t> CreatePackage(const base::Context& ctx, std::string_view name,
                                      std::optional<int64_t> owner_id, const types::Limits& limits);
  base::Result<types::Package> GetPackage(const base::Context& ctx, int64_t id);
  base::Result<std::vector<types::Package>> ListPackages(const base::Context& ctx);
  base::Result<std::vector<types::Package>> ListPackagesFor(const base::Context& ctx,
                                                            std::optional<int64_t> owner_id);
  base::Result<std::vector<types::Package>> ListSystemPackages(const base::Context& ctx);
  base::Result<void> UpdatePackage(const base::Context& ctx, int64_t id, std::string_view name,
                                   const types::Limits& limits);
  base::Result<void> DeletePackage(const base::Context& ctx, int64_t id);
  base::Result<bool> PackageReferenced(const base::Context& ctx, int64_t id);

  // --- Reseller hierarchy, impersonation and audit queries
  // Descendants gives the ids of every account below id, at any depth, id itself excluded.
  base::Result<std::vector<int64_t>> Descendants(const base::Context& ctx, int64_t id);
  // IsDescendant is true when id is ancestor itself or lies below it.
  base::Result<bool> IsDescendant(const base::Context& ctx, int64_t ancestor, int64_t id);
  // A reseller without a pool row has an unlimited pool: four zeros.
  base::Result<types::ResellerLimits> GetResellerLimits(const base::Context& ctx, int64_t reseller_id);
  base::Result<void> SetResellerLimits(const base::Context& ctx, int64_t reseller_id,
                                       const types::ResellerLimits& limits);
  // ResellerUsage sums the packages of the reseller's direct children in every state but "deleting".
  base::Result<types::ResellerUsage> ResellerUsage(const base::Context& ctx, int64_t reseller_id);
  // CheckAllocation fails with an error wrapping ErrAllocationExceeded when one more account
  // with these package limits would not fit the reseller's pool. It writes nothing.
  base::Result<void> CheckAllocation(const base::Context& ctx, int64_t reseller_id,
                                     const types::Limits& limits);
  // CreateAccountInPool is CheckAllocation (with the limits of account.PackageID) and
  // CreateAccount in one transaction, so that concurrent creations cannot overfill a pool.
  base::Result<CreatedAccount> CreateAccountInPool(const base::Context& ctx, int64_t reseller_id,
                                                   NewAccount account);
  // ChangeAccountPackage records package_id as the account's package. With a reseller id it
  // first checks that reseller's pool with the new package counted in place of the account's
  // current one (the user count unchanged), in the same transaction. ErrNotFound for an
  // unknown account or package.
  base::Result<void> ChangeAccountPackage(const base::Context& ctx, int64_t account_id, int64_t package_id,
                                          std::optional<int64_t> pool_reseller_id);
  // StartImpersonation ends the session's active impersonation and starts the new one at
  // the same instant.
  base::Result<int64_t> StartImpersonation(const base::Context& ctx, std::string_view session_id,
                                           int64_t operator_id, int64_t target_id, std::string_view reason);
  base::Result<void> EndImpersonation(const base::Context& ctx, std::string_view session_id);
  // ActiveImpersonation is absent, without error, for a session that impersonates nobody.
  base::Result<std::optional<Impersonation>> ActiveImpersonation(const base::Context& ctx,
                                                                 std::string_view session_id);
  // Newest first; a limit of 0 or less lists everything.
  base::Result<std::vector<Impersonation>> ListImpersonations(const base::Context& ctx,
                                                              std::optional<int64_t> operator_id,
                                                              std::optional<int64_t> target_id,
                                                              int64_t limit);
  // Newest first; a limit outside 1..500 lists 100; a negative offset is 0.
  base::Result<std::vector<AuditEntry>> ListAudit(const base::Context& ctx, std::optional<int64_t> actor_id,
                                                  std::string_view action, std::string_view target,
                                                  int64_t limit, int64_t offset);

  // --- Domains
  // CreateDomain inserts the domain in "provisioning"; ErrDomainExists for a name any row holds.
  base::Result<int64_t> CreateDomain(const base::Context& ctx, const NewDomain& domain);
  base::Result<types::Domain> GetDomain(const base::Context& ctx, int64_t id);
  base::Result<types::Domain> GetDomainByName(const base::Context& ctx, std::string_view name);
  // ListDomains narrows to the account when given and to the state when not empty.
  base::Result<std::vector<types::Domain>> ListDomains(const base::Context& ctx,
                                                       std::optional<int64_t> account_id,
                                                       std::string_view state);
  base::Result<std::vector<types::Domain>> ListSubdomains(const base::Context& ctx, int64_t parent_id);
  // CountDomainsByType counts the account's domains of the type that are not "deleting".
  base::Result<int64_t> CountDomainsByType(const base::Context& ctx, int64_t account_id,
                                           const types::DomainType& type);
  base::Result<void> SetDomainState(const base::Context& ctx, int64_t id, const types::DomainState& state);
  base::Result<void> SetDomainPHPVersion(const base::Context& ctx, int64_t id, std::string_view version);
  base::Result<void> SetDomainCache(const base::Context& ctx, int64_t id, bool enabled, int64_t ttl_seconds);
  // The digest is the lower-case hex SHA-256 of the purge token; empty clears it.
  base::Result<void> SetDomainPurgeTokenHash(const base::Context& ctx, int64_t id, std::string_view digest);
  // GetDomainByPurgeTokenHash: ErrNotFound for the empty digest, which every domain without a plugin holds.
  base::Result<types::Domain> GetDomainByPurgeTokenHash(const base::Context& ctx, std::string_view digest);
  base::Result<void> DeleteDomain(const base::Context& ctx, int64_t id);

  // --- DNS zones, records and settings
  base::Result<std::vector<DNSZone>> ListDNSZones(const base::Context& ctx);
  base::Result<int64_t> CreateDNSZone(const base::Context& ctx, int64_t domain_id,
                                      std::string_view zone_name);
  base::Result<DNSZone> GetDNSZone(const base::Context& ctx, int64_t id);
  base::Result<DNSZone> GetDNSZoneByDomain(const base::Context& ctx, int64_t domain_id);
  base::Result<void> SetDNSZoneState(const base::Context& ctx, int64_t id, std::string_view state);
  base::Result<void> DeleteDNSZone(const base::Context& ctx, int64_t id);
  // CreateDNSRecord stores a TTL of 0 as kDefaultDNSTTL. A duplicate's error text holds "UNIQUE".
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

  // --- Certificates and pending requests (found by the domain's id)
  // EnsureSSLCertificate returns the id of the domain's row, inserting one in "none" when missing.
  base::Result<int64_t> EnsureSSLCertificate(const base::Context& ctx, int64_t domain_id);
  base::Result<types::SSLCertificate> GetSSLCertificate(const base::Context& ctx, int64_t domain_id);
  base::Result<void> SetSSLStatus(const base::Context& ctx, int64_t domain_id,
                                  const types::SSLStatus& status);
  // SetSSLIssued records an issued certificate; auto_renew keeps its value.
  base::Result<void> SetSSLIssued(const base::Context& ctx, int64_t domain_id, const IssuedCertificate& cert);
  // SetSSLFailed records the error and keeps the earlier certificate's details.
  base::Result<void> SetSSLFailed(const base::Context& ctx, int64_t domain_id, std::string_view error_text);
  // SetSSLIssuedFromExternal records an uploaded certificate, which is never renewed automatically.
  base::Result<void> SetSSLIssuedFromExternal(const base::Context& ctx, int64_t domain_id,
                                              const IssuedCertificate& cert);
  // ListSSLDueForRenewal lists issued, auto-renewed certificates that end before cutoff.
  base::Result<std::vector<types::SSLCertificate>> ListSSLDueForRenewal(const base::Context& ctx,
                                                                        base::Time cutoff);
  // UpsertSSLPendingCSR replaces the domain's outstanding request, keeping its id. The
  // record's ID and CreatedAt are not used.
  base::Result<void> UpsertSSLPendingCSR(const base::Context& ctx, const SSLPendingCSR& csr);
  base::Result<SSLPendingCSR> GetSSLPendingCSR(const base::Context& ctx, int64_t domain_id);
  base::Result<void> DeleteSSLPendingCSR(const base::Context& ctx, int64_t domain_id);

  // --- Crons, SSH keys and PHP extensions
  base::Result<int64_t> CreateCron(const base::Context& ctx, const NewCron& cron);
  base::Result<std::vector<types::AccountCron>> ListCrons(const base::Context& ctx, int64_t account_id);
  base::Result<std::vector<types::AccountCron>> ListActiveCrons(const base::Context& ctx, int64_t account_id);
  base::Result<types::AccountCron> GetCron(const base::Context& ctx, int64_t id);
  // UpdateCron changes the given fields only; with none given it does nothing, not even a lookup.
  base::Result<void> UpdateCron(const base::Context& ctx, int64_t id, const CronPatch& patch);
  base::Result<void> DeleteCron(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountCrons(const base::Context& ctx, int64_t account_id);
  // CreateSSHKey: ErrSSHKeyExists when the account holds a key of that fingerprint.
  base::Result<int64_t> CreateSSHKey(const base::Context& ctx, const NewSSHKey& key);
  base::Result<std::vector<types::SSHKey>> ListSSHKeys(const base::Context& ctx, int64_t account_id);
  base::Result<types::SSHKey> GetSSHKey(const base::Context& ctx, int64_t id);
  base::Result<void> SetSSHKeyRevoked(const base::Context& ctx, int64_t id, bool revoked);
  base::Result<void> DeleteSSHKey(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountSSHKeys(const base::Context& ctx, int64_t account_id);
  // BuildAuthorizedKeysFile renders the account's authorized_keys text from keys, in their order.
  static std::string BuildAuthorizedKeysFile(std::span<const types::SSHKey> keys);
  base::Result<std::vector<std::string>> ListAccountPHPExtensions(const base::Context& ctx,
                                                                  int64_t account_id);
  // SetAccountPHPExtensions replaces the account's set in one transaction.
  base::Result<void> SetAccountPHPExtensions(const base::Context& ctx, int64_t account_id,
                                             std::span<const std::string> extensions);

  // --- MariaDB and MongoDB records
  base::Result<int64_t> CreateMariaDBUserSuffixed(const base::Context& ctx, const NewMariaDBUser& user);
  // GetMariaDBUser gives the account's primary user (empty suffix).
  base::Result<MariaDBUser> GetMariaDBUser(const base::Context& ctx, int64_t account_id);
  base::Result<MariaDBUser> GetMariaDBUserByID(const base::Context& ctx, int64_t id);
  base::Result<MariaDBUser> GetMariaDBUserByUsername(const base::Context& ctx, std::string_view username);
  // ListMariaDBUsers puts the primary user first, the rest by id.
  base::Result<std::vector<MariaDBUser>> ListMariaDBUsers(const base::Context& ctx, int64_t account_id);
  // The sealed password: its sealing and opening belong to the callers.
  base::Result<void> SetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id, std::string_view sealed);
  base::Result<std::string> GetMariaDBUserPasswordEnc(const base::Context& ctx, int64_t id);
  base::Result<void> SetMariaDBUserState(const base::Context& ctx, int64_t id, std::string_view state);
  base::Result<void> DeleteMariaDBUser(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CreateMariaDBDatabase(const base::Context& ctx, int64_t account_id,
                                              std::string_view name, std::string_view short_name);
  base::Result<std::vector<MariaDBDatabase>> ListMariaDBDatabases(const base::Context& ctx,
                                                                  int64_t account_id);
  base::Result<std::vector<MariaDBDatabase>> ListAllMariaDBDatabases(const base::Context& ctx);
  base::Result<MariaDBDatabase> GetMariaDBDatabase(const base::Context& ctx, int64_t id);
  base::Result<MariaDBDatabase> GetMariaDBDatabaseByName(const base::Context& ctx, int64_t account_id,
                                                         std::string_view name);
  base::Result<void> SetMariaDBDatabaseState(const base::Context& ctx, int64_t id, std::string_view state);
  base::Result<void> DeleteMariaDBDatabase(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountMariaDBDatabases(const base::Context& ctx, int64_t account_id);
  // UpsertMariaDBGrant stores the pair's privileges ("ALL" for empty text) and returns the pair's row id.
  base::Result<int64_t> UpsertMariaDBGrant(const base::Context& ctx, int64_t database_id, int64_t user_id,
                                           std::string_view privileges);
  base::Result<void> DeleteMariaDBGrant(const base::Context& ctx, int64_t database_id, int64_t user_id);
  // ListGrantsForDatabase orders by user name.
  base::Result<std::vector<MariaDBGrantDetail>> ListGrantsForDatabase(const base::Context& ctx,
                                                                      int64_t database_id);
  base::Result<MariaDBGrant> GetMariaDBGrant(const base::Context& ctx, int64_t database_id, int64_t user_id);
  base::Result<int64_t> CreateMongoDatabase(const base::Context& ctx, int64_t account_id,
                                            std::string_view username, std::string_view db_name);
  base::Result<MongoDatabase> GetMongoDatabase(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetMongoDatabaseState(const base::Context& ctx, int64_t id, std::string_view state);
  base::Result<void> DeleteMongoDatabase(const base::Context& ctx, int64_t id);

  // --- Slow-query watcher
  base::Result<WatcherConfig> GetWatcherConfig(const base::Context& ctx, int64_t account_id);
  base::Result<void> UpsertWatcherConfig(const base::Context& ctx, int64_t account_id,
                                         int64_t max_query_seconds, bool enabled);
  // ListWatcherThresholds gives every active MariaDB user with its account's setting, or
  // kDefaultMaxQuerySeconds and enabled where the account has none.
  base::Result<std::vector<WatcherThreshold>> ListWatcherThresholds(const base::Context& ctx);
  base::Result<void> LogWatcherKill(const base::Context& ctx, const WatcherKillEntry& entry);
  // Newest first, at most limit rows.
  base::Result<std::vector<WatcherKillEntry>> ListWatcherKills(const base::Context& ctx,
                                                               std::optional<int64_t> account_id,
                                                               int64_t limit);

  // --- Application installs
  base::Result<int64_t> CreateScriptInstall(const base::Context& ctx, const ScriptInstallInsert& install);
  base::Result<ScriptInstall> GetScriptInstall(const base::Context& ctx, int64_t id);
  // ListScriptInstalls lists every account's installs for an id of 0 or less; newest first.
  base::Result<std::vector<ScriptInstall>> ListScriptInstalls(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetScriptInstallState(const base::Context& ctx, int64_t id, std::string_view state,
                                           std::string_view error_text);
  // GetScriptInstallChild gives the staging copy of a live install.
  base::Result<ScriptInstall> GetScriptInstallChild(const base::Context& ctx, int64_t parent_id);
  base::Result<void> DeleteScriptInstall(const base::Context& ctx, int64_t id);

  // --- Mail (domains, mailboxes, aliases, spam policy); Postfix and Dovecot read these rows
  base::Result<int64_t> CreateMailDomain(const base::Context& ctx, int64_t account_id,
                                         std::string_view domain);
  base::Result<MailDomain> GetMailDomain(const base::Context& ctx, int64_t id);
  base::Result<MailDomain> GetMailDomainByName(const base::Context& ctx, std::string_view domain);
  // ListMailDomains lists the account's domains, or every domain for an id of 0 or less.
  base::Result<std::vector<MailDomain>> ListMailDomains(const base::Context& ctx, int64_t account_id);
  base::Result<void> DeleteMailDomain(const base::Context& ctx, int64_t id);
  // MailInstalled gives {false, ""} when the state row is missing.
  base::Result<MailInstallState> MailInstalled(const base::Context& ctx);
  base::Result<void> SetMailInstalled(const base::Context& ctx, std::string_view hostname);
  base::Result<int64_t> CreateMailbox(const base::Context& ctx, int64_t account_id, int64_t domain_id,
                                      std::string_view local_part, std::string_view password_hash,
                                      int64_t quota_bytes);
  base::Result<Mailbox> GetMailbox(const base::Context& ctx, int64_t id);
  base::Result<Mailbox> GetMailboxByAddress(const base::Context& ctx, int64_t domain_id,
                                            std::string_view local_part);
  // ListMailboxes lists the account's mailboxes, or every mailbox for an id of 0 or less.
  base::Result<std::vector<Mailbox>> ListMailboxes(const base::Context& ctx, int64_t account_id);
  base::Result<std::string> GetMailboxPasswordHash(const base::Context& ctx, int64_t id);
  base::Result<void> SetMailboxPasswordHash(const base::Context& ctx, int64_t id, std::string_view hash);
  base::Result<void> SetMailboxQuota(const base::Context& ctx, int64_t id, int64_t quota_bytes);
  base::Result<void> DeleteMailbox(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountMailboxesForAccount(const base::Context& ctx, int64_t account_id);
  base::Result<int64_t> CreateMailAlias(const base::Context& ctx, int64_t domain_id,
                                        std::string_view local_part, std::string_view target);
  base::Result<MailAlias> GetMailAlias(const base::Context& ctx, int64_t id);
  // ListMailAliasesForDomain orders by local part.
  base::Result<std::vector<MailAlias>> ListMailAliasesForDomain(const base::Context& ctx, int64_t domain_id);
  base::Result<void> UpdateMailAliasTarget(const base::Context& ctx, int64_t id, std::string_view target);
  base::Result<void> DeleteMailAlias(const base::Context& ctx, int64_t id);
  // GetSpamConfig gives the defaults ("tag", 6, 15) for a domain that saved no policy.
  base::Result<SpamConfig> GetSpamConfig(const base::Context& ctx, int64_t domain_id);
  base::Result<void> PutSpamConfig(const base::Context& ctx, const SpamConfig& config);
  base::Result<int64_t> AddSpamListEntry(const base::Context& ctx, int64_t domain_id, std::string_view kind,
                                         std::string_view pattern);
  // ListSpamListEntries orders by kind (blacklist first), then pattern.
  base::Result<std::vector<SpamListEntry>> ListSpamListEntries(const base::Context& ctx, int64_t domain_id);
  base::Result<void> DeleteSpamListEntry(const base::Context& ctx, int64_t id);

  // --- Mail nodes
  base::Result<int64_t> CreateMailNode(const base::Context& ctx, const NewMailNode& node);
  // GetActiveMailNode gives the active node with the highest id; ErrNotFound when none is
  // active (mail then goes to the local agent).
  base::Result<MailNode> GetActiveMailNode(const base::Context& ctx);
  base::Result<MailNode> GetMailNode(const base::Context& ctx, int64_t id);
  // ListMailNodes lists every pairing, newest first.
  base::Result<std::vector<MailNode>> ListMailNodes(const base::Context& ctx);
  base::Result<void> SetMailNodeState(const base::Context& ctx, int64_t id, std::string_view state);
  // TouchMailNodeLastSeen stamps last_seen only; an unknown id is no error.
  base::Result<void> TouchMailNodeLastSeen(const base::Context& ctx, int64_t id);

  // --- Archive builds and backup destinations. Database errors come back unchanged;
  // updates and deletes of a missing row do nothing.
  // InsertArchiveBuild stores a "pending" build and sets build.ID and build.State.
  base::Result<void> InsertArchiveBuild(const base::Context& ctx, ArchiveBuild& build);
  base::Result<void> UpdateArchiveBuildState(const base::Context& ctx, int64_t id,
                                             const ArchiveBuildState& state, std::string_view path,
                                             int64_t size_bytes, std::string_view error_text);
  // ListArchiveBuildsForAccount gives the newest builds first; a limit below 1 means 50.
  base::Result<std::vector<ArchiveBuild>> ListArchiveBuildsForAccount(const base::Context& ctx,
                                                                      int64_t account_id, int64_t limit);
  base::Result<ArchiveBuild> GetArchiveBuild(const base::Context& ctx, int64_t id);
  base::Result<void> DeleteArchiveBuild(const base::Context& ctx, int64_t id);
  // InsertBackupDestination sets dest.ID; a duplicate name is the database's UNIQUE error.
  base::Result<void> InsertBackupDestination(const base::Context& ctx, BackupDestination& dest);
  // UpdateBackupDestination rewrites everything but created_at and last_meta_at.
  base::Result<void> UpdateBackupDestination(const base::Context& ctx, const BackupDestination& dest);
  base::Result<void> UpdateBackupDestinationRepoURL(const base::Context& ctx, int64_t id,
                                                    std::string_view url);
  base::Result<void> MarkBackupDestinationMetaEmitted(const base::Context& ctx, int64_t id, base::Time at);
  // ListBackupDestinations orders by name.
  base::Result<std::vector<BackupDestination>> ListBackupDestinations(const base::Context& ctx);
  base::Result<BackupDestination> GetBackupDestination(const base::Context& ctx, int64_t id);
  // DeleteBackupDestination also deletes its jobs, their runs and its snapshot pointers.
  base::Result<void> DeleteBackupDestination(const base::Context& ctx, int64_t id);

  // --- Backup jobs, runs, snapshots and restore runs. Database errors come back unchanged.
  // InsertBackupJob sets job.ID; the job is due at once (next_run_at NULL).
  base::Result<void> InsertBackupJob(const base::Context& ctx, BackupJob& job);
  // UpdateBackupJob rewrites name through enabled; the run times stay.
  base::Result<void> UpdateBackupJob(const base::Context& ctx, const BackupJob& job);
  base::Result<std::vector<BackupJob>> ListBackupJobs(const base::Context& ctx);
  base::Result<BackupJob> GetBackupJob(const base::Context& ctx, int64_t id);
  base::Result<void> UpdateBackupJobRunTimes(const base::Context& ctx, int64_t id, base::Time last_run,
                                             base::Time next_run);
  // ClaimDueBackupJobs reads up to limit enabled jobs whose next run is unset or not after
  // now; it marks nothing (the scheduler moves next_run_at). Jobs gone meanwhile are left out.
  base::Result<std::vector<BackupJob>> ClaimDueBackupJobs(const base::Context& ctx, base::Time now,
                                                          int64_t limit);
  base::Result<void> DeleteBackupJob(const base::Context& ctx, int64_t id);
  base::Result<int64_t> InsertBackupJobRun(const base::Context& ctx, int64_t job_id, int64_t total);
  // BumpRunProgress counts one finished item atomically; ErrNotFound for an unknown run.
  base::Result<RunProgress> BumpRunProgress(const base::Context& ctx, int64_t run_id, bool succeeded);
  base::Result<void> FinishBackupJobRun(const base::Context& ctx, int64_t run_id, std::string_view state,
                                        int64_t total, int64_t succeeded, int64_t failed,
                                        std::string_view error_text);
  base::Result<bool> JobHasInFlightRun(const base::Context& ctx, int64_t job_id);
  // FinalizeStuckRuns closes running runs whose items have all finished; returns how many.
  base::Result<int64_t> FinalizeStuckRuns(const base::Context& ctx);
  // ListBackupJobRuns gives the newest runs first; a limit of 0 or less means 50.
  base::Result<std::vector<BackupJobRun>> ListBackupJobRuns(const base::Context& ctx, int64_t job_id,
                                                            int64_t limit);
  // InsertBackupSnapshot sets snapshot.ID.
  base::Result<void> InsertBackupSnapshot(const base::Context& ctx, BackupSnapshot& snapshot);
  base::Result<bool> HasPriorSnapshot(const base::Context& ctx, int64_t account_id,
                                      std::string_view component, int64_t destination_id);
  // GetBackupSnapshotByResticID reports a missing row as ErrNoRows, not ErrNotFound.
  base::Result<BackupSnapshot> GetBackupSnapshotByResticID(const base::Context& ctx,
                                                           std::string_view restic_id);
  // ListBackupSnapshotsForAccount gives the newest first; a limit of 0 or less means 200.
  base::Result<std::vector<BackupSnapshot>> ListBackupSnapshotsForAccount(const base::Context& ctx,
                                                                          int64_t account_id, int64_t limit);
  // GetAccountComponentEnabled gives the override of the account's component, absent when
  // the account follows its jobs.
  base::Result<std::optional<bool>> GetAccountComponentEnabled(const base::Context& ctx, int64_t account_id,
                                                               std::string_view component);
  // SetAccountComponentOverride stores the override; absent removes it.
  base::Result<void> SetAccountComponentOverride(const base::Context& ctx, int64_t account_id,
                                                 std::string_view component, std::optional<bool> enabled);
  base::Result<int64_t> InsertBackupRestoreRun(const base::Context& ctx, const NewBackupRestoreRun& run);
  base::Result<void> FinishBackupRestoreRun(const base::Context& ctx, int64_t id, std::string_view state,
                                            std::string_view error_text);
  // ListBackupRestoreRunsForAccount gives the newest first; a limit below 1 means 20.
  base::Result<std::vector<BackupRestoreRun>> ListBackupRestoreRunsForAccount(const base::Context& ctx,
                                                                              int64_t account_id,
                                                                              int64_t limit);

  // --- Disaster-recovery runs. Database errors come back unchanged; updates of a missing
  // row do nothing.
  // InsertDRRun stores the run ("staging" when run.State is empty) and sets run.ID,
  // run.State and run.StartedAt.
  base::Result<void> InsertDRRun(const base::Context& ctx, DRRun& run);
  // UpdateDRRunState stamps finished_at when the state is "succeeded" or "failed".
  base::Result<void> UpdateDRRunState(const base::Context& ctx, int64_t id, const DRRunState& state,
                                      std::string_view error_text);
  base::Result<DRRun> GetDRRun(const base::Context& ctx, int64_t id);
  base::Result<DRRun> LatestDRRun(const base::Context& ctx);
  base::Result<DRRun> LatestDRRunByState(const base::Context& ctx, const DRRunState& state);
  base::Result<bool> HasSucceededDRRun(const base::Context& ctx);
  // UpdateDRRunAccountState stamps started_at on the first change and finished_at on
  // "succeeded" and "failed".
  base::Result<void> UpdateDRRunAccountState(const base::Context& ctx, int64_t run_id, int64_t account_id,
                                             const DRAccountState& state, std::string_view error_text);
  base::Result<std::vector<DRRunAccount>> ListDRRunAccounts(const base::Context& ctx, int64_t run_id);
  base::Result<DRRunAccountCounts> CountDRRunAccounts(const base::Context& ctx, int64_t run_id);
  // CountHostingAccounts counts user and reseller accounts (not administrators).
  base::Result<int64_t> CountHostingAccounts(const base::Context& ctx);

  // --- Security database (security.db) and the accounts' security switches (panel.db).
  // Database errors come back unchanged; updates of a missing row do nothing.
  base::Result<int64_t> CreateMalwareScan(const base::Context& ctx, int64_t account_id, uint32_t uid,
                                          std::string_view trigger);
  base::Result<void> CompleteMalwareScan(const base::Context& ctx, int64_t scan_id, int64_t files_scanned,
                                         int64_t findings_count);
  base::Result<void> FailMalwareScan(const base::Context& ctx, int64_t scan_id, std::string_view error_text);
  // ListMalwareScansForAccount gives the newest first; a limit below 1 means 50.
  base::Result<std::vector<MalwareScan>> ListMalwareScansForAccount(const base::Context& ctx,
                                                                    int64_t account_id, int64_t limit);
  base::Result<MalwareScan> GetMalwareScan(const base::Context& ctx, int64_t scan_id);
  base::Result<int64_t> InsertMalwareFinding(const base::Context& ctx, const MalwareFinding& finding);
  base::Result<MalwareFinding> GetMalwareFinding(const base::Context& ctx, int64_t finding_id);
  base::Result<std::vector<MalwareFinding>> ListMalwareFindings(const base::Context& ctx, int64_t scan_id);
  base::Result<void> SetFindingQuarantineID(const base::Context& ctx, int64_t finding_id,
                                            std::string_view quarantine_id);
  // InsertMalwareQuarantine stores a "held" record; a known id is the database's error.
  base::Result<void> InsertMalwareQuarantine(const base::Context& ctx, const NewMalwareQuarantine& record);
  base::Result<MalwareQuarantine> GetMalwareQuarantine(const base::Context& ctx,
                                                       std::string_view quarantine_id);
  // ListMalwareQuarantineForAccount lists the records still held or precleaned, newest
  // first; a limit of 0 or less means 100.
  base::Result<std::vector<MalwareQuarantine>> ListMalwareQuarantineForAccount(const base::Context& ctx,
                                                                               int64_t account_id,
                                                                               int64_t limit);
  base::Result<void> SetQuarantineState(const base::Context& ctx, std::string_view quarantine_id,
                                        std::string_view state);
  // GetSecuritySetting gives the stored value, or fallback when the key has no row. On a
  // failed read callers that must go on use fallback too.
  base::Result<std::string> GetSecuritySetting(const base::Context& ctx, std::string_view key,
                                               std::string_view fallback);
  base::Result<void> SetSecuritySetting(const base::Context& ctx, std::string_view key,
                                        std::string_view value);
  // GetSecurityBool reads "true" and "1" as true and other text as false; an absent, empty
  // or unreadable value gives fallback.
  bool GetSecurityBool(const base::Context& ctx, std::string_view key, bool fallback);
  base::Result<void> SetSecurityBool(const base::Context& ctx, std::string_view key, bool value);
  // SeedSecurityBoolIfAbsent stores value unless the key holds a non-empty value already.
  base::Result<void> SeedSecurityBoolIfAbsent(const base::Context& ctx, std::string_view key, bool value);
  // The boolean getters fail with ErrNotFound for a missing account; callers that must go
  // on then take the switch as on.
  base::Result<bool> GetAccountWAFEnabled(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountWAFEnabled(const base::Context& ctx, int64_t account_id, bool enabled);
  base::Result<bool> GetAccountMalwareWatch(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountMalwareWatch(const base::Context& ctx, int64_t account_id, bool enabled);
  // ListMalwareWatchDisabled gives the uids of active accounts whose watch is off.
  base::Result<std::vector<uint32_t>> ListMalwareWatchDisabled(const base::Context& ctx);
  base::Result<ObjectCacheState> GetAccountObjectCache(const base::Context& ctx, int64_t account_id);
  base::Result<void> SetAccountObjectCache(const base::Context& ctx, int64_t account_id, bool enabled,
                                           std::string_view socket);

  // --- Foreign source servers. Credentials arrive sealed and are stored as given.
  base::Result<int64_t> CreateWHMServer(const base::Context& ctx, const WHMServerInsert& in);
  base::Result<WHMServerRow> GetWHMServer(const base::Context& ctx, int64_t id);
  base::Result<std::vector<WHMServerRow>> ListWHMServers(const base::Context& ctx);
  // UpdateWHMServer writes the present fields; with none present it does nothing at all.
  base::Result<void> UpdateWHMServer(const base::Context& ctx, int64_t id, const WHMServerPatch& patch);
  base::Result<void> DeleteWHMServer(const base::Context& ctx, int64_t id);
  // WHMServerHasActiveMigrations: a run of the source is queued, running or paused.
  base::Result<bool> WHMServerHasActiveMigrations(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CreateDAServer(const base::Context& ctx, const DAServerInsert& in);
  base::Result<DAServerRow> GetDAServer(const base::Context& ctx, int64_t id);
  base::Result<std::vector<DAServerRow>> ListDAServers(const base::Context& ctx);
  base::Result<std::vector<DAServerRow>> ListDAServersForOwner(const base::Context& ctx,
                                                               int64_t owner_account_id);
  base::Result<void> UpdateDAServer(const base::Context& ctx, int64_t id, const DAServerPatch& patch);
  base::Result<void> DeleteDAServer(const base::Context& ctx, int64_t id);
  base::Result<bool> DAServerHasActiveMigrations(const base::Context& ctx, int64_t id);

  // --- Foreign migration runs and items
  // CreateWHMMigration stores a queued run with its 1 to 1000 items in one transaction.
  base::Result<CreatedMigration> CreateWHMMigration(const base::Context& ctx, const NewWHMMigration& in);
  base::Result<types::WHMMigration> GetWHMMigration(const base::Context& ctx, int64_t id);
  // ListWHMMigrations lists newest first; an empty state lists every run.
  base::Result<std::vector<types::WHMMigration>> ListWHMMigrations(const base::Context& ctx,
                                                                   std::string_view state);
  base::Result<void> SetWHMMigrationState(const base::Context& ctx, int64_t id,
                                          const types::WHMMigrationState& state);
  // IncrementWHMMigrationCounters adds the deltas (negative ones too); an unknown run is no error.
  base::Result<void> IncrementWHMMigrationCounters(const base::Context& ctx, int64_t id, int64_t done_delta,
                                                   int64_t failed_delta);
  base::Result<std::vector<WHMMigrationItemRow>> ListWHMMigrationItems(const base::Context& ctx,
                                                                       int64_t run_id);
  base::Result<WHMMigrationItemRow> GetWHMMigrationItem(const base::Context& ctx, int64_t item_id);
  // SetWHMItemState replaces the log; "fetching" stamps started_at, an end state finished_at.
  base::Result<void> SetWHMItemState(const base::Context& ctx, int64_t item_id,
                                     const types::WHMItemState& state, std::string_view log);
  base::Result<void> SetWHMItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id);
  base::Result<void> SetWHMItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes);
  base::Result<int64_t> CountQueuedWHMItems(const base::Context& ctx, int64_t run_id);
  base::Result<CreatedMigration> CreateDAMigration(const base::Context& ctx, const NewDAMigration& in);
  base::Result<types::DAMigration> GetDAMigration(const base::Context& ctx, int64_t id);
  base::Result<std::vector<types::DAMigration>> ListDAMigrations(const base::Context& ctx,
                                                                 std::string_view state);
  // ListDAMigrationsForOwner never lists runs without an owner.
  base::Result<std::vector<types::DAMigration>> ListDAMigrationsForOwner(const base::Context& ctx,
                                                                         int64_t owner_account_id,
                                                                         std::string_view state);
  base::Result<void> SetDAMigrationState(const base::Context& ctx, int64_t id,
                                         const types::DAMigrationState& state);
  base::Result<void> IncrementDAMigrationCounters(const base::Context& ctx, int64_t id, int64_t done_delta,
                                                  int64_t failed_delta);
  base::Result<std::vector<DAMigrationItemRow>> ListDAMigrationItems(const base::Context& ctx,
                                                                     int64_t run_id);
  base::Result<DAMigrationItemRow> GetDAMigrationItem(const base::Context& ctx, int64_t item_id);
  base::Result<void> SetDAItemState(const base::Context& ctx, int64_t item_id,
                                    const types::DAItemState& state, std::string_view log);
  base::Result<void> SetDAItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id);
  base::Result<void> SetDAItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes);
  base::Result<int64_t> CountQueuedDAItems(const base::Context& ctx, int64_t run_id);

  // --- Metrics database (metrics.db); tiers are "raw", "hourly" and "daily"
  // ListActiveAccountUIDs reads panel.db: active, unsuspended accounts by uid.
  base::Result<std::vector<ActiveAccount>> ListActiveAccountUIDs(const base::Context& ctx);
  // InsertResourceMetric replaces a sample of the same account and time.
  base::Result<void> InsertResourceMetric(const base::Context& ctx, const ResourceMetric& metric);
  // LatestRawMetric gives the account's newest sample, absent when it has none.
  base::Result<std::optional<ResourceMetric>> LatestRawMetric(const base::Context& ctx, int64_t account_id);
  // MetricsRange gives the account's points with from <= ts < to, oldest first.
  base::Result<std::vector<AggregateMetric>> MetricsRange(const base::Context& ctx, std::string_view tier,
                                                          int64_t account_id, base::Time from, base::Time to);
  // AggregateAcrossAccounts sums the accounts' buckets per time (not on the raw tier).
  base::Result<std::vector<AggregateMetric>> AggregateAcrossAccounts(const base::Context& ctx,
                                                                     std::string_view tier,
                                                                     std::span<const int64_t> account_ids,
                                                                     base::Time from, base::Time to);
  // The roll-ups rebuild every bucket that has source rows before cutoff; they return the
  // number of buckets written.
  base::Result<int64_t> RollupRawToHourly(const base::Context& ctx, base::Time cutoff);
  base::Result<int64_t> RollupHourlyToDaily(const base::Context& ctx, base::Time cutoff);
  // TrimMetricsBefore deletes each tier's rows before its cut-off. The raw and hourly
  // cut-offs are rounded down to whole buckets, so a later roll-up never rebuilds a bucket
  // from part of its samples.
  base::Result<void> TrimMetricsBefore(const base::Context& ctx, base::Time raw_cutoff,
                                       base::Time hourly_cutoff, base::Time daily_cutoff);

 private:
  base::Result<void> MigrateMetricsFromPanelDB(const base::Context& ctx, const std::string& metrics_path);

  std::unique_ptr<sqlite::Database> db_;           // panel.db
  std::unique_ptr<sqlite::Database> metrics_db_;   // metrics.db
  std::unique_ptr<sqlite::Database> security_db_;  // security.db
};

}  // namespace vestrion::store
