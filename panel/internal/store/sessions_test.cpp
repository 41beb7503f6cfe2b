/*
 * Exercises the store's login sessions, password changes, API keys and single sign-on tokens
 * against a real SQLite database. The tests act through the repository and then often read or edit
 * the tables with raw SQL, to prove what was stored or to set up states the interface does not
 * offer, such as a token already expired. Two accounts, alice and bob, exist in each test so that
 * an operation on one can be shown to leave the other alone. Refusals are mostly checked as
 * ErrNotFound, whatever the reason behind them.
 */
#include "panel/internal/store/sessions.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/crypto.h"

namespace vestrion::store {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""h;
using testing::Exec;
using testing::QueryText;

class SessionsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first; the accounts made next both belong to one package.
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
  }

  Session NewSession(const std::string& id, int64_t account) {
    // The quarter second matters: the round-trip test compares whole sessions, so a store that
    // dropped fractions of a second would fail it. Here the session starts at 10:20:30.25 UTC and
    // expires at 18:20:30.25.
    const base::Time now = base::Time::FromUnix(1714558830, 250'000'000);
    return Session{.ID = id,
                   .AccountID = account,
                   .CreatedAt = now,
                   .LastSeenAt = now,
                   .ExpiresAt = now.Add(8h),
                   .IP = "192.0.2.1",
                   .UserAgent = "test"};
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

TEST_F(SessionsTest, SessionRoundTripAndTouch) {
  const Session s = NewSession("digest-1", alice_);
  ASSERT_TRUE(Sessions().CreateSession(ctx_, s));
  // On failure the default Session stands in, which differs from s, so an error shows up as a
  // mismatch.
  EXPECT_EQ(Sessions().GetSession(ctx_, "digest-1").value_or(Session{}), s);

  const base::Time before = base::Time::Now();
  ASSERT_TRUE(Sessions().TouchSession(ctx_, "digest-1", 3600s));
  const Session touched = Sessions().GetSession(ctx_, "digest-1").value_or(Session{});
  EXPECT_GE(touched.LastSeenAt, before);
  // A touch moves the expiry to one hour after the new last-seen time, replacing the eight hours
  // counted from creation.
  EXPECT_EQ(touched.ExpiresAt, touched.LastSeenAt.Add(3600s));
  EXPECT_EQ(touched.CreatedAt, s.CreatedAt);

  EXPECT_TRUE(Sessions().TouchSession(ctx_, "nope", 3600s).error().Is(ErrNotFound));
  EXPECT_TRUE(Sessions().GetSession(ctx_, "nope").error().Is(ErrNotFound));
  ASSERT_TRUE(Sessions().DeleteSession(ctx_, "digest-1"));
  EXPECT_TRUE(Sessions().DeleteSession(ctx_, "digest-1"));  // unknown ids are fine
  EXPECT_TRUE(Sessions().GetSession(ctx_, "digest-1").error().Is(ErrNotFound));
}

TEST_F(SessionsTest, CreateSessionRefusals) {
  auto empty = Sessions().CreateSession(ctx_, NewSession("", alice_));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "store: session id is required");
  ASSERT_TRUE(Sessions().CreateSession(ctx_, NewSession("s", alice_)));
  // The id is unique across accounts, so bob cannot reuse one that alice holds.
  auto dup = Sessions().CreateSession(ctx_, NewSession("s", bob_));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "store: create session: UNIQUE constraint failed: sessions.id");
}

TEST_F(SessionsTest, PasswordChangeEndsTheAccountsSessionsOnly) {
  for (const char* id : {"a1", "a2", "a3"})
    ASSERT_TRUE(Sessions().CreateSession(ctx_, NewSession(id, alice_)));
  ASSERT_TRUE(Sessions().CreateSession(ctx_, NewSession("b1", bob_)));
  // The literal ids follow the order in SetUp: alice is 1 and bob is 2. Each row names both
  // accounts, so the check below can tell deletion by session from deletion by operator or target:
  // b1 must stay although alice is its target.
  Exec(
      DB(),
      "INSERT INTO impersonations (session_id, operator_id, target_id, started_at) VALUES ('a1', 1, 2, 't');"
      "INSERT INTO impersonations (session_id, operator_id, target_id, started_at) VALUES ('b1', 2, 1, 't')");
  auto key = Sessions().CreateAPIKey(ctx_, alice_, "ci");
  ASSERT_TRUE(key);

  ASSERT_TRUE(Sessions().UpdateAccountPassword(ctx_, alice_, "$argon2id$new"));
  EXPECT_EQ(QueryText(DB(), "SELECT group_concat(id) FROM sessions"), "b1");
  EXPECT_EQ(QueryText(DB(), "SELECT group_concat(session_id) FROM impersonations"), "b1");
  EXPECT_EQ(Accounts().GetAccountForAuth(ctx_, "alice").value_or(AccountAuth{}).PasswordHash,
            "$argon2id$new");
  // API keys are separate from login sessions and keep working after a password change.
  EXPECT_TRUE(Sessions().LookupAPIKey(ctx_, key->Text));

  auto missing = Sessions().UpdateAccountPassword(ctx_, 999, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  // The result is the number of sessions removed, here b1 alone; -1 marks a failure, which 0 could
  // not.
  EXPECT_EQ(Sessions().DeleteSessionsForAccount(ctx_, bob_).value_or(-1), 1);
}

TEST_F(SessionsTest, APIKeyFormatAndLookup) {
  auto issued = Sessions().CreateAPIKey(ctx_, alice_, "deploy");
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string& text = issued->Text;
  // Four characters of prefix and 64 lowercase hex digits make 68.
  ASSERT_EQ(text.size(), 68U);
  EXPECT_TRUE(text.starts_with("vsk_"));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // The stored prefix is "vsk_" and the first eight digits, which lets a key be recognised without
  // revealing the rest.
  EXPECT_EQ(issued->Key.KeyPrefix, text.substr(0, 12));
  EXPECT_EQ(issued->Key.AccountID, alice_);
  EXPECT_EQ(issued->Key.Name, "deploy");
  // Only the digest is stored.
  EXPECT_EQ(QueryText(DB(), "SELECT key_hash FROM api_keys"), base::Sha256Hex(text));
  // Searches the text columns joined together, so the full key would be found in whichever of them
  // held it.
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM api_keys WHERE instr(key_hash || key_prefix || name, '" +
                                text + "') > 0"),
            "0");

  auto found = Sessions().LookupAPIKey(ctx_, text);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, issued->Key);

  std::string changed = text;
  // Position 20 lies beyond the 12 stored prefix characters, so this key has the right prefix and
  // length but another digest. The choice between 'a' and 'b' guarantees a real change.
  changed[20] = changed[20] == 'a' ? 'b' : 'a';
  // The other cases are one character too long, one too short, and empty.
  for (const std::string& other : {changed, text + "0", text.substr(0, 67), std::string()}) {
    EXPECT_TRUE(Sessions().LookupAPIKey(ctx_, other).error().Is(ErrNotFound)) << other;
  }
  EXPECT_NE(Sessions().CreateAPIKey(ctx_, alice_, "deploy")->Text, text);  // fresh randomness
}

TEST_F(SessionsTest, RevocationIsFinalAndOwnerOnly) {
  auto key = Sessions().CreateAPIKey(ctx_, alice_, "k");
  ASSERT_TRUE(key);
  const int64_t id = key->Key.ID;
  // Another account's key is reported just like an unknown one, and the lookup after it shows that
  // the attempt changed nothing.
  EXPECT_TRUE(Sessions().RevokeAPIKey(ctx_, id, bob_).error().Is(ErrNotFound));
  EXPECT_TRUE(Sessions().LookupAPIKey(ctx_, key->Text));
  ASSERT_TRUE(Sessions().RevokeAPIKey(ctx_, id, alice_));
  const std::string revoked_at = QueryText(DB(), "SELECT revoked_at FROM api_keys");
  EXPECT_FALSE(revoked_at.empty());
  // A second revocation finds no live key and must not overwrite the time of the first.
  EXPECT_TRUE(Sessions().RevokeAPIKey(ctx_, id, alice_).error().Is(ErrNotFound));
  EXPECT_EQ(QueryText(DB(), "SELECT revoked_at FROM api_keys"), revoked_at);
  EXPECT_TRUE(Sessions().LookupAPIKey(ctx_, key->Text).error().Is(ErrNotFound));

  // Touching still succeeds on a revoked key; it gives the older key a last-used time to compare
  // with the untouched second one.
  ASSERT_TRUE(Sessions().TouchAPIKey(ctx_, id));
  auto second = Sessions().CreateAPIKey(ctx_, alice_, "k2");
  ASSERT_TRUE(second);
  auto list = Sessions().ListAPIKeys(ctx_, alice_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].ID, second->Key.ID);  // newest first
  // Revoked keys stay in the list with their revocation time.
  EXPECT_EQ(FormatTime((*list)[1].RevokedAt), revoked_at);
  EXPECT_FALSE((*list)[1].LastUsedAt.IsZero());
  EXPECT_TRUE((*list)[0].LastUsedAt.IsZero());
  // An account without keys gets an empty list, not an error.
  EXPECT_TRUE(Sessions().ListAPIKeys(ctx_, bob_)->empty());
}

TEST_F(SessionsTest, SignOnTokenRedeemsOnce) {
  auto token = Sessions().CreateSSOToken(ctx_, bob_, 300s);
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 68U);
  EXPECT_TRUE(token->starts_with("vso_"));
  // As with API keys, the table keeps only the SHA-256 digest of the token.
  EXPECT_EQ(QueryText(DB(), "SELECT token_hash FROM sso_tokens"), base::Sha256Hex(*token));
  // Redeeming returns the account the token was made for; the second attempt with the same text
  // must fail although its 300 seconds have not passed.
  EXPECT_EQ(Sessions().ConsumeSSOToken(ctx_, *token).value_or(0), bob_);
  EXPECT_TRUE(Sessions().ConsumeSSOToken(ctx_, *token).error().Is(ErrNotFound));
  EXPECT_TRUE(Sessions().ConsumeSSOToken(ctx_, "vso_unknown").error().Is(ErrNotFound));
}

TEST_F(SessionsTest, ExpiredSignOnTokenIsRefused) {
  auto token = Sessions().CreateSSOToken(ctx_, bob_, 300s);
  ASSERT_TRUE(token);
  // Moves the expiry one second into the past, which spares the test a wait of 300 seconds.
  Exec(DB(), "UPDATE sso_tokens SET expires_at = '" + FormatTime(base::Time::Now().Add(-1s)) + "'");
  EXPECT_TRUE(Sessions().ConsumeSSOToken(ctx_, *token).error().Is(ErrNotFound));
  // An unreadable expiry must count as expired. Compared as plain text, 'garbage' sorts after a
  // timestamp that starts with a digit and would make the token look live.
  Exec(DB(), "UPDATE sso_tokens SET expires_at = 'garbage'");
  EXPECT_TRUE(Sessions().ConsumeSSOToken(ctx_, *token).error().Is(ErrNotFound));
  // Neither refusal may mark the token as used.
  EXPECT_EQ(QueryText(DB(), "SELECT used_at FROM sso_tokens"), "");
}

}  // namespace
}  // namespace vestrion::store
