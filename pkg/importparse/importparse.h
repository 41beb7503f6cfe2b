// Parsers of the texts found in other hosting panels' backups: a user crontab, a BIND zone
// file, a mail alias file and a certificate bundle. They turn what they can into records of
// the portable account archive and set the rest aside with a note for the conversion
// summary; a single bad line or record never fails a call. They hold no state and touch no
// files, so any number of tasks may call them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::importparse {

// MailboxEntryName is where a converted archive keeps a file of a mailbox's Maildir, as the
// panel's own archives do: "mail/<domain>/<local part>/<rest>", so that a restore puts it into
// the mailbox the mail server reads. Nothing when the names are not a mailbox's.
std::optional<std::string> MailboxEntryName(std::string_view domain, std::string_view local_part,
                                            std::string_view rest);

// MailServerHash gives an importable mailbox hash in the form the mail server verifies,
// "{SCHEME}" and the crypt string: a bare one is read as the server's default scheme (bcrypt)
// and never verifies. A hash that is not importable comes back as it is.
std::string MailServerHash(std::string_view hash, std::string_view scheme, bool importable);

// WriteMailboxRecord writes the mailbox's kMailboxRecordName into its section of the archive,
// as the panel's own archives hold one for each mailbox: a mailbox whose backup held no mail is
// still made on restore.
inline constexpr std::string_view kMailboxRecordName = "mailbox.json";
base::Result<void> WriteMailboxRecord(archive::Writer& w, const archive::Mailbox& mb);

// LockedMailboxHash is the hash of a mailbox whose backup held its mail but no password: no
// password verifies against it until one is set.
inline constexpr std::string_view kLockedMailboxHash = "{BLF-CRYPT}!";

// Lines of foreign text are read up to this length; a longer one fails the whole text.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline const base::Error ErrLineTooLong = base::Sentinel("importparse: line too long");

// ForEachLine calls fn with every line of text: a line feed ends a line, a carriage return
// just before it is dropped, and a last line without line feed counts. A line longer than
// max_line ends the walk with ErrLineTooLong before fn sees it.
base::Error ForEachLine(std::string_view text, size_t max_line,
                        const std::function<void(std::string_view)>& fn);

// InvalidCronLine is a crontab line that was not imported.
struct InvalidCronLine {
  std::string Raw;  // as read, line break removed, blanks kept
  std::string Reason;

  friend bool operator==(const InvalidCronLine&, const InvalidCronLine&) = default;
};

struct Crontab {
  std::vector<archive::CronEntryRef> Entries;
  std::vector<InvalidCronLine> Invalid;
};

// ParseCrontab imports the schedule lines of a user crontab, rewriting known PHP interpreter
// paths to "php" with the version they named. It fails only on a line over 1 MiB.
base::Result<Crontab> ParseCrontab(std::string_view text);

struct Zone {
  archive::DNSZoneRef Ref;  // File stays empty for the caller
  std::vector<std::string> Dropped;
};

// ParseBINDZone imports the A, NS, CNAME, MX, TXT, AAAA, SRV and CAA records of a master
// file, names relative to the zone. $INCLUDE and any syntax error fail the whole zone.
base::Result<Zone> ParseBINDZone(std::string_view zone_name, std::string_view text);

struct Aliases {
  std::vector<archive::MailAlias> Aliases;
  std::vector<std::string> Dropped;
};

// ParseAliases reads an exim-style alias file ("local: target, target"); pipes and
// pseudo-targets are dropped with a note. It fails only on a line over 1 MiB.
base::Result<Aliases> ParseAliases(std::string_view domain, std::string_view text);

// ParsedSSL is a certificate bundle ready for the archive.
struct ParsedSSL {
  std::string Domain;
  std::string Cert;  // the certificate, then the CA bundle
  std::string Key;
  std::string Issuer;  // common name of the leaf's issuer; empty when the leaf is unreadable
  base::Time NotAfter;
  bool Expired = false;
};

// BuildSSLBundle joins certificate and CA bundle and reads the leaf's issuer and end of
// validity (compared with now). Only a missing certificate or key is an error.
base::Result<ParsedSSL> BuildSSLBundle(std::string_view name, std::string_view cert,
                                       std::string_view ca_bundle, std::string_view key,
                                       base::Time now = base::Time::Now());

}  // namespace vestrion::importparse
