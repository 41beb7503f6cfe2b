/*
 * Runs the quota manager on real files in a temporary directory, with a fake runner that records
 * command lines and plays back scripted results, so no XFS mount is needed. The fixture tests
 * follow Apply, Remove, CheckApplied and the status calls through to file contents, commands and
 * error texts. The parser tests feed report text straight to the two parse functions and check
 * that they agree. The last test has many threads edit the same files to prove the lock.
 */
#include "agent/host/quota/quota.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::quota {
namespace {

class QuotaTest : public ::testing::Test {
 protected:
  std::string Projects() const { return dir_.Join("projects"); }
  std::string Projid() const { return dir_.Join("projid"); }
  // Dereferences the result unchecked, so the file must exist.
  std::string Read(const std::string& p) const { return *base::ReadFile(p); }

  // Declaration order matters: files_ takes its paths from dir_, and mgr_ keeps references to
  // runner_ and files_, so they must be built before it and destroyed after it.
  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  RealFileStore files_{dir_.Join("projects"), dir_.Join("projid")};
  Manager mgr_{runner_, "/srv/home", &files_};
  base::Context ctx_;
};

TEST_F(QuotaTest, ApplyWritesProjectLinesAndRunsXfsQuota) {
  // 5368709120 is 5 GiB, more than 32 bits hold, so a narrowed limit would show up in the command
  // text.
  ASSERT_TRUE(mgr_.Apply(ctx_, 20001, 5368709120, 100000));
  EXPECT_EQ(Read(Projects()), "20001:/home/u20001\n");
  EXPECT_EQ(Read(Projid()), "u20001:20001\n");
  const std::vector<std::string> want = {
      "xfs_quota -x -c project -s u20001 /srv/home",
      "xfs_quota -x -c limit -p bhard=5368709120 ihard=100000 u20001 /srv/home",
  };
  // These lines join the arguments with spaces and cannot show where one ends, hence the Argv
  // check that follows.
  EXPECT_EQ(runner_.CallLines(), want);
  // The command text is one argument.
  EXPECT_EQ(runner_.Calls()[1].Argv,
            (std::vector<std::string>{"xfs_quota", "-x", "-c",
                                      "limit -p bhard=5368709120 ihard=100000 u20001", "/srv/home"}));

  // Again: no duplicate lines, limits set again.
  ASSERT_TRUE(mgr_.Apply(ctx_, 20001, 5368709120, 100000));
  EXPECT_EQ(Read(Projects()), "20001:/home/u20001\n");
  EXPECT_EQ(Read(Projid()), "u20001:20001\n");
  // Two commands for each Apply, "project -s" and "limit", even when the files needed no change.
  EXPECT_EQ(runner_.Calls().size(), 4U);
}

TEST_F(QuotaTest, ApplyKeepsOtherLinesAndEndsUnterminatedFile) {
  // The comment, the blank line and the indentation must survive, and the missing final line feed
  // must be supplied before the new entry.
  ASSERT_TRUE(base::WriteFileAtomic(Projects(), "# local\n\n  20002:/home/u20002"));
  ASSERT_TRUE(mgr_.Apply(ctx_, 20001, 1024, 10));
  EXPECT_EQ(Read(Projects()), "# local\n\n  20002:/home/u20002\n20001:/home/u20001\n");
}

TEST_F(QuotaTest, ApplyRefusesNonPositiveLimitsBeforeTouchingAnything) {
  // One bad limit is enough to refuse. The missing projects file shows that the check runs before
  // EnsureProjectMap.
  auto r = mgr_.Apply(ctx_, 20001, 5368709120, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "quota: bhard and ihard must be positive (got 5368709120, 0)");
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(Projects()));
}

TEST_F(QuotaTest, ApplyReportsXfsQuotaFailureAndKeepsLines) {
  // Only the limit command is scripted to fail, so the "project -s" step before it still succeeds.
  runner_.On("xfs_quota -x -c limit",
             {.Err = "  xfs_quota: cannot set limits: Function not implemented\n", .ExitCode = 1});
  auto r = mgr_.Apply(ctx_, 20001, 1024, 10);
  ASSERT_FALSE(r);
  // The error output appears trimmed: its leading spaces and final line feed are gone.
  EXPECT_EQ(r.error().Message(),
            "quota: limit -p u20001: exit status 1 (xfs_quota: cannot set limits: Function not implemented)");
  // Nothing is rolled back, so a later Apply finds its line already there.
  EXPECT_EQ(Read(Projects()), "20001:/home/u20001\n");
}

TEST_F(QuotaTest, RemoveDropsOnlyTheUidsLinesAndIgnoresXfsQuotaFailure) {
  // 2000 is a leading part of 20001, so matching without the colon would delete both accounts. The
  // rewrite also turns the carriage return ending into a plain line feed and keeps the indent
  // before 20002.
  ASSERT_TRUE(base::WriteFileAtomic(Projects(), "2000:/home/u2000\n20001:/home/u20001\r\n 20002:/x\n"));
  ASSERT_TRUE(base::WriteFileAtomic(Projid(), "u2000:2000\nu20001:20001\nu20002:20002"));
  // Every command fails from here on, yet Remove must succeed and still have tried to clear the
  // limits.
  runner_.Default({.Err = "no quota", .ExitCode = 1});
  ASSERT_TRUE(mgr_.Remove(ctx_, 2000));
  EXPECT_EQ(Read(Projects()), "20001:/home/u20001\n 20002:/x\n");
  EXPECT_EQ(Read(Projid()), "u20001:20001\nu20002:20002\n");
  EXPECT_EQ(runner_.CallLines(),
            std::vector<std::string>{"xfs_quota -x -c limit -p bhard=0 ihard=0 u2000 /srv/home"});
}

TEST_F(QuotaTest, RemoveWithoutFilesCreatesThemEmpty) {
  ASSERT_TRUE(mgr_.Remove(ctx_, 20001));
  // Read would fail on a missing file, so this also proves that the file was created.
  EXPECT_EQ(Read(Projects()), "");
  EXPECT_EQ(Read(Projid()), "");
}

TEST_F(QuotaTest, CheckApplied) {
  EXPECT_FALSE(mgr_.CheckApplied(20001));  // no file
  ASSERT_TRUE(base::WriteFileAtomic(Projects(), "  20001:/home/u20001\n"));
  EXPECT_TRUE(mgr_.CheckApplied(20001));
  // The 20001 line must not answer for 2000.
  EXPECT_FALSE(mgr_.CheckApplied(2000));
}

TEST_F(QuotaTest, StatusParsesReport) {
  runner_.On("xfs_quota -x -c report -p -N -b -i",
             {.Out = "u20001    2048   0   5242880   00 [--------]   12   0   100000   00 [--------]\n"});
  auto u = mgr_.Status(ctx_, 20001);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->BlocksUsed, 2048 * 1024);
  // 5242880 KiB is 5368709120 bytes; without the int64_t the multiplication would overflow int.
  EXPECT_EQ(u->BlocksHard, int64_t{5242880} * 1024);
  EXPECT_EQ(u->InodesUsed, 12);
  EXPECT_EQ(u->InodesHard, 100000);
}

TEST_F(QuotaTest, StatusReportFailure) {
  runner_.On("xfs_quota", {.Err = "xfs_quota: cannot find mount point\n", .ExitCode = 1});
  auto u = mgr_.Status(ctx_, 20001);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "quota: report: exit status 1 (xfs_quota: cannot find mount point)");
}

// Every case is read for u20001. The field count decides what is filled in: six fields skip the
// line, seven or eight give blocks only, nine give inodes too.
TEST(ParseReportTest, Cases) {
  struct Case {
    std::string Report;
    Usage Want;
  };
  const std::vector<Case> cases = {
      {"Project ID   Used   Soft   Hard\n---------- ------\nu20001 10 0 20 00 [---] 3 0 9 00 [---]\n",
       {10240, 20480, 3, 9}},
      {"#20001 10 0 20 00 [---] 3 0 9\n", {10240, 20480, 3, 9}},  // listed by id
      {"u20001 10 0 20 00 [---] 3\n", {10240, 20480, 0, 0}},      // 7 fields: no inode figures
      {"u20001 10 0 20 00 [---] 3 0\n", {10240, 20480, 0, 0}},    // 8 fields
      {"u20001 10 0 20 00 [---]\n", {}},                          // too short: skipped
      {"u200011 10 0 20 00 [---] 3 0 9\n", {}},                   // another project
      {"u20001 x 0 20 00 [---] 3 0 y\n", {0, 20480, 3, 0}},       // non-numbers count as 0
      {"", {}},
  };
  for (const auto& c : cases) {
    const Usage u = ParseReport(c.Report, "u20001");
    // Comparing field by field makes a failure name the wrong figure, with the report text printed
    // beside it.
    EXPECT_EQ(u.BlocksUsed, c.Want.BlocksUsed) << c.Report;
    EXPECT_EQ(u.BlocksHard, c.Want.BlocksHard) << c.Report;
    EXPECT_EQ(u.InodesUsed, c.Want.InodesUsed) << c.Report;
    EXPECT_EQ(u.InodesHard, c.Want.InodesHard) << c.Report;
  }
}

// The heading lines are passed over by their first characters. Id 0 is a valid key: "#0" with 7
// blocks gives 7168 bytes, while "web", a bare "u", "u2x" and an id too large for 32 bits give no
// entry.
TEST(ParseReportAllTest, Cases) {
  const std::string heading =
      "Project quota on /home (/dev/sdb1)\nProject ID   Used   Soft   Hard\n---------- ------\n";
  struct Case {
    std::string Name;
    std::string Report;
    Usages Want;
  };
  const std::vector<Case> cases = {
      {"by name and by id",
       heading + "u20001 10 0 20 00 [---] 3 0 9 00 [---]\n#20002 1 0 2 00 [---] 4 0 5\n",
       {{20001, {10240, 20480, 3, 9}}, {20002, {1024, 2048, 4, 5}}}},
      {"projects of no account left out",
       "web 10 0 20 00 [---] 3 0 9\nu 1 0 2 00 [---] 4 0 5\n#0 7 0 0 00 [---] 1 0 0\n"
       "u2x 1 0 2 00 [---] 4 0 5\nu99999999999 1 0 2 00 [---] 4 0 5\n",
       {{0, {7168, 0, 1, 0}}}},
      {"first line of a project wins",
       "u20001 10 0 20 00 [---] 3 0 9\n#20001 99 0 99 00 [---] 9 0 9\n",
       {{20001, {10240, 20480, 3, 9}}}},
      {"short and garbled lines passed over",
       "u20001 10 0 20 00 [---]\n\x01\x02 garbage\nu20002 x 0 20 00 [---] 3 0 y\r\n",
       {{20002, {0, 20480, 3, 0}}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseReportAll(c.Report), c.Want) << c.Name;
}

// One report answers every account the same figures as reading it for each account alone.
TEST(ParseReportAllTest, AgreesWithParseReport) {
  const std::string report =
      "Project ID   Used   Soft   Hard\n---------- ------\nu20001 10 0 20 00 [---] 3 0 9 00 [---]\n"
      "#20002 1 0 2 00 [---] 4 0 5\nu200011 5 0 5 00 [---] 5 0 5\nu20003 7 0 8 00 [---] 1\n";
  const Usages all = ParseReportAll(report);
  // 20002 is listed by id, 20003 has seven fields and so no inode figures, 200011 begins with the
  // digits of 20001, and 20004 is not in the report at all.
  for (const uint32_t uid : {20001U, 20002U, 20003U, 200011U, 20004U}) {
    const auto it = all.find(uid);
    // An id absent from the map stands for zero usage, matching what ParseReport returns for a
    // missing project.
    EXPECT_EQ(it == all.end() ? Usage{} : it->second, ParseReport(report, ProjectName(uid))) << uid;
  }
}

TEST_F(QuotaTest, StatusAllRunsOneReport) {
  runner_.On("xfs_quota -x -c report -p -N -b -i",
             {.Out = "u20001 2048 0 5242880 00 [--------] 12 0 100000 00 [--------]\n"
                     "u20002 1 0 2 00 [--------] 3 0 4 00 [--------]\n"});
  auto all = mgr_.StatusAll(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2U);
  EXPECT_EQ(all->at(20001).BlocksUsed, 2048 * 1024);
  // Two accounts are answered by a single command.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"xfs_quota -x -c report -p -N -b -i /srv/home"});

  // A separate runner and manager keep the scripted failure away from the fixture's own; sharing
  // files_ is harmless because StatusAll does not use the store.
  testutil::FakeRunner failing;
  failing.On("xfs_quota", {.Err = "xfs_quota: cannot find mount point\n", .ExitCode = 1});
  Manager m(failing, "/srv/home", &files_);
  auto bad = m.StatusAll(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "quota: report: exit status 1 (xfs_quota: cannot find mount point)");
}

// Managers in different threads (as in different processes) each open the lock afresh;
// none of the concurrent read-modify-write cycles may lose another's line.
TEST(QuotaLockTest, ConcurrentAppliesKeepEveryLine) {
  testutil::TempDir dir;
  constexpr uint32_t kThreads = 16;
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      testutil::FakeRunner runner;
      // Each thread needs its own descriptor: an flock belongs to the open file, so separate opens
      // exclude each other even within one process.
      RealFileStore files(dir.Join("projects"), dir.Join("projid"));
      Manager mgr(runner, "/home", &files);
      // Thread 0 takes uids 20000 to 20004, thread 1 20010 to 20014, the last 20150 to 20154. All
      // 80 are distinct, so a missing line can only be a lost update. The limits of 1 are the
      // smallest that Apply accepts.
      for (uint32_t k = 0; k < 5; ++k) ASSERT_TRUE(mgr.Apply(base::Context(), 20000 + i * 10 + k, 1, 1));
    });
  }
  // All writers must have finished before the lines are checked, and the threads capture dir by
  // reference.
  for (auto& t : threads) t.join();
  RealFileStore files(dir.Join("projects"), dir.Join("projid"));
  testutil::FakeRunner runner;
  Manager mgr(runner, "/home", &files);
  for (uint32_t i = 0; i < kThreads; ++i) {
    for (uint32_t k = 0; k < 5; ++k) EXPECT_TRUE(mgr.CheckApplied(20000 + i * 10 + k));
  }
}

}  // namespace
}  // namespace vestrion::agent::quota
