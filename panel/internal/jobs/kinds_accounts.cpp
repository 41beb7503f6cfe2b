// The account kinds' declarations.
#include "panel/internal/jobs/kinds_accounts.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::jobs {
namespace {

using agentclient::AccountsInterface;
using agentclient::DNSInterface;
using agentclient::MailInterface;
using agentclient::WebInterface;

// A host that holds uid after uid for others (users made outside the panel) fails the
// account after this many moves, with the agent's last answer.
constexpr int kMaxUIDMoves = 64;

bool UIDTaken(const base::Error& err) {
  const auto* answer = err.As<rpc::Error>();
  return answer != nullptr && answer->Code == rpc::kCodeUIDTaken;
}

// CurrentAccount reads the job's account; absent when the job names none or its row is gone.
base::Result<std::optional<types::Account>> CurrentAccount(const base::Context& ctx,
                                                           store::AccountRepo& accounts,
                                                           const store::Job& job) {
  const int64_t id = job.AccountID.value_or(0);
  if (id <= 0) return std::optional<types::Account>();
  auto acc = accounts.GetAccount(ctx, id);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return std::optional<types::Account>();
    return acc.error();
  }
  return std::optional<types::Account>(std::move(*acc));
}

// CreateOnHost provisions the account; when the host holds its uid for someone else, the
// account moves to the next uid and the agent is asked again, so that the account does not
// fail for good over a number the panel could not see taken.
base::Result<std::string> CreateOnHost(const base::Context& ctx, AccountsInterface& agent,
                                       store::AccountRepo* accounts, const base::Logger& log,
                                       const store::Job& job, rpc::CreateAccountReq req) {
  std::optional<types::Account> acc;
  if (accounts != nullptr) {
    auto current = CurrentAccount(ctx, *accounts, job);
    if (!current) return current.error();
    acc = std::move(*current);
  }
  // The row's uid is the account's: an earlier run may have moved it off the payload's.
  if (acc) req.UID = acc->UID;
  for (int moves = 0;; ++moves) {
    auto resp = agent.CreateAccount(ctx, req);
    if (resp) return EncodeResult(*resp);
    if (!acc || !UIDTaken(resp.error()) || moves == kMaxUIDMoves) return resp.error();
    auto next = accounts->MoveAccountUID(ctx, acc->ID, req.UID);
    if (!next) return base::Errorf("%w; the account keeps it: %w", resp.error(), next.error());
    log.Info("account uid held on the host; moved to the next",
             {{"account_id", acc->ID}, {"from", req.UID}, {"to", *next}, {"err", resp.error()}});
    req.UID = *next;
  }
}

// OnJobAccount changes the job's own account; a job without one names no record.
template <typename F>
base::Result<void> OnJobAccount(const store::Job& job, F&& change) {
  return OnID(job.AccountID.value_or(0), std::forward<F>(change));
}

Kind DeclareAccountCreate(const KindDeps& deps) {
  return Declare(KindDecl<AccountCreate>{
      .PayloadName = "create",
      .Run =
          [&agent = static_cast<AccountsInterface&>(deps.Agent), accounts = deps.Accounts, log = deps.Log](
              const base::Context& ctx, const store::Job& job, const rpc::CreateAccountReq& req) {
            return CreateOnHost(ctx, agent, accounts, log, job, req);
          },
      .OnSuccess =
          [](store::sqlite::Conn& tx, const store::Job& job, const rpc::CreateAccountReq& /*req*/) {
            return OnJobAccount(
                job, [&](int64_t id) { return store::SetAccountState(tx, id, types::kAccountStateActive); });
          },
      .OnFailure =
          [](store::sqlite::Conn& tx, const store::Job& job, const rpc::CreateAccountReq& /*req*/,
             std::string_view /*error_text*/) {
            return OnJobAccount(
                job, [&](int64_t id) { return store::SetAccountState(tx, id, types::kAccountStateFailed); });
          },
  });
}

// Sites is what taking an account's sites off the host sends to: the vhosts and pools, and
// the zones.
struct Sites {
  WebInterface& Web;
  DNSInterface& DNS;
};

// RemoveSites takes every site of the account off the host, with the requests a domain's
// deletion sends (vhosts, pool, certificate files, cache) and its DNS zone, which the agent
// takes as removed when it is gone already. Every domain is tried; any failure is answered
// and the account's user must then stay, since a pool left behind still runs as it.
base::Result<void> RemoveSites(const base::Context& ctx, const Sites& host, store::DomainRepo& domains,
                               store::DNSRepo& dns, const types::Account& acc) {
  auto sites = domains.ListDomains(ctx, acc.ID, "");
  if (!sites) return base::Errorf("list the account's domains: %w", sites.error());
  std::vector<base::Error> errs;
  for (auto dom = sites->begin(); dom != sites->end(); ++dom) {
    // A PHP version's pool goes with the last of the account's domains that runs on it.
    const bool keep_pool = std::any_of(dom + 1, sites->end(), [&](const types::Domain& later) {
      return later.PHPVersion == dom->PHPVersion;
    });
    const rpc::RemoveDomainConfigReq site{
        .Domain = dom->Name, .UID = acc.UID, .PHPVersion = dom->PHPVersion, .KeepPool = keep_pool};
    if (auto removed = host.Web.RemoveDomainConfig(ctx, site); !removed) {
      errs.push_back(base::Errorf("remove site %s: %w", dom->Name, removed.error()));
    }
    auto zone = dns.GetDNSZoneByDomain(ctx, dom->ID);
    if (!zone) {
      if (!zone.error().Is(store::ErrNotFound)) errs.push_back(zone.error());
      continue;
    }
    if (auto removed = host.DNS.DeleteDNSZone(ctx, rpc::DeleteDNSZoneReq{.Zone = zone->ZoneName + "."});
        !removed) {
      errs.push_back(base::Errorf("remove zone %s: %w", zone->ZoneName, removed.error()));
    }
  }
  // Pools no domain names any more (an old PHP version's, say) run as the user too.
  if (auto removed = host.Web.RemoveAccountPools(ctx, rpc::RemoveAccountPoolsReq{.UID = acc.UID}); !removed) {
    errs.push_back(base::Errorf("remove the account's pools: %w", removed.error()));
  }
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

// RemoveStagedImports removes the archives staged in dir for imports into the account
// ("acct-<id>-*") and by the migration items that made it, that no restore has read: with
// the account gone, nothing ever will. The items are found while the account's row exists.
void RemoveStagedImports(const base::Context& ctx, const std::string& dir, store::ForeignRepo* foreign,
                         int64_t account_id) {
  if (dir.empty()) return;
  const std::string prefix = base::Format("acct-%d-", account_id);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  if (foreign == nullptr) return;
  if (auto items = foreign->DA().ListItemsOfAccount(ctx, account_id)) {
    for (const auto& row : *items) std::filesystem::remove(dir + "/" + DAStagingName(row.Item), ec);
  }
  if (auto items = foreign->WHM().ListItemsOfAccount(ctx, account_id)) {
    for (const auto& row : *items) std::filesystem::remove(dir + "/" + WHMStagingName(row.Item), ec);
  }
}

// AccountDeletion is what deleting an account on the host reads and sends to.
struct AccountDeletion {
  AccountsInterface& Users;
  MailInterface& HostMail;
  Sites Host;
  store::AccountRepo* Accounts = nullptr;
  store::DomainRepo* Domains = nullptr;
  store::DNSRepo* DNS = nullptr;
  store::MailRepo* Mail = nullptr;  // null: the account's mail domains are not read
  AccountMail* NodeMail = nullptr;
  std::string Staging;
  store::ForeignRepo* Foreign = nullptr;  // the migration items whose staging goes too

  static AccountDeletion Of(const KindDeps& deps) {
    return AccountDeletion{.Users = deps.Agent,
                           .HostMail = deps.Agent,
                           .Host = Sites{.Web = deps.Agent, .DNS = deps.Agent},
                           .Accounts = deps.Accounts,
                           .Domains = deps.Domains,
                           .DNS = deps.DNS,
                           .Mail = deps.Mail,
                           .NodeMail = deps.AccountMailRemover,
                           .Staging = deps.ImportStagingDir,
                           .Foreign = deps.Repos != nullptr ? &deps.Repos->Foreign : nullptr};
  }

  // Run takes the account account_id (0: none, only the user of req) off the host: its sites
  // and zones, its mail on a mail node, its mail domains' DKIM keys, its user and the imports
  // staged for it.
  base::Result<std::string> Run(const base::Context& ctx, std::string_view kind, int64_t account_id,
                                rpc::DeleteAccountReq req) const {
    if (account_id > 0) {
      if (Accounts == nullptr || Domains == nullptr || DNS == nullptr) {
        return base::Errorf("%s: the worker has no store to read the account's domains from", kind);
      }
      auto acc = Accounts->GetAccount(ctx, account_id);
      if (!acc && !acc.error().Is(store::ErrNotFound)) return acc.error();
      if (acc) {
        // The row names the account's user as the host knows it, also for payloads queued
        // before they carried the name.
        req.UID = acc->UID;
        if (req.Username.empty()) req.Username = acc->Username;
        // The sites first: their pools run as the account's user.
        if (auto removed = RemoveSites(ctx, Host, *Domains, *DNS, *acc); !removed) return removed.error();
        // Mail kept on a mail node would go on being accepted there for the account.
        if (NodeMail != nullptr) {
          if (auto removed = NodeMail->RemoveAccountMail(ctx, acc->ID); !removed) {
            return base::Errorf("remove the account's mail on the mail node: %w", removed.error());
          }
        }
        if (auto removed = RemoveMailDomains(ctx, *acc); !removed) return removed.error();
      }
    }
    auto deleted = Send<&AccountsInterface::DeleteAccount>(Users, ctx, req);
    if (deleted && account_id > 0) RemoveStagedImports(ctx, Staging, Foreign, account_id);
    return deleted;
  }

  base::Result<void> RemoveMailDomains(const base::Context& ctx, const types::Account& acc) const;
};

// RemoveMailDomains removes what this host keeps of the account's mail domains outside its
// home: their DKIM keys, which would otherwise sign for a later owner of the domain.
base::Result<void> AccountDeletion::RemoveMailDomains(const base::Context& ctx,
                                                      const types::Account& acc) const {
  if (Mail == nullptr) return {};
  auto domains = Mail->ListMailDomains(ctx, acc.ID);
  if (!domains) return domains.error();
  for (const store::MailDomain& md : *domains) {
    auto removed =
        HostMail.RemoveMailDomain(ctx, rpc::RemoveMailDomainReq{.UID = acc.UID, .Domain = md.Domain});
    if (!removed) return base::Errorf("remove mail domain %s: %w", md.Domain, removed.error());
  }
  return {};
}

Kind DeclareAccountDelete(const KindDeps& deps) {
  // A failure leaves the account "deleting", for the delete to be asked again. An account that
  // others still name as their parent keeps its row, "deleting", which signs in no more.
  return Declare(KindDecl<AccountDelete>{
      .PayloadName = "delete",
      .Run =
          [deletion = AccountDeletion::Of(deps)](const base::Context& ctx, const store::Job& job,
                                                 const rpc::DeleteAccountReq& payload) {
            return deletion.Run(ctx, job.Kind, job.AccountID.value_or(0), payload);
          },
      .OnSuccess =
          [](store::sqlite::Conn& tx, const store::Job& job, const rpc::DeleteAccountReq& /*req*/) {
            return OnJobAccount(job, [&](int64_t id) { return store::DeleteAccount(tx, id); });
          },
  });
}

}  // namespace

std::vector<Kind> AccountKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  kinds.push_back(DeclareAccountCreate(deps));
  kinds.push_back(DeclareAccountDelete(deps));
  kinds.push_back(Declare(KindDecl<AccountSetLimits>{
      .PayloadName = "set_limits",
      .Run = SendPayload<&AccountsInterface::SetLimits, AccountSetLimits>(deps.Agent),
  }));
  kinds.push_back(Declare(KindDecl<AccountFPMRetune>{
      .PayloadName = "fpm_retune",
      .Run = SendPayload<&WebInterface::RetuneFPMPools, AccountFPMRetune>(deps.Agent),
  }));
  return kinds;
}

base::Result<void> DeleteAccountNow(const KindDeps& deps, const base::Context& ctx,
                                    const types::Account& acct) {
  if (deps.Repos == nullptr) return base::New("delete account: the worker has no store");
  store::Repos& repos = *deps.Repos;
  const rpc::DeleteAccountReq req{.UID = acct.UID, .Purge = true, .Username = acct.Username};
  if (auto marked = repos.Accounts.SetAccountState(ctx, acct.ID, types::kAccountStateDeleting); !marked) {
    return marked.error();
  }
  auto done = AccountDeletion::Of(deps).Run(ctx, kKindAccountDelete, acct.ID, req);
  if (!done) {
    // As a failed delete of the accounts routes leaves it: "deleting", with its job to finish.
    (void)repos.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
      return Enqueue<AccountDelete>(conn, req, acct.ID);
    });
    return done.error();
  }
  return repos.Accounts.DeleteAccount(ctx, acct.ID);
}

}  // namespace vestrion::jobs
