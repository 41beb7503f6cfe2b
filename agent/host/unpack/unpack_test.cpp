/*
 * Runs Unpacker::Decode against real child processes and checks what the child may reach, which
 * entries come back and how failures are worded. Archive bytes are built in memory, sealed in a
 * file only root can open and handed over as a descriptor, so anything the child opens by path has
 * to be within its own rights. Some tests put a shell script in the decoder's place and let it
 * record its surroundings in a world-writable directory; the others run the built vestrion-unpack.
 * The fixture skips without root, since starting a child under another uid takes privilege.
 */
#include "agent/host/unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/archive/crafttest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::unpack {
namespace {

// Serves as both uid and gid. It must not be 0, which Decode refuses, and needs no passwd entry,
// because id -u, -g and -G print plain numbers.
constexpr uid_t kAccount = 54321;

// libarchive's write callback. client is the string given to archive_write_open2, and returning n
// tells libarchive that the whole block was taken.
la_ssize_t Append(struct ::archive*, void* client, const void* data, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Packed writes name/content pairs as a zip or as tar inside gzip.
std::string Packed(archive::Format format, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  struct ::archive* a = archive_write_new();
  if (format == archive::Format::kZip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // Zero turns blocking off: output reaches Append as it is produced, not gathered into fixed-size
  // blocks.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open2(a, &out, nullptr, &Append, nullptr, nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header ahead of the data, and libarchive accepts no more content than
    // it declares, so it has to be set before archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip directory, or the tar end and the gzip tail, so out is a whole archive
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the decoder runs as a throw-away uid";
    // The account has to pass through this directory to reach the script and drop; 0755 lets it in
    // without letting it write here.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("drop"), 0777));
    // The umask cuts the mode given at creation: 0777 under 022 becomes 0755, and the account
    // could then not leave its report.
    ASSERT_EQ(::chmod(dir_.Join("drop").c_str(), 0777), 0);
  }

  // Put writes an archive only root may read, in a directory only root may enter: the decoder
  // gets it as its standard input and nothing else.
  base::UniqueFd Put(const std::string& bytes) {
    // A test may call Put more than once. The directory then exists already, which is why the
    // result of mkdir is ignored, and the archive file is replaced.
    const std::string sealed = dir_.Join("sealed");
    (void)::mkdir(sealed.c_str(), 0700);
    const std::string path = sealed + "/archive";
    EXPECT_TRUE(base::WriteFileAtomic(path, bytes, {.Mode = 0600}));
    // Permission is checked when a file is opened, so this descriptor stays readable in a child
    // that could not open the path itself.
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Script installs a stand-in decoder that runs body and answers with an empty stream.
  std::string Script(const std::string& body) {
    // The path is fixed, so a second Script in one test replaces the first. Mode 0755 lets the
    // account execute it.
    const std::string path = dir_.Join("decoder.sh");
    // An E and four zero bytes form the complete, empty stream. As printf comes last, its status
    // becomes the script's, so a failed command in body does not count as a failed decoder; a body
    // that kills the shell never gets as far as sending the end.
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\nprintf 'E\\000\\000\\000\\000'\n",
                                      {.Mode = 0755}));
    return path;
  }

  // Walks to the end of the stream without reading any content. Reaching the end matters: after a
  // successful consume, Decode looks at the decoder's exit only if the frames have ended.
  static base::Result<void> Ignore(archive::EntrySource& entries) {
    for (;;) {
      auto next = entries.Next();
      if (!next) return next.error();
      if (!*next) return {};
    }
  }

  testutil::TempDir dir_;
  // LC_ALL=C is the one variable the tests give the runner, and the environment test expects it
  // among the few that the child may see.
  base::ExecRunner runner_{{"LC_ALL=C"}};
  base::Context ctx_;
};

TEST_F(UnpackTest, TheDecoderIsTheAccountAloneWithNothingOfTheAgentsEnvironment) {
  ::setenv("EDITOR", "vi", 1);
  ::setenv("VISUAL", "vi", 1);
  ::setenv("PAGER", "less", 1);
  // The script's report is read by position: uid, gid, groups and the NoNewPrivs line come first,
  // and whatever follows is the environment. The variables set above exist in this process only to
  // show that they do not cross over.
  const std::string seen = dir_.Join("drop/seen");
  const Unpacker unpacker(
      runner_,
      Script(base::Format("{ id -u; id -g; id -G; grep NoNewPrivs /proc/self/status; env; } > %s", seen)));
  base::UniqueFd archive = Put("whatever");
  auto done = unpacker.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, archive.get(), archive::Format::kZip,
                              false, &UnpackTest::Ignore);
  ASSERT_TRUE(done) << done.error().str();
  auto text = base::ReadFile(seen);
  ASSERT_TRUE(text);
  std::vector<std::string> lines;
  // On the last line find gives npos, so substr takes all that is left and rest becomes empty,
  // which ends the loop.
  for (std::string_view rest = base::Trim(*text); !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  ASSERT_GE(lines.size(), 4U) << *text;
  EXPECT_EQ(lines[0], std::to_string(kAccount));
  EXPECT_EQ(lines[1], std::to_string(kAccount));
  EXPECT_EQ(lines[2], std::to_string(kAccount)) << "no supplementary group but its own";
  // "NoNewPrivs:\t1" is cut after the colon and trimmed to "1". Without a colon, npos + 1 wraps to
  // 0 and the whole line is compared, which fails.
  EXPECT_EQ(base::Trim(lines[3].substr(lines[3].find(':') + 1)), "1") << "no privilege to gain by exec";
  for (size_t i = 4; i < lines.size(); ++i) {
    const std::string key = lines[i].substr(0, lines[i].find('='));
    EXPECT_TRUE(key == "PATH" || key == "HOME" || key == "LC_ALL" || key == "PWD") << lines[i];
  }
  EXPECT_NE(text->find("PATH=" + std::string(base::kAccountSearchPath)), std::string::npos);
}

// A decoder that a crafted archive took over has the account's rights and no more: it cannot
// write where root writes or read what root reads.
TEST_F(UnpackTest, ATakenOverDecoderHasOnlyTheAccountsRights) {
  const std::string report = dir_.Join("drop/report");
  // Removed before the run, since a file left by an earlier one would trip the access check at the
  // end.
  const std::string pwned = "/root/pwned-by-decoder";
  (void)::unlink(pwned.c_str());
  const Unpacker unpacker(
      runner_, Script(base::Format("touch %s 2>/dev/null && echo WROTE >> %s\n"
                                   "cat /etc/shadow >/dev/null 2>&1 && echo READ >> %s\n"
                                   "cat %s >/dev/null 2>&1 && echo ARCHIVE >> %s\n"
                                   "echo done >> %s",
                                   pwned, report, report, dir_.Join("sealed/archive"), report, report)));
  base::UniqueFd archive = Put("x");
  ASSERT_TRUE(unpacker.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, archive.get(), archive::Format::kZip,
                              false, &UnpackTest::Ignore));
  auto text = base::ReadFile(report);
  ASSERT_TRUE(text);
  // Each probe adds its word only if it succeeds, and "done" shows that the script ran through
  // them all. One probe is the sealed archive: open as standard input, yet out of reach by its
  // path.
  EXPECT_EQ(*text, "done\n");
  EXPECT_NE(::access(pwned.c_str(), F_OK), 0);
}

TEST_F(UnpackTest, RealDecoderReadsEachFormat) {
  // The name that climbs out with ../ has to come back unchanged: the decoder does not judge
  // names, so whoever writes the entries must. The 300000-byte body needs at least 74 reads into
  // the 4096-byte buffer, which tests content that arrives in pieces.
  const std::vector<std::pair<std::string, std::string>> files = {{"site/index.php", "<?php echo 1;"},
                                                                  {"../../etc/passwd", "root::0:0"},
                                                                  {"big", std::string(300000, 'b')}};
  struct Case {
    archive::Format Format;
    std::string Bytes;
  };
  const std::vector<Case> cases = {
      {archive::Format::kZip, Packed(archive::Format::kZip, files)},
      {archive::Format::kTarGz, Packed(archive::Format::kTarGz, files)},
      {archive::Format::kAccountArchive,
       archive::crafttest::Craft({{.Name = "site/index.php", .Body = "<?php echo 1;"},
                                  {.Name = "../../etc/passwd", .Body = "root::0:0"},
                                  {.Name = "big", .Body = std::string(300000, 'b')}})},
  };
  const Unpacker unpacker(runner_, VESTRION_UNPACK_BIN);
  for (const Case& c : cases) {
    base::UniqueFd archive = Put(c.Bytes);
    std::vector<std::pair<std::string, std::string>> got;
    auto done = unpacker.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, archive.get(), c.Format, false,
                                [&](archive::EntrySource& entries) -> base::Result<void> {
                                  std::vector<char> buf(4096);
                                  for (;;) {
                                    auto next = entries.Next();
                                    // Next has three outcomes: an error, an empty value at the end
                                    // of the stream, or an entry whose content is then read until
                                    // Read gives 0.
                                    if (!next) return next.error();
                                    if (!*next) return {};
                                    std::string content;
                                    for (;;) {
                                      auto n = entries.Content().Read(buf);
                                      if (!n) return n.error();
                                      if (*n == 0) break;
                                      content.append(buf.data(), *n);
                                    }
                                    got.emplace_back((*next)->Name, std::move(content));
                                  }
                                });
    ASSERT_TRUE(done) << static_cast<int>(c.Format) << ": " << done.error().str();
    // Compares names, contents and order at once, so a missing, doubled or reordered entry fails
    // too.
    EXPECT_EQ(got, files) << static_cast<int>(c.Format);
  }
}

TEST_F(UnpackTest, FailuresNameTheirCause) {
  const Unpacker real(runner_, VESTRION_UNPACK_BIN);
  base::UniqueFd junk = Put("not an archive at all");
  auto bad = real.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, junk.get(),
                         archive::Format::kAccountArchive, false, &UnpackTest::Ignore);
  ASSERT_FALSE(bad);
  // The text has no "unpack:" in front because it is consume's own error, which Decode passes on
  // as it came.
  EXPECT_TRUE(bad.error().str().starts_with("archive: zstd reader: ")) << bad.error().str();

  const Unpacker dies(runner_, Script("kill -SEGV $$"));
  // The script dies before it sends the end of the stream, so consume fails as well, and Decode
  // reports the signal as the better explanation. The child shares junk's file offset, which the
  // real decoder may have moved, but this script never reads its input.
  auto died = dies.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, junk.get(), archive::Format::kZip, false,
                          &UnpackTest::Ignore);
  ASSERT_FALSE(died);
  EXPECT_TRUE(died.error().str().starts_with("unpack: decoder: signal: segmentation fault"))
      << died.error().str();

  // Decode checks the identity before it creates the socket pair or a thread, so no process is
  // started here.
  auto as_root =
      real.Decode(ctx_, {.UID = 0, .GID = 0}, junk.get(), archive::Format::kZip, false, &UnpackTest::Ignore);
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error().str(), "unpack: refusing to decode an archive as root");

  // Started as root by mistake, the decoder itself refuses too.
  auto direct = runner_.Run(ctx_, {.Argv = {VESTRION_UNPACK_BIN, "zip"}, .StdinFd = junk.get()});
  // The run itself counts as successful because the program started and exited; its refusal shows
  // only in the exit code and on stderr.
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->ExitCode, 1);
  EXPECT_EQ(base::Trim(direct->StderrData), "vestrion-unpack: refusing to decode an archive as root");
}

// DecoderStatus is /proc's status of the decoder that this process started, if one runs.
std::string DecoderStatus() {
  base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entries = base::ReadDirAt(proc.get());
  if (!entries) return {};
  for (const auto& e : *entries) {
    // A process may end between the listing and this read, and many names in /proc are not
    // processes, so a failed read just moves on.
    auto stat = base::ReadFile("/proc/" + e.Name + "/stat");
    // The kernel keeps 15 bytes of a program's name, and vestrion-unpack has exactly 15; a longer
    // name would be cut and never match here.
    if (!stat || stat->find("(vestrion-unpack)") == std::string::npos) continue;
    // The line reads "812 (vestrion-unpack) S 700 ...". Cutting after the last ')' leaves the
    // state as rest[0] and the parent's pid as rest[1], even if the name held blanks or brackets.
    // The parent is the process, not the thread that Decode starts, so getpid() matches.
    const std::vector<std::string_view> rest =
        base::Fields(std::string_view(*stat).substr(stat->rfind(')') + 1));
    if (rest.size() < 2 || rest[1] != std::to_string(::getpid())) continue;
    return base::ReadFile("/proc/" + e.Name + "/status").value_or("");
  }
  return {};
}

// Once the archive is open, the decoder keeps to its two streams: its system calls are filtered.
TEST_F(UnpackTest, TheDecoderKeepsToItsStreams) {
  // 400 bodies of 8192 bytes make 3276800 bytes, far more than pipes and sockets usually buffer,
  // so the decoder cannot have finished when the first entry arrives.
  std::vector<archive::crafttest::Entry> many;
  for (int i = 0; i < 400; ++i)
    many.push_back({.Name = "f" + std::to_string(i), .Body = std::string(8192, 'x')});
  base::UniqueFd archive = Put(archive::crafttest::Craft(many));
  const Unpacker unpacker(runner_, VESTRION_UNPACK_BIN);
  std::string status;
  auto done = unpacker.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, archive.get(),
                              archive::Format::kAccountArchive, false,
                              [&](archive::EntrySource& entries) -> base::Result<void> {
                                auto first = entries.Next();
                                if (!first) return first.error();
                                status = DecoderStatus();  // it waits, its output unread
                                // Reads the rest, so that the decoder can finish and Decode also
                                // judges how it exited.
                                return Ignore(entries);
                              });
  ASSERT_TRUE(done) << done.error().str();
  // Mode 2 means that a seccomp filter is in force.
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  // The four numbers are the real, effective, saved and filesystem uid. All must be the account's,
  // since a saved uid of 0 would let the process become root again.
  EXPECT_NE(status.find(base::Format("Uid:\t%d\t%d\t%d\t%d", kAccount, kAccount, kAccount, kAccount)),
            std::string::npos)
      << status;
}

// A reader that stops early ends the decoder, however much it still had to say.
TEST_F(UnpackTest, AReaderThatStopsEarlyEndsTheDecoder) {
  std::vector<archive::crafttest::Entry> many;
  for (int i = 0; i < 400; ++i)
    many.push_back({.Name = "f" + std::to_string(i), .Body = std::string(8192, 'x')});
  base::UniqueFd archive = Put(archive::crafttest::Craft(many));
  const Unpacker unpacker(runner_, VESTRION_UNPACK_BIN);
  int seen = 0;
  // Returning after one entry makes Decode close its end of the socket, so the next send to it
  // fails and the sink's error reaches the runner. Decode still succeeds because the frames had
  // not ended. Were the decoder left waiting, the test would hang where Decode joins its thread.
  auto done = unpacker.Decode(ctx_, {.UID = kAccount, .GID = kAccount}, archive.get(),
                              archive::Format::kAccountArchive, false,
                              [&](archive::EntrySource& entries) -> base::Result<void> {
                                auto next = entries.Next();
                                if (!next) return next.error();
                                ++seen;
                                return {};
                              });
  ASSERT_TRUE(done) << done.error().str();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vestrion::agent::unpack
