/*
 * Compares host names label by label and decides how a domain, a zone or a record meets the
 * platform's names. The public comparisons bring both sides to one form with Plain and leave the
 * label boundaries to Above. Reaches picks the closest meeting in a list through ReachOf, while
 * RecordReaches takes the first name for which RecordAnswersFor holds. Title and Of supply the
 * wording for messages.
 */
#include "panel/internal/services/platformnames/names.h"

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/idna.h"

namespace vestrion::platformnames {
namespace {

// Plain is a name as the DNS and the store know it: its ASCII form, without a final dot. A
// name entered in Unicode meets the punycode an account's domain holds.
std::string Plain(std::string_view name) {
  name = base::Trim(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  return types::ASCIIName(name).value_or(base::AsciiLower(name));
}

// Above holds when upper is a proper parent of name (both plain).
bool Above(const std::string& upper, const std::string& name) {
  // The dot keeps the match on a label boundary: mymail.example.net ends with mail.example.net,
  // but the character before it is "y", so it is not below it. The size check runs first and keeps
  // that index in range, with at least one character left before the dot.
  return !upper.empty() && name.size() > upper.size() + 1 && name.ends_with(upper) &&
         name[name.size() - upper.size() - 1] == '.';
}

std::optional<Reach> ReachOf(const std::string& platform, const std::string& name) {
  if (platform.empty() || name.empty()) return std::nullopt;
  if (name == platform) return Reach::kSame;
  if (Above(platform, name)) return Reach::kBelow;
  if (Above(name, platform)) return Reach::kAbove;
  return std::nullopt;
}

}  // namespace

bool AtOrBelow(std::string_view upper, std::string_view name) {
  const std::string host = Plain(upper);
  // Without this an empty name would equal an empty upper and count as a match.
  if (host.empty()) return false;
  const std::string n = Plain(name);
  return n == host || Above(host, n);
}

bool RecordAnswersFor(std::string_view host, std::string_view owner, std::string_view type) {
  const std::string platform = Plain(host);
  if (platform.empty()) return false;
  const std::string name = Plain(owner);
  if (name == platform || Above(platform, name)) return true;
  // For "*.example.com" the base is example.com, which lies above panel.example.com. A wildcard
  // whose base is the platform name itself was already caught by the line above, as a name below
  // it.
  if (name.starts_with("*.") && Above(name.substr(2), platform)) return true;
  return type == "NS" && Above(name, platform);
}

// The ranking rests on the declaration order of Reach, so reordering its values changes the
// result. The strict comparison keeps the earlier of two equal hits.
std::optional<Hit> Reaches(std::span<const Name> names, std::string_view name) {
  const std::string plain = Plain(name);
  std::optional<Hit> best;
  for (const Name& platform : names) {
    const std::optional<Reach> how = ReachOf(Plain(platform.Host), plain);
    // The name itself outweighs one it lies below, which outweighs one it lies above.
    if (how && (!best || *how < best->How)) best = Hit{.Platform = platform, .How = *how};
  }
  return best;
}

std::optional<Name> RecordReaches(std::span<const Name> names, std::string_view owner,
                                  std::string_view type) {
  for (const Name& platform : names) {
    if (RecordAnswersFor(platform.Host, owner, type)) return platform;
  }
  return std::nullopt;
}

std::string_view Title(Role what) {
  switch (what) {
    case Role::kPanel:
      return "the panel's own host name";
    case Role::kMail:
      return "the mail host name";
    case Role::kNameServer:
      return "a name server of the platform";
    case Role::kServer:
      return "the server's own host name";
    case Role::kMailNode:
      return "a mail node's host name";
  }
  // Reached only for a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new Role is left out.
  return "a name of the platform";
}

// The host is printed as it was entered, with its capitals and final dot.
std::string Of(const Name& name) {
  std::string_view what = "the platform's name";
  switch (name.What) {
    case Role::kPanel:
      what = "the panel's own host name";
      break;
    case Role::kMail:
      what = "the mail host name";
      break;
    case Role::kNameServer:
      what = "the name server";
      break;
    case Role::kServer:
      what = "the server's own host name";
      break;
    case Role::kMailNode:
      what = "the mail node's host name";
      break;
  }
  return base::Format("%s %s", what, name.Host);
}

}  // namespace vestrion::platformnames
