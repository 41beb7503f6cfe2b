// The disaster-recovery routes: eligibility, repository probe, start and status.
#include "panel/internal/services/dr/dr.h"

#include <charconv>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/dr/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::dr {
namespace {

namespace recovery = vestrion::dr;

// Serves the administrator routes that tell whether this panel may be recovered, look into a
// backup repository, start a recovery and report on a run. Register builds one DRRoutes and binds
// each handler to it behind the session and role guards. Probe and Start ask recovery::Eligible
// before they read the body. Probe then queries the agent itself, while Start hands the work to
// the shared recovery service, and Status reads runs back through the run repository.
struct DRRoutes {
  store::DRRepo& Runs;
  store::sqlite::Database& PanelDB;
  agentclient::BackupsInterface& Agent;
  // One recovery service for every request, so that one recovery runs at a time.
  std::shared_ptr<recovery::Service> Recovery;
};

// Shared by Probe and Start, so that both refuse with the same 409 and code.
base::Error Ineligible() {
  return handler::APIError(409, "ineligible", "panel already has accounts or DR previously succeeded");
}

base::Error Missing() {
  return handler::APIError(400, "missing", "kind, repo_url, credentials.repo_password required");
}

// An absent repo_password and an empty one count the same. The lookup uses find because operator[]
// does not exist on a const map.
bool HasRequired(const DRReq& req) {
  auto pw = req.Credentials.find("repo_password");
  return !req.Kind.empty() && !req.RepoURL.empty() && pw != req.Credentials.end() && !pw->second.empty();
}

base::Result<handler::Answer> Eligibility(const DRRoutes& d, httpserver::Request& r) {
  auto count = d.Runs.CountHostingAccounts(r.Context());
  if (!count) return handler::APIError(500, "db", count.error().Message());
  auto prior = d.Runs.HasSucceededDRRun(r.Context());
  if (!prior) return handler::APIError(500, "db", prior.error().Message());
  // Both conditions must hold: no hosting accounts and no earlier success. One account gives
  // eligible false with account_count 1, so the caller can see which condition failed.
  return handler::JSON(
      200,
      DREligibility{.Eligible = *count == 0 && !*prior, .AccountCount = *count, .PriorDRSucceeded = *prior});
}

// TagValues collects the distinct texts after prefix of the snapshots' tags.
std::set<std::string> TagValues(const std::vector<rpc::ResticSnapshotWire>& snapshots,
                                std::string_view prefix) {
  // The set merges repeats and sorts. The strict size comparison drops a tag that is nothing but
  // the prefix: "account_id=7" twice, "account_id=9" and "account_id=" give {"7", "9"}.
  std::set<std::string> out;
  for (const auto& s : snapshots) {
    for (const auto& tag : s.Tags) {
      if (tag.size() > prefix.size() && tag.starts_with(prefix)) out.insert(tag.substr(prefix.size()));
    }
  }
  return out;
}

base::Result<handler::Answer> Probe(const DRRoutes& d, httpserver::Request& r) {
  if (!recovery::Eligible(r.Context(), d.PanelDB)) return Ineligible();
  auto req = DecodeJSON<DRReq>(r);
  if (!req) return req.error();
  if (!HasRequired(*req)) return Missing();
  const rpc::ResticRepoWire repo = recovery::RepoWire(req->Kind, req->RepoURL, req->Credentials);
  // Two queries: this one is narrowed to the panel's own snapshots by tag, the next has no tag
  // filter and supplies the account and component tags. Either failure answers 502, since the
  // fault lies behind the agent and not in the request.
  auto meta =
      d.Agent.ResticSnapshots(r.Context(), {.Repo = repo, .Tags = {std::string(recovery::kPanelMetaTag)}});
  if (!meta) return handler::APIError(502, "probe_failed", meta.error().Message());
  auto all = d.Agent.ResticSnapshots(r.Context(), {.Repo = repo});
  if (!all) return handler::APIError(502, "probe_failed", all.error().Message());

  const std::set<std::string> components = TagValues(all->Snapshots, "component=");
  // The panel snapshots are moved out of meta here, so the code below must read them from out.
  // AccountsInRepo counts distinct account ids and not snapshots.
  DRProbe out{.PanelMetaSnapshots = std::move(meta->Snapshots),
              .AccountsInRepo = static_cast<int64_t>(TagValues(all->Snapshots, "account_id=").size()),
              .ComponentsPresent = {components.begin(), components.end()}};
  // Without a panel snapshot there is no latest one to pick, and LatestMeta and RPOSeconds stay
  // unset.
  if (!out.PanelMetaSnapshots.empty()) {
    const auto& latest = recovery::LatestSnapshot(out.PanelMetaSnapshots);
    out.LatestMeta = DRLatestMeta{.ID = latest.ID, .Time = latest.Time, .Hostname = latest.Hostname};
    // The age in whole seconds, with the fraction cut off: 90.7 seconds gives 90.
    out.RPOSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now().Sub(latest.Time)).count();
  }
  return handler::JSON(200, out);
}

base::Result<handler::Answer> Start(const DRRoutes& d, httpserver::Request& r) {
  if (!recovery::Eligible(r.Context(), d.PanelDB)) return Ineligible();
  auto req = DecodeJSON<DRReq>(r);
  if (!req) return req.error();
  // A dry run needs no confirmation; any other start is refused here, before the service is
  // called.
  if (!req->ConfirmReplaceDB && !req->DryRun) {
    return handler::APIError(400, "missing", "confirm_replace_db must be true (typed RESTORE in the wizard)");
  }
  // The recovery runs to its end even when the client goes away: stopped halfway, it would
  // leave a stage behind and, during the swap, the panel without its database.
  const recovery::Started started =
      d.Recovery->Start(base::Context::Background(), {.Kind = req->Kind,
                                                      .RepoURL = req->RepoURL,
                                                      .Creds = req->Credentials,
                                                      .SnapshotID = req->SnapshotID,
                                                      .DryRun = req->DryRun});
  // This must come before the general error check below, which would otherwise turn a recovery
  // already in progress into a 500.
  if (started.Err.Is(recovery::ErrRunning)) {
    return handler::APIError(409, "dr_running", "a disaster recovery is already running");
  }
  // A restore that fails inside the Start call is answered on this same request, with the
  // service's message.
  if (started.Err) return handler::APIError(500, "dr_failed", started.Err.Message());
  return handler::JSON(202, DRStarted{.DRRunID = started.RunID, .DryRun = req->DryRun});
}

DRRunView ViewOf(const store::DRRun& run) {
  // A database NULL in DestinationID becomes nullopt and so null in the JSON, which keeps "no
  // destination yet" apart from an id of 0.
  return {.ID = run.ID,
          .State = run.State.str(),
          .DryRun = run.DryRun,
          .SnapshotID = run.SnapshotID,
          .DestinationKind = run.DestinationKind,
          .DestinationURL = run.DestinationURL,
          .DestinationID =
              run.DestinationID.Valid ? std::optional<int64_t>(run.DestinationID.Int64) : std::nullopt,
          .StartedAt = run.StartedAt,
          .FinishedAt = run.FinishedAt.String,
          .Error = run.Error};
}

base::Result<handler::Answer> Status(const DRRoutes& d, httpserver::Request& r) {
  const std::string id_text = r.Query("id");
  // The result needs some value before the branches choose a query. Both branches overwrite it or
  // return, so "unset" never reaches a client.
  base::Result<store::DRRun> run = base::New("unset");
  if (!id_text.empty()) {
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // Both checks are needed: "x1" sets ec, and so does a number too large for int64_t, but "12a"
    // parses as 12 without an error and shows only in end stopping at the "a".
    if (ec != std::errc() || end != id_text.data() + id_text.size()) {
      return handler::APIError(400, "bad_id", base::Format("invalid run id %q", id_text));
    }
    run = d.Runs.GetDRRun(r.Context(), id);
  } else {
    run = d.Runs.LatestDRRun(r.Context());
  }
  if (!run) return handler::APIError(404, "not_found", run.error().Message());
  DRStatus out{.Run = ViewOf(*run)};
  // The run is the answer's core; when the accounts or counts can't be read, they keep their
  // defaults and the run is still returned.
  if (auto accounts = d.Runs.ListDRRunAccounts(r.Context(), run->ID); accounts)
    out.Accounts = std::move(*accounts);
  if (auto counts = d.Runs.CountDRRunAccounts(r.Context(), run->ID); counts) out.Counts = *counts;
  return handler::JSON(200, out);
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without a backup key or an agent no route is registered, so these paths answer 404. The check
  // also has to precede the dereference of deps.Agent below.
  if (deps.BackupKey == nullptr || deps.Agent == nullptr) return;
  auto service = std::make_shared<recovery::Service>(recovery::Deps{.Store = &deps.Store,
                                                                    .Agent = deps.Agent,
                                                                    .BackupKey = deps.BackupKey,
                                                                    .Log = deps.Log,
                                                                    .PanelDBPath = deps.PanelDBPath,
                                                                    .StageDir = deps.DRStageDir,
                                                                    .MetaStageDir = deps.DRMetaStageDir,
                                                                    .Exit = deps.ProcessExit});
  // The struct holds references, and the service a pointer to the store, so the store, the run
  // repository and the agent must outlive the registered handlers.
  const DRRoutes d{
      .Runs = deps.Repos.DR, .PanelDB = deps.Store.DB(), .Agent = *deps.Agent, .Recovery = service};
  using Fn = handler::Func<DRRoutes>;
  // The session guard is the outer one: a request without a session gets 401 before the role is
  // looked at, and a session with another role gets 403.
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/dr/eligibility", admin(Eligibility));
  mux.Handle("POST /api/dr/probe", admin(Probe));
  mux.Handle("POST /api/dr/start", admin(Start));
  mux.Handle("GET /api/dr/status", admin(Status));
}

}  // namespace vestrion::api::dr
