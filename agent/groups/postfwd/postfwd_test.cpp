/*
 * Checks the rendered files, the version test and the handlers from request to answer. The render
 * and version tests call plain functions; the rest use a fixture that runs the real handlers and
 * managers on files in a temporary directory, with a fake runner recording the commands and
 * supplying their results. Because the exact command lists are compared, adding, dropping or
 * reordering a command in Manager breaks these tests even when the files come out the same.
 */
#include "agent/groups/postfwd/postfwd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::postfwd {
namespace {

using testutil::FakeRunner;

// Golden files are rewritten from the renders with VESTRION_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VESTRION_POSTFWD_TESTDATA) + "/" + name;
  // With the variable set, the render is written and nothing is compared, so such a run passes
  // whatever the render holds; look at the changed golden files before keeping them.
  if (std::getenv("VESTRION_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, got));
    return;
  }
  auto want = base::ReadFile(path);
  // ASSERT leaves only this helper, so the caller still goes on to its next golden file.
  ASSERT_TRUE(want) << path << " is missing; run with VESTRION_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, *want) << name;
}

// Between them the two rule files cover both item forms and both sources of limits: v1 has the
// bare item with given limits, v2 the "$" item with the defaults 100, 500 and 500. The settings
// file is rendered for the real paths, not the temporary ones.
TEST(RenderTest, RuleFilesMatchTheirGoldens) {
  ExpectGolden("postfwd.cf.v1", RenderConf({.MsgsPerHour = 2, .MsgsPerDay = 10, .RcptsPerHour = 20}, true));
  ExpectGolden("postfwd.cf.v2", RenderConf({}, false));
  ExpectGolden("postfwd.defaults", RenderDefaults({}));
}

// Each field is judged alone: {7, 0, 9} becomes {7, 500, 9}. The row of ones pins the boundary, 1
// being the lowest value that is kept.
TEST(RenderTest, OnlyValuesBelowOneTakeTheDefaults) {
  const struct {
    Limits In;
    Limits Want;
  } cases[] = {
      {{}, {100, 500, 500}},
      {{-5, 0, -1}, {100, 500, 500}},
      {{1, 1, 1}, {1, 1, 1}},
      {{7, 0, 9}, {7, 500, 9}},
  };
  for (const auto& c : cases) {
    const Limits got = WithDefaults(c.In);
    EXPECT_EQ(got.MsgsPerHour, c.Want.MsgsPerHour);
    EXPECT_EQ(got.MsgsPerDay, c.Want.MsgsPerDay);
    EXPECT_EQ(got.RcptsPerHour, c.Want.RcptsPerHour);
  }
}

// The release must directly follow the program's name. "postfwd2 1.35" matches through "postfwd2 "
// followed by "1.", while in "postfwd 2.03 (Net::DNS 1.36)" the "1." belongs to another module and
// must not count. The upper-case row relies on the text being lowered first.
TEST(VersionTest, EveryOneDotReleaseIsVersionOne) {
  const struct {
    std::string_view Text;
    bool Want;
  } cases[] = {
      {"postfwd2 1.35 (Net::DNS 1.36, Net::Server 2.013, Perl 5.036000 on linux)", true},
      {"postfwd 1.39", true},
      {"POSTFWD1 1.32", true},
      {"postfwd 2.03 (Net::DNS 1.36)", false},
      {"postfwd2 2.03", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPostfwd1(c.Text), c.Want) << c.Text;
}

// Commands without a scripted result succeed with no output, so by default the package counts as
// installed. Scripted commands match by prefix, which lets a test name "chown postfw:postfix"
// without the directory.
class PostfwdTest : public ::testing::Test {
 protected:
  // Goes through the dispatcher rather than calling the handler, so decoding of params and
  // encoding of the answer are tested too. Failures come back as "error: " plus the message, so
  // one string comparison covers both outcomes.
  std::string Call(const std::string& method, std::string_view params) {
    rpc::Request req{.ID = 1, .Method = method};
    req.Params.Text = std::string(params);
    const rpc::Response resp = dispatcher_.Dispatch(base::Context(), req);
    if (resp.Error) return "error: " + resp.Error->Message;
    return resp.Result.Text;
  }
  // A file that cannot be read gives "missing", so an expectation fails with readable text instead
  // of dereferencing an error.
  std::string Conf() const { return base::ReadFile(dir_.Join("postfix/postfwd.cf")).value_or("missing"); }
  std::string MainCf() const { return base::ReadFile(dir_.Join("postfix/main.cf")).value_or("missing"); }
  std::string Defaults() const { return base::ReadFile(paths_.DefaultsPath).value_or("missing"); }
  // The commands that give the sockets' directory its owner and mode.
  std::vector<std::string> SocketDirCalls() const {
    // WriteSettings runs both on every install and repair that reaches it, even when no file
    // changes, so they recur in the expected lists below.
    return {"chown postfw:postfix " + paths_.SocketDir, "chmod 2750 " + paths_.SocketDir};
  }

  testutil::TempDir dir_;
  FakeRunner runner_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  // Members are built in declaration order: dir_ must come before paths_, and runner_, log_ and
  // paths_ before handlers_, which uses them all.
  const Paths paths_{.ConfPath = dir_.Join("postfix/postfwd.cf"),
                     .DefaultsPath = dir_.Join("default/postfwd"),
                     .SocketDir = dir_.Join("spool/postfwd")};
  // The mail manager gets the same postfix directory, so its edits to main.cf land in the file
  // MainCf reads.
  Handlers handlers_{base::Logger(log_), runner_, paths_,
                     mail::Paths{.PostfixDir = dir_.Join("postfix"), .DovecotDir = dir_.Join("dovecot")}};
  Dispatcher dispatcher_{std::nullopt};

  void SetUp() override {
    handlers_.Register(dispatcher_);
    // The sockets' directory is not made here, because WriteSettings creates it itself.
    ASSERT_TRUE(base::MkdirAll(dir_.Join("postfix"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("default"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("postfix/main.cf"), "myhostname = mail.example.com\n"));
    // Debian's postfwd prints its version and exits 1.
    runner_.On("postfwd --version", {.Out = "postfwd2 1.35 (Net::DNS 1.36)\n", .ExitCode = 1});
  }
};

// A bare host: the package first, the bare item that 1.x counts by, the sockets' directory and
// settings, a restart, and the policy service hooked into Postfix (which is reloaded for it)
// on its unix socket.
TEST_F(PostfwdTest, InstallWithoutParamsOnABareHost) {
  runner_.On("dpkg -s postfwd", {.ExitCode = 1});
  EXPECT_EQ(Call("InstallPostfwd", ""), "{}");
  std::vector<std::string> want = {"dpkg -s postfwd", "apt-get install -y postfwd", "postfwd --version"};
  const std::vector<std::string> dir_calls = SocketDirCalls();
  want.insert(want.end(), dir_calls.begin(), dir_calls.end());
  // Both files are new, so this is a restart and not a start. The reload comes last, once postfwd
  // has been restarted with its socket settings.
  want.insert(want.end(),
              {"systemctl enable postfwd", "systemctl restart postfwd", "systemctl reload postfix"});
  EXPECT_EQ(runner_.CallLines(), want);
  EXPECT_EQ(Conf(), RenderConf({}, true));
  // Empty params leave the hourly limit below 1, hence 100 per 3600 seconds; the item has no "$"
  // because the probe reported 1.35.
  EXPECT_NE(Conf().find("action=rate(sasl_username/100/3600/DEFER Rate limit exceeded"), std::string::npos);
  EXPECT_EQ(Defaults(), RenderDefaults(paths_));
  EXPECT_NE(Defaults().find("PORT=" + paths_.SocketDir + "/postfwd.sock\n"), std::string::npos);
  const std::string main_cf = MainCf();
  EXPECT_NE(main_cf.find("check_policy_service unix:postfwd/postfwd.sock, permit"), std::string::npos)
      << main_cf;
  EXPECT_EQ(main_cf.find("inet:"), std::string::npos) << main_cf;
  EXPECT_NE(log_->Lines().back().find("postfwd installed and wired into postfix as end-of-data policy"),
            std::string::npos);
}

TEST_F(PostfwdTest, UnchangedLimitsStartNewOnesRestart) {
  // 0 and -3 both fall to 500, so this writes the limits 2, 500 and 500.
  ASSERT_EQ(Call("SetPostfwdLimits", R"({"msgs_per_hour":2,"msgs_per_day":0,"rcpts_per_hour":-3})"), "{}");
  EXPECT_EQ(Conf(), RenderConf({.MsgsPerHour = 2}, true));
  // Marks where the second call's commands begin in the runner's running record.
  const size_t first = runner_.Calls().size();
  // Leaving the two fields out renders the same file as before, so the service is only started.
  // Postfix is not reloaded either, as main.cf already names the socket.
  ASSERT_EQ(Call("SetPostfwdLimits", R"({"msgs_per_hour":2})"), "{}");
  auto lines = runner_.CallLines();
  std::vector<std::string> want = {"dpkg -s postfwd", "postfwd --version"};
  const std::vector<std::string> dir_calls = SocketDirCalls();
  want.insert(want.end(), dir_calls.begin(), dir_calls.end());
  want.insert(want.end(), {"systemctl enable postfwd", "systemctl start postfwd"});
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(first), lines.end()), want);
  // A newer postfwd is probed on each call and gets the "$" form.
  runner_.Once("postfwd --version", {.Out = "postfwd 2.03\n"});
  // The limits are the same, but the item form alone changes the rule file, and that is enough for
  // a restart.
  ASSERT_EQ(Call("SetPostfwdLimits", R"({"msgs_per_hour":2})"), "{}");
  EXPECT_EQ(Conf(), RenderConf({.MsgsPerHour = 2}, false));
  EXPECT_EQ(runner_.CallLines().back(), "systemctl restart postfwd");
}

TEST_F(PostfwdTest, FailuresAreAnsweredWithTheirStep) {
  // The wrong type is refused while decoding, before Install runs any command.
  EXPECT_TRUE(
      Call("InstallPostfwd", R"({"msgs_per_hour":"x"})").starts_with("error: install_postfwd: bad params: "));
  // The rule file is already written when chown fails, but the settings file is not.
  runner_.Once("chown postfw:postfix", {.Err = "invalid user\n", .ExitCode = 1});
  EXPECT_EQ(Call("InstallPostfwd", "{}"), "error: postfwd: chown socket dir: exit status 1 (invalid user)");
  // This restart is reached because the failed call above never wrote the settings: the rules are
  // now unchanged, yet the settings still count as changed.
  runner_.Once("systemctl restart postfwd", {.Err = "bind failed\n", .ExitCode = 1});
  EXPECT_EQ(Call("InstallPostfwd", "{}"), "error: postfwd: restart: exit status 1 (bind failed)");
  // Neither earlier call got as far as the hook, so main.cf still needs its edit and the reload is
  // attempted. The message carries the prefixes of both managers, outermost first.
  runner_.On("systemctl reload postfix", {.Err = "not running", .ExitCode = 1});
  EXPECT_TRUE(
      Call("SetPostfwdLimits", R"({"msgs_per_hour":3})")
          .starts_with("error: postfwd: wire policy into postfix: postfix: reload after rate policy"));
}

TEST_F(PostfwdTest, StatusWithoutThePackageRunsNoSystemctl) {
  runner_.On("dpkg -s", {.ExitCode = 1});
  // The answer is two false fields, not an error, and the params sent with the call do not matter.
  EXPECT_EQ(Call("PostfwdStatus", "{\"x\":1}"), R"({"installed":false,"active":false})");
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s postfwd"});
}

// An install of an earlier agent listened on 127.0.0.1:10040, open to every local process: the
// agent's start moves it onto its socket (settings, restart, main.cf, reload) and keeps its
// limits; a second start changes nothing, and a postfwd the agent did not install stays as
// it is.
TEST_F(PostfwdTest, StartMovesAnEarlierInstallOntoItsSocket) {
  // RenderConf puts the marker on the first line, which is what makes Repair accept this file as
  // the agent's own. The limit of 7 differs from the default, so a rewrite with defaults would
  // show.
  const std::string rules = RenderConf({.MsgsPerHour = 7}, true);
  const std::string packaged = "STARTUP=0\nCONF=/etc/postfix/postfwd.cf\nINET=127.0.0.1\nPORT=10040\n";
  ASSERT_TRUE(base::WriteFileAtomic(paths_.ConfPath, rules));
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DefaultsPath, packaged));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("postfix/main.cf"),
                                    "myhostname = mail.example.com\n\nsmtpd_end_of_data_restrictions = "
                                    "check_policy_service inet:127.0.0.1:10040, permit\n"));
  handlers_.Start(base::Context());
  // No dpkg, apt-get or version probe is expected: Repair does not render the rules, so it needs
  // neither the package check nor the release.
  std::vector<std::string> want = SocketDirCalls();
  want.insert(want.end(), {"systemctl restart postfwd", "systemctl reload postfix"});
  EXPECT_EQ(runner_.CallLines(), want);
  EXPECT_EQ(Defaults(), RenderDefaults(paths_));
  EXPECT_EQ(Conf(), rules);
  EXPECT_EQ(MainCf(),
            "myhostname = mail.example.com\n\nsmtpd_end_of_data_restrictions = "
            "check_policy_service unix:postfwd/postfwd.sock, permit\n");
  EXPECT_NE(log_->Lines().back().find("listens on a socket only postfix reaches"), std::string::npos);

  // On the second start the settings match and main.cf already holds the new address, leaving just
  // the directory's owner and mode to be applied again.
  const size_t first = runner_.Calls().size();
  handlers_.Start(base::Context());
  auto lines = runner_.CallLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(first), lines.end()),
            SocketDirCalls());

  // A hand-written rule file is not this agent's install.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.ConfPath, "id=R1 ; action=dunno\n"));
  // Puts the old settings back, so that a wrongly made move would have something to change.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DefaultsPath, packaged));
  const size_t second = runner_.Calls().size();
  handlers_.Start(base::Context());
  // The marker is checked before WriteSettings, so not even chown or chmod runs.
  EXPECT_EQ(runner_.Calls().size(), second);
  EXPECT_EQ(Defaults(), packaged);
}

TEST_F(PostfwdTest, FailedMoveIsLoggedNotFatal) {
  // With the marker present and no settings file, Repair writes the settings and goes on to the
  // restart, which fails; it then returns before touching main.cf.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.ConfPath, RenderConf({}, true)));
  runner_.On("systemctl restart postfwd", {.Err = "bind failed\n", .ExitCode = 1});
  handlers_.Start(base::Context());
  EXPECT_NE(log_->Lines().back().find("postfwd: restart: exit status 1 (bind failed)"), std::string::npos)
      << log_->Lines().back();
}

}  // namespace
}  // namespace vestrion::agent::postfwd
