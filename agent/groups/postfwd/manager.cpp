#include "agent/groups/postfwd/manager.h"

#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::postfwd {
namespace {

constexpr std::string_view kPackage = "postfwd";
constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.\n";
// Postfix's group, which alone may reach the policy socket.
constexpr std::string_view kPostfixGroup = "postfix";
// DEFER, not DEFER_IF_REJECT: with the trailing permit nothing rejects later, and the
// conditional form would let every message over the limit through.
constexpr std::string_view kAction = "DEFER Rate limit exceeded - try again later";

base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

}  // namespace

Limits WithDefaults(Limits limits) {
  if (limits.MsgsPerHour < 1) limits.MsgsPerHour = 100;
  if (limits.MsgsPerDay < 1) limits.MsgsPerDay = 500;
  if (limits.RcptsPerHour < 1) limits.RcptsPerHour = 500;
  return limits;
}

std::string RenderConf(Limits limits, bool postfwd1) {
  limits = WithDefaults(limits);
  const std::string_view item = postfwd1 ? "sasl_username" : "$sasl_username";
  return base::Format(
      "%s"
      "# Outbound rate limits keyed on the authenticated SASL sender.\n"
      "# Unauthenticated/inbound mail has no sasl_username and skips\n"
      "# these rules, falling through to the trailing `permit`.\n"
      "#\n"
      "# Counter increments once per accepted message at end-of-DATA;\n"
      "# the recipient window uses the rcpt unit to catch split sends.\n"
      "\n"
      "id=RL_MSGS_HOUR ; sasl_username=/.+/ ; action=rate(%s/%d/3600/%s)\n"
      "id=RL_MSGS_DAY ; sasl_username=/.+/ ; action=rate(%s/%d/86400/%s)\n"
      "id=RL_RCPT_HOUR ; sasl_username=/.+/ ; action=rcpt(%s/%d/3600/%s)\n",
      kMarker, item, limits.MsgsPerHour, kAction, item, limits.MsgsPerDay, kAction, item, limits.RcptsPerHour,
      kAction);
}

std::string RenderDefaults(const Paths& paths) {
  // The unit passes INET and PORT as --interface and --port; with unix sockets the port is the
  // socket's path and the interface goes unused. ARGS keeps the package's own options.
  return base::Format(
      "%s"
      "# Read by postfwd's unit and init script. postfwd serves Postfix on unix sockets in\n"
      "# %s,\n"
      "# which only postfwd and Postfix's group may enter: a policy request names the login it\n"
      "# counts, so any process that reached it could spend another account's limit.\n"
      "STARTUP=0\n"
      "CONF=%s\n"
      "INET=127.0.0.1\n"
      "PORT=%s/postfwd.sock\n"
      "RUNAS=\"%s\"\n"
      "ARGS=\"--summary=600 --cache=600 --cache-rdomain-only --cache-no-size --proto=unix "
      "--server_umask=0117 --cache_proto=unix --cache_port=%s/cache.sock\"\n",
      kMarker, paths.SocketDir, paths.ConfPath, paths.SocketDir, paths.User, paths.SocketDir);
}

bool IsPostfwd1(std::string_view version_text) {
  // Debian's postfwd is postfwd2 1.x by alternatives: "postfwd2 1.35 (...)".
  const std::string text = base::AsciiLower(version_text);
  for (std::string_view name : {"postfwd ", "postfwd2 ", "postfwd1 "}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      if (text.compare(at + name.size(), 2, "1.") == 0) return true;
    }
  }
  return text.find("postfwd1") != std::string::npos;
}

Manager::Manager(base::Runner& runner, Paths paths, RatePolicyEnsurer* mail)
    : runner_(runner), paths_(std::move(paths)), mail_(mail) {}

bool Manager::ProbePostfwd1(const base::Context& ctx) {
  // Its --version exits 1 after printing: the text counts, not the status.
  auto r = runner_.Run(ctx, {.Argv = {"postfwd", "--version"}});
  if (!r) return false;
  return IsPostfwd1(r->StdoutData + "\n" + r->StderrData);
}

base::Result<bool> Manager::WriteSettings(const base::Context& ctx) {
  const std::string& dir = paths_.SocketDir;
  if (auto made = base::MkdirAll(dir, 0750); !made)
    return base::Errorf("postfwd: mkdir socket dir: %w", made.error());
  const std::string owner = paths_.User + ":" + std::string(kPostfixGroup);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"chown", owner, dir}, std::vector<std::string>{"chmod", "2750", dir}}) {
    auto r = runner_.Run(ctx, {.Argv = argv});
    if (base::Error err = RunErr(r))
      return base::Errorf("postfwd: %s socket dir: %w (%s)", argv[0], err, Stderr(r));
  }
  auto changed = base::WriteFileIfChanged(paths_.DefaultsPath, RenderDefaults(paths_), {.Mode = 0644});
  if (!changed) return base::Errorf("postfwd: write settings: %w", changed.error());
  return *changed;
}

base::Result<void> Manager::Restart(const base::Context& ctx) {
  auto r = runner_.Run(ctx, {.Argv = {"systemctl", "restart", std::string(kPackage)}});
  if (base::Error err = RunErr(r)) return base::Errorf("postfwd: restart: %w (%s)", err, Stderr(r));
  return {};
}

base::Result<void> Manager::HookIntoPostfix(const base::Context& ctx) {
  if (mail_ == nullptr) return {};
  if (auto r = mail_->EnsureRatePolicy(ctx, kPolicyAddress, kFormerPolicyAddresses); !r)
    return base::Errorf("postfwd: wire policy into postfix: %w", r.error());
  return {};
}

base::Result<void> Manager::Install(const base::Context& ctx, Limits limits) {
  const std::lock_guard lock(mu_);
  if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) {
    auto apt = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", std::string(kPackage)},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = RunErr(apt))
      return base::Errorf("postfwd: apt-get install: %w (%s)", err, Stderr(apt));
  }
  const std::string conf = RenderConf(limits, ProbePostfwd1(ctx));
  auto rules = base::WriteFileIfChanged(paths_.ConfPath, conf, {.Mode = 0644});
  if (!rules) return base::Errorf("postfwd: write conf: %w", rules.error());
  auto settings = WriteSettings(ctx);
  if (!settings) return settings.error();
  (void)runner_.Run(ctx, {.Argv = {"systemctl", "enable", std::string(kPackage)}});
  if (*rules || *settings) {
    if (auto r = Restart(ctx); !r) return r;
  } else {
    (void)runner_.Run(ctx, {.Argv = {"systemctl", "start", std::string(kPackage)}});
  }
  return HookIntoPostfix(ctx);
}

base::Result<bool> Manager::Repair(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  auto rules = base::ReadFile(paths_.ConfPath);
  if (!rules || !rules->starts_with(kMarker)) return false;
  auto settings = WriteSettings(ctx);
  if (!settings) return settings.error();
  // postfwd moves to its sockets before Postfix is pointed at them.
  if (*settings) {
    if (auto r = Restart(ctx); !r) return r.error();
  }
  if (auto r = HookIntoPostfix(ctx); !r) return r.error();
  return *settings;
}

Manager::Report Manager::Status(const base::Context& ctx) {
  if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return {};
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", std::string(kPackage)}});
  return {.Installed = true, .Active = !RunErr(active) && base::Trim(active->StdoutData) == "active"};
}

}  // namespace vestrion::agent::postfwd
