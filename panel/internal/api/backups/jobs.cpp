// Backup jobs: create, change, delete and list them, start one now through the backup
// scheduler, and list a job's runs.
#include "panel/internal/api/backups/internal.h"
#include "panel/internal/services/backupsched/backupsched.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/timetext.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"

namespace vestrion::api::backups {
namespace {

// Each handler turns a request into store calls and returns either an answer or an error
// relabelled with an HTTP status and a short code. Create and update share one body decoder, but
// create fills gaps with defaults while update merges the body into the row it has just read. The
// first run time is worked out at creation and stored with the job. A start by hand does not wait
// for that time: the handler checks the job, hands the trigger to a spawned task and answers at
// once with the path of the job's run list.
constexpr int64_t kRunListLimit = 50;

// Both a body that cannot be read and one that does not decode end as 400 bad_request, so callers
// can pass the error on unchanged.
base::Result<JobBody> DecodeJob(httpserver::Request& r) {
  auto text = r.ReadBody();
  if (!text) return handler::Relabel(text.error(), 400, "bad_request");
  auto body = base::json::Unmarshal<JobBody>(*text);
  if (!body) return handler::Relabel(body.error(), 400, "bad_request");
  return body;
}

}  // namespace

base::Result<handler::Answer> JobList(const BackupRoutes& d, httpserver::Request& r) {
  auto jobs = d.Backups.ListBackupJobs(r.Context());
  if (!jobs) return handler::Relabel(jobs.error(), 500, "db");
  return ListAnswer(*jobs);
}

base::Result<handler::Answer> JobCreate(const BackupRoutes& d, httpserver::Request& r) {
  auto body = DecodeJob(r);
  if (!body) return body.error();
  // An absent destination_id decodes as 0, so 0 counts as missing here. Whether the component and
  // schedule are known is left to the insert below.
  if (body->Name.empty() || body->Component.empty() || body->DestinationID == 0) {
    return handler::APIError(400, "missing", "name, component, destination_id required");
  }
  // Since absent and 0 look the same after decoding, a sent 0 also takes the default: keep_daily 0
  // is stored as 7, while keep_last 0 stays 0.
  store::BackupJob job{.Name = body->Name,
                       .DestinationID = body->DestinationID,
                       .Component = body->Component,
                       .ScheduleKind = body->ScheduleKind.empty() ? "daily" : body->ScheduleKind,
                       .ScheduleHHMM = body->ScheduleHHMM.empty() ? "03:00" : body->ScheduleHHMM,
                       .ScheduleDOW = body->ScheduleDOW,
                       .KeepLast = body->KeepLast,
                       .KeepDaily = body->KeepDaily == 0 ? 7 : body->KeepDaily,
                       .KeepWeekly = body->KeepWeekly == 0 ? 4 : body->KeepWeekly,
                       .KeepMonthly = body->KeepMonthly == 0 ? 6 : body->KeepMonthly,
                       .KeepYearly = body->KeepYearly,
                       .AccountFilter = body->AccountFilter.empty() ? "{}" : body->AccountFilter,
                       .Enabled = body->Enabled};
  // A new job's first run is its schedule's next time; "Run now" is there for one at once.
  const base::Time now = d.Clock != nullptr ? d.Clock->Now() : base::Time::Now();
  // This uses the job's own fields, not the body's, so the defaults are already in: an empty
  // schedule is reckoned as daily at 03:00.
  job.NextRunAt = {.String = store::FormatTime(
                       backupsched::NextRun(now, job.ScheduleKind, job.ScheduleHHMM, job.ScheduleDOW)),
                   .Valid = true};
  if (auto ok = d.Backups.InsertBackupJob(r.Context(), job); !ok)
    return handler::Relabel(ok.error(), 500, "db");
  // The job is answered after the insert, which fills in its ID; callers use that ID to address
  // the new job.
  return handler::JSON(201, job);
}

base::Result<handler::Answer> JobUpdate(const BackupRoutes& d, httpserver::Request& r) {
  auto job = d.Backups.GetBackupJob(r.Context(), PathIDOrZero(r));
  if (!job) return handler::Relabel(job.error(), 404, "not_found");
  auto body = DecodeJob(r);
  if (!body) return body.error();
  // An empty string means "not sent", so these fields keep their stored value and cannot be
  // cleared through an update.
  const auto replace = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  replace(job->Name, body->Name);
  replace(job->Component, body->Component);
  replace(job->ScheduleKind, body->ScheduleKind);
  replace(job->ScheduleHHMM, body->ScheduleHHMM);
  replace(job->AccountFilter, body->AccountFilter);
  if (body->DestinationID != 0) job->DestinationID = body->DestinationID;
  // Numbers and the switch have no "not sent" value and are taken as decoded. A body of only a
  // name therefore sets the keep counts to 0 and disables the job, so a client has to send them
  // all.
  job->ScheduleDOW = body->ScheduleDOW;
  job->KeepLast = body->KeepLast;
  job->KeepDaily = body->KeepDaily;
  job->KeepWeekly = body->KeepWeekly;
  job->KeepMonthly = body->KeepMonthly;
  job->KeepYearly = body->KeepYearly;
  job->Enabled = body->Enabled;
  if (auto ok = d.Backups.UpdateBackupJob(r.Context(), *job); !ok)
    return handler::Relabel(ok.error(), 500, "db");
  return handler::JSON(200, *job);
}

base::Result<handler::Answer> JobDelete(const BackupRoutes& d, httpserver::Request& r) {
  // Deleting a job that does not exist is no error: an unknown ID, or a path ID that reads as 0,
  // still gets 204.
  if (auto ok = d.Backups.DeleteBackupJob(r.Context(), PathIDOrZero(r)); !ok) {
    return handler::Relabel(ok.error(), 500, "db");
  }
  return handler::NoContent();
}

base::Result<handler::Answer> JobRunNow(const BackupRoutes& d, httpserver::Request& r) {
  const int64_t id = PathIDOrZero(r);
  auto job = d.Backups.GetBackupJob(r.Context(), id);
  if (!job) return handler::Relabel(job.error(), 404, "not_found");
  // The scheduler would refuse it after the answer said "started": say so now instead.
  if (!job->Enabled)
    return handler::APIError(409, "job_disabled", "job is disabled; enable it before running it");
  if (d.Scheduler == nullptr) {
    return handler::APIError(
        503, "no_scheduler",
        "backups are disabled on this panel: the backup key could not be loaded at startup. "
        "Check the server logs and the backup.key file permissions/integrity.");
  }
  // The task outlives the request, so it captures its own copies and uses the context it is given
  // instead of the request's. The answer has gone out by the time the trigger can fail, which
  // leaves the log as the place to report it.
  d.Spawn([scheduler = d.Scheduler, log = d.Log, id](const base::Context& ctx) {
    if (auto ok = scheduler->Trigger(ctx, id); !ok) {
      log.Warn("backup run-now trigger failed", {{"job", id}, {"err", ok.error()}});
    }
  });
  return handler::JSON(
      202, RunStarted{.Status = "started", .PollURL = base::Format("/api/backups/jobs/%d/runs", id)});
}

base::Result<handler::Answer> JobRunList(const BackupRoutes& d, httpserver::Request& r) {
  auto runs = d.Backups.ListBackupJobRuns(r.Context(), PathIDOrZero(r), kRunListLimit);
  if (!runs) return handler::Relabel(runs.error(), 500, "db");
  std::vector<RunView> views;
  views.reserve(runs->size());
  for (store::BackupJobRun& run : *runs) {
    RunView view{.ID = run.ID,
                 .JobID = run.JobID,
                 .State = std::move(run.State),
                 .StartedAt = std::move(run.StartedAt),
                 .FinishedAt = std::move(run.FinishedAt),
                 .AccountsTotal = run.AccountsTotal,
                 .AccountsSucceeded = run.AccountsSucceeded,
                 .AccountsFailed = run.AccountsFailed,
                 .Error = std::move(run.Error),
                 .CreatedAt = run.CreatedAt,
                 .Failures = {}};
    // The failures are fetched with one more query per run, so runs that count no failed account
    // skip it and keep an empty list.
    if (view.AccountsFailed > 0) {
      auto failures = d.Backups.ListRunAccountFailures(r.Context(), view.ID);
      if (!failures) return handler::Relabel(failures.error(), 500, "db");
      view.Failures = std::move(*failures);
    }
    views.push_back(std::move(view));
  }
  return ListAnswer(views);
}

}  // namespace vestrion::api::backups
