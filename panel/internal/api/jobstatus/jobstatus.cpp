// Job queries: one job, and the newest jobs within the caller's scope.
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/jobstatus/records.h"
#include "panel/internal/api/jobstatus/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::api::jobstatus {
namespace {

// Stands in when the limit is absent, not a number, zero or negative.
constexpr int64_t kDefaultJobListLimit = 50;

// Both routes convert here, so a field added to store::Job stays hidden until it is copied in this
// list.
JobView ToJobView(const store::Job& j) {
  return JobView{.ID = j.ID,
                 .Kind = j.Kind,
                 .State = j.State.str(),
                 .Attempts = j.Attempts,
                 .CreatedAt = j.CreatedAt,
                 .UpdatedAt = j.UpdatedAt,
                 .AccountID = j.AccountID,
                 .Result = j.Result,
                 .LeaseUntil = j.LeaseUntil,
                 .ErrorCode = j.ErrorCode};
}

// Spaces around a kind and empty items are dropped: " a ,,b," gives "a" and "b". Empty text gives
// an empty list, which filters nothing out.
std::vector<std::string> SplitKinds(std::string_view text) {
  std::vector<std::string> kinds;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = base::Trim(text.substr(0, comma));
    if (!part.empty()) kinds.emplace_back(part);
    // Has to come before the removal: npos + 1 wraps to 0, so nothing would be taken off and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

base::Result<handler::Answer> ListJobs(const JobRoutes& d, httpserver::Request& r) {
  const std::vector<std::string> kinds = SplitKinds(r.Query("kind"));
  int64_t limit = kDefaultJobListLimit;
  if (const auto l = QueryInt(r, "limit"); l && *l > 0) limit = *l;
  std::optional<int64_t> account_id = QueryInt(r, "account_id");

  // Anyone but an administrator sees its own jobs, or those of an account it reaches.
  if (const auto me = auth::AccountFromContext(r); !HasRole(me, types::kRoleAdmin)) {
    // An account out of reach is replaced by the caller's own without an error. With no account in
    // the session kNoAccount is used, so the filter is not left empty, which would list the jobs
    // of every account.
    if (!account_id || !OwnSubtreeOrAdmin(d.Hierarchy, r, *account_id)) account_id = me ? me->ID : kNoAccount;
  }
  auto jobs = d.Jobs.ListJobs(r.Context(), kinds, account_id, limit);
  if (!jobs) return jobs.error();
  std::vector<JobView> views;
  views.reserve(jobs->size());
  for (const store::Job& j : *jobs) views.push_back(ToJobView(j));
  return handler::JSON(200, views);
}

}  // namespace

// Reach depends on the job's owner, so the job is read first and judged afterwards. A job without
// an account is shown to administrators only.
base::Result<handler::Answer> GetJob(const JobRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto job = d.Jobs.GetJob(r.Context(), *id);
  if (!job) return handler::NotFoundAs(job.error(), "job not found");
  // A job out of reach reads exactly like a missing one.
  const bool reachable = job->AccountID ? OwnSubtreeOrAdmin(d.Hierarchy, r, *job->AccountID)
                                        : HasRole(auth::AccountFromContext(r), types::kRoleAdmin);
  if (!reachable) return handler::APIError(404, "not_found", "job not found");
  return handler::JSON(200, ToJobView(*job)).SetHeader("X-Job-State", job->State.str());
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const JobRoutes d{.Jobs = deps.Repos.Jobs, .Hierarchy = deps.Repos.Hierarchy};
  mux.Handle("GET /api/jobs/{id}", guards.RequireSession(handler::Serve(d, GetJob)));
  mux.Handle("GET /api/jobs", guards.RequireSession(handler::Serve(d, ListJobs)));
}

}  // namespace vestrion::api::jobstatus
