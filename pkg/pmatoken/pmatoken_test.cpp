#include "pkg/pmatoken/pmatoken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::pmatoken {
namespace {

namespace fs = std::filesystem;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// Plant writes a token file dated age before kNow.
std::string Plant(const testutil::TempDir& dir, char fill, std::string_view user, std::chrono::seconds age) {
  const std::string name(64, fill);
  const std::string path = dir.Join(name);
  EXPECT_TRUE(base::WriteFileAtomic(path, Encode(user, "pw"), {.Mode = 0640}));
  const auto when = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
  const utimbuf times{.actime = when, .modtime = when};
  EXPECT_EQ(::utime(path.c_str(), &times), 0);
  return name;
}

std::vector<std::string> Names(const testutil::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TokenTest, WriteRemovesTheStaleOnesAndKeepsTheRest) {
  testutil::TempDir dir;
  Plant(dir, 'a', "u20000", std::chrono::seconds(121));  // stale
  const std::string fresh = Plant(dir, 'b', "u20000", std::chrono::seconds(120));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("README"), "not a token"));

  auto token = Write(dir.path(), "u20000_app", "s3cret\n", kNow);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(IsToken(*token));
  std::vector<std::string> want = {"README", fresh, *token};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);
  auto content = base::ReadFile(dir.Join(*token));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "dTIwMDAwX2FwcA==\nczNjcmV0Cg==");
  EXPECT_EQ(DecodeUser(*content).value_or(""), "u20000_app");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(*token).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
}

TEST(TokenTest, SweepRemovesAnAccountsTokensOnly) {
  testutil::TempDir dir;
  Plant(dir, '1', "u20000", std::chrono::seconds(5));
  Plant(dir, '2', "u20000_app", std::chrono::seconds(5));
  const std::string other = Plant(dir, '3', "u200001", std::chrono::seconds(5));
  const std::string other_named = Plant(dir, '4', "u20001_app", std::chrono::seconds(5));
  auto removed = Sweep(dir.path(), kNow,
                       [](std::string_view user) { return user == "u20000" || user.starts_with("u20000_"); });
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  std::vector<std::string> want = {other, other_named};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);

  testutil::TempDir missing_parent;
  EXPECT_EQ(Sweep(missing_parent.Join("absent"), kNow).value_or(-1), 0);
}

TEST(TokenTest, NamesAndContent) {
  EXPECT_TRUE(IsToken(std::string(64, 'f')));
  EXPECT_FALSE(IsToken(std::string(64, 'F')));
  EXPECT_FALSE(IsToken(std::string(63, 'f')));
  EXPECT_FALSE(IsToken(std::string(63, 'f') + "g"));
  EXPECT_FALSE(DecodeUser("dTIwMDAw"));
  EXPECT_FALSE(DecodeUser("not base64!\nx"));
}

}  // namespace
}  // namespace vestrion::pmatoken
