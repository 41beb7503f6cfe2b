// The panel's certificate service for customer domains: the job worker calls it for the
// issue and renewal jobs. It picks the ACME account by the e-mail of the domain's hosting
// account (or the panel-wide fallback), orders the certificate, writes its files, has the
// agent serve the domain with them and records the outcome on the certificate row.
//
//   ssl::PanelIssuer issuer({.Factory = ssl::ACMEFactory({...}), .Agent = agent, ...});
//   jobs::PanelKinds({.Agent = agent, .SSL = &issuer, .Log = log});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "panel/internal/jobs/jobs.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/services/ssl/issuer.h"
#include "pkg/base/log.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_fwd.h"
#include "pkg/types/types.h"

namespace vestrion::agentclient {
class WebInterface;
}
namespace vestrion::store {
class AccountRepo;
class CertificateRepo;
class DomainRepo;
}  // namespace vestrion::store

namespace vestrion::ssl {

inline constexpr std::string_view kDefaultCertDir = "/var/lib/vestrion/ssl";
inline constexpr std::string_view kDefaultWebRoot = "/var/lib/vestrion/acme";
inline constexpr std::string_view kNoEmailText =
    "no email available for ACME registration: set an email on the account profile, or set acme_email in "
    "config.yaml as a panel-wide fallback";
inline const base::Error ErrNoContactEmail = base::Sentinel(std::string(kNoEmailText));

// The codes an issue fails with (jobs::FailureCode), for the pages to word: the CA could not
// be reached, it could not verify the domain (the name does not point here, or the challenge
// was not served), it limits the requests, it will not issue for the name, and no contact
// address to register with.
inline constexpr std::string_view kFailureCAUnreachable = "acme_unreachable";
inline constexpr std::string_view kFailureChallenge = "acme_challenge_failed";
inline constexpr std::string_view kFailureRateLimited = "acme_rate_limited";
inline constexpr std::string_view kFailureNameRefused = "acme_name_refused";
inline constexpr std::string_view kFailureNoEmail = "acme_no_email";

// IssueFailureCode is the code of an issue's failure: one of the above, else the code the
// worker gives any failure (jobs::FailureCodeOf).
std::string IssueFailureCode(const base::Error& err);

// IssuerFactory builds the issuer of the ACME account of one contact e-mail.
using IssuerFactory = std::function<base::Result<std::shared_ptr<Issuer>>(const std::string& email)>;

// EmailAccountSubdir is where the account key of an e-mail lives: base itself for no e-mail,
// else base/by-email/<16 hex digits of the SHA-256 of the trimmed, lower-cased e-mail>.
std::string EmailAccountSubdir(std::string_view base, std::string_view email);

// ACMEFactoryConfig is what every customer ACME account shares.
struct ACMEFactoryConfig {
  std::string DirectoryURL;
  std::string AccountPath;  // the accounts' base directory; empty: kDefaultStoragePath
  std::string WebRoot;      // the challenge web root; empty: kDefaultWebRoot
  std::string CABundle;     // the ACME server's trust anchors; empty: the system's
  IssuerOptions Options;
};

// ACMEFactory builds, for each e-mail, an ACME issuer with its own account directory and the
// shared challenge web root.
IssuerFactory ACMEFactory(ACMEFactoryConfig cfg);

// CertVhost is the domain's whole vhost request, as stored, serving the given certificate
// files (the certificate row names the new files only once they serve).
rpc::CreateDomainConfigReq CertVhost(const base::Context& ctx, const types::Domain& domain,
                                     const types::Account& account, const domainconfig::Sources& sources,
                                     const CertFiles& files);

struct PanelIssuerDeps {
  IssuerFactory Factory;
  std::string FallbackEmail;  // the panel-wide contact; trimmed at construction
  agentclient::WebInterface& Agent;
  store::DomainRepo& Domains;
  store::AccountRepo& Accounts;
  store::CertificateRepo& Certificates;
  domainconfig::Sources DomainConfig;  // the rest of the domain's vhost request
  std::string CertDir;                 // empty: kDefaultCertDir
  base::Logger Log;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

class PanelIssuer final : public jobs::SSLIssuer {
 public:
  explicit PanelIssuer(PanelIssuerDeps deps);

  // Issue orders a certificate for domain_name (the domain of domain_id), serves it and
  // records it. Every failure before the record is written marks the row "failed" with its
  // text and code; the error carries the code (IssueFailureCode) for the job.
  base::Result<void> Issue(const base::Context& ctx, int64_t domain_id,
                           std::string_view domain_name) override;

 private:
  base::Result<void> IssueAndServe(const base::Context& ctx, int64_t domain_id, std::string_view domain_name);
  base::Result<std::shared_ptr<Issuer>> IssuerFor(std::string_view email);
  base::Error Fail(const base::Context& ctx, int64_t domain_id, const base::Error& err);
  base::Time Now() const;

  PanelIssuerDeps d_;
  std::mutex mu_;                                         // guards cache_, held while the factory runs
  std::map<std::string, std::shared_ptr<Issuer>> cache_;  // by normalised e-mail
};

}  // namespace vestrion::ssl
