/*
 * Checks the agent's start-up configuration against real files, the process environment and the
 * system's user database. The node file tests write a file into a temporary directory and compare
 * the role, or the exact error text, that comes back. The flag test changes environment variables
 * of the whole process and removes them again after parsing.
 */
#include "agent/main/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent {
namespace {

TEST(NodeConfigTest, ReadsRole) {
  testutil::TempDir dir;
  struct Case {
    std::string Text;
    std::string Want;  // role, or the error text
    bool OK;
  };
  // The accepted cases pin down that quotes and surrounding blanks are stripped, even single
  // quotes within double ones. The rejected ones show that the role is case-sensitive and that a #
  // after a value belongs to the value.
  const std::vector<Case> cases = {
      {"node_type: main\n", "main", true},
      {"# comment\nnode_type: \"mail\"\n", "mail", true},
      {"node_type: 'main'", "main", true},
      {"node_type: main\nnode_type: mail\n", "mail", true},  // the later line wins
      {"other: x\nnode_type:   \"'mail'\" \n", "mail", true},
      {"node_type: Main\n", "unknown node_type \"Main\" (want main|mail)", false},
      {"node_type: main # the panel host\n", "unknown node_type \"main # the panel host\" (want main|mail)",
       false},
      {"# only comments\n", "agent: node_type missing from " + dir.Join("node.yaml"), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("node.yaml"), c.Text));
    auto role = LoadNodeConfig(dir.Join("node.yaml"));
    if (c.OK) {
      ASSERT_TRUE(role) << c.Text << ": " << role.error().Message();
      EXPECT_EQ(role->str(), c.Want);
    } else {
      ASSERT_FALSE(role) << c.Text;
      EXPECT_EQ(role.error().Message(), c.Want);
    }
  }
}

TEST(NodeConfigTest, FileErrors) {
  testutil::TempDir dir;
  auto missing = LoadNodeConfig(dir.Join("nope.yaml"));
  ASSERT_FALSE(missing);
  // The message is prefixed with "agent: ", yet the error must still match ErrNotExist.
  EXPECT_EQ(missing.error().Message(),
            "agent: open " + dir.Join("nope.yaml") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));

  // A line of 65535 bytes fits; with one more byte the read fails.
  const std::string fits = "node_type: main\n# " + std::string(65533, 'x') + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("a.yaml"), fits));
  EXPECT_TRUE(LoadNodeConfig(dir.Join("a.yaml")));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir.Join("b.yaml"), "node_type: main\n# " + std::string(65534, 'x') + "\n"));
  EXPECT_FALSE(LoadNodeConfig(dir.Join("b.yaml")));
}

TEST(FlagsTest, DefaultsFromEnvironment) {
  ::setenv("VESTRION_AGENT_SOCKET", "/tmp/x.sock", 1);
  ::setenv("VESTRION_PANEL_USER", "", 1);  // empty: the built-in default
  base::FlagSet fs("vestrion-agent");
  Flags f;
  // The variables must be set before this call, which reads them.
  RegisterFlags(fs, f);
  // Covers both spellings, --name=value and -name value, and an empty value that overrides a
  // non-empty default.
  ASSERT_TRUE(fs.Parse({"--stream-socket=/tmp/s.sock", "-authd-socket", ""}));
  ::unsetenv("VESTRION_AGENT_SOCKET");
  ::unsetenv("VESTRION_PANEL_USER");
  EXPECT_EQ(f.Socket, "/tmp/x.sock");
  EXPECT_EQ(f.PanelUser, "vestrion");
  EXPECT_EQ(f.StreamSocket, "/tmp/s.sock");
  EXPECT_EQ(f.AuthdSocket, "");
  EXPECT_EQ(f.NodeConfig, "/etc/vestrion/node.yaml");
}

TEST(PanelUserTest, Lookup) {
  auto root = LookupPanelUser("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->UID, 0U);
  // An unknown name must be told apart from a failed lookup, which has a different message.
  auto none = LookupPanelUser("no-such-user-vestrion");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "user: unknown user no-such-user-vestrion");
}

}  // namespace
}  // namespace vestrion::agent
