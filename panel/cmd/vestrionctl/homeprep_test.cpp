// The home preparation engine and the host commands against a scripted runner and a
// scratch host tree: no program that changes the host runs here.
#include "panel/cmd/vestrionctl/homeprep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/host/hostprep/inspect.h"
#include "agent/host/quota/quota.h"
#include "panel/cmd/vestrionctl/ctltest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::vestrionctl::hometest {

namespace fs = std::filesystem;
using ctltest::Outcome;
using testutil::FakeRunner;

TEST(PatchFstab, Lines) {
  struct Case {
    std::string Name;
    std::string In;
    std::string Want;
    bool Changed;
  };
  // The option must match as a whole item between commas: "rw,nopquotax" contains the letters
  // pquota and is still patched. The mount point must be exactly /home, so "/home/" is left alone,
  // and a line of three fields has no options to extend. Separators and trailing text survive a
  // patch, but CR LF line ends come out as LF.
  const std::vector<Case> cases = {
      {"tabs kept", "/dev/sdb1\t/home\txfs\tdefaults\t0\t0\n",
       "/dev/sdb1\t/home\txfs\tdefaults,pquota\t0\t0\n", true},
      {"blanks and trailing text", "UUID=ab  /home   xfs  rw,noatime   0 2  # data\n",
       "UUID=ab  /home   xfs  rw,noatime,pquota   0 2  # data\n", true},
      {"prjquota present", "/dev/sdb1 /home xfs rw,prjquota 0 0\n", "/dev/sdb1 /home xfs rw,prjquota 0 0\n",
       false},
      {"pquota among items", "/dev/sdb1 /home xfs rw,pquota,noatime 0 0\n",
       "/dev/sdb1 /home xfs rw,pquota,noatime 0 0\n", false},
      {"pquota only inside an item", "/dev/sdb1 /home xfs rw,nopquotax 0 0\n",
       "/dev/sdb1 /home xfs rw,nopquotax,pquota 0 0\n", true},
      {"comment", "# /dev/sdb1 /home xfs defaults 0 0\n", "# /dev/sdb1 /home xfs defaults 0 0\n", false},
      {"home with slash", "/dev/sdb1 /home/ xfs defaults 0 0\n", "/dev/sdb1 /home/ xfs defaults 0 0\n",
       false},
      {"other type", "/dev/sdb1 /home ext4 defaults 0 0\n", "/dev/sdb1 /home ext4 defaults 0 0\n", false},
      {"three fields", "/dev/sdb1 /home xfs\n", "/dev/sdb1 /home xfs\n", false},
      {"two lines", "/dev/a /home xfs defaults 0 0\n/dev/b /home xfs rw 0 0\n",
       "/dev/a /home xfs defaults,pquota 0 0\n/dev/b /home xfs rw,pquota 0 0\n", true},
      {"no final line feed", "/ / ext4 rw 0 1\n/dev/a /home xfs defaults 0 0",
       "/ / ext4 rw 0 1\n/dev/a /home xfs defaults,pquota 0 0", true},
      {"CR LF patched", "/ / ext4 rw 0 1\r\n/dev/a /home xfs defaults 0 0\r\n",
       "/ / ext4 rw 0 1\n/dev/a /home xfs defaults,pquota 0 0\n", true},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    const auto [out, changed] = PatchFstabBytes(c.In);
    EXPECT_EQ(changed, c.Changed) << c.Name;
    // The text is compared only for a changed file; for the other cases the flag alone is checked.
    if (changed) {
      EXPECT_EQ(out, c.Want) << c.Name;
    }
  }
  // A line of a megabyte is no fstab: the file stays as it was.
  const std::string huge = "/dev/a /home xfs defaults 0 0\n" + std::string(1048576, 'x') + "\n";
  // The first line would be patched on its own, so a false flag here shows that one oversized line
  // holds back the edit of the whole file.
  EXPECT_FALSE(PatchFstabBytes(huge).second);
}

TEST(ParseHumanSize, Table) {
  struct Case {
    std::string In;
    uint64_t Want;       // 0: an error
    std::string ErrHas;  // part of the error text
  };
  // Suffixes are powers of 1024 in either case, so 5G is 5 * 1073741824 = 5368709120, and blanks
  // around number and suffix are ignored. The largest size accepted here is 2^63 - 1. 16777216T is
  // 2^24 * 2^40 = 2^64, which would wrap to 0 in 64 bits, so the range has to be checked before
  // multiplying.
  const std::vector<Case> cases = {
      {"5G", 5368709120, ""},
      {"500M", 500ULL * 1048576, ""},
      {"500m", 500ULL * 1048576, ""},
      {" 2 k ", 2048, ""},
      {"1T", 1099511627776, ""},
      {"4096", 4096, ""},
      {"1.5G", 0, "invalid syntax"},
      {"5GB", 0, "invalid syntax"},
      {"G", 0, "invalid syntax"},
      {"0", 0, "must be positive"},
      {"-3M", 0, "must be positive"},
      {"", 0, "empty"},
      {"   ", 0, "empty"},
      {"9223372036854775807", 9223372036854775807ULL, ""},
      {"9223372036854775807K", 0, "out of range"},  // would wrap past 64 bits
      {"16777216T", 0, "out of range"},
      {"99999999999999999999", 0, "out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseHumanSize(c.In);
    // Zero can mark the failing cases because it is never a valid size itself.
    if (c.Want == 0) {
      ASSERT_FALSE(got) << c.In;
      EXPECT_NE(got.error().Message().find(c.ErrHas), std::string::npos)
          << c.In << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.In << ": " << got.error().Message();
      EXPECT_EQ(*got, c.Want) << c.In;
    }
  }
}

// HostTree is a scratch host: /home, /etc/fstab, the project files and the state directory.
class HostTree : public ::testing::Test {
 protected:
  // The state directory is deliberately not there yet: a test that places an image or sentinel in
  // it has to create it first, and the engine must cope with its absence.
  HostTree() {
    paths_ = HostPaths{.Home = dir_.Join("home"),
                       .Fstab = dir_.Join("fstab"),
                       .StateDir = dir_.Join("state"),
                       .Projects = dir_.Join("projects"),
                       .Projid = dir_.Join("projid")};
    fs::create_directories(paths_.Home);
    WriteFstab("/dev/sda1 / ext4 rw 0 1\n");
  }

  // ASSERT macros return from the enclosing function without a value, which a constructor does not
  // allow; this void helper lets the constructor use one.
  void WriteFstab(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(paths_.Fstab, text)); }
  std::string Fstab() const { return base::ReadFile(paths_.Fstab).value(); }
  void Mkdir(const std::string& name) { fs::create_directories(paths_.Home + "/" + name); }
  bool Exists(const std::string& path) const { return fs::exists(path); }
  // Mount answers findmnt as though /home sat on source with type, options and target.
  void Mount(const std::string& source, const std::string& type, const std::string& options, bool separate) {
    // The answer has the columns source, type, options and target. The target tells a separate
    // mount from a plain directory: the home path itself means its own mount, "/" means that home
    // lies on the root file system.
    runner().On("findmnt",
                {.Out = source + " " + type + " " + options + " " + (separate ? paths_.Home : "/") + "\n"});
  }
  // Writes the entry a finished tagging leaves, for example "20000:/home/u20000", without going
  // through the engine. The path is the literal /home, not the scratch directory, and append mode
  // keeps earlier entries.
  void Tag(uint32_t uid) {
    std::ofstream(paths_.Projects, std::ios::app) << uid << ":/home/u" << uid << "\n";
  }
  // Matches the start of the joined command line, so "mount" does not match a findmnt call, while
  // a longer prefix can pin down the arguments too.
  bool Called(const std::string& prefix) const {
    for (const auto& line : runner().CallLines())
      if (line.starts_with(prefix)) return true;
    return false;
  }
  // The command shares the runner and paths with the fixture, so it sees the findmnt answer set by
  // Mount and its calls show up in Called.
  Outcome Ctl(const std::vector<std::string>& args) { return ctltest::Run(args, &runner(), paths_); }

  // Each call builds a new engine and manager, so two runs in one test share only the files on
  // disk and the runner, as two runs of the tool would.
  base::Result<PrepareResult> Prepare(const PrepareOptions& opts) {
    HomePrep prep(runner(), Quota(), paths_);
    return prep.Prepare(base::Context(), opts);
  }

  FakeRunner& runner() const { return *runner_; }
  // Reset forgets every rule and call.
  void Reset() { runner_ = std::make_unique<FakeRunner>(); }
  // Quota is a quota manager over the scratch project files.
  agent::quota::Manager& Quota() {
    // The manager is rebuilt on each call because it refers to the runner, which Reset replaces; a
    // kept one would point to a destroyed runner. The reference returned is good only until the
    // next call of Quota.
    quota_ = std::make_unique<agent::quota::Manager>(runner(), paths_.Home, &files_);
    return *quota_;
  }

  // dir_ has to come first, because files_ takes its paths from it while the fixture is being
  // built.
  testutil::TempDir dir_;
  HostPaths paths_;
  std::unique_ptr<FakeRunner> runner_ = std::make_unique<FakeRunner>();
  agent::quota::RealFileStore files_{dir_.Join("projects"), dir_.Join("projid")};
  std::unique_ptr<agent::quota::Manager> quota_;
};

TEST_F(HostTree, ReadyHomeIsNoopAndCountsUntagged) {
  Mount("/dev/sdb1", "xfs", "rw,prjquota", true);
  Mkdir("u20000");
  Mkdir("u20001");
  Mkdir("lost+found");
  auto r = Prepare({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, "noop");
  // Three directories exist but two are counted: lost+found is no tenant.
  EXPECT_NE(r->Message.find("but 2 tenant directories are missing project IDs"), std::string::npos)
      << r->Message;
  // With both entries in the project file the same host gives the other message, so the count
  // comes from comparing directories with that file.
  Tag(20000);
  Tag(20001);
  r = Prepare({});
  EXPECT_EQ(r->Message, "/home is XFS + pquota and every tenant is tagged. Nothing to do.");
  EXPECT_FALSE(Called("mount"));
  // The option on the root file system is just as ready.
  Reset();
  // Besides the root mount this uses the other spelling: pquota and prjquota both count as active.
  Mount("/dev/sda1", "xfs", "rw,pquota", false);
  EXPECT_EQ(Prepare({})->Outcome, "noop");
}

TEST_F(HostTree, SeparateXfsWithoutOptionPatchesFstab) {
  WriteFstab("/dev/sda1 / ext4 rw 0 1\n/dev/sdb1 /home xfs defaults 0 0\n");
  Mount("/dev/sdb1", "xfs", "rw,relatime", true);
  // Empty /home: patched and remounted live.
  auto r = Prepare({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, "fstab-edit-remounted");
  // Only the /home line gains the option; the root line stays byte for byte.
  EXPECT_EQ(Fstab(), "/dev/sda1 / ext4 rw 0 1\n/dev/sdb1 /home xfs defaults,pquota 0 0\n");
  EXPECT_TRUE(Called("mount -o remount,pquota " + paths_.Home));
  // The remount made the option live, so nothing is left for a reboot to finish.
  EXPECT_FALSE(Exists(paths_.Sentinel()));

  // A remount that fails leaves a reboot pending; the second run finds fstab patched.
  runner().On("mount", {.Err = "busy", .ExitCode = 32});
  // findmnt still answers without the option, so this run takes the fstab road again. It has no
  // line left to change, which gives the "already had" message below.
  r = Prepare({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, "needs-reboot");
  EXPECT_EQ(r->Message,
            "fstab already had pquota. Reboot required if /home isn't already mounted with the option.");
  EXPECT_EQ(base::ReadFile(paths_.Sentinel()).value(), "pending\n");
}

TEST_F(HostTree, TenantDataOnXfsNeedsRebootOrIsNotSafe) {
  WriteFstab("/dev/sdb1 /home xfs defaults 0 0");
  Mount("/dev/sdb1", "xfs", "rw", true);
  Mkdir("u20000");
  // A tenant directory rules out the live remount, and with AutoSafeOnly set the engine stops with
  // ErrNotSafe instead of leaving a reboot pending. So no mount call and no sentinel may appear.
  auto r = Prepare({.AutoSafeOnly = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotSafe));
  EXPECT_EQ(Fstab(), "/dev/sdb1 /home xfs defaults,pquota 0 0");  // the edit stays
  EXPECT_FALSE(Exists(paths_.Sentinel()));
  EXPECT_FALSE(Called("mount"));

  // Same host, now without the restriction: the outcome is a pending reboot, although fstab was
  // already patched by the run before.
  r = Prepare({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "needs-reboot");
  EXPECT_TRUE(Exists(paths_.Sentinel()));
}

TEST_F(HostTree, OtherFileSystemsNeedTheLoop) {
  Mount("/dev/sda1", "xfs", "rw", false);  // XFS root without the option: never the fstab road
  WriteFstab("/dev/sda1 / xfs defaults 0 0\n");
  // The file system is XFS, but it is the root mount, so adding an option to a /home line could
  // not help. The error carries the type and source to show what was found.
  auto r = Prepare({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(agent::hostprep::ErrNeedLoop)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("(filesystem here is xfs, mount source /dev/sda1)"), std::string::npos);
  // The same host yields ErrNotSafe under AutoSafeOnly, so an unattended caller has one error to
  // test for.
  EXPECT_TRUE(Prepare({.AutoSafeOnly = true}).error().Is(ErrNotSafe));
  EXPECT_EQ(Fstab(), "/dev/sda1 / xfs defaults 0 0\n");
}

TEST_F(HostTree, LoopRefusesAnyContentWithoutYes) {
  Mount("/dev/sda1", "ext4", "rw", false);
  // An operator's own directory is content too: it would vanish under the image.
  Mkdir("debian/.ssh");
  // The image is only 1 MiB, which keeps the free-space check from being the reason for the
  // refusal.
  auto r = Prepare({.Loop = true, .LoopSize = 1 << 20});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("has existing tenant data; pass --yes"), std::string::npos);
  EXPECT_FALSE(Called("truncate"));
  EXPECT_FALSE(Called("mount"));
  EXPECT_TRUE(Exists(paths_.Home + "/debian/.ssh"));
  // lost+found alone is no content.
  fs::remove_all(paths_.Home + "/debian");
  Mkdir("lost+found");
  // Five bytes are enough for an image here, because the scripted runner never mounts it; its
  // existence alone steers the engine to reuse.
  ASSERT_TRUE(base::MkdirAll(paths_.StateDir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DefaultImage(), "image"));
  // A path of blanks counts as not given, so the default image in the state directory is used.
  r = Prepare({.Loop = true, .LoopPath = "  "});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, "loop-mounted");
  EXPECT_NE(r->Message.find("Created XFS image at " + paths_.DefaultImage()), std::string::npos);
  // The existing image is reused: neither truncated nor formatted.
  EXPECT_FALSE(Called("truncate"));
  EXPECT_FALSE(Called("mkfs.xfs"));
  EXPECT_TRUE(Called("mount -o loop,prjquota " + paths_.DefaultImage() + " " + paths_.Home));
}

TEST_F(HostTree, LoopRefusesWithoutFreeSpace) {
  Mount("/dev/sda1", "ext4", "rw", false);
  // 1 << 60 bytes is 1 EiB. The img directory does not exist, yet the check has to work for it and
  // names the directory, not the image file.
  auto r = Prepare({.Loop = true, .LoopSize = uint64_t{1} << 60, .LoopPath = dir_.Join("img/home.img")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("hostprep: not enough free space in " + dir_.Join("img")),
            std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("(size + 10% headroom)"), std::string::npos);
  EXPECT_FALSE(Called("truncate"));
}

TEST_F(HostTree, FailedFormatDeletesTheImage) {
  Mount("/dev/sda1", "ext4", "rw", false);
  runner().On("truncate", {});
  // truncate succeeds and mkfs.xfs fails, which puts the failure at the point where an image would
  // already be on disk.
  runner().On("mkfs.xfs", {.Err = "mkfs.xfs: bad\n", .ExitCode = 1});
  const std::string image = dir_.Join("img/home.img");
  // The fake truncate makes no file; the engine's own cleanup must still run without error.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("img"), 0755));
  auto r = Prepare({.Loop = true, .LoopSize = 1 << 20, .LoopPath = image});
  ASSERT_FALSE(r);
  // The message joins the step, the exit status and the program's error output with its final line
  // feed removed.
  EXPECT_EQ(r.error().Message(), "hostprep: mkfs.xfs: exit status 1 (mkfs.xfs: bad)");
  EXPECT_FALSE(Exists(image));
}

TEST_F(HostTree, LoopLineIsAddedOnce) {
  const HomePrep prep(runner(), Quota(), paths_);
  // There is no line feed at the end, so the engine must add one first; otherwise the loop line
  // would run into the root entry.
  WriteFstab("/dev/sda1 / ext4 rw 0 1");
  EXPECT_TRUE(prep.AppendLoopFstabLine("/var/lib/vestrion/home.img").value());
  // The second call finds its own line and returns false, so repeated runs do not pile up
  // duplicate entries.
  EXPECT_FALSE(prep.AppendLoopFstabLine("/var/lib/vestrion/home.img").value());
  EXPECT_EQ(Fstab(), "/dev/sda1 / ext4 rw 0 1\n/var/lib/vestrion/home.img /home xfs loop,prjquota 0 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths_.Fstab.c_str(), &st), 0);
  // Ordinary programs read fstab, so it must stay readable for every user after the rewrite.
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

// ---- the host commands

class HostCmdTest : public HostTree {
 protected:
  std::string DB() const { return dir_.Join("panel.db"); }
};

TEST_F(HostCmdTest, UsageAndFlags) {
  // Status 2 stands for wrong usage and status 1 for a command that ran and failed or found the
  // host not ready.
  EXPECT_EQ(Ctl({"host"}).Status, 2);
  const Outcome bad = Ctl({"host", "fsck"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_TRUE(bad.Err.starts_with("unknown host subcommand \"fsck\"\nvestrionctl host <sub>\n")) << bad.Err;
  // The size is checked even without --loop, before anything else runs.
  const Outcome size = Ctl({"host", "prepare-home", "--loop-size=1.5G"});
  EXPECT_EQ(size.Status, 2);
  EXPECT_TRUE(size.Err.starts_with("bad --loop-size: ")) << size.Err;
  // An empty call list shows that the bad size was refused before the host was even inspected.
  EXPECT_TRUE(runner().CallLines().empty());
  EXPECT_EQ(Ctl({"host", "doctor", "--frobnicate"}).Status, 2);
}

TEST_F(HostCmdTest, DoctorWithAndWithoutDatabase) {
  Mount("/dev/sdb1", "xfs", "rw,prjquota", true);
  Mkdir("u20000");
  Outcome o = Ctl({"host", "doctor", "--db", DB()});
  // The mount is ready, but one untagged home is enough for status 1, so a script can rely on the
  // status alone. Without a database the report has no line for untagged tenants.
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Out,
            "/home mount source: /dev/sdb1\n/home filesystem:   xfs\npquota enabled:     true\n"
            "separate mount:     true\nloop-backed:        false\ntenant data:        present\n\n"
            "/home is XFS + pquota, but 1 tenant directories need back-fill — run `vestrionctl host "
            "tag-existing-projects`.\n");
  EXPECT_FALSE(Exists(DB())) << "doctor must not create a database";
  { ctltest::Seeded seeded(DB()); }
  Tag(20000);
  // Now a database exists and the home is tagged: the report gains the untagged count of 0 and the
  // status turns to 0.
  o = Ctl({"host", "doctor", "--db", DB()});
  EXPECT_EQ(o.Status, 0);
  EXPECT_NE(o.Out.find("tenant data:        present\nuntagged tenants:   0\n\n/home is XFS + pquota; quotas "
                       "enforced.\n"),
            std::string::npos)
      << o.Out;
  // The short form prints only the verdict, the last line of the full report, with the same
  // status.
  o = Ctl({"host", "doctor", "--short"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Out, "/home is XFS + pquota; quotas enforced.\n");
  Reset();
  Mount("/dev/sda1", "ext4", "rw", false);
  // A single dash is accepted for the long flag as well.
  o = Ctl({"host", "doctor", "-short"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_TRUE(o.Out.starts_with("/home lives on the root filesystem (ext4).")) << o.Out;
}

TEST_F(HostCmdTest, TagExistingTagsFromPackagesAndClearsSentinel) {
  // The package limits are 2147483648 bytes (2 GiB) and 5000 inodes; both must reach xfs_quota
  // unchanged.
  ctltest::Seeded seeded(DB(), ctltest::QuotaLimits(2147483648, 5000));
  const auto a = seeded.Account("alice");
  const auto b = seeded.Account("bob");
  // Homes are named after the uid, not the login, and that number is how the tool finds the
  // account and its limits.
  Mkdir(base::Format("u%d", a.UID));
  Mkdir(base::Format("u%d", b.UID));
  Mount("/dev/sdb1", "xfs", "rw,prjquota", true);
  // prepare-home on a ready host names the untagged homes and tags nothing.
  Outcome o = Ctl({"host", "prepare-home", "--db", DB()});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_NE(o.Out.find("but 2 tenant directories are missing project IDs"), std::string::npos) << o.Out;
  EXPECT_FALSE(Called("xfs_quota"));

  ASSERT_TRUE(base::MkdirAll(paths_.StateDir, 0755));
  // The sentinel is placed by hand, as a run that needed a reboot would leave it, so that its
  // removal by the tagging can be seen.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.Sentinel(), "pending\n"));
  o = Ctl({"host", "tag-existing-projects", "--db", DB()});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out, "tagged 2 tenant directories.\n");
  EXPECT_FALSE(Exists(paths_.Sentinel()));
  // The limits go to xfs_quota as bhard in bytes and ihard in inodes, for the project u<uid> on
  // the home mount.
  EXPECT_TRUE(
      Called(base::Format("xfs_quota -x -c limit -p bhard=2147483648 ihard=5000 u%d %s", a.UID, paths_.Home)))
      << base::Join(std::vector<std::string>(runner().CallLines()), "\n");
  // A rerun skips what is tagged.
  o = Ctl({"host", "tag-existing-projects", "--db", DB()});
  // The first run left its entries in the project files, which outlive the command, so no home is
  // left to tag.
  EXPECT_EQ(o.Out, "tagged 0 tenant directories.\n");
  EXPECT_EQ(o.Status, 0);
}

TEST_F(HostCmdTest, TagExistingFailuresQuietAndMissingDatabase) {
  {
    ctltest::Seeded seeded(DB());
    Mkdir(base::Format("u%d", seeded.Account("alice").UID));
  }
  Mkdir("u30000");  // no account row
  ASSERT_TRUE(base::MkdirAll(paths_.StateDir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths_.Sentinel(), "pending\n"));
  // The lookup for u30000 fails for want of an account, so the status is 1. Quiet silences both
  // streams, which leaves the status as the only sign of the failure.
  Outcome o = Ctl({"host", "tag-existing-projects", "--quiet", "--db", DB()});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Out, "");
  EXPECT_EQ(o.Err, "");
  // The sentinel goes even when a home could not be tagged: it records a pending reboot, not
  // unfinished tagging.
  EXPECT_FALSE(Exists(paths_.Sentinel()));

  // A database path with no database behind it is reported, never created.
  const std::string missing = dir_.Join("none/panel.db");
  fs::create_directories(dir_.Join("none"));
  Mkdir("u30001");
  // The directory exists and only the database file is missing, so a plain open could create it.
  // u30000 was never tagged, so it is tried again and its error now names the store.
  o = Ctl({"host", "tag-existing-projects", "--db", missing});
  EXPECT_EQ(o.Status, 1);
  EXPECT_NE(o.Err.find("hostprep: limits for uid 30000: open store: "), std::string::npos) << o.Err;
  EXPECT_FALSE(Exists(missing));
}

TEST_F(HostCmdTest, NotSafePrintsTheDoctorLine) {
  WriteFstab("/dev/sdb1 /home xfs defaults 0 0\n");
  Mount("/dev/sdb1", "xfs", "rw", true);
  Mkdir("u20000");
  // The refusal is shown as the doctor's one-line verdict on standard output, which tells the
  // operator the command to run by hand.
  const Outcome o = Ctl({"host", "prepare-home", "--auto-safe-only"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(
      o.Out,
      "/home is XFS but missing the pquota mount option. Run `vestrionctl host prepare-home` to add it.\n");
}

TEST_F(HostCmdTest, RebootOnlyThroughTheRunnerAndOnlyWhenNeeded) {
  WriteFstab("/dev/sdb1 /home xfs defaults 0 0\n");
  Mount("/dev/sdb1", "xfs", "rw", true);
  Mkdir("u20000");
  // The tenant home forces the reboot outcome. Quiet drops the usual summary, but the notice of
  // the reboot itself is still printed.
  Outcome o = Ctl({"host", "prepare-home", "--reboot", "--quiet"});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out, "rebooting now (--reboot was passed)…\n");
  EXPECT_TRUE(Called("systemctl reboot"));

  Reset();
  runner().On("systemctl", {.Err = "no\n", .ExitCode = 1});
  // Reset dropped the findmnt answer, so it is set again. The fstab from the first run is already
  // patched, yet the option is not active, so a reboot is still needed and is attempted.
  Mount("/dev/sdb1", "xfs", "rw", true);
  o = Ctl({"host", "prepare-home", "--reboot"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Err, "reboot: exit status 1\n");

  // A noop never reboots.
  Reset();
  // With the option active there is nothing to finish, so --reboot has no effect.
  Mount("/dev/sdb1", "xfs", "rw,pquota", true);
  o = Ctl({"host", "prepare-home", "--reboot"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_FALSE(Called("systemctl"));
}

TEST_F(HostCmdTest, TwoRunsAtOnceAreRefused) {
  Mount("/dev/sdb1", "xfs", "rw,prjquota", true);
  const HomePrep prep(runner(), Quota(), paths_);
  // The descriptor in held keeps the lock until the end of the test. Both holders live in one
  // process here, so the lock has to belong to the open file, not to the process, or the second
  // attempt would succeed.
  auto held = prep.Lock();
  ASSERT_TRUE(held) << held.error().Message();
  Outcome o = Ctl({"host", "prepare-home"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_NE(o.Err.find("hostprep: another run is in progress"), std::string::npos) << o.Err;
  o = Ctl({"host", "tag-existing-projects"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_NE(o.Err.find("another run is in progress"), std::string::npos);
  // No program was called at all, not even findmnt: the lock is taken before the host is
  // inspected, so a refused run cannot act on a state the other run is changing.
  EXPECT_TRUE(runner().CallLines().empty());
}

}  // namespace vestrion::vestrionctl::hometest
