/*
 * Works out a domain's document root as text alone, without looking at the file system.
 * ResolveDocRoot takes a parked domain's root from its parent in the store, sends a given path
 * through ValidateAndJoinDocRoot, and otherwise builds the default for the type. Apart from
 * surrounding blanks and trailing slashes, a path that is not in canonical form is refused rather
 * than repaired.
 */
#include "panel/internal/services/domainconfig/docroot.h"

#include <vector>

#include "panel/internal/store/domains.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::domainconfig {
namespace {

// CleanRelative is the lexical clean of a relative path: runs of "/" as one, "." dropped,
// ".." taken back with the element before it (one with nothing before it stays), "." for
// nothing left.
std::string CleanRelative(std::string_view path) {
  // Holds views into path, joined at the end: "a/./b//../c" keeps a, adds b, drops it at "..",
  // then adds c, giving "a/c".
  std::vector<std::string_view> kept;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      // A ".." that was kept cannot be taken back by the next one: "../.." stays as it is, and
      // "a/../.." becomes "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (kept.empty()) return ".";
  std::string out;
  for (const std::string_view seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// ValidChars holds for UTF-8 text without control characters, DEL or backslashes.
bool ValidChars(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    const auto [rune, size] = base::DecodeRune(path, i);
    if (rune < 0x20 || rune == 0x7f || rune == '\\') return false;
    // Moves on by the decoded length, so the bytes inside a longer character are not tested as
    // characters of their own.
    i += size;
  }
  return true;
}

// Counts empty segments too, so "a//b", "a/" and the empty path are all true. Only whole segments
// matter: "..." and "a..b" are ordinary names.
bool HasDotSegment(std::string_view path) {
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// FirstLabel is the name up to its first dot; the whole name without one.
std::string_view FirstLabel(std::string_view name) {
  const size_t dot = name.find('.');
  // A name that starts with a dot is returned whole, since its first label would be empty.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string AccountHome(uint32_t uid) {
  return base::Format("/home/u%d", uid);
}

base::Result<std::string> ValidateAndJoinDocRoot(std::string_view home, std::string_view rel) {
  std::string_view path = base::Trim(rel);
  if (path.empty()) return base::New("path is empty");
  // Tested after trimming, so blanks in front cannot hide a leading slash.
  if (path.front() == '/') return base::New("path must be relative to the account home (no leading '/')");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return base::New("path is empty");
  if (!ValidChars(path)) return base::New("path contains invalid characters");
  // Comparing with the cleaned form finds every detour at once: "a/../b" cleans to "b", which
  // differs, and is refused.
  if (CleanRelative(path) != path)
    return base::New("path must be canonical (no '.', '..', or double slashes)");
  // Still needed after the comparison above, because ".", ".." and "../x" are their own cleaned
  // forms.
  if (HasDotSegment(path)) return base::New("path must be relative and free of '.'/'..' segments");
  std::string joined = std::string(home) + "/" + std::string(path);
  if (!joined.starts_with(std::string(home) + "/"))
    return base::New("path must stay inside the account home directory");
  return joined;
}

base::Result<std::string> ResolveDocRoot(const base::Context& ctx, store::DomainRepo& domains, uint32_t uid,
                                         const DocRootRequest& in) {
  const std::string home = AccountHome(uid);
  // Decided before the given path is read. Only this type needs ParentID, and a failed lookup
  // hands the store's error on unchanged.
  if (in.Type == types::kDomainTypeParked) {
    if (!in.ParentID) return base::New("parent_id is required for parked domains");
    auto parent = domains.GetDomain(ctx, *in.ParentID);
    if (!parent) return parent.error();
    return parent->DocRoot;
  }
  // A path of blanks alone counts as not given and falls through to the defaults.
  if (const std::string_view given = base::Trim(in.DocRoot); !given.empty()) {
    return ValidateAndJoinDocRoot(home, given);
  }
  // For uid 20000 the defaults are /home/u20000/public_html, public_html/shop below that home for
  // the subdomain shop.example.com, and /home/u20000/example.org for the addon example.org.
  if (in.Type == types::kDomainTypePrimary) return home + "/public_html";
  if (in.Type == types::kDomainTypeSubdomain)
    return home + "/public_html/" + std::string(FirstLabel(in.Name));
  if (in.Type == types::kDomainTypeAddon) return home + "/" + std::string(in.Name);
  return base::Errorf("unsupported domain type %q", in.Type.str());
}

}  // namespace vestrion::domainconfig
