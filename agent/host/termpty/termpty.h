// Terminal sessions: a command started on a pseudo-terminal of its own, or on pipes when it
// runs without a terminal, whose bytes the stream server relays to a client.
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
// JobFor builds the command that runs a uid's command line without a terminal (the cage's
// JobCommand in the agent).
using JobFor = std::function<base::Result<base::Command>(uint32_t uid, std::string_view script)>;

// How long a hung-up child may take to end before its process group is killed.
inline constexpr std::chrono::milliseconds kDefaultKillGrace = std::chrono::seconds(10);

struct Options {
  // How long Close waits for the child after hanging up its terminal before it kills the
  // child's process group; 0 means kDefaultKillGrace.
  std::chrono::milliseconds KillGrace{0};
};

// Session is a running child in a session of its own, either on the slave side of a
// pseudo-terminal (its controlling terminal, standard input, output and error; the session
// holds the master side) or on two pipes (its standard input, and its output and error
// together). Read, Write, EndInput and Resize may run on different threads; Interrupt and
// Close may be called from any thread at any time.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Start runs cmd (argv, env) on a new terminal of cols x rows.
  static base::Result<std::unique_ptr<Session>> Start(const base::Command& cmd, uint32_t cols, uint32_t rows,
                                                      Options opts = {});
  // StartPiped runs cmd without a terminal: its input and its output (standard output and
  // error together) are pipes.
  static base::Result<std::unique_ptr<Session>> StartPiped(const base::Command& cmd, Options opts = {});

  // Read returns at least one byte of the child's output, or an error: the terminal's own
  // once the child side has gone (EIO), base::ErrEOF once the output pipe has no writer left,
  // ErrClosed after Interrupt or Close.
  base::Result<size_t> Read(std::span<char> buf);
  // Write passes all of data to the child as input. Input that a piped child no longer reads
  // (it closed its end) is dropped.
  base::Result<void> Write(std::string_view data);
  // EndInput tells the child that no more input comes: a piped child's input is closed, a
  // terminal gets its end-of-file character, which ends a shell reading a line.
  base::Result<void> EndInput();
  // Resize sets the terminal's window size (the child gets SIGWINCH); a piped child has none.
  base::Result<void> Resize(uint32_t cols, uint32_t rows);

  // Interrupt wakes every blocked Read and Write; they and later calls fail with ErrClosed.
  void Interrupt();
  // Close hangs up the terminal (a piped child's process group gets SIGHUP instead), waits
  // for the child (killing its process group when it outlives the grace) and returns its exit
  // status: the exit code when it exited, -1 when a signal ended it or the status is unknown.
  // Later calls return the same status.
  int Close();

  pid_t pid() const { return pid_; }

 private:
  Session(base::UniqueFd master, base::UniqueFd input, base::UniqueFd wake, pid_t pid, Options opts);
  // WaitReady polls fd for events and the wake descriptor; false when woken.
  bool WaitReady(int fd, short events) const;
  base::Result<void> WriteTerminal(std::string_view data);
  base::Result<void> WritePipe(std::string_view data);
  int Reap();

  const bool piped_;
  std::shared_mutex master_mu_;  // shared by Read, Write, Resize; Close takes it alone
  base::UniqueFd master_;        // the terminal's master, or the read end of a piped child's output
  std::mutex input_mu_;          // held by a piped child's writes, EndInput and Close
  base::UniqueFd input_;         // the write end of a piped child's input; guarded by input_mu_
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
// NewJob starts uid's command line, built by job_for, without a terminal. uid 0 is refused.
base::Result<std::unique_ptr<Session>> NewJob(uint32_t uid, std::string_view script, const JobFor& job_for,
                                              Options opts = {});

}  // namespace vestrion::agent::termpty
