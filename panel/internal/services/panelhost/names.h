// The panel's own host name belongs to the panel: its vhost serves it and its certificate
// names it. No hosting account may serve that name or a name below it, or publish DNS that
// answers for it: with an address record an account would take the panel's name from its
// visitors, with a TXT record at _acme-challenge under it a certificate for it, and a site
// below it could set cookies for it. The parent domain and its other names stay the account's.
//
//   if (panelhost::AtOrBelow(panel_hostname, name)) return refuse(...);
//   if (panelhost::RecordAnswersFor(panel_hostname, owner, type)) return refuse(...);
#pragma once

#include <string_view>

namespace vestrion::panelhost {

// AtOrBelow holds when name is the panel's host name panel or lies below it, compared without
// letter case or a final dot. An empty panel (no host name set) holds for nothing.
bool AtOrBelow(std::string_view panel, std::string_view name);

// RecordAnswersFor holds when a DNS record of type (upper case) at owner answers for the
// panel's host name or a name below it: an owner at or below it; a wildcard ("*.<base>")
// whose base lies above it, which answers for the panel's name wherever no record of its own
// stands; an NS record above it, which hands the panel's name to other name servers.
bool RecordAnswersFor(std::string_view panel, std::string_view owner, std::string_view type);

}  // namespace vestrion::panelhost
