/*
 * Tests the engine mode switch at three levels: the text rewrite alone, the handler behind a
 * dispatcher with a fake command runner, and the handler with a real "nginx -t". The two fixtures
 * each build a configuration file in a temporary directory and compare three things after a call:
 * the reply, the file's text and the commands that were run. Both start with the engine on, so a
 * call with "On" is the unchanged case and the other modes are changes. The real nginx tests are
 * skipped on hosts without nginx, its ModSecurity module or the shipped configuration.
 */
#include "agent/groups/waf/waf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::waf {
namespace {

namespace fs = std::filesystem;

TEST(SetEngineModeTest, Table) {
  struct Case {
    std::string Name, Text, Want;
    int Engines;
  };
  const std::vector<Case> cases = {
      {"one line", "# head\nSecRuleEngine DetectionOnly\nSecRequestBodyAccess On\n",
       "# head\nSecRuleEngine Off\nSecRequestBodyAccess On\n", 1},
      {"two lines in the first column", "SecRuleEngine On\nX 1\nSecRuleEngine\tDetectionOnly\n",
       "SecRuleEngine Off\nX 1\nSecRuleEngine Off\n", 2},
      {"whatever follows the mode goes", "SecRuleEngine On # keep blocking\r\nSecRuleEngine \n",
       "SecRuleEngine Off\nSecRuleEngine Off\n", 2},
      {"no final line feed", "SecRuleEngine On", "SecRuleEngine Off", 1},
      {"only an indented line", "  SecRuleEngine On\n\tSecRuleEngine On\n",
       "  SecRuleEngine On\n\tSecRuleEngine On\n", 0},
      {"commented out", "#SecRuleEngine On\n# SecRuleEngine On\n", "#SecRuleEngine On\n# SecRuleEngine On\n",
       0},
      {"another directive with the same start", "SecRuleEngineOn\nSecRuleEngine2 On\nSecRuleEngine\n",
       "SecRuleEngineOn\nSecRuleEngine2 On\nSecRuleEngine\n", 0},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    // No input contains "Off", so a line that was left alone can't pass for a replaced one.
    const auto [text, engines] = SetEngineMode(c.Text, "Off");
    EXPECT_EQ(text, c.Want) << c.Name;
    EXPECT_EQ(engines, c.Engines) << c.Name;
  }
}

// Sends requests through the dispatcher as JSON, so decoding of parameters and wrapping of errors
// are tested along with the handler. Commands go to the fake runner, which records them and can be
// told to fail.
class WAFTest : public testing::Test {
 protected:
  void SetUp() override {
    // Mode 0600 differs from the 0644 that ModeTable expects after a change, so that check can't
    // pass on the starting permissions.
    ASSERT_TRUE(base::WriteFileAtomic(conf_, "# modsec\nSecRuleEngine On\nSecRequestBodyAccess On\n",
                                      {.Mode = 0600}));
    handlers_.Register(d_);
  }

  // Folds a response into one string for the tables: "ERR " and the message on failure, else the
  // result's JSON, which is "{}" for the empty reply.
  std::string Call(const std::string& mode) {
    const rpc::Response r = d_.Dispatch(
        base::Context(),
        rpc::Request{.Method = "WAFSetMode",
                     .Params = base::json::RawJson{*base::json::Marshal(rpc::WAFSetModeReq{.Mode = mode})}});
    if (r.Error) return "ERR " + r.Error->Message;
    return r.Result.Text;
  }
  // The fallback text turns an unreadable file into a plain mismatch in the comparison.
  std::string Conf() const { return base::ReadFile(conf_).value_or("<missing>"); }

  testutil::TempDir dir_;
  // Built from dir_, so it must stay below it; likewise nginx_ needs runner_, and handlers_ needs
  // sink_, nginx_ and conf_ to exist first.
  std::string conf_ = dir_.Join("modsecurity.conf");
  testutil::FakeRunner runner_;
  nginx::Manager nginx_{runner_,
                        nginx::Config{.SitesDir = dir_.Join("sites"), .AcmeRoot = dir_.Join("acme")}};
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  Handlers handlers_{base::Logger(sink_), nginx_, conf_};
  Dispatcher d_{std::nullopt};
};

TEST_F(WAFTest, ModeTable) {
  struct Case {
    std::string Mode, Want;
  };
  // Order matters for the accepted modes. The file starts at On, so DetectionOnly, Off and On are
  // each a change from the one before; with On first, that call would run no commands. The entry
  // with a line break would add a second engine line if it were let through.
  const std::vector<Case> cases = {
      {"on", R"(ERR waf_set_mode: invalid mode "on" (want On|DetectionOnly|Off))"},
      {"ON", R"(ERR waf_set_mode: invalid mode "ON" (want On|DetectionOnly|Off))"},
      {"", R"(ERR waf_set_mode: invalid mode "" (want On|DetectionOnly|Off))"},
      {"Off\nSecRuleEngine On",
       R"(ERR waf_set_mode: invalid mode "Off\nSecRuleEngine On" (want On|DetectionOnly|Off))"},
      {"DetectionOnly", "{}"},
      {"Off", "{}"},
      {"On", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.Mode), c.Want) << c.Mode;
    if (c.Want == "{}") {
      EXPECT_EQ(Conf(), "# modsec\nSecRuleEngine " + c.Mode + "\nSecRequestBodyAccess On\n");
    }
  }
  // Three accepted modes give three pairs of test and reload; the four rejected ones add nothing.
  EXPECT_EQ(runner_.CallLines(),
            (std::vector<std::string>{"nginx -t", "nginx -s reload", "nginx -t", "nginx -s reload",
                                      "nginx -t", "nginx -s reload"}));
  struct stat st {};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_TRUE(Call(R"(x)").starts_with("ERR"));
  // A number where a string belongs fails while the parameters are decoded, so the message differs
  // from the one for an invalid mode.
  const rpc::Response bad = d_.Dispatch(
      base::Context(), rpc::Request{.Method = "WAFSetMode", .Params = base::json::RawJson{R"({"mode":1})"}});
  ASSERT_TRUE(bad.Error);
  EXPECT_TRUE(bad.Error->Message.starts_with("waf_set_mode: bad params: ")) << bad.Error->Message;
}

TEST_F(WAFTest, UnchangedModeTestsAndReloadsNothing) {
  EXPECT_EQ(Call("On"), "{}");
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{});
  const auto lines = sink_->Lines();
  // The call is logged even when nothing changed; the "changed" field tells the two cases apart.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("msg":"waf: engine mode set","mode":"On","changed":false)"), std::string::npos)
      << lines[0];
  EXPECT_EQ(Call("Off"), "{}");
  EXPECT_NE(sink_->Lines().back().find(R"("mode":"Off","changed":true)"), std::string::npos);
}

TEST_F(WAFTest, FilesWithoutAnEngineLine) {
  // An indented directive doesn't count as an engine line, so the handler finds zero and returns
  // before it writes.
  ASSERT_TRUE(base::WriteFileAtomic(conf_, "  SecRuleEngine On\n"));
  EXPECT_EQ(Call("Off"), "ERR waf_set_mode: no SecRuleEngine directive in " + conf_);
  EXPECT_EQ(Conf(), "  SecRuleEngine On\n");
  fs::remove(conf_);
  EXPECT_TRUE(Call("Off").starts_with("ERR waf_set_mode: read " + conf_ + ": ")) << Call("Off");
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{});
}

TEST_F(WAFTest, FailedTestRestoresAndFailedReloadKeeps) {
  // The failure applies to a single "nginx -t"; the second call below gets past its test and
  // reaches the reload.
  runner_.Once("nginx -t", {.Err = "nginx: [emerg] unknown directive \"bogus\"\n", .ExitCode = 1});
  EXPECT_EQ(Call("Off"),
            "ERR waf_set_mode: nginx test failed, rolled back: nginx -t: exit status 1 "
            "(nginx: [emerg] unknown directive \"bogus\")");
  EXPECT_EQ(Conf(), "# modsec\nSecRuleEngine On\nSecRequestBodyAccess On\n");

  // The rollback put On back, so asking for Off is a change again; otherwise this call would not
  // get as far as the reload.
  runner_.Once("nginx -s reload", {.Err = "nginx: [error] invalid PID number\n", .ExitCode = 1});
  EXPECT_EQ(Call("Off"),
            "ERR waf_set_mode: reload: nginx reload: exit status 1 (nginx: [error] invalid PID number)");
  // The new text stays after a failed reload, because it had already passed the test.
  EXPECT_EQ(Conf(), "# modsec\nSecRuleEngine Off\nSecRequestBodyAccess On\n");
}

// The host's nginx with the ModSecurity module, in a temporary prefix: "nginx -t" runs for real
// on a configuration that loads the module and a copy of the shipped modsecurity.conf; reloads
// go to the fake runner.
class PrefixRunner final : public base::Runner {
 public:
  PrefixRunner(std::string prefix, testutil::FakeRunner& reloads)
      : prefix_(std::move(prefix)), reloads_(reloads) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    // Only the exact command "nginx -t" reaches the real program. Everything else, reloads
    // included, goes to the fake, so no running nginx on the host is signalled.
    if (cmd.Argv != std::vector<std::string>{"nginx", "-t"}) return reloads_.Run(ctx, cmd);
    // Counted here because the fake runner doesn't see these commands.
    ++tests_;
    base::Command real = cmd;
    // The prefix and the explicit configuration path keep the host's own nginx.conf out of the
    // test. With "-e stderr" early errors also go to the output, not to the default log file.
    real.Argv = {"nginx", "-p", prefix_, "-e", "stderr", "-c", prefix_ + "/nginx.conf", "-t"};
    return real_.Run(ctx, real);
  }
  int tests() const { return tests_; }

 private:
  std::string prefix_;
  testutil::FakeRunner& reloads_;
  base::ExecRunner real_{{"LC_ALL=C"}};
  int tests_ = 0;
};

constexpr std::string_view kModule = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
constexpr std::string_view kShippedDir = "/usr/share/nginx/docs/modsecurity";

class WAFRealNginxTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
    if (!fs::exists(kModule)) GTEST_SKIP() << "the ModSecurity module for nginx is not installed";
    if (!fs::exists(std::string(kShippedDir) + "/modsecurity.conf"))
      GTEST_SKIP() << "no shipped modsecurity.conf";
    const std::string p = dir_.path();
    ASSERT_TRUE(base::MkdirAll(p + "/modsec", 0755));
    ASSERT_TRUE(base::MkdirAll(p + "/logs", 0755));
    // The shipped configuration refers to this file by a relative name, so it has to sit beside
    // the copy.
    fs::copy_file(std::string(kShippedDir) + "/unicode.mapping", p + "/modsec/unicode.mapping");
    // The shipped file, with its engine line as the host's set-up leaves it and its audit log
    // in the prefix rather than the host's log directory.
    auto shipped = base::ReadFile(std::string(kShippedDir) + "/modsecurity.conf");
    ASSERT_TRUE(shipped);
    std::string text = SetEngineMode(*shipped, "On").first;
    const std::string audit = "SecAuditLog /var/log/nginx/modsec_audit.log";
    const size_t at = text.find(audit);
    // If the shipped text no longer has this exact line, set-up stops here, before replace would
    // be called with npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, audit.size(), "SecAuditLog " + p + "/logs/modsec_audit.log");
    // Taken after both edits, so it equals what is written to conf_ and serves as the baseline for
    // later comparisons.
    original_ = text;
    ASSERT_TRUE(base::WriteFileAtomic(conf_, text));
    ASSERT_TRUE(base::WriteFileAtomic(p + "/modsec/main.conf", "Include " + conf_ + "\n"));
    WriteNginxConf("");
  }

  // Writes the main configuration; extra lands inside the http block, after the server, which lets
  // a test plant a directive that nginx rejects.
  void WriteNginxConf(const std::string& extra) {
    const std::string p = dir_.path();
    ASSERT_TRUE(base::WriteFileAtomic(
        p + "/nginx.conf",
        base::Format("load_module %s;\npid %s/nginx.pid;\nerror_log stderr;\nevents {}\nhttp {\n"
                     "  access_log off;\n  client_body_temp_path %s/logs/body;\n"
                     "  modsecurity off;\n  modsecurity_rules_file %s/modsec/main.conf;\n"
                     "  server { listen 127.0.0.1:1; modsecurity on; }\n%s}\n",
                     kModule, p, p, p, extra)));
  }

  // Calls the handler directly, without a dispatcher, but answers in the same form as the other
  // fixture's Call.
  std::string Call(const std::string& mode) {
    auto r = handlers_.WAFSetMode(base::Context(), {.Mode = mode});
    return r ? "{}" : "ERR " + r.error().Message();
  }
  std::string Conf() const { return base::ReadFile(conf_).value_or("<missing>"); }

  testutil::TempDir dir_;
  std::string conf_ = dir_.Join("modsec/modsecurity.conf");
  std::string original_;
  testutil::FakeRunner reloads_;
  // Keeps a reference to reloads_ and takes its prefix from dir_, so both must be declared above
  // it.
  PrefixRunner runner_{dir_.path(), reloads_};
  nginx::Manager nginx_{runner_,
                        nginx::Config{.SitesDir = dir_.Join("sites"), .AcmeRoot = dir_.Join("acme")}};
  Handlers handlers_{base::Logger::Discard(), nginx_, conf_};
};

TEST_F(WAFRealNginxTest, EveryModePassesTheRealTestAndReloads) {
  // On comes last because the file starts there; in this order all three calls change the file,
  // which gives the three tests and three reloads counted below.
  for (const std::string mode : {"DetectionOnly", "Off", "On"}) {
    EXPECT_EQ(Call(mode), "{}") << mode;
    // The expected text is derived from the original each time, so this also shows that repeated
    // switches leave the rest of the file alone.
    EXPECT_EQ(Conf(), SetEngineMode(original_, mode).first);
  }
  EXPECT_EQ(runner_.tests(), 3);
  EXPECT_EQ(reloads_.CallLines(),
            (std::vector<std::string>{"nginx -s reload", "nginx -s reload", "nginx -s reload"}));

  // The mode in force: neither tested nor reloaded.
  EXPECT_EQ(Call("On"), "{}");
  EXPECT_EQ(runner_.tests(), 3);
  EXPECT_EQ(reloads_.CallLines().size(), 3U);
}

TEST_F(WAFRealNginxTest, AFailingTestKeepsTheOldMode) {
  // The fault sits in nginx.conf, not in the rewritten file, so a valid mode change still fails
  // the test and has to be undone.
  WriteNginxConf("  bogus_directive on;\n");
  const std::string got = Call("Off");
  EXPECT_TRUE(got.starts_with("ERR waf_set_mode: nginx test failed, rolled back: nginx -t: exit status 1 ("))
      << got;
  // The rejected directive's name shows that nginx's own output reaches the caller inside the
  // error.
  EXPECT_NE(got.find("bogus_directive"), std::string::npos) << got;
  EXPECT_EQ(Conf(), original_);
  EXPECT_EQ(reloads_.CallLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vestrion::agent::waf
