// The home preparation engine for real, as root in a private mount namespace: truncate,
// mkfs.xfs, a loop mount, rsync and the renames on a scratch /home. This kernel may lack XFS
// project quotas, so the runner mounts without the option and reports it back as present;
// xfs_quota and systemctl never run.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "agent/host/hostprep/inspect.h"
#include "agent/host/quota/quota.h"
#include "panel/cmd/vestrionctl/homeprep.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::vestrionctl::looptest {

namespace fs = std::filesystem;

// QuotaLessRunner runs the real programs, except that a project-quota mount is made without
// the option (and findmnt then shows it), and xfs_quota and systemctl are only recorded.
class QuotaLessRunner final : public base::Runner {
 public:
  // The command is logged before it runs and as the engine asked for it, so the log shows prjquota
  // even where the real mount went without it. Only the copy in real is altered.
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    base::Command real = cmd;
    const auto& argv = cmd.Argv;
    {
      const std::lock_guard lock(mu_);
      lines_.push_back(base::Join(argv, " "));
    }
    // These two are answered with a default result and no process is started, so a quota call on a
    // kernel without project quotas cannot fail the test.
    if (argv.front() == "xfs_quota" || argv.front() == "systemctl") return base::CommandResult{};
    // Only the exact form "mount -o loop,prjquota <image> <target>" is rewritten; every other
    // mount runs unchanged.
    if (argv.front() == "mount" && argv.size() == 5 && argv[1] == "-o" && argv[2] == "loop,prjquota") {
      real.Argv[2] = "loop";
      auto r = exec_.Run(ctx, real);
      if (r && r->Success()) {
        // The target is remembered only after the mount succeeded, so a failed mount is never
        // reported with the option. The mutex covers the set alone and is not held while a program
        // runs.
        const std::lock_guard lock(mu_);
        prjquota_.insert(argv[4]);
      }
      return r;
    }
    if (argv.front() == "umount" && argv.size() == 2) {
      const std::lock_guard lock(mu_);
      prjquota_.erase(argv[1]);
    }
    auto r = exec_.Run(ctx, real);
    if (r && argv.front() == "findmnt") {
      // The four columns are source, type, options and target, and the target decides. "/dev/loop0
      // xfs rw,relatime /t/home" becomes "/dev/loop0 xfs rw,relatime,prjquota /t/home" when
      // /t/home is in the set; output of another shape or for another target passes through
      // untouched.
      auto f = base::Fields(r->StdoutData);
      const std::lock_guard lock(mu_);
      if (f.size() == 4 && prjquota_.contains(std::string(f[3])))
        r->StdoutData = base::Format("%s %s %s,prjquota %s\n", f[0], f[1], f[2], f[3]);
    }
    return r;
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  // The blank added to the name makes the match a whole first word, so counting "mount" does not
  // take in a longer program name. A command without arguments is not counted.
  size_t Count(std::string_view program) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.starts_with(std::string(program) + " ") ? 1 : 0;
    return n;
  }

 private:
  base::ExecRunner exec_{{"LC_ALL=C"}};
  mutable std::mutex mu_;  // guards lines_ and prjquota_
  std::vector<std::string> lines_;
  std::set<std::string> prjquota_;
};

class LoopHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
    for (const char* tool : {"mkfs.xfs", "rsync", "truncate", "findmnt"})
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices";
    // Every mount of this test stays in its own namespace and ends with the process.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << errno;
    // A new mount namespace keeps the propagation type of the mounts it copies, so on a host with
    // shared mounts the loop mount would still spread back. Making the whole tree private stops
    // that, and it has to follow unshare or it would change the host's own tree.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    paths_ = HostPaths{.Home = dir_.Join("home"),
                       .Fstab = dir_.Join("fstab"),
                       .StateDir = dir_.Join("state"),
                       .Projects = dir_.Join("projects"),
                       .Projid = dir_.Join("projid")};
    fs::create_directories(paths_.Home);
    fs::create_directories(paths_.StateDir);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Fstab, "/dev/sda1 / ext4 rw 0 1\n"));
    // The manager comes first because HomePrep keeps a reference to it, and both need paths_ to be
    // filled in by now.
    quota_ = std::make_unique<agent::quota::Manager>(runner_, paths_.Home, &files_);
    prep_ = std::make_unique<HomePrep>(runner_, *quota_, paths_);
  }
  void TearDown() override {
    for (const std::string& target : {paths_.Home, paths_.StateDir + "/home.stage"})
      if (!target.empty()) (void)::umount2(target.c_str(), MNT_DETACH);
  }

  // Only the file itself gets the mode and owner; directories made on the way keep the defaults of
  // the test process. A failed ASSERT leaves this helper, not the calling test, but still marks
  // the test as failed.
  void File(const std::string& rel, const std::string& body, mode_t mode, uid_t uid, gid_t gid) {
    const std::string path = paths_.Home + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << body;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  }
  // lstat keeps a symbolic link from passing for the file it points to. The mask 07777 drops the
  // file type and keeps the setuid, setgid and sticky bits in the comparison.
  static void ExpectFile(const std::string& path, const std::string& body, mode_t mode, uid_t uid,
                         gid_t gid) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
    EXPECT_EQ(base::ReadFile(path).value_or(""), body) << path;
  }
  std::string Image() const { return paths_.StateDir + "/home.img"; }
  // 512 << 20 is 536870912 bytes. Recent mkfs.xfs programs refuse file systems below about 300 MB,
  // so a much smaller image would fail to format.
  PrepareOptions Loop(bool yes) const {
    return {.Loop = true, .LoopSize = uint64_t{512} << 20, .LoopPath = Image(), .MoveExisting = yes};
  }
  // The inspection has to go through runner_, since only its findmnt answer carries the option
  // that the real mount lacks.
  base::Result<agent::hostprep::HomeInspection> Inspect() {
    return agent::hostprep::InspectHomeWith(base::Context(), runner_, paths_.Home);
  }

  // Declaration order matters: files_ is built from dir_, and quota_ and prep_ refer to members
  // above them, which are therefore destroyed later.
  testutil::TempDir dir_;
  HostPaths paths_;
  QuotaLessRunner runner_;
  agent::quota::RealFileStore files_{dir_.Join("projects"), dir_.Join("projid")};
  std::unique_ptr<agent::quota::Manager> quota_;
  std::unique_ptr<HomePrep> prep_;
};

TEST_F(LoopHome, MigratesEveryEntryOnlyWithYes) {
  // An operator's own home beside an account's: both are content.
  File("debian/.ssh/authorized_keys", "ssh-ed25519 AAAA op\n", 0600, 1000, 1000);
  File("u20005/public_html/index.php", "<?php echo 1;\n", 0640, 20005, 20005);
  // File left this directory with default mode and owner, so both are set here; 0701 is looked for
  // again on the copy.
  ASSERT_EQ(::chmod((paths_.Home + "/u20005").c_str(), 0701), 0);
  ASSERT_EQ(::lchown((paths_.Home + "/u20005").c_str(), 20005, 20005), 0);
  fs::create_symlink("public_html/index.php", paths_.Home + "/u20005/link");

  // The refusal must come before any change, hence no image and no mount afterwards.
  auto r = prep_->Prepare(base::Context(), Loop(false));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("pass --yes"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(Image()));
  EXPECT_EQ(runner_.Count("mount"), 0U);

  r = prep_->Prepare(base::Context(), Loop(true));
  ASSERT_TRUE(r) << r.error().Message() << "\n" << base::Join(runner_.Lines(), "\n");
  EXPECT_EQ(r->Outcome, "loop-mounted");
  auto in = Inspect();
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->FSType, "xfs");
  EXPECT_TRUE(in->LoopBacked && in->IsSeparate && in->PquotaActive);
  // The copy in the image keeps contents, modes and numeric owners; the originals wait aside.
  ExpectFile(paths_.Home + "/debian/.ssh/authorized_keys", "ssh-ed25519 AAAA op\n", 0600, 1000, 1000);
  ExpectFile(paths_.Home + "/u20005/public_html/index.php", "<?php echo 1;\n", 0640, 20005, 20005);
  EXPECT_EQ(fs::read_symlink(paths_.Home + "/u20005/link"), "public_html/index.php");
  struct stat st {};
  ASSERT_EQ(::stat((paths_.Home + "/u20005").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701U);
  ExpectFile(paths_.PreLoopDir() + "/debian/.ssh/authorized_keys", "ssh-ed25519 AAAA op\n", 0600, 1000, 1000);
  ASSERT_EQ(::stat(paths_.PreLoopDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // The line names /home although the image is mounted on the scratch directory: the mount point
  // in fstab is fixed text.
  EXPECT_EQ(base::ReadFile(paths_.Fstab).value(),
            "/dev/sda1 / ext4 rw 0 1\n" + Image() + " /home xfs loop,prjquota 0 0\n");
  EXPECT_EQ(runner_.Count("mkfs.xfs"), 1U);

  // A rerun finds /home ready and names the untagged home; tagging then fills it in.
  r = prep_->Prepare(base::Context(), Loop(true));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, "noop");
  // One directory is counted, u20005; debian is content to migrate but not a tenant.
  EXPECT_NE(r->Message.find("but 1 tenant directories"), std::string::npos) << r->Message;
  const TagReport tags = prep_->TagExistingProjects(base::Context(), [](uint32_t) {
    return base::Result<std::pair<int64_t, int64_t>>(std::pair{1 << 30, 1000});
  });
  EXPECT_EQ(tags.Tagged, std::vector<uint32_t>{20005});
  EXPECT_TRUE(tags.Errors.empty());
  const auto [line, ready] = agent::hostprep::DoctorReport(base::Context(), runner_, *quota_, paths_.Home);
  EXPECT_TRUE(ready) << line;
  EXPECT_EQ(line, "/home is XFS + pquota; quotas enforced.");
}

TEST_F(LoopHome, EmptyHomeAndAReusedImage) {
  fs::create_directories(paths_.Home + "/lost+found");
  auto r = prep_->Prepare(base::Context(), Loop(false));
  ASSERT_TRUE(r) << r.error().Message() << "\n" << base::Join(runner_.Lines(), "\n");
  EXPECT_EQ(r->Outcome, "loop-mounted");
  EXPECT_EQ(runner_.Count("rsync"), 0U);
  EXPECT_FALSE(fs::exists(paths_.PreLoopDir()));
  // The marker is the proof that the image is not formatted again later. The temporary stream
  // closes at the end of this statement, so no open file blocks the plain unmount.
  std::ofstream(paths_.Home + "/marker") << "in the image\n";

  // Unmounted again (as after a reboot without the fstab line), the image is mounted as it is.
  ASSERT_EQ(::umount2(paths_.Home.c_str(), 0), 0);
  ASSERT_TRUE(base::WriteFileAtomic(paths_.Fstab, "/dev/sda1 / ext4 rw 0 1\n"));
  // The counts below span both mounts, so a value of 1 means that this call neither truncated nor
  // formatted.
  ASSERT_TRUE(prep_->CreateLoopHome(base::Context(), Image(), uint64_t{512} << 20, false));
  EXPECT_EQ(runner_.Count("mkfs.xfs"), 1U);
  EXPECT_EQ(runner_.Count("truncate"), 1U);
  EXPECT_EQ(base::ReadFile(paths_.Home + "/marker").value_or(""), "in the image\n");
  EXPECT_EQ(base::ReadFile(paths_.Fstab).value(),
            "/dev/sda1 / ext4 rw 0 1\n" + Image() + " /home xfs loop,prjquota 0 0\n");
}

// 1 << 55 bytes is 32 PiB. The check has to come before truncate, which makes a sparse file and
// does not itself reserve the space.
TEST_F(LoopHome, RefusesAnImageLargerThanTheFreeSpace) {
  auto r =
      prep_->Prepare(base::Context(), {.Loop = true, .LoopSize = uint64_t{1} << 55, .LoopPath = Image()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("hostprep: not enough free space in " + paths_.StateDir + ": have "))
      << r.error().Message();
  EXPECT_FALSE(fs::exists(Image()));
  EXPECT_EQ(runner_.Count("truncate"), 0U);
}

}  // namespace vestrion::vestrionctl::looptest
