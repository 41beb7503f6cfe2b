// The disaster-recovery kind: one account of a recovery run brought back on the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "pkg/base/json.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindDRRestoreAccount = "dr.restore_account";

// DRRestorePayload names the recovery run and the account of the restored database.
struct DRRestorePayload {
  int64_t DRRunID = 0;
  int64_t AccountID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("dr_run_id", &DRRestorePayload::DRRunID),
                              Field("account_id", &DRRestorePayload::AccountID));
  }
};

// dr.restore_account makes the account on the host, restores the newest snapshot of its
// files, databases and mail from the run's destination, rewrites its sites' configuration and
// makes its database users, grants, mail domains, mailboxes and DNS zones again as the restored
// store holds them; its progress is the account's row of the run. Data that did not come back
// fails the account; each thing that could not be made again is named on the succeeded row, and
// the job answers "succeeded_with_warnings".
// It runs in the account's order, one restore of the account at a time.
struct DRRestoreAccount {
  static constexpr std::string_view kName = kKindDRRestoreAccount;
  using Payload = DRRestorePayload;
  static std::string OrderKey(std::string_view account_id) { return AccountOrderKey(account_id); }
};

std::vector<Kind> DRKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

#define VESTRION_JOBS_DR_PAYLOADS(X) X(vestrion::jobs::DRRestorePayload)
VESTRION_JOBS_DR_PAYLOADS(VESTRION_JSON_EXTERN)
