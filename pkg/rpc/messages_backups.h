// Request and response records of the Backups handler group, the agent methods for account archives,
// restic repositories and database dumps. Each method X has XReq (the envelope's "params") and XResp (its
// "result").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"

namespace vestrion::rpc {

// The codes a restic method answers a failure with when restic's output tells what failed, so
// that the panel words it; the output itself stays in the message for the administrator.
inline constexpr std::string_view kCodeResticUnreachable = "restic_unreachable";  // host not reached
inline constexpr std::string_view kCodeResticLoginRefused =
    "restic_login_refused";                                                // key or password refused
inline constexpr std::string_view kCodeResticHostKey = "restic_host_key";  // host key not the one given
inline constexpr std::string_view kCodeResticWrongPassword = "restic_wrong_password";  // repository password
inline constexpr std::string_view kCodeResticRepoMissing = "restic_repo_missing";      // no repository there
inline constexpr std::string_view kCodeResticSourceMissing = "restic_source_missing";  // nothing to back up

// ResticRepoWire: a restic repository and how to open it.
struct ResticRepoWire {
  std::string URL;
  std::string Password;
  std::map<std::string, std::string> Env;

  friend bool operator==(const ResticRepoWire&, const ResticRepoWire&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &ResticRepoWire::URL),
                              Field("password", &ResticRepoWire::Password),
                              Field("env", &ResticRepoWire::Env, base::json::kOmitEmpty));
  }
};

// ResticSnapshotWire: one snapshot as restic reports it.
struct ResticSnapshotWire {
  std::string ID;
  std::string ShortID;
  base::Time Time;
  std::string Hostname;
  std::vector<std::string> Tags;  // null when empty, as its readers expect
  std::vector<std::string> Paths;

  friend bool operator==(const ResticSnapshotWire&, const ResticSnapshotWire&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &ResticSnapshotWire::ID), Field("short_id", &ResticSnapshotWire::ShortID),
        Field("time", &ResticSnapshotWire::Time), Field("hostname", &ResticSnapshotWire::Hostname),
        Field("tags", &ResticSnapshotWire::Tags, base::json::kNullWhenEmpty),
        Field("paths", &ResticSnapshotWire::Paths));
  }
};

// BuildComponents: the parts of an account archive, each switched on or off.
struct BuildComponents {
  bool Files = false;
  bool Databases = false;
  bool Mail = false;
  bool DNS = false;
  bool SSH = false;
  bool PHP = false;
  bool SSL = false;
  bool Crons = false;
  bool MailAliases = false;

  friend bool operator==(const BuildComponents&, const BuildComponents&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("files", &BuildComponents::Files),
                              Field("databases", &BuildComponents::Databases),
                              Field("mail", &BuildComponents::Mail), Field("dns", &BuildComponents::DNS),
                              Field("ssh", &BuildComponents::SSH), Field("php", &BuildComponents::PHP),
                              Field("ssl", &BuildComponents::SSL), Field("crons", &BuildComponents::Crons),
                              Field("mail_aliases", &BuildComponents::MailAliases));
  }
};

// SSLMaterialWire: the certificate material of one domain.
struct SSLMaterialWire {
  std::vector<uint8_t> CertPEM;
  std::vector<uint8_t> KeyPEM;
  std::vector<uint8_t> Meta;

  friend bool operator==(const SSLMaterialWire&, const SSLMaterialWire&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("cert_pem", &SSLMaterialWire::CertPEM),
                              Field("key_pem", &SSLMaterialWire::KeyPEM),
                              Field("meta", &SSLMaterialWire::Meta, base::json::kOmitEmpty));
  }
};

// RestoreArchiveRemap: the identity under which an archive is restored.
struct RestoreArchiveRemap {
  uint32_t OldUID = 0;
  uint32_t NewUID = 0;
  uint32_t NewGID = 0;
  std::string NewUsername;
  std::string HomeDir;

  friend bool operator==(const RestoreArchiveRemap&, const RestoreArchiveRemap&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("old_uid", &RestoreArchiveRemap::OldUID, base::json::kOmitEmpty),
                              Field("new_uid", &RestoreArchiveRemap::NewUID),
                              Field("new_gid", &RestoreArchiveRemap::NewGID),
                              Field("new_username", &RestoreArchiveRemap::NewUsername),
                              Field("home_dir", &RestoreArchiveRemap::HomeDir));
  }
};

// DBUserSwap: the database user that replaces one named in an archive.
struct DBUserSwap {
  std::string NewUsername;
  std::string NewPassword;

  friend bool operator==(const DBUserSwap&, const DBUserSwap&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("new_username", &DBUserSwap::NewUsername),
                              Field("new_password", &DBUserSwap::NewPassword));
  }
};

// BuildArchive: writes an account archive (the container) to out_path.
struct BuildArchiveReq {
  uint32_t UID = 0;
  std::string OutPath;
  base::json::RawJson Manifest;
  BuildComponents Components;
  std::map<std::string, std::vector<uint8_t>> DNSZones;
  std::map<std::string, std::vector<uint8_t>> PHPJSON;
  std::map<std::string, SSLMaterialWire> SSL;
  std::string MailSourceDir;

  friend bool operator==(const BuildArchiveReq&, const BuildArchiveReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &BuildArchiveReq::UID), Field("out_path", &BuildArchiveReq::OutPath),
        Field("manifest", &BuildArchiveReq::Manifest), Field("components", &BuildArchiveReq::Components),
        Field("dns_zones", &BuildArchiveReq::DNSZones, base::json::kOmitEmpty),
        Field("php_json", &BuildArchiveReq::PHPJSON, base::json::kOmitEmpty),
        Field("ssl", &BuildArchiveReq::SSL, base::json::kOmitEmpty),
        Field("mail_source_dir", &BuildArchiveReq::MailSourceDir, base::json::kOmitEmpty));
  }
};

struct BuildArchiveResp {
  std::string Path;
  int64_t SizeBytes = 0;

  friend bool operator==(const BuildArchiveResp&, const BuildArchiveResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &BuildArchiveResp::Path),
                              Field("size_bytes", &BuildArchiveResp::SizeBytes));
  }
};

// RestoreDatabasePlan bounds the MariaDB databases a restore makes: those the account holds
// already (by their names on this host) are restored, of the others only the first NewAllowed
// in the archive's order; the rest are left out and named in the answer.
struct RestoreDatabasePlan {
  std::vector<std::string> Existing;
  int64_t NewAllowed = 0;

  friend bool operator==(const RestoreDatabasePlan&, const RestoreDatabasePlan&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("existing", &RestoreDatabasePlan::Existing),
                              Field("new_allowed", &RestoreDatabasePlan::NewAllowed));
  }
};

// RestoreArchive: restores an account archive onto this host.
struct RestoreArchiveReq {
  uint32_t UID = 0;
  std::string ArchivePath;
  std::string Mode;
  BuildComponents Components;
  std::vector<std::string> OnlyDatabases;
  std::vector<std::string> OnlyMailboxes;
  std::optional<RestoreArchiveRemap> Remap;
  std::string MailStagingDir;
  std::map<std::string, DBUserSwap> DBUserSwaps;
  std::optional<RestoreDatabasePlan> DatabasePlan;  // none: every database
  // RestoreKey names one restore across its attempts: a restore of a key already done answers
  // what it answered then, and does nothing again. Letters, digits, ".", "_" and "-".
  std::string RestoreKey;

  friend bool operator==(const RestoreArchiveReq&, const RestoreArchiveReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &RestoreArchiveReq::UID), Field("archive_path", &RestoreArchiveReq::ArchivePath),
        Field("mode", &RestoreArchiveReq::Mode), Field("components", &RestoreArchiveReq::Components),
        Field("only_databases", &RestoreArchiveReq::OnlyDatabases, base::json::kOmitEmpty),
        Field("only_mailboxes", &RestoreArchiveReq::OnlyMailboxes, base::json::kOmitEmpty),
        Field("remap", &RestoreArchiveReq::Remap, base::json::kOmitEmpty),
        Field("mail_staging_dir", &RestoreArchiveReq::MailStagingDir, base::json::kOmitEmpty),
        Field("db_user_swaps", &RestoreArchiveReq::DBUserSwaps, base::json::kOmitEmpty),
        Field("database_plan", &RestoreArchiveReq::DatabasePlan, base::json::kOmitEmpty),
        Field("restore_key", &RestoreArchiveReq::RestoreKey, base::json::kOmitEmpty));
  }
};

struct RestoreArchiveResp {
  base::json::RawJson Manifest;
  std::map<std::string, std::string> MailTars;
  std::vector<std::string> SkippedDatabases;  // left out, by their names on this host
  // Why a skipped database was left out, where the plan was not the cause (the plan's are
  // left out for the package's limit).
  std::map<std::string, std::string> SkippedReasons;

  friend bool operator==(const RestoreArchiveResp&, const RestoreArchiveResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("manifest", &RestoreArchiveResp::Manifest),
        Field("mail_tars", &RestoreArchiveResp::MailTars, base::json::kOmitEmpty),
        Field("skipped_databases", &RestoreArchiveResp::SkippedDatabases, base::json::kOmitEmpty),
        Field("skipped_reasons", &RestoreArchiveResp::SkippedReasons, base::json::kOmitEmpty));
  }
};

// ResticInit: initialises a restic repository; a repository that exists already is no error.
struct ResticInitReq {
  ResticRepoWire Repo;

  friend bool operator==(const ResticInitReq&, const ResticInitReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("repo", &ResticInitReq::Repo));
  }
};

struct ResticInitResp {
  friend bool operator==(const ResticInitResp&, const ResticInitResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// ResticBackup: backs up a directory into a repository as one snapshot.
struct ResticBackupReq {
  ResticRepoWire Repo;
  std::string SrcPath;
  std::vector<std::string> Tags;
  std::vector<std::string> Excludes;
  int64_t TimeoutSeconds = 0;

  friend bool operator==(const ResticBackupReq&, const ResticBackupReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("repo", &ResticBackupReq::Repo), Field("src_path", &ResticBackupReq::SrcPath),
        Field("tags", &ResticBackupReq::Tags, base::json::kOmitEmpty),
        Field("excludes", &ResticBackupReq::Excludes, base::json::kOmitEmpty),
        Field("timeout_seconds", &ResticBackupReq::TimeoutSeconds, base::json::kOmitEmpty));
  }
};

struct ResticBackupResp {
  std::string SnapshotID;
  int64_t SizeBytes = 0;  // what the snapshot holds, as restic counted it
  // Files left out of the snapshot as second names (hard links) of files the tree's owner does
  // not own, by their paths.
  std::vector<std::string> LeftOut;

  friend bool operator==(const ResticBackupResp&, const ResticBackupResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("snapshot_id", &ResticBackupResp::SnapshotID),
                              Field("size_bytes", &ResticBackupResp::SizeBytes, base::json::kOmitEmpty),
                              Field("left_out", &ResticBackupResp::LeftOut, base::json::kOmitEmpty));
  }
};

// ResticRestore: restores a snapshot, or the parts named by includes, into a directory.
struct ResticRestoreReq {
  ResticRepoWire Repo;
  std::string SnapshotID;
  std::string TargetDir;
  std::vector<std::string> Includes;
  // The account whose home the snapshot is restored into; 0: target_dir as given, never "/".
  uint32_t UID = 0;

  friend bool operator==(const ResticRestoreReq&, const ResticRestoreReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("repo", &ResticRestoreReq::Repo),
                              Field("snapshot_id", &ResticRestoreReq::SnapshotID),
                              Field("target_dir", &ResticRestoreReq::TargetDir),
                              Field("includes", &ResticRestoreReq::Includes, base::json::kOmitEmpty),
                              Field("uid", &ResticRestoreReq::UID, base::json::kOmitEmpty));
  }
};

struct ResticRestoreResp {
  friend bool operator==(const ResticRestoreResp&, const ResticRestoreResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// ResticSnapshots: lists the snapshots of a repository, optionally only those with the given tags.
struct ResticSnapshotsReq {
  ResticRepoWire Repo;
  std::vector<std::string> Tags;

  friend bool operator==(const ResticSnapshotsReq&, const ResticSnapshotsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("repo", &ResticSnapshotsReq::Repo),
                              Field("tags", &ResticSnapshotsReq::Tags, base::json::kOmitEmpty));
  }
};

struct ResticSnapshotsResp {
  std::vector<ResticSnapshotWire> Snapshots;

  friend bool operator==(const ResticSnapshotsResp&, const ResticSnapshotsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("snapshots", &ResticSnapshotsResp::Snapshots));
  }
};

// ResticForget: removes the snapshots that the retention policy does not keep and prunes the repository; a
// keep count of 0 is not passed on.
struct ResticForgetReq {
  ResticRepoWire Repo;
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;
  std::vector<std::string> Tags;
  int64_t TimeoutSeconds = 0;

  friend bool operator==(const ResticForgetReq&, const ResticForgetReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("repo", &ResticForgetReq::Repo), Field("keep_last", &ResticForgetReq::KeepLast),
        Field("keep_daily", &ResticForgetReq::KeepDaily), Field("keep_weekly", &ResticForgetReq::KeepWeekly),
        Field("keep_monthly", &ResticForgetReq::KeepMonthly),
        Field("keep_yearly", &ResticForgetReq::KeepYearly),
        Field("tags", &ResticForgetReq::Tags, base::json::kOmitEmpty),
        Field("timeout_seconds", &ResticForgetReq::TimeoutSeconds, base::json::kOmitEmpty));
  }
};

struct ResticForgetResp {
  friend bool operator==(const ResticForgetResp&, const ResticForgetResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// ResticLs: lists the paths stored in a snapshot, optionally below one directory.
struct ResticLsReq {
  ResticRepoWire Repo;
  std::string SnapshotID;
  std::string SubPath;

  friend bool operator==(const ResticLsReq&, const ResticLsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("repo", &ResticLsReq::Repo),
                              Field("snapshot_id", &ResticLsReq::SnapshotID),
                              Field("sub_path", &ResticLsReq::SubPath, base::json::kOmitEmpty));
  }
};

struct ResticLsResp {
  std::vector<std::string> Paths;  // null when empty, as its readers expect

  friend bool operator==(const ResticLsResp&, const ResticLsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("paths", &ResticLsResp::Paths, base::json::kNullWhenEmpty));
  }
};

// BackupDatabases: dumps every MariaDB database of the account, the schema and each table into its own file
// in a staging directory, and backs the staging directory up as one snapshot.
struct BackupDatabasesReq {
  uint32_t UID = 0;
  ResticRepoWire Repo;
  std::vector<std::string> Tags;
  int64_t TimeoutSeconds = 0;

  friend bool operator==(const BackupDatabasesReq&, const BackupDatabasesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &BackupDatabasesReq::UID), Field("repo", &BackupDatabasesReq::Repo),
        Field("tags", &BackupDatabasesReq::Tags, base::json::kOmitEmpty),
        Field("timeout_seconds", &BackupDatabasesReq::TimeoutSeconds, base::json::kOmitEmpty));
  }
};

struct BackupDatabasesResp {
  std::string SnapshotID;
  int64_t Databases = 0;
  int64_t BytesDumped = 0;

  friend bool operator==(const BackupDatabasesResp&, const BackupDatabasesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("snapshot_id", &BackupDatabasesResp::SnapshotID),
                              Field("databases", &BackupDatabasesResp::Databases),
                              Field("bytes_dumped", &BackupDatabasesResp::BytesDumped));
  }
};

// RestoreDatabases: restores databases from a snapshot made by BackupDatabases.
struct RestoreDatabasesReq {
  uint32_t UID = 0;
  ResticRepoWire Repo;
  std::string SnapshotID;
  std::vector<std::string> OnlyDatabases;
  std::vector<std::string> OnlyTables;
  // Databases gone from the server are made again: only for a disaster recovery, which has
  // put back the panel's records of them. Otherwise a missing database is not restored.
  bool CreateMissing = false;

  friend bool operator==(const RestoreDatabasesReq&, const RestoreDatabasesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &RestoreDatabasesReq::UID), Field("repo", &RestoreDatabasesReq::Repo),
        Field("snapshot_id", &RestoreDatabasesReq::SnapshotID),
        Field("only_databases", &RestoreDatabasesReq::OnlyDatabases, base::json::kOmitEmpty),
        Field("only_tables", &RestoreDatabasesReq::OnlyTables, base::json::kOmitEmpty),
        Field("create_missing", &RestoreDatabasesReq::CreateMissing, base::json::kOmitEmpty));
  }
};

struct RestoreDatabasesResp {
  int64_t DatabasesRestored = 0;  // brought back whole
  int64_t TablesRestored = 0;
  // The databases not brought back whole, each with the first cause; none: every one was.
  std::map<std::string, std::string> Failed;

  friend bool operator==(const RestoreDatabasesResp&, const RestoreDatabasesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("databases_restored", &RestoreDatabasesResp::DatabasesRestored),
                              Field("tables_restored", &RestoreDatabasesResp::TablesRestored),
                              Field("failed", &RestoreDatabasesResp::Failed, base::json::kOmitEmpty));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_backups_json.cpp.
#define VESTRION_RPC_BACKUPS_RECORDS(X) \
  X(vestrion::rpc::ResticRepoWire)      \
  X(vestrion::rpc::ResticSnapshotWire)  \
  X(vestrion::rpc::BuildComponents)     \
  X(vestrion::rpc::SSLMaterialWire)     \
  X(vestrion::rpc::RestoreArchiveRemap) \
  X(vestrion::rpc::DBUserSwap)          \
  X(vestrion::rpc::BuildArchiveReq)     \
  X(vestrion::rpc::BuildArchiveResp)    \
  X(vestrion::rpc::RestoreArchiveReq)   \
  X(vestrion::rpc::RestoreArchiveResp)  \
  X(vestrion::rpc::ResticInitReq)       \
  X(vestrion::rpc::ResticInitResp)      \
  X(vestrion::rpc::ResticBackupReq)     \
  X(vestrion::rpc::ResticBackupResp)    \
  X(vestrion::rpc::ResticRestoreReq)    \
  X(vestrion::rpc::ResticRestoreResp)   \
  X(vestrion::rpc::ResticSnapshotsReq)  \
  X(vestrion::rpc::ResticSnapshotsResp) \
  X(vestrion::rpc::ResticForgetReq)     \
  X(vestrion::rpc::ResticForgetResp)    \
  X(vestrion::rpc::ResticLsReq)         \
  X(vestrion::rpc::ResticLsResp)        \
  X(vestrion::rpc::BackupDatabasesReq)  \
  X(vestrion::rpc::BackupDatabasesResp) \
  X(vestrion::rpc::RestoreDatabasesReq) \
  X(vestrion::rpc::RestoreDatabasesResp)
VESTRION_RPC_BACKUPS_RECORDS(VESTRION_JSON_EXTERN)
