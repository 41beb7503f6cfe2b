/*
 * These tests drive the agent's file methods on real directories. Requests go through a dispatcher
 * as JSON, and the answers are checked together with what is left on disk: names, modes, owners
 * and contents. The simple operations come first, then archives, then the upload protocol of
 * start, chunks and finish, and last a round trip over the socket. An upload lives under an id
 * that start hands out; it ends by finish, abort, reaping or the handlers' destruction, and tests
 * look for leftover temporary files after it. Upload age depends on a manual clock, while the
 * concurrency tests use real threads.
 */
#include "agent/groups/files/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/fsops/testhome.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::files {
namespace {

using fsops::testing::TestHome;

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& b) {
  return {b.begin(), b.end()};
}

// The file methods as the agent serves them: JSON params in, JSON result or error text out.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed because the tests create files owned by account uids and expect the zip
    // decoder to run under such a uid. On a skip the test body does not run, and handlers_ stays
    // null.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    handlers_ = std::make_unique<Handlers>(Deps{.Logger = base::Logger::Discard(),
                                                .Runner = &runner_,
                                                .UnpackProgram = VESTRION_UNPACK_BIN,
                                                .HomeRoot = h_.Root(),
                                                .Clock = &clock_});
    handlers_->Register(dispatcher_);
  }

  // Sends the params text as it stands, so a test can pass text that is not valid JSON. Call
  // builds on it for well-formed requests.
  rpc::Response Raw(const std::string& method, const std::string& params) {
    rpc::Request req;
    req.ID = 1;
    req.Method = method;
    req.Params.Text = params;
    return dispatcher_.Dispatch(base::Context(), req);
  }

  // Call sends a request record and decodes the answer; the error text when it failed.
  template <typename Resp, typename Req>
  base::Result<Resp> Call(const std::string& method, const Req& req) {
    // A record that cannot be encoded comes back as an error before anything is dispatched.
    auto params = base::json::Marshal(req);
    if (!params) return params.error();
    const rpc::Response resp = Raw(method, *params);
    // The error is rebuilt from its message alone, which is why the tests compare error strings,
    // prefix and wording included.
    if (resp.Error) return base::New(resp.Error->Message);
    return base::json::Unmarshal<Resp>(resp.Result.Text);
  }

  // Directory iteration has no defined order, so the names are sorted to let tests index and
  // compare them. Dot files are listed too, so a temporary file with a hidden name would still
  // show up.
  std::vector<std::string> NamesIn(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TestHome h_;
  base::ExecRunner runner_;  // the zip decoder's
  // Time stands still until a test advances it, so an upload's age is set by the test and not by
  // how long the run takes.
  testutil::ManualClock clock_{base::Time::FromUnix(1'800'000'000)};
  Dispatcher dispatcher_{std::nullopt};
  // Declared last and so destroyed first, while the runner and the clock it points to are still
  // alive.
  std::unique_ptr<Handlers> handlers_;
};

// Each method must reject text it cannot decode, with its operation's name at the head of the
// message so that a caller can tell which request was malformed.
TEST_F(FilesTest, ParamsThatDoNotDecodeNameTheOperation) {
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"FSList", "list"},
      {"FSStat", "stat"},
      {"FSRead", "read"},
      {"FSWrite", "write"},
      {"FSMkdir", "mkdir"},
      {"FSRename", "rename"},
      {"FSDelete", "delete"},
      {"FSCopy", "copy"},
      {"FSChmod", "chmod"},
      {"FSDiskUsage", "du"},
      {"FSUploadStart", "upload_start"},
      {"FSUploadChunk", "upload_chunk"},
      {"FSUploadFinish", "upload_finish"},
      {"FSDownloadRead", "download_read"},
      {"FSZip", "zip"},
      {"FSExtract", "extract"},
      {"FSZipEntries", "zip_entries"},
  };
  std::vector<std::string> want;
  for (const auto& [method, op] : methods) {
    want.push_back(method);
    // The three texts are no JSON at all, JSON of the wrong shape, and an object with wrong field
    // types. The last gives uid as a string and upload_id as a number, so one text fails both the
    // methods that take an account and those that take an upload id.
    for (const std::string params : {"", "[1]", R"({"uid":"7","upload_id":7})"}) {
      const rpc::Response resp = Raw(method, params);
      ASSERT_TRUE(resp.Error) << method << " " << params;
      EXPECT_TRUE(resp.Error->Message.starts_with("fs." + op + ": bad params: ")) << resp.Error->Message;
    }
  }
  // The table must match the registered methods exactly: a method registered without a row here
  // fails the comparison, and so does a row whose method is gone. Sorting is needed because the
  // table is in its own order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dispatcher_.Methods(), want);
}

TEST_F(FilesTest, ListStatReadWriteAndTheirLimits) {
  const uint32_t uid = h_.uid();
  // Uid 0 counts as a missing uid, so a request that leaves the field out cannot end up acting on
  // root.
  auto no_uid = Call<rpc::FSListResp>("FSList", rpc::FSListReq{.UID = 0, .Path = "/"});
  ASSERT_FALSE(no_uid);
  EXPECT_EQ(no_uid.error().str(), "fs.list: uid is required");

  // The limit is inclusive: 2097152 bytes are written, and one more is refused. The leading slash
  // in "/max.bin" stands for the home, not the root of the file system.
  const std::vector<uint8_t> max(kMaxTransfer, 'x');
  auto wrote =
      Call<rpc::FSWriteResp>("FSWrite", rpc::FSWriteReq{.UID = uid, .Path = "/max.bin", .Content = max});
  ASSERT_TRUE(wrote) << wrote.error().str();
  EXPECT_EQ(wrote->Size, kMaxTransfer);
  EXPECT_EQ(TestHome::ModeOf(h_.In("max.bin")) & 0777, 0644U);
  std::vector<uint8_t> over(kMaxTransfer + 1, 'x');
  auto too_big =
      Call<rpc::FSWriteResp>("FSWrite", rpc::FSWriteReq{.UID = uid, .Path = "o.bin", .Content = over});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().str(), "fs.write: content too large (2097153 > 2097152)");
  // The size is refused before the destination is created, so no empty or partial file is left.
  EXPECT_FALSE(TestHome::Exists(h_.In("o.bin")));

  // The parent "a" does not exist yet, so one request has to create both levels.
  ASSERT_TRUE(Call<rpc::FSMkdirResp>("FSMkdir", rpc::FSMkdirReq{.UID = uid, .Path = "a/b"}));
  EXPECT_EQ(TestHome::ModeOf(h_.In("a/b")) & 0777, 0755U);

  auto listed = Call<rpc::FSListResp>("FSList", rpc::FSListReq{.UID = uid, .Path = "/"});
  ASSERT_TRUE(listed) << listed.error().str();
  // The home is reported as "." whichever way it was asked for, and the paths of its entries carry
  // no leading slash or dot.
  EXPECT_EQ(listed->Path, ".");
  ASSERT_EQ(listed->Entries.size(), 2U);
  EXPECT_EQ(listed->Entries[0].Name, "a");
  EXPECT_TRUE(listed->Entries[0].IsDir);
  EXPECT_EQ(listed->Entries[1].Path, "max.bin");
  // Mode is the full st_mode: 0100000 marks a regular file and 0644 is its permissions. Callers
  // that want permissions alone must mask it.
  EXPECT_EQ(listed->Entries[1].Mode, 0100644U);

  auto read = Call<rpc::FSReadResp>("FSRead", rpc::FSReadReq{.UID = uid, .Path = "max.bin"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Content, max);
  EXPECT_FALSE(read->Truncated);

  // The path goes into "a", back to the home and then one level above it. Starting with a name
  // inside the home does not help it.
  auto escape = Call<rpc::FSStatResp>("FSStat", rpc::FSStatReq{.UID = uid, .Path = "a/../../x"});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().str(), "fsops: path escapes home");

  // An account's home is the directory u<uid> under the home root. No directory exists for uid +
  // 1, and the error names the path that was tried.
  auto no_home = Call<rpc::FSStatResp>("FSStat", rpc::FSStatReq{.UID = uid + 1, .Path = "/"});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().str(),
            base::Format("fsops: open home %s/u%d: no such file or directory", h_.Root(), uid + 1));
}

// These two methods work through a list and answer with counts. A path that fails adds to Failed
// and does not turn the whole call into an error.
TEST_F(FilesTest, DeleteAndCopyCountWhatFails) {
  const uint32_t uid = h_.uid();
  h_.WriteOwned(h_.In("a.txt"), "a", 0644);
  auto nothing = Call<rpc::FSDeleteResp>("FSDelete", rpc::FSDeleteReq{.UID = uid, .Paths = {}});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (rpc::FSDeleteResp{.Removed = 0, .Failed = 0}));
  // The home itself cannot be deleted under either spelling. Both count as failures, and the file
  // inside must still be there afterwards.
  auto home_itself = Call<rpc::FSDeleteResp>("FSDelete", rpc::FSDeleteReq{.UID = uid, .Paths = {".", "/"}});
  ASSERT_TRUE(home_itself);
  EXPECT_EQ(*home_itself, (rpc::FSDeleteResp{.Removed = 0, .Failed = 2}));
  EXPECT_TRUE(TestHome::Exists(h_.In("a.txt")));

  // The bad source comes first on purpose: the copy has to go on to "a.txt" after it. The
  // destination directory "backup" is created by the call.
  auto copied = Call<rpc::FSCopyResp>(
      "FSCopy", rpc::FSCopyReq{.UID = uid, .Sources = {"../x", "a.txt"}, .DestDir = "backup"});
  ASSERT_TRUE(copied) << copied.error().str();
  EXPECT_EQ(*copied, (rpc::FSCopyResp{.Copied = 1, .Failed = 1}));
  EXPECT_EQ(TestHome::Read(h_.In("backup/a.txt")), "a");

  auto removed =
      Call<rpc::FSDeleteResp>("FSDelete", rpc::FSDeleteReq{.UID = uid, .Paths = {"backup", "nope"}});
  ASSERT_TRUE(removed);
  // Removed counts what was deleted inside a directory as well: "backup" and the a.txt in it make
  // 2, and the missing "nope" makes the 1 failure.
  EXPECT_EQ(*removed, (rpc::FSDeleteResp{.Removed = 2, .Failed = 1}));
}

// The file is 2097162 bytes, ten more than one window. A length of zero or below asks for the full
// window, so the first read returns 2097152 bytes without Eof and the second, from offset 2097152,
// returns the last 10 with it.
TEST_F(FilesTest, DownloadWindows) {
  const uint32_t uid = h_.uid();
  h_.WriteOwned(h_.In("big"), std::string(kMaxTransfer + 10, 'z'), 0644);
  auto first = Call<rpc::FSDownloadReadResp>(
      "FSDownloadRead", rpc::FSDownloadReadReq{.UID = uid, .Path = "big", .Offset = 0, .Length = 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Content.size(), static_cast<size_t>(kMaxTransfer));
  EXPECT_FALSE(first->Eof);
  EXPECT_EQ(first->Size, kMaxTransfer + 10);
  auto last = Call<rpc::FSDownloadReadResp>(
      "FSDownloadRead",
      rpc::FSDownloadReadReq{.UID = uid, .Path = "big", .Offset = kMaxTransfer, .Length = -5});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Content.size(), 10U);
  EXPECT_TRUE(last->Eof);
  // An offset past the end is no error: the answer is empty, has Eof set and still reports the
  // file's whole size, so a reader's loop ends normally.
  auto past = Call<rpc::FSDownloadReadResp>(
      "FSDownloadRead",
      rpc::FSDownloadReadReq{.UID = uid, .Path = "big", .Offset = kMaxTransfer * 2, .Length = 5});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Content.empty());
  EXPECT_TRUE(past->Eof);
  EXPECT_EQ(past->Size, kMaxTransfer + 10);
}

TEST_F(FilesTest, ZipAndExtractRefuseEscapingPathsBeforeWriting) {
  const uint32_t uid = h_.uid();
  h_.WriteOwned(h_.In("a.txt"), "a", 0644);
  // The first source is valid and the second is not. The archive must not exist afterwards, so the
  // sources have to be checked before the destination is created.
  auto bad = Call<rpc::FSZipResp>(
      "FSZip", rpc::FSZipReq{.UID = uid, .Sources = {"a.txt", "../../etc"}, .Dest = "x.zip"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().str(), "fsops: path escapes home");
  EXPECT_FALSE(TestHome::Exists(h_.In("x.zip")));

  auto zipped =
      Call<rpc::FSZipResp>("FSZip", rpc::FSZipReq{.UID = uid, .Sources = {"a.txt"}, .Dest = "x.zip"});
  ASSERT_TRUE(zipped) << zipped.error().str();
  EXPECT_EQ(zipped->Entries, 1);
  auto extracted = Call<rpc::FSExtractResp>(
      "FSExtract", rpc::FSExtractReq{.UID = uid, .Archive = "x.zip", .DestDir = "un"});
  ASSERT_TRUE(extracted) << extracted.error().str();
  // Bytes counts unpacked content, here the single letter in a.txt. The destination "un" did not
  // exist and is made by the extraction.
  EXPECT_EQ(*extracted, (rpc::FSExtractResp{.Entries = 1, .Bytes = 1}));
  EXPECT_EQ(TestHome::Read(h_.In("un/a.txt")), "a");

  auto names =
      Call<rpc::FSZipEntriesResp>("FSZipEntries", rpc::FSZipEntriesReq{.UID = uid, .Archive = "x.zip"});
  ASSERT_TRUE(names) << names.error().str();
  EXPECT_EQ(*names, (rpc::FSZipEntriesResp{.Names = {"a.txt"}, .Truncated = false}));
  // The archive's own path is held to the home just as the sources and the destination are.
  auto outside = Call<rpc::FSZipEntriesResp>("FSZipEntries",
                                             rpc::FSZipEntriesReq{.UID = uid, .Archive = "../../etc/x.zip"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().str(), "fsops: path escapes home");
}

// An account's zip is the account's bytes: decoded by a process of the account's (never the
// agent's own), and whatever its entries name, nothing lands outside the home.
TEST_F(FilesTest, AHostileZipIsDecodedAsTheAccountAndStaysInItsHome) {
  const uint32_t uid = h_.uid();
  testutil::TempDir bin;
  // The decoder runs under the account's uid, so that uid must be able to enter this directory to
  // start the wrapper and to write its record into "drop".
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  ASSERT_TRUE(base::MkdirAll(bin.Join("drop"), 0777));
  // The mode given at creation is cut by the umask: with 022, 0777 would become 0755 and the
  // account could not write there. The explicit chmod sets the full mode.
  ASSERT_EQ(::chmod(bin.Join("drop").c_str(), 0777), 0);
  const std::string seen = bin.Join("drop/decoder");
  const std::string wrapper = bin.Join("decoder");
  // The wrapper records the uid it runs under, then replaces itself with the real decoder and
  // passes the arguments on unchanged. Extraction therefore works as usual while leaving proof of
  // who did the decoding.
  ASSERT_TRUE(base::WriteFileAtomic(
      wrapper, base::Format("#!/bin/sh\nid -u > %s\nexec %s \"$@\"\n", seen, VESTRION_UNPACK_BIN),
      {.Mode = 0755}));
  handlers_ = std::make_unique<Handlers>(Deps{.Logger = base::Logger::Discard(),
                                              .Runner = &runner_,
                                              .UnpackProgram = wrapper,
                                              .HomeRoot = h_.Root(),
                                              .Clock = &clock_});
  // The fixture's dispatcher was registered with the handlers just replaced, so this test needs
  // its own. Requests must go through the extract lambda below, not through Call or Raw.
  Dispatcher dispatcher(std::nullopt);
  handlers_->Register(dispatcher);
  auto extract = [&](const std::string& archive, const std::string& dest) {
    rpc::Request req{.ID = 1, .Method = "FSExtract", .Params = {}};
    req.Params.Text =
        *base::json::Marshal(rpc::FSExtractReq{.UID = uid, .Archive = archive, .DestDir = dest});
    return dispatcher.Dispatch(base::Context(), req);
  };
  // A link inside the home that leads out of it. The third case names an entry beneath it to see
  // whether extraction follows the link.
  h_.Symlink(h_.outside(), "out");
  const std::string before = h_.OutsideState();
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Entries;  // name, content; "->x" makes a link to x
    std::string Err;                                           // empty: extracted
    std::string Dest = "un";
  };
  // The first two entries are refused by name alone. "out/x" looks harmless and fails when the
  // path is resolved through the link, with the system's text for EXDEV. That case extracts into
  // "." because the link lies in the home itself; under the default "un" the path would be
  // un/out/x and would not meet it. The link entry succeeds, and the check after the loop shows
  // what became of it.
  const std::vector<Case> cases = {
      {"into another home",
       {{"../../u1/x", "x"}},
       "fsops.extract: entry \"../../u1/x\": escapes destination"},
      {"absolute",
       {{"/etc/cron.d/x", "* * * * * root id"}},
       "fsops.extract: entry \"/etc/cron.d/x\": absolute path"},
      {"through a planted link", {{"out/x", "x"}}, "invalid cross-device link", "."},
      {"a link entry", {{"shadow", "->/etc/shadow"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string zip;
    {
      // The archive is built by hand with libarchive, since FSZip takes its entries from files
      // inside the home and could not produce names like these.
      struct ::archive* a = archive_write_new();
      archive_write_set_format_zip(a);
      archive_write_open2(
          a, &zip, nullptr,
          [](struct ::archive*, void* z, const void* d, size_t n) -> la_ssize_t {
            static_cast<std::string*>(z)->append(static_cast<const char*>(d), n);
            // Returning the full length tells libarchive that the whole block was taken.
            return static_cast<la_ssize_t>(n);
          },
          nullptr, nullptr);
      for (const auto& [name, content] : c.Entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        const bool link = content.starts_with("->");
        archive_entry_set_filetype(e, link ? AE_IFLNK : AE_IFREG);
        archive_entry_set_perm(e, 0644);
        if (link) archive_entry_set_symlink(e, content.substr(2).c_str());
        // A link has its target set on the entry and no data written after the header, so its size
        // is zero. A regular file must declare its size before the data follows.
        archive_entry_set_size(e, link ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!link) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
      }
      // Closing writes the zip's central directory through the callback, so the string is a
      // complete archive only after this.
      archive_write_close(a);
      archive_write_free(a);
    }
    // Each case overwrites the same archive and then removes the uid record of the case before, so
    // the check below cannot pass on an old record.
    h_.WriteOwned(h_.In("in.zip"), zip, 0644);
    (void)::unlink(seen.c_str());
    const rpc::Response resp = extract("in.zip", c.Dest);
    if (c.Err.empty()) {
      EXPECT_FALSE(resp.Error) << resp.Error->Message;
    } else {
      ASSERT_TRUE(resp.Error);
      EXPECT_NE(resp.Error->Message.find(c.Err), std::string::npos) << resp.Error->Message;
    }
    // Checked for refused archives too: the decoder had already run under the account's uid when
    // the entry was rejected. The newline is the one that id prints.
    EXPECT_EQ(TestHome::Read(seen), std::to_string(uid) + "\n") << "decoded as the account";
    EXPECT_EQ(h_.OutsideState(), before);
  }
  // The stored target becomes plain text in a regular file, so reading un/shadow gives the path
  // and not the contents of the file it names.
  EXPECT_EQ(TestHome::Read(h_.In("un/shadow")), "/etc/shadow")
      << "a link comes as a file of its target's name";
}

// Follows one upload from start to finish, with the refusals a sender can meet on the way. None of
// them may end the upload or move its offset.
TEST_F(FilesTest, ChunkedUpload) {
  const uint32_t uid = h_.uid();
  h_.MkdirOwned(h_.In("up"));
  h_.WriteOwned(h_.In("up/existing"), "old", 0644);

  // Overwrite is off, so an existing destination is refused at the start, before data is sent and
  // before a temporary file is made.
  auto refused =
      Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "up/existing"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().str(), "file exists");
  EXPECT_EQ(NamesIn(h_.In("up")), std::vector<std::string>{"existing"});

  auto started = Call<rpc::FSUploadStartResp>(
      "FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "up/existing", .Overwrite = true});
  ASSERT_TRUE(started) << started.error().str();
  const std::string id = started->UploadID;
  EXPECT_EQ(id.size(), 32U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In sorted order "existing" comes before the longer name that begins with it, so names[1] is
  // the temporary file. It lies beside its destination and ends in 16 characters of its own.
  const auto names = NamesIn(h_.In("up"));
  ASSERT_EQ(names.size(), 2U);
  EXPECT_TRUE(names[1].starts_with("existing.uploading.")) << names[1];
  EXPECT_EQ(names[1].size(), std::string("existing.uploading.").size() + 16);
  EXPECT_EQ(TestHome::ModeOf(h_.In("up/" + names[1])) & 0777, 0644U);

  const std::vector<uint8_t> mib(1 << 20, 'm');
  auto c1 = Call<rpc::FSUploadChunkResp>("FSUploadChunk",
                                         rpc::FSUploadChunkReq{.UploadID = id, .Offset = 0, .Content = mib});
  ASSERT_TRUE(c1) << c1.error().str();
  EXPECT_EQ(c1->Size, 1 << 20);
  // The first chunk moved the expected offset to 1048576, so sending it again is refused rather
  // than written twice. The message gives the offset from which a sender can resume.
  auto again = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = id, .Offset = 0, .Content = mib});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().str(), "fs.upload_chunk: out-of-order offset 0 (expected 1048576)");
  auto huge = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk",
      rpc::FSUploadChunkReq{
          .UploadID = id, .Offset = 1 << 20, .Content = std::vector<uint8_t>(kMaxTransfer + 1)});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().str(), "fs.upload_chunk: chunk too large (2097153)");
  EXPECT_EQ(TestHome::Read(h_.In("up/existing")), "old") << "replaced only at the finish";
  // Offset 1048576 is still the right one, which shows that the repeated and the oversized chunk
  // changed nothing.
  auto c2 = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = id, .Offset = 1 << 20, .Content = Bytes("end")});
  ASSERT_TRUE(c2) << c2.error().str();
  auto unknown = Call<rpc::FSUploadChunkResp>("FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().str(), "fs.upload_chunk: unknown upload id");

  auto done = Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = id});
  ASSERT_TRUE(done) << done.error().str();
  // Finish reports the total: 1048576 + 3 = 1048579 bytes. The temporary file is gone, and the
  // result belongs to the account although the handlers run as root.
  EXPECT_EQ(done->Size, (1 << 20) + 3);
  EXPECT_EQ(TestHome::Read(h_.In("up/existing")), std::string(1 << 20, 'm') + "end");
  EXPECT_EQ(TestHome::OwnerOf(h_.In("up/existing")), uid);
  EXPECT_EQ(NamesIn(h_.In("up")), std::vector<std::string>{"existing"});
  // An id is spent once its upload has finished, so a repeated finish is an error and not a second
  // success.
  auto twice = Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = id});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().str(), "fs.upload_finish: unknown upload id");
}

TEST_F(FilesTest, ReaperDropsOldUploadsWithTheirTemporaryFiles) {
  const uint32_t uid = h_.uid();
  auto old_upload =
      Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "old.bin"});
  ASSERT_TRUE(old_upload);
  ASSERT_TRUE(Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = old_upload->UploadID, .Content = Bytes("part")}));
  // The two minutes set the uploads apart so that one reap can tell them from each other.
  clock_.Advance(std::chrono::minutes(2));
  auto young =
      Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "young.bin"});
  ASSERT_TRUE(young);
  EXPECT_EQ(NamesIn(h_.home()).size(), 2U);

  clock_.Advance(std::chrono::minutes(29));  // 31 and 29 minutes old
  // Reap returns how many uploads it dropped. The age limit lies between 29 and 31 minutes, so the
  // older upload goes and the younger one stays.
  EXPECT_EQ(handlers_->Reap(), 1);
  const auto left = NamesIn(h_.home());
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(left[0].starts_with("young.bin.uploading.")) << left[0];
  // Offset 4 would be the right one after "part", so the refusal comes from the missing upload and
  // not from the order of chunks.
  auto late = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk",
      rpc::FSUploadChunkReq{.UploadID = old_upload->UploadID, .Offset = 4, .Content = Bytes("x")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().str(), "fs.upload_chunk: unknown upload id");
  EXPECT_EQ(handlers_->Reap(), 0);

  // Uploads still open when the agent stops leave nothing behind either.
  handlers_.reset();
  EXPECT_TRUE(NamesIn(h_.home()).empty());
}

// A writer sends chunks without pause while the reaper ends its upload. Whatever the timing, the
// writer must see the unknown id, not a failed write on a file closed under it, and no temporary
// file may stay behind.
TEST_F(FilesTest, ChunksRacingTheReaperEndCleanly) {
  const uint32_t uid = h_.uid();
  for (int round = 0; round < 20; ++round) {
    auto up = Call<rpc::FSUploadStartResp>(
        "FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "r" + std::to_string(round)});
    ASSERT_TRUE(up);
    std::thread writer([&, id = up->UploadID] {
      int64_t offset = 0;
      // The loop ends only when a chunk is refused, so the join below depends on the reap having
      // dropped the upload.
      for (;;) {
        auto c = Call<rpc::FSUploadChunkResp>(
            "FSUploadChunk",
            rpc::FSUploadChunkReq{.UploadID = id, .Offset = offset, .Content = Bytes("chunk")});
        if (!c) {
          EXPECT_EQ(c.error().str(), "fs.upload_chunk: unknown upload id");
          return;
        }
        // The size after a chunk is the offset of the next: 5, 10, 15 and so on.
        offset = c->Size;
      }
    });
    clock_.Advance(std::chrono::minutes(31));
    // Gives the writer time to get chunks in after the clock has moved. These must not make the
    // upload young again, since the reap is still expected to drop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handlers_->Reap(), 1);
    writer.join();
  }
  EXPECT_TRUE(NamesIn(h_.home()).empty());
}

TEST_F(FilesTest, ChunksThatOvertakeTheOnesBeforeThemWaitForTheirTurn) {
  auto up =
      Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = h_.uid(), .Path = "turns"});
  ASSERT_TRUE(up);
  // Sent side by side, the last first, as a sender with several chunks on their way may.
  constexpr int kChunks = 8;
  std::vector<std::thread> senders;
  // Each thread writes its own slot, so no lock is needed, and the slots are read after the joins.
  std::vector<std::string> errors(kChunks);
  for (int i = kChunks - 1; i >= 0; --i) {
    senders.emplace_back([&, i] {
      // Each piece is three copies of one letter placed by its index: i = 2 sends "ccc" at offset
      // 6, and i = 7 sends "hhh" at 21. A chunk written out of turn would show in the final text.
      const std::string piece(3, static_cast<char>('a' + i));
      auto c = Call<rpc::FSUploadChunkResp>(
          "FSUploadChunk",
          rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = 3 * i, .Content = Bytes(piece)});
      if (!c) errors[static_cast<size_t>(i)] = c.error().str();
    });
  }
  // All chunks must be in before the finish, because ending an upload turns away the chunks still
  // waiting on it.
  for (auto& t : senders) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(kChunks));
  auto done =
      Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID});
  ASSERT_TRUE(done) << done.error().str();
  EXPECT_EQ(TestHome::Read(h_.In("turns")), "aaabbbcccdddeeefffggghhh");
}

TEST_F(FilesTest, AChunkWhoseTurnNeverComesIsOutOfOrder) {
  // The old handlers go before the dispatcher that was registered with them, and the new ones need
  // an empty dispatcher. This setup leaves out the runner and the decoder, as no archive method is
  // called.
  handlers_.reset();
  dispatcher_ = Dispatcher(std::nullopt);
  handlers_ = std::make_unique<Handlers>(Deps{.Logger = base::Logger::Discard(),
                                              .HomeRoot = h_.Root(),
                                              .Clock = &clock_,
                                              .ChunkTurnWait = std::chrono::milliseconds(1)});
  handlers_->Register(dispatcher_);
  auto up =
      Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = h_.uid(), .Path = "gap"});
  ASSERT_TRUE(up);
  // Nothing has arrived yet, so offset 3 is ahead of its turn. It waits for the 1 ms set above,
  // and is then refused with the offset that was expected.
  auto ahead = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = 3, .Content = Bytes("def")});
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().str(), "fs.upload_chunk: out-of-order offset 3 (expected 0)");
  // Nothing of it was written: the chunk it waited for still fits.
  ASSERT_TRUE(Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk",
      rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = 0, .Content = Bytes("abc")}));
  ASSERT_TRUE(
      Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID}));
  EXPECT_EQ(TestHome::Read(h_.In("gap")), "abc");
}

TEST_F(FilesTest, ChunksWaitingForTheirTurnEndWithTheUpload) {
  // The turn never comes: only the upload's end lets them go (the wait's own bound is far).
  for (const bool reaped : {false, true}) {
    auto up =
        Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = h_.uid(), .Path = "w"});
    ASSERT_TRUE(up);
    std::string error;
    // Offset 5 can never come up, as nobody sends the bytes before it. The thread may reach its
    // wait before or after the upload ends; both orders give the same error, so the test needs no
    // signal between them.
    std::thread waiting([&] {
      auto c = Call<rpc::FSUploadChunkResp>(
          "FSUploadChunk",
          rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = 5, .Content = Bytes("x")});
      if (!c) error = c.error().str();
    });
    if (reaped) {
      clock_.Advance(std::chrono::minutes(31));
      EXPECT_EQ(handlers_->Reap(), 1);
    } else {
      ASSERT_TRUE(Call<rpc::FSUploadFinishResp>(
          "FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID, .Abort = true}));
    }
    // The thread writes the error string, so it is read after the join. The name "w" can serve
    // both rounds because neither one leaves a file.
    waiting.join();
    EXPECT_EQ(error, "fs.upload_chunk: unknown upload id") << "reaped " << reaped;
    EXPECT_TRUE(NamesIn(h_.home()).empty()) << "reaped " << reaped;
  }
}

// A second account's home beside the test home, for what one account must not take from another.
class OtherHome {
 public:
  // Follows the layout the handlers expect, u<uid> under the same root, with the next uid up. uid_
  // is declared before home_, and the initialiser of home_ relies on that order.
  explicit OtherHome(const TestHome& h) : uid_(h.uid() + 1), home_(h.Root() + "/u" + std::to_string(uid_)) {
    std::filesystem::create_directory(home_);
    ::chown(home_.c_str(), uid_, uid_);
    ::chmod(home_.c_str(), 0750);
  }
  uint32_t uid() const { return uid_; }
  const std::string& home() const { return home_; }

 private:
  uint32_t uid_;
  std::string home_;
};

// Two bounds apply at once, 3 uploads for an account and 5 for the host. Separate messages tell a
// caller which of them was met.
TEST_F(FilesTest, OpenUploadsAreBoundedPerAccountAndPerHost) {
  handlers_.reset();
  dispatcher_ = Dispatcher(std::nullopt);
  handlers_ = std::make_unique<Handlers>(Deps{.Logger = base::Logger::Discard(),
                                              .HomeRoot = h_.Root(),
                                              .Clock = &clock_,
                                              .MaxUploadsPerAccount = 3,
                                              .MaxUploads = 5});
  handlers_->Register(dispatcher_);
  const OtherHome other(h_);
  const auto start = [&](uint32_t uid, const std::string& path) {
    return Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = path});
  };
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) {
    auto up = start(h_.uid(), "f" + std::to_string(i));
    ASSERT_TRUE(up) << up.error().str();
    mine.push_back(up->UploadID);
  }
  // The order matters. With 3 open, the first account is stopped by its own bound. The other
  // account then adds two, which makes 5, and its third is stopped by the host's bound although it
  // has just 2 open itself.
  const struct {
    std::string Name;
    uint32_t UID;
    std::string Err;  // empty: admitted
  } steps[] = {
      {"the account's fourth", h_.uid(),
       "fs.upload_start: too many uploads in progress for this account (3 open)"},
      {"another account's first", other.uid(), ""},
      {"another account's second", other.uid(), ""},
      {"past the host's bound", other.uid(),
       "fs.upload_start: too many uploads in progress on this host (5 open)"},
  };
  for (const auto& step : steps) {
    // The other account is admitted twice for the same path "g": a destination is not reserved at
    // the start, and each upload has its own temporary file.
    auto up = start(step.UID, "g");
    if (step.Err.empty()) {
      EXPECT_TRUE(up) << step.Name << ": " << up.error().str();
      continue;
    }
    ASSERT_FALSE(up) << step.Name;
    EXPECT_EQ(up.error().str(), step.Err) << step.Name;
  }
  EXPECT_EQ(NamesIn(h_.home()).size(), 3U) << "a refused start makes no file";
  EXPECT_EQ(handlers_->OpenUploads(), 5);

  // An upload that ends, finished or dropped, gives its place back.
  ASSERT_TRUE(Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = mine[0]}));
  ASSERT_TRUE(Call<rpc::FSUploadFinishResp>("FSUploadFinish",
                                            rpc::FSUploadFinishReq{.UploadID = mine[1], .Abort = true}));
  // One finish and one abort leave this account with 1 open and the host with 3. Two more starts
  // bring them to 3 and 5, so "j" is refused again.
  EXPECT_TRUE(start(h_.uid(), "h"));
  EXPECT_TRUE(start(h_.uid(), "i"));
  EXPECT_FALSE(start(h_.uid(), "j"));
}

// Checking the bound and taking a place must be one step. If they were apart, two starts could
// both see 3 open and both be admitted, leaving 5 uploads where 4 are allowed.
TEST_F(FilesTest, StartsSideBySideNeverPassTheBound) {
  handlers_.reset();
  dispatcher_ = Dispatcher(std::nullopt);
  handlers_ = std::make_unique<Handlers>(Deps{
      .Logger = base::Logger::Discard(), .HomeRoot = h_.Root(), .Clock = &clock_, .MaxUploadsPerAccount = 4});
  handlers_->Register(dispatcher_);
  std::atomic<int> admitted{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < 24; ++i) {
    starts.emplace_back([&, i] {
      if (Call<rpc::FSUploadStartResp>(
              "FSUploadStart", rpc::FSUploadStartReq{.UID = h_.uid(), .Path = "f" + std::to_string(i)})) {
        ++admitted;
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(handlers_->OpenUploads(), 4);
  // The refused starts must leave no temporary file either, so the directory holds exactly the
  // admitted four.
  EXPECT_EQ(NamesIn(h_.home()).size(), 4U);
}

TEST_F(FilesTest, AnAbortedUploadLeavesNothingAndReplacesNothing) {
  const uint32_t uid = h_.uid();
  h_.WriteOwned(h_.In("site.html"), "old", 0644);
  auto up = Call<rpc::FSUploadStartResp>(
      "FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "site.html", .Overwrite = true});
  ASSERT_TRUE(up) << up.error().str();
  ASSERT_TRUE(Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Content = Bytes("new")}));
  auto aborted = Call<rpc::FSUploadFinishResp>(
      "FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID, .Abort = true});
  ASSERT_TRUE(aborted) << aborted.error().str();
  // An abort still reports the bytes received, here the 3 of "new", although they are thrown away.
  EXPECT_EQ(aborted->Size, 3);
  EXPECT_EQ(NamesIn(h_.home()), std::vector<std::string>{"site.html"});
  EXPECT_EQ(TestHome::Read(h_.In("site.html")), "old");
  EXPECT_EQ(handlers_->OpenUploads(), 0);
  // An ended upload is unknown to both forms of finish: aborting it again is an error too, not a
  // silent success.
  for (const bool abort : {true, false}) {
    auto again = Call<rpc::FSUploadFinishResp>(
        "FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID, .Abort = abort});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().str(), "fs.upload_finish: unknown upload id");
  }
  auto late = Call<rpc::FSUploadChunkResp>(
      "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = 3, .Content = Bytes("x")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().str(), "fs.upload_chunk: unknown upload id");
}

// HeldInode tells whether a descriptor of this process holds the file st describes.
bool HeldInode(const struct stat& st) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat held {};
    if (::stat(e.path().c_str(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// An upload over a file answers before the file it replaced is let go, and lets it go after:
// no descriptor holds it once the handlers are gone. A link in the upload's way is replaced,
// never followed.
TEST_F(FilesTest, ReplacingUploadsLetTheOldFileGoAndFollowNoLink) {
  const uint32_t uid = h_.uid();
  h_.WriteOwned(h_.In("site.html"), "old", 0644);
  // If the upload wrote through this link, its data would land outside the home and change the
  // state recorded on the next line.
  h_.Symlink(h_.outside() + "/victim", "link");
  const std::string outside = h_.OutsideState();
  struct stat old_file {};
  // The old file's identity has to be taken now: after the upload the same name leads to a
  // different inode.
  ASSERT_EQ(::stat(h_.In("site.html").c_str(), &old_file), 0);

  for (const std::string name : {"site.html", "link"}) {
    auto up = Call<rpc::FSUploadStartResp>(
        "FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = name, .Overwrite = true});
    ASSERT_TRUE(up) << name << ": " << up.error().str();
    ASSERT_TRUE(Call<rpc::FSUploadChunkResp>(
        "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Content = Bytes("new " + name)}));
    auto done =
        Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID});
    ASSERT_TRUE(done) << name << ": " << done.error().str();
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link that was left in place and could
    // report a regular file behind it.
    ASSERT_EQ(::lstat(h_.In(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(TestHome::Read(h_.In(name)), "new " + name);
  }
  EXPECT_EQ(h_.OutsideState(), outside);
  EXPECT_EQ(NamesIn(h_.home()), (std::vector<std::string>{"link", "site.html"}));
  // The old file may still be open shortly after the answer, so the descriptors are checked once
  // the handlers are destroyed and that work must be over.
  handlers_.reset();
  EXPECT_FALSE(HeldInode(old_file)) << "the replaced file is still held";
}

// Every name the kernel takes can be uploaded: the temporary file's name stays within the
// limit however long the destination's is.
TEST_F(FilesTest, UploadsTakeTheLongestName) {
  const uint32_t uid = h_.uid();
  h_.MkdirOwned(h_.In("d"));
  const std::string longest(fsops::kNameMax, 'n');
  // The suffix ".uploading." plus 16 characters adds 27 to a name. The full length and kNameMax -
  // 26 are too long for it, the latter by a single character, while kNameMax - 27 just fits. The
  // last two therefore sit on either side of the boundary.
  for (const std::string& name :
       {longest, longest.substr(0, fsops::kNameMax - 26), longest.substr(0, fsops::kNameMax - 27)}) {
    auto up =
        Call<rpc::FSUploadStartResp>("FSUploadStart", rpc::FSUploadStartReq{.UID = uid, .Path = "d/" + name});
    ASSERT_TRUE(up) << name.size() << ": " << up.error().str();
    const auto during = NamesIn(h_.In("d"));
    const bool long_form = name.size() + 27 <= fsops::kNameMax;
    // Finished files from earlier rounds are in the directory as well, so the temporary file is
    // picked out by its prefix. When the suffix does not fit, its name leaves out the
    // destination's and begins with ".uploading.".
    EXPECT_EQ(std::ranges::count_if(during,
                                    [&](const std::string& n) {
                                      return n.starts_with(long_form ? name + ".uploading." : ".uploading.");
                                    }),
              1)
        << name.size();
    ASSERT_TRUE(Call<rpc::FSUploadChunkResp>(
        "FSUploadChunk", rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Content = Bytes("long")}));
    auto done =
        Call<rpc::FSUploadFinishResp>("FSUploadFinish", rpc::FSUploadFinishReq{.UploadID = up->UploadID});
    ASSERT_TRUE(done) << name.size() << ": " << done.error().str();
    EXPECT_EQ(TestHome::Read(h_.In("d/" + name)), "long") << name.size();
  }
  EXPECT_EQ(NamesIn(h_.In("d")).size(), 3U) << "no temporary file is left";
  // One character past the limit has to fail at the start, not at the finish after the data has
  // been sent, and must not hold a place among the open uploads.
  auto over = Call<rpc::FSUploadStartResp>("FSUploadStart",
                                           rpc::FSUploadStartReq{.UID = uid, .Path = "d/" + longest + "n"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().str(), "file name too long");
  EXPECT_EQ(handlers_->OpenUploads(), 0);
}

// The methods through the agent's socket, as the panel calls them.
TEST_F(FilesTest, UploadAndDownloadThroughTheSocket) {
  const uint32_t uid = h_.uid();
  testutil::TempDir run;
  const std::string socket = run.Join("agent.sock");
  auto [stop, cancel] = base::WithCancel(base::Context());
  base::Result<void> served;
  // The server runs in its own thread until the context is cancelled. AllowedUID is 0 because the
  // test process, which is also the client, runs as root.
  std::thread server([&, stop = stop] {
    served = Serve(stop, dispatcher_,
                   ServerConfig{.SocketPath = socket, .AllowedUID = 0, .Logger = base::Logger::Discard()});
  });
  auto client = rpc::Client::Dial(socket);
  ASSERT_TRUE(client);
  const base::Context ctx;

  std::string payload;
  // Running numbers make every stretch of the payload different, so a window that is lost,
  // repeated or swapped shows in the comparison, which a run of one letter could hide.
  for (int i = 0; payload.size() < 5 * 1024 * 1024; ++i) payload += std::to_string(i) + ",";
  rpc::FSUploadStartResp started;
  // The first call is repeated for up to 500 tries of 10 ms, about five seconds, before the test
  // gives up.
  for (int attempt = 0;; ++attempt) {  // the server may still be binding its socket
    auto s =
        (*client)->FSUploadStart(ctx, rpc::FSUploadStartReq{.UID = uid, .Path = "blob.txt", .Mode = 0600});
    if (s) {
      started = *s;
      break;
    }
    ASSERT_LT(attempt, 500) << s.error().str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A little over 5 MiB goes out in three chunks: two full ones of 2 MiB and the remainder, which
  // substr cuts at the payload's end.
  for (size_t off = 0; off < payload.size(); off += kMaxTransfer) {
    const std::string part = payload.substr(off, kMaxTransfer);
    auto c = (*client)->FSUploadChunk(
        ctx, rpc::FSUploadChunkReq{
                 .UploadID = started.UploadID, .Offset = static_cast<int64_t>(off), .Content = Bytes(part)});
    ASSERT_TRUE(c) << c.error().str();
  }
  auto finished = (*client)->FSUploadFinish(ctx, rpc::FSUploadFinishReq{.UploadID = started.UploadID});
  ASSERT_TRUE(finished) << finished.error().str();
  // The mode asked for at the start reaches the finished file in place of the 0644 that uploads
  // get without one.
  EXPECT_EQ(TestHome::ModeOf(h_.In("blob.txt")) & 0777, 0600U);

  auto st = (*client)->FSStat(ctx, rpc::FSStatReq{.UID = uid, .Path = "blob.txt"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Entry.Size, static_cast<int64_t>(payload.size()));
  std::string back;
  // The bytes read so far are the next offset, and leaving out the length asks for a full window.
  // Eof ends the loop, so the reader does not need the size beforehand.
  for (;;) {
    auto w = (*client)->FSDownloadRead(
        ctx,
        rpc::FSDownloadReadReq{.UID = uid, .Path = "blob.txt", .Offset = static_cast<int64_t>(back.size())});
    ASSERT_TRUE(w) << w.error().str();
    back += Text(w->Content);
    if (w->Eof) break;
  }
  EXPECT_EQ(back, payload);

  // The client is closed first, then the server is told to stop. The server thread writes served,
  // so it is read after the join; stopping by cancellation counts as success.
  client->reset();
  cancel();
  server.join();
  EXPECT_TRUE(served) << served.error().str();
}

}  // namespace
}  // namespace vestrion::agent::files
