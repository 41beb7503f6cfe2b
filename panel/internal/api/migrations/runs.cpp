// The migration-run routes of both kinds: a run's creation with one queued job per source
// account, its listing and reading, pause, resume and cancel, and the retry of an item.
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/migrations/internal.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::migrations {
namespace {

// Serves the migration runs of both source kinds from one set of templates, in which Kind<K> picks
// the repository, the job type and the audit prefix. Handlers for an existing run first read it
// through RunOf, which also applies ownership. Where work is queued, the store change and its jobs
// share one transaction, and the worker is woken only after that has succeeded, so that it finds
// the jobs. CreateRun checks and prepares every item before its transaction opens, so a bad item
// leaves nothing written. Pause and cancel only set the run's state.
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t kPasswordLength = 24;
constexpr int64_t kDefaultConcurrency = 2;
constexpr int64_t kMaxConcurrency = 16;

// Gives the ownership check and the state changes the same answer for a run that cannot be found.
base::Error RunNotFound() {
  return handler::APIError(404, "not_found", "migration not found");
}

std::string RunTarget(int64_t id) {
  return base::Format("migration:%d", id);
}

// InitialPassword is a new account's first password: letters and digits that cannot be
// mistaken for one another.
base::Result<std::string> InitialPassword() {
  // One random byte is drawn for each character of the password.
  auto bytes = base::RandomBytes(kPasswordLength);
  if (!bytes) return handler::Relabel(bytes.error(), 500, "rng");
  std::string out;
  out.reserve(kPasswordLength);
  // The remainder maps a byte onto the 55 characters: byte 60 gives index 5, which is F.
  for (uint8_t b : *bytes) out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
  return out;
}

// RunOf reads the run the path's "id" names as the caller may see it: DirectAdmin runs of
// another owner read as missing ones.
template <SourceKind K>
base::Result<types::ForeignMigration<K>> RunOf(const MigrationRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto run = Kind<K>::Repo(d.Foreign).GetMigration(r.Context(), *id);
  if (!run) return handler::NotFoundAs(run.error(), "migration not found");
  // Only DirectAdmin runs are checked for their owner, since the WHM routes are registered for
  // administrators alone.
  if constexpr (K == SourceKind::kDA) {
    // A 404 in place of a 403 keeps the caller from learning that another owner's run has this id.
    if (!MayUseOwned(r, run->OwnerAccountID)) return RunNotFound();
  }
  return run;
}

// PackageFor resolves an item's package: its source package's entry in the map when above 0,
// else the default.
template <SourceKind K>
int64_t PackageFor(const MigrationCreateBody<K>& b, const MigrationCreateItem& item) {
  // With a map of gold to 7 and basic to 0 and a default of 3, an item from gold gets 7, while
  // basic and any unlisted package get 3. If the default is 0 as well, the result is 0, which
  // ItemsOf refuses.
  if (b.PackageMap) {
    if (auto it = b.PackageMap->find(item.SourcePackage); it != b.PackageMap->end() && it->second > 0) {
      return it->second;
    }
  }
  return b.DefaultPackageID;
}

// AdmitPackage lets a reseller's run use only the reseller's own packages, each within what
// its allocation still holds, as an import does; an administrator's run any package.
base::Result<void> AdmitPackage(const MigrationRoutes& d, const httpserver::Request& r, int64_t package_id) {
  const auto acc = auth::AccountFromContext(r);
  // A request without an account passes here because CreateRun, whose items these are, has already
  // turned it away.
  if (!acc || acc->Role == types::kRoleAdmin) return {};
  auto pkg = d.Packages.GetPackage(r.Context(), package_id);
  // A package that cannot be read and one of another owner get the same answer, so the reseller
  // cannot tell which ids exist.
  if (!pkg || pkg->OwnerAccountID != acc->ID) {
    return handler::APIError(400, "bad_package", "package not available to this reseller");
  }
  return d.Hierarchy.CheckAllocation(r.Context(), acc->ID, pkg->Limits);
}

// Checks the items in order and builds their rows without writing any. The first bad item ends the
// whole request. d.Key must be set, which CreateRun makes sure of.
template <SourceKind K>
base::Result<std::vector<store::MigrationItemInsert>> ItemsOf(const MigrationRoutes& d,
                                                              const httpserver::Request& r,
                                                              const MigrationCreateBody<K>& b) {
  std::vector<store::MigrationItemInsert> out;
  out.reserve(b.Items.size());
  for (const MigrationCreateItem& item : b.Items) {
    if (item.SourceUser.empty())
      return handler::APIError(400, "bad_item", "source_user required on every item");
    const std::string target = item.TargetUsername.empty() ? item.SourceUser : item.TargetUsername;
    // The check comes after the fallback, so a source name that is not a valid username here needs
    // a target_username of its own.
    if (auto bad = types::ValidateUsername(target)) {
      return handler::APIError(400, "bad_username", target + ": " + bad.Message());
    }
    const int64_t package = PackageFor<K>(b, item);
    if (package == 0) {
      return handler::APIError(400, "missing_package",
                               "item " + item.SourceUser + " has no resolvable package_id");
    }
    // Runs for each item, as the map can give every item a different package.
    if (auto ok = AdmitPackage(d, r, package); !ok) return ok.error();
    auto password = InitialPassword();
    if (!password) return password.error();
    // Every item gets its own password, and only the sealed form goes into the row; the plain text
    // ends with this pass of the loop.
    auto sealed = d.Key->Encrypt(*password);
    if (!sealed) return handler::Relabel(sealed.error(), 500, "encrypt");
    out.push_back({.SourceUser = item.SourceUser,
                   .SourceDomain = item.SourceDomain,
                   .SourcePackage = item.SourcePackage,
                   .SourceSizeBytes = item.SourceSizeBytes,
                   .TargetUsername = target,
                   .TargetEmail = item.TargetEmail,
                   .TargetPasswordEnc = std::vector<uint8_t>(sealed->begin(), sealed->end()),
                   .TargetPackageID = package});
  }
  return out;
}

template <SourceKind K>
base::Result<handler::Answer> CreateRun(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  // Tested before anything else, because no item can be prepared without the key that seals its
  // password.
  if (d.Key == nullptr) return handler::APIError(503, "no_backup_key", std::string(KK::kRunNeedsKey));
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return Forbidden();
  auto body = DecodeJSON<MigrationCreateBody<K>>(r);
  if (!body) return body.error();
  if (body->ServerID == 0) {
    return handler::APIError(400, "missing",
                             base::Format("%s required", types::SourceTraits<K>::kServerIDKey));
  }
  // The server has to be one this caller may use, or a reseller could start a run from another
  // owner's server by its id.
  if constexpr (K == SourceKind::kDA) {
    if (auto server = ServerOf<K>(d, r, body->ServerID); !server) return server.error();
  }
  if (body->Items.empty()) return handler::APIError(400, "empty", "items must be non-empty");
  // The cap also bounds the work below, where each item costs a password, an encryption and a job.
  if (body->Items.size() > store::kMaxMigrationItems) {
    return handler::APIError(400, "too_many",
                             base::Format("max %d items per migration", store::kMaxMigrationItems));
  }
  auto policy = types::ValidateCollisionPolicy(body->CollisionPolicy);
  if (!policy) return handler::APIError(400, "bad_policy", policy.error().Message());
  int64_t concurrency = body->Concurrency;
  // A value of 0, as when none is sent, becomes 2; 5 stays 5; 40 becomes 16.
  if (concurrency < 1) concurrency = kDefaultConcurrency;
  if (concurrency > kMaxConcurrency) concurrency = kMaxConcurrency;
  // This catches only a body with neither source of packages. An empty map with no default passes
  // here and is refused in ItemsOf, at the first item.
  if (body->DefaultPackageID == 0 && !body->PackageMap) {
    return handler::APIError(400, "missing_package", "default_package_id or package_map is required");
  }
  auto items = ItemsOf<K>(d, r, *body);
  if (!items) return items.error();

  store::NewMigration<K> in{.ServerID = body->ServerID,
                            .CollisionPolicy = *policy,
                            .DefaultPackageID = std::nullopt,
                            .Concurrency = concurrency,
                            .InitiatedBy = acc->ID,
                            .OwnerAccountID = std::nullopt,
                            .Items = std::move(*items)};
  // With no default package the stored field stays null and does not become 0.
  if (body->DefaultPackageID > 0) in.DefaultPackageID = body->DefaultPackageID;
  // ListRuns filters by the same OwnerOfNew, so a reseller's new run shows up in that reseller's
  // list.
  if constexpr (K == SourceKind::kDA) in.OwnerAccountID = OwnerOfNew(r);
  // The run, its items and their jobs are one unit: a run is never left without its jobs.
  auto created =
      d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<store::CreatedMigration> {
        // The run goes in first, because the jobs refer to the item ids that the insert hands out.
        auto run = store::InsertMigration<K>(conn, in);
        if (!run) return run.error();
        for (int64_t item : run->ItemIDs) {
          if (auto job = jobs::Enqueue<typename KK::Job>(conn, {.ItemID = item}, std::nullopt); !job)
            return job.error();
        }
        return run;
      });
  if (!created) return handler::Relabel(created.error(), 500, "internal");
  WakeWorker(d);
  Audit(d.Audit, r, base::Format("%s.migration.create", KK::kPrefix), RunTarget(created->ID), "ok",
        base::Format("server=%d items=%d policy=%s", body->ServerID, created->ItemIDs.size(), policy->str()));
  // The answer is 202 because the accounts are still to be migrated by the queued jobs.
  return handler::JSON(202, MigrationCreated{.MigrationID = created->ID,
                                             .ItemCount = static_cast<int64_t>(created->ItemIDs.size())});
}

template <SourceKind K>
base::Result<handler::Answer> ListRuns(const MigrationRoutes& d, httpserver::Request& r) {
  auto& repo = Kind<K>::Repo(d.Foreign);
  const std::string state = r.Query("state");
  // A lambda called on the spot lets if constexpr choose the query, so ListMigrationsForOwner is
  // required of the DirectAdmin repository only. A DirectAdmin caller without an owner falls
  // through to the full list.
  base::Result<std::vector<types::ForeignMigration<K>>> runs = [&] {
    if constexpr (K == SourceKind::kDA) {
      if (const auto owner = OwnerOfNew(r)) return repo.ListMigrationsForOwner(r.Context(), *owner, state);
    }
    return repo.ListMigrations(r.Context(), state);
  }();
  if (!runs) return handler::Relabel(runs.error(), 500, "internal");
  return handler::JSON(200, *runs);
}

template <SourceKind K>
base::Result<handler::Answer> GetRun(const MigrationRoutes& d, httpserver::Request& r) {
  auto run = RunOf<K>(d, r);
  if (!run) return run.error();
  return handler::JSON(200, *run);
}

template <SourceKind K>
base::Result<handler::Answer> ListItems(const MigrationRoutes& d, httpserver::Request& r) {
  // Reading the run first applies the ownership check to its items as well.
  auto run = RunOf<K>(d, r);
  if (!run) return run.error();
  auto rows = Kind<K>::Repo(d.Foreign).ListMigrationItems(r.Context(), run->ID);
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  std::vector<types::MigrationItem> out;
  out.reserve(rows->size());
  // Only the Item part of each stored row goes into the answer.
  for (auto& row : *rows) out.push_back(std::move(row.Item));
  return handler::JSON(200, out);
}

// SetState moves a run to state whatever its state is; the jobs read it before each item.
template <SourceKind K, const types::MigrationState& kState, const std::string_view& kAction>
base::Result<handler::Answer> SetState(const MigrationRoutes& d, httpserver::Request& r) {
  auto run = RunOf<K>(d, r);
  if (!run) return run.error();
  // The run was found a moment ago but may be gone by now, so a not-found from the update still
  // gives 404.
  if (auto set = Kind<K>::Repo(d.Foreign).SetMigrationState(r.Context(), run->ID, kState); !set) {
    if (set.error().Is(store::ErrNotFound)) return RunNotFound();
    return handler::Relabel(set.error(), 500, "internal");
  }
  Audit(d.Audit, r, base::Format("%s.migration.%s", Kind<K>::kPrefix, kAction), RunTarget(run->ID), "ok", "");
  return handler::NoContent();
}

// Resume sets the run running and queues a job again for each item whose job ended while the
// run was paused or cancelled, in one unit of work; a run left with nothing to do ends here, as
// its last item's job would have ended it.
template <SourceKind K>
base::Result<handler::Answer> Resume(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  auto run = RunOf<K>(d, r);
  if (!run) return run.error();
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<void> {
    // Returns the items that need a job again. Setting the state and queuing those jobs share the
    // transaction, so a failed enqueue also undoes the resume.
    auto items = store::ResumeMigration<K>(conn, run->ID);
    if (!items) return items.error();
    for (const int64_t item : *items) {
      if (auto job = jobs::Enqueue<typename KK::Job>(conn, {.ItemID = item}, std::nullopt); !job)
        return job.error();
    }
    return {};
  });
  if (!queued) {
    if (queued.error().Is(store::ErrNotFound)) return RunNotFound();
    return handler::Relabel(queued.error(), 500, "internal");
  }
  (void)KK::Repo(d.Foreign).SettleMigration(r.Context(), run->ID);
  // Comes after the transaction, as in CreateRun, so that the worker sees the jobs just queued.
  WakeWorker(d);
  Audit(d.Audit, r, base::Format("%s.migration.resume", KK::kPrefix), RunTarget(run->ID), "ok", "");
  return handler::NoContent();
}

// SetState takes its action word as a reference template argument, which needs an object with
// static storage, so a string literal could not be passed in its place. The word ends the name of
// the audit action.
constexpr std::string_view kPause = "paused";
constexpr std::string_view kCancel = "cancelled";

template <SourceKind K>
base::Result<handler::Answer> RetryItem(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  auto run = RunOf<K>(d, r);
  if (!run) return run.error();
  const auto item_id = PathInt64(r, "itemID");
  if (!item_id) return item_id.error();
  auto row = KK::Repo(d.Foreign).GetMigrationItem(r.Context(), *item_id);
  if (!row) return handler::APIError(404, "not_found", "item not found");
  const types::MigrationItem& item = row->Item;
  // The item is looked up by its id alone, so this comparison ties it to the run that RunOf has
  // cleared for the caller. Without it, a reseller could retry an item of another owner's run
  // through a run of their own.
  if (item.MigrationID != run->ID) return handler::APIError(404, "not_found", "item not in this migration");
  // Shared by the check just below and by the transaction, where the state may have changed since
  // the item was read.
  const auto bad_state = [&] {
    return handler::APIError(409, "bad_state", base::Format("cannot retry from state %s", item.State.str()));
  };
  if (item.State != types::kMigrationItemStateFailed && item.State != types::kMigrationItemStateSkipped) {
    return bad_state();
  }
  // The item goes back to the queue with its job, or not at all; only a failed item leaves
  // the run's failed count (a skipped one was never in it).
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<void> {
    // The state read earlier is passed along as the one to move from. Not found therefore means
    // that the item has left that state in the meantime, for instance through a second retry, and
    // the answer is 409, not 404.
    if (auto moved = store::RequeueItem<K>(conn, run->ID, item.ID, item.State); !moved) {
      if (moved.error().Is(store::ErrNotFound)) return bad_state();
      return handler::Relabel(moved.error(), 500, "internal");
    }
    auto job = jobs::Enqueue<typename KK::Job>(conn, {.ItemID = item.ID}, std::nullopt);
    if (!job) return handler::Relabel(job.error(), 500, "queue");
    return {};
  });
  // The lambda has already given its errors their status, so they are returned as they are.
  if (!queued) return queued.error();
  WakeWorker(d);
  Audit(d.Audit, r, base::Format("%s.migration.item_retry", KK::kPrefix),
        base::Format("migration:%d:item:%d", run->ID, item.ID), "ok", "");
  return handler::Answer::Empty(202);
}

// Both kinds get the same paths under their own base, and each handler passes through the guard,
// so a route added here is covered by the same role check.
template <SourceKind K>
void ServeRuns(httpserver::ServeMux& mux, const auto& guard, std::string_view base) {
  const std::string b(base);
  mux.Handle("POST " + b, guard(CreateRun<K>));
  mux.Handle("GET " + b, guard(ListRuns<K>));
  mux.Handle("GET " + b + "/{id}", guard(GetRun<K>));
  mux.Handle("GET " + b + "/{id}/items", guard(ListItems<K>));
  // Pause and cancel are the same handler, with the state and the audit word fixed at compile
  // time.
  mux.Handle("POST " + b + "/{id}/pause", guard(SetState<K, types::kMigrationStatePaused, kPause>));
  mux.Handle("POST " + b + "/{id}/resume", guard(Resume<K>));
  mux.Handle("POST " + b + "/{id}/cancel", guard(SetState<K, types::kMigrationStateCancelled, kCancel>));
  mux.Handle("POST " + b + "/{id}/items/{itemID}/retry", guard(RetryItem<K>));
}

}  // namespace

void RegisterRuns(httpserver::ServeMux& mux, auth::Service& guards, const MigrationRoutes& d) {
  using Fn = handler::Func<MigrationRoutes>;
  // RequireSession is the outer wrapper, so the session is settled before the role is looked at.
  const auto reseller = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleReseller, handler::Serve(d, fn)));
  };
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  // The guard chosen here is what lets the handlers skip the owner check for WHM. Opening the WHM
  // routes to resellers would also need the checks that are now compiled for kDA only.
  ServeRuns<SourceKind::kDA>(mux, reseller, "/api/da/migrations");
  ServeRuns<SourceKind::kWHM>(mux, admin, "/api/whm/migrations");
}

}  // namespace vestrion::api::migrations
