/*
 * Tests the file manager's routes from the HTTP request down to what a fake agent receives, plus
 * the path cleaning and error mapping beneath them as plain functions. The route fixtures give the
 * fake canned replies, failures or handlers, send a request with a session token, then check the
 * answer, the agent's recorded calls and often the audit entries. The transfer fixture builds on
 * the file fixture and adds an upload that succeeds by default. The agent's record grows through a
 * test, so loops over cases count its calls before each request. The concurrent transfer tests
 * block the fake's handlers until a condition holds, which makes overlap provable rather than a
 * matter of timing.
 */
#include "panel/internal/api/files/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/http/server/http.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::files {
namespace {

using apitest::ErrorOf;

// WaitFor polls done until it holds or limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is asked before the clock, so even a limit of zero tests it once, and a
  // condition that comes true during the last sleep still counts as met.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The rows cover each way ".." can go. In "a/../../etc" the first ".." removes "a", and the second
// finds nothing to remove and is kept, giving "../etc", which ValidatePath then recognises as an
// escape. In "/a/../.." the surplus ".." is dropped because the path is rooted, leaving "/". In
// "../a/.." the last one removes "a" but not the "..". An element such as "..hidden" is an
// ordinary name.
TEST(CleanFilePathTest, Table) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"", "."},       {".", "."},        {"a//b/", "a/b"},          {"a/./b", "a/b"},
      {"a/../b", "b"}, {"a/..", "."},     {"a/../../etc", "../etc"}, {"..hidden", "..hidden"},
      {"/../x", "/x"}, {"/a/../..", "/"}, {"../a/..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFilePath(c.In), c.Want) << c.In;
}

// These texts begin with none of the agent's own refusals, so the word rows decide, matched on
// lower-cased text. The text with both "permission denied" and "too large" pins the order of the
// rows: the 403 row stands before the 413 one. The last text matches no row and falls through to
// 500.
TEST(FSErrorTest, AgentTextsMapToAnswers) {
  const struct {
    std::string Message;
    int Status;
    std::string Code;
  } cases[] = {
      {"fs_list: open www: No Such File or directory", 404, "not_found"},
      {"fs_mkdir: ENOENT", 404, "not_found"},
      {"fs_upload_start: open a.txt: file exists", 409, "exists"},
      {"fs_write: write: disk quota exceeded", 507, "quota_exceeded"},
      {"fs_read: open x: permission denied, file too large", 403, "forbidden"},
      {"fs_list: fsops: path escapes home", 400, "bad_path"},
      {"fs_read: open out/passwd: Invalid cross-device link", 400, "bad_path"},
      {"fs_extract: entry big.bin too large", 413, "too_large"},
      {"fs_upload_chunk: offset 5 is not the upload's size 0", 500, "internal"},
  };
  for (const auto& c : cases) {
    const handler::Problem p = handler::ProblemOf(FSError(rpc::Error("handler_error", c.Message).ToError()));
    EXPECT_EQ(p.Status, c.Status) << c.Message;
    EXPECT_EQ(p.Code, c.Code) << c.Message;
    // An answer from the word rows, and the final 500, carry the error's full text with its code
    // in front. The answers that begin with a sentence quote the bare message instead, as the next
    // test expects.
    EXPECT_EQ(p.Message, "handler_error: " + c.Message) << "the agent's text is kept whole";
  }
}

// Faults of the client's request answer 4xx with a sentence, then the agent's text.
TEST(FSErrorTest, ClientFaultsAnswerWithASentence) {
  // The extract rows show that the fixed ends of the message decide and not the quoted name. An
  // entry "huge" followed by a closing quote and " too large" is 413, while "huge too large"
  // inside the quotes ends in "empty name" and is 400. The last four texts have no known
  // beginning; they pass the first word rows without a match and are found in the second table.
  const struct {
    std::string Message;
    int Status;
    std::string Code;
    std::string Sentence;  // what the answer's message begins with
  } cases[] = {
      {"fs.upload_start: too many uploads in progress for this account (16 open)", 429, "too_many_uploads",
       "too many uploads are in progress"},
      {"fs.upload_start: too many uploads in progress on this host (256 open)", 429, "too_many_uploads",
       "too many uploads are in progress"},
      {R"(fsops.extract: entry "../../etc/x": escapes destination)", 400, "bad_archive",
       "the archive holds an entry that cannot be unpacked safely"},
      // The entry's name is the uploader's text: its words decide nothing.
      {R"(fsops.extract: entry "no such file, permission denied, disk quota": absolute path)", 400,
       "bad_archive", "the archive holds an entry that cannot be unpacked safely"},
      {R"(fsops.extract: entry "bomb" exceeds its declared size)", 400, "bad_archive",
       "the archive holds an entry that cannot be unpacked safely"},
      {R"(fsops.extract: entry "huge too large": empty name)", 400, "bad_archive",
       "the archive holds an entry that cannot be unpacked safely"},
      {R"(fsops.extract: entry "huge" too large)", 413, "too_large", "an entry of the archive is larger"},
      {"fsops.extract: entry cap 200000 exceeded", 413, "too_large", "the archive holds more entries"},
      {"fsops.extract: total size cap exceeded", 413, "too_large", "the archive unpacks to more data"},
      {"fsops.extract: bad archive: Truncated ZIP file data", 400, "bad_archive",
       "the file is not a zip archive that can be read"},
      {"file name too long", 400, "name_too_long", "a file name is longer than 255 bytes"},
      {"is a directory", 400, "is_directory", "the path names a directory"},
      {"not a directory", 400, "not_directory", "a part of the path is a file"},
      {"directory not empty", 409, "not_empty", "the target is a directory that is not empty"},
  };
  for (const auto& c : cases) {
    const handler::Problem p = handler::ProblemOf(FSError(rpc::Error("handler_error", c.Message).ToError()));
    EXPECT_EQ(p.Status, c.Status) << c.Message;
    EXPECT_EQ(p.Code, c.Code) << c.Message;
    EXPECT_TRUE(p.Message.starts_with(c.Sentence)) << c.Message << ": " << p.Message;
    // The detail in brackets is the agent's message alone, so the "handler_error: " prefix must
    // not appear here.
    EXPECT_TRUE(p.Message.ends_with("(" + c.Message + ")")) << c.Message << ": " << p.Message;
  }
}

// Gives each test a fake agent, a user account anna and a session for her. Requests go through the
// panel's handler, so the session and account checks run as well as the route itself.
class FilesTest : public apitest::APITest {
 protected:
  // The base is set up first because the agent, the account and the session are made through it.
  // An empty listing is the default reply, so a test that is only about access or paths gets a 200
  // without preparing anything.
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    agent_->Reply("FSList", rpc::FSListResp{.Path = ".", .Entries = {}});
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }

  // An id of 0 stands for anna. The rest is appended as it is, so a caller escapes its own query,
  // as in "?path=a%00b".
  std::string Files(const std::string& rest = "", int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/files" + rest;
  }

  // Reads back what was recorded under one action. Tests use it both ways: a success leaves its
  // entry, and a refused or failed request must leave none.
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    return hierarchy().ListAudit(ctx_, std::nullopt, action, "", 10, 0).value();
  }

  // Points at the fake that UseAgent returned by reference; the fixture does not free it.
  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
};

// One leading "/" is removed before cleaning, so "/www" and "www" name the same folder and "/" is
// the home itself. "a/../../etc" cleans to "../etc" and is refused. "%00" reaches the check
// decoded, as a NUL byte, and is refused before any cleaning.
TEST_F(FilesTest, QueryPathsAreMadeRelativeToTheHome) {
  const struct {
    std::string Query;  // as sent, percent-escaped
    std::string Sent;   // what reaches the agent; empty: refused
    std::string Message;
  } cases[] = {
      {"", ".", ""},
      {"?path=", ".", ""},
      {"?path=/", ".", ""},
      {"?path=/www", "www", ""},
      {"?path=www", "www", ""},
      {"?path=a/../b", "b", ""},
      {"?path=..hidden", "..hidden", ""},
      {"?path=a/../../etc", "", "path escapes home"},
      {"?path=..", "", "path escapes home"},
      {"?path=a%00b", "", "path contains NUL"},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, since the successful cases before it have already left calls in
    // the agent's record.
    const size_t before = agent_->Requests("FSList").size();
    auto w = Do("GET", Files(c.Query), token_);
    if (c.Sent.empty()) {
      EXPECT_EQ(w.Code(), 400) << c.Query;
      EXPECT_EQ(ErrorOf(w).Code, "bad_path") << c.Query;
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Query;
      EXPECT_EQ(agent_->Requests("FSList").size(), before) << c.Query << ": the agent is not asked";
      continue;
    }
    // An assertion that ends the test, because after a failed request the last recorded parameters
    // would be those of an earlier case.
    ASSERT_EQ(w.Code(), 200) << c.Query << ": " << w.Body();
    const auto sent = agent_->LastParams<rpc::FSListReq>("FSList").value();
    // The whole request is compared, so a call under another user's UID would fail here as well as
    // a wrong path.
    EXPECT_EQ(sent, (rpc::FSListReq{.UID = anna_.UID, .Path = c.Sent})) << c.Query;
  }
}

// The names an extraction would put into its folder, for the question before it replaces any.
TEST_F(FilesTest, AnArchivesFirstNamesAreAskedOfTheAgent) {
  agent_->Reply("FSZipEntries", rpc::FSZipEntriesResp{.Names = {"readme.txt", "site"}, .Truncated = true});
  auto w = Do("GET", Files("/zip-entries?path=/uploads/site.zip"), token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The expected body ends in a line feed, which the JSON answer carries after the closing brace.
  EXPECT_EQ(w.Body(), R"({"names":["readme.txt","site"],"truncated":true})"
                      "\n");
  EXPECT_EQ(agent_->LastParams<rpc::FSZipEntriesReq>("FSZipEntries").value(),
            (rpc::FSZipEntriesReq{.UID = anna_.UID, .Archive = "uploads/site.zip"}));
  w = Do("GET", Files("/zip-entries?path=../x.zip"), token_);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_path");
  // This message is recognised by its beginning, so it becomes 400 "bad_archive" and not the 500
  // that an unknown text would give.
  agent_->Fail("FSZipEntries", "handler_error", "fsops.extract: bad archive: Truncated ZIP file data");
  w = Do("GET", Files("/zip-entries?path=broken.zip"), token_);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_archive");
  // The fake still fails with a bad archive at this point. A 404 therefore shows that the account
  // check came first and the agent's failure played no part.
  EXPECT_EQ(Do("GET", Files("/zip-entries?path=a.zip", MakeAccount("ben").ID), token_).Code(), 404)
      << "another account's archive";
}

// Walks the answers of the account check through one plain listing. The accounts and their
// sessions are prepared first, then each row names a caller, a target and the expected answer.
TEST_F(FilesTest, WhoMayActOnWhichAccount) {
  const auto admin = MakeAccount("root", types::kRoleAdmin);
  const auto res = MakeAccount("res", types::kRoleReseller);
  const auto cust = MakeAccount("cust", types::kRoleUser, res.ID);
  // Impersonation belongs to the session, not to the login: this one opens the customer's files,
  // while a fresh session of the same reseller in the table below gets 404 for the same account.
  const std::string acting = SessionFor(res.ID);
  Impersonate(acting, res.ID, cust.ID);
  // A suspended customer of res: an administrator cleans its files, nobody else opens them.
  const auto held = MakeAccount("held", types::kRoleUser, res.ID);
  const std::string held_own = SessionFor(held.ID);
  const std::string res_acting_held = SessionFor(res.ID);
  Impersonate(res_acting_held, res.ID, held.ID);
  const std::string admin_acting_held = SessionFor(admin.ID);
  Impersonate(admin_acting_held, admin.ID, held.ID);
  // Suspended only after the sessions above exist, so the rows below test sessions that were
  // opened while the account was still active.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, held.ID, true));
  const auto fresh = MakeAccount("fresh");
  // Puts the account into the provisioning state. The row that uses it is called by an
  // administrator, which shows that the exception made for suspension does not extend to an
  // unfinished account.
  ASSERT_TRUE(accounts().SetAccountState(ctx_, fresh.ID, types::kAccountStateProvisioning));
  // The two refusals for the suspended account differ: its own session gets 401 "suspended", while
  // the reseller acting as it gets the account check's 403 "account_suspended". A row with an
  // empty code checks the status alone, as for the request without a session.
  const struct {
    std::string Name;
    std::string Token;
    std::string Target;
    int Status;
    std::string Code;
  } cases[] = {
      {"own account", token_, Files(), 200, ""},
      {"administrator", SessionFor(admin.ID), Files(), 200, ""},
      {"another user's", token_, Files("", cust.ID), 404, "not_found"},
      {"reseller on its customer", SessionFor(res.ID), Files("", cust.ID), 404, "not_found"},
      {"reseller acting as its customer", acting, Files("", cust.ID), 200, ""},
      {"reseller on another's customer", SessionFor(MakeAccount("res2", types::kRoleReseller).ID),
       Files("", cust.ID), 404, "not_found"},
      {"a reseller's own login, which has no home", SessionFor(res.ID), Files("", res.ID), 409, "no_hosting"},
      {"no such account", SessionFor(admin.ID), Files("", 999999), 404, "not_found"},
      {"id not an integer", token_, "/api/accounts/x/files", 400, "bad_request"},
      {"suspended, for an administrator", SessionFor(admin.ID), Files("", held.ID), 200, ""},
      {"suspended, for an administrator acting as it", admin_acting_held, Files("", held.ID), 200, ""},
      {"suspended, for its reseller acting as it", res_acting_held, Files("", held.ID), 403,
       "account_suspended"},
      {"suspended, for its own session", held_own, Files("", held.ID), 401, "suspended"},
      {"still provisioning", SessionFor(admin.ID), Files("", fresh.ID), 409, "account_not_active"},
      {"no session", "", Files(), 401, ""},
  };
  for (const auto& c : cases) {
    auto w = Do("GET", c.Target, c.Token);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    if (!c.Code.empty()) {
      EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    }
  }
  // Another user's account is answered in the words used for a missing one, so the caller cannot
  // tell from the answer whether the id exists.
  EXPECT_EQ(ErrorOf(Do("GET", Files("", cust.ID), token_)).Message, "account not found");
}

// A missing socket can fail with the same "no such file" words as a missing file. FSError asks
// whether the agent was reached before it looks at any words, and without that order this request
// could answer 404.
TEST_F(FilesTest, AnUnreachableAgentIsNotAMissingFile) {
  UseAgentAt(dir_.path() + "/nobody-listens.sock");
  auto w = Do("GET", Files("?path=www"), token_);
  EXPECT_EQ(w.Code(), 502) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "agent_unreachable");
}

// Matching works on a lower-cased copy, so the capital in "No such file" still finds the 404 row,
// while the answer returns the text in its original case.
TEST_F(FilesTest, AgentRefusalsKeepTheirText) {
  agent_->Fail("FSStat", "handler_error", "fs_stat: stat www/x: No such file or directory");
  auto w = Do("GET", Files("/stat?path=www/x"), token_);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "handler_error: fs_stat: stat www/x: No such file or directory");
}

TEST_F(FilesTest, WriteContentUpToTwoMiB) {
  agent_->Reply("FSWrite", rpc::FSWriteResp{.Size = kFileTransferUnit});
  // Content travels as base64 inside the JSON. At the limit, 2097152 bytes become 2796204
  // characters, so the request is larger than the limit although its content is not; the limit
  // counts decoded bytes.
  const auto body = [](size_t n) {
    return R"({"path":"/www/big.txt","content":")" + base::Base64Encode(std::string(n, 'x')) + R"("})";
  };
  // Exactly the limit passes, because the route refuses only what is greater. The path arrives
  // without its leading slash, and a mode left out of the body arrives as 0.
  auto w = Do("PUT", Files("/content"), token_, body(static_cast<size_t>(kFileTransferUnit)));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto sent = agent_->LastParams<rpc::FSWriteReq>("FSWrite").value();
  EXPECT_EQ(sent.Path, "www/big.txt");
  EXPECT_EQ(std::ssize(sent.Content), kFileTransferUnit);
  EXPECT_EQ(sent.Mode, 0U);

  w = Do("PUT", Files("/content"), token_, body(static_cast<size_t>(kFileTransferUnit) + 1));
  EXPECT_EQ(w.Code(), 413);
  EXPECT_EQ(ErrorOf(w).Message, "content exceeds 2097152 bytes; use chunked upload");
  // Still the one call from the accepted write: the size is checked before the agent is asked.
  EXPECT_EQ(agent_->Requests("FSWrite").size(), 1U);

  // Text that is not base64 fails while the body is decoded, before the path or the size is looked
  // at, and so answers like any malformed JSON.
  w = Do("PUT", Files("/content"), token_, R"({"path":"a","content":"not base64!"})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "invalid json body");
  // Three requests were sent and one was written, so exactly one entry exists. Its target holds
  // the cleaned path rather than the one the client sent.
  ASSERT_EQ(Audit("files.write").size(), 1U);
  EXPECT_EQ(Audit("files.write")[0].Target, "account:" + std::to_string(anna_.ID) + ":www/big.txt");
}

// The refusal works on cleaned paths, so every spelling of the home is caught: "/", "a/.." and the
// empty string all become ".". In the first list "tmp" is a valid target, but one bad path refuses
// the whole list before the agent is called.
TEST_F(FilesTest, DeleteNeverTakesTheHome) {
  agent_->Reply("FSDelete", rpc::FSDeleteResp{});
  for (const std::string paths : {R"(["tmp","/"])", R"(["a/.."])", R"([""])"}) {
    auto w = Do("POST", Files("/delete"), token_, R"({"paths":)" + paths + "}");
    EXPECT_EQ(w.Code(), 400) << paths;
    EXPECT_EQ(ErrorOf(w).Message, "refusing to delete home root") << paths;
  }
  EXPECT_TRUE(agent_->Requests("FSDelete").empty()) << "nothing of a refused list is deleted";

  // An empty list is not an error: it goes to the agent, answers with zero counts and leaves the
  // single audit entry checked below.
  auto w = Do("POST", Files("/delete"), token_, R"({"paths":[]})");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"removed\":0,\"failed\":0}\n");
  ASSERT_EQ(Audit("files.delete").size(), 1U);
  EXPECT_EQ(Audit("files.delete")[0].Detail, "removed=0 failed=0");
}

// JSON has no octal numbers, so 04755 is sent as decimal 2541. Masking with 0777 drops the
// set-user-ID bit and leaves 0755, which is both what the agent must receive and what the audit
// entry shows, written in octal.
TEST_F(FilesTest, ChmodSendsOnlyPermissionBits) {
  agent_->Reply("FSChmod", rpc::FSChmodResp{});
  auto w =
      Do("POST", Files("/chmod"), token_, R"({"path":"www/run.sh","mode":)" + std::to_string(04755) + "}");
  EXPECT_EQ(w.Code(), 204) << w.Body();
  EXPECT_EQ(agent_->LastParams<rpc::FSChmodReq>("FSChmod").value().Mode, 0755U);
  ASSERT_EQ(Audit("files.chmod").size(), 1U);
  EXPECT_EQ(Audit("files.chmod")[0].Detail, "755");
}

// Each refused body has its bad path in a different field, beside valid ones, so a route that
// forgot to check one of its fields would fail here. "/../../d" loses its leading slash before
// cleaning and is then a relative path that climbs out. Cleaned as a rooted path it would have
// become "/d" and slipped through.
TEST_F(FilesTest, EveryPathOfARequestIsChecked) {
  agent_->Reply("FSRename", rpc::FSRenameResp{});
  agent_->Reply("FSCopy", rpc::FSCopyResp{.Copied = 0});
  const struct {
    std::string Route, Body;
  } refused[] = {
      {"/rename", R"({"old_path":"a","new_path":"../b"})"},
      {"/copy", R"({"sources":["a","b/../../c"],"dest_dir":"d"})"},
      {"/copy", R"({"sources":["a"],"dest_dir":"../d"})"},
      {"/zip", R"({"sources":["../a"],"dest":"x.zip"})"},
      {"/extract", R"({"archive":"x.zip","dest_dir":"/../../d"})"},
  };
  for (const auto& c : refused) {
    auto w = Do("POST", Files(c.Route), token_, c.Body);
    EXPECT_EQ(w.Code(), 400) << c.Body;
    EXPECT_EQ(ErrorOf(w).Message, "path escapes home") << c.Body;
  }
  // Asks for the calls of all methods together, so it also covers zip and extract, for which no
  // reply was prepared.
  EXPECT_TRUE(agent_->Requests().size() == 0U) << "no refused request reaches the agent";

  // Valid paths go through after cleaning, and the audit detail shows both cleaned names: "/a" is
  // recorded as "a".
  EXPECT_EQ(Do("POST", Files("/rename"), token_, R"({"old_path":"/a","new_path":"b/c"})").Code(), 204);
  EXPECT_EQ(Audit("files.rename")[0].Detail, "a\u2192b/c");
  // Copy accepts an empty list of sources and passes it on, unlike zip, which refuses one.
  EXPECT_EQ(Do("POST", Files("/copy"), token_, R"({"sources":[],"dest_dir":"d"})").Code(), 200);
  EXPECT_EQ(agent_->LastParams<rpc::FSCopyReq>("FSCopy").value(),
            (rpc::FSCopyReq{.UID = anna_.UID, .DestDir = "d"}));
}

// The malware quarantine is the panel's: the file manager does not list it, and no route
// reads, writes, renames, copies, packs or deletes anything in it, however the path is spelt.
TEST_F(FilesTest, TheQuarantineIsNoPartOfTheFileManager) {
  // The third entry merely begins with the quarantine's name. The listing is filtered by the exact
  // name, so that entry must stay in what the client sees.
  agent_->Reply("FSList", rpc::FSListResp{.Path = ".",
                                          .Entries = {{.Name = "public_html", .IsDir = true},
                                                      {.Name = ".vestrion-quarantine", .IsDir = true},
                                                      {.Name = ".vestrion-quarantined", .IsDir = false}}});
  auto w = Do("GET", Files("?path=/"), token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto listed = base::json::Unmarshal<rpc::FSListResp>(w.Body()).value();
  std::vector<std::string> names;
  for (const auto& e : listed.Entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"public_html", ".vestrion-quarantined"}));

  const size_t before = agent_->Requests().size();
  const std::string q = ".vestrion-quarantine/0123456789abcdef0123456789abcdef";
  // The rows vary both the route and the spelling: a leading slash, "a/../" and "./" in front all
  // clean to the same folder. Rename and copy appear with the quarantine as source and as target,
  // and one delete list hides it behind an ordinary file. The chmod mode 511 is 0777 in decimal.
  const struct {
    std::string Method, Route, Body;
  } refused[] = {
      {"GET", "?path=.vestrion-quarantine", ""},
      {"GET", "/content?path=/" + q, ""},
      {"GET", "/download?path=a/../" + q, ""},
      {"PUT", "/content", R"({"path":")" + q + R"(","content":""})"},
      {"POST", "/mkdir", R"({"path":".vestrion-quarantine/x"})"},
      {"POST", "/rename", R"({"old_path":")" + q + R"(","new_path":"public_html/x.php"})"},
      {"POST", "/rename", R"({"old_path":".vestrion-quarantine","new_path":"q"})"},
      {"POST", "/rename", R"({"old_path":"x.php","new_path":"./.vestrion-quarantine/x.php.meta"})"},
      {"POST", "/copy", R"({"sources":[")" + q + R"("],"dest_dir":"public_html"})"},
      {"POST", "/copy", R"({"sources":["x.php"],"dest_dir":".vestrion-quarantine"})"},
      {"POST", "/delete", R"({"paths":["x.php",".vestrion-quarantine"]})"},
      {"POST", "/delete", R"({"paths":[")" + q + R"(.meta"]})"},
      {"POST", "/chmod", R"({"path":".vestrion-quarantine","mode":511})"},
      {"POST", "/zip", R"({"sources":[".vestrion-quarantine"],"dest":"q.zip"})"},
      {"POST", "/extract", R"({"archive":"x.zip","dest_dir":".vestrion-quarantine"})"},
      {"POST", "/upload?path=.vestrion-quarantine/x.php", "x"},
  };
  for (const auto& c : refused) {
    w = Do(c.Method, Files(c.Route), token_, c.Body);
    EXPECT_EQ(w.Code(), 403) << c.Route << " " << c.Body << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "quarantine") << c.Route << " " << c.Body;
  }
  // Compared with the count taken after the listing above, which did reach the agent.
  EXPECT_EQ(agent_->Requests().size(), before) << "no refused request reaches the agent";

  // A neighbour whose name only begins the same is an ordinary file.
  agent_->Reply("FSRename", rpc::FSRenameResp{});
  // A path counts as quarantined when it equals the folder's name or continues it with a slash.
  // Here "d" and "2" follow the name instead, so both paths are accepted.
  EXPECT_EQ(Do("POST", Files("/rename"), token_,
               R"({"old_path":".vestrion-quarantined","new_path":"public_html/.vestrion-quarantine2"})")
                .Code(),
            204);
}

// --- Transfers ------------------------------------------------------------------------

class TransfersTest : public FilesTest {
 protected:
  // Replies for a whole upload are prepared on top of the file fixture, which must run first
  // because it sets the agent pointer. Every upload gets the id "up1", and the finish reports 7
  // bytes whatever was sent.
  void SetUp() override {
    FilesTest::SetUp();
    agent_->Reply("FSUploadStart", rpc::FSUploadStartResp{.UploadID = "up1"});
    agent_->Reply("FSUploadChunk", rpc::FSUploadChunkResp{});
    agent_->Reply("FSUploadFinish", rpc::FSUploadFinishResp{.Size = 7});
  }

  // Chunks decodes the chunk calls from the from-th on.
  std::vector<rpc::FSUploadChunkReq> Chunks(size_t from = 0) {
    // The offset skips calls left by earlier cases of the same test. The order is the one the
    // agent recorded, which need not be file order when several chunks travel at once.
    std::vector<rpc::FSUploadChunkReq> out;
    const auto reqs = agent_->Requests("FSUploadChunk");
    for (size_t i = from; i < reqs.size(); ++i) {
      out.push_back(base::json::Unmarshal<rpc::FSUploadChunkReq>(reqs[i].Params.Text).value());
    }
    return out;
  }
};

// Makes content in which a misplaced piece shows. Byte 9 is 279 % 251 = 28. Shifting by one
// transfer unit of 2097152 bytes changes every value by 212 modulo 251, so two swapped chunks
// cannot look alike; a constant fill would hide the mistake.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4096) % 251);
  return s;
}

// Sizes on both sides of the chunk limit. An empty file sends no chunk but is still finished, so
// it exists afterwards. Exactly one unit makes one chunk with no empty one after it, and two units
// plus 5 bytes make three, at offsets 0, 2097152 and 4194304.
TEST_F(TransfersTest, UploadChunkBoundaries) {
  const auto unit = static_cast<size_t>(kFileTransferUnit);
  const struct {
    size_t Size;
    std::vector<size_t> Chunks;
  } cases[] = {
      {0, {}}, {1, {1}}, {unit, {unit}}, {unit + 1, {unit, 1}}, {2 * unit + 5, {unit, unit, 5}},
  };
  for (const auto& c : cases) {
    const size_t before = agent_->Requests("FSUploadChunk").size();
    const size_t finished = agent_->Requests("FSUploadFinish").size();
    const std::string body = Pattern(c.Size);
    auto w = Do("POST", Files("/upload?path=/www/f.bin"), token_, body);
    ASSERT_EQ(w.Code(), 200) << c.Size << ": " << w.Body();
    const auto chunks = Chunks(before);
    ASSERT_EQ(chunks.size(), c.Chunks.size()) << c.Size;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].UploadID, "up1");
      // Before this chunk is appended, the length joined so far is the offset it must have, so a
      // gap, an overlap or a wrong order fails at the chunk where it begins.
      EXPECT_EQ(chunks[i].Offset, static_cast<int64_t>(joined.size())) << c.Size << " chunk " << i;
      EXPECT_EQ(chunks[i].Content.size(), c.Chunks[i]) << c.Size << " chunk " << i;
      joined.append(chunks[i].Content.begin(), chunks[i].Content.end());
    }
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(joined == body) << c.Size << ": the bytes arrive whole and in order";
    EXPECT_EQ(agent_->Requests("FSUploadFinish").size(), finished + 1) << c.Size;
  }
}

// The mode is read as octal with or without a leading zero, and bits above 0777 are dropped, so
// "4755" becomes 0755. What is not such a number, like "rw" or "-1", falls back to 0644 instead of
// failing the upload. Overwriting needs exactly "1"; "true" leaves it off.
TEST_F(TransfersTest, UploadOptionsFromTheQuery) {
  const struct {
    std::string Query;
    uint32_t Mode;
    bool Overwrite;
  } cases[] = {
      {"", 0644, false},
      {"&mode=0755", 0755, false},
      {"&mode=755", 0755, false},
      {"&mode=rw", 0644, false},
      {"&mode=4755", 0755, false},
      {"&mode=-1", 0644, false},
      {"&overwrite=1", 0644, true},
      {"&overwrite=true", 0644, false},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", Files("/upload?path=f" + c.Query), token_, "content");
    ASSERT_EQ(w.Code(), 200) << c.Query << ": " << w.Body();
    const auto start = agent_->LastParams<rpc::FSUploadStartReq>("FSUploadStart").value();
    EXPECT_EQ(start, (rpc::FSUploadStartReq{
                         .UID = anna_.UID, .Path = "f", .Mode = c.Mode, .Overwrite = c.Overwrite}))
        << c.Query;
  }
  const auto entries = Audit("files.upload");
  ASSERT_FALSE(entries.empty());
  // Seven is both the length of the body "content" and the size the fake reports on finishing.
  EXPECT_EQ(entries[0].Detail, "size=7");
}

TEST_F(TransfersTest, UploadOfAnExistingFileStopsAtTheStart) {
  agent_->Fail("FSUploadStart", "handler_error", "fs_upload_start: open f: file exists");
  auto w = Do("POST", Files("/upload?path=f"), token_, "content");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "exists");
  // A failed start leaves no upload id, so there is nothing to send chunks to and nothing to
  // abort.
  EXPECT_TRUE(agent_->Requests("FSUploadChunk").empty());
  EXPECT_TRUE(agent_->Requests("FSUploadFinish").empty());
}

TEST_F(TransfersTest, AFailedChunkEndsTheUpload) {
  agent_->Fail("FSUploadChunk", "handler_error", "fs_upload_chunk: write: disk quota exceeded");
  // The body would fill two chunks. Only one is recorded below, which shows that the failure
  // stopped the sending.
  auto w = Do("POST", Files("/upload?path=f"), token_, Pattern(static_cast<size_t>(kFileTransferUnit) * 2));
  EXPECT_EQ(w.Code(), 507);
  EXPECT_EQ(agent_->Requests("FSUploadChunk").size(), 1U);
  // The upload is dropped on the agent, never finished into place.
  ASSERT_EQ(agent_->Requests("FSUploadFinish").size(), 1U);
  // The call that completes an upload also discards it: with Abort set, the agent is told to drop
  // what it had received.
  EXPECT_EQ(agent_->LastParams<rpc::FSUploadFinishReq>("FSUploadFinish").value(),
            (rpc::FSUploadFinishReq{.UploadID = "up1", .Abort = true}));
  EXPECT_TRUE(Audit("files.upload").empty());
}

// An upload with connections of its own keeps several chunks on their way: the first is
// answered only once the second has reached the agent, which a sender of one chunk at a time
// never gets to.
TEST_F(TransfersTest, AnUploadOnItsOwnConnectionsKeepsSeveralChunksOnTheirWay) {
  size_t dialed_calls = 0;
  // The hook is told how many calls the transfer means to have under way and opens as many
  // connections. The number is kept so the test can check that more than one was asked for.
  deps_->DialTransferAgent = [&](size_t calls) -> base::Result<std::unique_ptr<agentclient::Interface>> {
    dialed_calls = calls;
    auto client = agentclient::Dial(agent_->socket_path(),
                                    {.CallTimeout = std::chrono::seconds(30), .Connections = calls});
    if (!client) return client.error();
    return std::unique_ptr<agentclient::Interface>(std::move(*client));
  };
  std::mutex mu;
  std::condition_variable second_came;
  bool second = false;
  // The chunk at offset 0 waits until a later chunk has arrived. The wait releases the lock, so
  // the other handler can set the flag, and the predicate covers a later chunk that arrives first.
  // The wait of 20 seconds is shorter than the client's 30 second call timeout, so a sender of
  // single chunks fails with this message and not with a timeout.
  agent_->On("FSUploadChunk", [&](const rpc::Request& req) {
    const auto chunk = base::json::Unmarshal<rpc::FSUploadChunkReq>(req.Params.Text).value();
    std::unique_lock lock(mu);
    if (chunk.Offset == 0) {
      if (!second_came.wait_for(lock, std::chrono::seconds(20), [&] { return second; })) {
        return agenttest::Answer::Fail("handler_error", "the second chunk never came");
      }
    } else {
      second = true;
      second_came.notify_all();
    }
    return agenttest::Answer::Result(rpc::FSUploadChunkResp{});
  });
  // Five units and 7 bytes make six chunks, enough to keep several under way.
  const std::string body = Pattern(static_cast<size_t>(kFileTransferUnit) * 5 + 7);
  auto w = Do("POST", Files("/upload?path=f.bin"), token_, body);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_GT(dialed_calls, 1U);
  // Whatever order they reached the agent in, the chunks hold the body once, each at its offset.
  auto chunks = Chunks();
  // Arrival order is free here, so the chunks are put in file order first. Each offset must then
  // equal the length joined so far, which rules out both a missing and a repeated chunk.
  std::ranges::sort(chunks, {}, &rpc::FSUploadChunkReq::Offset);
  std::string joined;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.Offset, std::ssize(joined));
    joined.append(c.Content.begin(), c.Content.end());
  }
  EXPECT_TRUE(joined == body);
  // Abort is left at its default in the expected value, so this also proves that the upload was
  // completed and not dropped.
  EXPECT_EQ(agent_->LastParams<rpc::FSUploadFinishReq>("FSUploadFinish").value(),
            (rpc::FSUploadFinishReq{.UploadID = "up1"}));
}

TEST_F(TransfersTest, TooManyUploadsAnswer429BeforeTheBody) {
  agent_->Fail("FSUploadStart", "handler_error",
               "fs.upload_start: too many uploads in progress for this account (16 open)");
  auto w = Do("POST", Files("/upload?path=f"), token_, "content");
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(ErrorOf(w).Code, "too_many_uploads");
  EXPECT_TRUE(ErrorOf(w).Message.starts_with("too many uploads are in progress for this account"))
      << ErrorOf(w).Message;
  EXPECT_TRUE(agent_->Requests("FSUploadChunk").empty());
  EXPECT_TRUE(agent_->Requests("FSUploadFinish").empty()) << "nothing was started to abort";
}

TEST_F(TransfersTest, DownloadInPieces) {
  // Ten bytes more than one unit, so the file needs exactly two reads and the second comes back
  // short.
  const std::string file = Pattern(static_cast<size_t>(kFileTransferUnit) + 10);
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "a\"b\\c.bin", .Size = std::ssize(file)}});
  // Plays the agent's read: it cuts the requested range from the file, shorter at the end, and
  // reports the end once the piece reaches the last byte.
  agent_->On("FSDownloadRead", [&](const rpc::Request& req) {
    const auto p = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    const auto from = static_cast<size_t>(p.Offset);
    const std::string piece = file.substr(from, static_cast<size_t>(p.Length));
    return agenttest::Answer::Result(rpc::FSDownloadReadResp{.Content = {piece.begin(), piece.end()},
                                                             .Eof = from + piece.size() >= file.size(),
                                                             .Size = std::ssize(file)});
  });
  // The escapes stand for a quote and a backslash. Both are legal in a file name, but inside the
  // quoted name of the header they need a backslash in front, or the quote would end the name
  // early.
  auto w = Do("GET", Files("/download?path=/www/dir/a%22b%5Cc.bin"), token_);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(w.Sent().Get("Content-Disposition"), R"(attachment; filename="a\"b\\c.bin")");
  EXPECT_TRUE(w.Body() == file) << "got " << w.Body().size() << " bytes";
  const auto reads = agent_->Requests("FSDownloadRead");
  ASSERT_EQ(reads.size(), 2U);
  // The second read asks for a full unit although 10 bytes are left; the agent's short answer and
  // its end mark finish the download.
  EXPECT_EQ(base::json::Unmarshal<rpc::FSDownloadReadReq>(reads[1].Params.Text).value(),
            (rpc::FSDownloadReadReq{.UID = anna_.UID,
                                    .Path = "www/dir/a\"b\\c.bin",
                                    .Offset = kFileTransferUnit,
                                    .Length = kFileTransferUnit}));
}

// Windows are read ahead at the offsets a whole window each would reach; one that comes back
// short (the file was cut meanwhile) leaves them unused, and the reads go on where it ended.
TEST_F(TransfersTest, DownloadGoesOnWhereAShortWindowEnded) {
  const auto unit = static_cast<size_t>(kFileTransferUnit);
  const std::string file = Pattern(4 * unit + 3);
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "f", .Size = std::ssize(file)}});
  agent_->On("FSDownloadRead", [&](const rpc::Request& req) {
    const auto p = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    const auto from = static_cast<size_t>(p.Offset);
    // The window at offset 2097152 returns 10 bytes and no end mark. The next byte needed is
    // therefore at 2097162, a place no read of whole windows from the start would ask for.
    const size_t length = from == unit ? 10 : static_cast<size_t>(p.Length);
    const std::string piece = file.substr(from, length);
    return agenttest::Answer::Result(rpc::FSDownloadReadResp{.Content = {piece.begin(), piece.end()},
                                                             .Eof = from + piece.size() >= file.size(),
                                                             .Size = std::ssize(file)});
  });
  auto w = Do("GET", Files("/download?path=f"), token_);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_TRUE(w.Body() == file) << "got " << w.Body().size() << " bytes";
  // Only the offsets that must occur are checked, because the reads sent ahead before the short
  // one came back may be recorded too. One unit plus 10 shows that reading resumed where the data
  // ended, and two units plus 10 that the following windows were moved along with it.
  std::set<int64_t> offsets;
  for (const auto& read : agent_->Requests("FSDownloadRead")) {
    offsets.insert(base::json::Unmarshal<rpc::FSDownloadReadReq>(read.Params.Text).value().Offset);
  }
  EXPECT_TRUE(offsets.contains(kFileTransferUnit + 10));
  EXPECT_TRUE(offsets.contains(2 * kFileTransferUnit + 10));
}

TEST_F(TransfersTest, DownloadRefusals) {
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "www", .IsDir = true}});
  auto w = Do("GET", Files("/download?path=www"), token_);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "is_directory");
  agent_->Fail("FSStat", "handler_error", "fs_stat: no such file or directory");
  EXPECT_EQ(Do("GET", Files("/download?path=gone"), token_).Code(), 404);
  // A folder and a missing file are both settled by the stat, so no content is asked for.
  EXPECT_TRUE(agent_->Requests("FSDownloadRead").empty());
}

// A link is stated as itself, and read as what it leads to: what the read refuses is answered
// before the head goes out, and the length announced is the one the reads deliver.
TEST_F(TransfersTest, DownloadOfALinkIsAnsweredAsItsRead) {
  // The size of 11 belongs to the link itself, while its target below has 5000 bytes. Announcing
  // the stat's size would give the client a wrong length.
  const rpc::FSEntry link{.Name = "l", .Path = "l", .Size = 11, .Mode = 0120777, .IsSymlink = true};
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = link});
  const struct {
    std::string Name;
    std::string Fail;  // the first read's error; empty: it reads the target
    int Status;
    std::string Code;
  } cases[] = {
      {"a link out of the home", "invalid cross-device link", 400, "bad_path"},
      {"a link to a directory", "is a directory", 400, "is_directory"},
      {"a dangling link", "no such file or directory", 404, "not_found"},
      {"a link to a file of the home", "", 200, ""},
  };
  const std::string target = Pattern(5000);
  for (const auto& c : cases) {
    // Each case replaces the reply of the one before, while the stat stays the same. The different
    // answers can therefore come only from the first read.
    if (c.Fail.empty()) {
      agent_->Reply("FSDownloadRead",
                    rpc::FSDownloadReadResp{
                        .Content = {target.begin(), target.end()}, .Eof = true, .Size = std::ssize(target)});
    } else {
      agent_->Fail("FSDownloadRead", "handler_error", c.Fail);
    }
    auto w = Do("GET", Files("/download?path=l"), token_);
    EXPECT_EQ(w.Code(), c.Status) << c.Name;
    if (c.Status != 200) {
      EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
      // Once a download's header is sent, the status can no longer change. The missing header
      // shows that the first read was awaited before anything went out.
      EXPECT_EQ(w.Sent().Get("Content-Disposition"), "") << c.Name << ": no head of a download went out";
      continue;
    }
    EXPECT_EQ(w.Sent().Get("Content-Length"), "5000") << c.Name;
    EXPECT_TRUE(w.Body() == target) << c.Name << ": got " << w.Body().size() << " bytes";
  }
}

// A file that grows while it is sent is cut at the length announced.
TEST_F(TransfersTest, DownloadNeverSendsMoreThanItAnnounced) {
  // The stat says 4 bytes, the first read says 6 and later reads say 9. The length of 6 expected
  // below is the first read's, which is newer than the stat's.
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "log", .Size = 4}});
  agent_->On("FSDownloadRead", [](const rpc::Request& req) {
    const auto p = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    // Two bytes come per read whatever length was asked. The piece at offset 4 ends at byte 6 but
    // carries no end mark, since the file has 9 bytes by then, so the sender has to stop by the
    // length it announced.
    const int64_t size = p.Offset == 0 ? 6 : 9;  // grows between the reads
    const std::string all = std::string("abcdefghi").substr(0, static_cast<size_t>(size));
    const std::string piece = all.substr(static_cast<size_t>(p.Offset), 2);
    return agenttest::Answer::Result(rpc::FSDownloadReadResp{
        .Content = {piece.begin(), piece.end()}, .Eof = p.Offset + 2 >= size, .Size = size});
  });
  auto w = Do("GET", Files("/download?path=log"), token_);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Length"), "6");
  EXPECT_EQ(w.Body(), "abcdef");
}

// An account at its share of transfers is refused another download or upload with 429 and
// the sentence, before the agent hears of it; another account is not; and a transfer that
// finished gives its slot back.
TEST_F(TransfersTest, AnAccountAtItsShareOfTransfersIsRefusedMore) {
  // Two transfers per account and three in all, small enough that a few held slots reach either
  // bound.
  const auto limiter = std::make_shared<TransferLimiter>(TransferLimits{.PerAccount = 2, .Total = 3});
  deps_->Transfers = limiter;
  const auto bob = MakeAccount("bob");
  const std::string bob_token = SessionFor(bob.ID);
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "f", .Size = 3}});
  agent_->Reply("FSDownloadRead",
                rpc::FSDownloadReadResp{.Content = {'a', 'b', 'c'}, .Eof = true, .Size = 3});
  const struct {
    std::string Name;
    std::string Method;
    std::string Route;
  } transfers[] = {
      {"download", "GET", "/download?path=f"},
      {"upload", "POST", "/upload?path=f"},
  };
  // Transfers of anna's under way elsewhere (an archive download, say) hold her share.
  std::vector<TransferSlot> held;
  // Each slot counts for as long as the object lives, so keeping both in the vector fills anna's
  // share without any transfer running.
  for (int i = 0; i < 2; ++i) held.push_back(limiter->Admit(anna_.ID).value());
  const size_t calls = agent_->Requests().size();
  for (const auto& t : transfers) {
    auto w = Do(t.Method, Files(t.Route), token_, "content");
    EXPECT_EQ(w.Code(), 429) << t.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "too_many_transfers") << t.Name;
    EXPECT_EQ(ErrorOf(w).Message, "too many transfers at once for this account; wait for one to finish")
        << t.Name;
    // Anna holds two of the three slots in all, so bob's request gets the third. His upload in the
    // second round succeeds only if his download has given that slot back.
    EXPECT_EQ(Do(t.Method, Files(t.Route, bob.ID), bob_token, "content").Code(), 200)
        << t.Name << ": another account's goes through";
  }
  // Bob's download (a stat, a read) and upload (start, chunk, finish), and nothing of anna's.
  EXPECT_EQ(agent_->Requests().size(), calls + 5) << "only bob's transfers reached the agent";
  EXPECT_EQ(limiter->ActiveFor(bob.ID), 0U) << "bob's finished transfers gave their slots back";

  // With the host's bound taken too, bob is refused as well.
  held.push_back(limiter->Admit(bob.ID).value());
  EXPECT_EQ(Do("GET", Files("/download?path=f", bob.ID), bob_token).Code(), 429);

  // Destroying the slots returns them. The same requests that were refused above now pass, and
  // both counters end at zero.
  held.clear();
  for (const auto& t : transfers) {
    EXPECT_EQ(Do(t.Method, Files(t.Route), token_, "content").Code(), 200) << t.Name;
  }
  EXPECT_EQ(limiter->Active(), 0U);
  EXPECT_EQ(limiter->BufferedBytes(), 0);
}

// Many downloads at once, whose windows ahead the agent is slow to give, together never hold
// more read ahead than the shared budget; each still gets its one window and finishes whole.
TEST_F(TransfersTest, ReadAheadOfManyDownloadsStaysWithinTheBudget) {
  // The budget is three windows while eight downloads of a six-window file compete for it, so the
  // demand is far above what may be buffered.
  constexpr int64_t kBudget = 3 * kFileTransferUnit;
  constexpr int kDownloads = 8;
  const auto limiter = std::make_shared<TransferLimiter>(
      TransferLimits{.PerAccount = kDownloads, .Total = kDownloads, .BufferBytes = kBudget});
  deps_->Transfers = limiter;
  deps_->DialTransferAgent = [&](size_t calls) -> base::Result<std::unique_ptr<agentclient::Interface>> {
    auto client = agentclient::Dial(agent_->socket_path(),
                                    {.CallTimeout = std::chrono::seconds(30), .Connections = calls});
    if (!client) return client.error();
    return std::unique_ptr<agentclient::Interface>(std::move(*client));
  };
  const std::string file = Pattern(static_cast<size_t>(kFileTransferUnit) * 6);
  agent_->Reply("FSStat", rpc::FSStatResp{.Entry = {.Name = "f", .Size = std::ssize(file)}});
  // Holds back every read except the first of each download until the test opens it. The future is
  // shared because many handlers wait on it at once.
  std::promise<void> open;
  const std::shared_future<void> opened = open.get_future().share();
  agent_->On("FSDownloadRead", [&, opened](const rpc::Request& req) {
    const auto p = base::json::Unmarshal<rpc::FSDownloadReadReq>(req.Params.Text).value();
    if (p.Offset > 0) opened.wait_for(std::chrono::seconds(20));  // the first window comes at once
    const std::string piece = file.substr(static_cast<size_t>(p.Offset), static_cast<size_t>(p.Length));
    return agenttest::Answer::Result(
        rpc::FSDownloadReadResp{.Content = {piece.begin(), piece.end()},
                                .Eof = p.Offset + std::ssize(piece) >= std::ssize(file),
                                .Size = std::ssize(file)});
  });
  // The handler is built here, after the limiter and the dial hook are set and before the client
  // threads start, because registering the routes copies both out of the dependencies.
  handler_ = api::Handler(*deps_);

  std::atomic<int64_t> most{0};
  std::atomic<bool> done{false};
  // Samples the buffered bytes for as long as the downloads run and keeps the highest value. This
  // is the one thread that writes the maximum, so reading and storing it need not be a single
  // atomic step.
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), limiter->BufferedBytes());
      std::this_thread::yield();
    }
  });
  std::vector<std::string> bodies(kDownloads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kDownloads; ++i) {
    // The index is captured by value because the loop variable moves on. Each thread writes its
    // own element of a vector that already has its full size, so the results need no lock.
    clients.emplace_back(
        [&, i] { bodies[static_cast<size_t>(i)] = Do("GET", Files("/download?path=f"), token_).Body(); });
  }
  // Every download wants four windows ahead: together they take the whole budget and no more.
  EXPECT_TRUE(WaitFor([&] { return limiter->BufferedBytes() == kBudget; }, std::chrono::seconds(20)));
  open.set_value();
  for (auto& c : clients) c.join();
  // Set after the clients are joined, so the watcher also covers the time in which the released
  // windows are read and sent.
  done = true;
  watch.join();
  EXPECT_LE(most.load(), kBudget);
  EXPECT_EQ(limiter->BufferedBytes(), 0) << "every window ahead gave its bytes back";
  EXPECT_EQ(limiter->Active(), 0U);
  for (int i = 0; i < kDownloads; ++i)
    EXPECT_TRUE(bodies[static_cast<size_t>(i)] == file) << "download " << i;
}

// The destination is checked before the sources are. The second body is wrong in both ways and
// answers with the path's message, while the first, with a valid destination, gets as far as "no
// sources".
TEST_F(TransfersTest, ZipNeedsSourcesAfterItsDestination) {
  const struct {
    std::string Body, Message;
  } cases[] = {
      {R"({"sources":[],"dest":"x.zip"})", "no sources"},
      {R"({"sources":[],"dest":"../x.zip"})", "path escapes home"},
      {R"({"sources":["../a"],"dest":"x.zip"})", "path escapes home"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", Files("/zip"), token_, c.Body);
    EXPECT_EQ(w.Code(), 400) << c.Body;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Body;
  }
  agent_->Reply("FSZip", rpc::FSZipResp{.Size = 120, .Entries = 3});
  EXPECT_EQ(Do("POST", Files("/zip"), token_, R"({"sources":["www","/b"],"dest":"site.zip"})").Code(), 200);
  // The sources reach the agent cleaned and in the order given: "/b" has become "b".
  EXPECT_EQ(agent_->LastParams<rpc::FSZipReq>("FSZip").value(),
            (rpc::FSZipReq{.UID = anna_.UID, .Sources = {"www", "b"}, .Dest = "site.zip"}));
  EXPECT_EQ(Audit("files.zip")[0].Detail, "entries=3 size=120");
}

}  // namespace
}  // namespace vestrion::api::files
