// The archive build against the fake agent and a fake mail service: the request it sends, the
// archive-build row it moves, the Maildirs it stages and always removes, and the unpacking of
// the exported tars.
#include "panel/internal/jobs/kinds_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/internal/jobs/archive_stage.h"
#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/mail.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::jobs {
namespace {

namespace fs = std::filesystem;

// TarEntry is one entry of a crafted tar: a file with content, a directory ("dir") or a
// symbolic link ("link" to content).
struct TarEntry {
  std::string Name;
  std::string Content;
  std::string Type = "file";
};

// Entries go in as given, in order, with no check on their names, so a test can craft hostile
// paths such as "../../escape". The function returns void because gtest's ASSERT macros need that;
// a failed open ends only this helper, and the caller carries on.
void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    if (e.Type == "dir") {
      archive_entry_set_filetype(entry, AE_IFDIR);
      // Wide on purpose: ExtractTarGzTest expects 750 for a directory, so a mode taken from the
      // tar would show.
      archive_entry_set_perm(entry, 0777);
    } else if (e.Type == "link") {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.Content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The set-user-ID bit and write access for everyone must not survive unpacking;
      // ExtractTarGzTest expects 640.
      archive_entry_set_perm(entry, 04777);
      // A tar header carries the size ahead of the data, so it has to be set before the header is
      // written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.Content.size()));
    }
    archive_write_header(a, entry);
    // Directories and links have no body; a link's Content has already gone into the header as its
    // target.
    if (e.Type == "file") archive_write_data(a, e.Content.data(), e.Content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Reads the whole file. A missing file gives the same empty string as an empty one, so callers
// have to know that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link is judged itself and not its target. The mask drops the file type and
// keeps the permission, set-ID and sticky bits: 0100640 becomes 0640. A path that cannot be read
// gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// FakeMail exports each mailbox as the tar its table gives; a mailbox without one fails.
class FakeMail final : public ArchiveMail {
 public:
  base::Result<void> ExportMaildir(const base::Context&, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override {
    const std::string key = std::string(local_part) + "@" + std::string(domain);
    // Recorded before any failure, so a test sees the attempts that failed as well.
    Exported.push_back(base::Format("%d %s", uid, key));
    // Wrapped with %w so that Is(ErrMailUnreachable) holds for the caller. This error fails the
    // whole build, while the plain error below costs only the one mailbox.
    if (Unreachable) return base::Errorf("%w: node down", ErrMailUnreachable);
    const auto it = Boxes.find(key);
    if (it == Boxes.end()) return base::New("maildir export failed");
    WriteTarGz(out_tar, it->second);
    return {};
  }
  // The build only exports; the import is here because the interface asks for it.
  base::Result<void> ImportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   std::string_view, int64_t, std::string_view) override {
    return base::New("not used");
  }
  // Keyed by "local@domain"; the value is the content of the tar that the export writes.
  std::map<std::string, std::vector<TarEntry>> Boxes;
  std::vector<std::string> Exported;
  bool Unreachable = false;  // the mail node in force cannot be reached
};

// Runs the archive-build kind against a real store, a scripted agent and FakeMail. Each test
// starts with two accounts: "owner", whose archive is built, and "other", whose data must stay out
// of it.
class ArchiveBuildTest : public testing::JobsTest {
 protected:
  // The base set-up comes first, since the store, the client and the directory used here belong to
  // it. The repositories must exist before ArchiveKinds is called, because their raw pointers are
  // handed over there.
  void SetUp() override {
    JobsTest::SetUp();
    mail_ = std::make_unique<store::MailRepo>(store_->DB());
    backups_ = std::make_unique<store::BackupRepo>(store_->DB());
    stage_root_ = dir_.Join("build-stage");
    fs::create_directories(stage_root_);
    kinds_ = ArchiveKinds(KindDeps{.Agent = *client_,
                                   .Log = Logger(),
                                   .Accounts = &Accounts(),
                                   .Domains = &Domains(),
                                   .Mail = mail_.get(),
                                   .ArchiveMailImport = &fake_mail_,
                                   .Databases = &Databases(),
                                   .Archives = backups_.get(),
                                   .BuildStageRoot = stage_root_});
    const auto acc = MakeAccount("owner");
    account_ = acc.ID;
    uid_ = acc.UID;
    const auto other = MakeAccount("other");
    other_ = other.ID;
    // The other account's database and mailbox must never enter the owner's archive.
    ASSERT_TRUE(Databases().CreateMariaDBDatabase(ctx_, other_, "other_shop", "shop"));
    const int64_t other_mail = *mail_->CreateMailDomain(ctx_, other_, "other.example.test");
    ASSERT_TRUE(mail_->CreateMailbox(ctx_, other_, other_mail, "boss", "{X}other", 9));
    // The staged files are listed while the agent is being called, because the job removes the
    // directory before RunBuild returns and nothing would be left to look at afterwards.
    agent_.On("BuildArchive", [this](const rpc::Request& req) {
      auto r = base::json::Unmarshal<rpc::BuildArchiveReq>(req.Params.Text);
      if (r && !r->MailSourceDir.empty()) {
        staged_.clear();
        for (const auto& e : fs::recursive_directory_iterator(r->MailSourceDir)) {
          // Directories are left out, so an empty "new" does not appear in staged_. The check
          // follows links, so a link to an existing regular file would be listed too.
          if (!e.is_regular_file()) continue;
          const std::string rel = fs::relative(e.path(), r->MailSourceDir).string();
          // Tars are listed by name only, as their compressed bytes are no use in a comparison;
          // other files become "path=content".
          staged_.push_back(rel.starts_with("tars/") ? rel : rel + "=" + ReadFile(e.path()));
        }
        // Directory iteration has no fixed order, so the list is sorted before tests compare it.
        std::sort(staged_.begin(), staged_.end());
      }
      // Echoes the requested path and a fixed size, which the tests then look for in both the
      // job's result and the row.
      return agenttest::Answer::Result(rpc::BuildArchiveResp{.Path = r ? r->OutPath : "", .SizeBytes = 4096});
    });
  }

  // Inserts a build row for the owner and returns its id, which is read from the row after the
  // insert. The Failures test relies on a new row being "pending".
  int64_t NewRow(const rpc::BuildComponents& c) {
    store::ArchiveBuild row{.AccountID = account_, .ComponentsJSON = *base::json::Marshal(c)};
    EXPECT_TRUE(backups_->InsertArchiveBuild(ctx_, row));
    return row.ID;
  }

  // Calls the first kind's Run directly, with no job runner around it, so the row changes that the
  // tests see are made by Run itself.
  base::Result<std::string> RunBuild(const std::string& payload) {
    return kinds_.at(0).Run(ctx_,
                            store::Job{.ID = 5, .Kind = std::string(kKindArchiveBuild), .Payload = payload});
  }
  // Builds a well-formed payload, with the owner as its account; tests that need another account
  // or a broken payload pass the JSON text themselves.
  base::Result<std::string> RunBuild(int64_t row, const rpc::BuildComponents& c) {
    return RunBuild(*base::json::Marshal(
        ArchiveBuildPayload{.ArchiveBuildID = row, .AccountID = account_, .Components = c}));
  }

  // Uses EXPECT and returns an empty request when nothing was sent, because ASSERT cannot be used
  // in a function that returns a value. Requests pile up over a test, so the last one belongs to
  // the latest build that reached the agent.
  rpc::BuildArchiveReq LastRequest() {
    const auto sent = agent_.Requests("BuildArchive");
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return {};
    return base::json::Unmarshal<rpc::BuildArchiveReq>(sent.back().Params.Text)
        .value_or(rpc::BuildArchiveReq{});
  }

  // A row that cannot be read comes back as a default one, so the caller's check on its state or
  // path is what fails.
  store::ArchiveBuild Row(int64_t id) {
    return backups_->GetArchiveBuild(ctx_, id).value_or(store::ArchiveBuild{});
  }

  int64_t AddDomain(const std::string& name, const std::string& php) {
    auto id = Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = account_,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "public_html",
                                                            .PHPVersion = php});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // fs::is_empty throws when the directory does not exist, so this cannot be used once a test has
  // removed the staging root.
  bool StageRootEmpty() const { return fs::is_empty(stage_root_); }

  std::unique_ptr<store::MailRepo> mail_;
  std::unique_ptr<store::BackupRepo> backups_;
  FakeMail fake_mail_;
  std::string stage_root_;
  // Declared after the repositories and fake_mail_, so it is destroyed before the objects whose
  // pointers it was built with.
  std::vector<Kind> kinds_;
  // What the latest build with a mail directory had staged when it called the agent.
  std::vector<std::string> staged_;
  int64_t account_ = 0;
  int64_t other_ = 0;
  uint32_t uid_ = 0;
};

// The offset is taken off and the fraction dropped: 10:20:30.5 at +02:00 is 08:20:30 UTC, hence
// "082030". The uid 20001 gives the home directory "u20001".
TEST(ArchivePathTest, UTCStampWithOneHyphen) {
  auto t = base::ParseRFC3339("2024-05-01T10:20:30.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(ArchivePath(20001, *t), "/home/u20001/backups/vestrion-20240501-082030.vra");
}

// What each set of switches puts into the request and the first manifest.
TEST_F(ArchiveBuildTest, RequestPerComponents) {
  // Two domains with different PHP versions, so a configuration blob filed under the wrong domain
  // would be noticed.
  AddDomain("owner.example.test", "8.2");
  AddDomain("shop.example.test", "8.3");
  ASSERT_TRUE(Databases().CreateMariaDBDatabase(ctx_, account_, "owner_wp", "wp"));
  struct Case {
    std::string Name;
    rpc::BuildComponents Components;
    // What the agent answers when asked for PHP overrides; both domains get the same answer.
    std::vector<rpc::PHPIniEntry> Overrides;
    std::vector<std::string> Included;
    std::vector<std::string> PHPDomains;  // the map's keys and the manifest's entries
    std::vector<std::string> Databases;
  };
  // "files only" has an override on offer but the PHP switch off, and must yield no PHP entries.
  // PHP switched on without overrides is still listed as a component, though no domain gets a
  // file. Crons and mail aliases reach the agent in Components but are not named in the manifest's
  // list.
  const std::vector<Case> cases = {
      {"files only", {.Files = true}, {{"memory_limit", "256M"}}, {"files"}, {}, {}},
      {"crons and aliases only", {.Crons = true, .MailAliases = true}, {}, {}, {}, {}},
      {"php without overrides", {.PHP = true}, {}, {"php"}, {}, {}},
      {"php with an override",
       {.PHP = true},
       {{"memory_limit", "256M"}},
       {"php"},
       {"owner.example.test", "shop.example.test"},
       {}},
      {"everything",
       {.Files = true, .Databases = true, .DNS = true, .SSH = true, .SSL = true, .Crons = true},
       {},
       {"files", "databases", "dns", "ssh", "ssl"},
       {},
       {"owner_wp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set anew for each case before its build runs, so no case works with the overrides of the one
    // before.
    agent_.Reply("GetPHPIniOverrides", rpc::GetPHPIniOverridesResp{.Entries = c.Overrides});
    const int64_t row = NewRow(c.Components);
    auto out = RunBuild(row, c.Components);
    ASSERT_TRUE(out) << out.error().Message();
    const rpc::BuildArchiveReq req = LastRequest();
    EXPECT_EQ(req.UID, uid_);
    EXPECT_EQ(req.Components, c.Components);
    EXPECT_TRUE(req.OutPath.starts_with(base::Format("/home/u%d/backups/vestrion-", uid_))) << req.OutPath;
    // No case here switches Mail on, so nothing may be staged.
    EXPECT_TRUE(req.MailSourceDir.empty());
    // Compared as text, so the order of the keys in the job's result counts too.
    EXPECT_EQ(*out, base::Format(R"({"path":"%s","size":4096,"status":"ready"})", req.OutPath));

    auto m = archive::UnmarshalManifest(req.Manifest.Text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->SchemaVersion, "1");
    EXPECT_EQ(m->Account.ID, account_);
    EXPECT_EQ(m->Account.Username, "owner");
    EXPECT_EQ(m->Account.UID, uid_);
    EXPECT_EQ(m->Account.GID, uid_);
    EXPECT_EQ(m->Account.HomeDir, base::Format("/home/u%d", uid_));
    EXPECT_EQ(m->Account.Role, "user");
    EXPECT_EQ(m->ComponentsIncluded, c.Included);
    std::vector<std::string> dbs;
    for (const auto& db : m->DBs) {
      EXPECT_EQ(db.Engine, "mariadb");
      dbs.push_back(db.Name);
    }
    // Only "owner_wp" may turn up; the other account's "other_shop" would make the lists differ.
    EXPECT_EQ(dbs, c.Databases);

    std::vector<std::string> keys;
    // The keys are compared without sorting, so PHPDomains has to list the domains in the map's
    // own order.
    for (const auto& [domain, blob] : req.PHPJSON) {
      keys.push_back(domain);
      auto got = base::json::Unmarshal<archive::PHPConfigBlob>(std::string(blob.begin(), blob.end()));
      ASSERT_TRUE(got);
      // The version comes from the domain's record in the store, the overrides from the agent's
      // answer.
      EXPECT_EQ(got->Version, domain == "owner.example.test" ? "8.2" : "8.3");
      EXPECT_EQ(got->Overrides, (std::vector<archive::PHPIniKV>{{"memory_limit", "256M"}}));
    }
    EXPECT_EQ(keys, c.PHPDomains);
    std::vector<std::string> entries;
    for (const auto& p : m->PHP) {
      entries.push_back(p.Domain);
      EXPECT_EQ(p.ConfigFile, "php/" + p.Domain + ".json");
    }
    EXPECT_EQ(entries, c.PHPDomains);
    const auto built = Row(row);
    EXPECT_EQ(built.State.str(), "ready");
    EXPECT_EQ(built.Path, req.OutPath);
    EXPECT_EQ(built.SizeBytes, 4096);
  }
}

// Mail: every mailbox of the account is in the manifest with its hash; the Maildirs that
// export are staged under the build's own directory, which goes when the job ends.
TEST_F(ArchiveBuildTest, MailStagedThenRemoved) {
  const int64_t md = *mail_->CreateMailDomain(ctx_, account_, "owner.example.test");
  // The order of creation matters: the exports and the manifest's mailboxes are both expected in
  // it, unsorted. Each hash contains the local part, so a mix-up between mailboxes would show.
  for (const char* local : {"info", "sales", "broken"})
    ASSERT_TRUE(mail_->CreateMailbox(ctx_, account_, md, local, std::string("{X}") + local, 100));
  // Covers a "./" prefix, which is dropped from the staged path, an empty directory, and a link
  // that must be left out without failing the mailbox.
  fake_mail_.Boxes["info@owner.example.test"] = {
      {"./cur/1", "hello"}, {"new", "", "dir"}, {"tmp/link", "/etc/shadow", "link"}};
  // The valid entry comes first, so something has already been unpacked when the escaping one is
  // refused. The exported tar itself still stays under tars/.
  fake_mail_.Boxes["broken@owner.example.test"] = {{"cur/ok", "partial"}, {"../../escape", "x"}};
  // "sales" fails to export.

  const rpc::BuildComponents c{.Mail = true};
  const int64_t row = NewRow(c);
  auto out = RunBuild(row, c);
  ASSERT_TRUE(out) << out.error().Message();
  const rpc::BuildArchiveReq req = LastRequest();
  EXPECT_TRUE(fs::path(req.MailSourceDir).parent_path() == stage_root_) << req.MailSourceDir;
  // The row's id is part of the directory's name, so a staging directory can be traced to its
  // build.
  EXPECT_TRUE(fs::path(req.MailSourceDir).filename().string().starts_with(base::Format("mail-%d-", row)));
  // "sales" fails, yet "broken" is still exported after it: one mailbox's failure does not stop
  // the rest.
  EXPECT_EQ(fake_mail_.Exported,
            (std::vector<std::string>{base::Format("%d info@owner.example.test", uid_),
                                      base::Format("%d sales@owner.example.test", uid_),
                                      base::Format("%d broken@owner.example.test", uid_)}));
  // The broken mailbox's partial unpacking is not handed on; the link is not made.
  EXPECT_EQ(staged_, (std::vector<std::string>{"owner.example.test/info/cur/1=hello",
                                               "tars/owner.example.test_broken.tar.gz",
                                               "tars/owner.example.test_info.tar.gz"}));
  auto m = archive::UnmarshalManifest(req.Manifest.Text);
  ASSERT_TRUE(m);
  std::vector<std::string> boxes;
  for (const auto& mb : m->Mailboxes)
    boxes.push_back(base::Format("%s@%s %s %d", mb.LocalPart, mb.Domain, mb.PasswordHash, mb.QuotaBytes));
  EXPECT_EQ(boxes, (std::vector<std::string>{"info@owner.example.test {X}info 100",
                                             "sales@owner.example.test {X}sales 100",
                                             "broken@owner.example.test {X}broken 100"}));
  // One warning for each cause: "sales" never produced a tar, while "broken" produced one that was
  // refused.
  EXPECT_EQ(LogCount("stage mail: export failed; mailbox skipped"), 1U);
  EXPECT_EQ(LogCount("stage mail: extract failed; mailbox skipped"), 1U);
  EXPECT_TRUE(StageRootEmpty());
  // Skipped mailboxes do not fail the build.
  EXPECT_EQ(Row(row).State.str(), "ready");
}

// Every way a build fails: the row's state and error, the job's error, and no staging left.
TEST_F(ArchiveBuildTest, Failures) {
  const int64_t md = *mail_->CreateMailDomain(ctx_, account_, "owner.example.test");
  ASSERT_TRUE(mail_->CreateMailbox(ctx_, account_, md, "info", "{X}", 0));
  // This export succeeds, so there is staged mail to remove when the agent refuses.
  fake_mail_.Boxes["info@owner.example.test"] = {{"cur/1", "x"}};
  const rpc::BuildComponents c{.Files = true, .Mail = true};

  // The agent refuses: its error unchanged, the row failed with its text.
  agent_.Fail("BuildArchive", "handler_error", "disk full");
  int64_t row = NewRow(c);
  auto out = RunBuild(row, c);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("disk full"), std::string::npos) << out.error().Message();
  EXPECT_EQ(Row(row).State.str(), "failed");
  // The row keeps the same text that the job returns.
  EXPECT_EQ(Row(row).Error, out.error().Message());
  EXPECT_TRUE(StageRootEmpty());

  // The mail node in force cannot be reached: no archive without its mail, and no call to build.
  fake_mail_.Unreachable = true;
  // Each case takes a new row, so a state left by an earlier case cannot satisfy its checks.
  row = NewRow(c);
  out = RunBuild(row, c);
  fake_mail_.Unreachable = false;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrMailUnreachable)) << out.error().Message();
  EXPECT_EQ(Row(row).State.str(), "failed");
  EXPECT_EQ(agent_.Requests("BuildArchive").size(), 1U) << "only the refused call above";
  EXPECT_TRUE(StageRootEmpty());

  // The account is gone.
  row = NewRow(c);
  // Written by hand because the other RunBuild overload fills in the owner's id; 999999 matches no
  // account.
  out = RunBuild(
      base::Format(R"({"archive_build_id":%d,"account_id":999999,"components":{"files":true}})", row));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "store: not found");
  EXPECT_EQ(Row(row).State.str(), "failed");
  EXPECT_EQ(Row(row).Error, "store: not found");

  // A payload that does not decode changes no row.
  row = NewRow(c);
  // The id is text where a number is needed. Decoding fails before any row is known, so there is
  // none to mark as failed.
  out = RunBuild(R"({"archive_build_id":"x"})");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("decode archive.build payload: ")) << out.error().Message();
  EXPECT_EQ(Row(row).State.str(), "pending");
  EXPECT_TRUE(StageRootEmpty());
}

// Without its staging root the build stages in the temporary directory, and removes it.
TEST_F(ArchiveBuildTest, StagingFallsBackToTemporaryDirectory) {
  fs::remove_all(stage_root_);
  const int64_t md = *mail_->CreateMailDomain(ctx_, account_, "owner.example.test");
  ASSERT_TRUE(mail_->CreateMailbox(ctx_, account_, md, "info", "{X}", 0));
  fake_mail_.Boxes["info@owner.example.test"] = {{"cur/1", "x"}};
  const rpc::BuildComponents c{.Mail = true};
  auto out = RunBuild(NewRow(c), c);
  ASSERT_TRUE(out) << out.error().Message();
  // The directory is known only from the request, as it no longer lies under a root that the test
  // chose. Its name has another prefix than the "mail-<row>-" used there.
  const std::string dir = LastRequest().MailSourceDir;
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("vestrion-mail-stage-")) << dir;
  EXPECT_FALSE(fs::exists(dir));
}

// Unpacks each crafted tar into a new directory, then compares the error and everything on disk
// with the table. Names are judged after resolving "..", so "cur/../x" lands as "x" while
// "a/../../b" is refused.
TEST(ExtractTarGzTest, EntriesWrittenSkippedOrRefused) {
  testutil::TempDir dir;
  struct Case {
    std::vector<TarEntry> Entries;
    std::string Error;                // empty: it unpacks
    std::vector<std::string> Result;  // "path mode" of what lands below the target
  };
  // A refused entry stops the unpacking but does not undo it: "ok" stays behind, so the caller has
  // to discard the target. Links and "." are passed over without an error. "cur" is made as the
  // parent of "cur/1" and gets mode 750 like a listed directory.
  const std::vector<Case> cases = {
      {{{"./cur/1", "a"}, {"new", "", "dir"}}, "", {"cur 750", "cur/1 640", "new 750"}},
      {{{"cur/../x", "a"}, {"l", "/etc", "link"}, {".", "", "dir"}}, "", {"x 640"}},
      {{{"ok", "a"}, {"../../etc/passwd", "x"}},
       R"(extract tar: refusing escaping entry "../../etc/passwd")",
       {"ok 640"}},
      {{{"/etc/passwd", "x"}}, R"(extract tar: refusing escaping entry "/etc/passwd")", {}},
      {{{"a/../../b", "x"}}, R"(extract tar: refusing escaping entry "a/../../b")", {}},
      {{{"..", "x"}}, R"(extract tar: refusing escaping entry "..")", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(n));
    const std::string tar = dir.Join(base::Format("t%d.tar.gz", n));
    // The parent "out<n>" does not exist either, so ExtractTarGz has to create the whole path. The
    // increment sits in the last use of n, which keeps the tar and its target on the same number.
    const std::string target = dir.Join(base::Format("out%d/box", n++));
    WriteTarGz(tar, c.Entries);
    auto done = ExtractTarGz(tar, target);
    EXPECT_EQ(done ? "" : done.error().Message(), c.Error);
    std::vector<std::string> got;
    // The iterator throws on a missing directory, so the target has to exist even when the first
    // entry is refused.
    for (const auto& e : fs::recursive_directory_iterator(target))
      got.push_back(base::Format("%s %o", fs::relative(e.path(), target).string(), ModeOf(e.path())));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.Result);
    // This is where the third case would land if it escaped: "out2/box/../../etc/passwd" resolves
    // to "etc/passwd" in the test's own directory.
    EXPECT_FALSE(fs::exists(dir.Join("etc/passwd")));
  }
}

}  // namespace
}  // namespace vestrion::jobs
