// The domain kinds: a domain's vhosts and PHP pool on the host. The jobs of one domain name
// run in the order they were queued, whichever row they belong to: a name deleted and added
// again loses its old vhost before it gets the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDomainCreate = "domain.create";
inline constexpr std::string_view kKindDomainDelete = "domain.delete";
inline constexpr std::string_view kKindDomainPHPVersion = "domain.php_version";

// DomainOrderKey is the order key of the jobs that write one domain name's vhost.
inline std::string DomainOrderKey(std::string_view name) {
  return "domain:" + base::AsciiLower(name);
}

// DomainJob is the payload of a domain kind: the domain's row and the agent request.
template <typename Request>
struct DomainJob {
  using Stored = DomainJob<base::json::RawJson>;

  int64_t DomainID = 0;
  Request Req;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &DomainJob::DomainID), Field("req", &DomainJob::Req));
  }
};
using DomainJobPayload = DomainJob<base::json::RawJson>;

// domain.create makes the vhosts and pool; the domain becomes "active", or "failed" once no
// attempt is left.
struct DomainCreate {
  static constexpr std::string_view kName = kKindDomainCreate;
  using Payload = DomainJob<rpc::CreateDomainConfigReq>;
  static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
};

// domain.delete removes them; the domain's row then leaves the store.
struct DomainDelete {
  static constexpr std::string_view kName = kKindDomainDelete;
  using Payload = DomainJob<rpc::RemoveDomainConfigReq>;
  static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
};

// domain.php_version moves the site to another version; a final failure puts the version the
// site still runs back in the store.
struct DomainPHPVersion {
  static constexpr std::string_view kName = kKindDomainPHPVersion;
  using Payload = DomainJob<rpc::SetPHPVersionReq>;
  static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
};

std::vector<Kind> DomainKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

#define VESTRION_JOBS_DOMAIN_PAYLOADS(X)                             \
  X(vestrion::jobs::DomainJobPayload)                                \
  X(vestrion::jobs::DomainJob<vestrion::rpc::CreateDomainConfigReq>) \
  X(vestrion::jobs::DomainJob<vestrion::rpc::RemoveDomainConfigReq>) \
  X(vestrion::jobs::DomainJob<vestrion::rpc::SetPHPVersionReq>)
VESTRION_JOBS_DOMAIN_PAYLOADS(VESTRION_JSON_EXTERN)
