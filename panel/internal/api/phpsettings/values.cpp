// The checks of php.ini override values against their directive's kind and bounds.
#include <string>

#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/http/handler/handler.h"
#include "pkg/types/checks.h"

namespace vestrion::api::phpsettings {

base::Result<void> CheckPHPIniValue(std::string_view name, std::string_view value) {
  const base::Error bad = types::CheckPHPIniValue(name, value);
  if (!bad) return {};
  if (bad.Is(types::ErrPHPDirectiveNotAllowed))
    return handler::APIError(400, "bad_directive", "directive not allowed: " + std::string(name));
  return handler::APIError(400, "bad_value", bad.Message());
}

}  // namespace vestrion::api::phpsettings
