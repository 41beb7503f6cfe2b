// The spam filter of a node: rspamd as Postfix's milter, its local configuration, the
// controller password, and the sender lists of each mail domain.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::rspamd {

// rspamd's workers listen on unix sockets alone. On their stock loopback ports (11332 the
// milter, 11333 the scanner, 11334 the controller) any local process could take one while
// rspamd restarted and receive all mail, the messages root has scanned or the controller's
// password, and one that held any of them kept rspamd from starting at all.
// The milter's socket lives in a directory of its own under Postfix's queue directory that
// rspamd's user owns with Postfix's group, set-group-ID so the socket takes that group, and that
// nobody else may enter; Postfix's daemons work in the queue directory, chrooted or not, so
// main.cf names the socket relative to it.
inline constexpr std::string_view kSocketDir = "/var/spool/postfix/rspamd";
inline constexpr std::string_view kMilterAddress = "unix:rspamd/milter.sock";
// The milter's address of earlier installs; an install, and the agent's start, put
// kMilterAddress in its place in main.cf.
inline constexpr std::array<std::string_view, 1> kFormerMilterAddresses = {"inet:127.0.0.1:11332"};
// rspamd's run directory, its own (its unit makes it): the scanner's and the controller's
// sockets, which only rspamd and root reach.
inline constexpr std::string_view kRunDir = "/run/rspamd";

// Where the filter keeps its files; tests point these at a temporary root.
struct Paths {
  std::string LocalConfDir = "/etc/rspamd/local.d";
  // Settings here replace the stock ones rather than merging with them.
  std::string OverrideConfDir = "/etc/rspamd/override.d";
  std::string MapsDir = "/var/lib/vestrion/spam";  // <domain>/{whitelist,blacklist}.map
  std::string ControllerPasswordPath = "/var/lib/vestrion/rspamd-controller.pw";
  std::string SocketDir = std::string(kSocketDir);
  std::string RunDir = std::string(kRunDir);
};

struct StatusReport {
  bool Installed = false;
  bool Active = false;
};

// The local.d files, as Install writes them. The milter's socket is in socket_dir, the
// scanner's and the controller's in run_dir.
std::string RenderWorkerProxy(std::string_view socket_dir = kSocketDir);
std::string RenderWorkerNormal(std::string_view run_dir = kRunDir);
// The controller's web interface can read every account's scan history and change what is
// rejected for all: its socket is rspamd's and root's alone, and it trusts no address and asks
// for the password on any other socket an administrator gives it.
std::string RenderWorkerController(std::string_view password, std::string_view run_dir = kRunDir);
// RenderControllerOverride is override.d's worker-controller.inc: rspamd's stock settings
// trust 127.0.0.1 and ::1 without the password, and local.d can only add to that list.
std::string RenderControllerOverride();
std::string RenderClassifierBayes();
std::string RenderMultimap(std::string_view maps_dir);
std::string RenderActions();

// The lists reach rspamd through two maps keyed on "<recipient domain>:<sender domain>", so
// a domain's lists weigh only on mail for that domain. These are their file names in the
// maps directory; a leading "_" keeps them apart from the domains' directories.
inline constexpr std::string_view kWhitelistKeys = "_whitelist.keys";
inline constexpr std::string_view kBlacklistKeys = "_blacklist.keys";

// CheckEntry refuses a list entry that would not stay one map entry: a line break or any
// other control character splits or ends it.
base::Error CheckEntry(std::string_view entry);
// KeyOf is the map key of a domain's entry: a sender domain, with or without a leading "@",
// matched without regard to case; an address keys on the whole address, which never equals
// a sender domain.
std::string KeyOf(std::string_view domain, std::string_view entry);

class Manager {
 public:
  // runner runs the host's programs (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner, Paths paths = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install installs rspamd, makes the milter's socket directory, writes its local
  // configuration (keeping the controller password of an earlier run) and restarts it when a
  // file changed, else starts it.
  base::Result<void> Install(const base::Context& ctx);
  // Ours tells whether this agent installed the rspamd here: its controller's settings carry
  // the agent's mark.
  bool Ours() const;
  // Repair rewrites the workers' settings of an rspamd this agent installed as Install writes
  // them now (an earlier agent had them on loopback ports and let local processes into the
  // controller without the password) and restarts a running rspamd when they changed; a
  // stopped one reads them when it starts. True when they changed; nothing where no install of
  // this agent wrote them.
  base::Result<bool> Repair(const base::Context& ctx);
  // RenderMaps writes the domain's two lists, one entry a line, and the keyed maps rspamd
  // reads. rspamd picks a changed map up by itself.
  base::Result<void> RenderMaps(const base::Context& ctx, std::string_view domain,
                                const std::vector<std::string>& whitelist,
                                const std::vector<std::string>& blacklist);
  // RemoveDomainMaps removes the domain's lists; an empty domain or one without lists is no
  // error.
  base::Result<void> RemoveDomainMaps(const base::Context& ctx, std::string_view domain);
  // Status reads whether the package is there and the service active; never an error.
  StatusReport Status(const base::Context& ctx);

  const Paths& paths() const { return paths_; }

 private:
  base::Result<std::string> EnsureControllerPassword();
  // WriteController writes the controller's local and override files; true when either
  // changed. The caller holds mu_.
  base::Result<bool> WriteController(const base::Context& ctx);
  // WriteWorkers makes the milter's socket directory and writes the workers' settings, the
  // controller's included; true when any changed. The caller holds mu_.
  base::Result<bool> WriteWorkers(const base::Context& ctx);
  base::Result<void> RunChecked(const base::Context& ctx, std::vector<std::string> argv,
                                std::string_view what);
  // RebuildKeys writes the keyed maps from every domain's lists on disk; the caller holds mu_.
  base::Result<void> RebuildKeys();
  void RunIgnored(const base::Context& ctx, std::vector<std::string> argv);

  base::Runner& runner_;
  const Paths paths_;
  std::mutex mu_;  // serialises Install, Repair, RenderMaps and RemoveDomainMaps of this manager
};

}  // namespace vestrion::agent::rspamd
