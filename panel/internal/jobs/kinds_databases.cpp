// The database kinds' declarations.
#include "panel/internal/jobs/kinds_databases.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/store/databases.h"
#include "pkg/rpc/messages_databases.h"

// Declares what each database job sends to the agent and what happens to its record afterwards.
// Run passes the payload's request to one agent method; the callbacks then use the payload's row
// id to update the store through the connection they are given. Creations end as active or failed,
// while a successful deletion removes the record.
VESTRION_JOBS_DATABASE_PAYLOADS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::jobs {

std::vector<Kind> DatabaseKinds(const KindDeps& deps) {
  using agentclient::DatabasesInterface;
  using store::sqlite::Conn;
  // The agent client is used through its databases interface only, whose member functions SendReq
  // takes as template arguments.
  DatabasesInterface& db = deps.Agent;
  std::vector<Kind> kinds;
  kinds.push_back(Declare(KindDecl<DBCreate>{
      .Run = SendReq<&DatabasesInterface::CreateDatabase, DBCreate>(db),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DBJobPayload& p) {
            // The callbacks take the payload with its request left as raw JSON, since they need
            // only the row id.
            return OnID(p.DatabaseID,
                        [&](int64_t id) { return store::SetMariaDBDatabaseState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const store::Job& /*job*/, const DBJobPayload& p, std::string_view /*error_text*/) {
            // The record is kept and marked as failed, so the failure stays visible in the store.
            return OnID(p.DatabaseID,
                        [&](int64_t id) { return store::SetMariaDBDatabaseState(tx, id, kStateFailed); });
          },
  }));
  // There is no failure callback: when the drop fails, this declaration leaves the record as it
  // was, so the database is not forgotten while it may still exist.
  kinds.push_back(Declare(KindDecl<DBDelete>{
      .Run = SendReq<&DatabasesInterface::DropDatabase, DBDelete>(db),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DBJobPayload& p) {
            // Runs only after the agent has succeeded, so the record outlives the database and not
            // the other way round.
            return OnID(p.DatabaseID, [&](int64_t id) { return store::DeleteMariaDBDatabase(tx, id); });
          },
  }));
  kinds.push_back(Declare(KindDecl<DBUserCreate>{
      .Run = SendReq<&DatabasesInterface::CreateDBUser, DBUserCreate>(db),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const DBUserJobPayload& p) {
            // Uses the user's own row id; DBUserJob carries no database id.
            return OnID(p.MariaDBUserID,
                        [&](int64_t id) { return store::SetMariaDBUserState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const store::Job& /*job*/, const DBUserJobPayload& p,
             std::string_view /*error_text*/) {
            return OnID(p.MariaDBUserID,
                        [&](int64_t id) { return store::SetMariaDBUserState(tx, id, kStateFailed); });
          },
  }));
  kinds.push_back(Declare(KindDecl<MongoDBCreate>{
      .Run = SendReq<&DatabasesInterface::CreateMongoDB, MongoDBCreate>(db),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const MongoJobPayload& p) {
            // MongoDB records have their own table functions and id field, but follow the same
            // active or failed rule as MariaDB ones.
            return OnID(p.MongoDBID,
                        [&](int64_t id) { return store::SetMongoDatabaseState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const store::Job& /*job*/, const MongoJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.MongoDBID,
                        [&](int64_t id) { return store::SetMongoDatabaseState(tx, id, kStateFailed); });
          },
  }));
  // Like DBDelete, this has no failure callback, so the record goes only once the agent has
  // dropped the database.
  kinds.push_back(Declare(KindDecl<MongoDBDelete>{
      .Run = SendReq<&DatabasesInterface::DropMongoDB, MongoDBDelete>(db),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const MongoJobPayload& p) {
            return OnID(p.MongoDBID, [&](int64_t id) { return store::DeleteMongoDatabase(tx, id); });
          },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
