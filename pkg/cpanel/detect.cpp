// Recognising a pkgacct backup from its first tar headers; contents are never read.
#include "pkg/base/format.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/cpanel/names.h"
#include "pkg/cpanel/tarinput.h"

namespace vestrion::cpanel {

namespace {

// Used when the caller passes zero or a negative limit.
constexpr int kDefaultMaxEntries = 50;

// One bit for each kind of evidence, so many entries under homedir/ still count as one marker.
enum Marker : unsigned {
  kPrefixMarker = 1U << 0,
  kVersionMarker = 1U << 1,
  kCpMarker = 1U << 2,
  kHomedirMarker = 1U << 3,
  kMetaMarker = 1U << 4,
  kDnszonesMarker = 1U << 5,
};

// Expects a name with the archive prefix already removed. Only a direct child of cp/ names the
// user, and only while user is empty: cp/bob gives bob, cp/a/b gives the marker alone.
unsigned Classify(std::string_view name, std::string& user) {
  if (name == "version" || name == "version/" || name == "packaged_in_version") return kVersionMarker;
  if (name.starts_with("cp/")) {
    const std::string_view rest = name.substr(3);
    if (user.empty() && !rest.empty() && rest.find('/') == std::string_view::npos) user = rest;
    return kCpMarker;
  }
  if (name == "homedir" || name.starts_with("homedir/")) return kHomedirMarker;
  if (name == "meta/homedir_paths" || name == "meta/dbprefix" || name == "meta/mailserver" ||
      name == "meta/hostname")
    return kMetaMarker;
  if (name == "dnszones" || name.starts_with("dnszones/")) return kDnszonesMarker;
  return 0;
}

int MarkerCount(unsigned m) {
  int n = 0;
  // Each step clears the lowest set bit: 10010 becomes 10000, then 0, which counts 2.
  for (; m != 0; m &= m - 1) ++n;
  return n;
}

}  // namespace

base::Result<Detection> Detect(archive::ByteSource& in, int max_entries) {
  if (max_entries <= 0) max_entries = kDefaultMaxEntries;
  TarInput::Failure failed = TarInput::Failure::kNone;
  auto tar = TarInput::Open(in, &failed);
  if (!tar) {
    // Input that is not gzip is a normal "not found" answer; a damaged gzip or tar stream is an
    // error.
    if (tar.error().Is(ErrNotGzip) && failed == TarInput::Failure::kGzip) return Detection{};
    if (failed == TarInput::Failure::kTar) return base::Errorf("cpanel.detect: tar: %w", tar.error());
    return base::Errorf("cpanel.detect: gzip: %w", tar.error());
  }
  std::string user;
  std::string prefix;
  unsigned markers = 0;
  archive::EntryHeader h;
  for (int i = 0; i < max_entries; ++i) {
    auto more = (*tar)->Next(h);
    if (!more) return base::Errorf("cpanel.detect: tar: %w", more.error());
    if (!*more) break;
    std::string_view name = TrimLeadingDotsAndSlashes(h.Name);
    // The first prefix recognised is kept for the rest of the scan, and its user replaces one
    // taken earlier from cp/.
    if (prefix.empty()) {
      if (auto p = RecognisePrefix(name)) {
        user = p->User;
        prefix = p->Prefix;
        markers |= kPrefixMarker;
      }
    }
    // Runs in the same pass as the recognition, so the single header cpmove-bob/version yields
    // both the prefix and the version marker.
    if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    markers |= Classify(name, user);
    if (MarkerCount(markers) >= 2) return Detection{true, user, prefix};
  }
  // A user or prefix found with fewer than two markers is dropped.
  return Detection{};
}

}  // namespace vestrion::cpanel
