// Detection reads tar headers only (and a bounded piece of the user configuration), so a
// multi-gigabyte upload that is no DirectAdmin backup is classified after its first entries.
#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/directadmin/paths.h"
#include "pkg/directadmin/tarstream.h"

namespace vestrion::directadmin {

namespace {

constexpr int kDefaultHeaderBudget = 50;
// A "username" line that starts beyond this many bytes of backup/user.conf is not seen, so such a
// backup can be found without a name.
constexpr size_t kUserConfDetectLimit = 65536;

// Exactly two slashes are required, so "domains/x.com/domain.conf" counts and
// "domains/x.com/sub/domain.conf" does not. They also guarantee that the second find succeeds: for
// "backup/dns/domain.conf" it gives 10, the middle is the 3 characters "dns", and that reserved
// name is refused.
bool IsDomainConfMarker(std::string_view n) {
  if (!n.ends_with("/domain.conf") || std::ranges::count(n, '/') != 2) return false;
  if (n.starts_with("domains/")) return true;
  if (!n.starts_with("backup/")) return false;
  const std::string_view middle = n.substr(7, n.find('/', 7) - 7);
  return !IsReservedBackupDir(middle);
}

}  // namespace

std::string scanKey(std::string_view content, std::string_view key) {
  std::string value;
  bool found = false;
  // The first matching line ends the scan even when its value is empty. The "=" must follow the
  // key directly, so "username = bob" does not match.
  while (!found && !content.empty()) {
    const size_t nl = content.find('\n');
    const std::string_view line = base::Trim(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = base::Trim(line.substr(key.size() + 1));
      found = true;
    }
  }
  return value;
}

base::Result<Detection> Detect(archive::ByteSource& in, int maxEntries) {
  auto tar = openCompressedTar(in);
  if (!tar) {
    if (tar.error().Is(ErrUnsupportedCompression)) return Detection{};
    return base::Errorf("directadmin.detect: %w", tar.error());
  }
  const int budget = maxEntries < 1 ? kDefaultHeaderBudget : maxEntries;
  bool user = false;
  bool domains = false;
  bool domain_conf = false;
  std::string username;
  // Unrelated entries use up the budget too. The loop does not stop at two markers, because a
  // later user.conf may still replace the name.
  for (int i = 0; i < budget; ++i) {
    auto h = (*tar)->Next();
    if (!h) return base::Errorf("directadmin.detect: tar: %w", h.error());
    if (!*h) break;
    const std::string_view n = StripLeadingDots((*h)->Name);
    if (n == "backup/user.conf") {
      user = true;
      // A link or directory of this name counts as a marker but has no body to scan.
      if ((*h)->Type != archive::EntryType::kFile) continue;
      auto body = ReadUpTo((*tar)->Content(), kUserConfDetectLimit);
      if (!body) continue;
      if (std::string v = scanKey(*body, "username"); !v.empty()) username = std::move(v);
    } else if (n == "backup/domains.conf") {
      domains = true;
    } else if (IsDomainConfMarker(n)) {
      domain_conf = true;
    }
  }
  // Two different kinds of marker are needed; three copies of user.conf still add up to 1.
  if (int{user} + int{domains} + int{domain_conf} < 2) return Detection{};
  return Detection{true, std::move(username)};
}

}  // namespace vestrion::directadmin
