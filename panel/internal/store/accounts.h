// Accounts and their uid allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "panel/internal/store/records.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Accounts ---------------------------------------------------------------------------------

// AccountAuth is an account as the login and second-factor checks need it.
struct AccountAuth {
  types::Account Account;
  std::string PasswordHash;
  std::string TOTPSecret;
  bool TOTPEnrolled = false;
};

// AccountListFilter narrows ListAccounts; empty or absent fields match everything.
struct AccountListFilter {
  std::string State;
  std::optional<int64_t> ParentID;
  std::string Username;
};

// ErrAccountNotProvisioning: only an account still being provisioned may change its uid.
inline const base::Error ErrAccountNotProvisioning =
    base::Sentinel("store: account is not provisioning; its uid stays");

// The system_settings row that remembers the highest uid ever allocated, so that the uid of
// a deleted account is never handed out again.
inline constexpr std::string_view kUIDHighWaterKey = "accounts.uid_high_water";

// InsertAccount allocates the uid and inserts the account through conn, inside the
// immediate transaction that the caller holds, so that an account can be created together
// with rows of other tables (CreateAccount, HierarchyRepo::CreateAccountInPool).
base::Result<CreatedAccount> InsertAccount(sqlite::Conn& conn, const NewAccount& account);

// The account writes of AccountRepo on a held connection, for the writes that commit with
// the caller's other rows (a job's outcome and its effects).
base::Result<void> SetAccountState(sqlite::Conn& conn, int64_t id, const types::AccountState& state);
base::Result<void> DeleteAccount(sqlite::Conn& conn, int64_t id);

// Why an account is suspended, as its owner's refused sessions tell it.
inline constexpr std::string_view kSuspendedByStaff = "";
inline constexpr std::string_view kSuspendedForMalware = "malware";

class AccountRepo {
 public:
  explicit AccountRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<CreatedAccount> CreateAccount(const base::Context& ctx, NewAccount account);
  base::Result<types::Account> GetAccount(const base::Context& ctx, int64_t id);
  base::Result<types::Account> GetAccountByUsername(const base::Context& ctx, std::string_view username);
  base::Result<types::Account> GetAccountByUID(const base::Context& ctx, uint32_t uid);
  base::Result<AccountAuth> GetAccountForAuth(const base::Context& ctx, std::string_view username);
  base::Result<std::vector<types::Account>> ListAccounts(const base::Context& ctx,
                                                         const AccountListFilter& filter);
  // GetAccounts reads the accounts of ids in one statement, in the order of ids; an id
  // without a row is left out.
  base::Result<std::vector<types::Account>> GetAccounts(const base::Context& ctx,
                                                        std::span<const int64_t> ids);
  // ChangeCount counts the changes made to accounts so far, by this process or any other
  // (the database keeps it): what was built from the rows is current while it stays the same.
  base::Result<int64_t> ChangeCount(const base::Context& ctx);
  base::Result<void> SetAccountState(const base::Context& ctx, int64_t id, const types::AccountState& state);
  // MoveAccountUID gives a provisioning account whose uid the host holds for someone else
  // the next uid, one above every uid in use or ever handed out, and answers it; the old uid
  // stays used up. An account whose uid is no longer from (an earlier run moved it) keeps
  // its uid, which is answered. ErrNotFound for an unknown account; an account in another
  // state keeps its uid and fails with ErrAccountNotProvisioning.
  base::Result<uint32_t> MoveAccountUID(const base::Context& ctx, int64_t id, uint32_t from);
  // SetAccountSuspended sets the flag with its cause (kSuspendedByStaff or
  // kSuspendedForMalware). Lifting a suspension ends the account's sessions: a session opened
  // before it (by whoever the suspension shut out) does not come back with the account.
  base::Result<void> SetAccountSuspended(const base::Context& ctx, int64_t id, bool suspended,
                                         std::string_view cause = kSuspendedByStaff);
  // SuspensionCause gives why the account is suspended, "" when staff did it or it is not.
  base::Result<std::string> SuspensionCause(const base::Context& ctx, int64_t id);
  base::Result<void> SetTOTPSecret(const base::Context& ctx, int64_t id, std::string_view secret);
  base::Result<void> ConfirmTOTPEnrollment(const base::Context& ctx, int64_t id);
  base::Result<void> DisableTOTP(const base::Context& ctx, int64_t id);
  base::Result<void> DeleteAccount(const base::Context& ctx, int64_t id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
