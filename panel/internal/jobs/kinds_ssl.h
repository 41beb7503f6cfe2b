// The certificate kinds: the certificate service issues a domain's certificate and stores it
// itself; a final failure is recorded on the domain's certificate row. They run in their
// domain's order: they rewrite the vhost that its creation and deletion write too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "pkg/base/json.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindSSLIssue = "ssl.issue";
inline constexpr std::string_view kKindSSLRenew = "ssl.renew";

struct SSLJobPayload {
  int64_t DomainID = 0;
  std::string DomainName;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &SSLJobPayload::DomainID),
                              Field("domain_name", &SSLJobPayload::DomainName));
  }
};

struct SSLIssue {
  static constexpr std::string_view kName = kKindSSLIssue;
  using Payload = SSLJobPayload;
  static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
};

struct SSLRenew {
  static constexpr std::string_view kName = kKindSSLRenew;
  using Payload = SSLJobPayload;
  static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
};

std::vector<Kind> SSLKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

VESTRION_JSON_EXTERN(vestrion::jobs::SSLJobPayload)
