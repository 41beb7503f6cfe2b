// The JSON bodies and answers of the database routes: MariaDB databases, their users and
// grants, the wizard, phpMyAdmin sign-on, the slow-query watcher's settings and MongoDB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panel/internal/store/databases.h"
#include "pkg/base/json.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::databases {

// JsonFields ties each member to its key on the wire. A member can be renamed in C++ without any
// change to the JSON, while changing the key string changes what callers must send.
struct CreateDatabaseBody {
  int64_t AccountID = 0;
  std::string ShortName;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account_id", &CreateDatabaseBody::AccountID),
                              Field("short_name", &CreateDatabaseBody::ShortName));
  }
};

// The row travels together with the id of a job, so a caller has both the database to show and the
// job to follow.
struct CreateDatabaseResponse {
  store::MariaDBDatabase Database;
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("database", &CreateDatabaseResponse::Database),
                              Field("job_id", &CreateDatabaseResponse::JobID));
  }
};

// CreateDBUserResponse carries the generated password: the only time it is shown.
struct CreateDBUserResponse {
  // The user is nested under its own key and the password stands beside it, so the plaintext
  // belongs to this answer and not to the store's user record.
  store::MariaDBUser User;
  std::string Password;
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("user", &CreateDBUserResponse::User),
                              Field("password", &CreateDBUserResponse::Password),
                              Field("job_id", &CreateDBUserResponse::JobID));
  }
};

// PasswordBody sets a user's password; empty asks the panel for one where the route allows it.
struct PasswordBody {
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password", &PasswordBody::Password));
  }
};

// PasswordResponse has the same shape as PasswordBody but stays a type of its own, because
// UIRecords gives the request and the answer separate names.
struct PasswordResponse {
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password", &PasswordResponse::Password));
  }
};

// DeleteMongoDB sends this with a 202: the work is queued and not yet done, and the id is that of
// the queued job.
struct JobResponse {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &JobResponse::JobID));
  }
};

// All three flags are written even when false. Left untouched, the record reports a fresh install
// whose DSN was not persisted and which still needs a restart, so a handler must set whatever
// differs from that.
struct InstallMariaDBResponse {
  bool AlreadyInstalled = false;
  bool WatcherDSNPersisted = false;
  bool RestartRequired = true;  // the DSN is there, but only the panel's next start watches it
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallMariaDBResponse::AlreadyInstalled),
                              Field("watcher_dsn_persisted", &InstallMariaDBResponse::WatcherDSNPersisted),
                              Field("restart_required", &InstallMariaDBResponse::RestartRequired));
  }
};

// The account is part of the body because the route, POST /api/dbusers, has no id in its path,
// unlike /api/accounts/{id}/dbuser.
struct CreateDBUserNamedBody {
  int64_t AccountID = 0;
  std::string Suffix;
  std::string Password;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account_id", &CreateDBUserNamedBody::AccountID),
                              Field("suffix", &CreateDBUserNamedBody::Suffix),
                              Field("password", &CreateDBUserNamedBody::Password));
  }
};

// Unlike CreateDBUserResponse, this answer has no password or job_id key beside the user, so a
// caller can't wait on a job from it.
struct CreateDBUserNamedResponse {
  store::MariaDBUser User;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("user", &CreateDBUserNamedResponse::User));
  }
};

// The database is not a member: the route POST /api/databases/{id}/grants names it in its path,
// and the body adds only the user and the privileges.
struct CreateGrantBody {
  int64_t DBUserID = 0;
  std::string Privileges;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("db_user_id", &CreateGrantBody::DBUserID),
                              Field("privileges", &CreateGrantBody::Privileges));
  }
};

// One body carries what CreateDBUserNamedBody and CreateGrantBody ask for separately, plus the
// database's suffix. User and database fall under the same account, since there is a single
// account_id for both.
struct DBWizardBody {
  int64_t AccountID = 0;
  std::string UserSuffix;
  std::string Password;
  std::string DBSuffix;
  std::string Privileges;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("account_id", &DBWizardBody::AccountID), Field("user_suffix", &DBWizardBody::UserSuffix),
        Field("password", &DBWizardBody::Password), Field("db_suffix", &DBWizardBody::DBSuffix),
        Field("privileges", &DBWizardBody::Privileges));
  }
};

struct DBWizardResponse {
  store::MariaDBUser User;
  store::MariaDBDatabase Database;
  std::optional<store::MariaDBGrant> Grant;  // left out when it could not be read back
  // The account's own user, when the wizard had to make it: its databases are granted to it.
  std::optional<store::MariaDBUser> PrimaryUser;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The user and the database are written in every answer. An unset grant or primary_user loses
    // its key altogether instead of becoming null, so a reader has to test whether the key is
    // there.
    return base::json::Fields(Field("user", &DBWizardResponse::User),
                              Field("database", &DBWizardResponse::Database),
                              Field("grant", &DBWizardResponse::Grant, base::json::kOmitEmpty),
                              Field("primary_user", &DBWizardResponse::PrimaryUser, base::json::kOmitEmpty));
  }
};

// A fixed answer, {"status":"ok"}, for when there is nothing else to report. It is not listed in
// UIRecords.
struct StatusOK {
  std::string Status = "ok";
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &StatusOK::Status));
  }
};

// An empty host name is allowed here; InstallPhpMyAdmin replaces it with "localhost" before it
// calls the agent.
struct InstallPhpMyAdminBody {
  std::string ServerHostname;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("server_hostname", &InstallPhpMyAdminBody::ServerHostname));
  }
};

// PhpMyAdminStatusResponse: phpMyAdmin as the host has it, and the panel's own host name,
// under whose vhost alone its sign-on opens (empty: the panel has none, so it does not open).
struct PhpMyAdminStatusResponse {
  bool Installed = false;
  std::string URL;
  std::string PanelHostname;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The installed key is written even when false, while the two strings drop out when empty. A
    // host without phpMyAdmin and without a URL, on a panel with no host name, therefore answers
    // just {"installed":false}.
    return base::json::Fields(
        Field("installed", &PhpMyAdminStatusResponse::Installed),
        Field("url", &PhpMyAdminStatusResponse::URL, base::json::kOmitEmpty),
        Field("panel_hostname", &PhpMyAdminStatusResponse::PanelHostname, base::json::kOmitEmpty));
  }
};

struct SignonResponse {
  std::string URL;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("url", &SignonResponse::URL));
  }
};

// WatcherDefaults is the answer for an account without watcher settings of its own.
struct WatcherDefaults {
  int64_t AccountID = 0;
  // UpdateWatcherConfig starts from this same constant, so the limit that GET shows for an account
  // without a row is the one a partial PATCH builds on.
  int64_t MaxQuerySeconds = store::kDefaultMaxQuerySeconds;
  // This has to agree with the starting value of enabled in UpdateWatcherConfig. Otherwise a first
  // PATCH that sends only the seconds would store a different state from the one shown before it.
  bool Enabled = true;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account_id", &WatcherDefaults::AccountID),
                              Field("max_query_seconds", &WatcherDefaults::MaxQuerySeconds),
                              Field("enabled", &WatcherDefaults::Enabled));
  }
};

// UpdateWatcherConfigBody changes what it holds and leaves the rest.
struct UpdateWatcherConfigBody {
  // An optional keeps "not sent" apart from a real value, which matters for Enabled, where false
  // is itself a change. For a row of 30 seconds that is enabled, {"enabled":false} leaves the 30
  // alone and only switches the watcher off.
  std::optional<int64_t> MaxQuerySeconds;
  std::optional<bool> Enabled;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("max_query_seconds", &UpdateWatcherConfigBody::MaxQuerySeconds),
                              Field("enabled", &UpdateWatcherConfigBody::Enabled));
  }
};

// CreateMongoDB fills this from the row it has just read back, the generated password and the
// queued job. The row insert is not given the password, so the caller has to take it from here.
struct CreateMongoDBResponse {
  store::MongoDatabase Database;
  std::string Password;
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("database", &CreateMongoDBResponse::Database),
                              Field("password", &CreateMongoDBResponse::Password),
                              Field("job_id", &CreateMongoDBResponse::JobID));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  // The string is the name the UI sees, and it may differ from the C++ one: PasswordBody becomes
  // DBPasswordBody and JobResponse becomes DBJobResponse. StatusOK and WatcherDefaults are not in
  // the list, so the UI gets no interface for them from here. The rpc types are listed because
  // handlers such as MongoDBStatus pass the agent's answer on unchanged, so editing those messages
  // also changes the UI's types.
  m.Interface<store::MariaDBUser>("MariaDBUser")
      .Interface<store::MariaDBDatabase>("MariaDBDatabase")
      .Interface<store::MariaDBGrant>("MariaDBGrant")
      .Interface<store::MariaDBGrantDetail>("MariaDBGrantDetail")
      .Interface<store::MongoDatabase>("MongoDatabase")
      .Interface<store::WatcherConfig>("WatcherConfig")
      .Interface<store::WatcherKillEntry>("WatcherKillEntry")
      .Interface<CreateDatabaseBody>("CreateDatabaseBody")
      .Interface<CreateDatabaseResponse>("CreateDatabaseResponse")
      .Interface<CreateDBUserResponse>("CreateDBUserResponse")
      .Interface<PasswordBody>("DBPasswordBody")
      .Interface<PasswordResponse>("DBPasswordResponse")
      .Interface<JobResponse>("DBJobResponse")
      .Interface<InstallMariaDBResponse>("InstallMariaDBResponse")
      .Interface<CreateDBUserNamedBody>("CreateDBUserNamedBody")
      .Interface<CreateDBUserNamedResponse>("CreateDBUserNamedResponse")
      .Interface<CreateGrantBody>("CreateGrantBody")
      .Interface<DBWizardBody>("DBWizardBody")
      .Interface<DBWizardResponse>("DBWizardResponse")
      .Interface<InstallPhpMyAdminBody>("InstallPhpMyAdminBody")
      .Interface<SignonResponse>("SignonResponse")
      .Interface<UpdateWatcherConfigBody>("UpdateWatcherConfigBody")
      .Interface<CreateMongoDBResponse>("CreateMongoDBResponse")
      .Interface<PhpMyAdminStatusResponse>("PhpMyAdminStatus")
      .Interface<rpc::InstallPhpMyAdminResp>("InstallPhpMyAdminResult")
      .Interface<rpc::MongoStatusResp>("MongoStatus")
      .Interface<rpc::InstallMongoDBResp>("InstallMongoDBResult");
}

}  // namespace vestrion::api::databases
