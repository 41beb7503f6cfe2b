// For tests that start the whole agent: its start-up install of the SSH jail goes into private
// copies of the host's sshd, PAM and sbin directories (see testutil::HostCover) and a private
// /run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/groups/ssh/jail.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/hostcover.h"

namespace vestrion::agent::ssh {

// CoverJail covers the directories the jail writes into and takes the jail's own pieces out of
// the copies, so that the agent has to write them again, inside.
inline base::Result<void> CoverJail(testutil::HostCover& cover) {
  const JailPaths host;
  for (const auto& file : {host.DropIn, host.Wrapper, host.PAM}) {
    if (auto r = cover.Cover(std::filesystem::path(file).parent_path(), {file}); !r) return r;
  }
  std::error_code ec;
  std::filesystem::remove(cover.Inside(host.DropIn), ec);
  std::filesystem::remove(cover.Inside(host.Wrapper), ec);
  auto pam = base::ReadFile(cover.Inside(host.PAM));
  std::istringstream lines(pam ? *pam : std::string());
  std::string kept;
  bool in_block = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == kPAMBegin) in_block = true;
    if (!in_block) kept += line + "\n";
    if (line == kPAMEnd) in_block = false;
  }
  return base::WriteFileAtomic(cover.Inside(host.PAM), kept);
}

// PrivateRunPrelude: shell commands, each followed by "&& ", that give a child started under
// `unshare -m` an empty /run of its own, as a host has where sshd has not run since boot: the
// install makes sshd's privilege separation directory there, not in the host's /run, and the
// systemctl stand-in finds no host sshd there to signal.
inline std::string PrivateRunPrelude() {
  return "mount -t tmpfs -o mode=0755 tmpfs /run && ";
}

// WriteSSHUnit puts sshd's unit in dir, for the systemctl stand-in (dir on its unit path) to
// reload it as it would on a host.
inline base::Result<void> WriteSSHUnit(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made) return made;
  return base::WriteFileAtomic(dir + "/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n");
}

// AwaitJailTask waits up to limit for the start-up install of the jail and the PAM hook to end,
// reading the agent's log: empty when both were installed, else the line that says what failed.
inline std::string AwaitJailTask(const std::function<std::string()>& log,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = log();
    if (text.find("\"ssh: PAM hook installed\"") != std::string::npos) return {};
    for (const char* failed : {"\"ssh: auto-install failed", "\"ssh: PAM hook install failed"}) {
      const size_t at = text.find(failed);
      if (at == std::string::npos) continue;
      const size_t begin = text.rfind('\n', at);
      const size_t from = begin == std::string::npos ? 0 : begin + 1;
      return text.substr(from, text.find('\n', at) - from);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the SSH jail's install did not end";
}

}  // namespace vestrion::agent::ssh
