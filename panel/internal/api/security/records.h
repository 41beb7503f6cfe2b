// The JSON bodies and answers of the security settings routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/rpc/messages_crowdsec.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::security {

// AccountWAFBody switches an account's web application firewall; an absent member is off.
struct AccountWAFBody {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("enabled", &AccountWAFBody::Enabled));
  }
};

// AccountWAFAnswer tells whether every active domain took the switch; Warning names those
// that did not.
struct AccountWAFAnswer {
  bool Enabled = false;
  bool DomainsReapplied = false;
  std::string Warning;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using A = AccountWAFAnswer;
    return base::json::Fields(Field("enabled", &A::Enabled), Field("domains_reapplied", &A::DomainsReapplied),
                              Field("warning", &A::Warning, base::json::kOmitEmpty));
  }
};

// WAFMode is the host's ModSecurity engine mode: "On", "DetectionOnly" or "Off".
struct WAFMode {
  std::string Mode;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("mode", &WAFMode::Mode)); }
};

// CrowdSecDecisionsAnswer lists the active bans; Unavailable when CrowdSec could not be asked.
struct CrowdSecDecisionsAnswer {
  std::vector<rpc::CrowdSecDecision> Decisions;
  bool Unavailable = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using A = CrowdSecDecisionsAnswer;
    return base::json::Fields(Field("decisions", &A::Decisions),
                              Field("unavailable", &A::Unavailable, base::json::kOmitEmpty));
  }
};

// MalwareAutomation is the three switches of what a malware scan does with its findings.
struct MalwareAutomation {
  bool AutoQuarantine = true;
  bool AutoClean = false;
  bool AutoSuspend = true;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = MalwareAutomation;
    return base::json::Fields(Field("auto_quarantine", &M::AutoQuarantine),
                              Field("auto_clean", &M::AutoClean), Field("auto_suspend", &M::AutoSuspend));
  }
};

// MalwareAutomationBody changes the switches it names; an absent or null member stays.
struct MalwareAutomationBody {
  std::optional<bool> AutoQuarantine;
  std::optional<bool> AutoClean;
  std::optional<bool> AutoSuspend;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using M = MalwareAutomationBody;
    return base::json::Fields(Field("auto_quarantine", &M::AutoQuarantine, kOmitEmpty),
                              Field("auto_clean", &M::AutoClean, kOmitEmpty),
                              Field("auto_suspend", &M::AutoSuspend, kOmitEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<AccountWAFBody>("AccountWAFBody")
      .Interface<AccountWAFAnswer>("AccountWAFAnswer")
      .Interface<WAFMode>("WAFMode")
      .Interface<rpc::CrowdSecDecision>("CrowdSecDecision")
      .Interface<CrowdSecDecisionsAnswer>("CrowdSecDecisions")
      .Interface<MalwareAutomation>("MalwareAutomation")
      .Interface<MalwareAutomationBody>("MalwareAutomationBody");
}

}  // namespace vestrion::api::security
