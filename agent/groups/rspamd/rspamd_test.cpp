#include "agent/groups/rspamd/rspamd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::rspamd {
namespace {

using testutil::FakeRunner;

class RspamdHandlersTest : public ::testing::Test {
 protected:
  std::string Call(const std::string& method, std::string_view params) {
    rpc::Request req{.ID = 1, .Method = method};
    req.Params.Text = std::string(params);
    const rpc::Response resp = dispatcher_.Dispatch(base::Context(), req);
    if (resp.Error) return "error: " + resp.Error->Message;
    return resp.Result.Text;
  }

  testutil::TempDir dir_;
  FakeRunner runner_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  Handlers handlers_{base::Logger(log_), runner_,
                     Paths{.LocalConfDir = dir_.Join("local.d"),
                           .OverrideConfDir = dir_.Join("override.d"),
                           .MapsDir = dir_.Join("spam"),
                           .ControllerPasswordPath = dir_.Join("rspamd-controller.pw"),
                           .SocketDir = dir_.Join("spool/rspamd"),
                           .RunDir = dir_.Join("run")},
                     mail::Paths{.PostfixDir = dir_.Join("postfix"), .DovecotDir = dir_.Join("dovecot")}};
  Dispatcher dispatcher_{std::nullopt};

  void SetUp() override {
    handlers_.Register(dispatcher_);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("postfix"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("postfix/main.cf"), "myhostname = mail.example.com\n"));
  }
};

// The install ignores its params, puts the milter into main.cf and survives failing reloads.
TEST_F(RspamdHandlersTest, InstallWiresTheMilterAndOnlyLogsReloadFailures) {
  runner_.On("systemctl reload", {.Err = "not loaded", .ExitCode = 5});
  EXPECT_EQ(Call("InstallRspamd", "{not json"), "{}");
  const std::string main_cf = *base::ReadFile(dir_.Join("postfix/main.cf"));
  EXPECT_NE(main_cf.find("smtpd_milters = unix:rspamd/milter.sock"), std::string::npos) << main_cf;
  EXPECT_EQ(main_cf.find("inet:"), std::string::npos) << main_cf;
  const auto lines = runner_.CallLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"systemctl reload postfix", "systemctl reload dovecot"}));
  const auto logged = log_->Lines();
  ASSERT_GE(logged.size(), 3U);
  EXPECT_NE(logged[logged.size() - 3].find("rspamd: postfix reload failed (non-fatal)"), std::string::npos);
  EXPECT_NE(logged[logged.size() - 2].find("rspamd: dovecot reload failed (non-fatal)"), std::string::npos);
  EXPECT_NE(logged.back().find("rspamd installed and wired into postfix"), std::string::npos);
}

TEST_F(RspamdHandlersTest, MapMethodsCheckTheirParams) {
  const struct {
    std::string Method;
    std::string Params;
    std::string Want;
  } cases[] = {
      {"RenderRspamdMaps", R"({"domain":""})", "error: rspamd: domain required"},
      {"RenderRspamdMaps", "", "error: render_rspamd_maps: bad params: "},
      {"RenderRspamdMaps", R"({"domain":"a.test","whitelist":["x.example\nb.test:y.example"]})",
       "error: rspamd: list entry"},
      {"RemoveRspamdMaps", R"({"domain":"../x"})", "error: domain name"},
      {"RenderRspamdMaps", R"({"domain":"a.test","whitelist":null,"blacklist":["spam.example"]})", "{}"},
      {"RemoveRspamdMaps", R"({"domain":""})", "{}"},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.Method, c.Params);
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Params << ": " << got;
  }
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/a.test/whitelist.map")), "");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/a.test/blacklist.map")), "spam.example\n");
}

// The agent's start repairs an earlier install and only logs what failed; Postfix is pointed at
// the milter's socket even when rspamd could not be restarted on it.
TEST_F(RspamdHandlersTest, StartRepairsAndOnlyLogsFailures) {
  handlers_.Start(base::Context());
  EXPECT_TRUE(runner_.Calls().empty());
  ASSERT_TRUE(base::MkdirAll(dir_.Join("local.d"), 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_.Join("local.d/worker-controller.inc"),
                            "# Managed by vestrion-agent. Do not edit by hand.\nsecure_ip = \"::1\";\n"));
  runner_.On("systemctl is-active rspamd", {.Out = "active\n"});
  runner_.Once("systemctl restart rspamd", {.Err = "Job failed\n", .ExitCode = 1});
  handlers_.Start(base::Context());
  const std::vector<std::string> logged = log_->Lines();
  EXPECT_TRUE(std::ranges::any_of(logged, [](const std::string& line) {
    return line.find("rspamd: moving the filter onto its sockets failed") != std::string::npos &&
           line.find("rspamd: restart: exit status 1 (Job failed)") != std::string::npos;
  })) << base::Join(logged, "\n");
  EXPECT_EQ(base::ReadFile(dir_.Join("override.d/worker-controller.inc")).value_or("missing"),
            RenderControllerOverride());
  // Postfix dials the socket all the same: only rspamd may listen there.
  EXPECT_NE(base::ReadFile(dir_.Join("postfix/main.cf"))
                .value_or("")
                .find("smtpd_milters = unix:rspamd/milter.sock"),
            std::string::npos);
}

// An install of an earlier agent had Postfix hand every message to the milter on
// 127.0.0.1:11332, a port any local process could take while rspamd restarted. The agent's
// start moves rspamd onto its sockets first, then puts the milter's socket in the former
// address's place in main.cf and reloads Postfix; a second start changes neither. An rspamd
// this agent did not install leaves main.cf as it is.
TEST_F(RspamdHandlersTest, StartMovesPostfixOntoTheMiltersSocket) {
  const std::string main_cf = dir_.Join("postfix/main.cf");
  const std::string earlier =
      "myhostname = mail.example.com\nmilter_default_action = accept\nmilter_protocol = 6\n"
      "smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n"
      "non_smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n";
  ASSERT_TRUE(base::WriteFileAtomic(main_cf, earlier));
  handlers_.Start(base::Context());
  EXPECT_EQ(base::ReadFile(main_cf).value_or(""), earlier);

  ASSERT_TRUE(base::MkdirAll(dir_.Join("local.d"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("local.d/worker-controller.inc"),
                                    "# Managed by vestrion-agent. Do not edit by hand.\n"
                                    "bind_socket = \"127.0.0.1:11334\";\n"));
  runner_.On("systemctl is-active rspamd", {.Out = "active\n"});
  handlers_.Start(base::Context());
  EXPECT_EQ(base::ReadFile(main_cf).value_or(""),
            "myhostname = mail.example.com\nmilter_default_action = accept\nmilter_protocol = 6\n"
            "smtpd_milters = unix:opendkim/opendkim.sock, unix:rspamd/milter.sock\n"
            "non_smtpd_milters = unix:opendkim/opendkim.sock, unix:rspamd/milter.sock\n");
  const std::vector<std::string> lines = runner_.CallLines();
  const auto restart = std::find(lines.begin(), lines.end(), "systemctl restart rspamd");
  const auto reload = std::find(lines.begin(), lines.end(), "systemctl reload postfix");
  ASSERT_NE(restart, lines.end());
  ASSERT_NE(reload, lines.end());
  EXPECT_LT(restart, reload) << "postfix was pointed at the socket before rspamd listened there";
  EXPECT_NE(log_->Lines().back().find("listens on sockets only postfix and root reach"), std::string::npos)
      << log_->Lines().back();

  const size_t before = runner_.Calls().size();
  handlers_.Start(base::Context());
  const std::vector<std::string> again = runner_.CallLines();
  EXPECT_EQ(std::count_if(again.begin() + static_cast<ptrdiff_t>(before), again.end(),
                          [](const std::string& l) { return l.starts_with("systemctl"); }),
            0);
}

TEST_F(RspamdHandlersTest, StatusWithoutThePackageRunsNoSystemctl) {
  runner_.On("dpkg -s", {.ExitCode = 1});
  EXPECT_EQ(Call("RspamdStatus", "[1]"), R"({"installed":false,"active":false})");
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s rspamd"});
}

}  // namespace
}  // namespace vestrion::agent::rspamd
