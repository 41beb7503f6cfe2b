// phpMyAdmin's status and install, the slow-query watcher's settings and kill log, and the
// account's MongoDB database.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/databases/internal.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_databases.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/messages_databases.h"

namespace vestrion::api::databases {
namespace {

// This is used both when no limit is given and when the given one is out of range. A limit of 5000
// yields 100 entries, not the maximum of 1000.
constexpr int64_t kDefaultKills = 100;
constexpr int64_t kMaxKills = 1000;

base::Result<int64_t> AccountIDParam(const httpserver::Request& r) {
  return PathInt64(r, "accountId");
}

// MongoAccount loads the account of a MongoDB route, for a caller who may act on it.
base::Result<types::Account> MongoAccount(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // Ownership is judged on the id alone, before the account is loaded. A caller without rights
  // gets the same refusal whether or not the account exists, and only an owner or administrator
  // can see the 404.
  if (!OwnAccountOrAdmin(r, *id)) return Forbidden();
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "account not found");
    return Internal(acc.error());
  }
  return acc;
}

}  // namespace

// The answer has two sources: the agent says whether phpMyAdmin is installed and at which URL,
// while the host name comes from the panel's own configuration.
base::Result<handler::Answer> PhpMyAdminStatus(const DatabaseRoutes& d, httpserver::Request& r) {
  if (d.Agent == nullptr) return NoAgent();
  auto status = d.Agent->PhpMyAdminStatus(r.Context(), rpc::PhpMyAdminStatusReq{});
  if (!status) return AgentError(status.error());
  return handler::JSON(
      200, PhpMyAdminStatusResponse{
               .Installed = status->Installed, .URL = status->URL, .PanelHostname = d.PanelHostname});
}

base::Result<handler::Answer> InstallPhpMyAdmin(const DatabaseRoutes& d, httpserver::Request& r) {
  if (d.Agent == nullptr) return NoAgent();
  // No body, or one that does not decode, installs for "localhost".
  InstallPhpMyAdminBody body = DecodeJSON<InstallPhpMyAdminBody>(r).value_or(InstallPhpMyAdminBody{});
  if (body.ServerHostname.empty()) body.ServerHostname = "localhost";
  // The deadlines must be extended before the agent is called, because the install runs within
  // this request and may take longer than an ordinary one is allowed.
  r.ExtendDeadlines(d.AgentCallTimeout);
  auto installed = d.Agent->InstallPhpMyAdmin(
      r.Context(), rpc::InstallPhpMyAdminReq{.ServerHostname = body.ServerHostname});
  if (!installed) return AgentError(installed.error());
  // Reached only after the agent has reported success; the failure paths above return without an
  // audit entry.
  Audit(d.Audit, r, "phpmyadmin.install", "server", "ok", "");
  return handler::JSON(200, *installed);
}

base::Result<handler::Answer> GetWatcherConfig(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = AccountIDParam(r);
  if (!id) return id.error();
  auto cfg = d.Databases.GetWatcherConfig(r.Context(), *id);
  if (cfg) return handler::JSON(200, *cfg);
  if (!cfg.error().Is(store::ErrNotFound)) return Internal(cfg.error());
  // An account without a row is a normal case and not a 404: it gets the defaults with its own id
  // filled in. Any other store error has already been answered as internal.
  return handler::JSON(200, WatcherDefaults{.AccountID = *id});
}

base::Result<handler::Answer> UpdateWatcherConfig(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = AccountIDParam(r);
  if (!id) return id.error();
  auto body = DecodeJSON<UpdateWatcherConfigBody>(r);
  if (!body) return body.error();
  // The values are built in layers: defaults first, then the stored row, then whatever the body
  // holds. With no row and a body of {"max_query_seconds":30}, the account ends up with 30 seconds
  // and enabled true. Both columns are written each time, so the merge has to be complete before
  // the upsert.
  int64_t seconds = store::kDefaultMaxQuerySeconds;
  bool enabled = true;
  if (auto current = d.Databases.GetWatcherConfig(r.Context(), *id)) {
    seconds = current->MaxQuerySeconds;
    enabled = current->Enabled;
  }
  seconds = body->MaxQuerySeconds.value_or(seconds);
  enabled = body->Enabled.value_or(enabled);
  if (auto written = d.Databases.UpsertWatcherConfig(r.Context(), *id, seconds, enabled); !written) {
    return Internal(written.error());
  }
  // Reading the row back lets the answer show the settings as stored, in the same form
  // GetWatcherConfig gives for an existing row.
  auto cfg = d.Databases.GetWatcherConfig(r.Context(), *id);
  if (!cfg) return Internal(cfg.error());
  Audit(d.Audit, r, "dbwatcher.config_update", AccountTarget(*id), "ok", "");
  return handler::JSON(200, *cfg);
}

base::Result<handler::Answer> ListWatcherKills(const DatabaseRoutes& d, httpserver::Request& r) {
  std::optional<int64_t> account;
  // A missing or empty account_id leaves account unset. Text that is not an integer is refused
  // with a 400 and not ignored, since dropping it would answer a different question from the one
  // asked. A leading plus is accepted, so once decoded +7 means 7.
  if (const std::string text = r.Query("account_id"); !text.empty()) {
    const auto id = base::ParseInt<int64_t>(text, base::PlusSign::kAllowed);
    if (!id) return handler::APIError(400, "bad_request", "account_id must be an integer");
    account = *id;
  }
  int64_t limit = QueryInt(r, "limit").value_or(kDefaultKills);
  // The limit is treated more leniently than account_id: 0, -5 and 1001 all turn into 100 without
  // an error, while 1 and 1000 stand as given.
  if (limit < 1 || limit > kMaxKills) limit = kDefaultKills;
  auto kills = d.Databases.ListWatcherKills(r.Context(), account, limit);
  if (!kills) return Internal(kills.error());
  return handler::JSON(200, *kills);
}

base::Result<handler::Answer> MongoDBStatus(const DatabaseRoutes& d, httpserver::Request& r) {
  if (d.Agent == nullptr) return NoAgent();
  auto status = d.Agent->MongoStatus(r.Context(), rpc::MongoStatusReq{});
  if (!status) return AgentError(status.error());
  return handler::JSON(200, *status);
}

base::Result<handler::Answer> InstallMongoDB(const DatabaseRoutes& d, httpserver::Request& r) {
  if (d.Agent == nullptr) return NoAgent();
  // As with phpMyAdmin, the install happens inside the request and not in a job, so the request
  // has to be allowed to live as long as the agent call.
  r.ExtendDeadlines(d.AgentCallTimeout);
  auto installed = d.Agent->InstallMongoDB(r.Context(), rpc::InstallMongoDBReq{});
  if (!installed) return AgentError(installed.error());
  Audit(d.Audit, r, "mongodb.install", "server", "ok", "");
  return handler::JSON(200, *installed);
}

// Creates the account's database in two stages: this call stores the row and queues a job, and the
// worker has the database made later. An inactive account or an existing row ends it before
// anything is written.
base::Result<handler::Answer> CreateMongoDB(const DatabaseRoutes& d, httpserver::Request& r) {
  auto acc = MongoAccount(d, r);
  if (!acc) return acc.error();
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "bad_account", "account is not active");
  }
  if (auto existing = d.Databases.GetMongoDatabase(r.Context(), acc->ID); existing) {
    return handler::APIError(409, "mongo_exists", "mongodb database already exists for this account");
  } else if (!existing.error().Is(store::ErrNotFound)) {
    return Internal(existing.error());
  }
  auto password = GenerateHexPassword();
  if (!password) return Internal(password.error());
  // Name and order text both come from the account's UID: UID 1005 gives the name "u1005", stored
  // in both name arguments, and the order text "1005". DeleteMongoDB builds the same order text,
  // so an account's create and delete jobs carry the same one.
  const std::string name = base::Format("u%d", acc->UID);
  const std::string order = base::Format("%d", acc->UID);
  struct Queued {
    int64_t ID = 0;
    int64_t JobID = 0;
  };
  // The row and the job are written in one transaction, because a row without its job would never
  // be acted on. The insert comes first since the job carries the new row's id.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Queued> {
    auto id = store::InsertMongoDatabase(conn, acc->ID, name, name);
    if (!id) return id.error();
    auto job = jobs::Enqueue<jobs::MongoDBCreate>(
        conn, {.MongoDBID = *id, .Req = rpc::CreateMongoDBReq{.UID = acc->UID, .Password = *password}},
        acc->ID, order);
    if (!job) return job.error();
    return Queued{.ID = *id, .JobID = *job};
  });
  if (!queued) return Internal(queued.error());
  // The worker is woken only after the transaction has ended, as it could not see an uncommitted
  // job.
  WakeWorker(d);
  auto db = d.Databases.GetMongoDatabase(r.Context(), acc->ID);
  if (!db) return Internal(db.error());
  Audit(d.Audit, r, "mongodb.create", AccountTarget(acc->ID), "ok", "");
  // The status is 202 because the job may not have run yet. The password returned is the same
  // value that was put into the job's request.
  return handler::JSON(202,
                       CreateMongoDBResponse{.Database = *db, .Password = *password, .JobID = queued->JobID});
}

// The mirror of CreateMongoDB: it needs the row to exist, marks it and queues the drop. It doesn't
// ask for an active account, so a database can also be removed when the account is in another
// state.
base::Result<handler::Answer> DeleteMongoDB(const DatabaseRoutes& d, httpserver::Request& r) {
  auto acc = MongoAccount(d, r);
  if (!acc) return acc.error();
  auto db = d.Databases.GetMongoDatabase(r.Context(), acc->ID);
  if (!db) {
    if (db.error().Is(store::ErrNotFound)) {
      return handler::APIError(404, "not_found", "mongodb database not found for this account");
    }
    return Internal(db.error());
  }
  if (auto marked = d.Databases.SetMongoDatabaseState(r.Context(), db->ID, "deleting"); !marked) {
    return Internal(marked.error());
  }
  // The drop request identifies the database by the account's UID alone, while MongoDBID ties the
  // job to the row.
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    return jobs::Enqueue<jobs::MongoDBDelete>(
        conn, {.MongoDBID = db->ID, .Req = rpc::DropMongoDBReq{.UID = acc->UID}}, acc->ID,
        base::Format("%d", acc->UID));
  });
  if (!job) return Internal(job.error());
  WakeWorker(d);
  Audit(d.Audit, r, "mongodb.delete", AccountTarget(acc->ID), "ok", "");
  return handler::JSON(202, JobResponse{.JobID = *job});
}

}  // namespace vestrion::api::databases
