/*
 * Runs the file operations against a real temporary tree with real identity switches, so the
 * fixture tests need root. A test lays out files as root through TestHome, calls the operations
 * inside As, which gives them a descriptor of the account's home, and then checks contents, modes
 * and owners as root again. The operations take that descriptor plus a path, while the checks on
 * the root side use absolute paths, often built with In. The second fixture adds links that lead
 * out of the home and compares the state outside it before and after the operations.
 */
#include "agent/host/fsops/fsops.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/fsops/testhome.h"

namespace vestrion::agent::fsops {
namespace {

using testing::TestHome;

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& b) {
  return {b.begin(), b.end()};
}

// Reduces a result of any value type to its error, so that different operations fit the one Op
// signature of the hostile-tree table. A default-made base::Error tests false and stands for
// success.
template <typename R>
base::Error ErrOf(const R& r) {
  return r ? base::Error() : r.error();
}
// Tree operations return counts instead of a result. Their First error takes the place of the
// result's error in the table, and an unset one means that nothing failed.
base::Error TreeErr(const TreeCount& c) {
  return c.First;
}

// Gives each test a fresh home, since gtest builds a new fixture object per test. Homes looks for
// an account as u plus its uid under Root, which is the name TestHome gives the directory.
class FsopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }

  // As runs fn as the account inside its home and fails the test when the switch fails.
  void As(const std::function<void(int home)>& fn) {
    // The result reports only on the switch. A failed ASSERT inside fn returns from fn alone, so
    // this lambda still returns success and the test body goes on after As.
    auto ran = homes_.WithUser(h_.uid(), [&](int home) -> base::Result<void> {
      fn(home);
      return {};
    });
    ASSERT_TRUE(ran) << ran.error().str();
  }

  // Must stay declared before homes_, which is built from its Root: members are initialized in the
  // order of their declaration.
  TestHome h_;
  Homes homes_{h_.Root()};
};

TEST(CleanRelTest, CleansOrRefuses) {
  struct Case {
    // The NUL cases pass an explicit length, because a std::string built from the bare literal
    // would end at the first NUL.
    std::string In;
    std::string Want;  // empty: refused
    // The last case both climbs out and holds a NUL. It expects the NUL message, so that check has
    // to win over the escape check.
    std::string Err;
  };
  // A ".." takes away the component before it: "a/../b" gives "b", while "a/../.." climbs one step
  // above the start and is refused. Leading slashes are dropped, so "//etc/passwd" becomes
  // "etc/passwd" below the home and not the system's file.
  const std::vector<Case> cases = {
      {"", ".", ""},
      {"/", ".", ""},
      {".", ".", ""},
      {"///", ".", ""},
      {"/public_html/", "public_html", ""},
      {"a/./b//c", "a/b/c", ""},
      {"a/../b", "b", ""},
      {"//etc/passwd", "etc/passwd", ""},
      {"/../x", "", "fsops: path escapes home"},
      {"a/../..", "", "fsops: path escapes home"},
      {"../x", "", "fsops: path escapes home"},
      {"..", "", "fsops: path escapes home"},
      {"a/b/../../../c", "", "fsops: path escapes home"},
      {std::string("a\0b", 3), "", "fsops: path contains NUL"},
      {std::string("../\0", 4), "", "fsops: path contains NUL"},
  };
  for (const auto& c : cases) {
    auto got = CleanRel(c.In);
    if (c.Want.empty()) {
      ASSERT_FALSE(got) << c.In;
      EXPECT_EQ(got.error().str(), c.Err) << c.In;
    } else {
      ASSERT_TRUE(got) << c.In << ": " << got.error().str();
      EXPECT_EQ(*got, c.Want) << c.In;
    }
  }
}

// Only the source's last component is kept, so "a/b/x.txt" into "backup" gives "backup/x.txt". A
// directory of "." adds no prefix, which keeps the result in the clean form without a leading
// "./".
TEST(DestForSourcesTest, LastComponentUnderTheDirectory) {
  EXPECT_EQ(DestForSources("backup", "a/b/x.txt"), "backup/x.txt");
  EXPECT_EQ(DestForSources(".", "a/x.txt"), "x.txt");
  EXPECT_EQ(DestForSources("", "x.txt"), "x.txt");
}

TEST_F(FsopsTest, IdentityIsTheAccountsOnThisThreadOnly) {
  // Root's own file inside the home: the account may not read it, also through the
  // group root is a member of.
  TestHome::WriteAs(h_.In("rootfile"), "secret", 0640, 0);
  // The whole list is kept, not just its length, so that the end of the test can show the same
  // groups were put back.
  std::vector<gid_t> groups_before(64);
  groups_before.resize(static_cast<size_t>(::getgroups(64, groups_before.data())));

  // Started before the switch: a thread made while it holds inherits the account's identity.
  std::latch inside(1);
  // The two latches force the overlap: inside opens once the account's identity holds, and checked
  // keeps the switched thread there until the other one has looked.
  std::latch checked(1);
  std::thread other([&] {
    inside.wait();
    // The uid -1 is invalid, so setfsuid changes nothing and returns the current file-system uid.
    // The call has no error return, which makes this the way to read the value.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    // With a size of 0, getgroups writes nothing and returns the number of groups.
    EXPECT_EQ(static_cast<size_t>(::getgroups(0, nullptr)), groups_before.size());
    checked.count_down();
  });
  As([&](int home) {
    auto read = ReadAll(home, "rootfile", 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(base::ErrnoOf(read.error()), EACCES) << read.error().str();
    EXPECT_EQ(static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))), h_.uid());
    // Dropping the uid alone would not do: with a leftover group of root's, the group bits of the
    // 0640 file would still let the account read it.
    EXPECT_EQ(::getgroups(0, nullptr), 1);
    inside.count_down();
    checked.wait();  // the other thread looks while this one is the account
    ASSERT_TRUE(WriteAtomic(home, "mine.txt", Bytes("x"), 0644));
  });
  other.join();
  EXPECT_EQ(TestHome::OwnerOf(h_.In("mine.txt")), h_.uid());
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  std::vector<gid_t> groups_after(64);
  groups_after.resize(static_cast<size_t>(::getgroups(64, groups_after.data())));
  EXPECT_EQ(groups_after, groups_before);
}

// AsAccount needs no home: what the caller opened as root is then used with the account's rights.
TEST_F(FsopsTest, AsAccountChecksAccessesThroughHeldDescriptors) {
  TestHome::WriteAs(h_.Root() + "/root-only", "secret", 0600, 0);
  h_.WriteOwned(h_.Root() + "/own", "mine", 0600);
  // Holding a directory descriptor opened by root grants nothing for the files below it: each
  // openat checks the file against the identity in force at that moment.
  const base::UniqueFd dir(::open(h_.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto opened = AsAccount(h_.uid(), [&]() -> base::Result<std::pair<int, int>> {
    const base::UniqueFd root_only(::openat(dir.get(), "root-only", O_RDONLY | O_CLOEXEC));
    // Saved at once because the second openat may overwrite errno. The saved value counts only
    // when the first open failed, since success leaves errno without meaning.
    const int root_errno = errno;
    const base::UniqueFd own(::openat(dir.get(), "own", O_RDONLY | O_CLOEXEC));
    return std::pair{root_only ? 0 : root_errno, own ? 0 : errno};
  });
  ASSERT_TRUE(opened) << opened.error().str();
  EXPECT_EQ(opened->first, EACCES);
  EXPECT_EQ(opened->second, 0);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0) << "the identity is given back";
}

TEST_F(FsopsTest, MissingHomeFailsBeforeTheFunctionRuns) {
  bool ran = false;
  // One above the fixture's uid: no directory of that name was made under Root, so opening the
  // home is the step that fails.
  const uint32_t stranger = h_.uid() + 1;
  auto r = homes_.WithUser(stranger, [&](int) -> base::Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().str(),
            base::Format("fsops: open home %s/u%d: no such file or directory", h_.Root(), stranger));
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
}

TEST_F(FsopsTest, ListSortsDirectoriesFirstThenByLowerCaseName) {
  h_.WriteOwned(h_.In("b.txt"), "b", 0644);
  h_.WriteOwned(h_.In("A.txt"), "aa", 0600);
  h_.MkdirOwned(h_.In("Zdir"));
  h_.MkdirOwned(h_.In("adir"));
  h_.Symlink("adir", "link");
  As([&](int home) {
    auto entries = List(home, ".");
    ASSERT_TRUE(entries) << entries.error().str();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.Name);
    // Case is ignored within both groups: "adir" comes before "Zdir", where plain byte order would
    // put the capital first. "link" sorts among the files although it points to a directory,
    // because the entry describes the link itself.
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "Zdir", "A.txt", "b.txt", "link"}));
    const Entry& a = (*entries)[2];
    EXPECT_EQ(a.Path, "A.txt");
    EXPECT_EQ(a.Size, 2);
    // Mode is the whole st_mode with the file type bits: 0100600 is a regular file with
    // permissions 0600.
    EXPECT_EQ(a.Mode, 0100600U);
    const Entry& link = (*entries)[4];
    EXPECT_FALSE(link.IsDir);
    EXPECT_TRUE(link.IsSymlink);

    auto sub = List(home, "adir");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->empty());
  });
}

TEST_F(FsopsTest, StatOfTheHomeAndOfAPath) {
  h_.MkdirOwned(h_.In("d"));
  h_.WriteOwned(h_.In("d/f.txt"), "hello", 0640);
  As([&](int home) {
    auto root = Stat(home, ".");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Name, "");
    EXPECT_EQ(root->Path, ".");
    EXPECT_TRUE(root->IsDir);
    auto f = Stat(home, "d/f.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Name, "f.txt");
    EXPECT_EQ(f->Size, 5);
    EXPECT_EQ(f->Mode, 0100640U);
    // The operations report the bare errno text, without the path, unlike the failure to open a
    // home, which names it.
    auto missing = Stat(home, "d/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().str(), "no such file or directory");
  });
}

TEST_F(FsopsTest, ReadAllCapsAtTheLimitAndReadAtWindows) {
  h_.WriteOwned(h_.In("big"), std::string(3 * 1024 * 1024, 'x'), 0644);
  h_.WriteOwned(h_.In("empty"), "", 0644);
  h_.WriteOwned(h_.In("ten"), "0123456789", 0644);
  As([&](int home) {
    // The limit cuts Content but not Size: of the 3 MiB file, 2097152 bytes come back, while Size
    // still says 3145728 and Truncated is set.
    auto big = ReadAll(home, "big", 2 * 1024 * 1024);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->Content.size(), 2U * 1024 * 1024);
    EXPECT_EQ(big->Size, 3145728);
    EXPECT_TRUE(big->Truncated);
    auto empty = ReadAll(home, "empty", 100);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Content.empty());
    EXPECT_FALSE(empty->Truncated);
    auto dir = ReadAll(home, ".", 100);
    ASSERT_FALSE(dir);
    EXPECT_EQ(base::ErrnoOf(dir.error()), EISDIR);

    struct Case {
      int64_t Offset, Length;
      // Without a value when the offset is at or past the end, as with 10 and 50 in the ten-byte
      // file. Such a read still succeeds and reports the size.
      std::optional<std::string> Content;
      // Set when the window reaches the end of the file, even exactly: offset 6 with length 4 ends
      // at 10 and sets it, offset 0 with length 4 does not.
      bool Eof;
    };
    for (const Case& c : std::vector<Case>{{0, 4, "0123", false},
                                           {6, 4, "6789", true},
                                           {8, 100, "89", true},
                                           {10, 4, std::nullopt, true},
                                           {50, 4, std::nullopt, true}}) {
      auto w = ReadAt(home, "ten", c.Offset, c.Length);
      ASSERT_TRUE(w) << c.Offset;
      EXPECT_EQ(w->Size, 10);
      EXPECT_EQ(w->Eof, c.Eof) << c.Offset;
      // An ASSERT, because the comparison below dereferences the window's Content and may do so
      // only when it holds a value.
      ASSERT_EQ(w->Content.has_value(), c.Content.has_value()) << c.Offset;
      if (c.Content) {
        EXPECT_EQ(Text(*w->Content), *c.Content);
      }
    }
    // A negative offset is refused with EINVAL and not moved to 0.
    auto negative = ReadAt(home, "ten", -1, 4);
    ASSERT_FALSE(negative);
    EXPECT_EQ(base::ErrnoOf(negative.error()), EINVAL);
  });
}

TEST_F(FsopsTest, WriteAtomicLeavesNoTemporaryFile) {
  h_.MkdirOwned(h_.In("site"));
  h_.WriteOwned(h_.In("site/notes.txt"), "old", 0600);
  h_.MkdirOwned(h_.In("site/full"));
  h_.WriteOwned(h_.In("site/full/x"), "x", 0644);
  As([&](int home) {
    auto n = WriteAtomic(home, "site/notes.txt", Bytes("new content"), 0640);
    ASSERT_TRUE(n) << n.error().str();
    EXPECT_EQ(*n, 11);
    // Renaming onto a directory that holds files fails after the temporary file exists.
    auto onto_dir = WriteAtomic(home, "site/full", Bytes("x"), 0644);
    ASSERT_FALSE(onto_dir);
    auto missing_parent = WriteAtomic(home, "nowhere/x", Bytes("x"), 0644);
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().str(), "no such file or directory");
  });
  EXPECT_EQ(TestHome::Read(h_.In("site/notes.txt")), "new content");
  // The mode asked for wins: the replaced file had 0600, and nothing of it is carried over.
  EXPECT_EQ(TestHome::ModeOf(h_.In("site/notes.txt")) & 0777, 0640U);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(h_.In("site")))
    names.push_back(e.path().filename());
  // directory_iterator gives no defined order. A temporary sibling left behind by the failed
  // rename onto "full" would show up as an extra name here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "notes.txt"}));
}

// The longest name the kernel takes can be written: the temporary sibling's name must not
// pass the limit where the file's own does not.
TEST_F(FsopsTest, WriteAtomicTakesTheLongestName) {
  h_.MkdirOwned(h_.In("d"));
  const std::string longest(kNameMax, 'n');
  As([&](int home) {
    for (const std::string& name : {longest, longest.substr(0, kNameMax - 20), std::string("short")}) {
      auto n = WriteAtomic(home, "d/" + name, Bytes("x"), 0644);
      ASSERT_TRUE(n) << name.size() << ": " << n.error().str();
    }
    // One character above the limit must fail with the kernel's own error and not be shortened to
    // a name that fits.
    auto over = WriteAtomic(home, "d/" + longest + "n", Bytes("x"), 0644);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().str(), "file name too long");
  });
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(h_.In("d"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The shorter run of "n" is a prefix of the longer one and so sorts before it. The exact list
  // also shows that no temporary name stayed behind.
  EXPECT_EQ(names, (std::vector<std::string>{longest.substr(0, kNameMax - 20), longest, "short"}));
}

TEST_F(FsopsTest, WriteAtomicReadersSeeOldOrNew) {
  const std::string old_text(64 * 1024, 'o');
  const std::string new_text(64 * 1024, 'n');
  h_.WriteOwned(h_.In("page.html"), old_text, 0644);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = TestHome::Read(h_.In("page.html"));
      // Anything but one of the two full texts counts as torn: a mix, a short text, or the empty
      // string that Read returns when the name is missing for a moment.
      if (seen != old_text && seen != new_text) ++torn;
    }
  });
  As([&](int home) {
    for (int i = 0; i < 200; ++i) {
      // The file starts with the old text and even rounds write the new one, so each of the 200
      // writes changes the content and gives the reader something to catch.
      const std::string& text = i % 2 == 0 ? new_text : old_text;
      ASSERT_TRUE(WriteAtomic(home, "page.html", Bytes(text), 0644));
    }
  });
  // Has to come before the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(FsopsTest, MkdirMakesParentsAndAcceptsDirectoriesThatExist) {
  h_.MkdirOwned(h_.In("a"));
  h_.WriteOwned(h_.In("f"), "", 0644);
  h_.Symlink("a", "to_a");
  h_.Symlink("f", "to_f");
  As([&](int home) {
    ASSERT_TRUE(Mkdir(home, "a/b/c", 0750));
    // The same path again: a directory that exists counts as made, which is where Mkdir differs
    // from MakeDir.
    ASSERT_TRUE(Mkdir(home, "a/b/c", 0750));
    ASSERT_TRUE(Mkdir(home, ".", 0755));
    ASSERT_TRUE(Mkdir(home, "to_a", 0755)) << "a link to a directory of the home serves as one";
    // A file where the directory should be is no directory made.
    for (const std::string rel : {"f", "to_f"}) {
      auto on_file = Mkdir(home, rel, 0755);
      ASSERT_FALSE(on_file) << rel;
      EXPECT_EQ(on_file.error().str(), "file exists") << rel;
    }
    auto under_file = Mkdir(home, "f/x", 0755);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().str(), "not a directory");
  });
  EXPECT_TRUE(std::filesystem::is_regular_file(h_.In("f")));
  EXPECT_TRUE(std::filesystem::is_directory(h_.In("a/b/c")));
  // "a/b" is a parent that Mkdir made on the way. It must belong to the account like the last
  // directory does.
  EXPECT_EQ(TestHome::OwnerOf(h_.In("a/b")), h_.uid());
  EXPECT_EQ(TestHome::ModeOf(h_.In("a/b/c")) & 0777, 0750U);
}

TEST_F(FsopsTest, MakeDirMakesOneNewDirectoryOnly) {
  h_.MkdirOwned(h_.In("a"));
  h_.Symlink("a", "to_a");
  h_.Symlink(h_.outside(), "out");
  As([&](int home) {
    ASSERT_TRUE(MakeDir(home, "a/new", 0750));
    struct Case {
      std::string Rel;
      std::string Want;
    };
    // "missing/x" fails because parents are not made here. "out/x" passes through a link that
    // leaves the home, and the lookup ends with EXDEV, whose text is "invalid cross-device link",
    // before anything is created.
    const Case cases[] = {
        {"a/new", "file exists"},
        {"a", "file exists"},
        {"to_a", "file exists"},  // a link is never taken for the directory
        {".", "file exists"},
        {"missing/x", "no such file or directory"},
        {"out/x", "invalid cross-device link"},
    };
    for (const Case& c : cases) {
      auto r = MakeDir(home, c.Rel, 0755);
      ASSERT_FALSE(r) << c.Rel;
      EXPECT_EQ(r.error().str(), c.Want) << c.Rel;
    }
  });
  EXPECT_EQ(TestHome::OwnerOf(h_.In("a/new")), h_.uid());
  EXPECT_EQ(TestHome::ModeOf(h_.In("a/new")) & 0777, 0750U);
  EXPECT_FALSE(TestHome::Exists(h_.outside() + "/x"));
}

TEST_F(FsopsTest, RemoveGoesOnPastAnUndeletableFile) {
  h_.MkdirOwned(h_.In("t/sub"));
  h_.WriteOwned(h_.In("t/a.txt"), "a", 0644);
  h_.WriteOwned(h_.In("t/b.txt"), "b", 0644);
  // A directory of root's inside the tree: its file cannot be removed by the account.
  std::filesystem::create_directory(h_.In("t/sub/locked"));
  TestHome::WriteAs(h_.In("t/sub/locked/keep"), "k", 0644, 0);
  As([&](int home) {
    // The failure climbs: "keep" cannot go because its directory belongs to root, so "locked",
    // "sub" and "t" each still hold something and cannot go either. The two files beside them are
    // removed all the same.
    const TreeCount c = Remove(home, "t");
    EXPECT_EQ(c.Done, 2);    // a.txt, b.txt
    EXPECT_EQ(c.Failed, 4);  // keep, locked, sub, t
    ASSERT_TRUE(c.First);
    // First keeps the cause, the refusal at "keep", and not the error of a parent that could not
    // be removed because it was not empty.
    EXPECT_EQ(c.First.str(), "permission denied");

    // The home itself is refused as one single failure, without its content being removed first.
    const TreeCount home_itself = Remove(home, ".");
    EXPECT_EQ(home_itself.Done, 0);
    EXPECT_EQ(home_itself.Failed, 1);
    ASSERT_TRUE(Unlink(home, "gone-already"));
  });
  EXPECT_TRUE(TestHome::Exists(h_.In("t/sub/locked/keep")));
  EXPECT_FALSE(TestHome::Exists(h_.In("t/a.txt")));
}

TEST_F(FsopsTest, CopyTreesSkipsLinksAndNeverCopiesIntoItself) {
  h_.MkdirOwned(h_.In("src/inner"));
  h_.WriteOwned(h_.In("src/file"), "data", 0640);
  h_.WriteOwned(h_.In("src/inner/deep"), "deep", 0600);
  h_.Symlink("file", "src/link");
  // A plain open of a fifo for reading blocks until a writer comes, so a copy that tried to read
  // this one would hang the test.
  ASSERT_EQ(::mkfifo(h_.In("src/fifo").c_str(), 0644), 0);
  ::chown(h_.In("src/fifo").c_str(), h_.uid(), h_.uid());
  As([&](int home) {
    // Directories count like files. The link and the fifo are skipped, which adds to neither Done
    // nor Failed.
    const TreeCount c = Copy(home, "src", "dst");
    EXPECT_EQ(c.Done, 4);  // src, file, inner, deep
    EXPECT_EQ(c.Failed, 0) << c.First.str();

    // Into itself: the copy made inside is not walked again.
    const TreeCount self = Copy(home, "src", "src/inner/again");
    EXPECT_EQ(self.Done, 4) << self.First.str();
    EXPECT_EQ(self.Failed, 0);
  });
  EXPECT_EQ(TestHome::Read(h_.In("dst/file")), "data");
  EXPECT_EQ(TestHome::ModeOf(h_.In("dst/file")) & 0777, 0640U);
  EXPECT_EQ(TestHome::Read(h_.In("dst/inner/deep")), "deep");
  EXPECT_FALSE(TestHome::Exists(h_.In("dst/link")));
  EXPECT_FALSE(TestHome::Exists(h_.In("dst/fifo")));
  EXPECT_EQ(TestHome::OwnerOf(h_.In("dst/file")), h_.uid());
  EXPECT_TRUE(TestHome::Exists(h_.In("src/inner/again/inner/deep")));
  EXPECT_FALSE(TestHome::Exists(h_.In("src/inner/again/inner/again")));
}

TEST_F(FsopsTest, DiskUsageCountsApparentSizes) {
  h_.MkdirOwned(h_.In("d/e"));
  h_.WriteOwned(h_.In("d/one"), std::string(100, 'x'), 0644);
  h_.WriteOwned(h_.In("d/e/two"), std::string(23, 'x'), 0644);
  ASSERT_EQ(::link(h_.In("d/one").c_str(), h_.In("d/e/again").c_str()), 0);
  As([&](int home) {
    const Usage u = DiskUsage(home, "d");
    EXPECT_FALSE(u.First);
    // 100 for "one", 23 for "two" and 100 more for "again": a hard link is counted under each of
    // its names. The two directories add entries but no bytes.
    EXPECT_EQ(u.Bytes, 223);
    EXPECT_EQ(u.Entries, 5);  // d, one, e, two, again
    const Usage f = DiskUsage(home, "d/one");
    EXPECT_EQ(f.Bytes, 100);
    EXPECT_EQ(f.Entries, 1);
  });
}

TEST_F(FsopsTest, ChmodRenameUnlinkAndCreateExcl) {
  h_.WriteOwned(h_.In("f"), "f", 0644);
  h_.Symlink("f", "to_f");
  As([&](int home) {
    // A whole st_mode, as Stat returns it, is accepted: the file type bits must not make the call
    // fail.
    ASSERT_TRUE(Chmod(home, "f", 0100600));
    ASSERT_TRUE(Chmod(home, "to_f", 0640));  // a link inside the home is followed
    ASSERT_TRUE(Rename(home, "f", "g"));
    auto excl = CreateExcl(home, "g", 0644);
    ASSERT_FALSE(excl);
    EXPECT_EQ(excl.error().str(), "file exists");
    auto made = CreateExcl(home, "new", 0600);
    ASSERT_TRUE(made);
    ASSERT_TRUE(Unlink(home, "new"));
    // Removing a name that is already gone succeeds, so a caller may repeat an Unlink.
    ASSERT_TRUE(Unlink(home, "new"));
  });
  // The 0640 was set through the link "to_f" and moved along with the file when "f" became "g".
  EXPECT_EQ(TestHome::ModeOf(h_.In("g")) & 07777, 0640U);
  EXPECT_FALSE(TestHome::Exists(h_.In("f")));
}

// A tree of hostile entries inside the home; no operation may read, change or create
// anything outside it through them.
class HostileTreeTest : public FsopsTest {
 protected:
  void SetUp() override {
    FsopsTest::SetUp();
    // The skip in the base SetUp returns only from that function. Without this check the tree
    // would still be built when the test is not run by root.
    if (IsSkipped()) return;
    h_.MkdirOwned(h_.In("public_html"));
    h_.WriteOwned(h_.In("public_html/index.html"), "<p>", 0644);
    h_.Symlink(h_.outside(), "abs");                   // absolute, to a directory outside
    h_.Symlink("../outside", "rel");                   // relative, climbing out
    h_.Symlink(h_.outside() + "/victim", "file_abs");  // to a file outside
    // Resolved from public_html: the first ".." reaches the home, the second reaches Root, and
    // "outside" lies there.
    h_.Symlink("../../outside/victim", "public_html/deep");
    h_.MkdirOwned(h_.In("parent"));
    h_.Symlink("../../outside", "parent/up");  // a symlinked parent
    // Root's file outside, hard-linked into the home.
    TestHome::WriteAs(h_.Root() + "/rootfile", "root only", 0600, 0);
    ASSERT_EQ(::link((h_.Root() + "/rootfile").c_str(), h_.In("hard").c_str()), 0);
    // Taken last, when the tree is complete, so that any later difference comes from an operation
    // under test.
    before_ = h_.OutsideState();
  }

  // OutsideState walks only the outside directory. The file "rootfile" lies next to it under Root,
  // so its content, mode and owner are checked separately.
  void ExpectOutsideUntouched(const std::string& what) {
    EXPECT_EQ(h_.OutsideState(), before_) << what;
    EXPECT_EQ(TestHome::Read(h_.Root() + "/rootfile"), "root only") << what;
    EXPECT_EQ(TestHome::ModeOf(h_.Root() + "/rootfile") & 07777, 0600U) << what;
    EXPECT_EQ(TestHome::OwnerOf(h_.Root() + "/rootfile"), 0U) << what;
  }

  std::string before_;
};

TEST_F(HostileTreeTest, NoOperationEscapesTheHome) {
  struct Case {
    std::string Name;
    std::function<base::Error(int home)> Op;  // the error it ended with; empty when it succeeded
    bool MustFail = true;
  };
  // These paths go to the operations as they are, without CleanRel, so the operations themselves
  // have to refuse ".." and absolute paths.
  const std::vector<std::string> through = {"abs/victim", "rel/victim",       "public_html/deep",
                                            "file_abs",   "parent/up/victim", "../outside/victim",
                                            "/etc/passwd"};
  std::vector<Case> cases;
  for (const auto& p : through) {
    // Captured by value, because the lambdas run in the loop at the end of the test, when the loop
    // variables here are gone.
    cases.push_back({"read " + p, [=](int h) { return ErrOf(ReadAll(h, p, 100)); }});
    cases.push_back({"read_at " + p, [=](int h) { return ErrOf(ReadAt(h, p, 0, 100)); }});
    cases.push_back({"open " + p, [=](int h) { return ErrOf(OpenRead(h, p)); }});
    cases.push_back({"chmod " + p, [=](int h) { return ErrOf(Chmod(h, p, 0777)); }});
    // A final link is skipped by copy and zip, which is no failure.
    const bool final_link = p == "file_abs" || p == "public_html/deep";
    // "abs/victim" meets its link on the way and must fail, whereas "file_abs" is itself the link
    // and is skipped, so MustFail is false for it.
    cases.push_back({"copy from " + p, [=](int h) { return TreeErr(Copy(h, p, "stolen")); }, !final_link});
    cases.push_back({"zip " + p, [=](int h) { return ErrOf(Zip(h, {p}, "out.zip")); }, !final_link});
  }
  // All four lead to the same outside directory: through an absolute link, a relative link, a link
  // below a real directory and a bare "..".
  for (const std::string dir : {"abs", "rel", "parent/up", "../outside"}) {
    cases.push_back({"list " + dir, [=](int h) { return ErrOf(List(h, dir)); }});
    cases.push_back({"stat " + dir + "/victim", [=](int h) { return ErrOf(Stat(h, dir + "/victim")); }});
    cases.push_back({"write " + dir + "/victim",
                     [=](int h) { return ErrOf(WriteAtomic(h, dir + "/victim", Bytes("pwned"), 0644)); }});
    cases.push_back({"write new " + dir + "/x",
                     [=](int h) { return ErrOf(WriteAtomic(h, dir + "/x", Bytes("pwned"), 0644)); }});
    cases.push_back({"mkdir " + dir + "/m/n", [=](int h) { return ErrOf(Mkdir(h, dir + "/m/n", 0755)); }});
    cases.push_back(
        {"create " + dir + "/new", [=](int h) { return ErrOf(CreateExcl(h, dir + "/new", 0644)); }});
    cases.push_back({"unlink " + dir + "/victim", [=](int h) { return ErrOf(Unlink(h, dir + "/victim")); }});
    cases.push_back(
        {"remove " + dir + "/victim", [=](int h) { return TreeErr(Remove(h, dir + "/victim")); }});
    cases.push_back(
        {"rename out of " + dir, [=](int h) { return ErrOf(Rename(h, dir + "/victim", "stolen")); }});
    cases.push_back({"rename into " + dir,
                     [=](int h) { return ErrOf(Rename(h, "public_html/index.html", dir + "/planted")); }});
    cases.push_back({"copy into " + dir, [=](int h) { return TreeErr(Copy(h, "public_html", dir + "/c")); }});
    cases.push_back({"du " + dir + "/victim", [=](int h) { return DiskUsage(h, dir + "/victim").First; }});
    cases.push_back({"zip to " + dir, [=](int h) { return ErrOf(Zip(h, {"public_html"}, dir + "/o.zip")); }});
  }
  // The hard link is the outside file itself: only the account's identity protects it.
  cases.push_back({"read hard", [](int h) { return ErrOf(ReadAll(h, "hard", 100)); }});
  // The cases on "hard" that must fail have to run before "write over hard", which puts the
  // account's own file under that name; after it they would succeed.
  cases.push_back({"chmod hard", [](int h) { return ErrOf(Chmod(h, "hard", 0777)); }});
  cases.push_back({"copy hard", [](int h) { return TreeErr(Copy(h, "hard", "stolen")); }});
  // Acting on the link itself is fine and stays inside.
  cases.push_back(
      {"write over hard", [](int h) { return ErrOf(WriteAtomic(h, "hard", Bytes("mine"), 0644)); }, false});
  // The write replaces the name "file_abs" with a regular file in the home. Following the link
  // instead would change the victim outside.
  cases.push_back({"write over file_abs",
                   [](int h) { return ErrOf(WriteAtomic(h, "file_abs", Bytes("mine"), 0644)); }, false});
  cases.push_back({"du rel", [](int h) { return DiskUsage(h, "rel").First; }, false});
  cases.push_back({"zip the links",
                   [](int h) {
                     // "parent" is a real directory with a link inside, so this covers links named
                     // directly as well as one met during the walk.
                     return ErrOf(Zip(h, {"abs", "rel", "parent"}, "l.zip"));
                   },
                   false});
  // Stands last because earlier cases go through "abs". The link is removed, not the directory it
  // points to.
  cases.push_back({"remove abs", [](int h) { return TreeErr(Remove(h, "abs")); }, false});

  for (const auto& c : cases) {
    base::Error err;
    // Each case gets its own switch, so the check after it runs as root again, which it needs to
    // read the 0600 "rootfile".
    As([&](int home) { err = c.Op(home); });
    if (c.MustFail) {
      EXPECT_TRUE(err) << c.Name << " succeeded";
    } else {
      EXPECT_FALSE(err) << c.Name << ": " << err.str();
    }
    ExpectOutsideUntouched(c.Name);
  }
  // The cases that copy from or rename out of the hostile paths all aim at "stolen", so its
  // absence shows that none of them brought anything in, not even those allowed to succeed.
  EXPECT_FALSE(TestHome::Exists(h_.In("stolen")));
  // The new text sits under the name in the home, while "rootfile", once the same inode, still
  // holds its own.
  EXPECT_EQ(TestHome::Read(h_.In("hard")), "mine");
}

TEST_F(HostileTreeTest, EscapesAreRefusedByTheKernelAsCrossDevice) {
  As([&](int home) {
    for (const std::string p : {"abs/victim", "rel/victim", "../outside/victim", "parent/up/victim"}) {
      // EXDEV is what openat2 reports when a lookup confined beneath a directory would leave it.
      // Another error here would mean that the path was stopped for some other reason, such as a
      // missing file.
      auto r = ReadAll(home, p, 10);
      ASSERT_FALSE(r) << p;
      EXPECT_EQ(r.error().str(), "invalid cross-device link") << p;
    }
  });
}

// A directory of the home is swapped for a link to the outside tree, over and over, while
// the operations run through it: whichever state each lookup meets, it stays inside.
TEST_F(HostileTreeTest, SwappedInLinkDuringOperations) {
  h_.MkdirOwned(h_.In("race"));
  h_.WriteOwned(h_.In("race/victim"), "inside", 0644);
  h_.Symlink(h_.outside(), "race_alt");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "race" exists at every moment, either as
  // the real directory or as the link to the outside.
  std::thread swapper([&] {
    const std::string a = h_.In("race");
    const std::string b = h_.In("race_alt");
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int read_inside = 0;
  As([&](int home) {
    for (int i = 0; i < 3000; ++i) {
      // A read may fail when its lookup meets the link. One that succeeds must give "inside",
      // because the victim in the outside tree holds "outside".
      if (auto r = ReadAll(home, "race/victim", 100); r) {
        ASSERT_EQ(Text(r->Content), "inside");
        ++read_inside;
      }
      (void)Chmod(home, "race/victim", 0600);
      (void)Chmod(home, "race/victim", 0644);
      (void)WriteAtomic(home, "race/victim", Bytes("inside"), 0644);
      (void)Mkdir(home, "race/made/deeper", 0755);
      (void)Remove(home, "race/made");
      (void)Rename(home, "race/victim", "race/victim");
      (void)Unlink(home, "race/victim2");
      // A swap between the two calls can make the Unlink fail and leave "new" behind, and
      // CreateExcl then fails in later rounds, so neither failure fails the test.
      if (auto f = CreateExcl(home, "race/new", 0644); f) (void)Unlink(home, "race/new");
    }
  });
  done = true;
  swapper.join();
  ExpectOutsideUntouched("race");
  // Guards against a hollow pass: if every read had met the link, the content check in the loop
  // would never have run.
  EXPECT_GT(read_inside, 0);
}

}  // namespace
}  // namespace vestrion::agent::fsops
