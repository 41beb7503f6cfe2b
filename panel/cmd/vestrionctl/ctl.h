// vestrionctl's command dispatcher and its commands. Every command runs to its end in the
// foreground; result lines go to standard output, messages to standard error. Exit
// statuses: 0 success, 2 a usage error, 1 an operational failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/cmd/vestrionctl/homeprep.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::base {
class FlagSet;
}  // namespace vestrion::base

namespace vestrion::vestrionctl {

// IO is what a command reads and writes besides the database and the agent.
struct IO {
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
  // getenv reads the environment (empty text when unset).
  std::function<std::string(const char* name)> Getenv;
  // InIsTerminal: standard input is a terminal, so a password is read without echo.
  bool InIsTerminal = false;
  // Runner starts every host program the commands run (mount, mkfs.xfs, xfs_quota, rsync,
  // the shadow tools, the reboot); commands that need one fail without it.
  base::Runner* Runner = nullptr;
  // Paths are the host files the commands read and change.
  HostPaths Paths;
};

// Main runs the command named by args[0] with the arguments after it and returns the exit
// status.
int Main(const std::vector<std::string>& args, IO& io);

// The command words and what they run.
int AdminCmd(const std::vector<std::string>& args, IO& io);
int AdminCreateCmd(const std::vector<std::string>& args, IO& io);

int ComponentsCmd(const std::vector<std::string>& args, IO& io);
int HostCmd(const std::vector<std::string>& args, IO& io);
int ReapplyVhostsCmd(const std::vector<std::string>& args, IO& io);
int ReconcileAccountsCmd(const std::vector<std::string>& args, IO& io);

// The agent's install and render methods can take minutes; its client's default is 30 s.
inline constexpr std::chrono::minutes kAgentCallTimeout{10};

// ParseOrExit parses a command's flags; an exit status when the command ends there (0 after
// the help text, 2 after a flag error).
std::optional<int> ParseOrExit(base::FlagSet& flags, const std::vector<std::string>& args, IO& io);
// IsFile reports whether a regular file exists at path.
bool IsFile(const std::string& path);

// ParseHumanSize reads a size such as "5G" or "500M" (K, M, G, T in powers of 1024; no
// letter: bytes).
base::Result<uint64_t> ParseHumanSize(std::string_view text);

// ReadPassword writes the prompt to io.err and reads one line: on a terminal with echo
// off; otherwise the line must hold exactly one word.
base::Result<std::string> ReadPassword(IO& io, const std::string& prompt);

// The usage texts.
extern const char* const kUsage;
extern const char* const kAdminUsage;
extern const char* const kComponentsUsage;
extern const char* const kHostUsage;

}  // namespace vestrion::vestrionctl
