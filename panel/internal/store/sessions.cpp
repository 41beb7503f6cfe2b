// Browser sessions, API keys and one-time sign-on tokens.
//
// API keys and sign-on tokens are made here and only their SHA-256 digests are stored; the
// text itself goes back once, to the caller that asked for it.
#include "panel/internal/store/sessions.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/crypto.h"

namespace vestrion::store {
namespace {

// Hex doubles the length, so a secret has 64 digits after its prefix and 68 characters in all with
// a four-character prefix.
constexpr size_t kSecretBytes = 32;
// For an API key this covers "vsk_" and the first 8 of its 64 hex digits: enough to recognise a
// key in a listing, while the other 56 digits are kept only through the digest.
constexpr size_t kKeyPrefixLength = 12;
// Digest is how a key or token is stored and looked up: SHA-256 in lowercase hex.
std::string Digest(std::string_view text) {
  return base::Sha256Hex(text);
}

// NewSecret forms "<prefix>" followed by 32 random bytes in lowercase hex.
base::Result<std::string> NewSecret(std::string_view prefix) {
  auto bytes = base::RandomBytes(kSecretBytes);
  if (!bytes) return bytes.error();
  return std::string(prefix) + base::HexEncode(*bytes);
}

// One list supplies both the SELECT text and the reading of the row, which keeps each column
// paired with its member. The times here lack the kLenient mark that the key columns carry.
constexpr auto kSessionColumns = [] {
  using S = Session;
  return ColumnsOf<S>(Col("id", &S::ID), Col("account_id", &S::AccountID), Col("created_at", &S::CreatedAt),
                      Col("last_seen_at", &S::LastSeenAt), Col("expires_at", &S::ExpiresAt),
                      Col("ip", &S::IP), Col("user_agent", &S::UserAgent));
}();

// Key listings show what they can: a time that does not parse reads as zero.
constexpr auto kAPIKeyColumns = [] {
  using K = APIKey;
  return ColumnsOf<K>(Col("id", &K::ID), Col("account_id", &K::AccountID), Col("name", &K::Name),
                      Col("key_prefix", &K::KeyPrefix), Col("created_at", &K::CreatedAt, kLenient),
                      Col("last_used_at", &K::LastUsedAt, kLenient),
                      Col("revoked_at", &K::RevokedAt, kLenient));
}();

// Both times stay as text so that ConsumeSSOToken can test for an empty used_at directly and
// decide for itself what an unparsable expiry means.
struct SSOTokenRow {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string ExpiresAt;
  std::string UsedAt;
};

constexpr auto kSSOTokenColumns =
    ColumnsOf<SSOTokenRow>(Col("id", &SSOTokenRow::ID), Col("account_id", &SSOTokenRow::AccountID),
                           Col("expires_at", &SSOTokenRow::ExpiresAt), Col("used_at", &SSOTokenRow::UsedAt));

}  // namespace

// --- Sessions ---------------------------------------------------------------------------

base::Result<void> SessionRepo::CreateSession(const base::Context& ctx, const Session& session) {
  // The id comes from the caller, and an empty one is refused before the database is reached;
  // otherwise a lookup with an empty id could find a row.
  if (session.ID.empty()) return base::New("store: session id is required");
  auto n =
      db_->Exec(ctx,
                "INSERT INTO sessions (id, account_id, created_at, last_seen_at, expires_at, ip, user_agent) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                session.ID, session.AccountID, session.CreatedAt, session.LastSeenAt, session.ExpiresAt,
                session.IP, session.UserAgent);
  if (!n) return base::Wrap(n.error(), "store: create session");
  return {};
}

base::Result<Session> SessionRepo::GetSession(const base::Context& ctx, std::string_view id) {
  // Selects by id alone. ExpiresAt is returned but not compared with the clock, so a caller must
  // make that comparison before accepting the session.
  return db_->QueryRow(ctx, kSessionColumns,
                       "SELECT " + kSessionColumns.Select() + " FROM sessions WHERE id = ?", id);
}

base::Result<void> SessionRepo::TouchSession(const base::Context& ctx, std::string_view id,
                                             base::Duration lifetime) {
  // A single clock reading feeds both columns, so the new expiry is exactly last_seen_at plus
  // lifetime: touched at 10:00 with 30 minutes, it ends at 10:30. The old expiry plays no part.
  const base::Time now = base::Time::Now();
  return ExecOne(*db_, ctx, "touch session",
                 "UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE id = ?", now, now.Add(lifetime),
                 id);
}

base::Result<void> SessionRepo::DeleteSession(const base::Context& ctx, std::string_view id) {
  // The row count is not examined, so deleting a session that is already gone succeeds.
  auto n = db_->Exec(ctx, "DELETE FROM sessions WHERE id = ?", id);
  if (!n) return base::Wrap(n.error(), "store: delete session");
  return {};
}

// Returns how many sessions ended; 0 is a normal result, not an error.
base::Result<int64_t> SessionRepo::DeleteSessionsForAccount(const base::Context& ctx, int64_t account_id) {
  auto n = db_->Exec(ctx, "DELETE FROM sessions WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: delete sessions for account");
  return *n;
}

base::Result<void> SessionRepo::UpdateAccountPassword(const base::Context& ctx, int64_t account_id,
                                                      std::string_view password_hash) {
  // An error here returns before the deletion below, so sessions are not ended for a password that
  // was not changed.
  if (auto r = ExecOne(*db_, ctx, "update password",
                       "UPDATE accounts SET password_hash = ?, updated_at = ? WHERE id = ?", password_hash,
                       NowText(), account_id);
      !r) {
    return r.error();
  }
  if (auto n = DeleteSessionsForAccount(ctx, account_id); !n) {
    return base::Wrap(n.error(), "store: invalidate sessions after password change");
  }
  return {};
}

// --- API keys ---------------------------------------------------------------------------

base::Result<IssuedAPIKey> SessionRepo::CreateAPIKey(const base::Context& ctx, int64_t account_id,
                                                     std::string_view name) {
  auto text = NewSecret("vsk_");
  if (!text) return base::Wrap(text.error(), "store: api key rand");
  // Copied out now because the text is moved into the result at the end, and the prefix is needed
  // for both the row and the returned record.
  const std::string prefix = text->substr(0, kKeyPrefixLength);
  // Held in a variable so that the row and the returned record carry the same creation time.
  const base::Time now = base::Time::Now();
  auto id = db_->Insert(ctx,
                        "INSERT INTO api_keys (account_id, name, key_hash, key_prefix, created_at) "
                        "VALUES (?, ?, ?, ?, ?)",
                        account_id, name, Digest(*text), prefix, now);
  if (!id) return base::Wrap(id.error(), "store: insert api key");
  return IssuedAPIKey{
      .Text = std::move(*text),
      .Key = APIKey{.ID = *id,
                    .AccountID = account_id,
                    .Name = std::string(name),
                    .KeyPrefix = prefix,
                    .CreatedAt = now},
  };
}

base::Result<APIKey> SessionRepo::LookupAPIKey(const base::Context& ctx, std::string_view presented) {
  // Revocation is decided in SQL on the raw column. The lenient scan would turn an unparsable
  // revoked_at into the zero time, which looks like a live key; the SQL test still treats that
  // text as revoked. COALESCE makes a NULL count as not revoked.
  auto key = db_->QueryRow(
      ctx,
      [](const sqlite::Stmt& row) -> base::Result<APIKey> {
        // The scanned columns occupy indexes 0 to 6, so the extra flag sits at index 7, which is
        // size(). It must stay directly after the column list in the SELECT; adding a column then
        // moves both together.
        if (row.Bool(kAPIKeyColumns.size())) return ErrNotFound;  // revoked for good
        return kAPIKeyColumns.Scan(row);
      },
      "SELECT " + kAPIKeyColumns.Select() +
          ", COALESCE(revoked_at, '') != '' FROM api_keys WHERE key_hash = ?",
      Digest(presented));
  return key;
}

base::Result<void> SessionRepo::TouchAPIKey(const base::Context& ctx, int64_t id) {
  // Only a failed statement is reported; an id that matches no row is not.
  auto n = db_->Exec(ctx, "UPDATE api_keys SET last_used_at = ? WHERE id = ?", NowText(), id);
  if (!n) return n.error();
  return {};
}

base::Result<std::vector<APIKey>> SessionRepo::ListAPIKeys(const base::Context& ctx, int64_t account_id) {
  // There is no filter on revoked_at, so revoked keys are listed too, with their revocation time,
  // and the highest id comes first.
  auto rows = db_->Query(
      ctx, "SELECT " + kAPIKeyColumns.Select() + " FROM api_keys WHERE account_id = ? ORDER BY id DESC",
      account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list api keys");
  return rows->All(kAPIKeyColumns);
}

base::Result<void> SessionRepo::RevokeAPIKey(const base::Context& ctx, int64_t key_id, int64_t account_id) {
  // Only a live key of that account: an earlier revocation time is never overwritten.
  return ExecOne(*db_, ctx, "revoke api key",
                 "UPDATE api_keys SET revoked_at = ? WHERE id = ? AND account_id = ? AND revoked_at = ''",
                 NowText(), key_id, account_id);
}

// --- One-time sign-on tokens -----------------------------------------------------------

base::Result<std::string> SessionRepo::CreateSSOToken(const base::Context& ctx, int64_t account_id,
                                                      base::Duration lifetime, base::Time now) {
  auto text = NewSecret("vso_");
  if (!text) return base::Wrap(text.error(), "store: sso token rand");
  // Creation and expiry derive from the same now, so they differ by exactly lifetime. The new row
  // id serves only to detect failure; the caller receives the text.
  auto id = db_->Insert(
      ctx, "INSERT INTO sso_tokens (account_id, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?)",
      account_id, Digest(*text), now, now.Add(lifetime));
  if (!id) return base::Wrap(id.error(), "store: insert sso token");
  return std::move(*text);
}

// Finds the row by digest, checks it, marks it used and commits, all on one connection so that the
// steps share a transaction.
base::Result<int64_t> SessionRepo::ConsumeSSOToken(const base::Context& ctx, std::string_view presented,
                                                   base::Time now) {
  const std::string hash = Digest(presented);
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // An immediate transaction takes SQLite's write lock before the SELECT, so no other connection
  // can change the row between the checks and the update.
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  auto token =
      conn->QueryRow(kSSOTokenColumns,
                     "SELECT " + kSSOTokenColumns.Select() + " FROM sso_tokens WHERE token_hash = ?", hash);
  if (!token) return token.error();
  if (!token->UsedAt.empty()) return ErrNotFound;
  auto expires = ParseTime(token->ExpiresAt);
  // The expiry instant itself is already too late: a token made at 10:00:00 for 60 seconds works
  // at 10:00:59 but not at 10:01:00. An expiry that cannot be parsed is treated as expired.
  if (!expires || !(now < *expires)) return ErrNotFound;
  // The condition on used_at keeps the token single-use against any other writer.
  auto n = conn->Exec("UPDATE sso_tokens SET used_at = ? WHERE id = ? AND used_at = ''", now, token->ID);
  if (!n) return base::Wrap(n.error(), "store: consume sso token");
  if (*n == 0) return ErrNotFound;
  // The account id is returned only once the used mark is committed; a failed commit yields the
  // error, not a sign-on.
  if (auto r = tx->Commit(); !r) return r.error();
  return token->AccountID;
}

}  // namespace vestrion::store
