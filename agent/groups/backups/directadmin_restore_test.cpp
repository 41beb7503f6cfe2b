// A converted DirectAdmin backup restores like any account archive: as root, into a test
// account (uid from 20500 up) below a temporary directory, the placeholder uid remapped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "agent/groups/backups/backups.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

namespace fb = foreignbackup;

// Takes a foreign backup built in memory, converts it to an archive file on disk, hands that file
// to RestoreArchive, and then checks the files, their owners and the database tables that result.
// One database server is shared by the whole suite, while the directories and handlers are made
// anew for each test. Suite setup only records why no server is available, and SetUp turns that
// into a skip or a failure. Database names are built from the uid, so the tests take uids from
// separate counters and drop their databases on the shared server.
class DirectAdminRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      da_skip_ = "needs root";
      return;
    }
    auto server = mariadbtest::Server::Start();
    // A server that is not installed skips the tests, while another start error fails them: the
    // conditional picks which string takes the message.
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? da_skip_ : da_failure_) = server.error().Message();
      return;
    }
    da_server_ = std::move(*server);
  }
  static void TearDownTestSuite() { da_server_.reset(); }

  void SetUp() override {
    // Checked before the server: a skipped suite has no server either, so the assertion below
    // would turn the skip into a failure.
    if (!da_skip_.empty()) GTEST_SKIP() << da_skip_;
    ASSERT_TRUE(da_server_) << da_failure_;
    ASSERT_EQ(::mkdir(tmp_.Join("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("scratch").c_str(), 0700), 0);
    handlers_ = std::make_unique<Handlers>(Deps{.Runner = &runner_,
                                                .UnpackProgram = VESTRION_UNPACK_BIN,
                                                .MariaDB = {.Socket = da_server_->Socket(), .User = "root"},
                                                .Homes = tmp_.Join("home"),
                                                .ScratchRoot = tmp_.Join("scratch"),
                                                .ArchiveGroup = 20999});
  }

  // For uid 20500 the last path element is u20500, the same text the tests pass as NewUsername.
  std::string HomeOf(uint32_t uid) const { return tmp_.Join("home") + "/u" + std::to_string(uid); }

  inline static std::unique_ptr<mariadbtest::Server> da_server_;
  inline static std::string da_skip_;
  inline static std::string da_failure_;
  testutil::TempDir tmp_;
  base::ExecRunner runner_;  // the archive's decoder
  base::Context ctx_;
  // Declared last and so destroyed first: it holds a pointer to runner_ and paths below tmp_.
  std::unique_ptr<Handlers> handlers_;
};

// Looks at a link itself, not its target. A missing path leaves the struct zeroed, so its uid
// reads 0 and a comparison with a test uid fails.
struct stat LStat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST_F(DirectAdminRestoreTest, ConvertedBackupRestoresIntoAnAccount) {
  // Repeating the test in one process takes the next number, so user, home and database names stay
  // fresh.
  static std::atomic<uint32_t> next{20500};
  const uint32_t uid = next++;
  // The mailbox "sales" is listed in passwd but has no Maildir, while "info" has one message; the
  // checks below rely on that difference.
  auto backup = fb::Build(
      {
          fb::File("backup/user.conf", "username=bob\ndomain=example.com\n"),
          fb::File("backup/bob_shop.sql", "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (5);\n"),
          fb::File("backup/email/example.com/passwd", "info:$6$salt$hash\nsales:$6$salt$other\n"),
          fb::File("domains/example.com/public_html/index.php", "<?php echo 1;", 0640),
          fb::File("domains/example.com/Maildir/info/cur/1.msg", "Subject: hi\n\nbody\n", 0600),
          fb::File("domains/example.com/logs/access.log", "GET /\n"),
      },
      fb::Compression::kZstd);
  ASSERT_TRUE(backup) << backup.error().str();
  archive::StringSource in(std::move(*backup));
  const std::string path = tmp_.Join("converted.vra");
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  // The sink works on a borrowed descriptor: out still owns it and must stay open until Convert
  // returns.
  archive::FdSink sink(out.get());
  const directadmin::Conversion converted = directadmin::Convert(in, sink, "", 0, nullptr);
  ASSERT_FALSE(converted.Err) << converted.Err.str();
  out.reset();

  rpc::RestoreArchiveReq req{.UID = uid, .ArchivePath = path};
  req.Components = {.Files = true, .Databases = true, .Mail = true};
  // The converted archive carries the placeholder uid because the target account is chosen only
  // here. The new name also replaces the old database prefix: for uid 20500, bob_shop becomes
  // u20500_shop.
  req.Remap = rpc::RestoreArchiveRemap{.OldUID = directadmin::kPlaceholderUID,
                                       .NewUID = uid,
                                       .NewGID = uid,
                                       .NewUsername = "u" + std::to_string(uid),
                                       .HomeDir = HomeOf(uid)};
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(restored) << restored.error().Message();

  const std::string site = HomeOf(uid) + "/domains/example.com/public_html/index.php";
  EXPECT_EQ(*base::ReadFile(site), "<?php echo 1;");
  EXPECT_EQ(LStat(site).st_uid, uid);
  // The mask drops the file type bits, so a regular file's 0100640 compares as 0640.
  EXPECT_EQ(LStat(site).st_mode & 0777, 0640U);
  // The mail comes back in the mailbox the mail server reads, and only there; a mailbox
  // without mail is there too.
  const std::string msg = HomeOf(uid) + "/Maildir/example.com/info/cur/1.msg";
  // An unreadable file becomes "(none)", which fails the comparison and shows up in its output.
  EXPECT_EQ(base::ReadFile(msg).value_or("(none)"), "Subject: hi\n\nbody\n");
  EXPECT_EQ(LStat(msg).st_uid, uid);
  EXPECT_EQ(LStat(HomeOf(uid) + "/Maildir/example.com/sales").st_uid, uid);
  EXPECT_NE(::access((HomeOf(uid) + "/domains/example.com/Maildir").c_str(), F_OK), 0);
  EXPECT_TRUE(restored->MailTars.empty());
  // Foreign leftovers under "extra/" are never restored.
  EXPECT_NE(::access((HomeOf(uid) + "/extra").c_str(), F_OK), 0);
  EXPECT_NE(::access((HomeOf(uid) + "/domains/example.com/logs").c_str(), F_OK), 0);
  mariadbtest::Client db(da_server_->Socket(), "root", "");
  EXPECT_EQ(db.Query(base::Format("SELECT x FROM u%d_shop.t", uid)), "5");
  // Nothing but the account's home lands below the homes directory.
  std::set<std::string> homes;
  base::UniqueFd dir(::open(tmp_.Join("home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (auto entries = base::ReadDirAt(dir.get()))
    for (const auto& e : *entries) homes.insert(e.Name);
  // If the directory cannot be listed, the set stays empty and this fails too.
  EXPECT_EQ(homes, std::set<std::string>{"u" + std::to_string(uid)});
  ASSERT_EQ(da_server_->Admin({base::Format("DROP DATABASE u%d_shop", uid)}), "");
}

// A DirectAdmin backup whose dump asks the client for a root-only file and for the editor:
// the restore fails on that database, and neither a file of the host nor a command reaches
// anyone.
TEST_F(DirectAdminRestoreTest, HostileDumpGetsNothing) {
  // Starts 200 above the other test's counter, as both create databases on the same server.
  static std::atomic<uint32_t> next{20700};
  const uint32_t uid = next++;
  // The import client is started without a change of user, so it runs as root like the test. The
  // file's mode would not stop it from reading this, and the refusal has to come from the client's
  // own limits.
  const std::string secret = "/root/vestrion-da-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  const std::string mark = base::Format("/dev/shm/vestrion-da-mark-%d", ::getpid());
  // Client programs inherit the environment apart from MYSQL_PWD, so this value reaches mysql. The
  // trailing # makes a shell ignore a file name appended to the command.
  ASSERT_EQ(::setenv("EDITOR", ("touch " + mark + " #").c_str(), 1), 0);
  // \e is a command of the client, not SQL. The lines after it are keystrokes for a vi-like editor
  // reading the same input, so the mark could appear even if EDITOR were ignored.
  const std::string dump = "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret +
                           "' INTO TABLE loot;\n\\e\n" + std::string(100, '\n') + ":!touch " + mark +
                           "\n:wq\n";
  auto backup = fb::Build({fb::File("backup/user.conf", "username=bob\ndomain=example.com\n"),
                           fb::File("backup/bob_shop.sql", dump),
                           fb::File("domains/example.com/public_html/index.php", "<?php", 0640)},
                          fb::Compression::kZstd);
  ASSERT_TRUE(backup) << backup.error().str();
  archive::StringSource in(std::move(*backup));
  const std::string path = tmp_.Join("converted.vra");
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  archive::FdSink sink(out.get());
  // Conversion is expected to succeed with this dump; the refusal belongs to the import.
  const directadmin::Conversion converted = directadmin::Convert(in, sink, "", 0, nullptr);
  ASSERT_FALSE(converted.Err) << converted.Err.str();
  out.reset();

  rpc::RestoreArchiveReq req{.UID = uid, .ArchivePath = path};
  req.Components = {.Files = true, .Databases = true};
  req.Remap = rpc::RestoreArchiveRemap{.OldUID = directadmin::kPlaceholderUID,
                                       .NewUID = uid,
                                       .NewGID = uid,
                                       .NewUsername = "u" + std::to_string(uid),
                                       .HomeDir = HomeOf(uid)};
  // The result is asserted only after EDITOR is unset, since a failed assertion leaves the test at
  // once.
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ::unsetenv("EDITOR");
  ASSERT_FALSE(restored);
  // Naming the database shows that the import failed, not an earlier step.
  EXPECT_NE(restored.error().Message().find(base::Format("mariadb u%d_shop", uid)), std::string::npos)
      << restored.error().Message();
  // The import error includes the client's stderr, so file contents could surface in this message.
  EXPECT_EQ(restored.error().Message().find("root-only-secret"), std::string::npos);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a command ran";
  mariadbtest::Client db(da_server_->Socket(), "root", "");
  // Counting in information_schema gives 0 both for an empty database and for one that does not
  // exist, where selecting from the table would give an error.
  EXPECT_EQ(db.Query(base::Format(
                "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'u%d_shop'", uid)),
            "0");
  (void)::unlink(mark.c_str());
  (void)::unlink(secret.c_str());
  (void)da_server_->Admin({base::Format("DROP DATABASE IF EXISTS u%d_shop", uid)});
}

}  // namespace
}  // namespace vestrion::agent::backups
