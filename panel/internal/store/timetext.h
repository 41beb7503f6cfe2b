// Time text of the store: RFC 3339 in UTC with the fraction's trailing zeros dropped
// ("2024-05-01T10:20:30.5Z"), and the empty text for the zero time. Every stored time goes
// through FormatTime, so texts of different seconds sort like the times they stand for.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

// FormatTime gives the time text of t (converted to UTC); the empty text for the zero time.
std::string FormatTime(base::Time t);
// NowText gives the time text of the current time.
std::string NowText();
// ParseTime reads time text: "" is the zero time; RFC 3339 (an offset is honoured); or
// "YYYY-MM-DD HH:MM:SS[.frac]" taken as UTC. Anything else: "store: parse time %q".
base::Result<base::Time> ParseTime(std::string_view text);

}  // namespace vestrion::store
