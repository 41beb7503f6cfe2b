// The phpMyAdmin sign-on tokens: one-time files through which the panel hands a database
// user's name and password to the agent's hand-off script behind nginx. A token's file is
// named by the token (64 lower-case hexadecimal characters) and holds the base64 of the user
// name, a line feed and the base64 of the password; the script accepts it for 120 seconds
// after it was written and deletes it at its first use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::pmatoken {

// Where the tokens live: the agent's phpMyAdmin installation makes the directory (the panel
// user's, set-group-id with the group of phpMyAdmin's own user, whose pool alone reads and
// deletes them).
inline constexpr std::string_view kDir = "/var/lib/vestrion/pma-signon";
inline constexpr std::chrono::seconds kMaxAge{120};

using Clock = std::chrono::system_clock;

// IsToken tells a token's file name from anything else in the directory.
bool IsToken(std::string_view name);

// Encode is a token file's content.
std::string Encode(std::string_view user, std::string_view password);
// DecodeUser reads the user name of a token file's content.
base::Result<std::string> DecodeUser(std::string_view content);

// Write makes a new token for the user in dir (mode 0640, never replacing a file) and
// answers it. Tokens older than kMaxAge go first: a token that is never presented would
// otherwise keep its password on disk for ever.
base::Result<std::string> Write(const std::string& dir, std::string_view user, std::string_view password,
                                Clock::time_point now = Clock::now());

// Sweep removes the tokens in dir written more than kMaxAge before now, and those whose
// user matches remove (when given); it answers how many it removed. A missing directory
// holds none.
base::Result<int> Sweep(const std::string& dir, Clock::time_point now,
                        const std::function<bool(std::string_view user)>& remove = nullptr);

}  // namespace vestrion::pmatoken
