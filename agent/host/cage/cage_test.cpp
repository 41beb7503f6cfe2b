/*
 * Exercises the cage's files and directories on a real file system, with a temporary directory per
 * test in place of the default root. The tests compare exact file contents, modes and error
 * messages, so a change to the line format or the wording shows up here. They also cover repeated
 * calls, refused entries and a skeleton path occupied by a plain file.
 */
#include "agent/host/cage/cage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::cage {
namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// stray special bit would also fail a comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CageTest, WritesIdentityFilesWithRootFirst) {
  testutil::TempDir dir;
  const std::string root = dir.Join("skel");
  // Neither skel nor skel/etc exists yet: WritePasswd creates its parent directories itself and
  // does not need Ensure first.
  ASSERT_TRUE(WritePasswd(
      root, {.Username = "shop", .UID = 20001, .GID = 20001, .Home = "/home/u20001", .Shell = "/bin/bash"}));
  EXPECT_EQ(*base::ReadFile(root + "/etc/passwd-20001"),
            "root:x:0:0:root:/root:/bin/bash\nshop:x:20001:20001::/home/u20001:/bin/bash\n");
  EXPECT_EQ(*base::ReadFile(root + "/etc/group-20001"), "root:x:0:\nshop:x:20001:\n");
  EXPECT_EQ(ModeOf(root + "/etc/passwd-20001"), 0644U);
  EXPECT_EQ(ModeOf(root + "/etc/group-20001"), 0644U);
  // Only the two files: no temporary left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root + "/etc")) ++files;
  EXPECT_EQ(files, 2);
}

TEST(CageTest, WritePasswdDefaultsAndRefusals) {
  testutil::TempDir dir;
  const std::string root = dir.Join("skel");
  // Home and Shell are left empty, so they must come out as /home/blog and /bin/bash; the empty
  // GECOS stays empty and shows as two adjacent colons.
  ASSERT_TRUE(WritePasswd(root, {.Username = "blog", .UID = 20002, .GID = 20002}));
  EXPECT_EQ(*base::ReadFile(root + "/etc/passwd-20002"),
            "root:x:0:0:root:/root:/bin/bash\nblog:x:20002:20002::/home/blog:/bin/bash\n");

  struct Case {
    PasswdEntry Entry;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {{.Username = "", .UID = 20003}, "cage: passwd entry username is required"},
      {{.Username = "evil", .UID = 0}, "cage: passwd entry uid 0 (root) is reserved"},
  };
  for (const auto& c : cases) {
    auto r = WritePasswd(root, c.Entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Want);
  }
  // A refusal comes before anything is written, so neither rejected uid may leave a file.
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/passwd-20003"));
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/passwd-0"));
}

TEST(CageTest, CheckPasswdMatchesWholeName) {
  testutil::TempDir dir;
  const std::string root = dir.Join("skel");
  ASSERT_TRUE(WritePasswd(root, {.Username = "shop2", .UID = 20001, .GID = 20001}));
  EXPECT_TRUE(CheckPasswd(root, 20001, "shop2"));
  EXPECT_FALSE(CheckPasswd(root, 20001, "shop"));   // the colon is part of the match
  EXPECT_FALSE(CheckPasswd(root, 20009, "shop2"));  // no file
}

TEST(CageTest, EnsureBuildsSkeletonAndResetsModes) {
  testutil::TempDir dir;
  // The parents a and b are missing too, so Ensure has to create the whole chain.
  const std::string root = dir.Join("a/b/skel");
  EXPECT_FALSE(CheckSkeleton(root));
  ASSERT_TRUE(Ensure(root));
  EXPECT_TRUE(CheckSkeleton(root));
  for (auto name : kSkeletonDirs) EXPECT_EQ(ModeOf(root + "/" + std::string(name)), 0755U) << name;

  // Narrows one existing directory, so the next Ensure passes only if it resets modes and does not
  // merely create what is missing.
  ASSERT_EQ(::chmod((root + "/tmp").c_str(), 0700), 0);
  ASSERT_TRUE(Ensure(root));
  EXPECT_EQ(ModeOf(root + "/tmp"), 0755U);

  // A skeleton entry that is a plain file fails the check.
  std::filesystem::remove(root + "/run");
  ASSERT_TRUE(base::WriteFileAtomic(root + "/run", "x"));
  EXPECT_FALSE(CheckSkeleton(root));
  auto r = Ensure(root);
  ASSERT_FALSE(r);
  // The path appears twice because Ensure wraps the error of MkdirAll, which names the path
  // itself.
  EXPECT_EQ(r.error().Message(), "cage: mkdir " + root + "/run: mkdir " + root + "/run: not a directory");
}

TEST(CageTest, RemovePasswdIsRepeatable) {
  testutil::TempDir dir;
  const std::string root = dir.Join("skel");
  ASSERT_TRUE(WritePasswd(root, {.Username = "shop", .UID = 20001, .GID = 20001}));
  ASSERT_TRUE(RemovePasswd(root, 20001));
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/passwd-20001"));
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/group-20001"));
  // Both files are gone by now, so this call succeeds only because ENOENT is tolerated.
  EXPECT_TRUE(RemovePasswd(root, 20001));
}

TEST(CageTest, RandSuffixVaries) {
  std::set<uint32_t> seen;
  // Sixteen equal draws of 32 random bits have a chance of 2^-480, so a single distinct value
  // means the source is stuck.
  for (int i = 0; i < 16; ++i) seen.insert(RandSuffix());
  EXPECT_GT(seen.size(), 1U);
}

}  // namespace
}  // namespace vestrion::agent::cage
