// A one-time look, after start, at the pieces a password login over SSH needs beside the
// daemon: the password helper, the PAM hook and the daemon's socket.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/log.h"

namespace vestrion::agent::authd {

inline constexpr const char* kPAMHelperPath = "/opt/vestrion/vestrion-pam-auth";
inline constexpr const char* kPAMConfigPath = "/etc/pam.d/sshd";

// FileExecutable: a regular file (links followed) with any execute bit.
bool FileExecutable(const std::string& path);
// PAMHookPresent: the file holds the managed block's begin marker.
bool PAMHookPresent(const std::string& path);
// SocketReachable: a connection to the unix socket succeeds within 200 ms.
bool SocketReachable(const std::string& path);

// PasswordPath names the three pieces and when they are looked at.
struct PasswordPath {
  std::string HelperPath = kPAMHelperPath;
  std::string PAMConfigPath = kPAMConfigPath;
  std::string SocketPath;
  std::chrono::milliseconds FirstLook{2000};
  // The agent installs the PAM hook in the background as it starts, which a loaded host may take
  // longer than the first look to finish: a missing piece is looked for again until then.
  std::chrono::milliseconds Settle{60000};
  std::chrono::milliseconds LookAgain{1000};
};

// CheckPasswordPath waits FirstLook (or until ctx ends), then warns once when one of the
// three pieces is still missing after Settle. It only reports.
void CheckPasswordPath(const base::Context& ctx, const base::Logger& log, const PasswordPath& path);
void CheckPasswordPath(const base::Context& ctx, const base::Logger& log, const std::string& socket_path);

}  // namespace vestrion::agent::authd
