// Job queries: one job, and the newest jobs within the caller's scope.
#include "panel/internal/store/jobs.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

// Used when "limit" is missing, is not a number, or is zero or negative; none of these is an
// error.
constexpr int64_t kDefaultJobListLimit = 50;

// Both job routes answer through this function, so a job has the same shape alone and in a list.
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

// Splits a comma-separated list, trimming the parts and dropping blank ones: "a, ,b," gives "a"
// and "b", and an empty text gives an empty list. Duplicates are kept.
std::vector<std::string> SplitKinds(std::string_view text) {
  std::vector<std::string> kinds;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma the count is npos and substr takes the whole rest; the break below then ends
    // the loop before comma + 1 could wrap around to 0.
    const std::string_view part = trimSpace(text.substr(0, comma));
    if (!part.empty()) kinds.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

base::Result<handler::Answer> listJobs(const JobRoutes& d, httpserver::Request& r) {
  const std::vector<std::string> kinds = SplitKinds(r.Query("kind"));
  int64_t limit = kDefaultJobListLimit;
  if (const auto l = parseInt64(r.Query("limit")); l && *l > 0) limit = *l;
  std::optional<int64_t> account_id = parseInt64(r.Query("account_id"));

  // Anyone but an administrator sees its own jobs, or those of an account it reaches.
  if (const auto scope = accountScope(r); scope) {
    // An account out of reach is replaced by the caller's own without an error. A caller whose
    // scope is 7 and who asks for account 9 gets the jobs of 7 unless canAccess allows 9. After
    // this line a scoped caller has an account set, so the query runs without one just for callers
    // that have no scope.
    if (!account_id || !canAccess(d.Hierarchy, r, *account_id)) account_id = *scope;
  }
  auto jobs = d.Jobs.ListJobs(r.Context(), kinds, account_id, limit);
  if (!jobs) return jobs.error();
  std::vector<jobView> views;
  views.reserve(jobs->size());
  for (const store::Job& j : *jobs) views.push_back(toJobView(j));
  return handler::JSON(200, views);
}

}  // namespace

// The job has to be read before access can be judged, because the account it belongs to is known
// from its row. A job with no account belongs to no customer and is shown to administrators alone.
base::Result<handler::Answer> getJob(const JobRoutes& d, httpserver::Request& r) {
  const auto id = pathID(r);
  if (!id) return id.error();
  auto job = d.Jobs.GetJob(r.Context(), *id);
  if (!job) return handler::NotFoundAs(job.error(), "job not found");
  // A job out of reach reads exactly like a missing one.
  const bool reachable = job->AccountID ? canAccess(d.Hierarchy, r, *job->AccountID)
                                        : hasRole(auth::AccountFromContext(r), types::kRoleAdmin);
  if (!reachable) return handler::APIError(404, "not_found", "job not found");
  return handler::JSON(200, toJobView(*job)).SetHeader("X-Job-State", job->State.str());
}

// Both handlers judge access by the account of the request's session, so they must stay wrapped in
// RequireSession.
void registerJobRoutes(httpserver::ServeMux& mux, auth::Service& guards, const JobRoutes& d) {
  mux.Handle("GET /api/jobs/{id}", guards.RequireSession(handler::Serve(d, getJob)));
  mux.Handle("GET /api/jobs", guards.RequireSession(handler::Serve(d, listJobs)));
}

}  // namespace vestrion::httpapi
