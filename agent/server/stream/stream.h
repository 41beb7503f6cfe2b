// The agent's stream socket: interactive terminal sessions of hosting accounts for the
// panel's browser terminal and for vestrion-cage-enter, and the command lines that an account
// runs through vestrion-cage-enter without a terminal (its cron jobs), carried as streamproto
// frames. Both run in the account's cage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/hostuser/hostuser.h"
#include "agent/host/termpty/termpty.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::agent::stream {

// Uids from here up are hosting accounts.
inline constexpr uint32_t kMinHostingUID = hostuser::kFirstHostingUID;
// The group every hosting account belongs to.
inline constexpr std::string_view kHostingGroup = hostuser::kHostingGroup;

// Terminal sessions one hosting account may hold at once (its SSH sessions), command lines it
// may run at once (its cron jobs, of which the panel keeps at most 100 per account), and the
// sessions of the panel (the browser terminals of every account). An account's connections
// are bounded by its two shares together.
inline constexpr size_t kDefaultMaxPerAccount = 16;
inline constexpr size_t kDefaultMaxCommandsPerAccount = 100;
inline constexpr size_t kDefaultMaxForPanel = 1024;

struct StreamServerConfig {
  std::string SocketPath;
  uint32_t AllowedUID = 0;  // the panel user: may open the shell of any hosting account
  uint32_t AllowedGID = 0;  // the panel user's group; the socket file keeps its owner
  std::optional<base::Logger> Logger;
  // The panel database, read for the accounts' suspension; required unless IsSuspended is set.
  std::string AccountsDB;
  // Sessions held at once per hosting uid (terminals, commands) and by the panel; 0: the
  // defaults above.
  size_t MaxPerAccount = 0;
  size_t MaxCommandsPerAccount = 0;
  size_t MaxForPanel = 0;

  // Seams, set by tests only. Command builds an account's shell (empty: the cage's
  // SpawnCommand), Job the command that runs an account's command line (empty: the cage's
  // JobCommand); IsHostingAccount decides the panel's requests (empty: membership of
  // kHostingGroup); IsSuspended reads an account's suspension (empty: from AccountsDB);
  // OpenTimeout bounds the wait for the first frame (0: 10 seconds); KillGrace is how long
  // a hung-up shell may take to end (0: termpty's default).
  termpty::CommandFor Command;
  termpty::JobFor Job;
  std::function<bool(uint32_t uid)> IsHostingAccount;
  std::function<base::Result<bool>(uint32_t uid)> IsSuspended;
  std::chrono::milliseconds OpenTimeout{0};
  std::chrono::milliseconds KillGrace{0};
};

// ServeStream prepares the socket (mode 0666: every local user may connect, each peer is
// admitted by its uid) and serves until stop is cancelled. A peer's uid is checked, and its
// count of connections bounded, before a thread is spent on it; a suspended account gets no
// shell and runs no command, whoever asks; only an account itself runs command lines. Each
// connection runs on its own thread. A client that closes the connection ends its session; one
// that only shuts down its sending side ends the session's input (a command reads the end of
// its input, a shell its terminal's end-of-file character, on which a shell that reads a line
// ends), and the session runs on to its end. At stop the listener closes, running sessions end
// with an exit frame, and ServeStream returns once every connection has ended. The error is
// what kept it from starting.
base::Result<void> ServeStream(const base::Context& stop, const StreamServerConfig& cfg);

// IsHostingAccount reports whether uid is a user whose primary or supplementary groups
// include group, however many members the group has.
bool IsHostingAccount(uint32_t uid, std::string_view group = kHostingGroup);

}  // namespace vestrion::agent::stream
