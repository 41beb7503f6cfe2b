/*
 * Checks how the state of the tenant home directory is read from findmnt's answer and turned into
 * a diagnosis for the administrator. A fake runner plays findmnt, so a mount is one line of
 * source, type, options and target, and temporary directories play /home and /etc. The first tests
 * take the parser, the option match and the emptiness check one by one. The fixture then gives a
 * directory tree and a projects file to the search for untagged uids and to the report. An answer
 * is set on the runner before the call that consumes it.
 */
#include "agent/host/hostprep/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::hostprep {
namespace {

// ASSERT_TRUE returns from this helper alone: a failed mkdir marks the test as failed, but its
// caller runs on.
void MakeDir(const std::string& p) {
  ASSERT_TRUE(base::MkdirAll(p, 0755));
}

TEST(HostprepTest, InspectParsesFindmnt) {
  testutil::TempDir dir;
  MakeDir(dir.Join("u20001"));
  testutil::FakeRunner runner;
  // The target equals the inspected path, which is what makes IsSeparate true below; u20001 makes
  // the home non-empty.
  runner.On("findmnt",
            {.Out = "/dev/loop3 xfs rw,relatime,attr2,inode64,logbufs=8,prjquota " + dir.path() + "\n"});
  auto in = InspectHomeWith(base::Context(), runner, dir.path());
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(runner.Calls()[0].Argv,
            (std::vector<std::string>{"findmnt", "-nT", dir.path(), "-o", "SOURCE,FSTYPE,OPTIONS,TARGET"}));
  EXPECT_EQ(in->MountSource, "/dev/loop3");
  EXPECT_EQ(in->FSType, "xfs");
  EXPECT_TRUE(in->PquotaActive);
  EXPECT_TRUE(in->IsSeparate);
  EXPECT_FALSE(in->HomeEmpty);
  EXPECT_TRUE(in->LoopBacked);
}

TEST(HostprepTest, InspectFailures) {
  testutil::FakeRunner runner;
  // Three fields where four were asked for: without the target nothing can be said about the
  // mount, so it is an error.
  runner.Once("findmnt", {.Out = "/dev/sda1 ext4 rw\n"});
  auto in = InspectHomeWith(base::Context(), runner, "/home");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "hostprep: findmnt returned unexpected output: \"/dev/sda1 ext4 rw\"");

  // A tool that does not start is reported with the inspected path, apart from one that printed
  // something odd.
  runner.Once("findmnt", {.StartError = base::New("exec: \"findmnt\": executable file not found in $PATH")});
  in = InspectHomeWith(base::Context(), runner, "/home");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(),
            "hostprep: findmnt /home: exec: \"findmnt\": executable file not found in $PATH");
}

TEST(HostprepTest, MountDetails) {
  EXPECT_TRUE(HasPquotaOption("rw,relatime,attr2,inode64,logbufs=8,prjquota"));
  EXPECT_TRUE(HasPquotaOption("rw, pquota"));
  // The option is compared whole: neither noquota nor pquota_off may pass for pquota, though a
  // space after the comma is let through.
  EXPECT_FALSE(HasPquotaOption("rw,noquota"));
  EXPECT_FALSE(HasPquotaOption("rw,pquota_off"));

  testutil::FakeRunner runner;
  // An image file as the source counts as loop-backed just like a loop device. The target is /
  // while /home is asked for, so IsSeparate stays false.
  for (const auto& [source, loop] : std::vector<std::pair<std::string, bool>>{
           {"/dev/loop3", true}, {"/var/lib/vestrion/home.img", true}, {"/dev/sda1", false}}) {
    runner.Once("findmnt", {.Out = source + " xfs rw / \n"});
    auto in = InspectHomeWith(base::Context(), runner, "/home");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->LoopBacked, loop) << source;
    EXPECT_FALSE(in->IsSeparate);
  }
}

TEST(HostprepTest, TenantEmpty) {
  testutil::TempDir dir;
  // Neither name is a tenant's: lost+found belongs to the filesystem, and a bare u has no digits
  // after it.
  MakeDir(dir.Join("lost+found"));
  MakeDir(dir.Join("u"));
  EXPECT_TRUE(IsHomeTenantEmpty(dir.path()));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("u20001"), ""));  // any kind of entry counts
  EXPECT_FALSE(IsHomeTenantEmpty(dir.path()));
  // A directory that does not exist counts as empty, not as a failure.
  EXPECT_TRUE(IsHomeTenantEmpty(dir.Join("missing")));
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of these entries just u20010 and u2002 are untagged tenants: u20003 has its line in
    // projects, ux holds no number, and the last two are ruled out as noted.
    MakeDir(home_.Join("u20010"));
    MakeDir(home_.Join("u2002"));
    MakeDir(home_.Join("u20003"));
    MakeDir(home_.Join("ux"));
    MakeDir(home_.Join("u99999999999"));                           // does not fit 32 bits
    ASSERT_TRUE(base::WriteFileAtomic(home_.Join("u20004"), ""));  // plain file
    ASSERT_TRUE(base::WriteFileAtomic(etc_.Join("projects"), "20003:/home/u20003\n"));
  }
  // The order of the members matters: files_ takes its paths from etc_, and quota_ keeps to
  // runner_ and files_, so those must be built first.
  testutil::TempDir home_, etc_;
  testutil::FakeRunner runner_;
  quota::RealFileStore files_{etc_.Join("projects"), etc_.Join("projid")};
  quota::Manager quota_{runner_, "/home", &files_};
};

TEST_F(DoctorTest, UntaggedInNameOrder) {
  auto uids = UntaggedUIDs(quota_, home_.path());
  ASSERT_TRUE(uids);
  // Name order is text order: u20010 comes before u2002 because 1 sorts before 2 in the fifth
  // character, although 2002 is the smaller number.
  EXPECT_EQ(*uids, (std::vector<uint32_t>{20010, 2002}));
  // Here a missing directory is an error, unlike in IsHomeTenantEmpty, so it cannot pass for a
  // home with nothing to tag.
  auto missing = UntaggedUIDs(quota_, home_.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hostprep: readdir " + home_.Join("nope") + ": open " +
                                           home_.Join("nope") + ": no such file or directory");
}

TEST_F(DoctorTest, Diagnoses) {
  const std::string h = home_.path();
  struct Case {
    std::string Findmnt;
    std::string Want;
    bool OK;
  };
  // Each case pairs one findmnt line with the exact text. A target of / selects the root
  // filesystem wording, and the 2 in the first text is the fixture's two untagged directories.
  const std::vector<Case> cases = {
      {"/dev/vdb xfs rw,prjquota " + h,
       "/home is XFS + pquota, but 2 tenant directories need back-fill — run `vestrionctl host "
       "tag-existing-projects`.",
       false},
      {"/dev/vdb xfs rw " + h,
       "/home is XFS but missing the pquota mount option. Run `vestrionctl host prepare-home` to add it.",
       false},
      {"/dev/vda1 xfs rw /",
       "/home lives on the root filesystem (XFS). Run `vestrionctl host prepare-home --loop` to set up a "
       "dedicated "
       "XFS volume for tenant data.",
       false},
      {"/dev/vdb ext4 rw " + h,
       "/home is on ext4, but Vestrion needs XFS with pquota. Run `vestrionctl host prepare-home --loop` to "
       "set up "
       "a loop-mounted XFS volume.",
       false},
      {"/dev/vda1 ext4 rw /",
       "/home lives on the root filesystem (ext4). Run `vestrionctl host prepare-home --loop` to set up a "
       "loop-mounted XFS volume.",
       false},
      {"/dev/vda1 ext4",
       "could not inspect /home: hostprep: findmnt returned unexpected output: \"/dev/vda1 ext4\"", false},
  };
  for (const auto& c : cases) {
    runner_.Once("findmnt", {.Out = c.Findmnt});
    const auto [text, ok] = DoctorReport(base::Context(), runner_, quota_, h);
    EXPECT_EQ(text, c.Want);
    EXPECT_EQ(ok, c.OK);
  }

  // With 20003, 20010 and 2002 listed, nothing is left to back-fill. The paths a, b and c show
  // that the id alone decides, and pquota is accepted as well as prjquota.
  ASSERT_TRUE(base::WriteFileAtomic(etc_.Join("projects"), "20003:a\n20010:b\n2002:c\n"));
  runner_.Once("findmnt", {.Out = "/dev/vdb xfs rw,pquota " + h});
  const auto [text, ok] = DoctorReport(base::Context(), runner_, quota_, h);
  EXPECT_EQ(text, "/home is XFS + pquota; quotas enforced.");
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vestrion::agent::hostprep
