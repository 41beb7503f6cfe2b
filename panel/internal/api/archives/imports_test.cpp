// Archives coming in: uploads into an account, inspections, and imports as a new account with
// their progress stream, by upload and by URL.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "panel/internal/api/archives/archives_testing.h"
#include "panel/internal/api/archives/internal.h"
#include "panel/internal/api/archives/records.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::api::archives {
namespace {

namespace fb = foreignbackup;
namespace fs = std::filesystem;
using testing::ArchiveOf;
using testing::ArchivesTest;
using testing::SampleManifest;

// Events splits a progress stream into its events.
std::vector<ImportEvent> Events(const std::string& body) {
  std::vector<ImportEvent> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    auto e = base::json::Unmarshal<ImportEvent>(line);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<std::string> Phases(const std::vector<ImportEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Phase);
  return out;
}

class ImportsTest : public ArchivesTest {
 protected:
  std::vector<store::Job> JobsOf(std::string_view kind) {
    auto rows = repos_->Jobs.ListJobs(ctx_, std::vector<std::string>{std::string(kind)}, std::nullopt, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows.value_or(std::vector<store::Job>{});
  }
  std::string ImportInto(const types::Account& acc) {
    return "/api/accounts/" + std::to_string(acc.ID) + "/archives/import";
  }
};

TEST_F(ImportsTest, UploadIntoAnAccountQueuesItsRestore) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  auto w = Upload(ImportInto(user), tok,
                  {{"components", R"({"mail_aliases":true})"}, {"archive", "archive bytes", "../../my.vra"}});
  ASSERT_EQ(w.Code(), 202) << w.Body();
  auto jobs = JobsOf("archive.restore");
  ASSERT_EQ(jobs.size(), 1U);
  auto p = base::json::Unmarshal<jobs::ArchiveRestorePayload>(jobs[0].Payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "overwrite");
  EXPECT_TRUE(p->Components.Crons && p->Components.Files);
  EXPECT_FALSE(p->Components.MailAliases);
  EXPECT_EQ(p->OldUID, 0U);
  EXPECT_FALSE(p->NewAccount) << "a restore into the account itself keeps its cron limit";
  EXPECT_EQ(fs::path(p->Path).parent_path(), Staging());
  EXPECT_TRUE(fs::path(p->Path).filename().string().starts_with("acct-" + std::to_string(user.ID) + "-"));
  EXPECT_TRUE(p->Path.ends_with("-my.vra")) << p->Path;
  EXPECT_EQ(base::ReadFile(p->Path).value_or(""), "archive bytes");
  EXPECT_NE(w.Body().find(R"("size":13)"), std::string::npos) << w.Body();
  // A query parameter comes before the form's field; the same name in the same second is kept apart.
  auto again =
      Upload(ImportInto(user) + "?mode=merge", tok, {{"mode", "new"}, {"archive", "second", "my.vra"}});
  ASSERT_EQ(again.Code(), 202) << again.Body();
  auto restores = JobsOf("archive.restore");
  const auto newest = std::ranges::max_element(restores, {}, &store::Job::ID);
  auto second = base::json::Unmarshal<jobs::ArchiveRestorePayload>(newest->Payload);
  EXPECT_EQ(second->Mode, "merge");
  EXPECT_EQ(base::ReadFile(p->Path).value_or(""), "archive bytes");
  EXPECT_EQ(base::ReadFile(second->Path).value_or(""), "second");
}

TEST_F(ImportsTest, UploadFailuresLeaveNoStagedFile) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  deps_->ArchiveStageCap = 10;
  struct Case {
    std::string name;
    std::string target;
    std::string token;
    std::vector<testing::FormField> fields;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty", ImportInto(user), tok, {{"archive", "", "a.vra"}}, 400, "empty_upload"},
      {"no file", ImportInto(user), tok, {{"mode", "overwrite"}}, 400, "no_file"},
      {"bad components",
       ImportInto(user),
       tok,
       {{"archive", "x", "a.vra"}, {"components", "{nope"}},
       400,
       "bad_components"},
      {"over the cap", ImportInto(user), tok, {{"archive", std::string(11, 'x'), "a.vra"}}, 413, "too_large"},
      {"no such account",
       "/api/accounts/9999/archives/import",
       SessionFor(admin.ID),
       {{"archive", "x", "a.vra"}},
       500,
       "job"},
  };
  for (const auto& c : cases) {
    auto w = Upload(c.target, c.token, c.fields);
    EXPECT_EQ(w.Code(), c.status) << c.name << ": " << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.code) << c.name;
    EXPECT_TRUE(StagedFiles().empty()) << c.name;
  }
  auto bad = Send("POST", ImportInto(user), tok, "--x\r\nnot a form", "multipart/form-data; boundary=x");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(apitest::ErrorOf(bad).Code, "bad_form");
  EXPECT_EQ(Send("POST", ImportInto(user), tok, "{}", "application/json").Code(), 400);
  EXPECT_TRUE(StagedFiles().empty());
}

// An account holds at most so many staged archives, and so many bytes, at once: one more is
// refused with an error that says so and leaves nothing behind, another account is held to its
// own bounds, and an archive that is gone (its restore ran) frees its place.
TEST_F(ImportsTest, StagedUploadsAreBoundedPerAccount) {
  deps_->ArchiveStagedFilesPerAccount = 2;
  deps_->ArchiveStagedBytesPerAccount = 100;
  const auto alice = MakeAccount("alice");
  const auto bob = MakeAccount("bob");
  struct Case {
    std::string Name;
    types::Account Account;
    size_t Bytes;
    int Status;
    std::string Code;
    std::string Message;  // how the refusal begins
  };
  const std::vector<Case> cases = {
      {"first", alice, 40, 202, "", ""},
      {"second", alice, 40, 202, "", ""},
      {"a third file", alice, 1, 429, "too_many_staged",
       "too many archives staged for the account: at most 2 at once"},
      {"another account", bob, 90, 202, "", ""},
      {"past the bytes", bob, 20, 413, "staged_too_large",
       "archives staged for the account exceed its bound: at most 100 bytes at once"},
  };
  for (const Case& c : cases) {
    const size_t before = StagedFiles().size();
    auto w = Upload(ImportInto(c.Account), SessionFor(c.Account.ID),
                    {{"archive", std::string(c.Bytes, 'x'), "a.vra"}});
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    if (c.Status == 202) {
      EXPECT_EQ(StagedFiles().size(), before + 1) << c.Name;
      continue;
    }
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_TRUE(apitest::ErrorOf(w).Message.starts_with(c.Message)) << c.Name << ": " << w.Body();
    EXPECT_EQ(StagedFiles().size(), before) << c.Name << ": a refusal stages nothing";
  }
  const std::string prefix = "acct-" + std::to_string(alice.ID) + "-";
  for (const std::string& name : StagedFiles()) {
    if (name.starts_with(prefix)) {
      fs::remove(fs::path(Staging()) / name);
      break;
    }
  }
  EXPECT_EQ(Upload(ImportInto(alice), SessionFor(alice.ID), {{"archive", "x", "a.vra"}}).Code(), 202);
}

TEST_F(ImportsTest, InspectSummarizesTheManifest) {
  const auto user = MakeAccount("alice");
  auto m = SampleManifest();
  m.DBs = {{.Name = "shop_wp", .Users = {{.User = "shop_wp"}, {.User = "blog"}}},
           {.Name = "shop_x", .Users = {{.User = "ro"}}}};
  m.Mailboxes = {{.Domain = "shop.example", .LocalPart = "info"}};
  m.Domains = {{.Name = "shop.example", .Type = "primary"},
               {.Name = "a.shop.example", .Type = "sub"},
               {.Name = "b.shop.example", .Type = "sub"}};
  m.DNSZones = {{.Name = "shop.example", .Records = {{.Name = "@"}, {.Name = "www"}}}};
  auto w = Upload("/api/archives/inspect", SessionFor(user.ID), {{"archive", ArchiveOf(m), "shop.vra"}});
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto s = base::json::Unmarshal<InspectSummary>(w.Body());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Account.Username, "shop");
  EXPECT_EQ(s->Databases, (std::vector<std::string>{"shop_wp", "shop_x"}));
  EXPECT_EQ(s->Mailboxes, std::vector<std::string>{"info@shop.example"});
  EXPECT_EQ(s->DBUserCount, 3);
  EXPECT_EQ(s->MultiUserDBCount, 1);
  EXPECT_EQ(s->DomainCounts, (std::map<std::string, int64_t>{{"primary", 1}, {"sub", 2}}));
  EXPECT_EQ(s->DNSRecordCount, 2);
  EXPECT_EQ(w.Body().find("\"cpanel\""), std::string::npos);

  auto bad = Upload("/api/archives/inspect", SessionFor(user.ID), {{"archive", "not an archive", "x.vra"}});
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(apitest::ErrorOf(bad).Code, "bad_archive");
  auto none = Upload("/api/archives/inspect", SessionFor(user.ID), {{"x", "y"}});
  EXPECT_EQ(apitest::ErrorOf(none).Code, "no_file");
}

TEST_F(ImportsTest, ImportAsNewRunsEveryStepInOrder) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  auto w = Upload("/api/archives/import-as-new", SessionFor(admin.ID),
                  {{"archive", ArchiveOf(SampleManifest()), "shop.vra"},
                   {"username", "newshop"},
                   {"password", "pw-123456"},
                   {"package_id", std::to_string(package_id_)},
                   {"components", R"({"mail_aliases":true})"}});
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/x-ndjson; charset=utf-8");
  const auto events = Events(w.Body());
  EXPECT_EQ(Phases(events), (std::vector<std::string>{"stage", "detect", "detect", "inspect", "log", "create",
                                                      "log", "queue", "done"}))
      << w.Body();
  EXPECT_EQ(events[2].Message, "not cPanel; trying DirectAdmin");
  EXPECT_EQ(events[4].Message, "manifest: original_username=shop old_uid=20001 databases=0 mailboxes=0");
  const ImportEvent& done = events.back();
  auto acc = accounts().GetAccount(ctx_, done.AccountID);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Username, "newshop");
  EXPECT_EQ(acc->State, types::kAccountStateProvisioning);
  ASSERT_EQ(done.JobIDs.size(), 2U);
  auto create = repos_->Jobs.GetJob(ctx_, done.JobIDs[0]);
  auto restore = repos_->Jobs.GetJob(ctx_, done.JobIDs[1]);
  EXPECT_EQ(create->Kind, "account.create");
  EXPECT_EQ(restore->Kind, "archive.restore");
  auto p = base::json::Unmarshal<jobs::ArchiveRestorePayload>(restore->Payload);
  EXPECT_EQ(p->OldUID, 20001U);
  EXPECT_TRUE(p->NewAccount) << "the account's cron limit does not hold back the import";
  EXPECT_TRUE(p->DBUserSwaps.empty());
  EXPECT_FALSE(p->Components.MailAliases);
  EXPECT_TRUE(p->Components.Crons);
  EXPECT_NE(done.Manifest.Text.find(R"("original_username":"shop")"), std::string::npos)
      << done.Manifest.Text;
  EXPECT_TRUE(fs::exists(p->Path));  // the restore job's now
}

// A converted cPanel backup's cron jobs are the new account's as it is made, every one of them
// whatever its package's cron limit (the import is the administrator's or reseller's act): the
// summary counts them. A native archive's jobs come with its restore.
TEST_F(ImportsTest, ImportAsNewStoresAConvertedBackupsCrons) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  auto cpanel =
      fb::Build(fb::Cpanel(fb::CpmovePrefix("bob"),
                           {fb::File("cp/bob", "USER=bob\nDNS=example.com\n"),
                            fb::File("cron/bob",
                                     "*/5 * * * * /usr/local/bin/ea-php81 /home/bob/cron.php\n"
                                     "0 3 * * * /home/bob/backup.sh\nbad line\n"),
                            fb::Dir("homedir/"), fb::File("homedir/public_html/index.php", "<?php")}),
                fb::Compression::kGzip);
  ASSERT_TRUE(cpanel);
  archive::Manifest native = SampleManifest();
  native.Crons = {{.Schedule = "@daily", .Command = "ls"}};
  struct Case {
    std::string Name;
    std::string Archive;
    int64_t MaxCrons;
    int64_t Imported;
    std::vector<std::string> Audit;  // action|result|detail, after "account.import"
    std::string Log;                 // the log line of the crons
  };
  const std::vector<Case> cases = {
      {"cpanel", *cpanel, 0, 2, {}, "crons imported: 2"},
      {"cpanel past the package's limit", *cpanel, 1, 2, {}, "crons imported: 2"},
      {"native", ArchiveOf(native), 0, 0, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    types::Limits limits;
    limits.MaxCrons = c.MaxCrons;
    auto pkg = packages().CreatePackage(ctx_, "crons" + std::to_string(n), std::nullopt, limits);
    ASSERT_TRUE(pkg) << pkg.error().Message();
    const std::string user = "imported" + std::to_string(n++);
    auto w = Upload("/api/archives/import-as-new", SessionFor(admin.ID),
                    {{"archive", c.Archive, "backup.tar.gz"},
                     {"username", user},
                     {"password", "pw-123456"},
                     {"package_id", std::to_string(*pkg)}});
    ASSERT_EQ(w.Code(), 200);
    const auto events = Events(w.Body());
    ASSERT_FALSE(events.empty());
    const ImportEvent& done = events.back();
    ASSERT_EQ(done.Phase, "done") << w.Body();
    auto summary = base::json::Unmarshal<ImportedManifest>(done.Manifest.Text);
    ASSERT_TRUE(summary) << done.Manifest.Text;
    EXPECT_EQ(summary->CronsImported, c.Imported);
    auto crons = account_settings().ListCrons(ctx_, done.AccountID);
    ASSERT_TRUE(crons);
    EXPECT_EQ(std::ssize(*crons), c.Imported);
    for (const auto& cron : *crons) {
      if (cron.Command.starts_with("php ")) {
        EXPECT_EQ(cron.PHPVersion, "8.1") << cron.Command;
      }
    }
    std::string cron_log;
    for (const auto& e : events) {
      if (e.Phase != "log") continue;
      if (e.Message.starts_with("crons imported") || e.Message.starts_with("cron import partial"))
        cron_log = e.Message;
    }
    EXPECT_EQ(cron_log, c.Log) << w.Body();
    auto rows = store().DB().Query(ctx_,
                                   "SELECT action || '|' || result || '|' || detail FROM audit_log WHERE "
                                   "target = ? AND action != 'account.import' ORDER BY id",
                                   "account:" + std::to_string(done.AccountID));
    ASSERT_TRUE(rows);
    EXPECT_EQ(
        rows->All([](const store::sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); })
            .value_or(std::vector<std::string>{"?"}),
        c.Audit);
  }
}

// A converted backup's job on a PHP version this host lacks is kept and runs with the nearest
// installed one; the import's log says which, naming the job by its place, not its command.
TEST_F(ImportsTest, ImportAsNewRunsACronOnAMissingPHPWithAnInstalledOne) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.3"}, .PHPDefault = "8.3"});
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  auto cpanel =
      fb::Build(fb::Cpanel(fb::CpmovePrefix("bob"),
                           {fb::File("cp/bob", "USER=bob\nDNS=example.com\n"),
                            fb::File("cron/bob",
                                     "0 3 * * * /home/bob/backup.sh\n"
                                     "*/5 * * * * /usr/local/bin/ea-php81 /home/bob/cron.php\n"),
                            fb::Dir("homedir/"), fb::File("homedir/public_html/index.php", "<?php")}),
                fb::Compression::kGzip);
  ASSERT_TRUE(cpanel);
  auto pkg = packages().CreatePackage(ctx_, "crons", std::nullopt, types::Limits{});
  ASSERT_TRUE(pkg) << pkg.error().Message();
  auto w = Upload("/api/archives/import-as-new", SessionFor(admin.ID),
                  {{"archive", *cpanel, "backup.tar.gz"},
                   {"username", "imported"},
                   {"password", "pw-123456"},
                   {"package_id", std::to_string(*pkg)}});
  ASSERT_EQ(w.Code(), 200);
  const auto events = Events(w.Body());
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().Phase, "done") << w.Body();
  std::vector<std::string> notes;
  for (const auto& e : events) {
    if (e.Phase == "log" && e.Message.starts_with("cron job ")) notes.push_back(e.Message);
  }
  EXPECT_EQ(notes,
            (std::vector<std::string>{"cron job 2: PHP 8.1 is not installed here; it runs with PHP 8.2"}));
  auto crons = account_settings().ListCrons(ctx_, events.back().AccountID);
  ASSERT_TRUE(crons);
  ASSERT_EQ(crons->size(), 2U) << "nothing is lost";
  for (const auto& cron : *crons) {
    if (cron.Command.starts_with("php ")) {
      EXPECT_EQ(cron.PHPVersion, "8.2") << cron.Command;
    }
    EXPECT_NE(cron.PHPVersion, "8.1") << cron.Command;
  }
}

TEST_F(ImportsTest, ImportAsNewRefusals) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto reseller = MakeAccount("res1", types::kRoleReseller);
  const auto user = MakeAccount("alice");
  const std::string archive = ArchiveOf(SampleManifest());
  const auto form = [&](std::string username, std::string package) {
    return std::vector<testing::FormField>{{"archive", archive, "shop.vra"},
                                           {"username", std::move(username)},
                                           {"password", "pw-123456"},
                                           {"package_id", std::move(package)}};
  };
  auto denied = Upload("/api/archives/import-as-new", SessionFor(user.ID), form("x1", "1"));
  EXPECT_EQ(denied.Code(), 403);
  EXPECT_EQ(apitest::ErrorOf(denied).Message, "you do not have access to this resource");
  auto missing = Upload("/api/archives/import-as-new", SessionFor(admin.ID), form("", "1"));
  EXPECT_EQ(apitest::ErrorOf(missing).Code, "missing");
  EXPECT_TRUE(StagedFiles().empty());
  struct Case {
    std::string name;
    std::string token;
    std::vector<testing::FormField> fields;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad user name", SessionFor(admin.ID), form("Bad Name!", std::to_string(package_id_)), "bad_username",
       ""},
      {"package not a number", SessionFor(admin.ID), form("x2", "abc"), "bad_package", "package not found"},
      {"reseller with another's package", SessionFor(reseller.ID), form("x3", std::to_string(package_id_)),
       "bad_package", "package not available to this reseller"},
      {"name taken", SessionFor(admin.ID), form("alice", std::to_string(package_id_)), "username_exists",
       "username already taken"},
      {"not an archive",
       SessionFor(admin.ID),
       {{"archive", "junk", "x.vra"},
        {"username", "x4"},
        {"password", "p"},
        {"package_id", std::to_string(package_id_)}},
       "bad_archive",
       ""},
  };
  for (const auto& c : cases) {
    auto w = Upload("/api/archives/import-as-new", c.token, c.fields);
    ASSERT_EQ(w.Code(), 200) << c.name;
    const auto events = Events(w.Body());
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().Phase, "error") << c.name;
    EXPECT_EQ(events.back().ErrorCode, c.code) << c.name << ": " << w.Body();
    if (!c.message.empty()) {
      EXPECT_EQ(events.back().Message, c.message) << c.name;
    }
    EXPECT_TRUE(StagedFiles().empty()) << c.name;
  }
  EXPECT_TRUE(JobsOf("account.create").empty());
  EXPECT_TRUE(JobsOf("archive.restore").empty());
}

TEST(BuildDBUserSwaps, KeysAndNames) {
  auto m = SampleManifest("shop");
  m.DBs = {{.Name = "shop_wp", .Users = {{.User = "shop_wp"}, {.User = "blog"}, {.User = ""}}},
           {.Name = "shop_b", .Users = {{.User = "blog"}}}};
  auto swaps = BuildDBUserSwaps(m, 20005);
  ASSERT_TRUE(swaps);
  ASSERT_EQ(swaps->size(), 2U);
  EXPECT_EQ(swaps->at("shop_wp").NewUsername, "u20005_shop_wp");
  EXPECT_EQ(swaps->at("shop_blog").NewUsername, "u20005_blog");
  EXPECT_EQ(swaps->at("shop_blog").NewPassword.size(), 24U);
  EXPECT_NE(swaps->at("shop_blog").NewPassword, swaps->at("shop_wp").NewPassword);
  EXPECT_TRUE(BuildDBUserSwaps(m, 0)->empty());
}

// Imports from a URL, against a test server that a public-looking name leads to.
class URLImportsTest : public ImportsTest {
 protected:
  void SetUp() override {
    ImportsTest::SetUp();
    archive_ = ArchiveOf(SampleManifest());
    ASSERT_TRUE(server_.Start(
        [this](httpserver::ResponseWriter& w, httpserver::Request& /*r*/) { (void)w.Write(archive_); }));
    const std::string addr = server_.Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    deps_->ArchiveFetchResolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == "archives.test") return std::vector<std::string>{"203.0.113.10"};
      return std::vector<std::string>{host};
    };
    deps_->ArchiveFetchDial = [this](const std::string&, int) {
      return std::pair{std::string("127.0.0.1"), port_};
    };
  }
  std::string URL() const { return "http://archives.test:" + std::to_string(port_) + "/shop.vra"; }

  httpserver::LoopbackServer server_;
  std::string archive_;
  int port_ = 0;
};

TEST_F(URLImportsTest, InspectLeavesNothingStaged) {
  const auto user = MakeAccount("alice");
  auto w = PostJSON("/api/archives/inspect-from-url", SessionFor(user.ID), R"({"url":")" + URL() + R"("})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_NE(w.Body().find(R"("bytes":)" + std::to_string(archive_.size())), std::string::npos) << w.Body();
  EXPECT_TRUE(StagedFiles().empty());
  auto refused =
      PostJSON("/api/archives/inspect-from-url", SessionFor(user.ID), R"({"url":"http://127.0.0.1/x"})");
  EXPECT_EQ(refused.Code(), 502);
  EXPECT_EQ(apitest::ErrorOf(refused).Code, "fetch_failed");
  archive_ = "not an archive";
  auto bad = PostJSON("/api/archives/inspect-from-url", SessionFor(user.ID), R"({"url":")" + URL() + R"("})");
  EXPECT_EQ(apitest::ErrorOf(bad).Code, "bad_archive");
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(URLImportsTest, ImportStreamsFromTheFetch) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto user = MakeAccount("alice");
  const std::string body = R"({"url":")" + URL() + R"(","username":"fromurl","password":"pw","package_id":)" +
                           std::to_string(package_id_) + "}";
  auto denied = PostJSON("/api/archives/import-from-url", SessionFor(user.ID), body);
  EXPECT_EQ(denied.Code(), 403);
  auto missing = PostJSON("/api/archives/import-from-url", SessionFor(admin.ID), R"({"url":"x"})");
  EXPECT_EQ(apitest::ErrorOf(missing).Code, "missing");
  auto w = PostJSON("/api/archives/import-from-url", SessionFor(admin.ID), body);
  ASSERT_EQ(w.Code(), 200);
  const auto events = Events(w.Body());
  ASSERT_GE(events.size(), 3U) << w.Body();
  EXPECT_EQ(events[0].Message, "fetching " + URL());
  EXPECT_EQ(events[1].Message, "fetched " + std::to_string(archive_.size()) + " bytes");
  EXPECT_EQ(events.back().Phase, "done") << w.Body();

  auto failed = PostJSON("/api/archives/import-from-url", SessionFor(admin.ID),
                         R"({"url":"http://10.0.0.1/x","username":"u2","password":"p","package_id":1})");
  const auto fe = Events(failed.Body());
  ASSERT_EQ(fe.size(), 2U) << failed.Body();
  EXPECT_EQ(fe[1].ErrorCode, "fetch_failed");
}

}  // namespace
}  // namespace vestrion::api::archives

namespace vestrion::api::archives {
namespace {

// With VESTRION_ARCHIVE_BENCH_MIB set, prints how long curl takes to stage an upload of that
// size through the import route against cp of the same file on the same disk, and to inspect
// a native archive of that size through the inspection route against zstd -dc | tar -t of it.
// The figures are printed, never checked.
class ArchiveBench : public ArchivesTest {};

double Seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::system(command.c_str()), 0)
      << command;  // NOLINT(concurrency-mt-unsafe): the test's own thread
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ArchiveBench, StagingAndInspection) {
  const char* mib_env = std::getenv("VESTRION_ARCHIVE_BENCH_MIB");  // NOLINT(concurrency-mt-unsafe)
  if (mib_env == nullptr) GTEST_SKIP() << "VESTRION_ARCHIVE_BENCH_MIB is not set";
  const int64_t mib = std::stoll(mib_env);
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(admin.ID);
  httpserver::LoopbackServer server;
  ASSERT_TRUE(server.Start(api::Handler(*deps_)));
  const std::string base = "http://" + server.Addr();
  const std::string cookie = "-b " + std::string(auth::kSessionCookieName) + "=" + tok;

  // Incompressible content, so the archive is as large as what it holds.
  const std::string blob = (root_ / "blob").string();
  ASSERT_EQ(std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + blob).c_str()),
            0);  // NOLINT
  const double cp = Seconds("cp " + blob + " " + (root_ / "blob.copy").string());
  const double stage = Seconds("curl -sS -o /dev/null " + cookie + " -F archive=@" + blob + " " + base +
                               "/api/accounts/" + std::to_string(user.ID) + "/archives/import");
  std::printf("stage %lld MiB: route %.2f s (%.0f MiB/s), cp %.2f s (%.0f MiB/s)\n",
              static_cast<long long>(mib), stage, static_cast<double>(mib) / stage, cp,
              static_cast<double>(mib) / cp);

  // A native archive of the blob, written by the archive writer.
  const std::string vra = (root_ / "big.vra").string();
  {
    archive::Manifest m = testing::SampleManifest();
    base::UniqueFd fd(::open(vra.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    archive::FdSink sink(fd.get());
    auto w = archive::Writer::New(sink);
    ASSERT_TRUE(w);
    (*w)->SetManifest(&m);
    archive::FdSource src(base::UniqueFd(::open(blob.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE((*w)->WriteStream("files/blob", 0644, mib << 20, src));
    ASSERT_TRUE((*w)->Close());
  }
  const double tar = Seconds("zstd -dc " + vra + " | tar -t > /dev/null");
  const double inspect = Seconds("curl -sS -o /dev/null " + cookie + " -F archive=@" + vra + " " + base +
                                 "/api/archives/inspect");
  std::printf("inspect %lld MiB archive: route %.2f s, zstd -dc | tar -t %.2f s\n",
              static_cast<long long>(mib), inspect, tar);
}

}  // namespace
}  // namespace vestrion::api::archives
