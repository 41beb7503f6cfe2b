#include "agent/host/hostprep/settings.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/hostsandbox/hostsandbox.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::hostprep {
namespace {

using Strings = std::vector<std::string>;

// A fixture directory stands in for /proc/sys: each case writes the two files (or leaves one
// out) and reads what the check makes of them.
TEST(HostSettingsTest, UnsafeValuesAreNamedSafeOnesPass) {
  struct Case {
    const char* name;
    const char* ports;  // nullptr: the file is missing
    const char* links;
    bool ports_root_only;
    bool links_protected;
    Strings problems;
  };
  const std::vector<Case> cases = {
      {"safe", "1024\n", "1\n", true, true, {}},
      {"ports above 1024 are still root's", "4096\n", "1\n", true, true, {}},
      {"a kernel without the port setting", nullptr, "1\n", true, true, {}},
      {"ports lowered",
       "80\n",
       "1\n",
       false,
       true,
       {"net.ipv4.ip_unprivileged_port_start is 80: any account may listen on the ports below 1024 that the "
        "platform's services use (set it to 1024)"}},
      {"hard links unprotected",
       "1024\n",
       "0\n",
       true,
       false,
       {"fs.protected_hardlinks is 0: an account may give another's file a second name in its home (set "
        "it to 1)"}},
      {"both, the port setting at 0", "0\n", "0\n", false, false, {}},
      {"hard link setting missing", "1024\n", nullptr, true, false, {}},
      {"a value that is no number", "1024\n", "yes\n", true, false, {}},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const SettingsPaths paths{.UnprivilegedPortStart = dir.Join("ports"),
                              .ProtectedHardlinks = dir.Join("links")};
    if (c.ports != nullptr) ASSERT_TRUE(base::WriteFileAtomic(paths.UnprivilegedPortStart, c.ports));
    if (c.links != nullptr) ASSERT_TRUE(base::WriteFileAtomic(paths.ProtectedHardlinks, c.links));
    const SettingsCheck got = CheckSettings(paths);
    EXPECT_EQ(got.PortsRootOnly, c.ports_root_only) << c.name;
    EXPECT_EQ(got.HardlinksProtected, c.links_protected) << c.name;
    EXPECT_EQ(got.Safe(), c.ports_root_only && c.links_protected) << c.name;
    EXPECT_EQ(got.Problems.size(), size_t{!c.ports_root_only} + size_t{!c.links_protected}) << c.name;
    if (!c.problems.empty()) EXPECT_EQ(got.Problems, c.problems) << c.name;
  }
}

// The tests run in a network namespace of their own, whose port setting is the kernel's default
// whatever the host says: the check is run in the namespace the sandbox was made from, where the
// agent runs, so that a host whose settings are unsafe fails here.
TEST(HostSettingsTest, TheHostTheseTestsRunOnIsSafe) {
  SettingsCheck host;
  std::string entered;
  // setns changes the namespace of the calling thread alone: this one ends with the reading.
  std::thread reader([&] {
    if (const char* fd = std::getenv(testutil::hostsandbox::kHostNetVar); fd != nullptr) {
      if (::setns(std::atoi(fd), CLONE_NEWNET) != 0) {
        entered = "setns: " + std::string(std::strerror(errno));
        return;
      }
    }
    host = CheckSettings();
  });
  reader.join();
  ASSERT_EQ(entered, "");
  EXPECT_TRUE(host.Safe()) << base::Join(host.Problems, "; ");
}

}  // namespace
}  // namespace vestrion::agent::hostprep
