// Job queries: one job, and the newest jobs within the caller's scope.
#include "panel/internal/store/jobs.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

constexpr int64_t kDefaultJobListLimit = 50;

jobView toJobView(const store::Job& j) {
  return jobView{.ID = j.ID,
                 .Kind = j.Kind,
                 .State = j.State.str(),
                 .Attempts = j.Attempts,
                 .CreatedAt = j.CreatedAt,
                 .UpdatedAt = j.UpdatedAt,
                 .AccountID = j.AccountID,
                 .Result = j.Result,
                 .LeaseUntil = j.LeaseUntil};
}

std::vector<std::string> SplitKinds(std::string_view text) {
  std::vector<std::string> kinds;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = trimSpace(text.substr(0, comma));
    if (!part.empty()) kinds.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

void listJobs(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::vector<std::string> kinds = SplitKinds(r.Query("kind"));
  int64_t limit = kDefaultJobListLimit;
  if (const auto l = parseInt64(r.Query("limit")); l && *l > 0) limit = *l;
  std::optional<int64_t> account_id = parseInt64(r.Query("account_id"));

  // Anyone but an administrator sees its own jobs, or those of an account it reaches.
  if (const auto scope = accountScope(r); scope) {
    if (!account_id || !canAccess(d, r, *account_id)) account_id = *scope;
  }
  auto jobs = d.JobQueue->ListJobs(r.Context(), kinds, account_id, limit);
  if (!jobs) {
    WriteJSONError(w, 500, "internal", jobs.error().Message());
    return;
  }
  std::vector<jobView> views;
  views.reserve(jobs->size());
  for (const store::Job& j : *jobs) views.push_back(toJobView(j));
  WriteJSON(w, 200, views);
}

}  // namespace

void getJob(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  auto job = d.JobQueue->GetJob(r.Context(), *id);
  if (!job) {
    if (job.error().Is(store::ErrNotFound)) {
      WriteJSONError(w, 404, "not_found", "job not found");
    } else {
      WriteJSONError(w, 500, "internal", job.error().Message());
    }
    return;
  }
  // A job out of reach reads exactly like a missing one.
  const bool reachable = job->AccountID ? canAccess(d, r, *job->AccountID)
                                        : hasRole(auth::AccountFromContext(r), types::kRoleAdmin);
  if (!reachable) {
    WriteJSONError(w, 404, "not_found", "job not found");
    return;
  }
  w.Header().Set("X-Job-State", job->State.str());
  WriteJSON(w, 200, toJobView(*job));
}

void registerJobRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  mux.Handle("GET /api/jobs/{id}", svc.RequireSession(withDeps(d, getJob)));
  mux.Handle("GET /api/jobs", svc.RequireSession(withDeps(d, listJobs)));
}

}  // namespace vestrion::httpapi
