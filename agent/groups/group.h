// What a handler group is to the agent's main routine, and what the groups of a node share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

// Declared only: every group includes what it uses of them, and this header stays light.
namespace vestrion::base {
class Context;
class Runner;
}  // namespace vestrion::base
namespace vestrion::agent::systemd {
class Manager;
}  // namespace vestrion::agent::systemd
namespace vestrion::agent::ownwrites {
class Registry;
}  // namespace vestrion::agent::ownwrites

namespace vestrion::agent {

class Dispatcher;

// NodeDeps is what the main routine hands every group it builds; each group's NewGroup takes
// from it what the group uses and builds its own managers.
struct NodeDeps {
  base::Logger Logger;
  base::Runner& Runner;       // the managers' programs, run with LC_ALL=C
  base::Runner& PlainRunner;  // programs that keep the agent's environment as it is
  systemd::Manager& Systemd;  // systemctl behind the process-wide lock
  types::HostCPUs CPUs;
  // Where WP-CLI is fetched from and the digest it is checked against; empty: the defaults.
  std::string WPCLIURL = {};
  std::string WPCLIDigestURL = {};
  // The decoder of hostile archives (vestrion-unpack); empty: the one beside the agent's own
  // program, where an installation puts it.
  std::string UnpackProgram = {};
  // The agent's template writes into homes, noted by the groups that make them for the
  // file-write watcher; none: nothing is noted.
  ownwrites::Registry* OwnWrites = nullptr;
  // The library the accounts' PHP-FPM masters preload to have their workers placed in the
  // accounts' slices; empty: the one beside the agent's own program, where an installation puts it.
  std::string FPMPlaceLibrary = {};
};

// HandlerGroup is one group of RPC methods with the managers behind them. The main routine
// builds the groups of its node's role, registers their methods and starts them, once, before
// the server takes requests.
class HandlerGroup {
 public:
  HandlerGroup() = default;
  HandlerGroup(const HandlerGroup&) = delete;
  HandlerGroup& operator=(const HandlerGroup&) = delete;
  virtual ~HandlerGroup();

  // Register adds the group's methods; the group must outlive the dispatcher's use.
  virtual void Register(Dispatcher& dispatcher) = 0;
  // Start does the group's start-up work: repairs of what an earlier run left behind, missing
  // defaults, background installations. It never fails the agent's start; the group logs
  // what went wrong. None by default.
  virtual void Start(const base::Context& ctx);
};

// AccountData is what a group keeps of hosting accounts outside their homes (their
// databases, say): the accounts group removes it when it deletes an account.
class AccountData {
 public:
  AccountData() = default;
  AccountData(const AccountData&) = delete;
  AccountData& operator=(const AccountData&) = delete;
  virtual ~AccountData();

  // RemoveAccountData removes what the group holds of the account with uid. An account
  // without any is no error, and a repeated call finishes a removal that failed half-way.
  virtual base::Result<void> RemoveAccountData(const base::Context& ctx, uint32_t uid) = 0;
};

}  // namespace vestrion::agent
