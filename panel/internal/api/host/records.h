// The answer of the host routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::host {

struct HostQuotaStatusResp {
  bool PQuotaActive = false;
  std::string FSType;
  std::string MountSource;
  bool IsSeparateMount = false;
  bool LoopBacked = false;
  std::vector<uint32_t> UntaggedUIDs;
  std::string Hint;
  // The host's kernel settings that leave accounts unguarded, a sentence each.
  std::vector<std::string> UnsafeSettings;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = HostQuotaStatusResp;
    return base::json::Fields(Field("pquota_active", &R::PQuotaActive), Field("fstype", &R::FSType),
                              Field("mount_source", &R::MountSource),
                              Field("is_separate_mount", &R::IsSeparateMount),
                              Field("loop_backed", &R::LoopBacked),
                              Field("untagged_uids", &R::UntaggedUIDs, base::json::kNullWhenEmpty),
                              Field("hint", &R::Hint), Field("unsafe_settings", &R::UnsafeSettings));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<HostQuotaStatusResp>("HostQuotaStatus");
}

}  // namespace vestrion::api::host
