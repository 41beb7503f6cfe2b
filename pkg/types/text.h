// Text helpers of the validators (internal to pkg/types).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestrion::types::text {

// TrimSpace removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Fields splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// SplitN splits at sep into at most n parts, the last one holding the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n);
// ChangesWhenLowered reports whether lower-casing s (Unicode simple case mapping) would
// change it; invalid UTF-8 counts as a change, as it cannot be kept through lower-casing.
bool ChangesWhenLowered(std::string_view s);
// LowerRune is c lower-cased (Unicode simple case mapping); c itself without a UTF-8 locale.
char32_t LowerRune(char32_t c);

}  // namespace vestrion::types::text
