// Mail domains, and the DNS records that send a domain's mail here and vouch for it.
#include "panel/internal/store/domains.h"

#include <algorithm>
#include <span>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::api::mail {
namespace {

using store::sqlite::Conn;

constexpr std::string_view kNotOwned = "this account does not own that domain — add it first under Domains";

std::string Normal(std::string_view name) {
  return base::AsciiLower(base::Trim(name));
}

std::string DomainTarget(int64_t id) {
  return "mail_domain:" + std::to_string(id);
}

// OwnedDomain is the account's hosting domain of exactly name, whatever its state.
base::Result<types::Domain> OwnedDomain(const MailRoutes& d, const base::Context& ctx, int64_t account_id,
                                        std::string_view name) {
  auto doms = d.Domains.ListDomains(ctx, account_id, "");
  if (!doms) return handler::Relabel(doms.error(), 500, "internal");
  const auto it = std::ranges::find_if(*doms, [&](const types::Domain& dom) { return dom.Name == name; });
  if (it == doms->end()) return handler::APIError(400, "domain_not_owned", std::string(kNotOwned));
  return *it;
}

// MailRecord is one record that mail publication serves.
struct MailRecord {
  std::string Name;
  std::string Type;
  std::string Content;
  bool ReplacesOwn = false;  // our earlier record of this kind at the name goes
};

std::string Unquoted(std::string_view content) {
  if (content.size() >= 2 && content.front() == '"' && content.back() == '"') {
    content = content.substr(1, content.size() - 2);
  }
  return std::string(content);
}

// Supersedes tells an earlier managed record that rec takes the place of: the MX, or the SPF
// text, at the same name. The owner's own records are never managed.
bool Supersedes(const MailRecord& rec, const store::DNSRecord& old) {
  if (!rec.ReplacesOwn || !old.Managed || old.Type != rec.Type || !dns::SameDNSName(old.Name, rec.Name)) {
    return false;
  }
  if (Unquoted(old.Content) == Unquoted(rec.Content)) return false;
  return rec.Type == "MX" || Unquoted(old.Content).starts_with("v=spf1");
}

// PublishRecord stores rec in the zone in place of what it supersedes, and queues the whole
// record set of its name and type, so the owner's other records of the set stay served.
base::Result<void> PublishRecord(Conn& conn, const store::DNSZone& zone, int64_t account_id,
                                 const MailRecord& rec) {
  auto records = store::ListDNSRecords(conn, zone.ID);
  if (!records) return records.error();
  for (const store::DNSRecord& old : *records) {
    if (!Supersedes(rec, old)) continue;
    if (auto gone = store::DeleteDNSRecord(conn, old.ID); !gone) return gone.error();
  }
  auto stored = store::InSavepoint(conn, [&](Conn& c) {
    return store::InsertDNSRecord(c, store::NewDNSRecord{.ZoneID = zone.ID,
                                                         .Name = rec.Name,
                                                         .Type = rec.Type,
                                                         .Content = rec.Content,
                                                         .TTL = store::kDefaultDNSTTL,
                                                         .Managed = true});
  });
  if (!stored && !store::IsUniqueViolation(stored.error())) return stored.error();
  auto job =
      dns::QueueRecordUpsert(conn, zone, rec.Name, rec.Type, store::kDefaultDNSTTL, rec.Content, account_id);
  if (!job) return job.error();
  return {};
}

// ZoneOf is the zone a domain's records live in: its own, or a subdomain's or parked
// domain's parent's.
base::Result<store::DNSZone> ZoneOf(const MailRoutes& d, const base::Context& ctx, const types::Domain& dom) {
  int64_t id = dom.ID;
  if ((dom.Type == types::kDomainTypeSubdomain || dom.Type == types::kDomainTypeParked) && dom.ParentID) {
    id = *dom.ParentID;
  }
  return d.DNS.GetDNSZoneByDomain(ctx, id);
}

// SPFSender is the host that sends a domain's mail besides its MX: the active mail node's,
// else the configured mail host name.
std::string SPFSender(const MailRoutes& d, const base::Context& ctx) {
  if (auto node = d.Mail.GetMailNodeInForce(ctx)) {
    if (std::string host = mailbackend::NodeHost(node->BaseURL); !host.empty()) return host;
  }
  return std::string(base::Trim(d.MailHostname));
}

}  // namespace

void PublishMailDNS(const MailRoutes& d, const base::Context& ctx, const types::Domain& dom) {
  if (d.Agent == nullptr || d.MailHostname.empty()) return;
  auto zone = ZoneOf(d, ctx, dom);
  if (!zone) return;
  const std::string sender = SPFSender(d, ctx);
  std::vector<MailRecord> records = {
      {.Name = dom.Name, .Type = "MX", .Content = "10 " + d.MailHostname + ".", .ReplacesOwn = true},
      {.Name = dom.Name,
       .Type = "TXT",
       .Content = sender.empty() ? R"("v=spf1 mx ~all")" : "\"v=spf1 mx a:" + sender + " ~all\"",
       .ReplacesOwn = true},
  };
  if (auto key = d.Agent->EnsureDKIMKey(ctx, rpc::EnsureDKIMKeyReq{.Domain = dom.Name})) {
    records.push_back(
        {.Name = "default._domainkey." + dom.Name, .Type = "TXT", .Content = DKIMTXTContent(key->DNSRecord)});
  } else {
    d.Log.Warn("mail dns: dkim key", {{"domain", dom.Name}, {"err", key.error()}});
  }
  records.push_back({.Name = "_dmarc." + dom.Name,
                     .Type = "TXT",
                     .Content = "\"v=DMARC1; p=quarantine; rua=mailto:postmaster@" + dom.Name +
                                "; ruf=mailto:postmaster@" + dom.Name + "\""});
  for (const MailRecord& rec : records) {
    auto published =
        d.Work.InTx(ctx, [&](Conn& conn) { return PublishRecord(conn, *zone, dom.AccountID, rec); });
    if (!published) {
      d.Log.Warn("mail dns record", {{"name", rec.Name}, {"type", rec.Type}, {"err", published.error()}});
    }
  }
  WakeWorker(d);
}

base::Result<Answer> ListMailDomains(const MailRoutes& d, httpserver::Request& r) {
  const auto scope = OwnScopeFromQuery(r, "account_id must be integer");
  if (!scope) return scope.error();
  auto rows = ListInScope<store::MailDomain>(
      *scope,
      [&](std::span<const int64_t> ids) { return d.Mail.ListMailDomainsOfAccounts(r.Context(), ids); },
      [&] { return d.Mail.ListMailDomains(r.Context(), 0); });
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  return handler::JSON(200, *rows);
}

base::Result<Answer> CreateMailDomain(const MailRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateMailDomainBody>(r);
  if (!body) return body.error();
  const std::string name = Normal(body->Domain);
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  if (body->AccountID == 0 || name.empty()) {
    return handler::APIError(400, "bad_request", "account_id and domain required");
  }
  if (!ValidDomain(name)) return handler::APIError(400, "bad_domain", "domain is not a valid DNS name");
  auto acc = d.Accounts.GetAccount(r.Context(), body->AccountID);
  if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
  auto dom = OwnedDomain(d, r.Context(), acc->ID, name);
  if (!dom) return dom.error();
  auto id = d.Mail.CreateMailDomain(r.Context(), acc->ID, name);
  if (!id) {
    return handler::When(id.error(), store::ErrMailDomainExists,
                         handler::APIError(409, "exists", "mail domain already exists"));
  }
  if (d.Agent != nullptr) {
    if (auto made =
            d.Agent->EnsureMailDomain(r.Context(), rpc::EnsureMailDomainReq{.UID = acc->UID, .Domain = name});
        !made) {
      return handler::Relabel(made.error(), 500, "agent_error");
    }
  }
  PublishMailDNS(d, r.Context(), *dom);
  auto row = d.Mail.GetMailDomain(r.Context(), *id);
  if (!row) return handler::Relabel(row.error(), 500, "internal");
  Audit(d.Settings, r, "mail.domain_create", DomainTarget(*id), "ok", "");
  return handler::JSON(201, *row);
}

namespace {

// RemoveFromNode deletes the domain's mailboxes and aliases on the mail node in force, whose
// rows would otherwise keep accepting mail for a domain the panel no longer has.
base::Result<void> RemoveFromNode(const MailRoutes& d, const base::Context& ctx,
                                  const store::MailDomain& md) {
  auto boxes = d.Mail.ListMailboxes(ctx, md.AccountID);
  if (!boxes) return handler::Relabel(boxes.error(), 500, "internal");
  auto aliases = d.Mail.ListMailAliasesForDomain(ctx, md.ID);
  if (!aliases) return handler::Relabel(aliases.error(), 500, "internal");
  return OnNode(d, ctx, "domain delete", [&](mailbackend::MailBackend& node) -> base::Result<void> {
    for (const store::Mailbox& box : *boxes) {
      if (box.DomainID != md.ID) continue;
      if (auto gone = node.DeleteMailbox(ctx, 0, md.Domain, box.LocalPart); !gone) return gone.error();
    }
    for (const store::MailAlias& alias : *aliases) {
      if (auto gone = node.DeleteAlias(ctx, md.Domain, alias.LocalPart); !gone) return gone.error();
    }
    return {};
  });
}

}  // namespace

base::Result<Answer> DeleteMailDomain(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto md = d.Mail.GetMailDomain(r.Context(), *id);
  if (!md) return handler::NotFoundAs(md.error(), "mail domain not found");
  if (!OwnAccountOrAdmin(r, md->AccountID)) return Forbidden();
  auto on_node = RemoteBackend(d, r.Context());
  if (!on_node || *on_node) {
    if (auto gone = RemoveFromNode(d, r.Context(), *md); !gone) return gone.error();
  }
  // This host keeps the domain's DKIM key with a mail node too, and its Maildirs without one.
  if (auto acc = d.Accounts.GetAccount(r.Context(), md->AccountID); acc && d.Agent != nullptr) {
    // The row goes only once its mail is gone: a row kept is a domain the owner can delete again.
    if (auto removed = d.Agent->RemoveMailDomain(
            r.Context(), rpc::RemoveMailDomainReq{.UID = acc->UID, .Domain = md->Domain});
        !removed) {
      return handler::Relabel(removed.error(), 500, "agent_error");
    }
  }
  if (auto gone = d.Mail.DeleteMailDomain(r.Context(), md->ID); !gone) {
    return handler::Relabel(gone.error(), 500, "internal");
  }
  Audit(d.Settings, r, "mail.domain_delete", DomainTarget(md->ID), "ok", "");
  return handler::NoContent();
}

base::Result<store::MailDomain> EnsureMailDomainForName(const MailRoutes& d, httpserver::Request& r,
                                                        int64_t account_id, std::string_view raw) {
  const base::Context& ctx = r.Context();
  const std::string name = Normal(raw);
  if (account_id == 0 || name.empty()) {
    return handler::APIError(400, "bad_request", "account_id and domain required");
  }
  if (!ValidDomain(name)) return handler::APIError(400, "bad_domain", "domain is not a valid DNS name");
  auto dom = OwnedDomain(d, ctx, account_id, name);
  if (!dom) return dom.error();
  auto acc = d.Accounts.GetAccount(ctx, account_id);
  if (!acc) return handler::Relabel(acc.error(), 500, "internal");
  auto md = d.Mail.GetMailDomainByName(ctx, name);
  if (!md) {
    if (!md.error().Is(store::ErrNotFound)) return handler::Relabel(md.error(), 500, "internal");
    auto id = d.Mail.CreateMailDomain(ctx, account_id, name);
    if (!id && !id.error().Is(store::ErrMailDomainExists))
      return handler::Relabel(id.error(), 500, "internal");
    md = id ? d.Mail.GetMailDomain(ctx, *id) : d.Mail.GetMailDomainByName(ctx, name);
    if (!md) return handler::APIError(500, "internal", "could not resolve mail domain");
  }
  // A mail domain left by the name's earlier owner is not this account's to fill.
  if (md->AccountID != account_id) return Forbidden();
  if (d.Agent != nullptr) {
    if (auto made = d.Agent->EnsureMailDomain(ctx, rpc::EnsureMailDomainReq{.UID = acc->UID, .Domain = name});
        !made) {
      return handler::Relabel(made.error(), 502, "agent_error");
    }
  }
  PublishMailDNS(d, ctx, *dom);
  return md;
}

}  // namespace vestrion::api::mail
