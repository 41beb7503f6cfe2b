/*
 * Installs optional PHP extension packages by running dpkg, apt-get and phpdismod, and works out
 * from ini files on disk which catalogue extensions a version has. EnsureAll passes each catalogue
 * name to EnsureInstalled, which asks IsInstalled first, installs what is missing and then
 * switches the module off for FPM unless EnabledForEveryPool holds. The shared object names it
 * returns are meant for the pools' extension lines. ReadHostModules is separate: it runs no
 * command and compares two directories with the catalogue.
 */
#include "agent/groups/web/phpext/phpext.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include "agent/groups/web/phpfpm/phpfpm.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::phpext {
namespace {

// Bounds one package's apt-get run, not a whole EnsureAll call.
constexpr auto kInstallTimeout = std::chrono::seconds(240);

// Modules of the PHP common package, which its installation enables for every SAPI.
constexpr std::array<std::string_view, 19> kCommonModules = {
    "calendar", "ctype",   "exif",    "ffi",       "fileinfo", "ftp",   "gettext",
    "iconv",    "pdo",     "phar",    "posix",     "readline", "shmop", "sockets",
    "sysvmsg",  "sysvsem", "sysvshm", "tokenizer", "opcache"};

// Joins both kinds of failure, a command that did not run and one that exited unsuccessfully; an
// empty error means success.
base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

// ModuleName is the module an ini file's name stands for: "20-intl.ini" and "intl.ini" are intl.
std::string_view ModuleName(std::string_view file) {
  if (!file.ends_with(".ini")) return {};
  file.remove_suffix(4);
  // Only an all-digit prefix is a load priority: "20-intl" becomes "intl", while a name such as
  // "my-ext" keeps its dash. The result is a view into the caller's string.
  if (const auto dash = file.find('-');
      dash != std::string_view::npos &&
      std::ranges::all_of(file.substr(0, dash), [](char c) { return c >= '0' && c <= '9'; }))
    file.remove_prefix(dash + 1);
  return file;
}

// IniModules lists the modules of the ini files in dir; a directory that is not there has none.
base::Result<std::set<std::string, std::less<>>> IniModules(const std::string& dir) {
  std::set<std::string, std::less<>> out;
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // Other errors, such as a denied permission, are returned, so that an unreadable directory
    // does not pass for one without modules.
    if (errno == ENOENT) return out;
    return base::PathError("open", dir, errno);
  }
  auto entries = base::ReadDirAt(fd.get());
  if (!entries) return base::Errorf("read %s: %w", dir, entries.error());
  for (const auto& e : *entries) {
    // A link whose module file is gone loads nothing.
    if (e.IsDir || ::faccessat(fd.get(), e.Name.c_str(), R_OK, 0) != 0) continue;
    // The set holds its own copy, since the view points into the entry, and "10-x.ini" beside
    // "x.ini" counts once.
    if (const auto name = ModuleName(e.Name); !name.empty()) out.emplace(name);
  }
  return out;
}

}  // namespace

base::Result<HostModules> ReadHostModules(std::string_view php_root, std::string_view version) {
  if (base::Error err = phpfpm::ValidateVersion(version)) return err;
  const std::string base = base::Format("%s/%s", php_root, version);
  auto installed = IniModules(base + "/mods-available");
  if (!installed) return installed.error();
  auto everywhere = IniModules(base + "/fpm/conf.d");
  if (!everywhere) return everywhere.error();
  HostModules out;
  // Walking the catalogue gives the result its order and drops modules outside it, such as pdo.
  for (const auto& ext : types::PHPExtensionCatalog()) {
    const bool loaded = everywhere->contains(ext.Name);
    // A module FPM loads counts as installed even without a file in mods-available, so Everywhere
    // is always a subset of Installed.
    if (loaded || installed->contains(ext.Name)) out.Installed.push_back(ext.Name);
    if (loaded) out.Everywhere.push_back(ext.Name);
  }
  return out;
}

bool EnabledForEveryPool(std::string_view module) {
  return std::ranges::find(phpfpm::kBaseModules, module) != phpfpm::kBaseModules.end() ||
         std::ranges::find(kCommonModules, module) != kCommonModules.end();
}

base::Result<bool> Manager::IsInstalled(const base::Context& ctx, std::string_view version,
                                        const types::PHPExtension& ext) {
  if (base::Error err = phpfpm::ValidateVersion(version)) return err;
  // Any failure of the query reads as not installed; only an unsupported version gives an error.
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
  // Reached for packages that were already there too, so a repeated call switches the module off
  // for FPM again.
  if (EnabledForEveryPool(ext.Name)) return {};
  // The package enables the module for every SAPI; FPM loads it only where a pool names it.
  // The outcome does not matter: a module without an ini file is not loaded globally anyway.
  (void)runner_.Run(ctx, {.Argv = {"phpdismod", "-v", std::string(version), "-s", "fpm", ext.Name}});
  return {};
}

base::Result<std::vector<std::string>> Manager::EnsureAll(const base::Context& ctx, std::string_view version,
                                                          const std::vector<std::string>& names,
                                                          std::vector<std::string>* left_out) {
  // Checked before the loop, so a bad version is an error even with no names or with left_out
  // given.
  if (base::Error err = phpfpm::ValidateVersion(version)) return err;
  std::vector<std::string> objects;
  for (const std::string& name : names) {
    const auto ext = types::LookupPHPExtension(name);
    // An unknown name is not reported in left_out either.
    if (!ext) continue;
    if (auto r = EnsureInstalled(ctx, version, *ext); !r) {
      if (left_out == nullptr) return r.error();
      left_out->push_back(name);
      continue;
    }
    objects.push_back(ext->SOFileName());
  }
  return objects;
}

}  // namespace vestrion::agent::phpext
