// End to end, as root: the panel's job worker runs "archive.build" and "archive.restore"
// against the agent's backup group served on a unix socket and a private mariadbd, on an
// account's home in the web test sandbox's private /home. The archive lands in the account's
// ~/backups as the account's; a lost file and a dropped database come back from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/groups/backups/backups.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::jobs {
namespace {

namespace fs = std::filesystem;

// NoMail: the archives here carry no mail.
class NoMail final : public ArchiveMail {
 public:
  base::Result<void> ExportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   const std::string&) override {
    return base::New("no mail here");
  }
  base::Result<void> ImportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   std::string_view, int64_t, std::string_view) override {
    return base::New("no mail here");
  }
};

struct Servers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::unique_ptr<mariadbtest::Server> MariaDB;  // after the sandbox: stopped first
};

class ArchivesE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (auto why = agent::webtest::Unavailable({"useradd", "groupadd", "userdel"}); !why.empty()) {
      skip_ = why + " is not installed";
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();  // before any thread starts
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<Servers>();
    servers_->Sandbox = std::move(*box);
    auto mariadb = mariadbtest::Server::Start();
    if (!mariadb) {
      (mariadb.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : broken_) = mariadb.error().Message();
      return;
    }
    servers_->MariaDB = std::move(*mariadb);
  }
  static void TearDownTestSuite() { servers_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    backups_ = std::make_unique<agent::backups::Handlers>(agent::backups::Deps{
        .Logger = base::Logger::Discard(),
        .Runner = &unpack_runner_,
        .UnpackProgram = VESTRION_UNPACK_BIN,
        .MariaDB = {.Socket = servers_->MariaDB->Socket(), .User = "root"},
    });
    backups_->Register(dispatcher_);
    const std::string started = agent_.Start(dispatcher_, run_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;

    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    ASSERT_TRUE(base::MkdirAll(run_.Join("build-stage"), 0700));
    worker_ =
        std::make_unique<Worker>(jobs(),
                                 PanelKinds({.Agent = agent_.Client(),
                                             .Log = base::Logger::Discard(),
                                             .Accounts = &accounts(),
                                             .Domains = &domains(),
                                             .Mail = &repos_->Mail,
                                             .ArchiveMailImport = &no_mail_,
                                             .Databases = &repos_->Databases,
                                             .Archives = &repos_->Backups,
                                             .BuildStageRoot = run_.Join("build-stage"),
                                             .Packages = &repos_->Packages}),
                                 base::Logger::Discard(), Config{.IdleInterval = std::chrono::hours(1)});
    std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
    worker_thread_ = std::jthread([this] { (void)worker_->Run(stop_); });
  }

  void TearDown() override {
    if (!skip_.empty() || !broken_.empty()) return;
    cancel_();  // does nothing before the worker started
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    if (servers_ != nullptr && servers_->MariaDB != nullptr)
      (void)servers_->MariaDB->Admin({base::Format("DROP DATABASE IF EXISTS u%d_shop", account_.UID)});
    std::error_code ec;
    if (host_account_) fs::remove_all(host_account_->Home(), ec);
    host_account_.reset();
    APITest::TearDown();
  }

  // RunJob queues a job of the account and answers its row once it has ended.
  store::Job RunJob(std::string_view kind, const std::string& payload) {
    auto id = QueueJob(kind, payload, account_.ID);
    EXPECT_TRUE(id) << id.error().Message();
    worker_->Wake();
    store::Job job;
    EXPECT_TRUE(apitest::Eventually(
        [&] {
          job = jobs().GetJob(ctx_, id.value_or(0)).value_or(store::Job{});
          return job.State == store::kJobStateDone || job.State == store::kJobStateFailed;
        },
        std::chrono::seconds(120)));
    return job;
  }

  std::string Query(const std::string& sql) {
    return mariadbtest::Client(servers_->MariaDB->Socket(), "root", "").Query(sql);
  }

  static struct stat Stat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string skip_;
  static inline std::string broken_;

  testutil::TempDir run_;
  std::unique_ptr<agent::webtest::Account> host_account_;
  agent::Dispatcher dispatcher_{std::nullopt};
  base::ExecRunner unpack_runner_;  // the archives' decoder
  std::unique_ptr<agent::backups::Handlers> backups_;
  apitest::AgentOnSocket agent_;
  NoMail no_mail_;
  types::Account account_;
  std::unique_ptr<Worker> worker_;
  base::Context stop_;
  base::CancelFunc cancel_;
  std::jthread worker_thread_;
};

TEST_F(ArchivesE2ETest, BuiltArchiveRestoresALostFileAndDatabase) {
  const uint32_t uid = account_.UID;
  const std::string home = host_account_->Home();
  const std::string page = home + "/public_html/index.php";
  ASSERT_TRUE(base::MkdirAll(home + "/public_html", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'archived';\n"));
  ASSERT_EQ(::chown((home + "/public_html").c_str(), uid, uid), 0);
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(servers_->MariaDB->Admin({"CREATE DATABASE " + db, "CREATE TABLE " + db + ".orders (id INT)",
                                      "INSERT INTO " + db + ".orders VALUES (7), (11)"}),
            "");
  ASSERT_TRUE(repos_->Databases.CreateMariaDBDatabase(ctx_, account_.ID, db, "shop"));

  const rpc::BuildComponents components{.Files = true, .Databases = true};
  store::ArchiveBuild row{.AccountID = account_.ID, .ComponentsJSON = *base::json::Marshal(components)};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, row));
  const store::Job built = RunJob(
      kKindArchiveBuild, *base::json::Marshal(ArchiveBuildPayload{
                             .ArchiveBuildID = row.ID, .AccountID = account_.ID, .Components = components}));
  ASSERT_EQ(built.State, store::kJobStateDone) << built.Result;
  const auto stored = repos_->Backups.GetArchiveBuild(ctx_, row.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State.str(), "ready");
  const std::string path = stored->Path;
  EXPECT_TRUE(path.starts_with(home + "/backups/vestrion-") && path.ends_with(".vra")) << path;
  EXPECT_EQ(built.Result,
            base::Format(R"({"path":"%s","size":%d,"status":"ready"})", path, stored->SizeBytes));
  const struct stat archive = Stat(path);
  EXPECT_TRUE(S_ISREG(archive.st_mode));
  EXPECT_EQ(archive.st_uid, uid) << "the account owns its archive";
  EXPECT_EQ(archive.st_mode & 07777, 0640U);
  EXPECT_EQ(archive.st_size, stored->SizeBytes);
  EXPECT_EQ(Stat(home + "/backups").st_uid, uid);
  EXPECT_TRUE(fs::is_empty(run_.Join("build-stage")));

  // Lose the page and the database; restore the archive over the home.
  ASSERT_EQ(::unlink(page.c_str()), 0);
  ASSERT_EQ(servers_->MariaDB->Admin({"DROP DATABASE " + db}), "");
  const store::Job restored = RunJob(
      kKindArchiveRestore, base::Format(R"({"account_id":%d,"path":%q,"mode":"overwrite","components":%s})",
                                        account_.ID, path, *base::json::Marshal(components)));
  ASSERT_EQ(restored.State, store::kJobStateDone) << restored.Result;
  EXPECT_NE(restored.Result.find(R"("status":"restored")"), std::string::npos) << restored.Result;
  EXPECT_EQ(base::ReadFile(page).value_or("missing"), "<?php echo 'archived';\n");
  EXPECT_EQ(Stat(page).st_uid, uid);
  EXPECT_EQ(Query("SELECT SUM(id) FROM " + db + ".orders"), "18");
  const struct stat after = Stat(home);
  EXPECT_EQ(after.st_mode & 07777, 0710U) << "the home keeps its mode";
  EXPECT_EQ(after.st_uid, uid);
  EXPECT_TRUE(fs::exists(path)) << "the archive stays in ~/backups";
}

}  // namespace
}  // namespace vestrion::jobs
