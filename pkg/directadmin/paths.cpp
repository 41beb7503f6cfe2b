/*
 * Sorts the entry names of a backup by their path elements and extracts the domain or mailbox they
 * belong to. Most classifiers build on parseDomainSubpath, which accepts both
 * "domains/<domain>/..." and "backup/<domain>/..." and refuses the reserved directories below
 * "backup/". The mail and DNS classifiers also know a shared layout below "backup/email/" or
 * "backup/dns/". The views they return point into the name passed in, so that name must outlive
 * them. ReadUpTo stands apart and reads a bounded piece of an entry's body.
 */
#include "pkg/directadmin/paths.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vestrion::directadmin {

namespace {

// SplitN splits at the first n-1 "/" into at most n parts.
std::vector<std::string_view> SplitN(std::string_view s, size_t n) {
  std::vector<std::string_view> parts;
  // Stopping one part early leaves the remainder whole: "domains/x.com/a/b" with n = 3 gives
  // "domains", "x.com" and "a/b".
  while (parts.size() + 1 < n) {
    const size_t slash = s.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(s.substr(0, slash));
    s.remove_prefix(slash + 1);
  }
  parts.push_back(s);
  return parts;
}

size_t Slashes(std::string_view s) {
  return static_cast<size_t>(std::ranges::count(s, '/'));
}

}  // namespace

bool IsReservedBackupDir(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kReserved{"dns",   "php",     "email",
                                                             "tally", "history", "email_data"};
  return std::ranges::find(kReserved, name) != kReserved.end();
}

// At least two slashes are needed. The domain can come back empty, as for "domains//a", which is
// why several callers test for that.
std::optional<DomainSubpath> parseDomainSubpath(std::string_view n) {
  const auto parts = SplitN(n, 3);
  if (parts.size() < 3) return std::nullopt;
  if (parts[0] == "backup") {
    if (IsReservedBackupDir(parts[1])) return std::nullopt;
    return DomainSubpath{parts[1], parts[2]};
  }
  if (parts[0] == "domains") return DomainSubpath{parts[1], parts[2]};
  return std::nullopt;
}

// Three slashes fit both "backup/email/x.com/passwd" and "backup/x.com/email/passwd".
bool isEmailDomainPath(std::string_view n, std::string_view file) {
  if (!n.ends_with("/" + std::string(file)) || Slashes(n) != 3) return false;
  return n.starts_with("backup/email/") ||
         (n.starts_with("backup/") && n.find("/email/") != std::string_view::npos);
}

std::string_view matchEmailDomainFile(std::string_view n, std::string_view file) {
  if (n.starts_with("backup/email/")) {
    // 13 is the length of "backup/email/". For "backup/email/x.com/passwd" the rest is
    // "x.com/passwd", which gives "x.com".
    const std::string_view rest = n.substr(13);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash + 1) == file) return rest.substr(0, slash);
    return {};
  }
  const auto parts = SplitN(n, 4);
  if (parts.size() == 4 && parts[0] == "backup" && parts[2] == "email" && parts[3] == file &&
      !IsReservedBackupDir(parts[1]))
    return parts[1];
  return {};
}

bool isPerDomainMetaPath(std::string_view n) {
  const auto sub = parseDomainSubpath(n);
  return sub && !sub->Domain.empty() &&
         (sub->Rest == "domain.conf" || sub->Rest == "subdomain.list" || sub->Rest == "pointers.list");
}

// Only files directly in the domain's directory qualify. "x.cacert" does not end in ".cert",
// because an "a" stands before "cert", so it reaches the CA bundle test.
SSLPath classifySSLPath(std::string_view n) {
  const auto sub = parseDomainSubpath(n);
  if (!sub || sub->Domain.empty() || sub->Rest.find('/') != std::string_view::npos) return {};
  const std::string_view rest = sub->Rest;
  if (rest == "cert.combined" || rest.ends_with(".cert")) return {sub->Domain, SSLPart::kCert};
  if (rest.ends_with(".key")) return {sub->Domain, SSLPart::kKey};
  if (rest.ends_with(".cacert") || rest.ends_with(".cabundle") || rest.ends_with(".ca"))
    return {sub->Domain, SSLPart::kCABundle};
  return {};
}

bool isDNSZonePath(std::string_view n) {
  if (!n.ends_with(".db")) return false;
  if (n.starts_with("backup/dns/")) return Slashes(n) == 2;
  const auto sub = parseDomainSubpath(n);
  // Below a domain, "backup/x.com/x.com.db" or a name starting with "dns_" is a zone; another
  // ".db" file there is not.
  return sub && !sub->Domain.empty() &&
         (sub->Rest.starts_with("dns_") || sub->Rest == std::string(sub->Domain) + ".db");
}

std::string_view dnsZoneDomain(std::string_view n) {
  if (n.starts_with("backup/dns/")) {
    // 11 is the length of "backup/dns/", so "backup/dns/x.com.db" becomes "x.com.db" and then
    // "x.com".
    std::string_view d = n.substr(11);
    if (d.ends_with(".db")) d.remove_suffix(3);
    return d;
  }
  const auto sub = parseDomainSubpath(n);
  return sub ? sub->Domain : std::string_view();
}

bool bodyBearingDomainPath(std::string_view n) {
  const auto parts = SplitN(n, 4);
  if (parts.size() < 3) return false;
  const std::string_view third = parts[2];
  return third == "imap" || third == "Maildir" || third == "public_html" || third == "private_html";
}

std::optional<MaildirPath> parseMaildirPath(std::string_view n) {
  // Five parts keep the local part free of what follows: "domains/x.com/Maildir/bob/cur/1" gives
  // "x.com" and "bob".
  const auto parts = SplitN(n, 5);
  if (parts.size() < 4 || parts[0] != "domains" || parts[2] != "Maildir") return std::nullopt;
  return MaildirPath{parts[1], parts[3]};
}

bool SafeEntryPath(std::string_view n) {
  for (;;) {
    const size_t slash = n.find('/');
    // Whole elements are compared, so "a/../b" is refused while "a..b/c" passes.
    if (n.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    n.remove_prefix(slash + 1);
  }
}

base::Result<std::string> ReadUpTo(archive::ByteSource& src, size_t limit) {
  std::string out;
  size_t have = 0;
  while (have < limit) {
    // The buffer grows by at most 64 KiB beyond what has been read, so a short body does not cost
    // an allocation of the full limit. The final resize drops the unused tail.
    out.resize(std::min(limit, have + 65536));
    auto n = src.Read({out.data() + have, out.size() - have});
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

}  // namespace vestrion::directadmin
