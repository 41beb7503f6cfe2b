/*
 * Builds archives in memory and checks them with libarchive as an independent reader, so the
 * expectations rest on what a tar reader finds and not on the builder's own view. Each test makes
 * an entry list, passes it to Build with a compression, and hands the bytes to ReadBack, which
 * flattens every entry into a Seen for comparison by position. The compression is never told to
 * ReadBack, since libarchive detects it from the bytes.
 */
#include "pkg/testutil/foreignbackup/foreignbackup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>

namespace vestrion::foreignbackup {
namespace {

struct Seen {
  std::string Name;
  int Type = 0;
  int64_t Size = 0;
  std::string Content;
  std::string Link;
};

// ReadBack lists what a plain tar reader sees in the built bytes.
std::vector<Seen> ReadBack(const std::string& bytes) {
  std::unique_ptr<struct ::archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  std::vector<Seen> out;
  archive_entry* e = nullptr;
  // Any status but ARCHIVE_OK ends the list, a warning or error as well as the end of the archive,
  // so callers check the entry count before indexing.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    Seen s{archive_entry_pathname(e),
           static_cast<int>(archive_entry_filetype(e)),
           archive_entry_size(e),
           {},
           {}};
    if (const char* l = archive_entry_symlink(e)) s.Link = l;
    if (const char* l = archive_entry_hardlink(e)) s.Link = l;
    char buf[8192];
    // Content over 8192 bytes arrives in several reads; 0 ends the entry, and a negative error
    // also stops the loop, leaving Content short.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) s.Content.append(buf, n);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(ForeignBackupTest, EveryCompressionCarriesTheSameEntries) {
  const std::vector<Entry> entries = Cpanel(CpmovePrefix("bob"), {
                                                                     File("version", "pkgacct 11\n"),
                                                                     Dir("homedir/"),
                                                                     Symlink("homedir/www", "public_html"),
                                                                     Hardlink("homedir/b", "homedir/a"),
                                                                     Fifo("homedir/pipe"),
                                                                     Filler("mysql/bob_wp.sql", 300000),
                                                                 });
  for (const Compression c :
       {Compression::kNone, Compression::kGzip, Compression::kGzipTwoMembers, Compression::kZstd}) {
    auto bytes = Build(entries, c);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    const auto seen = ReadBack(*bytes);
    // Six entries are listed, and the prefix directory comes first as a seventh, so list item i is
    // seen[i + 1].
    ASSERT_EQ(seen.size(), 7U);
    EXPECT_EQ(seen[0].Name, "cpmove-bob/");
    EXPECT_EQ(seen[1].Content, "pkgacct 11\n");
    EXPECT_EQ(seen[3].Link, "public_html");
    // A hard link's target names another archive member and so carries the prefix, while the
    // symlink's target above stays as given.
    EXPECT_EQ(seen[4].Link, "cpmove-bob/homedir/a");
    EXPECT_EQ(seen[5].Type, AE_IFIFO);
    EXPECT_EQ(seen[6].Size, 300000);
    // Comparing inside EXPECT_TRUE makes a mismatch print the compression's number instead of
    // 300000 bytes.
    EXPECT_TRUE(seen[6].Content == FillerBytes("cpmove-bob/mysql/bob_wp.sql", 300000)) << static_cast<int>(c);
  }
}

TEST(ForeignBackupTest, SignaturesAndPrefixes) {
  const std::vector<Entry> one = {File("backup/user.conf", "username=bob\n")};
  auto gz = Build(one, Compression::kGzip);
  auto zst = Build(one, Compression::kZstd);
  auto two = Build(one, Compression::kGzipTwoMembers);
  ASSERT_TRUE(gz && zst && two);
  EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(zst->substr(0, 4), "\x28\xb5\x2f\xfd");
  // Searching from offset 2 passes over the first member's signature, so that one cannot satisfy
  // the check.
  EXPECT_NE(two->find("\x1f\x8b", 2), std::string::npos);
  EXPECT_EQ(WHMPrefix("bob"), "backup-1.2.2024_03-04-05_bob/");
  // Names are kept as given, so hostile ones can be made.
  const auto seen = ReadBack(*Build({File("./homedir/../../etc/x", "x")}, Compression::kNone));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].Name, "./homedir/../../etc/x");
}

}  // namespace
}  // namespace vestrion::foreignbackup
