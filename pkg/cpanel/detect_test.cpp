/*
 * Builds small archives in memory, runs Detect over their bytes and checks the verdict, user and
 * prefix. Gz turns a list of entries into archive bytes and DetectBytes wraps those in a source,
 * so each case is just a list of entries and a header limit. The table covers what counts as
 * evidence and how far the scan goes; the second test covers compression formats and damaged
 * input, where the error prefix tells which layer failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cpanel/cpanel.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::cpanel {
namespace {

namespace fb = foreignbackup;
using ::testing::StartsWith;

// A max of 0 selects Detect's own default limit.
base::Result<Detection> DetectBytes(std::string bytes, int max = 0) {
  archive::StringSource src(std::move(bytes));
  return Detect(src, max);
}

// A failed build is recorded as a test failure and yields empty bytes, so the result is not
// dereferenced.
std::string Gz(const std::vector<fb::Entry>& entries, fb::Compression c = fb::Compression::kGzip) {
  auto b = fb::Build(entries, c);
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// These names match no marker, so they only use up the header budget.
std::vector<fb::Entry> Padding(int n) {
  std::vector<fb::Entry> out;
  for (int i = 0; i < n; ++i) out.push_back(fb::File("pad/f" + std::to_string(i), "x"));
  return out;
}

TEST(DetectTest, Table) {
  struct Case {
    std::string Name;
    std::vector<fb::Entry> Entries;
    int Max;
    Detection Want;
  };
  // The 60 fillers put cp/bob at header 61 and version at 62: past the default of 50, within a
  // limit of 80.
  std::vector<fb::Entry> late = Padding(60);
  late.push_back(fb::File("cp/bob", "USER=bob\n"));
  late.push_back(fb::File("version", "11\n"));
  // Several cases hang on the prefix. A capital in backup-1.2.2024_Bob makes it unrecognised, so
  // cp/ and homedir/ stay buried in the full path and give no marker. After cp/alice, the later
  // cpmove-bob/ overrides the user. With a limit of 1, cpmove-bob/version is enough alone, but the
  // bare directory cpmove-bob/ gives one marker only.
  const Case cases[] = {
      {"cpmove after two headers",
       {fb::Dir("cpmove-bob/"), fb::File("cpmove-bob/version", "11"), fb::Dir("garbage")},
       2,
       {true, "bob", "cpmove-bob/"}},
      {"leading ./",
       {fb::Dir("./cpmove-bob/"), fb::File("./cpmove-bob/version", "11")},
       0,
       {true, "bob", "cpmove-bob/"}},
      {"leading slashes and dots",
       {fb::Dir("/./cpmove-bob/"), fb::Dir("//cpmove-bob/homedir/")},
       0,
       {true, "bob", "cpmove-bob/"}},
      {"WHM prefix",
       {fb::Dir("backup-1.2.2024_03-04-05_bob2-x/"), fb::Dir("backup-1.2.2024_03-04-05_bob2-x/homedir/")},
       0,
       {true, "bob2-x", "backup-1.2.2024_03-04-05_bob2-x/"}},
      {"WHM with capital is no prefix",
       {fb::Dir("backup-1.2.2024_Bob/"), fb::File("backup-1.2.2024_Bob/cp/Bob", ""),
        fb::Dir("backup-1.2.2024_Bob/homedir/")},
       0,
       {false, "", ""}},
      {"no prefix, cp and dnszones",
       {fb::File("cp/bob", "USER=bob\n"), fb::File("dnszones/example.com.db", "")},
       0,
       {true, "bob", ""}},
      {"version and homedir only", {fb::File("version", "11"), fb::Dir("homedir/")}, 0, {true, "", ""}},
      {"meta and version",
       {fb::File("meta/dbprefix", "1"), fb::File("packaged_in_version", "")},
       0,
       {true, "", ""}},
      {"prefix replaces the cp user",
       {fb::File("cp/alice", ""), fb::Dir("cpmove-bob/")},
       0,
       {true, "bob", "cpmove-bob/"}},
      {"DirectAdmin backup",
       {fb::File("backup/user.conf", "username=bob\n"), fb::File("backup/domains.conf", ""),
        fb::File("domains/example.com/public_html/index.html", "x")},
       0,
       {false, "", ""}},
      {"max 1, prefix and version in one header",
       {fb::File("cpmove-bob/version", "11")},
       1,
       {true, "bob", "cpmove-bob/"}},
      {"max 1, prefix directory only",
       {fb::Dir("cpmove-bob/"), fb::File("cpmove-bob/version", "11")},
       1,
       {false, "", ""}},
      {"markers beyond the default budget", late, 0, {false, "", ""}},
      {"markers within a larger budget", late, 80, {true, "bob", ""}},
  };
  for (const Case& c : cases) {
    auto got = DetectBytes(Gz(c.Entries), c.Max);
    // The case name is streamed because the loop gives no other hint which row failed.
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    EXPECT_EQ(got->Found, c.Want.Found) << c.Name;
    EXPECT_EQ(got->User, c.Want.User) << c.Name;
    EXPECT_EQ(got->Prefix, c.Want.Prefix) << c.Name;
  }
}

TEST(DetectTest, OtherInputs) {
  const std::vector<fb::Entry> entries = fb::Cpanel(fb::CpmovePrefix("bob"), {fb::File("version", "11")});
  // A plain or zstd archive must give success with Found false, not an error, even though its
  // entries would match.
  for (const fb::Compression c : {fb::Compression::kNone, fb::Compression::kZstd}) {
    auto got = DetectBytes(Gz(entries, c));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Found);
  }
  auto two_members = DetectBytes(Gz(entries, fb::Compression::kGzipTwoMembers));
  ASSERT_TRUE(two_members);
  EXPECT_TRUE(two_members->Found);

  // Empty input and a gzip header cut after three bytes are errors of the gzip layer, unlike the
  // formats above.
  for (const std::string& bytes : {std::string(), std::string("\x1f\x8b\x08", 3)}) {
    auto got = DetectBytes(bytes);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("cpanel.detect: gzip: "));
  }
  // Gzip of something that is no tar, and a tar cut in its first header.
  std::string cut = Gz({fb::File("cpmove-bob/version", std::string(5000, 'v'))}, fb::Compression::kNone);
  // The cut at 300 bytes falls inside the first 512-byte tar header. It is made on the
  // uncompressed archive and gzipped afterwards, so the gzip layer succeeds and the failure comes
  // from tar.
  for (const std::string& plain : {std::string(4096, 'z'), cut.substr(0, 300)}) {
    auto got = DetectBytes(*fb::Gzip(plain));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("cpanel.detect: tar: "));
  }
}

}  // namespace
}  // namespace vestrion::cpanel
