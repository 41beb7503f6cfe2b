// Service pools in a temporary root with a scripted runner: the pool text against its golden
// copy, nginx's identity read from its main configuration, and the user's directories made
// without following the links its user may plant.
#include "agent/host/servicepool/servicepool.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::servicepool {
namespace {

namespace fs = std::filesystem;

// The macro must expand to the test data directory; the golden test appends "/pool.golden" to it.
const std::string kTestdata = VESTRION_SERVICEPOOL_TESTDATA;

TEST(FrontOfTest, ReadsTheMainUserDirective) {
  struct Case {
    std::string Conf;
    Front Want;
  };
  // Each text pins one rule of the reading: a lone name is the group too, extra blanks are skipped
  // even before the semicolon, and a commented directive does not count. Nor does one inside a
  // block, or "user" within another directive's argument, as in "load_module user.so;". Without a
  // directive in the main context, as in the empty text, the answer is nobody and nogroup.
  const std::vector<Case> cases = {
      {"user www-data;\nworker_processes auto;\n", {"www-data", "www-data"}},
      {"worker_processes auto;\nuser  vestrion-nginx   web ;\nevents {}\n", {"vestrion-nginx", "web"}},
      {"# user commented;\nuser real;\n", {"real", "real"}},
      {"events {\n    user inner;\n}\nhttp { }\n", {"nobody", "nogroup"}},
      {"load_module user.so;\nuser www-data;\n", {"www-data", "www-data"}},
      {"", {"nobody", "nogroup"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrontOf(c.Conf), c.Want) << c.Conf;
  }
}

TEST(RenderPoolTest, Golden) {
  const Spec spec{
      .Name = "phpmyadmin", .User = "vestrion-pma", .Home = "/var/lib/vestrion/phpmyadmin", .Version = "8.2"};
  // An unreadable golden file compares as the placeholder, so the test fails with a message that
  // names the cause.
  EXPECT_EQ(RenderPool(spec, {"vestrion-nginx", "vestrion-nginx"}, "/run/php/vestrion-phpmyadmin.sock"),
            base::ReadFile(kTestdata + "/pool.golden").value_or("<missing golden>"));
}

class ServicePoolTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies may count on root's rights
  // and on a filled id_.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives directories to another user: needs root";
    const passwd* daemon = ::getpwnam("daemon");
    if (daemon == nullptr) GTEST_SKIP() << "no user daemon to stand for the application";
    // The ids are copied at once, because getpwnam's result lies in storage that a later lookup
    // may overwrite.
    id_ = {.UID = daemon->pw_uid, .GID = daemon->pw_gid};
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc/php/8.2/fpm/pool.d"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc/nginx"), 0755));
    // User and group differ here, so that a pool naming one in place of the other would not match.
    ASSERT_TRUE(base::WriteFileAtomic(paths_.NginxConf, "user front-user front-group;\n"));
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    // With lstat a link is reported as itself, so the directory check cannot pass on a link's
    // target. The expectation is not fatal, as the function returns a value; after a failure the
    // caller gets a zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  // The order of these members matters: paths_ and spec_ are built from dir_, and manager_ from
  // runner_ and paths_, so each must be declared after what it uses.
  testutil::TempDir dir_;
  Paths paths_{.PoolRoot = dir_.Join("etc/php"),
               .RunDir = dir_.Join("run/php"),
               .NginxConf = dir_.Join("etc/nginx/nginx.conf")};
  Spec spec_{
      .Name = "app", .User = "daemon", .Comment = "app", .Home = dir_.Join("var/lib/app"), .Version = "8.2"};
  Identity id_;
  testutil::FakeRunner runner_;
  Manager manager_{runner_, paths_};
  base::Context ctx_;
};

TEST_F(ServicePoolTest, ApplyMakesTheUsersDirectoriesAndATestedPool) {
  auto socket = manager_.Apply(ctx_, spec_);
  ASSERT_TRUE(socket) << socket.error().Message();
  EXPECT_EQ(*socket, dir_.Join("run/php/vestrion-app.sock"));
  const std::string pool = dir_.Join("etc/php/8.2/fpm/pool.d/vestrion-app.conf");
  EXPECT_EQ(base::ReadFile(pool).value_or(""), RenderPool(spec_, {"front-user", "front-group"}, *socket));
  // The one call expected is the configuration test, given the main file of version 8.2 and not
  // the pool file itself.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"php-fpm8.2 -t --fpm-config " +
                                                          dir_.Join("etc/php/8.2/fpm/php-fpm.conf")})
      << "the user exists: no useradd";
  for (const std::string& d : {spec_.Home, TempDir(spec_), UploadDir(spec_), SessionDir(spec_)}) {
    const struct stat st = Stat(d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 also
    // means that none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << d;
    EXPECT_EQ(st.st_uid, id_.UID) << d;
    EXPECT_EQ(st.st_gid, id_.GID) << d;
  }

  // Unchanged: not tested again. A pool that fails the test is taken back.
  ASSERT_TRUE(manager_.Apply(ctx_, spec_));
  EXPECT_EQ(runner_.CallLines().size(), 1U);
  const std::string before = base::ReadFile(pool).value_or("");
  runner_.On("php-fpm8.2 -t", {.Err = "ERROR: [pool vestrion-app] cannot get gid", .ExitCode = 78});
  // A new nginx user changes the rendered pool ("front-user front-group" becomes "other other"),
  // which makes Apply write and test again. With the old text it would return before reaching the
  // scripted failure.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.NginxConf, "user other;\n"));
  auto failed = manager_.Apply(ctx_, spec_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("cannot get gid"), std::string::npos) << failed.error().Message();
  // The file must again hold the text for front-user, not the rejected one for other.
  EXPECT_EQ(base::ReadFile(pool).value_or(""), before);
}

TEST_F(ServicePoolTest, LinksInHomeAreNeverFollowed) {
  // The application's user replaced its temporary directory with a link to a directory of root.
  const std::string target = dir_.Join("roots");
  ASSERT_TRUE(base::MkdirAll(target, 0755));
  ASSERT_TRUE(base::MkdirAll(spec_.Home, 0700));
  // Home has to exist by now, since the link is made inside it.
  fs::create_symlink(target, TempDir(spec_));
  auto prepared = Manager::PrepareDirs(spec_, id_);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().Message().find(TempDir(spec_)), std::string::npos) << prepared.error().Message();
  // Had the link been followed, the target would now belong to daemon with mode 0700; it must
  // still be root's with 0755.
  const struct stat st = Stat(target);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
}

// Both cases end in an error, because a scripted useradd adds nobody to the host. What is checked
// is the exact command and the two messages: one for a failing useradd, one for a useradd that
// succeeds while the user still cannot be found.
TEST_F(ServicePoolTest, AMissingUserIsMade) {
  struct Case {
    std::string Name;
    testutil::FakeRunner::Reply UserAdd;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"useradd fails",
       {.Err = "useradd: cannot open /etc/passwd", .ExitCode = 1},
       "servicepool: useradd vestrion-absent-user: exit status 1 (useradd: cannot open /etc/passwd)"},
      {"useradd makes nothing", {}, "servicepool: user \"vestrion-absent-user\" is missing after useradd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A runner for each case keeps its recorded calls apart, so that exactly one line is expected
    // below.
    testutil::FakeRunner runner;
    runner.On("useradd", c.UserAdd);
    Manager manager(runner, paths_);
    Spec absent = spec_;
    // This name must not exist on the host, or useradd would not be called.
    absent.User = "vestrion-absent-user";
    absent.Comment = "absent application";
    auto id = manager.EnsureUser(ctx_, absent);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.Want);
    // Call lines join the arguments with blanks, so the comment's two words appear without quotes.
    EXPECT_EQ(
        runner.CallLines(),
        std::vector<std::string>{"useradd --system --user-group --no-create-home --home-dir " + spec_.Home +
                                 " --shell /usr/sbin/nologin --comment absent application "
                                 "vestrion-absent-user"});
  }
}

}  // namespace
}  // namespace vestrion::agent::servicepool
