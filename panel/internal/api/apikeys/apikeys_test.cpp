/*
 * Drives the browser key routes through the fixture's Do, with session tokens for accounts of
 * different roles, and reads the answers back as KeyView. KeyGuardStatus then shows whether a key
 * really opens the key guard, so creation and revocation are checked by effect as well as by
 * answer. The tests follow a key through its life, go through the refusals, and check whose keys
 * are touched under an impersonation.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::apikeys {
namespace {

using apitest::ErrorOf;
using httpserver::ResponseRecorder;

// Kept apart from APIKeyView so that the wire format is checked independently. The optional fields
// tell a field missing from the JSON from one sent as an empty string.
struct KeyView {
  int64_t ID = 0;
  std::string Name;
  std::string KeyPrefix;
  std::string CreatedAt;
  std::optional<std::string> LastUsedAt;
  std::optional<std::string> RevokedAt;
  std::optional<std::string> Key;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &KeyView::ID), Field("name", &KeyView::Name), Field("key_prefix", &KeyView::KeyPrefix),
        Field("created_at", &KeyView::CreatedAt), Field("last_used_at", &KeyView::LastUsedAt),
        Field("revoked_at", &KeyView::RevokedAt), Field("key", &KeyView::Key));
  }
};

class APIKeysTest : public apitest::APITest {
 protected:
  // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes. An
  // unreadable answer yields a default KeyView without a Key, so check Key before dereferencing
  // it.
  KeyView Create(const std::string& token, const std::string& name) {
    auto w = Do("POST", "/api/api-keys", token, R"({"name":")" + name + R"("})");
    EXPECT_EQ(w.Code(), 201) << w.Body();
    return base::json::Unmarshal<KeyView>(w.Body()).value_or(KeyView{});
  }

  // An unreadable answer comes back as an empty list, so assert the size before indexing.
  std::vector<KeyView> List(const std::string& token) {
    auto w = Do("GET", "/api/api-keys", token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<std::vector<KeyView>>(w.Body()).value_or(std::vector<KeyView>{});
  }

  // KeyGuardStatus is the status the key guard answers a request with key: 200 when it lets it through.
  int KeyGuardStatus(const std::string& key) {
    // Wraps a stub directly, without the limiter and role check of the /api/v1 chain, so the
    // status reflects the key alone. The request's path is not routed.
    const auto guard = service().RequireAPIKey(
        [](httpserver::ResponseWriter& w, httpserver::Request&) { w.WriteHeader(200); });
    auto r = httpserver::NewTestRequest("GET", "/api/v1/packages", WithBearer(key));
    ResponseRecorder w;
    guard(w, r);
    return w.Code();
  }
};

TEST_F(APIKeysTest, MintListRevoke) {
  const types::Account res = MakeAccount("res", types::kRoleReseller);
  const std::string token = SessionFor(res.ID);
  EXPECT_EQ(Do("GET", "/api/api-keys", token).Body(), "[]\n") << "an empty list, never null";

  const KeyView first = Create(token, "  deploy bot ");
  ASSERT_TRUE(first.Key);
  EXPECT_TRUE(first.Key->starts_with("vsk_"));
  // The 68 characters are the 4 of "vsk_" and 64 more; the stored prefix of 12 is "vsk_" and the
  // first 8 of those.
  EXPECT_EQ(first.Key->size(), 68U);
  EXPECT_EQ(first.KeyPrefix, first.Key->substr(0, 12));
  EXPECT_EQ(first.Name, "deploy bot");
  // A UTC time in the form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters; fractions of a
  // second would make it longer.
  EXPECT_EQ(first.CreatedAt.size(), 20U) << "to the second: " << first.CreatedAt;
  const KeyView second = Create(token, "ci");
  EXPECT_EQ(KeyGuardStatus(*first.Key), 200);
  // Flushed before the listing below, which expects last_used_at on the first key.
  service().FlushKeyStamps();

  auto w = Do("DELETE", "/api/api-keys/" + std::to_string(first.ID), token);
  EXPECT_EQ(w.Code(), 204);
  EXPECT_EQ(KeyGuardStatus(*first.Key), 401) << "revoked keys are refused";
  EXPECT_EQ(KeyGuardStatus(*second.Key), 200);
  // A second revocation finds no key left to revoke and answers as for an unknown one.
  w = Do("DELETE", "/api/api-keys/" + std::to_string(first.ID), token);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "api key not found");

  // Revoked keys stay in the list, so both are expected, the later one at index 0.
  const std::vector<KeyView> keys = List(token);
  ASSERT_EQ(keys.size(), 2U);
  EXPECT_EQ(keys[0].ID, second.ID) << "newest first";
  EXPECT_FALSE(keys[0].RevokedAt);
  EXPECT_TRUE(keys[1].RevokedAt);
  EXPECT_TRUE(keys[1].LastUsedAt) << "the first key was used";
  service().FlushKeyStamps();
  for (const KeyView& k : List(token)) EXPECT_FALSE(k.Key) << "the full text is shown once";

  // Also newest first: the revocation, the creation of "ci", the creation of "deploy bot". The
  // second DELETE was refused and added no entry.
  const auto audit = hierarchy().ListAudit(ctx_, res.ID, "", "", 10, 0).value();
  ASSERT_EQ(audit.size(), 3U);
  EXPECT_EQ(audit[0].Action, "api_key.revoke");
  EXPECT_EQ(audit[0].Target, "api_key:" + std::to_string(first.ID));
  EXPECT_EQ(audit[2].Action, "api_key.create");
  EXPECT_EQ(audit[2].Detail, "deploy bot");
}

TEST_F(APIKeysTest, Refusals) {
  const types::Account res = MakeAccount("res", types::kRoleReseller);
  const types::Account res2 = MakeAccount("res2", types::kRoleReseller);
  const types::Account user = MakeAccount("alice");
  const std::string token = SessionFor(res.ID);
  const KeyView theirs = Create(SessionFor(res2.ID), "theirs");

  struct Case {
    std::string Name;
    std::string Method;
    std::string Target;
    std::string Token;
    std::string Body;
    int Status;
    std::string Message;
  };
  // Messages are compared as well as statuses, because several causes share a 400 and the status
  // alone would not show which check refused.
  const std::vector<Case> cases = {
      {"no session", "GET", "/api/api-keys", "", "", 401, "login required"},
      {"user role", "GET", "/api/api-keys", SessionFor(user.ID), "", 403, "insufficient role"},
      {"user creating", "POST", "/api/api-keys", SessionFor(user.ID), R"({"name":"x"})", 403,
       "insufficient role"},
      {"blank name", "POST", "/api/api-keys", token, R"({"name":"   "})", 400, "name is required"},
      {"no name", "POST", "/api/api-keys", token, "{}", 400, "name is required"},
      {"not json", "POST", "/api/api-keys", token, "name=x", 400, "invalid json body"},
      {"id not an integer", "DELETE", "/api/api-keys/abc", token, "", 400, "id must be an integer"},
      {"another account's key", "DELETE", "/api/api-keys/" + std::to_string(theirs.ID), token, "", 404,
       "api key not found"},
  };
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
  EXPECT_EQ(KeyGuardStatus(*theirs.Key), 200) << "a refused revocation leaves the key working";
}

TEST_F(APIKeysTest, KeysBelongToTheEffectiveAccount) {
  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  const types::Account res = MakeAccount("res", types::kRoleReseller);
  const types::Account user = MakeAccount("alice");
  const std::string token = SessionFor(admin.ID);
  // The token stays the administrator's; only the effective account behind it changes to the
  // reseller.
  Impersonate(token, admin.ID, res.ID);
  Create(token, "made while impersonating");
  const auto keys = sessions().ListAPIKeys(ctx_, res.ID).value();
  ASSERT_EQ(keys.size(), 1U);
  EXPECT_EQ(keys[0].Name, "made while impersonating");
  EXPECT_TRUE(sessions().ListAPIKeys(ctx_, admin.ID).value().empty());

  // The role check also goes by the effective account: impersonating a plain user loses the key
  // routes, even though an administrator owns the session.
  Impersonate(token, admin.ID, user.ID);
  EXPECT_EQ(Do("GET", "/api/api-keys", token).Code(), 403);
}

}  // namespace
}  // namespace vestrion::api::apikeys
