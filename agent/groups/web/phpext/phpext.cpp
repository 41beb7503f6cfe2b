#include "agent/groups/web/phpext/phpext.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/groups/web/phpfpm/phpfpm.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::phpext {
namespace {

constexpr auto kInstallTimeout = std::chrono::seconds(240);

// Modules of the PHP common package, which its installation enables for every SAPI.
constexpr std::array<std::string_view, 19> kCommonModules = {
    "calendar", "ctype",   "exif",    "ffi",       "fileinfo", "ftp",   "gettext",
    "iconv",    "pdo",     "phar",    "posix",     "readline", "shmop", "sockets",
    "sysvmsg",  "sysvsem", "sysvshm", "tokenizer", "opcache"};

base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

}  // namespace

bool EnabledForEveryPool(std::string_view module) {
  return std::ranges::find(phpfpm::kBaseModules, module) != phpfpm::kBaseModules.end() ||
         std::ranges::find(kCommonModules, module) != kCommonModules.end();
}

base::Result<bool> Manager::IsInstalled(const base::Context& ctx, std::string_view version,
                                        const types::PHPExtension& ext) {
  if (base::Error err = phpfpm::ValidateVersion(version)) return err;
  return !RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", ext.PackageName(version)}}));
}

base::Result<void> Manager::EnsureInstalled(const base::Context& ctx, std::string_view version,
                                            const types::PHPExtension& ext) {
  auto installed = IsInstalled(ctx, version, ext);
  if (!installed) return installed.error();
  if (!*installed) {
    auto [install_ctx, cancel] = base::WithTimeout(ctx, kInstallTimeout);
    const std::string pkg = ext.PackageName(version);
    auto r = runner_.Run(install_ctx, {.Argv = {"apt-get", "install", "-y", pkg}});
    if (base::Error err = RunErr(r)) {
      return base::Errorf("phpext: apt-get install %s: %w (%s)", pkg, err,
                          r ? std::string(base::Trim(r->StderrData)) : std::string());
    }
  }
  if (EnabledForEveryPool(ext.Name)) return {};
  // The package enables the module for every SAPI; FPM loads it only where a pool names it.
  // The outcome does not matter: a module without an ini file is not loaded globally anyway.
  (void)runner_.Run(ctx, {.Argv = {"phpdismod", "-v", std::string(version), "-s", "fpm", ext.Name}});
  return {};
}

base::Result<std::vector<std::string>> Manager::EnsureAll(const base::Context& ctx, std::string_view version,
                                                          const std::vector<std::string>& names) {
  std::vector<std::string> objects;
  for (const std::string& name : names) {
    const auto ext = types::LookupPHPExtension(name);
    if (!ext) continue;
    if (auto r = EnsureInstalled(ctx, version, *ext); !r) return r.error();
    objects.push_back(ext->SOFileName());
  }
  return objects;
}

}  // namespace vestrion::agent::phpext
