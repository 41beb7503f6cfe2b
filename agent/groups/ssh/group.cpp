/*
 * Adds one account to the hosting group by running usermod through the caller's runner.
 */
#include "agent/groups/ssh/group.h"

#include "pkg/base/format.h"

namespace vestrion::agent::ssh {

base::Result<void> AddUserToGroup(const base::Context& ctx, base::Runner& runner, const std::string& user) {
  const std::string group(kHostingGroup);
  // -a appends: with -G alone, usermod would drop the user's other supplementary groups.
  auto run = base::RunAccountTool(runner, ctx, {.Argv = {"usermod", "-aG", group, user}});
  const base::Error err = run ? run->ExitErr() : run.error();
  if (err)
    return base::CommandError(base::Format("ssh: usermod -aG %s %s", group, user), err,
                              run ? run->Combined : "");
  return {};
}

}  // namespace vestrion::agent::ssh
