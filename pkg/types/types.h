// Shared records and text enumerations of the hosting domain.
//
// The panel, the agent and the administrator's tool exchange these records; the store fills
// them from its rows and the HTTP handlers answer them as JSON exactly as declared here.
// Records are plain values: no behaviour beyond Limits::Validate and the enumerations' Valid.
//
// Naming of the enumerations: each is a `base::StringEnum<Tag>` alias (it keeps unknown text,
// so decoding never loses a value); its known values are constants named
// k<Enumeration><Value>, e.g. kRoleAdmin, kAccountStateActive, kMigrationItemStateFetching;
// `Valid(value)` is overloaded per enumeration and compares byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

namespace vestrion::types {

// --- Enumerations ---------------------------------------------------------------------

// NodeType is the role of a node: the main node runs panel and agent; a mail node runs only
// the agent's mail role.
using NodeType = base::StringEnum<struct NodeTypeTag>;
inline const NodeType kNodeTypeMain{"main"};
inline const NodeType kNodeTypeMail{"mail"};

// Role is an account's role, in ascending rank.
using Role = base::StringEnum<struct RoleTag>;
inline const Role kRoleUser{"user"};
inline const Role kRoleReseller{"reseller"};
inline const Role kRoleAdmin{"admin"};

using AccountState = base::StringEnum<struct AccountStateTag>;
inline const AccountState kAccountStateProvisioning{"provisioning"};
inline const AccountState kAccountStateActive{"active"};
inline const AccountState kAccountStateFailed{"failed"};
inline const AccountState kAccountStateDeleting{"deleting"};

using DomainType = base::StringEnum<struct DomainTypeTag>;
inline const DomainType kDomainTypePrimary{"primary"};
inline const DomainType kDomainTypeAddon{"addon"};
inline const DomainType kDomainTypeSubdomain{"subdomain"};
inline const DomainType kDomainTypeParked{"parked"};

using DomainState = base::StringEnum<struct DomainStateTag>;
inline const DomainState kDomainStateProvisioning{"provisioning"};
inline const DomainState kDomainStateActive{"active"};
inline const DomainState kDomainStateFailed{"failed"};
inline const DomainState kDomainStateDeleting{"deleting"};

using SSLStatus = base::StringEnum<struct SSLStatusTag>;
inline const SSLStatus kSSLStatusNone{"none"};
inline const SSLStatus kSSLStatusPending{"pending"};
inline const SSLStatus kSSLStatusIssued{"issued"};
inline const SSLStatus kSSLStatusFailed{"failed"};
inline const SSLStatus kSSLStatusExpired{"expired"};

// CollisionPolicy is what an import or migration does when the target user name exists.
using CollisionPolicy = base::StringEnum<struct CollisionPolicyTag>;
inline const CollisionPolicy kCollisionPolicySkip{"skip"};  // the default
inline const CollisionPolicy kCollisionPolicyRename{"rename"};
inline const CollisionPolicy kCollisionPolicyOverwrite{"overwrite"};
inline const CollisionPolicy kCollisionPolicyFail{"fail"};

// MigrationState is the state of a migration run from a foreign source of either kind.
using MigrationState = base::StringEnum<struct MigrationStateTag>;
inline const MigrationState kMigrationStateQueued{"queued"};
inline const MigrationState kMigrationStateRunning{"running"};
inline const MigrationState kMigrationStateDone{"done"};
inline const MigrationState kMigrationStateFailed{"failed"};
inline const MigrationState kMigrationStatePaused{"paused"};
inline const MigrationState kMigrationStateCancelled{"cancelled"};

// Item states: waiting, fetching the source backup, converting it into an account archive,
// restoring it, then one of the three end states.
using MigrationItemState = base::StringEnum<struct MigrationItemStateTag>;
inline const MigrationItemState kMigrationItemStateQueued{"queued"};
inline const MigrationItemState kMigrationItemStateFetching{"fetching"};
inline const MigrationItemState kMigrationItemStateConverting{"converting"};
inline const MigrationItemState kMigrationItemStateRestoring{"restoring"};
inline const MigrationItemState kMigrationItemStateDone{"done"};
inline const MigrationItemState kMigrationItemStateFailed{"failed"};
inline const MigrationItemState kMigrationItemStateSkipped{"skipped"};

// Valid reports whether a value is one of its enumeration's own (no trimming, no case folding).
bool Valid(const NodeType& v);
bool Valid(const Role& v);
bool Valid(const AccountState& v);
bool Valid(const DomainType& v);
bool Valid(const DomainState& v);
bool Valid(const SSLStatus& v);
bool Valid(const CollisionPolicy& v);
bool Valid(const MigrationState& v);
bool Valid(const MigrationItemState& v);

// --- Limits ---------------------------------------------------------------------------

// kMaxCronsPerAccount is the ceiling of cron entries per account; Limits::MaxCrons of 1 to 99
// lowers it.
inline constexpr int64_t kMaxCronsPerAccount = 100;

// HostCPUs is the number of logical processors available to the process. Programs count it
// once at start (FromAffinity) and hand it to whatever validates limits.
struct HostCPUs {
  int64_t Count = 1;

  // FromAffinity counts the processors of the process's affinity mask (at least 1).
  static HostCPUs FromAffinity();
};

// Limits are one account's resource limits.
struct Limits {
  int64_t CPUQuotaPercent = 0;  // percent of one processor (100 = one full processor)
  int64_t MemoryMaxBytes = 0;
  int64_t TasksMax = 0;
  int64_t DiskQuotaBytes = 0;
  int64_t InodeQuota = 0;
  int64_t MaxDatabases = 0;
  int64_t MaxDBConnections = 0;
  int64_t MaxDBQueriesPerHour = 0;  // 0 = no limit
  int64_t MaxQuerySeconds = 0;
  int64_t MaxAddonDomains = 0;       // 0 = no limit
  int64_t MaxSubdomains = 0;         // 0 = no limit
  int64_t MaxParkedDomains = 0;      // 0 = no limit
  int64_t MaxMailboxes = 0;          // 0 = no limit
  int64_t MaxMailboxQuotaBytes = 0;  // 0 = no limit
  int64_t MaxSSHKeys = 0;            // 0 = no limit
  int64_t MaxDNSZones = 0;           // 0 = no limit
  int64_t MaxCrons = 0;              // 1..99 lower kMaxCronsPerAccount; anything else keeps it
  int64_t OutboundMsgsPerHour = 0;   // 0 = the server-wide default
  int64_t OutboundMsgsPerDay = 0;    // 0 = the server-wide default
  int64_t OutboundRcptsPerHour = 0;  // 0 = the server-wide default
  bool PageCacheAllowed = false;
  bool ObjectCacheAllowed = false;
  int64_t FPMWarmWorkers = 0;  // 0 = on-demand workers; 1..100 warm workers

  static constexpr int64_t kMinMemoryMaxBytes = 33554432;  // 32 MiB
  static constexpr int64_t kMaxFPMWarmWorkers = 100;

  // Validate returns the first failing rule's error (without prefix), or the empty error.
  // Only CPU, memory, tasks, disk, inodes and warm workers are checked.
  base::Error Validate(HostCPUs cpus) const;

  friend bool operator==(const Limits&, const Limits&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("cpu_quota_percent", &Limits::CPUQuotaPercent),
        Field("memory_max_bytes", &Limits::MemoryMaxBytes), Field("tasks_max", &Limits::TasksMax),
        Field("disk_quota_bytes", &Limits::DiskQuotaBytes), Field("inode_quota", &Limits::InodeQuota),
        Field("max_databases", &Limits::MaxDatabases), Field("max_db_connections", &Limits::MaxDBConnections),
        Field("max_db_queries_per_hour", &Limits::MaxDBQueriesPerHour),
        Field("max_query_seconds", &Limits::MaxQuerySeconds),
        Field("max_addon_domains", &Limits::MaxAddonDomains), Field("max_subdomains", &Limits::MaxSubdomains),
        Field("max_parked_domains", &Limits::MaxParkedDomains), Field("max_mailboxes", &Limits::MaxMailboxes),
        Field("max_mailbox_quota_bytes", &Limits::MaxMailboxQuotaBytes),
        Field("max_ssh_keys", &Limits::MaxSSHKeys), Field("max_dns_zones", &Limits::MaxDNSZones),
        Field("max_crons", &Limits::MaxCrons), Field("outbound_msgs_per_hour", &Limits::OutboundMsgsPerHour),
        Field("outbound_msgs_per_day", &Limits::OutboundMsgsPerDay),
        Field("outbound_rcpts_per_hour", &Limits::OutboundRcptsPerHour),
        Field("page_cache_allowed", &Limits::PageCacheAllowed),
        Field("object_cache_allowed", &Limits::ObjectCacheAllowed),
        Field("fpm_warm_workers", &Limits::FPMWarmWorkers));
  }
};

// CronCeiling is how many cron entries an account with these limits may hold.
int64_t CronCeiling(const Limits& limits);

// --- Accounts and packages --------------------------------------------------------------

// Package is a named hosting package; a system package has no owner.
struct Package {
  int64_t ID = 0;
  std::string Name;
  types::Limits Limits;
  std::optional<int64_t> OwnerAccountID;  // the reseller that owns it
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const Package&, const Package&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &Package::ID), Field("name", &Package::Name), Field("limits", &Package::Limits),
        Field("owner_account_id", &Package::OwnerAccountID, base::json::kOmitEmpty),
        Field("created_at", &Package::CreatedAt), Field("updated_at", &Package::UpdatedAt));
  }
};

// Hosting accounts have uids from here up: the panel allocates none lower, and below lie the
// system's own users, which no agent request may create, limit or remove.
inline constexpr uint32_t kFirstHostingUID = 20000;

// Account is a login of the panel. It carries no password or second-factor data.
struct Account {
  int64_t ID = 0;
  std::string Username;  // also the Linux user name of a hosting account
  uint32_t UID = 0;      // also its gid; at least 20000 when the panel allocated it
  types::Role Role;
  int64_t PackageID = 0;
  std::string Email;
  AccountState State;
  bool Suspended = false;
  std::optional<int64_t> ParentID;  // owning reseller or administrator; absent at top level
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const Account&, const Account&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Account::ID), Field("username", &Account::Username),
                              Field("uid", &Account::UID), Field("role", &Account::Role),
                              Field("package_id", &Account::PackageID), Field("email", &Account::Email),
                              Field("state", &Account::State), Field("suspended", &Account::Suspended),
                              Field("parent_id", &Account::ParentID, base::json::kOmitEmpty),
                              Field("created_at", &Account::CreatedAt),
                              Field("updated_at", &Account::UpdatedAt));
  }
};

// --- Domains, certificates, keys and crons ------------------------------------------------

// JobOutcome is the state of the job that last worked on a record, as the record's page
// shows it: a failed job's code says what failed (the pages word it).
struct JobOutcome {
  int64_t ID = 0;
  std::string Kind;
  std::string State;      // "pending", "running", "done" or "failed"
  std::string ErrorCode;  // set once the job has failed

  friend bool operator==(const JobOutcome&, const JobOutcome&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &JobOutcome::ID), Field("kind", &JobOutcome::Kind),
                              Field("state", &JobOutcome::State),
                              Field("error_code", &JobOutcome::ErrorCode, base::json::kOmitEmpty));
  }
};

struct Domain {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string AccountUsername;  // only filled by listings that join the owner
  std::string Name;             // lower-case host name
  DomainType Type;
  std::optional<int64_t> ParentID;  // the domain a subdomain or parked domain belongs to
  std::string DocRoot;
  std::string PHPVersion;  // such as "8.3"
  DomainState State;
  bool CacheEnabled = false;
  int64_t CacheTTLSeconds = 0;  // 0 = the site's own cache headers decide
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<JobOutcome> LastJob;  // only the read of one domain fills it

  friend bool operator==(const Domain&, const Domain&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &Domain::ID), Field("account_id", &Domain::AccountID),
        Field("account_username", &Domain::AccountUsername, kOmitEmpty), Field("name", &Domain::Name),
        Field("type", &Domain::Type), Field("parent_id", &Domain::ParentID, kOmitEmpty),
        Field("doc_root", &Domain::DocRoot), Field("php_version", &Domain::PHPVersion),
        Field("state", &Domain::State), Field("cache_enabled", &Domain::CacheEnabled),
        Field("cache_ttl_seconds", &Domain::CacheTTLSeconds), Field("created_at", &Domain::CreatedAt),
        Field("updated_at", &Domain::UpdatedAt), Field("last_job", &Domain::LastJob, kOmitEmpty));
  }
};

// SSLCertificate is the certificate state of one domain.
struct SSLCertificate {
  int64_t ID = 0;
  int64_t DomainID = 0;
  SSLStatus Status;
  std::string Issuer;
  base::Time NotBefore;
  base::Time NotAfter;
  bool AutoRenew = false;
  std::string LastIssueErr;   // the error of the last failed issue
  std::string LastIssueCode;  // and its code, which the pages put in words
  std::string CertPath;
  std::string KeyPath;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // What the status tells besides the row: a certificate that signed itself (no browser
  // trusts it, and no renewal replaces it), and a signing request waiting for its certificate.
  bool SelfSigned = false;
  bool CSRPending = false;

  friend bool operator==(const SSLCertificate&, const SSLCertificate&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // Times are never empty, so not_before and not_after are always written.
    return base::json::Fields(
        Field("id", &SSLCertificate::ID), Field("domain_id", &SSLCertificate::DomainID),
        Field("status", &SSLCertificate::Status), Field("issuer", &SSLCertificate::Issuer, kOmitEmpty),
        Field("not_before", &SSLCertificate::NotBefore, kOmitEmpty),
        Field("not_after", &SSLCertificate::NotAfter, kOmitEmpty),
        Field("auto_renew", &SSLCertificate::AutoRenew),
        Field("last_issue_err", &SSLCertificate::LastIssueErr, kOmitEmpty),
        Field("last_issue_code", &SSLCertificate::LastIssueCode, kOmitEmpty),
        Field("cert_path", &SSLCertificate::CertPath, kOmitEmpty),
        Field("key_path", &SSLCertificate::KeyPath, kOmitEmpty),
        Field("created_at", &SSLCertificate::CreatedAt), Field("updated_at", &SSLCertificate::UpdatedAt),
        Field("self_signed", &SSLCertificate::SelfSigned, kOmitEmpty),
        Field("csr_pending", &SSLCertificate::CSRPending, kOmitEmpty));
  }
};

// SSHKey is one public key of an account.
struct SSHKey {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Label;
  std::string KeyType;      // one of SSHKeyTypes()
  std::string PublicKey;    // normalised line: type, one blank, base64 body
  std::string Fingerprint;  // "SHA256:" + unpadded base64 of the blob's SHA-256
  bool Revoked = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const SSHKey&, const SSHKey&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &SSHKey::ID), Field("account_id", &SSHKey::AccountID), Field("label", &SSHKey::Label),
        Field("key_type", &SSHKey::KeyType), Field("public_key", &SSHKey::PublicKey),
        Field("fingerprint", &SSHKey::Fingerprint), Field("revoked", &SSHKey::Revoked),
        Field("created_at", &SSHKey::CreatedAt), Field("updated_at", &SSHKey::UpdatedAt));
  }
};

// AccountCron is one cron entry of an account.
struct AccountCron {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;       // "active" or "disabled"
  std::string PHPVersion;  // empty: the command runs without a chosen PHP version
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const AccountCron&, const AccountCron&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &AccountCron::ID), Field("account_id", &AccountCron::AccountID),
        Field("schedule", &AccountCron::Schedule), Field("command", &AccountCron::Command),
        Field("comment", &AccountCron::Comment, kOmitEmpty), Field("state", &AccountCron::State),
        Field("php_version", &AccountCron::PHPVersion, kOmitEmpty),
        Field("created_at", &AccountCron::CreatedAt), Field("updated_at", &AccountCron::UpdatedAt));
  }
};

// PHPExtension is one entry of the PHP extension catalogue.
struct PHPExtension {
  std::string Name;
  std::string Description;
  std::string Package;  // the distribution package is "php<version>-<Package>"
  std::string SOName;   // only when the shared object is not "<Name>.so"

  // PackageName is the distribution package of the extension for a PHP version.
  std::string PackageName(std::string_view php_version) const;
  // SOFileName is the shared-object file name.
  std::string SOFileName() const;

  friend bool operator==(const PHPExtension&, const PHPExtension&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PHPExtension::Name),
                              Field("description", &PHPExtension::Description),
                              Field("package", &PHPExtension::Package),
                              Field("so_name", &PHPExtension::SOName, base::json::kOmitEmpty));
  }
};

// --- Resellers ----------------------------------------------------------------------------

// ResellerLimits is the pool a reseller may hand out; every field 0 = no limit.
struct ResellerLimits {
  int64_t MaxUsers = 0;
  int64_t MaxDiskQuotaBytes = 0;   // ceiling of the sum of its accounts' disk quotas
  int64_t MaxMemoryMaxBytes = 0;   // ceiling of the sum of their memory ceilings
  int64_t MaxCPUQuotaPercent = 0;  // ceiling of the sum of their CPU quotas

  friend bool operator==(const ResellerLimits&, const ResellerLimits&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("max_users", &ResellerLimits::MaxUsers),
                              Field("max_disk_quota_bytes", &ResellerLimits::MaxDiskQuotaBytes),
                              Field("max_memory_max_bytes", &ResellerLimits::MaxMemoryMaxBytes),
                              Field("max_cpu_quota_percent", &ResellerLimits::MaxCPUQuotaPercent));
  }
};

// ResellerUsage is what a reseller has handed out, summed over its accounts.
struct ResellerUsage {
  int64_t Users = 0;
  int64_t DiskQuotaBytes = 0;
  int64_t MemoryMaxBytes = 0;
  int64_t CPUQuotaPercent = 0;

  friend bool operator==(const ResellerUsage&, const ResellerUsage&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("users", &ResellerUsage::Users),
                              Field("disk_quota_bytes", &ResellerUsage::DiskQuotaBytes),
                              Field("memory_max_bytes", &ResellerUsage::MemoryMaxBytes),
                              Field("cpu_quota_percent", &ResellerUsage::CPUQuotaPercent));
  }
};

// --- Foreign source servers -----------------------------------------------------------------

// SourceKind names the kind of a foreign source server: a cPanel/WHM server or a DirectAdmin
// server. The records and tables of the two kinds have one shape; SourceTraits gives what
// differs: the names of the login and its credential, and the DirectAdmin-only owner,
// creator and scope.
enum class SourceKind {
  kWHM,
  kDA,
};

template <SourceKind K>
struct SourceTraits;

template <>
struct SourceTraits<SourceKind::kWHM> {
  static constexpr std::string_view kUserKey = "whm_user";
  static constexpr std::string_view kCredentialSetKey = "whm_token_set";  // an API token
  static constexpr std::string_view kServerIDKey = "whm_server_id";
  static constexpr bool kHasOwner = false;
};

template <>
struct SourceTraits<SourceKind::kDA> {
  static constexpr std::string_view kUserKey = "da_user";
  static constexpr std::string_view kCredentialSetKey = "da_login_key_set";  // a login key
  static constexpr std::string_view kServerIDKey = "da_server_id";
  static constexpr bool kHasOwner = true;
};

// ForeignServer is a registered source server. Secrets never appear in it; the *Set flags
// tell whether they are stored. The fields marked "DirectAdmin" stay empty and unanswered
// for a WHM server.
template <SourceKind K>
struct ForeignServer {
  using Traits = SourceTraits<K>;

  int64_t ID = 0;
  std::string Label;
  std::string Hostname;
  int64_t Port = 0;
  std::string User;            // the login on the source's API
  bool CredentialSet = false;  // its token or login key
  std::string Creator;         // DirectAdmin: the reseller whose users migrate; empty = User
  std::string SSHUser;
  int64_t SSHPort = 0;
  bool SSHKeySet = false;
  std::string SSHPubKeyFP;
  std::string TLSFingerprint;      // pinned certificate
  std::string SSHHostFP;           // pinned host key
  std::string PreferredTransport;  // "ssh", or "whm_api" / "da_api"
  base::Time LastProbedAt;
  std::string LastStatus;
  std::optional<int64_t> OwnerAccountID;  // DirectAdmin; absent: visible to administrators only
  std::string Scope;                      // DirectAdmin: "admin" or "reseller"
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ForeignServer&, const ForeignServer&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using S = ForeignServer;
    const auto creator = [] {
      if constexpr (Traits::kHasOwner) {
        return base::json::Fields(Field("da_creator", &S::Creator, kOmitEmpty));
      } else {
        return base::json::Fields();
      }
    };
    const auto owner = [] {
      if constexpr (Traits::kHasOwner) {
        return base::json::Fields(Field("owner_account_id", &S::OwnerAccountID, kOmitEmpty),
                                  Field("da_scope", &S::Scope));
      } else {
        return base::json::Fields();
      }
    };
    return base::json::Concat(
        base::json::Fields(Field("id", &S::ID), Field("label", &S::Label), Field("hostname", &S::Hostname),
                           Field("port", &S::Port), Field(Traits::kUserKey, &S::User),
                           Field(Traits::kCredentialSetKey, &S::CredentialSet)),
        creator(),
        base::json::Fields(
            Field("ssh_user", &S::SSHUser, kOmitEmpty), Field("ssh_port", &S::SSHPort, kOmitEmpty),
            Field("ssh_key_set", &S::SSHKeySet), Field("ssh_pubkey_fp", &S::SSHPubKeyFP, kOmitEmpty),
            Field("tls_fingerprint", &S::TLSFingerprint, kOmitEmpty),
            Field("ssh_host_fp", &S::SSHHostFP, kOmitEmpty),
            Field("preferred_transport", &S::PreferredTransport), Field("last_probed_at", &S::LastProbedAt),
            Field("last_status", &S::LastStatus, kOmitEmpty)),
        owner(), base::json::Fields(Field("created_at", &S::CreatedAt), Field("updated_at", &S::UpdatedAt)));
  }
};

using WHMServer = ForeignServer<SourceKind::kWHM>;
using DAServer = ForeignServer<SourceKind::kDA>;

// --- Migration runs and items -------------------------------------------------------------

// ForeignMigration is one migration run from a source server.
template <SourceKind K>
struct ForeignMigration {
  using Traits = SourceTraits<K>;

  int64_t ID = 0;
  int64_t ServerID = 0;
  MigrationState State;
  types::CollisionPolicy CollisionPolicy;
  std::optional<int64_t> DefaultPackageID;
  int64_t Concurrency = 0;
  int64_t TotalItems = 0;
  int64_t DoneItems = 0;
  int64_t FailedItems = 0;
  int64_t InitiatedBy = 0;                // the account that started it
  std::optional<int64_t> OwnerAccountID;  // DirectAdmin: the account that owns the run
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ForeignMigration&, const ForeignMigration&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using M = ForeignMigration;
    const auto owner = [] {
      if constexpr (Traits::kHasOwner) {
        return base::json::Fields(Field("owner_account_id", &M::OwnerAccountID, kOmitEmpty));
      } else {
        return base::json::Fields();
      }
    };
    return base::json::Concat(
        base::json::Fields(Field("id", &M::ID), Field(Traits::kServerIDKey, &M::ServerID),
                           Field("state", &M::State), Field("collision_policy", &M::CollisionPolicy),
                           Field("default_package_id", &M::DefaultPackageID, kOmitEmpty),
                           Field("concurrency", &M::Concurrency), Field("total_items", &M::TotalItems),
                           Field("done_items", &M::DoneItems), Field("failed_items", &M::FailedItems),
                           Field("initiated_by", &M::InitiatedBy)),
        owner(), base::json::Fields(Field("created_at", &M::CreatedAt), Field("updated_at", &M::UpdatedAt)));
  }
};

using WHMMigration = ForeignMigration<SourceKind::kWHM>;
using DAMigration = ForeignMigration<SourceKind::kDA>;

// MigrationItem is one source account inside a migration run of either kind. The target
// password is never part of it (the store keeps it sealed beside it).
struct MigrationItem {
  int64_t ID = 0;
  int64_t MigrationID = 0;
  std::string SourceUser;
  std::string SourceDomain;
  std::string SourcePackage;
  int64_t SourceSizeBytes = 0;  // as the source reported it
  std::string TargetUsername;
  std::string TargetEmail;
  int64_t TargetPackageID = 0;
  MigrationItemState State;
  std::optional<int64_t> AccountID;  // the account created for the item
  int64_t BytesFetched = 0;
  std::string Log;
  base::Time StartedAt;   // when the item entered "fetching"
  base::Time FinishedAt;  // when the item ended
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const MigrationItem&, const MigrationItem&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &MigrationItem::ID), Field("migration_id", &MigrationItem::MigrationID),
        Field("source_user", &MigrationItem::SourceUser),
        Field("source_domain", &MigrationItem::SourceDomain, kOmitEmpty),
        Field("source_package", &MigrationItem::SourcePackage, kOmitEmpty),
        Field("source_size_bytes", &MigrationItem::SourceSizeBytes, kOmitEmpty),
        Field("target_username", &MigrationItem::TargetUsername),
        Field("target_email", &MigrationItem::TargetEmail, kOmitEmpty),
        Field("target_package_id", &MigrationItem::TargetPackageID), Field("state", &MigrationItem::State),
        Field("account_id", &MigrationItem::AccountID, kOmitEmpty),
        Field("bytes_fetched", &MigrationItem::BytesFetched), Field("log", &MigrationItem::Log, kOmitEmpty),
        Field("started_at", &MigrationItem::StartedAt), Field("finished_at", &MigrationItem::FinishedAt),
        Field("created_at", &MigrationItem::CreatedAt), Field("updated_at", &MigrationItem::UpdatedAt));
  }
};

}  // namespace vestrion::types

// Every record of this header; their codecs are compiled once, in types_json.cpp.
#define VESTRION_TYPES_RECORDS(X)    \
  X(vestrion::types::Limits)         \
  X(vestrion::types::Package)        \
  X(vestrion::types::Account)        \
  X(vestrion::types::JobOutcome)     \
  X(vestrion::types::Domain)         \
  X(vestrion::types::SSLCertificate) \
  X(vestrion::types::SSHKey)         \
  X(vestrion::types::AccountCron)    \
  X(vestrion::types::PHPExtension)   \
  X(vestrion::types::ResellerLimits) \
  X(vestrion::types::ResellerUsage)  \
  X(vestrion::types::WHMServer)      \
  X(vestrion::types::DAServer)       \
  X(vestrion::types::WHMMigration)   \
  X(vestrion::types::DAMigration)    \
  X(vestrion::types::MigrationItem)
VESTRION_TYPES_RECORDS(VESTRION_JSON_EXTERN)
