// The JSON bodies and answers of the PHP settings routes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/rpc/messages_phpini.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::phpsettings {

// HostPHPModules is what the host has of the catalogue for one PHP version: the extensions
// installed, and those every site on that version loads whatever an account chooses.
struct HostPHPModules {
  std::vector<std::string> Installed;
  std::vector<std::string> Everywhere;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &HostPHPModules::Installed),
                              Field("everywhere", &HostPHPModules::Everywhere));
  }
};

// AccountPHPExtensions is the account's chosen set, alphabetically, and, per PHP version of
// its active domains that the host could be asked about, what that version has.
struct AccountPHPExtensions {
  std::vector<std::string> Extensions;
  std::map<std::string, HostPHPModules> Host;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("extensions", &AccountPHPExtensions::Extensions),
                              Field("host", &AccountPHPExtensions::Host));
  }
};

// SetPHPExtensionsBody replaces the account's set; absent or null reads as empty.
struct SetPHPExtensionsBody {
  std::vector<std::string> Extensions;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("extensions", &SetPHPExtensionsBody::Extensions));
  }
};

// SetPHPExtensionsAnswer is the accepted list and, per PHP version of the account's active
// domains, what the pool of that version now loads.
struct SetPHPExtensionsAnswer {
  std::vector<std::string> Extensions;
  std::map<std::string, std::vector<std::string>> Loaded;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("extensions", &SetPHPExtensionsAnswer::Extensions),
                              Field("loaded", &SetPHPExtensionsAnswer::Loaded));
  }
};

// PHPDirectiveInfo is one directive that an account may override.
struct PHPDirectiveInfo {
  std::string Name;
  std::string Kind;  // "size", "int", "bool" or "string"
  std::string Default;
  int64_t MinInt = 0;
  int64_t MaxInt = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &PHPDirectiveInfo::Name), Field("kind", &PHPDirectiveInfo::Kind),
                              Field("default", &PHPDirectiveInfo::Default),
                              Field("min_int", &PHPDirectiveInfo::MinInt, kOmitEmpty),
                              Field("max_int", &PHPDirectiveInfo::MaxInt, kOmitEmpty));
  }
};

// SetPHPIniBody replaces the account's whole override block.
struct SetPHPIniBody {
  std::vector<rpc::PHPIniEntry> Entries;

  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("entries", &SetPHPIniBody::Entries));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<types::PHPExtension>("PHPExtension")
      .Interface<HostPHPModules>("HostPHPModules")
      .Interface<AccountPHPExtensions>("AccountPHPExtensions")
      .Interface<SetPHPExtensionsBody>("SetPHPExtensionsBody")
      .Interface<SetPHPExtensionsAnswer>("SetPHPExtensionsAnswer")
      .Interface<PHPDirectiveInfo>("PHPDirectiveInfo")
      .Interface<rpc::PHPIniEntry>("PHPIniEntry")
      .Interface<SetPHPIniBody>("SetPHPIniBody")
      .Interface<rpc::GetPHPIniOverridesResp>("PHPIniOverrides")
      .Interface<rpc::SetPHPIniOverridesResp>("SetPHPIniResult");
}

}  // namespace vestrion::api::phpsettings
