#include "agent/server/authd/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

  auto listener = rpc::ListenUnix(dir.Join("authd.sock"));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(SocketReachable(dir.Join("authd.sock")));
  EXPECT_FALSE(SocketReachable(dir.Join("none.sock")));
  EXPECT_FALSE(SocketReachable(""));
}

}  // namespace
}  // namespace vestrion::agent::authd
