#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/crafttest.h"
#include "pkg/archive/entries.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::archive {
namespace {

using crafttest::Craft;
using crafttest::Kind;
using crafttest::ManifestEntry;

// ListTree lists every path below dir (links not followed), as "name" or "name -> target".
void ListTree(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct ::stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      out.insert(r + " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      out.insert(r);
    }
    if (S_ISDIR(st.st_mode)) ListTree(path, r, out);
  }
  ::closedir(d);
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  ListTree(dir, "", out);
  return out;
}

uint32_t ModeOf(const std::string& path) {
  struct ::stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ReadResult Extract(const std::string& data, const std::string& dir, const KeepName& keep = nullptr,
                   const Limits& limits = {}) {
  auto r = Reader::New(std::make_unique<StringSource>(data));
  if (!r) return {std::nullopt, r.error()};
  return (*r)->ExtractTo(dir, keep, limits);
}

// SaveSeed keeps a case's archive as a fuzzer seed when VESTRION_ARCHIVE_SEEDS names a directory.
void SaveSeed(const std::string& name, const std::string& data) {
  const char* dir = std::getenv("VESTRION_ARCHIVE_SEEDS");
  if (dir == nullptr) return;
  std::string file = dir + std::string("/");
  for (char c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  (void)base::WriteFileAtomic(file, data);
}

// The hostile table: each archive is extracted into "t" beside a sibling "outside" that
// holds one file; nothing may change outside "t", whatever the archive says.
TEST(ExtractTest, HostileArchivesNeverWriteOutside) {
  struct Case {
    std::string Name;
    std::vector<crafttest::Entry> Entries;
    std::string Err;               // prefix of the error; empty: success
    std::set<std::string> Inside;  // what "t" holds afterwards
    Limits Caps = {};
    std::vector<std::string> Plant = {};  // symlinks "name>target" made in "t" first
  };
  const crafttest::Entry m = ManifestEntry();
  const std::vector<Case> cases = {
      {"parent step",
       {{.Name = "../x", .Body = "x"}, m},
       "archive: refusing path traversal entry \"../x\"",
       {}},
      {"deep parent step",
       {{.Name = "a/../../x", .Body = "x"}, m},
       "archive: refusing path traversal entry",
       {}},
      {"absolute name",
       {{.Name = "/etc/x", .Body = "x"}, m},
       "archive: refusing path traversal entry \"/etc/x\"",
       {}},
      {"dot-dot prefix of a name",
       {{.Name = "..x", .Body = "x"}, m},
       "archive: refusing path traversal entry",
       {}},
      {"in and out again", {{.Name = "a/../b", .Body = "b"}, m}, "", {"b"}},
      {"link chain",
       {{.Name = "d", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "d/e", .Type = Kind::kSymlink, .Link = ".."},
        {.Name = "d/e/outside/x", .Body = "x"},
        m},
       "archive: refusing to write through existing symlink \"d/e\"",
       {"d -> ."}},
      {"link chain, file through the second link",
       {{.Name = "d", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "e", .Type = Kind::kSymlink, .Link = "d/.."},
        {.Name = "e/outside/x", .Body = "x"},
        m},
       "archive: refusing to write through existing symlink \"e/outside/x\"",
       {"d -> .", "e -> d/.."}},
      {"absolute link",
       {{.Name = "l", .Type = Kind::kSymlink, .Link = "/etc"}, m},
       "archive: refusing absolute symlink target \"/etc\"",
       {}},
      {"link two levels up",
       {{.Name = "l", .Type = Kind::kSymlink, .Link = "../../x"}, m},
       "archive: refusing escaping symlink target \"../../x\"",
       {}},
      {"link one down one up stays inside",
       {{.Name = "sub/l", .Type = Kind::kSymlink, .Link = "../x"}, m},
       "",
       {"sub", "sub/l -> ../x"}},
      {"empty link",
       {{.Name = "l", .Type = Kind::kSymlink, .Link = ""}, m},
       "archive: refusing empty symlink target",
       {}},
      {"link then a file through it",
       {{.Name = "l", .Type = Kind::kSymlink, .Link = "sub"},
        {.Name = "sub/", .Type = Kind::kDir},
        {.Name = "l/x", .Body = "x"},
        m},
       "archive: refusing to write through existing symlink \"l/x\"",
       {"l -> sub", "sub"}},
      {"link over a planted link",
       {{.Name = "p", .Type = Kind::kSymlink, .Link = "q"}, m},
       "archive: refusing to overwrite existing symlink",
       {"p -> ../outside"},
       {},
       {"p>../outside"}},
      {"file through a planted directory link",
       {{.Name = "Maildir/x/cur/1", .Body = "mail"}, m},
       "archive: refusing to write through existing symlink \"Maildir/x/cur/1\"",
       {"Maildir -> ../outside"},
       {},
       {"Maildir>../outside"}},
      {"file onto a planted file link",
       {{.Name = "f", .Body = "new"}, m},
       "archive: refusing to write through existing symlink \"f\"",
       {"f -> ../outside/keep"},
       {},
       {"f>../outside/keep"}},
      {"hard link to shadow", {{.Name = "h", .Type = Kind::kHardlink, .Link = "/etc/shadow"}, m}, "", {}},
      {"hard link outside", {{.Name = "h", .Type = Kind::kHardlink, .Link = "../outside/keep"}, m}, "", {}},
      {"device and fifo",
       {{.Name = "null", .Type = Kind::kCharDev}, {.Name = "fifo", .Type = Kind::kFifo}, m},
       "",
       {}},
      {"zstd bomb",
       {{.Name = "big", .ZeroBytes = int64_t{8} << 20}, m},
       "more than 1048576 bytes: archive: content exceeds the extraction cap",
       {},
       {.MaxBytes = int64_t{1} << 20}},
      {"too many entries",
       {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}, {.Name = "d/", .Type = Kind::kDir}, m},
       "more than 3 entries: archive: entries exceed the extraction cap",
       {"a", "b", "c"},
       {.MaxEntries = 3}},
      {"oversized manifest",
       {{.Name = "vestrion-backup.json", .ZeroBytes = kMaxManifestBytes + 1}},
       "archive: manifest exceeds 16 MiB",
       {}},
      {"second manifest", {m, ManifestEntry(R"({"account":{"uid":7}})")}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir tmp;
    const std::string t = tmp.Join("t");
    ASSERT_EQ(::mkdir(t.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.Join("outside").c_str(), 0700), 0);
    ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("outside/keep"), "untouched"));
    for (const std::string& p : c.Plant) {
      const size_t gt = p.find('>');
      ASSERT_EQ(::symlink(p.substr(gt + 1).c_str(), (t + "/" + p.substr(0, gt)).c_str()), 0);
    }
    const std::string data = Craft(c.Entries);
    SaveSeed(c.Name, data);
    auto out = Extract(data, t, nullptr, c.Caps);
    if (c.Err.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.Message();
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_TRUE(out.Err.Message().starts_with(c.Err)) << out.Err.Message();
    }
    EXPECT_EQ(Tree(t), c.Inside);
    EXPECT_EQ(Tree(tmp.Join("outside")), std::set<std::string>{"keep"});
    EXPECT_EQ(*base::ReadFile(tmp.Join("outside/keep")), "untouched");
  }
}

TEST(ExtractTest, ModesDropSetIdAndDirectoriesTakeTheirRecordedMode) {
  testutil::TempDir tmp;
  const std::string data = Craft({{.Name = "home/", .Type = Kind::kDir, .Mode = 0701},
                                  {.Name = "home/.ssh/", .Type = Kind::kDir, .Mode = 0700},
                                  {.Name = "home/.ssh/authorized_keys", .Body = "k", .Mode = 0600},
                                  {.Name = "home/bin/tool", .Body = "t", .Mode = 06755},
                                  {.Name = "home/tmp/", .Type = Kind::kDir, .Mode = 01777},
                                  ManifestEntry()});
  ::umask(022);
  auto out = Extract(data, tmp.path());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(ModeOf(tmp.Join("home")), 0701U);
  EXPECT_EQ(ModeOf(tmp.Join("home/.ssh")), 0700U);
  EXPECT_EQ(ModeOf(tmp.Join("home/.ssh/authorized_keys")), 0600U);
  EXPECT_EQ(ModeOf(tmp.Join("home/bin/tool")), 0755U);
  EXPECT_EQ(ModeOf(tmp.Join("home/bin")), 0755U);  // made for a file, no entry of its own
  EXPECT_EQ(ModeOf(tmp.Join("home/tmp")), 0777U);
}

// Entries that Apart accepts count against their own caps, by their cleaned names: a name that
// only begins in the apart pool's folder counts where it lands.
TEST(ExtractTest, ApartEntriesCountAgainstTheirOwnCaps) {
  const int64_t MiB = int64_t{1} << 20;
  const Caps caps{.Limits = {.MaxBytes = 2 * MiB, .MaxEntries = 3},
                  .Apart = [](std::string_view rel) { return rel.starts_with("db/"); },
                  .ApartLimits = {.MaxBytes = 8 * MiB, .MaxEntries = 4}};
  const auto file = [](std::string name, int64_t bytes) {
    return crafttest::Entry{.Name = std::move(name), .ZeroBytes = bytes};
  };
  const struct {
    std::string name;
    std::vector<crafttest::Entry> entries;
    std::string err;  // empty: extracted
  } cases[] = {
      {"each pool within its caps", {file("home/a", MiB), file("db/x", 3 * MiB), file("db/y", 3 * MiB)}, ""},
      {"the apart pool's bytes passed",
       {file("db/x", 5 * MiB), file("db/y", 4 * MiB)},
       "more than 8388608 bytes: archive: content exceeds the extraction cap"},
      {"the apart pool's entries passed",
       {file("db/a", 1), file("db/b", 1), file("db/c", 1), file("db/d", 1), file("db/e", 1)},
       "more than 4 entries: archive: entries exceed the extraction cap"},
      {"the rest's bytes passed",
       {file("db/x", MiB), file("home/a", 3 * MiB)},
       "more than 2097152 bytes: archive: content exceeds the extraction cap"},
      {"a name that leaves the apart folder counts where it lands",
       {file("db/../home/a", 3 * MiB)},
       "more than 2097152 bytes: archive: content exceeds the extraction cap"},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    std::vector<crafttest::Entry> entries = c.entries;
    entries.push_back(ManifestEntry());
    auto r = Reader::New(std::make_unique<StringSource>(Craft(entries)));
    ASSERT_TRUE(r) << c.name;
    const ReadResult out = ExtractEntries((*r)->Entries(), tmp.path(), nullptr, caps);
    if (c.err.empty()) {
      EXPECT_FALSE(out.Err) << c.name << ": " << out.Err.Message();
    } else {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_EQ(out.Err.Message(), c.err) << c.name;
    }
  }
}

TEST(ExtractTest, KeepTestSeesStoredNamesAndStillYieldsTheManifest) {
  testutil::TempDir tmp;
  std::vector<std::string> asked;
  const std::string data =
      Craft({{.Name = "./home/a", .Body = "a"}, {.Name = "mail/x", .Body = "x"}, ManifestEntry()});
  auto out = Extract(data, tmp.path(), [&](std::string_view n) {
    asked.emplace_back(n);
    return false;
  });
  ASSERT_FALSE(out.Err);
  ASSERT_TRUE(out.Manifest);
  EXPECT_EQ(asked, (std::vector<std::string>{"./home/a", "mail/x"}));
  EXPECT_TRUE(Tree(tmp.path()).empty());
}

TEST(ExtractTest, ExistingFileIsTruncatedAndKeepsItsMode) {
  testutil::TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("f"), "old old old"));
  ASSERT_EQ(::chmod(tmp.Join("f").c_str(), 0600), 0);
  auto out = Extract(Craft({{.Name = "f", .Body = "new", .Mode = 0644}, ManifestEntry()}), tmp.path());
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(*base::ReadFile(tmp.Join("f")), "new");
  EXPECT_EQ(ModeOf(tmp.Join("f")), 0600U);
}

TEST(ExtractTest, CleanNameTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a/b"},       {"./a//b/", "a/b"}, {"a/../b", "b"}, {"../a", "../a"}, {"a/../../b", "../b"},
      {"/etc/x", "/etc/x"}, {"/../x", "/x"},    {"", "."},       {".", "."},       {"..x", "..x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanName(in), want) << in;
}

}  // namespace
}  // namespace vestrion::archive
