// Mailboxes: an address with its password, quota and Maildir in one of an account's mail domains.
#include <span>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::api::mail {
namespace {

// Compared with size(), so it counts bytes: a password of 8 ASCII letters passes and one of 7 is
// refused.
constexpr size_t kMinPasswordBytes = 8;

// Names the mailbox in the audit log for create, password change and delete; id 42 gives
// "mailbox:42".
std::string MailboxTarget(int64_t id) {
  return "mailbox:" + std::to_string(id);
}

// Shared by CreateMailbox and SetMailboxPassword so that both refuse alike. The 8 in the text is
// written by hand and must change along with kMinPasswordBytes.
base::Error WeakPassword() {
  return handler::APIError(400, "weak_password", "password must be at least 8 chars");
}

// Used for the mailbox count and for quotas alike: a client sees one code for every package
// refusal here, and only the message tells which limit was hit.
base::Error LimitExceeded(std::string message) {
  return handler::APIError(403, "limit_exceeded", std::move(message));
}

// MailboxOf reads the mailbox of the path; absent is 404 for every caller.
base::Result<store::Mailbox> MailboxOf(const MailRoutes& d, httpserver::Request& r) {
  // Ownership is not checked here. Each caller must test the AccountID of the returned row with
  // OwnAccountOrAdmin before it shows or changes anything.
  const auto id = PathID(r);
  if (!id) return id.error();
  auto box = d.Mail.GetMailbox(r.Context(), *id);
  if (!box) return handler::NotFoundAs(box.error(), "mailbox not found");
  return box;
}

// PackageLimits reads the limits of the account's package.
base::Result<types::Limits> PackageLimits(const MailRoutes& d, const base::Context& ctx, int64_t account_id) {
  // The limits take two reads, since the account row holds only the id of its package. Errors go
  // back as they came; InsertMailbox turns them into a 500.
  auto acc = d.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
  if (!pkg) return pkg.error();
  return pkg->Limits;
}

// QuotaFor is a new mailbox's quota: the asked one, else the default; under a package cap a
// mailbox never goes unlimited, so without either it gets the cap.
base::Result<int64_t> QuotaFor(const MailRoutes& d, std::optional<int64_t> asked, int64_t cap) {
  // Missing, zero and negative requests all count as "not asked" and take the default. With a
  // default of 1000 and a cap of 5000, no request gives 1000, a request for 3000 gives 3000, and
  // one for 6000 is refused below.
  int64_t quota = asked.value_or(0) > 0 ? *asked : d.MailDefaultQuotaBytes;
  // A cap of 0 or less means the package sets none, so a default of 0 may pass through here as
  // unlimited.
  if (cap <= 0) return quota;
  // With a default of 0 and a cap of 500 the quota becomes 500, which the next check lets through
  // because it refuses only what is above the cap.
  if (quota <= 0) quota = cap;
  if (quota > cap) return LimitExceeded(base::Format("mailbox quota %d exceeds package cap %d", quota, cap));
  return quota;
}

// FindDomain is the mail domain a new mailbox goes to, by id or by account and name.
base::Result<store::MailDomain> FindDomain(const MailRoutes& d, httpserver::Request& r,
                                           const CreateMailboxBody& body, std::string_view domain) {
  // domain_id wins when the body names the domain both ways. The owner is known only once the row
  // is read, so this branch leaves the ownership check to CreateMailbox.
  if (body.DomainID) {
    auto md = d.Mail.GetMailDomain(r.Context(), *body.DomainID);
    if (!md) return handler::NotFoundAs(md.error(), "mail domain not found");
    return md;
  }
  const int64_t account_id = body.AccountID.value_or(0);
  // Here the account comes from the request itself, so it is checked before
  // EnsureMailDomainForName acts for that account.
  if (!OwnAccountOrAdmin(r, account_id)) return Forbidden();
  return EnsureMailDomainForName(d, r, account_id, domain);
}

// Nothing is written before CreateMailboxWithin, so a failure in the limits, the quota or the hash
// needs no cleanup. Once this succeeds the row exists without storage, and the caller must go on
// to MakeStorage.
base::Result<store::Mailbox> InsertMailbox(const MailRoutes& d, const base::Context& ctx,
                                           const store::MailDomain& md, std::string_view local_part,
                                           std::string_view password, std::optional<int64_t> asked) {
  // The limits are those of the domain's owner, whoever sends the request.
  auto limits = PackageLimits(d, ctx, md.AccountID);
  if (!limits) return handler::Relabel(limits.error(), 500, "internal");
  const auto quota = QuotaFor(d, asked, limits->MaxMailboxQuotaBytes);
  if (!quota) return quota.error();
  // The row gets only this hash; the plain password goes on separately to MakeStorage, since a
  // remote node is sent it.
  auto hash = mailbackend::HashPassword(password);
  if (!hash) return handler::Relabel(hash.error(), 500, "internal");
  // The mailbox limit travels with the new row, so the store decides on the count as part of the
  // insert and no separate count is made here.
  auto made = d.Mail.CreateMailboxWithin(ctx, store::NewMailbox{.AccountID = md.AccountID,
                                                                .DomainID = md.ID,
                                                                .LocalPart = std::string(local_part),
                                                                .PasswordHash = std::move(*hash),
                                                                .QuotaBytes = *quota,
                                                                .MaxMailboxes = limits->MaxMailboxes});
  if (!made) {
    return handler::When(made.error(), store::ErrMailboxExists,
                         handler::APIError(409, "exists", "mailbox already exists"));
  }
  // An id of 0 without an error means that the package has no room left; Count and the limit then
  // word the refusal.
  if (made->ID == 0) {
    return LimitExceeded(packagelimits::Room{
        .What = packagelimits::Counted::kMailbox, .Count = made->Count, .Limit = limits->MaxMailboxes}
                             .Refusal());
  }
  // The row is read back because the insert was given only the domain's id, while MakeStorage and
  // the answer need the whole mailbox, with its domain name and address.
  return d.Mail.GetMailbox(ctx, made->ID);
}

// MakeStorage makes the new mailbox's Maildir where its mail will live; the row goes again
// when that fails.
base::Result<void> MakeStorage(const MailRoutes& d, const base::Context& ctx, const store::Mailbox& box,
                               std::string_view password) {
  // Each failure below must return through undo, or the row would stay without storage. The caller
  // gets the error that started it; a failed removal of the row is only logged, so it cannot hide
  // the cause.
  const auto undo = [&](base::Error err) -> base::Error {
    if (auto gone = d.Mail.DeleteMailbox(ctx, box.ID); !gone) {
      d.Log.Warn("mailbox: take back row", {{"mailbox", box.Address}, {"err", gone.error()}});
    }
    return err;
  };
  // Two tests: the lookup must have succeeded, and the pointer it gave must not be null. Otherwise
  // the mailbox is made through this host's agent.
  if (auto remote = RemoteBackend(d, ctx); remote && *remote) {
    auto made = (*remote)->CreateMailbox(ctx, mailbackend::MailboxSpec{.Domain = box.Domain,
                                                                       .LocalPart = box.LocalPart,
                                                                       .Password = std::string(password),
                                                                       .Quota = box.QuotaBytes});
    if (made) return {};
    return undo(handler::APIError(
        502, "remote_mail_error",
        "contact your hosting provider: mail node rejected mailbox create — " + made.error().Message()));
  }
  // Tested only after the remote branch, so a mailbox on a mail node can be made without an agent.
  if (d.Agent == nullptr) return undo(handler::APIError(500, "agent_error", "the agent is not connected"));
  // Read for the account's UID, which the agent's request carries next to the domain and local
  // part.
  auto acc = d.Accounts.GetAccount(ctx, box.AccountID);
  if (!acc) return undo(handler::Relabel(acc.error(), 500, "internal"));
  auto made = d.Agent->CreateMailbox(
      ctx, rpc::CreateMailboxReq{.UID = acc->UID, .Domain = box.Domain, .LocalPart = box.LocalPart});
  if (!made) return undo(handler::Relabel(made.error(), 500, "agent_error"));
  return {};
}

}  // namespace

// ListInScope gets two ways to read, one for a set of account ids and one that names no account,
// and the scope taken from the query decides between them.
base::Result<Answer> ListMailboxes(const MailRoutes& d, httpserver::Request& r) {
  const auto scope = OwnScopeFromQuery(r, "account_id must be integer");
  if (!scope) return scope.error();
  auto rows = ListInScope<store::Mailbox>(
      *scope, [&](std::span<const int64_t> ids) { return d.Mail.ListMailboxesOfAccounts(r.Context(), ids); },
      [&] { return d.Mail.ListMailboxes(r.Context(), 0); });
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  return handler::JSON(200, *rows);
}

base::Result<Answer> CreateMailbox(const MailRoutes& d, httpserver::Request& r) {
  // Comes before the body is read, so an administrator is turned away whatever the request holds.
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateMailboxBody>(r);
  if (!body) return body.error();
  // " Info " becomes "info", so spellings that differ only in case or outer spaces meet as the
  // same mailbox. The password is left as sent, spaces included.
  const std::string local_part = base::AsciiLower(base::Trim(body->LocalPart));
  const std::string domain = base::AsciiLower(base::Trim(body->Domain));
  if (local_part.empty() || body->Password.empty()) {
    return handler::APIError(400, "bad_request", "local_part and password required");
  }
  // An account_id of 0 counts as missing, and a domain of spaces alone is empty after the trim
  // above.
  if (!body->DomainID && (body->AccountID.value_or(0) == 0 || domain.empty())) {
    return handler::APIError(400, "bad_request", "either domain_id, or account_id + domain, is required");
  }
  if (!ValidLocalPart(local_part)) {
    return handler::APIError(400, "bad_localpart", "local_part contains invalid characters");
  }
  if (body->Password.size() < kMinPasswordBytes) return WeakPassword();
  auto md = FindDomain(d, r, *body, domain);
  if (!md) return md.error();
  // Needed for the domain_id branch of FindDomain, which returns the domain without looking at its
  // owner.
  if (!OwnAccountOrAdmin(r, md->AccountID)) return Forbidden();
  auto box = InsertMailbox(d, r.Context(), *md, local_part, body->Password, body->QuotaBytes);
  if (!box) return box.error();
  // On failure MakeStorage has already tried to take the row back, so its error is returned as it
  // is, and no "ok" is audited.
  if (auto made = MakeStorage(d, r.Context(), *box, body->Password); !made) return made.error();
  Audit(d.Settings, r, "mail.mailbox_create", MailboxTarget(box->ID), "ok", "");
  return handler::JSON(201, CreateMailboxResponse{.Mailbox = std::move(*box)});
}

// The 404 for a mailbox of another account must keep the code and text of the one from MailboxOf,
// or the two cases could be told apart.
base::Result<Answer> GetMailbox(const MailRoutes& d, httpserver::Request& r) {
  auto box = MailboxOf(d, r);
  if (!box) return box.error();
  // Another account's mailbox reads as missing: its id tells nothing of it.
  if (!OwnAccountOrAdmin(r, box->AccountID)) return handler::APIError(404, "not_found", "mailbox not found");
  return handler::JSON(200, *box);
}

base::Result<Answer> SetMailboxPassword(const MailRoutes& d, httpserver::Request& r) {
  // Only checks the path, so that a bad id is answered before the body is read; MailboxOf parses
  // it again for use.
  if (auto id = PathID(r); !id) return id.error();
  auto body = DecodeJSON<MailboxPasswordBody>(r);
  if (!body) return body.error();
  if (body->Password.size() < kMinPasswordBytes) return WeakPassword();
  auto box = MailboxOf(d, r);
  if (!box) return box.error();
  if (!OwnAccountOrAdmin(r, box->AccountID)) return Forbidden();
  auto hash = mailbackend::HashPassword(body->Password);
  if (!hash) return handler::Relabel(hash.error(), 500, "internal");
  // The row takes the hash first. Without a remote backend this is the whole change; with one, the
  // node is then sent the plain password.
  if (auto set = d.Mail.SetMailboxPasswordHash(r.Context(), box->ID, *hash); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  if (auto remote = RemoteBackend(d, r.Context()); remote && *remote) {
    if (auto sent = (*remote)->SetPassword(r.Context(), box->Domain, box->LocalPart, body->Password); !sent) {
      return handler::APIError(
          502, "remote_mail_error",
          "contact your hosting provider: mail node rejected password update — " + sent.error().Message());
    }
  }
  Audit(d.Settings, r, "mail.mailbox_password", MailboxTarget(box->ID), "ok", "");
  return handler::NoContent();
}

base::Result<Answer> SetMailboxQuota(const MailRoutes& d, httpserver::Request& r) {
  if (auto id = PathID(r); !id) return id.error();
  auto body = DecodeJSON<MailboxQuotaBody>(r);
  if (!body) return body.error();
  auto box = MailboxOf(d, r);
  if (!box) return box.error();
  if (!OwnAccountOrAdmin(r, box->AccountID)) return Forbidden();
  if (auto limits = PackageLimits(d, r.Context(), box->AccountID);
      limits && limits->MaxMailboxQuotaBytes > 0) {
    const int64_t cap = limits->MaxMailboxQuotaBytes;
    // 0 and below mean no quota at all, which a package cap rules out.
    if (body->QuotaBytes <= 0) {
      return LimitExceeded(
          base::Format("quota %d is unlimited, above package cap %d", body->QuotaBytes, cap));
    }
    // A quota equal to the cap passes: under a cap of 5000, 5000 is taken and 5001 refused.
    if (body->QuotaBytes > cap) {
      return LimitExceeded(base::Format("quota %d exceeds package cap %d", body->QuotaBytes, cap));
    }
  }
  // The node comes before the row: when it refuses, the request ends here and the panel keeps
  // showing the old quota.
  if (auto sent = OnNode(d, r.Context(), "quota update",
                         [&](mailbackend::MailBackend& node) {
                           return node.SetQuota(r.Context(), box->Domain, box->LocalPart, body->QuotaBytes);
                         });
      !sent) {
    return sent.error();
  }
  if (auto set = d.Mail.SetMailboxQuota(r.Context(), box->ID, body->QuotaBytes); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  return handler::NoContent();
}

base::Result<Answer> DeleteMailbox(const MailRoutes& d, httpserver::Request& r) {
  auto box = MailboxOf(d, r);
  if (!box) return box.error();
  if (!OwnAccountOrAdmin(r, box->AccountID)) return Forbidden();
  if (auto remote = RemoteBackend(d, r.Context()); remote && *remote) {
    // A refusal by the node ends the request with the row still in place, so the mailbox stays
    // listed and the delete can be sent again.
    if (auto gone = (*remote)->DeleteMailbox(r.Context(), 0, box->Domain, box->LocalPart); !gone) {
      return handler::APIError(
          502, "remote_mail_error",
          "contact your hosting provider: mail node rejected delete — " + gone.error().Message());
    }
  } else if (auto acc = d.Accounts.GetAccount(r.Context(), box->AccountID); acc && d.Agent != nullptr) {
    // The row stays while the mail does: a mailbox reported deleted must not leave its mail behind.
    if (auto gone = d.Agent->DeleteMailbox(
            r.Context(),
            rpc::DeleteMailboxReq{.UID = acc->UID, .Domain = box->Domain, .LocalPart = box->LocalPart});
        !gone) {
      return handler::Relabel(gone.error(), 500, "agent_error");
    }
  }
  // The row goes last, after the removal of the mail; the audit entry follows only when the row is
  // gone too.
  if (auto gone = d.Mail.DeleteMailbox(r.Context(), box->ID); !gone) {
    return handler::Relabel(gone.error(), 500, "internal");
  }
  Audit(d.Settings, r, "mail.mailbox_delete", MailboxTarget(box->ID), "ok", "");
  return handler::NoContent();
}

}  // namespace vestrion::api::mail
