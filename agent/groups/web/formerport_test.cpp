#include "agent/groups/web/formerport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

constexpr std::string_view kFrom = "127.0.0.1:8080";
constexpr std::string_view kTo = "127.0.0.1:880";

// Only the lines that give Apache's address move; the same text anywhere else is not Apache's.
TEST(FormerPortTest, OnlyTheLinesThatGiveApachesAddressMove) {
  struct Case {
    std::string Name;
    bool Nginx;
    std::string Line;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"Listen", false, "Listen 127.0.0.1:8080", "Listen 127.0.0.1:880"},
      {"vhost", false, "<VirtualHost 127.0.0.1:8080>", "<VirtualHost 127.0.0.1:880>"},
      {"another port", false, "Listen 127.0.0.1:80800", "Listen 127.0.0.1:80800"},
      {"commented", false, "# Listen 127.0.0.1:8080", "# Listen 127.0.0.1:8080"},
      {"a tenant's name", false, "    ServerAlias 127.0.0.1:8080", "    ServerAlias 127.0.0.1:8080"},
      {"indented Listen", false, "  Listen 127.0.0.1:8080", "  Listen 127.0.0.1:8080"},
      {"nginx's form in Apache", false, "    server 127.0.0.1:8080;", "    server 127.0.0.1:8080;"},
      {"upstream", true, "    server 127.0.0.1:8080;", "    server 127.0.0.1:880;"},
      {"earlier proxy_pass", true, "        proxy_pass http://127.0.0.1:8080;",
       "        proxy_pass http://127.0.0.1:880;"},
      {"proxy_pass with a path", true, "        proxy_pass http://127.0.0.1:8080/x;",
       "        proxy_pass http://127.0.0.1:8080/x;"},
      {"server_name", true, "    server_name 127.0.0.1:8080;", "    server_name 127.0.0.1:8080;"},
      {"Apache's form in nginx", true, "Listen 127.0.0.1:8080", "Listen 127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    const auto move = c.Nginx ? MoveNginxLines : MoveApacheLines;
    // The line in the middle of a file, and as its last line without a line feed.
    EXPECT_EQ(move("a\n" + c.Line + "\nb\n", kFrom, kTo), "a\n" + c.Want + "\nb\n") << c.Name;
    EXPECT_EQ(move("a\n" + c.Line, kFrom, kTo), "a\n" + c.Want) << c.Name;
  }
}

TEST(FormerPortTest, ListensOnReadsWholeListenLines) {
  EXPECT_TRUE(ListensOn("# ports\nListen 127.0.0.1:8080\n", kFrom));
  EXPECT_TRUE(ListensOn("Listen 80\nListen 127.0.0.1:8080", kFrom));
  EXPECT_FALSE(ListensOn("Listen 127.0.0.1:880\n", kFrom));
  EXPECT_FALSE(ListensOn("# Listen 127.0.0.1:8080\nListen 127.0.0.1:80800\n", kFrom));
  EXPECT_FALSE(ListensOn("", kFrom));
}

// A sites directory's files move only when they are the agent's; the host's two files whatever
// their head. Putting back gives every file its earlier text.
TEST(FormerPortTest, MovesTheAgentsFilesAndPutsThemBack) {
  const testutil::TempDir dir;
  const std::string vhost =
      "# Managed by vestrion-agent. Do not edit by hand.\n<VirtualHost 127.0.0.1:8080>\n";
  const std::string foreign = "# the administrator's\n<VirtualHost 127.0.0.1:8080>\n";
  ASSERT_TRUE(base::MkdirAll(dir.Join("sites"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("ports.conf"), "Listen 127.0.0.1:8080\n"));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir.Join("vestrion.conf"), "<VirtualHost 127.0.0.1:8080>\n", {.Mode = 0640}));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("sites/a.test.conf"), vhost));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("sites/b.test.conf"), foreign));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir.Join("sites/c.test.conf"), "# Managed by vestrion-agent.\nListen 80\n"));

  const std::vector<FileMove> moves =
      ApacheMoves(dir.Join("ports.conf"), dir.Join("vestrion.conf"), dir.Join("sites"), kFrom, kTo);
  std::vector<std::string> paths;
  for (const FileMove& m : moves) paths.push_back(m.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{dir.Join("ports.conf"), dir.Join("vestrion.conf"),
                                             dir.Join("sites/a.test.conf")}));
  ASSERT_FALSE(WriteMoves(moves, true));
  EXPECT_EQ(*base::ReadFile(dir.Join("ports.conf")), "Listen 127.0.0.1:880\n");
  EXPECT_EQ(*base::ReadFile(dir.Join("sites/a.test.conf")),
            "# Managed by vestrion-agent. Do not edit by hand.\n<VirtualHost 127.0.0.1:880>\n");
  EXPECT_EQ(*base::ReadFile(dir.Join("sites/b.test.conf")), foreign);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("vestrion.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U) << "the file keeps its mode";
  ASSERT_FALSE(WriteMoves(moves, false));
  EXPECT_EQ(*base::ReadFile(dir.Join("ports.conf")), "Listen 127.0.0.1:8080\n");
  EXPECT_EQ(*base::ReadFile(dir.Join("vestrion.conf")), "<VirtualHost 127.0.0.1:8080>\n");
  EXPECT_EQ(*base::ReadFile(dir.Join("sites/a.test.conf")), vhost);

  EXPECT_TRUE(ApacheMoves("", "", "", kFrom, kTo).empty());
  EXPECT_TRUE(NginxMoves(dir.Join("missing"), kFrom, kTo).empty());
}

}  // namespace
}  // namespace vestrion::agent::web
