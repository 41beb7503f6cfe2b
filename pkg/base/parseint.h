// Strict decimal integers: the whole text, range checked, the same rules everywhere.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>
#include <system_error>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::base {

inline const Error ErrSyntax = Sentinel("invalid syntax");
inline const Error ErrRange = Sentinel("value out of range");

// PlusSign says whether a leading '+' is taken. A '-' is taken for signed types only.
enum class PlusSign : bool { kRefused, kAllowed };

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ParseInt reads all of text as a decimal integer of type I: digits with no blanks and no
// base prefix, after one optional sign as above. Errors: ErrRange when the digits do not
// fit I (checked first, so "99999999999999999999x" is out of range), ErrSyntax otherwise.
template <Integer I>
Result<I> ParseInt(std::string_view text, PlusSign plus = PlusSign::kRefused) {
  std::string_view digits = text;
  if (plus == PlusSign::kAllowed && digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return ErrSyntax;  // one sign only
  }
  I v{};
  const char* const end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, v);
  if (ec == std::errc::result_out_of_range) return ErrRange;
  if (ec != std::errc() || stop != end) return ErrSyntax;
  return v;
}

}  // namespace vestrion::base
