// The service units of the panel and the agent, as the host's set-up installs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/host/cage/shell.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"

namespace vestrion {
namespace {

// Unit maps "<section>.<key>" to each value the unit gives it, in order.
using Unit = std::map<std::string, std::vector<std::string>>;

Unit ReadUnit(const std::string& name) {
  auto text = base::ReadFile(std::string(VESTRION_SOURCE_DIR) + "/deploy/systemd/" + name);
  EXPECT_TRUE(text) << text.error().Message();
  Unit unit;
  std::string section;
  const std::string all = text.value_or("");
  for (size_t at = 0; at < all.size();) {
    const size_t nl = std::min(all.find('\n', at), all.size());
    const std::string_view line = base::Trim(std::string_view(all).substr(at, nl - at));
    at = nl + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string_view::npos) << name << ": " << line;
    if (eq == std::string_view::npos) continue;
    unit[section + "." + std::string(line.substr(0, eq))].emplace_back(line.substr(eq + 1));
  }
  return unit;
}

// Where the installation puts the programs: beside the helpers the SSH server runs.
std::string InstallDir() {
  const std::string_view helper = agent::cage::kEnterProgram;
  return std::string(helper.substr(0, helper.rfind('/')));
}

using Values = std::vector<std::string>;

// The panel binds its port below 1024 with one capability, and is given no other: not in its
// bounding set either, so nothing it runs can gain one.
TEST(UnitsTest, ThePanelRunsAsItsUserWithTheOneCapabilityItNeeds) {
  Unit panel = ReadUnit("vestrion.service");
  EXPECT_EQ(panel["Service.User"], Values{"vestrion"});
  EXPECT_EQ(panel["Service.Group"], Values{"vestrion"});
  EXPECT_EQ(panel["Service.AmbientCapabilities"], Values{"CAP_NET_BIND_SERVICE"});
  EXPECT_EQ(panel["Service.CapabilityBoundingSet"], Values{"CAP_NET_BIND_SERVICE"});
  for (const auto& [key, values] : panel) {
    if (key.find("Capabilit") == std::string::npos) continue;
    EXPECT_TRUE(key == "Service.AmbientCapabilities" || key == "Service.CapabilityBoundingSet") << key;
  }
  EXPECT_EQ(panel["Service.ExecStart"], Values{InstallDir() + "/" + VESTRION_PANEL_PROGRAM});
  EXPECT_EQ(panel["Unit.Wants"], Values{"vestrion-agent.service"});
}

TEST(UnitsTest, TheAgentRunsAsRootFromTheInstallDirectory) {
  Unit agent = ReadUnit("vestrion-agent.service");
  EXPECT_EQ(agent.count("Service.User"), 0U);
  EXPECT_EQ(agent["Service.ExecStart"], Values{InstallDir() + "/" + VESTRION_AGENT_PROGRAM});
  EXPECT_EQ(agent["Install.WantedBy"], Values{"multi-user.target"});
}

}  // namespace
}  // namespace vestrion
