// Mail aliases: forwarders of a mail domain, kept in panel.db, which Postfix reads, and on the
// mail node in force, whose Postfix reads its own database.
#include <algorithm>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/types/checks.h"

namespace vestrion::api::mail {
namespace {

// Create and update share this check, so an alias cannot be changed to a target that would have
// been refused at its creation.
bool ValidTarget(std::string_view target) {
  return types::ValidAliasTarget(target);
}

bool ValidAliasLocalPart(std::string_view local_part) {
  return types::ValidAliasLocalPart(local_part);
}

// Names an alias in the audit log: ID 7 gives "alias:7".
std::string AliasTarget(int64_t id) {
  return "alias:" + std::to_string(id);
}

// Must carry the same status and text as the answer for a missing alias in AliasOf, or the two
// cases could be told apart.
base::Error AliasNotFound() {
  return handler::APIError(404, "not_found", "alias not found");
}

// AliasOf reads the alias of the path and its domain; another account's alias is as missing
// as none.
base::Result<store::MailAlias> AliasOf(const MailRoutes& d, httpserver::Request& r, int64_t id) {
  auto alias = d.Mail.GetMailAlias(r.Context(), id);
  if (!alias) return handler::NotFoundAs(alias.error(), "alias not found");
  // Ownership is checked through the domain, which holds the account. A failed read is a 500 and
  // not a 404, because the alias itself was found.
  auto md = d.Mail.GetMailDomain(r.Context(), alias->DomainID);
  if (!md) return handler::Relabel(md.error(), 500, "internal");
  if (!OwnAccountOrAdmin(r, md->AccountID)) return AliasNotFound();
  return alias;
}

}  // namespace

// The ID in the path is the mail domain's, not an alias's. A domain without aliases answers 200
// with an empty list.
base::Result<Answer> ListMailAliases(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto md = d.Mail.GetMailDomain(r.Context(), *id);
  if (!md) return handler::NotFoundAs(md.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, md->AccountID)) return handler::APIError(404, "not_found", "domain not found");
  auto rows = d.Mail.ListMailAliasesForDomain(r.Context(), md->ID);
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  std::vector<MailAliasRecord> out;
  out.reserve(rows->size());
  std::ranges::transform(*rows, std::back_inserter(out), [](const store::MailAlias& a) {
    return MailAliasRecord{.ID = a.ID,
                           .DomainID = a.DomainID,
                           .Domain = a.Domain,
                           .LocalPart = a.LocalPart,
                           .Target = a.Target,
                           .CreatedAt = a.CreatedAt,
                           .UpdatedAt = a.UpdatedAt};
  });
  return handler::JSON(200, out);
}

// Stores the row, then tells the node, then reloads the maps. The body names the domain by name,
// so its row is looked up first for the owner and the ID.
base::Result<Answer> CreateMailAlias(const MailRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateAliasBody>(r);
  if (!body) return body.error();
  if (!ValidDomain(body->Domain)) return handler::APIError(400, "bad_domain", "invalid domain");
  if (!ValidAliasLocalPart(body->LocalPart))
    return handler::APIError(400, "bad_local_part", "invalid local part");
  if (!ValidTarget(body->Target)) {
    return handler::APIError(400, "bad_target", "target must be one or more email addresses");
  }
  auto md = d.Mail.GetMailDomainByName(r.Context(), body->Domain);
  if (!md) return handler::NotFoundAs(md.error(), "domain not found");
  // Another account's domain gets the answer of a missing one, so the route does not tell which
  // domains are hosted here.
  if (!OwnAccountOrAdmin(r, md->AccountID)) return handler::APIError(404, "not_found", "domain not found");
  auto id = d.Mail.CreateMailAlias(r.Context(), md->ID, body->LocalPart, body->Target);
  // The insert itself reports a duplicate, so no lookup is made beforehand and two equal requests
  // cannot both pass one.
  if (!id) {
    return handler::When(id.error(), store::ErrMailAliasExists,
                         handler::APIError(409, "exists", "alias already exists"));
  }
  // The row comes before the node here, unlike in update and delete: a duplicate stops at the
  // store, and the node is not asked to change an alias that already exists.
  if (auto sent = OnNode(d, r.Context(), "alias create",
                         [&](mailbackend::MailBackend& node) {
                           return node.CreateAlias(r.Context(), md->Domain, body->LocalPart, body->Target);
                         });
      !sent) {
    // An alias the node does not know would not forward: the row goes again.
    (void)d.Mail.DeleteMailAlias(r.Context(), *id);
    return sent.error();
  }
  // Comes after both writes, so the reload is not run for an alias that has just been taken back.
  ReloadMailMaps(d, r.Context());
  Audit(d.Settings, r, "mail.alias_create", AliasTarget(*id), "ok",
        body->LocalPart + "@" + md->Domain + " -> " + body->Target);
  return handler::JSON(
      201, MailAliasAnswer{
               .ID = *id, .Domain = body->Domain, .LocalPart = body->LocalPart, .Target = body->Target});
}

// Only the target can change; domain and local part come from the stored alias, not from the body.
base::Result<Answer> UpdateMailAlias(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto body = DecodeJSON<UpdateAliasBody>(r);
  if (!body) return body.error();
  if (!ValidTarget(body->Target)) {
    return handler::APIError(400, "bad_target", "target must be one or more email addresses");
  }
  auto alias = AliasOf(d, r, *id);
  if (!alias) return alias.error();
  // The update goes out as CreateAlias with the same address and the new target. The node is asked
  // before the row is written, so when it fails the panel still shows the old target and the
  // request can be sent again.
  if (auto sent = OnNode(d, r.Context(), "alias update",
                         [&](mailbackend::MailBackend& node) {
                           return node.CreateAlias(r.Context(), alias->Domain, alias->LocalPart,
                                                   body->Target);
                         });
      !sent) {
    return sent.error();
  }
  if (auto set = d.Mail.UpdateMailAliasTarget(r.Context(), alias->ID, body->Target); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  ReloadMailMaps(d, r.Context());
  Audit(d.Settings, r, "mail.alias_update", AliasTarget(alias->ID), "ok",
        alias->LocalPart + "@" + alias->Domain + " -> " + body->Target);
  return handler::JSON(
      200,
      MailAliasAnswer{
          .ID = alias->ID, .Domain = alias->Domain, .LocalPart = alias->LocalPart, .Target = body->Target});
}

// The alias is read first because the node knows it by domain and local part, not by the panel's
// ID.
base::Result<Answer> DeleteMailAlias(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto alias = AliasOf(d, r, *id);
  if (!alias) return alias.error();
  // The node goes first: if it fails, the row stays and the delete can be repeated. With the row
  // gone first, the node could go on forwarding an alias that the panel no longer lists.
  if (auto sent = OnNode(d, r.Context(), "alias delete",
                         [&](mailbackend::MailBackend& node) {
                           return node.DeleteAlias(r.Context(), alias->Domain, alias->LocalPart);
                         });
      !sent) {
    return sent.error();
  }
  // Reached only once the node's part has succeeded, so a missing row means the alias was
  // withdrawn there too.
  if (auto gone = d.Mail.DeleteMailAlias(r.Context(), alias->ID); !gone) {
    return handler::Relabel(gone.error(), 500, "internal");
  }
  ReloadMailMaps(d, r.Context());
  Audit(d.Settings, r, "mail.alias_delete", AliasTarget(alias->ID), "ok", "");
  return handler::NoContent();
}

}  // namespace vestrion::api::mail
