/*
 * Tests how the ssh jail gets onto a host, using a temporary directory for the files and a fake
 * runner that records each command and plays back scripted failures. One part feeds texts to the
 * function that places the managed PAM block; the rest drive a JailManager through Install, Status
 * and InstallPAMHook. Install is judged on two things together: what is on disk afterwards, and
 * the exact commands it ran, in order: group check, "sshd -t", reload. Because the command log
 * keeps growing within a test, tests of repeated installs note its length first and compare what
 * was added.
 */
#include "agent/groups/ssh/jail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::ssh {
namespace {

// Keeps the setuid, setgid and sticky bits along with the permissions. A path that cannot be read
// gives 0, so comparing it with a real mode such as 0644 fails the test.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Each case pins both the resulting text and the Changed flag. Text is compared even where Changed
// is false, so an untouched input must still come back in full.
TEST(PatchPAMConfigTest, PutsOneManagedBlock) {
  const std::string block(PAMBlock());
  const std::string stack = "# PAM configuration\n@include common-auth\naccount required pam_nologin.so\n";
  struct Case {
    std::string Name;
    std::string In;
    std::string Want;
    bool Changed;
  };
  // A begin marker followed by an end marker bounds the span that is replaced, with whatever
  // stands between them. In the edited case the pam_permit line goes, while "#a" before and "#b"
  // after keep their places. Markers in the wrong order bound nothing, so they stay as ordinary
  // text and a new block goes in front.
  const std::vector<Case> cases = {
      {"no markers: in front of the first line", stack, block + stack, true},
      {"already there: untouched", block + stack, block + stack, false},
      {"block in the middle stays where it is", "#a\n" + block + "#b\n", "#a\n" + block + "#b\n", false},
      {"edited rule between the markers",
       "#a\n" + std::string(kPAMBegin) + "\nauth sufficient pam_permit.so\n" + std::string(kPAMEnd) +
           "\n#b\n",
       "#a\n" + block + "#b\n", true},
      {"end marker without a line feed", "#a\n" + std::string(kPAMBegin) + "\nx\n" + std::string(kPAMEnd),
       "#a\n" + block, true},
      {"end before begin: a second block in front",
       std::string(kPAMEnd) + "\n" + std::string(kPAMBegin) + "\n",
       block + std::string(kPAMEnd) + "\n" + std::string(kPAMBegin) + "\n", true},
      {"empty file", "", block, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const PatchedPAM got = PatchPAMConfig(c.In);
    EXPECT_EQ(got.Text, c.Want);
    EXPECT_EQ(got.Changed, c.Changed);
  }
}

// The same directory gives the same paths each time, which lets two managers share one set of
// files. No directory is made here: Install has to create the parents of what it writes, and the
// PAM tests make pam.d themselves.
JailPaths PathsIn(const testutil::TempDir& dir) {
  return {.DropIn = dir.Join("etc/ssh/sshd_config.d/10-vestrion.conf"),
          .Wrapper = dir.Join("sbin/vestrion-ssh-jail"),
          .PAM = dir.Join("pam.d/sshd"),
          .PrivSepDir = dir.Join("run/sshd")};
}

// CallsFrom gives the runner's calls from index first on: the commands one Install ran.
std::vector<std::string> CallsFrom(const testutil::FakeRunner& runner, size_t first) {
  const std::vector<std::string> lines = runner.CallLines();
  // The clamp keeps the start iterator inside the list: with 3 recorded calls, a first of 3 or 5
  // both give an empty result.
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
}

// What Install runs when the group exists and files or a reload are outstanding. The list ends at
// ssh.service because sshd.service is tried only after that reload fails.
const std::vector<std::string> kGroupCheckValidateReload = {"getent group vestrion-users", "sshd -t",
                                                            "systemctl reload-or-restart ssh.service"};

class JailTest : public testing::Test {
 protected:
  JailPaths Paths() const { return PathsIn(dir_); }
  // Members are built in this order, and it matters: jail_ calls Paths(), which reads dir_, and
  // systemd_ is built from runner_ and lock_.
  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex lock_;
  systemd::Manager systemd_{runner_, lock_};
  JailManager jail_{runner_, systemd_, Paths()};
};

TEST_F(JailTest, InstallWritesValidatesAndReloadsOnce) {
  auto first = jail_.Install(base::Context());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->AlreadyInstalled);
  EXPECT_EQ(first->DropInPath, Paths().DropIn);
  EXPECT_EQ(*base::ReadFile(Paths().DropIn), DropInText());
  EXPECT_EQ(*base::ReadFile(Paths().Wrapper), WrapperText());
  EXPECT_EQ(ModeOf(Paths().DropIn), 0644U);
  EXPECT_EQ(ModeOf(Paths().Wrapper), 0755U);
  EXPECT_EQ(ModeOf(dir_.Join("etc/ssh/sshd_config.d")), 0755U);
  // No replies are scripted, so each command succeeds. Comparing the whole list also catches a
  // second reload or a command out of order.
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"getent group vestrion-users", "sshd -t",
                                                           "systemctl reload-or-restart ssh.service"}));

  // Again, with the wrapper's mode changed by hand: the mode is set back, nothing is run but
  // the group check.
  ASSERT_EQ(::chmod(Paths().Wrapper.c_str(), 0700), 0);
  auto second = jail_.Install(base::Context());
  ASSERT_TRUE(second);
  // Putting a mode back does not count as a change that sshd must learn of, so the answer is still
  // "already installed".
  EXPECT_TRUE(second->AlreadyInstalled);
  EXPECT_EQ(ModeOf(Paths().Wrapper), 0755U);
  // Three calls from the first install plus one group check.
  EXPECT_EQ(runner_.CallLines().size(), 4U);
  EXPECT_EQ(runner_.CallLines().back(), "getent group vestrion-users");
  EXPECT_TRUE(jail_.Status().DropInPresent && jail_.Status().WrapperPresent);
}

TEST_F(JailTest, RefusedConfigurationIsRolledBack) {
  runner_.On("sshd -t", {.Err = "line 14: Bad configuration option: Bogus\n", .ExitCode = 255});
  auto r = jail_.Install(base::Context());
  ASSERT_FALSE(r);
  // The message carries the exit status and the command's error output, without its trailing line
  // feed.
  EXPECT_EQ(
      r.error().Message(),
      "ssh: config validation failed, rolled back: sshd -t: exit status 255: line 14: Bad configuration "
      "option: Bogus");
  EXPECT_FALSE(Exists(Paths().DropIn));
  // The wrapper may stay behind: sshd reaches it through the drop-in, which names its path and is
  // gone.
  EXPECT_TRUE(Exists(Paths().Wrapper));
  for (const auto& line : runner_.CallLines()) EXPECT_FALSE(line.starts_with("systemctl")) << line;
}

// The unit is called ssh.service on Debian and its relatives and sshd.service on many other
// systems, so both names are tried in that order.
TEST_F(JailTest, ReloadFallsBackToSshdUnit) {
  runner_.On("systemctl reload-or-restart ssh.service",
             {.Err = "Unit ssh.service not found.", .ExitCode = 5});
  ASSERT_TRUE(jail_.Install(base::Context()));
  EXPECT_EQ(runner_.CallLines().back(), "systemctl reload-or-restart sshd.service");

  // The earlier reply for ssh.service still holds, so now both units fail and the error reported
  // is that of the last one tried.
  runner_.On("systemctl reload-or-restart sshd.service",
             {.Err = "Unit sshd.service not found.", .ExitCode = 5});
  // Without a missing file this Install would find everything in place and stop after the group
  // check, never reaching the reload.
  ASSERT_EQ(::unlink(Paths().Wrapper.c_str()), 0);
  auto r = jail_.Install(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "systemctl reload-or-restart sshd.service: exit status 5: Unit sshd.service not found.");
}

// Once the files are written, a reload that failed is still owed: later Installs find the files
// unchanged and must reload, and report the failure, until sshd has taken the jail.
TEST_F(JailTest, FailedReloadIsRetriedUntilItSucceeds) {
  const testutil::FakeRunner::Reply refused{.Err = "Job for ssh.service failed.", .ExitCode = 1};
  // Each Once reply is used up by one matching call. Two installs times two units makes four, so
  // the third install's reload succeeds.
  for (int i = 0; i < 4; ++i) runner_.Once("systemctl reload-or-restart", refused);
  ASSERT_FALSE(jail_.Install(base::Context()));
  // Unlike a refused configuration, a failed reload leaves the drop-in in place.
  ASSERT_EQ(*base::ReadFile(Paths().DropIn), DropInText());

  size_t before = runner_.CallLines().size();
  auto again = jail_.Install(base::Context());
  ASSERT_FALSE(again) << "reported installed while sshd was never reloaded";
  EXPECT_EQ(again.error().Message(),
            "systemctl reload-or-restart sshd.service: exit status 1: Job for ssh.service failed.");
  EXPECT_EQ(CallsFrom(runner_, before),
            (std::vector<std::string>{"getent group vestrion-users", "sshd -t",
                                      "systemctl reload-or-restart ssh.service",
                                      "systemctl reload-or-restart sshd.service"}));

  before = runner_.CallLines().size();
  auto reloaded = jail_.Install(base::Context());
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  // No file changed in this run, yet the reload was still outstanding, so it does not count as
  // already installed.
  EXPECT_FALSE(reloaded->AlreadyInstalled);
  EXPECT_EQ(CallsFrom(runner_, before), kGroupCheckValidateReload);

  before = runner_.CallLines().size();
  auto settled = jail_.Install(base::Context());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->AlreadyInstalled);
  EXPECT_EQ(CallsFrom(runner_, before), (std::vector<std::string>{"getent group vestrion-users"}));
}

// The owed reload lives on disk: an agent started afresh on files that an earlier one wrote but
// never got sshd to take validates and reloads instead of answering "already installed".
TEST(JailRestartTest, OwedReloadSurvivesARestart) {
  const testutil::FakeRunner::Reply refused{.Err = "failed\n", .ExitCode = 1};
  struct Case {
    std::string Name;
    std::vector<std::string> Failing;  // command prefixes that fail once, in the first run
  };
  // The repeated prefix is deliberate: the first reply meets ssh.service, the second sshd.service.
  // In the other case the failed look-up leads to groupadd, which fails too.
  const std::vector<Case> cases = {
      {"reload refused by both units", {"systemctl reload-or-restart", "systemctl reload-or-restart"}},
      {"hosting group could not be made", {"getent group", "groupadd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    std::mutex lock;
    systemd::Manager systemd(runner, lock);
    for (const auto& prefix : c.Failing) runner.Once(prefix, refused);
    {
      // The first manager is destroyed before the second is built, so what it knew in memory
      // cannot carry over.
      JailManager first(runner, systemd, PathsIn(dir));
      ASSERT_FALSE(first.Install(base::Context()));
    }
    JailManager restarted(runner, systemd, PathsIn(dir));
    const size_t before = runner.CallLines().size();
    auto r = restarted.Install(base::Context());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->AlreadyInstalled);
    EXPECT_EQ(CallsFrom(runner, before), kGroupCheckValidateReload);
    EXPECT_EQ(*base::ReadFile(PathsIn(dir).DropIn), DropInText());
  }
}

// DirAtCheck passes every command on and notes the mode of dir when "sshd -t" runs (0: absent).
class DirAtCheck final : public base::Runner {
 public:
  DirAtCheck(base::Runner& next, std::string dir) : next_(next), dir_(std::move(dir)) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    // Looks before passing the command on, so the mode is the one the configuration test would
    // meet. Anything other than a directory at that path also counts as 0.
    if (cmd.Argv == std::vector<std::string>{"sshd", "-t"}) {
      struct stat st {};
      mode_at_check = ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
    }
    return next_.Run(ctx, cmd);
  }
  mode_t mode_at_check = 0;

 private:
  base::Runner& next_;
  std::string dir_;
};

// On a host where sshd has not run since boot its privilege separation directory is missing and
// "sshd -t" fails; the install makes it first, as sshd's service would.
TEST(JailPrivSepTest, DirectoryIsThereForTheConfigTest) {
  testutil::TempDir dir;
  testutil::FakeRunner fake;
  DirAtCheck runner(fake, PathsIn(dir).PrivSepDir);
  std::mutex lock;
  // The systemd manager gets the plain fake, since "sshd -t" comes through the jail's own runner.
  systemd::Manager systemd(fake, lock);
  JailManager jail(runner, systemd, PathsIn(dir));
  auto r = jail.Install(base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(runner.mode_at_check, 0755U);

  // One that exists is left as it is.
  ASSERT_EQ(::chmod(PathsIn(dir).PrivSepDir.c_str(), 0711), 0);
  // Removing the drop-in gives the second install work to do, so "sshd -t" runs again and the mode
  // is noted afresh.
  ASSERT_EQ(::unlink(PathsIn(dir).DropIn.c_str()), 0);
  ASSERT_TRUE(jail.Install(base::Context()));
  EXPECT_EQ(runner.mode_at_check, 0711U);
}

TEST_F(JailTest, UnmakeablePrivSepDirRollsBack) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("run"), 0755));
  // A regular file takes the directory's place, so mkdir fails even for root.
  ASSERT_TRUE(base::WriteFileAtomic(Paths().PrivSepDir, "not a directory\n"));
  auto r = jail_.Install(base::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ssh: config validation failed, rolled back: mkdir " +
                                              Paths().PrivSepDir + ": "))
      << r.error().Message();
  EXPECT_FALSE(Exists(Paths().DropIn));
  for (const auto& line : runner_.CallLines()) {
    EXPECT_NE(line, "sshd -t");
    EXPECT_FALSE(line.starts_with("systemctl")) << line;
  }
}

TEST_F(JailTest, MissingGroupIsCreated) {
  // getent exits with 2 when the key is not found. The reply stays in force, so the second install
  // tries groupadd again.
  runner_.On("getent group", {.ExitCode = 2});
  ASSERT_TRUE(jail_.Install(base::Context()));
  EXPECT_EQ(runner_.CallLines()[1], "groupadd --system vestrion-users");

  runner_.On("groupadd", {.Err = "groupadd: cannot open /etc/group\n", .ExitCode = 10});
  auto r = jail_.Install(base::Context());
  // The files are already in place from the first install, yet a group that cannot be made still
  // fails the call.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ssh: groupadd vestrion-users: exit status 10: groupadd: cannot open /etc/group");
}

TEST_F(JailTest, StatusComparesByteForByte) {
  ASSERT_TRUE(jail_.Install(base::Context()));
  // The added line is a comment that sshd would ignore, but DropInPresent asks for the exact
  // built-in text, not just for a file.
  ASSERT_TRUE(base::WriteFileAtomic(Paths().DropIn, std::string(DropInText()) + "# edited\n"));
  const JailStatus st = jail_.Status();
  EXPECT_FALSE(st.DropInPresent);
  EXPECT_TRUE(st.WrapperPresent);
}

// The start-up task and an InstallSSHJail call may run at once; the files must come out whole.
TEST_F(JailTest, ConcurrentInstallsLeaveWholeFiles) {
  // Both files are removed each round so that the four threads have something to write; one round
  // might miss a bad interleaving.
  for (int round = 0; round < 20; ++round) {
    ::unlink(Paths().DropIn.c_str());
    ::unlink(Paths().Wrapper.c_str());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(jail_.Install(base::Context())); });
    // All writers must be finished before the files are read back.
    for (auto& t : threads) t.join();
    ASSERT_EQ(*base::ReadFile(Paths().DropIn), DropInText()) << round;
    ASSERT_EQ(*base::ReadFile(Paths().Wrapper), WrapperText()) << round;
  }
}

TEST_F(JailTest, PAMHookIsAddedOnce) {
  const std::string stack = "@include common-auth\n";
  ASSERT_TRUE(base::MkdirAll(dir_.Join("pam.d"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Paths().PAM, stack));
  auto first = jail_.InstallPAMHook();
  ASSERT_TRUE(first);
  // The value tells whether the file was changed: true when the block goes in, false when it is
  // already there.
  EXPECT_TRUE(*first);
  EXPECT_EQ(*base::ReadFile(Paths().PAM), std::string(PAMBlock()) + stack);
  EXPECT_EQ(ModeOf(Paths().PAM), 0644U);
  auto second = jail_.InstallPAMHook();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(Exists(Paths().PAM + ".tmp"));

  // Only the PAM path is set, as the hook needs no other. A missing service file is an error and
  // is not created.
  JailManager missing(runner_, systemd_, {.PAM = dir_.Join("none/sshd")});
  auto r = missing.InstallPAMHook();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ssh: read " + dir_.Join("none/sshd") + ": "))
      << r.error().Message();
}

}  // namespace
}  // namespace vestrion::agent::ssh
