// Request and response records of the Databases handler group, the agent methods for MariaDB and MongoDB
// databases and users, and phpMyAdmin. Each method X has XReq (the envelope's "params") and XResp (its
// "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// InstallMariaDB: installs the MariaDB server when missing, creates the resource groups and ensures the
// slow-query watcher's database user; idempotent.
struct InstallMariaDBReq {
  // Two values of a struct without members always compare equal. The operator is defaulted all the
  // same, so a member added later joins the comparison by itself, while JsonFields has to be
  // extended by hand.
  friend bool operator==(const InstallMariaDBReq&, const InstallMariaDBReq&) = default;
  // The empty list gives this record the same static interface as the records that carry data, so
  // the record list at the end of the header can treat it like the others. The request contributes
  // no keys to "params".
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// The method is idempotent, so a first install and a repeated call both end in this record;
// AlreadyInstalled is what tells the two apart.
struct InstallMariaDBResp {
  bool AlreadyInstalled = false;
  std::string WatcherDSN;

  friend bool operator==(const InstallMariaDBResp&, const InstallMariaDBResp&) = default;
  // Ties each JSON key to a member through a pointer to member, so the table exists at compile
  // time and needs no object. A member that is declared but not listed here still compiles and
  // still takes part in operator==, yet it has no key and does not travel. The key strings are the
  // contract with the other side: a C++ member can be renamed freely, a key cannot.
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The flag is written even when false, while the DSN carries kOmitEmpty and is left out when
    // empty. A reader therefore has to take a missing "watcher_dsn" as "none given", not as a
    // malformed answer.
    return base::json::Fields(Field("already_installed", &InstallMariaDBResp::AlreadyInstalled),
                              Field("watcher_dsn", &InstallMariaDBResp::WatcherDSN, base::json::kOmitEmpty));
  }
};

// CreateDBUser: creates the account's own MariaDB user, named "u%d" after the uid, at host "localhost", with
// the given password and limits.
struct CreateDBUserReq {
  // The only identity in the request, since the user name is derived from it: uid 1001 gives
  // "u1001". A request in which it was never set keeps 0 and so refers to "u0"; the record itself
  // does not tell that apart from a deliberate value.
  uint32_t UID = 0;
  std::string Password;
  // Both limits are signed 64-bit numbers and start at 0. The record checks no range, so any limit
  // on the accepted values has to be kept by whoever fills or handles it.
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  // Compares member by member in declaration order, password included, so two requests for the
  // same uid that differ just in the password are unequal.
  friend bool operator==(const CreateDBUserReq&, const CreateDBUserReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Only the resource group may be absent. The two limits have no kOmitEmpty, so a limit of 0
    // goes out as an explicit 0 and is not confused with a key that was left out.
    return base::json::Fields(
        Field("uid", &CreateDBUserReq::UID), Field("password", &CreateDBUserReq::Password),
        Field("max_user_connections", &CreateDBUserReq::MaxUserConnections),
        Field("max_queries_per_hour", &CreateDBUserReq::MaxQueriesPerHour),
        Field("resource_group", &CreateDBUserReq::ResourceGroup, base::json::kOmitEmpty));
  }
};

// Hands back the derived name, "u1001" for uid 1001, so that the caller can store or show it
// without repeating the naming rule.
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
  // Finds the user by the same rule as CreateDBUserReq, so the uid has to be the one the user was
  // created with. Users with freely chosen names are reached through SetDBUserNamedPasswordReq
  // instead.
  uint32_t UID = 0;
  std::string Password;

  friend bool operator==(const SetDBUserPasswordReq&, const SetDBUserPasswordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetDBUserPasswordReq::UID),
                              Field("password", &SetDBUserPasswordReq::Password));
  }
};

// Carries no data, so the answer can only say that the call was completed; a failure has to be
// reported outside this record.
struct SetDBUserPasswordResp {
  friend bool operator==(const SetDBUserPasswordResp&, const SetDBUserPasswordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetDBUserLimits: sets the connection and query limits and the resource group of the account's own user.
struct SetDBUserLimitsReq {
  uint32_t UID = 0;
  // Holds the same settings as CreateDBUserReq without the password, so limits can be changed
  // without sending the password again. There is no way to mark a limit as "leave unchanged": a
  // caller that wants to alter just one has to fill in the current value of the other, or its
  // default 0 is sent.
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  friend bool operator==(const SetDBUserLimitsReq&, const SetDBUserLimitsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // An empty resource group drops its key, so on the wire "no group" and "group not given" look
    // the same. The limits are written whatever their value.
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
  // The uid alone is enough, because the user name follows from it. The databases of the account
  // are not mentioned in this request; they have their own DropDatabaseReq.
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
  // One flag serves both directions: true locks, false unlocks. As false is the default, a request
  // whose flag was never set asks for an unlock.
  bool Locked = false;

  friend bool operator==(const SetDBUserLockedReq&, const SetDBUserLockedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // The flag must not get kOmitEmpty: false is a real order here, and leaving out the key would
    // hide the difference between "unlock" and "nothing said".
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
  // The short name without the account's prefix. With uid 1001 and the name "shop" the database
  // becomes "u1001_shop", so two accounts can use the same short name without a clash.
  std::string Name;

  friend bool operator==(const CreateDatabaseReq&, const CreateDatabaseReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateDatabaseReq::UID), Field("name", &CreateDatabaseReq::Name));
  }
};

// Returns the name with its prefix, such as "u1001_shop". That is the form needed where a request
// carries no uid, as in GrantDBPrivilegesReq.
struct CreateDatabaseResp {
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
  // Again the short name, not the FullName that CreateDatabaseResp returned. Passing "u1001_shop"
  // here with uid 1001 would refer to "u1001_u1001_shop", because the prefix is put in front once
  // more.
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
  // Selects by prefix, and the underscore that ends the prefix matters: for uid 12 it is "u12_",
  // which does not match "u120_shop". Without it the databases of uid 120 would be listed under
  // uid 12 as well.
  uint32_t UID = 0;

  friend bool operator==(const ListUserDatabasesReq&, const ListUserDatabasesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &ListUserDatabasesReq::UID));
  }
};

struct ListUserDatabasesResp {
  std::vector<std::string> Databases;  // null when empty, as its readers expect

  // Comparing the vectors takes order into account, so the same names in a different order make
  // two unequal answers.
  friend bool operator==(const ListUserDatabasesResp&, const ListUserDatabasesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // kNullWhenEmpty keeps the key present and writes null for an account without databases,
    // instead of an empty array or no key at all. Changing the option changes what the readers of
    // this answer see.
    return base::json::Fields(
        Field("databases", &ListUserDatabasesResp::Databases, base::json::kNullWhenEmpty));
  }
};

// DBStatus: reports the state of the MariaDB server.
struct DBStatusReq {
  friend bool operator==(const DBStatusReq&, const DBStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// Installed and Running are separate so that a server that is present but stopped can be told from
// one that is missing.
struct DBStatusResp {
  bool Installed = false;
  bool Running = false;
  std::string Version;

  friend bool operator==(const DBStatusResp&, const DBStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Both flags are written in every case, the version only when it is known. For a missing
    // server the answer is {"installed":false,"running":false}, without a "version" key.
    return base::json::Fields(Field("installed", &DBStatusResp::Installed),
                              Field("running", &DBStatusResp::Running),
                              Field("version", &DBStatusResp::Version, base::json::kOmitEmpty));
  }
};

// CreateDBUserNamed: creates a MariaDB user with a name of the panel's choosing, at host "localhost".
struct CreateDBUserNamedReq {
  // Takes the place of the uid in CreateDBUserReq and is the complete user name; with no uid in
  // the record there is nothing to derive a "u%d" prefix from. Keeping names of different accounts
  // apart is therefore up to the sender.
  std::string Username;
  std::string Password;
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;

  friend bool operator==(const CreateDBUserNamedReq&, const CreateDBUserNamedReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Uses the same keys for password, limits and resource group as CreateDBUserReq, so the two
    // requests differ on the wire only in "username" against "uid".
    return base::json::Fields(
        Field("username", &CreateDBUserNamedReq::Username),
        Field("password", &CreateDBUserNamedReq::Password),
        Field("max_user_connections", &CreateDBUserNamedReq::MaxUserConnections),
        Field("max_queries_per_hour", &CreateDBUserNamedReq::MaxQueriesPerHour),
        Field("resource_group", &CreateDBUserNamedReq::ResourceGroup, base::json::kOmitEmpty));
  }
};

// Unlike CreateDBUserResp it returns no user name, since the caller chose the name itself.
struct CreateDBUserNamedResp {
  friend bool operator==(const CreateDBUserNamedResp&, const CreateDBUserNamedResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// DropDBUserNamed: drops a named MariaDB user.
struct DropDBUserNamedReq {
  // Must be the exact name given to CreateDBUserNamedReq, as no other member helps to find the
  // user.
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
  // User name and password are both plain strings, so swapping them in a positional initializer
  // compiles without complaint. The same holds for the other records with neighbouring strings;
  // naming the members avoids it.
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
  // The full database name, such as "u1001_shop", because the record has no uid from which a
  // prefix could be built.
  std::string DBName;
  // One string holds the whole set of privileges. As the method replaces what the user had on the
  // database, a caller that wants to add one privilege has to send the existing ones along with
  // it.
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
  // There is no privileges member because the method takes everything away. To withdraw only some
  // privileges, send GrantDBPrivileges with the smaller set that should remain.
  std::string Username;
  std::string DBName;

  friend bool operator==(const RevokeDBPrivilegesReq&, const RevokeDBPrivilegesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("username", &RevokeDBPrivilegesReq::Username),
                              Field("db_name", &RevokeDBPrivilegesReq::DBName));
  }
};

// Has no field for whether a grant existed, so a caller cannot learn from this answer whether
// anything was actually revoked.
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
    // The host name has no kOmitEmpty, so the key is sent even when the string is empty.
    return base::json::Fields(Field("server_hostname", &InstallPhpMyAdminReq::ServerHostname));
  }
};

struct InstallPhpMyAdminResp {
  bool AlreadyInstalled = false;
  std::string URL;

  friend bool operator==(const InstallPhpMyAdminResp&, const InstallPhpMyAdminResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Here "url" is written in every case, also after a repeated install, whereas
    // PhpMyAdminStatusResp leaves the same key out when it is empty. Code that reads both answers
    // has to allow for the missing key.
    return base::json::Fields(Field("already_installed", &InstallPhpMyAdminResp::AlreadyInstalled),
                              Field("url", &InstallPhpMyAdminResp::URL));
  }
};

// RemovePhpMyAdmin: takes phpMyAdmin off the web.
struct RemovePhpMyAdminReq {
  // phpMyAdmin is handled per host, not per account, so the request needs neither a uid nor a
  // name.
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

struct PhpMyAdminStatusResp {
  bool Installed = false;
  std::string URL;

  friend bool operator==(const PhpMyAdminStatusResp&, const PhpMyAdminStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // Without an installation the answer can shrink to {"installed":false}, since an empty URL is
    // left out. Readers should decide by "installed" and not by the presence of "url".
    return base::json::Fields(Field("installed", &PhpMyAdminStatusResp::Installed),
                              Field("url", &PhpMyAdminStatusResp::URL, base::json::kOmitEmpty));
  }
};

// InstallMongoDB: installs MongoDB from its vendor's package source when missing; idempotent.
struct InstallMongoDBReq {
  friend bool operator==(const InstallMongoDBReq&, const InstallMongoDBReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct InstallMongoDBResp {
  // Tells a repeated call from a first install, as in InstallMariaDBResp; there is no watcher DSN
  // for MongoDB.
  bool AlreadyInstalled = false;

  friend bool operator==(const InstallMongoDBResp&, const InstallMongoDBResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallMongoDBResp::AlreadyInstalled));
  }
};

// CreateMongoDB: creates the account's MongoDB database and its user, both named "u%d" after the uid.
struct CreateMongoDBReq {
  // Names both the database and the user: uid 1001 gives "u1001" for each. There is no short name
  // as in CreateDatabaseReq, so this naming leaves room for one MongoDB database per account.
  uint32_t UID = 0;
  std::string Password;

  friend bool operator==(const CreateMongoDBReq&, const CreateMongoDBReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateMongoDBReq::UID),
                              Field("password", &CreateMongoDBReq::Password));
  }
};

// Database and user name are returned as separate fields although the naming rule makes them
// equal, so a reader need not rely on that rule.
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
  // One uid is enough to remove two things, because the database and its user share the name
  // derived from it.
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
  // Leads to the MongoDB user "u%d". The MariaDB user of the same account has the same name but
  // its own password, which SetDBUserPasswordReq changes; a caller that wants both changed has to
  // send both requests.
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

// Has the same fields and keys as DBStatusResp but remains a separate type, so the answers of the
// two servers cannot be mixed up in C++ and can change independently.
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

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_databases_json.cpp.
#define VESTRION_RPC_DATABASES_RECORDS(X)      \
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
  X(vestrion::rpc::MongoStatusResp)
// Applies the extern macro to each listed record, while the list itself is meant to be reused
// where the codecs are compiled; one list keeps the two sides in step. A new record has to be
// added to it. The line stands after the closing of the namespace, which is why the entries are
// fully qualified, and after the structs, which must be complete by then.
VESTRION_RPC_DATABASES_RECORDS(VESTRION_JSON_EXTERN)
