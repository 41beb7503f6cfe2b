// What the scheduled backup handlers share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/api/api.h"
#include "panel/internal/api/backups/records.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::store {
class AccountRepo;
class BackupRepo;
class SettingsRepo;
struct BackupDestination;
}  // namespace vestrion::store

namespace vestrion::api::backups {

using Credentials = std::map<std::string, std::string>;

// BackupRoutes is what the scheduled backup handlers use.
struct BackupRoutes {
  store::BackupRepo& Backups;
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  const backupkey::Material* Key = nullptr;
  agentclient::Interface* Agent = nullptr;  // destination tests
  // Snapshot listings borrow a connection of the backup lane; empty: Agent.
  std::function<base::Result<std::shared_ptr<agentclient::Interface>>(const base::Context&)> Borrow;
  BackupTrigger* Scheduler = nullptr;
  std::function<void(std::function<void(const base::Context&)>)> Spawn;
  base::Runner* Runner = nullptr;
  base::Logger Log;
  const base::Clock* Clock = nullptr;  // when new jobs' first runs fall; null: the system clock
};

// SealCredentials writes the credentials as JSON (null when absent) and seals them.
base::Result<std::vector<uint8_t>> SealCredentials(const backupkey::Material& key,
                                                   const std::optional<Credentials>& creds);
// OpenCredentials opens what SealCredentials sealed; a sealed null is no credentials.
base::Result<Credentials> OpenCredentials(const backupkey::Material& key, const std::vector<uint8_t>& blob);
// RepoWire is the repository the agent is sent for a destination of kind and url.
rpc::ResticRepoWire RepoWire(const Credentials& creds, std::string_view kind, std::string_view url);

// SFTPURL is an SFTP repository URL taken apart: "sftp:user@host[:port]:path".
struct SFTPURL {
  std::string User;
  std::string Host;
  std::string Port;  // empty when the URL names none
  std::string Path;
};
std::optional<SFTPURL> ParseSFTPURL(std::string_view url);

// ProbeResult is what one run of the SFTP client saw.
struct ProbeResult {
  std::string LoginDir;
  std::string Picked;
  std::vector<std::string> Tried;
};
ProbeResult ParseSFTPProbe(std::string_view output, const std::vector<std::string>& candidates);

// ProbeTarget is who the probe logs in as and how the server is recognised.
struct ProbeTarget {
  SFTPURL URL;
  std::string Password;   // empty: key login
  std::string KnownHost;  // the server's host-key line; empty: any key, remembered nowhere
};
// ProbeArgv is the client's command line (after "sshpass -e" when a password is given);
// known_hosts_file is the file holding the destination's host-key line, or empty.
std::vector<std::string> ProbeArgv(const ProbeTarget& t, const std::string& known_hosts_file);
ProbeResult ProbeSFTPPath(const base::Context& ctx, base::Runner& runner, const ProbeTarget& t,
                          const std::vector<std::string>& candidates);

// Resolved is a relative SFTP path made absolute.
struct Resolved {
  std::string URL;
  std::string Note;
};
// ResolveRelativeSFTPPath probes the server for the absolute directory a relative path
// means there; the URL comes back unchanged when it is not an SFTP URL with a relative path.
base::Result<Resolved> ResolveRelativeSFTPPath(const base::Context& ctx, base::Runner& runner,
                                               std::string_view url, const std::string& password,
                                               const std::string& known_host);

// PreflightSFTP checks that the SSH port of an SFTP URL with an absolute path answers.
base::Result<void> PreflightSFTP(std::string_view url);

// DestTestOutcome is a test's result: the answer to send, and on success the URL tested.
struct DestTestOutcome {
  bool OK = false;
  handler::Answer Answer = handler::NoContent();
  std::string URL;
  std::string Note;
};
DestTestOutcome RunDestTest(const base::Context& ctx, const BackupRoutes& d, rpc::ResticRepoWire repo,
                            std::string_view kind);

// ParseDatabasesContents groups the listed paths of a databases snapshot by database and table.
DatabasesContents ParseDatabasesContents(const std::vector<std::string>& paths, uint32_t uid);
// HomeOf is the home of the account with uid, where its files and mail snapshots restore to.
std::string HomeOf(uint32_t uid);
// Restorable tells whether a snapshot's path can be restored into the account: it lies in its
// home (the home itself included) and outside its quarantine folder. Paths are taken as
// written: one with a ".." part is not.
bool Restorable(std::string_view path, std::string_view home);

base::Error NotYourAccount();
// PathIDOrZero reads the path's id; what does not parse counts as 0, which names no row.
int64_t PathIDOrZero(const httpserver::Request& r);
// ListAnswer answers an empty list as the JSON null, as the pages expect.
template <typename T>
handler::Answer ListAnswer(const std::vector<T>& rows) {
  if (rows.empty()) return handler::Answer::Encoded(200, std::make_shared<const std::string>("null"));
  return handler::JSON(200, rows);
}

base::Result<handler::Answer> DestList(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DestCreate(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DestUpdate(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DestDelete(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DestTest(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DestTestDryRun(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobList(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobCreate(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobUpdate(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobDelete(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobRunNow(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> JobRunList(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupsList(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupRestore(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupRestoreRuns(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupContents(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupOverridesGet(const BackupRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountBackupOverridesPut(const BackupRoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::backups
