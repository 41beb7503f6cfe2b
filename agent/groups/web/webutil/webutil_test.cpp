/*
 * Checks WriteIfChanged and RemoveIfExists against real files in temporary directories, looking at
 * the returned result and at what is left on disk. Existing files are planted with
 * base::WriteFileAtomic, so the starting state does not depend on the function under test. Stat
 * then supplies mode, type and inode, while Strays catches a temporary that outlived the call.
 * Failure cases compare message text, so rewording an error in webutil.cpp means changing the
 * expectations here.
 */
#include "agent/groups/web/webutil/webutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::webutil {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is reported as a link and not as its target. A failed call marks
// the test failed but does not stop it.
struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Names in dir other than the ones given: a temporary left behind shows up here.
std::vector<std::string> Strays(const std::string& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!known.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(WriteIfChangedTest, WritesOnlyWhatDiffers) {
  struct Case {
    std::string Name;
    std::optional<std::string> Existing;  // unset: no file yet
    // Read only when Existing is set; the cases without a file put 0 here.
    mode_t ExistingMode;
    std::string Content;
    bool WantChanged;
    mode_t WantMode;
  };
  // Every call asks for 0644, so a WantMode of 0600 or 0640 shows that the file was left
  // untouched. Empty content over a missing file still counts as a change, because the read fails
  // and there is nothing to compare equal.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0, "server {}\n", true, 0644},
      {"other content", "old\n", 0600, "new\n", true, 0644},
      {"same content keeps other mode", "same\n", 0600, "same\n", false, 0600},
      {"empty over nothing", std::nullopt, 0, "", true, 0644},
      {"empty over empty", "", 0640, "", false, 0640},
      {"prefix of existing", "abcdef", 0644, "abc", true, 0644},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, since all cases use the same file name.
    testutil::TempDir dir;
    const std::string path = dir.Join("u20001.conf");
    if (c.Existing) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.Existing, {.Mode = c.ExistingMode})) << c.Name;
    }
    auto changed = WriteIfChanged(path, c.Content, 0644);
    ASSERT_TRUE(changed) << c.Name << ": " << changed.error().Message();
    EXPECT_EQ(*changed, c.WantChanged) << c.Name;
    EXPECT_EQ(*base::ReadFile(path), c.Content) << c.Name;
    EXPECT_EQ(Stat(path).st_mode & 07777, c.WantMode) << c.Name;
    EXPECT_TRUE(Strays(dir.path(), {"u20001.conf"}).empty()) << c.Name;
  }
}

TEST(WriteIfChangedTest, SameContentTwiceLeavesTheFileAlone) {
  testutil::TempDir dir;
  const std::string path = dir.Join("site.conf");
  ASSERT_EQ(WriteIfChanged(path, "a\n", 0644), true);
  // A time far in the past, so that even an immediate rewrite would show up as a different mtime.
  const struct timespec old_time = {.tv_sec = 1000000000, .tv_nsec = 0};
  const struct timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ino_t ino = Stat(path).st_ino;

  ASSERT_EQ(WriteIfChanged(path, "a\n", 0644), false);
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_EQ(Stat(path).st_ino, ino);

  // A change replaces the file by rename: a new inode.
  ASSERT_EQ(WriteIfChanged(path, "b\n", 0644), true);
  // The temporary is created while the old file still exists, so the two cannot share an inode
  // number.
  EXPECT_NE(Stat(path).st_ino, ino);
}

TEST(WriteIfChangedTest, CreatesMissingDirectoriesUnderTheUmask) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a/b/c/pool.conf");
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // leave the test early.
  const mode_t old_mask = ::umask(027);
  auto changed = WriteIfChanged(path, "x", 0640);
  ::umask(old_mask);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(Stat(dir.Join(d)).st_mode)) << d;
    // 0755 with the bits of 027 cleared gives 0750, at each level that MkdirParents creates.
    EXPECT_EQ(Stat(dir.Join(d)).st_mode & 07777, 0750U) << d;
  }
  // The requested bits are exact, whatever the umask.
  EXPECT_EQ(Stat(path).st_mode & 07777, 0640U);
}

TEST(WriteIfChangedTest, ReplacesATargetThatCannotBeRead) {
  testutil::TempDir dir;
  const std::string path = dir.Join("dangling.conf");
  // Reading through the dangling link fails, which counts as different content; rename then acts
  // on the link, not on what it points to.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), path.c_str()), 0);
  ASSERT_EQ(WriteIfChanged(path, "new", 0644), true);
  EXPECT_TRUE(S_ISREG(Stat(path).st_mode)) << "the link itself is replaced";
  EXPECT_FALSE(fs::exists(dir.Join("nowhere")));
  EXPECT_EQ(*base::ReadFile(path), "new");
}

TEST(WriteIfChangedTest, FailuresNameTheStepAndLeaveNoTemporary) {
  testutil::TempDir dir;
  // A target that is a (non-empty) directory: the read fails, then the rename.
  const std::string target = dir.Join("site.conf");
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_TRUE(base::WriteFileAtomic(target + "/keep", "k"));
  auto r = WriteIfChanged(target, "x", 0644);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  // The temporary's suffix is random, so the message is matched in two pieces around it.
  const std::string prefix = "webutil: rename " + target + ".tmp-";
  EXPECT_EQ(msg.rfind(prefix, 0), 0U) << msg;
  EXPECT_NE(msg.find(" -> " + target + ": is a directory"), std::string::npos) << msg;
  EXPECT_TRUE(Strays(dir.path(), {"site.conf"}).empty());

  // A parent path that runs through a regular file.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "f"));
  // MkdirParents recurses from file/sub to file, finds a non-directory there and returns ENOTDIR;
  // the message still names the directory first asked for.
  auto m = WriteIfChanged(dir.Join("file/sub/x.conf"), "x", 0644);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "webutil: mkdir " + dir.Join("file/sub") + ": not a directory");
  EXPECT_EQ(base::ErrnoOf(m.error()), ENOTDIR);
}

TEST(RemoveIfExistsTest, MissingIsSuccessOtherFailuresAreReported) {
  testutil::TempDir dir;
  EXPECT_TRUE(RemoveIfExists(dir.Join("missing.conf")));
  // A missing parent directory also yields ENOENT, hence success.
  EXPECT_TRUE(RemoveIfExists(dir.Join("no/such/dir/x.conf")));

  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("f.conf"), "x"));
  EXPECT_TRUE(RemoveIfExists(dir.Join("f.conf")));
  EXPECT_FALSE(fs::exists(dir.Join("f.conf")));

  ASSERT_TRUE(fs::create_directory(dir.Join("empty")));
  EXPECT_TRUE(RemoveIfExists(dir.Join("empty")));
  EXPECT_FALSE(fs::exists(dir.Join("empty")));

  ASSERT_TRUE(fs::create_directories(dir.Join("full/x")));
  auto r = RemoveIfExists(dir.Join("full"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "webutil: remove " + dir.Join("full") + ": directory not empty");
  EXPECT_TRUE(fs::exists(dir.Join("full/x")));
}

}  // namespace
}  // namespace vestrion::agent::webutil
