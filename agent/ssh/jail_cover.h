// For tests that start the whole agent: its start-up install of the SSH jail goes into private
// copies of the host's sshd, PAM and sbin directories (see testutil::HostCover).
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "agent/ssh/jail.h"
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

// AwaitJailInside waits up to limit for the drop-in and the wrapper, which the install writes
// first, to appear in the covered copies.
inline bool AwaitJailInside(const testutil::HostCover& cover,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const JailPaths host;
  auto written = [&] {
    return std::filesystem::exists(cover.Inside(host.DropIn)) &&
           std::filesystem::exists(cover.Inside(host.Wrapper));
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!written() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return written();
}

}  // namespace vestrion::agent::ssh
