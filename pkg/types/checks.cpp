#include "pkg/types/checks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::types {
namespace {

constexpr size_t kMaxAliasTargetBytes = 1024;
constexpr size_t kMaxMailLocalPartBytes = 64;
constexpr size_t kMaxPHPValueBytes = 128;
constexpr size_t kMaxPHPSizeDigits = 12;

bool CheckDigit(char c) {
  return c >= '0' && c <= '9';
}

bool CheckAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || CheckDigit(c);
}

// CheckSize accepts -1 (no limit) or a count of bytes with an optional K, M or G.
bool CheckSize(std::string_view v) {
  if (v == "-1") return true;
  if (!v.empty() && std::string_view("KMGkmg").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return !v.empty() && v.size() <= kMaxPHPSizeDigits && std::ranges::all_of(v, CheckDigit);
}

bool CheckBool(std::string_view v) {
  static constexpr std::array<std::string_view, 8> kWords = {"on",   "off",   "1",   "0",
                                                             "true", "false", "yes", "no"};
  return std::ranges::find(kWords, base::AsciiLower(v)) != kWords.end();
}

// CheckText accepts the characters time zones, charsets and error_reporting expressions use; no
// quote, semicolon, brace or dollar, which the pool file's parser reads as syntax.
bool CheckText(std::string_view v) {
  const auto ok = [](char c) {
    return CheckAlnum(c) || std::string_view(" _-+./:&|~^!()").find(c) != std::string_view::npos;
  };
  return !v.empty() && std::ranges::all_of(v, ok);
}

bool CheckControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// CheckDotString accepts an unquoted local part: 1 to 64 of letters, digits and
// ! # $ % & ' * + - / = ? ^ _ ` { | } ~, with dots only between them.
bool CheckDotString(std::string_view local) {
  if (local.empty() || local.size() > kMaxMailLocalPartBytes) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(local, [](char c) {
    return CheckAlnum(c) || std::string_view(".!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  });
}

// ValidAddress is local@domain with a dot-string local part and a host name of any case.
bool ValidAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return false;
  return CheckDotString(address.substr(0, at)) &&
         !ValidateDomainName(base::AsciiLower(address.substr(at + 1)));
}

base::Error CheckBadValue(std::string_view name, std::string_view want) {
  return base::Errorf("%s: %s", name, want);
}

}  // namespace

bool ValidMailboxLocalPart(std::string_view local_part) {
  if (local_part.empty() || local_part.size() > kMaxMailLocalPartBytes) return false;
  return std::ranges::all_of(local_part, [](char c) {
    return CheckAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  });
}

bool ValidAliasLocalPart(std::string_view local_part) {
  return local_part.empty() || ValidMailboxLocalPart(local_part);
}

bool ValidAliasTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxAliasTargetBytes) return false;
  // Postfix reads the target as a list: a line break or other control byte in it would end or
  // split an entry wherever the text is copied.
  if (std::ranges::any_of(target, CheckControl)) return false;
  while (true) {
    const size_t comma = target.find(',');
    if (!ValidAddress(base::Trim(target.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    target.remove_prefix(comma + 1);
  }
}

base::Error CheckPHPIniValue(std::string_view name, std::string_view value) {
  const auto& directives = PHPDirectives();
  const auto it = directives.find(name);
  if (it == directives.end()) return base::Errorf("%w: %s", ErrPHPDirectiveNotAllowed, name);
  const PHPDirectiveSpec& spec = it->second;
  const std::string_view v = base::Trim(value);
  if (v.size() > kMaxPHPValueBytes)
    return CheckBadValue(name, base::Format("value longer than %d bytes", kMaxPHPValueBytes));
  if (spec.Kind == "size") {
    if (!CheckSize(v)) return CheckBadValue(name, "value must be a size such as 128M, or -1");
  } else if (spec.Kind == "int") {
    const auto n = base::ParseInt<int64_t>(v);
    if (!n || *n < spec.MinInt || *n > spec.MaxInt) {
      return CheckBadValue(
          name, base::Format("value must be a whole number from %d to %d", spec.MinInt, spec.MaxInt));
    }
  } else if (spec.Kind == "bool") {
    if (!CheckBool(v)) return CheckBadValue(name, "value must be On or Off");
  } else if (!CheckText(v)) {
    return CheckBadValue(name, "value may hold letters, digits, blanks and _ - + . / : & | ~ ^ ! ( ) only");
  }
  return {};
}

}  // namespace vestrion::types
