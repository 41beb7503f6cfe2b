// MariaDB users, databases and grants, MongoDB databases, and the slow-query watcher's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- MariaDB and MongoDB records --------------------------------------------------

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
    return base::json::Concat(MariaDBGrant::JsonFields(),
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

// --- Slow-query watcher -----------------------------------------------------------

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

// The database and database-user writes of DatabaseRepo on a held connection, for the
// writes that commit with the caller's other rows.
base::Result<int64_t> InsertMariaDBUser(sqlite::Conn& conn, const NewMariaDBUser& user);
base::Result<void> SetMariaDBUserState(sqlite::Conn& conn, int64_t id, std::string_view state);
base::Result<int64_t> InsertMariaDBDatabase(sqlite::Conn& conn, int64_t account_id, std::string_view name,
                                            std::string_view short_name);
base::Result<int64_t> InsertMongoDatabase(sqlite::Conn& conn, int64_t account_id, std::string_view username,
                                          std::string_view db_name);
base::Result<MariaDBDatabase> GetMariaDBDatabaseByName(sqlite::Conn& conn, int64_t account_id,
                                                       std::string_view name);
base::Result<void> SetMariaDBDatabaseState(sqlite::Conn& conn, int64_t id, std::string_view state);
base::Result<void> DeleteMariaDBDatabase(sqlite::Conn& conn, int64_t id);
base::Result<void> SetMongoDatabaseState(sqlite::Conn& conn, int64_t id, std::string_view state);
base::Result<void> DeleteMongoDatabase(sqlite::Conn& conn, int64_t id);

class DatabaseRepo {
 public:
  explicit DatabaseRepo(sqlite::Database& db) : db_(&db) {}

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
  // ListMariaDBDatabasesOfAccounts lists the databases of every account of account_ids, by id.
  base::Result<std::vector<MariaDBDatabase>> ListMariaDBDatabasesOfAccounts(
      const base::Context& ctx, std::span<const int64_t> account_ids);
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

  // The slow-query watcher's settings and kill log.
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

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
