// Suspension and unsuspension of an account and, for a reseller or administrator, of every
// active account below it. Unlike the other account operations this one talks to the agent
// within the request, and carries on past failures, reporting them as a partial outcome.
#include <algorithm>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/accounts/records.h"
#include "panel/internal/api/accounts/routes.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/cron/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::accounts {
namespace {

// The warning carries at most this much of the joined failure texts.
constexpr size_t kMaxWarningBytes = 512;
constexpr std::string_view kEllipsis = "…";

// NotServed is the agent's answer to a method its build or role does not have.
bool NotServed(const base::Error& err) {
  const auto* answer = err.As<rpc::Error>();
  return answer != nullptr && answer->Code == rpc::kCodeUnknownMethod;
}

bool IsActive(const types::Domain& dom) {
  return dom.State == types::kDomainStateActive;
}

// JoinDistinct joins the errors, each text once: an agent out of reach fails every step alike,
// and the bounded warning should still name every account.
base::Error JoinDistinct(std::vector<base::Error>& errs) {
  std::vector<base::Error> distinct;
  for (base::Error& err : errs) {
    const auto same = [&](const base::Error& e) { return e.Message() == err.Message(); };
    if (std::ranges::none_of(distinct, same)) distinct.push_back(std::move(err));
  }
  return base::Join(distinct);
}

// HostOutcome is what the page needs of the failures to say their cause and the way out.
struct HostOutcome {
  bool AgentUnreachable = false;
  std::vector<std::string> SitesNotRestored;
};

// ApplySuspensionToAgent puts one account's host state in line with the wanted flag. Every
// step is tried even after an earlier one failed; the result joins their errors.
base::Error ApplySuspensionToAgent(const AccountRoutes& d, const base::Context& ctx,
                                   const types::Account& acc, bool suspended, HostOutcome& outcome) {
  if (d.Agent == nullptr) return {};
  std::vector<base::Error> errs;
  rpc::SetWebSuspendedReq web{.UID = acc.UID, .Suspended = suspended, .Username = acc.Username};
  if (suspended) {
    // Without the list the sites still lose PHP; the vhosts stay as they are.
    if (auto doms = d.Domains.ListDomains(ctx, acc.ID, "")) {
      for (const types::Domain& dom : *doms) {
        if (IsActive(dom))
          web.Domains.push_back(rpc::SuspendDomain{.Name = dom.Name, .DocumentRoot = dom.DocRoot});
      }
    }
  }
  if (auto r = d.Agent->SetWebSuspended(ctx, web); !r) errs.push_back(r.error());
  // An agent without the databases group has no database logins to lock: nothing is skipped.
  if (auto r = d.Agent->SetDBUserLocked(ctx, rpc::SetDBUserLockedReq{.UID = acc.UID, .Locked = suspended});
      !r && !NotServed(r.error())) {
    errs.push_back(r.error());
  }
  // Postfix reads the suspended flag with the mail tables; the reload has it refuse or take
  // the account's mail again at once. An agent without the mail group has none to reload.
  if (auto r = d.Agent->ReloadMailMaps(ctx, rpc::ReloadMailMapsReq{}); !r && !NotServed(r.error())) {
    errs.push_back(r.error());
  }
  // The crontab follows the stored flag: emptied while suspended, the active jobs once lifted.
  const cron::CronStore crons{
      .Accounts = d.Accounts, .Domains = d.Domains, .Crons = d.AccountSettings, .Agent = *d.Agent};
  if (auto r = cron::PushCrontab(crons, ctx, acc.ID); !r && !NotServed(r.error())) errs.push_back(r.error());
  if (suspended) {
    // What the account started before (shells, cron jobs, SFTP sessions, what its PHP left
    // running) ends now; the steps above keep it from starting anything new.
    if (auto r = d.Agent->EndAccountProcesses(ctx, rpc::EndAccountProcessesReq{.UID = acc.UID});
        !r && !NotServed(r.error())) {
      errs.push_back(r.error());
    }
  }
  if (!suspended) {
    auto doms = d.Domains.ListDomains(ctx, acc.ID, "");
    if (!doms) {
      errs.push_back(doms.error());
    } else {
      for (const types::Domain& dom : *doms) {
        if (!IsActive(dom)) continue;
        const rpc::CreateDomainConfigReq req =
            domainconfig::BuildDomainConfigReq(ctx, dom, acc, d.ConfigSources());
        if (auto r = d.Agent->CreateDomainConfig(ctx, req); !r) {
          errs.push_back(r.error());
          outcome.SitesNotRestored.push_back(dom.Name);
        }
      }
    }
  }
  outcome.AgentUnreachable = outcome.AgentUnreachable || std::ranges::any_of(errs, rpc::NeverReachedAgent);
  return JoinDistinct(errs);
}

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

// CollectTargets is the account itself, then, for a reseller or administrator, every active
// account below it that can be read.
base::Result<std::vector<types::Account>> CollectTargets(const AccountRoutes& d, const httpserver::Request& r,
                                                         const types::Account& acc) {
  std::vector<types::Account> targets{acc};
  if (acc.Role != types::kRoleReseller && acc.Role != types::kRoleAdmin) return targets;
  auto below = d.Hierarchy.Descendants(r.Context(), acc.ID);
  if (!below) return below.error();
  for (const int64_t id : *below) {
    auto child = d.Accounts.GetAccount(r.Context(), id);
    if (child && child->State == types::kAccountStateActive) targets.push_back(std::move(*child));
  }
  return targets;
}

base::Result<handler::Answer> ToggleSuspend(const AccountRoutes& d, httpserver::Request& r, bool suspended) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  if (const auto self = auth::AccountFromContext(r); self && self->ID == *id) {
    return handler::APIError(400, "self_suspend", "you cannot suspend your own account");
  }
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(409, "account_not_active", "account is not active; cannot toggle suspension");
  }
  const auto targets = CollectTargets(d, r, *acc);
  if (!targets) return targets.error();

  std::string joined;
  bool room = true;
  bool failed = false;
  HostOutcome outcome;
  const auto record = [&](const types::Account& target, std::string_view step, const base::Error& err) {
    failed = true;
    if (room) room = AppendFailure(joined, base::Format("%s%s%s", target.Username, step, err.Message()));
  };
  for (const types::Account& target : *targets) {
    if (auto set = d.Accounts.SetAccountSuspended(r.Context(), target.ID, suspended); !set) {
      record(target, ": flag: ", set.error());
      continue;
    }
    // The vhosts are built from the account as it now is, not as it was read.
    types::Account now = target;
    now.Suspended = suspended;
    if (const base::Error err = ApplySuspensionToAgent(d, r.Context(), now, suspended, outcome)) {
      record(target, ": agent: ", err);
    }
  }

  SuspendResponse resp{.Suspended = suspended, .Affected = static_cast<int64_t>(targets->size())};
  const std::string action = suspended ? "account.suspend" : "account.unsuspend";
  const std::string target = AccountTarget(*id);
  if (!failed) {
    Audit(d.Audit, r, action, target, "ok", "");
    return handler::JSON(200, resp);
  }
  resp.Warning = "partial enforcement: " + joined;
  resp.AgentUnreachable = outcome.AgentUnreachable;
  resp.SitesNotRestored = std::move(outcome.SitesNotRestored);
  // The audit log knows only "ok" and "error": a partial outcome is an error whose detail
  // names what failed.
  Audit(d.Audit, r, action, target, "error", joined);
  return handler::JSON(202, resp);
}

}  // namespace

base::Result<handler::Answer> SuspendAccount(const AccountRoutes& d, httpserver::Request& r) {
  return ToggleSuspend(d, r, true);
}

base::Result<handler::Answer> UnsuspendAccount(const AccountRoutes& d, httpserver::Request& r) {
  return ToggleSuspend(d, r, false);
}

}  // namespace vestrion::api::accounts
