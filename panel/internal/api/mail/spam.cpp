// A mail domain's spam policy and sender lists: kept in panel.db, and a copy pushed to the
// mail backend in force (this host's agent or the paired mail node) after every change.
#include <algorithm>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::mail {
namespace {

// Counted in bytes by size(): 256 passes and 257 is refused. The message in CreateSpamEntry
// repeats the number by hand.
constexpr size_t kMaxPatternBytes = 256;

// Audit target for policy changes and added entries; id 7 gives "domain:7".
std::string SpamDomainTarget(int64_t id) {
  return "domain:" + std::to_string(id);
}

// Deletions are audited under the entry's own id, since that is what their path carries.
std::string SpamEntryTarget(int64_t id) {
  return "spamlist:" + std::to_string(id);
}

// Must match the text that SpamDomainOf gives for an absent domain, so that a foreign domain looks
// the same.
base::Error SpamDomainNotFound() {
  return handler::APIError(404, "not_found", "domain not found");
}

// The match is exact and case-sensitive, so "Tag" or an empty mode is refused.
bool ValidMode(std::string_view mode) {
  return mode == "off" || mode == "tag" || mode == "reject";
}

// A line break would split the pattern into several entries of the filter's map files.
bool HasControlChar(std::string_view pattern) {
  return std::ranges::any_of(pattern, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // With the cast a UTF-8 byte such as 0xC3 is 195 and is let through, while a tab (0x09) or
    // line feed (0x0A) is caught.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// SpamDomainOf reads the mail domain of the path's id; another account's is as missing as none.
base::Result<store::MailDomain> SpamDomainOf(const MailRoutes& d, httpserver::Request& r, int64_t id) {
  auto md = d.Mail.GetMailDomain(r.Context(), id);
  if (!md) return handler::NotFoundAs(md.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, md->AccountID)) return SpamDomainNotFound();
  return md;
}

// The message says that the database was updated, so this fits only after the store write has
// succeeded, as in its three callers.
base::Error SpamPushFailed(std::string_view what, const base::Error& err) {
  return handler::APIError(502, "backend_push_failed",
                           "DB updated but mail node rejected " + std::string(what) + ": " + err.Message());
}

}  // namespace

// Sends the domain's whole lists, not the single change, so the next push that succeeds also
// carries what an earlier failed one left out. Callers must write to the store first, and they
// turn the error into an audit entry and a 502.
base::Result<void> PushDomainSpamLists(const MailRoutes& d, const base::Context& ctx,
                                       const store::MailDomain& md) {
  auto backend = MailBackendFor(d, ctx);
  if (!backend) return backend.error();
  // Read afresh on each push, which is how an entry just added or deleted gets into the lists that
  // are sent.
  auto entries = d.Mail.ListSpamListEntries(ctx, md.ID);
  if (!entries) return entries.error();
  const SpamLists lists = SplitSpamLists(*entries);
  // Empty lists travel as null, which the backends read as "no entries".
  return (*backend)->SetDomainSpamLists(ctx, md.Domain, lists.Whitelist, lists.Blacklist);
}

base::Result<Answer> GetSpamConfig(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto md = SpamDomainOf(d, r, *id);
  if (!md) return md.error();
  auto config = d.Mail.GetSpamConfig(r.Context(), md->ID);
  if (!config) return handler::Relabel(config.error(), 500, "internal");
  return handler::JSON(200, *config);
}

// The body is checked in full before the domain is looked up. The row is then written ahead of the
// push, so a backend's refusal leaves the new policy in panel.db and is answered with 502.
base::Result<Answer> PutSpamConfig(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto body = DecodeJSON<PutSpamConfigBody>(r);
  if (!body) return body.error();
  if (!ValidMode(body->Mode))
    return handler::APIError(400, "bad_mode", "mode must be one of: off, tag, reject");
  if (body->ThresholdSpam < 0 || body->ThresholdReject < 0) {
    return handler::APIError(400, "bad_threshold", "thresholds must be non-negative");
  }
  // Equal thresholds pass: 5 and 5 are taken, while 6 for spam with 5 for reject is refused. The
  // check holds for every mode, "off" included.
  if (body->ThresholdSpam > body->ThresholdReject) {
    return handler::APIError(400, "bad_threshold", "threshold_reject must be >= threshold_spam");
  }
  auto md = SpamDomainOf(d, r, *id);
  if (!md) return md.error();
  // The one value that is stored, pushed and answered, so the three cannot differ. Its DomainID
  // comes from the row that passed the ownership check.
  const store::SpamConfig config{.DomainID = md->ID,
                                 .Mode = body->Mode,
                                 .ThresholdSpam = body->ThresholdSpam,
                                 .ThresholdReject = body->ThresholdReject};
  if (auto put = d.Mail.PutSpamConfig(r.Context(), config); !put) {
    return handler::Relabel(put.error(), 500, "internal");
  }
  // Without a backend to reach, the policy stays in panel.db, which this host's filter reads.
  if (auto backend = MailBackendFor(d, r.Context())) {
    const mailbackend::SpamPolicy policy{.Mode = config.Mode,
                                         .ThresholdSpam = config.ThresholdSpam,
                                         .ThresholdReject = config.ThresholdReject};
    if (auto pushed = (*backend)->SetDomainSpamPolicy(r.Context(), md->Domain, policy); !pushed) {
      // "partial" records that the store took the change and the backend did not; the new mode and
      // the cause are kept in the detail.
      Audit(d.Settings, r, "mail.spam_config", SpamDomainTarget(md->ID), "partial",
            config.Mode + " (backend push failed: " + pushed.error().Message() + ")");
      return SpamPushFailed("policy", pushed.error());
    }
  }
  Audit(d.Settings, r, "mail.spam_config", SpamDomainTarget(md->ID), "ok", config.Mode);
  return handler::JSON(200, config);
}

base::Result<Answer> ListSpamEntries(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto md = SpamDomainOf(d, r, *id);
  if (!md) return md.error();
  auto entries = d.Mail.ListSpamListEntries(r.Context(), md->ID);
  if (!entries) return handler::Relabel(entries.error(), 500, "internal");
  return handler::JSON(200, *entries);
}

// The order is validation, ownership, insert, push. A duplicate stops at the insert with 409 and
// sends nothing to the backend.
base::Result<Answer> CreateSpamEntry(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto body = DecodeJSON<CreateSpamEntryBody>(r);
  if (!body) return body.error();
  if (body->Kind != "whitelist" && body->Kind != "blacklist") {
    return handler::APIError(400, "bad_kind", "kind must be whitelist or blacklist");
  }
  if (body->Pattern.empty() || body->Pattern.size() > kMaxPatternBytes) {
    return handler::APIError(400, "bad_pattern", "pattern is required, max 256 chars");
  }
  // The length check above does not cover this: a pattern such as "a", a line feed and "b" is only
  // 3 bytes long.
  if (HasControlChar(body->Pattern)) {
    return handler::APIError(400, "bad_pattern", "pattern must not contain control characters");
  }
  auto md = SpamDomainOf(d, r, *id);
  if (!md) return md.error();
  auto entry_id = d.Mail.AddSpamListEntry(r.Context(), md->ID, body->Kind, body->Pattern);
  if (!entry_id) {
    return handler::When(entry_id.error(), store::ErrSpamListEntryExists,
                         handler::APIError(409, "exists", "pattern already in list"));
  }
  // Kind and pattern joined for the audit log, such as "blacklist:abc"; the failed and the
  // successful push both use it.
  const std::string detail = body->Kind + ":" + body->Pattern;
  // When the push fails the entry stays in the store, so the audit says "partial" and the client
  // gets a 502 instead of the new entry.
  if (auto pushed = PushDomainSpamLists(d, r.Context(), *md); !pushed) {
    Audit(d.Settings, r, "mail.spam_list_add", SpamDomainTarget(md->ID), "partial",
          detail + " (backend push failed: " + pushed.error().Message() + ")");
    return SpamPushFailed("lists", pushed.error());
  }
  Audit(d.Settings, r, "mail.spam_list_add", SpamDomainTarget(md->ID), "ok", detail);
  // Built from the new id and the values just stored, without reading the row again.
  return handler::JSON(
      201, store::SpamListEntry{
               .ID = *entry_id, .DomainID = md->ID, .Kind = body->Kind, .Pattern = body->Pattern});
}

base::Result<Answer> DeleteSpamEntry(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // One error for an unknown entry and for an entry of another account, so the answer does not
  // reveal which ids exist.
  const base::Error not_found = handler::APIError(404, "not_found", "entry not found");
  // The path holds the entry's id, not the domain's, so the owner is found in two steps: from
  // entry to domain, then from domain to account.
  auto domain_id = d.Mail.SpamListEntryDomain(r.Context(), *id);
  if (!domain_id) return not_found;
  auto md = d.Mail.GetMailDomain(r.Context(), *domain_id);
  // The entry named this domain, so failing to read it is an internal error and not a 404.
  if (!md) return handler::Relabel(md.error(), 500, "internal");
  if (!OwnAccountOrAdmin(r, md->AccountID)) return not_found;
  if (auto gone = d.Mail.DeleteSpamListEntry(r.Context(), *id); !gone) {
    return handler::Relabel(gone.error(), 500, "internal");
  }
  // Must follow the delete: the lists are read again inside, and would still hold the entry if
  // pushed earlier.
  if (auto pushed = PushDomainSpamLists(d, r.Context(), *md); !pushed) {
    Audit(d.Settings, r, "mail.spam_list_delete", SpamEntryTarget(*id), "partial",
          "backend push failed: " + pushed.error().Message());
    return SpamPushFailed("lists", pushed.error());
  }
  Audit(d.Settings, r, "mail.spam_list_delete", SpamEntryTarget(*id), "ok", "");
  return handler::NoContent();
}

}  // namespace vestrion::api::mail
