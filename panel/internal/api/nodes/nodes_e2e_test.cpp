// End to end, as root, in the mail test sandbox (private network and mount namespaces): a mail
// node, its HTTPS API with its own certificate, state, signing key and database, and Postfix
// and Dovecot reading that database. The panel, with a database of its own, pairs with the
// PIN from the node's log and signs its requests; a mailbox made through the panel's API gets
// its row in the node's database and its Maildir under the node's mail uid, and a message sent
// to it lands there; a failed probe keeps the node in force; unpairing waits for the mailboxes;
// another node paired in place of a failed one gets the mailboxes, whose owners log in as before.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/groups/mail/mail.h"
#include "agent/groups/mail/manager.h"
#include "agent/mailapi/server.h"
#include "agent/testing/mailtest/mailtest.h"
#include "panel/internal/api/nodes/records.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/testutil/process.h"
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
  // name is the scratch folder of the node's certificate, state and keys: another name is
  // another host.
  explicit Node(mailtest::Sandbox& box, std::string name = "node")
      : box_(box), name_(std::move(name)), manager_(box.Runner()) {}
  ~Node() { Stop(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  base::Result<void> Start() {
    auto server = agent::mailapi::Server::New(
        agent::mailapi::Deps{.Mail = manager_, .Runner = box_.Runner(), .Logger = base::Logger(log_)},
        agent::mailapi::Config{.Listen = std::string(kNodeListen),
                               .CertPath = box_.Scratch(name_ + "/api.crt"),
                               .KeyPath = box_.Scratch(name_ + "/api.key"),
                               .Hostnames = {"127.0.0.1"},
                               .StatePath = box_.Scratch(name_ + "/state.json"),
                               .PanelDBPath = mailtest::Sandbox::DBPath(),
                               .SigningKeyPath = box_.Scratch(name_ + "/signing.key"),
                               .SigningPubPath = box_.Scratch(name_ + "/signing.pub")});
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
  const std::string name_;
  agent::mail::Manager manager_;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::unique_ptr<agent::mailapi::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// NodeRows counts the mailbox rows of an address in the node database at path.
int64_t NodeRows(const std::string& path, std::string_view domain, std::string_view local_part) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = base::Format(
        "SELECT count(*) FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id WHERE d.domain = %q AND "
        "m.local_part = %q AND m.account_id = 0",
        domain, local_part);
    if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        ::sqlite3_step(st) == SQLITE_ROW) {
      n = ::sqlite3_column_int64(st, 0);
    }
    ::sqlite3_finalize(st);
  }
  ::sqlite3_close(db);
  return n;
}

// ExecNodeDB runs sql on the node database at path: "" or the error's text.
std::string ExecNodeDB(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = "open " + path;
  } else if (char* err = nullptr; ::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    out = err != nullptr ? err : "exec";
    ::sqlite3_free(err);
  }
  ::sqlite3_close(db);
  return out;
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
  auto serving =
      box.AwaitServing({mailtest::Service::kSMTP, mailtest::Service::kCleanup, mailtest::Service::kLMTP});
  ASSERT_TRUE(serving) << serving.error().Message();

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
  EXPECT_EQ(NodeRows(mailtest::Sandbox::DBPath(), kDomain, "alice"), 1);
  const std::string maildir = base::Format("/home/u%d/Maildir/%s/alice", kMailUID, kDomain);
  struct stat st {};
  ASSERT_EQ(::stat(maildir.c_str(), &st), 0) << maildir;
  EXPECT_EQ(st.st_uid, kMailUID);

  const auto sent = box.Submit(25, "someone@elsewhere.example", "alice@example.test", "", "to the node");
  EXPECT_TRUE(sent.Accepted) << sent;
  const auto got = box.AwaitDelivery(maildir + "/new", "to the node");
  ASSERT_TRUE(got) << "on the node: " << got.error().Message();
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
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

  // Lost for good: another host replaces it, with a certificate, state and keys of its own
  // and none of the lost node's mailboxes (here the daemons' database and the Maildirs are
  // emptied). The panel makes the mailbox there with its stored password: its owner logs in
  // with the password it had and takes mail again, in a Maildir without the old messages.
  node.Stop();
  ASSERT_EQ(Do("POST", probe, admin).Code(), 502);
  ASSERT_EQ(ExecNodeDB(mailtest::Sandbox::DBPath(),
                       "DELETE FROM mailboxes; DELETE FROM mail_aliases; DELETE FROM mail_domains;"),
            "");
  std::error_code ec;
  fs::remove_all(base::Format("/home/u%d/Maildir/%s", kMailUID, kDomain), ec);
  ASSERT_EQ(NodeRows(mailtest::Sandbox::DBPath(), kDomain, "alice"), 0);
  Node replacement(box, "replacement");
  ASSERT_TRUE(replacement.Start()) << "the replacement's API";
  w = Do("POST", "/api/nodes/pair", admin,
         base::Format(R"({"base_url":%q,"pin":%q,"label":"replacement"})", url, replacement.PIN()));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto answer = base::json::Unmarshal<PairNodeResponse>(w.Body()).value();
  EXPECT_EQ(answer.ReplacedNodeID, paired.ID);
  EXPECT_EQ(answer.MailboxesRecreated, 1);
  EXPECT_EQ(answer.MailboxesFailed, 0);
  EXPECT_EQ(repos_->Mail.GetMailNode(ctx_, paired.ID)->State, "unpaired");
  EXPECT_EQ(repos_->Mail.GetMailNodeInForce(ctx_)->ID, answer.Node.ID);
  EXPECT_EQ(NodeRows(mailtest::Sandbox::DBPath(), kDomain, "alice"), 1);
  const auto again = box.Submit(587, "alice@example.test", "alice@example.test", "alice-secret", "replaced");
  EXPECT_TRUE(again.Accepted) << "the stored password logs in on the replacement: " << again;
  const auto landed = box.AwaitDelivery(maildir + "/new", "replaced");
  ASSERT_TRUE(landed) << "on the replacement: " << landed.error().Message();
  const auto messages = std::distance(fs::directory_iterator(maildir + "/new"), fs::directory_iterator());
  EXPECT_EQ(messages, 1) << "the lost node's mail stays with it";
}

// The agent program itself in the mail role, on a port and with a certificate, state, signing
// key and database of its own: the panel pairs with the PIN its console shows and the mailbox
// made through the panel's API lives on the node, in the node's database and under its mail uid.
TEST_F(NodesE2ETest, AgentProgramInTheMailRoleKeepsThePanelsMailboxes) {
  mailtest::Sandbox& box = *TheHost().Box;
  const std::string dir = box.Scratch("agent-node");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/node.yaml", "node_type: mail\n"));
  const std::string listen = "127.0.0.1:8444";
  const std::string db = dir + "/mail.db";
  const std::string console_password = "console-pass-4711";
  const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins";
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  auto pid =
      testutil::Spawn({"env",
                       "PATH=" + standins + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                       "VESTRION_MAIL_CONSOLE_PASSWORD=" + console_password,
                       VESTRION_AGENT_BIN,
                       "-node-config",
                       dir + "/node.yaml",
                       "-socket",
                       dir + "/agent.sock",
                       "-stream-socket",
                       dir + "/stream.sock",
                       "-panel-user",
                       "root",
                       "-authd-db",
                       dir + "/accounts.db",
                       "-mail-api-listen",
                       listen,
                       "-mail-api-cert",
                       dir + "/api.crt",
                       "-mail-api-key",
                       dir + "/api.key",
                       "-mail-api-state",
                       dir + "/state.json",
                       "-mail-api-db",
                       db,
                       "-mail-api-hostname",
                       "127.0.0.1",
                       "-mail-api-signing-key",
                       dir + "/signing.key",
                       "-mail-api-signing-pub",
                       dir + "/signing.pub"},
                      dir + "/agent.log");
  ASSERT_TRUE(pid) << pid.error().Message();
  struct Stop {
    pid_t Pid;
    ~Stop() { testutil::StopChild(Pid); }
  } const stop{*pid};
  const auto started = testutil::AwaitReady(
      *pid, [] { return testutil::AcceptsTcp(8444); }, std::chrono::seconds(30));
  ASSERT_TRUE(started) << started.error().Message() << "\n"
                       << base::ReadFile(dir + "/agent.log").value_or("");

  // The console's PIN, behind the console password; the same as the agent logged.
  base::ExecRunner runner;
  const auto console = [&](const std::string& password) {
    return runner.Run(
        ctx_, {.Argv = {"curl", "-sSk", "-u", "admin:" + password, "https://" + listen + "/console/pin"}});
  };
  ASSERT_NE(console("wrong")->StdoutData.find("\"unauthorized\""), std::string::npos);
  auto shown = console(console_password);
  ASSERT_TRUE(shown) << shown.error().Message();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown->StdoutData, m, std::regex(R"re("pin":"([0-9]{6})")re")))
      << shown->StdoutData;
  const std::string pin = m[1];
  EXPECT_NE(base::ReadFile(dir + "/agent.log").value_or("").find(base::Format(R"("pin":"%s")", pin)),
            std::string::npos);

  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  auto w = Do("POST", "/api/nodes/pair", admin,
              base::Format(R"({"base_url":%q,"pin":%q})", "https://" + listen, pin));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_NE(repos_->Mail.GetMailNodeInForce(ctx_)->PeerPublicKey, "");

  constexpr std::string_view kNodeDomain = "program.test";
  const types::Account owner = MakeAccount("owner");
  const std::string token = SessionFor(owner.ID);
  ASSERT_TRUE(domains().CreateDomain(ctx_, store::NewDomain{.AccountID = owner.ID,
                                                            .Name = std::string(kNodeDomain),
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + std::string(kNodeDomain),
                                                            .PHPVersion = "8.2"}));
  w = Do("POST", "/api/mail/domains", token,
         base::Format(R"({"account_id":%d,"domain":%q})", owner.ID, kNodeDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  w = Do("POST", "/api/mailboxes", token,
         base::Format(R"({"account_id":%d,"domain":%q,"local_part":"carol","password":"carol-secret"})",
                      owner.ID, kNodeDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(NodeRows(db, kNodeDomain, "carol"), 1) << "the row is in the node's own database";
  const std::string maildir = base::Format("/home/u%d/Maildir/%s/carol", kMailUID, kNodeDomain);
  struct stat st {};
  ASSERT_EQ(::stat(maildir.c_str(), &st), 0) << maildir;
  EXPECT_EQ(st.st_uid, kMailUID);
  EXPECT_FALSE(fs::exists(base::Format("/home/u%d/Maildir/%s", owner.UID, kNodeDomain)))
      << "nothing on this host";
}

// With VESTRION_NODES_FIGURES set (a count of mailboxes), prints the p50 and p99 of POST
// /api/mailboxes with mail on this host through the agent, then through the paired node's
// signed HTTPS, and the time of a 200 MiB Maildir's export and import through each, in one
// run on the same disk (the sandbox's /home). The figures are printed, never checked.
TEST_F(NodesE2ETest, FiguresNodeBesideTheLocalAgent) {
  const char* count_env = std::getenv("VESTRION_NODES_FIGURES");  // NOLINT(concurrency-mt-unsafe)
  if (count_env == nullptr) GTEST_SKIP() << "VESTRION_NODES_FIGURES is not set";
  const int count = std::max(2, std::atoi(count_env));
  mailtest::Sandbox& box = *TheHost().Box;
  Node node(box);
  ASSERT_TRUE(node.Start()) << "mail-node API";
  agent::mail::Handlers mail_group(base::Logger::Discard(), box.Runner(),
                                   agent::mail::Paths{.UnpackProgram = VESTRION_UNPACK_BIN});
  agent::Dispatcher dispatcher{std::nullopt};
  mail_group.Register(dispatcher);
  apitest::AgentOnSocket agent;
  const std::string agent_started = agent.Start(dispatcher, keys_.Join("agent.sock"));
  ASSERT_TRUE(agent_started.empty()) << agent_started;
  deps_->Agent = &agent.Client();

  // The owner's home in the sandbox's /home, on the disk the node's mail home is on.
  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  const types::Account owner = MakeAccount("owner");
  const std::string home = base::Format("/home/u%d", owner.UID);
  ASSERT_TRUE(base::MkdirAll(home, 0710));
  ASSERT_EQ(::chown(home.c_str(), owner.UID, owner.UID), 0);
  const std::string token = SessionFor(owner.ID);
  const auto mail_domain = [&](const std::string& name) {
    ASSERT_TRUE(domains().CreateDomain(ctx_, store::NewDomain{.AccountID = owner.ID,
                                                              .Name = name,
                                                              .Type = types::kDomainTypeAddon,
                                                              .DocRoot = "/home/x/" + name,
                                                              .PHPVersion = "8.2"}));
    auto w = Do("POST", "/api/mail/domains", token,
                base::Format(R"({"account_id":%d,"domain":%q})", owner.ID, name));
    ASSERT_EQ(w.Code(), 201) << w.Body();
  };
  const auto percentiles = [&](const std::string& domain) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto w = Do(
          "POST", "/api/mailboxes", token,
          base::Format(R"({"account_id":%d,"domain":%q,"local_part":"box%d","password":"figure-pass-4711"})",
                       owner.ID, domain, i));
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(w.Code(), 201) << w.Body();
    }
    std::ranges::sort(ms);
    return std::pair{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
  };
  // A Maildir of 200 files of 1 MiB that does not compress, in the mailbox's cur/.
  const auto fill = [&](uint32_t uid, const std::string& domain, const std::string& local) {
    const std::string cur = base::Format("/home/u%d/Maildir/%s/%s/cur", uid, domain, local);
    base::ExecRunner runner;
    auto made = runner.Run(
        ctx_,
        {.Argv = {"sh", "-c",
                  base::Format("for i in $(seq 200); do head -c 1048576 /dev/urandom > %q/$i.x:2,S; done && "
                               "chown -R %d:%d %q",
                               cur, uid, uid, cur)}});
    ASSERT_TRUE(made) << made.error().Message();
  };
  const auto seconds = [](const std::function<base::Result<void>()>& op) {
    const auto start = std::chrono::steady_clock::now();
    auto done = op();
    EXPECT_TRUE(done) << done.error().Message();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The copy lands where the owner's (or the node's) mail lives, every message of it.
  const auto messages = [](uint32_t home_uid, const std::string& domain, const std::string& local) {
    std::error_code ec;
    const std::string cur = base::Format("/home/u%d/Maildir/%s/%s/cur", home_uid, domain, local);
    return std::distance(fs::directory_iterator(cur, ec), fs::directory_iterator());
  };
  const auto move_maildir = [&](mailbackend::MailBackend& backend, uint32_t uid, const std::string& domain) {
    const std::string tar = keys_.Join(domain + ".tar.gz");
    const double out = seconds([&] { return backend.ExportMaildir(ctx_, uid, domain, "box0", tar); });
    const double in = seconds([&] {
      return backend.ImportMaildir(ctx_, {.UID = uid,
                                          .Domain = domain,
                                          .LocalPart = "copy",
                                          .PasswordHash = "{BLF-CRYPT}x",
                                          .SourceTar = tar});
    });
    std::error_code ec;
    fs::remove(tar, ec);
    return std::pair{out, in};
  };

  // The node first: pairing is refused while mailboxes live on this host.
  auto w = Do("POST", "/api/nodes/pair", admin,
              base::Format(R"({"base_url":%q,"pin":%q})", "https://" + std::string(kNodeListen), node.PIN()));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  mail_domain("node.test");
  const auto remote = percentiles("node.test");
  fill(kMailUID, "node.test", "box0");
  auto node_backend = mailbackend::Resolve(
      ctx_, {.Store = &repos_->Mail,
             .Dial = mailbackend::HTTPSNodeDialer(),
             .LoadSigningKey = [this] { return base::Result<std::string>(deps_->NodeSigningKey); },
             .BackupKey = &key_});
  ASSERT_TRUE(node_backend && *node_backend);
  const auto node_move = move_maildir(**node_backend, 0, "node.test");
  EXPECT_EQ(messages(kMailUID, "node.test", "copy"), 200);

  // Then this host: the pairing is set aside in the store (the route waits for the mailboxes).
  ASSERT_TRUE(repos_->Mail.SetMailNodeState(ctx_, repos_->Mail.GetMailNodeInForce(ctx_)->ID, "unpaired"));
  mail_domain("local.test");
  const auto local = percentiles("local.test");
  fill(owner.UID, "local.test", "box0");
  mailbackend::LocalMailBackend host_backend(&repos_->Mail, agent.Client());
  const auto local_move = move_maildir(host_backend, owner.UID, "local.test");
  EXPECT_EQ(messages(owner.UID, "local.test", "copy"), 200);

  std::printf(
      "POST /api/mailboxes (%d each): local agent p50 %.1f ms p99 %.1f ms; node (signed HTTPS) p50 %.1f ms "
      "p99 %.1f ms\n",
      count, local.first, local.second, remote.first, remote.second);
  std::printf("200 MiB Maildir: local agent export %.2f s import %.2f s; node export %.2f s import %.2f s\n",
              local_move.first, local_move.second, node_move.first, node_move.second);
}

}  // namespace
}  // namespace vestrion::api::nodes
