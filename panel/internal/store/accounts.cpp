// Accounts and uid allocation.
#include "panel/internal/store/accounts.h"

#include <string>
#include <unordered_map>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/parseint.h"

namespace vestrion::store {
namespace {

std::string SelectAccounts(std::string_view where) {
  return "SELECT " + kAccountColumns.Select() + " FROM accounts " + std::string(where);
}

// The columns an account's sign-in checks read after its kAccountColumns.
constexpr auto kAuthColumns = ColumnsOf<AccountAuth>(Col("password_hash", &AccountAuth::PasswordHash),
                                                     Col("totp_secret", &AccountAuth::TOTPSecret),
                                                     Col("totp_enrolled", &AccountAuth::TOTPEnrolled));

// ReadUIDHighWater reads the highest uid ever allocated, absent on a database that has
// allocated none since the mark was introduced.
base::Result<std::optional<int64_t>> ReadUIDHighWater(sqlite::Conn& conn) {
  auto text = conn.QueryRow([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
                            "SELECT value FROM system_settings WHERE key = ?", kUIDHighWaterKey);
  if (!text) {
    if (text.error().Is(ErrNotFound)) return std::optional<int64_t>();
    return base::Wrap(text.error(), "store: read uid high-water mark");
  }
  const auto mark = base::ParseInt<int64_t>(*text);
  if (!mark) return base::Errorf("store: read uid high-water mark: not a number: %q", *text);
  return std::optional<int64_t>(*mark);
}

// NextUID is one above the highest uid in use or ever handed out, and at least the first hosting uid.
// Host state named after a uid (database names, home paths) can outlive its account, so a
// deleted account's uid must never come back.
uint32_t NextUID(std::optional<int64_t> max_in_table, std::optional<int64_t> high_water) {
  std::optional<int64_t> highest = max_in_table;
  if (high_water && (!highest || *high_water > *highest)) highest = high_water;
  if (!highest) return types::kFirstHostingUID;
  const uint32_t next = static_cast<uint32_t>(*highest) + 1U;
  return next > types::kFirstHostingUID ? next : types::kFirstHostingUID;
}

// AllocateUID is the uid the next account gets, inside the caller's immediate transaction.
base::Result<uint32_t> AllocateUID(sqlite::Conn& conn) {
  auto max_uid = conn.QueryRow(
      [](const sqlite::Stmt& row) -> base::Result<std::optional<int64_t>> { return row.OptInt64(0); },
      "SELECT MAX(uid) FROM accounts");
  if (!max_uid) return base::Wrap(max_uid.error(), "store: read max uid");
  auto high_water = ReadUIDHighWater(conn);
  if (!high_water) return high_water.error();
  return NextUID(*max_uid, *high_water);
}

base::Result<void> RecordUIDHighWater(sqlite::Conn& conn, uint32_t uid, const std::string& now) {
  auto mark = conn.Exec(
      "INSERT INTO system_settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      kUIDHighWaterKey, std::to_string(uid), now);
  if (!mark) return base::Wrap(mark.error(), "store: record uid high-water mark");
  return {};
}

}  // namespace

base::Result<CreatedAccount> AccountRepo::CreateAccount(const base::Context& ctx, NewAccount account) {
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) { return InsertAccount(conn, account); });
}

base::Result<CreatedAccount> InsertAccount(sqlite::Conn& conn, const NewAccount& account) {
  auto next = AllocateUID(conn);
  if (!next) return next.error();
  const uint32_t uid = *next;

  const std::string now = NowText();
  auto id = conn.Insert(
      "INSERT INTO accounts (username, uid, role, package_id, email, password_hash, parent_id, state, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'provisioning', ?, ?)",
      account.Username, uid, account.Role, account.PackageID, account.Email, account.PasswordHash,
      account.ParentID, now, now);
  if (!id) {
    if (IsUniqueViolation(id.error())) return ErrUsernameExists;
    return base::Wrap(id.error(), "store: insert account");
  }
  if (auto mark = RecordUIDHighWater(conn, uid, now); !mark) return mark.error();
  return CreatedAccount{.ID = *id, .UID = uid};
}

base::Result<uint32_t> AccountRepo::MoveAccountUID(const base::Context& ctx, int64_t id, uint32_t from) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // Immediate, as a creation: the uid chosen must still be the next when it is written.
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  auto acc = conn->QueryRow(kAccountColumns, SelectAccounts("WHERE id = ?"), id);
  if (!acc) return acc.error();
  if (acc->UID != from) return acc->UID;
  if (acc->State != types::kAccountStateProvisioning) {
    return base::Errorf("%w: account %d is %s", ErrAccountNotProvisioning, id, acc->State.str());
  }
  auto next = AllocateUID(*conn);
  if (!next) return next.error();
  const std::string now = NowText();
  auto moved = conn->Exec("UPDATE accounts SET uid = ?, updated_at = ? WHERE id = ? AND uid = ?", *next, now,
                          id, from);
  if (!moved) {
    if (IsUniqueViolation(moved.error())) return ErrUsernameExists;
    return base::Wrap(moved.error(), "store: move account uid");
  }
  if (auto mark = RecordUIDHighWater(*conn, *next, now); !mark) return mark.error();
  if (auto r = tx->Commit(); !r) return r.error();
  return *next;
}

base::Result<types::Account> AccountRepo::GetAccount(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kAccountColumns, SelectAccounts("WHERE id = ?"), id);
}

base::Result<types::Account> AccountRepo::GetAccountByUsername(const base::Context& ctx,
                                                               std::string_view username) {
  return db_->QueryRow(ctx, kAccountColumns, SelectAccounts("WHERE username = ?"), username);
}

base::Result<types::Account> AccountRepo::GetAccountByUID(const base::Context& ctx, uint32_t uid) {
  return db_->QueryRow(ctx, kAccountColumns, SelectAccounts("WHERE uid = ?"), uid);
}

base::Result<AccountAuth> AccountRepo::GetAccountForAuth(const base::Context& ctx,
                                                         std::string_view username) {
  const std::string sql = "SELECT " + kAccountColumns.Select() + ", " + kAuthColumns.Select() +
                          " FROM accounts WHERE username = ?";
  return db_->QueryRow(
      ctx,
      [](const sqlite::Stmt& row) -> base::Result<AccountAuth> {
        AccountAuth auth;
        if (base::Error err = kAccountColumns.ScanInto(auth.Account, row)) return err;
        if (base::Error err = kAuthColumns.ScanInto(auth, row, kAccountColumns.size())) return err;
        return auth;
      },
      sql, username);
}

base::Result<std::vector<types::Account>> AccountRepo::ListAccounts(const base::Context& ctx,
                                                                    const AccountListFilter& filter) {
  std::string sql = SelectAccounts("WHERE 1=1");
  sqlite::Params params;
  if (!filter.State.empty()) {
    sql += " AND state = ?";
    params.Add(filter.State);
  }
  if (filter.ParentID) {
    sql += " AND parent_id = ?";
    params.Add(*filter.ParentID);
  }
  if (!filter.Username.empty()) {
    sql += " AND username = ?";
    params.Add(filter.Username);
  }
  sql += " ORDER BY id";
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list accounts");
  return rows->All(kAccountColumns);
}

base::Result<int64_t> AccountRepo::ChangeCount(const base::Context& ctx) {
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT changes FROM change_counters WHERE name = 'accounts'");
  if (!n) return base::Wrap(n.error(), "store: read the account change count");
  return n;
}

base::Result<std::vector<types::Account>> AccountRepo::GetAccounts(const base::Context& ctx,
                                                                   std::span<const int64_t> ids) {
  auto rows = db_->Query(ctx, SelectAccounts("WHERE id IN (SELECT value FROM json_each(?))"), IDArray(ids));
  if (!rows) return base::Wrap(rows.error(), "store: get accounts");
  auto found = rows->All(kAccountColumns);
  if (!found) return found.error();
  std::unordered_map<int64_t, size_t> at;
  at.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) at.emplace((*found)[i].ID, i);
  std::vector<types::Account> out;
  out.reserve(found->size());
  for (const int64_t id : ids) {
    if (const auto it = at.find(id); it != at.end()) out.push_back((*found)[it->second]);
  }
  return out;
}

base::Result<void> AccountRepo::SetAccountState(const base::Context& ctx, int64_t id,
                                                const types::AccountState& state) {
  if (!types::Valid(state)) return base::Errorf("store: invalid account state %q", state.str());
  return OnConn(*db_, ctx, "set account state",
                [&](sqlite::Conn& conn) { return store::SetAccountState(conn, id, state); });
}

base::Result<void> SetAccountState(sqlite::Conn& conn, int64_t id, const types::AccountState& state) {
  if (!types::Valid(state)) return base::Errorf("store: invalid account state %q", state.str());
  return ExecOne(conn, "set account state", "UPDATE accounts SET state = ?, updated_at = ? WHERE id = ?",
                 state, NowText(), id);
}

base::Result<void> AccountRepo::SetAccountSuspended(const base::Context& ctx, int64_t id, bool suspended,
                                                    std::string_view cause) {
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) -> base::Result<void> {
    if (!suspended) {
      // Only a suspension being lifted ends sessions: an account that was not suspended
      // (one a reseller's lifting reaches as well) keeps its own.
      auto ended = conn.Exec(
          "DELETE FROM sessions WHERE account_id = ? AND EXISTS "
          "(SELECT 1 FROM accounts WHERE id = ? AND suspended = 1)",
          id, id);
      if (!ended) return base::Wrap(ended.error(), "store: end sessions of unsuspended account");
    }
    return ExecOne(conn, "set suspended",
                   "UPDATE accounts SET suspended = ?, suspension_cause = ?, updated_at = ? WHERE id = ?",
                   suspended, std::string(suspended ? cause : kSuspendedByStaff), NowText(), id);
  });
}

base::Result<std::string> AccountRepo::SuspensionCause(const base::Context& ctx, int64_t id) {
  auto cause = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT suspension_cause FROM accounts WHERE id = ? AND suspended = 1", id);
  if (!cause) {
    if (cause.error().Is(ErrNotFound)) return std::string();
    return base::Wrap(cause.error(), "store: suspension cause");
  }
  return cause;
}

base::Result<void> AccountRepo::SetTOTPSecret(const base::Context& ctx, int64_t id, std::string_view secret) {
  return ExecOne(*db_, ctx, "set totp secret",
                 "UPDATE accounts SET totp_secret = ?, totp_enrolled = 0, updated_at = ? WHERE id = ?",
                 secret, NowText(), id);
}

base::Result<void> AccountRepo::ConfirmTOTPEnrollment(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "confirm totp",
                 "UPDATE accounts SET totp_enrolled = 1, updated_at = ? WHERE id = ?", NowText(), id);
}

base::Result<void> AccountRepo::DisableTOTP(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "disable totp",
                 "UPDATE accounts SET totp_secret = '', totp_enrolled = 0, updated_at = ? WHERE id = ?",
                 NowText(), id);
}

base::Result<void> AccountRepo::DeleteAccount(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete account",
                [&](sqlite::Conn& conn) { return store::DeleteAccount(conn, id); });
}

base::Result<void> DeleteAccount(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete account", "DELETE FROM accounts WHERE id = ?", id);
}

}  // namespace vestrion::store
