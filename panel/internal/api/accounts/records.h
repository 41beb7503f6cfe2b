// The JSON bodies and answers of the account, suspension, reseller and impersonation routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::accounts {

// --- Accounts ---

struct CreateAccountBody {
  std::string Username;
  std::string Email;
  // Stays 0 when the body has no package_id, so an absent key and a sent 0 look the same to the
  // handler.
  int64_t PackageID = 0;
  std::string Password;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("username", &CreateAccountBody::Username), Field("email", &CreateAccountBody::Email),
        Field("package_id", &CreateAccountBody::PackageID), Field("password", &CreateAccountBody::Password));
  }
};

// Carries the job beside the account because a hosting account also has to be set up on the host.
// The reseller route queues no job and answers with the bare account.
struct CreateAccountResponse {
  types::Account Account;
  int64_t JobID = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account", &CreateAccountResponse::Account),
                              Field("job_id", &CreateAccountResponse::JobID));
  }
};

// Limits are changed by choosing another package; single numbers cannot be sent here.
struct UpdateLimitsBody {
  int64_t PackageID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("package_id", &UpdateLimitsBody::PackageID));
  }
};

// AccountStatus holds only what could be read; the account is always there.
struct AccountStatusView {
  types::Account Account;
  // SuspendedBy says who suspended a suspended account: "staff" or "malware_scan" (a scan's
  // critical finding); empty while it is not suspended.
  std::string SuspendedBy;
  // Optional and not a plain bool, so that a setting that could not be read stays apart from one
  // that is off.
  std::optional<bool> WAFEnabled;
  std::optional<bool> MalwareWatchEnabled;
  // This and the quota are the host's part of the status; without an agent they stay empty.
  std::optional<rpc::CageStatusResp> Cage;
  std::optional<rpc::QuotaStatusResp> Quota;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // An empty optional is left out of the answer, so a reader has to take a missing key as
    // unknown and not as false or zero.
    return base::json::Fields(
        Field("account", &AccountStatusView::Account),
        Field("suspended_by", &AccountStatusView::SuspendedBy, kOmitEmpty),
        Field("waf_enabled", &AccountStatusView::WAFEnabled, kOmitEmpty),
        Field("malware_watch_enabled", &AccountStatusView::MalwareWatchEnabled, kOmitEmpty),
        Field("cage", &AccountStatusView::Cage, kOmitEmpty),
        Field("quota", &AccountStatusView::Quota, kOmitEmpty));
  }
};

// --- Suspension ---

struct SuspendResponse {
  // Also used for lifting a suspension, so false is a proper result here and not a sign of
  // failure.
  bool Suspended = false;
  int64_t Affected = 0;
  std::string Warning;
  // Of a partial outcome: whether a step failed because the host agent could not be reached,
  // and the sites a lifting could not set up again (they stay off until it can).
  bool AgentUnreachable = false;
  std::vector<std::string> SitesNotRestored;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    // The first two keys are written even when false or 0; the others appear only when they have
    // something to report. A client can therefore take their absence as a complete outcome.
    return base::json::Fields(Field("suspended", &SuspendResponse::Suspended),
                              Field("affected", &SuspendResponse::Affected),
                              Field("warning", &SuspendResponse::Warning, kOmitEmpty),
                              Field("agent_unreachable", &SuspendResponse::AgentUnreachable, kOmitEmpty),
                              Field("sites_not_restored", &SuspendResponse::SitesNotRestored, kOmitEmpty));
  }
};

// --- Resellers and impersonation ---

struct CreateResellerBody {
  std::string Username;
  std::string Email;
  std::string Password;
  // Left at 0 it is refused with "package_id is required"; a number that no package has gives
  // "package not found".
  int64_t PackageID = 0;
  // May be left out: the zeros it then holds mean an unlimited pool, as -1 does. Anything from -2
  // down is refused with "bad_limits" and no account is made.
  types::ResellerLimits Limits;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("username", &CreateResellerBody::Username), Field("email", &CreateResellerBody::Email),
        Field("password", &CreateResellerBody::Password), Field("package_id", &CreateResellerBody::PackageID),
        Field("limits", &CreateResellerBody::Limits));
  }
};

// Puts the pool and what is used of it in one answer, so they can be compared without a second
// request. For example, a max_cpu_quota_percent of 300 may stand beside a usage of 40. The usage
// counts the reseller's direct customers and leaves out those being deleted.
struct ResellerUsageView {
  types::ResellerLimits Limits;
  types::ResellerUsage Usage;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("limits", &ResellerUsageView::Limits),
                              Field("usage", &ResellerUsageView::Usage));
  }
};

// A target of 0 counts as not given and is refused. The reason is optional; the status answer
// repeats it for as long as the impersonation runs.
struct ImpersonateStartBody {
  int64_t TargetAccountID = 0;
  std::string Reason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("target_account_id", &ImpersonateStartBody::TargetAccountID),
                              Field("reason", &ImpersonateStartBody::Reason));
  }
};

// Holds no new token: the session that sent the request goes on under its old one and now acts as
// Target.
struct ImpersonateStartResponse {
  int64_t ImpersonationID = 0;
  types::Account Target;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("impersonation_id", &ImpersonateStartResponse::ImpersonationID),
                              Field("target", &ImpersonateStartResponse::Target));
  }
};

struct ImpersonateStopResponse {
  // The value is fixed, and a stop with nothing to end gives the same answer, so it does not tell
  // whether an impersonation was running.
  std::string Status = "ended";
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &ImpersonateStopResponse::Status));
  }
};

// A type of its own, so that the answer is exactly {"active":false}, without null accounts or an
// empty start time. The "active" key tells it from ImpersonationActive.
struct ImpersonationInactive {
  bool Active = false;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("active", &ImpersonationInactive::Active));
  }
};

// ImpersonationActive names the two accounts; one that cannot be read is null.
struct ImpersonationActive {
  bool Active = true;
  std::optional<types::Account> Operator;
  std::optional<types::Account> Target;
  base::Time StartedAt;
  std::string Reason;

  static constexpr auto JsonFields() {
    using base::json::Field;
    // No kOmitEmpty here, unlike in AccountStatusView: the keys are always present, so an account
    // that cannot be read shows as null and an absent reason as an empty string.
    return base::json::Fields(
        Field("active", &ImpersonationActive::Active), Field("operator", &ImpersonationActive::Operator),
        Field("target", &ImpersonationActive::Target), Field("started_at", &ImpersonationActive::StartedAt),
        Field("reason", &ImpersonationActive::Reason));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  // The string is the name the UI uses and can differ from the C++ one, as with AccountStatusView
  // and "AccountStatus". Renaming a struct leaves the UI alone; changing the string does not.
  m.Interface<CreateAccountBody>("CreateAccountBody")
      .Interface<CreateAccountResponse>("CreateAccountResponse")
      .Interface<UpdateLimitsBody>("UpdateLimitsBody")
      .Interface<rpc::CageStatusResp>("CageStatus")
      .Interface<rpc::QuotaStatusResp>("QuotaStatus")
      .Interface<AccountStatusView>("AccountStatus")
      .Interface<SuspendResponse>("SuspendResponse");
  // The last two are the store's own records, sent to the UI without a view type between. Whatever
  // their JSON fields list reaches the client, so an internal value such as the session id of an
  // impersonation has to stay off that list.
  m.Interface<types::ResellerLimits>("ResellerLimits")
      .Interface<types::ResellerUsage>("ResellerUsage")
      .Interface<ResellerUsageView>("ResellerUsageResponse")
      .Interface<CreateResellerBody>("CreateResellerBody")
      .Interface<ImpersonateStartBody>("ImpersonateStartBody")
      .Interface<ImpersonateStartResponse>("ImpersonateStartResponse")
      .Interface<ImpersonateStopResponse>("ImpersonateStopResponse")
      .Interface<ImpersonationActive>("ImpersonationActive")
      .Interface<ImpersonationInactive>("ImpersonationInactive")
      .Interface<store::Impersonation>("ImpersonationEntry")
      .Interface<store::AuditEntry>("AuditEntry");
}

}  // namespace vestrion::api::accounts
