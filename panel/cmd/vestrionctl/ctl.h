// vestrionctl's command dispatcher and its commands. Every command runs to its end in the
// foreground; result lines go to standard output, messages to standard error. Exit
// statuses: 0 success, 2 a usage error, 1 an operational failure.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/base/result.h"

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
};

// Main runs the command named by args[0] with the arguments after it and returns the exit
// status.
int Main(const std::vector<std::string>& args, IO& io);

// The command words and what they run.
int AdminCmd(const std::vector<std::string>& args, IO& io);
int AdminCreateCmd(const std::vector<std::string>& args, IO& io);

// ReadPassword writes the prompt to io.err and reads one line: on a terminal with echo
// off; otherwise the line must hold exactly one word.
base::Result<std::string> ReadPassword(IO& io, const std::string& prompt);

// The usage texts.
extern const char* const kUsage;
extern const char* const kAdminUsage;

}  // namespace vestrion::vestrionctl
