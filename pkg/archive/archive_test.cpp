/*
 * Builds archives in memory and checks what the writer puts into them and what the reader makes of
 * them. Most cases go through WriteArchive, or through Craft for entry sequences a writer would
 * not produce, and then through Walk, which records what ReadAll hands to its handler. Where that
 * view hides something, such as directories, pax headers or the effect of real tar, the stream is
 * read with libarchive or the tar command instead. Writers borrow both their sink and their
 * manifest, so the tests declare these before the writer or outside its scope.
 */
#include "pkg/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/archive/crafttest.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::archive {
namespace {

using crafttest::Craft;
using crafttest::Kind;
using crafttest::ManifestEntry;

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; a refused
// archive is therefore recorded as a failure and comes back as null.
std::unique_ptr<Reader> Open(std::string data) {
  auto r = Reader::New(std::make_unique<StringSource>(std::move(data)));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

struct Seen {
  std::string Name;
  std::string Body;
};

// Fills seen with the name and full body of the entries that reach the handler, in archive order.
// What ReadAll keeps to itself, such as the manifest, shows up in the result or not at all.
ReadResult Walk(const std::string& data, std::vector<Seen>& seen) {
  auto r = Open(data);
  return r->ReadAll([&](const EntryHeader& h, ByteSource& content) -> base::Result<void> {
    Seen s{h.Name, ""};
    // Smaller than many bodies on purpose of the loop: content arrives in pieces until Read
    // answers 0, so a 100-byte body needs at least two reads before the end is seen.
    char buf[64];
    for (;;) {
      auto n = content.Read(buf);
      // Handing the error back keeps a failed read from passing as the end of the content, which
      // would record a shortened body.
      if (!n) return n.error();
      if (*n == 0) break;
      s.Body.append(buf, *n);
    }
    seen.push_back(s);
    return {};
  });
}

std::vector<std::string> Names(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.Name);
  return out;
}

// The schema version starts as "1", unlike the "1.2" that Close stores, so a test can tell that
// Close set it.
Manifest SampleManifest() {
  Manifest m;
  m.SchemaVersion = "1";
  m.CreatedAt = base::Time::FromUnix(1714558830);
  m.SourceServer.Hostname = "h1";
  m.Account = {.ID = 7, .Username = "alice", .UID = 1001, .GID = 1001, .HomeDir = "/home/u1001"};
  m.DBs.push_back({.Engine = "mariadb", .Name = "u1001_wp", .DumpFile = "mariadb/u1001_wp.sql.gz"});
  return m;
}

// Takes the manifest by non-const reference because Close updates its schema version. The entries
// from fill go in before Close, which leaves the manifest as the last entry.
std::string WriteArchive(Manifest& m, const std::function<void(Writer&)>& fill = nullptr) {
  StringSink sink;
  auto w = Writer::New(sink);
  EXPECT_TRUE(w);
  (*w)->SetManifest(&m);
  // An ASSERT that fails inside fill leaves just that callback; Close still runs and the test goes
  // on with whatever was added.
  if (fill) fill(**w);
  auto closed = (*w)->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  return sink.Data;
}

TEST(ArchiveTest, ManifestIsWrittenAsIndentedJSONWithItsSchemaVersion) {
  Manifest m = SampleManifest();
  const std::string data = WriteArchive(m);
  EXPECT_EQ(m.SchemaVersion, "1.2");  // the caller's record is changed
  std::string text;
  auto r = Open(data);
  // The manifest is never handed to a handler: read it through the raw entries instead.
  std::vector<Seen> seen;
  auto out = Walk(data, seen);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(out.Manifest);
  // Holds because m was already changed by Close: both sides carry version "1.2".
  EXPECT_EQ(*out.Manifest, m);
  auto json = MarshalManifest(m);
  ASSERT_TRUE(json);
  // Compared as exact text, so field order, two-space indentation and the null for an unset
  // component list are all pinned. The time is 1714558830 written in UTC.
  EXPECT_EQ(*json, R"({
  "schema_version": "1.2",
  "created_at": "2024-05-01T10:20:30Z",
  "source_server": {
    "hostname": "h1"
  },
  "account": {
    "id": 7,
    "username": "alice",
    "uid": 1001,
    "gid": 1001,
    "home_dir": "/home/u1001"
  },
  "databases": [
    {
      "engine": "mariadb",
      "name": "u1001_wp",
      "dump_file": "mariadb/u1001_wp.sql.gz"
    }
  ],
  "components_included": null
})");
}

TEST(ArchiveTest, CloseTwiceAndCloseWithoutManifest) {
  StringSink sink;
  auto w = Writer::New(sink);
  ASSERT_TRUE(w);
  // A Close refused for lack of a manifest must not finish the writer: the same writer closes
  // properly once one is set.
  auto no = (*w)->Close();
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().Is(ErrNoManifest));
  EXPECT_EQ(no.error().Message(), "archive: no manifest set");
  Manifest m;
  (*w)->SetManifest(&m);
  ASSERT_TRUE((*w)->Close());
  const size_t size = sink.Data.size();
  // Closing again succeeds and must leave the sink's size alone, or a second end would follow the
  // finished stream.
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(sink.Data.size(), size);
}

TEST(ArchiveTest, WalkTable) {
  struct Case {
    std::string Name;
    std::vector<crafttest::Entry> Entries;
    std::vector<std::string> Handled;
    std::string Hostname;  // of the manifest returned; empty: none
    // Start of the expected error text; empty means the walk must succeed.
    std::string Err;
  };
  // The smallest manifest that can be told apart from another: its hostname shows which one the
  // walk returned.
  const auto manifest = [](const std::string& host) {
    return ManifestEntry(R"({"source_server":{"hostname":")" + host + R"("}})");
  };
  const std::vector<Case> cases = {
      {"only the manifest", {manifest("a")}, {}, "a", ""},
      {"manifest in the middle",
       {{.Name = "x", .Body = "1"}, manifest("a"), {.Name = "y", .Body = "2"}},
       {"x", "y"},
       "a",
       ""},
      {"two manifests: the last counts", {manifest("a"), manifest("b")}, {}, "b", ""},
      {"no manifest", {{.Name = "x"}, {.Name = "y"}}, {"x", "y"}, "", "archive: manifest not found"},
      {"signature skipped",
       {{.Name = "signature.hmac", .Body = "sig"}, manifest("a"), {.Name = "signature.hmac"}},
       {},
       "a",
       ""},
      {"directories skipped, links handed over",
       {{.Name = "d/", .Type = Kind::kDir},
        {.Name = "d/l", .Type = Kind::kSymlink, .Link = "x"},
        manifest("a")},
       {"d/l"},
       "a",
       ""},
      {"bad manifest", {{.Name = "vestrion-backup.json", .Body = "{"}}, {}, "", "archive: parse manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Seen> seen;
    auto out = Walk(Craft(c.Entries), seen);
    EXPECT_EQ(Names(seen), c.Handled);
    if (c.Err.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.Message();
    } else {
      ASSERT_TRUE(out.Err);
      // Compared by prefix because a parse failure goes on with the parser's own detail after
      // "archive: parse manifest: ".
      EXPECT_TRUE(out.Err.Message().starts_with(c.Err)) << out.Err.Message();
    }
    if (c.Hostname.empty()) {
      EXPECT_FALSE(out.Manifest);
    } else {
      ASSERT_TRUE(out.Manifest);
      EXPECT_EQ(out.Manifest->SourceServer.Hostname, c.Hostname);
    }
  }
}

TEST(ArchiveTest, RefusesWhatIsNotZstd) {
  for (const std::string& data : {std::string(), std::string(1024, '\0'), std::string("not an archive")}) {
    auto r = Reader::New(std::make_unique<StringSource>(data));
    // Refusal may come when the reader is made or at the first walk, and either passes. The error
    // text is checked just for the first.
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("archive: zstd reader: ")) << r.error().Message();
      continue;
    }
    auto out = (*r)->ReadAll();
    EXPECT_TRUE(out.Err);
  }
}

TEST(ArchiveTest, StreamMustMatchItsSize) {
  Manifest m;
  StringSink sink;
  auto w = Writer::New(sink);
  ASSERT_TRUE(w);
  StringSource longer("12345");
  EXPECT_FALSE((*w)->WriteStream("a", 0644, 3, longer));
  // A fresh writer takes the second case, so its failure cannot be a leftover of the first, which
  // broke off inside an entry.
  auto w2 = Writer::New(sink);
  StringSource shorter("12");
  EXPECT_FALSE((*w2)->WriteStream("b", 0644, 3, shorter));
}

// A writer dropped unclosed, between entries or inside one, adds nothing more to its sink.
TEST(ArchiveTest, AbandonedWriterWritesNothingMore) {
  for (const bool mid_entry : {false, true}) {
    StringSink sink;
    size_t before = 0;
    {
      auto w = Writer::New(sink);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->WriteFile("a", 0644, std::string(300000, 'x')));
      StringSource shorter("12");
      if (mid_entry) {
        // Three bytes are declared and the source holds two, so the writer is dropped while the
        // entry is still incomplete.
        EXPECT_FALSE((*w)->WriteStream("b", 0644, 3, shorter));
      }
      // Measured while the writer still lives; the block's end destroys it, and the comparison
      // after it shows what the destructor added.
      before = sink.Data.size();
    }
    EXPECT_EQ(sink.Data.size(), before);
  }
}

// A truncated archive (a writer that was never closed, or a file cut short) is refused.
TEST(ArchiveTest, TruncatedArchiveIsRefused) {
  Manifest m = SampleManifest();
  const std::string data =
      WriteArchive(m, [](Writer& w) { ASSERT_TRUE(w.WriteFile("a", 0644, std::string(5000, 'x'))); });
  // One cut loses half the archive, the other its last 8 bytes, so damage at the very end must be
  // noticed too.
  for (size_t cut : {data.size() / 2, data.size() - 8}) {
    auto r = Reader::New(std::make_unique<StringSource>(data.substr(0, cut)));
    if (!r) continue;
    EXPECT_TRUE((*r)->ReadAll().Err);
  }
}

// TypeFlags lists the tar header type flags of the decompressed stream in order ('x' is a
// pax extended header).
std::string TypeFlags(const std::string& data) {
  // The raw format yields the decompressed bytes as the data of a single entry. Reading it as tar
  // would absorb the pax headers that this function has to show.
  struct ::archive* a = archive_read_new();
  archive_read_support_filter_zstd(a);
  archive_read_support_format_raw(a);
  archive_read_open_memory(a, data.data(), data.size());
  archive_entry* e = nullptr;
  std::string tar;
  if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
      tar.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  std::string flags;
  // Stops at a block starting with a zero byte, as the blocks that end a tar stream do, or when
  // less than a full 512-byte header is left.
  for (size_t off = 0; off + 512 <= tar.size() && tar[off] != '\0';) {
    // In a tar header the type flag is the byte at offset 156, and the size is 12 characters of
    // octal text at offset 124.
    flags += tar[off + 156];
    const int64_t size = std::strtoll(tar.substr(off + 124, 12).c_str(), nullptr, 8);
    // Content is padded to whole blocks: a size of 1 moves on by 512 + 512 = 1024 bytes, a size of
    // 0 by the header's 512 alone.
    off += 512 + static_cast<size_t>((size + 511) / 512 * 512);
  }
  return flags;
}

TEST(ArchiveTest, PaxHeaderOnlyWhereUstarCannotHoldTheValue) {
  Manifest m;
  // The last component has 140 characters. The ustar name field holds 100 and its prefix field can
  // take over text just up to a slash, so no split fits.
  const std::string long_name = "home/u1/" + std::string(120, 'a') + "/" + std::string(140, 'b');
  const std::string data = WriteArchive(m, [&](Writer& w) {
    ASSERT_TRUE(w.WriteFile("short", 0644, "x"));
    ASSERT_TRUE(w.WriteFile(long_name, 0644, "x"));
    ASSERT_TRUE(w.WriteFile("home/caf\xc3\xa9", 0644, "x"));
  });
  // short, long name (pax), non-ASCII name (pax), manifest
  EXPECT_EQ(TypeFlags(data), "0x0x00");
}

// Gives the wait status of system(), not a plain exit code; 0 means the shell ran and the command
// succeeded.
int Shell(const std::string& cmd) {
  return std::system(cmd.c_str());
}

TEST(ArchiveTest, InteroperatesWithTarZstd) {
  testutil::TempDir tmp;
  Manifest m = SampleManifest();
  // The final component of 120 characters is too long for ustar, so tar has to understand our pax
  // header. The first 150 characters are the directory name given to tar on the way back.
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
  const std::string data = WriteArchive(m, [&](Writer& w) {
    ASSERT_TRUE(w.WriteFile("home/u1001/a.txt", 0640, "hello"));
    ASSERT_TRUE(w.WriteFile(long_name, 0600, "long"));
  });
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("ours.vra"), data));
  ASSERT_EQ(::mkdir(tmp.Join("x").c_str(), 0755), 0);
  ASSERT_EQ(Shell("tar --zstd -xf " + tmp.Join("ours.vra") + " -C " + tmp.Join("x")), 0);
  EXPECT_EQ(*base::ReadFile(tmp.Join("x/home/u1001/a.txt")), "hello");
  EXPECT_EQ(*base::ReadFile(tmp.Join("x/" + long_name)), "long");
  EXPECT_TRUE(base::ReadFile(tmp.Join("x/vestrion-backup.json"))->find("\"schema_version\": \"1.2\"") !=
              std::string::npos);

  // And back: what tar makes, the reader reads.
  ASSERT_EQ(Shell("cd " + tmp.Join("x") + " && tar --zstd --format=pax -cf ../theirs.tar.zst home " +
                  long_name.substr(0, 150) + " vestrion-backup.json"),
            0);
  auto r = Reader::New(std::make_unique<StringSource>(*base::ReadFile(tmp.Join("theirs.tar.zst"))));
  ASSERT_TRUE(r);
  // A new directory, so the files checked below can come from tar's archive alone and not from the
  // extraction into x.
  ASSERT_EQ(::mkdir(tmp.Join("y").c_str(), 0755), 0);
  auto out = (*r)->ExtractTo(tmp.Join("y"));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Manifest->Account.UID, 1001U);
  EXPECT_EQ(*base::ReadFile(tmp.Join("y/" + long_name)), "long");
}

// The chmod after writing sets the mode exactly, whatever the umask, including set-id bits such as
// 04755.
void Touch(const std::string& path, const std::string& body, mode_t mode = 0644) {
  ASSERT_TRUE(base::WriteFileAtomic(path, body));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ArchiveTest, TreeAddingTable) {
  testutil::TempDir tmp;
  const std::string home = tmp.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0701), 0);
  ASSERT_EQ(::mkdir((home + "/backups").c_str(), 0700), 0);
  Touch(home + "/backups/old.vra", "skip me");
  ASSERT_EQ(::mkdir((home + "/site").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/site/backups").c_str(), 0755), 0);
  Touch(home + "/site/backups/keep", "deeper backups are archived");
  // Archived as 0755: the set-user-ID bit must not survive.
  Touch(home + "/site/suid", "s", 04755);
  ASSERT_EQ(::symlink("/etc/passwd", (home + "/site/abs").c_str()), 0);
  ASSERT_EQ(::link((home + "/site/suid").c_str(), (home + "/site/hard").c_str()), 0);
  // Neither a directory, a symbolic link nor a regular file, so the walk leaves it out and the
  // expected names lack it.
  ASSERT_EQ(::mkfifo((home + "/site/fifo").c_str(), 0644), 0);

  Manifest m;
  const std::string data = WriteArchive(m, [&](Writer& w) {
    // The test sees full paths on disk, so it drops the top-level backups with its content but
    // keeps site/backups.
    auto ok = w.AddTree("home/u1001", home, [&](const std::string& p) { return p != home + "/backups"; });
    ASSERT_TRUE(ok) << ok.error().Message();
  });
  struct Got {
    std::string Name;
    uint32_t Mode;
    std::string Link;
    int64_t Size;
  };
  std::vector<Got> got;
  auto r = Open(data);
  // Directories do not reach ReadAll's handler: look at the raw stream.
  struct ::archive* a = archive_read_new();
  archive_read_support_filter_zstd(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, data.data(), data.size());
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Copied into strings at once, as libarchive reuses the entry for the next header. The link
    // target is null for anything but a symbolic link, and archive_entry_perm includes set-id
    // bits, so the mode check below would catch one.
    got.push_back({archive_entry_pathname(e), static_cast<uint32_t>(archive_entry_perm(e)),
                   archive_entry_symlink(e) ? archive_entry_symlink(e) : "", archive_entry_size(e)});
  }
  archive_read_free(a);
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(g.Name);
  // Pins the order as well: a directory precedes its content, siblings are sorted by name, the
  // root has no entry of its own and the manifest comes last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"home/u1001/site/", "home/u1001/site/abs", "home/u1001/site/backups/",
                                      "home/u1001/site/backups/keep", "home/u1001/site/hard",
                                      "home/u1001/site/suid", "vestrion-backup.json"}));
  EXPECT_EQ(got[1].Link, "/etc/passwd");
  EXPECT_EQ(got[4].Size, 1);  // a hard link is a full copy
  EXPECT_EQ(got[5].Mode, 0755U);
}

TEST(ArchiveTest, FileThatShrankFailsTheBuild) {
  testutil::TempDir tmp;
  Touch(tmp.Join("f"), "abc");
  struct ::stat st {};
  ASSERT_EQ(::stat(tmp.Join("f").c_str(), &st), 0);
  StringSink sink;
  auto w = Writer::New(sink);
  base::UniqueFd fd(::open(tmp.Join("f").c_str(), O_RDONLY));
  FdSource src(std::move(fd));
  // The file holds 3 bytes and 4 are declared, as if it had lost one between stat and reading.
  EXPECT_FALSE((*w)->WriteStream("f", 0644, st.st_size + 1, src));
}

}  // namespace
}  // namespace vestrion::archive
