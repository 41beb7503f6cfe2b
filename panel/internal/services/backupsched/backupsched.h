// The backup scheduler: once a minute it opens a run of every backup job that is due and
// queues one "restic.backup" item per account on the backup lane; the lane's workers run the
// items through it (jobs::BackupRunner), and the last item of a run settles the run and
// queues the retention pass ("restic.forget"), which also takes the panel-metadata snapshot.
// It also restores recorded snapshots and runs a job at once for the routes
// (api::BackupTrigger).
//
//   backupsched::Scheduler sched({.Backups = repos.Backups, .Accounts = repos.Accounts,
//                                 .Work = repos.Work, .DecryptDest = &decryptor, .Log = log,
//                                 .Agents = {c1, c2}});
//   std::thread task([&] { sched.Run(ctx); });   // returns when ctx ends
//   lane_worker.SetBackupRunner(&sched);
//
// Every agent call borrows one connection of Agents and gives it back when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/api/api.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_backup.h"
#include "panel/internal/store/backups.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::store {
class AccountRepo;
class UnitOfWork;
}  // namespace vestrion::store

namespace vestrion::backupsched {

// kJobDisabled: Trigger of a job that is switched off; the routes answer it 409.
inline const base::Error kJobDisabled = base::Sentinel("backupsched: job disabled");
inline const base::Error ErrSnapshotIDRequired = base::Sentinel("backupsched: snapshot id required");

// The codes of failures the scheduler itself finds, which the pages put in words; the agent's
// restic failures come with codes of their own (rpc::kCodeRestic...).
inline constexpr std::string_view kFailureAccountGone = "backup_account_gone";
inline constexpr std::string_view kFailureNoHome = "backup_no_home";
inline constexpr std::string_view kFailureNotQueued = "backup_not_queued";
// An account's backup ran past its time limit: only that account's part of the run ends.
inline constexpr std::string_view kFailureTimedOut = "backup_timed_out";
inline constexpr std::string_view kFailureMetaStageDenied = "meta_stage_denied";
inline constexpr std::string_view kFailureMetaStage = "meta_stage_failed";
// The snapshot was made, but without entries of the state directory the panel could not read.
inline constexpr std::string_view kFailureMetaPassedOver = "meta_entries_passed_over";

inline constexpr base::Duration kDefaultTick = std::chrono::seconds(60);
inline constexpr int64_t kClaimLimit = 32;

using Credentials = std::map<std::string, std::string>;

// CredsDecryptor opens a destination's sealed credentials into their JSON map.
class CredsDecryptor {
 public:
  virtual ~CredsDecryptor() = default;
  virtual base::Result<Credentials> DecryptDestCreds(const std::vector<uint8_t>& sealed) const = 0;
};

// KeyDecryptor opens credentials sealed with the panel's backup key.
class KeyDecryptor final : public CredsDecryptor {
 public:
  explicit KeyDecryptor(const backupkey::Material& key) : key_(key) {}
  base::Result<Credentials> DecryptDestCreds(const std::vector<uint8_t>& sealed) const override;

 private:
  const backupkey::Material& key_;
};

// BuildRepoWire is the repository record every restic request for dest carries.
rpc::ResticRepoWire BuildRepoWire(const Credentials& creds, const store::BackupDestination& dest);

// ScheduleTime is the "HH:MM" of a job read as a scan of "%d:%d" would: a number not read is
// 0, an hour outside 0-23 is 3, a minute outside 0-59 is 0.
struct ScheduleTime {
  int Hour = 0;
  int Minute = 0;
  friend bool operator==(const ScheduleTime&, const ScheduleTime&) = default;
};
ScheduleTime ParseScheduleHHMM(std::string_view text);

// NextRun is the job's next run after now, in UTC: "hourly" at the next whole hour, "daily"
// at the next HH:MM, "weekly" at the next HH:MM of weekday dow (0 Sunday), "manual" in 100
// years, any other kind in 24 hours.
base::Time NextRun(base::Time now, std::string_view kind, std::string_view hhmm, int64_t dow);

// TimeoutSeconds is the agent's time limit for a call under ctx: 0 without a deadline, else
// the whole seconds left plus one (1 once it has passed).
int64_t TimeoutSeconds(const base::Context& ctx);

// ItemTags are the restic tags of an account's snapshot, by which recovery and the routes find it.
std::vector<std::string> ItemTags(const jobs::BackupItem& item);

struct Deps {
  store::BackupRepo& Backups;
  store::AccountRepo& Accounts;
  store::UnitOfWork& Work;  // the items and retention passes it queues
  const CredsDecryptor* DecryptDest = nullptr;
  base::Logger Log;
  // The agent connections kept for backup work; at least one.
  std::vector<agentclient::Interface*> Agents;
  base::Duration TickInterval{};     // zero: kDefaultTick
  base::Duration JobTimeout{};       // zero: 1 hour
  base::Duration FirstRunTimeout{};  // zero: 5 hours
  base::Duration ForgetTimeout{};    // zero: 1 hour
  int64_t MaxAttempts = 0;           // 0 or less: 2
  // The panel-metadata snapshot: StageMeta stages the panel's state and answers the stage
  // directory, adding to passed_over the entries it could not read and left out; CleanupMeta
  // removes it. Either empty: no panel-metadata snapshots.
  std::function<base::Result<std::string>(const base::Context&, std::vector<std::string>& passed_over)>
      StageMeta;
  std::function<base::Result<void>()> CleanupMeta;
  // HomeExists says whether the account with uid has its home on this host; only hosting
  // accounts (never administrators) with one are backed up. Empty: /home/u<uid> is a directory.
  std::function<bool(uint32_t uid)> HomeExists;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

class Scheduler final : public jobs::BackupRunner, public api::BackupTrigger {
 public:
  explicit Scheduler(Deps deps);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Run settles the runs a restart left finished but open, then ticks until ctx ends.
  void Run(const base::Context& ctx);
  // Tick opens a run of each due job (at most kClaimLimit).
  void Tick(const base::Context& ctx);

  // api::BackupTrigger.
  base::Result<void> Trigger(const base::Context& ctx, int64_t job_id) override;
  base::Result<api::RestoreResult> Restore(const base::Context& ctx, std::string_view snapshot_id,
                                           const api::RestoreOptions& opts) override;

  // jobs::BackupRunner.
  base::Duration Timeout(const store::Job& job) override;
  base::Result<void> RunItem(const base::Context& ctx, const store::Job& job) override;
  void Finished(const base::Context& ctx, const store::Job& job, bool succeeded) override;

  // IdleAgents is how many pooled connections are not lent out.
  size_t IdleAgents() const;

  // Lend borrows one pooled connection for work outside the lane (a snapshot's contents
  // listing); it goes back when the last copy of the pointer goes.
  base::Result<std::shared_ptr<agentclient::Interface>> Lend(const base::Context& ctx);

 private:
  // Lease is one borrowed connection, given back when it goes.
  class Lease {
   public:
    Lease(Scheduler& owner, agentclient::Interface* agent) : owner_(&owner), agent_(agent) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    agentclient::Interface& operator*() const { return *agent_; }
    agentclient::Interface* operator->() const { return agent_; }

   private:
    Scheduler* owner_;
    agentclient::Interface* agent_;
  };
  // Repo is a destination with the repository record of its credentials.
  struct Repo {
    store::BackupDestination Dest;
    rpc::ResticRepoWire Wire;
  };

  base::Result<Lease> Borrow(const base::Context& ctx);
  void GiveBack(agentclient::Interface* agent);
  base::Time Now() const;
  base::Result<Repo> RepoOf(const base::Context& ctx, int64_t dest_id);
  base::Result<std::vector<types::Account>> SelectAccounts(const base::Context& ctx,
                                                           const store::BackupJob& job);
  void EnqueueRun(const base::Context& ctx, const store::BackupJob& job);
  // OpenAndQueue opens a run of job and queues its items; it answers whether the job's run
  // times move on, which they do unless the run could not be stored.
  bool OpenAndQueue(const base::Context& ctx, const store::BackupJob& job, const base::Logger& log);
  void QueueItems(const base::Context& ctx, const store::BackupJob& job, const rpc::ResticRepoWire& wire,
                  int64_t run_id, const std::vector<types::Account>& accounts, const base::Logger& log);
  void AdvanceRunTimes(const base::Context& ctx, const store::BackupJob& job, const base::Logger& log);
  // CountOutcome counts one item of a run; the item that completes the count settles the run
  // and, unless nothing was saved, queues the retention pass.
  void CountOutcome(const base::Context& ctx, const jobs::BackupItem& item, bool succeeded,
                    std::string_view code = {}, std::string_view error_text = {});
  // OutOfTime is a settled run's own words: the sentences of its accounts that ran past their
  // time limit, joined; empty when none did.
  std::string OutOfTime(const base::Context& ctx, int64_t run_id);
  bool HasHome(const types::Account& acc) const;
  base::Result<void> RunBackupItem(const base::Context& ctx, const store::Job& job);
  base::Result<void> RunForget(const base::Context& ctx, const store::Job& job);
  void EmitPanelMeta(const base::Context& ctx, agentclient::Interface& agent, std::string_view job_name,
                     const Repo& repo);
  // DropGonePointers removes the pointers (read before a retention pass) whose snapshots the
  // repository no longer lists, so that no page offers what cannot be browsed or restored.
  void DropGonePointers(const base::Context& ctx, agentclient::Interface& agent, const Repo& repo,
                        std::string_view component, const std::vector<store::BackupSnapshot>& pointers);

  Deps d_;
  base::SystemClock system_clock_;
  std::mutex run_mu_;   // the in-flight check and the insertion of a run are one step
  std::mutex meta_mu_;  // panel-metadata snapshots share one stage directory: one at a time
  mutable std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<agentclient::Interface*> pool_;
};

}  // namespace vestrion::backupsched
