/*
 * Checks the extension manager against a fake runner that answers commands by rule and records
 * their lines, and the host reader against a real temporary directory tree. The EnsureAll tests
 * compare both the returned objects and the commands run, since the order of calls and the absence
 * of a phpdismod call are part of the behaviour. The last two tests pin which catalogue entries
 * every pool loads and how ini files and links are read.
 */
#include "agent/groups/web/phpext/phpext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::phpext {
namespace {

using Lines = std::vector<std::string>;

// Each case gives the requested names and the packages already present, then expects the exact
// command sequence. For redis with nothing installed that is the dpkg query, the apt-get install
// and phpdismod; for iconv it stops after the install, because every pool loads it.
TEST(EnsureAllTest, InstallsMissingPackagesAndLeavesThemToThePools) {
  struct Case {
    std::string Name;
    Lines Names;
    Lines Installed;  // packages dpkg knows
    Lines WantCalls;
    Lines WantObjects;
  };
  const std::vector<Case> cases = {
      {"missing extension, unknown name skipped",
       {"redis", "no-such-ext"},
       {},
       {"dpkg -s php8.3-redis", "apt-get install -y php8.3-redis", "phpdismod -v 8.3 -s fpm redis"},
       {"redis.so"}},
      {"installed extension is still switched off for fpm",
       {"intl"},
       {"php8.3-intl"},
       {"dpkg -s php8.3-intl", "phpdismod -v 8.3 -s fpm intl"},
       {"intl.so"}},
      {"modules every pool loads stay on host-wide",
       {"opcache", "mbstring", "iconv"},
       {"php8.3-opcache", "php8.3-mbstring"},
       {"dpkg -s php8.3-opcache", "dpkg -s php8.3-mbstring", "dpkg -s php8.3-iconv",
        "apt-get install -y php8.3-iconv"},
       {"opcache.so", "mbstring.so", "iconv.so"}},
      {"request order kept",
       {"xdebug", "apcu"},
       {"php8.3-xdebug", "php8.3-apcu"},
       {"dpkg -s php8.3-xdebug", "phpdismod -v 8.3 -s fpm xdebug", "dpkg -s php8.3-apcu",
        "phpdismod -v 8.3 -s fpm apcu"},
       {"xdebug.so", "apcu.so"}},
      {"nothing asked, nothing run", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Rules match in the order added: the installed packages before the catch-all.
    testutil::FakeRunner ordered;
    for (const std::string& pkg : c.Installed) ordered.On("dpkg -s " + pkg, {});
    // Every package without a rule of its own is reported missing. No rule covers apt-get, and the
    // cases rely on it succeeding.
    ordered.On("dpkg -s", {.ExitCode = 1});
    ordered.On("phpdismod", {.ExitCode = 1});  // ignored
    Manager mgr(ordered);
    auto got = mgr.EnsureAll(base::Context(), "8.3", c.Names);
    // A failed ASSERT leaves the test at once, before the next line dereferences a result that
    // holds an error.
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.WantObjects) << c.Name;
    EXPECT_EQ(ordered.CallLines(), c.WantCalls) << c.Name;
  }
}

// Without left_out, redis is installed, imagick fails and apcu is never looked at.
TEST(EnsureAllTest, FirstFailureEndsTheRun) {
  testutil::FakeRunner runner;
  runner.On("dpkg -s", {.ExitCode = 1});
  runner.On("apt-get install -y php8.3-imagick", {.Err = "E: Unable to locate package\n", .ExitCode = 100});
  Manager mgr(runner);
  auto got = mgr.EnsureAll(base::Context(), "8.3", {"redis", "imagick", "apcu"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "phpext: apt-get install php8.3-imagick: exit status 100 (E: Unable to locate package)");
  // The last recorded call is the failed install: no phpdismod follows for imagick, and no dpkg
  // query for apcu.
  EXPECT_EQ(runner.CallLines().back(), "apt-get install -y php8.3-imagick");

  auto bad = mgr.EnsureAll(base::Context(), "7.4", {"redis"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "phpfpm: unsupported PHP version \"7.4\" (supported: 8.1, 8.2, 8.3, 8.4)");
}

// A site's rebuild (an unsuspension, a new domain) must not stay down for an extension the
// host cannot install: that one is named, and the others are loaded.
TEST(EnsureAllTest, ARebuildLeavesOutWhatCannotBeInstalled) {
  testutil::FakeRunner runner;
  runner.On("dpkg -s", {.ExitCode = 1});
  // Only apcu fails to install; redis and intl go through, and the failing phpdismod rule below
  // does not put them among those left out.
  runner.On("apt-get install -y php8.3-apcu", {.Err = "E: Unable to locate package\n", .ExitCode = 100});
  runner.On("phpdismod", {.ExitCode = 1});
  Manager mgr(runner);
  Lines left_out;
  auto got = mgr.EnsureAll(base::Context(), "8.3", {"redis", "apcu", "intl"}, &left_out);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Lines{"redis.so", "intl.so"}));
  EXPECT_EQ(left_out, Lines{"apcu"});

  Lines none;
  // The list of names is empty, so the refusal can only come from the version check ahead of the
  // loop.
  auto bad = mgr.EnsureAll(base::Context(), "7.4", {}, &none);
  ASSERT_FALSE(bad) << "an unsupported version is refused, not passed over";
}

TEST(EnabledForEveryPoolTest, CatalogueEntriesThatEveryPoolLoads) {
  Lines every;
  for (const types::PHPExtension& e : types::PHPExtensionCatalog()) {
    if (EnabledForEveryPool(e.Name)) every.push_back(e.Name);
  }
  // In catalogue order. mbstring is not among kCommonModules and qualifies through phpfpm's
  // kBaseModules. A new catalogue entry that every pool loads has to be added here.
  EXPECT_EQ(every, (Lines{"opcache", "mbstring", "iconv", "exif", "ftp"}));
}

TEST(ReadHostModulesTest, ReadsWhatThePackagesAndFPMEnabled) {
  testutil::TempDir root;
  const std::string v = root.path() + "/8.2";
  ASSERT_TRUE(base::MkdirAll(v + "/mods-available", 0755));
  // The text of the files does not matter, as only their names and readability are used. pdo is
  // present to show that a module outside the catalogue is left out.
  for (const std::string name : {"opcache", "intl", "mbstring", "pdo", "redis"})
    ASSERT_TRUE(base::WriteFileAtomic(v + "/mods-available/" + name + ".ini", "extension=x.so\n"));
  ASSERT_TRUE(base::MkdirAll(v + "/fpm/conf.d", 0755));
  // As the packages link them; redis's link points at a file that is gone.
  ASSERT_EQ(::symlink("../../mods-available/opcache.ini", (v + "/fpm/conf.d/10-opcache.ini").c_str()), 0);
  ASSERT_EQ(::symlink("../../mods-available/mbstring.ini", (v + "/fpm/conf.d/20-mbstring.ini").c_str()), 0);
  ASSERT_EQ(::symlink("../../mods-available/pdo.ini", (v + "/fpm/conf.d/10-pdo.ini").c_str()), 0);
  // The dangling link keeps redis out of Everywhere, while its file in mods-available still makes
  // it Installed.
  ASSERT_EQ(::symlink("../../mods-available/gone.ini", (v + "/fpm/conf.d/20-redis.ini").c_str()), 0);
  // Without the .ini ending the name yields no module.
  ASSERT_TRUE(base::WriteFileAtomic(v + "/fpm/conf.d/README", "not a module\n"));

  auto got = ReadHostModules(root.path(), "8.2");
  ASSERT_TRUE(got) << got.error().Message();
  // Sorted by name, the list would begin with intl; the expected order shows that the catalogue
  // decides.
  EXPECT_EQ(got->Installed, (Lines{"opcache", "redis", "intl", "mbstring"})) << "catalogue order";
  EXPECT_EQ(got->Everywhere, (Lines{"opcache", "mbstring"}));

  // 8.4 is a supported version with no directory under this root, so it reads as empty and not as
  // an error.
  auto none = ReadHostModules(root.path(), "8.4");
  ASSERT_TRUE(none) << "a version that is not installed has nothing";
  EXPECT_TRUE(none->Installed.empty() && none->Everywhere.empty());
  EXPECT_FALSE(ReadHostModules(root.path(), "../8.2")) << "the version is checked before any path is made";
}

}  // namespace
}  // namespace vestrion::agent::phpext
