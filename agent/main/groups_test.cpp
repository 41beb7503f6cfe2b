/*
 * Builds the node's groups for each role on a fake runner, registers them with a dispatcher and
 * compares the resulting method table with the names the catalogue lists for that role's groups.
 * Start is not called, so start-up work is not covered here.
 */
#include "agent/main/groups.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pkg/rpc/catalogue.h"
#include "pkg/testutil/fake_runner.h"

namespace vestrion::agent {
namespace {

// Each role serves every method of the catalogue's groups it wires, and no other.
TEST(NodeGroupsTest, RegisterExactlyTheCatalogueMethodsOfTheWiredGroups) {
  struct Case {
    types::NodeType Role;
    std::set<std::string_view> Groups;
  };
  const std::vector<Case> cases = {
      {types::kNodeTypeMain,
       {rpc::group::Core::kName,      rpc::group::Accounts::kName, rpc::group::Web::kName,
        rpc::group::DNS::kName,       rpc::group::SSH::kName,      rpc::group::Files::kName,
        rpc::group::Databases::kName, rpc::group::Mail::kName,     rpc::group::OpenDKIM::kName,
        rpc::group::Cron::kName,      rpc::group::PHPIni::kName,   rpc::group::WordPress::kName,
        rpc::group::Rspamd::kName,    rpc::group::Postfwd::kName,  rpc::group::Roundcube::kName,
        rpc::group::Metrics::kName,   rpc::group::WAF::kName,      rpc::group::CrowdSec::kName,
        rpc::group::Backups::kName,   rpc::group::Malware::kName}},
      {types::kNodeTypeMail,
       {rpc::group::Core::kName, rpc::group::Mail::kName, rpc::group::OpenDKIM::kName,
        rpc::group::Rspamd::kName, rpc::group::Postfwd::kName, rpc::group::Roundcube::kName}},
  };
  for (const auto& c : cases) {
    // Fresh for each role, so calls recorded for one role cannot show up in the next. Declared
    // first, it is destroyed after the groups that were given it.
    testutil::FakeRunner runner;
    std::mutex systemctl_lock;
    systemd::Manager systemd(runner, systemctl_lock);
    // Both runner fields share one fake, so the call check below sees a command sent through
    // either.
    NodeGroups groups(c.Role, NodeDeps{.Logger = base::Logger::Discard(),
                                       .Runner = runner,
                                       .PlainRunner = runner,
                                       .Systemd = systemd,
                                       .CPUs = types::HostCPUs{2}});
    Dispatcher d(std::nullopt);
    groups.Register(d);

    // Keeps the catalogue's order, and vector equality compares order too, so the catalogue must
    // list names in the order Methods() returns them.
    std::vector<std::string> want;
    for (const rpc::MethodInfo& m : rpc::kMethods) {
      if (c.Groups.contains(m.Group)) want.emplace_back(m.Name);
    }
    // Two empty lists would compare equal, so a role matching no catalogue method must fail here.
    EXPECT_FALSE(want.empty()) << c.Role.str();
    EXPECT_EQ(d.Methods(), want) << c.Role.str();
    EXPECT_TRUE(runner.Calls().empty()) << "building and registering runs nothing";
  }
}

}  // namespace
}  // namespace vestrion::agent
