// The scheduler's half: schedules, due jobs, runs and their items, and the pool of agent
// connections.
#include "panel/internal/services/backupsched/backupsched.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/failure.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::backupsched {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 876000 hours are 36500 days, about 100 years: a manual job keeps a valid next run time yet does
// not come due by itself.
constexpr base::Duration kManualHorizon = std::chrono::hours(876000);

// AccountFilter is a job's choice of accounts; no ids: every active account.
struct AccountFilter {
  std::vector<int64_t> Include;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("include", &AccountFilter::Include));
  }
};

// ScanInt reads what "%d" reads at text[pos]: blanks, an optional sign, decimal digits (at
// least one). Values beyond int are held at its bounds.
std::optional<int> ScanInt(std::string_view text, size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) ++pos;
  // On success pos stands just behind the last digit, which is where the caller looks for the
  // colon. A sign with no digit after it is consumed too, but the answer is then empty.
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t digits_start = pos;
  int64_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    // Growth stops once the value has passed INT_MAX, so it stays below about 2.2e10 and cannot
    // overflow 64 bits, however many digits follow. The remaining digits are still consumed, and
    // the clamp at the end brings the result back to the bounds of int.
    if (value <= INT_MAX) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == digits_start) return std::nullopt;
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Division that rounds down also for negative a, where C++ rounds toward zero: -1 / 86400 is 0,
// but FloorDiv gives -1, so a time just before 1970 falls into the day before it. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

// --- Credentials and repositories

base::Result<Credentials> KeyDecryptor::DecryptDestCreds(const std::vector<uint8_t>& sealed) const {
  // A value sealed with another key, or altered since, ends here with the decryptor's error; the
  // JSON is parsed only after the bytes have been opened.
  auto plain = key_.Decrypt(sealed);
  if (!plain) return plain.error();
  // A destination saved without credentials holds a sealed null.
  const std::string_view text = base::AsText(*plain);
  if (text == "null") return Credentials{};
  return base::json::Unmarshal<Credentials>(text);
}

// Turns stored credential names into what the agent's restic call expects: the repository password
// goes in its own field, the rest into environment variables chosen by the kind of destination. A
// kind other than "s3" or "sftp" gets no variables, and a missing password leaves the field at its
// default.
rpc::ResticRepoWire BuildRepoWire(const Credentials& creds, const store::BackupDestination& dest) {
  rpc::ResticRepoWire wire{.URL = dest.RepoURL};
  if (auto it = creds.find("repo_password"); it != creds.end()) wire.Password = it->second;
  // Copies one credential if it is present. With allow_empty false an empty value counts as
  // absent, so an sftp destination saved with an empty password gets no password variable at all,
  // while an empty S3 region is passed on as an empty variable.
  const auto copy = [&](std::string_view member, std::string_view var, bool allow_empty) {
    auto it = creds.find(std::string(member));
    if (it == creds.end() || (!allow_empty && it->second.empty())) return;
    wire.Env[std::string(var)] = it->second;
  };
  if (dest.Kind == "s3") {
    copy("aws_access_key_id", "AWS_ACCESS_KEY_ID", true);
    copy("aws_secret_access_key", "AWS_SECRET_ACCESS_KEY", true);
    copy("aws_default_region", "AWS_DEFAULT_REGION", true);
  } else if (dest.Kind == "sftp") {
    copy("known_host", "VESTRION_SFTP_KNOWN_HOST", true);
    copy("password", "VESTRION_SFTP_PASSWORD", false);
  }
  return wire;
}

// --- Schedules

ScheduleTime ParseScheduleHHMM(std::string_view text) {
  ScheduleTime at;
  size_t pos = 0;
  // The minute is read only when a colon directly follows the hour: "7:5" is 07:05, "12" is 12:00,
  // and "7 :30" is 07:00 because the blank ends the scan.
  if (auto hour = ScanInt(text, pos)) {
    at.Hour = *hour;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (auto minute = ScanInt(text, pos)) at.Minute = *minute;
    }
  }
  // The two parts are corrected separately, so "25:10" becomes 03:10 and "7:75" becomes 07:00.
  // Text without a number leaves hour 0, which is in range, so it means midnight and not 3
  // o'clock.
  if (at.Hour < 0 || at.Hour > 23) at.Hour = 3;
  if (at.Minute < 0 || at.Minute > 59) at.Minute = 0;
  return at;
}

base::Time NextRun(base::Time now, std::string_view kind, std::string_view hhmm, int64_t dow) {
  const int64_t unix = now.Unix();
  // Rounds down to the whole hour and adds one, so the result lies strictly after now even on the
  // hour itself: 7200 gives 10800.
  if (kind == "hourly") return base::Time::FromUnix(FloorDiv(unix, 3600) * 3600 + 3600);
  if (kind == "manual") return now.Add(kManualHorizon);
  if (kind != "daily" && kind != "weekly") return now.Add(std::chrono::hours(24));
  const ScheduleTime at = ParseScheduleHHMM(hhmm);
  // Days are counted in UTC from 1970-01-01; today below is the scheduled time on the current UTC
  // day, which may already have passed.
  const int64_t day = FloorDiv(unix, kSecondsPerDay);
  const base::Time today = base::Time::FromUnix(day * kSecondsPerDay + at.Hour * 3600 + at.Minute * 60);
  // A run time equal to now counts as passed. Otherwise a job handled exactly at its time would be
  // due again at once.
  if (kind == "daily") return today > now ? today : today.Add(std::chrono::hours(24));
  // Day 0 gives 4, Thursday with Sunday as 0. The second modulo keeps days before 1970 in the
  // range 0 to 6.
  const int64_t weekday = ((day + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  // Days until the wanted weekday, for dow from 0 to 6: on a Thursday (4) a Monday job (1) gives
  // (1 - 4 + 7) % 7 = 4. A result of 0 means today, which becomes a full week when today's time is
  // no longer ahead.
  int64_t ahead = (dow - weekday + 7) % 7;
  if (ahead == 0 && today <= now) ahead = 7;
  return today.Add(std::chrono::hours(24 * ahead));
}

int64_t TimeoutSeconds(const base::Context& ctx) {
  const auto left = ctx.Remaining();
  if (!left) return 0;
  // A deadline that has passed must not answer 0, since 0 stands for no limit and would let the
  // call run on without one.
  if (*left <= base::Context::Clock::duration::zero()) return 1;
  // The cast drops the fraction and the added second makes up for it: 2.5 seconds left give 3. The
  // agent's limit thus ends no earlier than the caller's own deadline.
  return std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1;
}

std::vector<std::string> ItemTags(const jobs::BackupItem& item) {
  return {base::Format("account=u%d", item.UID), base::Format("account_id=%d", item.AccountID),
          "component=" + item.Component, "job=" + item.JobName};
}

// --- The scheduler and its pool

Scheduler::Scheduler(Deps deps) : d_(std::move(deps)) {
  if (d_.TickInterval <= base::Duration::zero()) d_.TickInterval = kDefaultTick;
  if (d_.JobTimeout <= base::Duration::zero()) d_.JobTimeout = std::chrono::hours(1);
  if (d_.FirstRunTimeout <= base::Duration::zero()) d_.FirstRunTimeout = std::chrono::hours(5);
  if (d_.ForgetTimeout <= base::Duration::zero()) d_.ForgetTimeout = std::chrono::hours(1);
  if (d_.MaxAttempts <= 0) d_.MaxAttempts = 2;
  for (agentclient::Interface* agent : d_.Agents) {
    if (agent != nullptr) pool_.push_back(agent);
  }
}

Scheduler::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), agent_(std::exchange(other.agent_, nullptr)) {}

// A lease that was moved from has no owner, because the move constructor clears it. The connection
// therefore goes back once, from the last holder, and not a second time from the emptied one.
Scheduler::Lease::~Lease() {
  if (owner_ != nullptr) owner_->GiveBack(agent_);
}

base::Result<std::shared_ptr<agentclient::Interface>> Scheduler::Lend(const base::Context& ctx) {
  auto lease = Borrow(ctx);
  if (!lease) return lease.error();
  // The raw pointer has to be read before the lease is moved into shared storage, as the move
  // leaves the local lease empty.
  agentclient::Interface* agent = &**lease;
  // The pointer shares ownership of the lease, whose end gives the connection back.
  return std::shared_ptr<agentclient::Interface>(std::make_shared<Lease>(std::move(*lease)), agent);
}

base::Result<Scheduler::Lease> Scheduler::Borrow(const base::Context& ctx) {
  std::unique_lock lock(pool_mu_);
  // A pool built without connections could never lend one: fail rather than wait forever.
  if (d_.Agents.empty()) return base::New("backupsched: no agent connections for backups");
  // The end of ctx does not signal pool_cv_, so the wait wakes every 200 ms to look at it.
  // GiveBack normally ends the wait sooner. The loop also covers spurious wakeups and a connection
  // that another waiter took first. ctx is looked at only while the pool is empty, so an idle
  // connection is lent even under an ended one.
  while (pool_.empty()) {
    if (ctx.Done()) return ctx.Err();
    pool_cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  // Connections leave at the front and return at the back, so the work moves round all of them
  // instead of staying on one.
  agentclient::Interface* agent = pool_.front();
  pool_.pop_front();
  return Lease(*this, agent);
}

void Scheduler::GiveBack(agentclient::Interface* agent) {
  {
    // The lock is released before the notification, so the woken thread need not wait for it
    // again.
    const std::lock_guard lock(pool_mu_);
    pool_.push_back(agent);
  }
  pool_cv_.notify_one();
}

size_t Scheduler::IdleAgents() const {
  const std::lock_guard lock(pool_mu_);
  return pool_.size();
}

base::Time Scheduler::Now() const {
  return d_.Clock != nullptr ? d_.Clock->Now() : system_clock_.Now();
}

base::Result<Scheduler::Repo> Scheduler::RepoOf(const base::Context& ctx, int64_t dest_id) {
  auto dest = d_.Backups.GetBackupDestination(ctx, dest_id);
  if (!dest) return base::Errorf("get destination: %w", dest.error());
  if (d_.DecryptDest == nullptr) return base::New("decrypt creds: no backup key");
  auto creds = d_.DecryptDest->DecryptDestCreds(dest->EncCredentials);
  if (!creds) return base::Errorf("decrypt creds: %w", creds.error());
  // The wire record reads from dest, so it must be built before dest is moved into the result.
  rpc::ResticRepoWire wire = BuildRepoWire(*creds, *dest);
  return Repo{.Dest = std::move(*dest), .Wire = std::move(wire)};
}

// --- Ticks and runs

void Scheduler::Run(const base::Context& ctx) {
  d_.Log.Info("backup scheduler started",
              {{"tick", base::FormatDuration(d_.TickInterval)}, {"agents", d_.Agents.size()}});
  // Runs once, before the first tick, so that runs whose items were all counted before a restart
  // do not stay open. A failure is only logged, and the ticks start regardless.
  auto finalized = d_.Backups.FinalizeStuckRuns(ctx);
  if (!finalized) {
    d_.Log.Warn("finalize stuck runs", {{"err", finalized.error()}});
  } else if (*finalized > 0) {
    d_.Log.Info("finalized stuck backup runs", {{"count", *finalized}});
  }
  // One tick at a time on this thread: a tick that overruns the interval delays the next.
  Tick(ctx);
  while (!ctx.Wait(d_.TickInterval)) Tick(ctx);
  d_.Log.Info("backup scheduler stopped");
}

void Scheduler::Tick(const base::Context& ctx) {
  auto due = d_.Backups.ClaimDueBackupJobs(ctx, Now(), kClaimLimit);
  if (!due) {
    d_.Log.Warn("backup scheduler claim", {{"err", due.error()}});
    return;
  }
  for (const store::BackupJob& job : *due) {
    // Once ctx has ended the remaining claimed jobs are left alone: their run times are not moved
    // by this tick.
    if (ctx.Done()) return;
    if (job.Enabled) EnqueueRun(ctx, job);
  }
}

// Success means that the job was found enabled and handed to EnqueueRun, not that a run was
// opened: a disabled destination, no accounts or a run still in flight shows only in the log. The
// next run time is worked out anew from now, as after a tick.
base::Result<void> Scheduler::Trigger(const base::Context& ctx, int64_t job_id) {
  auto job = d_.Backups.GetBackupJob(ctx, job_id);
  if (!job) return base::Errorf("backupsched: get job %d: %w", job_id, job.error());
  if (!job->Enabled) return kJobDisabled;
  EnqueueRun(ctx, *job);
  return {};
}

base::Result<std::vector<types::Account>> Scheduler::SelectAccounts(const base::Context& ctx,
                                                                    const store::BackupJob& job) {
  // The filter is applied to active accounts only, so an id in it that is unknown or not active is
  // passed over without an error. If no id matches, the answer is an empty list, not every
  // account.
  auto active = d_.Accounts.ListAccounts(ctx, store::AccountListFilter{.State = "active"});
  if (!active) return active.error();
  // Blank text and "{}" skip the JSON decoder, which would refuse the blank one. Text that does
  // not parse is an error, so that a damaged filter does not widen the backup to all accounts.
  const std::string_view filter_text = base::Trim(job.AccountFilter);
  if (filter_text.empty() || filter_text == "{}") return active;
  auto filter = base::json::Unmarshal<AccountFilter>(filter_text);
  if (!filter) return base::Errorf("decode account_filter: %w", filter.error());
  if (filter->Include.empty()) return active;
  std::vector<types::Account> picked;
  for (types::Account& acc : *active) {
    if (std::find(filter->Include.begin(), filter->Include.end(), acc.ID) != filter->Include.end())
      picked.push_back(std::move(acc));
  }
  return picked;
}

bool Scheduler::HasHome(const types::Account& acc) const {
  if (acc.Role == types::kRoleAdmin || acc.UID == 0) return false;
  if (d_.HomeExists) return d_.HomeExists(acc.UID);
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // home.
  std::error_code ec;
  return std::filesystem::is_directory(base::Format("/home/u%d", acc.UID), ec);
}

void Scheduler::EnqueueRun(const base::Context& ctx, const store::BackupJob& job) {
  const base::Logger log =
      d_.Log.With({{"job_id", job.ID}, {"name", job.Name}, {"component", job.Component}});
  // A skipped job still moves to its next time. Without that it would stay due and repeat the same
  // skip on every tick.
  if (OpenAndQueue(ctx, job, log)) AdvanceRunTimes(ctx, job, log);
}

// Checks everything that can rule out a run before the run is stored. Only an item's outcome
// settles a run here, so a run opened for no accounts would stay open and block the job's later
// runs as in flight. False is answered only when the insertion fails.
bool Scheduler::OpenAndQueue(const base::Context& ctx, const store::BackupJob& job, const base::Logger& log) {
  auto dest = d_.Backups.GetBackupDestination(ctx, job.DestinationID);
  if (!dest) {
    log.Warn("missing destination", {{"err", dest.error()}});
    return true;
  }
  if (dest->Disabled) {
    log.Info("destination disabled, skipping");
    return true;
  }
  auto creds = d_.DecryptDest != nullptr ? d_.DecryptDest->DecryptDestCreds(dest->EncCredentials)
                                         : base::Result<Credentials>(base::New("no backup key"));
  if (!creds) {
    log.Warn("decrypt creds", {{"err", creds.error()}});
    return true;
  }
  const rpc::ResticRepoWire wire = BuildRepoWire(*creds, *dest);
  auto accounts = SelectAccounts(ctx, job);
  if (!accounts) {
    log.Warn("select accounts", {{"err", accounts.error()}});
    return true;
  }
  // Administrators, and accounts whose user was never made here, have nothing to back up:
  // taking them would only fail the run.
  const size_t selected = accounts->size();
  std::erase_if(*accounts, [&](const types::Account& acc) { return !HasHome(acc); });
  if (accounts->size() < selected)
    log.Info("accounts without a home left out",
             {{"count", static_cast<int64_t>(selected - accounts->size())}});
  // Only a stored "off" removes the account. No stored choice, or a failed lookup, keeps it in, so
  // a database error does not silently leave an account out.
  std::erase_if(*accounts, [&](const types::Account& acc) {
    auto on = d_.Backups.GetAccountComponentEnabled(ctx, acc.ID, job.Component);
    return on && on->has_value() && !**on;
  });
  if (accounts->empty()) {
    log.Info("no accounts to back up, skipping");
    return true;
  }
  std::optional<int64_t> run_id;
  {
    // A tick and a Trigger can reach the same job at once from different threads. Under the lock
    // the second one finds the run that the first has inserted; without it both could see none and
    // each open a run.
    const std::lock_guard lock(run_mu_);
    auto in_flight = d_.Backups.JobHasInFlightRun(ctx, job.ID);
    if (!in_flight || !*in_flight) {
      // The size after both filters becomes the run's total, which CountOutcome waits for.
      // QueueItems must therefore account for exactly these accounts, each either queued or
      // counted as failed.
      auto inserted = d_.Backups.InsertBackupJobRun(ctx, job.ID, static_cast<int64_t>(accounts->size()));
      if (!inserted) {
        // The job stays due: the next tick tries again.
        log.Warn("insert run", {{"err", inserted.error()}});
        return false;
      }
      run_id = *inserted;
    }
  }
  if (!run_id) {
    log.Info("previous run still in flight, skipping");
    return true;
  }
  QueueItems(ctx, job, wire, *run_id, *accounts, log);
  return true;
}

void Scheduler::QueueItems(const base::Context& ctx, const store::BackupJob& job,
                           const rpc::ResticRepoWire& wire, int64_t run_id,
                           const std::vector<types::Account>& accounts, const base::Logger& log) {
  // The lease lives only for this block, so the connection is back in the pool before the items
  // are queued. If none can be borrowed the items are queued all the same.
  if (auto lease = Borrow(ctx)) {
    // A repository that exists already answers an error here, which changes nothing.
    (void)(*lease)->ResticInit(ctx, rpc::ResticInitReq{.Repo = wire});
  }
  int64_t queued = 0;
  for (const types::Account& acc : accounts) {
    // Looks for a snapshot of this account and component at this destination, so a job moved to a
    // new destination starts with first runs again. A failed lookup also counts as a first run.
    auto prior = d_.Backups.HasPriorSnapshot(ctx, acc.ID, job.Component, job.DestinationID);
    const jobs::BackupItem item{.JobID = job.ID,
                                .RunID = run_id,
                                .DestID = job.DestinationID,
                                .AccountID = acc.ID,
                                .UID = acc.UID,
                                .Username = acc.Username,
                                .Component = job.Component,
                                .JobName = job.Name,
                                .FirstRun = !(prior && *prior)};
    // Each item has a transaction of its own, so one failure does not undo the items before it.
    // Workers may finish early items while the loop still runs; the run does not settle too soon,
    // because its total was stored before the first item.
    auto job_id = d_.Work.InTx(
        ctx, [&](store::sqlite::Conn& conn) { return jobs::EnqueueBackupItem(conn, item, d_.MaxAttempts); });
    if (!job_id) {
      log.Warn("enqueue backup item", {{"uid", acc.UID}, {"err", job_id.error()}});
      // Counted as failed here, and settled here when it is the run's last item: no worker
      // will ever report it.
      CountOutcome(ctx, item, false, kFailureNotQueued, job_id.error().Message());
      continue;
    }
    ++queued;
  }
  log.Info("backup run enqueued",
           {{"run_id", run_id}, {"items", queued}, {"total", static_cast<int64_t>(accounts.size())}});
}

void Scheduler::AdvanceRunTimes(const base::Context& ctx, const store::BackupJob& job,
                                const base::Logger& log) {
  // The clock is read once, so the recorded run and the next one are reckoned from the same
  // moment. A daily 03:00 job handled at 03:00:20 gets 03:00 tomorrow. Missed times are not caught
  // up, since only the time after now counts.
  const base::Time now = Now();
  const base::Time next = NextRun(now, job.ScheduleKind, job.ScheduleHHMM, job.ScheduleDOW);
  if (auto r = d_.Backups.UpdateBackupJobRunTimes(ctx, job.ID, now, next); !r) {
    log.Warn("update run times", {{"job_id", job.ID}, {"err", r.error()}});
  }
}

std::string Scheduler::OutOfTime(const base::Context& ctx, int64_t run_id) {
  auto failures = d_.Backups.ListRunAccountFailures(ctx, run_id);
  if (!failures) {
    d_.Log.Warn("list run failures", {{"run_id", run_id}, {"err", failures.error()}});
    return {};
  }
  std::vector<std::string> sentences;
  for (const auto& f : *failures) {
    // Only time limit failures add to the run's own text; the other failures stay with their
    // accounts. Two such accounts give their two sentences joined by "; ". The sentences are those
    // that CountOutcome stored for each account.
    if (f.ErrorCode == kFailureTimedOut) sentences.push_back(f.Error);
  }
  return base::Join(sentences, "; ");
}

void Scheduler::CountOutcome(const base::Context& ctx, const jobs::BackupItem& item, bool succeeded,
                             std::string_view code, std::string_view error_text) {
  // The account's own line comes first: the run that the count below settles names it.
  const store::BackupRunAccount outcome{
      .RunID = item.RunID,
      .AccountID = item.AccountID,
      .Username = item.Username,
      .State = succeeded ? "succeeded" : "failed",
      .ErrorCode = succeeded ? "" : std::string(code.empty() ? jobs::kFailureOther : code),
      .Error = succeeded ? "" : std::string(error_text)};
  // A line that cannot be stored is logged and the count goes on. Stopping here would leave the
  // run one short of its total, and it would never settle.
  if (auto r = d_.Backups.RecordRunAccount(ctx, outcome); !r)
    d_.Log.Warn("record run account",
                {{"run_id", item.RunID}, {"account_id", item.AccountID}, {"err", r.error()}});
  auto progress = d_.Backups.BumpRunProgress(ctx, item.RunID, succeeded);
  if (!progress) {
    d_.Log.Warn("bump run progress", {{"run_id", item.RunID}, {"err", progress.error()}});
    return;
  }
  // With a total of 3, two counted items return here and the third goes on to settle the run. This
  // is why each item has to be counted exactly once.
  if (progress->Succeeded + progress->Failed < progress->Total) return;
  // Of 3 items, 3 and 0 failed is "success", 0 and 3 failed is "failed", 2 and 1 failed is
  // "partial".
  const std::string_view state = progress->Failed == 0      ? "success"
                                 : progress->Succeeded == 0 ? "failed"
                                                            : "partial";
  (void)d_.Backups.FinishBackupJobRun(ctx, item.RunID, state, progress->Total, progress->Succeeded,
                                      progress->Failed, OutOfTime(ctx, item.RunID));
  d_.Log.Info("backup run finished", {{"run_id", item.RunID},
                                      {"state", state},
                                      {"total", progress->Total},
                                      {"ok", progress->Succeeded},
                                      {"failed", progress->Failed}});
  // Nothing is pruned after a run that saved nothing.
  if (state == "failed") return;
  // The job is read again so that the retention pass uses its present keep settings rather than
  // those at the start of the run. If the job can no longer be read, no pass is queued.
  auto job = d_.Backups.GetBackupJob(ctx, item.JobID);
  if (!job) return;
  const jobs::ForgetItem forget{.RunID = item.RunID,
                                .DestID = item.DestID,
                                .Component = item.Component,
                                .JobName = item.JobName,
                                .KeepLast = job->KeepLast,
                                .KeepDaily = job->KeepDaily,
                                .KeepWeekly = job->KeepWeekly,
                                .KeepMonthly = job->KeepMonthly,
                                .KeepYearly = job->KeepYearly};
  // The run is already settled at this point, so a retention pass that cannot be queued is only
  // logged and does not change the run's state.
  auto queued =
      d_.Work.InTx(ctx, [&](store::sqlite::Conn& conn) { return jobs::EnqueueForget(conn, forget); });
  if (!queued) d_.Log.Warn("enqueue retention", {{"run_id", item.RunID}, {"err", queued.error()}});
}

}  // namespace vestrion::backupsched
