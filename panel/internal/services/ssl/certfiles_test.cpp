/*
 * Checks WriteCertFiles in temporary directories: replacing an existing pair, going back to the
 * old certificate when the key cannot be renamed, and a directory that cannot be made. Besides
 * reading contents back, the tests compare all the names in the directory, so a leftover .next or
 * .prev file makes them fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "panel/internal/services/ssl/issuer.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::ssl {
namespace {

// directory_iterator promises no order, so the names are sorted before they are compared with a
// fixed list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteCertFilesTest, ReplacesBothFiles) {
  testutil::TempDir root;
  const std::string dir = root.Join("ssl/example.com");
  ASSERT_TRUE(WriteCertFiles(dir, {.CertPEM = "leaf1\n", .KeyPEM = "key1\n", .ChainPEM = "chain1\n"}));
  // The second certificate has no chain, so fullchain.pem must hold the new leaf alone, with
  // nothing left of chain1.
  auto files = WriteCertFiles(dir, {.CertPEM = "leaf2\n", .KeyPEM = "key2\n", .ChainPEM = ""});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->CertPath, dir + "/fullchain.pem");
  EXPECT_EQ(files->KeyPath, dir + "/privkey.pem");
  EXPECT_EQ(base::ReadFile(files->CertPath).value_or(""), "leaf2\n");
  EXPECT_EQ(base::ReadFile(files->KeyPath).value_or(""), "key2\n");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
}

TEST(WriteCertFilesTest, AKeyThatCannotBePutInPlaceLeavesTheOldPair) {
  testutil::TempDir root;
  const std::string dir = root.Join("example.com");
  ASSERT_TRUE(WriteCertFiles(dir, {.CertPEM = "old-leaf\n", .KeyPEM = "old-key\n"}));
  // privkey.pem replaced by a directory that a rename cannot replace.
  ASSERT_EQ(::unlink((dir + "/privkey.pem").c_str()), 0);
  // A file cannot be renamed over a directory, so only the last step fails: the new certificate is
  // already in place by then and has to be taken back through .prev.
  ASSERT_TRUE(base::MkdirAll(dir + "/privkey.pem/busy", 0700));
  auto r = WriteCertFiles(dir, {.CertPEM = "new-leaf\n", .KeyPEM = "new-key\n"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write key: ")) << r.error().Message();
  EXPECT_EQ(base::ReadFile(dir + "/fullchain.pem").value_or(""), "old-leaf\n");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));

  // With no certificate before, the new one is not left without its key either.
  testutil::TempDir fresh;
  ASSERT_TRUE(base::MkdirAll(fresh.Join("d/privkey.pem/busy"), 0700));
  ASSERT_FALSE(WriteCertFiles(fresh.Join("d"), {.CertPEM = "new-leaf\n", .KeyPEM = "new-key\n"}));
  // With no .prev to restore, the new certificate is removed and only the blocking directory
  // remains.
  EXPECT_EQ(Names(fresh.Join("d")), std::vector<std::string>{"privkey.pem"});
}

TEST(WriteCertFilesTest, DirectoryThatCannotBeMade) {
  testutil::TempDir root;
  // A regular file in the place of a parent directory stops MkdirAll whatever rights the test runs
  // with.
  ASSERT_TRUE(base::WriteFileAtomic(root.Join("file"), "x"));
  auto r = WriteCertFiles(root.Join("file/example.com"), {.CertPEM = "c", .KeyPEM = "k"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("mkdir " + root.Join("file/example.com") + ": "))
      << r.error().Message();
}

}  // namespace
}  // namespace vestrion::ssl
