// What the installer's handlers share: their record, where installs live, and the names and
// passwords they make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::store {
class AccountRepo;
class DatabaseRepo;
class DomainRepo;
class PackageRepo;
class ScriptInstallRepo;
class SettingsRepo;
class UnitOfWork;
struct ScriptInstall;
}  // namespace vestrion::store

namespace vestrion::agentclient {
class DatabasesInterface;
class WordPressInterface;
}  // namespace vestrion::agentclient
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::backupkey {
struct Material;
}

namespace vestrion::api::installer {

struct InstallerRoutes {
  store::ScriptInstallRepo& Installs;
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::DomainRepo& Domains;
  store::DatabaseRepo& Databases;
  store::UnitOfWork& Work;  // an install's row with its job
  store::SettingsRepo& Audit;
  agentclient::DatabasesInterface& Agent;
  agentclient::WordPressInterface& WordPress;
  jobs::Waker* Worker = nullptr;
  const backupkey::Material* Key = nullptr;  // seals database passwords; empty: none is kept
  base::Logger Log = base::Logger::Discard();
};

// InstallTarget names an install as the target of an audit entry.
std::string InstallTarget(int64_t id);

// AccountHome is "/home/u<uid>".
std::string AccountHome(uint32_t uid);

// InstallDir is where the install has to go, and the address suffix that reaches it.
struct InstallDir {
  std::string Abs;
  std::string Rel;  // relative to the home, "." for the home itself
  std::string URLSuffix;
};

// ResolveInstallDir works out a WordPress install's directory from the domain's document root,
// a subfolder below it or a path below the home; the refusals are the route's answers.
base::Result<InstallDir> ResolveInstallDir(uint32_t uid, std::string_view doc_root,
                                           std::string_view subfolder, std::string_view install_path);

// AbsInstallDir is the absolute directory of a stored install.
std::string AbsInstallDir(uint32_t uid, std::string_view rel);

// RandomHex is 2n lower-case hex characters from the secure random source.
base::Result<std::string> RandomHex(size_t n);

// NewDatabaseName makes a fresh database name for the account: the short and the full name.
struct DatabaseName {
  std::string Short;
  std::string Full;
};
base::Result<DatabaseName> NewDatabaseName(uint32_t uid);

// SnapshotPath is where promotion keeps the old site: "<live>-prev-YYYYMMDD-HHMMSS" in UTC.
std::string SnapshotPath(std::string_view live_dir);

// InstallOf reads an install the caller may act on; one out of reach reads as missing.
base::Result<store::ScriptInstall> InstallOf(const InstallerRoutes& d, const httpserver::Request& r,
                                             int64_t id);

// CheckDatabaseLimit refuses 403 "limit_exceeded" when the account holds its plan's databases.
base::Result<void> CheckDatabaseLimit(const InstallerRoutes& d, const base::Context& ctx, int64_t account_id,
                                      const types::Limits& limits);

// PHPVersionOf is the PHP version of the install's domain; empty when there is none.
std::string PHPVersionOf(const InstallerRoutes& d, const base::Context& ctx,
                         const store::ScriptInstall& inst);

// The staging and promotion handlers.
base::Result<handler::Answer> StageWordPress(const InstallerRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> PromoteWordPress(const InstallerRoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::installer
