// Request and response records of the agent methods for databases, applications, cron, metrics and CrowdSec.
// Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// CronEntryWire: one crontab entry as the panel sends it.
struct CronEntryWire {
  // The explicit 0 matters because a bare integer in an aggregate is left indeterminate when a
  // record is declared without braces. The strings need no initializer, since they start out empty
  // by themselves.
  int64_t ID = 0;
  std::string Schedule;
  std::string Command;
  // An entry with ID 7, schedule "0 3 * * *", a command and neither a comment nor a PHP version
  // goes out with three keys: id, schedule and command. After decoding, an absent comment and an
  // empty one look the same.
  std::string Comment;
  std::string PHPVersion;

  // The defaulted comparison goes through the members in declaration order and stops at the first
  // difference; C++20 derives != from it. A member added to the struct joins it with no edit here,
  // whereas the list in JsonFields has to be extended by hand.
  friend bool operator==(const CronEntryWire&, const CronEntryWire&) = default;
  // This ties each member to its JSON key by pairing the key text with a pointer to the member, so
  // generic codec code can walk a record without knowing its layout. A member missing from the
  // list still compiles and compares, but its value never reaches the wire. The deduced return
  // type means the body has to stay visible here in the header.
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The quoted keys are the contract with the peer. Renaming a C++ member changes nothing on the
    // wire, while changing a key breaks a peer that still uses the old one.
    return base::json::Fields(Field("id", &CronEntryWire::ID), Field("schedule", &CronEntryWire::Schedule),
                              Field("command", &CronEntryWire::Command),
                              Field("comment", &CronEntryWire::Comment, base::json::kOmitEmpty),
                              Field("php_version", &CronEntryWire::PHPVersion, base::json::kOmitEmpty));
  }
};

// CrowdSecDecision: one decision of the intrusion-prevention engine.
struct CrowdSecDecision {
  int64_t ID = 0;
  std::string Source;
  std::string Scenario;
  std::string Action;
  // The duration travels as text, not as a number of seconds, so a reader has to parse it before
  // doing arithmetic. Comparison is textual too: "4h" and "4h0m0s" make two decisions unequal.
  std::string Duration;
  std::string Origin;

  friend bool operator==(const CrowdSecDecision&, const CrowdSecDecision&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // None of these fields is marked kOmitEmpty, unlike the optional ones of CronEntryWire, so a
    // decision with an empty scenario or origin still carries the key.
    return base::json::Fields(
        Field("id", &CrowdSecDecision::ID), Field("source", &CrowdSecDecision::Source),
        Field("scenario", &CrowdSecDecision::Scenario), Field("action", &CrowdSecDecision::Action),
        Field("duration", &CrowdSecDecision::Duration), Field("origin", &CrowdSecDecision::Origin));
  }
};

// ResourceSample: the counters of one account at the moment of sampling.
struct ResourceSample {
  // Unsigned 32 bits match the width of a Linux uid. A signed 32-bit type would turn ids above
  // 2147483647 negative.
  uint32_t UID = 0;
  // A sample holds a reading, not a rate, so a reader that wants CPU load needs two of them. With
  // totals of 5000000 and 8000000 microseconds taken 10 seconds apart, the account used 3 CPU
  // seconds in 10, or 30 percent of one core.
  int64_t CPUUsecTotal = 0;
  // Byte counts need 64 bits: 5 GiB is 5368709120, already past the 32-bit unsigned maximum of
  // 4294967295.
  int64_t MemBytes = 0;
  int64_t IOReadBytes = 0;
  int64_t IOWriteBytes = 0;
  int64_t DiskBytes = 0;
  int64_t BWOutBytes = 0;

  friend bool operator==(const ResourceSample&, const ResourceSample&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // A zero counter is written like any other value, so a reader can tell an idle account from a
    // key that was not sent.
    return base::json::Fields(
        Field("uid", &ResourceSample::UID), Field("cpu_usec_total", &ResourceSample::CPUUsecTotal),
        Field("mem_bytes", &ResourceSample::MemBytes), Field("io_read_bytes", &ResourceSample::IOReadBytes),
        Field("io_write_bytes", &ResourceSample::IOWriteBytes),
        Field("disk_bytes", &ResourceSample::DiskBytes), Field("bw_out_bytes", &ResourceSample::BWOutBytes));
  }
};

// InstallMariaDB: installs the MariaDB server when missing, creates the resource groups and ensures the
// slow-query watcher's database user; idempotent.
struct InstallMariaDBReq {
  // With no members to compare, two of these requests are always equal.
  friend bool operator==(const InstallMariaDBReq&, const InstallMariaDBReq&) = default;
  // An empty field list is still required. The record is named in the macro list at the end of the
  // header like the others, and generic code that asks a record for its fields must find this
  // function here too.
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// AlreadyInstalled separates a call that found the server in place from one that had to install
// it. Both are successes, because the method may be repeated.
struct InstallMariaDBResp {
  bool AlreadyInstalled = false;
  std::string WatcherDSN;

  friend bool operator==(const InstallMariaDBResp&, const InstallMariaDBResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The flag is always written, even when false, but the DSN key disappears when the string is
    // empty. A reader has to treat a missing watcher_dsn as "none given" and not as a malformed
    // reply.
    return base::json::Fields(Field("already_installed", &InstallMariaDBResp::AlreadyInstalled),
                              Field("watcher_dsn", &InstallMariaDBResp::WatcherDSN, base::json::kOmitEmpty));
  }
};

// CreateDBUser: creates the account's own MariaDB user, named "u%d" after the uid, at host "localhost", with
// the given password and limits.
struct CreateDBUserReq {
  // No user name is sent, because it follows from the uid: 1001 stands for the user "u1001". The
  // default of 0 is root's uid on Linux, so a caller must set this member before sending.
  uint32_t UID = 0;
  std::string Password;
  // Both limits are signed 64-bit and are written even when 0, so a zero reaches the agent as an
  // explicit value and not as a missing key.
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  friend bool operator==(const CreateDBUserReq&, const CreateDBUserReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Only the resource group may drop out of the message. To the receiver, an empty group and no
    // group at all are the same request.
    return base::json::Fields(
        Field("uid", &CreateDBUserReq::UID), Field("password", &CreateDBUserReq::Password),
        Field("max_user_connections", &CreateDBUserReq::MaxUserConnections),
        Field("max_queries_per_hour", &CreateDBUserReq::MaxQueriesPerHour),
        Field("resource_group", &CreateDBUserReq::ResourceGroup, base::json::kOmitEmpty));
  }
};

// Returns the derived name, so the caller can store what was created without repeating the "u%d"
// rule. For uid 1001 that is "u1001".
struct CreateDBUserResp {
  std::string Username;

  friend bool operator==(const CreateDBUserResp&, const CreateDBUserResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &CreateDBUserResp::Username));
  }
};

// SetDBUserPassword: sets the password of the account's own user "u%d".
struct SetDBUserPasswordReq {
  // The uid alone selects the user, so this request can address only names of the form "u%d".
  // Users with freely chosen names go through SetDBUserNamedPasswordReq.
  uint32_t UID = 0;
  std::string Password;

  friend bool operator==(const SetDBUserPasswordReq&, const SetDBUserPasswordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetDBUserPasswordReq::UID),
                              Field("password", &SetDBUserPasswordReq::Password));
  }
};

// The reply carries no data. That a result came back at all is the whole answer, and a caller that
// needs the user's name must derive it from the uid it sent.
struct SetDBUserPasswordResp {
  friend bool operator==(const SetDBUserPasswordResp&, const SetDBUserPasswordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetDBUserLimits: sets the connection and query limits and the resource group of the account's own user.
struct SetDBUserLimitsReq {
  uint32_t UID = 0;
  // The two limits travel together and neither is optional. A caller that wants to change one must
  // fill in the other with its current value, or the default 0 is sent in its place.
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  friend bool operator==(const SetDBUserLimitsReq&, const SetDBUserLimitsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The keys for the limits and the group match those of CreateDBUserReq, so both requests
    // describe the same settings in the same words. Keep them in step when one changes.
    return base::json::Fields(
        Field("uid", &SetDBUserLimitsReq::UID),
        Field("max_user_connections", &SetDBUserLimitsReq::MaxUserConnections),
        Field("max_queries_per_hour", &SetDBUserLimitsReq::MaxQueriesPerHour),
        Field("resource_group", &SetDBUserLimitsReq::ResourceGroup, base::json::kOmitEmpty));
  }
};

struct SetDBUserLimitsResp {
  friend bool operator==(const SetDBUserLimitsResp&, const SetDBUserLimitsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DropDBUser: drops the account's own user "u%d".
struct DropDBUserReq {
  // Dropping needs only the uid, as the name is derived from it in the same way as at creation.
  uint32_t UID = 0;

  friend bool operator==(const DropDBUserReq&, const DropDBUserReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DropDBUserReq::UID));
  }
};

struct DropDBUserResp {
  friend bool operator==(const DropDBUserResp&, const DropDBUserResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetDBUserLocked: locks or unlocks the account's own user (the panel sends it when it suspends or resumes an
// account, also when it suspends one for malware).
struct SetDBUserLockedReq {
  uint32_t UID = 0;
  // One method serves both directions, and false means unlock. The key is not marked kOmitEmpty,
  // so an unlock states "locked": false openly instead of relying on an absent key.
  bool Locked = false;

  friend bool operator==(const SetDBUserLockedReq&, const SetDBUserLockedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetDBUserLockedReq::UID),
                              Field("locked", &SetDBUserLockedReq::Locked));
  }
};

struct SetDBUserLockedResp {
  friend bool operator==(const SetDBUserLockedResp&, const SetDBUserLockedResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// CreateDatabase: creates the database "u%d_%s" from the uid and the short name, in the utf8mb4 character
// set, and grants it to the account's own user.
struct CreateDatabaseReq {
  uint32_t UID = 0;
  // This is the short name without the prefix. Uid 1001 with "shop" gives "u1001_shop"; sending
  // "u1001_shop" here would give "u1001_u1001_shop". MariaDB allows 64 characters for a database
  // name, and the longest prefix, for a ten-digit uid, takes 12 of them, leaving 52.
  std::string Name;

  friend bool operator==(const CreateDatabaseReq&, const CreateDatabaseReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateDatabaseReq::UID), Field("name", &CreateDatabaseReq::Name));
  }
};

struct CreateDatabaseResp {
  // Holds the prefixed name, such as "u1001_shop". That is the form a client needs to connect,
  // while DropDatabaseReq takes the short name again.
  std::string FullName;

  friend bool operator==(const CreateDatabaseResp&, const CreateDatabaseResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("full_name", &CreateDatabaseResp::FullName));
  }
};

// DropDatabase: drops the database "u%d_%s".
struct DropDatabaseReq {
  uint32_t UID = 0;
  // The short name as it was given to CreateDatabaseReq, not the full name from its response.
  // Passing the full name would point at a different, doubly prefixed database.
  std::string Name;

  friend bool operator==(const DropDatabaseReq&, const DropDatabaseReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DropDatabaseReq::UID), Field("name", &DropDatabaseReq::Name));
  }
};

struct DropDatabaseResp {
  friend bool operator==(const DropDatabaseResp&, const DropDatabaseResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// ListUserDatabases: lists the databases whose names begin with "u%d_" for the uid.
struct ListUserDatabasesReq {
  // The underscore after the number keeps accounts apart. Uid 12 selects names beginning with
  // "u12_", which "u123_shop" does not match, though it would match a bare "u12".
  uint32_t UID = 0;

  friend bool operator==(const ListUserDatabasesReq&, const ListUserDatabasesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &ListUserDatabasesReq::UID));
  }
};

struct ListUserDatabasesResp {
  std::vector<std::string> Databases;  // null when empty, as its readers expect

  // Vector comparison depends on order, so two replies that list the same databases in a different
  // sequence are unequal.
  friend bool operator==(const ListUserDatabasesResp&, const ListUserDatabasesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // This is the only list in the header marked kNullWhenEmpty. Removing the mark would change
    // what an account without databases looks like on the wire, so readers of the key have to
    // accept null as well as an array.
    return base::json::Fields(
        Field("databases", &ListUserDatabasesResp::Databases, base::json::kNullWhenEmpty));
  }
};

// DBStatus: reports the state of the MariaDB server.
struct DBStatusReq {
  friend bool operator==(const DBStatusReq&, const DBStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// Two flags are needed because an installed server may be stopped. The defaults describe a host
// without the server: both false and no version.
struct DBStatusResp {
  bool Installed = false;
  bool Running = false;
  std::string Version;

  friend bool operator==(const DBStatusResp&, const DBStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The flags are written in every reply, while the version key is left out when the text is
    // empty. Readers should decide by the flags and not by the presence of a version.
    return base::json::Fields(Field("installed", &DBStatusResp::Installed),
                              Field("running", &DBStatusResp::Running),
                              Field("version", &DBStatusResp::Version, base::json::kOmitEmpty));
  }
};

// CreateDBUserNamed: creates a MariaDB user with a name of the panel's choosing, at host "localhost".
struct CreateDBUserNamedReq {
  // The full name is sent as it stands, with no uid to derive it from. The request therefore does
  // not say which account the user belongs to, and the caller has to keep that link itself.
  std::string Username;
  std::string Password;
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  friend bool operator==(const CreateDBUserNamedReq&, const CreateDBUserNamedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Apart from the username in place of the uid, the keys and the optional resource group are
    // the same as in CreateDBUserReq, so a change to the limits there usually belongs here too.
    return base::json::Fields(
        Field("username", &CreateDBUserNamedReq::Username),
        Field("password", &CreateDBUserNamedReq::Password),
        Field("max_user_connections", &CreateDBUserNamedReq::MaxUserConnections),
        Field("max_queries_per_hour", &CreateDBUserNamedReq::MaxQueriesPerHour),
        Field("resource_group", &CreateDBUserNamedReq::ResourceGroup, base::json::kOmitEmpty));
  }
};

// Unlike CreateDBUserResp, this returns no name, since the caller chose the name and already has
// it.
struct CreateDBUserNamedResp {
  friend bool operator==(const CreateDBUserNamedResp&, const CreateDBUserNamedResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DropDBUserNamed: drops a named MariaDB user.
struct DropDBUserNamedReq {
  // Must be the same text that was used at creation, as there is no uid from which the name could
  // be rebuilt.
  std::string Username;

  friend bool operator==(const DropDBUserNamedReq&, const DropDBUserNamedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &DropDBUserNamedReq::Username));
  }
};

struct DropDBUserNamedResp {
  friend bool operator==(const DropDBUserNamedResp&, const DropDBUserNamedResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetDBUserNamedPassword: sets the password of a named MariaDB user.
struct SetDBUserNamedPasswordReq {
  // Name and password are both strings, and the struct is an aggregate. A positional initializer
  // with the two swapped would compile without complaint, so designated initializers are the
  // clearer choice.
  std::string Username;
  std::string Password;

  friend bool operator==(const SetDBUserNamedPasswordReq&, const SetDBUserNamedPasswordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &SetDBUserNamedPasswordReq::Username),
                              Field("password", &SetDBUserNamedPasswordReq::Password));
  }
};

struct SetDBUserNamedPasswordResp {
  friend bool operator==(const SetDBUserNamedPasswordResp&, const SetDBUserNamedPasswordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// GrantDBPrivileges: replaces the privileges of a user on one database.
struct GrantDBPrivilegesReq {
  std::string Username;
  // Sits beside a complete user name and comes without a uid, so the request has nothing from
  // which a "u%d_" prefix could be built for a short name.
  std::string DBName;
  // Because a grant replaces what the user had on the database, this has to hold the complete
  // wanted set and not just the additions. A user with SELECT and INSERT who is sent only SELECT
  // ends up without INSERT.
  std::string Privileges;

  friend bool operator==(const GrantDBPrivilegesReq&, const GrantDBPrivilegesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &GrantDBPrivilegesReq::Username),
                              Field("db_name", &GrantDBPrivilegesReq::DBName),
                              Field("privileges", &GrantDBPrivilegesReq::Privileges));
  }
};

struct GrantDBPrivilegesResp {
  friend bool operator==(const GrantDBPrivilegesResp&, const GrantDBPrivilegesResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// RevokeDBPrivileges: revokes every privilege of a user on one database; a grant that does not exist is no
// error.
struct RevokeDBPrivilegesReq {
  // There is no privileges field because the method removes everything on that database. To take
  // away only some rights, send GrantDBPrivilegesReq with the ones that should remain.
  std::string Username;
  std::string DBName;

  friend bool operator==(const RevokeDBPrivilegesReq&, const RevokeDBPrivilegesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &RevokeDBPrivilegesReq::Username),
                              Field("db_name", &RevokeDBPrivilegesReq::DBName));
  }
};

// The empty reply looks the same whether a grant was removed or none existed, so a caller cannot
// learn from it which of the two happened.
struct RevokeDBPrivilegesResp {
  friend bool operator==(const RevokeDBPrivilegesResp&, const RevokeDBPrivilegesResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// InstallPhpMyAdmin: installs phpMyAdmin with its single sign-on hand-off and the nginx location snippet;
// idempotent.
struct InstallPhpMyAdminReq {
  std::string ServerHostname;

  friend bool operator==(const InstallPhpMyAdminReq&, const InstallPhpMyAdminReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("server_hostname", &InstallPhpMyAdminReq::ServerHostname));
  }
};

// The address accompanies the flag in both cases, so a caller that repeats the installation can
// read the URL again from the reply.
struct InstallPhpMyAdminResp {
  bool AlreadyInstalled = false;
  std::string URL;

  friend bool operator==(const InstallPhpMyAdminResp&, const InstallPhpMyAdminResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Here url has no kOmitEmpty mark and is always present, whereas PhpMyAdminStatusResp leaves
    // it out when empty. Code that reads both replies must not assume the same shape.
    return base::json::Fields(Field("already_installed", &InstallPhpMyAdminResp::AlreadyInstalled),
                              Field("url", &InstallPhpMyAdminResp::URL));
  }
};

// RemovePhpMyAdmin: takes phpMyAdmin off the web.
struct RemovePhpMyAdminReq {
  friend bool operator==(const RemovePhpMyAdminReq&, const RemovePhpMyAdminReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct RemovePhpMyAdminResp {
  friend bool operator==(const RemovePhpMyAdminResp&, const RemovePhpMyAdminResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// PhpMyAdminStatus: reports whether phpMyAdmin is installed.
struct PhpMyAdminStatusReq {
  friend bool operator==(const PhpMyAdminStatusReq&, const PhpMyAdminStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// The default state is "not installed" with an empty URL. Encoded, that is a single key,
// "installed": false.
struct PhpMyAdminStatusResp {
  bool Installed = false;
  std::string URL;

  friend bool operator==(const PhpMyAdminStatusResp&, const PhpMyAdminStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &PhpMyAdminStatusResp::Installed),
                              Field("url", &PhpMyAdminStatusResp::URL, base::json::kOmitEmpty));
  }
};

// InstallMongoDB: installs MongoDB from its vendor's package source when missing; idempotent.
struct InstallMongoDBReq {
  friend bool operator==(const InstallMongoDBReq&, const InstallMongoDBReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// Carries only the flag. There is no counterpart to the watcher DSN that InstallMariaDBResp can
// return.
struct InstallMongoDBResp {
  bool AlreadyInstalled = false;

  friend bool operator==(const InstallMongoDBResp&, const InstallMongoDBResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallMongoDBResp::AlreadyInstalled));
  }
};

// CreateMongoDB: creates the account's MongoDB database and its user, both named "u%d" after the uid.
struct CreateMongoDBReq {
  uint32_t UID = 0;
  // The password is the only thing the caller chooses, since database and user both take their
  // name from the uid.
  std::string Password;

  friend bool operator==(const CreateMongoDBReq&, const CreateMongoDBReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateMongoDBReq::UID),
                              Field("password", &CreateMongoDBReq::Password));
  }
};

// Both members hold the same text, "u1001" for uid 1001, yet they are separate keys. A reader can
// fill the database and the user part of a connection from their own fields without relying on the
// names being equal.
struct CreateMongoDBResp {
  std::string DBName;
  std::string Username;

  friend bool operator==(const CreateMongoDBResp&, const CreateMongoDBResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("db_name", &CreateMongoDBResp::DBName),
                              Field("username", &CreateMongoDBResp::Username));
  }
};

// DropMongoDB: drops the account's MongoDB database and user.
struct DropMongoDBReq {
  // One uid identifies both the database and the user, so a single request removes the pair.
  uint32_t UID = 0;

  friend bool operator==(const DropMongoDBReq&, const DropMongoDBReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DropMongoDBReq::UID));
  }
};

struct DropMongoDBResp {
  friend bool operator==(const DropMongoDBResp&, const DropMongoDBResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetMongoPassword: sets the password of the account's MongoDB user.
struct SetMongoPasswordReq {
  // As with the MariaDB request of the same shape, the uid stands in for the user name. The two
  // are still separate types, so one cannot be passed where the other is expected.
  uint32_t UID = 0;
  std::string Password;

  friend bool operator==(const SetMongoPasswordReq&, const SetMongoPasswordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetMongoPasswordReq::UID),
                              Field("password", &SetMongoPasswordReq::Password));
  }
};

struct SetMongoPasswordResp {
  friend bool operator==(const SetMongoPasswordResp&, const SetMongoPasswordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// MongoStatus: reports the state of the MongoDB server.
struct MongoStatusReq {
  friend bool operator==(const MongoStatusReq&, const MongoStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// Has the same shape and the same keys as DBStatusResp, so the panel can present both servers
// alike. The optional version key follows the same rule there and here.
struct MongoStatusResp {
  bool Installed = false;
  bool Running = false;
  std::string Version;

  friend bool operator==(const MongoStatusResp&, const MongoStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &MongoStatusResp::Installed),
                              Field("running", &MongoStatusResp::Running),
                              Field("version", &MongoStatusResp::Version, base::json::kOmitEmpty));
  }
};

// InstallWordPress: downloads WordPress into a directory of the account's home, writes its configuration and
// runs its installer, all as the account's user.
struct InstallWordPressReq {
  uint32_t UID = 0;
  std::string InstallPath;
  std::string SiteURL;
  std::string SiteTitle;
  std::string AdminUser;
  std::string AdminPass;
  std::string AdminEmail;
  // The five database members describe a connection to a database the request names but does not
  // ask to create. The database and its user should therefore exist before this call.
  std::string DBHost;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  // Optional together with PHPVersion. When either is empty its key is left out, and the choice of
  // a value falls to the agent.
  std::string DBPrefix;
  std::string PHPVersion;

  friend bool operator==(const InstallWordPressReq&, const InstallWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The db_host key is always written here, even when empty, while the staging and promotion
    // requests leave it out. The pointers are listed in declaration order, which makes it easy to
    // check that none of the thirteen members is missing.
    return base::json::Fields(
        Field("uid", &InstallWordPressReq::UID), Field("install_path", &InstallWordPressReq::InstallPath),
        Field("site_url", &InstallWordPressReq::SiteURL),
        Field("site_title", &InstallWordPressReq::SiteTitle),
        Field("admin_user", &InstallWordPressReq::AdminUser),
        Field("admin_pass", &InstallWordPressReq::AdminPass),
        Field("admin_email", &InstallWordPressReq::AdminEmail),
        Field("db_host", &InstallWordPressReq::DBHost), Field("db_name", &InstallWordPressReq::DBName),
        Field("db_user", &InstallWordPressReq::DBUser), Field("db_pass", &InstallWordPressReq::DBPass),
        Field("db_prefix", &InstallWordPressReq::DBPrefix, base::json::kOmitEmpty),
        Field("php_version", &InstallWordPressReq::PHPVersion, base::json::kOmitEmpty));
  }
};

// Reports the version that was installed, which the request has no field to choose, and the path
// of the installation.
struct InstallWordPressResp {
  std::string Version;
  std::string InstallPath;

  friend bool operator==(const InstallWordPressResp&, const InstallWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &InstallWordPressResp::Version),
                              Field("install_path", &InstallWordPressResp::InstallPath));
  }
};

// StageWordPress: copies a WordPress site and its database to a staging copy, points the copy at its own
// database and rewrites the site address in it.
struct StageWordPressReq {
  uint32_t UID = 0;
  // Source and destination are neighbouring strings, as are the database names and the two
  // addresses. The compiler cannot notice a swapped pair, and a swap would turn the direction of
  // the copy around.
  std::string SrcPath;
  std::string DstPath;
  std::string SrcDBName;
  std::string DstDBName;
  // There is one set of credentials for two databases, so this user needs access to both SrcDBName
  // and DstDBName.
  std::string DBUser;
  std::string DBPass;
  std::string DBHost;
  // The address pair follows the direction of the copy: FromURL is the text to be replaced in the
  // copied database and ToURL is what takes its place.
  std::string FromURL;
  std::string ToURL;
  std::string PHPVersion;

  friend bool operator==(const StageWordPressReq&, const StageWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &StageWordPressReq::UID), Field("src_path", &StageWordPressReq::SrcPath),
        Field("dst_path", &StageWordPressReq::DstPath), Field("src_db_name", &StageWordPressReq::SrcDBName),
        Field("dst_db_name", &StageWordPressReq::DstDBName), Field("db_user", &StageWordPressReq::DBUser),
        Field("db_pass", &StageWordPressReq::DBPass),
        Field("db_host", &StageWordPressReq::DBHost, base::json::kOmitEmpty),
        Field("from_url", &StageWordPressReq::FromURL), Field("to_url", &StageWordPressReq::ToURL),
        Field("php_version", &StageWordPressReq::PHPVersion, base::json::kOmitEmpty));
  }
};

// Same shape as InstallWordPressResp, so a staging copy can be recorded by the caller just like a
// fresh installation.
struct StageWordPressResp {
  std::string Version;
  std::string InstallPath;

  friend bool operator==(const StageWordPressResp&, const StageWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &StageWordPressResp::Version),
                              Field("install_path", &StageWordPressResp::InstallPath));
  }
};

// PromoteWordPress: copies a staging site and its database over the live site.
struct PromoteWordPressReq {
  uint32_t UID = 0;
  // The members are named by role here, staging and live, and not as source and destination as in
  // StageWordPressReq. Staging is what gets read and live is what gets overwritten, so mixing the
  // two up would replace the wrong site.
  std::string StagingPath;
  std::string LivePath;
  std::string BackupPath;
  std::string StagingDB;
  std::string LiveDB;
  std::string DBUser;
  std::string DBPass;
  std::string DBHost;
  // For a promotion the address pair runs the other way from staging: a copy made with from A to B
  // is promoted with from B to A.
  std::string FromURL;
  std::string ToURL;
  std::string PHPVersion;
  // False is both the default and the value whose key is left out, so a record survives encoding
  // and decoding unchanged: the missing key leaves the member at false.
  bool KeepBackup = false;

  friend bool operator==(const PromoteWordPressReq&, const PromoteWordPressReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &PromoteWordPressReq::UID), Field("staging_path", &PromoteWordPressReq::StagingPath),
        Field("live_path", &PromoteWordPressReq::LivePath),
        Field("backup_path", &PromoteWordPressReq::BackupPath),
        Field("staging_db", &PromoteWordPressReq::StagingDB), Field("live_db", &PromoteWordPressReq::LiveDB),
        Field("db_user", &PromoteWordPressReq::DBUser), Field("db_pass", &PromoteWordPressReq::DBPass),
        Field("db_host", &PromoteWordPressReq::DBHost, base::json::kOmitEmpty),
        Field("from_url", &PromoteWordPressReq::FromURL), Field("to_url", &PromoteWordPressReq::ToURL),
        Field("php_version", &PromoteWordPressReq::PHPVersion, base::json::kOmitEmpty),
        Field("keep_backup", &PromoteWordPressReq::KeepBackup, base::json::kOmitEmpty));
  }
};

// The response has its own backup path, so a caller should take the location from here and not
// assume it equals the BackupPath it sent.
struct PromoteWordPressResp {
  std::string BackupPath;

  friend bool operator==(const PromoteWordPressResp&, const PromoteWordPressResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("backup_path", &PromoteWordPressResp::BackupPath));
  }
};

// CronApply: replaces the account's crontab by the given entries; an empty list removes the crontab file, and
// the file is rewritten only when its text changes.
struct CronApplyReq {
  uint32_t UID = 0;
  std::string Username;
  // This is the whole crontab, not a set of changes. An account with three entries that is sent
  // only one new entry loses the other three, so a caller must always include those to be kept.
  std::vector<CronEntryWire> Entries;

  // Compares the entries in order, and each one with its ID and comment. The same jobs in another
  // sequence count as a different request.
  friend bool operator==(const CronApplyReq&, const CronApplyReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CronApplyReq::UID), Field("username", &CronApplyReq::Username),
                              Field("entries", &CronApplyReq::Entries));
  }
};

struct CronApplyResp {
  // The size is 64-bit and starts at 0; Changed tells whether the call altered anything. Sending
  // the same entries twice should give false the second time, because an unchanged text is not
  // written again.
  int64_t Bytes = 0;
  bool Changed = false;

  friend bool operator==(const CronApplyResp&, const CronApplyResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("bytes", &CronApplyResp::Bytes),
                              Field("changed", &CronApplyResp::Changed));
  }
};

// CronClear: removes the account's crontab.
struct CronClearReq {
  // Clearing carries the uid and the user name, as CronApplyReq does, whereas CronReadReq manages
  // with the name alone.
  uint32_t UID = 0;
  std::string Username;

  friend bool operator==(const CronClearReq&, const CronClearReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CronClearReq::UID), Field("username", &CronClearReq::Username));
  }
};

struct CronClearResp {
  friend bool operator==(const CronClearResp&, const CronClearResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// CronRead: reads the account's crontab text.
struct CronReadReq {
  std::string Username;

  friend bool operator==(const CronReadReq&, const CronReadReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &CronReadReq::Username));
  }
};

// Returns the crontab as one block of text and not as CronEntryWire records, so a caller that
// wants single entries has to parse the lines itself.
struct CronReadResp {
  std::string Body;

  friend bool operator==(const CronReadResp&, const CronReadResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("body", &CronReadResp::Body));
  }
};

// GetResourceMetrics: samples the resource counters of the given accounts.
struct GetResourceMetricsReq {
  // Several accounts are asked for in one call, which saves a round trip per account.
  std::vector<uint32_t> UIDs;

  friend bool operator==(const GetResourceMetricsReq&, const GetResourceMetricsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uids", &GetResourceMetricsReq::UIDs));
  }
};

struct GetResourceMetricsResp {
  // Each sample carries its own UID, so match results by that member and not by their position in
  // the request. The list has no kNullWhenEmpty mark, in contrast to the one in
  // ListUserDatabasesResp.
  std::vector<ResourceSample> Samples;

  friend bool operator==(const GetResourceMetricsResp&, const GetResourceMetricsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("samples", &GetResourceMetricsResp::Samples));
  }
};

// CrowdSecDecisions: lists the active decisions of the intrusion-prevention engine, flattened from all its
// alerts in the order reported, at most limit of them.
struct CrowdSecDecisionsReq {
  // A limit of 0 is left out of the message, so the agent cannot tell an explicit 0 from a request
  // without a limit. The count applies to decisions and not to alerts: with alerts holding 3 and 4
  // decisions, a limit of 5 takes all of the first and 2 of the second.
  int64_t Limit = 0;

  friend bool operator==(const CrowdSecDecisionsReq&, const CrowdSecDecisionsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("limit", &CrowdSecDecisionsReq::Limit, base::json::kOmitEmpty));
  }
};

// The flattened list does not say which alert a decision came from, and CrowdSecDecision has no
// field for it. A reply exactly as long as the limit may have been cut short.
struct CrowdSecDecisionsResp {
  std::vector<CrowdSecDecision> Decisions;

  friend bool operator==(const CrowdSecDecisionsResp&, const CrowdSecDecisionsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("decisions", &CrowdSecDecisionsResp::Decisions));
  }
};
}  // namespace vestrion::rpc

// Every record of this header; their codecs are compiled once, in messages_db_json.cpp.
#define VESTRION_RPC_DB_RECORDS(X)             \
  X(vestrion::rpc::CronEntryWire)              \
  X(vestrion::rpc::CrowdSecDecision)           \
  X(vestrion::rpc::ResourceSample)             \
  X(vestrion::rpc::InstallMariaDBReq)          \
  X(vestrion::rpc::InstallMariaDBResp)         \
  X(vestrion::rpc::CreateDBUserReq)            \
  X(vestrion::rpc::CreateDBUserResp)           \
  X(vestrion::rpc::SetDBUserPasswordReq)       \
  X(vestrion::rpc::SetDBUserPasswordResp)      \
  X(vestrion::rpc::SetDBUserLimitsReq)         \
  X(vestrion::rpc::SetDBUserLimitsResp)        \
  X(vestrion::rpc::DropDBUserReq)              \
  X(vestrion::rpc::DropDBUserResp)             \
  X(vestrion::rpc::SetDBUserLockedReq)         \
  X(vestrion::rpc::SetDBUserLockedResp)        \
  X(vestrion::rpc::CreateDatabaseReq)          \
  X(vestrion::rpc::CreateDatabaseResp)         \
  X(vestrion::rpc::DropDatabaseReq)            \
  X(vestrion::rpc::DropDatabaseResp)           \
  X(vestrion::rpc::ListUserDatabasesReq)       \
  X(vestrion::rpc::ListUserDatabasesResp)      \
  X(vestrion::rpc::DBStatusReq)                \
  X(vestrion::rpc::DBStatusResp)               \
  X(vestrion::rpc::CreateDBUserNamedReq)       \
  X(vestrion::rpc::CreateDBUserNamedResp)      \
  X(vestrion::rpc::DropDBUserNamedReq)         \
  X(vestrion::rpc::DropDBUserNamedResp)        \
  X(vestrion::rpc::SetDBUserNamedPasswordReq)  \
  X(vestrion::rpc::SetDBUserNamedPasswordResp) \
  X(vestrion::rpc::GrantDBPrivilegesReq)       \
  X(vestrion::rpc::GrantDBPrivilegesResp)      \
  X(vestrion::rpc::RevokeDBPrivilegesReq)      \
  X(vestrion::rpc::RevokeDBPrivilegesResp)     \
  X(vestrion::rpc::InstallPhpMyAdminReq)       \
  X(vestrion::rpc::InstallPhpMyAdminResp)      \
  X(vestrion::rpc::RemovePhpMyAdminReq)        \
  X(vestrion::rpc::RemovePhpMyAdminResp)       \
  X(vestrion::rpc::PhpMyAdminStatusReq)        \
  X(vestrion::rpc::PhpMyAdminStatusResp)       \
  X(vestrion::rpc::InstallMongoDBReq)          \
  X(vestrion::rpc::InstallMongoDBResp)         \
  X(vestrion::rpc::CreateMongoDBReq)           \
  X(vestrion::rpc::CreateMongoDBResp)          \
  X(vestrion::rpc::DropMongoDBReq)             \
  X(vestrion::rpc::DropMongoDBResp)            \
  X(vestrion::rpc::SetMongoPasswordReq)        \
  X(vestrion::rpc::SetMongoPasswordResp)       \
  X(vestrion::rpc::MongoStatusReq)             \
  X(vestrion::rpc::MongoStatusResp)            \
  X(vestrion::rpc::InstallWordPressReq)        \
  X(vestrion::rpc::InstallWordPressResp)       \
  X(vestrion::rpc::StageWordPressReq)          \
  X(vestrion::rpc::StageWordPressResp)         \
  X(vestrion::rpc::PromoteWordPressReq)        \
  X(vestrion::rpc::PromoteWordPressResp)       \
  X(vestrion::rpc::CronApplyReq)               \
  X(vestrion::rpc::CronApplyResp)              \
  X(vestrion::rpc::CronClearReq)               \
  X(vestrion::rpc::CronClearResp)              \
  X(vestrion::rpc::CronReadReq)                \
  X(vestrion::rpc::CronReadResp)               \
  X(vestrion::rpc::GetResourceMetricsReq)      \
  X(vestrion::rpc::GetResourceMetricsResp)     \
  X(vestrion::rpc::CrowdSecDecisionsReq)       \
  X(vestrion::rpc::CrowdSecDecisionsResp)
// Applies the macro to each listed record, so a new record needs a line in the list as well as its
// struct. The names are fully qualified because this runs after the namespace has closed, and it
// has to follow the definitions. Users of the header then rely on the codecs compiled in the one
// source file instead of building their own.
VESTRION_RPC_DB_RECORDS(VESTRION_JSON_EXTERN)
