// The import of an archive's manifest into the panel, once the archive's files, databases and
// mail are back on the host: the rows and host configuration the panel still lacks (domains
// and vhosts, DNS zones and records, certificates, mail aliases, databases and their users,
// crons, SSH keys, php.ini overrides). Every failure becomes a line or a count of the report;
// the replay never stops half-way. Collisions of user names: collision.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "panel/internal/services/importflow/collision.h"  // IWYU pragma: export
#include "panel/internal/services/platformnames/source.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::store {
struct Repos;
}
namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::archive {
struct Manifest;
}

namespace vestrion::importflow {

// ReplayReport is the outcome of one replay. Its JSON form (MarshalJSON) writes every counter,
// and the failure lists and "php_directives_skipped" only when not empty or zero.
//
// What the account's package has no room for (domains, databases, mailboxes, SSH keys, crons)
// is not made: its line in the failure list reads "<name>: limit_exceeded: <why>", with the
// reason the routes give for the same refusal.
struct ReplayReport {
  int64_t DomainsCreated = 0;
  int64_t DomainsSkipped = 0;
  std::vector<std::string> DomainsFailed;
  int64_t DNSZonesCreated = 0;
  int64_t DNSRecordsAdded = 0;
  int64_t DNSRecordsSkipped = 0;
  std::vector<std::string> DNSRecordsFailed;
  int64_t SSLImported = 0;
  int64_t SSLExpired = 0;
  std::vector<std::string> SSLFailed;
  int64_t AliasesImported = 0;
  int64_t AliasesSkipped = 0;
  std::vector<std::string> MailboxesFailed;  // written by the restore's mail step
  int64_t DBsCreated = 0;
  std::vector<std::string> DBsFailed;
  int64_t DBUsersCreated = 0;
  std::vector<std::string> DBUsersFailed;
  int64_t CronsImported = 0;
  int64_t CronsFailed = 0;
  std::vector<std::string> CronsRefused;  // the crons past the limit ("cron <n>", from 1)
  // The crons stored with another PHP version than they asked for, which this host lacks.
  std::vector<std::string> CronsPHPChanged;
  int64_t SSHKeysImported = 0;
  std::vector<std::string> SSHFailed;
  int64_t PHPDirectivesApplied = 0;
  int64_t PHPDirectivesSkipped = 0;
  std::vector<std::string> PHPFailed;

  std::string MarshalJSON() const;
  friend bool operator==(const ReplayReport&, const ReplayReport&) = default;
};

// Replayed is what a replay answers: the report on every path, and the error that kept it
// from running (no store, no manifest, no such account).
struct Replayed {
  ReplayReport Report;
  base::Error Err;
};

// Deps is what one replay runs with; the restore job builds it for each run.
struct Deps {
  store::Repos* Store = nullptr;            // required
  agentclient::Interface* Agent = nullptr;  // every host change; required
  base::Logger Logger = base::Logger::Discard();
  // The worker's DNS defaults, under the stored DNS settings.
  std::string ServerIP;
  std::vector<std::string> DefaultNameservers;
  std::string AdminEmail;
  std::string SSLCertDir;  // empty: "/var/lib/vestrion/ssl"
  // The restored archive, read for certificates, authorized_keys and PHP blobs; empty: none
  // is read.
  std::string ArchivePath;
  bool IncludeSSH = false;
  bool IncludePHP = false;
  // Replacement passwords of database users, by the user's name on the source.
  std::map<std::string, rpc::DBUserSwap> DBUserSwaps;
  // The names the platform answers for (with those the store holds), which no imported
  // domain, zone or record may take, nor a name below them or a zone above them.
  platformnames::Config PlatformNames;
  // The databases (by their names on this host) the agent's restore left out for the
  // account's database limit: they get no row.
  std::vector<std::string> SkippedDatabases;
  // Why the agent left a skipped database out, where the limit was not the cause.
  std::map<std::string, std::string> SkippedReasons;
  // The replay of an import as a new account, an administrator's or reseller's act: the
  // account's cron limit does not hold back the archive's jobs (a tenant's own restore keeps it).
  bool NewAccount = false;

  // ReplayManifest replays m (null: none) into the account account_id, within the limits of
  // the account's package.
  Replayed ReplayManifest(const base::Context& ctx, int64_t account_id, const archive::Manifest* m) const;
};

}  // namespace vestrion::importflow
