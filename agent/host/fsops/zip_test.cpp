#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/fsops/fsops.h"
#include "agent/host/fsops/testhome.h"
#include "pkg/testutil/peakrss.h"

namespace vestrion::agent::fsops {
namespace {

using testing::TestHome;

// RawZip writes zip archives byte by byte, so that a test can state what a hostile
// archive holds: any entry name, a declared size that lies, a link entry.
class RawZip {
 public:
  struct Entry {
    std::string Name;
    std::string Data;
    bool Deflate = false;
    std::optional<uint64_t> DeclaredSize;  // what the headers claim; the data's size when unset
    uint32_t UnixMode = 0100644;
  };

  void Add(Entry e) { entries_.push_back(std::move(e)); }

  std::string Bytes() const {
    std::string out;
    std::string central;
    for (const auto& e : entries_) {
      const std::string data = e.Deflate ? DeflateRaw(e.Data) : e.Data;
      const uint32_t crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), static_cast<uInt>(e.Data.size())));
      const uint64_t usize = e.DeclaredSize.value_or(e.Data.size());
      const bool zip64 = usize >= 0xFFFFFFFFULL;
      std::string extra;
      if (zip64) {
        Put16(extra, 0x0001);
        Put16(extra, 16);
        Put64(extra, usize);
        Put64(extra, data.size());
      }
      const auto offset = static_cast<uint32_t>(out.size());
      const uint16_t method = e.Deflate ? 8 : 0;
      Put32(out, 0x04034b50);
      Put16(out, zip64 ? 45 : 20);
      Put16(out, 0);
      Put16(out, method);
      Put16(out, 0);
      Put16(out, 0x21);
      Put32(out, crc);
      Put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size()));
      Put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
      Put16(out, static_cast<uint16_t>(e.Name.size()));
      Put16(out, static_cast<uint16_t>(extra.size()));
      out += e.Name;
      out += extra;
      out += data;

      Put32(central, 0x02014b50);
      Put16(central, (3 << 8) | 45);  // made on Unix
      Put16(central, zip64 ? 45 : 20);
      Put16(central, 0);
      Put16(central, method);
      Put16(central, 0);
      Put16(central, 0x21);
      Put32(central, crc);
      Put32(central, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size()));
      Put32(central, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
      Put16(central, static_cast<uint16_t>(e.Name.size()));
      Put16(central, static_cast<uint16_t>(extra.size()));
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      Put32(central, e.UnixMode << 16);
      Put32(central, offset);
      central += e.Name;
      central += extra;
    }
    const auto cd_offset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(entries_.size()));
    Put16(out, static_cast<uint16_t>(entries_.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, cd_offset);
    Put16(out, 0);
    return out;
  }

 private:
  static void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<uint16_t>(v >> 16));
  }
  static void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v & 0xFFFFFFFF));
    Put32(s, static_cast<uint32_t>(v >> 32));
  }
  static std::string DeflateRaw(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::vector<Entry> entries_;
};

// DirEntriesZip writes n directory entries with libarchive (which adds the 64-bit end
// records that more than 65535 entries need).
void DirEntriesZip(const std::string& path, int64_t n) {
  ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  for (int64_t i = 0; i < n; ++i) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, "d/");
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// Failing stands for a decoder that could not read the archive: its failure comes first.
class Failing final : public archive::EntrySource {
 public:
  explicit Failing(base::Error err) : err_(std::move(err)) {}
  base::Result<std::optional<archive::EntryHeader>> Next() override { return err_; }
  archive::ByteSource& Content() override { return empty_; }

 private:
  base::Error err_;
  archive::StringSource empty_{""};
};

// Decoded hands fn the entries of the archive at rel, decoded here in the test's own process:
// the agent leaves that to vestrion-unpack, run as the account.
template <typename F>
auto Decoded(int home, const std::string& rel, F&& fn)
    -> decltype(fn(std::declval<archive::EntrySource&>())) {
  auto in = OpenArchive(home, rel);
  if (!in) return in.error();
  auto entries = archive::Decode(in->get(), archive::Format::kZip);
  if (!entries) {
    Failing failed(entries.error());
    return fn(failed);
  }
  return fn(**entries);
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }

  template <typename F>
  auto As(F&& fn) {
    return homes_.WithUser(h_.uid(), std::forward<F>(fn));
  }

  void PutArchive(const std::string& rel, const RawZip& zip) const {
    h_.WriteOwned(h_.In(rel), zip.Bytes(), 0644);
  }

  base::Result<ExtractResult> ExtractAs(const std::string& rel, const std::string& dest,
                                        const ExtractLimits& limits = {}) {
    return As([&](int home) {
      return Decoded(home, rel, [&](archive::EntrySource& e) { return Extract(home, e, dest, limits); });
    });
  }

  TestHome h_;
  Homes homes_{h_.Root()};
};

TEST(SafeZipNameTest, VetsEntryNames) {
  struct Case {
    std::string In;
    std::string Want;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt", ""},
      {"a\\b\\c.txt", "a/b/c.txt", ""},
      {"dir/", "dir", ""},
      {"a/../b", "b", ""},
      {"", "", "empty name"},
      {std::string("a\0b", 3), "", "NUL in name"},
      {"/etc/passwd", "", "absolute path"},
      {"\\etc\\passwd", "", "absolute path"},
      {"./", "", "empty after clean"},
      {"../../etc/x", "", "escapes destination"},
      {"a/../../x", "", "escapes destination"},
      {"..\\x", "", "escapes destination"},
  };
  for (const auto& c : cases) {
    auto got = SafeZipName(c.In);
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << c.In;
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got) << c.In;
      EXPECT_EQ(got.error().str(), c.Err) << c.In;
    }
  }
}

TEST_F(ZipTest, ZipThenExtractRoundTrips) {
  h_.MkdirOwned(h_.In("site/css"));
  h_.WriteOwned(h_.In("site/index.html"), std::string(100000, 'i'), 0640);
  h_.WriteOwned(h_.In("site/css/a.css"), "body{}", 0600);
  h_.WriteOwned(h_.In("site/caf\u00e9 \u65e5\u672c.txt"), "utf", 0644);
  h_.Symlink("index.html", "site/link");
  auto zipped = As([&](int home) { return Zip(home, {"site"}, "site.zip"); });
  ASSERT_TRUE(zipped) << zipped.error().str();
  EXPECT_EQ(zipped->Entries, 5);  // site, css, a.css, index.html, the UTF-8 name; not the link
  EXPECT_EQ(zipped->Size, static_cast<int64_t>(std::filesystem::file_size(h_.In("site.zip"))));
  EXPECT_LT(zipped->Size, 10000);  // deflated

  auto extracted = ExtractAs("site.zip", "out");
  ASSERT_TRUE(extracted) << extracted.error().str();
  EXPECT_EQ(extracted->Entries, 5);
  EXPECT_EQ(extracted->Bytes, 100009);
  EXPECT_EQ(TestHome::Read(h_.In("out/site/caf\u00e9 \u65e5\u672c.txt")), "utf");
  EXPECT_EQ(TestHome::Read(h_.In("out/site/index.html")), std::string(100000, 'i'));
  EXPECT_EQ(TestHome::Read(h_.In("out/site/css/a.css")), "body{}");
  EXPECT_FALSE(TestHome::Exists(h_.In("out/site/link")));
  // Extracted files get fixed modes and belong to the account.
  EXPECT_EQ(TestHome::ModeOf(h_.In("out/site/css/a.css")) & 0777, 0644U);
  EXPECT_EQ(TestHome::ModeOf(h_.In("out/site/css")) & 0777, 0755U);
  EXPECT_EQ(TestHome::OwnerOf(h_.In("out/site/index.html")), h_.uid());
}

TEST_F(ZipTest, ZipReplacesItsDestinationAndSkipsItself) {
  h_.MkdirOwned(h_.In("d"));
  h_.WriteOwned(h_.In("d/f"), "f", 0644);
  h_.WriteOwned(h_.In("d/all.zip"), "not a zip", 0644);
  // The archive lies inside the directory it packs: it is not packed into itself.
  auto zipped = As([&](int home) { return Zip(home, {"d", "d/all.zip"}, "d/all.zip"); });
  ASSERT_TRUE(zipped) << zipped.error().str();
  EXPECT_EQ(zipped->Entries, 2);  // d, d/f

  auto none = As([&](int home) { return Zip(home, {}, "x.zip"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().str(), "fsops.zip: no sources");
  auto onto_dir = As([&](int home) { return Zip(home, {"d/f"}, "d"); });
  ASSERT_FALSE(onto_dir);
}

TEST_F(ZipTest, HostileEntryNamesStopTheExtraction) {
  struct Case {
    std::string Name;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"../../etc/x", "fsops.extract: entry \"../../etc/x\": escapes destination"},
      {"/etc/passwd", "fsops.extract: entry \"/etc/passwd\": absolute path"},
      {"./", "fsops.extract: entry \"./\": empty after clean"},
      {"ok/../../../x", "fsops.extract: entry \"ok/../../../x\": escapes destination"},
  };
  for (const auto& c : cases) {
    RawZip zip;
    zip.Add({.Name = "first.txt", .Data = "1"});
    zip.Add({.Name = c.Name, .Data = "pwned"});
    PutArchive("bad.zip", zip);
    auto r = ExtractAs("bad.zip", "dest");
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().str(), c.Err);
    EXPECT_EQ(TestHome::Read(h_.In("dest/first.txt")), "1") << "entries before it stay";
  }
  EXPECT_EQ(h_.OutsideState().find("pwned"), std::string::npos);
  EXPECT_FALSE(TestHome::Exists(h_.Root() + "/x"));
  EXPECT_FALSE(TestHome::Exists(h_.In("x")));
}

// The question before an extraction names what it would put into its folder: each first path
// element once, whatever the archive's order, without the names an extraction refuses.
TEST_F(ZipTest, TopLevelNamesOfAnArchive) {
  RawZip zip;
  for (const char* name :
       {"site/index.html", "readme.txt", "site/css/a.css", "a\\b.txt", "../escape", "zeta/", "site/"}) {
    zip.Add({.Name = name, .Data = "x"});
  }
  PutArchive("top.zip", zip);
  const auto list = [&](size_t max_names, ExtractLimits limits = {}) {
    return As([&](int home) {
      return Decoded(home, "top.zip",
                     [&](archive::EntrySource& e) { return ListZipTopLevel(e, max_names, limits); });
    });
  };
  auto all = list(100);
  ASSERT_TRUE(all) << all.error().str();
  EXPECT_EQ(all->Names, (std::vector<std::string>{"a", "readme.txt", "site", "zeta"}));
  EXPECT_FALSE(all->Truncated);

  auto two = list(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Names, (std::vector<std::string>{"readme.txt", "site"})) << "the first two met, sorted";
  EXPECT_TRUE(two->Truncated);
  auto capped = list(100, {.MaxEntries = 1});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->Names, (std::vector<std::string>{"site"}));
  EXPECT_TRUE(capped->Truncated);

  h_.WriteOwned(h_.In("not.zip"), "not a zip", 0644);
  auto bad = As([&](int home) {
    return Decoded(home, "not.zip", [&](archive::EntrySource& e) { return ListZipTopLevel(e, 10); });
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().str().starts_with("fsops.extract: bad archive: ")) << bad.error().str();
}

TEST_F(ZipTest, BackslashesAndLinkEntriesAreWrittenAsPlainFiles) {
  RawZip zip;
  zip.Add({.Name = "a\\b\\c.txt", .Data = "abc"});
  zip.Add({.Name = "evil", .Data = "/etc/shadow", .UnixMode = 0120777});
  PutArchive("x.zip", zip);
  auto r = ExtractAs("x.zip", ".");
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(r->Entries, 2);
  EXPECT_EQ(TestHome::Read(h_.In("a/b/c.txt")), "abc");
  const mode_t evil = TestHome::ModeOf(h_.In("evil"));
  EXPECT_TRUE(S_ISREG(evil));
  EXPECT_EQ(evil & 0777, 0644U);
  EXPECT_EQ(TestHome::Read(h_.In("evil")), "/etc/shadow");
}

TEST_F(ZipTest, SizeCaps) {
  {
    RawZip zip;
    zip.Add({.Name = "huge", .Data = "tiny", .DeclaredSize = 4294967297ULL});
    PutArchive("huge.zip", zip);
    auto r = ExtractAs("huge.zip", "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().str(), "fsops.extract: entry \"huge\" too large");
    EXPECT_FALSE(TestHome::Exists(h_.In("out/huge")));
  }
  {
    // A bomb: 8 MiB of zeros deflate to a few KiB, and the headers claim 1000 bytes.
    RawZip zip;
    zip.Add({.Name = "bomb", .Data = std::string(8 << 20, '\0'), .Deflate = true, .DeclaredSize = 1000});
    PutArchive("bomb.zip", zip);
    auto r = ExtractAs("bomb.zip", "out");
    ASSERT_FALSE(r);
    EXPECT_LE(std::filesystem::file_size(h_.In("out/bomb")), 1000U);
  }
  {
    RawZip zip;
    for (int i = 0; i < 5; ++i) zip.Add({.Name = "f" + std::to_string(i), .Data = std::string(400, 'x')});
    PutArchive("total.zip", zip);
    auto r = ExtractAs("total.zip", "total", ExtractLimits{.MaxTotalBytes = 1000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().str(), "fsops.extract: total size cap exceeded");
    EXPECT_TRUE(TestHome::Exists(h_.In("total/f2")));  // the entry that passed the cap stays
    EXPECT_FALSE(TestHome::Exists(h_.In("total/f3")));
  }
}

TEST_F(ZipTest, EntryCap) {
  DirEntriesZip(h_.In("max.zip"), 200000);
  DirEntriesZip(h_.In("over.zip"), 200001);
  ::chown(h_.In("max.zip").c_str(), h_.uid(), h_.uid());
  ::chown(h_.In("over.zip").c_str(), h_.uid(), h_.uid());
  auto max = ExtractAs("max.zip", "m");
  ASSERT_TRUE(max) << max.error().str();
  EXPECT_EQ(max->Entries, 200000);
  auto over = ExtractAs("over.zip", "o");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().str(), "fsops.extract: entry cap 200000 exceeded");
}

TEST_F(ZipTest, ExtractOverwritesInPlaceButNeverThroughALinkOut) {
  h_.MkdirOwned(h_.In("dest"));
  h_.WriteOwned(h_.In("dest/keep.txt"), "old", 0600);
  RawZip zip;
  zip.Add({.Name = "keep.txt", .Data = "new"});
  PutArchive("a.zip", zip);
  ASSERT_TRUE(ExtractAs("a.zip", "dest"));
  EXPECT_EQ(TestHome::Read(h_.In("dest/keep.txt")), "new");
  EXPECT_EQ(TestHome::ModeOf(h_.In("dest/keep.txt")) & 0777, 0600U);

  const std::string before = h_.OutsideState();
  h_.Symlink(h_.outside() + "/victim", "dest/victim");
  h_.Symlink(h_.outside(), "dest/sub");
  for (const std::string name : {"victim", "sub/victim", "sub/new"}) {
    RawZip evil;
    evil.Add({.Name = name, .Data = "pwned"});
    PutArchive("evil.zip", evil);
    auto r = ExtractAs("evil.zip", "dest");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().str(), "invalid cross-device link") << name;
  }
  // A destination directory that is a link out.
  auto through = ExtractAs("a.zip", "dest/sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(h_.OutsideState(), before);
}

// Directories are made once and kept open across entries: many of them, in an order that
// returns to earlier ones, and one path deeper than all that is kept open at once.
TEST_F(ZipTest, ManyAndDeepDirectoriesExtract) {
  RawZip zip;
  for (int round = 0; round < 2; ++round) {
    for (int d = 0; d < 300; ++d) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(round);
      zip.Add({.Name = name, .Data = name});
    }
  }
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "x/";
  zip.Add({.Name = deep + "leaf", .Data = "deep"});
  zip.Add({.Name = deep + "x/", .Data = ""});
  zip.Add({.Name = "d0/f0", .Data = "again"});
  PutArchive("many.zip", zip);
  auto r = ExtractAs("many.zip", "out/many");
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(r->Entries, 603);
  for (int d = 0; d < 300; ++d) {
    for (int round = 0; round < 2; ++round) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(round);
      ASSERT_EQ(TestHome::Read(h_.In("out/many/" + name)), d == 0 && round == 0 ? "again" : name);
    }
  }
  EXPECT_EQ(TestHome::Read(h_.In("out/many/" + deep + "leaf")), "deep");
  EXPECT_TRUE(std::filesystem::is_directory(h_.In("out/many/" + deep + "x")));
  EXPECT_EQ(TestHome::ModeOf(h_.In("out/many/d7")) & 0777, 0755U);
  EXPECT_EQ(TestHome::OwnerOf(h_.In("out/many/" + deep + "leaf")), h_.uid());
}

// OneFile stands for a decoded zip of a single one-byte file under the given name.
class OneFile final : public archive::EntrySource {
 public:
  explicit OneFile(std::string name) : name_(std::move(name)) {}
  base::Result<std::optional<archive::EntryHeader>> Next() override {
    if (served_) return std::optional<archive::EntryHeader>();
    served_ = true;
    return std::optional<archive::EntryHeader>(
        archive::EntryHeader{.Name = name_, .Type = archive::EntryType::kFile, .Size = 1, .Mode = 0644});
  }
  archive::ByteSource& Content() override { return content_; }

 private:
  std::string name_;
  bool served_ = false;
  archive::StringSource content_{"x"};
};

// The levels of an entry's name are walked one handle at a time, not as copies of every
// prefix: a 20 KiB name of 10,000 levels raises the extracting process's peak resident size
// no more than a name of one level does (copies of its prefixes would take 100 MiB).
TEST_F(ZipTest, DeepNameTakesMemoryByItsLengthNotItsLengthSquared) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "a/";
  const auto measure = [&](const std::string& name, const std::string& dest) {
    const testutil::PeakRSS peak = testutil::MeasurePeakRSS([&] {
      OneFile entries(name);
      auto r = As([&](int home) { return Extract(home, entries, dest); });
      return r && r->Entries == 1 && r->Bytes == 1;
    });
    EXPECT_TRUE(peak.Ok) << name.size();
    std::cout << "a " << name.size() << "-byte name: peak RSS " << peak.Before / 1024 << " KiB before, "
              << peak.After / 1024 << " KiB after\n";
    return peak.Growth();
  };
  const int64_t shallow = measure("f", "shallow");
  const int64_t deeper = measure(deep + "f", "deep");
  if (testutil::kPeakRSSMeasuresTheSanitizer) return;
  EXPECT_LE(deeper, shallow + (int64_t{8} << 20));
}

// Links that stay inside the home are written through, as any open beneath the home does;
// a file standing where a directory is needed stops the extraction.
TEST_F(ZipTest, ExtractThroughLinksInsideTheHome) {
  h_.MkdirOwned(h_.In("real/dir"));
  h_.WriteOwned(h_.In("real/file.txt"), "old", 0644);
  h_.MkdirOwned(h_.In("dest"));
  h_.Symlink("../real/dir", "dest/dir");
  h_.Symlink("../real/file.txt", "dest/file.txt");
  RawZip zip;
  zip.Add({.Name = "dir/a.txt", .Data = "a"});
  zip.Add({.Name = "file.txt", .Data = "new"});
  PutArchive("in.zip", zip);
  auto r = ExtractAs("in.zip", "dest");
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(TestHome::Read(h_.In("real/dir/a.txt")), "a");
  EXPECT_EQ(TestHome::Read(h_.In("real/file.txt")), "new");

  const struct {
    std::string Name;
    std::string Err;
  } cases[] = {
      {"real/file.txt/", "file exists"},           // a directory entry where a file stands
      {"real/file.txt/x", "file exists"},          // a file in it
      {"real/file.txt/sub/x", "not a directory"},  // deeper below it
  };
  for (const auto& c : cases) {
    RawZip bad;
    bad.Add({.Name = c.Name, .Data = "x"});
    PutArchive("bad.zip", bad);
    auto failed = ExtractAs("bad.zip", ".");
    ASSERT_FALSE(failed) << c.Name;
    EXPECT_EQ(failed.error().str(), c.Err) << c.Name;
  }
  EXPECT_EQ(TestHome::Read(h_.In("real/file.txt")), "new");
}

TEST_F(ZipTest, DamagedArchiveFails) {
  RawZip good;
  good.Add({.Name = "a.txt", .Data = std::string(1000, 'a'), .Deflate = true});
  std::string flipped = good.Bytes();
  flipped[40] = static_cast<char>(flipped[40] ^ 0x55);  // inside the entry's deflated data
  const struct {
    std::string Name;
    std::string Bytes;
  } cases[] = {
      {"junk", "PK this is not an archive"},
      {"empty", ""},
      {"cut", good.Bytes().substr(0, 60)},
      {"flipped", flipped},
  };
  for (const auto& c : cases) {
    h_.WriteOwned(h_.In(c.Name + ".zip"), c.Bytes, 0644);
    auto r = ExtractAs(c.Name + ".zip", "out");
    ASSERT_FALSE(r) << c.Name;
    EXPECT_TRUE(r.error().str().starts_with("fsops.extract: bad archive: "))
        << c.Name << ": " << r.error().str();
  }
  h_.MkdirOwned(h_.In("dir.zip"));
  auto dir = ExtractAs("dir.zip", "out");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().str(), "is a directory") << "a system error comes as it is";
  auto missing = ExtractAs("none.zip", "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().str(), "no such file or directory");
}

}  // namespace
}  // namespace vestrion::agent::fsops
