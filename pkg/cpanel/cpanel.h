// cPanel/WHM account backups (the gzip-compressed tar of pkgacct, "cpmove-<user>/" or WHM
// "backup-<stamp>_<user>/"): recognising one from its first headers, and converting it in one
// streaming pass into a portable account archive with a placeholder identity (uid and gid
// 99999, home "/home/u99999") that a restore maps onto the real account.
//
// Everything here is pure but for the streams it is handed: the import handlers and the
// migration jobs call Detect and Convert; nothing touches the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/result.h"
#include "pkg/importparse/importparse.h"

namespace vestrion::cpanel {

// The placeholder identity of converted archives.
inline constexpr uint32_t kPlaceholderUID = 99999;

// --- Detection --------------------------------------------------------------------------------

struct Detection {
  bool Found = false;
  std::string User;    // may be empty even when found
  std::string Prefix;  // "cpmove-bob/", "backup-..._bob/" or empty
};

// Detect reads at most max_entries tar headers (50 when 0 or less) and answers found as soon
// as two signs of a pkgacct archive agree. Input that is not gzip is simply not found; it
// consumes the source, so callers open the file again to convert it.
base::Result<Detection> Detect(archive::ByteSource& in, int max_entries);

// StripCpmovePrefix gives the user of a "cpmove-<user>[/...]" name.
std::optional<std::string> StripCpmovePrefix(std::string_view name);
struct WHMPrefix {
  std::string User;
  std::string Prefix;
};
// StripWHMBackupPrefix recognises "backup-<segment>[/...]" whose segment ends in "_<user>"
// with a user of lower-case letters, digits and "-".
std::optional<WHMPrefix> StripWHMBackupPrefix(std::string_view name);

// --- Account and domain records ---------------------------------------------------------------

struct CPUser {
  std::string Username;
  std::string MainDomain;
  std::string IP;
  std::string ContactEmail;
  std::string Plan;
  std::string StartDate;
  std::vector<std::string> DNS;
  std::map<std::string, std::string> Raw;
};

struct UserdataMain {
  std::string MainDomain;
  std::map<std::string, std::string> AddonDomains;  // addon -> the subdomain that backs it
  std::vector<std::string> SubDomains;
  std::vector<std::string> ParkedDomains;
};

struct UserdataDomain {
  std::string DocumentRoot;
  std::string PHPVersion;
  std::string ServerName;
  std::string ServerAlias;
  std::string HomeDir;
  std::vector<std::string> UserDirs;
};

struct DomainConfig {
  std::string Docroot;  // relative to the home directory
  std::string PHPVersion;
  std::vector<std::string> ServerAlias;
  std::string HomeDir;
};

struct DomainInputs {
  std::string MainDomain;
  std::map<std::string, std::string> Addons;      // addon -> backing subdomain
  std::map<std::string, std::string> Subdomains;  // subdomain -> document root ("" for none)
  std::vector<std::string> Parked;
  std::map<std::string, DomainConfig> Configs;  // by domain-file name
};

// ParseCPUser reads the "cp/<user>" account file (KEY=value lines, lines up to 64 KiB).
base::Result<CPUser> ParseCPUser(std::string_view text);
base::Result<UserdataMain> ParseMain(std::string_view yaml);
base::Result<UserdataDomain> ParseDomain(std::string_view yaml);
std::map<std::string, std::string> ParseKeyValueFile(std::string_view text);
std::vector<std::string> ParseFlatList(std::string_view text);
// EmitDomains lists primary, addon, subdomain and parked domains, each group in byte order.
std::vector<archive::Domain> EmitDomains(const DomainInputs& in);
// RebaseDocroot makes a foreign document root relative to the home directory where it can.
std::string RebaseDocroot(std::string_view docroot, std::string_view home);
// NormalisePHPVersion turns "ea-php81", "alt-php81" and "php8.1" into "8.1".
std::string NormalisePHPVersion(std::string_view v);

// --- Mail and database credentials ------------------------------------------------------------

struct MailboxCred {
  std::string LocalPart;
  std::string PasswordHash;  // as stored, scheme prefix included
  std::string Scheme;
  bool Importable = false;

  friend bool operator==(const MailboxCred&, const MailboxCred&) = default;
};

struct ParsedDBUser {
  std::string User;
  std::string Host;
  std::string PasswordHash;
  std::vector<archive::DBGrant> Grants;

  friend bool operator==(const ParsedDBUser&, const ParsedDBUser&) = default;
};

// ParseShadow reads a mail domain's "etc/<domain>/shadow" (local:hash:... lines up to 1 MiB).
base::Result<std::vector<MailboxCred>> ParseShadow(std::string_view text);
// ParseGrantsSQL reads the database users and their database-level grants from "mysql.sql",
// one statement at a time; cpanel_user's "<user>_" prefix is removed from user and database
// names. Malformed SQL never fails: what does not match is dropped.
std::vector<ParsedDBUser> ParseGrantsSQL(std::string_view text, std::string_view cpanel_user);

// --- Conversion -------------------------------------------------------------------------------

struct ConvertResult {
  std::string Username;
  std::string MainDomain;
  std::vector<std::string> Domains;
  std::vector<std::string> Databases;
  std::vector<std::string> Mailboxes;   // "domain/local"
  std::vector<std::string> NeedsReset;  // mailboxes whose hash the mail server cannot verify
  int64_t CronEntries = 0;
  std::vector<importparse::InvalidCronLine> InvalidCrons;
  int64_t BytesCopied = 0;
  int64_t WarningsCount = 0;
  int64_t DNSZonesParsed = 0;
  int64_t DNSRecordsParsed = 0;
  std::map<std::string, int64_t> DomainCounts;
  int64_t MailAliasesCount = 0;
  int64_t SSLCertsCount = 0;
  int64_t ExpiredSSLCount = 0;
  int64_t MultiUserGrantsCount = 0;
  std::vector<std::string> DroppedDNSRecords;
  std::vector<std::string> DroppedAliases;
};

struct Conversion {
  ConvertResult Result;  // filled as far as the conversion got
  base::Error Err;
};

using WarnFn = std::function<void(const std::string& message)>;

// Cut-offs of the files held in memory during the pass.
inline constexpr int64_t kMaxHeldBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxZoneBytes = int64_t{4} << 20;
inline constexpr int64_t kMaxGrantsBytes = int64_t{16} << 20;

inline const base::Error ErrMaxBytes = base::Sentinel("cpanel.convert: max bytes exceeded");

// Convert reads the backup once and writes the archive to out as it goes. max_bytes below 1
// means no limit; source_host goes into the manifest's source_server; warn (may be empty)
// receives the non-fatal notes. On error the output is incomplete: throw it away.
Conversion Convert(archive::ByteSource& in, archive::ByteSink& out, std::string_view source_host,
                   int64_t max_bytes, const WarnFn& warn);

}  // namespace vestrion::cpanel
