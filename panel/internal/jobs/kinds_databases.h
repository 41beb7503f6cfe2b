// The database kinds: MariaDB databases and users, MongoDB databases. A creation's record
// becomes "active", or "failed" once no attempt is left; a deletion's record leaves the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDBCreate = "db.create";
inline constexpr std::string_view kKindDBDelete = "db.delete";
inline constexpr std::string_view kKindDBUserCreate = "db.user_create";
inline constexpr std::string_view kKindMongoDBCreate = "mongo.db_create";
inline constexpr std::string_view kKindMongoDBDelete = "mongo.db_delete";

// The order keys of the jobs on one MariaDB database (its full name), on one MariaDB user
// (its name) and on one account's MongoDB database (the account's uid): a deletion queued
// after a creation never overtakes it.
inline std::string MariaDBOrderKey(std::string_view full_name) {
  return "mariadb:" + std::string(full_name);
}
inline std::string MariaDBUserOrderKey(std::string_view username) {
  return "mariadb-user:" + std::string(username);
}
inline std::string MongoOrderKey(std::string_view uid) {
  return "mongodb:" + std::string(uid);
}

// DBJob, DBUserJob and MongoJob are the payloads: the record's row and the agent request.
template <typename Request>
struct DBJob {
  using Stored = DBJob<base::json::RawJson>;

  int64_t DatabaseID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("database_id", &DBJob::DatabaseID), Field("req", &DBJob::Req));
  }
};
using DBJobPayload = DBJob<base::json::RawJson>;

template <typename Request>
struct DBUserJob {
  using Stored = DBUserJob<base::json::RawJson>;

  int64_t MariaDBUserID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mariadb_user_id", &DBUserJob::MariaDBUserID),
                              Field("req", &DBUserJob::Req));
  }
};
using DBUserJobPayload = DBUserJob<base::json::RawJson>;

template <typename Request>
struct MongoJob {
  using Stored = MongoJob<base::json::RawJson>;

  int64_t MongoDBID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mongodb_id", &MongoJob::MongoDBID), Field("req", &MongoJob::Req));
  }
};
using MongoJobPayload = MongoJob<base::json::RawJson>;

struct DBCreate {
  static constexpr std::string_view kName = kKindDBCreate;
  using Payload = DBJob<rpc::CreateDatabaseReq>;
  static std::string OrderKey(std::string_view full_name) { return MariaDBOrderKey(full_name); }
};

struct DBDelete {
  static constexpr std::string_view kName = kKindDBDelete;
  using Payload = DBJob<rpc::DropDatabaseReq>;
  static std::string OrderKey(std::string_view full_name) { return MariaDBOrderKey(full_name); }
};

struct DBUserCreate {
  static constexpr std::string_view kName = kKindDBUserCreate;
  using Payload = DBUserJob<rpc::CreateDBUserReq>;
  static std::string OrderKey(std::string_view username) { return MariaDBUserOrderKey(username); }
};

struct MongoDBCreate {
  static constexpr std::string_view kName = kKindMongoDBCreate;
  using Payload = MongoJob<rpc::CreateMongoDBReq>;
  static std::string OrderKey(std::string_view uid) { return MongoOrderKey(uid); }
};

struct MongoDBDelete {
  static constexpr std::string_view kName = kKindMongoDBDelete;
  using Payload = MongoJob<rpc::DropMongoDBReq>;
  static std::string OrderKey(std::string_view uid) { return MongoOrderKey(uid); }
};

std::vector<Kind> DatabaseKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

#define VESTRION_JOBS_DATABASE_PAYLOADS(X)                     \
  X(vestrion::jobs::DBJobPayload)                              \
  X(vestrion::jobs::DBJob<vestrion::rpc::CreateDatabaseReq>)   \
  X(vestrion::jobs::DBJob<vestrion::rpc::DropDatabaseReq>)     \
  X(vestrion::jobs::DBUserJobPayload)                          \
  X(vestrion::jobs::DBUserJob<vestrion::rpc::CreateDBUserReq>) \
  X(vestrion::jobs::MongoJobPayload)                           \
  X(vestrion::jobs::MongoJob<vestrion::rpc::CreateMongoDBReq>) \
  X(vestrion::jobs::MongoJob<vestrion::rpc::DropMongoDBReq>)
VESTRION_JOBS_DATABASE_PAYLOADS(VESTRION_JSON_EXTERN)
