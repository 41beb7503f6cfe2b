// The sign-on for real: Debian's phpMyAdmin installed by the manager, served by nginx and
// PHP-FPM 8.2 in the web test sandbox (loopback only, the host's files untouched), against a
// private mariadbd. A token written as the panel writes it lands the browser on phpMyAdmin's
// main page as that database user; a used, old or malformed token sends it home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "agent/groups/databases/phpmyadmin/phpmyadmin.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/pmatoken/pmatoken.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"

namespace vestrion::agent::phpmyadmin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHost = "panel.test";
constexpr std::string_view kUser = "u28501";
constexpr std::string_view kPassword = R"(pma 'sign-on' \pw)";

// HostRunner runs the package queries and nginx for real; systemctl, which has no systemd to
// reach in the sandbox, answers success without running.
class HostRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (!cmd.Argv.empty() && cmd.Argv[0] == "systemctl") return base::CommandResult{};
    if (!cmd.Argv.empty() && cmd.Argv[0] == "apt-get") return base::New("no installs in this test");
    return real_.Run(ctx, cmd);
  }

 private:
  base::ExecRunner real_{{"LC_ALL=C"}};
};

class PhpMyAdminSignonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webtest::Unavailable({"nginx", "php-fpm8.2", "curl", "dpkg"}); !why.empty())
      GTEST_SKIP() << why;
    if (!fs::exists("/usr/share/phpmyadmin/index.php") ||
        !fs::exists("/etc/php/8.2/mods-available/mysqli.ini"))
      GTEST_SKIP() << "phpmyadmin and php8.2-mysql are not installed";
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    for (const char* tree : {"/etc/phpmyadmin", "/var/lib/phpmyadmin", "/usr/share/phpmyadmin"}) {
      auto copied = sandbox_->CopyOver(tree);
      ASSERT_TRUE(copied) << copied.error().Message();
    }
    auto server = mariadbtest::Server::Start();
    if (!server && server.error().Is(mariadbtest::ErrNotInstalled)) GTEST_SKIP() << server.error().Message();
    ASSERT_TRUE(server) << server.error().Message();
    db_ = std::move(*server);
    ASSERT_EQ(db_->Admin({base::Format("CREATE USER %s@localhost IDENTIFIED BY '%s'", kUser,
                                       R"(pma \'sign-on\' \\pw)"),
                          base::Format("CREATE DATABASE %s_blog", kUser), "CREATE DATABASE u28502_other",
                          base::Format("GRANT ALL ON %s_blog.* TO %s@localhost", kUser, kUser)}),
              "");

    // A throw-away user stands for phpMyAdmin's own, which the host's user database must not keep.
    auto pma_user = webtest::Account::Make(*sandbox_);
    ASSERT_TRUE(pma_user) << pma_user.error().Message();
    service_ = std::move(*pma_user);
    paths_ = Paths{.SignonScript = sandbox_->Scratch("share/pma-signon.php"),
                   .TokenDir = sandbox_->Scratch("lib/pma-signon"),
                   .MariaDBSocket = db_->Socket(),
                   .PanelUser = "root",
                   .ServiceUser = service_->name(),
                   .ServiceHome = sandbox_->Scratch("lib/phpmyadmin")};
    HostRunner runner;
    testutil::FakeRunner systemctl;
    std::mutex systemctl_lock;
    systemd::Manager systemd(systemctl, systemctl_lock);
    auto url = Manager(runner, systemd, paths_).Install(ctx_, std::string(kHost));
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, "https://panel.test/phpmyadmin");

    // The panel's own host, as it includes the snippet.
    ASSERT_TRUE(base::WriteFileAtomic("/etc/nginx/sites-enabled/pma-signon-test",
                                      base::Format("server {\n    listen 127.0.0.1:80;\n    server_name "
                                                   "%s;\n    include snippets/phpmyadmin*.conf;\n"
                                                   "    location = / { return 200 \"panel home\\n\"; }\n}\n",
                                                   kHost)));
    for (auto start : {&webtest::StartNginx}) {
      auto service = start();
      ASSERT_TRUE(service) << service.error().Message();
      services_.push_back(std::move(*service));
    }
    auto fpm = webtest::StartPhpFpm("8.2");
    ASSERT_TRUE(fpm) << fpm.error().Message();
    services_.push_back(std::move(*fpm));
  }

  // Get asks for path on the panel's host name with the test's cookie jar; the head and body.
  std::string Get(const std::string& path, bool follow = false) {
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-i",
                                     "--max-time",
                                     "30",
                                     "-c",
                                     jar_,
                                     "-b",
                                     jar_,
                                     "--resolve",
                                     std::string(kHost) + ":80:127.0.0.1"};
    if (follow) argv.emplace_back("-L");
    argv.push_back(base::Format("http://%s%s", kHost, path));
    base::ExecRunner runner({"LC_ALL=C"});
    auto run = runner.Run(ctx_, {.Argv = argv});
    if (!run) return "curl: " + run.error().Message();
    return run->StdoutData;
  }
  static std::string Location(const std::string& response) {
    const size_t at = response.find("\nLocation: ");
    if (at == std::string::npos) return "";
    const size_t end = response.find('\r', at);
    return response.substr(at + 11, end - at - 11);
  }
  std::string Token() {
    auto token = pmatoken::Write(paths_.TokenDir, kUser, kPassword);
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }
  bool TokenFileExists(const std::string& token) const { return fs::exists(paths_.TokenDir + "/" + token); }

  std::unique_ptr<webtest::Sandbox> sandbox_;
  std::unique_ptr<webtest::Account> service_;
  std::unique_ptr<mariadbtest::Server> db_;
  std::vector<std::unique_ptr<webtest::Service>> services_;  // after the sandbox: stopped first
  Paths paths_;
  std::string jar_ = "/tmp/vestrion-pma-test-jar-" + std::to_string(::getpid());
  base::Context ctx_;
};

TEST_F(PhpMyAdminSignonTest, TokenSignsTheUserOnOnceAndBadTokensGoHome) {
  // Without a sign-on session phpMyAdmin sends the browser home.
  std::string anonymous = Get("/phpmyadmin/");
  EXPECT_EQ(Location(anonymous), "/") << anonymous;

  const std::string token = Token();
  const std::string handoff = Get("/phpmyadmin-sso?t=" + token);
  EXPECT_EQ(Location(handoff), "/phpmyadmin/") << handoff;
  EXPECT_FALSE(TokenFileExists(token)) << "single use";
  const std::string main_page = Get("/phpmyadmin/", true);
  EXPECT_NE(main_page.find(std::string(kUser) + "@localhost"), std::string::npos)
      << main_page.substr(0, 3000);
  const std::string databases = Get("/phpmyadmin/index.php?route=/server/databases", true);
  EXPECT_NE(databases.find(std::string(kUser) + "_blog"), std::string::npos) << databases.substr(0, 3000);
  EXPECT_EQ(databases.find("u28502_other"), std::string::npos) << "another account's database is not listed";

  // The same token again finds no file.
  ::unlink(jar_.c_str());
  EXPECT_EQ(Location(Get("/phpmyadmin-sso?t=" + token)), "/");

  // A token older than 120 seconds is deleted and refused.
  const std::string old = Token();
  const time_t then = ::time(nullptr) - 121;
  const utimbuf times{.actime = then, .modtime = then};
  ASSERT_EQ(::utime((paths_.TokenDir + "/" + old).c_str(), &times), 0);
  EXPECT_EQ(Location(Get("/phpmyadmin-sso?t=" + old)), "/");
  EXPECT_FALSE(TokenFileExists(old));

  // Malformed tokens touch nothing in the directory.
  const std::string fresh = Token();
  std::string upper = fresh;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad :
       {upper, fresh.substr(1), std::string("../") + fresh.substr(3), std::string()}) {
    EXPECT_EQ(Location(Get("/phpmyadmin-sso?t=" + bad)), "/") << bad;
  }
  EXPECT_TRUE(TokenFileExists(fresh));
  // A token whose content is not two base64 parts is used up and refused.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.TokenDir + "/" + fresh, "no line feed here", {.Mode = 0640}));
  EXPECT_EQ(Location(Get("/phpmyadmin-sso?t=" + fresh)), "/");
  EXPECT_FALSE(TokenFileExists(fresh));
  ::unlink(jar_.c_str());
}

}  // namespace
}  // namespace vestrion::agent::phpmyadmin
