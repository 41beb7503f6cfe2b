// Sessions, API keys and single sign-on tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}  // namespace sqlite

// --- Sessions, API keys and sign-on tokens ------------------------------------------------

struct Session {
  std::string ID;  // as the authentication service made it
  int64_t AccountID = 0;
  base::Time CreatedAt;
  base::Time LastSeenAt;
  base::Time ExpiresAt;
  std::string IP;
  std::string UserAgent;

  friend bool operator==(const Session&, const Session&) = default;
};

// APIKey is a key without its digest; the zero time stands for an empty column.
struct APIKey {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Name;
  std::string KeyPrefix;  // the first 12 characters of the key
  base::Time CreatedAt;
  base::Time LastUsedAt;
  base::Time RevokedAt;

  friend bool operator==(const APIKey&, const APIKey&) = default;
};

// IssuedAPIKey is a new key: its text, shown once, and its stored record.
struct IssuedAPIKey {
  std::string Text;
  APIKey Key;
};

class SessionRepo {
 public:
  explicit SessionRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<void> CreateSession(const base::Context& ctx, const Session& session);
  base::Result<Session> GetSession(const base::Context& ctx, std::string_view id);
  base::Result<void> TouchSession(const base::Context& ctx, std::string_view id, base::Duration lifetime);
  base::Result<void> DeleteSession(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> DeleteSessionsForAccount(const base::Context& ctx, int64_t account_id);
  // UpdateAccountPassword stores the new hash and then ends every session of the account.
  base::Result<void> UpdateAccountPassword(const base::Context& ctx, int64_t account_id,
                                           std::string_view password_hash);
  base::Result<IssuedAPIKey> CreateAPIKey(const base::Context& ctx, int64_t account_id,
                                          std::string_view name);
  base::Result<APIKey> LookupAPIKey(const base::Context& ctx, std::string_view presented);
  base::Result<void> TouchAPIKey(const base::Context& ctx, int64_t id);
  base::Result<std::vector<APIKey>> ListAPIKeys(const base::Context& ctx, int64_t account_id);
  base::Result<void> RevokeAPIKey(const base::Context& ctx, int64_t key_id, int64_t account_id);
  // CreateSSOToken makes a token that expires lifetime after now.
  base::Result<std::string> CreateSSOToken(const base::Context& ctx, int64_t account_id,
                                           base::Duration lifetime, base::Time now = base::Time::Now());
  // ConsumeSSOToken redeems a token once and returns its account id; ErrNotFound for an
  // unknown, used or expired token (expired at now or later).
  base::Result<int64_t> ConsumeSSOToken(const base::Context& ctx, std::string_view presented,
                                        base::Time now = base::Time::Now());

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
