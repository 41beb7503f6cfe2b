// End to end, as root: the panel's job worker runs "archive.build" and "archive.restore"
// against the agent's backup group served on a unix socket and a private mariadbd, on an
// account's home in the web test sandbox's private /home. The archive lands in the account's
// ~/backups as the account's; a lost file and a dropped database come back from it.
#include <fcntl.h>
#include <grp.h>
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
#include "pkg/archive/archive.h"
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
  // Answers with an error and not an empty success, so a job that did reach for mail could not
  // pass for one that exported some.
  base::Result<void> ExportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   const std::string&) override {
    return base::New("no mail here");
  }
  base::Result<void> ImportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   std::string_view, int64_t, std::string_view) override {
    return base::New("no mail here");
  }
};

// What the whole suite shares, made once in SetUpTestSuite. Each test adds an account, an agent
// and a worker of its own on top.
struct Servers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::unique_ptr<mariadbtest::Server> MariaDB;  // after the sandbox: stopped first
};

// The fixture runs both ends in one process: a worker thread takes jobs from the panel's store and
// talks over a socket to the agent's backup handlers. Tests queue work through RunJob and then
// look at the home, the store and the database server directly.
class ArchivesE2ETest : public apitest::APITest {
 protected:
  // Only records why the suite cannot run; SetUp turns that into a skip or a failure for each
  // test. Root and the account tools are checked before the sandbox is entered, since nothing
  // after them works without both.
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
    // A server that is not installed skips the tests through skip_; one that is installed but does
    // not start fails them through broken_.
    if (!mariadb) {
      (mariadb.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : broken_) = mariadb.error().Message();
      return;
    }
    servers_->MariaDB = std::move(*mariadb);
  }
  static void TearDownTestSuite() { servers_.reset(); }

  // The order matters: the host account comes first because its uid decides the panel account's,
  // the agent serves before there is a worker to call it, and the worker thread starts last, when
  // everything it reads is in place.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    // The handlers keep a pointer to unpack_runner_, which is declared before backups_ and so is
    // destroyed after it.
    backups_ = std::make_unique<agent::backups::Handlers>(agent::backups::Deps{
        .Logger = base::Logger::Discard(),
        .Runner = &unpack_runner_,
        .UnpackProgram = VESTRION_UNPACK_BIN,
        .MariaDB = {.Socket = servers_->MariaDB->Socket(), .User = "root"},
    });
    // Registered before the agent starts serving dispatcher_, so no request can arrive ahead of
    // its handlers.
    backups_->Register(dispatcher_);
    const std::string started = agent_.Start(dispatcher_, run_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;

    // Makes the panel hand out the uid the host account already has: with a host uid of 1001 the
    // mark is set to 1000 and the next account gets 1001. The files on disk and the panel's row
    // must agree on it, which the assertion below checks.
    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    ASSERT_TRUE(base::MkdirAll(run_.Join("build-stage"), 0700));
    // With an idle interval of an hour the worker does not find a new job by polling within a
    // test; RunJob has to wake it.
    worker_ = std::make_unique<Worker>(jobs(), PanelKinds(Kinds()), base::Logger::Discard(),
                                       Config{.IdleInterval = std::chrono::hours(1)});
    std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
    // The thread reads worker_ and stop_ through this, so both are assigned before it starts.
    worker_thread_ = std::jthread([this] { (void)worker_->Run(stop_); });
  }

  // Undoes SetUp from the user side inward: the worker is stopped and joined before the agent goes
  // away, so no job is left talking to a closed socket, and the home is emptied before the account
  // is released.
  void TearDown() override {
    // The test framework calls TearDown even when SetUp skipped or failed. In these two cases
    // SetUp returned before it made anything, and APITest::SetUp has not run either.
    if (!skip_.empty() || !broken_.empty()) return;
    cancel_();  // does nothing before the worker started
    // Not joinable when SetUp stopped at an assertion before the thread was started.
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    // The database server outlives the test, so the test's database is dropped here; a later
    // account with the same uid would otherwise find it in its way.
    if (servers_ != nullptr && servers_->MariaDB != nullptr)
      (void)servers_->MariaDB->Admin({base::Format("DROP DATABASE IF EXISTS u%d_shop", account_.UID)});
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the teardown.
    if (host_account_) fs::remove_all(host_account_->Home(), ec);
    host_account_.reset();
    APITest::TearDown();
  }

  // Built once for the worker and once more by the test that runs a kind by hand. Both sets point
  // at the same fixture members, so neither may outlive the fixture.
  KindDeps Kinds() {
    return {.Agent = agent_.Client(),
            .Log = base::Logger::Discard(),
            .Accounts = &accounts(),
            .Domains = &domains(),
            .Mail = &repos_->Mail,
            .ArchiveMailImport = &no_mail_,
            .Databases = &repos_->Databases,
            .Archives = &repos_->Backups,
            .BuildStageRoot = run_.Join("build-stage"),
            .Packages = &repos_->Packages};
  }

  // RunJob queues a job of the account and answers its row once it has ended.
  store::Job RunJob(std::string_view kind, const std::string& payload) {
    // Queues, wakes the worker and polls the row for up to 120 seconds. On a timeout the last row
    // seen is returned, so callers still check its state.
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

  // Uses lstat, so a symbolic link is reported as itself and not as its target. A missing path
  // leaves the record zeroed: it is no regular file and its owner reads as 0, which no account
  // here has.
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  // Static because the suite's setup runs without a fixture object.
  static inline std::unique_ptr<Servers> servers_;
  // Why the tests are skipped; empty when they can run. broken_ works the same way for failures.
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
  // Declared last, so it is destroyed first, before anything the worker uses. The lambda takes no
  // stop token, so the thread ends through cancel_ and not through the stop request a jthread
  // makes by itself.
  std::jthread worker_thread_;
};

TEST_F(ArchivesE2ETest, BuiltArchiveRestoresALostFileAndDatabase) {
  const uint32_t uid = account_.UID;
  const std::string home = host_account_->Home();
  const std::string page = home + "/public_html/index.php";
  ASSERT_TRUE(base::MkdirAll(home + "/public_html", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'archived';\n"));
  // The test runs as root, so the directory and the page start out as root's and are handed to the
  // account before they are archived.
  ASSERT_EQ(::chown((home + "/public_html").c_str(), uid, uid), 0);
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
  const std::string db = base::Format("u%d_shop", uid);
  // The two ids add up to 18, the sum the query after the restore expects.
  ASSERT_EQ(servers_->MariaDB->Admin({"CREATE DATABASE " + db, "CREATE TABLE " + db + ".orders (id INT)",
                                      "INSERT INTO " + db + ".orders VALUES (7), (11)"}),
            "");
  // The database exists on the server and, separately, as a row in the panel's store. The job's
  // payload carries only the account and the components, not the database's name.
  ASSERT_TRUE(repos_->Databases.CreateMariaDBDatabase(ctx_, account_.ID, db, "shop"));

  const rpc::BuildComponents components{.Files = true, .Databases = true};
  store::ArchiveBuild row{.AccountID = account_.ID, .ComponentsJSON = *base::json::Marshal(components)};
  // The row is inserted before the job is queued because the payload names the build by row.ID.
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
  // Compared as exact text, so the key order counts too, and the path and size in the answer must
  // be those stored in the build's row.
  EXPECT_EQ(built.Result,
            base::Format(R"({"path":"%s","size":%d,"status":"ready"})", path, stored->SizeBytes));
  const struct stat archive = Stat(path);
  EXPECT_TRUE(S_ISREG(archive.st_mode));
  EXPECT_EQ(archive.st_uid, uid) << "the account owns its archive";
  // The mask 07777 includes the setuid, setgid and sticky bits, so a stray one would show here as
  // well.
  EXPECT_EQ(archive.st_mode & 07777, 0640U);
  EXPECT_EQ(archive.st_size, stored->SizeBytes);
  EXPECT_EQ(Stat(home + "/backups").st_uid, uid);
  EXPECT_TRUE(fs::is_empty(run_.Join("build-stage")));

  // Lose the page and the database's table; restore the archive over the home. The database
  // itself stays: a restore without a remap loads into the account's database, never makes one.
  ASSERT_EQ(::unlink(page.c_str()), 0);
  ASSERT_EQ(servers_->MariaDB->Admin({"DROP TABLE " + db + ".orders"}), "");
  // The format's %q writes the path as a quoted string, while the components are already JSON and
  // go in as they are.
  const store::Job restored = RunJob(
      kKindArchiveRestore, base::Format(R"({"account_id":%d,"path":%q,"mode":"overwrite","components":%s})",
                                        account_.ID, path, *base::json::Marshal(components)));
  ASSERT_EQ(restored.State, store::kJobStateDone) << restored.Result;
  EXPECT_NE(restored.Result.find(R"("status":"restored")"), std::string::npos) << restored.Result;
  EXPECT_EQ(base::ReadFile(page).value_or("missing"), "<?php echo 'archived';\n");
  EXPECT_EQ(Stat(page).st_uid, uid);
  // The table was dropped above, so 7 + 11 can only come from the archive's dump.
  EXPECT_EQ(Query("SELECT SUM(id) FROM " + db + ".orders"), "18");
  const struct stat after = Stat(home);
  // Mode 0710 lets the group pass through the home without listing it and gives others nothing;
  // together with the group checked below, that is how the web servers reach public_html.
  EXPECT_EQ(after.st_mode & 07777, 0710U) << "the home keeps its mode";
  EXPECT_EQ(after.st_uid, uid);
  struct group* web = ::getgrnam("www-data");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(after.st_gid, web->gr_gid) << "the home stays in the web servers' group";
  EXPECT_TRUE(fs::exists(path)) << "the archive stays in ~/backups";
}

// HostileArchive writes an archive of the account of uid whose database dump asks the client
// for a root-only file and for the editor, with keystrokes after it.
std::string HostileArchive(const std::string& path, uint32_t uid, const std::string& secret,
                           const std::string& mark) {
  // Answers an empty string on success and the error's text otherwise, so the caller can compare
  // it with "" and see the reason on a mismatch.
  archive::Manifest m{.SchemaVersion = "1"};
  m.Account = {.ID = 1,
               .Username = base::Format("u%d", uid),
               .UID = uid,
               .GID = uid,
               .HomeDir = base::Format("/home/u%d", uid)};
  // The names follow the archive's uid, not the importing account's: 4242 gives u4242_shop and
  // mariadb/u4242_shop.sql.
  const std::string db = base::Format("u%d_shop", uid);
  m.DBs.push_back({.Engine = "mariadb", .Name = db, .DumpFile = "mariadb/" + db + ".sql"});
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  archive::FdSink sink(fd.get());
  auto w = archive::Writer::New(sink);
  if (!w) return w.error().Message();
  (*w)->SetManifest(&m);
  // The first statement is ordinary SQL, the second asks the client to send a local file, and \e
  // asks it to open an editor. The lines after that are vi commands: one runs touch on the mark,
  // the last saves and quits.
  const std::string dump = "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret +
                           "' INTO TABLE loot;\n\\e\n" + std::string(100, '\n') + ":!touch " + mark +
                           "\n:wq\n";
  if (auto ok = (*w)->WriteFile(m.DBs[0].DumpFile, 0640, dump); !ok) return ok.error().Message();
  if (auto ok = (*w)->Close(); !ok) return ok.error().Message();
  return "";
}

// An account's own import of an archive, and an import as a new account (the archive of
// another uid), whose dump reaches for the host: the job fails, the database gets nothing of
// the file, and no command runs.
TEST_F(ArchivesE2ETest, AHostileDumpInAnImportedArchiveGetsNothing) {
  const std::string secret = "/root/vestrion-e2e-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  const std::string mark = base::Format("/dev/shm/vestrion-e2e-mark-%d", ::getpid());
  // If the client did start this editor, touch would leave the mark; the trailing # turns whatever
  // is appended to the command into a shell comment. Both ways of running a command thus leave the
  // same file to look for.
  ASSERT_EQ(::setenv("EDITOR", ("touch " + mark + " #").c_str(), 1), 0);
  const std::string db = base::Format("u%d_shop", account_.UID);
  for (const bool as_new : {false, true}) {
    SCOPED_TRACE(as_new ? "as a new account" : "the account's own");
    const uint32_t from = as_new ? 4242 : account_.UID;
    const std::string path = run_.Join(base::Format("hostile-%d.vra", from));
    ASSERT_EQ(HostileArchive(path, from, secret, mark), "");
    // The second pass finds the database from the first, hence IF NOT EXISTS.
    ASSERT_EQ(servers_->MariaDB->Admin({"CREATE DATABASE IF NOT EXISTS " + db}), "");
    const store::Job job = RunJob(
        kKindArchiveRestore,
        base::Format(R"({"account_id":%d,"path":%q,"mode":"overwrite","components":{"databases":true}%s})",
                     account_.ID, path, as_new ? R"(,"old_uid":4242)" : ""));
    EXPECT_EQ(job.State, store::kJobStateFailed) << job.Result;
    // A failed job's result carries error text, which must not quote the secret's content either.
    EXPECT_EQ(job.Result.find("root-only-secret"), std::string::npos) << job.Result;
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a command ran";
    // Even CREATE TABLE loot, valid by itself and first in the dump, must leave no trace, so the
    // count is of tables and not of rows.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db + "'"), "0");
  }
  ::unsetenv("EDITOR");
  (void)::unlink(secret.c_str());
  (void)::unlink(mark.c_str());
}

// The panel stopped while the agent restored: the job runs again once its lease is over, and
// that run gets the answer of the restore the agent finished instead of failing over it (an
// import as a new account refuses a home that is no longer empty).
TEST_F(ArchivesE2ETest, ARestoreRunAgainAfterAStopEndsAsTheFirstRun) {
  const uint32_t uid = account_.UID;
  const std::string home = host_account_->Home();
  ASSERT_TRUE(base::MkdirAll(home + "/public_html", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/public_html/index.php", "<?php echo 'again';\n"));
  const rpc::BuildComponents components{.Files = true};
  store::ArchiveBuild row{.AccountID = account_.ID, .ComponentsJSON = *base::json::Marshal(components)};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, row));
  const store::Job built = RunJob(
      kKindArchiveBuild, *base::json::Marshal(ArchiveBuildPayload{
                             .ArchiveBuildID = row.ID, .AccountID = account_.ID, .Components = components}));
  ASSERT_EQ(built.State, store::kJobStateDone) << built.Result;
  const std::string staged = run_.Join("staged.vra");
  // Copied out of the home because the next step empties it, ~/backups with the archive included.
  fs::copy_file(repos_->Backups.GetArchiveBuild(ctx_, row.ID)->Path, staged);
  // Removes what is in the home but keeps the home itself, since an import in mode "new" wants it
  // empty.
  for (const auto& e : fs::directory_iterator(home)) fs::remove_all(e.path());

  // Queued without waking the worker: the test runs the job itself, twice.
  auto id = QueueJob(kKindArchiveRestore,
                     base::Format(R"({"account_id":%d,"path":%q,"mode":"new","components":{"files":true}})",
                                  account_.ID, staged),
                     account_.ID);
  ASSERT_TRUE(id) << id.error().Message();
  // Both runs take this one row, id included, as a job picked up again after its lease would.
  const auto job = jobs().GetJob(ctx_, *id);
  ASSERT_TRUE(job);
  const KindTable kinds = PanelKinds(Kinds());
  const Kind* restore = kinds.Find(kKindArchiveRestore);
  ASSERT_NE(restore, nullptr);
  auto first = restore->Run(ctx_, *job);  // the run whose outcome the stopped panel never recorded
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(base::ReadFile(home + "/public_html/index.php").value_or("missing"), "<?php echo 'again';\n");
  // The home now holds the first run's files, so a restore that really started over would be
  // refused here.
  auto second = restore->Run(ctx_, *job);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Stat(home + "/public_html/index.php").st_uid, uid);
}

}  // namespace
}  // namespace vestrion::jobs
