// DirectAdmin user backups: recognising one from its first tar headers, parsing its small
// description records, and converting it in one forward pass into a portable account
// archive with a placeholder identity (uid 99999) that a restore remaps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/importparse/importparse.h"

namespace vestrion::directadmin {

inline const base::Error ErrUnsupportedCompression =
    base::Sentinel("directadmin: unsupported compression (need .tar.gz or .tar.zst)");
inline const base::Error ErrMaxBytes = base::Sentinel("directadmin.convert: max bytes exceeded");

// --- Detection -----------------------------------------------------------------------

struct Detection {
  bool Found = false;
  std::string Username;  // may be empty even when found
};

// Detect reads at most maxEntries tar headers (50 when less than 1) of in and says whether
// it is a DirectAdmin user backup. Input that is not gzip or zstd is a negative answer.
base::Result<Detection> Detect(archive::ByteSource& in, int maxEntries);

// scanKey gives the value of the first "key=value" line (trimmed), or "".
std::string scanKey(std::string_view content, std::string_view key);

// --- Records ---------------------------------------------------------------------------

struct UserConf {
  std::string Username;
  std::string Email;
  std::string Domain;
  std::string Package;
  std::string Creator;
  bool Suspended = false;
};

struct DomainConf {
  std::string Domain;
  std::string Docroot;
  std::string PHPVersion;
  bool SSLEnabled = false;
  std::vector<std::string> ServerAliases;
};

struct MailboxCred {
  std::string LocalPart;
  std::string PasswordHash;
  std::string Scheme;
  bool Importable = false;
};

UserConf ParseUserConf(std::string_view text);
std::vector<std::string> ParseDomainsConf(std::string_view text);
DomainConf ParseDomainConf(std::string_view domain, std::string_view text);
base::Result<std::vector<archive::DBUser>> ParseDBConf(std::string_view text, std::string_view userPrefix);
base::Result<std::vector<MailboxCred>> ParseMailPasswd(std::string_view text);

std::vector<std::string> parseSimpleList(std::string_view text);
struct HashClass {
  std::string Scheme;
  bool Importable = false;
};
HashClass classifyHash(std::string_view hash);
std::map<std::string, std::string, std::less<>> parseAmpKV(std::string_view text);
std::string privilegesFromFlags(const std::map<std::string, std::string, std::less<>>& pairs);
bool looksLikeDomain(std::string_view text);

// --- Conversion ------------------------------------------------------------------------

// The placeholder identity of a converted account; a restore remaps it.
inline constexpr uint32_t kPlaceholderUID = 99999;

// WarnFn receives the conversion's warnings; the conversion goes on after each.
using WarnFn = std::function<void(const std::string& message)>;

// ConvertResult is the summary of a conversion.
struct ConvertResult {
  std::string Username;
  std::string MainDomain;
  std::vector<std::string> Domains;
  std::vector<std::string> Databases;
  std::vector<std::string> Mailboxes;   // domain + "/" + local part
  std::vector<std::string> NeedsReset;  // mailboxes whose hash the mail server cannot use
  int CronEntries = 0;
  std::vector<importparse::InvalidCronLine> InvalidCrons;
  int64_t BytesCopied = 0;
  int WarningsCount = 0;
  std::map<std::string, int> DomainCounts;
  int DNSZonesParsed = 0;
  int DNSRecordsParsed = 0;
  int MailAliasesCount = 0;
  int SSLCertsCount = 0;
  int ExpiredSSLCount = 0;
  std::vector<std::string> DroppedDNSRecords;
  std::vector<std::string> DroppedAliases;
};

struct Conversion {
  ConvertResult Result;  // filled as far as the conversion got
  base::Error Err;
};

// Convert reads a gzip- or zstd-compressed DirectAdmin user backup once, front to back, and
// writes a portable account archive to out. maxBytes of 0 or less means no cap. Neither in
// nor out is closed; on failure out holds an unfinished archive that the caller discards.
Conversion Convert(archive::ByteSource& in, archive::ByteSink& out, std::string_view sourceHostname,
                   int64_t maxBytes, const WarnFn& warn);

// rebaseDocroot makes a DirectAdmin document root relative to the account's home.
std::string rebaseDocroot(std::string_view path);

}  // namespace vestrion::directadmin
