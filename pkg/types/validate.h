// Validators, normalisers and the shared catalogues.
//
// Every function here is pure: it reads its arguments and the catalogues (immutable, built
// on first use, safe to read from any thread) and returns either the empty error or an
// error without prefix; callers add their own context:
//
//   if (base::Error err = types::ValidateDomainName(name)) return base::Wrap(err, "create domain");
//
// Normalisers return the normalised value or the error, which quotes the original input.
// "White space" is what Unicode calls white space, as typed input may carry any of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::types {

// --- Names and identifiers ---------------------------------------------------------------

inline constexpr std::string_view kUsernamePattern = "^[a-z][a-z0-9_]{0,15}$";
inline constexpr std::string_view kDBNamePattern = "^[a-z][a-z0-9_]{0,47}$";
inline constexpr std::string_view kDomainNamePattern =
    R"(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$)";
inline constexpr std::string_view kMailLocalPartPattern = "^[a-z0-9._-]+$";

base::Error ValidateUsername(std::string_view name);
base::Error ValidateDBName(std::string_view name);
// ValidateDomainName checks a lower-case host name of at least two labels; no trimming, and
// a trailing dot fails.
base::Error ValidateDomainName(std::string_view name);
// ValidateHostname checks the address of a foreign source server or a name server: an IP
// address that is not loopback, link-local or unspecified, or a name other than localhost
// whose labels are 1 to 63 bytes.
base::Error ValidateHostname(std::string_view host);
base::Error ValidatePort(int64_t port);
// ParseNodeType accepts exactly "main" or "mail".
base::Result<NodeType> ParseNodeType(std::string_view text);

// ValidateServerAlias checks a vhost server alias: a domain name, optionally behind "*.".
base::Error ValidateServerAlias(std::string_view alias);
// ValidateMailLocalPart checks the part of a mailbox address before the at sign.
base::Error ValidateMailLocalPart(std::string_view local_part);

// --- Normalisers ---------------------------------------------------------------------------

// ValidateTransport gives "ssh" (also for empty input) or "whm_api".
base::Result<std::string> ValidateTransport(std::string_view transport);
// ValidateDATransport gives "ssh" (also for empty input) or "da_api".
base::Result<std::string> ValidateDATransport(std::string_view transport);
// ValidateCollisionPolicy gives one of the four policies; empty input gives "skip".
base::Result<CollisionPolicy> ValidateCollisionPolicy(std::string_view policy);

// --- Cron entries --------------------------------------------------------------------------

inline constexpr size_t kMaxCronCommandBytes = 4000;
inline constexpr size_t kMaxCronCommentBytes = 200;

// ValidateCronSchedule checks a crontab time specification (five fields or a shorthand such
// as "@daily"). The check is syntactic: day 31 of month 2 passes.
base::Error ValidateCronSchedule(std::string_view schedule);
base::Error ValidateCronCommand(std::string_view command);
// ValidateCronComment gives the trimmed comment; an empty one is valid.
base::Result<std::string> ValidateCronComment(std::string_view comment);
// ValidateCronState gives "active" for empty input, else "active" or "disabled" as given.
base::Result<std::string> ValidateCronState(std::string_view state);
// ValidateCronPHPVersion gives the trimmed version; empty means no chosen version.
base::Result<std::string> ValidateCronPHPVersion(std::string_view version);

// --- DNS ------------------------------------------------------------------------------------

inline constexpr size_t kMaxTXTBytes = 4096;

base::Error ValidateDNSRecordType(std::string_view type);
// ValidateDNSOwnerName checks a record's owner name: at most 253 characters without the one
// final dot it may carry, labels of 1 to 63 letters, digits, '-' or '_', and "*" as the first
// label of a wildcard. Blanks and control characters never pass.
base::Error ValidateDNSOwnerName(std::string_view name);
// ValidateDNSRecordContent checks content for the type. An A record takes dotted IPv4 only
// and an AAAA record no IPv4-mapped address; TXT and CAA texts hold no NUL, CR or LF. A host
// name target (CNAME, NS, MX, SRV) may end in the one dot of a fully qualified name.
base::Error ValidateDNSRecordContent(std::string_view type, std::string_view content);
// QuoteTXT puts a TXT content in double quotes, escaping quotes and backslashes, unless it is
// already quoted.
std::string QuoteTXT(std::string_view text);

// DefaultZoneRecord is one record that a new zone starts with.
struct DefaultZoneRecord {
  std::string Name;
  std::string Type;
  std::string Content;

  friend bool operator==(const DefaultZoneRecord&, const DefaultZoneRecord&) = default;
};

// DefaultZoneRecords are the records of a new zone: apex, www and mail addresses, MX and
// SPF. Nothing is checked; TXT contents still need QuoteTXT before they reach the server.
std::vector<DefaultZoneRecord> DefaultZoneRecords(std::string_view zone, std::string_view ip);

// --- SSH keys ---------------------------------------------------------------------------------

// ParsedSSHKey is a checked public key. Line is the normalised form without the comment.
struct ParsedSSHKey {
  std::string Type;
  std::string Body;         // the base64 text as given
  std::string Line;         // Type, one blank, Body
  std::string Fingerprint;  // "SHA256:" + unpadded base64 of the blob's SHA-256
};

inline constexpr int64_t kMinRSABits = 2048;

// The refusals of ParseSSHPublicKey that callers tell apart: text that is no public key at
// all (a private key, a fingerprint, a key of another kind), a key behind authorized_keys
// options, and an RSA key too short to accept.
inline const base::Error ErrNotSSHPublicKey = base::Sentinel("ssh key: not a public key");
inline const base::Error ErrSSHKeyOptions = base::Sentinel("ssh key: options before the key");
inline const base::Error ErrSSHKeyTooShort = base::Sentinel("ssh key: rsa key too short");

// ParseSSHPublicKey checks one authorized_keys-style line (options are refused). Its failures
// keep their own texts and match the sentinels above where they apply.
base::Result<ParsedSSHKey> ParseSSHPublicKey(std::string_view text);

// --- Catalogues ---------------------------------------------------------------------------------

// SupportedPHPVersions are the PHP releases the system manages, oldest first.
std::span<const std::string_view> SupportedPHPVersions();
// DNSRecordTypes are the record types accounts may create (upper case, compared exactly).
std::span<const std::string_view> DNSRecordTypes();
// SSHKeyTypes are the public-key types accepted for SSH access.
std::span<const std::string_view> SSHKeyTypes();

// PHPDirectiveSpec is what may be set for one php.ini directive. Kind, default and bounds
// serve the web UI; the server only checks that a directive is listed.
struct PHPDirectiveSpec {
  std::string Kind;  // "size", "int", "bool" or "string"
  std::string Default;
  int64_t MinInt = 0;  // inclusive bounds of an "int" directive
  int64_t MaxInt = 0;

  friend bool operator==(const PHPDirectiveSpec&, const PHPDirectiveSpec&) = default;
};

using PHPDirectiveMap = std::map<std::string, PHPDirectiveSpec, std::less<>>;

// PHPDirectives are the php.ini directives an account may override, by name (sorted).
const PHPDirectiveMap& PHPDirectives();
bool IsSafePHPDirective(std::string_view name);

// PHPExtensionCatalog is the ordered list of PHP extensions accounts may enable.
const std::vector<PHPExtension>& PHPExtensionCatalog();
// LookupPHPExtension finds a catalogue entry by exact name.
std::optional<PHPExtension> LookupPHPExtension(std::string_view name);

}  // namespace vestrion::types
