#include "panel/internal/api/archives/adapt.h"

namespace vestrion::api::archives {
namespace {

// Detection of the foreign formats is not part of the panel yet: every staged file reads as
// native, and a foreign backup then fails where its manifest is read.
bool IsCPanelBackup(const std::string& /*path*/) {
  return false;
}

bool IsDABackup(const std::string& /*path*/) {
  return false;
}

}  // namespace

base::Result<Adapted> AdaptCPanelIfNeeded(const std::string& path, const LogFn& /*log*/) {
  if (!IsCPanelBackup(path)) return Adapted{};
  return base::New("adapt: convert: cPanel conversion is not available in this version");
}

base::Result<Adapted> AdaptDAIfNeeded(const std::string& path, const LogFn& /*log*/) {
  if (!IsDABackup(path)) return Adapted{};
  return base::New("adapt: directadmin convert: DirectAdmin conversion is not available in this version");
}

}  // namespace vestrion::api::archives
