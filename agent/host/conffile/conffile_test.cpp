#include "agent/host/conffile/conffile.h"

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

namespace vestrion::agent::conffile {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symlink is reported as itself and not as what it points to; the dangling link
// test depends on that. A failed call is recorded as a test failure and yields a zeroed struct, so
// the caller carries on with mode 0.
struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Names in dir other than the ones given: a temporary left behind shows up here.
std::vector<std::string> Strays(const std::string& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Compares last path components only, and the iterator does not descend, so a stray file
    // inside a subdirectory goes unseen.
    if (!known.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// Service stands for the service whose file is applied: it counts its tests and reloads, and
// its test fails when FailTest is set.
struct Service {
  int Tests = 0;
  int Reloads = 0;
  // The text becomes the error's message, which lets a case compare it exactly; empty means the
  // step succeeds.
  std::string FailTest;
  std::string FailReload;

  // The lambdas hold this, so the Service must outlive the Steps it returns and must not move
  // meanwhile. In return, the counts reach this object however the Steps are passed on.
  Steps Of() {
    return {.Service = "svc",
            .Test = [this]() -> base::Result<void> {
              // Counted before the failure is decided, so a failing test still counts as one run.
              ++Tests;
              if (!FailTest.empty()) return base::New(FailTest);
              return {};
            },
            .Reload = [this]() -> base::Result<void> {
              ++Reloads;
              if (!FailReload.empty()) return base::New(FailReload);
              return {};
            }};
  }
};

TEST(ApplyTest, WritesOnlyWhatDiffers) {
  struct Case {
    std::string Name;
    std::optional<std::string> Existing;  // unset: no file yet
    // Read only when Existing is set; the rows without a file put 0 here.
    mode_t ExistingMode;
    std::string Content;
    bool WantChanged;  // and with it one test and one reload
    mode_t WantMode;
  };
  // A missing file differs from an empty one: "" over nothing creates a 0644 file, while "" over
  // an empty 0640 file changes nothing, mode included. Writing "abc" over "abcdef" would expose a
  // comparison that stops at the shorter length, or a write that leaves the old tail.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0, "server {}\n", true, 0644},
      {"other content", "old\n", 0600, "new\n", true, 0644},
      {"same content keeps other mode", "same\n", 0600, "same\n", false, 0600},
      {"empty over nothing", std::nullopt, 0, "", true, 0644},
      {"empty over empty", "", 0640, "", false, 0640},
      {"prefix of existing", "abcdef", 0644, "abc", true, 0644},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("u20001.conf");
    if (c.Existing) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.Existing, {.Mode = c.ExistingMode})) << c.Name;
    }
    Service svc;
    auto applied = Apply(path, c.Content, svc.Of());
    ASSERT_TRUE(applied) << c.Name << ": " << applied.error().Message();
    EXPECT_EQ(svc.Tests, c.WantChanged ? 1 : 0) << c.Name;
    EXPECT_EQ(svc.Reloads, c.WantChanged ? 1 : 0) << c.Name;
    EXPECT_EQ(*base::ReadFile(path), c.Content) << c.Name;
    // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(Stat(path).st_mode & 07777, c.WantMode) << c.Name;
    EXPECT_TRUE(Strays(dir.path(), {"u20001.conf"}).empty()) << c.Name;
  }
}

TEST(ApplyTest, SameContentTwiceLeavesTheFileAlone) {
  testutil::TempDir dir;
  const std::string path = dir.Join("site.conf");
  Service svc;
  ASSERT_TRUE(Apply(path, "a\n", svc.Of()));
  // A time long past makes any rewrite visible: without it, two calls within one second would show
  // the same tv_sec.
  const struct timespec old_time = {.tv_sec = 1000000000, .tv_nsec = 0};
  const struct timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ino_t ino = Stat(path).st_ino;

  ASSERT_TRUE(Apply(path, "a\n", svc.Of()));
  // The counter spans the whole test, so 1 is the reload of the first call; the second added none.
  EXPECT_EQ(svc.Reloads, 1);
  EXPECT_EQ(Stat(path).st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_EQ(Stat(path).st_ino, ino);

  // A change replaces the file by rename: a new inode.
  ASSERT_TRUE(Apply(path, "b\n", svc.Of()));
  EXPECT_EQ(svc.Reloads, 2);
  EXPECT_NE(Stat(path).st_ino, ino);
}

TEST(ApplyTest, CreatesMissingDirectoriesUnderTheUmask) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a/b/c/pool.conf");
  // The umask belongs to the whole process. It is put back before the first ASSERT, which would
  // otherwise return early on failure and leave 027 to later tests.
  const mode_t old_mask = ::umask(027);
  Service svc;
  auto applied = Apply(path, "x", svc.Of());
  ::umask(old_mask);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(svc.Tests, 1);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(Stat(dir.Join(d)).st_mode)) << d;
    // 0777 without the bits of 027 is 0750. A file's 0666 would likewise shrink to 0640, so the
    // 0644 expected below shows the umask did not shape it.
    EXPECT_EQ(Stat(dir.Join(d)).st_mode & 07777, 0750U) << d;
  }
  // The file's bits are exact, whatever the umask.
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644U);
}

TEST(ApplyTest, ReplacesATargetThatCannotBeRead) {
  testutil::TempDir dir;
  const std::string path = dir.Join("dangling.conf");
  // Reading follows the link and finds nothing, although the name itself is taken.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), path.c_str()), 0);
  Service svc;
  ASSERT_TRUE(Apply(path, "new", svc.Of()));
  EXPECT_TRUE(S_ISREG(Stat(path).st_mode)) << "the link itself is replaced";
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(dir.Join("nowhere")));
  EXPECT_EQ(*base::ReadFile(path), "new");
}

TEST(ApplyTest, FailuresNameTheStepAndLeaveNoTemporary) {
  testutil::TempDir dir;
  // A target that is a (non-empty) directory: the read fails, then the rename.
  const std::string target = dir.Join("site.conf");
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_TRUE(base::WriteFileAtomic(target + "/keep", "k"));
  Service svc;
  auto r = Apply(target, "x", svc.Of());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "svc: write " + target + ": rename " + target + ": is a directory");
  EXPECT_TRUE(Strays(dir.path(), {"site.conf"}).empty());

  // A parent path that runs through a regular file.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "f"));
  // The parent "file/sub" cannot be made because "file" is no directory, so the message names the
  // directory that failed inside the path being written.
  auto m = Apply(dir.Join("file/sub/x.conf"), "x", svc.Of());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "svc: write " + dir.Join("file/sub/x.conf") + ": mkdir " +
                                     dir.Join("file/sub") + ": not a directory");
  EXPECT_EQ(base::ErrnoOf(m.error()), ENOTDIR);
  // Both failed calls share this Service, so zero covers them both.
  EXPECT_EQ(svc.Tests, 0) << "nothing written, nothing to test";
}

// A file that fails the service's test never stays for the service to read: the previous
// file comes back, and the service is not reloaded.
TEST(ApplyTest, AFailedTestPutsThePreviousFileBackWithoutAReload) {
  struct Case {
    std::string Name;
    std::optional<std::string> Existing;
    std::string FailTest;
    std::string FailReload;
    std::string WantErr;
    std::optional<std::string> WantFile;  // unset: no file
    int WantReloads;
  };
  const std::vector<Case> cases = {
      {"previous file back", "good\n", "svc: test failed", "", "svc: test failed", "good\n", 0},
      {"new file removed", std::nullopt, "svc: test failed", "", "svc: test failed", std::nullopt, 0},
      {"passed test reloads", "good\n", "", "", "", "bad\n", 1},
      {"failed reload keeps the tested file", "good\n", "", "svc: reload failed", "svc: reload failed",
       "bad\n", 1},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("site.conf");
    if (c.Existing) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.Existing)) << c.Name;
    }
    Service svc{.FailTest = c.FailTest, .FailReload = c.FailReload};
    // "bad\n" differs from every starting state in the table, so the test step is due in each row.
    // The count of exactly 1 also shows that putting the old file back is not followed by a second
    // test.
    auto r = Apply(path, "bad\n", svc.Of());
    EXPECT_EQ(r ? "" : r.error().Message(), c.WantErr) << c.Name;
    EXPECT_EQ(svc.Tests, 1) << c.Name;
    EXPECT_EQ(svc.Reloads, c.WantReloads) << c.Name;
    auto file = base::ReadFile(path);
    // Maps an unreadable file to nullopt, keeping "no file" distinct from an empty one.
    EXPECT_EQ(file ? std::optional<std::string>(*file) : std::nullopt, c.WantFile) << c.Name;
    EXPECT_TRUE(Strays(dir.path(), {"site.conf"}).empty()) << c.Name;
  }
}

TEST(RemoveTest, RemovesThenTestsAndReloadsOnlyAfterAPassedTest) {
  struct Case {
    std::string Name;
    bool Exists;
    bool Tested;  // the steps hold a test
    std::string FailTest;
    std::string WantErr;
    int WantTests;
    int WantReloads;
  };
  // A missing file still gets its test and reload, unlike an Apply that finds nothing to change.
  const std::vector<Case> cases = {
      {"removed", true, true, "", "", 1, 1},
      {"missing is fine", false, true, "", "", 1, 1},
      {"no test", true, false, "", "", 0, 1},
      {"failed test, no reload", true, true, "svc: test failed", "svc: test failed", 1, 0},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("site.conf");
    if (c.Exists) {
      ASSERT_TRUE(base::WriteFileAtomic(path, "x")) << c.Name;
    }
    Service svc{.FailTest = c.FailTest};
    Steps steps = svc.Of();
    // Clears only the test step; the reload lambda still counts into svc.
    if (!c.Tested) steps.Test = {};
    auto r = Remove(path, steps);
    EXPECT_EQ(r ? "" : r.error().Message(), c.WantErr) << c.Name;
    EXPECT_EQ(svc.Tests, c.WantTests) << c.Name;
    EXPECT_EQ(svc.Reloads, c.WantReloads) << c.Name;
    // Holds for the failed test too: Remove does not bring the file back, where Apply restores the
    // previous one.
    EXPECT_FALSE(fs::exists(path)) << c.Name;
  }

  // What cannot be removed is neither tested nor reloaded.
  testutil::TempDir dir;
  ASSERT_TRUE(fs::create_directories(dir.Join("full/x")));
  Service svc;
  auto r = Remove(dir.Join("full"), svc.Of());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "svc: remove " + dir.Join("full") + ": directory not empty");
  // The counters only grow, so a zero sum means neither step ran.
  EXPECT_EQ(svc.Tests + svc.Reloads, 0);
}

TEST(RemoveIfExistsTest, MissingIsSuccessOtherFailuresAreReported) {
  testutil::TempDir dir;
  EXPECT_TRUE(RemoveIfExists(dir.Join("missing.conf")));
  // A missing parent directory counts as missing just as the file itself does.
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
  // The message lacks the "svc: " that Remove puts in front, as no service is involved here.
  EXPECT_EQ(r.error().Message(), "remove " + dir.Join("full") + ": directory not empty");
  // The removal is not recursive: the content of a full directory stays.
  EXPECT_TRUE(fs::exists(dir.Join("full/x")));
}

}  // namespace
}  // namespace vestrion::agent::conffile
