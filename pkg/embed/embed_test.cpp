/*
 * Checks path lookup, directory tests and child listing on a tree of three embedded files.
 */
#include "pkg/embed/embed.h"

#include <gtest/gtest.h>

namespace vestrion::embed::testdata {
std::span<const File> TestTree();
}

namespace vestrion::embed {
namespace {

TEST(EmbedTest, TreeIsReadable) {
  const FS fs(testdata::TestTree());
  ASSERT_EQ(fs.Files().size(), 3U);
  EXPECT_EQ(fs.Read("tree/a.txt").value_or("?"), "alpha\n");
  EXPECT_EQ(fs.Read("tree/sub/b.sql").value_or("?"), "beta");
  // An empty file is found and gives "", whereas a missing one would give "?".
  EXPECT_EQ(fs.Read("tree/sub/empty.sql").value_or("?"), "");
  EXPECT_FALSE(fs.Read("tree/sub"));
  EXPECT_FALSE(fs.Read("a.txt"));
  EXPECT_TRUE(fs.IsDir("tree/sub"));
  EXPECT_FALSE(fs.IsDir("tree/su"));
  const auto sql = fs.Children("tree/sub", ".sql");
  ASSERT_EQ(sql.size(), 2U);
  EXPECT_EQ(sql[0].Path, "tree/sub/b.sql");
  // The .sql files lie one level deeper, so they are not children of "tree".
  EXPECT_TRUE(fs.Children("tree", ".sql").empty());
}

}  // namespace
}  // namespace vestrion::embed
