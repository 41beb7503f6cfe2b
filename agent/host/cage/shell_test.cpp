#include "agent/host/cage/shell.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::cage {
namespace {

// The argument after the prefix, for the single argument that starts with it.
std::string ArgAfter(const std::vector<std::string>& argv, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& a : argv) {
    if (a.starts_with(prefix)) found.push_back(a.substr(prefix.size()));
  }
  EXPECT_EQ(found.size(), 1U) << prefix;
  return found.empty() ? "" : found.front();
}

TEST(ShellUnitTest, CommandForKnownUserCarriesItsNameAndUid) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uint32_t uid = nobody->pw_uid;
  const std::string u = std::to_string(uid);

  auto cmd = SpawnCommand(uid);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  const auto& argv = cmd->Argv;
  // The host's services add a binding each (PHP's versions vary from host to host).
  const std::vector<std::string> services = ServiceBinds(uid);
  ASSERT_GE(services.size(), 3U);
  // The program and its 65 arguments, and the services' bindings.
  ASSERT_EQ(argv.size(), 66U + services.size());
  const std::vector<std::string> head(argv.begin(), argv.begin() + 8);
  EXPECT_EQ(head,
            (std::vector<std::string>{"systemd-run", "--quiet", "--collect", "--wait", "--service-type=exec",
                                      "--uid=" + u, "--gid=" + u, "--slice=user-" + u + ".slice"}));
  EXPECT_TRUE(argv[8].starts_with("--unit=vestrion-shell-" + u + "-")) << argv[8];
  const std::vector<std::string> env(argv.begin() + 9, argv.begin() + 18);
  EXPECT_EQ(env,
            (std::vector<std::string>{"--setenv=HOME=/home/u" + u, "--setenv=USER=nobody",
                                      "--setenv=LOGNAME=nobody", "--setenv=SHELL=/bin/bash",
                                      "--setenv=PATH=/usr/local/bin:/usr/bin:/bin", "--setenv=LANG=C.UTF-8",
                                      "--setenv=LC_ALL=C.UTF-8", "--pty", "--setenv=TERM=xterm-256color"}));
  EXPECT_EQ(argv[argv.size() - 2], "/bin/bash");
  EXPECT_EQ(argv.back(), "-l");

  // Every property follows --property=, in the order of SpawnProperties.
  const auto props = SpawnProperties(uid);
  ASSERT_EQ(props.size(), 46U + services.size());
  for (size_t i = 0; i < props.size(); ++i) EXPECT_EQ(argv[18 + i], "--property=" + props[i]) << i;
  EXPECT_EQ(props.front(), "TemporaryFileSystem=/:ro");
  EXPECT_EQ(props[22], "BindReadOnlyPaths=/var/lib/vestrion/cage/skel/etc/passwd-" + u + ":/etc/passwd");
  EXPECT_EQ(props[23], "BindReadOnlyPaths=/var/lib/vestrion/cage/skel/etc/group-" + u + ":/etc/group");
  EXPECT_EQ(props[24], "BindPaths=/home/u" + u);
  for (size_t i = 0; i < services.size(); ++i) EXPECT_EQ(props[25 + i], services[i]) << i;
  // The shell keeps no capability and cannot regain privileges.
  EXPECT_EQ(props[props.size() - 2], "CapabilityBoundingSet=");
  EXPECT_EQ(props.back(), "AmbientCapabilities=");
  EXPECT_NE(std::ranges::find(props, "NoNewPrivileges=yes"), props.end());
  // Only the account's home is writable: every other binding is read-only.
  for (const auto& p : props) {
    if (p.starts_with("BindPaths=")) {
      EXPECT_EQ(p, "BindPaths=/home/u" + u);
    }
  }
}

// A shell or a job gets what the account's sites reach, read-only: PHP's command-line settings
// and modules, the database server's socket directory where PHP looks for it, and the account's
// own object cache. A pool's configuration names other accounts; another account's cache is
// theirs; a version directory whose name could split the property is no version.
TEST(ShellUnitTest, ServiceBindsGiveWhatTheAccountsSitesReachAndNoMore) {
  testutil::TempDir dir;
  for (const char* made : {"8.2/cli/conf.d", "8.2/mods-available", "8.2/fpm/pool.d", "7.4/mods-available",
                           "8.3/fpm/pool.d", "8.1 x/cli", "8.0:/cli", "x/cli"}) {
    ASSERT_TRUE(base::MkdirAll(dir.Join(made), 0755));
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("9.0"), "a file, not a version\n"));
  const ServicePaths paths{.PHPRoot = dir.path(), .DatabaseRunDir = "/db/run", .CacheRunRoot = "/cache"};
  EXPECT_EQ(ServiceBinds(20001, paths),
            (std::vector<std::string>{
                "BindReadOnlyPaths=" + dir.Join("7.4/mods-available") + ":/etc/php/7.4/mods-available",
                "BindReadOnlyPaths=" + dir.Join("8.2/cli") + ":/etc/php/8.2/cli",
                "BindReadOnlyPaths=" + dir.Join("8.2/mods-available") + ":/etc/php/8.2/mods-available",
                "BindReadOnlyPaths=-/db/run:/run/mysqld",
                "BindReadOnlyPaths=-/db/run:/var/run/mysqld",
                "BindReadOnlyPaths=-/cache/u20001:/run/vestrion/redis/u20001",
            }));
  // The host's defaults; a host without PHP still gets the database and its own cache.
  const std::vector<std::string> host = ServiceBinds(20001);
  ASSERT_GE(host.size(), 3U);
  EXPECT_EQ(
      std::vector<std::string>(host.end() - 3, host.end()),
      (std::vector<std::string>{"BindReadOnlyPaths=-/run/mysqld:/run/mysqld",
                                "BindReadOnlyPaths=-/run/mysqld:/var/run/mysqld",
                                "BindReadOnlyPaths=-/run/vestrion/redis/u20001:/run/vestrion/redis/u20001"}));
  for (const std::string& b : host) EXPECT_EQ(b.find("fpm"), std::string::npos) << b;
}

TEST(ShellUnitTest, UnknownUidFallsBackToGeneratedName) {
  // No user database entry for this uid on a test host.
  const uint32_t uid = 3999999;
  ASSERT_EQ(::getpwuid(uid), nullptr);
  auto cmd = SpawnCommand(uid);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(ArgAfter(cmd->Argv, "--setenv=USER="), "u3999999");
  EXPECT_EQ(ArgAfter(cmd->Argv, "--setenv=LOGNAME="), "u3999999");
  EXPECT_EQ(cmd->Argv.size(), 66U + ServiceBinds(uid).size());
}

TEST(ShellUnitTest, EveryCommandGetsItsOwnUnit) {
  auto a = SpawnCommand(20001);
  auto b = SpawnCommand(20001);
  ASSERT_TRUE(a && b);
  EXPECT_NE(ArgAfter(a->Argv, "--unit="), ArgAfter(b->Argv, "--unit="));
  EXPECT_NE(TransientUnitName(20001), TransientUnitName(20001));
}

TEST(ShellUnitTest, RefusesRoot) {
  for (auto cmd : {SpawnCommand(0), JobCommand(0, "id")}) {
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().Message(), "cage: refusing to spawn for uid 0");
  }
}

// A command line runs in the shell's cage: the same identity, slice, environment and every
// property, in a unit of its own; only the terminal is missing and bash runs the line.
TEST(ShellUnitTest, JobRunsInTheShellsCageWithoutATerminal) {
  const uint32_t uid = 20001;
  auto shell = SpawnCommand(uid);
  auto job = JobCommand(uid, "php -v; echo '%done' > $HOME/out");
  ASSERT_TRUE(shell && job);
  const auto without_unit_and_io = [](std::vector<std::string> argv) {
    std::erase_if(argv, [](const std::string& a) {
      return a.starts_with("--unit=") || a == "--pty" || a == "--pipe" || a == "--setenv=TERM=xterm-256color";
    });
    return argv;
  };
  std::vector<std::string> want = without_unit_and_io(shell->Argv);
  want.pop_back();  // -l
  want.insert(want.end(), {"-c", "php -v; echo '%done' > $HOME/out"});
  EXPECT_EQ(without_unit_and_io(job->Argv), want);
  EXPECT_EQ(std::ranges::count(job->Argv, "--pipe"), 1);
  EXPECT_EQ(std::ranges::count(job->Argv, "--pty"), 0);
  EXPECT_TRUE(ArgAfter(job->Argv, "--unit=").starts_with("vestrion-shell-20001-"));
  EXPECT_NE(ArgAfter(job->Argv, "--unit="), ArgAfter(shell->Argv, "--unit="));
}

}  // namespace
}  // namespace vestrion::agent::cage
