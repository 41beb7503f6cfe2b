/*
 * Checks the purge functions against cache trees built in temporary directories, without a running
 * nginx. Plant writes files where nginx::CachePath puts them, with the key line at a chosen depth,
 * and the tests then compare the returned count with what is left on disk. Since planting and
 * PurgePaths share CachePath, the first test pins that function to a literal path, so that a wrong
 * layout can't pass unseen on both sides.
 */
#include "agent/web/pagecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/nginx/nginx.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;

// Plant writes a cache file for key as nginx lays it out: a binary header, then the key
// line, the upstream's response head and the body.
std::string Plant(const std::string& dir, const std::string& key, size_t header_bytes = 40) {
  const std::string path = nginx::CachePath(dir, key);
  EXPECT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
  // The key line starts one byte after the header, because of the newline before it. The 3000-byte
  // body makes the file longer than the 1024 bytes the search reads.
  std::string text(header_bytes, '\x01');
  text +=
      "\nKEY: " + key + "\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>" + std::string(3000, 'x');
  EXPECT_TRUE(base::WriteFileAtomic(path, text));
  return path;
}

TEST(CachePathTest, NamesTheFileByTheKeysMD5InLevelsOneAndTwo) {
  // The hash ends in "c0e", so the first level is "e" and the second "c0".
  EXPECT_EQ(nginx::CachePath("/c", "httpsexample.com/"), "/c/e/c0/a55cf7e43778aa2a772798b74c09dc0e");
  // The directory of the last hex character holds that of the two before it.
  const std::string path = nginx::CachePath("/c", "httpsexample.com/");
  const std::string name = fs::path(path).filename();
  ASSERT_EQ(name.size(), 32U);
  EXPECT_EQ(path, "/c/" + name.substr(31, 1) + "/" + name.substr(29, 2) + "/" + name);
  EXPECT_EQ(nginx::CachePath("/c", "httpexample.com/"), nginx::CachePath("/c", "httpexample.com/"));
  // The scheme is part of the key, so one page has separate http and https files.
  EXPECT_NE(nginx::CachePath("/c", "httpexample.com/"), nginx::CachePath("/c", "httpsexample.com/"));
}

TEST(PurgePathsTest, DeletesTheHttpAndHttpsFilesOfEachPath) {
  struct Case {
    std::string Name;
    std::vector<std::string> Planted;
    std::vector<std::string> Paths;
    // Counts files, not paths: one path cached under both schemes gives 2.
    int64_t Want;
    std::vector<std::string> Kept;
  };
  const std::vector<Case> cases = {
      {"root and empty path are one", {"httpexample.com/", "httpsexample.com/"}, {""}, 2, {}},
      {"slash", {"httpexample.com/", "httpsexample.com/"}, {"/"}, 2, {}},
      {"only https cached", {"httpsexample.com/blog/?p=1"}, {"/blog/?p=1"}, 1, {}},
      {"other paths and domains stay",
       {"httpsexample.com/a", "httpsexample.com/b", "httpsexample.com.au/a"},
       {"/a"},
       1,
       {"httpsexample.com/b", "httpsexample.com.au/a"}},
      {"no paths", {"httpsexample.com/"}, {}, 0, {"httpsexample.com/"}},
      {"nothing cached", {}, {"/x", "/y"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new directory for each case keeps one case's files out of the next one's count.
    testutil::TempDir dir;
    for (const std::string& key : c.Planted) Plant(dir.path(), key);
    auto got = PurgePaths(dir.path(), "example.com", c.Paths);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    for (const std::string& key : c.Kept) EXPECT_TRUE(fs::exists(nginx::CachePath(dir.path(), key))) << key;
  }
}

TEST(PurgePathsTest, NoPathLeavesTheCacheDirectory) {
  testutil::TempDir dir;
  const std::string cache = dir.Join("cache");
  ASSERT_TRUE(base::MkdirAll(cache, 0700));
  const std::string victim = dir.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  // Dots and slashes in the domain or the paths are only bytes fed to the hash, so the names stay
  // under cache, where nothing is planted, and the count is 0.
  auto got = PurgePaths(cache, "../../victim", {"/../../victim", "/../../../../" + victim, victim});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 0);
  EXPECT_TRUE(fs::exists(victim));
}

TEST(PurgeDomainAllTest, DeletesExactlyTheDomainsEntries) {
  testutil::TempDir dir;
  // With a 900-byte header the 22-byte text "KEY: httpsexample.com/" begins at offset 901 and ends
  // before 1024.
  const std::vector<std::string> gone = {
      Plant(dir.path(), "httpexample.com/"), Plant(dir.path(), "httpsexample.com/"),
      Plant(dir.path(), "httpsexample.com/shop/?page=2"),
      Plant(dir.path(), "httpsexample.com/late", 900),  // key line still within 1024 bytes
  };
  const std::vector<std::string> kept = {
      Plant(dir.path(), "httpsexample.com.au/"),        // longer name beginning with it
      Plant(dir.path(), "httpswww.example.com/"),       // subdomain
      Plant(dir.path(), "httpsmyexample.com/"),         // name ending with it
      Plant(dir.path(), "httpsexample.com/far", 1030),  // key line past the first 1024 bytes
  };
  // Not cache files: a link to a file with the key and a short file without any key.
  const testutil::TempDir elsewhere;
  // The target does hold a matching key, so following the link would raise the count.
  const std::string outside = elsewhere.Join("outside");
  ASSERT_TRUE(base::WriteFileAtomic(outside, "KEY: httpsexample.com/\n"));
  const std::string link = dir.Join("0/00/link");
  ASSERT_TRUE(base::MkdirAll(dir.Join("0/00"), 0700));
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("0/00/short"), "x"));

  auto got = PurgeDomainAll(dir.path(), "example.com");
  ASSERT_TRUE(got) << got.error().Message();
  // The exact count also shows that neither the link nor the short file was taken for an entry.
  EXPECT_EQ(*got, static_cast<int64_t>(gone.size()));
  for (const std::string& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(PurgeDomainAllTest, MissingCacheDirectoryPurgesNothing) {
  testutil::TempDir dir;
  // The name is never created in the fresh directory, so opening the root gives ENOENT, which must
  // come back as 0 and not as an error.
  auto got = PurgeDomainAll(dir.Join("no-such"), "example.com");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 0);
}

}  // namespace
}  // namespace vestrion::agent::web
