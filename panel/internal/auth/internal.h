// Pieces shared by the service's source files.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vestrion::auth {

// LowerASCII is the limiter key of a user name: "Alice" and "alice" share one budget.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The refusals of the sign-in and second-factor routes: 401 "unauthenticated" "login
// required", 429 "rate_limited".
base::Error LoginRequired();
base::Error TooManyAttempts();
// refusal is the answer to a refused sign-in or second-factor step (a wrong password or
// code, a suspended account, ...), or the empty error when err is another failure.
base::Error Refusal(const base::Error& err);
// SessionRefused is the answer to a session that Me refused: 401 "suspended" or
// "suspended_malware" for a suspended account, whose owner is told why, else LoginRequired.
base::Error SessionRefused(const base::Error& err);

}  // namespace vestrion::auth
