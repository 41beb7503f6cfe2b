/*
 * Checks the configuration reader from both entry points: text given directly to ParseKV, and a
 * file read through ReadKV, first absent and then written.
 */
#include "pkg/base/kvconfig.h"

#include <gtest/gtest.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::base {
namespace {

TEST(KVConfigTest, LineRules) {
  const std::string text =
      "# comment\n"
      "\n"
      "no colon here\n"
      "  node_type :  main  \r\n"
      "panel_db_path: \"/var/lib/x.db\"\n"
      "quoted: '\"both\"'\n"
      "half: \"open\n"
      "inner: a'b\"c\n"
      "listen_addr:\n"
      "note: value # kept\n"
      "url: http://x:80/y\n"
      "dup: first\n"
      "dup: second\n";
  auto kv = ParseKV(text);
  ASSERT_TRUE(kv);
  // Thirteen lines leave nine entries: three are skipped and the second dup replaces the first.
  // Comparing whole maps also catches a skipped line that slips in as an extra key.
  const KVMap want = {{"node_type", "main"},    {"panel_db_path", "/var/lib/x.db"},
                      {"quoted", "both"},       {"half", "open"},
                      {"inner", "a'b\"c"},      {"listen_addr", ""},
                      {"note", "value # kept"}, {"url", "http://x:80/y"},
                      {"dup", "second"}};
  EXPECT_EQ(*kv, want);
}

TEST(KVConfigTest, LineLimitAndOpenErrors) {
  const KVReaderOptions opts{.MaxLine = 10, .OpenPrefix = "agent"};
  EXPECT_TRUE(ParseKV("k: 1234567\r\n", opts));  // ten bytes exactly before the CR
  // Eleven bytes, one over MaxLine: the whole parse fails instead of dropping the line.
  EXPECT_FALSE(ParseKV("k: 12345678\n", opts));

  testutil::TempDir dir;
  auto missing = ReadKV(dir.Join("node.yaml"), opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "agent: open " + dir.Join("node.yaml") + ": no such file or directory");
  // The added prefix and path must not hide the cause from callers that treat a missing file
  // specially.
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  ASSERT_TRUE(WriteFileAtomic(dir.Join("node.yaml"), "node_type: mail\n"));
  auto ok = ReadKV(dir.Join("node.yaml"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("node_type"), "mail");
}

}  // namespace
}  // namespace vestrion::base
