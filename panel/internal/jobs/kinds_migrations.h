// The migration kinds: accounts moved over from foreign servers. Their bodies are not part of
// the panel yet; a row of them fails with that reason.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDAMigrateAccount = "da.migrate_account";
inline constexpr std::string_view kKindWHMMigrateAccount = "whm.migrate_account";

// MigrateAccountPayload names the migration item a job works on.
struct MigrateAccountPayload {
  int64_t ItemID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("item_id", &MigrateAccountPayload::ItemID));
  }
};

struct DAMigrateAccount {
  static constexpr std::string_view kName = kKindDAMigrateAccount;
  using Payload = MigrateAccountPayload;
};

struct WHMMigrateAccount {
  static constexpr std::string_view kName = kKindWHMMigrateAccount;
  using Payload = MigrateAccountPayload;
};

std::vector<Kind> MigrationKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
