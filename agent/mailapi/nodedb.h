// The mail node's own database: the rows of its mailboxes, aliases and spam policies, which
// its Postfix and Dovecot look up as the main node's look up the panel's database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::mailapi {

// kNodeSchema holds the five tables the node's lookups and scripts use, with the panel's
// columns, unique keys and checks, and the one owner every row of the node belongs to.
extern const std::string_view kNodeSchema;

// EnsureNodeDB creates the database at path when it is missing, with the owner row (id 0,
// uid mail_uid, not suspended), and lets the mail daemons read it. An existing file is left
// as it is. runner runs setfacl.
base::Result<void> EnsureNodeDB(const base::Context& ctx, base::Runner& runner, const std::string& path,
                                uint32_t mail_uid);

// EnsureMailHome gives the mail owner its home, so Dovecot can enter it.
base::Result<void> EnsureMailHome(const std::string& home, uint32_t mail_uid);

}  // namespace vestrion::agent::mailapi
