// The vhost request of a stored domain. Every change that re-applies a domain's vhosts and
// pool (creation, cache and PHP settings, certificates, suspension and its lifting) builds
// it here from what the store holds, so that no re-application drops a setting another
// change made.
#pragma once

#include "pkg/base/context.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountSettingsRepo;
class CertificateRepo;
class PackageRepo;
class SecurityRepo;
}  // namespace vestrion::store

namespace vestrion::domainconfig {

// Sources are the repositories the request is read from besides the domain and its account.
struct Sources {
  store::PackageRepo& Packages;                 // the pool's warm workers
  store::AccountSettingsRepo& AccountSettings;  // the pool's PHP extensions
  store::SecurityRepo& Security;                // the account's WAF switch
  store::CertificateRepo& Certificates;         // the domain's certificate files
};

// BuildDomainConfigReq is the whole CreateDomainConfig request of dom, an active domain of
// acc, as stored. It never fails: a read that fails leaves its members empty (no
// extensions, no warm workers, the WAF on, no TLS), which the next re-application fills
// in. A suspended account's request stays suspended.
rpc::CreateDomainConfigReq BuildDomainConfigReq(const base::Context& ctx, const types::Domain& dom,
                                                const types::Account& acc, const Sources& src);

}  // namespace vestrion::domainconfig
