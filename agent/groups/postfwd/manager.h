// Sender rate limits: postfwd as Postfix's policy service at the end of DATA, holding every
// authenticated sender to the same hourly and daily limits. The sendmail command's mail comes
// logged in as its account's uid ("uid:<n>", the mail stack's local gate), so a tenant's PHP
// and cron mail count against its account.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::postfwd {

// Where postfwd listens: a policy request names the login it counts, so whoever reaches the
// service can spend any account's limit. Its sockets live in a directory of their own under
// Postfix's queue directory that postfwd's user owns with Postfix's group, set-group-ID so the
// sockets take that group, and that nobody else may enter (a loopback port would be open to
// every tenant's processes). Postfix's daemons work in the queue directory, so main.cf names
// the socket relative to it.
inline constexpr std::string_view kSocketDir = "/var/spool/postfix/postfwd";
inline constexpr std::string_view kPolicyAddress = "unix:postfwd/postfwd.sock";
// The address earlier installs had postfwd listen on; an install puts kPolicyAddress in its
// place in main.cf.
inline constexpr std::array<std::string_view, 1> kFormerPolicyAddresses = {"inet:127.0.0.1:10040"};

// Where postfwd's files are; tests point them at a temporary root.
struct Paths {
  std::string ConfPath = "/etc/postfix/postfwd.cf";
  // The settings the package's unit and init script start postfwd with.
  std::string DefaultsPath = "/etc/default/postfwd";
  std::string SocketDir = std::string(kSocketDir);
  // postfwd's user, as the package makes it.
  std::string User = "postfw";
};

// The limits; a value below 1 takes the default.
struct Limits {
  int64_t MsgsPerHour = 0;
  int64_t MsgsPerDay = 0;
  int64_t RcptsPerHour = 0;
};

// WithDefaults gives the limits with 100, 500 and 500 for the values below 1.
Limits WithDefaults(Limits limits);
// RenderConf is the rule file for limits (defaults applied); postfwd 1.x reads the counted
// item bare, later releases with a leading "$".
std::string RenderConf(Limits limits, bool postfwd1);
// RenderDefaults is the settings file of the package's unit: the package's own settings, with
// the policy service and postfwd's cache on unix sockets in paths.SocketDir (the cache's
// default is a socket in the world-writable /var/tmp, where any user could take its name
// first). The policy socket is read-write for Postfix's group, the cache's for postfwd alone.
std::string RenderDefaults(const Paths& paths);

// IsPostfwd1 reads the release from the text "postfwd --version" printed, on either stream.
bool IsPostfwd1(std::string_view version_text);

// RatePolicyEnsurer hooks the policy service into Postfix; the mail stack's manager is one.
class RatePolicyEnsurer {
 public:
  virtual ~RatePolicyEnsurer() = default;
  virtual base::Result<void> EnsureRatePolicy(const base::Context& ctx, std::string_view address,
                                              std::span<const std::string_view> retired) = 0;
};

class Manager {
 public:
  // runner runs the host's programs (with LC_ALL=C in production); mail, when given, hooks
  // the service into Postfix after every install.
  Manager(base::Runner& runner, Paths paths = {}, RatePolicyEnsurer* mail = nullptr);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install installs postfwd, writes its rules and settings, restarts it when they changed
  // (else starts it) and hooks it into Postfix. Repeatable; it is also how new limits are set.
  base::Result<void> Install(const base::Context& ctx, Limits limits);
  // Repair moves a postfwd this agent installed onto the settings and sockets an install
  // writes now, keeping its rules; true when its settings changed. Nothing where no install of
  // this agent wrote the rules.
  base::Result<bool> Repair(const base::Context& ctx);
  // Status reads whether the package is there and the service active; never an error.
  struct Report {
    bool Installed = false;
    bool Active = false;
  };
  Report Status(const base::Context& ctx);

 private:
  bool ProbePostfwd1(const base::Context& ctx);
  // WriteSettings makes the sockets' directory (postfwd's, with Postfix's group) and writes the
  // unit's settings; true when they changed.
  base::Result<bool> WriteSettings(const base::Context& ctx);
  base::Result<void> Restart(const base::Context& ctx);
  // HookIntoPostfix points main.cf's policy check at the socket, where a hook was given.
  base::Result<void> HookIntoPostfix(const base::Context& ctx);

  base::Runner& runner_;
  const Paths paths_;
  RatePolicyEnsurer* const mail_;
  std::mutex mu_;  // serialises Install and Repair of this manager
};

}  // namespace vestrion::agent::postfwd
