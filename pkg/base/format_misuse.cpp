// Compiled by the tests, never linked: each FORMAT_CASE but 0 must be refused by the compiler.
#include <string>

#include "pkg/base/error.h"

namespace vestrion::base {

std::string Use() {
  const std::string name = "web1";
  const Error err = New("boom");
#if FORMAT_CASE == 0
  return Format("%s has %d sites (%.1f%%)", name, 3, 7.5) + Errorf("%q: %w", name, err).Message() +
         Format(RuntimeFormat(name), 1);
#elif FORMAT_CASE == 1
  return Format("%d sites", name);  // a number verb for text
#elif FORMAT_CASE == 2
  return Errorf("%s: %w", name).Message();  // a verb without its argument
#elif FORMAT_CASE == 3
  return Format("%s", name, 3);  // an argument without its verb
#elif FORMAT_CASE == 4
  return Errorf("%s: %w", name, name).Message();  // %w of text keeps no cause
#elif FORMAT_CASE == 5
  return Format("50%");  // a verb cut off by the end
#endif
}

}  // namespace vestrion::base
