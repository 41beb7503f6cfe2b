// End to end, as root, in the mail test sandbox (private network and mount namespaces): a mail
// node, its HTTPS API with its own certificate, state, signing key and database, and Postfix
// and Dovecot reading that database. The panel, with a database of its own, pairs with the
// PIN from the node's log and signs its requests; a mailbox made through the panel's API gets
// its row in the node's database and its Maildir under the node's mail uid, and a message sent
// to it lands there; a failed probe keeps the node in force; unpairing waits for the mailboxes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/groups/mail/manager.h"
#include "agent/mailapi/server.h"
#include "agent/testing/mailtest/mailtest.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::nodes {
namespace {

namespace fs = std::filesystem;
namespace mailtest = agent::mailtest;

constexpr std::string_view kDomain = "example.test";
constexpr std::string_view kNodeListen = "127.0.0.1:8443";
constexpr uint32_t kMailUID = 5000;  // the node's mail owner, the API's default

struct Host {
  std::unique_ptr<mailtest::Sandbox> Box;
  std::string Skip;
};

Host& TheHost() {
  static Host host;
  return host;
}

// Lines keeps what a logger wrote, for the PIN the node logs.
class Lines final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    const std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() {
    const std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// Node is the mail node's API, serving until it is stopped.
class Node {
 public:
  explicit Node(mailtest::Sandbox& box) : box_(box), manager_(box.Runner()) {}
  ~Node() { Stop(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  base::Result<void> Start() {
    auto server = agent::mailapi::Server::New(
        agent::mailapi::Deps{.Mail = manager_, .Runner = box_.Runner(), .Logger = base::Logger(log_)},
        agent::mailapi::Config{.Listen = std::string(kNodeListen),
                               .CertPath = box_.Scratch("node/api.crt"),
                               .KeyPath = box_.Scratch("node/api.key"),
                               .Hostnames = {"127.0.0.1"},
                               .StatePath = box_.Scratch("node/state.json"),
                               .PanelDBPath = mailtest::Sandbox::DBPath(),
                               .SigningKeyPath = box_.Scratch("node/signing.key"),
                               .SigningPubPath = box_.Scratch("node/signing.pub")});
    if (!server) return server.error();
    server_ = std::move(*server);
    if (auto l = server_->Listen(); !l) return l.error();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::jthread([this] { (void)server_->Run(ctx_); });
    return {};
  }

  void Stop() {
    if (!server_) return;
    cancel_();
    thread_ = {};
    server_.reset();
  }

  // PIN is the pairing PIN the node logged.
  std::string PIN() {
    std::smatch m;
    const std::string text = log_->Text();
    if (!std::regex_search(text, m, std::regex(R"re("pin":"([0-9]{6})")re"))) return "";
    return m[1];
  }

  agent::mail::Manager& Manager() { return manager_; }

 private:
  mailtest::Sandbox& box_;
  agent::mail::Manager manager_;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::unique_ptr<agent::mailapi::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// NodeRows counts the node database's mailbox rows of an address.
int64_t NodeRows(std::string_view local_part) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (::sqlite3_open_v2(mailtest::Sandbox::DBPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = base::Format(
        "SELECT count(*) FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id WHERE d.domain = %q AND "
        "m.local_part = %q AND m.account_id = 0",
        kDomain, local_part);
    if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        ::sqlite3_step(st) == SQLITE_ROW) {
      n = ::sqlite3_column_int64(st, 0);
    }
    ::sqlite3_finalize(st);
  }
  ::sqlite3_close(db);
  return n;
}

class NodesE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    auto box = mailtest::Sandbox::Enter();
    if (!box) {
      TheHost().Skip = box.error().Message();
      return;
    }
    TheHost().Box = std::move(*box);
  }
  static void TearDownTestSuite() { TheHost().Box.reset(); }

  void SetUp() override {
    if (!TheHost().Skip.empty()) GTEST_SKIP() << TheHost().Skip;
    APITest::SetUp();
    key_.Key.fill(3);
    auto pair = nodeauth::EnsureSigningKey(keys_.Join("panel.key"), keys_.Join("panel.pub"));
    ASSERT_TRUE(pair) << pair.error().Message();
    deps_->BackupKey = &key_;
    deps_->MailNodeDial = mailbackend::HTTPSNodeDialer();
    deps_->NodeSigningKey = std::string(base::AsText(pair->Private));
    deps_->NodeSigningPub = std::string(base::AsText(pair->Public));
  }

  testutil::TempDir keys_;
  backupkey::Material key_;
};

TEST_F(NodesE2ETest, PairedNodeKeepsTheMailboxesAndTakesTheirMail) {
  mailtest::Sandbox& box = *TheHost().Box;
  Node node(box);
  ASSERT_TRUE(node.Start()) << "mail-node API";
  auto installed = node.Manager().Install(ctx_, {.Hostname = "mail.example.test",
                                                 .PanelDBPath = mailtest::Sandbox::DBPath(),
                                                 .TLSCertPath = box.CertPath(),
                                                 .TLSKeyPath = box.KeyPath()});
  ASSERT_TRUE(installed) << installed.error().Message();

  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  const std::string pin = node.PIN();
  ASSERT_EQ(pin.size(), 6U) << "no PIN in the node's log";
  const std::string url = "https://" + std::string(kNodeListen);
  auto w = Do("POST", "/api/nodes/pair", admin, base::Format(R"({"base_url":%q,"pin":%q})", url, pin));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const store::MailNode paired = repos_->Mail.GetMailNodeInForce(ctx_).value();
  EXPECT_NE(paired.PeerPublicKey, "") << "the node answered its key, so requests are signed";

  const types::Account owner = MakeAccount("owner");
  const std::string token = SessionFor(owner.ID);
  ASSERT_TRUE(domains().CreateDomain(ctx_, store::NewDomain{.AccountID = owner.ID,
                                                            .Name = std::string(kDomain),
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + std::string(kDomain),
                                                            .PHPVersion = "8.2"}));
  w = Do("POST", "/api/mail/domains", token,
         base::Format(R"({"account_id":%d,"domain":%q})", owner.ID, kDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  w = Do("POST", "/api/mailboxes", token,
         base::Format(R"({"account_id":%d,"domain":%q,"local_part":"alice","password":"alice-secret"})",
                      owner.ID, kDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(NodeRows("alice"), 1);
  const std::string maildir = base::Format("/home/u%d/Maildir/%s/alice", kMailUID, kDomain);
  struct stat st {};
  ASSERT_EQ(::stat(maildir.c_str(), &st), 0) << maildir;
  EXPECT_EQ(st.st_uid, kMailUID);

  const auto sent =
      mailtest::Submit(25, "someone@elsewhere.example", "alice@example.test", "", "to the node");
  EXPECT_TRUE(sent.Accepted) << sent.Transcript;
  const std::string got = apitest::AwaitMessage(maildir + "/new", "to the node");
  ASSERT_FALSE(got.empty()) << "not delivered on the node";
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kMailUID);

  // The node goes away: the probe marks it failed, and mailbox work fails rather than land
  // on this host while the other mailboxes live on the node.
  node.Stop();
  const std::string probe = base::Format("/api/nodes/%d/probe", paired.ID);
  w = Do("POST", probe, admin);
  EXPECT_EQ(w.Code(), 502) << w.Body();
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, paired.ID)->State, "failed");
  w = Do("POST", "/api/mailboxes", token,
         base::Format(R"({"account_id":%d,"domain":%q,"local_part":"bob","password":"bob-secret-1"})",
                      owner.ID, kDomain));
  EXPECT_EQ(w.Code(), 502) << w.Body();
  EXPECT_EQ(apitest::ErrorOf(w).Code, "remote_mail_error");

  // Back again: the probe revives it, already paired from its state file.
  ASSERT_TRUE(node.Start());
  w = Do("POST", probe, admin);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, paired.ID)->State, "active");

  w = Do("POST", base::Format("/api/nodes/%d/unpair", paired.ID), admin);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "mailboxes_exist");
}

}  // namespace
}  // namespace vestrion::api::nodes
