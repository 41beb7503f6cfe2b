#include "agent/groups/postfwd/manager.h"

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::postfwd {
namespace {

constexpr std::string_view kPackage = "postfwd";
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
      "# Managed by vestrion-agent. Do not edit by hand.\n"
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
      item, limits.MsgsPerHour, kAction, item, limits.MsgsPerDay, kAction, item, limits.RcptsPerHour,
      kAction);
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

Manager::Manager(base::Runner& runner, std::string conf_path, RatePolicyEnsurer* mail)
    : runner_(runner), conf_path_(std::move(conf_path)), mail_(mail) {}

bool Manager::ProbePostfwd1(const base::Context& ctx) {
  // Its --version exits 1 after printing: the text counts, not the status.
  auto r = runner_.Run(ctx, {.Argv = {"postfwd", "--version"}});
  if (!r) return false;
  return IsPostfwd1(r->StdoutData + "\n" + r->StderrData);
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
  auto changed = base::WriteFileIfChanged(conf_path_, conf, {.Mode = 0644});
  if (!changed) return base::Errorf("postfwd: write conf: %w", changed.error());
  (void)runner_.Run(ctx, {.Argv = {"systemctl", "enable", std::string(kPackage)}});
  if (*changed) {
    auto restart = runner_.Run(ctx, {.Argv = {"systemctl", "restart", std::string(kPackage)}});
    if (base::Error err = RunErr(restart))
      return base::Errorf("postfwd: restart: %w (%s)", err, Stderr(restart));
  } else {
    (void)runner_.Run(ctx, {.Argv = {"systemctl", "start", std::string(kPackage)}});
  }
  if (mail_ == nullptr) return {};
  if (auto r = mail_->EnsureRatePolicy(ctx, kPolicyAddress); !r)
    return base::Errorf("postfwd: wire policy into postfix: %w", r.error());
  return {};
}

Manager::Report Manager::Status(const base::Context& ctx) {
  if (RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return {};
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", std::string(kPackage)}});
  return {.Installed = true, .Active = !RunErr(active) && base::Trim(active->StdoutData) == "active"};
}

}  // namespace vestrion::agent::postfwd
