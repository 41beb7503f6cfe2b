/*
 * Exercises the file helpers against the real file system, each test in a temporary directory of
 * its own. Writes are checked through their after-effects: content, permission bits, and the
 * number of directory entries left behind. Failures are checked by error kind or exact text, so
 * rewording an error message can break a test here.
 */
#include "pkg/base/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "pkg/testutil/tempdir.h"

namespace vestrion::base {
namespace {

TEST(FileUtilTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
  testutil::TempDir dir;
  const std::string p = dir.Join("conf");
  ASSERT_TRUE(WriteFileAtomic(p, "one", {.Mode = 0600}));
  // The second write asks for a different mode, so 0640 below shows that a replacement takes its
  // own options and doesn't inherit 0600 from the old file.
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.Mode = 0640}));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A single entry means the temporary file was renamed over the target and not left beside it.
  EXPECT_EQ(entries, 1);
}

TEST(FileUtilTest, WriteNewNeverReplaces) {
  testutil::TempDir dir;
  const std::string p = dir.Join("key");
  ASSERT_TRUE(WriteNewFileAtomic(p, "first", {.Mode = 0600}));
  auto again = WriteNewFileAtomic(p, "second", {.Mode = 0600});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist)) << again.error().Message();
  EXPECT_EQ(*ReadFile(p), "first");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The refused second write must also clean up its temporary file, or two entries would be
  // counted.
  EXPECT_EQ(entries, 1);
}

TEST(FileUtilTest, WriteIfChangedReportsChange) {
  testutil::TempDir dir;
  const std::string p = dir.Join("vhost.conf");
  EXPECT_TRUE(*WriteFileIfChanged(p, "a"));   // missing: written
  EXPECT_FALSE(*WriteFileIfChanged(p, "a"));  // same: untouched
  EXPECT_TRUE(*WriteFileIfChanged(p, "b"));
  EXPECT_EQ(*ReadFile(p), "b");
}

TEST(FileUtilTest, MkdirAllSetsExactModeAndKeepsExisting) {
  testutil::TempDir dir;
  const std::string leaf = dir.Join("a/b/c");
  // A umask of 077 would cut 0751 down to 0700, so the check below passes only if the mode is set
  // regardless of the mask. The mask belongs to the whole process and is restored before any
  // assertion can leave the test early.
  const mode_t old = ::umask(077);
  auto made = MkdirAll(leaf, 0751);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751U);
  ASSERT_EQ(::chmod(leaf.c_str(), 0700), 0);
  ASSERT_TRUE(MkdirAll(leaf, 0755));  // an existing directory keeps its mode
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_TRUE(WriteFileAtomic(dir.Join("file"), "x"));
  // A plain file stands where a parent directory is needed; the error must name that file, not the
  // requested leaf.
  auto r = MkdirAll(dir.Join("file/sub"), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + dir.Join("file") + ": not a directory");
}

TEST(FileUtilTest, ErrorsNamePathAndKind) {
  testutil::TempDir dir;
  auto r = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // Unlike MkdirAll, an atomic write doesn't create missing parents.
  EXPECT_FALSE(WriteFileAtomic(dir.Join("no/such/dir/f"), "x"));
}

TEST(FileUtilTest, ReadDirAtListsFromTheStartAndNeverFollowsLinks) {
  testutil::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("sub"), 0755));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("file"), "x"));
  // The link points to a directory, so following it would wrongly report IsDir as true.
  std::filesystem::create_directory_symlink(dir.Join("sub"), dir.Join("link"));
  const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int pass = 0; pass < 2; ++pass) {  // the second listing starts where the first ended
    auto entries = ReadDirAt(fd.get());
    ASSERT_TRUE(entries) << entries.error().Message();
    // Listing order is up to the file system, so the names are sorted before being compared by
    // index.
    std::ranges::sort(*entries, {}, &DirEntry::Name);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].Name, "file");
    EXPECT_FALSE((*entries)[0].IsDir);
    EXPECT_EQ((*entries)[1].Name, "link");
    EXPECT_FALSE((*entries)[1].IsDir);
    EXPECT_EQ((*entries)[2].Name, "sub");
    EXPECT_TRUE((*entries)[2].IsDir);
  }
  EXPECT_EQ(ErrnoOf(ReadDirAt(-1).error()), EBADF);
}

}  // namespace
}  // namespace vestrion::base
