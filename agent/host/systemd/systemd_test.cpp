/*
 * Pins down the systemctl command lines a Manager issues, how it reads the replies, how it locks,
 * and when it rewrites a unit file. Command tests give the Manager a FakeRunner with canned
 * replies and check the recorded calls, the returned value or the error text. The locking test
 * swaps in GateRunner, which parks a stop inside the runner so that a second Manager's call could
 * be seen overlapping it. WriteUnit is static and needs no runner, so its test works on a
 * temporary directory alone.
 */
#include "agent/host/systemd/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::systemd {
namespace {

TEST(SystemdTest, LockedCallsPassTheirArguments) {
  testutil::FakeRunner runner;
  std::mutex mu;
  Manager m(runner, mu);
  const base::Context ctx;
  ASSERT_TRUE(m.DaemonReload(ctx));
  ASSERT_TRUE(m.EnableNow(ctx, "vestrion-caged@20001.service"));
  ASSERT_TRUE(m.Stop(ctx, "vestrion-caged@20001.service"));
  ASSERT_TRUE(m.Disable(ctx, "vestrion-caged@20001.service"));
  ASSERT_TRUE(
      m.SetProperty(ctx, "user-20001.slice", {"CPUQuota=150%", "MemoryMax=1073741824", "TasksMax=200"}));
  // The vector overload puts both units in one systemctl call, not one call per unit.
  ASSERT_TRUE(m.EnableNow(ctx, std::vector<std::string>{"a@1.service", "a@2.service"}));
  const std::vector<std::string> want = {
      "systemctl daemon-reload",
      "systemctl enable --now vestrion-caged@20001.service",
      "systemctl stop vestrion-caged@20001.service",
      "systemctl disable vestrion-caged@20001.service",
      "systemctl set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200",
      "systemctl enable --now a@1.service a@2.service",
  };
  // Comparing the whole list also fails on an extra, missing or reordered call.
  EXPECT_EQ(runner.CallLines(), want);
}

TEST(SystemdTest, FailureText) {
  testutil::FakeRunner runner;
  // The reply's leading spaces and final newline must be gone from the expected message, which
  // puts the trimmed text in parentheses after the exit status.
  runner.On("systemctl enable",
            {.Err = "  Failed to enable unit: Unit file u2 does not exist.\n", .ExitCode = 1});
  std::mutex mu;
  auto r = Manager(runner, mu).EnableNow(base::Context(), "u2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "systemd: systemctl [enable --now u2]: exit status 1 (Failed to enable unit: Unit file u2 does "
            "not exist.)");
}

TEST(SystemdTest, IsActive) {
  struct Case {
    testutil::FakeRunner::Reply Reply;
    bool Want;
  };
  // The printed state decides, not the exit code alone: "activating" exits with 3, as "inactive"
  // does, yet counts as active. A systemctl that cannot start reads as false.
  const std::vector<Case> cases = {
      {{.Out = "active\n"}, true},
      {{.Out = "activating\n", .ExitCode = 3}, true},
      {{.Out = "inactive\n", .ExitCode = 3}, false},
      {{.Out = "failed\n", .ExitCode = 3}, false},
      {{.StartError = base::New("exec: \"systemctl\": executable file not found in $PATH")}, false},
  };
  std::mutex mu;
  for (const auto& c : cases) {
    testutil::FakeRunner runner;
    runner.On("systemctl is-active", c.Reply);
    EXPECT_EQ(Manager(runner, mu).IsActive(base::Context(), "x.service"), c.Want) << c.Reply.Out;
  }
}

TEST(SystemdTest, IsEnabled) {
  struct Case {
    testutil::FakeRunner::Reply Reply;
    bool Want;
  };
  // Exit status 0 is not enough here: "static" succeeds and still counts as not enabled.
  const std::vector<Case> cases = {
      {{.Out = "enabled\n"}, true},
      {{.Out = "disabled\n", .ExitCode = 1}, false},
      {{.Out = "static\n"}, false},
      {{.Err = "Failed to get unit file state for x.service: No such file or directory\n", .ExitCode = 1},
       false},
      {{.StartError = base::New("exec: \"systemctl\": executable file not found in $PATH")}, false},
  };
  std::mutex mu;
  for (const auto& c : cases) {
    testutil::FakeRunner runner;
    runner.On("systemctl is-enabled", c.Reply);
    EXPECT_EQ(Manager(runner, mu).IsEnabled(base::Context(), "x.service"), c.Want)
        << c.Reply.Out << c.Reply.Err;
  }
}

// GateRunner holds every "stop" until released and records how many state-changing calls
// were inside the runner at once.
class GateRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    // Answered before the counting, so a state query never raises max_inside_.
    if (cmd.Argv.at(1) == "is-active") return base::CommandResult{.StdoutData = "active\n"};
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    // Waiting gives up mu_, so another call can still enter while a stop is parked. With stop
    // inside, an overlapping daemon-reload would raise inside_ from 1 to 2, and max_inside_ would
    // keep the 2.
    if (cmd.Argv.at(1) == "stop") cv_.wait(lock, [&] { return released_; });
    --inside_;
    return base::CommandResult{};
  }
  // Dependable only for a call that stays parked, such as stop; another may leave before the
  // waiter sees inside_ above 0.
  void WaitInside() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  bool released_ = false;
};

TEST(SystemdTest, ManagersShareOneLock) {
  GateRunner runner;
  std::mutex systemctl_lock;
  Manager account(runner, systemctl_lock);
  Manager web(runner, account.SystemctlLock());
  std::thread stopper([&] { ASSERT_TRUE(account.Stop(base::Context(), "a.service")); });
  // From here the stop is known to be parked while holding the shared lock, so the reload and the
  // query below both run against a held lock.
  runner.WaitInside();
  std::thread reloader([&] { ASSERT_TRUE(web.DaemonReload(base::Context())); });
  // is-active does not wait for the lock.
  EXPECT_TRUE(web.IsActive(base::Context(), "a.service"));
  // Must follow the IsActive check: if that query needed the lock, the test would hang there,
  // since only this call lets the stop finish.
  runner.Release();
  stopper.join();
  reloader.join();
  EXPECT_EQ(runner.MaxInside(), 1);
}

TEST(SystemdTest, WriteUnitWritesOnlyChanges) {
  testutil::TempDir dir;
  const std::string path = dir.Join("system/user-20001.slice.d/limits.conf");
  auto changed = Manager::WriteUnit(path, "[Slice]\n");
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*base::ReadFile(path), "[Slice]\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // fails too.
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  ASSERT_EQ(::stat(dir.Join("system/user-20001.slice.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_FALSE(*Manager::WriteUnit(path, "[Slice]\n"));
  EXPECT_TRUE(*Manager::WriteUnit(path, "[Slice]\nTasksMax=5\n"));
  // After two writes and one skipped write, only limits.conf may remain, with no temporary or
  // backup file beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir.Join("system/user-20001.slice.d"))) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace vestrion::agent::systemd
