#include "pkg/importparse/importparse.h"

namespace vestrion::importparse {

base::Error ForEachLine(std::string_view text, size_t max_line,
                        const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max_line) return ErrLineTooLong;
    fn(line);
  }
  return {};
}

}  // namespace vestrion::importparse
