// routes.h: the PHP extension catalogue and directive list, and an account's chosen extensions
// (/api/accounts/{id}/php-extensions) and php.ini overrides (/api/accounts/{id}/php-ini).
#pragma once

#include <string_view>

#include "panel/internal/api/api.h"
#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/result.h"

namespace vestrion::api::phpsettings {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// CheckPHPIniValue refuses a value that does not fit the directive's kind and bounds: one bad
// value in a pool file stops PHP-FPM for every account of that version.
base::Result<void> CheckPHPIniValue(std::string_view name, std::string_view value);

}  // namespace vestrion::api::phpsettings
