// The ASCII form of a DNS name entered in Unicode, which is how the DNS, the web servers and
// the store know it: "Bücher.example" is "xn--bcher-kva.example".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestrion::types {

// ASCIIName gives name with every label lower case and each label holding letters beyond
// ASCII as "xn--" and its punycode; a name already ASCII comes back lower-cased. Letters are
// lowered one by one (no normalisation). Nothing for text that is no valid UTF-8.
std::optional<std::string> ASCIIName(std::string_view name);

}  // namespace vestrion::types
