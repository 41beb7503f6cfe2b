/*
 * Drives the panel's node endpoints over their HTTP API and checks each outcome in three places:
 * the answer to the caller, the rows in the store, and the requests a fake node received. The
 * fixture gives the panel its keys and an administrator session, and its answering function reads
 * a script struct at request time, so a test can turn the node bad halfway through. A test usually
 * pairs first, because later calls need the token that pairing stores. Tests that care only about
 * later traffic note the request count beforehand and look past it, since the fake node's log also
 * holds the pairing calls.
 */
#include <gtest/gtest.h>

#include "panel/internal/api/nodes/records.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/nodeauth/nodetest/fake_node.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::nodes {
namespace {

using apitest::ErrorOf;
using nodetest::Reply;
using nodetest::Seen;

// Kept as text because of the leading zero: as a number it would reach the node as 42917, and the
// fake node would not find it in the body.
constexpr std::string_view kPIN = "042917";
constexpr std::string_view kNodeToken = "node-token-Zq9";

// The cast to unsigned char matters, because std::toupper is undefined for a negative char value.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// NodeScript is how the fake node answers; tests change a field to make it misbehave.
struct NodeScript {
  std::string Pin;
  // An empty value makes the pairing answer carry no token, which the panel must refuse.
  std::string Token = std::string(kNodeToken);
  std::string PairFingerprint;  // empty: the node's own, in capitals
  // Base64 text of the node's public signing key. SetUp fills it in, and a value of the wrong
  // length makes pairing fail.
  std::string PublicKey;
  // Governs only the status call, so a test can fail a probe while pairing still works.
  int StatusCode = 200;
  // Governs the mail calls, that is, each target without a branch of its own in Answer. Any code
  // from 300 up also sends a refusal text.
  int MailCode = 204;
};

class NodesTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A fixed key is enough here: the panel seals the node token with it through deps_, and the
    // tests open the token again with the same object.
    key_.Key.fill(7);
    auto pair = nodeauth::EnsureSigningKey(keys_.Join("k"), keys_.Join("k.pub"));
    ASSERT_TRUE(pair) << pair.error().Message();
    signing_ = *pair;
    // Only the public half of this pair is used. The pairing answer has to carry a well-formed
    // key, or the panel turns it down.
    auto node_pair = nodeauth::EnsureSigningKey(keys_.Join("n"), keys_.Join("n.pub"));
    ASSERT_TRUE(node_pair) << node_pair.error().Message();
    script_.Pin = node_.Pin;
    script_.PublicKey = base::Base64Encode(node_pair->Public);
    // Deps gets a pointer and not a copy, so key_ has to outlive its use there. PairingRefusals
    // sets the pointer to null to play a panel without a key.
    deps_->BackupKey = &key_;
    deps_->MailNodeDial = mailbackend::HTTPSNodeDialer();
    deps_->NodeSigningKey = std::string(base::AsText(signing_.Private));
    deps_->NodeSigningPub = std::string(base::AsText(signing_.Public));
    // The lambda captures the fixture and not the script's values, so a change to script_ takes
    // effect from the next request on.
    node_.Answer([this](const Seen& s) { return Answer(s); });
    admin_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  }

  // Plays the node's side. The info, pair and status targets are matched exactly; anything else
  // counts as a mail call and gets MailCode, so a mistyped target would be answered 204 as well.
  // Tests therefore compare the recorded targets too.
  Reply Answer(const Seen& s) {
    if (s.Target == "/api/node/info") {
      return {200, R"({"fingerprint":")" + script_.Pin + R"(","paired":false,"public_key":""})"};
    }
    if (s.Target == "/api/node/pair") {
      // The PIN is looked for anywhere in the body, so this check does not prove its exact form;
      // the first test compares the whole body for that.
      if (s.Body.find(std::string(kPIN)) == std::string::npos) return {401, "invalid pin\n"};
      // Capitals by default, so that a test can tell whether the panel stores the fingerprint as
      // this answer spells it.
      const std::string fp = script_.PairFingerprint.empty() ? Upper(node_.Pin) : script_.PairFingerprint;
      return {200, R"({"token":")" + script_.Token + R"(","fingerprint":")" + fp + R"(","public_key":")" +
                       script_.PublicKey + R"("})"};
    }
    if (s.Target == "/api/node/status") {
      if (script_.StatusCode != 200) return {script_.StatusCode, "down\n"};
      return {200, R"({"installed":true,"postfix_active":true,"dovecot_active":false,"fingerprint":"f"})"};
    }
    return {script_.MailCode, script_.MailCode < 300 ? "" : "node refused\n"};
  }

  // Sends the PIN with a space on both sides, which the panel has to trim. The url and label go
  // into the JSON unescaped, so they must hold no quotes or backslashes.
  httpserver::ResponseRecorder Pair(const std::string& url, const std::string& label = "") {
    return Do(
        "POST", "/api/nodes/pair", admin_,
        R"({"base_url":")" + url + R"(","pin":" )" + std::string(kPIN) + R"( ","label":")" + label + "\"}");
  }

  // Paired pairs with the fake node and answers the stored row.
  store::MailNode Paired() {
    // A failure here is recorded but does not stop the test, as gtest's ASSERT macros cannot be
    // used in a function that returns a value. The caller then gets an empty row.
    auto w = Pair(node_.URL);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return repos_->Mail.GetMailNodeInForce(ctx_).value_or(store::MailNode{});
  }

  // Returns the matching requests in the order recorded since the fixture was set up, pairing
  // traffic included. The result can be empty, so calling back() on it relies on a request having
  // been sent.
  std::vector<Seen> SentTo(std::string_view prefix) {
    std::vector<Seen> out;
    for (const Seen& s : node_.Requests()) {
      if (s.Target.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }

  // A store error gives an empty list, which the size checks in the tests then report. Entries
  // come newest first, and the tests index them on that basis.
  std::vector<store::AuditEntry> AuditOf(std::string_view action) {
    return hierarchy()
        .ListAudit(ctx_, std::nullopt, action, "", 100, 0)
        .value_or(std::vector<store::AuditEntry>{});
  }

  // Returns 0 if the store refuses the domain.
  int64_t MailDomain(const types::Account& owner, const std::string& name) {
    return repos_->Mail.CreateMailDomain(ctx_, owner.ID, name).value_or(0);
  }

  testutil::TempDir dir_;
  testutil::TempDir keys_;
  // Built from dir_, so dir_ must stay declared above it: members are initialised in the order of
  // declaration and destroyed in reverse.
  nodetest::FakeNode node_{dir_.path()};
  NodeScript script_;
  backupkey::Material key_;
  nodeauth::SigningKey signing_;
  std::string admin_;
};

TEST_F(NodesTest, PairingSealsTheTokenAndPushesEverySpamPolicy) {
  const types::Account owner = MakeAccount("owner");
  // This domain gets no spam settings, so the push for it has to fall back on the default policy.
  const int64_t plain = MailDomain(owner, "plain.example");
  const int64_t strict = MailDomain(owner, "strict.example");
  ASSERT_TRUE(repos_->Mail.PutSpamConfig(
      ctx_, {.DomainID = strict, .Mode = "reject", .ThresholdSpam = 4, .ThresholdReject = 9}));
  ASSERT_TRUE(repos_->Mail.AddSpamListEntry(ctx_, strict, "whitelist", "friend@ok.example"));
  ASSERT_TRUE(repos_->Mail.AddSpamListEntry(ctx_, strict, "blacklist", "@spam.example"));

  // Spaces around the address and two slashes after it must all be gone from the stored BaseURL,
  // which is compared with the bare URL below.
  auto w = Pair("  " + node_.URL + "//  ");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // Not even a field named token may appear in the answer, so a sealed token under that name would
  // fail here as well as a clear one.
  EXPECT_EQ(w.Body().find("token"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find(std::string(kNodeToken)), std::string::npos);

  const store::MailNode row = repos_->Mail.GetMailNodeInForce(ctx_).value();
  EXPECT_EQ(row.BaseURL, node_.URL);
  // No label was given, so the trimmed address stands in for it.
  EXPECT_EQ(row.Label, node_.URL);
  EXPECT_EQ(row.CertFingerprint, Upper(node_.Pin)) << "kept as the pairing answer wrote it";
  EXPECT_EQ(row.State, "active");
  EXPECT_NE(row.LastSeen, "");
  EXPECT_EQ(row.Token, "") << "no token in clear";
  // Opening the sealed token with the panel's key has to give back what the node handed out.
  EXPECT_EQ(mailbackend::NodeToken(row, &key_).value_or(""), kNodeToken);

  const std::vector<Seen> pair = SentTo("/api/node/pair");
  ASSERT_EQ(pair.size(), 1U);
  // The full body shows that the PIN arrives without its spaces and that the panel sends its own
  // public key along.
  EXPECT_EQ(pair[0].Body, R"({"pin":"042917","public_key":")" + base::Base64Encode(signing_.Public) + "\"}");
  // The token comes only with the answer to this call, so the call itself carries neither a bearer
  // header nor a signature.
  EXPECT_EQ(pair[0].Header("authorization"), "");
  EXPECT_EQ(pair[0].Header("x-vestrion-sig"), "");

  // The bootstrap: both domains, the stored policy or the default, signed with the token.
  const std::vector<Seen> spam = SentTo("/api/mail/domains/");
  // Two domains with two requests each, first the policy and then the lists, make four.
  ASSERT_EQ(spam.size(), 4U);
  EXPECT_EQ(spam[0].Target, "/api/mail/domains/plain.example/spam");
  EXPECT_EQ(spam[0].Body, R"({"mode":"tag","threshold_reject":15,"threshold_spam":6})");
  // A domain without list entries sends null for both lists, not an empty array.
  EXPECT_EQ(spam[1].Body, R"({"blacklist":null,"whitelist":null})");
  EXPECT_EQ(spam[2].Body, R"({"mode":"reject","threshold_reject":9,"threshold_spam":4})");
  EXPECT_EQ(spam[3].Body, R"({"blacklist":["@spam.example"],"whitelist":["friend@ok.example"]})");
  for (const Seen& s : spam) {
    EXPECT_EQ(s.Header("authorization"), "Bearer " + std::string(kNodeToken));
    EXPECT_NE(s.Header("x-vestrion-sig"), "");
  }
  std::vector<std::string> synced;
  for (const store::AuditEntry& e : AuditOf("mail.node_spam_sync"))
    synced.push_back(e.Target + "|" + e.Result);
  // The strict domain was pushed last but stands first, because the audit list runs newest first.
  EXPECT_EQ(synced, (std::vector<std::string>{"domain:" + std::to_string(strict) + "|ok",
                                              "domain:" + std::to_string(plain) + "|ok"}));
  ASSERT_EQ(AuditOf("mail.node_pair").size(), 1U);
  EXPECT_EQ(AuditOf("mail.node_pair")[0].Target, "node:" + std::to_string(row.ID));
}

// Each refusal must give its own status and code: 400 for a bad request body, 401 for a wrong PIN,
// 502 for a node that is out of reach or answers badly, and 503 when the panel has no key to seal
// with.
TEST_F(NodesTest, PairingRefusals) {
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::string Body;  // empty: a good pairing body for the fake node
    int Status;
    std::string Code;
    std::string Message;  // empty: not checked; else contained in the message
  };
  const std::string good = R"({"base_url":")" + node_.URL + R"(","pin":"042917"})";
  const std::vector<Case> cases = {
      {"not json", nullptr, "{", 400, "bad_request", "invalid json body"},
      {"no pin", nullptr, R"({"base_url":"https://n.example"})", 400, "bad_request",
       "base_url and pin required"},
      {"http", nullptr, R"({"base_url":"http://n.example","pin":"1"})", 400, "bad_request",
       "base_url must use https://"},
      {"scheme in capitals", nullptr, R"({"base_url":"HTTPS://n.example","pin":"1"})", 400, "bad_request",
       "base_url must use https://"},
      {"wrong pin", nullptr, R"({"base_url":")" + node_.URL + R"(","pin":"111111"})", 401, "pair_failed",
       "status 401: invalid pin"},
      {"unreachable", nullptr, R"({"base_url":"https://127.0.0.1:1","pin":"1"})", 502, "unreachable", ""},
      {"empty token", [this] { script_.Token = ""; }, "", 502, "pair_failed",
       "mail node returned empty token or fingerprint mismatch"},
      {"other fingerprint", [this] { script_.PairFingerprint = std::string(64, 'b'); }, "", 502,
       "pair_failed", "mail node returned empty token or fingerprint mismatch"},
      {"bad public key", [this] { script_.PublicKey = "c2hvcnQ="; }, "", 502, "pair_failed",
       "mail node returned malformed public_key: nodeauth: bad pubkey length 5"},
      {"no backup key", [this] { deps_->BackupKey = nullptr; }, "", 503, "backup_key_unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Arrange may change the script, so a copy is put back after the checks; otherwise the empty
    // token of one case would spoil the cases after it.
    const NodeScript saved = script_;
    if (c.Arrange) c.Arrange();
    handler_ = nullptr;  // the route table is built again from Deps
    auto w = Do("POST", "/api/nodes/pair", admin_, c.Body.empty() ? good : c.Body);
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code);
    // An empty expected message passes, since find with an empty string returns 0 and not npos.
    EXPECT_NE(ErrorOf(w).Message.find(c.Message), std::string::npos) << ErrorOf(w).Message;
    script_ = saved;
    // Restored after each case, as the one without a backup key clears it in Deps and not in the
    // script.
    deps_->BackupKey = &key_;
  }
  // Checked once after the loop, so a row left behind by any of the cases shows up here.
  EXPECT_TRUE(repos_->Mail.ListMailNodes(ctx_).value().empty()) << "no refusal stores a row";
}

// Two things block a pairing, each with a 409 and its own code: mailboxes that exist while no node
// is in force, and a node already in force.
TEST_F(NodesTest, OneNodeInForceAndNoLocalMailboxes) {
  const types::Account owner = MakeAccount("owner");
  const int64_t md = MailDomain(owner, "box.example");
  const int64_t box = repos_->Mail.CreateMailbox(ctx_, owner.ID, md, "info", "{BLF-CRYPT}x", 0).value();
  auto w = Pair(node_.URL);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "local_mailboxes_exist");
  ASSERT_TRUE(repos_->Mail.DeleteMailbox(ctx_, box));

  const store::MailNode first = Paired();
  w = Pair(node_.URL);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "node_exists");
  // The state is set straight in the store, so this tests the pairing rule without relying on the
  // unpair endpoint.
  ASSERT_TRUE(repos_->Mail.SetMailNodeState(ctx_, first.ID, "unpaired"));
  EXPECT_EQ(Pair(node_.URL).Code(), 200) << "an unpaired row blocks nothing";
}

// A failed node, whose mailboxes keep it from being unpaired, is replaced by pairing another:
// the panel makes its mailboxes (with their stored hashes and quotas) and aliases on the new
// node, and the failed one is unpaired for good. An active node still blocks the pairing, and
// a replacement that cannot make them still pairs, saying so.
TEST_F(NodesTest, AFailedNodeIsReplacedWithItsMailboxes) {
  const store::MailNode failed = Paired();
  const types::Account owner = MakeAccount("owner");
  const int64_t md = MailDomain(owner, "shop.example");
  ASSERT_TRUE(repos_->Mail.CreateMailbox(ctx_, owner.ID, md, "info", "{BLF-CRYPT}$2a$10$info", 1048576));
  ASSERT_TRUE(repos_->Mail.CreateMailbox(ctx_, owner.ID, md, "sales", "{BLF-CRYPT}$2a$10$sales", 0));
  // One alias with two targets must be sent as a single alias, which is why the count below is 1.
  ASSERT_TRUE(repos_->Mail.CreateMailAlias(ctx_, md, "team", "info@shop.example,sales@shop.example"));
  ASSERT_EQ(Do("POST", "/api/nodes/" + std::to_string(failed.ID) + "/unpair", admin_).Code(), 409)
      << "its mailboxes keep the failed node from being unpaired";
  ASSERT_TRUE(repos_->Mail.SetMailNodeState(ctx_, failed.ID, "failed"));

  // Requests up to this index belong to the first pairing and are skipped when the restocking is
  // compared.
  const size_t before = node_.Requests().size();
  auto w = Pair(node_.URL, "replacement");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto answer = base::json::Unmarshal<PairNodeResponse>(w.Body()).value();
  EXPECT_EQ(answer.ReplacedNodeID, failed.ID);
  EXPECT_EQ(answer.MailboxesRecreated, 2);
  EXPECT_EQ(answer.MailboxesFailed, 0);
  EXPECT_EQ(answer.AliasesRecreated, 1);
  EXPECT_EQ(answer.AliasesFailed, 0);
  std::vector<std::string> sent;
  const auto all = node_.Requests();
  for (size_t i = before; i < all.size(); ++i) {
    // Drops the pairing and spam calls. The prefixes have no closing slash because new mailboxes
    // and aliases are posted to the collection itself.
    if (all[i].Target.starts_with("/api/mail/mailboxes") || all[i].Target.starts_with("/api/mail/aliases"))
      sent.push_back(all[i].Method + " " + all[i].Target + " " + all[i].Body);
  }
  // The order is part of the check: the mailboxes go before the alias that points at them. Hash
  // and quota must arrive exactly as stored, with 0 sent as 0.
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"(POST /api/mail/mailboxes {"domain":"shop.example","local_part":"info","password_hash":"{BLF-CRYPT}$2a$10$info","quota_bytes":1048576})",
          R"(POST /api/mail/mailboxes {"domain":"shop.example","local_part":"sales","password_hash":"{BLF-CRYPT}$2a$10$sales","quota_bytes":0})",
          R"(POST /api/mail/aliases {"domain":"shop.example","local_part":"team","target":"info@shop.example,sales@shop.example"})"}));
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, failed.ID)->State, "unpaired");
  const store::MailNode replacement = repos_->Mail.GetMailNodeInForce(ctx_).value();
  EXPECT_EQ(replacement.ID, answer.Node.ID);
  EXPECT_EQ(replacement.Label, "replacement");
  EXPECT_EQ(replacement.State, "active");
  // Both rows lead to the same fake node, so the probe of the replaced one succeeds; its state
  // must still not return to active.
  EXPECT_EQ(Do("POST", "/api/nodes/" + std::to_string(failed.ID) + "/probe", admin_).Code(), 200);
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, failed.ID)->State, "unpaired")
      << "a replaced node that answers again stays out of service";
  ASSERT_EQ(AuditOf("mail.node_restock").size(), 1U);
  EXPECT_EQ(AuditOf("mail.node_restock")[0].Result, "ok");

  w = Pair(node_.URL);
  EXPECT_EQ(w.Code(), 409) << "an active node is no failed one";
  EXPECT_EQ(ErrorOf(w).Code, "node_exists");

  ASSERT_TRUE(repos_->Mail.SetMailNodeState(ctx_, replacement.ID, "failed"));
  // Mail calls now fail while pairing has its own branch in Answer, so the new node is paired but
  // both mailboxes and the alias are refused.
  script_.MailCode = 500;
  w = Pair(node_.URL);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto refused = base::json::Unmarshal<PairNodeResponse>(w.Body()).value();
  EXPECT_EQ(refused.ReplacedNodeID, replacement.ID);
  EXPECT_EQ(refused.MailboxesRecreated, 0);
  EXPECT_EQ(refused.MailboxesFailed, 2);
  EXPECT_EQ(refused.AliasesFailed, 1);
  const auto restocks = AuditOf("mail.node_restock");
  ASSERT_EQ(restocks.size(), 2U);
  // Index 0 is the newer of the two entries, the one for the refused restocking.
  EXPECT_EQ(restocks[0].Result, "error");
  // The detail names the mailbox that failed, so an administrator can see what has to be made
  // again.
  EXPECT_NE(restocks[0].Detail.find("info@shop.example: "), std::string::npos) << restocks[0].Detail;
}

TEST_F(NodesTest, AdministratorsOnly) {
  const std::string user = SessionFor(MakeAccount("tenant").ID);
  const std::string reseller = SessionFor(MakeAccount("res", types::kRoleReseller).ID);
  // No node is paired here, so id 1 does not exist. The 401 and 403 have to come out regardless,
  // and not a 404 that would tell the caller which ids are there.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/nodes"},
                                                        {"POST", "/api/nodes/pair"},
                                                        {"POST", "/api/nodes/1/unpair"},
                                                        {"POST", "/api/nodes/1/probe"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Do(method, path, "").Code(), 401);
    EXPECT_EQ(Do(method, path, user).Code(), 403);
    EXPECT_EQ(Do(method, path, reseller).Code(), 403);
  }
  // A refused caller must not cause traffic to a node either.
  EXPECT_TRUE(node_.Requests().empty());
}

TEST_F(NodesTest, ProbeMarksFailedAndRevivesButTheNodeStaysInForce) {
  const store::MailNode node = Paired();
  const std::string probe = "/api/nodes/" + std::to_string(node.ID) + "/probe";
  auto w = Do("POST", probe, admin_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The node's status reaches the administrator unchanged, apart from the newline at the end.
  EXPECT_EQ(w.Body(), R"({"installed":true,"postfix_active":true,"dovecot_active":false,"fingerprint":"f"})"
                      "\n");
  const Seen sent = SentTo("/api/node/status").back();
  EXPECT_EQ(sent.Header("authorization"), "Bearer " + std::string(kNodeToken));
  EXPECT_NE(sent.Header("x-vestrion-sig"), "") << "a node paired with a key gets signed requests";

  // The fake node still answers, but a status other than 200 counts as unreachable: the panel
  // returns 502 and marks the row failed.
  script_.StatusCode = 503;
  w = Do("POST", probe, admin_);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "unreachable");
  EXPECT_NE(ErrorOf(w).Message.find("status 503: down"), std::string::npos) << ErrorOf(w).Message;
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, node.ID)->State, "failed");
  // Mail work still goes to the node, whose mailboxes are there.
  auto backend = mailbackend::Resolve(
      ctx_, {.Store = &repos_->Mail, .Dial = mailbackend::HTTPSNodeDialer(), .BackupKey = &key_});
  // Checks two things: that Resolve reported no error, and that the pointer it returned is not
  // null.
  ASSERT_TRUE(backend && *backend);
  // The cast tells the remote backend from any other kind, so a failed node must not make mail
  // work fall back to this host.
  EXPECT_NE(dynamic_cast<mailbackend::RemoteMailBackend*>(backend->get()), nullptr);

  script_.StatusCode = 200;
  EXPECT_EQ(Do("POST", probe, admin_).Code(), 200);
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, node.ID)->State, "active");

  // An id that is no number is a bad request, while a number without a row is not found.
  EXPECT_EQ(Do("POST", "/api/nodes/x/probe", admin_).Code(), 400);
  w = Do("POST", "/api/nodes/999/probe", admin_);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "mail node not found");
}

TEST_F(NodesTest, UnpairWaitsForTheMailboxesAndNeverCallsTheNode) {
  const store::MailNode node = Paired();
  const types::Account owner = MakeAccount("owner");
  const int64_t md = MailDomain(owner, "box.example");
  const int64_t box = repos_->Mail.CreateMailbox(ctx_, owner.ID, md, "info", "{BLF-CRYPT}x", 0).value();
  // Taken after pairing, so the comparison below covers the refused unpair as well as the one that
  // succeeds.
  const size_t before = node_.Requests().size();
  const std::string unpair = "/api/nodes/" + std::to_string(node.ID) + "/unpair";
  auto w = Do("POST", unpair, admin_);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "mailboxes_exist");
  ASSERT_TRUE(repos_->Mail.DeleteMailbox(ctx_, box));
  EXPECT_EQ(Do("POST", unpair, admin_).Code(), 204);
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, node.ID)->State, "unpaired");
  // The count must not move: unpairing changes only the panel's own row, so it also works for a
  // node that no longer answers.
  EXPECT_EQ(node_.Requests().size(), before);
  EXPECT_EQ(Do("POST", "/api/nodes/999/unpair", admin_).Code(), 404);

  w = Do("GET", "/api/nodes", admin_);
  ASSERT_EQ(w.Code(), 200);
  // The unpaired row stays in the list, and the list must not show the token.
  EXPECT_NE(w.Body().find(R"("state":"unpaired")"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find(std::string(kNodeToken)), std::string::npos);
}

// With a node in force, alias and quota changes and a domain's deletion reach it; a refusal
// leaves the panel as it was.
TEST_F(NodesTest, MailChangesGoToTheNodeInForce) {
  agenttest::FakeAgent& agent = UseAgent();  // this host keeps the domains' DKIM keys
  // Set up before the domain is deleted, because the panel then asks the agent to remove the
  // domain too.
  agent.Reply("RemoveMailDomain", rpc::RemoveMailDomainResp{});
  Paired();
  const types::Account owner = MakeAccount("owner");
  const std::string session = SessionFor(owner.ID);
  const int64_t md = MailDomain(owner, "shop.example");
  // Written straight to the store, so the node hears nothing of this mailbox until the quota
  // change.
  const int64_t box = repos_->Mail.CreateMailbox(ctx_, owner.ID, md, "info", "{BLF-CRYPT}x", 0).value();

  auto w = Do("POST", "/api/mail/aliases", session,
              R"({"domain":"shop.example","local_part":"sales","target":"info@shop.example"})");
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(SentTo("/api/mail/aliases").back().Body,
            R"({"domain":"shop.example","local_part":"sales","target":"info@shop.example"})");
  const int64_t alias = repos_->Mail.ListMailAliasesForDomain(ctx_, md).value().at(0).ID;

  w = Do("PATCH", "/api/mailboxes/" + std::to_string(box) + "/quota", session, R"({"quota_bytes":1048576})");
  ASSERT_EQ(w.Code(), 204) << w.Body();
  // The closing slash limits the match to calls on a single mailbox, whose target ends in domain
  // and local part.
  const Seen quota = SentTo("/api/mail/mailboxes/").back();
  EXPECT_EQ(quota.Method, "PATCH");
  EXPECT_EQ(quota.Target, "/api/mail/mailboxes/shop.example/info");
  EXPECT_EQ(quota.Body, R"({"quota_bytes":1048576})");

  // From here the node refuses each mail call, and after each one the panel must answer 502 and
  // keep its earlier state.
  script_.MailCode = 500;
  w = Do("POST", "/api/mail/aliases", session,
         R"({"domain":"shop.example","local_part":"team","target":"info@shop.example"})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "remote_mail_error");
  EXPECT_EQ(repos_->Mail.ListMailAliasesForDomain(ctx_, md).value().size(), 1U)
      << "the refused alias is gone";
  w = Do("PATCH", "/api/mailboxes/" + std::to_string(box) + "/quota", session, R"({"quota_bytes":5})");
  EXPECT_EQ(w.Code(), 502);
  // Still the quota set above, not the refused 5.
  EXPECT_EQ(repos_->Mail.GetMailbox(ctx_, box)->QuotaBytes, 1048576);
  EXPECT_EQ(Do("DELETE", "/api/mail/aliases/" + std::to_string(alias), session).Code(), 502);
  EXPECT_EQ(Do("DELETE", "/api/mail/domains/" + std::to_string(md), session).Code(), 502);
  EXPECT_TRUE(repos_->Mail.GetMailDomain(ctx_, md)) << "a refused deletion keeps the domain";

  script_.MailCode = 204;
  // Counted after the refused attempts, so only the deletion that succeeds is compared.
  const size_t before = node_.Requests().size();
  w = Do("DELETE", "/api/mail/domains/" + std::to_string(md), session);
  ASSERT_EQ(w.Code(), 204) << w.Body();
  std::vector<std::string> sent;
  const auto all = node_.Requests();
  for (size_t i = before; i < all.size(); ++i) sent.push_back(all[i].Method + " " + all[i].Target);
  // The domain is cleared on the node item by item, mailboxes first. The sales alias is still
  // among them because its own deletion was refused earlier.
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /api/mail/mailboxes/shop.example/info",
                                            "DELETE /api/mail/aliases/shop.example/sales"}));
  const auto removed = agent.LastParams<rpc::RemoveMailDomainReq>("RemoveMailDomain");
  ASSERT_TRUE(removed) << "the domain's DKIM key on this host goes too";
  EXPECT_EQ(removed->Domain, "shop.example");
  // The agent is also given the owner's UID, which must be that of the domain's account.
  EXPECT_EQ(removed->UID, owner.UID);
}

// A deleted account's mailboxes and aliases go from the node; another account's stay.
TEST_F(NodesTest, AnAccountsDeletionRemovesItsMailOnTheNodeOnly) {
  // Made once, before pairing, and used for all three calls. It holds pointers to the store and
  // the key, so the node is looked up at call time and the later pairing is noticed.
  const mailbackend::Sources sources{
      .Store = &repos_->Mail, .Dial = mailbackend::HTTPSNodeDialer(), .BackupKey = &key_};
  const types::Account gone = MakeAccount("gone");
  // Without a node nothing is sent anywhere.
  ASSERT_TRUE(mailbackend::RemoveAccountMail(ctx_, sources, gone.ID));
  EXPECT_TRUE(node_.Requests().empty());

  Paired();
  const types::Account stays = MakeAccount("stays");
  const int64_t gone_md = MailDomain(gone, "gone.example");
  const int64_t stays_md = MailDomain(stays, "stays.example");
  ASSERT_TRUE(repos_->Mail.CreateMailbox(ctx_, gone.ID, gone_md, "info", "{BLF-CRYPT}x", 0));
  ASSERT_TRUE(repos_->Mail.CreateMailAlias(ctx_, gone_md, "sales", "info@gone.example"));
  // Has the same local part as the other account's mailbox, so a deletion that went by local part
  // alone would show up in the list below.
  ASSERT_TRUE(repos_->Mail.CreateMailbox(ctx_, stays.ID, stays_md, "info", "{BLF-CRYPT}x", 0));
  const size_t before = node_.Requests().size();
  ASSERT_TRUE(mailbackend::RemoveAccountMail(ctx_, sources, gone.ID));
  std::vector<std::string> sent;
  const auto all = node_.Requests();
  for (size_t i = before; i < all.size(); ++i) sent.push_back(all[i].Method + " " + all[i].Target);
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /api/mail/mailboxes/gone.example/info",
                                            "DELETE /api/mail/aliases/gone.example/sales"}));
  script_.MailCode = 500;
  // The first removal cleared only the node and left the account's rows in the panel's store, so
  // this call has the same deletions to send and meets the refusal.
  EXPECT_FALSE(mailbackend::RemoveAccountMail(ctx_, sources, gone.ID))
      << "a refusal keeps the deletion pending";
}

}  // namespace
}  // namespace vestrion::api::nodes
