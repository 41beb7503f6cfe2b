// Where a path of a DirectAdmin backup belongs: the classifiers of the conversion pass.
// Names are entry names with their leading "." and "/" characters removed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/archive/archive.h"
#include "pkg/base/result.h"

namespace vestrion::directadmin {

// IsReservedBackupDir names the directories below "backup/" that are not domains.
bool IsReservedBackupDir(std::string_view name);

struct DomainSubpath {
  std::string_view Domain;
  std::string_view Rest;
};
std::optional<DomainSubpath> parseDomainSubpath(std::string_view n);

bool isEmailDomainPath(std::string_view n, std::string_view file);
// matchEmailDomainFile gives the mail domain of a passwd or aliases path, or "".
std::string_view matchEmailDomainFile(std::string_view n, std::string_view file);
bool isPerDomainMetaPath(std::string_view n);

enum class SSLPart { kNone, kCert, kCABundle, kKey };
struct SSLPath {
  std::string_view Domain;
  SSLPart Part = SSLPart::kNone;
};
SSLPath classifySSLPath(std::string_view n);
inline bool isSSLPath(std::string_view n) {
  return classifySSLPath(n).Part != SSLPart::kNone;
}

bool isDNSZonePath(std::string_view n);
std::string_view dnsZoneDomain(std::string_view n);
bool bodyBearingDomainPath(std::string_view n);

struct MaildirPath {
  std::string_view Domain;
  std::string_view LocalPart;
};
std::optional<MaildirPath> parseMaildirPath(std::string_view n);

// SafeEntryPath says whether a name can be written below a prefix: it has no ".." element,
// which would climb out of the prefix or fail the whole restore.
bool SafeEntryPath(std::string_view n);

// ReadUpTo reads at most limit bytes of src.
base::Result<std::string> ReadUpTo(archive::ByteSource& src, size_t limit);

}  // namespace vestrion::directadmin
