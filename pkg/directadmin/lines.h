// Line reading shared by the record parsers: a line feed ends a line, a carriage return
// before it is dropped, the last line counts without a line feed, and each line is trimmed.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/base/strings.h"

namespace vestrion::directadmin {

inline constexpr size_t kShortLineLimit = size_t{256} << 10;
inline constexpr size_t kPasswdLineLimit = size_t{1} << 20;
inline constexpr size_t kDBConfLineLimit = size_t{4} << 20;

// ForEachLine hands each trimmed line to fn; it stops and answers false at the first line
// longer than limit, as a bounded line reader would.
template <typename Fn>
bool ForEachLine(std::string_view text, size_t limit, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > limit) return false;
    fn(base::Trim(line));
  }
  return true;
}

}  // namespace vestrion::directadmin
