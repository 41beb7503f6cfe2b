#include "panel/internal/services/ssl/panelissuer.h"

#include <chrono>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/failure.h"
#include "panel/internal/services/acme/client.h"
#include "panel/internal/services/ssl/x509.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages.h"

namespace vestrion::ssl {
namespace {

// A leaf that cannot be read is recorded as valid for this long from now.
constexpr auto kUnreadableLeafValidity = std::chrono::hours(24 * 90);

std::string NormaliseEmail(std::string_view email) {
  return std::string(base::Trim(base::AsciiLower(email)));
}

// The name becomes a directory under the certificate directory: it must stay one.
bool IsPathSafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string EmailAccountSubdir(std::string_view base, std::string_view email) {
  if (email.empty()) return std::string(base);
  const std::string digest = base::Sha256Hex(base::AsciiLower(base::Trim(email)));
  return std::string(base) + "/by-email/" + digest.substr(0, 16);
}

IssuerFactory ACMEFactory(ACMEFactoryConfig cfg) {
  if (cfg.AccountPath.empty()) cfg.AccountPath = std::string(kDefaultStoragePath);
  if (cfg.WebRoot.empty()) cfg.WebRoot = std::string(kDefaultWebRoot);
  auto presenter = std::make_shared<FilePresenter>(cfg.WebRoot);
  return
      [cfg = std::move(cfg), presenter](const std::string& email) -> base::Result<std::shared_ptr<Issuer>> {
        auto issuer = NewIssuer({.Email = email,
                                 .DirectoryURL = cfg.DirectoryURL,
                                 .StoragePath = EmailAccountSubdir(cfg.AccountPath, email),
                                 .CABundle = cfg.CABundle},
                                presenter, cfg.Options);
        if (!issuer) return issuer.error();
        return std::shared_ptr<Issuer>(std::move(*issuer));
      };
}

rpc::CreateDomainConfigReq CertVhost(const base::Context& ctx, const types::Domain& domain,
                                     const types::Account& account, const domainconfig::Sources& sources,
                                     const CertFiles& files) {
  rpc::CreateDomainConfigReq req = domainconfig::BuildDomainConfigReq(ctx, domain, account, sources);
  req.HasSSL = true;
  req.SSLCertPath = files.CertPath;
  req.SSLKeyPath = files.KeyPath;
  return req;
}

PanelIssuer::PanelIssuer(PanelIssuerDeps deps) : d_(std::move(deps)) {
  d_.FallbackEmail = std::string(base::Trim(d_.FallbackEmail));
  if (d_.CertDir.empty()) d_.CertDir = std::string(kDefaultCertDir);
}

base::Time PanelIssuer::Now() const {
  return d_.Clock != nullptr ? d_.Clock->Now() : base::Time::Now();
}

base::Result<std::shared_ptr<Issuer>> PanelIssuer::IssuerFor(std::string_view email) {
  const std::string key = NormaliseEmail(email);
  // Held across the factory: two jobs of one new account must not both register it.
  const std::lock_guard lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto issuer = d_.Factory(key);
  if (!issuer) return issuer.error();
  cache_.emplace(key, *issuer);
  return issuer;
}

std::string IssueFailureCode(const base::Error& err) {
  if (err.Is(httpclient::ErrTransport) || err.Is(base::ErrDeadlineExceeded))
    return std::string(kFailureCAUnreachable);
  if (err.Is(acme::ErrRateLimited)) return std::string(kFailureRateLimited);
  if (err.Is(acme::ErrRejectedIdentifier)) return std::string(kFailureNameRefused);
  if (err.Is(acme::ErrValidation) || err.Is(acme::ErrUnauthorized) || err.Is(acme::ErrInvalidState))
    return std::string(kFailureChallenge);
  if (err.Is(ErrNoContactEmail)) return std::string(kFailureNoEmail);
  return jobs::FailureCodeOf(err);
}

// Fail records err's own text and its code on the domain's row (best effort) and gives err back.
base::Error PanelIssuer::Fail(const base::Context& ctx, int64_t domain_id, const base::Error& err) {
  if (auto r = d_.Certificates.SetSSLFailed(ctx, domain_id, err.Message(), IssueFailureCode(err)); !r) {
    d_.Log.Warn("ssl: record failure", {{"domain_id", domain_id}, {"err", r.error()}});
  }
  return err;
}

base::Result<void> PanelIssuer::Issue(const base::Context& ctx, int64_t domain_id,
                                      std::string_view domain_name) {
  auto done = IssueAndServe(ctx, domain_id, domain_name);
  if (done) return {};
  return jobs::WithFailureCode(IssueFailureCode(done.error()), done.error());
}

base::Result<void> PanelIssuer::IssueAndServe(const base::Context& ctx, int64_t domain_id,
                                              std::string_view domain_name) {
  const std::string name(domain_name);
  auto domain = d_.Domains.GetDomain(ctx, domain_id);
  if (!domain) {
    Fail(ctx, domain_id, domain.error());
    return base::Errorf("ssl: get domain: %w", domain.error());
  }
  auto account = d_.Accounts.GetAccount(ctx, domain->AccountID);
  if (!account) {
    Fail(ctx, domain_id, account.error());
    return base::Errorf("ssl: get account: %w", account.error());
  }
  if (!IsPathSafeName(name)) {
    const base::Error err = base::Errorf("invalid domain name %q", name);
    Fail(ctx, domain_id, err);
    return base::Errorf("ssl: %w", err);
  }

  std::string email(base::Trim(account->Email));
  std::string_view source = "account";
  if (email.empty()) {
    email = d_.FallbackEmail;
    source = "fallback";
  }
  if (email.empty()) {
    Fail(ctx, domain_id, ErrNoContactEmail);
    return base::Errorf("ssl: %w", ErrNoContactEmail);
  }
  d_.Log.Info("issuing ssl certificate",
              {{"domain", name}, {"domain_id", domain_id}, {"email", email}, {"email_source", source}});

  auto issuer = IssuerFor(email);
  if (!issuer) {
    Fail(ctx, domain_id, issuer.error());
    return base::Errorf("ssl: build issuer for %s: %w", email, issuer.error());
  }
  auto cert = (*issuer)->Issue(ctx, name);
  if (!cert) {
    Fail(ctx, domain_id, cert.error());
    return base::Errorf("ssl: acme issue %s: %w", name, cert.error());
  }
  auto files = WriteCertFiles(d_.CertDir + "/" + name, *cert);
  if (!files) {
    Fail(ctx, domain_id, files.error());
    return base::Errorf("ssl: %w", files.error());
  }
  // The whole state of the domain goes with the certificate: a re-application must neither
  // drop another setting nor bring a suspended account's site back.
  const rpc::CreateDomainConfigReq req = CertVhost(ctx, *domain, *account, d_.DomainConfig, *files);
  if (auto r = d_.Agent.CreateDomainConfig(ctx, req); !r) {
    Fail(ctx, domain_id, r.error());
    return base::Errorf("ssl: deploy cert: %w", r.error());
  }

  store::IssuedCertificate issued{.CertPath = files->CertPath, .KeyPath = files->KeyPath};
  if (auto leaf = ReadLeaf(cert->CertPEM)) {
    issued.Issuer = leaf->IssuerName("ACME");
    issued.NotBefore = leaf->NotBefore;
    issued.NotAfter = leaf->NotAfter;
  } else {
    const base::Time now = Now();
    issued.Issuer = "ACME";
    issued.NotBefore = now;
    issued.NotAfter = now.Add(kUnreadableLeafValidity);
  }
  if (auto r = d_.Certificates.SetSSLIssued(ctx, domain_id, issued); !r)
    return base::Errorf("ssl: update store: %w", r.error());
  d_.Log.Info(
      "ssl certificate issued",
      {{"domain", name}, {"issuer", issued.Issuer}, {"expires", base::FormatRFC3339(issued.NotAfter)}});
  return {};
}

}  // namespace vestrion::ssl
