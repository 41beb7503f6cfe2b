// The names the platform answers for: the panel's own host name, the mail host name, the name
// servers every zone lists, the server's own host name (which the web servers' catch-all
// answers for) and a paired mail node's. They are the host's, not an account's. With one of
// them or a name below it, or a record answering for it, an account would take the name from
// its visitors: an address record for a name server hands it every zone that lists it, one for
// the panel's or the mail host's name their logins, a TXT record at _acme-challenge a
// certificate for it, and a site below it could set cookies for it. A zone above one (the
// provider's own domain above its name servers) answers for it only through such records.
// Names entered in Unicode are compared as their punycode.
//
//   auto names = source.List(ctx);
//   if (auto hit = platformnames::Reaches(*names, domain)) return refuse(*hit);
//   if (auto hit = platformnames::RecordReaches(*names, owner, type)) return refuse(*hit);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestrion::platformnames {

// What a platform name is to the platform.
enum class Role : uint8_t {
  kPanel,       // the panel's own host name: its vhost and certificate
  kMail,        // a mail host name: the MX of every mail domain, the webmail, the mail certificate
  kNameServer,  // a name server every zone names
  kServer,      // the server's own host name: the catch-all vhosts' and the mail stack's fallback
  kMailNode,    // the paired mail node's host: every mail domain's SPF names it
};

struct Name {
  std::string Host;  // as the setting gives it
  Role What = Role::kPanel;

  friend bool operator==(const Name&, const Name&) = default;
};

// How a name meets a platform name.
enum class Reach : uint8_t {
  kSame,   // it is the platform name
  kBelow,  // it lies below it
  kAbove,  // it lies above it: a zone there would answer for the platform name
};

struct Hit {
  Name Platform;
  Reach How = Reach::kSame;

  friend bool operator==(const Hit&, const Hit&) = default;
};

// AtOrBelow holds when name is upper or lies below it, compared in their ASCII form without
// letter case or a final dot. An empty upper holds for nothing.
bool AtOrBelow(std::string_view upper, std::string_view name);

// RecordAnswersFor holds when a DNS record of type (upper case) at owner answers for host or a
// name below it: an owner at or below it; a wildcard ("*.<base>") whose base lies above it,
// which answers for host wherever no record of its own stands; an NS record above it, which
// hands host to other name servers.
bool RecordAnswersFor(std::string_view host, std::string_view owner, std::string_view type);

// Reaches judges a domain or zone name against names: the platform name it is, else one it
// lies below, else one it lies above (which the callers let pass: only its records can answer
// for the name), each the first in names; nothing when it meets none.
std::optional<Hit> Reaches(std::span<const Name> names, std::string_view name);

// RecordReaches gives the first of names that a record of type at owner answers for.
std::optional<Name> RecordReaches(std::span<const Name> names, std::string_view owner, std::string_view type);

// Title says what a platform name is, for "<name> is <title>": "the mail host name", "a name
// server of the platform".
std::string_view Title(Role what);
// Of names a platform name with what it is: "the name server ns1.example.com".
std::string Of(const Name& name);

}  // namespace vestrion::platformnames
