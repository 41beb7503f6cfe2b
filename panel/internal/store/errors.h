// The store's error conventions: sentinels that callers test by identity, and the test for
// a uniqueness failure.
#pragma once

#include "pkg/base/error.h"

namespace vestrion::store {

inline const base::Error ErrNotFound = base::Sentinel("store: not found");
inline const base::Error ErrUsernameExists = base::Sentinel("store: username already exists");
inline const base::Error ErrAllocationExceeded = base::Sentinel("store: reseller allocation exceeded");
inline const base::Error ErrDomainExists = base::Sentinel("store: domain already exists");
inline const base::Error ErrSSHKeyExists = base::Sentinel("store: ssh key already exists for account");
inline const base::Error ErrMailDomainExists = base::Sentinel("store: mail domain already exists");
inline const base::Error ErrMailboxExists = base::Sentinel("store: mailbox already exists");
inline const base::Error ErrMailAliasExists = base::Sentinel("store: mail alias already exists");
// ErrBadMailAliasTarget: Postfix reads the target as the alias's addresses; the store keeps
// only what types::ValidAliasTarget accepts, whoever writes it.
inline const base::Error ErrBadMailAliasTarget =
    base::Sentinel("store: mail alias target is not a list of addresses");
inline const base::Error ErrSpamListEntryExists = base::Sentinel("store: spam list entry already exists");
inline const base::Error ErrWHMServerExists = base::Sentinel("store: whm server already registered");
inline const base::Error ErrDAServerExists = base::Sentinel("store: directadmin server already registered");
// ErrClosed is returned by every statement on a database after Close.
inline const base::Error ErrClosed = base::Sentinel("store: database is closed");

// IsUniqueViolation reports whether err is set and its text names a failed UNIQUE
// constraint (primary keys of text columns included), wherever in the chain it came from.
bool IsUniqueViolation(const base::Error& err);

}  // namespace vestrion::store
