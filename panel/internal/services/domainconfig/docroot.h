// Where a new domain's files live. A document root is chosen by the account, so it is
// taken only as a canonical path relative to the account's home and never leaves it; the
// agent checks again on the host, where links are seen. The domain routes and the import of
// an archive's domains share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class DomainRepo;
}

namespace vestrion::domainconfig {

// AccountHome is the home of the account with uid: "/home/u<uid>".
std::string AccountHome(uint32_t uid);

// ValidateAndJoinDocRoot joins rel to home after checking that it is a canonical relative
// path inside it: no leading "/", no control characters or backslashes, no ".", ".." or
// empty segments. Trailing slashes are dropped.
base::Result<std::string> ValidateAndJoinDocRoot(std::string_view home, std::string_view rel);

// DocRootRequest is what a new domain's document root is chosen from.
struct DocRootRequest {
  std::string_view Name;
  types::DomainType Type;
  std::optional<int64_t> ParentID;
  std::string_view DocRoot;  // relative to the home; ignored for a parked domain
};

// ResolveDocRoot is the document root of a new domain of the account with uid: a parked
// domain serves its parent's; the others take the given path, else their type's default
// (primary: public_html, addon: the name, subdomain: public_html/<first label>). The error's
// text is what the caller shows.
base::Result<std::string> ResolveDocRoot(const base::Context& ctx, store::DomainRepo& domains, uint32_t uid,
                                         const DocRootRequest& in);

}  // namespace vestrion::domainconfig
