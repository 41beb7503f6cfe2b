// Pieces shared by the service's source files.
#pragma once

#include <string>
#include <string_view>

namespace vestrion::auth {

// lowerASCII is the limiter key of a user name: "Alice" and "alice" share one budget.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vestrion::auth
