// The account kinds: a hosting account's user, limits and pools on the host. Their payloads
// are the agent requests themselves; each job acts on the job's own account.
#pragma once

#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/rpc/messages_fwd.h"
#include "pkg/types/types.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindAccountCreate = "account.create";
inline constexpr std::string_view kKindAccountDelete = "account.delete";
inline constexpr std::string_view kKindAccountSetLimits = "account.set_limits";
inline constexpr std::string_view kKindAccountFPMRetune = "account.fpm_retune";

// account.create makes the account's user on the host; the account becomes "active", or
// "failed" once no attempt is left.
struct AccountCreate {
  static constexpr std::string_view kName = kKindAccountCreate;
  using Payload = rpc::CreateAccountReq;
};

// account.delete takes the account's sites and user off the host; its row then leaves the
// store.
struct AccountDelete {
  static constexpr std::string_view kName = kKindAccountDelete;
  using Payload = rpc::DeleteAccountReq;
};

struct AccountSetLimits {
  static constexpr std::string_view kName = kKindAccountSetLimits;
  using Payload = rpc::SetLimitsReq;
};

// account.fpm_retune gives the account's PHP pools their package's warm workers and its
// extensions.
struct AccountFPMRetune {
  static constexpr std::string_view kName = kKindAccountFPMRetune;
  using Payload = rpc::RetuneFPMPoolsReq;
};

// DeleteAccountNow takes the account off the host as account.delete does (its sites, its mail
// on a mail node, its user and what was staged for it), then removes its row: for a job that
// replaces an account with another of the same name.
base::Result<void> DeleteAccountNow(const base::Context& ctx, const KindDeps& deps,
                                    const types::Account& acc);

std::vector<Kind> AccountKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
