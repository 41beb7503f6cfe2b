// Sender rate limits: postfwd as Postfix's policy service at the end of DATA, holding every
// authenticated sender to the same hourly and daily limits. The sendmail command's mail comes
// logged in as its account's uid ("uid:<n>", the mail stack's local gate), so a tenant's PHP
// and cron mail count against its account.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::postfwd {

// Where postfwd listens, in Postfix's notation.
inline constexpr std::string_view kPolicyAddress = "inet:127.0.0.1:10040";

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
// IsPostfwd1 reads the release from the text "postfwd --version" printed, on either stream.
bool IsPostfwd1(std::string_view version_text);

// RatePolicyEnsurer hooks the policy service into Postfix; the mail stack's manager is one.
class RatePolicyEnsurer {
 public:
  virtual ~RatePolicyEnsurer() = default;
  virtual base::Result<void> EnsureRatePolicy(const base::Context& ctx, std::string_view address) = 0;
};

class Manager {
 public:
  // runner runs the host's programs (with LC_ALL=C in production); mail, when given, hooks
  // the service into Postfix after every install.
  Manager(base::Runner& runner, std::string conf_path = "/etc/postfix/postfwd.cf",
          RatePolicyEnsurer* mail = nullptr);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install installs postfwd, writes its rules, restarts it when they changed (else starts
  // it) and hooks it into Postfix. Repeatable; it is also how new limits are set.
  base::Result<void> Install(const base::Context& ctx, Limits limits);
  // Status reads whether the package is there and the service active; never an error.
  struct Report {
    bool Installed = false;
    bool Active = false;
  };
  Report Status(const base::Context& ctx);

 private:
  bool ProbePostfwd1(const base::Context& ctx);

  base::Runner& runner_;
  const std::string conf_path_;
  RatePolicyEnsurer* const mail_;
  std::mutex mu_;  // serialises Install of this manager
};

}  // namespace vestrion::agent::postfwd
