// The per-account settings: crons, SSH keys and PHP extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Crons, SSH keys and PHP extensions -------------------------------------------

// NewCron is the input of CreateCron; an empty State stores "active".
struct NewCron {
  int64_t AccountID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::string PHPVersion;
};

// CronPatch names the fields UpdateCron changes; a given empty text clears the field.
struct CronPatch {
  std::optional<std::string> Schedule;
  std::optional<std::string> Command;
  std::optional<std::string> Comment;
  std::optional<std::string> State;
  std::optional<std::string> PHPVersion;
};

// NewSSHKey is the input of CreateSSHKey: a key as the key parser normalised it.
struct NewSSHKey {
  int64_t AccountID = 0;
  std::string Label;
  std::string KeyType;
  std::string PublicKey;
  std::string Fingerprint;
};

// InsertCron stores a cron through conn, inside the transaction that the caller holds, so
// that the jobs of an account made in it come with the account (an imported archive's).
base::Result<int64_t> InsertCron(sqlite::Conn& conn, const NewCron& cron);

class AccountSettingsRepo {
 public:
  explicit AccountSettingsRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<int64_t> CreateCron(const base::Context& ctx, const NewCron& cron);
  base::Result<std::vector<types::AccountCron>> ListCrons(const base::Context& ctx, int64_t account_id);
  base::Result<std::vector<types::AccountCron>> ListActiveCrons(const base::Context& ctx, int64_t account_id);
  base::Result<types::AccountCron> GetCron(const base::Context& ctx, int64_t id);
  // UpdateCron changes the given fields only; with none given it does nothing, not even a lookup.
  base::Result<void> UpdateCron(const base::Context& ctx, int64_t id, const CronPatch& patch);
  base::Result<void> DeleteCron(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountCrons(const base::Context& ctx, int64_t account_id);
  // CreateSSHKey: ErrSSHKeyExists when the account holds a key of that fingerprint.
  base::Result<int64_t> CreateSSHKey(const base::Context& ctx, const NewSSHKey& key);
  base::Result<std::vector<types::SSHKey>> ListSSHKeys(const base::Context& ctx, int64_t account_id);
  base::Result<types::SSHKey> GetSSHKey(const base::Context& ctx, int64_t id);
  base::Result<void> SetSSHKeyRevoked(const base::Context& ctx, int64_t id, bool revoked);
  base::Result<void> DeleteSSHKey(const base::Context& ctx, int64_t id);
  base::Result<int64_t> CountSSHKeys(const base::Context& ctx, int64_t account_id);
  // BuildAuthorizedKeysFile renders the account's authorized_keys text from keys, in their order.
  static std::string BuildAuthorizedKeysFile(std::span<const types::SSHKey> keys);
  base::Result<std::vector<std::string>> ListAccountPHPExtensions(const base::Context& ctx,
                                                                  int64_t account_id);
  // SetAccountPHPExtensions replaces the account's set in one transaction.
  base::Result<void> SetAccountPHPExtensions(const base::Context& ctx, int64_t account_id,
                                             std::span<const std::string> extensions);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
