#include "pkg/archive/entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/crafttest.h"

namespace vestrion::archive {
namespace {

using crafttest::Kind;

// Streamed is an entry as a walk saw it: its header and whatever content it gave.
struct Streamed {
  EntryHeader Header;
  std::string Content;
  bool operator==(const Streamed& o) const {
    const EntryHeader& a = Header;
    const EntryHeader& b = o.Header;
    return a.Name == b.Name && a.Type == b.Type && a.Size == b.Size && a.SizeKnown == b.SizeKnown &&
           a.Mode == b.Mode && a.LinkTarget == b.LinkTarget && a.UID == b.UID && a.GID == b.GID &&
           a.ModTime == b.ModTime && Content == o.Content;
  }
};

base::Result<std::vector<Streamed>> AllStreamed(EntrySource& src) {
  std::vector<Streamed> out;
  std::vector<char> buf(7);  // small reads: content crosses many frames and reads
  for (;;) {
    auto next = src.Next();
    if (!next) return next.error();
    if (!*next) return out;
    Streamed s{.Header = **next, .Content = {}};
    for (;;) {
      auto n = src.Content().Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      s.Content.append(buf.data(), *n);
    }
    out.push_back(std::move(s));
  }
}

std::string FramesOf(const std::string& archive_bytes, bool names_only = false) {
  auto reader = Reader::New(std::make_unique<StringSource>(archive_bytes));
  EXPECT_TRUE(reader) << reader.error().str();
  StringSink sink;
  auto ok = EncodeEntries((*reader)->Entries(), sink, names_only);
  EXPECT_TRUE(ok) << ok.error().str();
  return sink.Data;
}

const std::vector<crafttest::Entry> kHostileEntries = {
    {.Name = "../escape", .Body = "x"},
    {.Name = "/etc/shadow", .Body = "root::0:0:::::\n"},
    {.Name = "d", .Type = Kind::kSymlink, .Link = "/etc"},
    {.Name = "h", .Type = Kind::kHardlink, .Link = "/etc/shadow"},
    {.Name = "dev", .Type = Kind::kCharDev},
    {.Name = "suid", .Body = std::string(70000, 'a'), .Mode = 04755},
    {.Name = "dir/", .Type = Kind::kDir, .Mode = 0700},
    {.Name = "empty"},
    crafttest::ManifestEntry(),
};

// What the agent reads back is what the decoder read, entry for entry and byte for byte: the
// checks that follow see the hostile names, links and modes exactly as before.
TEST(EntryStreamTest, FramesCarryEveryEntryAsTheDecoderReadIt) {
  const std::string bytes = crafttest::Craft(kHostileEntries);
  auto reader = Reader::New(std::make_unique<StringSource>(bytes));
  ASSERT_TRUE(reader);
  auto direct = AllStreamed((*reader)->Entries());
  ASSERT_TRUE(direct) << direct.error().str();
  ASSERT_EQ(direct->size(), kHostileEntries.size());

  StringSource in(FramesOf(bytes));
  FrameSource frames(in);
  auto round = AllStreamed(frames);
  ASSERT_TRUE(round) << round.error().str();
  EXPECT_EQ(*round, *direct);
  EXPECT_TRUE(frames.Ended());
  EXPECT_FALSE(frames.Failed());

  // Without content: the same headers, nothing else.
  StringSource names_in(FramesOf(bytes, true));
  FrameSource names(names_in);
  auto headers = AllStreamed(names);
  ASSERT_TRUE(headers) << headers.error().str();
  ASSERT_EQ(headers->size(), direct->size());
  for (size_t i = 0; i < headers->size(); ++i) {
    EXPECT_EQ((*headers)[i].Header.Name, (*direct)[i].Header.Name);
    EXPECT_EQ((*headers)[i].Content, "");
  }
}

// An entry read in part, or not at all, is skipped by the next step.
TEST(EntryStreamTest, UnreadContentIsSkipped) {
  StringSource in(FramesOf(crafttest::Craft(kHostileEntries)));
  FrameSource frames(in);
  std::vector<std::string> names;
  for (;;) {
    auto next = frames.Next();
    ASSERT_TRUE(next) << next.error().str();
    if (!*next) break;
    names.push_back((*next)->Name);
    char one = 0;
    if ((*next)->Name == "suid") {
      ASSERT_TRUE(frames.Content().Read({&one, 1}));
    }
  }
  ASSERT_EQ(names.size(), kHostileEntries.size());
  EXPECT_EQ(names.back(), kManifestName);
}

// The decoder's failure reaches the agent as its text; a stream cut anywhere, or bent into
// frames that were never written, is an error and never a crash or an entry made up.
TEST(EntryStreamTest, FailuresAndBrokenStreams) {
  StringSink failed;
  EXPECT_FALSE(EncodeFailure(failed, base::New("archive: zstd reader: not a zstd stream")));
  StringSource failed_in(failed.Data);
  FrameSource failure(failed_in);
  auto next = failure.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().str(), "archive: zstd reader: not a zstd stream");
  EXPECT_TRUE(failure.Failed());
  EXPECT_FALSE(failure.Ended());

  const std::string whole = FramesOf(crafttest::Craft(kHostileEntries));
  for (size_t cut = 0; cut < whole.size(); cut += 499) {
    StringSource in(whole.substr(0, cut));
    FrameSource frames(in);
    auto all = AllStreamed(frames);
    ASSERT_FALSE(all) << "cut at " << cut;
    EXPECT_FALSE(frames.Ended());
  }

  struct Case {
    std::string Name;
    std::string Stream;
  };
  const auto length_at = [&](size_t at) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<uint8_t>(whole[at + 1 + i])) << (8 * i);
    return n;
  };
  ASSERT_EQ(whole[0], 'H');
  const std::string header_of_a = whole.substr(0, 5 + length_at(0));
  const std::vector<Case> cases = {
      {"unknown kind", std::string("X\0\0\0\0", 5)},
      {"data before any header", std::string("D\x01\0\0\0x", 6)},
      {"empty data frame", header_of_a + std::string("D\0\0\0\0", 5)},
      {"data frame over the bound", header_of_a + std::string("D\x01\x00\x10\x00", 5)},
      {"header over the bound", std::string("H\xff\xff\xff\x00", 5)},
      {"end frame with a payload", std::string("E\x01\0\0\0x", 6)},
      {"short header", std::string("H\x03\0\0\0abc", 8)},
  };
  for (const Case& c : cases) {
    StringSource in(c.Stream);
    FrameSource frames(in);
    auto all = AllStreamed(frames);
    EXPECT_FALSE(all) << c.Name;
  }
}

// The agent's extraction over the frames keeps refusing what it refused over the archive.
TEST(EntryStreamTest, ExtractionOverFramesRefusesAsBefore) {
  const std::string bytes = crafttest::Craft({{.Name = "/etc/x", .Body = "x"}, crafttest::ManifestEntry()});
  StringSource in(FramesOf(bytes));
  FrameSource frames(in);
  char dir[] = "/tmp/vestrion-entries-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const ReadResult r = ExtractEntries(frames, dir);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.str(), "archive: refusing path traversal entry \"/etc/x\"");
  ::rmdir(dir);
}

}  // namespace
}  // namespace vestrion::archive
