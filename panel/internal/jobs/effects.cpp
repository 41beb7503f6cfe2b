// What a finished job changes in the store: the record it was creating becomes "active" or
// "failed", the record a deletion job removed from the host leaves the store.
#include <initializer_list>

#include "panel/internal/jobs/internal.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/scriptinstalls.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::jobs {
namespace {

// Accounts and domains take their states from the constants in types; these two serve the DNS
// zones, databases, database users and script installs.
constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateFailed = "failed";

// Compares whole names, case included, and stops at the first match. An empty list answers false.
bool OneOf(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// DecodeFor decodes the payload when the kind is one of kinds; an empty record otherwise.
template <typename Payload>
Payload DecodeFor(std::string_view kind, std::initializer_list<std::string_view> kinds,
                  std::string_view payload) {
  // The kind is tested before the payload is parsed, because payloads of different kinds share
  // member names: "zone_id" stands in zone jobs and in record jobs alike.
  if (!OneOf(kind, kinds)) return {};
  // A payload that does not decode ends as the same empty record as a kind outside the list.
  // Callers cannot tell the two apart and go by whether the id is above 0.
  return base::json::Unmarshal<Payload>(payload).value_or(Payload{});
}

// ReadMember sets out from the object's member key when that member decodes.
template <typename T>
void ReadMember(const boost::json::object& obj, std::string_view key, T& out) {
  // The exact spelling wins; the folded lookup runs only when that is absent.
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr) v = base::json::detail::FindKeyFolded(obj, key);
  if (v == nullptr) return;
  // Decoding goes into a value of its own, so a member that fails halfway leaves out as the caller
  // had it. The path is there because Read asks for one, and is dropped.
  T value{};
  base::json::Path path;
  if (!base::json::Read(*v, value, path)) out = std::move(value);
}

// IfID runs change for an id above 0; its store error is ignored.
template <typename F>
void IfID(int64_t id, F&& change) {
  // An empty or undecodable payload ends here without a store call. The cast drops the result on
  // purpose: the caller gets no sign that the change failed.
  if (id > 0) (void)change(id);
}

// The install row is read first and deleted last, since it alone holds the account and database
// name that lead to the database row. If either lookup fails, only the database step is skipped.
void DeletePromotedStaging(const Stores& stores, const base::Context& ctx, int64_t install_id) {
  // The staging copy's database row goes with it; the install row goes in any case.
  if (auto install = stores.ScriptInstalls.GetScriptInstall(ctx, install_id)) {
    // The payload carries no database id for the copy, so its row is found by name within the
    // install's own account.
    if (auto db = stores.Databases.GetMariaDBDatabaseByName(ctx, install->AccountID, install->DBName)) {
      (void)stores.Databases.DeleteMariaDBDatabase(ctx, db->ID);
    }
  }
  (void)stores.ScriptInstalls.DeleteScriptInstall(ctx, install_id);
}

}  // namespace

// The PHP version kind is accepted here too, though neither apply function below has a branch for
// it.
int64_t extractDomainID(std::string_view kind, std::string_view payload) {
  return DecodeFor<domainJobPayload>(kind, {kKindDomainCreate, kKindDomainDelete, kKindDomainPHPVersion},
                                     payload)
      .DomainID;
}

// For a dns.zone_delete job with {"zone_id":4,"req":{"zone":"shop.test."}} the answer is 4. Record
// jobs also carry a zone_id, but their kinds are not listed, so they get the empty record's id.
int64_t extractDNSZoneID(std::string_view kind, std::string_view payload) {
  return DecodeFor<dnsZoneJobPayload>(kind, {kKindDNSZoneCreate, kKindDNSZoneDelete}, payload).ZoneID;
}

int64_t extractDBUserID(std::string_view kind, std::string_view payload) {
  return DecodeFor<dbUserJobPayload>(kind, {kKindDBUserCreate}, payload).MariaDBUserID;
}

int64_t extractDatabaseID(std::string_view kind, std::string_view payload) {
  return DecodeFor<dbJobPayload>(kind, {kKindDBCreate, kKindDBDelete}, payload).DatabaseID;
}

int64_t extractMongoDBID(std::string_view kind, std::string_view payload) {
  return DecodeFor<mongoJobPayload>(kind, {kKindMongoDBCreate, kKindMongoDBDelete}, payload).MongoDBID;
}

// Install, stage and promote share one payload record. For a promotion, the id is that of the
// staging copy, which DeletePromotedStaging removes on success.
int64_t extractInstallerID(std::string_view kind, std::string_view payload) {
  return DecodeFor<installerJobPayload>(kind, {kKindWPInstall, kKindWPStage, kKindWPPromote}, payload)
      .InstallID;
}

// Reads member by member instead of through DecodeFor, so one bad member does not cost the others.
// If "req" fails to decode, record_id 9 and is_create true still come through, and those two are
// what the rollback in applyFailureEffects needs.
dnsRecordJobPayload extractDNSRecordPayload(std::string_view kind, std::string_view payload) {
  dnsRecordJobPayload out;
  if (!OneOf(kind, {kKindDNSRecordUpsert, kKindDNSRecordDelete})) return out;
  auto doc = base::json::Parse(payload);
  // The object test has to come before get_object; valid JSON of another shape, such as an array,
  // answers the defaults.
  if (!doc || !doc->is_object()) return out;
  const boost::json::object& obj = doc->get_object();
  ReadMember(obj, "zone_id", out.ZoneID);
  ReadMember(obj, "record_id", out.RecordID);
  ReadMember(obj, "is_create", out.IsCreate);
  ReadMember(obj, "req", out.Req);
  return out;
}

sslJobPayload extractSSLPayload(std::string_view kind, std::string_view payload) {
  return DecodeFor<sslJobPayload>(kind, {kKindSSLIssue, kKindSSLRenew}, payload);
}

// Picks one branch by the job's kind; a kind without a branch, such as the certificate and DNS
// record jobs, changes nothing here. Store errors are dropped, so a change that fails leaves the
// record in its earlier state and the caller unaware.
void applySuccessEffects(const Stores& stores, const base::Context& ctx, const store::Job& job) {
  const std::string_view kind = job.Kind;
  const std::string_view payload = job.Payload;
  // A job without an account gets 0, which IfID turns into no change.
  const int64_t account_id = job.AccountID.value_or(0);

  if (kind == kKindAccountCreate) {
    IfID(account_id,
         [&](int64_t id) { return stores.Accounts.SetAccountState(ctx, id, types::kAccountStateActive); });
  } else if (kind == kKindAccountDelete) {
    IfID(account_id, [&](int64_t id) { return stores.Accounts.DeleteAccount(ctx, id); });
  } else if (kind == kKindDomainCreate) {
    IfID(extractDomainID(kind, payload),
         [&](int64_t id) { return stores.Domains.SetDomainState(ctx, id, types::kDomainStateActive); });
  } else if (kind == kKindDomainDelete) {
    IfID(extractDomainID(kind, payload), [&](int64_t id) { return stores.Domains.DeleteDomain(ctx, id); });
  } else if (kind == kKindDNSZoneCreate) {
    IfID(extractDNSZoneID(kind, payload),
         [&](int64_t id) { return stores.DNS.SetDNSZoneState(ctx, id, kStateActive); });
  } else if (kind == kKindDNSZoneDelete) {
    IfID(extractDNSZoneID(kind, payload), [&](int64_t id) { return stores.DNS.DeleteDNSZone(ctx, id); });
  } else if (kind == kKindDBCreate) {
    IfID(extractDatabaseID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMariaDBDatabaseState(ctx, id, kStateActive); });
  } else if (kind == kKindDBDelete) {
    IfID(extractDatabaseID(kind, payload),
         [&](int64_t id) { return stores.Databases.DeleteMariaDBDatabase(ctx, id); });
  } else if (kind == kKindDBUserCreate) {
    IfID(extractDBUserID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMariaDBUserState(ctx, id, kStateActive); });
  } else if (kind == kKindMongoDBCreate) {
    IfID(extractMongoDBID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMongoDatabaseState(ctx, id, kStateActive); });
  } else if (kind == kKindMongoDBDelete) {
    IfID(extractMongoDBID(kind, payload),
         [&](int64_t id) { return stores.Databases.DeleteMongoDatabase(ctx, id); });
  } else if (kind == kKindWPInstall || kind == kKindWPStage) {
    IfID(extractInstallerID(kind, payload),
         [&](int64_t id) { return stores.ScriptInstalls.SetScriptInstallState(ctx, id, kStateActive, ""); });
  } else if (kind == kKindWPPromote) {
    // Promotion ends with the staging records gone, not marked active. This path does not pass
    // through IfID, so it tests the id itself.
    if (const int64_t id = extractInstallerID(kind, payload); id > 0) DeletePromotedStaging(stores, ctx, id);
  }
}

// Creation jobs mark their record failed and keep it, except a DNS record, whose row is taken out
// again. Deletion kinds have no branch: after a failed deletion the record stays in the store, in
// whatever state it already had.
void applyFailureEffects(const Stores& stores, const base::Context& ctx, const store::Job& job,
                         std::string_view error_text, const base::Logger& logger) {
  const std::string_view kind = job.Kind;
  const std::string_view payload = job.Payload;

  if (kind == kKindAccountCreate) {
    IfID(job.AccountID.value_or(0),
         [&](int64_t id) { return stores.Accounts.SetAccountState(ctx, id, types::kAccountStateFailed); });
  } else if (kind == kKindDomainCreate) {
    IfID(extractDomainID(kind, payload),
         [&](int64_t id) { return stores.Domains.SetDomainState(ctx, id, types::kDomainStateFailed); });
  } else if (kind == kKindDNSZoneCreate) {
    IfID(extractDNSZoneID(kind, payload),
         [&](int64_t id) { return stores.DNS.SetDNSZoneState(ctx, id, kStateFailed); });
  } else if (kind == kKindDNSRecordUpsert) {
    // The enqueuer inserted the row for this job; the server never got the record.
    const dnsRecordJobPayload rec = extractDNSRecordPayload(kind, payload);
    // With {"zone_id":3,"record_id":9,"is_create":true} row 9 is deleted. Without is_create the
    // job was changing a row that existed before it, so the row must stay. The deletion is the
    // last operand, so it runs only when both tests hold, and the log line appears only when it
    // succeeded.
    if (rec.IsCreate && rec.RecordID > 0 && stores.DNS.DeleteDNSRecord(ctx, rec.RecordID)) {
      logger.Info("rolled back failed dns record create",
                  {{"record_id", rec.RecordID}, {"zone_id", rec.ZoneID}});
    }
  } else if (kind == kKindDBCreate) {
    IfID(extractDatabaseID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMariaDBDatabaseState(ctx, id, kStateFailed); });
  } else if (kind == kKindDBUserCreate) {
    IfID(extractDBUserID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMariaDBUserState(ctx, id, kStateFailed); });
  } else if (kind == kKindMongoDBCreate) {
    IfID(extractMongoDBID(kind, payload),
         [&](int64_t id) { return stores.Databases.SetMongoDatabaseState(ctx, id, kStateFailed); });
  } else if (OneOf(kind, {kKindWPInstall, kKindWPStage, kKindWPPromote})) {
    // A failed promotion keeps the staging install and marks it failed with the error text, where
    // a successful one deletes it.
    IfID(extractInstallerID(kind, payload), [&](int64_t id) {
      return stores.ScriptInstalls.SetScriptInstallState(ctx, id, kStateFailed, error_text);
    });
  } else if (kind == kKindSSLIssue || kind == kKindSSLRenew) {
    // The failure is recorded by domain id, the id these payloads carry, for a first issue and a
    // renewal alike.
    IfID(extractSSLPayload(kind, payload).DomainID,
         [&](int64_t id) { return stores.Certificates.SetSSLFailed(ctx, id, error_text); });
  }
}

}  // namespace vestrion::jobs
