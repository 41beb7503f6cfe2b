/*
 * Checks the exact usermod command against a fake runner, then the error text built when that
 * command fails.
 */
#include "agent/groups/ssh/group.h"

#include <gtest/gtest.h>

#include "pkg/testutil/fake_runner.h"

namespace vestrion::agent::ssh {
namespace {

TEST(GroupTest, AddUserToGroup) {
  testutil::FakeRunner runner;
  ASSERT_TRUE(AddUserToGroup(base::Context(), runner, "shop"));
  EXPECT_EQ(runner.Calls()[0].Argv, (std::vector<std::string>{"usermod", "-aG", "vestrion-users", "shop"}));
  // No variables are passed, so the program keeps the agent's environment.
  EXPECT_TRUE(runner.Calls()[0].Env.empty());

  // The expected message below ends without this output's trailing newline.
  runner.On("usermod", {.Err = "usermod: group 'vestrion-users' does not exist\n", .ExitCode = 6});
  auto r = AddUserToGroup(base::Context(), runner, "shop");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "ssh: usermod -aG vestrion-users shop: exit status 6: usermod: group 'vestrion-users' does not exist");
}

}  // namespace
}  // namespace vestrion::agent::ssh
