#include "agent/groups/web/pagecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/groups/web/nginx/nginx.h"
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
  std::string text(header_bytes, '\x01');
  text +=
      "\nKEY: " + key + "\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>" + std::string(3000, 'x');
  EXPECT_TRUE(base::WriteFileAtomic(path, text));
  return path;
}

TEST(CachePathTest, NamesTheFileByTheKeysMD5InLevelsOneAndTwo) {
  // md5("https://example.com/") = 182ccedb33a9e03fbf1079b209da1a31
  EXPECT_EQ(nginx::CachePath("/c", nginx::CacheKey("https", "example.com", "/")),
            "/c/1/a3/182ccedb33a9e03fbf1079b209da1a31");
  // The directory of the last hex character holds that of the two before it.
  const std::string path = nginx::CachePath("/c", "https://example.com/");
  const std::string name = fs::path(path).filename();
  ASSERT_EQ(name.size(), 32U);
  EXPECT_EQ(path, "/c/" + name.substr(31, 1) + "/" + name.substr(29, 2) + "/" + name);
  EXPECT_EQ(nginx::CachePath("/c", "http://example.com/"), nginx::CachePath("/c", "http://example.com/"));
  EXPECT_NE(nginx::CachePath("/c", "http://example.com/"), nginx::CachePath("/c", "https://example.com/"));
}

TEST(PurgePathsTest, DeletesTheHttpAndHttpsFilesOfEachPath) {
  struct Case {
    std::string Name;
    std::vector<std::string> Planted;
    std::vector<std::string> Paths;
    int64_t Want;
    std::vector<std::string> Kept;
  };
  const std::vector<Case> cases = {
      {"root and empty path are one", {"http://example.com/", "https://example.com/"}, {""}, 2, {}},
      {"slash", {"http://example.com/", "https://example.com/"}, {"/"}, 2, {}},
      {"only https cached", {"https://example.com/blog/?p=1"}, {"/blog/?p=1"}, 1, {}},
      {"other paths and domains stay",
       {"https://example.com/a", "https://example.com/b", "https://example.com.au/a"},
       {"/a"},
       1,
       {"https://example.com/b", "https://example.com.au/a"}},
      {"no paths", {"https://example.com/"}, {}, 0, {"https://example.com/"}},
      {"nothing cached", {}, {"/x", "/y"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    for (const std::string& key : c.Planted) Plant(dir.path(), key);
    auto got = PurgePaths(dir.path(), "example.com", c.Paths);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    for (const std::string& key : c.Kept) EXPECT_TRUE(fs::exists(nginx::CachePath(dir.path(), key))) << key;
  }
}

// A path that does not begin with "/" runs on into the host of the key: "shop.com" and ".au/"
// make the key of shop.com.au's home page. Such a purge deletes nothing, not even the paths
// before it that are the domain's own.
TEST(PurgePathsTest, APathThatRunsIntoAnotherHostPurgesNothing) {
  const std::vector<std::vector<std::string>> refused = {
      {".au/"}, {".au"}, {"/a", ".au/a"}, {"-x.com/"}, {"@evil.test/"}, {"?q=1"},
  };
  const std::vector<std::string> keys = {"https://shop.com.au/",        "http://shop.com.au/",
                                         "https://shop.com.au/a",       "https://shop.com-x.com/",
                                         "https://shop.com@evil.test/", "https://shop.com?q=1",
                                         "https://shop.com/a"};
  for (const auto& paths : refused) {
    SCOPED_TRACE(paths.back());
    testutil::TempDir dir;
    for (const std::string& key : keys) Plant(dir.path(), key);
    auto got = PurgePaths(dir.path(), "shop.com", paths);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotRequestPath)) << got.error().Message();
    for (const std::string& key : keys) EXPECT_TRUE(fs::exists(nginx::CachePath(dir.path(), key))) << key;
  }
}

TEST(PurgePathsTest, NoPathLeavesTheCacheDirectory) {
  testutil::TempDir dir;
  const std::string cache = dir.Join("cache");
  ASSERT_TRUE(base::MkdirAll(cache, 0700));
  const std::string victim = dir.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  auto got = PurgePaths(cache, "../../victim", {"/../../victim", "/../../../../" + victim, victim});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 0);
  EXPECT_TRUE(fs::exists(victim));
}

TEST(PurgeDomainAllTest, DeletesExactlyTheDomainsEntries) {
  testutil::TempDir dir;
  const std::vector<std::string> gone = {
      Plant(dir.path(), "http://example.com/"), Plant(dir.path(), "https://example.com/"),
      Plant(dir.path(), "https://example.com/shop/?page=2"),
      Plant(dir.path(), "https://example.com/late", 900),  // key line still within 1024 bytes
  };
  const std::vector<std::string> kept = {
      Plant(dir.path(), "https://example.com.au/"),        // longer name beginning with it
      Plant(dir.path(), "https://www.example.com/"),       // subdomain
      Plant(dir.path(), "https://myexample.com/"),         // name ending with it
      Plant(dir.path(), "https://example.com/far", 1030),  // key line past the first 1024 bytes
  };
  // Not cache files: a link to a file with the key and a short file without any key.
  const testutil::TempDir elsewhere;
  const std::string outside = elsewhere.Join("outside");
  ASSERT_TRUE(base::WriteFileAtomic(outside, "\nKEY: https://example.com/\n"));
  const std::string link = dir.Join("0/00/link");
  ASSERT_TRUE(base::MkdirAll(dir.Join("0/00"), 0700));
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("0/00/short"), "x"));

  auto got = PurgeDomainAll(dir.path(), "example.com");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, static_cast<int64_t>(gone.size()));
  for (const std::string& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

// One zone serves every tenant: the key of one name, with either scheme, never reaches the
// entries of another, however the names and schemes could run together.
TEST(PageCacheTenantsTest, APurgeOfOneNameLeavesEveryOtherNamesEntries) {
  struct Case {
    std::string Name;
    std::string Purged;               // the name purged
    std::vector<std::string> Gone;    // keys of the purged name
    std::vector<std::string> Others;  // keys of other names, all kept
  };
  const std::vector<Case> cases = {
      {"scheme and host run together",
       "svictim.test",
       {"http://svictim.test/", "https://svictim.test/a"},
       {"https://victim.test/", "https://victim.test/a", "http://victim.test/"}},
      {"the other way round",
       "victim.test",
       {"https://victim.test/", "http://victim.test/a"},
       {"http://svictim.test/", "https://svictim.test/a", "https://www.victim.test/"}},
      {"host and path run together",
       "a.test",
       {"https://a.test/b.test/x"},
       {"https://a.test.b/x", "https://xa.test/", "http://b.test/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool all : {true, false}) {
      testutil::TempDir dir;
      for (const std::string& key : c.Gone) Plant(dir.path(), key);
      for (const std::string& key : c.Others) Plant(dir.path(), key);
      if (all) {
        auto got = PurgeDomainAll(dir.path(), c.Purged);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, static_cast<int64_t>(c.Gone.size()));
        for (const std::string& key : c.Gone)
          EXPECT_FALSE(fs::exists(nginx::CachePath(dir.path(), key))) << key;
      } else {
        // Every path the others have, and "/": none of their files may go.
        std::vector<std::string> paths = {"/"};
        for (const std::string& key : c.Others) paths.push_back(key.substr(key.find('/', 8)));
        ASSERT_TRUE(PurgePaths(dir.path(), c.Purged, paths));
      }
      for (const std::string& key : c.Others) {
        EXPECT_TRUE(fs::exists(nginx::CachePath(dir.path(), key))) << key << (all ? " (all)" : " (paths)");
      }
    }
  }
}

TEST(PurgeHostsTest, ExactNamesAndWildcards) {
  testutil::TempDir dir;
  const std::vector<std::string> gone = {
      Plant(dir.path(), "https://example.com/"),
      Plant(dir.path(), "http://shop.example.org/"),
      Plant(dir.path(), "https://a.b.example.org/x"),
  };
  const std::vector<std::string> kept = {
      Plant(dir.path(), "https://example.org/"),      // the wildcard's base is not below itself
      Plant(dir.path(), "https://badexample.org/"),   // ends with the base, but not below it
      Plant(dir.path(), "https://www.example.com/"),  // an exact name takes no subdomains
  };
  auto got = PurgeHosts(dir.path(), {"example.com", "*.example.org", ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3);
  for (const std::string& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(KeyHostTest, ReadsTheHostOfTheKeyLine) {
  struct Case {
    std::string Header;
    std::optional<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"\x01\x02\nKEY: https://example.com/a?b\nHTTP/1.1 200", "example.com"},
      {"\nKEY: http://[::1]/\n", "[::1]"},
      {"\nKEY: ftp://example.com/\n", std::nullopt},
      {"\nKEY: https://example.com\n", std::nullopt},  // no URI: cut short
      {"\nKEY: httpsexample.com/\n", std::nullopt},    // the old key form
      {"\nKEY: ftp://x/\nKEY: http://y.test/\n", "y.test"},
      {"KEY: https://example.com/\n", std::nullopt},  // not at the start of a line
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = KeyHost(c.Header);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.Want) << c.Header;
  }
}

TEST(PurgeDomainAllTest, MissingCacheDirectoryPurgesNothing) {
  testutil::TempDir dir;
  auto got = PurgeDomainAll(dir.Join("no-such"), "example.com");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 0);
}

}  // namespace
}  // namespace vestrion::agent::web
