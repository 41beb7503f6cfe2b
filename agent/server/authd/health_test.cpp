/*
 * Exercises the probes and the waiting check against real files and a real unix socket in a
 * temporary directory. The first test takes each probe through present, unsuitable, missing and
 * empty paths. The second runs the check twice on one log sink, first with a hook that arrives
 * late and then with one that never does.
 */
#include "agent/server/authd/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/groups/ssh/jail.h"
#include "pkg/base/fileutil.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::authd {
namespace {

TEST(HealthTest, Probes) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("helper"), "#!/bin/sh\n", {.Mode = 0750}));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("plain"), "x", {.Mode = 0644}));
  // The probe uses stat, which follows links, so the link is judged by its target's mode: 0750 &
  // 0111 is 0110, not zero, while 0644 & 0111 is 0.
  ASSERT_EQ(::symlink(dir.Join("helper").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(FileExecutable(dir.Join("helper")));
  EXPECT_TRUE(FileExecutable(dir.Join("link")));
  EXPECT_FALSE(FileExecutable(dir.Join("plain")));
  EXPECT_FALSE(FileExecutable(dir.path()));
  EXPECT_FALSE(FileExecutable(dir.Join("missing")));
  EXPECT_FALSE(FileExecutable(""));

  ASSERT_TRUE(
      base::WriteFileAtomic(dir.Join("pam"), "@include common-auth\n" + std::string(ssh::PAMBlock())));
  EXPECT_TRUE(PAMHookPresent(dir.Join("pam")));
  EXPECT_FALSE(PAMHookPresent(dir.Join("plain")));
  EXPECT_FALSE(PAMHookPresent(dir.Join("missing")));
  EXPECT_FALSE(PAMHookPresent(""));

  // Nothing accepts here: a unix connect succeeds once the listener has room in its queue, so the
  // descriptor only has to stay open.
  auto listener = rpc::ListenUnix(dir.Join("authd.sock"));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(SocketReachable(dir.Join("authd.sock")));
  EXPECT_FALSE(SocketReachable(dir.Join("none.sock")));
  EXPECT_FALSE(SocketReachable(""));
}

// The hook the agent installs in the background as it starts is looked for until it is
// there; a piece that never comes is reported once, after the settling time.
TEST(HealthTest, PasswordPathWarnsOnlyWhatStaysMissing) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("helper"), "#!/bin/sh\n", {.Mode = 0750}));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("pam"), "@include common-auth\n"));
  auto listener = rpc::ListenUnix(dir.Join("authd.sock"));
  ASSERT_TRUE(listener);
  const PasswordPath path{.HelperPath = dir.Join("helper"),
                          .PAMConfigPath = dir.Join("pam"),
                          .SocketPath = dir.Join("authd.sock"),
                          .FirstLook = std::chrono::milliseconds(10),
                          .Settle = std::chrono::seconds(30),
                          .LookAgain = std::chrono::milliseconds(20)};
  auto lines = std::make_shared<base::MemorySink>();
  const base::Logger log(lines);

  // The hook arrives after about 200 ms, well past the 10 ms first look, so the check must look
  // again every 20 ms to find it.
  std::jthread installer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(
        base::WriteFileAtomic(dir.Join("pam"), "@include common-auth\n" + std::string(ssh::PAMBlock())));
  });
  CheckPasswordPath(base::Context(), log, path);
  installer.join();
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(lines->Lines().empty()) << lines->Lines().front();

  PasswordPath never = path;
  never.PAMConfigPath = dir.Join("missing");
  // A short settling time lets this call give up after roughly 110 ms instead of 30 seconds.
  never.Settle = std::chrono::milliseconds(100);
  CheckPasswordPath(base::Context(), log, never);
  // The sink was empty after the first check, so this one line comes from the second; asserting
  // the count also guards front() below.
  ASSERT_EQ(lines->Lines().size(), 1U);
  EXPECT_NE(lines->Lines().front().find("\"pam_hook_present\":false"), std::string::npos)
      << lines->Lines().front();
}

}  // namespace
}  // namespace vestrion::agent::authd
