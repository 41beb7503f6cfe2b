// What the archive handlers share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "panel/internal/api/archives/urlfetch.h"
#include "panel/internal/api/core/transfers.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::store {
class AccountRepo;
class BackupRepo;
class HierarchyRepo;
class PackageRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store
namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::phpversions {
class Catalog;
}

namespace vestrion::api::archives {

// ArchiveRoutes is what the archive handlers use.
struct ArchiveRoutes {
  store::BackupRepo& Backups;
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;
  store::UnitOfWork& Work;
  store::SettingsRepo& Audit;
  agentclient::Interface* Agent = nullptr;  // removes an archive as its account
  // The host's installed PHP versions, which an imported cron job's version is checked
  // against; empty: unknown.
  std::shared_ptr<phpversions::Catalog> PHPVersions;
  jobs::Waker* Worker = nullptr;
  std::string StagingDir;
  std::string HomeRoot;
  // The slots and the idle deadline that uploads and downloads share with every other
  // transfer of the panel (Deps::Transfers): an upload or a download is let go once no byte
  // moved to or from its client for Idle.
  std::shared_ptr<TransferLimiter> Transfers;
  base::Duration Idle;
  base::Duration Window;  // how long the answer may wait on the work that follows a transfer
  int64_t StageCap = 0;   // the most an upload or a fetch for an import stages
  StageBounds Bounds;     // the most one account may hold staged at once
  FetchOptions Fetch;
};

// NormalizedRestoreComponents is what a restore restores: nothing chosen (the mail aliases
// alone count as nothing) means everything but the aliases.
rpc::BuildComponents NormalizedRestoreComponents(rpc::BuildComponents c);

// RandomPassword draws length characters of letters and digits from the secure random source.
base::Result<std::string> RandomPassword(size_t length);
// BuildDBUserSwaps gives each database user of the manifest a new name under the new uid's
// prefix and a fresh password, keyed by the user's full old name.
base::Result<std::map<std::string, rpc::DBUserSwap>> BuildDBUserSwaps(const archive::Manifest& m,
                                                                      uint32_t new_uid);

// NotYourAccount is the refusal of an account the caller may not act on.
base::Error NotYourAccount();

base::Result<handler::Answer> ArchiveImport(const ArchiveRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ArchiveInspect(const ArchiveRoutes& d, httpserver::Request& r);
void ArchiveImportAsNew(const ArchiveRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r);
base::Result<handler::Answer> ArchiveInspectFromURL(const ArchiveRoutes& d, httpserver::Request& r);
void ArchiveImportAsNewFromURL(const ArchiveRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace vestrion::api::archives
