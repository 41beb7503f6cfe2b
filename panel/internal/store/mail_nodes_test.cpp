/*
 * Checks which pairing the store picks, how its state and last-seen time change, and what its JSON
 * leaves out. Most rows come from the Node helper, which calls CreateMailNode and then, if needed,
 * SetMailNodeState; the tests read them back through the repository. Creation order decides the
 * results, because the newest row is the one with the highest id. Direct SQL pins a timestamp and
 * reads a raw column around the repository.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/mail.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

class MailNodesTest : public testing::StoreTest {
 protected:
  // CreateMailNode only makes active rows, so another state is applied by a second call. If
  // creation fails, the helper records the failure and returns 0, and the test goes on. Its tokens
  // start with tok_, which the JSON test searches for.
  int64_t Node(const std::string& label, const std::string& state = "active", const std::string& key = "") {
    auto id = Mail().CreateMailNode(ctx_, NewMailNode{.Label = label,
                                                      .BaseURL = "https://" + label + ".test:8443",
                                                      .CertFingerprint = "AB12",
                                                      .Token = "tok_" + label + "-_xyz",
                                                      .PeerPublicKey = key});
    EXPECT_TRUE(id) << id.error().Message();
    if (state != "active") {
      EXPECT_TRUE(Mail().SetMailNodeState(ctx_, id.value_or(0), state));
    }
    return id.value_or(0);
  }
};

TEST_F(MailNodesTest, ActiveNodeIsTheNewestActiveRow) {
  EXPECT_TRUE(Mail().GetActiveMailNode(ctx_).error().Is(ErrNotFound));
  Node("old", "unpaired");
  Node("broken", "failed");
  // Two rows exist by now, but neither unpaired nor failed counts as active.
  EXPECT_TRUE(Mail().GetActiveMailNode(ctx_).error().Is(ErrNotFound));
  const int64_t first = Node("first");
  const int64_t second = Node("second", "active", "bWFpbC1ub2RlLWtleQ==");
  auto active = Mail().GetActiveMailNode(ctx_);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(active->ID, second);
  EXPECT_EQ(active->Token, "tok_second-_xyz");
  EXPECT_EQ(active->PeerPublicKey, "bWFpbC1ub2RlLWtleQ==");
  ASSERT_TRUE(Mail().SetMailNodeState(ctx_, second, "failed"));
  // With second failed, first is the newest row still active, so it takes over without being
  // written to.
  EXPECT_EQ(Mail().GetActiveMailNode(ctx_)->ID, first);
  auto keyless = Mail().GetMailNode(ctx_, first);
  ASSERT_TRUE(keyless) << keyless.error().Message();
  EXPECT_EQ(keyless->PeerPublicKey, "");
  EXPECT_EQ(keyless->LastSeen, "");
  EXPECT_EQ(keyless->State, "active");
}

TEST_F(MailNodesTest, AFailedNodeStaysInForce) {
  EXPECT_TRUE(Mail().GetMailNodeInForce(ctx_).error().Is(ErrNotFound));
  Node("old", "unpaired");
  EXPECT_TRUE(Mail().GetMailNodeInForce(ctx_).error().Is(ErrNotFound));
  const int64_t node = Node("node");
  // Built without Node so that only TokenEnc is set; Token must then read back as empty.
  auto sealed = Mail().CreateMailNode(ctx_, NewMailNode{.Label = "sealed",
                                                        .BaseURL = "https://sealed.test:8443",
                                                        .CertFingerprint = "CD34",
                                                        .TokenEnc = "c2VhbGVk"});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_TRUE(Mail().SetMailNodeState(ctx_, *sealed, "failed"));
  auto in_force = Mail().GetMailNodeInForce(ctx_);
  ASSERT_TRUE(in_force) << in_force.error().Message();
  // The failed row outranks the older active one because its id is higher.
  EXPECT_EQ(in_force->ID, *sealed);
  EXPECT_EQ(in_force->Token, "");
  EXPECT_EQ(in_force->TokenEnc, "c2VhbGVk");
  ASSERT_TRUE(Mail().SetMailNodeState(ctx_, *sealed, "unpaired"));
  EXPECT_EQ(Mail().GetMailNodeInForce(ctx_)->ID, node);
}

TEST_F(MailNodesTest, ListingIsNewestFirstAndItsJSONKeepsSecretsOut) {
  Node("a", "unpaired");
  Node("b", "failed");
  Node("c", "active", "cHVia2V5");
  auto list = Mail().ListMailNodes(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> labels;
  for (const MailNode& n : *list) labels.push_back(n.Label + ":" + n.State);
  EXPECT_EQ(labels, (std::vector<std::string>{"c:active", "b:failed", "a:unpaired"}));

  auto json = base::json::Marshal(*list);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->find("tok_"), std::string::npos) << *json;
  EXPECT_EQ(json->find("cHVia2V5"), std::string::npos) << *json;
  // Matching the bare word also covers the key token_enc, so neither field may appear, even with
  // an empty value.
  EXPECT_EQ(json->find("token"), std::string::npos) << *json;
  // The fragment is contiguous, so it also fixes the field order and proves that nothing is
  // written between cert_fingerprint and state, where the column list has the token fields and the
  // peer key.
  EXPECT_NE(
      json->find(
          R"("base_url":"https://c.test:8443","cert_fingerprint":"AB12","state":"active","last_seen":"")"),
      std::string::npos)
      << *json;
}

TEST_F(MailNodesTest, TouchStampsLastSeenOnly) {
  const int64_t id = Node("n");
  // Moves updated_at to a known past value, so a touch that rewrote it would fail the comparison
  // below; 1714558830 is the same instant in Unix seconds.
  Exec(DB(), "UPDATE mail_nodes SET updated_at = '2024-05-01T10:20:30Z'");
  ASSERT_TRUE(Mail().TouchMailNodeLastSeen(ctx_, id));
  ASSERT_TRUE(Mail().TouchMailNodeLastSeen(ctx_, 999));  // no row: no error
  auto node = Mail().GetMailNode(ctx_, id);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->UpdatedAt, base::Time::FromUnix(1714558830));
  ASSERT_FALSE(node->LastSeen.empty());
  EXPECT_TRUE(ParseTime(node->LastSeen)) << node->LastSeen;
}

TEST_F(MailNodesTest, StateChangesNeedARowAndAKnownState) {
  EXPECT_EQ(Mail().SetMailNodeState(ctx_, 999, "unpaired").error(), ErrNotFound);
  EXPECT_TRUE(Mail().GetMailNode(ctx_, 999).error().Is(ErrNotFound));
  const int64_t id = Node("n");
  // The row exists, so the refusal comes from the state value and not from a missing id.
  auto bad = Mail().SetMailNodeState(ctx_, id, "paused");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: set mail node state: CHECK constraint failed"))
      << bad.error().Message();
  EXPECT_EQ(QueryText(DB(), "SELECT state FROM mail_nodes"), "active");
}

}  // namespace
}  // namespace vestrion::store
