// The checks of php.ini override values against their directive's kind and bounds.
#include <algorithm>
#include <array>
#include <string>

#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/http/handler/handler.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::api::phpsettings {
namespace {

constexpr size_t kMaxValueBytes = 128;
constexpr size_t kMaxSizeDigits = 12;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// IsSize accepts -1 (no limit) or a count of bytes with an optional K, M or G.
bool IsSize(std::string_view v) {
  if (v == "-1") return true;
  if (!v.empty() && std::string_view("KMGkmg").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return !v.empty() && v.size() <= kMaxSizeDigits && std::ranges::all_of(v, IsDigit);
}

bool IsBool(std::string_view v) {
  static constexpr std::array<std::string_view, 8> kWords = {"on",   "off",   "1",   "0",
                                                             "true", "false", "yes", "no"};
  return std::ranges::find(kWords, base::AsciiLower(v)) != kWords.end();
}

// IsText accepts the characters time zones, charsets and error_reporting expressions use; no
// quote, semicolon, brace or dollar, which the pool file's parser reads as syntax.
bool IsText(std::string_view v) {
  const auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view(" _-+./:&|~^!()").find(c) != std::string_view::npos;
  };
  return !v.empty() && std::ranges::all_of(v, ok);
}

base::Error BadValue(std::string_view name, std::string_view want) {
  return handler::APIError(400, "bad_value", base::Format("%s: %s", name, want));
}

}  // namespace

base::Result<void> CheckPHPIniValue(std::string_view name, std::string_view value) {
  const auto& directives = types::PHPDirectives();
  const auto it = directives.find(name);
  if (it == directives.end())
    return handler::APIError(400, "bad_directive", "directive not allowed: " + std::string(name));
  const types::PHPDirectiveSpec& spec = it->second;
  const std::string_view v = base::Trim(value);
  if (v.size() > kMaxValueBytes)
    return BadValue(name, base::Format("value longer than %d bytes", kMaxValueBytes));
  if (spec.Kind == "size") {
    if (!IsSize(v)) return BadValue(name, "value must be a size such as 128M, or -1");
  } else if (spec.Kind == "int") {
    const auto n = base::ParseInt<int64_t>(v);
    if (!n || *n < spec.MinInt || *n > spec.MaxInt) {
      return BadValue(name,
                      base::Format("value must be a whole number from %d to %d", spec.MinInt, spec.MaxInt));
    }
  } else if (spec.Kind == "bool") {
    if (!IsBool(v)) return BadValue(name, "value must be On or Off");
  } else if (!IsText(v)) {
    return BadValue(name, "value may hold letters, digits, blanks and _ - + . / : & | ~ ^ ! ( ) only");
  }
  return {};
}

}  // namespace vestrion::api::phpsettings
