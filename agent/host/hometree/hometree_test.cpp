/*
 * Runs the removal and ownership functions against real directories, links, a FIFO and a tmpfs
 * mount made under a temporary directory, then checks what is left on disk. Several tests place
 * something outside the tree that has to survive, so a followed link would show up as lost data.
 * The tests that change owners or mount need root and skip themselves otherwise.
 */
#include "agent/host/hometree/hometree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::hometree {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT returns only from this helper; the calling test is marked failed but runs on.
void Write(const std::string& path) {
  ASSERT_TRUE(base::WriteFileAtomic(path, "data"));
}

TEST(HomeTreeTest, SecureHomeGivesTheHomeToTheAccountAndTheWebGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home away";
  testutil::TempDir dir;
  const std::string home = dir.Join("u20001");
  fs::create_directories(home);
  // Starts from a mode other than 0710, so the check below passes only if SecureHome really
  // changed it.
  ASSERT_EQ(::chmod(home.c_str(), 0701), 0);
  ASSERT_TRUE(SecureHome(home, 20001, 33));
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  EXPECT_EQ(st.st_uid, 20001U);
  EXPECT_EQ(st.st_gid, 33U);

  // A link in the home's place is refused; what it points at keeps its owner and mode.
  const std::string target = dir.Join("elsewhere");
  fs::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_symlink(target, dir.Join("u20002"));
  auto linked = SecureHome(dir.Join("u20002"), 20002, 33);
  ASSERT_FALSE(linked);
  // An error starting with "open" shows that O_NOFOLLOW stopped the call before fchown and fchmod
  // were reached.
  EXPECT_TRUE(linked.error().Message().starts_with("open " + dir.Join("u20002"))) << linked.error().Message();
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(st.st_uid, 0U);
}

TEST(HomeTreeTest, RemovesTreeWithoutFollowingLinks) {
  testutil::TempDir dir;
  const std::string outside = dir.Join("outside");
  fs::create_directories(outside + "/keep");
  Write(outside + "/keep/file");
  const std::string home = dir.Join("u20001");
  fs::create_directories(home + "/a/b/c");
  Write(home + "/a/b/c/f");
  Write(home + "/top");
  fs::create_symlink(outside, home + "/a/link-dir");
  fs::create_symlink(outside + "/keep/file", home + "/link-file");
  fs::create_symlink(outside, home + "/a/b/c/deep-link");
  // Opening a FIFO for reading can block until a writer appears; RemoveContents unlinks entries
  // not listed as directories without opening them.
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((home + "/a/b").c_str(), 0), 0);  // root removes it all the same

  ASSERT_TRUE(RemoveAll(home));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
  EXPECT_TRUE(fs::exists(outside + "/keep/file"));
  EXPECT_TRUE(RemoveAll(home));  // gone already
}

TEST(HomeTreeTest, LinkAtTheTopIsRemovedNotFollowed) {
  testutil::TempDir dir;
  fs::create_directories(dir.Join("target"));
  Write(dir.Join("target/f"));
  fs::create_symlink(dir.Join("target"), dir.Join("link"));
  ASSERT_TRUE(RemoveAll(dir.Join("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Join("link"))));
  EXPECT_TRUE(fs::exists(dir.Join("target/f")));
}

// Neither depth nor width costs the remover descriptors or stack.
TEST(HomeTreeTest, DeepAndWideTrees) {
  testutil::TempDir dir;
  const std::string top = dir.Join("deep");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  base::UniqueFd cur(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
  // 3000 levels of "/d" add 6000 bytes, more than Linux's 4096-byte path limit, so the tree has to
  // be built relative to the current descriptor.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
    cur = base::UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur);
  }
  cur.reset();
  for (int i = 0; i < 500; ++i) {
    const std::string sub = top + "/w" + std::to_string(i);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    Write(sub + "/f");
  }
  ASSERT_TRUE(RemoveAll(top));
  EXPECT_FALSE(fs::exists(top));
}

TEST(HomeTreeTest, RemoveAtEntriesOfAnOpenDirectory) {
  testutil::TempDir dir;
  fs::create_directories(dir.Join("h/x/y"));
  Write(dir.Join("h/b"));
  base::UniqueFd h(::open(dir.Join("h").c_str(), O_RDONLY | O_DIRECTORY));
  auto names = ReadDirNames(h.get());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "x"}));
  // x still holds y, so the loop covers both the plain unlink of b and the recursive branch.
  for (const auto& n : *names) ASSERT_TRUE(RemoveAt(h.get(), n, dir.Join("h/" + n)));
  EXPECT_TRUE(fs::is_empty(dir.Join("h")));
  EXPECT_TRUE(RemoveAt(h.get(), "missing", dir.Join("h/missing")));
}

TEST(HomeTreeTest, RefusesToCrossAMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testutil::TempDir dir;
  // A private mount namespace keeps the mount away from the rest of the host.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Mounts in the new namespace may still be shared with the host's; without this the tmpfs
  // mounted below could propagate back.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::create_directories(dir.Join("home/mnt"));
  ASSERT_EQ(::mount("tmpfs", dir.Join("home/mnt").c_str(), "tmpfs", 0, nullptr), 0);
  Write(dir.Join("home/mnt/precious"));
  // The tmpfs has its own st_dev, so RemoveContents stops at mnt when it compares the child with
  // the top directory.
  auto r = RemoveAll(dir.Join("home"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), dir.Join("home/mnt") + ": refusing to remove across a mount point");
  EXPECT_TRUE(fs::exists(dir.Join("home/mnt/precious")));
  // The mount point as the entry itself, as a wipe of the home meets it.
  base::UniqueFd home(::open(dir.Join("home").c_str(), O_RDONLY | O_DIRECTORY));
  // Here mnt is itself the top, so RemoveContents would see no change of device inside it;
  // RemoveAt refuses earlier, by comparing the entry's device with that of dir_fd.
  r = RemoveAt(home.get(), "mnt", dir.Join("home/mnt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), dir.Join("home/mnt") + ": refusing to remove across a mount point");
  EXPECT_TRUE(fs::exists(dir.Join("home/mnt/precious")));
  // An active mount point can't be removed, so the tree can be deleted only after this.
  ASSERT_EQ(::umount(dir.Join("home/mnt").c_str()), 0);
}

}  // namespace
}  // namespace vestrion::agent::hometree
