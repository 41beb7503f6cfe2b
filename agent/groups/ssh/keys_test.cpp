#include "agent/groups/ssh/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::ssh {
namespace {

constexpr uint32_t kKeysUID = 20124;
constexpr gid_t kLentGroup = 20125;  // a group the agent's thread holds and the account does not

std::vector<gid_t> KeysThreadGroups() {
  std::vector<gid_t> out(static_cast<size_t>(::getgroups(0, nullptr)));
  out.resize(static_cast<size_t>(::getgroups(static_cast<int>(out.size()), out.data())));
  return out;
}

// KeysSetThreadGroups changes this thread's supplementary groups only, as the kernel keeps them.
int KeysSetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The agent's thread carries a supplementary group of its own; a home writable to that group
// only must stay closed to the account's keys, and the thread gets its groups back.
TEST(AuthorizedKeysTest, TheAgentsGroupsLendTheAccountNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch identities";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the account walks to its home
  const std::string home = dir.Join("u" + std::to_string(kKeysUID));
  ASSERT_TRUE(base::MkdirAll(home, 0770));
  ASSERT_EQ(::chown(home.c_str(), 0, kLentGroup), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);

  const std::vector<gid_t> saved = KeysThreadGroups();
  ASSERT_EQ(KeysSetThreadGroups({0, kLentGroup}), 0);
  auto written = WriteAuthorizedKeys(dir.path(), kKeysUID, "ssh-ed25519 AAAA x\n");
  const std::vector<gid_t> after = KeysThreadGroups();
  ASSERT_EQ(KeysSetThreadGroups(saved), 0);

  ASSERT_FALSE(written) << "the account may not write in a home of another group";
  EXPECT_EQ(written.error().Message(), "mkdir .ssh: permission denied");
  struct stat st {};
  EXPECT_NE(::lstat((home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(after, (std::vector<gid_t>{0, kLentGroup})) << "the thread's groups come back";

  // Given to the account, the same home takes the keys, written as the account.
  ASSERT_EQ(::chown(home.c_str(), kKeysUID, kKeysUID), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0710), 0);
  ASSERT_TRUE(WriteAuthorizedKeys(dir.path(), kKeysUID, "ssh-ed25519 AAAA x\n"));
  ASSERT_EQ(::lstat((home + "/.ssh/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kKeysUID);
  EXPECT_EQ(st.st_gid, kKeysUID);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

}  // namespace
}  // namespace vestrion::agent::ssh
