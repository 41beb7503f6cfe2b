/*
 * Runs Detect on small archives built in memory, and scanKey on literal text. Built turns a list
 * of entries into compressed bytes, and DetectBytes wraps those bytes in a source and passes on
 * the header budget, 80 unless a test chooses another. The table checks which combinations of
 * markers count and which username results. The remaining tests cover the edges: the header
 * budget, input that is answered with "not found", and damaged streams that must be reported as
 * errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/directadmin/directadmin.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::directadmin {
namespace {

namespace fb = foreignbackup;
using fb::Compression;

base::Result<Detection> DetectBytes(std::string bytes, int max = 80) {
  archive::StringSource src(std::move(bytes));
  return Detect(src, max);
}

// A failed build is recorded without stopping the test, and the empty string returned then makes
// Detect answer "not found". A case that expects false could still match, so the recorded failure
// is what reveals the problem.
std::string Built(const std::vector<fb::Entry>& entries, Compression c) {
  auto b = fb::Build(entries, c);
  EXPECT_TRUE(b) << b.error().str();
  return b ? *b : std::string();
}

TEST(Detect, MarkersTable) {
  const struct {
    std::string name;
    std::vector<fb::Entry> entries;
    bool found;
    std::string user;
  } cases[] = {
      {"user.conf and domains.conf",
       {fb::File("backup/user.conf", "  username=bob  \nemail=b@x"),
        fb::File("backup/domains.conf", "x.com")},
       true,
       "bob"},
      {"domains.conf and a domain's domain.conf",
       {fb::File("backup/domains.conf", "x.com"), fb::File("domains/x.com/domain.conf", "")},
       true,
       ""},
      {"backup/<domain>/domain.conf counts",
       {fb::File("backup/user.conf", "username=al"), fb::File("backup/x.com/domain.conf", "")},
       true,
       "al"},
      {"reserved directory is no domain",
       {fb::File("backup/user.conf", "username=bob"), fb::File("backup/dns/domain.conf", "")},
       false,
       ""},
      {"domain.conf one level deeper",
       {fb::File("backup/user.conf", "username=bob"), fb::File("domains/x.com/sub/domain.conf", "")},
       false,
       ""},
      {"leading ./ and /",
       {fb::File("./backup/user.conf", "username=bob"), fb::File("/backup/domains.conf", "")},
       true,
       "bob"},
      {"leading dots of any count",
       {fb::Dir("./"), fb::File(".//./backup/user.conf", "username=bob"),
        fb::File("..backup/domains.conf", "")},
       true,
       "bob"},
      {"user.conf as a link counts without a name",
       {fb::Symlink("backup/user.conf", "elsewhere"), fb::File("backup/domains.conf", "")},
       true,
       ""},
      {"later user.conf with a name replaces",
       {fb::File("backup/user.conf", "username=one"), fb::File("backup/user.conf", "email=x"),
        fb::File("backup/user.conf", "username=two"), fb::File("backup/domains.conf", "")},
       true,
       "two"},
      {"blanks around = give no name",
       {fb::File("backup/user.conf", "username = bob"), fb::File("backup/domains.conf", "")},
       true,
       ""},
      {"one marker only", {fb::File("backup/user.conf", "username=bob")}, false, ""},
  };
  // Each case runs under three compressions, so an answer must not depend on the container,
  // including a gzip stream made of two members.
  for (const auto& c : cases) {
    for (const Compression comp : {Compression::kGzip, Compression::kZstd, Compression::kGzipTwoMembers}) {
      auto d = DetectBytes(Built(c.entries, comp));
      // The fatal check protects the two lines below, which read the result's value.
      ASSERT_TRUE(d) << c.name << ": " << d.error().str();
      EXPECT_EQ(d->Found, c.found) << c.name;
      EXPECT_EQ(d->Username, c.user) << c.name;
    }
  }
}

TEST(Detect, HeaderBudget) {
  std::vector<fb::Entry> entries;
  // These 80 names match no marker but still use up headers, which makes user.conf entry 81 and
  // domains.conf entry 82.
  for (int i = 0; i < 80; ++i)
    entries.push_back(fb::File("domains/x.com/public_html/f" + std::to_string(i), "x"));
  entries.push_back(fb::File("backup/user.conf", "username=bob"));
  entries.push_back(fb::File("backup/domains.conf", "x.com"));
  const std::string gz = Built(entries, Compression::kGzip);
  // With 80 headers neither marker is reached. A budget of 82 is the smallest that reaches both,
  // since 81 would stop after user.conf with one marker.
  auto late = DetectBytes(gz, 80);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->Found);
  auto wide = DetectBytes(gz, 82);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->Found);
  // Less than 1 means 50 headers.
  auto dflt = DetectBytes(gz, 0);
  ASSERT_TRUE(dflt);
  EXPECT_FALSE(dflt->Found);
  // Damage after the budget is not seen.
  auto cut = DetectBytes(gz.substr(0, gz.size() - 40), 3);
  EXPECT_TRUE(cut) << cut.error().str();
}

TEST(Detect, NotCompressedOrTooShortIsNoError) {
  const std::vector<fb::Entry> entries = {fb::File("backup/user.conf", "username=bob"),
                                          fb::File("backup/domains.conf", "x.com")};
  // A plain tar, empty input, three bytes of a gzip header and a zip signature must all give a
  // negative answer, not an error. The explicit length 3 fixes the size of the byte literal.
  for (const std::string& bytes : {Built(entries, Compression::kNone), std::string(),
                                   std::string("\x1f\x8b\x08", 3), std::string("PK\x03\x04 zip")}) {
    auto d = DetectBytes(bytes);
    ASSERT_TRUE(d) << d.error().str();
    EXPECT_FALSE(d->Found);
  }
}

TEST(Detect, DamagedStreamsAreErrors) {
  // The first two bytes mark the stream as gzip, but the next one is not the deflate method, so
  // opening fails. The expected prefix shows both layers: Detect wraps the error of the
  // decompressor.
  auto gz = DetectBytes(std::string("\x1f\x8b\xff\xff", 4) + std::string(40, 'x'));
  ASSERT_FALSE(gz);
  EXPECT_TRUE(gz.error().str().starts_with("directadmin.detect: directadmin.compress: gzip: "))
      << gz.error().str();

  // A stream cut inside the budget.
  auto b = fb::Build({fb::File("backup/user.conf", "username=bob")}, Compression::kGzip);
  ASSERT_TRUE(b);
  // Half of the compressed bytes are missing and the budget of 80 is not used up, so the damage
  // has to surface as an error.
  auto cut = DetectBytes(b->substr(0, b->size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().str().starts_with("directadmin.detect: ")) << cut.error().str();
}

TEST(ScanKey, Table) {
  // The second line is trimmed to "username=  bob", and trimming the value gives "bob". The third
  // line is not reached.
  EXPECT_EQ(scanKey("a=1\n  username=  bob \nusername=x", "username"), "bob");
  EXPECT_EQ(scanKey("username =bob\n", "username"), "");
  EXPECT_EQ(scanKey("usernames=bob\n", "username"), "");
  // An empty first value is final; the later "late" must not replace it.
  EXPECT_EQ(scanKey("username=\nusername=late", "username"), "");
}

}  // namespace
}  // namespace vestrion::directadmin
