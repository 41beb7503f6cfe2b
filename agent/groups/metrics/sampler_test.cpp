/*
 * Checks the sampler from its text parsers up to whole samples. The parser tests are tables of
 * texts, each with the value or the exact error message wanted. The fixture tests lay out an
 * account's slice in a temporary directory, answer xfs_quota and nft through fake runners and
 * collect log lines in a memory sink, so figures, commands run and warnings can all be compared. A
 * sample is taken either alone or from a Round read beforehand, and several tests demand the same
 * answer both ways. Resident sizes come from the real /proc, for which one test forks children
 * under other uids and so needs root.
 */
#include "agent/groups/metrics/sampler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/host/nftacct/nftacct.h"
#include "agent/host/quota/quota.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::metrics {
namespace {

namespace fs = std::filesystem;

TEST(ParseCpuStatTest, Table) {
  struct Case {
    std::string Name, Text;
    int64_t Want;
    std::string Err;
  };
  // The usage line counts only with exactly two fields: "usage_usec 5 extra" is passed over and
  // the 7 of the next line is the answer. Twenty nines exceed the int64 maximum of about 9.2e18
  // and must come back as an error, not as a wrapped number.
  const std::vector<Case> cases = {
      {"usage", "usage_usec 123456\nuser_usec 100000\nsystem_usec 23456\n", 123456, ""},
      {"usage not first", "nr_periods 0\nusage_usec 42\n", 42, ""},
      {"no usage line", "user_usec 1\nsystem_usec 2\n", 0, ""},
      {"empty", "", 0, ""},
      {"three fields is not the line", "usage_usec 5 extra\nusage_usec 7\n", 7, ""},
      {"first usage line wins", "usage_usec 1\nusage_usec 2\n", 1, ""},
      {"not a number", "usage_usec lots\n", 0, R"(usage_usec value "lots": invalid syntax)"},
      {"out of range", "usage_usec 99999999999999999999\n", 0,
       R"(usage_usec value "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseCpuStat(c.Text);
    // A row with an Err wants a failure, and its Want is not looked at; an empty Err wants a
    // value.
    if (!c.Err.empty()) {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Message(), c.Err) << c.Name;
      continue;
    }
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Name;
  }
}

TEST(ParseMemoryCurrentTest, Table) {
  struct Case {
    std::string Text;
    int64_t Want;
    std::string Err;
  };
  // White space around the number is dropped, so a lone newline counts as empty and gives 0, while
  // the blank inside "12 34" stays and makes the text invalid.
  const std::vector<Case> cases = {
      {"268435456\n", 268435456, ""},
      {"  4096  ", 4096, ""},
      {"", 0, ""},
      {"\n", 0, ""},
      {"max\n", 0, R"(memory.current value "max": invalid syntax)"},
      {"12 34", 0, R"(memory.current value "12 34": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseMemoryCurrent(c.Text);
    if (!c.Err.empty()) {
      ASSERT_FALSE(got) << c.Text;
      EXPECT_EQ(got.error().Message(), c.Err);
      continue;
    }
    ASSERT_TRUE(got) << c.Text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Text;
  }
}

TEST(ParseIOStatTest, Table) {
  struct Case {
    std::string Name, Text;
    IOTotals Want;
    std::string Err;
  };
  // Block major 7 is the loop driver, and it is the whole major that must match: 70:0 is a disk
  // like any other, so that row sums to 5+1=6 and 6+2=8. Loop lines are dropped before their
  // values are parsed, which is why "7:3 rbytes=x" does no harm, whereas on other lines even a key
  // that is not summed, such as rios, must hold a number. Fields without a key or without "=" are
  // skipped, and a missing wbytes adds 0.
  const std::vector<Case> cases = {
      {"one disk", "8:0 rbytes=1000 wbytes=2000 rios=3 wios=4 dbytes=0 dios=0\n", {1000, 2000}, ""},
      {"loop device left out", "7:0 rbytes=500 wbytes=600\n8:0 rbytes=1000 wbytes=2000\n", {1000, 2000}, ""},
      {"70:0 is no loop device", "70:0 rbytes=5 wbytes=6\n8:0 rbytes=1 wbytes=2\n", {6, 8}, ""},
      {"two disks summed", "8:0 rbytes=1 wbytes=2\n259:0 rbytes=10 wbytes=20\n", {11, 22}, ""},
      {"empty lines and odd fields", "\n8:0 rbytes=1 =9 junk wbytes=2\n\n", {1, 2}, ""},
      {"empty", "", {0, 0}, ""},
      {"bad value of another key fails too",
       "8:0 rbytes=1 rios=x\n",
       {},
       R"(io.stat "rios" value "x": invalid syntax)"},
      {"bad rbytes", "8:0 rbytes=\n", {}, R"(io.stat "rbytes" value "": invalid syntax)"},
      {"a loop line is never parsed", "7:3 rbytes=x\n8:0 rbytes=4\n", {4, 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseIOStat(c.Text);
    if (!c.Err.empty()) {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Message(), c.Err) << c.Name;
      continue;
    }
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Name;
  }
}

TEST(SliceDirTest, NestsTheAccountSliceInUserSlice) {
  // A dash in a systemd slice name marks a level of nesting, so user-20001.slice lies inside
  // user.slice and not beside it.
  EXPECT_EQ(SliceDir("/sys/fs/cgroup", 20001), "/sys/fs/cgroup/user.slice/user-20001.slice");
}

// On a hybrid host the v1 controllers own /sys/fs/cgroup and the slices' v2 accounting lies
// in its "unified" directory; reading below the root there finds no slice and answers zeros.
TEST(UnifiedRootTest, FindsTheV2HierarchyOfUnifiedAndHybridHosts) {
  struct Case {
    std::string Name;
    std::vector<std::string> V2Mounts;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"unified", {"/sys/fs/cgroup"}, "/sys/fs/cgroup"},
      {"hybrid", {"/sys/fs/cgroup/unified"}, "/sys/fs/cgroup/unified"},
      {"v1 only: the root, whose slices are then missing", {}, "/sys/fs/cgroup"},
  };
  for (const Case& c : cases) {
    // Stands in for IsCgroup2, so the answer depends on the row's mounts and not on those of the
    // host running the test.
    const auto is_v2 = [&](const std::string& path) {
      return std::find(c.V2Mounts.begin(), c.V2Mounts.end(), path) != c.V2Mounts.end();
    };
    EXPECT_EQ(UnifiedRoot("/sys/fs/cgroup", is_v2), c.Want) << c.Name;
  }
  // A plain directory (the tests' own roots) is no hierarchy and stays the root.
  const testutil::TempDir dir;
  // The fixture below leans on this: the Sampler constructor resolves its root in the same way,
  // and the slice files written under a temporary directory are found only if that directory comes
  // back unchanged.
  EXPECT_FALSE(IsCgroup2(dir.path()));
  EXPECT_EQ(UnifiedRoot(dir.path(), IsCgroup2), dir.path());
}

// The uid of the sampler tests: no process of this host runs under it.
constexpr uint32_t kUID = 3999990001U;

// One project line of the xfs_quota report. The project is named "u" plus the uid, and the first
// number is the usage in KiB, which the sample gives in bytes: 2048 becomes 2048 * 1024 = 2097152.
std::string QuotaRow(uint32_t uid, int64_t used_kib) {
  return "u" + std::to_string(uid) + "  " + std::to_string(used_kib) +
         "  0  1048576  00 [--------]  12  0  50000  00 [--------]\n";
}

// The JSON answer for a single counter, named "uid-" plus the uid. The packet count is a fixed 9,
// so a reader that took the wrong field would not give the byte figure the tests expect.
std::string NftCounter(uint32_t uid, uint64_t bytes) {
  return R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"counter":{"family":"inet","name":"uid-)" +
         std::to_string(uid) + R"(","table":"vestrion-acct","handle":3,"packets":9,"bytes":)" +
         std::to_string(bytes) + "}}]}";
}

class SamplerTest : public testing::Test {
 protected:
  // The slice directory is made but holds no files; each test writes the ones it needs. The nft
  // reply is bound to the command that lists this one counter, so a test that reads a round has to
  // register the reply for the whole table itself.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(SliceDir(root_.path(), kUID), 0755));
    quota_runner_.On("xfs_quota", {.Out = "Project quota on /home (/dev/sdb1)\n" + QuotaRow(kUID, 2048)});
    nft_runner_.On("nft -j list counter inet vestrion-acct uid-" + std::to_string(kUID),
                   {.Out = NftCounter(kUID, 7777)});
  }

  // Needs the slice directory to exist, so a test that removes user.slice must make it again
  // first. A failed ASSERT in here leaves only this helper, not the test that called it.
  void WriteCgroup(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), kUID) + "/" + name, text));
  }

  // ProcRoot keeps its default, so the memory figure also looks at the real /proc, where kUID has
  // no process and adds nothing. The sampler holds pointers to the fixture's managers and must not
  // outlive them.
  Sampler Make() {
    return Sampler({.CgroupRoot = root_.path(),
                    .Quota = &quota_,
                    .Nft = &nft_,
                    .Logger = base::Logger(sink_, base::Level::kInfo)});
  }

  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.find(R"("level":"WARN")") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // The order of these members matters, as they are initialised from top to bottom: files_ takes
  // its paths from quota_files_, quota_ is built on quota_runner_ and files_, and nft_ on
  // nft_runner_. Moving a manager above what it is built on would hand it an object that does not
  // exist yet.
  testutil::TempDir root_;
  testutil::FakeRunner quota_runner_;
  testutil::FakeRunner nft_runner_;
  testutil::TempDir quota_files_;
  quota::RealFileStore files_{quota_files_.Join("projects"), quota_files_.Join("projid")};
  quota::Manager quota_{quota_runner_, "/home", &files_};
  nftacct::Manager nft_{nft_runner_, [] { return true; }};
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  const base::Context ctx_;
};

TEST_F(SamplerTest, ReadsEverySource) {
  WriteCgroup("cpu.stat", "usage_usec 5000000\nuser_usec 4000000\n");
  WriteCgroup("memory.current", "10485760\n");
  // The loop device's 999s must not show up in the totals, which are those of 8:0 alone.
  WriteCgroup("io.stat", "7:0 rbytes=999 wbytes=999\n8:0 rbytes=4096 wbytes=8192\n");
  auto s = Make().Sample(ctx_, kUID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (rpc::ResourceSample{.UID = kUID,
                                     .CPUUsecTotal = 5000000,
                                     .MemBytes = 10485760,
                                     .IOReadBytes = 4096,
                                     .IOWriteBytes = 8192,
                                     .DiskBytes = 2048 * 1024,
                                     .BWOutBytes = 7777}));
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  // Even for one uid the command reports every project under /home; the account's row is picked
  // out of the answer.
  EXPECT_EQ(quota_runner_.CallLines(), std::vector<std::string>{"xfs_quota -x -c report -p -N -b -i /home"});
}

TEST_F(SamplerTest, MissingSliceCountsZeroAndIsNoFailure) {
  // Removes user.slice itself and not just the account's slice. That is what turns the CPU and I/O
  // zeros into unmeasured ones; memory is not named, because the pass over /proc still measured
  // it.
  fs::remove_all(root_.path() + "/user.slice");
  auto s = Make().Sample(ctx_, kUID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->CPUUsecTotal, 0);
  EXPECT_EQ(s->MemBytes, 0);  // no process runs as kUID
  EXPECT_EQ(s->IOReadBytes, 0);
  EXPECT_EQ(s->IOWriteBytes, 0);
  EXPECT_EQ(s->DiskBytes, 2048 * 1024);
  EXPECT_EQ(s->BWOutBytes, 7777);
  EXPECT_EQ(s->Unmeasured, (std::vector<std::string>{"cpu", "io"})) << "no user slice on this host";
}

TEST_F(SamplerTest, UnparsableCgroupFileFailsTheSample) {
  struct Case {
    std::string File, Text, Err;
  };
  const std::vector<Case> cases = {
      {"cpu.stat", "usage_usec x\n", R"(metrics: cpu.stat: usage_usec value "x": invalid syntax)"},
      {"memory.current", "max\n", R"(metrics: memory.current: memory.current value "max": invalid syntax)"},
      {"io.stat", "8:0 wbytes=-\n", R"(metrics: io.stat: io.stat "wbytes" value "-": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // Starts every row with an empty slice. If the bad cpu.stat of the first row were left in
    // place, the sample of the second could fail on it instead of on memory.current.
    fs::remove_all(root_.path() + "/user.slice");
    ASSERT_TRUE(base::MkdirAll(SliceDir(root_.path(), kUID), 0755));
    WriteCgroup(c.File, c.Text);
    auto s = Make().Sample(ctx_, kUID);
    ASSERT_FALSE(s) << c.File;
    // The sampler puts "metrics: " and the file name before the parser's own message, hence
    // memory.current appears twice in the second row.
    EXPECT_EQ(s.error().Message(), c.Err);
  }
}

TEST_F(SamplerTest, ProbesFoundAbsentAndFailing) {
  struct Case {
    std::string Name;
    testutil::FakeRunner::Reply Quota, Nft;
    int64_t Disk, Out;
    std::vector<std::string> Warned;
    std::vector<std::string> Unmeasured;
  };
  const testutil::FakeRunner::Reply quota_ok{.Out = QuotaRow(kUID, 10)};
  const testutil::FakeRunner::Reply nft_ok{.Out = NftCounter(kUID, 55)};
  // Absent and failing are different answers. A project missing from a good report is a measured
  // 0, so "disk" is not named; a missing counter leaves "traffic" unmeasured but is not worth a
  // warning. A failed command gives the warning and the unmeasured name together. Both nft error
  // replies exit with 1, so only the error text tells a missing counter from a refused command.
  const std::vector<Case> cases = {
      {"both found", quota_ok, nft_ok, 10240, 55, {}, {}},
      {"project and counter absent",
       {.Out = QuotaRow(kUID + 1, 10)},
       {.Err = "Error: No such file or directory\n", .ExitCode = 1},
       0,
       0,
       {},
       {"traffic"}},
      {"xfs_quota fails",
       {.Err = "xfs_quota: cannot setup path\n", .ExitCode = 1},
       nft_ok,
       0,
       55,
       {"metrics: quota probe failed"},
       {"disk"}},
      {"nft fails",
       quota_ok,
       {.Err = "Operation not permitted (you must be root)\n", .ExitCode = 1},
       10240,
       0,
       {"metrics: nft probe failed"},
       {"traffic"}},
  };
  // All three files exist, so CPU, memory and I/O count as measured and Unmeasured can name only
  // disk and traffic. The empty io.stat is a measured 0.
  WriteCgroup("cpu.stat", "usage_usec 9\n");
  WriteCgroup("memory.current", "0\n");
  WriteCgroup("io.stat", "");
  for (const auto& c : cases) {
    // Fresh runners, managers and sink for each row keep replies and log lines from carrying over.
    // The runners come first because the managers are built on them.
    testutil::FakeRunner q, n;
    q.On("xfs_quota", c.Quota);
    n.On("nft", c.Nft);
    quota::Manager qm(q, "/home", &files_);
    nftacct::Manager nm(n, [] { return true; });
    auto sink = std::make_shared<base::MemorySink>();
    Sampler sampler({.CgroupRoot = root_.path(), .Quota = &qm, .Nft = &nm, .Logger = base::Logger(sink)});
    auto s = sampler.Sample(ctx_, kUID);
    ASSERT_TRUE(s) << c.Name << ": " << s.error().Message();
    EXPECT_EQ(s->DiskBytes, c.Disk) << c.Name;
    EXPECT_EQ(s->BWOutBytes, c.Out) << c.Name;
    EXPECT_EQ(s->CPUUsecTotal, 9) << c.Name << ": the other figures stay";
    EXPECT_EQ(s->Unmeasured, c.Unmeasured) << c.Name;
    // An ASSERT, since the loop below indexes the sink's lines by the position in Warned and would
    // run past the end if a line were missing.
    ASSERT_EQ(sink->Lines().size(), c.Warned.size()) << c.Name;
    for (size_t i = 0; i < c.Warned.size(); ++i) {
      EXPECT_NE(sink->Lines()[i].find(R"("msg":")" + c.Warned[i] + R"(")"), std::string::npos)
          << sink->Lines()[i];
      // kUID is above 2147483647, so a uid narrowed to a signed 32-bit number on its way to the
      // log would print as negative and not match.
      EXPECT_NE(sink->Lines()[i].find(R"("uid":)" + std::to_string(kUID)), std::string::npos);
      EXPECT_NE(sink->Lines()[i].find(R"("err":")"), std::string::npos);
    }
  }
}

TEST_F(SamplerTest, WithoutManagersOrNftDiskAndTrafficAreZero) {
  // With both manager pointers left null there is nothing to ask, and the sample still succeeds.
  Sampler sampler({.CgroupRoot = root_.path()});
  auto s = sampler.Sample(ctx_, kUID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->DiskBytes, 0);
  EXPECT_EQ(s->BWOutBytes, 0);

  // A host without nft counts no traffic, and says nothing about it.
  testutil::FakeRunner never;
  // Any command would fail with this reply and also be recorded, so the empty call list and the
  // empty log below both show that nft was not started.
  never.Default({.Err = "must not run", .ExitCode = 1});
  nftacct::Manager missing(never, [] { return false; });
  auto sink = std::make_shared<base::MemorySink>();
  Sampler without_nft({.CgroupRoot = root_.path(), .Nft = &missing, .Logger = base::Logger(sink)});
  s = without_nft.Sample(ctx_, kUID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->BWOutBytes, 0);
  EXPECT_EQ(never.CallLines(), std::vector<std::string>{});
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{});
}

constexpr const char* kReport = "xfs_quota -x -c report -p -N -b -i /home";
// The table-wide listing a round uses; a sample of a single account asks for "list counter" with
// the counter's name instead.
constexpr const char* kCounters = "nft -j list counters table inet vestrion-acct";

std::string NftCounters(const std::vector<std::pair<uint32_t, uint64_t>>& counters) {
  // The metainfo element comes first, so each counter can put its comma in front of itself and an
  // empty list still gives valid JSON.
  std::string out = R"({"nftables":[{"metainfo":{"version":"1.0.6"}})";
  for (const auto& [uid, bytes] : counters) {
    out += R"(,{"counter":{"family":"inet","name":"uid-)" + std::to_string(uid) +
           R"(","table":"vestrion-acct","handle":3,"packets":9,"bytes":)" + std::to_string(bytes) + "}}";
  }
  return out + "]}";
}

// A round of many accounts runs one quota report and one counter read, not one of each per
// account, and answers each account what a probe of that account alone answers.
TEST_F(SamplerTest, ARoundReadsQuotaAndCountersOnceForAllAccounts) {
  constexpr uint32_t kAccounts = 300;
  constexpr uint32_t kFirst = kUID + 1;
  std::string report = "Project quota on /home (/dev/sdb1)\n";
  std::vector<std::pair<uint32_t, uint64_t>> counters;
  // The two gaps are spread so that every combination occurs: i=0 has both a project and a
  // counter, i=1 only a project, i=3 only a counter and i=31 neither (31 % 7 = 3, 31 % 5 = 1).
  for (uint32_t i = 0; i < kAccounts; ++i) {
    const uint32_t uid = kFirst + i;
    if (i % 7 != 3) report += QuotaRow(uid, 10 + i);       // some accounts have no project
    if (i % 5 != 1) counters.emplace_back(uid, 1000 + i);  // and some no counter
    ASSERT_TRUE(base::MkdirAll(SliceDir(root_.path(), uid), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), uid) + "/cpu.stat",
                                      "usage_usec " + std::to_string(i) + "\n"));
  }
  // Neither row may disturb the result: uid 1 is not asked for, and "web" is not a name of the
  // form "u" plus a uid.
  report += QuotaRow(1, 99) + "web 1 0 2 00 [---] 3 0 4\n";  // projects of no account
  counters.emplace_back(1, 5);
  testutil::FakeRunner q, n;
  q.On("xfs_quota", {.Out = report});
  n.On(kCounters, {.Out = NftCounters(counters)});
  quota::Manager qm(q, "/home", &files_);
  nftacct::Manager nm(n, [] { return true; });
  Sampler sampler({.CgroupRoot = root_.path(), .Quota = &qm, .Nft = &nm, .Logger = base::Logger(sink_)});

  const Round round = sampler.ReadRound(ctx_);
  std::vector<rpc::ResourceSample> got;
  for (uint32_t i = 0; i < kAccounts; ++i) {
    auto s = sampler.Sample(kFirst + i, round);
    ASSERT_TRUE(s) << s.error().Message();
    got.push_back(*s);
  }
  // Compares the whole call list after all 300 samples, so a lookup that went back to the command
  // would show as an extra entry.
  EXPECT_EQ(q.CallLines(), std::vector<std::string>{kReport});
  EXPECT_EQ(n.CallLines(), std::vector<std::string>{kCounters});
  EXPECT_EQ(Warnings(), std::vector<std::string>{});

  // The same figures as a probe per account (which reads one counter by name).
  for (uint32_t i = 0; i < kAccounts; ++i) {
    const uint32_t uid = kFirst + i;
    // The replies for single counters: accounts left out of the table above get nft's answer for a
    // missing object, so both ways describe the same host.
    n.On("nft -j list counter inet vestrion-acct uid-" + std::to_string(uid),
         i % 5 != 1
             ? testutil::FakeRunner::Reply{.Out = NftCounter(uid, 1000 + i)}
             : testutil::FakeRunner::Reply{.Err = "Error: No such file or directory\n", .ExitCode = 1});
    // Hands over the round's own resident sums. This saves 300 passes over /proc and keeps the
    // memory figures comparable, as both samples then rest on the same reading. It relies on the
    // round's pass having succeeded, since the optional is dereferenced.
    auto alone = sampler.Sample(ctx_, uid, &*round.Resident);
    ASSERT_TRUE(alone) << alone.error().Message();
    EXPECT_EQ(got[i], *alone) << uid;
    // For i=2 the report says 12 KiB, which gives 12288 bytes, and the counter gives 1002; for i=3
    // there is no project and the figure is 0.
    EXPECT_EQ(got[i].DiskBytes, i % 7 != 3 ? int64_t{10 + i} * 1024 : 0) << uid;
    EXPECT_EQ(got[i].BWOutBytes, i % 5 != 1 ? int64_t{1000 + i} : 0) << uid;
    EXPECT_EQ(got[i].CPUUsecTotal, i) << uid;
  }
}

TEST_F(SamplerTest, ARoundWithFailedSourcesWarnsOnceAndKeepsTheOtherFigures) {
  struct Case {
    std::string Name;
    testutil::FakeRunner::Reply Quota, Nft;
    int64_t Disk, Out;
    std::vector<std::string> Warned;
    std::vector<std::string> Unmeasured;
  };
  const testutil::FakeRunner::Reply quota_ok{.Out = QuotaRow(kUID, 10)};
  const testutil::FakeRunner::Reply nft_ok{.Out = NftCounters({{kUID, 55}})};
  // The same outcomes as for a single uid, plus two that belong to a table-wide read. A missing
  // table is as silent as a missing counter. Output that is not valid JSON counts as a failed read
  // although the command exited with 0.
  const std::vector<Case> cases = {
      {"both found", quota_ok, nft_ok, 10240, 55, {}, {}},
      {"project and counter absent",
       {.Out = QuotaRow(kUID + 1, 10)},
       {.Out = NftCounters({{kUID + 1, 3}})},
       0,
       0,
       {},
       {"traffic"}},
      {"no counting table",
       quota_ok,
       {.Err = "Error: No such file or directory\n", .ExitCode = 1},
       10240,
       0,
       {},
       {"traffic"}},
      {"xfs_quota fails",
       {.Err = "xfs_quota: cannot setup path\n", .ExitCode = 1},
       nft_ok,
       0,
       55,
       {"metrics: quota probe failed"},
       {"disk"}},
      {"nft fails",
       quota_ok,
       {.Err = "Operation not permitted (you must be root)\n", .ExitCode = 1},
       10240,
       0,
       {"metrics: nft probe failed"},
       {"traffic"}},
      {"garbled counters", quota_ok, {.Out = "{"}, 10240, 0, {"metrics: nft probe failed"}, {"traffic"}},
  };
  WriteCgroup("cpu.stat", "usage_usec 9\n");
  WriteCgroup("memory.current", "0\n");
  WriteCgroup("io.stat", "");
  for (const auto& c : cases) {
    testutil::FakeRunner q, n;
    q.On("xfs_quota", c.Quota);
    n.On("nft", c.Nft);
    quota::Manager qm(q, "/home", &files_);
    nftacct::Manager nm(n, [] { return true; });
    auto sink = std::make_shared<base::MemorySink>();
    Sampler sampler({.CgroupRoot = root_.path(), .Quota = &qm, .Nft = &nm, .Logger = base::Logger(sink)});
    // The failure warnings are written here. The three samples that follow only look things up, so
    // the log must still hold a single warning for a failed source.
    const Round round = sampler.ReadRound(ctx_);
    for (int pass = 0; pass < 3; ++pass) {  // three accounts' worth of lookups
      auto s = sampler.Sample(kUID, round);
      ASSERT_TRUE(s) << c.Name << ": " << s.error().Message();
      EXPECT_EQ(s->DiskBytes, c.Disk) << c.Name;
      EXPECT_EQ(s->BWOutBytes, c.Out) << c.Name;
      EXPECT_EQ(s->CPUUsecTotal, 9) << c.Name << ": the other figures stay";
      EXPECT_EQ(s->Unmeasured, c.Unmeasured) << c.Name;
    }
    ASSERT_EQ(sink->Lines().size(), c.Warned.size()) << c.Name;
    for (size_t i = 0; i < c.Warned.size(); ++i) {
      // Unlike in the test of a single uid, no uid is looked for: the failed read concerns the
      // whole round and not one account.
      EXPECT_NE(sink->Lines()[i].find(R"("msg":")" + c.Warned[i] + R"(")"), std::string::npos)
          << sink->Lines()[i];
      EXPECT_NE(sink->Lines()[i].find(R"("err":")"), std::string::npos);
    }
  }
}

// A zero is a measurement only where a source stands behind it: a host that keeps no user
// slices (systemd does not run it) measures no account's CPU or block I/O, and memory only
// through the resident size of its processes; a host that keeps them measured an account
// without a slice as running nothing.
TEST_F(SamplerTest, NamesTheFiguresNothingMeasures) {
  struct Case {
    std::string Name;
    std::vector<std::string> Files;  // of the account's slice; none: no slice
    bool OtherSlices = true;         // user.slice exists
    bool Resident = true;            // the pass over /proc worked
    bool Managers = true;
    std::vector<std::string> Want;
  };
  // Memory has two sources, so it is unmeasured only when both are gone: without the memory
  // controller it takes a failed pass over /proc as well to have it named. CPU and I/O have the
  // slice alone. Where user.slice exists, a missing account slice is a measured 0.
  const std::vector<Case> cases = {
      {"every source", {"cpu.stat", "memory.current", "io.stat"}, true, true, true, {}},
      {"no slice where slices are kept", {}, true, true, true, {}},
      {"no user slices on the host", {}, false, true, true, {"cpu", "io"}},
      {"no user slices and no process list", {}, false, false, true, {"cpu", "memory", "io"}},
      {"a slice without the io controller", {"cpu.stat", "memory.current"}, true, true, true, {"io"}},
      {"a slice without the memory controller", {"cpu.stat", "io.stat"}, true, false, true, {"memory"}},
      {"no quota or counter manager",
       {"cpu.stat", "memory.current", "io.stat"},
       true,
       true,
       false,
       {"disk", "traffic"}},
  };
  // ReadRound lists the whole table, for which the fixture has no reply; the reply for the single
  // counter stays in use for the first sample of each row.
  nft_runner_.On(kCounters, {.Out = NftCounters({{kUID, 7777}})});
  for (const Case& c : cases) {
    fs::remove_all(root_.path() + "/user.slice");
    if (c.OtherSlices) {
      // Another account's slice is enough to make user.slice exist while the account under test
      // has none.
      ASSERT_TRUE(base::MkdirAll(root_.path() + "/user.slice/user-1.slice", 0755));
    }
    if (!c.Files.empty()) {
      ASSERT_TRUE(base::MkdirAll(SliceDir(root_.path(), kUID), 0755));
    }
    // What matters is whether a file is there, not what it says: empty memory.current and io.stat
    // files parse as 0 and count as measured.
    for (const std::string& f : c.Files) WriteCgroup(f, f == "cpu.stat" ? "usage_usec 1\n" : "");
    Sampler sampler = c.Managers ? Make() : Sampler({.CgroupRoot = root_.path()});
    // Empty sums and null sums differ: empty means the pass worked and found no process of the
    // uid, a measured 0, while null means that the pass failed.
    const ResidentSums none;
    auto s = sampler.Sample(ctx_, kUID, c.Resident ? &none : nullptr);
    ASSERT_TRUE(s) << c.Name << ": " << s.error().Message();
    EXPECT_EQ(s->Unmeasured, c.Want) << c.Name;

    // A round of many accounts says the same.
    Round round = sampler.ReadRound(ctx_);
    // The pass over the real /proc has worked, so its failure is imitated by clearing the result.
    if (!c.Resident) round.Resident.reset();
    auto in_round = sampler.Sample(kUID, round);
    ASSERT_TRUE(in_round) << c.Name;
    EXPECT_EQ(in_round->Unmeasured, c.Want) << c.Name << " (round)";
  }
}

// Child is a process that sleeps with the given real and effective uid until it is dropped.
class Child {
 public:
  // Parent and child meet through a pipe: the child writes one byte after its uid, name and memory
  // are in place, so once the constructor returns with ok() true the process is in its final state
  // and can be measured.
  Child(uid_t real, uid_t effective, const char* name = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    // The child's branch never leaves the constructor: it ends in _exit or sleeps until it is
    // killed. Returning would run the rest of the test a second time in the child.
    if (pid_ == 0) {
      ::close(ready[0]);
      // The saved uid is the effective one, so the kernel keeps the real uid as given.
      if (::setresuid(real, effective, effective) != 0) ::_exit(1);
      // Has to come before the byte is written, or the parent could read the status while the old
      // name still stands. The kernel keeps at most 15 bytes of the name.
      if (name != nullptr) ::prctl(PR_SET_NAME, name, 0, 0, 0);
      // Touch some memory of its own so the resident size is not only the shared pages.
      // (mmap, not malloc: only async-signal-safe calls after fork).
      constexpr size_t kBlock = 4 << 20;
      void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) ::_exit(1);
      // Pages of an anonymous mapping become resident only when written, so this fill is what adds
      // the 4 MiB to VmRSS.
      std::memset(block, 'x', kBlock);
      (void)!::write(ready[1], block, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now, so a child that exits early gives end of
    // file: read returns 0 and ok_ stays false, where otherwise it would block for good.
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Child() {
    // The guard is vital: pid_ is -1 if the pipe or the fork failed, and kill with -1 signals
    // every process the caller may signal, which for root is nearly the whole host. The waitpid
    // after the kill reaps the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid twice, and by the second time the number could belong
  // to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return ok_; }
  // ResidentBytes reads the child's own VmRSS.
  int64_t ResidentBytes() const {
    auto status = base::ReadFile("/proc/" + std::to_string(pid_) + "/status");
    if (!status) return -1;
    // The leading newline ties the match to the start of a line. The value begins 7 characters on,
    // the length of the newline plus "VmRSS:", and is in kB: a line with "5120 kB" gives 5120 *
    // 1024 = 5242880.
    const size_t at = status->find("\nVmRSS:");
    if (at == std::string::npos) return -1;
    const auto fields = base::Fields(std::string_view(*status).substr(at + 7, 64));
    auto kb = base::ParseInt<int64_t>(fields.at(0));
    return kb ? *kb * 1024 : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(ResidentTest, CountsTheProcessesWhoseRealUidIsTheAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another uid";
  constexpr uid_t kAccount = 3999990002U;
  constexpr uid_t kOther = 3999990003U;
  Child own(kAccount, kAccount);
  Child borrowed(kOther, kAccount);  // runs with the account's rights, but is another's
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(borrowed.ok());
  // The children do nothing but sleep, so sizes read at different moments can be compared for
  // equality. A failed reading is -1 and is caught by the next check, which wants more than the 4
  // MiB block.
  const int64_t want = own.ResidentBytes();
  ASSERT_GT(want, 4 << 20);

  auto one = SumResidentByUID("/proc", kAccount);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, want);
  auto all = SumResidentAll("/proc");
  ASSERT_TRUE(all) << all.error().Message();
  // Looks up with at(), which throws for a uid that is not in the map and so fails the test
  // instead of quietly adding a 0.
  EXPECT_EQ(all->at(kAccount), want);
  EXPECT_EQ(all->at(kOther), borrowed.ResidentBytes());

  // A tenant names its process after a status line: the name stays on its own line.
  {
    // Lives only in this block, so it is gone before the memory cases below, which expect the size
    // of own alone.
    Child forged(kAccount, kAccount, "\nVmRSS:\t99999999");
    ASSERT_TRUE(forged.ok());
    auto with_forged = SumResidentByUID("/proc", kAccount);
    ASSERT_TRUE(with_forged) << with_forged.error().Message();
    EXPECT_EQ(*with_forged, want + forged.ResidentBytes());
    EXPECT_LT(*with_forged, int64_t{99999999} * 1024);
  }

  // Without a slice, with an empty memory.current and with a smaller one the resident size
  // is the memory figure; a larger slice figure wins.
  testutil::TempDir root;
  const Sampler sampler({.CgroupRoot = root.path()});
  const std::string current = SliceDir(root.path(), kAccount) + "/memory.current";
  struct Case {
    std::string Name;
    std::optional<std::string> Current;  // nullopt: no slice directory
    int64_t Want;
  };
  // The figure is the larger of slice and processes: 4096 loses to the child's more than 4 MiB,
  // and 1099511627776 (1 TiB) beats it. "no slice" has to stay the first row, because the later
  // ones create the directory and nothing removes it.
  const std::vector<Case> cases = {
      {"no slice", std::nullopt, want},
      {"empty memory.current", "", want},
      {"smaller slice figure", "4096\n", want},
      {"larger slice figure", "1099511627776\n", 1099511627776},
  };
  for (const auto& c : cases) {
    if (c.Current) {
      ASSERT_TRUE(base::MkdirAll(SliceDir(root.path(), kAccount), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(current, *c.Current));
    }
    for (const ResidentSums* sums : std::vector<const ResidentSums*>{nullptr, &*all}) {
      // Without sums the sampler makes its own pass over /proc.
      auto s = sums == nullptr ? sampler.Sample(base::Context(), kAccount)
                               : sampler.Sample(base::Context(), kAccount, sums);
      ASSERT_TRUE(s) << c.Name << ": " << s.error().Message();
      EXPECT_EQ(s->MemBytes, c.Want) << c.Name;
      // No row writes a cpu.stat, so CPU stays 0 with and without a slice.
      EXPECT_EQ(s->CPUUsecTotal, 0) << c.Name;
    }
  }
}

TEST(ResidentTest, UnreadableProcRootIsAnError) {
  auto got = SumResidentByUID("/nonexistent-proc", 1);
  ASSERT_FALSE(got);
  // An error and not a sum of 0, so that a failed pass can be told from a uid without processes.
  // Only the beginning is compared, as the rest is the system's own error text.
  EXPECT_TRUE(got.error().Message().starts_with("metrics: list /nonexistent-proc: "))
      << got.error().Message();
}

}  // namespace
}  // namespace vestrion::agent::metrics
