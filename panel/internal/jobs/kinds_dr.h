// The disaster-recovery kinds: an account restored from a recovery run. Their body is not
// part of the panel yet; a row of them fails with that reason.
#pragma once

#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDRRestoreAccount = "dr.restore_account";

struct DRRestoreAccount {
  static constexpr std::string_view kName = kKindDRRestoreAccount;
  using Payload = NoPayload;
};

std::vector<Kind> DRKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
