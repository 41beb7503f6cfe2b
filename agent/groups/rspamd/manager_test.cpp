#include "agent/groups/rspamd/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::rspamd {
namespace {

using testutil::FakeRunner;

// Golden files are rewritten from the renders with VESTRION_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VESTRION_RSPAMD_TESTDATA) + "/" + name;
  if (std::getenv("VESTRION_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, got));
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << path << " is missing; run with VESTRION_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, *want) << name;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RenderTest, EveryLocalFileMatchesItsGolden) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"worker-proxy.inc", RenderWorkerProxy()},
      {"worker-normal.inc", RenderWorkerNormal()},
      {"worker-controller.inc", RenderWorkerController("0123abcd")},
      {"classifier-bayes.conf", RenderClassifierBayes()},
      {"multimap.conf", RenderMultimap("/var/lib/vestrion/spam")},
      {"actions.conf", RenderActions()},
      {"override-worker-controller.inc", RenderControllerOverride()},
  };
  for (const auto& [name, text] : files) ExpectGolden(name, text);
}

TEST(KeyTest, EntriesKeyOnTheRecipientDomainAndTheSenderDomain) {
  const struct {
    std::string_view Entry;
    std::string_view Want;
  } cases[] = {
      {"partner.example", "a.test:partner.example"},
      {"@Partner.Example", "a.test:partner.example"},
      {" spaced.example ", "a.test:spaced.example"},
      // An address never equals a sender domain, so it never matches: no domain is widened.
      {"someone@partner.example", "a.test:someone@partner.example"},
      // An entry dressed as another domain's key stays under the domain that listed it.
      {"b.test:spammer.example", "a.test:b.test:spammer.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOf("a.test", c.Entry), c.Want) << c.Entry;
  const std::string_view bad[] = {"evil.example\nx.test:friend.example", "a\rb", std::string_view("a\0b", 3),
                                  "tab\t", "del\x7f"};
  for (std::string_view entry : bad) EXPECT_TRUE(CheckEntry(entry)) << entry;
  EXPECT_FALSE(CheckEntry("ünïcode.example"));
}

class RspamdManagerTest : public ::testing::Test {
 protected:
  Paths TestPaths() const {
    return {.LocalConfDir = dir_.Join("local.d"),
            .OverrideConfDir = dir_.Join("override.d"),
            .MapsDir = dir_.Join("spam"),
            .ControllerPasswordPath = dir_.Join("state/rspamd-controller.pw"),
            .SocketDir = dir_.Join("spool/rspamd"),
            .RunDir = dir_.Join("run")};
  }
  std::string ConfPath(const std::string& name) const { return dir_.Join("local.d/" + name); }
  // The commands that give the milter's socket directory its owner and mode.
  std::vector<std::string> SocketDirCalls() const {
    return {"chown _rspamd:postfix " + dir_.Join("spool/rspamd"), "chmod 2750 " + dir_.Join("spool/rspamd")};
  }

  testutil::TempDir dir_;
  FakeRunner runner_;
  Manager manager_{runner_, TestPaths()};
};

TEST_F(RspamdManagerTest, FirstInstallInstallsWritesAndRestarts) {
  runner_.On("dpkg -s rspamd", {.ExitCode = 1});
  ASSERT_TRUE(manager_.Install(base::Context()));
  std::vector<std::string> want = {"dpkg -s rspamd", "apt-get install -y rspamd"};
  const std::vector<std::string> dir_calls = SocketDirCalls();
  want.insert(want.end(), dir_calls.begin(), dir_calls.end());
  want.insert(want.end(),
              {"chgrp _rspamd " + ConfPath("worker-controller.inc"), "chgrp -R _rspamd " + dir_.Join("spam"),
               "chmod -R g+rX " + dir_.Join("spam"), "systemctl enable rspamd", "systemctl restart rspamd"});
  EXPECT_EQ(runner_.CallLines(), want);
  // Every worker listens on a unix socket: the milter beside Postfix, the others in rspamd's
  // own run directory.
  EXPECT_EQ(*base::ReadFile(ConfPath("worker-proxy.inc")), RenderWorkerProxy(dir_.Join("spool/rspamd")));
  EXPECT_NE(RenderWorkerProxy(dir_.Join("spool/rspamd"))
                .find("bind_socket = \"" + dir_.Join("spool/rspamd") + "/milter.sock mode=0660\";"),
            std::string::npos);
  EXPECT_EQ(*base::ReadFile(ConfPath("worker-normal.inc")), RenderWorkerNormal(dir_.Join("run")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("spool/rspamd")));
  EXPECT_EQ(runner_.Calls()[1].Env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
  auto password = base::ReadFile(dir_.Join("state/rspamd-controller.pw"));
  ASSERT_TRUE(password);
  ASSERT_EQ(password->size(), 65U);
  EXPECT_EQ(password->find_first_not_of("0123456789abcdef"), 64U);
  EXPECT_EQ(ModeOf(dir_.Join("state/rspamd-controller.pw")), 0600U);
  EXPECT_EQ(*base::ReadFile(ConfPath("worker-controller.inc")),
            RenderWorkerController(password->substr(0, 64), dir_.Join("run")));
  EXPECT_EQ(ModeOf(ConfPath("worker-controller.inc")), 0640U);
  EXPECT_EQ(base::ReadFile(dir_.Join("override.d/worker-controller.inc")).value_or("missing"),
            RenderControllerOverride());
  EXPECT_EQ(*base::ReadFile(ConfPath("multimap.conf")), RenderMultimap(dir_.Join("spam")));
  for (const std::string_view keys : {kWhitelistKeys, kBlacklistKeys})
    EXPECT_EQ(base::ReadFile(dir_.Join("spam/" + std::string(keys))).value_or("missing"), "");
}

// A stored password, blanks and line feeds around it, is kept; nothing changes, so the
// service is started rather than restarted.
TEST_F(RspamdManagerTest, SecondInstallReusesThePasswordAndStarts) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("state/rspamd-controller.pw"), "  s3cret \n\n"));
  ASSERT_TRUE(manager_.Install(base::Context()));
  EXPECT_EQ(*base::ReadFile(ConfPath("worker-controller.inc")),
            RenderWorkerController("s3cret", dir_.Join("run")));
  EXPECT_EQ(*base::ReadFile(dir_.Join("state/rspamd-controller.pw")), "  s3cret \n\n");
  const size_t first = runner_.Calls().size();
  ASSERT_TRUE(manager_.Install(base::Context()));
  const auto lines = runner_.CallLines();
  EXPECT_EQ(lines.back(), "systemctl start rspamd");
  EXPECT_EQ(
      std::count(lines.begin() + static_cast<ptrdiff_t>(first), lines.end(), "systemctl restart rspamd"), 0);
}

// What an earlier agent wrote: the workers on loopback ports, and a controller that trusted
// loopback, so every local process got in without the password.
constexpr std::string_view kEarlierProxy =
    "# Managed by vestrion-agent. Do not edit by hand.\n"
    "milter = yes;\n"
    "bind_socket = \"127.0.0.1:11332\";\n";
constexpr std::string_view kEarlierController =
    "# Managed by vestrion-agent. Do not edit by hand.\n"
    "bind_socket = \"127.0.0.1:11334\";\n"
    "password = \"s3cret\";\n"
    "enable_password = \"s3cret\";\n"
    "secure_ip = \"127.0.0.1\";\n"
    "secure_ip = \"::1\";\n";

// The repair moves an earlier install's workers onto their sockets and its controller onto
// the password, and restarts a running rspamd once; a second start changes nothing and
// restarts nothing. A stopped rspamd is not started.
TEST_F(RspamdManagerTest, RepairMovesAnEarlierInstallOntoItsSocketsOnce) {
  const struct {
    std::string Name;
    std::string Active;
    bool Restarts;
  } cases[] = {{"running", "active\n", true}, {"stopped", "inactive\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRunner runner;
    runner.On("systemctl is-active rspamd", {.Out = c.Active, .ExitCode = c.Restarts ? 0 : 3});
    Manager manager(runner, TestPaths());
    ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("state/rspamd-controller.pw"), "s3cret\n", {.Mode = 0600}));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("local.d"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(ConfPath("worker-controller.inc"), kEarlierController, {.Mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(ConfPath("worker-proxy.inc"), kEarlierProxy));
    std::filesystem::remove(ConfPath("worker-normal.inc"));
    std::filesystem::remove(dir_.Join("override.d/worker-controller.inc"));

    EXPECT_TRUE(manager.Ours());
    auto repaired = manager.Repair(base::Context());
    ASSERT_TRUE(repaired) << repaired.error().Message();
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(*base::ReadFile(ConfPath("worker-controller.inc")),
              RenderWorkerController("s3cret", dir_.Join("run")));
    EXPECT_EQ(ModeOf(ConfPath("worker-controller.inc")), 0640U);
    EXPECT_EQ(base::ReadFile(dir_.Join("override.d/worker-controller.inc")).value_or("missing"),
              RenderControllerOverride());
    EXPECT_EQ(*base::ReadFile(ConfPath("worker-proxy.inc")), RenderWorkerProxy(dir_.Join("spool/rspamd")));
    EXPECT_EQ(base::ReadFile(ConfPath("worker-normal.inc")).value_or("missing"),
              RenderWorkerNormal(dir_.Join("run")));
    std::vector<std::string> want = SocketDirCalls();
    want.insert(want.end(),
                {"chgrp _rspamd " + ConfPath("worker-controller.inc"), "systemctl is-active rspamd"});
    if (c.Restarts) want.emplace_back("systemctl restart rspamd");
    EXPECT_EQ(runner.CallLines(), want);

    const size_t before = runner.Calls().size();
    auto again = manager.Repair(base::Context());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(*again);
    const auto lines = runner.CallLines();
    want = SocketDirCalls();
    want.emplace_back("chgrp _rspamd " + ConfPath("worker-controller.inc"));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()), want);
  }
}

// A controller file an administrator wrote, or none, is left alone: nothing is written or run.
TEST_F(RspamdManagerTest, RepairLeavesInstallsItDidNotMakeAlone) {
  const std::optional<std::string> cases[] = {std::nullopt,
                                              "password = \"mine\";\nsecure_ip = \"10.0.0.1\";\n"};
  for (const auto& existing : cases) {
    if (existing) {
      ASSERT_TRUE(base::MkdirAll(dir_.Join("local.d"), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(ConfPath("worker-controller.inc"), *existing));
    }
    EXPECT_FALSE(manager_.Ours());
    auto repaired = manager_.Repair(base::Context());
    ASSERT_TRUE(repaired) << repaired.error().Message();
    EXPECT_FALSE(*repaired);
    EXPECT_EQ(base::ReadFile(ConfPath("worker-controller.inc")).value_or("missing"),
              existing.value_or("missing"));
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("override.d"), ec));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("state"), ec));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("spool"), ec));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(RspamdManagerTest, FailuresNameTheirStep) {
  runner_.On("dpkg -s rspamd", {.ExitCode = 1});
  runner_.Once("apt-get", {.Err = "E: no network\n", .ExitCode = 100});
  EXPECT_EQ(manager_.Install(base::Context()).error().Message(),
            "rspamd: apt-get install: exit status 100 (E: no network)");
  runner_.On("systemctl restart", {.Err = "failed\n", .ExitCode = 1});
  EXPECT_EQ(manager_.Install(base::Context()).error().Message(), "rspamd: restart: exit status 1 (failed)");
  ASSERT_TRUE(base::WriteFileAtomic(ConfPath("worker-controller.inc"), kEarlierController));
  runner_.On("systemctl is-active rspamd", {.Out = "active\n"});
  EXPECT_EQ(manager_.Repair(base::Context()).error().Message(), "rspamd: restart: exit status 1 (failed)");
  runner_.Once("chown _rspamd:postfix", {.Err = "invalid group\n", .ExitCode = 1});
  EXPECT_EQ(manager_.Install(base::Context()).error().Message(),
            "rspamd: chown socket dir: exit status 1 (invalid group)");
}

TEST_F(RspamdManagerTest, MapsAreWrittenPerDomainAndKeyedOnTheRecipient) {
  ASSERT_TRUE(manager_.RenderMaps(base::Context(), "a.test", {"partner.example", "@Friend.Example"}, {}));
  ASSERT_TRUE(manager_.RenderMaps(base::Context(), "b.test", {}, {"partner.example"}));
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/a.test/whitelist.map")), "partner.example\n@Friend.Example\n");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/a.test/blacklist.map")), "");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/b.test/whitelist.map")), "");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/_whitelist.keys")),
            "a.test:friend.example\na.test:partner.example\n");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/_blacklist.keys")), "b.test:partner.example\n");

  ASSERT_TRUE(manager_.RemoveDomainMaps(base::Context(), "a.test"));
  EXPECT_FALSE(base::ReadFile(dir_.Join("spam/a.test/whitelist.map")));
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/_whitelist.keys")), "");
  EXPECT_EQ(*base::ReadFile(dir_.Join("spam/_blacklist.keys")), "b.test:partner.example\n");
  EXPECT_TRUE(manager_.RemoveDomainMaps(base::Context(), "a.test"));
  EXPECT_TRUE(manager_.RemoveDomainMaps(base::Context(), ""));
  EXPECT_TRUE(runner_.Calls().empty());
}

// A domain outside domain syntax, or an entry that would become several map lines, is
// refused before anything is written: one tenant cannot add keys for another's domain.
TEST_F(RspamdManagerTest, BadDomainsAndEntriesTouchNothing) {
  const struct {
    std::string Domain;
    std::vector<std::string> Whitelist;
    std::string Want;
  } cases[] = {
      {"", {}, "rspamd: domain required"},
      {"../etc", {}, "is not a valid hostname"},
      {"a.test/../../b.test", {}, "is not a valid hostname"},
      {"A.test", {}, "must be lowercase"},
      {"_whitelist.keys", {}, "is not a valid hostname"},
      {"a.test", {"ok.example", "evil.example\nb.test:spammer.example"}, "holds a control character"},
  };
  for (const auto& c : cases) {
    auto r = manager_.RenderMaps(base::Context(), c.Domain, c.Whitelist, {});
    ASSERT_FALSE(r) << c.Domain;
    EXPECT_NE(r.error().Message().find(c.Want), std::string::npos) << r.error().Message();
    if (!c.Domain.empty() && c.Domain != "a.test") {
      EXPECT_FALSE(manager_.RemoveDomainMaps(base::Context(), c.Domain));
    }
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("spam"), ec));
}

TEST_F(RspamdManagerTest, StatusReadsPackageAndService) {
  runner_.Once("dpkg -s rspamd", {.ExitCode = 1});
  EXPECT_FALSE(manager_.Status(base::Context()).Installed);
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s rspamd"});
  runner_.Once("systemctl is-active rspamd", {.Out = "active\n"});
  const StatusReport on = manager_.Status(base::Context());
  EXPECT_TRUE(on.Installed && on.Active);
  runner_.Once("systemctl is-active rspamd", {.Out = "inactive\n", .ExitCode = 3});
  EXPECT_FALSE(manager_.Status(base::Context()).Active);
}

}  // namespace
}  // namespace vestrion::agent::rspamd
