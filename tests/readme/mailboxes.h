// The store functions that the mailbox example of panel/internal/jobs/README.md assumes and
// the tree does not have yet: the mailbox's row written within a unit of work.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
}

// InsertMailbox stores a "provisioning" mailbox and answers its id.
base::Result<int64_t> InsertMailbox(sqlite::Conn& conn, int64_t account_id, int64_t domain_id,
                                    std::string_view local_part);
// SetMailboxState sets a mailbox's state.
base::Result<void> SetMailboxState(sqlite::Conn& conn, int64_t id, std::string_view state);

}  // namespace vestrion::store
