// The dispatcher: decodes a job's payload by kind and does its work, in most kinds one
// agent request whose answer becomes the job's result.
#include <array>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::jobs {
namespace {

using AgentIface = agentclient::Interface;

// StatusAnswer and SSLAnswer are the small results of the kinds without an agent answer.
struct StatusAnswer {
  std::string Status;
  // The codec writes the members listed here under the given keys; Status "ok" becomes
  // {"status":"ok"}.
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
  // The work is already done when its answer is encoded, so a failure here does not turn the job
  // into a failed one.
  auto text = base::json::Marshal(value);
  return text ? std::move(*text) : std::string();
}

// OpRequest names the request record of an agent operation (a member of its group's interface).
template <typename Op>
struct OpRequest;
// Matches a member function that takes a context and one const request and returns a base::Result,
// and picks out the request's type. The primary template has no definition, so an operation of
// another shape does not compile.
template <typename Group, typename Resp, typename Req>
struct OpRequest<base::Result<Resp> (Group::*)(const base::Context&, const Req&)> {
  using type = Req;
};

// The operation is a template argument and the request's type is derived from it, so pairing an
// operation with another's request is a compile error.
template <auto Op>
base::Result<std::string> Send(AgentIface& agent, const base::Context& ctx,
                               const typename OpRequest<decltype(Op)>::type& req) {
  auto resp = (agent.*Op)(ctx, req);
  if (!resp) return resp.error();  // the agent's error is the job's, unchanged
  return EncodeResult(*resp);
}

// The account kinds: the payload is the agent request itself.
template <auto Op>
base::Result<std::string> RunRequestKind(AgentIface& agent, const base::Context& ctx, std::string_view label,
                                         std::string_view payload) {
  // A payload that does not decode ends the job here, before the agent is asked anything.
  auto req = base::json::Unmarshal<typename OpRequest<decltype(Op)>::type>(payload);
  if (!req) return base::Errorf("decode %s payload: %w", label, req.error());
  return Send<Op>(agent, ctx, *req);
}

// The other agent kinds: a payload record whose "req" carries the agent request.
template <typename Payload, auto Op>
base::Result<std::string> RunWrappedKind(AgentIface& agent, const base::Context& ctx, std::string_view label,
                                         std::string_view payload) {
  // Decodes in two steps: first the stored record, then the text of its "req" as the operation's
  // own request. The error says "payload" for the first and "rpc" for the second, which tells
  // which layer was malformed.
  auto decoded = base::json::Unmarshal<Payload>(payload);
  if (!decoded) return base::Errorf("decode %s payload: %w", label, decoded.error());
  // An absent "req" is empty text, which does not decode either.
  auto req = base::json::Unmarshal<typename OpRequest<decltype(Op)>::type>(decoded->Req.text);
  if (!req) return base::Errorf("decode %s rpc: %w", label, req.error());
  return Send<Op>(agent, ctx, *req);
}

// One row of the table below. Each instantiation of the two run templates has the same plain
// function signature, so kinds with different payloads and requests fit in one array.
struct AgentKind {
  std::string_view kind;
  // The account kinds use a short label, giving "decode create payload: ...", while the other rows
  // repeat the kind's name.
  std::string_view label;  // what the decode errors name
  base::Result<std::string> (*run)(AgentIface&, const base::Context&, std::string_view label,
                                   std::string_view payload);
};

// Adding a kind that is a single agent request takes just a row here. The template chosen must fit
// how the payload is stored: RunRequestKind for a bare request, RunWrappedKind for a record with
// "req".
const std::array kAgentKinds = {
    AgentKind{kKindAccountCreate, "create", &RunRequestKind<&AgentIface::CreateAccount>},
    AgentKind{kKindAccountDelete, "delete", &RunRequestKind<&AgentIface::DeleteAccount>},
    AgentKind{kKindAccountSetLimits, "set_limits", &RunRequestKind<&AgentIface::SetLimits>},
    AgentKind{kKindAccountFPMRetune, "fpm_retune", &RunRequestKind<&AgentIface::RetuneFPMPools>},
    AgentKind{kKindDomainCreate, kKindDomainCreate,
              &RunWrappedKind<domainJobPayload, &AgentIface::CreateDomainConfig>},
    AgentKind{kKindDomainDelete, kKindDomainDelete,
              &RunWrappedKind<domainJobPayload, &AgentIface::RemoveDomainConfig>},
    AgentKind{kKindDomainPHPVersion, kKindDomainPHPVersion,
              &RunWrappedKind<domainJobPayload, &AgentIface::SetPHPVersion>},
    AgentKind{kKindDNSZoneCreate, kKindDNSZoneCreate,
              &RunWrappedKind<dnsZoneJobPayload, &AgentIface::CreateDNSZone>},
    AgentKind{kKindDNSZoneDelete, kKindDNSZoneDelete,
              &RunWrappedKind<dnsZoneJobPayload, &AgentIface::DeleteDNSZone>},
    AgentKind{kKindDNSRecordUpsert, kKindDNSRecordUpsert,
              &RunWrappedKind<dnsRecordJobPayload, &AgentIface::UpsertDNSRecord>},
    AgentKind{kKindDNSRecordDelete, kKindDNSRecordDelete,
              &RunWrappedKind<dnsRecordJobPayload, &AgentIface::DeleteDNSRecord>},
    AgentKind{kKindDBCreate, kKindDBCreate, &RunWrappedKind<dbJobPayload, &AgentIface::CreateDatabase>},
    AgentKind{kKindDBDelete, kKindDBDelete, &RunWrappedKind<dbJobPayload, &AgentIface::DropDatabase>},
    AgentKind{kKindDBUserCreate, kKindDBUserCreate,
              &RunWrappedKind<dbUserJobPayload, &AgentIface::CreateDBUser>},
    AgentKind{kKindMongoDBCreate, kKindMongoDBCreate,
              &RunWrappedKind<mongoJobPayload, &AgentIface::CreateMongoDB>},
    AgentKind{kKindMongoDBDelete, kKindMongoDBDelete,
              &RunWrappedKind<mongoJobPayload, &AgentIface::DropMongoDB>},
    AgentKind{kKindWPInstall, kKindWPInstall,
              &RunWrappedKind<installerJobPayload, &AgentIface::InstallWordPress>},
    AgentKind{kKindWPStage, kKindWPStage, &RunWrappedKind<installerJobPayload, &AgentIface::StageWordPress>},
    AgentKind{kKindWPPromote, kKindWPPromote,
              &RunWrappedKind<installerJobPayload, &AgentIface::PromoteWordPress>},
};

using KindBody = base::Result<std::string> (Worker::*)(const base::Context&, const store::Job&);

}  // namespace

// Looks the kind up in the agent table first, then among the kinds with a body of their own, then
// handles the one kind that needs no work. The text returned is the job's result, and an error is
// the job's failure.
base::Result<std::string> Worker::dispatch(const base::Context& ctx, const store::Job& job) {
  for (const AgentKind& k : kAgentKinds) {
    if (k.kind == job.Kind) return k.run(agent_, ctx, k.label, job.Payload);
  }
  // Kinds that need more than one agent request, or the worker's other collaborators, are member
  // functions, so this table holds member pointers and stays apart from kAgentKinds.
  struct BodyKind {
    std::string_view kind;
    KindBody body;
  };
  // Two kinds may share a body: issue and renew do the same work in dispatchSSL, and
  // dispatchRestic hands the whole job on, so its runner can still tell backup from forget by the
  // job's kind.
  static constexpr std::array kBodies = {
      BodyKind{kKindSSLIssue, &Worker::dispatchSSL},
      BodyKind{kKindSSLRenew, &Worker::dispatchSSL},
      BodyKind{kKindResticBackup, &Worker::dispatchRestic},
      BodyKind{kKindResticForget, &Worker::dispatchRestic},
      BodyKind{kKindArchiveBuild, &Worker::dispatchArchiveBuild},
      BodyKind{kKindArchiveRestore, &Worker::dispatchArchiveRestore},
      BodyKind{kKindMalwareScan, &Worker::dispatchMalwareScan},
      BodyKind{kKindDRRestoreAccount, &Worker::dispatchDRRestore},
      BodyKind{kKindDAMigrateAccount, &Worker::dispatchDAMigrate},
      BodyKind{kKindWHMMigrateAccount, &Worker::dispatchWHMMigrate},
  };
  for (const BodyKind& k : kBodies) {
    if (k.kind == job.Kind) return (this->*k.body)(ctx, job);
  }
  // Nothing queues restores as jobs any more (the backup scheduler runs them); a row of
  // this kind completes at once.
  if (job.Kind == kKindResticRestore) return EncodeResult(StatusAnswer{"deferred_to_backup_scheduler"});
  // A kind found nowhere fails its job instead of passing as done; %q quotes the name, so an empty
  // one is still visible in the message.
  return base::Errorf("unknown job kind %q", job.Kind);
}

// The issuer is optional. Without one the job fails before its payload is read, so a malformed
// payload is reported only where an issuer is set.
base::Result<std::string> Worker::dispatchSSL(const base::Context& ctx, const store::Job& job) {
  if (ssl_ == nullptr) return ErrSSLIssuerNotConfigured;
  auto payload = base::json::Unmarshal<sslJobPayload>(job.Payload);
  if (!payload) return base::Errorf("decode ssl payload: %w", payload.error());
  // Only success or failure is taken from the issuer; the answer's domain is the name from the
  // payload.
  if (auto issued = ssl_->Issue(ctx, payload->DomainID, payload->DomainName); !issued) return issued.error();
  return EncodeResult(SSLAnswer{.Domain = payload->DomainName, .Status = "issued"});
}

// The payload is not decoded here: the runner gets the job as it is, and its error becomes the
// job's unchanged. Success is stored as {"status":"ok"} for both kinds.
base::Result<std::string> Worker::dispatchRestic(const base::Context& ctx, const store::Job& job) {
  if (backup_runner_ == nullptr) return base::Errorf("backup runner not configured for %q", job.Kind);
  if (auto ran = backup_runner_->RunItem(ctx, job); !ran) return ran.error();
  return EncodeResult(StatusAnswer{"ok"});
}

}  // namespace vestrion::jobs
