// The administrator's security settings: an account's web application firewall switch
// (PUT /api/accounts/{id}/waf), the host's ModSecurity engine mode (/api/security/waf),
// CrowdSec's active bans (/api/security/crowdsec/decisions) and the malware automation
// switches (/api/security/malware-automation). Administrators only.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/security/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::security {

// Register serves the routes above when Deps has an agent.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::security
