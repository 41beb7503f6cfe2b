#include "agent/host/slice/slice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::slice {
namespace {

namespace fs = std::filesystem;

types::Limits Good() {
  types::Limits l;
  l.CPUQuotaPercent = 150;
  l.MemoryMaxBytes = 1073741824;
  l.TasksMax = 200;
  l.DiskQuotaBytes = 5368709120;
  l.InodeQuota = 100000;
  return l;
}

// The places of a slice's drop-ins, relative to the host tree's root.
constexpr const char* kDropInRoot = "etc/systemd/system";
constexpr const char* kControl = "etc/systemd/system.control";
constexpr const char* kRuntimeControl = "run/systemd/system.control";

// Files is every file below root, relative to it.
std::set<std::string> Files(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Put writes a file, making its directory.
bool Put(const std::string& path, std::string_view content) {
  return base::MkdirAll(fs::path(path).parent_path().string(), 0755).has_value() &&
         base::WriteFileAtomic(path, content).has_value();
}

class SliceTest : public ::testing::Test {
 protected:
  std::string Dir(const char* place, uint32_t uid) const {
    return dir_.Join(std::string(place) + "/user-" + std::to_string(uid) + ".slice.d");
  }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex lock_;
  systemd::Manager systemd_{runner_, lock_};
  Manager slice_{systemd_, DropInDirs::Under(dir_.path()), types::HostCPUs{4}};
  base::Context ctx_;
};

TEST_F(SliceTest, ApplyWritesOnceAndSetsPropertiesEveryTime) {
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));
  ASSERT_TRUE(slice_.Apply(ctx_, 20001, Good()));
  EXPECT_EQ(
      *base::ReadFile(Dir(kDropInRoot, 20001) + "/limits.conf"),
      "# Managed by vestrion-agent. Do not edit by hand.\n[Slice]\nCPUQuota=150%\nMemoryMax=1073741824\n"
      "TasksMax=200\n");
  // Persistent, without --runtime: the limits outlive a reboot.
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
  EXPECT_FALSE(fs::exists(Dir(kDropInRoot, 20001)));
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

// Whichever places hold the slice's drop-ins, and however many of them are gone already,
// Remove leaves none, reloads systemd, and leaves the drop-ins of other slices alone: user-10's
// directory begins with user-1's name, user-2's sits beside it.
TEST_F(SliceTest, RemoveClearsEveryPlaceAndNothingElse) {
  struct Case {
    const char* Name;
    std::vector<const char*> Present;
  };
  const std::vector<Case> cases = {
      {"all three", {kDropInRoot, kControl, kRuntimeControl}},
      {"limits.conf alone", {kDropInRoot}},
      {"set-property's alone", {kControl}},
      {"runtime set-property's alone", {kRuntimeControl}},
      {"admin one gone", {kControl, kRuntimeControl}},
      {"none (removed before)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_.path() + "/etc");
    fs::remove_all(dir_.path() + "/run");
    std::set<std::string> others;
    for (const char* place : {kDropInRoot, kControl, kRuntimeControl}) {
      for (uint32_t uid : {10U, 2U}) {
        ASSERT_TRUE(Put(Dir(place, uid) + "/50-TasksMax.conf", "[Slice]\nTasksMax=9\n"));
        others.insert(fs::relative(Dir(place, uid) + "/50-TasksMax.conf", dir_.path()).string());
      }
    }
    ASSERT_TRUE(Put(dir_.Join("etc/systemd/system/user-1.slice.bak"), "kept\n"));
    others.insert("etc/systemd/system/user-1.slice.bak");
    for (const char* place : c.Present) {
      ASSERT_TRUE(Put(Dir(place, 1) + "/50-CPUQuota.conf", "[Slice]\nCPUQuota=50%\n"));
    }
    const size_t calls = runner_.Calls().size();

    ASSERT_TRUE(slice_.Remove(ctx_, 1));
    for (const char* place : {kDropInRoot, kControl, kRuntimeControl}) {
      EXPECT_FALSE(fs::exists(Dir(place, 1))) << place;
    }
    EXPECT_EQ(Files(dir_.path()), others);
    const std::vector<std::string> lines = runner_.CallLines();
    ASSERT_EQ(lines.size(), calls + 2);
    EXPECT_EQ(lines[calls], "systemctl daemon-reload");
    EXPECT_EQ(lines[calls + 1], "systemctl stop user-1.slice");
  }
}

// The emptied slice is stopped so that systemd unloads it; one systemd never loaded (status 5)
// is no failure, any other refusal is said.
TEST_F(SliceTest, RemoveStopsTheSliceUnlessItIsNotLoaded) {
  runner_.Once("systemctl stop user-1.slice",
               {.Err = "Failed to stop user-1.slice: Unit user-1.slice not loaded.\n", .ExitCode = 5});
  EXPECT_TRUE(slice_.Remove(ctx_, 1));
  runner_.Once("systemctl stop user-1.slice", {.Err = "Access denied\n", .ExitCode = 1});
  auto r = slice_.Remove(ctx_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "systemd: systemctl [stop user-1.slice]: exit status 1 (Access denied)");
}

TEST_F(SliceTest, RemoveGoesOnPastAPlaceItCannotClear) {
  // A file where systemd's control directory belongs: its drop-in cannot be reached.
  ASSERT_TRUE(Put(dir_.Join(kControl), "not a directory\n"));
  ASSERT_TRUE(Put(Dir(kDropInRoot, 20001) + "/limits.conf", "[Slice]\n"));
  ASSERT_TRUE(Put(Dir(kRuntimeControl, 20001) + "/50-TasksMax.conf", "[Slice]\n"));

  auto r = slice_.Remove(ctx_, 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "slice: remove " + Dir(kControl, 20001) + ": not a directory");
  EXPECT_FALSE(fs::exists(Dir(kDropInRoot, 20001)));
  EXPECT_FALSE(fs::exists(Dir(kRuntimeControl, 20001)));
  EXPECT_EQ(runner_.CallLines(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl stop user-20001.slice"}));
}

TEST_F(SliceTest, IsActiveAsksForTheSlice) {
  runner_.On("systemctl is-active user-20001.slice", {.Out = "active\n"});
  EXPECT_TRUE(slice_.IsActive(ctx_, 20001));
  EXPECT_FALSE(slice_.IsActive(ctx_, 20002));
}

// StandinRunner runs the development stand-in of systemctl, its state and its systemd tree in
// the test's directory.
class StandinRunner final : public base::Runner {
 public:
  explicit StandinRunner(const testutil::TempDir& dir)
      : real_({"LC_ALL=C", "VESTRION_DEV_STATE_DIR=" + dir.Join("state"),
               "VESTRION_DEV_SYSTEMD_ROOT=" + dir.path(), "VESTRION_DEV_UNIT_PATH=" + dir.Join("units")}) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    base::Command standin = cmd;
    if (!standin.Argv.empty() && standin.Argv[0] == "systemctl")
      standin.Argv[0] = std::string(VESTRION_SOURCE_DIR) + "/dev/standins/systemctl";
    return real_.Run(ctx, standin);
  }

 private:
  base::ExecRunner real_;
};

// Through the stand-in, which writes set-property's drop-ins where systemd does: an account's
// slice leaves nothing behind, also what a set-property --runtime made.
TEST(SliceStandinTest, DeletionLeavesNoDropIn) {
  if (!base::LookPath("python3")) GTEST_SKIP() << "python3 is not installed";
  testutil::TempDir dir;
  StandinRunner runner(dir);
  std::mutex lock;
  systemd::Manager systemd(runner, lock);
  Manager slice(systemd, DropInDirs::Under(dir.path()), types::HostCPUs{4});
  const base::Context ctx;

  ASSERT_TRUE(slice.Apply(ctx, 20001, Good()));
  ASSERT_TRUE(slice.Apply(ctx, 200010, Good()));
  ASSERT_TRUE(systemd.SetProperty(ctx, "user-20001.slice", {"--runtime", "TasksMax=50"}));
  const std::set<std::string> neighbour = {
      "etc/systemd/system/user-200010.slice.d/limits.conf",
      "etc/systemd/system.control/user-200010.slice.d/50-CPUQuota.conf",
      "etc/systemd/system.control/user-200010.slice.d/50-MemoryMax.conf",
      "etc/systemd/system.control/user-200010.slice.d/50-TasksMax.conf",
  };
  std::set<std::string> made = neighbour;
  for (const char* f : {"etc/systemd/system/user-20001.slice.d/limits.conf",
                        "etc/systemd/system.control/user-20001.slice.d/50-CPUQuota.conf",
                        "etc/systemd/system.control/user-20001.slice.d/50-MemoryMax.conf",
                        "etc/systemd/system.control/user-20001.slice.d/50-TasksMax.conf",
                        "run/systemd/system.control/user-20001.slice.d/50-TasksMax.conf"}) {
    made.insert(f);
  }
  auto in_tree = [&] {
    std::set<std::string> out;
    for (const std::string& f : Files(dir.path())) {
      if (!f.starts_with("state/")) out.insert(f);
    }
    return out;
  };
  ASSERT_EQ(in_tree(), made);
  EXPECT_EQ(*base::ReadFile(dir.Join("etc/systemd/system.control/user-20001.slice.d/50-CPUQuota.conf")),
            "# This is a drop-in unit file extension, created via \"systemctl set-property\"\n"
            "# or an equivalent operation. Do not edit.\n[Slice]\nCPUQuota=150%\n");

  ASSERT_TRUE(slice.Remove(ctx, 20001));
  EXPECT_EQ(in_tree(), neighbour);
  ASSERT_TRUE(slice.Remove(ctx, 20001));
  EXPECT_EQ(in_tree(), neighbour);
}

}  // namespace
}  // namespace vestrion::agent::slice
