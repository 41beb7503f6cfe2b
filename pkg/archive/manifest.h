// The manifest of an account archive: the last entry "vestrion-backup.json", which describes
// the account and names the archive's other entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"

namespace vestrion::archive {

inline constexpr std::string_view kManifestName = "vestrion-backup.json";
inline constexpr std::string_view kSignatureName = "signature.hmac";
inline constexpr std::string_view kSchemaVersion = "1.2";

struct Source {
  std::string Hostname;
  std::string Fingerprint;
  std::string Version;

  friend bool operator==(const Source&, const Source&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("hostname", &Source::Hostname),
                              Field("fingerprint", &Source::Fingerprint, kOmitEmpty),
                              Field("version", &Source::Version, kOmitEmpty));
  }
};

struct Account {
  int64_t ID = 0;
  std::string Username;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string Shell;
  std::string HomeDir;
  std::string Role;
  std::string PackageName;
  base::json::RawJson LimitsRaw;

  friend bool operator==(const Account&, const Account&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("id", &Account::ID), Field("username", &Account::Username),
                              Field("uid", &Account::UID), Field("gid", &Account::GID),
                              Field("shell", &Account::Shell, kOmitEmpty),
                              Field("home_dir", &Account::HomeDir), Field("role", &Account::Role, kOmitEmpty),
                              Field("package_name", &Account::PackageName, kOmitEmpty),
                              Field("limits", &Account::LimitsRaw, kOmitEmpty));
  }
};

struct Domain {
  std::string Name;
  std::string Type;
  std::string ParentName;
  std::string Docroot;
  std::string PHPVersion;
  bool SSLEnabled = false;

  friend bool operator==(const Domain&, const Domain&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("name", &Domain::Name), Field("type", &Domain::Type),
        Field("parent_name", &Domain::ParentName, kOmitEmpty), Field("docroot", &Domain::Docroot),
        Field("php_version", &Domain::PHPVersion, kOmitEmpty), Field("ssl_enabled", &Domain::SSLEnabled));
  }
};

struct DBGrant {
  std::string Database;
  std::string Privileges;

  friend bool operator==(const DBGrant&, const DBGrant&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("database", &DBGrant::Database),
                              Field("privileges", &DBGrant::Privileges));
  }
};

struct DBUser {
  std::string User;
  std::string Host;
  std::string PasswordHash;
  std::string Privileges;
  std::vector<DBGrant> Grants;

  friend bool operator==(const DBUser&, const DBUser&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("user", &DBUser::User), Field("host", &DBUser::Host, kOmitEmpty),
                              Field("password_hash", &DBUser::PasswordHash, kOmitEmpty),
                              Field("privileges", &DBUser::Privileges, kOmitEmpty),
                              Field("grants", &DBUser::Grants, kOmitEmpty));
  }
};

struct Database {
  std::string Engine;
  std::string Name;
  std::string Charset;
  std::string Collate;
  std::vector<DBUser> Users;
  std::string DumpFile;
  int64_t SizeBytes = 0;

  friend bool operator==(const Database&, const Database&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("engine", &Database::Engine), Field("name", &Database::Name),
        Field("charset", &Database::Charset, kOmitEmpty), Field("collate", &Database::Collate, kOmitEmpty),
        Field("users", &Database::Users, kOmitEmpty), Field("dump_file", &Database::DumpFile),
        Field("size_bytes", &Database::SizeBytes, kOmitEmpty));
  }
};

struct Mailbox {
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaBytes = 0;
  std::string MaildirPath;
  int64_t SizeBytes = 0;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("domain", &Mailbox::Domain), Field("local_part", &Mailbox::LocalPart),
        Field("password_hash", &Mailbox::PasswordHash), Field("quota_bytes", &Mailbox::QuotaBytes),
        Field("maildir_path", &Mailbox::MaildirPath), Field("size_bytes", &Mailbox::SizeBytes, kOmitEmpty));
  }
};

struct MailAlias {
  std::string Domain;
  std::string LocalPart;
  std::vector<std::string> Targets;

  friend bool operator==(const MailAlias&, const MailAlias&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &MailAlias::Domain), Field("local_part", &MailAlias::LocalPart),
                              Field("targets", &MailAlias::Targets, base::json::kNullWhenEmpty));
  }
};

struct DNSRecordRef {
  std::string Name;
  std::string Type;
  std::string Content;
  int64_t TTL = 0;
  int64_t Prio = 0;

  friend bool operator==(const DNSRecordRef&, const DNSRecordRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &DNSRecordRef::Name), Field("type", &DNSRecordRef::Type),
                              Field("content", &DNSRecordRef::Content),
                              Field("ttl", &DNSRecordRef::TTL, kOmitEmpty),
                              Field("prio", &DNSRecordRef::Prio, kOmitEmpty));
  }
};

struct DNSZoneRef {
  std::string Name;
  std::string File;
  std::vector<DNSRecordRef> Records;

  friend bool operator==(const DNSZoneRef&, const DNSZoneRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &DNSZoneRef::Name), Field("file", &DNSZoneRef::File, kOmitEmpty),
                              Field("records", &DNSZoneRef::Records, kOmitEmpty));
  }
};

struct SSHKeyRef {
  std::string Label;
  std::string Fingerprint;
  std::string PublicKey;

  friend bool operator==(const SSHKeyRef&, const SSHKeyRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("label", &SSHKeyRef::Label),
                              Field("fingerprint", &SSHKeyRef::Fingerprint),
                              Field("public_key", &SSHKeyRef::PublicKey));
  }
};

struct PHPSiteRef {
  std::string Domain;
  std::string Version;
  std::string ConfigFile;
  std::string IniFile;

  friend bool operator==(const PHPSiteRef&, const PHPSiteRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &PHPSiteRef::Domain), Field("version", &PHPSiteRef::Version),
                              Field("config_file", &PHPSiteRef::ConfigFile),
                              Field("ini_file", &PHPSiteRef::IniFile, base::json::kOmitEmpty));
  }
};

struct PHPIniKV {
  std::string Name;
  std::string Value;

  friend bool operator==(const PHPIniKV&, const PHPIniKV&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PHPIniKV::Name), Field("value", &PHPIniKV::Value));
  }
};

// PHPConfigBlob is the content of a "php/<domain>.json" entry.
struct PHPConfigBlob {
  std::string Version;
  std::vector<PHPIniKV> Overrides;

  friend bool operator==(const PHPConfigBlob&, const PHPConfigBlob&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("version", &PHPConfigBlob::Version, kOmitEmpty),
                              Field("overrides", &PHPConfigBlob::Overrides, kOmitEmpty));
  }
};

struct SSLRef {
  std::string Domain;
  std::string CertFile;
  std::string KeyFile;
  std::string MetaFile;
  std::string Issuer;
  base::Time NotAfter;

  friend bool operator==(const SSLRef&, const SSLRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("domain", &SSLRef::Domain), Field("cert_file", &SSLRef::CertFile),
        Field("key_file", &SSLRef::KeyFile), Field("meta_file", &SSLRef::MetaFile, kOmitEmpty),
        Field("issuer", &SSLRef::Issuer, kOmitEmpty), Field("not_after", &SSLRef::NotAfter));
  }
};

struct CronEntryRef {
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::string PHPVersion;

  friend bool operator==(const CronEntryRef&, const CronEntryRef&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("schedule", &CronEntryRef::Schedule),
                              Field("command", &CronEntryRef::Command),
                              Field("comment", &CronEntryRef::Comment, kOmitEmpty),
                              Field("state", &CronEntryRef::State, kOmitEmpty),
                              Field("php_version", &CronEntryRef::PHPVersion, kOmitEmpty));
  }
};

struct Manifest {
  std::string SchemaVersion;
  base::Time CreatedAt;
  Source SourceServer;
  archive::Account Account;
  std::vector<archive::Domain> Domains;
  std::vector<Database> DBs;
  std::vector<Mailbox> Mailboxes;
  std::vector<MailAlias> MailAliases;
  std::vector<DNSZoneRef> DNSZones;
  std::vector<SSHKeyRef> SSHKeys;
  std::vector<PHPSiteRef> PHP;
  std::vector<SSLRef> SSL;
  std::vector<CronEntryRef> Crons;
  std::vector<std::string> ComponentsIncluded;

  friend bool operator==(const Manifest&, const Manifest&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("schema_version", &Manifest::SchemaVersion), Field("created_at", &Manifest::CreatedAt),
        Field("source_server", &Manifest::SourceServer), Field("account", &Manifest::Account),
        Field("domains", &Manifest::Domains, kOmitEmpty), Field("databases", &Manifest::DBs, kOmitEmpty),
        Field("mailboxes", &Manifest::Mailboxes, kOmitEmpty),
        Field("mail_aliases", &Manifest::MailAliases, kOmitEmpty),
        Field("dns_zones", &Manifest::DNSZones, kOmitEmpty),
        Field("ssh_keys", &Manifest::SSHKeys, kOmitEmpty), Field("php", &Manifest::PHP, kOmitEmpty),
        Field("ssl", &Manifest::SSL, kOmitEmpty), Field("crons", &Manifest::Crons, kOmitEmpty),
        Field("components_included", &Manifest::ComponentsIncluded, base::json::kNullWhenEmpty));
  }
};

// MarshalManifest gives the manifest's text as the archive stores it: indented by two blanks.
base::Result<std::string> MarshalManifest(const Manifest& m);
base::Result<Manifest> UnmarshalManifest(std::string_view text);

}  // namespace vestrion::archive

#define VESTRION_ARCHIVE_RECORDS(X) \
  X(vestrion::archive::Manifest)    \
  X(vestrion::archive::PHPConfigBlob)
VESTRION_ARCHIVE_RECORDS(VESTRION_JSON_EXTERN)
