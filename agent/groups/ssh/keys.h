// An account's authorized_keys file, written as the account inside its home.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::agent::ssh {

// WriteAuthorizedKeys makes home_root/u<uid>/.ssh (mode 0700) and puts body in its
// authorized_keys (mode 0600, replaced atomically), or removes that file when body is empty
// (a missing file is no error). It works as the account (file-system ids and groups, as the
// confined file operations switch them) and beneath the home: a home the account cannot
// enter, a ".ssh" that is a symbolic link, or a directory the account may not write, fails.
base::Result<void> WriteAuthorizedKeys(const std::string& home_root, uint32_t uid, std::string_view body);

}  // namespace vestrion::agent::ssh
