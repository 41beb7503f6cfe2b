#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/crafttest.h"
#include "pkg/archive/entries.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/peakrss.h"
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

// StatDeep answers the status of rel below dir, walked one name at a time so that a path
// longer than the kernel takes in one call is still reached.
std::optional<struct ::stat> StatDeep(const std::string& dir, const std::string& rel) {
  base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string name = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!at) return std::nullopt;
    if (slash == std::string::npos) {
      struct ::stat st {};
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return st;
    }
    at = base::UniqueFd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    pos = slash + 1;
  }
}

// AsAccount runs fn in a child process with an unprivileged user's ids, for whom directory
// modes do bind; it answers whether fn succeeded.
bool AsAccount(uid_t uid, const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A directory takes its recorded mode once the walk has left it and stays open to writes while
// entries go into it: also when its entry comes after its files, when the walk comes back into
// it after its mode was applied, when it is listed twice (its last entry holds), and below a
// name longer than the kernel takes in one call. As root, and as an account, whose writes the
// modes bind.
TEST(ExtractTest, DirectoryModesHoldWhateverTheOrderOfEntries) {
  const auto dir = [](std::string name, uint32_t mode) {
    return crafttest::Entry{.Name = std::move(name), .Type = Kind::kDir, .Mode = mode};
  };
  const auto file = [](std::string name) { return crafttest::Entry{.Name = std::move(name), .Body = "x"}; };
  std::string lengthy;
  for (int i = 0; i < 24; ++i)
    lengthy += (i > 0 ? "/" : "") + std::string(250, static_cast<char>('a' + i % 26));
  struct Case {
    std::string Name;
    std::vector<crafttest::Entry> Entries;
    std::map<std::string, uint32_t> Modes;  // every directory and file the case makes
  };
  const std::vector<Case> cases = {
      {"the directory's entry after its files",
       {file("d/a"), file("d/s/b"), dir("d/", 0500)},
       {{"d", 0500}, {"d/a", 0644}, {"d/s", 0755}, {"d/s/b", 0644}}},
      {"read-only directories filled below",
       {dir("d/", 0555), dir("d/s/", 0500), file("d/s/a"), file("d/b")},
       {{"d", 0555}, {"d/s", 0500}, {"d/s/a", 0644}, {"d/b", 0644}}},
      {"back into directories already left",
       {dir("d/", 0500), file("d/a"), dir("e/", 0700), file("d/b"), dir("d/s/", 0500), file("e/c"),
        file("d/s/f")},
       {{"d", 0500},
        {"d/a", 0644},
        {"d/b", 0644},
        {"d/s", 0500},
        {"d/s/f", 0644},
        {"e", 0700},
        {"e/c", 0644}}},
      {"back into a directory shut to its owner",
       {dir("d/", 0), dir("d/x/", 0755), file("d/x/f"), file("e"), file("d/x/g")},
       {{"d", 0}, {"d/x", 0755}, {"d/x/f", 0644}, {"d/x/g", 0644}, {"e", 0644}}},
      {"listed twice, the last entry holds",
       {dir("d/", 0700), file("d/a"), file("e"), dir("d/", 0550)},
       {{"d", 0550}, {"d/a", 0644}, {"e", 0644}}},
      {"left from the middle of a deep path",
       {dir("a/b/c/", 0500), file("a/b/c/f"), dir("a/b/", 0500), file("a/g"), file("a/b/c/h")},
       {{"a", 0755}, {"a/b", 0500}, {"a/b/c", 0500}, {"a/b/c/f", 0644}, {"a/b/c/h", 0644}, {"a/g", 0644}}},
      {"a name longer than a path may be",
       {dir(lengthy + "/", 0500), file(lengthy + "/f"), file("e"), file(lengthy + "/g")},
       {{lengthy, 0500}, {lengthy + "/f", 0644}, {lengthy + "/g", 0644}, {"e", 0644}}},
  };
  constexpr uid_t kAccount = 65534;
  for (const bool as_account : {false, true}) {
    if (as_account && ::geteuid() != 0) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + (as_account ? ", as an account" : ", as root"));
      testutil::TempDir tmp;
      const std::string t = tmp.Join("t");
      ASSERT_EQ(::mkdir(t.c_str(), 0700), 0);
      std::vector<crafttest::Entry> entries = c.Entries;
      entries.push_back(ManifestEntry());
      const std::string data = Craft(entries);
      ::umask(022);
      if (as_account) {
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(t.c_str(), kAccount, kAccount), 0);
        EXPECT_TRUE(AsAccount(kAccount, [&] { return !Extract(data, t).Err; }));
      } else {
        auto out = Extract(data, t);
        EXPECT_FALSE(out.Err) << out.Err.Message();
      }
      for (const auto& [rel, mode] : c.Modes) {
        const auto st = StatDeep(t, rel);
        ASSERT_TRUE(st) << rel.substr(0, 40);
        EXPECT_EQ(st->st_mode & 07777, mode) << rel.substr(0, 40);
      }
    }
  }
}

// RepeatedDir stands for a small hostile archive: a manifest, then one long deep directory name
// over and over, as a compressed tar of it reaches an extraction at a few bytes an entry.
class RepeatedDir final : public EntrySource {
 public:
  RepeatedDir(std::string name, int64_t count) : name_(std::move(name)), count_(count) {}

  base::Result<std::optional<EntryHeader>> Next() override {
    if (served_ == 0) {
      ++served_;
      const std::string manifest = ManifestEntry().Body;
      content_.emplace(manifest);
      return std::optional<EntryHeader>(EntryHeader{.Name = std::string(kManifestName),
                                                    .Type = EntryType::kFile,
                                                    .Size = static_cast<int64_t>(manifest.size()),
                                                    .Mode = 0644});
    }
    if (served_ > count_) return std::optional<EntryHeader>();
    ++served_;
    content_.emplace("");
    return std::optional<EntryHeader>(EntryHeader{.Name = name_, .Type = EntryType::kDir, .Mode = 0750});
  }
  ByteSource& Content() override { return *content_; }

 private:
  std::string name_;
  int64_t count_;
  int64_t served_ = 0;
  std::optional<StringSource> content_;
};

// What an extraction holds is bounded by the depth of one name, not by the count of entries:
// its peak resident size grows no more for 100,000 entries of a name as long as the frames
// admit than for 1,000 of them, and stays far below the root agent's bound of 256 MiB (keeping
// every name would take over 3 GiB).
TEST(ExtractTest, MemoryIsBoundedByOneNameNotByTheCountOfEntries) {
  std::string name;
  while (name.size() + 251 < kMaxFrameName) name += std::string(250, 'd') + "/";
  constexpr int64_t MiB = int64_t{1} << 20;
  const auto measure = [&](int64_t count) {
    testutil::TempDir tmp;
    const testutil::PeakRSS peak = testutil::MeasurePeakRSS([&] {
      RepeatedDir src(name, count);
      return !ExtractEntries(src, tmp.path()).Err;
    });
    EXPECT_TRUE(peak.Ok) << count;
    const auto st = StatDeep(tmp.path(), name.substr(0, name.size() - 1));
    EXPECT_TRUE(st && (st->st_mode & 07777) == 0750) << count;
    std::cout << count << " entries of a " << name.size() << "-byte name: peak RSS " << peak.Before / 1024
              << " KiB before, " << peak.After / 1024 << " KiB after\n";
    return peak;
  };
  const testutil::PeakRSS reference = measure(1000);
  const testutil::PeakRSS several = measure(6000);
  const testutil::PeakRSS many = measure(testutil::kPeakRSSMeasuresTheSanitizer ? 10000 : 100000);
  if (testutil::kPeakRSSMeasuresTheSanitizer) return;
  EXPECT_LE(several.Growth(), reference.Growth() + 4 * MiB);
  EXPECT_LE(many.Growth(), reference.Growth() + 4 * MiB);
  EXPECT_LT(many.Growth(), 32 * MiB);
}

}  // namespace
}  // namespace vestrion::archive
