// Request and response records of the PHPIni handler group, the agent methods for php.ini overrides of an
// account's pools. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// PHPIniEntry: one php.ini override.
struct PHPIniEntry {
  std::string Name;
  std::string Value;

  friend bool operator==(const PHPIniEntry&, const PHPIniEntry&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PHPIniEntry::Name), Field("value", &PHPIniEntry::Value));
  }
};

// SetPHPIniOverrides: replaces the account's php.ini overrides in every pool file that the account has.
struct SetPHPIniOverridesReq {
  uint32_t UID = 0;
  std::vector<PHPIniEntry> Entries;

  friend bool operator==(const SetPHPIniOverridesReq&, const SetPHPIniOverridesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &SetPHPIniOverridesReq::UID),
                              Field("entries", &SetPHPIniOverridesReq::Entries));
  }
};

struct SetPHPIniOverridesResp {
  std::string Path;
  int64_t Count = 0;
  int64_t Skipped = 0;

  friend bool operator==(const SetPHPIniOverridesResp&, const SetPHPIniOverridesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &SetPHPIniOverridesResp::Path),
                              Field("count", &SetPHPIniOverridesResp::Count),
                              Field("skipped", &SetPHPIniOverridesResp::Skipped));
  }
};

// GetPHPIniOverrides: reads the account's current php.ini overrides back from its pool files.
struct GetPHPIniOverridesReq {
  uint32_t UID = 0;

  friend bool operator==(const GetPHPIniOverridesReq&, const GetPHPIniOverridesReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &GetPHPIniOverridesReq::UID));
  }
};

struct GetPHPIniOverridesResp {
  std::vector<PHPIniEntry> Entries;

  friend bool operator==(const GetPHPIniOverridesResp&, const GetPHPIniOverridesResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("entries", &GetPHPIniOverridesResp::Entries));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_phpini_json.cpp.
#define VESTRION_RPC_PHPINI_RECORDS(X)     \
  X(vestrion::rpc::PHPIniEntry)            \
  X(vestrion::rpc::SetPHPIniOverridesReq)  \
  X(vestrion::rpc::SetPHPIniOverridesResp) \
  X(vestrion::rpc::GetPHPIniOverridesReq)  \
  X(vestrion::rpc::GetPHPIniOverridesResp)
VESTRION_RPC_PHPINI_RECORDS(VESTRION_JSON_EXTERN)
