/*
 * Finds the account that already holds a host name about to become a platform name, and words the
 * refusal. Of brings the host to its ASCII form, looks for a domain at or below it, then goes
 * through the zones of the domains above it for a record that answers for it; the first match
 * becomes a Hold with the account's user name. NewNames stands apart from the store and picks from
 * a wanted list the hosts not yet in force.
 */
#include "panel/internal/services/platformnames/holds.h"

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/errors.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/idna.h"

namespace vestrion::platformnames {
namespace {

// A host that ASCIIName cannot convert is only lower-cased, so it is still looked up rather than
// dropped.
std::string ASCII(std::string_view host) {
  host = base::Trim(host);
  if (host.ends_with('.')) host.remove_suffix(1);
  return types::ASCIIName(host).value_or(base::AsciiLower(host));
}

}  // namespace

// The repositories are borrowed and must outlive this object.
Holds::Holds(store::DomainRepo& domains, store::DNSRepo& dns, store::AccountRepo& accounts)
    : domains_(&domains), dns_(&dns), accounts_(&accounts) {}

base::Result<std::optional<Hold>> Holds::Of(const base::Context& ctx, std::string_view host) const {
  const std::string name = ASCII(host);
  // A blank host or a lone dot is empty by now and is held by no one.
  if (name.empty()) return std::optional<Hold>();
  const auto held = [&](int64_t account_id, std::string what) -> base::Result<std::optional<Hold>> {
    auto account = accounts_->GetAccount(ctx, account_id);
    if (!account) return base::Wrap(account.error(), "platform names: the holding account");
    return std::optional<Hold>(Hold{.Account = account->Username, .What = std::move(what)});
  };
  auto below = domains_->ListDomainsAtOrBelow(ctx, name);
  if (!below) return below.error();
  if (!below->empty()) return held(below->front().AccountID, "the domain " + below->front().Name);

  auto above = domains_->ListDomainsAbove(ctx, name);
  if (!above) return above.error();
  for (const types::Domain& domain : *above) {
    auto zone = dns_->GetDNSZoneByDomain(ctx, domain.ID);
    // A domain without a zone has no records to check. Another failure ends the search, because an
    // unread zone could hide a hold.
    if (!zone && zone.error().Is(store::ErrNotFound)) continue;
    if (!zone) return base::Wrap(zone.error(), "platform names: the zone of %s", domain.Name);
    auto records = dns_->ListDNSRecords(ctx, zone->ID);
    if (!records) return base::Wrap(records.error(), "platform names: the records of %s", domain.Name);
    for (const store::DNSRecord& rec : *records) {
      if (!RecordAnswersFor(name, rec.Name, rec.Type)) continue;
      return held(domain.AccountID,
                  base::Format("a %s record at %s in the zone %s", rec.Type, rec.Name, zone->ZoneName));
    }
  }
  return std::optional<Hold>();
}

std::string HeldMessage(std::string_view host, Role what, const Hold& hold) {
  return base::Format("%s cannot be %s: the account %s holds %s", base::Trim(host), Title(what), hold.Account,
                      hold.What);
}

std::vector<std::string> NewNames(std::span<const std::string> wanted, std::span<const Name> in_force) {
  std::vector<std::string> out;
  std::vector<Name> seen(in_force.begin(), in_force.end());
  for (const std::string& host : wanted) {
    // seen starts as the names in force and grows with each host taken, so one check drops both
    // kinds of repeat: with ns1.host.test in force, "NS1.host.test." is skipped, and so is a
    // second ns2.host.test. A host merely above or below a seen one still counts as new.
    if (auto same = Reaches(seen, host); same && same->How == Reach::kSame) continue;
    seen.push_back(Name{.Host = host});
    out.push_back(host);
  }
  return out;
}

}  // namespace vestrion::platformnames
