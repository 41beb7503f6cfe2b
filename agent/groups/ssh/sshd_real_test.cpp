// The built-in texts against the real programs: sshd accepts the drop-in, and /bin/sh runs the
// wrapper's choice of helper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/groups/ssh/jail.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::ssh {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";

class SSHDRealTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSSHD, X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "sshd -t needs root";
    // sshd checks its privilege separation directory, which its unit makes at start.
    ASSERT_TRUE(base::MkdirAll("/run/sshd", 0755));
    auto keygen =
        runner_.Run(base::Context(),
                    {.Argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.Join("hostkey")}});
    ASSERT_TRUE(keygen && !keygen->ExitErr());
    ASSERT_TRUE(
        base::WriteFileAtomic(dir_.Join("sshd_config"), "HostKey " + dir_.Join("hostkey") +
                                                            "\nUsePAM yes\nPasswordAuthentication no\n"
                                                            "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                                                            "Include " +
                                                            dir_.Join("sshd_config.d") + "/*.conf\n"));
  }

  // Check runs "sshd -t" on a configuration that includes drop_in as the jail's file.
  base::Result<base::CommandResult> Check(std::string_view drop_in) {
    if (auto w = WriteIfDiffers(dir_.Join("sshd_config.d/10-vestrion.conf"), drop_in, 0644); !w)
      return w.error();
    return runner_.Run(base::Context(), {.Argv = {kSSHD, "-t", "-f", dir_.Join("sshd_config")}});
  }

  testutil::TempDir dir_;
  base::ExecRunner runner_;
};

TEST_F(SSHDRealTest, DropInPassesSSHDCheck) {
  auto ok = Check(DropInText());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->ExitErr()) << ok->Combined;

  // The check bites: a directive sshd does not allow in a Match block fails it.
  auto bad = Check(std::string(DropInText()) + "    UsePAM no\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->ExitErr());
}

TEST(WrapperTest, ChoosesTheHelperBySessionCommand) {
  if (::access("/opt/vestrion/vestrion-sftp-chroot", F_OK) == 0 ||
      ::access("/opt/vestrion/vestrion-cage-enter", F_OK) == 0)
    GTEST_SKIP() << "the helpers are installed on this host";
  testutil::TempDir dir;
  ASSERT_TRUE(WriteIfDiffers(dir.Join("jail"), WrapperText(), 0755));
  struct Case {
    std::string Command;
    bool SFTP;
  };
  const std::vector<Case> cases = {
      {"internal-sftp", true},
      {"/usr/lib/openssh/sftp-server", true},
      {"sftp-server -l INFO", true},
      {"", false},
      {"ls -la", false},
      {"echo internal-sftp", false},
  };
  base::ExecRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    auto run = runner.Run(base::Context(),
                          {.Argv = {dir.Join("jail")}, .Env = {"SSH_ORIGINAL_COMMAND=" + c.Command}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->ExitCode, 127);
    const bool said_sftp = run->StderrData == "vestrion-ssh-jail: sftp chroot helper not found\n";
    EXPECT_EQ(said_sftp, c.SFTP) << run->StderrData;
    if (!c.SFTP) {
      EXPECT_NE(run->StderrData.find("/opt/vestrion/vestrion-cage-enter"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vestrion::agent::ssh
