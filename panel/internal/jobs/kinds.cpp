// The panel's job kinds, one declaration each: most send one agent request whose answer
// becomes the job's result; the record a kind was creating becomes "active" or "failed", the
// record a deletion removed from the host leaves the store.
#include "panel/internal/jobs/kinds.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/scriptinstalls.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages.h"

namespace vestrion::jobs {
namespace {

using AgentIface = agentclient::Interface;
using Conn = store::sqlite::Conn;
using Job = store::Job;

constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateFailed = "failed";

// StatusAnswer and SSLAnswer are the small results of the kinds without an agent answer.
struct StatusAnswer {
  std::string Status;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &StatusAnswer::Status));
  }
};

struct SSLAnswer {
  std::string Domain;
  std::string Status;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &SSLAnswer::Domain), Field("status", &SSLAnswer::Status));
  }
};

// An answer that cannot be encoded is stored as empty text; the job still succeeds.
template <typename T>
std::string EncodeResult(const T& value) {
  auto text = base::json::Marshal(value);
  return text ? std::move(*text) : std::string();
}

// ReqOf names the request record of an agent operation (a member of its group's interface).
template <typename Op>
struct OpRequest;
template <typename Group, typename Resp, typename Req>
struct OpRequest<base::Result<Resp> (Group::*)(const base::Context&, const Req&)> {
  using type = Req;
};
template <auto Op>
using ReqOf = typename OpRequest<decltype(Op)>::type;

template <auto Op>
base::Result<std::string> Send(AgentIface& agent, const base::Context& ctx, const ReqOf<Op>& req) {
  auto resp = (agent.*Op)(ctx, req);
  if (!resp) return resp.error();  // the agent's error is the job's, unchanged
  return EncodeResult(*resp);
}

// SendPayload is the run of a kind whose payload is the agent request itself.
template <auto Op>
auto SendPayload(AgentIface& agent) {
  return [&agent](const base::Context& ctx, const Job& /*job*/, const ReqOf<Op>& req) {
    return Send<Op>(agent, ctx, req);
  };
}

// SendReq is the run of a kind whose payload carries the agent request in "req".
template <auto Op, typename Payload>
auto SendReq(AgentIface& agent) {
  return [&agent](const base::Context& ctx, const Job& job,
                  const Payload& payload) -> base::Result<std::string> {
    // An absent "req" is empty text, which does not decode either.
    auto req = base::json::Unmarshal<ReqOf<Op>>(payload.Req.Text);
    if (!req) return base::Errorf("decode %s rpc: %w", job.Kind, req.error());
    return Send<Op>(agent, ctx, *req);
  };
}

// OnID changes the record of an id above 0; a payload without the id names no record.
template <typename F>
base::Result<void> OnID(int64_t id, F&& change) {
  if (id <= 0) return {};
  return change(id);
}

// RemovedAlready takes a row that is gone as removed: a domain's children and its zone leave
// the store with the domain's row, whichever of their deletion jobs ends first.
base::Result<void> RemovedAlready(base::Result<void> removed) {
  if (!removed && removed.error().Is(store::ErrNotFound)) return {};
  return removed;
}

base::Error NotAvailable(std::string_view kind) {
  return base::Errorf("job kind %q is not available in this version of the panel", kind);
}

// The account kinds act on the job's own account; their payload is the agent request.

// A host that holds uid after uid for others (users made outside the panel) fails the
// account after this many moves, with the agent's last answer.
constexpr int kMaxUIDMoves = 64;

bool UIDTaken(const base::Error& err) {
  const auto* answer = err.As<rpc::Error>();
  return answer != nullptr && answer->Code == rpc::kCodeUIDTaken;
}

// CurrentAccount reads the job's account; absent when the job names none or its row is gone.
base::Result<std::optional<types::Account>> CurrentAccount(const base::Context& ctx,
                                                           store::AccountRepo& accounts, const Job& job) {
  const int64_t id = job.AccountID.value_or(0);
  if (id <= 0) return std::optional<types::Account>();
  auto acc = accounts.GetAccount(ctx, id);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return std::optional<types::Account>();
    return acc.error();
  }
  return std::optional<types::Account>(std::move(*acc));
}

// CreateOnHost provisions the account; when the host holds its uid for someone else, the
// account moves to the next uid and the agent is asked again, so that the account does not
// fail for good over a number the panel could not see taken.
base::Result<std::string> CreateOnHost(const base::Context& ctx, AgentIface& agent,
                                       store::AccountRepo* accounts, const base::Logger& log, const Job& job,
                                       rpc::CreateAccountReq req) {
  std::optional<types::Account> acc;
  if (accounts != nullptr) {
    auto current = CurrentAccount(ctx, *accounts, job);
    if (!current) return current.error();
    acc = std::move(*current);
  }
  // The row's uid is the account's: an earlier run may have moved it off the payload's.
  if (acc) req.UID = acc->UID;
  for (int moves = 0;; ++moves) {
    auto resp = agent.CreateAccount(ctx, req);
    if (resp) return EncodeResult(*resp);
    if (!acc || !UIDTaken(resp.error()) || moves == kMaxUIDMoves) return resp.error();
    auto next = accounts->MoveAccountUID(ctx, acc->ID, req.UID);
    if (!next) return base::Errorf("%w; the account keeps it: %w", resp.error(), next.error());
    log.Info("account uid held on the host; moved to the next",
             {{"account_id", acc->ID}, {"from", req.UID}, {"to", *next}, {"err", resp.error()}});
    req.UID = *next;
  }
}

Kind AccountCreate(const KindDeps& deps) {
  return Declare(KindDecl<rpc::CreateAccountReq>{
      .Name = kKindAccountCreate,
      .PayloadName = "create",
      .Run =
          [&agent = deps.Agent, accounts = deps.Accounts, log = deps.Log](
              const base::Context& ctx, const Job& job, const rpc::CreateAccountReq& req) {
            return CreateOnHost(ctx, agent, accounts, log, job, req);
          },
      .OnSuccess =
          [](Conn& tx, const Job& job, const rpc::CreateAccountReq& /*req*/) {
            return OnID(job.AccountID.value_or(0), [&](int64_t id) {
              return store::SetAccountState(tx, id, types::kAccountStateActive);
            });
          },
      .OnFailure =
          [](Conn& tx, const Job& job, const rpc::CreateAccountReq& /*req*/,
             std::string_view /*error_text*/) {
            return OnID(job.AccountID.value_or(0), [&](int64_t id) {
              return store::SetAccountState(tx, id, types::kAccountStateFailed);
            });
          },
  });
}

// RemoveSites takes every site of the account off the host, with the requests a domain's
// deletion sends (vhosts, pool, certificate files, cache) and its DNS zone, which the agent
// takes as removed when it is gone already. Every domain is tried; any failure is answered
// and the account's user must then stay, since a pool left behind still runs as it.
base::Result<void> RemoveSites(const base::Context& ctx, AgentIface& agent, store::DomainRepo& domains,
                               store::DNSRepo& dns, const types::Account& acc) {
  auto sites = domains.ListDomains(ctx, acc.ID, "");
  if (!sites) return base::Errorf("list the account's domains: %w", sites.error());
  std::vector<base::Error> errs;
  for (auto dom = sites->begin(); dom != sites->end(); ++dom) {
    // A PHP version's pool goes with the last of the account's domains that runs on it.
    const bool keep_pool = std::any_of(dom + 1, sites->end(), [&](const types::Domain& later) {
      return later.PHPVersion == dom->PHPVersion;
    });
    const rpc::RemoveDomainConfigReq site{
        .Domain = dom->Name, .UID = acc.UID, .PHPVersion = dom->PHPVersion, .KeepPool = keep_pool};
    if (auto removed = agent.RemoveDomainConfig(ctx, site); !removed) {
      errs.push_back(base::Errorf("remove site %s: %w", dom->Name, removed.error()));
    }
    auto zone = dns.GetDNSZoneByDomain(ctx, dom->ID);
    if (!zone) {
      if (!zone.error().Is(store::ErrNotFound)) errs.push_back(zone.error());
      continue;
    }
    if (auto removed = agent.DeleteDNSZone(ctx, rpc::DeleteDNSZoneReq{.Zone = zone->ZoneName + "."});
        !removed) {
      errs.push_back(base::Errorf("remove zone %s: %w", zone->ZoneName, removed.error()));
    }
  }
  // Pools no domain names any more (an old PHP version's, say) run as the user too.
  if (auto removed = agent.RemoveAccountPools(ctx, rpc::RemoveAccountPoolsReq{.UID = acc.UID}); !removed) {
    errs.push_back(base::Errorf("remove the account's pools: %w", removed.error()));
  }
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

Kind AccountDelete(const KindDeps& deps) {
  // A failure leaves the account "deleting", for the delete to be asked again. An account that
  // others still name as their parent keeps its row, "deleting", which signs in no more.
  return Declare(KindDecl<rpc::DeleteAccountReq>{
      .Name = kKindAccountDelete,
      .PayloadName = "delete",
      .Run = [&agent = deps.Agent, accounts = deps.Accounts, domains = deps.Domains, dns = deps.DNS](
                 const base::Context& ctx, const Job& job,
                 const rpc::DeleteAccountReq& payload) -> base::Result<std::string> {
        rpc::DeleteAccountReq req = payload;
        if (job.AccountID.value_or(0) > 0) {
          if (accounts == nullptr || domains == nullptr || dns == nullptr) {
            return base::Errorf("%s: the worker has no store to read the account's domains from", job.Kind);
          }
          auto acc = CurrentAccount(ctx, *accounts, job);
          if (!acc) return acc.error();
          if (*acc) {
            // The row names the account's user as the host knows it, also for payloads
            // queued before they carried the name.
            req.UID = (*acc)->UID;
            if (req.Username.empty()) req.Username = (*acc)->Username;
            // The sites first: their pools run as the account's user.
            if (auto removed = RemoveSites(ctx, agent, *domains, *dns, **acc); !removed)
              return removed.error();
          }
        }
        return Send<&AgentIface::DeleteAccount>(agent, ctx, req);
      },
      .OnSuccess =
          [](Conn& tx, const Job& job, const rpc::DeleteAccountReq& /*req*/) {
            return OnID(job.AccountID.value_or(0), [&](int64_t id) { return store::DeleteAccount(tx, id); });
          },
  });
}

Kind AccountSetLimits(const KindDeps& deps) {
  return Declare(KindDecl<rpc::SetLimitsReq>{
      .Name = kKindAccountSetLimits,
      .PayloadName = "set_limits",
      .Run = SendPayload<&AgentIface::SetLimits>(deps.Agent),
  });
}

Kind AccountFPMRetune(const KindDeps& deps) {
  return Declare(KindDecl<rpc::RetuneFPMPoolsReq>{
      .Name = kKindAccountFPMRetune,
      .PayloadName = "fpm_retune",
      .Run = SendPayload<&AgentIface::RetuneFPMPools>(deps.Agent),
  });
}

Kind DomainCreate(const KindDeps& deps) {
  return Declare(KindDecl<DomainJobPayload>{
      .Name = kKindDomainCreate,
      .Run = SendReq<&AgentIface::CreateDomainConfig, DomainJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DomainJobPayload& p) {
            return OnID(p.DomainID,
                        [&](int64_t id) { return store::SetDomainState(tx, id, types::kDomainStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const DomainJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.DomainID,
                        [&](int64_t id) { return store::SetDomainState(tx, id, types::kDomainStateFailed); });
          },
  });
}

Kind DomainDelete(const KindDeps& deps) {
  return Declare(KindDecl<DomainJobPayload>{
      .Name = kKindDomainDelete,
      .Run = SendReq<&AgentIface::RemoveDomainConfig, DomainJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DomainJobPayload& p) {
            return OnID(p.DomainID, [&](int64_t id) { return RemovedAlready(store::DeleteDomain(tx, id)); });
          },
  });
}

Kind DomainPHPVersion(const KindDeps& deps) {
  return Declare(KindDecl<DomainJobPayload>{
      .Name = kKindDomainPHPVersion,
      .Run = SendReq<&AgentIface::SetPHPVersion, DomainJobPayload>(deps.Agent),
  });
}

Kind DNSZoneCreate(const KindDeps& deps) {
  return Declare(KindDecl<DNSZoneJobPayload>{
      .Name = kKindDNSZoneCreate,
      .Run = SendReq<&AgentIface::CreateDNSZone, DNSZoneJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DNSZoneJobPayload& p) {
            return OnID(p.ZoneID, [&](int64_t id) { return store::SetDNSZoneState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const DNSZoneJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.ZoneID, [&](int64_t id) { return store::SetDNSZoneState(tx, id, kStateFailed); });
          },
  });
}

Kind DNSZoneDelete(const KindDeps& deps) {
  return Declare(KindDecl<DNSZoneJobPayload>{
      .Name = kKindDNSZoneDelete,
      .Run = SendReq<&AgentIface::DeleteDNSZone, DNSZoneJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DNSZoneJobPayload& p) {
            return OnID(p.ZoneID, [&](int64_t id) { return RemovedAlready(store::DeleteDNSZone(tx, id)); });
          },
  });
}

Kind DNSRecordUpsert(const KindDeps& deps) {
  return Declare(KindDecl<DNSRecordJobPayload>{
      .Name = kKindDNSRecordUpsert,
      .Run = SendReq<&AgentIface::UpsertDNSRecord, DNSRecordJobPayload>(deps.Agent),
      .OnFailure = [log = deps.Log](Conn& tx, const Job& /*job*/, const DNSRecordJobPayload& p,
                                    std::string_view /*error_text*/) -> base::Result<void> {
        // The enqueuer inserted the row for this job; the server never got the record.
        if (!p.IsCreate || p.RecordID <= 0) return {};
        if (auto gone = store::DeleteDNSRecord(tx, p.RecordID); !gone) return gone;
        log.Info("rolled back failed dns record create", {{"record_id", p.RecordID}, {"zone_id", p.ZoneID}});
        return {};
      },
  });
}

Kind DNSRecordDelete(const KindDeps& deps) {
  return Declare(KindDecl<DNSRecordJobPayload>{
      .Name = kKindDNSRecordDelete,
      .Run = SendReq<&AgentIface::DeleteDNSRecord, DNSRecordJobPayload>(deps.Agent),
  });
}

Kind DBCreate(const KindDeps& deps) {
  return Declare(KindDecl<DBJobPayload>{
      .Name = kKindDBCreate,
      .Run = SendReq<&AgentIface::CreateDatabase, DBJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DBJobPayload& p) {
            return OnID(p.DatabaseID,
                        [&](int64_t id) { return store::SetMariaDBDatabaseState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const DBJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.DatabaseID,
                        [&](int64_t id) { return store::SetMariaDBDatabaseState(tx, id, kStateFailed); });
          },
  });
}

Kind DBDelete(const KindDeps& deps) {
  return Declare(KindDecl<DBJobPayload>{
      .Name = kKindDBDelete,
      .Run = SendReq<&AgentIface::DropDatabase, DBJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DBJobPayload& p) {
            return OnID(p.DatabaseID, [&](int64_t id) { return store::DeleteMariaDBDatabase(tx, id); });
          },
  });
}

Kind DBUserCreate(const KindDeps& deps) {
  return Declare(KindDecl<DBUserJobPayload>{
      .Name = kKindDBUserCreate,
      .Run = SendReq<&AgentIface::CreateDBUser, DBUserJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const DBUserJobPayload& p) {
            return OnID(p.MariaDBUserID,
                        [&](int64_t id) { return store::SetMariaDBUserState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const DBUserJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.MariaDBUserID,
                        [&](int64_t id) { return store::SetMariaDBUserState(tx, id, kStateFailed); });
          },
  });
}

Kind MongoDBCreate(const KindDeps& deps) {
  return Declare(KindDecl<MongoJobPayload>{
      .Name = kKindMongoDBCreate,
      .Run = SendReq<&AgentIface::CreateMongoDB, MongoJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const MongoJobPayload& p) {
            return OnID(p.MongoDBID,
                        [&](int64_t id) { return store::SetMongoDatabaseState(tx, id, kStateActive); });
          },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const MongoJobPayload& p, std::string_view /*error_text*/) {
            return OnID(p.MongoDBID,
                        [&](int64_t id) { return store::SetMongoDatabaseState(tx, id, kStateFailed); });
          },
  });
}

Kind MongoDBDelete(const KindDeps& deps) {
  return Declare(KindDecl<MongoJobPayload>{
      .Name = kKindMongoDBDelete,
      .Run = SendReq<&AgentIface::DropMongoDB, MongoJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const MongoJobPayload& p) {
            return OnID(p.MongoDBID, [&](int64_t id) { return store::DeleteMongoDatabase(tx, id); });
          },
  });
}

// The installer kinds record the error of a final failure on the install row.
base::Result<void> InstallActive(Conn& tx, const Job& /*job*/, const InstallerJobPayload& p) {
  return OnID(p.InstallID,
              [&](int64_t id) { return store::SetScriptInstallState(tx, id, kStateActive, ""); });
}

base::Result<void> InstallFailed(Conn& tx, const Job& /*job*/, const InstallerJobPayload& p,
                                 std::string_view error_text) {
  return OnID(p.InstallID,
              [&](int64_t id) { return store::SetScriptInstallState(tx, id, kStateFailed, error_text); });
}

Kind WPInstall(const KindDeps& deps) {
  return Declare(KindDecl<InstallerJobPayload>{
      .Name = kKindWPInstall,
      .Run = SendReq<&AgentIface::InstallWordPress, InstallerJobPayload>(deps.Agent),
      .OnSuccess = InstallActive,
      .OnFailure = InstallFailed,
  });
}

Kind WPStage(const KindDeps& deps) {
  return Declare(KindDecl<InstallerJobPayload>{
      .Name = kKindWPStage,
      .Run = SendReq<&AgentIface::StageWordPress, InstallerJobPayload>(deps.Agent),
      .OnSuccess = InstallActive,
      .OnFailure = InstallFailed,
  });
}

// DeletePromotedStaging removes the promoted staging copy's install row and its database's
// row; a database row that is already gone is no error.
base::Result<void> DeletePromotedStaging(Conn& tx, int64_t install_id) {
  base::Result<void> db_gone;
  if (auto install = store::GetScriptInstall(tx, install_id)) {
    if (auto db = store::GetMariaDBDatabaseByName(tx, install->AccountID, install->DBName)) {
      db_gone = store::DeleteMariaDBDatabase(tx, db->ID);
    }
  }
  if (auto gone = store::DeleteScriptInstall(tx, install_id); !gone) return gone;
  return db_gone;
}

Kind WPPromote(const KindDeps& deps) {
  return Declare(KindDecl<InstallerJobPayload>{
      .Name = kKindWPPromote,
      .Run = SendReq<&AgentIface::PromoteWordPress, InstallerJobPayload>(deps.Agent),
      .OnSuccess =
          [](Conn& tx, const Job& /*job*/, const InstallerJobPayload& p) {
            return OnID(p.InstallID, [&](int64_t id) { return DeletePromotedStaging(tx, id); });
          },
      .OnFailure = InstallFailed,
  });
}

// The certificate kinds: the issuer stores a certificate itself; a final failure is recorded
// on the domain's certificate row.
Kind SSLKind(std::string_view name, const KindDeps& deps) {
  return Declare(KindDecl<SSLJobPayload>{
      .Name = name,
      .PayloadName = "ssl",
      .Run = [ssl = deps.SSL](const base::Context& ctx, const Job& /*job*/,
                              const SSLJobPayload& p) -> base::Result<std::string> {
        if (ssl == nullptr) return ErrSSLIssuerNotConfigured;
        if (auto issued = ssl->Issue(ctx, p.DomainID, p.DomainName); !issued) return issued.error();
        return EncodeResult(SSLAnswer{.Domain = p.DomainName, .Status = "issued"});
      },
      .OnFailure =
          [](Conn& tx, const Job& /*job*/, const SSLJobPayload& p, std::string_view error_text) {
            return OnID(p.DomainID, [&](int64_t id) { return store::SetSSLFailed(tx, id, error_text); });
          },
  });
}

// The backup kinds are items of the backup scheduler, which reads their payloads itself.
Kind ResticItem(std::string_view name, const KindDeps& deps) {
  return Declare(KindDecl<NoPayload>{
      .Name = name,
      .Run = [backup = deps.Backup](const base::Context& ctx, const Job& job,
                                    NoPayload /*payload*/) -> base::Result<std::string> {
        if (backup == nullptr) return base::Errorf("backup runner not configured for %q", job.Kind);
        if (auto ran = backup->RunItem(ctx, job); !ran) return ran.error();
        return EncodeResult(StatusAnswer{"ok"});
      },
  });
}

// Nothing queues restores as jobs any more (the backup scheduler runs them); a row of this
// kind completes at once.
Kind ResticRestore() {
  return Declare(KindDecl<NoPayload>{
      .Name = kKindResticRestore,
      .Run = [](const base::Context& /*ctx*/, const Job& /*job*/, NoPayload /*payload*/)
          -> base::Result<std::string> { return EncodeResult(StatusAnswer{"deferred_to_backup_scheduler"}); },
  });
}

// A kind whose body is not part of the panel yet fails with an error naming it, so such a
// row ends "failed" with a readable reason instead of "unknown job kind".
Kind Unavailable(std::string_view name) {
  return Declare(KindDecl<NoPayload>{
      .Name = name,
      .Run = [](const base::Context& /*ctx*/, const Job& job,
                NoPayload /*payload*/) -> base::Result<std::string> { return NotAvailable(job.Kind); },
  });
}

}  // namespace

KindTable PanelKinds(const KindDeps& deps) {
  return KindTable({
      AccountCreate(deps),
      AccountDelete(deps),
      AccountSetLimits(deps),
      AccountFPMRetune(deps),
      DomainCreate(deps),
      DomainDelete(deps),
      DomainPHPVersion(deps),
      DNSZoneCreate(deps),
      DNSZoneDelete(deps),
      DNSRecordUpsert(deps),
      DNSRecordDelete(deps),
      DBCreate(deps),
      DBDelete(deps),
      DBUserCreate(deps),
      MongoDBCreate(deps),
      MongoDBDelete(deps),
      WPInstall(deps),
      WPStage(deps),
      WPPromote(deps),
      SSLKind(kKindSSLIssue, deps),
      SSLKind(kKindSSLRenew, deps),
      ResticItem(kKindResticBackup, deps),
      ResticItem(kKindResticForget, deps),
      ResticRestore(),
      Unavailable(kKindArchiveBuild),
      Unavailable(kKindArchiveRestore),
      Unavailable(kKindMalwareScan),
      Unavailable(kKindDRRestoreAccount),
      Unavailable(kKindDAMigrateAccount),
      Unavailable(kKindWHMMigrateAccount),
  });
}

}  // namespace vestrion::jobs
