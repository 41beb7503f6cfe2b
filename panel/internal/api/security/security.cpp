// The administrator's security settings. The account switch is stored first and then
// carried to each active domain's vhost; the engine mode is applied on the host first and
// stored after; the malware automation switches are only stored, for the scan job to read.
#include "panel/internal/store/security.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/security/records.h"
#include "panel/internal/api/security/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::security {
namespace {

// Each active domain's vhost is rewritten and reloaded in turn, which takes longer than a
// request may on a large account.
constexpr auto kReapplyDeadline = std::chrono::minutes(15);
// The warning carries at most this much of the joined failure texts.
constexpr size_t kMaxWarningBytes = 512;
constexpr std::string_view kEllipsis = "…";
constexpr int64_t kDecisionLimit = 200;
constexpr std::string_view kDefaultWAFMode = "On";

struct SecurityRoutes {
  store::AccountRepo& Accounts;
  store::DomainRepo& Domains;
  store::SecurityRepo& Security;
  store::SettingsRepo& Audit;
  domainconfig::Sources Config;
  agentclient::Interface& Agent;
};

// AppendFailure adds one failure text to the joined list; it reports false once the list
// is full and nothing more may be added.
bool AppendFailure(std::string& joined, std::string_view text) {
  if (!joined.empty()) joined += "; ";
  joined += text;
  if (joined.size() <= kMaxWarningBytes) return true;
  size_t cut = kMaxWarningBytes;
  // Never split a UTF-8 sequence: back off to the first byte of the character cut through.
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0U) == 0x80U) --cut;
  joined.resize(cut);
  joined += kEllipsis;
  return false;
}

// ReapplyAccountWAF rewrites the vhosts of the account's active domains with waf_disabled
// and gives the failures, one text each, in domain order.
std::vector<std::string> ReapplyAccountWAF(const SecurityRoutes& d, const base::Context& ctx,
                                           const types::Account& acc, bool waf_disabled) {
  auto domains = d.Domains.ListDomains(ctx, acc.ID, "");
  if (!domains) return {"list domains: " + domains.error().Message()};
  std::vector<std::string> failures;
  for (const types::Domain& dom : *domains) {
    if (dom.State != types::kDomainStateActive) continue;
    rpc::CreateDomainConfigReq req = domainconfig::BuildDomainConfigReq(ctx, dom, acc, d.Config);
    req.WAFDisabled = waf_disabled;
    if (auto res = d.Agent.CreateDomainConfig(ctx, req); !res) {
      failures.push_back(dom.Name + ": " + res.error().Message());
    }
  }
  return failures;
}

std::string JoinFailures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const std::string& text : failures) {
    if (!AppendFailure(joined, text)) break;
  }
  return joined;
}

base::Result<handler::Answer> AccountWAFSet(const SecurityRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(kReapplyDeadline);
  const auto id = AccountIDFromPath(r);
  if (!id) return id.error();
  auto body = DecodeJSON<AccountWAFBody>(r);
  if (!body) return body.error();
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) return handler::APIError(404, "no_account", "account not found");
  if (auto set = d.Security.SetAccountWAFEnabled(r.Context(), *id, body->Enabled); !set) {
    return handler::Relabel(set.error(), 500, "set_failed");
  }
  // The stored switch stays when a domain fails: the next re-application of that domain
  // carries it.
  const std::vector<std::string> failures = ReapplyAccountWAF(d, r.Context(), *acc, !body->Enabled);
  AccountWAFAnswer answer{.Enabled = body->Enabled, .DomainsReapplied = failures.empty()};
  if (failures.empty()) {
    Audit(d.Audit, r, "waf.account", AccountTarget(*id), "ok", "");
    return handler::JSON(200, answer);
  }
  const std::string joined = JoinFailures(failures);
  answer.Warning = "partial enforcement: " + joined;
  // The audit log knows only "ok" and "error": a partial outcome is an error whose detail
  // names what failed.
  Audit(d.Audit, r, "waf.account", AccountTarget(*id), "error", joined);
  return handler::JSON(202, answer);
}

std::string StoredWAFMode(const SecurityRoutes& d, const base::Context& ctx) {
  return d.Security.GetSecuritySetting(ctx, store::kSettingWAFMode, kDefaultWAFMode)
      .value_or(std::string(kDefaultWAFMode));
}

base::Result<handler::Answer> WAFModeGet(const SecurityRoutes& d, httpserver::Request& r) {
  return handler::JSON(200, WAFMode{.Mode = StoredWAFMode(d, r.Context())});
}

bool KnownWAFMode(std::string_view mode) {
  return mode == "On" || mode == "DetectionOnly" || mode == "Off";
}

base::Result<handler::Answer> WAFModeSet(const SecurityRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<WAFMode>(r);
  if (!body) return body.error();
  if (!KnownWAFMode(body->Mode)) {
    return handler::APIError(400, "bad_mode", "mode must be On, DetectionOnly, or Off");
  }
  // The host first: a mode nginx refused is never recorded as the host's.
  if (auto res = d.Agent.WAFSetMode(r.Context(), rpc::WAFSetModeReq{.Mode = body->Mode}); !res) {
    return handler::Relabel(res.error(), 502, "agent_failed");
  }
  if (auto set = d.Security.SetSecuritySetting(r.Context(), store::kSettingWAFMode, body->Mode); !set) {
    return handler::Relabel(set.error(), 500, "persist_failed");
  }
  Audit(d.Audit, r, "waf.mode", "global", "ok", body->Mode);
  return handler::JSON(200, WAFMode{.Mode = body->Mode});
}

base::Result<handler::Answer> CrowdSecDecisions(const SecurityRoutes& d, httpserver::Request& r) {
  auto res = d.Agent.CrowdSecDecisions(r.Context(), rpc::CrowdSecDecisionsReq{.Limit = kDecisionLimit});
  // Where CrowdSec is not installed or not running the page says so; why is the agent's log's.
  if (!res) return handler::JSON(200, CrowdSecDecisionsAnswer{.Unavailable = true});
  if (res->Decisions.size() > static_cast<size_t>(kDecisionLimit)) res->Decisions.resize(kDecisionLimit);
  return handler::JSON(200, CrowdSecDecisionsAnswer{.Decisions = std::move(res->Decisions)});
}

MalwareAutomation ReadAutomation(const SecurityRoutes& d, const base::Context& ctx) {
  const MalwareAutomation defaults;
  return {.AutoQuarantine =
              d.Security.GetSecurityBool(ctx, store::kSettingMalwareAutoQuarantine, defaults.AutoQuarantine),
          .AutoClean = d.Security.GetSecurityBool(ctx, store::kSettingMalwareAutoClean, defaults.AutoClean),
          .AutoSuspend =
              d.Security.GetSecurityBool(ctx, store::kSettingMalwareAutoSuspend, defaults.AutoSuspend)};
}

base::Result<handler::Answer> MalwareAutomationGet(const SecurityRoutes& d, httpserver::Request& r) {
  return handler::JSON(200, ReadAutomation(d, r.Context()));
}

base::Result<handler::Answer> MalwareAutomationSet(const SecurityRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<MalwareAutomationBody>(r);
  if (!body) return body.error();
  const std::pair<std::string_view, const std::optional<bool>&> members[] = {
      {store::kSettingMalwareAutoQuarantine, body->AutoQuarantine},
      {store::kSettingMalwareAutoClean, body->AutoClean},
      {store::kSettingMalwareAutoSuspend, body->AutoSuspend},
  };
  for (const auto& [key, value] : members) {
    if (!value) continue;
    if (auto set = d.Security.SetSecurityBool(r.Context(), key, *value); !set) {
      return handler::Relabel(set.error(), 500, "persist_failed");
    }
    Audit(d.Audit, r, "malware." + std::string(key.substr(std::string_view("malware_").size())), "global",
          "ok", *value ? "true" : "false");
  }
  return handler::JSON(200, ReadAutomation(d, r.Context()));
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  if (deps.Agent == nullptr) return;
  store::Repos& repos = deps.Repos;
  const SecurityRoutes d{.Accounts = repos.Accounts,
                         .Domains = repos.Domains,
                         .Security = repos.Security,
                         .Audit = repos.Settings,
                         .Config = {.Packages = repos.Packages,
                                    .AccountSettings = repos.AccountSettings,
                                    .Security = repos.Security,
                                    .Certificates = repos.Certificates},
                         .Agent = *deps.Agent};
  using Fn = handler::Func<SecurityRoutes>;
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("PUT /api/accounts/{id}/waf", admin(AccountWAFSet));
  mux.Handle("GET /api/security/waf", admin(WAFModeGet));
  mux.Handle("PUT /api/security/waf", admin(WAFModeSet));
  mux.Handle("GET /api/security/crowdsec/decisions", admin(CrowdSecDecisions));
  mux.Handle("GET /api/security/malware-automation", admin(MalwareAutomationGet));
  mux.Handle("PUT /api/security/malware-automation", admin(MalwareAutomationSet));
}

}  // namespace vestrion::api::security
