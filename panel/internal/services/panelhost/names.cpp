/*
 * Decides by comparing names as text, without DNS lookups, whether a host name or DNS record
 * touches the panel's own name; both sides are first put in lower case and lose one final dot.
 */
#include "panel/internal/services/panelhost/names.h"

#include "pkg/base/strings.h"

namespace vestrion::panelhost {
namespace {

std::string Plain(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::AsciiLower(name);
}

// Above holds when upper is a proper parent of name (both plain).
bool Above(const std::string& upper, const std::string& name) {
  // The size test comes first, as the index below would wrap for equal names. The dot test keeps
  // xpanel.example.com from passing as a name below panel.example.com.
  return name.size() > upper.size() + 1 && name.ends_with(upper) &&
         name[name.size() - upper.size() - 1] == '.';
}

}  // namespace

bool AtOrBelow(std::string_view panel, std::string_view name) {
  const std::string host = Plain(panel);
  if (host.empty()) return false;
  const std::string n = Plain(name);
  return n == host || Above(host, n);
}

bool RecordAnswersFor(std::string_view panel, std::string_view owner, std::string_view type) {
  const std::string host = Plain(panel);
  if (host.empty()) return false;
  const std::string name = Plain(owner);
  if (name == host || Above(host, name)) return true;
  // Dropping "*." leaves the base: *.example.com gives example.com, which lies above
  // panel.example.com.
  if (name.starts_with("*.") && Above(name.substr(2), host)) return true;
  return type == "NS" && Above(name, host);
}

}  // namespace vestrion::panelhost
