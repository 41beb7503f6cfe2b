#include "agent/groups/phpini/phpini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::phpini {
namespace {

constexpr uint32_t kUID = 20001;
constexpr std::string_view kStamp = "2026-01-02T03:04:05Z";

std::string Block(std::string_view lines) {
  return base::Format(
      "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n; last applied: %s\n%s"
      "; ---- vestrion-overrides-end ----\n",
      kStamp, lines);
}

TEST(PHPIniTest, FilterSafe) {
  auto [kept, skipped] = FilterSafe({{"no_such_directive", "1"},
                                     {" memory_limit ", " 256M "},
                                     {"upload_max_filesize", ""},
                                     {"post_max_size", "8M\nphp_admin_value[open_basedir] = /"},
                                     {"max_execution_time", "3\r0"},
                                     {"display_errors", std::string("On\0x", 4)},
                                     {"", "1"}});
  EXPECT_EQ(skipped, 5);
  EXPECT_EQ(kept, (std::vector<Entry>{{"memory_limit", "256M"}, {"upload_max_filesize", ""}}));
}

TEST(PHPIniTest, RenderBlockKinds) {
  EXPECT_EQ(RenderBlock({{"display_errors", "On"}, {"memory_limit", "256M"}}, kStamp),
            Block("php_admin_value[display_errors] = On\nphp_value[memory_limit] = 256M\n"));
  EXPECT_EQ(RenderBlock({}, kStamp).size(), 68 + 1 + 16 + kStamp.size() + 1 + 34 + 1);
}

TEST(PHPIniTest, SpliceRemoveParseTable) {
  const std::string block = Block("php_value[memory_limit] = 256M\n");
  const std::string tail = Block("php_value[memory_limit] = 256M\n").substr(0, block.size() - 1);
  struct Case {
    std::string Name, Content, Want;
  };
  const std::vector<Case> cases = {
      {"own section last", "[u20001]\nuser = u20001\n\n\n", "[u20001]\nuser = u20001\n\n" + tail},
      {"section followed by another", "[u20001]\nuser = u\n\n[u20002]\nuser = v\n",
       "[u20001]\nuser = u\n\n" + tail + "\n\n[u20002]\nuser = v\n"},
      {"no own section", "[global]\nx = 1", "[global]\nx = 1\n\n" + block},
      {"empty file", "", "\n\n" + block},
      {"old block replaced", "[u20001]\nuser = u\n\n" + Block("php_value[x] = 1\n") + "\n[u20002]\n",
       "[u20001]\nuser = u\n\n" + tail + "\n\n[u20002]\n"},
  };
  for (const Case& c : cases) {
    const std::string got = SpliceBlock(c.Content, block, "u20001");
    EXPECT_EQ(got, c.Want) << c.Name;
    EXPECT_EQ(SpliceBlock(got, block, "u20001"), got) << c.Name << ": applying twice leaves one block";
    EXPECT_EQ(ParseBlock(got), (std::vector<Entry>{{"memory_limit", "256M"}})) << c.Name;
  }
  EXPECT_EQ(RemoveBlock("[u1]\na = 1\n\n" + block + "[u2]\n"), "[u1]\na = 1\n[u2]\n");
  EXPECT_EQ(RemoveBlock("[u1]\n; ---- vestrion-overrides-start"), "[u1]\n; ---- vestrion-overrides-start");
  EXPECT_EQ(SpliceBlock("[u1]\na = 1\n\n" + block, "", "u1"), "[u1]\na = 1\n");
}

TEST(PHPIniTest, ParseBlockLines) {
  const std::string content = Block(
      "php_value[ memory_limit ] = 256M \r\n"
      "; a comment\n"
      "\n"
      "garbage\n"
      "php_value]x[ = 1\n"
      "php_value[y] 2 =\n"
      "php_admin_value[display_errors] = Off\n");
  EXPECT_EQ(ParseBlock(content),
            (std::vector<Entry>{{"memory_limit", "256M"}, {"y", ""}, {"display_errors", "Off"}}));
  EXPECT_TRUE(ParseBlock("[u1]\nuser = u\n").empty());
}

class PHPIniManagerTest : public testing::Test {
 protected:
  std::string Pool(std::string_view version) const { return fpm_.PoolPath(kUID, version); }
  void WritePool(std::string_view version, const std::string& text) const {
    ASSERT_TRUE(base::MkdirAll(dir_.Join(std::string(version) + "/fpm/accounts"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Pool(version), text));
  }
  rpc::Response Call(const std::string& method, const std::string& params) {
    return d_.Dispatch(base::Context(),
                       rpc::Request{.Method = method, .Params = base::json::RawJson{params}});
  }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  phpfpm::Manager fpm_{runner_,
                       systemd_,
                       {.PoolRoot = dir_.path(),
                        .RunDir = dir_.Join("run"),
                        .UnitDir = dir_.Join("units"),
                        .ReloadInterval = std::chrono::milliseconds(0)}};
  Handlers h_{base::Logger::Discard(), fpm_, [] { return std::string(kStamp); }};
  Dispatcher d_{std::nullopt};
  void SetUp() override { h_.Register(d_); }
};

TEST_F(PHPIniManagerTest, WritesEveryPoolAndReloadsEachVersion) {
  WritePool("8.1", "[u20001]\nuser = u20001\n");
  WritePool("8.3", "[u20001]\nuser = u20001\n");
  const rpc::Response r = Call("SetPHPIniOverrides", R"({"uid":20001,"entries":[
      {"name":"memory_limit","value":"256M"},{"name":"nope","value":"1"},
      {"name":"display_errors","value":"On"}]})");
  ASSERT_FALSE(r.Error) << r.Error->Message;
  EXPECT_EQ(r.Result.Text, base::Format(R"({"path":"%s","count":2,"skipped":1})", Pool("8.1")));
  const std::string want = "[u20001]\nuser = u20001\n\n" +
                           Block("php_admin_value[display_errors] = On\nphp_value[memory_limit] = 256M\n");
  EXPECT_EQ(*base::ReadFile(Pool("8.1")) + "\n", want);
  EXPECT_EQ(*base::ReadFile(Pool("8.3")) + "\n", want);
  const std::vector<std::string> calls = runner_.CallLines();
  // Each version's master is tested with every pool and reloaded (started: the fake's does
  // not run).
  const std::vector<std::string> expected = {
      "systemctl daemon-reload",
      base::Format("php-fpm8.1 -t --fpm-config %s/8.1/fpm/vestrion-fpm.conf", dir_.path()),
      "systemctl is-active vestrion-php8.1-fpm.service",
      "systemctl enable --now vestrion-php8.1-fpm.service",
      "systemctl daemon-reload",
      base::Format("php-fpm8.3 -t --fpm-config %s/8.3/fpm/vestrion-fpm.conf", dir_.path()),
      "systemctl is-active vestrion-php8.3-fpm.service",
      "systemctl enable --now vestrion-php8.3-fpm.service"};
  EXPECT_EQ(calls, expected);

  const rpc::Response got = Call("GetPHPIniOverrides", R"({"uid":20001})");
  EXPECT_EQ(got.Result.Text,
            R"({"entries":[{"name":"display_errors","value":"On"},{"name":"memory_limit","value":"256M"}]})");

  // An unchanged list with the same stamp writes and reloads nothing.
  ASSERT_FALSE(Call("SetPHPIniOverrides", R"({"uid":20001,"entries":[{"name":"memory_limit","value":"256M"},
      {"name":"display_errors","value":"On"}]})")
                   .Error);
  EXPECT_EQ(runner_.CallLines().size(), expected.size());

  ASSERT_TRUE(h_.RemoveAccountData(base::Context(), kUID));
  EXPECT_EQ(*base::ReadFile(Pool("8.1")), "[u20001]\nuser = u20001\n");
  EXPECT_EQ(Call("GetPHPIniOverrides", R"({"uid":20001})").Result.Text, R"({"entries":[]})");
}

TEST_F(PHPIniManagerTest, NoPoolWritesNothing) {
  const rpc::Response r =
      Call("SetPHPIniOverrides", R"({"uid":20001,"entries":[{"name":"memory_limit","value":"1G"}]})");
  EXPECT_EQ(r.Result.Text, R"j({"path":"(inline in pool.d)","count":0,"skipped":0})j");
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(Call("GetPHPIniOverrides", R"({"uid":20001})").Result.Text, R"({"entries":[]})");
  EXPECT_EQ(Call("SetPHPIniOverrides", R"({"uid":0})").Error->Message, "phpini.set: uid required");
  EXPECT_EQ(Call("GetPHPIniOverrides", R"({"uid":0})").Error->Message, "phpini.get: uid required");
}

TEST_F(PHPIniManagerTest, FailedTestPutsThePoolBackWithoutReload) {
  const std::string pool = "[u20001]\nuser = u20001\n";
  WritePool("8.2", pool);
  runner_.On("php-fpm8.2 -t", {.Err = "syntax error", .ExitCode = 78});
  const rpc::Response r =
      Call("SetPHPIniOverrides", R"({"uid":20001,"entries":[{"name":"memory_limit","value":"\"x"}]})");
  ASSERT_TRUE(r.Error);
  EXPECT_NE(r.Error->Message.find("rolled back"), std::string::npos) << r.Error->Message;
  EXPECT_EQ(*base::ReadFile(Pool("8.2")), pool);
  for (const std::string& call : runner_.CallLines()) {
    EXPECT_FALSE(call.starts_with("systemctl reload") || call.starts_with("systemctl restart") ||
                 call.starts_with("systemctl enable"))
        << call;
  }
}

// The version's real php-fpm judges the pool with the block; a value it cannot parse never
// stays in place.
TEST(PHPIniRealTest, RealPHPFPMTestAndRollback) {
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0) GTEST_SKIP() << "php-fpm8.2 not installed";
  testutil::TempDir dir;
  const std::string fpm_dir = dir.Join("8.2/fpm");
  ASSERT_TRUE(base::MkdirAll(fpm_dir + "/accounts", 0755));
  const std::string pool = base::Format(
      "[global]\nerror_log = %s/fpm.log\n\n"
      "[u20001]\nuser = nobody\ngroup = nogroup\nlisten = %s/u.sock\npm = ondemand\npm.max_children = 2\n",
      dir.path(), dir.path());
  ASSERT_TRUE(base::WriteFileAtomic(fpm_dir + "/accounts/u20001.conf", pool));

  base::ExecRunner exec;
  testutil::FakeRunner systemctl;  // reloads go nowhere
  struct Split final : base::Runner {
    base::Runner& Real;
    base::Runner& Fake;
    Split(base::Runner& real, base::Runner& fake) : Real(real), Fake(fake) {}
    base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
      return cmd.Argv.front() == "systemctl" ? Fake.Run(ctx, cmd) : Real.Run(ctx, cmd);
    }
  } runner(exec, systemctl);
  std::mutex systemctl_lock;
  systemd::Manager sd(runner, systemctl_lock);
  phpfpm::Manager fpm(runner, sd,
                      {.PoolRoot = dir.path(),
                       .RunDir = dir.Join("run"),
                       .UnitDir = dir.Join("units"),
                       .ReloadInterval = std::chrono::milliseconds(0)});
  Manager m(fpm, [] { return std::string(kStamp); });

  auto good = m.Apply(base::Context(), kUID, {{"memory_limit", "256M"}});
  ASSERT_TRUE(good) << good.error().str();
  EXPECT_EQ(good->Reloaded, std::vector<std::string>{"8.2"});
  const std::string with_block = *base::ReadFile(fpm_dir + "/accounts/u20001.conf");
  EXPECT_NE(with_block.find("php_value[memory_limit] = 256M"), std::string::npos);

  const size_t calls = systemctl.CallLines().size();
  auto bad = m.Apply(base::Context(), kUID, {{"memory_limit", "\"256M"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(*base::ReadFile(fpm_dir + "/accounts/u20001.conf"), with_block);
  EXPECT_EQ(systemctl.CallLines().size(), calls) << "no reload after the failed test";
}

}  // namespace
}  // namespace vestrion::agent::phpini
