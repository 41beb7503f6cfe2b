// The migration kinds: accounts moved over from foreign servers. Their bodies are not part of
// the panel yet; a row of them fails with that reason.
#pragma once

#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDAMigrateAccount = "da.migrate_account";
inline constexpr std::string_view kKindWHMMigrateAccount = "whm.migrate_account";

struct DAMigrateAccount {
  static constexpr std::string_view kName = kKindDAMigrateAccount;
  using Payload = NoPayload;
};

struct WHMMigrateAccount {
  static constexpr std::string_view kName = kKindWHMMigrateAccount;
  using Payload = NoPayload;
};

std::vector<Kind> MigrationKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
