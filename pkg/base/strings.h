// Small ASCII and UTF-8 text helpers shared by the panel and the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestrion::base {

// IsSpace reports ASCII white space: space, tab, CR, LF, FF, VT.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// AsciiLower lower-cases A-Z only.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);

// HexDigitValue is the value of a hex digit in either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trim removes surrounding ASCII white space.
std::string_view Trim(std::string_view s);

// Fields splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// Join puts sep between the items.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// DecodeRune reads one UTF-8 sequence at text[i] (i < text.size()): the code point and
// its length, or -1 and 1 for an invalid, truncated, overlong or surrogate sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view text, size_t i);

}  // namespace vestrion::base
