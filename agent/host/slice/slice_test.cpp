#include "agent/host/slice/slice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::slice {
namespace {

types::Limits Good() {
  types::Limits l;
  l.CPUQuotaPercent = 150;
  l.MemoryMaxBytes = 1073741824;
  l.TasksMax = 200;
  l.DiskQuotaBytes = 5368709120;
  l.InodeQuota = 100000;
  return l;
}

class SliceTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex lock_;
  systemd::Manager systemd_{runner_, lock_};
  Manager slice_{systemd_, dir_.path(), types::HostCPUs{4}};
  base::Context ctx_;
};

TEST_F(SliceTest, ApplyWritesOnceAndSetsPropertiesEveryTime) {
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));
  EXPECT_EQ(
      *base::ReadFile(dir_.Join("user-20001.slice.d/limits.conf")),
      "# Managed by vestrion-agent. Do not edit by hand.\n[Slice]\nCPUQuota=150%\nMemoryMax=1073741824\n"
      "TasksMax=200\n");
  const std::string set =
      "systemctl set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200";
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"systemctl daemon-reload", set, set}));
}

TEST_F(SliceTest, ApplyRefusesInvalidLimits) {
  types::Limits bad = Good();
  bad.MemoryMaxBytes = 33554431;
  auto r = slice_.Apply(ctx_, 20001, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "slice: invalid limits: memory_max_bytes 33554431 below minimum 33554432");
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("user-20001.slice.d")));
}

TEST_F(SliceTest, FailedReloadIsRetriedOnlyWhenTheFileChangesAgain) {
  runner_.Once("systemctl daemon-reload", {.Err = "Failed to reload daemon\n", .ExitCode = 1});
  auto r = slice_.Apply(ctx_, 20001, Good());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "systemd: systemctl [daemon-reload]: exit status 1 (Failed to reload daemon)");
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));  // drop-in already in place: no reload
  EXPECT_EQ(runner_.CallLines().back(),
            "systemctl set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200");
  EXPECT_EQ(runner_.Calls().size(), 2U);
}

TEST_F(SliceTest, RemoveIsRepeatable) {
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));
  ASSERT_TRUE(slice_.Remove(ctx_, 20001));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("user-20001.slice.d")));
  ASSERT_TRUE(slice_.Remove(ctx_, 20001));
  EXPECT_EQ(runner_.CallLines().back(), "systemctl daemon-reload");
  EXPECT_EQ(runner_.Calls().size(), 4U);
}

TEST_F(SliceTest, IsActiveAsksForTheSlice) {
  runner_.On("systemctl is-active user-20001.slice", {.Out = "active\n"});
  EXPECT_TRUE(slice_.IsActive(ctx_, 20001));
  EXPECT_FALSE(slice_.IsActive(ctx_, 20002));
}

}  // namespace
}  // namespace vestrion::agent::slice
