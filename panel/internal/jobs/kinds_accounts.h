// The account kinds: a hosting account's user, limits and pools on the host. Their payloads
// are the agent requests themselves; each job acts on the job's own account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"
#include "pkg/types/types.h"

namespace vestrion::jobs {

inline constexpr std::string_view kKindAccountCreate = "account.create";
inline constexpr std::string_view kKindAccountDelete = "account.delete";
inline constexpr std::string_view kKindAccountSetLimits = "account.set_limits";
inline constexpr std::string_view kKindAccountFPMRetune = "account.fpm_retune";

// AccountOrderKey is the order key of the jobs that set one account up on the host, by the
// account's id: its creation ends before the restore of what it brings along starts.
inline std::string AccountOrderKey(std::string_view account_id) {
  return "account:" + std::string(account_id);
}

// account.create makes the account's user on the host; the account becomes "active", or
// "failed" once no attempt is left.
struct AccountCreate {
  static constexpr std::string_view kName = kKindAccountCreate;
  using Payload = rpc::CreateAccountReq;
  static std::string OrderKey(std::string_view account_id) { return AccountOrderKey(account_id); }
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

std::vector<Kind> AccountKinds(const KindDeps& deps);

// DeleteAccountNow deletes the account at once as account.delete does (its sites and zones,
// its mail on a mail node, its user and staged imports, then its row), for an import that
// replaces it (importflow::AccountDeleter). The account is marked "deleting" first; when the
// host side fails it stays so, with an account.delete job queued to finish, as a failed
// delete of the accounts routes leaves it. It needs deps.Repos.
base::Result<void> DeleteAccountNow(const KindDeps& deps, const base::Context& ctx,
                                    const types::Account& acct);

}  // namespace vestrion::jobs
