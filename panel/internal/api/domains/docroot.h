// Where a new domain's files live: the domain routes take the checks the import of an
// archive's domains shares (domainconfig/docroot.h).
#pragma once

#include "panel/internal/services/domainconfig/docroot.h"

namespace vestrion::api::domains {

using domainconfig::AccountHome;
using domainconfig::DocRootRequest;
using domainconfig::ResolveDocRoot;
using domainconfig::ValidateAndJoinDocRoot;

}  // namespace vestrion::api::domains
