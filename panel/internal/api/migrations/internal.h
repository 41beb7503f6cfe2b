// What the server and run handlers of both kinds of source share: the group's record, what
// differs by kind, and the owner rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "panel/internal/api/migrations/records.h"
#include "panel/internal/api/migrations/sources.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/store/foreign.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/validate.h"

namespace vestrion::store {
class PackageRepo;
class HierarchyRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::auth {
class Service;
}

namespace vestrion::api::migrations {

// MigrationRoutes is what the handlers use, and nothing more.
struct MigrationRoutes {
  store::ForeignRepo& Foreign;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;  // a reseller's allocation
  store::UnitOfWork& Work;          // a run's rows with its jobs
  store::SettingsRepo& Audit;
  const backupkey::Material* Key = nullptr;  // empty: no credentials can be sealed or opened
  const Sources* Remote = nullptr;           // empty: no source can be contacted
  jobs::Waker* Worker = nullptr;
  const base::Clock* Clock = nullptr;  // empty: the system's clock
  base::Logger Log = base::Logger::Discard();
};

// ProbeProblem is a failed probe as the person who asked is told it: a code and a sentence
// that says what went wrong and what to check.
struct ProbeProblem {
  std::string Code;
  std::string Sentence;
};

// WordProbeFailure words err, a probe's failure, for a source at host and port whose login
// is credential ("API token", "login key").
ProbeProblem WordProbeFailure(const base::Error& err, std::string_view host, int64_t port,
                              std::string_view credential);

template <SourceKind K>
struct Kind;

template <>
struct Kind<SourceKind::kDA> {
  using Source = DASource;
  using Probe = DAProbe;
  using Job = jobs::DAMigrateAccount;
  static constexpr std::string_view kPrefix = "da";  // of the audit actions
  static constexpr std::string_view kServerTarget = "da_server:";
  static constexpr int64_t kDefaultPort = 2222;
  static constexpr std::string_view kDefaultUser = "admin";
  static constexpr std::string_view kCredentialName = "login key";
  static constexpr std::string_view kNoCredential = "server has no DA login key configured";
  static constexpr std::string_view kRegisterNeedsKey =
      "DA server registration requires the panel encryption key — configure backups before connecting "
      "source servers";
  static constexpr std::string_view kRunNeedsKey = "DA migrations require the panel encryption key";
  static store::SourceRepo<SourceKind::kDA>& Repo(store::ForeignRepo& f) { return f.DA(); }
  static base::Result<std::string> Transport(std::string_view t) { return types::ValidateDATransport(t); }
  static std::unique_ptr<Source> Build(const Sources& s, const Endpoint& e) { return s.DA(e); }
  static const std::string& TLSOf(const Probe& p) { return p.APITLSFingerprint; }
};

template <>
struct Kind<SourceKind::kWHM> {
  using Source = WHMSource;
  using Probe = WHMProbe;
  using Job = jobs::WHMMigrateAccount;
  static constexpr std::string_view kPrefix = "whm";
  static constexpr std::string_view kServerTarget = "whm_server:";
  static constexpr int64_t kDefaultPort = 2087;
  static constexpr std::string_view kDefaultUser = "root";
  static constexpr std::string_view kCredentialName = "API token";
  static constexpr std::string_view kNoCredential = "server has no WHM token configured";
  static constexpr std::string_view kRegisterNeedsKey =
      "WHM server registration requires the panel encryption key — configure backups before connecting "
      "source servers";
  static constexpr std::string_view kRunNeedsKey = "WHM migrations require the panel encryption key";
  static store::SourceRepo<SourceKind::kWHM>& Repo(store::ForeignRepo& f) { return f.WHM(); }
  static base::Result<std::string> Transport(std::string_view t) { return types::ValidateTransport(t); }
  static std::unique_ptr<Source> Build(const Sources& s, const Endpoint& e) { return s.WHM(e); }
  static const std::string& TLSOf(const Probe& p) { return p.WHMTLSFingerprint; }
};

// ServerOf reads the server the path's "id" names, as the caller may see it: an administrator
// any, anyone else (DirectAdmin's resellers) only its own; any other server reads as missing.
template <SourceKind K>
base::Result<store::ServerRow<K>> ServerOf(const MigrationRoutes& d, const httpserver::Request& r,
                                           int64_t id);

// MayUseOwned: an administrator uses every record, anyone else those it owns.
bool MayUseOwned(const httpserver::Request& r, const std::optional<int64_t>& owner);
// OwnerOfNew is the owner of what the caller creates: none for an administrator.
std::optional<int64_t> OwnerOfNew(const httpserver::Request& r);

// The two halves of the routes, registered by Register.
void RegisterServers(httpserver::ServeMux& mux, auth::Service& guards, const MigrationRoutes& d);
void RegisterRuns(httpserver::ServeMux& mux, auth::Service& guards, const MigrationRoutes& d);

}  // namespace vestrion::api::migrations
