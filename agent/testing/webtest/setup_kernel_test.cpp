// The host set-up's kernel step (scripts/setup-kernel) on a host of its own: in the web test
// sandbox's private mount namespace /etc is a layer over the host's that takes the writes,
// /proc is a new instance whose options are its own, and sysctl (and, where a case says so,
// mount) is a stand-in that records what it was asked, so the host's kernel settings, user
// database and /proc stay as they are. Run twice, the step changes nothing the second time.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::webtest {
namespace {

namespace fs = std::filesystem;

// Mount is one mount of the test's, taken down when it goes out of scope.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type, const std::string& options)
      : target_(target) {
    if (::mount(source.c_str(), target.c_str(), type, 0, options.empty() ? nullptr : options.c_str()) != 0)
      error_ = base::Format("mount %s on %s: %s", source, target, std::strerror(errno));
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (error_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  std::string error_;
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  return out;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string ProcOptions() {
  const std::string mounts = base::ReadFile("/proc/self/mounts").value_or("");
  std::string options;
  for (const std::string_view line : Lines(mounts)) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() >= 4 && f[1] == "/proc" && f[2] == "proc")
      options = std::string(f[3]);  // the last one counts
  }
  return options;
}

// OwnersSeenBy lists the owners of the process directories that user sees in /proc.
std::set<std::string> OwnersSeenBy(const std::string& user) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto run =
      runner.Run(base::Context(), {.Argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                            "/bin/sh", "-c", "stat -c %u /proc/[0-9]*"}});
  std::set<std::string> owners;
  if (!run) return owners;
  for (const std::string_view line : Lines(run->StdoutData)) {
    if (!base::Trim(line).empty()) owners.emplace(base::Trim(line));
  }
  return owners;
}

class SetupKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Unavailable({"setpriv", "groupadd", "getent", "awk", "mount"}); !why.empty())
      GTEST_SKIP() << why;
    if (::getpwnam("daemon") == nullptr) GTEST_SKIP() << "no user daemon to look at /proc as";
    auto box = Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    for (const char* dir : {"upper", "work", "bin"}) ASSERT_TRUE(base::MkdirAll(dir_.Join(dir), 0755));
    etc_ = std::make_unique<Mount>(
        "overlay", "/etc", "overlay",
        "lowerdir=/etc,upperdir=" + dir_.Join("upper") + ",workdir=" + dir_.Join("work"));
    ASSERT_TRUE(etc_->error().empty()) << etc_->error();
    for (const std::string& tool : {std::string("sysctl"), std::string("mount")}) {
      // Each stand-in records its arguments and exits as the case says; "mount" passes on to
      // the real one unless told to fail.
      const std::string next = tool == "mount" ? "exec /bin/mount \"$@\"" : "exit 0";
      ASSERT_TRUE(
          base::WriteFileAtomic(dir_.Join("bin/" + tool),
                                base::Format("#!/bin/sh\necho \"$*\" >>%s\n[ -e %s ] && exit 1\n%s\n",
                                             dir_.Join(tool + ".log"), dir_.Join(tool + ".fails"), next),
                                {.Mode = 0755}));
    }
  }

  // Run runs the step with the stand-ins first on the PATH; its output, or the failure.
  std::string Run() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads
    base::ExecRunner runner(
        {"LC_ALL=C", "PATH=" + dir_.Join("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    auto run = runner.Run(base::Context(),
                          {.Argv = {"sh", std::string(VESTRION_SOURCE_DIR) + "/scripts/setup-kernel"}});
    if (!run) return "failed: " + run.error().Message();
    if (base::Error err = run->ExitErr()) return "failed: " + err.Message() + ": " + run->Combined;
    return run->Combined;
  }

  testutil::TempDir dir_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Mount> etc_;  // after the sandbox: taken down first
};

TEST_F(SetupKernelTest, LinkProtectionsAndHiddenProcessesOnceAndForAll) {
  struct Case {
    std::string Name;
    std::string Fstab;
    bool SysctlFails = false;
    bool RemountFails = false;  // then the file stays as it is
  };
  const std::string daemon_uid = std::to_string(::getpwnam("daemon")->pw_uid);
  const std::vector<Case> cases = {
      {"a host without a /proc line", "UUID=1 / ext4 defaults 0 1\n", false, false},
      {"a host with one", "UUID=1 / ext4 defaults 0 1\nproc /proc proc defaults 0 0\n", false, false},
      {"a container: neither sysctl nor remount", "UUID=1 / ext4 defaults 0 1\n", true, true},
  };
  const int host_symlinks = std::stoi(base::ReadFile("/proc/sys/fs/protected_symlinks").value_or("-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const dev_t host_proc = DeviceOf("/proc");
    Mount proc("proc", "/proc", "proc", "");
    ASSERT_TRUE(proc.error().empty()) << proc.error();
    // Only a /proc of the test's own may be remounted: the host's shares its options.
    ASSERT_NE(DeviceOf("/proc"), host_proc) << "not a new instance of /proc";
    ASSERT_TRUE(OwnersSeenBy("daemon").contains("0")) << "daemon sees root's processes before the step";
    ASSERT_TRUE(base::WriteFileAtomic("/etc/fstab", c.Fstab));
    for (const std::string& tool : {std::string("sysctl"), std::string("mount")}) {
      (void)::unlink(dir_.Join(tool + ".log").c_str());
      (void)::unlink(dir_.Join(tool + ".fails").c_str());
    }
    for (const auto& [fails, tool] :
         {std::pair{c.SysctlFails, "sysctl"}, std::pair{c.RemountFails, "mount"}}) {
      if (fails) {
        ASSERT_TRUE(base::WriteFileAtomic(dir_.Join(std::string(tool) + ".fails"), ""));
      }
    }

    const std::string first = Run();
    ASSERT_FALSE(first.starts_with("failed")) << first;
    EXPECT_EQ(base::ReadFile("/etc/sysctl.d/60-vestrion.conf").value_or(""),
              "# Managed by vestrion (scripts/setup-kernel).\nfs.protected_symlinks = "
              "1\nfs.protected_hardlinks = 1\nnet.ipv4.ip_unprivileged_port_start = 1024\n");
    EXPECT_EQ(base::ReadFile(dir_.Join("sysctl.log")).value_or(""), "-q -p /etc/sysctl.d/60-vestrion.conf\n");
    const group* proc_group = ::getgrnam("vestrion-proc");
    ASSERT_NE(proc_group, nullptr) << first;
    const std::string gid = std::to_string(proc_group->gr_gid);
    EXPECT_EQ(base::ReadFile("/etc/systemd/system/systemd-logind.service.d/vestrion-proc.conf").value_or(""),
              "# Managed by vestrion (scripts/setup-kernel): /proc hides other users' processes.\n"
              "[Service]\nSupplementaryGroups=vestrion-proc\n");
    const std::string fstab = base::ReadFile("/etc/fstab").value_or("");
    if (c.SysctlFails) {
      EXPECT_NE(first.find("could not apply"), std::string::npos) << first;
    }
    if (c.RemountFails) {
      EXPECT_NE(first.find("does not let /proc be remounted"), std::string::npos) << first;
      EXPECT_EQ(fstab, c.Fstab) << "kept for the next boot what fails now";
      EXPECT_TRUE(OwnersSeenBy("daemon").contains("0"));
    } else {
      const std::string options = ProcOptions();
      EXPECT_TRUE(options.find("hidepid=invisible") != std::string::npos ||
                  options.find("hidepid=2") != std::string::npos)
          << options;
      EXPECT_NE(options.find("gid=" + gid), std::string::npos) << options;
      EXPECT_EQ(OwnersSeenBy("daemon"), std::set<std::string>{daemon_uid}) << "another user's process shows";
      EXPECT_FALSE(OwnersSeenBy("root").empty());
      const std::string want = "proc\t/proc\tproc\tdefaults,hidepid=2,gid=" + gid + "\t0\t0";
      EXPECT_NE(fstab.find(want + "\n"), std::string::npos) << fstab;
      EXPECT_EQ(Count(fstab, "/proc"), size_t{1}) << fstab;
    }

    // Again: nothing more to do.
    const std::string second = Run();
    ASSERT_FALSE(second.starts_with("failed")) << second;
    EXPECT_EQ(base::ReadFile("/etc/fstab").value_or(""), fstab);
    for (const char* change : {"wrote", "created", "remounted /proc", "kept ", "sees every process"})
      EXPECT_EQ(second.find(change), std::string::npos) << change << " in\n" << second;
  }
  EXPECT_EQ(std::stoi(base::ReadFile("/proc/sys/fs/protected_symlinks").value_or("-1")), host_symlinks)
      << "the host's kernel setting changed";
}

}  // namespace
}  // namespace vestrion::agent::webtest
