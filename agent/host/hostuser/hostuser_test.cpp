/*
 * Checks the account lookups against a group too large for the first buffer, and the suspension
 * flag against a small SQLite database. BigGroupFiles writes the passwd, group and nsswitch.conf
 * files that both group tests use. One test reads them by path; the other forks a child that
 * mounts them over /etc, so that the C library's own lookups find them.
 */
#include "agent/host/hostuser/hostuser.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::hostuser {
namespace {

constexpr int kMembers = 10000;
constexpr uint32_t kUID = 29876;

// BigGroupFiles writes passwd and group files in which the hosting group lists 10,000
// accounts (the user kUID last), between two ordinary groups.
struct BigGroupFiles {
  // Dir must come first: the two paths below are built from it.
  testutil::TempDir Dir;
  std::string Passwd = Dir.Join("passwd");
  std::string Group = Dir.Join("group");

  explicit BigGroupFiles(std::string_view hosting) {
    std::string members;
    // Gives u100000 to u109998, 9,999 names; tenant makes it 10,000. That is about 80,000 bytes on
    // one line, so a buffer starting at 4096 must double at least five times.
    for (int i = 0; i < kMembers - 1; ++i) members += base::Format("u%d,", 100000 + i);
    // Standing last, the tenant is the one a list cut short would lose.
    members += "tenant";
    EXPECT_TRUE(
        base::WriteFileAtomic(Passwd,
                              "root:x:0:0:root:/root:/bin/bash\n" +
                                  base::Format("tenant:x:%d:%d:Shop:/home/u%d:/bin/bash\n", kUID, kUID, kUID),
                              {.Mode = 0644}));
    EXPECT_TRUE(base::WriteFileAtomic(
        Group, base::Format("root:x:0:\n%s:x:990:%s\ntenant:x:%d:\n", hosting, members, kUID),
        {.Mode = 0644}));
    // Needed once this directory covers /etc: it tells the name service to look in the files
    // beside it.
    EXPECT_TRUE(
        base::WriteFileAtomic(Dir.Join("nsswitch.conf"), "passwd: files\ngroup: files\n", {.Mode = 0644}));
  }
};

TEST(ReadGroupFileTest, ReadsAGroupOfTenThousandMembersAndWhatFollowsIt) {
  const BigGroupFiles files(kHostingGroup);
  auto groups = ReadGroupFile(files.Group);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 3U);
  EXPECT_EQ((*groups)[1].Name, kHostingGroup);
  EXPECT_EQ((*groups)[1].GID, 990U);
  ASSERT_EQ((*groups)[1].Members.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ((*groups)[1].Members.back(), "tenant");
  // The entry after the big one is intact, so the retries neither skipped nor repeated any part of
  // the file.
  EXPECT_EQ((*groups)[2].Name, "tenant");

  auto user = ReadUserFile(files.Passwd, kUID);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Name, "tenant");
  EXPECT_EQ(user->Gecos, "Shop");
  // One past the tenant's uid is in no entry, so the search runs to the end of the file.
  EXPECT_EQ(ReadUserFile(files.Passwd, kUID + 1).error().Message(),
            base::Format("unknown user id %d", kUID + 1));
  EXPECT_FALSE(ReadGroupFile(files.Dir.Join("missing")));
}

// The name service reads the same files: a child process sees the private copies in place of
// the host's /etc in a mount namespace of its own. The whole directory is covered: a mount on
// the file alone is dropped when another process replaces the host's /etc/group meanwhile.
TEST(LookupTest, FindsMembershipInAGroupOfTenThousandMembers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The process id keeps the name from matching a group of the host, so a membership found comes
  // from the private files.
  const std::string group = base::Format("vhu-test-%d", ::getpid());
  const BigGroupFiles files(group);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers by exit code alone, since a failed assertion in its copy of the memory would
  // not reach the parent. _exit also skips the cleanup that belongs to the parent.
  if (child == 0) {
    // Propagation is made private before the bind mount; on a shared mount, the new /etc could
    // otherwise spread back to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(files.Dir.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(10);
    }
    const auto by_uid = LookupUID(kUID, group);
    const auto by_name = LookupName("tenant", group);
    if (!by_uid || !by_name) ::_exit(11);
    if (!by_uid->InHostingGroup || !by_name->InHostingGroup || by_name->UID != kUID) ::_exit(12);
    // Root exists but is not listed, which catches a check that says yes to everyone.
    const auto root = LookupUID(0, group);
    if (!root || root->InHostingGroup) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: namespace, 11: not found, 12: not a member, 13: root a member";
}

TEST(SuspendedTest, ReadsTheAccountsFlagByUID) {
  const testutil::TempDir dir;
  const std::string path = dir.Join("panel.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE accounts (username TEXT, uid INTEGER UNIQUE, suspended INTEGER);"
                         "INSERT INTO accounts VALUES ('on', 20001, 1), ('off', 20002, 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const struct {
    uint32_t UID;
    bool Want;
  } cases[] = {{20001, true}, {20002, false}, {20003, false}};
  // The third uid has no row: that is a successful answer of false, not an error.
  for (const auto& c : cases) {
    auto got = Suspended(path, c.UID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.UID;
  }
  EXPECT_FALSE(Suspended(dir.Join("missing.db"), 20001));
  // SQLite opens a file of no bytes as an empty database, so this failure comes from preparing the
  // query and not from opening.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("empty.db"), "", {.Mode = 0644}));
  EXPECT_FALSE(Suspended(dir.Join("empty.db"), 20001));  // no accounts table
}

}  // namespace
}  // namespace vestrion::agent::hostuser
