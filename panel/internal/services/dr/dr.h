// Disaster recovery: a fresh, empty panel rebuilt from a backup destination. Start restores
// the newest panel-metadata snapshot into a stage, prepares the staged panel.db (this panel's
// administrators, the destination re-keyed with this panel's backup key, the run itself as
// "swapping"), puts it in place of the live database and ends the process, so that the service
// manager starts the panel again on it. At that start MaybeResume queues one
// "dr.restore_account" job per account, which brings the account back on the host.
//
//   dr::Service recovery({.Store = &store, .Agent = &agent, .BackupKey = &key, .Exit = stop});
//   auto started = recovery.Start(base::Context::Background(), {.Kind = "local", ...});
//   // at the next start:
//   if (auto r = dr::MaybeResume(ctx, store.DB(), &worker); !r) log.Warn("dr resume failed", ...);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::store {
class Store;
namespace sqlite {
class Database;
}
}  // namespace vestrion::store
namespace vestrion::agentclient {
class BackupsInterface;
}
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::jobs {
class Waker;
}

namespace vestrion::dr {

inline constexpr std::string_view kDefaultPanelDBPath = "/var/lib/vestrion/panel.db";
inline constexpr std::string_view kDefaultStageDir = "/var/lib/vestrion/dr-stage";
// The tag of the panel-metadata snapshots.
inline constexpr std::string_view kPanelMetaTag = "panel_meta=1";

inline const base::Error ErrIneligible =
    base::Sentinel("dr: ineligible — accounts already exist or DR previously succeeded");
inline const base::Error ErrMissing = base::Sentinel("dr: kind, repo_url, repo_password required");
inline const base::Error ErrRunning = base::Sentinel("dr: a recovery is already running");
inline const base::Error ErrNoMetaSnapshots = base::Sentinel("no panel-meta snapshots in destination");

using Credentials = std::map<std::string, std::string>;

// RepoWire is the repository of a recovery: the URL, "repo_password", and the kind's
// variables ("s3": the three AWS ones; "sftp": the known host line). No SFTP password: the
// agent's own SSH access reaches the server.
rpc::ResticRepoWire RepoWire(std::string_view kind, std::string_view repo_url, const Credentials& creds);

// LatestSnapshot answers the snapshot of the latest time, the first listed among equal times;
// snapshots must not be empty.
const rpc::ResticSnapshotWire& LatestSnapshot(const std::vector<rpc::ResticSnapshotWire>& snapshots);

// Eligible reports whether the panel may be recovered: no user or reseller account and no real
// run that succeeded. A failed look-up counts as not eligible.
bool Eligible(const base::Context& ctx, store::sqlite::Database& panel_db);

struct Deps {
  store::Store* Store = nullptr;  // the live store; a real run closes it
  agentclient::BackupsInterface* Agent = nullptr;
  const backupkey::Material* BackupKey = nullptr;  // seals the credentials in the restored database
  base::Logger Log;
  std::string PanelDBPath;  // empty: kDefaultPanelDBPath
  std::string StageDir;     // empty: kDefaultStageDir
  std::string StateDir;     // where the staged state files go; empty: the directory of PanelDBPath
  // Where the backed-up panel staged its state, which is where it lies inside the snapshot;
  // empty: panelmeta::kDefaultStageDir.
  std::string MetaStageDir;
  // Ends the process after a real run; empty: _exit(0). Called ExitDelay after Start returns.
  std::function<void()> Exit;
  std::chrono::milliseconds ExitDelay{500};
};

struct StartRequest {
  std::string Kind;  // "s3", "sftp" or "local"
  std::string RepoURL;
  Credentials Creds;
  std::string SnapshotID;  // id or short id; empty: the latest
  bool DryRun = false;
};

// Started is a start's outcome: the run (0 when none was recorded) and the error, if any.
struct Started {
  int64_t RunID = 0;
  base::Error Err;
};

// Service runs one recovery at a time; it must outlive the handlers that call it.
class Service {
 public:
  explicit Service(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start runs a recovery to its end on ctx: a dry run leaves the live panel as it was; a real
  // one replaces the live database and ends the process ExitDelay later. While one runs,
  // another start gets ErrRunning.
  Started Start(const base::Context& ctx, const StartRequest& req);

 private:
  Started Run(const base::Context& ctx, const StartRequest& req);
  base::Error Stage(const base::Context& ctx, const StartRequest& req, int64_t run_id);
  base::Error Swap(const std::string& staged_dir, int64_t run_id);
  void Fail(int64_t run_id, const base::Error& err);
  void ScheduleExit();

  Deps deps_;
  std::atomic<bool> running_{false};
  bool live_closed_ = false;  // by a real run's swap; the process ends soon after
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread exit_task_;
};

// MaybeResume carries a swapped recovery on at start: for the newest run in "swapping", one
// progress row and one "dr.restore_account" job per hosting account of the (restored)
// database, each queued once, then the run "restoring" (or "succeeded" without any).
// Administrators have no user on the host, so none is made for them. Nothing to resume is no
// error.
base::Result<void> MaybeResume(const base::Context& ctx, store::sqlite::Database& panel_db,
                               jobs::Waker* jobs);

}  // namespace vestrion::dr
