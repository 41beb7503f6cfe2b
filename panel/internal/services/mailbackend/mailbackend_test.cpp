/*
 * Runs password hashing, the remote backend, the local backend and the choice between them against
 * fakes, so no mail node is contacted. The remote tests build a backend with NewRemote and a
 * dialer that hands out FakeNode objects; these append what they are asked to send to a log owned
 * by the test, and the assertions then read that log by index, so the order of the calls matters.
 * The node choice test also records the dialed endpoints, which shows which node was picked and
 * with what key. Tests that need an agent talk to a FakeAgent over its socket.
 */
#include "panel/internal/services/mailbackend/mailbackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::mailbackend {
namespace {

// Fixes the stored form of a hash: the scheme prefix in braces, then a bcrypt string. Equal
// passwords must give different results, since each call draws its own salt.
TEST(HashPasswordTest, BcryptOfVersion2aAndCost10WithAFreshSalt) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("{BLF-CRYPT}$2a$10$")) << *a;
  // The prefix is 11 characters and a bcrypt string is 60: 7 for "$2a$10$", 22 of salt and 31 of
  // digest, so 71 in total.
  EXPECT_EQ(a->size(), std::string("{BLF-CRYPT}").size() + 60);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(HashPassword(""));
  // Bcrypt reads at most 72 bytes of input. A password of 72 bytes is hashed, and one of 73 must
  // be refused instead of being cut, or two long passwords with the same first 72 bytes would both
  // match.
  EXPECT_TRUE(HashPassword(std::string(72, 'x')));
  auto long_one = HashPassword(std::string(73, 'x'));
  ASSERT_FALSE(long_one);
  EXPECT_TRUE(long_one.error().Message().starts_with("mail: hash password: ")) << long_one.error().Message();
}

// FakeNode records what the remote backend sends.
struct Sent {
  // For the two file transfers Body holds the local file path, not the file's contents. Headers
  // stays empty except for UploadFile.
  std::string Call, Method, Path, Body;
  NodeClient::Headers Headers;
};
class FakeNode final : public NodeClient {
 public:
  // The log is borrowed, so it must outlive the node. The tests declare it before the backend,
  // which is therefore destroyed first.
  explicit FakeNode(std::vector<Sent>* log) : log_(log) {}
  base::Result<std::string> Do(const base::Context& /*ctx*/, std::string_view method, std::string_view path,
                               std::string_view body) override {
    log_->push_back({"Do", std::string(method), std::string(path), std::string(body), {}});
    // Each Do call gets this same answer. GetRspamdStatus parses it, while calls that return no
    // value drop the text and look at success alone.
    return std::string(R"({"installed":true,"active":false})");
  }
  base::Result<std::string> DoLong(const base::Context& /*ctx*/, std::string_view method,
                                   std::string_view path, std::string_view body) override {
    log_->push_back({"DoLong", std::string(method), std::string(path), std::string(body), {}});
    return std::string();
  }
  base::Result<void> DownloadFile(const base::Context& /*ctx*/, std::string_view method,
                                  std::string_view path, const std::string& out_path) override {
    log_->push_back({"DownloadFile", std::string(method), std::string(path), out_path, {}});
    // Downloads fail by design, after the request has been logged, so that a test can check how
    // the backend wraps the client's error.
    return base::Errorf("nodeauth: GET %s: status 500: boom", path);
  }
  base::Result<void> UploadFile(const base::Context& /*ctx*/, std::string_view method, std::string_view path,
                                const std::string& src_path, const Headers& headers) override {
    log_->push_back({"UploadFile", std::string(method), std::string(path), src_path, headers});
    return {};
  }

 private:
  std::vector<Sent>* log_;
};

// Builds a dialer that notes the endpoint before making the client, so a test can see what Resolve
// put into it. Both vectors are captured as pointers and must outlive the returned dialer.
NodeDialer FakeDialer(std::vector<Sent>* log, std::vector<NodeEndpoint>* dialed) {
  return [log, dialed](const NodeEndpoint& node) -> base::Result<std::unique_ptr<NodeClient>> {
    dialed->push_back(node);
    return std::unique_ptr<NodeClient>(std::make_unique<FakeNode>(log));
  };
}

// Sends seven requests in a fixed order and checks them by their position in the log. Names with a
// space and a slash show the escaping in paths, and the passwords are searched for in the bodies
// to prove that they stay out.
TEST(RemoteMailBackendTest, RequestsEscapeNamesAndCarryHashesNotPasswords) {
  std::vector<Sent> log;
  std::vector<NodeEndpoint> dialed;
  auto remote = NewRemote({.BaseURL = "https://node.example:8443", .Token = "t", .CertFingerprint = "ab"},
                          FakeDialer(&log, &dialed));
  ASSERT_TRUE(remote) << remote.error().Message();
  const base::Context ctx;
  auto& b = **remote;
  ASSERT_TRUE(b.CreateMailbox(
      ctx, {.Domain = "example.com", .LocalPart = "a b", .Password = "s3cret!!", .Quota = 5}));
  ASSERT_TRUE(b.SetPassword(ctx, "example.com", "x/y", "n3wpassw"));
  // The uid of 0 is fine here because the remote backend ignores it.
  ASSERT_TRUE(b.DeleteMailbox(ctx, 0, "example.com", "a b"));
  ASSERT_TRUE(b.InstallRspamd(ctx));
  auto status = b.GetRspamdStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Installed);
  ASSERT_TRUE(b.SetDomainSpamLists(ctx, "example.com", {"a@b.example"}, {}));
  ASSERT_TRUE(b.ImportMaildir(ctx, {.Domain = "example.com",
                                    .LocalPart = "info",
                                    .PasswordHash = "{BLF-CRYPT}h",
                                    .QuotaBytes = 9,
                                    .SourceTar = "/tmp/in.tar"}));
  // Guards the indexes used below: one entry for each of the seven calls, with the status query at
  // index 4.
  ASSERT_EQ(log.size(), 7U);
  EXPECT_EQ(log[0].Path, "/api/mail/mailboxes");
  // The salt makes the middle of the hash unpredictable, so the body is checked from both ends.
  // The local part "a b" stays as it is here, since escaping applies to paths and not to JSON
  // values.
  EXPECT_TRUE(log[0].Body.starts_with(
      R"({"domain":"example.com","local_part":"a b","password_hash":"{BLF-CRYPT}$2a$10$)"))
      << log[0].Body;
  EXPECT_TRUE(log[0].Body.ends_with(R"(","quota_bytes":5})")) << log[0].Body;
  EXPECT_EQ(log[0].Body.find("s3cret"), std::string::npos);
  // The slash of "x/y" must become %2F, or the path would gain a segment and point at something
  // else.
  EXPECT_EQ(log[1].Method + " " + log[1].Path, "PATCH /api/mail/mailboxes/example.com/x%2Fy");
  EXPECT_EQ(log[1].Body.find("n3wpassw"), std::string::npos);
  EXPECT_EQ(log[2].Method + " " + log[2].Path, "DELETE /api/mail/mailboxes/example.com/a%20b");
  EXPECT_EQ(log[3].Call + " " + log[3].Path, "DoLong /api/mail/rspamd/install");
  // The allow list is the first argument but comes second in the JSON, because members are sorted
  // by name. The empty block list is written as null, not [].
  EXPECT_EQ(log[5].Body, R"({"blacklist":null,"whitelist":["a@b.example"]})");
  EXPECT_EQ(log[6].Path, "/api/mail/mailboxes/example.com/info/import");
  // The upload's payload is the tar, so the hash and the quota travel as headers, the number 9 as
  // the text "9".
  EXPECT_EQ(log[6].Headers.at("X-Mailbox-Password-Hash"), "{BLF-CRYPT}h");
  EXPECT_EQ(log[6].Headers.at("X-Mailbox-Quota-Bytes"), "9");
}

// Each refused call must leave the log empty, so the single entry at the end can come from the
// export alone.
TEST(RemoteMailBackendTest, ArgumentChecksComeBeforeAnyRequest) {
  std::vector<Sent> log;
  std::vector<NodeEndpoint> dialed;
  const auto dial = FakeDialer(&log, &dialed);
  EXPECT_EQ(NewRemote({.BaseURL = "https://n.example", .Token = ""}, dial).error().Message(),
            "mail: base_url, token, fingerprint required");
  // All three required fields are set, so this reaches the URL check behind the first one.
  EXPECT_TRUE(NewRemote({.BaseURL = "::not a url", .Token = "t", .CertFingerprint = "f"}, dial)
                  .error()
                  .Message()
                  .starts_with("mail: bad base_url: "));
  auto remote = NewRemote({.BaseURL = "https://n.example", .Token = "t", .CertFingerprint = "f"}, dial);
  ASSERT_TRUE(remote);
  const base::Context ctx;
  EXPECT_EQ((*remote)
                ->ImportMaildir(ctx, {.Domain = "d.example", .LocalPart = "x", .SourceTar = "/t"})
                .error()
                .Message(),
            "mail: password_hash required for remote import");
  EXPECT_EQ((*remote)->CreateMailbox(ctx, {.Domain = "d.example", .LocalPart = "x"}).error().Message(),
            "mail: domain, local_part, password required");
  // The uid means nothing to a node: an export with uid 0 goes out.
  auto exported = (*remote)->ExportMaildir(ctx, 0, "d.example", "x", ::testing::TempDir() + "/mbx/out.tar");
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().Message().starts_with("mail: download maildir: nodeauth: "))
      << exported.error().Message();
  EXPECT_EQ(log.size(), 1U);
  // The brackets, the port and the path are all dropped, leaving the bare address.
  EXPECT_EQ(NodeHost("https://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(NodeHost("https://mx.example.net:8443"), "mx.example.net");
}

class ResolveTest : public store::testing::StoreTest {};

// Walks through four states of the store in turn: no node, a node without a peer key, one with it,
// and one without a token. Each newly created node becomes the one in force, so the steps build on
// each other and cannot be reordered.
TEST_F(ResolveTest, ActiveNodeSignsOnlyWithAPeerKeyAndOnlyNoNodeFallsBackToTheAgent) {
  std::vector<Sent> log;
  std::vector<NodeEndpoint> dialed;
  agenttest::FakeAgent agent;
  auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(5));
  ASSERT_TRUE(client);
  store::MailRepo mail = Mail();
  // BackupKey is left unset, which works as long as the node rows carry a plain token.
  Sources sources{
      .Store = &mail, .Agent = client->get(), .Dial = FakeDialer(&log, &dialed), .LoadSigningKey = [] {
        return base::Result<std::string>(std::string("PRIVATE"));
      }};
  auto none = Resolve(ctx_, sources);
  ASSERT_TRUE(none);
  // Success with a null pointer means that no node is in force; it is not an error.
  EXPECT_EQ(*none, nullptr);
  auto local = ActiveOrLocal(ctx_, sources);
  ASSERT_TRUE(local);
  EXPECT_NE(dynamic_cast<LocalMailBackend*>(local->get()), nullptr);

  ASSERT_TRUE(mail.CreateMailNode(
      ctx_, {.Label = "a", .BaseURL = "https://a.example", .CertFingerprint = "f", .Token = "t"}));
  auto unsigned_node = Resolve(ctx_, sources);
  ASSERT_TRUE(unsigned_node && *unsigned_node);
  // Without a peer key the loader's "PRIVATE" must not reach the endpoint, although a loader is
  // set.
  EXPECT_EQ(dialed.back().SigningKey, "");
  ASSERT_TRUE(mail.CreateMailNode(ctx_, {.Label = "b",
                                         .BaseURL = "https://b.example",
                                         .CertFingerprint = "f",
                                         .Token = "t",
                                         .PeerPublicKey = "cGVlcg=="}));
  ASSERT_TRUE(Resolve(ctx_, sources));
  EXPECT_EQ(dialed.back().BaseURL, "https://b.example");
  EXPECT_EQ(dialed.back().SigningKey, "PRIVATE");

  // A node without a token cannot be reached: its mailboxes are still there, so the worker's
  // jobs fail as the routes do instead of moving the mail to this host.
  ASSERT_TRUE(
      mail.CreateMailNode(ctx_, {.Label = "c", .BaseURL = "https://c.example", .CertFingerprint = "f"}));
  EXPECT_FALSE(Resolve(ctx_, sources));
  auto unreachable = ActiveOrLocal(ctx_, sources);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("mail node in force: "))
      << unreachable.error().Message();
}

// The store pointer is null here, so the calls below must get by with the agent alone. Unlike the
// remote backend, this one refuses uid 0.
TEST(LocalMailBackendTest, ChecksArgumentsAndSendsTheAgentRequests) {
  agenttest::FakeAgent agent;
  agent.Reply("EnsureMailDomain", rpc::EnsureMailDomainResp{});
  agent.Reply("MailImportMaildir", rpc::MailImportMaildirResp{});
  auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(5));
  ASSERT_TRUE(client);
  LocalMailBackend local(nullptr, **client);
  const base::Context ctx;
  EXPECT_EQ(local.ExportMaildir(ctx, 0, "d.example", "x", "/t").error().Message(),
            "mail: uid, domain, local_part, out_tar_path required");
  EXPECT_EQ(local.ImportMaildir(ctx, {.UID = 0, .Domain = "d.example", .LocalPart = "x", .SourceTar = "/t"})
                .error()
                .Message(),
            "mail: uid, domain, local_part, source_tar required");
  // The hash stays in panel.db: an import without one is fine here.
  ASSERT_TRUE(
      local.ImportMaildir(ctx, {.UID = 20001, .Domain = "d.example", .LocalPart = "x", .SourceTar = "/t"}));
  // The tar's path is handed to the agent unchanged, not the file's contents.
  EXPECT_EQ(agent.LastParams<rpc::MailImportMaildirReq>("MailImportMaildir")->SrcPath, "/t");
  EXPECT_TRUE(local.SetDomainSpamPolicy(ctx, "d.example", {}));
  EXPECT_EQ(local.SetDomainSpamPolicy(ctx, "", {}).error().Message(), "mail: domain required");
}

}  // namespace
}  // namespace vestrion::mailbackend
