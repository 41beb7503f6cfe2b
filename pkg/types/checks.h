// Checks that an account's own requests and the import of an archive make alike: mail alias
// names and targets, and php.ini override values.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace vestrion::types {

// ValidMailboxLocalPart is 1 to 64 of letters, digits and . _ % + -.
bool ValidMailboxLocalPart(std::string_view local_part);
// ValidAliasLocalPart is a mailbox local part, or empty for the domain's catch-all.
bool ValidAliasLocalPart(std::string_view local_part);
// ValidAliasTarget: 1 to 1024 bytes of comma-separated addresses, blanks around them allowed;
// each address is an unquoted local part, an at sign and a host name. No control byte anywhere.
bool ValidAliasTarget(std::string_view target);

// ErrPHPDirectiveNotAllowed: the name is not in the directive table.
inline const base::Error ErrPHPDirectiveNotAllowed = base::Sentinel("directive not allowed");

// CheckPHPIniValue refuses a value that does not fit the directive's kind and bounds ("<name>:
// <what it must be>"), and a directive not in the table (ErrPHPDirectiveNotAllowed, with the
// name).
base::Error CheckPHPIniValue(std::string_view name, std::string_view value);

}  // namespace vestrion::types
