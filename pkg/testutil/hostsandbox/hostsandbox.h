// The host sandbox every test runs in, so that no test changes the machine it runs on and none
// leaves anything running when it ends, however it ends.
//
// Enter moves the rest of the program into namespaces of its own:
//   - a mount namespace in which each tree a host program writes (/etc with the user database,
//     /home, /opt, /root, /run, /srv, /usr, /var) is an overlay whose writes land in a tmpfs, and
//     /dev/shm is a tmpfs of its own: all of it goes with the namespace;
//   - a process namespace whose first process only waits: when the program ends (a sanitizer's
//     abort, a time-out's kill of the outer process) the kernel kills every server it started;
//   - a network namespace with only loopback, which also holds the sandbox's own address
//     (kHostAddress), so ports and firewall tables are the test's;
//   - its own host name and System V IPC.
// The source and build trees (and any path named in Shared) stay the host's, for what a test
// writes there on purpose (fuzzing seeds, browser artifacts).
//
//   int main(int argc, char** argv) {
//     if (auto entered = testutil::hostsandbox::Enter({.Shared = {SOURCE_DIR, BINARY_DIR}}); !entered) {
//       report; return 1;
//     }
//     ... run the tests: this is the program inside ...
//   }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::testutil::hostsandbox {

// The environment variable that says a process runs in a sandbox already (its children do not
// make another), and the one that turns the sandbox off ("off") on a machine that cannot have it.
inline constexpr const char* kInsideVar = "VESTRION_IN_TEST_SANDBOX";
inline constexpr const char* kSwitchVar = "VESTRION_TEST_SANDBOX";

// The environment variable that holds, inside the sandbox, the number of a descriptor of the
// network namespace the sandbox was made from: the host's, whose settings (which ports are
// root's alone) a test may read there while the sandbox's own namespace has the kernel's
// defaults. Unset where no sandbox was made.
inline constexpr const char* kHostNetVar = "VESTRION_TEST_HOST_NETNS";

// The address the sandbox's loopback holds beside 127.0.0.1, as a host holds its own.
inline constexpr const char* kHostAddress = "192.0.2.10";

// The trees a test's programs may write as they would on a host.
std::vector<std::string> CoveredTrees();

struct Options {
  std::vector<std::string> Shared;  // paths that stay the host's, wherever they lie
};

// Wanted tells whether this process should make a sandbox: it runs as root, outside one, and the
// sandbox is not switched off.
bool Wanted();

// Enter makes the sandbox when Wanted(), and must be called before the process starts threads.
// It returns in the program inside the sandbox (and where none is wanted). The process that made
// the sandbox never returns from it: once the program has ended, it ends the same way, with the
// program's exit status or of the same signal, and without running exit handlers (a leak check
// of its own would try to start a process in the namespace, which is gone by then).
base::Result<void> Enter(const Options& options);

}  // namespace vestrion::testutil::hostsandbox
