// The panel's own host: the nginx vhost through which browsers reach the panel under its host
// name, and that vhost's certificate. The manager has the agent write a plain-HTTP vhost (so
// that the CA can check the HTTP-01 challenge), obtains a certificate for the host name,
// keeps it under its own directory and then has the agent write the HTTPS vhost; it checks
// again every few hours and renews well before the certificate ends.
//
//   panelhost::Manager host({.Hostname = cfg.PanelHostname, .BackendAddr = cfg.ListenAddr},
//                           *issuer, *agent, log);
//   std::thread t([&] { host.Run(ctx); });   // until ctx ends
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/config/config.h"
#include "panel/internal/services/ssl/issuer.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::panelhost {

inline constexpr std::string_view kDefaultCertDir = "/var/lib/vestrion/ssl/autohost";
inline constexpr std::string_view kDefaultBackendAddr = config::kDefaultListenAddr;
inline constexpr base::Duration kDefaultRenewBefore = std::chrono::hours(24 * 30);
inline constexpr base::Duration kDefaultCheckEvery = std::chrono::hours(6);

struct Config {
  std::string Hostname;     // the panel's host name; empty: the manager does nothing
  std::string CertDir;      // the host certificates' directory; empty: kDefaultCertDir
  std::string BackendAddr;  // what the vhost forwards to; empty: kDefaultBackendAddr
  // The mail host name, which the vhost also answers for: the panel signs in to the webmail
  // under it. Empty or the panel's own name: none.
  std::string MailHostname;
  // The install's front key, which the vhost sends with every request it forwards: by it the
  // panel tells its front from the other local processes that reach its port. Empty: none.
  std::string FrontKey;
  base::Duration RenewBefore{};  // renew when less than this is left; zero: 30 days
  base::Duration CheckEvery{};   // between two passes that succeeded; zero: 6 hours
};

// IsLocalName is true for the names below "localhost": they reach this machine without DNS,
// browsers hold them secure over plain HTTP, and no CA certifies them, so the panel serves
// them through the plain vhost alone.
bool IsLocalName(std::string_view host);

// RetryDelay is the wait after the failures-th failure in a row (1 and up): 30 s, 1, 2, 5
// and then 10 minutes.
base::Duration RetryDelay(int failures);

// CertEnd reads the end of validity of the certificate in cert_path (the first PEM block),
// and checks that key_path holds the certificate's key: a certificate beside another key is
// no certificate to serve.
base::Result<base::Time> CertEnd(const std::string& cert_path, const std::string& key_path);

class Manager {
 public:
  // issuer, agent and clock must outlive the manager; a null clock reads the system time.
  Manager(Config cfg, ssl::Issuer& issuer, agentclient::WebInterface& agent, base::Logger logger,
          std::shared_ptr<const base::Clock> clock = nullptr);

  // Run makes a pass at once and then one after every delay (CheckEvery after a pass that
  // succeeded, RetryDelay after one that failed) until ctx ends.
  void Run(const base::Context& ctx);

  // Pass puts the vhost and its certificate in order once: it issues a certificate when the
  // stored one is missing, unreadable or about to end, and writes the HTTPS vhost. A local
  // name gets the plain vhost and no certificate.
  base::Result<void> Pass(const base::Context& ctx);

  // LastError is the error of the last pass; empty after a pass that succeeded.
  base::Error LastError() const;

  std::string CertPath() const;
  std::string KeyPath() const;

 private:
  base::Result<base::Time> Issue(const base::Context& ctx);
  base::Result<void> WriteVhost(const base::Context& ctx, bool with_tls);
  std::string Dir() const;

  const Config cfg_;
  ssl::Issuer& issuer_;  // used by this manager's task alone
  agentclient::WebInterface& agent_;
  const base::Logger logger_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::mutex mu_;  // guards last_err_
  base::Error last_err_;
};

}  // namespace vestrion::panelhost
