// What an account already holds of a name an administrator is about to make a platform name:
// its domain (and so its site and zone) at the name or below it, or a record in its
// zone above the name that answers for it. Setting the name over such a hold would leave the
// account answering for the platform's name, or able to take the platform's records away.
//
//   platformnames::Holds holds(repos.Domains, repos.DNS, repos.Accounts);
//   if (auto hold = holds.Of(ctx, "mail.example.com"); hold && *hold) refuse(HeldMessage(...));
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/services/platformnames/names.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::store {
class AccountRepo;
class DNSRepo;
class DomainRepo;
}  // namespace vestrion::store

namespace vestrion::platformnames {

// The code of the refusal of a platform name an account holds.
inline constexpr std::string_view kHeldCode = "platform_name_held";

// Hold is an account's hold on a name.
struct Hold {
  std::string Account;  // the account's user name
  std::string
      What;  // "the domain mail.example.com", "an A record at mail.example.com in the zone example.com"

  friend bool operator==(const Hold&, const Hold&) = default;
};

class Holds {
 public:
  Holds(store::DomainRepo& domains, store::DNSRepo& dns, store::AccountRepo& accounts);

  // Of gives the first hold any account has on host: a domain that is host or lies below it,
  // else a record of a zone above host that answers for it (RecordAnswersFor). host is
  // compared as its ASCII form. Nothing when no account holds it; an error when the store
  // cannot tell.
  base::Result<std::optional<Hold>> Of(const base::Context& ctx, std::string_view host) const;

 private:
  store::DomainRepo* domains_;
  store::DNSRepo* dns_;
  store::AccountRepo* accounts_;
};

// HeldMessage refuses host as what, naming the hold: "mail.example.com cannot be the mail host
// name: the account alice holds the domain mail.example.com".
std::string HeldMessage(std::string_view host, Role what, const Hold& hold);

// NewNames are the hosts of wanted that were not platform names before (in force), each once.
std::vector<std::string> NewNames(std::span<const std::string> wanted, std::span<const Name> in_force);

}  // namespace vestrion::platformnames
