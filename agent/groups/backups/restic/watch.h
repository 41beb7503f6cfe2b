// Watch looks after one restic run from a thread of its own:
//   - once the run's context ends (its time limit, or the caller gone) it asks restic to stop
//     with SIGINT, on which restic removes its repository lock and exits; a restic still running
//     after the grace is killed, and leaves its lock behind (Stopped says the run was stopped);
//   - while restic reads a tree an account may change, it looks at restic's threads every
//     interval and, when one is stuck opening a FIFO, releases the FIFOs that came into the tree
//     after the walk that listed the known ones (ReleaseFIFOs).
//
//   Watch watch(ctx, {.Grace = 30s, .Every = 1s, .Tree = "/home/u1001", .Known = fifos});
//   cmd.Started = [&](pid_t pid) { watch.Started(pid); };
//   auto res = runner.Run(watch.RunContext(), cmd);   // ends only when the watch says so
//   watch.Finished();
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/groups/backups/restic/specialfiles.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/timeutil.h"

namespace vestrion::agent::restic {

class Watch {
 public:
  struct Options {
    base::Duration Grace{};
    base::Duration Every{};
    std::string Tree;             // empty: restic reads no account's tree
    std::set<std::string> Known;  // FIFOs in Tree that restic was told to leave out
    WalkLimits Limits;
  };

  Watch(const base::Context& ctx, Options opts);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // RunContext is the context the run goes under: it ends when the watch kills the run.
  const base::Context& RunContext() const { return run_ctx_; }
  // Started gives the watch restic's process id; called by the runner before it waits.
  void Started(pid_t pid);
  // Finished tells the watch that the run has returned; it stops looking.
  void Finished();
  // Stopped reports whether the watch stopped the run: restic killed, or interrupted at a
  // moment when it may not have removed its lock (a SIGINT that comes just as restic takes
  // its lock leaves it).
  bool Stopped() const;
  // Released is how many FIFO readers the watch released.
  int Released() const;

 private:
  void Loop();
  // Stop asks restic to stop, waits out the grace and kills it if it is still there.
  void Stop(std::unique_lock<std::mutex>& lock);
  // StuckOnFIFO reports whether a thread of restic waits in open() for a FIFO's writer.
  bool StuckOnFIFO(pid_t pid);

  const base::Context ctx_;
  const Options opts_;
  base::Context run_ctx_;
  base::CancelFunc kill_run_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  pid_t pid_ = 0;
  base::UniqueFd pidfd_;  // restic itself, whatever its id comes to name once it is reaped
  bool finished_ = false;
  bool stopped_ = false;
  int released_ = 0;

  // The watch thread's own: each thread of restic with the call it was in at the last look, and
  // how many looks to let pass before the next walk (a walk that released nothing backs off).
  std::map<std::string, std::string> last_syscall_;
  int skip_ = 0;
  int backoff_ = 0;
  base::CancelRegistration on_cancel_;
  std::thread thread_;  // last: started once everything it reads is built
};

}  // namespace vestrion::agent::restic
