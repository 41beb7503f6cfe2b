// Foreign backups staged for an import: a cPanel/WHM or DirectAdmin backup is converted in
// place into a portable archive before its manifest is read. A native archive passes as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "panel/internal/api/archives/records.h"
#include "pkg/base/result.h"

namespace vestrion::api::archives {

// LogFn takes the converters' progress lines; empty: nothing is logged.
using LogFn = std::function<void(std::string line)>;

// Adapted is what an adaptation did: whether the staged file now holds a converted archive,
// and, for a cPanel backup, the notes the inspection and the import show.
struct Adapted {
  bool Converted = false;
  std::optional<CPanelInspectNotes> CPanel;
};

// AdaptCPanelIfNeeded converts a cPanel backup at path into a portable archive in place.
base::Result<Adapted> AdaptCPanelIfNeeded(const std::string& path, const LogFn& log);
// AdaptDAIfNeeded does the same for a DirectAdmin user backup.
base::Result<Adapted> AdaptDAIfNeeded(const std::string& path, const LogFn& log);

}  // namespace vestrion::api::archives
