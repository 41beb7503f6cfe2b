// The panel's HTTP handler core: the handlers' dependency record, the multiplexer with
// every route, the JSON writers every handler answers through, the security headers and
// the web UI.
//
//   httpserver::Handler chain = SecurityHeaders(middleware::OriginCheck(origins, Handler(deps)));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/httpserver/http.h"
#include "panel/internal/httpserver/json.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/embed/embed.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class Store;
class AccountRepo;
class AccountSettingsRepo;
class CertificateRepo;
class DNSRepo;
class DomainRepo;
class HierarchyRepo;
class JobRepo;
class MetricsRepo;
class PackageRepo;
class SecurityRepo;
class SessionRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store
namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::middleware {
class Limiter;
}
namespace vestrion::auth {
class Service;
}
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::packageio {
class Codec;
}
namespace vestrion::backupkey {
struct Material;
}

namespace vestrion::httpapi {

// Handlers that take an archive (an upload, or an import or inspection from a URL) move
// their connection's read and write deadlines this far ahead (Request::ExtendDeadlines);
// the handler that sets an account's PHP extensions the second.
inline constexpr auto kArchiveTransferDeadline = std::chrono::minutes(30);
inline constexpr auto kPHPExtensionsDeadline = std::chrono::minutes(8);

// Deps is what the main routine hands over: Handler gives each route group the part of it
// that group uses (routes.h). The components it points to are owned by the main routine
// and outlive the server.
struct Deps {
  embed::FS UIFS;                 // the web UI; empty: no UI routes
  store::Store* Store = nullptr;  // pinged by the readiness probe; empty: not ready
  // The repositories the handlers work on, all set or none; without them (or Auth) only the
  // health probes are served.
  store::AccountRepo* Accounts = nullptr;
  store::PackageRepo* Packages = nullptr;
  store::SessionRepo* Sessions = nullptr;
  store::JobRepo* JobQueue = nullptr;
  store::UnitOfWork* Work = nullptr;        // the changes whose rows and jobs commit together
  store::SettingsRepo* Settings = nullptr;  // system settings and the audit trail
  store::HierarchyRepo* Hierarchy = nullptr;
  store::DomainRepo* Domains = nullptr;
  store::DNSRepo* DNS = nullptr;
  store::CertificateRepo* Certificates = nullptr;
  store::AccountSettingsRepo* AccountSettings = nullptr;
  store::MetricsRepo* Metrics = nullptr;
  store::SecurityRepo* Security = nullptr;
  auth::Service* Auth = nullptr;  // empty: no authenticated routes
  agentclient::Interface* Agent = nullptr;
  jobs::Waker* Jobs = nullptr;  // the default lane's worker; empty: queued jobs wait for its poll
  // Package limits are checked against the processors of this process.
  types::HostCPUs HostCPUs = types::HostCPUs::FromAffinity();
  std::string ServerIP;
  std::vector<std::string> DefaultNameservers;
  std::string AdminEmail;
  std::string PanelListenAddr;
  std::string PanelHostname;  // the panel's own host name, whose vhost no customer domain may take
  std::string MailHostname;
  std::string MailTLSCert;
  std::string MailTLSKey;
  int64_t MailDefaultQuotaBytes = 0;
  std::string PanelDBPath;
  std::string AgentStreamSocketPath;
  std::vector<uint8_t> NodeSigningKey;  // 64-byte Ed25519 private key; empty when unavailable
  std::vector<uint8_t> NodeSigningPub;  // its 32-byte public key
  // The keyed API's and the sign-on links' shared budget per client address.
  std::shared_ptr<middleware::Limiter> SSORateLimiter;
  // Seals and opens package transfer texts; empty when config.yaml sets no transfer key,
  // and then PackageTransferUnavailable says why and how to set one.
  const packageio::Codec* PackageTransfer = nullptr;
  std::string PackageTransferUnavailable;
  std::string BackupsDir;
  // Seals and opens the secrets kept in the store; empty when it could not be loaded, which
  // leaves the features that need it off.
  const backupkey::Material* BackupKey = nullptr;
  std::string SSLCertDir;  // where uploaded certificates are written; empty: the default
  base::Logger Log;        // for the steps whose failures the answer does not show
  // When sign-on links are minted and redeemed; empty: the system's clock.
  std::shared_ptr<const base::Clock> Clock;
};

// Handler builds the multiplexer with every route the record's components allow.
httpserver::Handler Handler(const Deps& deps);

// SecurityHeaders sets the security headers on every answer before next runs (next may
// still change them).
httpserver::Handler SecurityHeaders(httpserver::Handler next);
// SecurityHeaderFields are those headers, for answers written outside the chain.
httpserver::Headers SecurityHeaderFields();

// LoadUIFS checks the embedded web UI tree; it needs its index.html.
base::Result<embed::FS> LoadUIFS(std::span<const embed::File> files);

// decodeJSON reads a JSON body of at most httpserver::kMaxJSONBody bytes. It refuses 415
// "unsupported_media_type" unless the Content-Type is application/json, 413 "too_large", or
// 400 "bad_request" "invalid json body".
base::Result<std::string> ReadJSONBody(httpserver::Request& r);
// badJSONBody is 400 "bad_request" "invalid json body".
base::Error BadJSONBody();
template <typename T>
base::Result<T> DecodeJSON(httpserver::Request& r) {
  auto body = ReadJSONBody(r);
  if (!body) return body.error();
  T out{};
  if (!base::json::UnmarshalInto(*body, out)) return BadJSONBody();
  return out;
}
}  // namespace vestrion::httpapi
