// Optional PHP extensions from the shared catalogue. An extension is installed for the whole
// host, switched off for the FPM SAPI of the version, and loaded only by the pools whose
// extension lines name it, unless every pool loads it anyway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/types/types.h"

namespace vestrion::agent::phpext {

// EnabledForEveryPool tells whether a module is loaded by every pool of a version without an
// extension line: the modules an installation enables and those the PHP packages enable
// themselves. Such a module is never switched off for FPM, which would take it from every
// other account's pools.
bool EnabledForEveryPool(std::string_view module);

// HostModules is what the host's files say of the catalogue extensions for one PHP version:
// those whose package put its ini file into mods-available, and those the FPM SAPI loads for
// every pool (an ini link in fpm/conf.d). Both in catalogue order.
struct HostModules {
  std::vector<std::string> Installed;
  std::vector<std::string> Everywhere;
};

// ReadHostModules reads php_root/<version>/{mods-available,fpm/conf.d}; a missing directory
// reads as empty (the version or its FPM is not installed).
base::Result<HostModules> ReadHostModules(std::string_view php_root, std::string_view version);

class Manager {
 public:
  // runner runs dpkg, apt-get and phpdismod (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner) : runner_(runner) {}

  base::Result<bool> IsInstalled(const base::Context& ctx, std::string_view version,
                                 const types::PHPExtension& ext);
  // EnsureInstalled installs the extension's package when missing (within 240 seconds) and
  // leaves the extension to the pools' extension lines.
  base::Result<void> EnsureInstalled(const base::Context& ctx, std::string_view version,
                                     const types::PHPExtension& ext);
  // EnsureAll installs the named catalogue extensions and gives their shared objects in
  // request order; names outside the catalogue are skipped. The first package that cannot be
  // installed ends it, unless left_out is given: then that extension is named there and the
  // others go on, so that a site's rebuild never stays down for one extension.
  base::Result<std::vector<std::string>> EnsureAll(const base::Context& ctx, std::string_view version,
                                                   const std::vector<std::string>& names,
                                                   std::vector<std::string>* left_out = nullptr);

 private:
  base::Runner& runner_;
};

}  // namespace vestrion::agent::phpext
