#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/restorer.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/peakrss.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

// MakeChain makes depth directories "d" one inside the other below dir, each of mode, with a
// file "f" in the deepest; it answers whether all were made.
bool MakeChain(const std::string& dir, int depth, mode_t mode) {
  base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at; ++i) {
    if (::mkdirat(at.get(), "d", 0700) != 0) return false;
    at = base::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!at) return false;
  base::UniqueFd f(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (!f || ::write(f.get(), "x", 1) != 1) return false;
  // The modes last, from the deepest up, as an archive's tree stands when the copy begins.
  for (int i = depth; i > 0; --i) {
    base::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::fchmod(at.get(), mode) != 0 || !up) return false;
    at = std::move(up);
  }
  return true;
}

// ChainEnd answers the status of "f" at the end of a chain of depth "d" below dir.
bool ChainEnd(const std::string& dir, int depth, struct stat* deepest_dir, struct stat* file) {
  base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at; ++i)
    at = base::UniqueFd(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return at && ::fstat(at.get(), deepest_dir) == 0 &&
         ::fstatat(at.get(), "f", file, AT_SYMLINK_NOFOLLOW) == 0;
}

// CanOpen answers whether this process may hold n descriptors, raising its soft limit to the
// hard one as the agent does at start.
bool CanOpen(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The copy walks a tree by a stack of open directories, not a call and three paths per level:
// a tree 8,000 levels deep copies whole, with read-only directories filled before their mode
// is set, and raises the copying process's peak resident size no more than a tree of one level
// (paths per level would take hundreds of MiB, and the calls the thread's stack).
TEST(CopyTreeTest, DeepTreeCopiesInMemoryBoundedByItsDepth) {
  if (!CanOpen(20000)) GTEST_SKIP() << "a walk this deep needs 20,000 descriptors";
  const auto measure = [](int depth) {
    testutil::TempDir tmp;
    const std::string src = tmp.Join("src");
    const std::string dst = tmp.Join("dst");
    EXPECT_EQ(::mkdir(src.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dst.c_str(), 0700), 0);
    EXPECT_TRUE(MakeChain(src, depth, 0500));
    const testutil::PeakRSS peak = testutil::MeasurePeakRSS([&] {
      base::UniqueFd dest(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return dest && CopyTree(src, dest.get(), dst, ::geteuid(), ::getegid(), false, RootMode::kKeep, true);
    });
    EXPECT_TRUE(peak.Ok) << depth;
    struct stat dir {};
    struct stat file {};
    EXPECT_TRUE(ChainEnd(dst, depth, &dir, &file)) << depth;
    EXPECT_EQ(dir.st_mode & 07777, 0500U) << depth;
    EXPECT_EQ(file.st_mode & 07777, 0640U) << depth;
    EXPECT_EQ(file.st_size, 1) << depth;
    std::cout << "a tree " << depth << " deep: peak RSS " << peak.Before / 1024 << " KiB before, "
              << peak.After / 1024 << " KiB after\n";
    return peak.Growth();
  };
  const int64_t shallow = measure(1);
  const int64_t deep = measure(8000);
  if (testutil::kPeakRSSMeasuresTheSanitizer) return;
  EXPECT_LE(deep, shallow + (int64_t{8} << 20));
}

// Removal walks a tree by a stack of handles too: a tree 10,000 levels deep, with files and a
// read-only directory on the way, goes whole from a thread of 256 KiB of stack, where a call
// per level would run past it (an account can make its home as deep as it likes).
TEST(RemoveBeneathTest, DeepTreeGoesWithoutTheThreadsStack) {
  if (!CanOpen(12000)) GTEST_SKIP() << "a walk this deep needs 12,000 descriptors";
  testutil::TempDir tmp;
  const std::string top = tmp.Join("top");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_TRUE(MakeChain(top, 10000, 0500));
  ASSERT_TRUE(base::WriteFileAtomic(top + "/d/g", "g"));
  ASSERT_EQ(::mkdir((top + "/e").c_str(), 0700), 0);
  const testutil::PeakRSS run = testutil::MeasurePeakRSS([&] {
    struct Job {
      std::string Dir;
      bool Ok = false;
    } job{.Dir = tmp.path()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{256} << 10);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          base::UniqueFd dir(::open(j->Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          j->Ok = dir && RemoveBeneath(dir.get(), "top");
          return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (made != 0) return false;
    pthread_join(thread, nullptr);
    return job.Ok;
  });
  EXPECT_TRUE(run.Ok);
  struct stat st {};
  EXPECT_NE(::lstat(top.c_str(), &st), 0);
}

// Failures are collected and the copy goes on, but only the first ones are kept as texts: a
// tree whose every entry fails holds no text per entry.
TEST(CopyTreeTest, ManyFailuresKeepTheFirstAndCountTheRest) {
  testutil::TempDir tmp;
  const std::string src = tmp.Join("src");
  const std::string dst = tmp.Join("dst");
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
  // Each link of the source meets a link already standing at its name, which is never replaced.
  for (int i = 0; i < 100; ++i) {
    const std::string name = "/l" + std::to_string(i);
    ASSERT_EQ(::symlink("x", (src + name).c_str()), 0);
    ASSERT_EQ(::symlink("y", (dst + name).c_str()), 0);
  }
  ASSERT_TRUE(base::WriteFileAtomic(src + "/kept", "k"));
  base::UniqueFd dest(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto r = CopyTree(src, dest.get(), dst, ::geteuid(), ::getegid(), false, RootMode::kKeep);
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 65U) << text;
  EXPECT_TRUE(text.ends_with("and 36 more failures")) << text;
  EXPECT_EQ(*base::ReadFile(dst + "/kept"), "k");
}

}  // namespace
}  // namespace vestrion::agent::backups
