// What a recovered account had on the host besides its files, databases and mail, made again
// from the restored store: its database users with their passwords and grants, its mail
// domains, mailboxes and DKIM keys, and its DNS zones with their records. Each goes through the
// agent requests the panel's own routes and kinds send for it.
#pragma once

#include <string>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/context.h"
#include "pkg/types/types.h"

namespace vestrion::jobs {

// RecreateAccountHost makes the account's users, grants, mail and zones on the host and
// answers one line for each thing it could not make as the store holds it; empty: all of it.
// deps must hold Databases, DNS, Mail and Domains.
std::vector<std::string> RecreateAccountHost(const KindDeps& deps, const base::Context& ctx,
                                             const types::Account& acc, const types::Limits& limits);

}  // namespace vestrion::jobs
