// Running external programs: always an argument vector, never a shell.
//
//   Command cmd{.Argv = {"sshd", "-t"}, .Env = {"LC_ALL=C"}};
//   auto out = runner.Run(ctx, cmd);
//   if (!out) return out.error();                    // could not start, or ctx ended
//   if (Error e = out->ExitErr()) return CommandError("sshd -t", e, out->combined);
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::base {

struct Command {
  std::vector<std::string> Argv;  // argv[0] is looked up on PATH when it has no "/"
  std::vector<std::string> Env;   // "KEY=value" entries added to (or replacing in) the environment
  bool ClearEnv = false;          // start from an empty environment instead of the process's
  std::optional<std::string> StdinData;
  // An open descriptor (the caller's) that the program reads as its standard input, in place
  // of StdinData: a file too large to hold, or one the program could not open itself.
  int StdinFd = -1;
  // When set, takes the program's standard output as it arrives instead of keeping it; an
  // error from it ends the program and the run with that error.
  std::function<Result<void>(std::string_view chunk)> StdoutSink;
  std::string Dir;  // working directory, entered with the program's own identity; empty keeps the caller's
  size_t MaxOutput = 0;      // bytes kept per stream; 0 keeps everything
  std::optional<uid_t> UID;  // run as this user (root callers only); needs GID
  std::optional<gid_t> GID;
  std::vector<gid_t> Groups;  // supplementary groups once GID is set; empty: none at all
  bool NoNewPrivs = false;    // nothing the program starts gains privileges (set-id bits, file capabilities)
  // When set (an absolute path; root callers only), the program runs in a mount namespace of
  // its own in which no symbolic link is followed in the part of that path other users may
  // change: below the first directory on it that a user other than root owns or that group or
  // others may write (the path itself when root alone holds all of it). Links there are read
  // as links (lstat, readlink) while a path through one fails with ELOOP, so a link planted or
  // swapped in while the program runs never leads it out of that tree. A link on the path
  // above that directory fails the start; a part of it that does not exist leaves the program
  // to find the path missing.
  std::string NoLinksFollowedIn;
  // When set, called with the program's process id once it runs, before the runner waits for
  // it (a caller that watches the program or asks it to stop; the id is valid until Run returns).
  std::function<void(pid_t)> Started;
};

// The search path of programs that run as a hosting account.
inline constexpr std::string_view kAccountSearchPath = "/usr/local/bin:/usr/bin:/bin";

// ForAccount gives cmd the one form in which a program that reads bytes an account wrote runs:
// as the account (its uid, its own group and no other), gaining no privilege by exec, from an
// empty environment holding only the fixed search path, the home, the account's login name
// when given, LC_ALL=C and cmd's own Env entries (no EDITOR, VISUAL, PAGER or anything else of
// the caller's). Dir, when empty, becomes the home.
Command ForAccount(Command cmd, uid_t uid, gid_t gid, const std::string& home, const std::string& user = {});

// ExitDetail marks an error as a program's unsuccessful end.
class ExitDetail final : public ErrorDetail {
 public:
  ExitDetail(int code, int signal) : code_(code), signal_(signal) {}
  int code() const { return code_; }
  int signal() const { return signal_; }

 private:
  int code_;
  int signal_;
};

struct CommandResult {
  std::string StdoutData;
  std::string StderrData;
  std::string Combined;  // both streams interleaved in arrival order
  int ExitCode = 0;      // -1 when ended by a signal
  int TermSignal = 0;

  bool Success() const { return ExitCode == 0 && TermSignal == 0; }
  // ExitErr is "exit status N" or "signal: killed" style, empty on success.
  Error ExitErr() const;
};

// CommandError is the conventional failure text "<what>: <cause>: <output>", with the
// output trimmed of surrounding white space.
Error CommandError(std::string_view what, const Error& cause, std::string_view output);

// Runner is the seam through which components start programs; tests pass a fake.
class Runner {
 public:
  virtual ~Runner() = default;
  // Run starts the command and waits for it. The result's error is set only when the
  // program could not be started or the context ended (the program is then killed);
  // an unsuccessful exit is reported in the CommandResult.
  virtual Result<CommandResult> Run(const Context& ctx, const Command& cmd) = 0;
};

// ExecRunner runs real programs. Extra environment entries given here are added to
// every command (for example LC_ALL=C).
class ExecRunner final : public Runner {
 public:
  ExecRunner() = default;
  explicit ExecRunner(std::vector<std::string> extra_env) : extra_env_(std::move(extra_env)) {}
  Result<CommandResult> Run(const Context& ctx, const Command& cmd) override;

 private:
  std::vector<std::string> extra_env_;
};

// RunAccountTool runs one of the programs that edit the account files (useradd, groupadd,
// usermod, userdel, groupdel). They give up at once when another program holds those files'
// lock, so a job that meets a neighbour's useradd would fail for a moment's overlap; this
// tries again for a few seconds while the output says the lock is taken.
Result<CommandResult> RunAccountTool(Runner& runner, const Context& ctx, const Command& cmd);

// LookPath finds a program on PATH the way the runner does; an error when absent.
Result<std::string> LookPath(const std::string& name);

}  // namespace vestrion::base
