// The spam filter of a node: rspamd as Postfix's milter, its local configuration, the
// controller password, and the sender lists of each mail domain.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::rspamd {

// Where Postfix reaches the milter, in Postfix's notation; rspamd's proxy binds it without
// the "inet:" prefix.
inline constexpr std::string_view kMilterAddress = "inet:127.0.0.1:11332";

// Where the filter keeps its files; tests point these at a temporary root.
struct Paths {
  std::string LocalConfDir = "/etc/rspamd/local.d";
  // Settings here replace the stock ones rather than merging with them.
  std::string OverrideConfDir = "/etc/rspamd/override.d";
  std::string MapsDir = "/var/lib/vestrion/spam";  // <domain>/{whitelist,blacklist}.map
  std::string ControllerPasswordPath = "/var/lib/vestrion/rspamd-controller.pw";
};

struct StatusReport {
  bool Installed = false;
  bool Active = false;
};

// The local.d files, as Install writes them.
std::string RenderWorkerProxy();
// The controller's web interface can read every account's scan history and change what is
// rejected for all: it listens on loopback, which every local process reaches (tenants'
// included), so it trusts no address and asks everyone for the password.
std::string RenderWorkerController(std::string_view password);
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

  // Install installs rspamd, writes its local configuration (keeping the controller password
  // of an earlier run) and restarts it when a file changed, else starts it.
  base::Result<void> Install(const base::Context& ctx);
  // Repair rewrites the controller's settings of an rspamd this agent installed as Install
  // writes them now (an earlier agent let local processes in without the password) and has a
  // running rspamd read them again; true when they changed. Nothing where no install of this
  // agent wrote them.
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
  // RebuildKeys writes the keyed maps from every domain's lists on disk; the caller holds mu_.
  base::Result<void> RebuildKeys();
  void RunIgnored(const base::Context& ctx, std::vector<std::string> argv);

  base::Runner& runner_;
  const Paths paths_;
  std::mutex mu_;  // serialises Install, Repair, RenderMaps and RemoveDomainMaps of this manager
};

}  // namespace vestrion::agent::rspamd
