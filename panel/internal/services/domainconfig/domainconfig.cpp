/*
 * Collects what the agent needs to configure a domain: fields copied from the domain and its
 * account, then four store lookups for the firewall setting, certificate, PHP extensions and
 * package limits. A lookup that fails is not reported and leaves its fields at the request's
 * defaults, so the caller always gets a request.
 */
#include "panel/internal/services/domainconfig/domainconfig.h"

#include <utility>

#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"

namespace vestrion::domainconfig {

rpc::CreateDomainConfigReq BuildDomainConfigReq(const base::Context& ctx, const types::Domain& dom,
                                                const types::Account& acc, const Sources& src) {
  rpc::CreateDomainConfigReq req{.Domain = dom.Name,
                                 .UID = acc.UID,
                                 .Username = acc.Username,
                                 .DocumentRoot = dom.DocRoot,
                                 .PHPVersion = dom.PHPVersion,
                                 .CacheEnabled = dom.CacheEnabled,
                                 .CacheTTL = dom.CacheTTLSeconds,
                                 .Suspended = acc.Suspended};
  // The store says enabled and the request says disabled, hence the negation.
  if (auto waf = src.Security.GetAccountWAFEnabled(ctx, acc.ID)) req.WAFDisabled = !*waf;
  // A certificate row without both files (none yet, or an issue that failed) serves no TLS.
  if (auto cert = src.Certificates.GetSSLCertificate(ctx, dom.ID);
      cert && !cert->CertPath.empty() && !cert->KeyPath.empty()) {
    // The flag and both paths are set together, so HasSSL never goes out without its files.
    req.HasSSL = true;
    req.SSLCertPath = cert->CertPath;
    req.SSLKeyPath = cert->KeyPath;
  }
  if (auto exts = src.AccountSettings.ListAccountPHPExtensions(ctx, acc.ID))
    req.Extensions = std::move(*exts);
  // The limit comes from the account's package, so all domains of one account get the same value.
  if (auto pkg = src.Packages.GetPackage(ctx, acc.PackageID)) req.FPMWarmWorkers = pkg->Limits.FPMWarmWorkers;
  return req;
}

}  // namespace vestrion::domainconfig
