// Terminal sessions: a command started on a pseudo-terminal of its own, whose bytes the
// stream server relays to a client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::termpty {

// Use of a session after Interrupt or Close.
inline const base::Error ErrClosed = base::Sentinel("termpty: session closed");

// CommandFor builds the command of a uid's shell (the cage's SpawnCommand in the agent).
using CommandFor = std::function<base::Result<base::Command>(uint32_t uid)>;

// How long a hung-up child may take to end before its process group is killed.
inline constexpr std::chrono::milliseconds kDefaultKillGrace = std::chrono::seconds(10);

struct Options {
  // How long Close waits for the child after hanging up its terminal before it kills the
  // child's process group; 0 means kDefaultKillGrace.
  std::chrono::milliseconds KillGrace{0};
};

// Session is a running child on the slave side of a pseudo-terminal (its controlling
// terminal, standard input, output and error, in a session of its own); the session holds
// the master side. Read, Write and Resize may run on different threads; Interrupt and Close
// may be called from any thread at any time.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Start runs cmd (argv, env) on a new terminal of cols x rows.
  static base::Result<std::unique_ptr<Session>> Start(const base::Command& cmd, uint32_t cols, uint32_t rows,
                                                      Options opts = {});

  // Read returns at least one byte of the terminal's output, or an error: the terminal's
  // own once the child side has gone (EIO), ErrClosed after Interrupt or Close.
  base::Result<size_t> Read(std::span<char> buf);
  // Write passes all of data to the terminal as input.
  base::Result<void> Write(std::string_view data);
  // Resize sets the terminal's window size (the child gets SIGWINCH).
  base::Result<void> Resize(uint32_t cols, uint32_t rows);

  // Interrupt wakes every blocked Read and Write; they and later calls fail with ErrClosed.
  void Interrupt();
  // Close hangs up the terminal, waits for the child (killing its process group when it
  // outlives the grace) and returns its exit status: the exit code when it exited, -1 when
  // a signal ended it or the status is unknown. Later calls return the same status.
  int Close();

  pid_t pid() const { return pid_; }

 private:
  Session(base::UniqueFd master, base::UniqueFd wake, pid_t pid, Options opts);
  // WaitReady polls the master for events and the wake descriptor; false when woken.
  bool WaitReady(short events) const;
  int Reap();

  std::shared_mutex master_mu_;  // shared by Read, Write, Resize; Close takes it alone
  base::UniqueFd master_;        // guarded by master_mu_
  const base::UniqueFd wake_;    // an eventfd: readable once Interrupt ran
  const pid_t pid_;
  const Options opts_;
  std::mutex reap_mu_;  // guards reaped_ and status_
  bool reaped_ = false;
  int status_ = -1;
};

// NewSession starts uid's shell, built by command_for, on a terminal of cols x rows.
// uid 0 is refused.
base::Result<std::unique_ptr<Session>> NewSession(uint32_t uid, uint32_t cols, uint32_t rows,
                                                  const CommandFor& command_for, Options opts = {});

}  // namespace vestrion::agent::termpty
