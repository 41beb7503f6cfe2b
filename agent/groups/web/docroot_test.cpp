#include "agent/groups/web/docroot.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;

struct stat Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A home as the accounts group makes it, and a directory outside it that must stay untouched.
class DocRootTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUID = 20001;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as an account needs root";
    // The account reaches its home from the root of the file system, as on a host.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(Home(), 0701));
    ASSERT_EQ(::chown(Home().c_str(), kUID, kUID), 0);
    ASSERT_TRUE(base::MkdirAll(Outside(), 0755));
  }
  fsops::Homes Homes() const { return fsops::Homes(dir_.Join("home")); }
  std::string Home() const { return dir_.Join("home/u20001"); }
  std::string Outside() const { return dir_.Join("outside"); }

  testutil::TempDir dir_;
};

TEST_F(DocRootTest, CreatesTheMissingChainAsTheAccount) {
  const mode_t old_mask = ::umask(022);
  auto fd = MakeDocRoot(Homes(), kUID, Home() + "/public_html/example.com/");
  ::umask(old_mask);
  ASSERT_TRUE(fd) << fd.error().Message();
  for (const char* d : {"/public_html", "/public_html/example.com"}) {
    const struct stat st = Lstat(Home() + d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_uid, kUID) << d;
    EXPECT_EQ(st.st_gid, kUID) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755U) << d;
  }
  // The descriptor is the document root itself.
  struct stat via_fd {};
  ASSERT_EQ(::fstat(fd->get(), &via_fd), 0);
  EXPECT_EQ(via_fd.st_ino, Lstat(Home() + "/public_html/example.com").st_ino);

  // Existing directories are reused.
  EXPECT_TRUE(MakeDocRoot(Homes(), kUID, Home() + "/public_html/example.com"));
  EXPECT_TRUE(MakeDocRoot(Homes(), kUID, Home()));
}

TEST_F(DocRootTest, RefusesEverythingOutsideTheHome) {
  // Planted by the tenant: links to the outside directory at several depths.
  ASSERT_EQ(::symlink(Outside().c_str(), (Home() + "/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(Home() + "/www", 0755));
  ASSERT_EQ(::symlink(Outside().c_str(), (Home() + "/www/site").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (Home() + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((Outside() + "/missing").c_str(), (Home() + "/dangling").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("home/u20002"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Home() + "/file", "x"));

  struct Case {
    std::string Path;
    std::string Want;  // the error text, or a part of it
  };
  const std::vector<Case> cases = {
      {Home() + "/link/x.com",
       "document root " + Home() + "/link/x.com: " + Home() + "/link is a symbolic link"},
      {Home() + "/link", "is a symbolic link"},
      {Home() + "/www/site", Home() + "/www/site is a symbolic link"},
      {Home() + "/rel/x", "is a symbolic link"},
      {Home() + "/dangling", "is a symbolic link"},
      {Home() + "/../u20002/public_html", "leaves the account's home"},
      {Home() + "/www/../../u20002/x", "leaves the account's home"},
      {Home() + "/file/x", "not a directory"},
      {dir_.Join("home/u200011/public_html"), "is not inside " + Home()},
      {dir_.Join("home/u20002/public_html"), "is not inside"},
      {Outside(), "is not inside"},
      {"", "is not inside"},
      {"public_html", "is not inside"},
  };
  for (const auto& c : cases) {
    auto fd = MakeDocRoot(Homes(), kUID, c.Path);
    ASSERT_FALSE(fd) << c.Path;
    EXPECT_NE(fd.error().Message().find(c.Want), std::string::npos) << c.Path << ": " << fd.error().Message();
  }
  EXPECT_TRUE(fs::is_empty(Outside()));
  EXPECT_EQ(Lstat(Outside()).st_uid, 0U);
  EXPECT_TRUE(fs::is_empty(dir_.Join("home/u20002")));
  EXPECT_FALSE(fs::exists(dir_.Join("home/u200011")));
}

TEST_F(DocRootTest, TheKernelChecksPermissionsAsTheAccount) {
  // A directory of root's inside the home: root could create beneath it, the account cannot.
  ASSERT_TRUE(base::MkdirAll(Home() + "/rootowned", 0755));
  auto fd = MakeDocRoot(Homes(), kUID, Home() + "/rootowned/site");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "mkdir " + Home() + "/rootowned/site: permission denied");
  EXPECT_FALSE(fs::exists(Home() + "/rootowned/site"));
  // The agent's thread is root again afterwards.
  EXPECT_TRUE(base::MkdirAll(Home() + "/rootowned/again", 0755));
}

// RootGroups gives the process root's group as a supplementary group, as an agent started by
// the init system has it, and puts the previous list back at the end.
class RootGroups {
 public:
  RootGroups() {
    const int n = ::getgroups(0, nullptr);
    saved_.resize(static_cast<size_t>(std::max(n, 0)));
    if (n > 0) ::getgroups(n, saved_.data());
    const gid_t root = 0;
    ok_ = ::setgroups(1, &root) == 0;
  }
  ~RootGroups() { ::setgroups(saved_.size(), saved_.data()); }
  RootGroups(const RootGroups&) = delete;
  RootGroups& operator=(const RootGroups&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_;
  bool ok_ = false;
};

// Directories inside the home that only root's group may write: root's groups must play no
// part in what the agent does there as the account.
TEST_F(DocRootTest, RootsGroupsGiveTheAccountNoRights) {
  const RootGroups groups;
  ASSERT_TRUE(groups.ok());
  const std::string shared = Home() + "/shared";
  ASSERT_TRUE(base::MkdirAll(shared, 0755));
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);  // the account may enter, only root's group write
  base::UniqueFd shared_fd(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(shared_fd);
  const std::string closed = Home() + "/closed";
  ASSERT_TRUE(base::MkdirAll(closed, 0755));
  ASSERT_EQ(::chown(closed.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0770), 0);  // only root's group may even enter

  struct Case {
    std::string Name;
    std::function<base::Result<void>()> Run;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"document root in a root-group directory",
       [&]() -> base::Result<void> {
         auto fd = MakeDocRoot(Homes(), kUID, shared + "/site");
         if (!fd) return fd.error();
         return {};
       },
       "mkdir " + shared + "/site: permission denied"},
      {"document root below a directory only root's group enters",
       [&]() -> base::Result<void> {
         auto fd = MakeDocRoot(Homes(), kUID, closed + "/site");
         if (!fd) return fd.error();
         return {};
       },
       "open " + closed + ": permission denied"},
      {"default index", [&] { return WriteIndex(Homes(), shared_fd.get(), kUID, "x"); },
       "write: permission denied"},
      {"replaced file", [&] { return ReplaceFileAt(Homes(), shared_fd.get(), kUID, "f.php", "x", 0644); },
       "permission denied"},
  };
  for (const Case& c : cases) {
    auto r = c.Run();
    ASSERT_FALSE(r) << c.Name;
    EXPECT_NE(r.error().Message().find(c.Want), std::string::npos) << c.Name << ": " << r.error().Message();
  }
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(closed));
}

TEST_F(DocRootTest, IndexIsWrittenAsTheAccountNeverThroughALink) {
  auto fd = MakeDocRoot(Homes(), kUID, Home() + "/site");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteIndex(Homes(), fd->get(), kUID, "<h1>hi</h1>"));
  EXPECT_EQ(*base::ReadFile(Home() + "/site/index.html"), "<h1>hi</h1>");
  EXPECT_EQ(Lstat(Home() + "/site/index.html").st_uid, kUID);
  EXPECT_EQ(Lstat(Home() + "/site/index.html").st_gid, kUID);

  // A link planted in its place: the target outside keeps its content.
  ASSERT_TRUE(base::WriteFileAtomic(Outside() + "/victim", "root's"));
  ASSERT_EQ(::unlink((Home() + "/site/index.html").c_str()), 0);
  ASSERT_EQ(::symlink((Outside() + "/victim").c_str(), (Home() + "/site/index.html").c_str()), 0);
  auto r = WriteIndex(Homes(), fd->get(), kUID, "<h1>hi</h1>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write: too many levels of symbolic links");
  EXPECT_EQ(*base::ReadFile(Outside() + "/victim"), "root's");
  EXPECT_EQ(Lstat(Outside() + "/victim").st_uid, 0U);
}

}  // namespace
}  // namespace vestrion::agent::web
