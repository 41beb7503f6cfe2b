// The backup group as root against a private mariadbd (one per test binary), on homes below
// a temporary directory and test uids from 20000 up. Skipped when not root or where the
// server is not installed.
#include "agent/groups/backups/backups.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/restorer.h"
#include "agent/host/hometree/hometree.h"
#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/runner.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

// UnlockTables lets go of the test's table locks, whatever the checks found.
struct UnlockTables {
  mariadbtest::Client& c;
  ~UnlockTables() { c.Query("UNLOCK TABLES"); }
};

class ArchiveGroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    auto server = mariadbtest::Server::Start();
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : failure_) = server.error().Message();
      return;
    }
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << failure_;
    ASSERT_EQ(::mkdir(Homes().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("scratch").c_str(), 0700), 0);
    handlers_ = std::make_unique<Handlers>(Deps{.Runner = &runner_,
                                                .UnpackProgram = VESTRION_UNPACK_BIN,
                                                .MariaDB = Client(),
                                                .Homes = Homes(),
                                                .ScratchRoot = tmp_.Join("scratch"),
                                                .ArchiveGroup = 20999});
  }

  static uint32_t NextUID() {
    static std::atomic<uint32_t> next{20000};
    return next += 10;
  }
  MariaDBClient Client() const { return {.Socket = server_->Socket(), .User = "root"}; }
  std::string Homes() const { return tmp_.Join("home"); }
  std::string HomeOf(uint32_t uid) const { return Homes() + "/u" + std::to_string(uid); }
  std::string Admin(const std::string& sql) { return server_->Admin({sql}); }
  std::string Query(const std::string& sql) {
    mariadbtest::Client c(server_->Socket(), "root", "");
    return c.Query(sql);
  }
  // ImportWaitsOnALock tells, within a minute, whether a statement waits for a table lock the
  // test holds: the restore that sent it is then inside its database import.
  bool ImportWaitsOnALock() {
    const auto waiting = [&] {
      return Query(
                 "SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE "
                 "'Waiting for %metadata lock'") != "0";
    };
    for (int i = 0; i < 3000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waiting();
  }

  // MakeHome makes a home with a few files of every kind, owned by uid.
  void MakeHome(uint32_t uid) {
    const std::string h = HomeOf(uid);
    ASSERT_EQ(::mkdir(h.c_str(), 0701), 0);
    ASSERT_EQ(::mkdir((h + "/.ssh").c_str(), 0700), 0);
    ASSERT_TRUE(base::WriteFileAtomic(h + "/.ssh/authorized_keys", "ssh-ed25519 AAAA k\n"));
    ASSERT_EQ(::mkdir((h + "/site").c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(h + "/site/index.php", "<?php echo 1;"));
    ASSERT_TRUE(base::WriteFileAtomic(h + "/site/wp-config.php",
                                      base::Format("define('DB_NAME', 'u%d_shop');\n", uid)));
    ASSERT_TRUE(base::WriteFileAtomic(h + "/site/tool", "t"));
    ASSERT_EQ(::chmod((h + "/site/tool").c_str(), 04755), 0);
    ASSERT_EQ(::symlink("index.php", (h + "/site/home.php").c_str()), 0);
    ASSERT_EQ(::mkdir((h + "/Maildir").c_str(), 0700), 0);
    ASSERT_TRUE(base::MkdirAll(h + "/Maildir/example.com/info/cur", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(h + "/Maildir/example.com/info/cur/1", "Subject: hi\n\nhello\n"));
    ASSERT_EQ(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " " + h).c_str()),
              0);
  }

  archive::Manifest ManifestOf(uint32_t uid) {
    archive::Manifest m;
    m.Account = {
        .ID = 1, .Username = "u" + std::to_string(uid), .UID = uid, .GID = uid, .HomeDir = HomeOf(uid)};
    m.DBs.push_back({.Engine = "mariadb", .Name = base::Format("u%d_shop", uid)});
    m.Mailboxes.push_back(
        {.Domain = "example.com", .LocalPart = "info", .PasswordHash = "{X}h", .QuotaBytes = 5});
    return m;
  }

  base::Result<rpc::BuildArchiveResp> Build(uint32_t uid, const archive::Manifest& m,
                                            const std::string& out) {
    rpc::BuildArchiveReq req{.UID = uid, .OutPath = out, .Manifest = {*base::json::Marshal(m)}};
    req.Components = {.Files = true, .Databases = true, .Mail = true, .SSH = true, .PHP = true};
    req.PHPJSON["example.com"] = {'{', '}'};
    return handlers_->BuildArchive(ctx_, req);
  }

  rpc::RestoreArchiveReq RestoreReq(uint32_t uid, const std::string& path) {
    rpc::RestoreArchiveReq req{.UID = uid, .ArchivePath = path};
    req.Components = {.Files = true, .Databases = true, .Mail = true};
    return req;
  }

  // RestoreInMode restores the archive at path into the account's home in mode ("new" empties
  // the home first, as a new account's would be).
  void RestoreInMode(uint32_t uid, const std::string& path, const std::string& mode) {
    if (mode == "new") {
      ASSERT_EQ(std::system(("rm -rf " + HomeOf(uid) + "/* " + HomeOf(uid) + "/.ssh").c_str()), 0);
    }
    auto req = RestoreReq(uid, path);
    req.Mode = mode;
    auto r = handlers_->RestoreArchive(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
  }

  static std::set<std::string> ListDir(const std::string& dir) {
    std::set<std::string> out;
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto entries = base::ReadDirAt(fd.get())) {
      for (const auto& e : *entries) out.insert(e.Name);
    }
    return out;
  }

  static struct stat Stat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  inline static std::unique_ptr<mariadbtest::Server> server_;
  inline static std::string skip_;
  inline static std::string failure_;
  testutil::TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
  base::ExecRunner runner_;  // the archive's decoder
  std::unique_ptr<Handlers> handlers_;
};

TEST_F(ArchiveGroupTest, RoundTripIntoTheSameAccount) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db + ".t VALUES (42)"), "");

  const std::string out = HomeOf(uid) + "/backups/vestrion-1.vra";
  auto built = Build(uid, ManifestOf(uid), out);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_GT(built->SizeBytes, 0);
  const struct stat ast = Stat(out);
  EXPECT_EQ(ast.st_uid, uid);
  EXPECT_EQ(ast.st_gid, 20999U);
  EXPECT_EQ(ast.st_mode & 07777, 0640U);
  // The account owns the directory it was made in, so it can delete its archives.
  EXPECT_EQ(Stat(HomeOf(uid) + "/backups").st_uid, uid);

  // Lose a file and the table; restore over the home.
  ASSERT_EQ(::unlink((HomeOf(uid) + "/site/index.php").c_str()), 0);
  ASSERT_EQ(Admin("DROP TABLE " + db + ".t"), "");
  auto req = RestoreReq(uid, out);
  req.Mode = "overwrite";
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
  EXPECT_EQ(Query("SELECT x FROM " + db + ".t"), "42");
  const struct stat home = Stat(HomeOf(uid));
  EXPECT_EQ(home.st_mode & 07777, 0701U);
  EXPECT_EQ(home.st_uid, uid);
  EXPECT_EQ(Stat(HomeOf(uid) + "/.ssh").st_mode & 07777, 0700U);
  EXPECT_EQ(Stat(HomeOf(uid) + "/site/tool").st_mode & 07777, 0755U);  // set-id dropped
  EXPECT_TRUE(S_ISLNK(Stat(HomeOf(uid) + "/site/home.php").st_mode));
  EXPECT_EQ(Stat(HomeOf(uid) + "/site/home.php").st_uid, uid);
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/Maildir/example.com/info/cur/1"), "Subject: hi\n\nhello\n");
  // The archive under backups/ is not archived, and nothing is left beside the home.
  EXPECT_EQ(ListDir(Homes()), std::set<std::string>{"u" + std::to_string(uid)});
  EXPECT_TRUE(ListDir(tmp_.Join("scratch")).empty());
  auto m = archive::UnmarshalManifest(restored->Manifest.Text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ComponentsIncluded, (std::vector<std::string>{"files", "databases", "mail", "ssh", "php"}));
}

// The client programs of a build and a restore never carry a password on their command line,
// where every process on the host could read it: the admin's and the import user's reach them
// in an option file of root's alone (mode 0600), the import user's statement on standard
// input. Captured through wrappers in the client's program directory that log each command line.
TEST_F(ArchiveGroupTest, PasswordsNeverReachACommandLine) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db + ".t VALUES (7)"), "");
  // An administrator with a password holding what an option file must quote.
  const std::string admin_pw = R"(pa"ss#w\rd x)";
  const std::string admin = base::Format("vadmin%d", uid);
  ASSERT_EQ(Admin(base::Format(R"(CREATE USER '%s'@'localhost' IDENTIFIED BY 'pa"ss#w\\rd x')", admin)), "");
  ASSERT_EQ(Admin(base::Format("GRANT ALL ON *.* TO '%s'@'localhost' WITH GRANT OPTION", admin)), "");

  // Where the client that loads dumps, confined and unprivileged, still finds the wrappers and
  // the log (the sandbox's /usr and /dev/shm go with the test).
  char bin_dir[] = "/usr/local/lib/vestrion-test-XXXXXX";
  ASSERT_NE(::mkdtemp(bin_dir), nullptr);
  const std::string bin = bin_dir;
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  const std::string log = base::Format("/dev/shm/vestrion-argv-%d.log", ::getpid());
  ASSERT_TRUE(base::WriteFileAtomic(log, "", {.Mode = 0666}));
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  for (const char* program : {"mysql", "mysqldump"}) {
    const std::string real = base::LookPath(program).value_or(std::string("/usr/bin/") + program);
    const std::string script = base::Format(
        "#!/bin/sh\n"
        "printf '%%s\\n' \"%s $*\" >> %s\n"
        "case \"$1\" in --defaults-extra-file=/dev/fd/3)\n"
        "  stat -L -c 'options %%a %%u' /dev/fd/3 >> %s\n"
        "  pw=$(sed -n 's/^password=\"\\(.*\\)\"$/\\1/p' /dev/fd/3)\n"
        "  case \"$*\" in *\"$pw\"*) echo LEAK >> %s;; esac;;\n"
        "esac\n"
        "exec %s \"$@\"\n",
        program, log, log, log, real);
    ASSERT_TRUE(base::WriteFileAtomic(bin + "/" + program, script, {.Mode = 0755}));
  }
  Handlers handlers(
      Deps{.Runner = &runner_,
           .UnpackProgram = VESTRION_UNPACK_BIN,
           .MariaDB = {.Socket = server_->Socket(), .User = admin, .Password = admin_pw, .Bin = bin},
           .Homes = Homes(),
           .ScratchRoot = tmp_.Join("scratch"),
           .ArchiveGroup = 20999});
  const std::string out = HomeOf(uid) + "/backups/vestrion-1.vra";
  auto built = handlers.BuildArchive(ctx_, [&] {
    rpc::BuildArchiveReq req{.UID = uid, .OutPath = out, .Manifest = {*base::json::Marshal(ManifestOf(uid))}};
    req.Components = {.Databases = true};
    return req;
  }());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(Admin("DROP TABLE " + db + ".t"), "");
  auto req = RestoreReq(uid, out);
  req.Components = {.Databases = true};
  auto restored = handlers.RestoreArchive(ctx_, req);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Query("SELECT x FROM " + db + ".t"), "7");

  const std::string lines = base::ReadFile(log).value_or("");
  EXPECT_NE(lines.find("mysqldump --defaults-extra-file=/dev/fd/3 "), std::string::npos) << lines;
  EXPECT_NE(lines.find("mysql --defaults-extra-file=/dev/fd/3 --batch --binary-mode"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" --user=vra_imp_"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("pa\"ss"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("IDENTIFIED"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("LEAK"), std::string::npos) << lines;
  // The option file is root's alone, or the confined loader's alone (an id of the loaders' range).
  size_t options = 0;
  for (size_t at = lines.find("options "); at != std::string::npos; at = lines.find("options ", at + 1)) {
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    const uint64_t owner = std::strtoull(line.c_str() + std::string_view("options 600 ").size(), nullptr, 10);
    EXPECT_TRUE(line == "options 600 0" || (line.starts_with("options 600 ") && owner >= kLoaderUIDFirst &&
                                            owner < uint64_t{kLoaderUIDFirst} + kLoaderUIDCount))
        << lines;
    ++options;
  }
  EXPECT_GE(options, 2U) << "the dump and the import: " << lines;
  ASSERT_EQ(Admin(base::Format("DROP USER '%s'@'localhost'", admin)), "");
  std::error_code ec;
  std::filesystem::remove_all(bin, ec);
  (void)::unlink(log.c_str());
}

TEST_F(ArchiveGroupTest, RemapIntoAnotherAccountRenamesDatabasesAndRewritesConfigs) {
  const uint32_t from = NextUID();
  const uint32_t to = from + 1;
  MakeHome(from);
  const std::string db = base::Format("u%d_shop", from);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db + ".t VALUES (7)"), "");
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(from, ManifestOf(from), out));

  auto req = RestoreReq(to, out);
  req.Remap = rpc::RestoreArchiveRemap{
      .NewUID = to, .NewGID = to, .NewUsername = "u" + std::to_string(to), .HomeDir = HomeOf(to)};
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(Query(base::Format("SELECT x FROM u%d_shop.t", to)), "7");
  EXPECT_EQ(*base::ReadFile(HomeOf(to) + "/site/wp-config.php"),
            base::Format("define('DB_NAME', 'u%d_shop');\n", to));
  // A home the restore makes is closed to other accounts, as a new account's is.
  EXPECT_EQ(Stat(HomeOf(to)).st_mode & 07777, 0710U);
  EXPECT_EQ(Stat(HomeOf(to)).st_uid, to);
  EXPECT_EQ(Stat(HomeOf(to)).st_gid, getgrnam("www-data")->gr_gid);
  EXPECT_EQ(Stat(HomeOf(to) + "/site/wp-config.php").st_uid, to);
  EXPECT_EQ(Stat(HomeOf(to) + "/Maildir/example.com/info/cur/1").st_uid, to);
  // Nothing of the import account stays.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_imp\\_%'"), "0");
}

TEST_F(ArchiveGroupTest, RefusalsTable) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));

  // Mode "new" over a home holding files.
  auto req = RestoreReq(uid, out);
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      base::Format("files: refusing to restore over existing home %s; use overwrite mode", HomeOf(uid)));
  // Another account's archive without remap.
  req = RestoreReq(uid + 1, out);
  r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("archive: the archive describes uid")) << r.error().Message();
  EXPECT_NE(Stat(HomeOf(uid + 1)).st_ino, Stat(HomeOf(uid)).st_ino);
  struct stat none {};
  EXPECT_NE(::lstat(HomeOf(uid + 1).c_str(), &none), 0);
  // A symbolic link at the output path.
  ASSERT_EQ(::mkdir((HomeOf(uid) + "/backups").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd-test-target", (HomeOf(uid) + "/backups/link.vra").c_str()), 0);
  auto b = Build(uid, ManifestOf(uid), HomeOf(uid) + "/backups/link.vra");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("open: ")) << b.error().Message();
  EXPECT_NE(::lstat("/etc/passwd-test-target", &none), 0);
}

TEST_F(ArchiveGroupTest, DumpWithoutTrailerFails) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("my.cnf"), "[mysqldump]\nskip-comments\n"));
  const char* old_home = std::getenv("MYSQL_HOME");
  ::setenv("MYSQL_HOME", tmp_.path().c_str(), 1);
  auto b = Build(uid, ManifestOf(uid), tmp_.Join("x.vra"));
  if (old_home != nullptr) {
    ::setenv("MYSQL_HOME", old_home, 1);
  } else {
    ::unsetenv("MYSQL_HOME");
  }
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with(base::Format(
      "databases: mariadb u%d_shop: mysqldump for u%d_shop did not complete (missing trailer)", uid, uid)))
      << b.error().Message();
}

// Hostile archives restored into account B: nothing lands outside B's home, databases or mail.
TEST_F(ArchiveGroupTest, HostileArchivesStayInsideTheTargetAccount) {
  const uint32_t a = NextUID();
  const uint32_t b = a + 1;
  MakeHome(a);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", a)), "");
  ASSERT_EQ(Admin(base::Format("CREATE TABLE u%d_shop.t (x INT)", a)), "");
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  struct Case {
    std::string Name;
    std::function<void(archive::Manifest&, archive::Writer&)> Fill;
    std::string Err;  // prefix; empty: success
    bool PlantMaildirLink = false;
    std::string Landed;  // below the target home, where the case's mail must be
  };
  const std::string sandbox_marker = tmp_.Join("sandbox-escaped");
  const std::vector<Case> cases = {
      {"mailbox ../../root",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.Mailboxes = {{.Domain = "../../root", .LocalPart = "x"}};
         ASSERT_TRUE(w.WriteFile("mail/../../root/x/cur/1", 0644, "m"));
       },
       "archive: refusing path traversal entry"},
      {"mailbox name traversal without entries",
       [&](archive::Manifest& m, archive::Writer&) {
         m.Mailboxes = {{.Domain = "../../outside", .LocalPart = "x"}};
       },
       ""},
      {"dump file ../x",
       [&](archive::Manifest& m, archive::Writer&) {
         m.DBs = {{.Engine = "mariadb", .Name = base::Format("u%d_shop", a), .DumpFile = "../x"}};
       },
       base::Format("databases: mariadb u%d_shop: refusing dump file", b)},
      {"database outside the prefix",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.DBs = {
             {.Engine = "mariadb", .Name = base::Format("u%d_other", b + 5), .DumpFile = "mariadb/x.sql"}};
         ASSERT_TRUE(w.WriteFile("mariadb/x.sql", 0640, "CREATE TABLE y (x INT);"));
       },
       base::Format("databases: mariadb u%d_other: database does not belong to account u%d", b + 5, b)},
      {"dump reaching another database",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.DBs = {{.Engine = "mariadb", .Name = "shop", .DumpFile = "mariadb/shop.sql"}};
         ASSERT_TRUE(
             w.WriteFile("mariadb/shop.sql", 0640, base::Format("USE u%d_shop;\nDROP TABLE t;\n", a)));
       },
       base::Format("databases: mariadb u%d_shop: mysql: exit status 1", b)},
      {"dump running a shell",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.DBs = {{.Engine = "mariadb", .Name = "shop", .DumpFile = "mariadb/shop.sql"}};
         ASSERT_TRUE(w.WriteFile("mariadb/shop.sql", 0640, "\\! touch " + sandbox_marker + "\n"));
       },
       base::Format("databases: mariadb u%d_shop: mysql: exit status 1", b)},
      // The archive's Maildir path names nothing a restore writes: the mail goes to the
      // mailbox of its domain and local part, in the target home.
      {"maildir path ../ out of the home",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.Mailboxes = {{.Domain = "example.com", .LocalPart = "info", .MaildirPath = "../../outside"}};
         ASSERT_TRUE(w.WriteFile("mail/example.com/info/cur/1", 0644, "m"));
       },
       "", false, "Maildir/example.com/info/cur/1"},
      {"maildir path absolute",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.Mailboxes = {{.Domain = "example.com", .LocalPart = "info", .MaildirPath = outside}};
         ASSERT_TRUE(w.WriteFile("mail/example.com/info/cur/1", 0644, "m"));
       },
       "", false, "Maildir/example.com/info/cur/1"},
      {"planted Maildir link",
       [&](archive::Manifest& m, archive::Writer& w) {
         m.Mailboxes = {{.Domain = "example.com", .LocalPart = "info"}};
         ASSERT_TRUE(w.WriteFile("mail/example.com/info/cur/1", 0644, "m"));
       },
       "mail: mkdir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string hb = HomeOf(b);
    (void)RemoveAll(hb);
    ASSERT_EQ(::mkdir(hb.c_str(), 0701), 0);
    if (c.PlantMaildirLink) {
      ASSERT_EQ(::symlink(outside.c_str(), (hb + "/Maildir").c_str()), 0);
    }
    archive::Manifest m = ManifestOf(a);
    m.DBs.clear();
    m.Mailboxes.clear();
    archive::StringSink sink;
    auto w = archive::Writer::New(sink);
    (*w)->SetManifest(&m);
    c.Fill(m, **w);
    ASSERT_TRUE((*w)->Close());
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("h.vra"), sink.Data));
    auto req = RestoreReq(b, tmp_.Join("h.vra"));
    req.Mode = "overwrite";
    req.Remap = rpc::RestoreArchiveRemap{.OldUID = a, .NewUID = b, .NewGID = b, .HomeDir = hb};
    auto r = handlers_->RestoreArchive(ctx_, req);
    if (c.Err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.Err)) << r.error().Message();
    }
    EXPECT_TRUE(ListDir(outside).empty());
    if (!c.Landed.empty()) {
      EXPECT_EQ(base::ReadFile(hb + "/" + c.Landed).value_or("(none)"), "m");
    }
    EXPECT_EQ(Query(base::Format(
                  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'u%d_shop'", a)),
              "1");
    struct stat none {};
    EXPECT_NE(::lstat(sandbox_marker.c_str(), &none), 0);
  }
}

// An archive is the account's own making: the agent never decodes it itself, a decoder runs as
// the account that receives it, and what its entries name still lands in that home alone.
TEST_F(ArchiveGroupTest, ArchivesAreDecodedAsTheAccountThatReceivesThem) {
  const uint32_t a = NextUID();
  const uint32_t b = a + 1;
  const uint32_t c = a + 2;
  MakeHome(c);
  ASSERT_TRUE(base::WriteFileAtomic(HomeOf(c) + "/private", "theirs", {.Mode = 0600}));
  testutil::TempDir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll(bin.Join("drop"), 0777));
  ASSERT_EQ(::chmod(bin.Join("drop").c_str(), 0777), 0);
  const std::string seen = bin.Join("drop/seen");
  ASSERT_TRUE(base::WriteFileAtomic(
      bin.Join("decoder"),
      base::Format("#!/bin/sh\n{ id -u; id -G; } > %s\nexec %s \"$@\"\n", seen, VESTRION_UNPACK_BIN),
      {.Mode = 0755}));
  handlers_ = std::make_unique<Handlers>(Deps{.Runner = &runner_,
                                              .UnpackProgram = bin.Join("decoder"),
                                              .MariaDB = Client(),
                                              .Homes = Homes(),
                                              .ScratchRoot = tmp_.Join("scratch"),
                                              .ArchiveGroup = 20999});
  // The account's tree: a site, and a link that reaches into the home of another account.
  const std::string tree = tmp_.Join("tree");
  ASSERT_TRUE(base::MkdirAll(tree + "/site", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tree + "/site/index.php", "<?php echo 1;"));
  ASSERT_EQ(::symlink(("../u" + std::to_string(c)).c_str(), (tree + "/peer").c_str()), 0);
  archive::Manifest m = ManifestOf(a);
  m.DBs.clear();
  m.Mailboxes.clear();
  archive::StringSink sink;
  auto w = archive::Writer::New(sink);
  ASSERT_TRUE(w);
  (*w)->SetManifest(&m);
  ASSERT_TRUE((*w)->AddTree(base::Format("home/u%d", a), tree));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("a.vra"), sink.Data));

  const std::string hb = HomeOf(b);
  ASSERT_EQ(::mkdir(hb.c_str(), 0701), 0);
  ASSERT_EQ(::chown(hb.c_str(), b, b), 0);
  auto req = RestoreReq(b, tmp_.Join("a.vra"));
  req.Components = {.Files = true};
  req.Mode = "overwrite";
  req.Remap = rpc::RestoreArchiveRemap{.OldUID = a, .NewUID = b, .NewGID = b, .HomeDir = hb};
  auto r = handlers_->RestoreArchive(ctx_, req);
  EXPECT_EQ(base::ReadFile(seen).value_or(""), base::Format("%d\n%d\n", b, b))
      << "the receiving account alone";
  ASSERT_FALSE(r) << "a link out of the home is refused";
  EXPECT_NE(r.error().Message().find("refusing escaping symlink target"), std::string::npos)
      << r.error().Message();
  struct stat st {};
  EXPECT_NE(::lstat((hb + "/peer").c_str(), &st), 0) << "no way into another home";
  EXPECT_EQ(base::ReadFile(HomeOf(c) + "/private").value_or(""), "theirs");
  EXPECT_EQ(ListDir(HomeOf(c)), (std::set<std::string>{".ssh", "Maildir", "private", "site"}));
}

// A home that is a mount point (a loop-mounted XFS file system, as homes with project
// quotas are) cannot be renamed aside: the overwrite empties and refills it in place.
TEST_F(ArchiveGroupTest, OverwriteOfAMountedHomeRefillsItInPlace) {
  const uint32_t uid = NextUID();
  const std::string img = tmp_.Join("xfs.img");
  const std::string h = HomeOf(uid);
  ASSERT_EQ(::mkdir(h.c_str(), 0701), 0);
  if (std::system(("truncate -s 320M " + img + " && mkfs.xfs -q " + img + " 2>/dev/null").c_str()) != 0 ||
      std::system(("mount -o loop " + img + " " + h + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no loop-mounted XFS here (mkfs.xfs, loop devices or XFS in the kernel missing)";
  struct Unmount {
    std::string Path;
    ~Unmount() { (void)std::system(("umount " + Path).c_str()); }
  } unmount{h};
  ASSERT_EQ(::rmdir(h.c_str()), -1);
  ::chmod(h.c_str(), 0701);
  ASSERT_TRUE(base::WriteFileAtomic(h + "/keep.txt", "kept"));
  ASSERT_EQ(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " " + h).c_str()),
            0);
  archive::Manifest m = ManifestOf(uid);
  m.DBs.clear();
  m.Mailboxes.clear();
  ASSERT_TRUE(Build(uid, m, tmp_.Join("a.vra")));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/stray.txt", "stray"));
  ASSERT_EQ(::unlink((h + "/keep.txt").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(h + "/backups", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/backups/older.vra", "older"));
  auto req = RestoreReq(uid, tmp_.Join("a.vra"));
  req.Mode = "overwrite";
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(h + "/keep.txt"), "kept");
  EXPECT_EQ(base::ReadFile(h + "/backups/older.vra").value_or("lost"), "older");
  EXPECT_EQ(ListDir(h).count("stray.txt"), 0U);
  EXPECT_NE(Stat(h).st_dev, Stat(Homes()).st_dev);  // still the mounted file system
  EXPECT_EQ(Stat(h).st_mode & 07777, 0701U);
  EXPECT_EQ(ListDir(Homes()), std::set<std::string>{"u" + std::to_string(uid)});  // no staging left beside
}

// The account links a root-only file of its file system into its mailbox, under the name of a
// message that the archive restores and under another one: the restore replaces the name and
// never writes the file behind it nor gives it to the account. The home is a file system of
// its own (as homes with quotas are), so the restore copies rather than moves.
TEST_F(ArchiveGroupTest, HardLinksInAMailboxAreNotWrittenThrough) {
  const uint32_t uid = NextUID();
  const std::string h = HomeOf(uid);
  ASSERT_EQ(::mkdir(h.c_str(), 0701), 0);
  if (std::system(("mount -t tmpfs -o size=8M tmpfs " + h + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    std::string Path;
    ~Unmount() { (void)std::system(("umount " + Path).c_str()); }
  } unmount{h};
  ASSERT_EQ(::chmod(h.c_str(), 0701), 0);
  const std::string box = h + "/Maildir/example.com/info";
  ASSERT_TRUE(base::MkdirAll(box + "/cur", 0700));
  ASSERT_EQ(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " " + h).c_str()),
            0);
  const std::string secret = h + "/.root-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "ROOT-SECRET", {.Mode = 0600}));
  for (const std::string name : {"cur/1", "cur/2"})
    ASSERT_EQ(::link(secret.c_str(), (box + "/" + name).c_str()), 0) << name;

  archive::Manifest m = ManifestOf(uid);
  m.DBs.clear();
  archive::StringSink sink;
  auto w = archive::Writer::New(sink);
  ASSERT_TRUE(w);
  (*w)->SetManifest(&m);
  ASSERT_TRUE((*w)->WriteFile("mail/example.com/info/cur/1", 0644, "RESTORED"));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("m.vra"), sink.Data));
  auto req = RestoreReq(uid, tmp_.Join("m.vra"));
  req.Components = {.Mail = true};
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(*base::ReadFile(box + "/cur/1"), "RESTORED");
  EXPECT_EQ(Stat(box + "/cur/1").st_uid, uid);
  EXPECT_EQ(Stat(box + "/cur/1").st_nlink, 1U);
  EXPECT_EQ(*base::ReadFile(secret), "ROOT-SECRET");
  EXPECT_EQ(Stat(secret).st_uid, 0U);
  EXPECT_EQ(Stat(secret).st_mode & 07777, 0600U);
}

// The account links a root-only file into its home and its mailbox under new names: its own
// archive, which it may download, never holds that file; its own files of two names stay.
TEST_F(ArchiveGroupTest, ArchivesLeaveOutSecondNamesOfOthersFiles) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string h = HomeOf(uid);
  const std::string secret = tmp_.Join("root-secret");
  ASSERT_TRUE(base::WriteFileAtomic(secret, "ROOT-SECRET", {.Mode = 0600}));
  ASSERT_EQ(::link(secret.c_str(), (h + "/site/stolen.txt").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (h + "/Maildir/example.com/info/cur/2").c_str()), 0);
  ASSERT_EQ(::link((h + "/site/index.php").c_str(), (h + "/site/index-copy.php").c_str()), 0);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  const std::string out = tmp_.Join("a.vra");
  auto built = Build(uid, ManifestOf(uid), out);
  ASSERT_TRUE(built) << built.error().Message();
  const std::string x = tmp_.Join("x");
  ASSERT_EQ(::mkdir(x.c_str(), 0700), 0);
  ASSERT_EQ(std::system(("tar --zstd -xf " + out + " -C " + x).c_str()), 0);
  const std::string files = x + "/home/u" + std::to_string(uid);
  EXPECT_EQ(*base::ReadFile(files + "/site/index-copy.php"), "<?php echo 1;");
  EXPECT_FALSE(base::ReadFile(files + "/site/stolen.txt")) << "root's file is not in the archive";
  EXPECT_EQ(*base::ReadFile(x + "/mail/example.com/info/cur/1"), "Subject: hi\n\nhello\n");
  EXPECT_FALSE(base::ReadFile(x + "/mail/example.com/info/cur/2")) << "nor in its mail";
  EXPECT_NE(std::system(("grep -rq ROOT-SECRET " + x).c_str()), 0);
}

TEST_F(ArchiveGroupTest, MailStagedAsTarFiles) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_TRUE(base::MkdirAll(HomeOf(uid) + "/Maildir/example.com/sales/new", 0700));
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  archive::Manifest m = ManifestOf(uid);
  m.Mailboxes.push_back({.Domain = "example.com", .LocalPart = "sales"});
  m.Mailboxes.push_back({.Domain = "example.com", .LocalPart = "gone"});
  ASSERT_TRUE(Build(uid, m, tmp_.Join("a.vra")));
  const std::string stage = tmp_.Join("stage");
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  auto req = RestoreReq(uid, tmp_.Join("a.vra"));
  req.Components = {.Mail = true};
  req.MailStagingDir = stage;
  req.OnlyMailboxes = {"example.com/info", "example.com/gone"};
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(
      r->MailTars,
      (std::map<std::string, std::string>{{"example.com/info", stage + "/tars/example.com/info.tar.gz"}}));
  EXPECT_EQ(Stat(stage + "/tars/example.com/info.tar.gz").st_mode & 07777, 0640U);
  EXPECT_EQ(std::system(("tar -tzf " + stage + "/tars/example.com/info.tar.gz | grep -qx cur/1").c_str()), 0);
}

// A converted cPanel backup is an ordinary archive of the placeholder uid 99999: restored with
// a remap, its home files and dump land in the target account only.
TEST_F(ArchiveGroupTest, ConvertedCpanelBackupRestoresIntoAnAccount) {
  namespace fb = foreignbackup;
  const uint32_t to = NextUID();
  auto backup = fb::Build(
      fb::Cpanel(fb::CpmovePrefix("bob"),
                 {
                     fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n"),
                     fb::File("homedir/public_html/index.php", "<?php echo 1;", 0640),
                     fb::File("homedir/public_html/wp-config.php", "define('DB_NAME', 'bob_wp');\n"),
                     fb::Symlink("homedir/escape", "/etc/passwd"),
                     fb::File("homedir/mail/example.com/info/cur/1.eml", "Subject: hi\n\nhello\n", 0600),
                     fb::File("homedir/etc/example.com/shadow", "info:$6$salt$hash\nsales:$6$salt$other\n"),
                     fb::File("homedir/../../../etc/evil", "x"),
                     fb::File("mysql/bob_wp.sql", "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (5);\n"),
                     fb::File("mysql.sql",
                              "CREATE USER 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD "
                              "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
                              "GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_wp'@'localhost';\n"),
                 }),
      fb::Compression::kGzip);
  ASSERT_TRUE(backup);
  archive::StringSource in(*backup);
  const std::string out = tmp_.Join("converted.vra");
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  archive::FdSink sink(fd.get());
  const cpanel::Conversion conv = cpanel::Convert(in, sink, "", 0, nullptr);
  ASSERT_FALSE(conv.Err) << conv.Err.Message();
  fd.reset();

  auto req = RestoreReq(to, out);
  req.Remap = rpc::RestoreArchiveRemap{.OldUID = cpanel::kPlaceholderUID,
                                       .NewUID = to,
                                       .NewGID = to,
                                       .NewUsername = "u" + std::to_string(to),
                                       .HomeDir = HomeOf(to)};
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*base::ReadFile(HomeOf(to) + "/public_html/index.php"), "<?php echo 1;");
  EXPECT_EQ(Stat(HomeOf(to) + "/public_html/index.php").st_mode & 07777, 0640U);
  EXPECT_EQ(Stat(HomeOf(to) + "/public_html/index.php").st_uid, to);
  // The mail comes back in the mailbox the mail server reads, and only there; a mailbox
  // without mail is there too.
  const std::string box = HomeOf(to) + "/Maildir/example.com/info";
  EXPECT_EQ(base::ReadFile(box + "/cur/1.eml").value_or("(none)"), "Subject: hi\n\nhello\n");
  EXPECT_EQ(Stat(box + "/cur/1.eml").st_uid, to);
  EXPECT_EQ(Stat(HomeOf(to) + "/Maildir/example.com/sales").st_uid, to);
  EXPECT_FALSE(ListDir(HomeOf(to)).contains("mail"));
  EXPECT_EQ(ListDir(HomeOf(to) + "/Maildir/example.com"), (std::set<std::string>{"info", "sales"}));
  EXPECT_FALSE(ListDir(HomeOf(to)).contains("escape"));
  EXPECT_EQ(ListDir(Homes()), std::set<std::string>{"u" + std::to_string(to)});
  EXPECT_EQ(Query(base::Format("SELECT x FROM u%d_wp.t", to)), "5");
  EXPECT_TRUE(ListDir(tmp_.Join("scratch")).empty());
}

// A cPanel backup whose dump asks the client for a root-only file and for the editor, converted
// and restored as a new account's: the restore fails on that database, and neither a file of
// the host nor a command reaches anyone.
TEST_F(ArchiveGroupTest, HostileDumpOfAConvertedCpanelBackupGetsNothing) {
  namespace fb = foreignbackup;
  const uint32_t to = NextUID();
  const std::string secret = "/root/vestrion-cpanel-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  const std::string mark = base::Format("/dev/shm/vestrion-cpanel-mark-%d", ::getpid());
  ASSERT_EQ(::setenv("EDITOR", ("touch " + mark + " #").c_str(), 1), 0);
  const std::string dump = "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret +
                           "' INTO TABLE loot;\n\\e\n" + std::string(100, '\n') + ":!touch " + mark +
                           "\n:wq\n";
  auto backup =
      fb::Build(fb::Cpanel(fb::CpmovePrefix("bob"), {fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n"),
                                                     fb::File("homedir/public_html/index.php", "<?php"),
                                                     fb::File("mysql/bob_wp.sql", dump)}),
                fb::Compression::kGzip);
  ASSERT_TRUE(backup);
  archive::StringSource in(*backup);
  const std::string out = tmp_.Join("converted.vra");
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  archive::FdSink sink(fd.get());
  const cpanel::Conversion conv = cpanel::Convert(in, sink, "", 0, nullptr);
  ASSERT_FALSE(conv.Err) << conv.Err.Message();
  fd.reset();

  auto req = RestoreReq(to, out);
  req.Remap = rpc::RestoreArchiveRemap{.OldUID = cpanel::kPlaceholderUID,
                                       .NewUID = to,
                                       .NewGID = to,
                                       .NewUsername = "u" + std::to_string(to),
                                       .HomeDir = HomeOf(to)};
  auto restored = handlers_->RestoreArchive(ctx_, req);
  ::unsetenv("EDITOR");
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().Message().find(base::Format("mariadb u%d_wp", to)), std::string::npos)
      << restored.error().Message();
  EXPECT_EQ(restored.error().Message().find("root-only-secret"), std::string::npos);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a command ran";
  EXPECT_EQ(
      Query(base::Format("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'u%d_wp'", to)),
      "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'vra\\_%'"), "0");
  (void)::unlink(mark.c_str());
  (void)::unlink(secret.c_str());
  (void)Admin(base::Format("DROP DATABASE IF EXISTS u%d_wp", to));
}

// A restored home is the account's in the web servers' group, as the agent makes homes, with
// the mode it had: the copy into place does not leave it in the account's own group.
TEST_F(ArchiveGroupTest, ARestoredHomeStaysInTheWebServersGroup) {
  auto web = hometree::GroupID("www-data");
  if (!web) GTEST_SKIP() << "no group www-data";
  for (const std::string mode : {"overwrite", "new"}) {
    SCOPED_TRACE(mode);
    const uint32_t uid = NextUID();
    MakeHome(uid);
    ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
    const std::string out = tmp_.Join(base::Format("home-%d.vra", uid));
    ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
    ASSERT_EQ(::chown(HomeOf(uid).c_str(), uid, *web), 0);
    ASSERT_EQ(::chmod(HomeOf(uid).c_str(), 0710), 0);
    ASSERT_NO_FATAL_FAILURE(RestoreInMode(uid, out, mode));
    EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
    const struct stat st = Stat(HomeOf(uid));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, *web);
    EXPECT_EQ(st.st_mode & 07777, 0710U);
    (void)Admin(base::Format("DROP DATABASE u%d_shop", uid));
  }
}

// A restore asked again with its key (the panel's job run again after a stop) answers what the
// first one did and does nothing again, also once the staged archive is gone; a key that could
// name another file is refused.
TEST_F(ArchiveGroupTest, ARestoreAskedAgainAnswersWhatItDid) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  ASSERT_EQ(Admin(base::Format("CREATE TABLE u%d_shop.t (x INT)", uid)), "");
  ASSERT_EQ(Admin(base::Format("INSERT INTO u%d_shop.t VALUES (4)", uid)), "");
  const std::string out = tmp_.Join("staged.vra");
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
  ASSERT_EQ(std::system(("rm -rf " + HomeOf(uid) + "/* " + HomeOf(uid) + "/.ssh").c_str()), 0);
  Handlers handlers(Deps{.Runner = &runner_,
                         .UnpackProgram = VESTRION_UNPACK_BIN,
                         .MariaDB = Client(),
                         .Homes = Homes(),
                         .ScratchRoot = tmp_.Join("scratch"),
                         .ArchiveGroup = 20999,
                         .RestoreRecords = tmp_.Join("records")});
  auto req = RestoreReq(uid, out);
  req.Mode = "new";
  req.Components = {.Files = true, .Databases = true};
  req.RestoreKey = "job-7-1700000000";
  auto first = handlers.RestoreArchive(ctx_, req);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
  ASSERT_EQ(::unlink(out.c_str()), 0);
  ASSERT_EQ(Admin(base::Format("INSERT INTO u%d_shop.t VALUES (5)", uid)), "");

  auto again = handlers.RestoreArchive(ctx_, req);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Query(base::Format("SELECT SUM(x) FROM u%d_shop.t", uid)), "9") << "nothing was imported again";

  req.RestoreKey = "job-8-1700000000";
  EXPECT_FALSE(handlers.RestoreArchive(ctx_, req)) << "another restore reads its own archive";
  // The same key from a panel whose job numbers started again, for another archive: that
  // restore runs, and answers for itself.
  req.RestoreKey = "job-7-1700000000";
  req.ArchivePath = tmp_.Join("another.vra");
  EXPECT_FALSE(handlers.RestoreArchive(ctx_, req)) << "the first restore's answer was given to another";
  for (const char* bad : {"../records/job-7-1700000000", ".hidden", "a/b", "job 7"}) {
    req.RestoreKey = bad;
    EXPECT_FALSE(handlers.RestoreArchive(ctx_, req)) << bad;
  }
  (void)Admin(base::Format("DROP DATABASE u%d_shop", uid));
}

// What restores cut short by a stop left goes at the agent's next start: extractions, staged
// homes and old homes whose successor is in place; a home caught between the two renames of its
// swap comes back as it was, with its archives.
TEST_F(ArchiveGroupTest, WhatARestoreCutShortLeftGoesAtTheNextStart) {
  const std::string h = Homes();
  for (const char* dir :
       {"/vra-restore-a1b2c3/home/u1", "/.vra-staging-u5-a1b2c3/site", "/.vra-old-u7-a1b2c3/site", "/u7/site",
        "/.vra-old-u6-a1b2c3/site", "/.vra-staging-u6-d4e5f6/backups"})
    ASSERT_TRUE(base::MkdirAll(h + dir, 0755)) << dir;
  ASSERT_TRUE(base::WriteFileAtomic(h + "/.vra-old-u6-a1b2c3/site/index.php", "live"));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/.vra-staging-u6-d4e5f6/backups/a.vra", "archive"));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/u7/site/index.php", "restored"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("scratch/vra-restore-d4e5f6"), "x"));

  handlers_->Start(ctx_);
  EXPECT_EQ(ListDir(h), (std::set<std::string>{"u6", "u7"}));
  EXPECT_EQ(base::ReadFile(h + "/u6/site/index.php").value_or("lost"), "live");
  EXPECT_EQ(base::ReadFile(h + "/u6/backups/a.vra").value_or("lost"), "archive");
  EXPECT_EQ(base::ReadFile(h + "/u7/site/index.php").value_or("lost"), "restored");
  EXPECT_TRUE(ListDir(tmp_.Join("scratch")).empty());
}

// An overwrite keeps the account's archives: the one restored from and the others in ~/backups.
TEST_F(ArchiveGroupTest, OverwriteKeepsTheArchivesInBackups) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  const std::string out = HomeOf(uid) + "/backups/vestrion-1.vra";
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
  ASSERT_TRUE(base::WriteFileAtomic(HomeOf(uid) + "/backups/vestrion-0.vra", "older"));
  const std::string built = *base::ReadFile(out);
  ASSERT_EQ(::unlink((HomeOf(uid) + "/site/index.php").c_str()), 0);
  auto req = RestoreReq(uid, out);
  req.Mode = "overwrite";
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
  EXPECT_EQ(base::ReadFile(out).value_or("lost"), built);
  EXPECT_EQ(base::ReadFile(HomeOf(uid) + "/backups/vestrion-0.vra").value_or("lost"), "older");
  EXPECT_EQ(Stat(HomeOf(uid) + "/backups").st_uid, uid);
  EXPECT_EQ(ListDir(Homes()), std::set<std::string>{"u" + std::to_string(uid)});
}

// A database dropped since the build is not made again by a restore into the same account (the
// account's databases are the panel's to make): it is left out and named with its cause, and a
// database the account still holds comes back with its rows.
TEST_F(ArchiveGroupTest, ARestoreIntoTheSameAccountMakesNoDroppedDatabase) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string kept = base::Format("u%d_shop", uid);
  const std::string dropped = base::Format("u%d_gone", uid);
  archive::Manifest m = ManifestOf(uid);
  m.DBs.push_back({.Engine = "mariadb", .Name = dropped});
  for (const std::string& db : {kept, dropped}) {
    ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
    ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
    ASSERT_EQ(Admin("INSERT INTO " + db + ".t VALUES (5)"), "");
  }
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(uid, m, out));
  ASSERT_EQ(Admin("DROP DATABASE " + dropped), "");
  ASSERT_EQ(Admin("DELETE FROM " + kept + ".t"), "");
  auto req = RestoreReq(uid, out);
  req.Mode = "overwrite";
  req.Components = {.Databases = true};
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Query("SELECT x FROM " + kept + ".t"), "5");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + dropped + "'"),
            "0");
  EXPECT_EQ(r->SkippedDatabases, std::vector<std::string>{dropped});
  EXPECT_EQ(r->SkippedReasons, (std::map<std::string, std::string>{{dropped, "database does not exist"}}));
  (void)Admin("DROP DATABASE " + kept);
}

// Without a remap the restored files take the account's own group: the group an archive's
// manifest names is the archive's word (42: shadow on Debian), never taken.
TEST_F(ArchiveGroupTest, RestoredFilesTakeTheAccountsGroupNotTheArchives) {
  for (const std::string mode : {"overwrite", "new"}) {
    SCOPED_TRACE(mode);
    const uint32_t uid = NextUID();
    MakeHome(uid);
    ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
    archive::Manifest m = ManifestOf(uid);
    m.Account.GID = 42;
    const std::string out = tmp_.Join(base::Format("gid-%d.vra", uid));
    ASSERT_TRUE(Build(uid, m, out));
    ASSERT_NO_FATAL_FAILURE(RestoreInMode(uid, out, mode));
    for (const char* rel : {"/site", "/site/index.php", "/site/home.php", "/.ssh/authorized_keys",
                            "/Maildir/example.com/info/cur/1"}) {
      EXPECT_EQ(Stat(HomeOf(uid) + rel).st_gid, uid) << rel;
    }
    (void)Admin(base::Format("DROP DATABASE u%d_shop", uid));
  }
}

// Triggers, views, routines and events come back from an archive made by the account's own
// database user, and work: the trigger fires, the view and routines answer.
TEST_F(ArchiveGroupTest, StoredObjectsComeBackOwnedByTheAccountsUser) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  const std::string owner = base::Format("u%d@localhost", uid);
  for (const std::string& sql :
       std::vector<std::string>{"CREATE DATABASE " + db, "CREATE TABLE " + db + ".t (x INT)",
                                "CREATE TABLE " + db + ".log (x INT)", "INSERT INTO " + db + ".t VALUES (1)",
                                base::Format("CREATE USER u%d@localhost", uid),
                                base::Format("GRANT ALL ON %s.* TO u%d@localhost", db, uid)})
    ASSERT_EQ(Admin(sql), "") << sql;
  mariadbtest::Client root(server_->Socket(), "root", "");
  for (const std::string& sql : std::vector<std::string>{
           "USE " + db,
           "CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.x * 10)",
           "CREATE TRIGGER t_ai2 AFTER INSERT ON t FOR EACH ROW FOLLOWS t_ai INSERT INTO log VALUES (NEW.x * "
           "100)",
           "CREATE SQL SECURITY INVOKER VIEW vi AS SELECT x FROM t", "CREATE VIEW v AS SELECT x FROM t",
           "CREATE PROCEDURE p(y INT) INSERT INTO t VALUES (y)",
           "CREATE FUNCTION f() RETURNS INT RETURN (SELECT 7)",
           "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM log WHERE x < 0"})
    ASSERT_EQ(root.Query(sql), "") << sql;
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
  // The account still holds the database, emptied of everything.
  ASSERT_EQ(Admin("DROP DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");

  auto req = RestoreReq(uid, out);
  req.Mode = "overwrite";
  req.Components = {.Databases = true};
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();

  const std::string in_db = "_SCHEMA = '" + db + "'";
  EXPECT_EQ(
      root.Column("SELECT CONCAT(TRIGGER_NAME, ' ', DEFINER) FROM information_schema.TRIGGERS WHERE TRIGGER" +
                  in_db + " ORDER BY ACTION_ORDER"),
      (std::vector<std::string>{"t_ai " + owner, "t_ai2 " + owner}));
  EXPECT_EQ(root.Column("SELECT CONCAT(TABLE_NAME, ' ', DEFINER, ' ', SECURITY_TYPE) FROM "
                        "information_schema.VIEWS WHERE TABLE" +
                        in_db + " ORDER BY TABLE_NAME"),
            (std::vector<std::string>{"v " + owner + " DEFINER", "vi " + owner + " INVOKER"}));
  EXPECT_EQ(
      root.Column("SELECT CONCAT(ROUTINE_NAME, ' ', DEFINER) FROM information_schema.ROUTINES WHERE ROUTINE" +
                  in_db + " ORDER BY ROUTINE_NAME"),
      (std::vector<std::string>{"f " + owner, "p " + owner}));
  EXPECT_EQ(root.Query("SELECT CONCAT(EVENT_NAME, ' ', DEFINER, ' ', STATUS, ' ', INTERVAL_VALUE) FROM "
                       "information_schema.EVENTS WHERE EVENT" +
                       in_db),
            "e " + owner + " DISABLED 1");
  EXPECT_EQ(root.Query("CALL " + db + ".p(2)"), "");
  EXPECT_EQ(root.Column("SELECT x FROM " + db + ".log ORDER BY x"), (std::vector<std::string>{"20", "200"}))
      << "the triggers fire in their order";
  EXPECT_EQ(root.Query("SELECT SUM(x) FROM " + db + ".v"), "3");
  EXPECT_EQ(root.Query("SELECT " + db + ".f()"), "7");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_imp\\_%'"), "0");
}

// A dump is the tenant's to write: whatever definer it names or builds at run time, no object
// of its database runs as anyone but the account's own user, also when that user does not
// exist yet.
TEST_F(ArchiveGroupTest, HostileDefinersNeverYieldAnObjectOfAnotherAccount) {
  const uint32_t uid = NextUID();
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  const auto import = [&](const std::string& sql) {
    base::UniqueFd fd(::open(tmp_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_TRUE(base::WriteAll(fd.get(), sql));
    return ImportMariaDB(Client(), db, fd.get(), mariadb::AccountNamesOf(uid));
  };
  const struct {
    std::string name;
    std::string dump;
  } refused[] = {
      {"root's view over the accounts",
       "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW leak AS SELECT User "
       "FROM mysql.user;\n"},
      {"a view built at run time with root as definer",
       "SET @s = CONCAT('CREATE DEFINER=', '`root`@`localhost`', ' VIEW leak AS SELECT User FROM "
       "mysql.user');\n"
       "PREPARE st FROM @s;\nEXECUTE st;\n"},
      {"a view of its own built at run time with root as definer",
       "CREATE TABLE own (x INT);\nSET @s = CONCAT('CREATE DEFINER=`root`@`localhost` VIEW leak AS SELECT "
       "x FROM own');\nPREPARE st FROM @s;\nEXECUTE st;\n"},
      {"a trigger built at run time for another account",
       "CREATE TABLE IF NOT EXISTS own (x INT);\nSET @s = 'CREATE DEFINER=`u1`@`localhost` TRIGGER leak "
       "BEFORE INSERT ON own FOR EACH ROW SET NEW.x = 1';\nPREPARE st FROM @s;\nEXECUTE st;\n"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(import(c.dump)) << c.name;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                    "' AND TABLE_NAME = 'leak'"),
              "0")
        << c.name;
  }
  // Made, but as the account: the body reads what the account may read, no more.
  auto made = import(
      "CREATE DEFINER=`root`@`localhost` PROCEDURE users() SELECT COUNT(*) FROM mysql.user;\n"
      "CREATE TABLE t (x INT);\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t_bi BEFORE INSERT ON t FOR "
      "EACH ROW SET NEW.x = (SELECT COUNT(*) FROM mysql.user) */;\n");
  ASSERT_TRUE(made) << made.error().Message();
  // The account's user, made after the import, takes its objects over with its own rights.
  ASSERT_EQ(Admin(base::Format("CREATE USER u%d@localhost", uid)), "");
  ASSERT_EQ(Admin(base::Format("GRANT ALL ON %s.* TO u%d@localhost", db, uid)), "");
  EXPECT_TRUE(Query("CALL " + db + ".users()").starts_with("error: "))
      << "the procedure ran with root's rights";
  EXPECT_TRUE(Query("INSERT INTO " + db + ".t VALUES (5)").starts_with("error: "))
      << "the trigger ran with root's rights";

  mariadbtest::Client root(server_->Socket(), "root", "");
  const std::string owners =
      "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" + db +
      "' UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" + db +
      "' UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db +
      "' UNION ALL SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '" + db + "'";
  EXPECT_EQ(root.Column(owners), (std::vector<std::string>{base::Format("u%d@localhost", uid),
                                                           base::Format("u%d@localhost", uid)}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_imp\\_%'"), "0");
}

TEST(CapsForTest, WhatStaysAfterTheRestoreBoundsIt) {
  const int64_t MiB = int64_t{1} << 20;
  const quota::Usage usage{
      .BlocksUsed = 60 * MiB, .BlocksHard = 100 * MiB, .InodesUsed = 600, .InodesHard = 1000};
  const struct {
    std::string name;
    quota::Usage usage;
    Kept kept;
    int64_t bytes, entries;
  } cases[] = {
      {"nothing replaced", usage, {}, 40 * MiB, 400},
      {"nothing replaced, the archive in the home", usage, {.ArchiveBytes = 25 * MiB}, 65 * MiB, 401},
      {"the home replaced, its archives kept",
       usage,
       {.WholeHome = false, .Bytes = 10 * MiB, .Entries = 3},
       90 * MiB,
       997},
      {"over its quota already",
       {.BlocksUsed = 120 * MiB, .BlocksHard = 100 * MiB},
       {},
       0,
       archive::Limits{}.MaxEntries},
      {"no quota", {.BlocksUsed = 5}, {}, archive::Limits{}.MaxBytes, archive::Limits{}.MaxEntries},
  };
  for (const auto& c : cases) {
    const archive::Limits caps = CapsFor(c.usage, c.kept);
    EXPECT_EQ(caps.MaxBytes, c.bytes) << c.name;
    EXPECT_EQ(caps.MaxEntries, c.entries) << c.name;
  }
}

// An account that uses most of its quota restores its own archive over its home: what the
// restore replaces and the archive itself leave room. Content beyond the quota stays refused.
TEST_F(ArchiveGroupTest, AnAccountNearItsQuotaRestoresItsOwnArchive) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_shop", uid)), "");
  // Random bytes: the archive is as large as the home.
  const std::string big = HomeOf(uid) + "/site/big.bin";
  ASSERT_EQ(
      std::system(
          ("head -c 4194304 /dev/urandom > " + big + " && chown " + std::to_string(uid) + " " + big).c_str()),
      0);
  const std::string out = HomeOf(uid) + "/backups/a.vra";
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
  int64_t used = 0;
  int64_t files = 0;
  ASSERT_EQ(std::system(base::Format("du -sB1 %s | cut -f1 > %s", HomeOf(uid), tmp_.Join("du")).c_str()), 0);
  used = std::stoll(*base::ReadFile(tmp_.Join("du")));
  ASSERT_EQ(std::system(base::Format("find %s | wc -l > %s", HomeOf(uid), tmp_.Join("n")).c_str()), 0);
  files = std::stoll(*base::ReadFile(tmp_.Join("n")));

  const struct {
    std::string name;
    int64_t hard;
    bool restores;
  } cases[] = {
      // Free quota (1 MiB) is well below the content (4 MiB), the quota above it.
      {"near its quota", used + (int64_t{1} << 20), true},
      {"a quota below the content", int64_t{2} << 20, false},
  };
  for (const auto& c : cases) {
    (void)::unlink(big.c_str());
    handlers_ = std::make_unique<Handlers>(
        Deps{.Runner = &runner_,
             .UnpackProgram = VESTRION_UNPACK_BIN,
             .MariaDB = Client(),
             .Homes = Homes(),
             .ScratchRoot = tmp_.Join("scratch"),
             .UsageOf = [&](const base::Context&, uint32_t) -> std::optional<quota::Usage> {
               return quota::Usage{
                   .BlocksUsed = used, .BlocksHard = c.hard, .InodesUsed = files, .InodesHard = files + 10};
             },
             .ArchiveGroup = 20999});
    auto req = RestoreReq(uid, out);
    req.Mode = "overwrite";
    auto r = handlers_->RestoreArchive(ctx_, req);
    EXPECT_EQ(static_cast<bool>(r), c.restores) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.restores && !r) {
      EXPECT_NE(r.error().Message().find("extraction cap"), std::string::npos) << c.name;
    }
    EXPECT_EQ(static_cast<bool>(base::ReadFile(big)), c.restores) << c.name;
    EXPECT_TRUE(base::ReadFile(out)) << c.name << ": the archive is kept";
  }
}

// Database dumps go to the database server, not into the home: an account whose dumps are
// larger than its whole disk quota restores its archive over its home, databases included.
TEST_F(ArchiveGroupTest, DatabaseDumpsDoNotCountAgainstTheHomesQuota) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  // 4 MiB of random bytes, which no compression makes smaller.
  for (const std::string& sql :
       {"CREATE DATABASE " + db, "CREATE TABLE " + db + ".big (id INT PRIMARY KEY, b BLOB)",
        "INSERT INTO " + db + ".big SELECT seq, RANDOM_BYTES(1024) FROM " + db + ".seq_1_to_4096"})
    ASSERT_EQ(Admin(sql), "") << sql;
  const std::string out = HomeOf(uid) + "/backups/a.vra";
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));
  ASSERT_GT(Stat(out).st_size, int64_t{4} << 20);
  ASSERT_EQ(Admin("DELETE FROM " + db + ".big"), "");

  const int64_t hard = int64_t{2} << 20;  // room for the home's files, not for the dump
  handlers_ = std::make_unique<Handlers>(Deps{
      .Runner = &runner_,
      .UnpackProgram = VESTRION_UNPACK_BIN,
      .MariaDB = Client(),
      .Homes = Homes(),
      .ScratchRoot = tmp_.Join("scratch"),
      .UsageOf = [&](const base::Context&, uint32_t) -> std::optional<quota::Usage> {
        return quota::Usage{
            .BlocksUsed = Stat(out).st_blocks * 512, .BlocksHard = hard, .InodesUsed = 20, .InodesHard = 100};
      },
      .ArchiveGroup = 20999});
  auto req = RestoreReq(uid, out);
  req.Mode = "overwrite";
  auto r = handlers_->RestoreArchive(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + db + ".big"), "4096");
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
}

// A second restore of a home waits until the first has ended: the first is held inside its
// database import by a table lock of the test's, the second (files only, quick) is sent then.
TEST_F(ArchiveGroupTest, SecondRestoreOfAHomeWaitsForTheFirst) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));

  mariadbtest::Client holder(server_->Socket(), "root", "");
  ASSERT_EQ(holder.Query("LOCK TABLES " + db + ".t WRITE"), "");
  std::atomic<int> finished{0};
  std::atomic<int> first_done_as{0};
  std::atomic<int> second_done_as{0};
  auto restore = [&](rpc::BuildComponents c, std::atomic<int>& done_as) {
    auto req = RestoreReq(uid, out);
    req.Mode = "overwrite";
    req.Components = c;
    auto r = handlers_->RestoreArchive(ctx_, req);
    EXPECT_TRUE(r) << r.error().Message();
    done_as = ++finished;
  };
  {
    // Unlocked before the threads are joined, whatever the checks find.
    std::jthread first;
    std::jthread second;
    const UnlockTables unlock{holder};
    first = std::jthread(restore, rpc::BuildComponents{.Files = true, .Databases = true},
                         std::ref(first_done_as));
    ASSERT_TRUE(ImportWaitsOnALock()) << "the first restore never reached its import";
    second = std::jthread(restore, rpc::BuildComponents{.Files = true}, std::ref(second_done_as));
    // Time enough for a files-only restore that did not wait to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(finished.load(), 0) << "the second restore ran beside the first";
  }
  EXPECT_EQ(first_done_as.load(), 1);
  EXPECT_EQ(second_done_as.load(), 2);
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/site/index.php"), "<?php echo 1;");
}

// A restore whose time ends while an earlier restore of the same home still runs ends in
// words instead of waiting on; the earlier one goes on to its end.
TEST_F(ArchiveGroupTest, ARestoreThatWaitsPastItsTimeEndsInWords) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
  const std::string out = tmp_.Join("a.vra");
  ASSERT_TRUE(Build(uid, ManifestOf(uid), out));

  mariadbtest::Client holder(server_->Socket(), "root", "");
  ASSERT_EQ(holder.Query("LOCK TABLES " + db + ".t WRITE"), "");
  std::jthread first;
  {
    const UnlockTables unlock{holder};
    first = std::jthread([&] {
      auto req = RestoreReq(uid, out);
      req.Mode = "overwrite";
      req.Components = {.Files = true, .Databases = true};
      auto r = handlers_->RestoreArchive(ctx_, req);
      EXPECT_TRUE(r) << r.error().Message();
    });
    ASSERT_TRUE(ImportWaitsOnALock()) << "the first restore never reached its import";
    // The caller's deadline, of which the restore keeps a margin for its answer.
    auto [ctx, cancel] = base::WithTimeout(ctx_, kAnswerMargin + std::chrono::milliseconds(500));
    auto req = RestoreReq(uid, out);
    req.Components = {.Files = true};
    auto second = handlers_->RestoreArchive(ctx, req);
    cancel();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              base::Format("an earlier restore of %s still runs and did not end within this one's time limit",
                           HomeOf(uid)));
  }
  first.join();
}

// An archive whose dump never ends fails the restore in words before the caller's deadline,
// leaves nothing of the import behind and holds the home no longer: the account's next
// restore runs.
TEST_F(ArchiveGroupTest, ADumpThatNeverEndsFailsTheRestoreInWords) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string db = base::Format("u%d_shop", uid);
  ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
  archive::Manifest m = ManifestOf(uid);
  m.DBs = {{.Engine = "mariadb", .Name = db, .DumpFile = "mariadb/shop.sql"}};
  m.Mailboxes.clear();
  archive::StringSink sink;
  auto w = archive::Writer::New(sink);
  ASSERT_TRUE(w);
  (*w)->SetManifest(&m);
  ASSERT_TRUE((*w)->WriteFile("mariadb/shop.sql", 0640, "SELECT SLEEP(290);\nSELECT SLEEP(290);\n"));
  ASSERT_TRUE((*w)->Close());
  const std::string path = tmp_.Join("sleep.vra");
  ASSERT_TRUE(base::WriteFileAtomic(path, sink.Data));

  auto req = RestoreReq(uid, path);
  req.Mode = "overwrite";
  req.Components = {.Databases = true};
  // The caller's deadline, of which the restore keeps a margin for its answer.
  auto [ctx, cancel] = base::WithTimeout(ctx_, kAnswerMargin + std::chrono::seconds(3));
  auto r = handlers_->RestoreArchive(ctx, req);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            base::Format("databases: mariadb %s: the database import ran past its time limit", db));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'vra\\_%'"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_%'"), "0");

  req.Components = {.Files = true};
  auto next = handlers_->RestoreArchive(ctx_, req);
  EXPECT_TRUE(next) << next.error().Message();
}

// A wait for a home's turn ends with its context, by deadline or cancel; a turn let go is taken.
TEST(HomeTurnTest, AWaitEndsWithItsContext) {
  HomeTurn turn;
  turn.lock();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    auto waited = turn.Acquire(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded)) << waited.error().Message();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([stop = cancel] { stop(); });
    auto waited = turn.Acquire(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(base::ErrCanceled)) << waited.error().Message();
  }
  std::jthread letgo([&] { turn.unlock(); });
  EXPECT_TRUE(turn.Acquire(base::Context::Background()));
  turn.unlock();
}

// The stage root is root's and passable, the panel's stage its user's alone; a root that
// another user owned, or a link put in its place, is replaced rather than written through.
TEST(PrepareStageTest, TheRootIsRootsAndThePanelsStageItsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root";
  testutil::TempDir tmp;
  const std::string root = tmp.Join("backup-stage");
  const std::string meta = root + "/panel-meta";
  constexpr uid_t kPanel = 64001;
  const auto owner_mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::tuple{st.st_uid, st.st_gid, st.st_mode & 07777, S_ISDIR(st.st_mode)};
  };
  const auto expect_prepared = [&](const std::string& how) {
    ASSERT_TRUE(PrepareStage(root, kPanel, kPanel)) << how;
    EXPECT_EQ(owner_mode(root), std::tuple(0U, 0U, 0711U, true)) << how;
    EXPECT_EQ(owner_mode(meta), std::tuple(kPanel, kPanel, 0700U, true)) << how;
  };

  expect_prepared("missing");
  ASSERT_TRUE(base::MkdirAll(root + "/u20001/databases", 0700));
  expect_prepared("again");
  EXPECT_TRUE(std::filesystem::exists(root + "/u20001/databases")) << "a dump in progress stays";

  // A stage made by the agent before the panel had one: root's, 0700, no panel stage.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  std::filesystem::remove_all(meta);
  expect_prepared("root's 0700 without a panel stage");

  // A root the panel's user made (the state directory lets it): what it holds goes.
  ASSERT_EQ(::chown(root.c_str(), kPanel, kPanel), 0);
  ASSERT_TRUE(base::WriteFileAtomic(root + "/planted", "x"));
  expect_prepared("owned by the panel's user");
  EXPECT_FALSE(std::filesystem::exists(root + "/planted"));

  // A link in the root's place is removed, never followed.
  const std::string elsewhere = tmp.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  std::filesystem::remove_all(root);
  std::filesystem::create_directory_symlink(elsewhere, root);
  expect_prepared("a link");
  EXPECT_EQ(std::get<2>(owner_mode(elsewhere)), 0755U);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/panel-meta"));
}

}  // namespace
}  // namespace vestrion::agent::backups
