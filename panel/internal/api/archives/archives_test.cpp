// The build routes: who reaches which build, what a build, a restore and a delete queue or
// remove, and the download's file, streamed whole and only from inside the account's home.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "panel/internal/api/archives/archives_testing.h"
#include "panel/internal/api/core/transfers.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::archives {
namespace {

namespace fs = std::filesystem;
using testing::ArchivesTest;

// Sends requests to the build routes and checks each answer together with what it leaves behind:
// the row, the queued job, the agent call or the bytes streamed. A test makes accounts and
// sessions, plants a build with ReadyBuild, often over a file from HomeFile, and reads a queued
// job back through OnlyJob. ReadyBuild writes the row alone, so its path may name a file that is
// missing, foreign or outside the home. Changes to deps_ come before the requests meant to see
// them, because Register reads the settings while it builds the routes.
class BuildsTest : public ArchivesTest {
 protected:
  // Expects exactly one job of the kind, so a test calls it before queuing a second. A mismatch is
  // recorded without stopping the test, and an empty or failed listing yields a default Job
  // instead of reading a row that is not there.
  store::Job OnlyJob(std::string_view kind) {
    auto rows = repos_->Jobs.ListJobs(ctx_, std::vector<std::string>{std::string(kind)}, std::nullopt, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows.value_or(std::vector<store::Job>{}).size(), 1U);
    return rows && !rows->empty() ? rows->front() : store::Job{};
  }
  // ReadyBuild stores a finished build of the account at path.
  int64_t ReadyBuild(int64_t account_id, const std::string& path, int64_t size = 5) {
    // The insert fills in b.ID and leaves the build pending without a path; the state update after
    // it is what makes the build downloadable.
    store::ArchiveBuild b{.AccountID = account_id, .ComponentsJSON = "{}"};
    EXPECT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, b));
    EXPECT_TRUE(
        repos_->Backups.UpdateArchiveBuildState(ctx_, b.ID, store::kArchiveBuildReady, path, size, ""));
    return b.ID;
  }
  // HomeFile writes a file in the account's home, owned by it (the test runs as root).
  std::string HomeFile(const types::Account& acc, const std::string& rel, const std::string& content) {
    // Must match the layout OpenInHome builds: for UID 1001 and "backups/a.vra" both arrive at
    // HomeRoot/u1001/backups/a.vra.
    const fs::path home = fs::path(deps_->HomeRoot) / ("u" + std::to_string(acc.UID));
    const fs::path file = home / rel;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the content is on file
    // before anything reads it.
    std::ofstream(file, std::ios::binary) << content;
    // Climbs from the file to the home itself and stops short of HomeRoot: for "backups/a.vra" it
    // changes a.vra, backups and u<UID>. Without the change of owner OpenInHome would refuse the
    // file, as it compares the owner with the account's UID.
    for (fs::path p = file; p != home.parent_path(); p = p.parent_path()) {
      EXPECT_EQ(::lchown(p.c_str(), acc.UID, acc.UID), 0) << p;
    }
    return file.string();
  }
};

TEST_F(BuildsTest, NoBackupKeyNoRoutes) {
  // Register returns before its first Handle call when this is null, so it is cleared before any
  // request is sent.
  deps_->BackupKey = nullptr;
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const std::string tok = SessionFor(admin.ID);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/accounts/1/archives"},
                                                        {"GET", "/api/archives/1"},
                                                        {"POST", "/api/archives/inspect"},
                                                        {"POST", "/api/archives/import-from-url"},
                                                        {"DELETE", "/api/archives/1"}}) {
    // The session is an administrator's, so neither a missing login (401) nor a foreign account
    // (403) stands between the request and the mux.
    EXPECT_EQ(Do(method, path, tok).Code(), 404) << method << " " << path;
  }
}

// Every route that names an account or a build admits an administrator and the account
// itself, and nobody else: not a reseller for its customer (it builds and restores while acting
// as the customer), not another reseller, not another user.
TEST_F(BuildsTest, RoleAndScope) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto reseller = MakeAccount("res1", types::kRoleReseller);
  const auto customer = MakeAccount("cust1", types::kRoleUser, reseller.ID);
  const auto other = MakeAccount("other1");
  const auto stranger = MakeAccount("res2", types::kRoleReseller);
  // No file exists at this path and none is needed: the scope check comes before the file is
  // touched. Callers who pass it get a later error, 500 "open" from the download and 404
  // "missing_file" from the restore.
  const int64_t build = ReadyBuild(customer.ID, "/nowhere/x.vra");
  struct Case {
    std::string who;
    std::string token;
    bool allowed;
  };
  const std::string imp = SessionFor(admin.ID);
  // The session belongs to the administrator but acts as other1, and access is judged by the
  // account acted as. The same rule lets the reseller in below, once it acts as the customer.
  Impersonate(imp, admin.ID, other.ID);
  const std::string acting = SessionFor(reseller.ID);
  Impersonate(acting, reseller.ID, customer.ID);
  const std::vector<Case> cases = {
      {"admin", SessionFor(admin.ID), true},
      {"owner", SessionFor(customer.ID), true},
      {"reseller of the owner", SessionFor(reseller.ID), false},
      {"reseller acting as the owner", acting, true},
      {"another reseller", SessionFor(stranger.ID), false},
      {"another user", SessionFor(other.ID), false},
      {"admin impersonating another user", imp, false},
  };
  const std::string acct = "/api/accounts/" + std::to_string(customer.ID);
  const std::string arch = "/api/archives/" + std::to_string(build);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // Admitted callers are only required not to get 403, because the routes then answer
    // differently: 200 for the list, 202 for a new build, 404 for a restore without its file.
    const auto want = [&](const httpserver::ResponseRecorder& w) {
      if (c.allowed) {
        EXPECT_NE(w.Code(), 403) << w.Body();
      } else {
        EXPECT_EQ(w.Code(), 403) << w.Body();
        EXPECT_EQ(apitest::ErrorOf(w).Code, "forbidden");
        EXPECT_EQ(apitest::ErrorOf(w).Message, "not your account");
      }
    };
    want(Do("GET", acct + "/archives", c.token));
    want(Do("GET", arch, c.token));
    want(Do("GET", arch + "/download", c.token));
    want(Do("POST", arch + "/restore", c.token));
    want(Upload(acct + "/archives/import", c.token, {{"archive", "x", "a.vra"}}));
    want(Do("POST", acct + "/archives", c.token));
  }
  // The impersonated account itself is reached.
  EXPECT_EQ(Do("GET", "/api/accounts/" + std::to_string(other.ID) + "/archives", imp).Code(), 200);
  // Without a session, the guard answers.
  EXPECT_EQ(Do("GET", arch, "").Code(), 401);
}

// Follows one build from the request body into both the stored row and the job payload, then
// checks the bodies that fall back to everything.
TEST_F(BuildsTest, CreateQueuesTheBuildWithItsComponents) {
  const auto admin = MakeAccount("root1", types::kRoleAdmin);
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(admin.ID);
  Impersonate(tok, admin.ID, user.ID);
  const std::string path = "/api/accounts/" + std::to_string(user.ID) + "/archives";
  // Only mail ends up on: "yes" is a string, not a boolean, so dns stays off. One switch being on
  // is enough to keep the fallback to all seven from applying.
  auto w = Do("POST", path, tok, R"({"mail":true,"dns":"yes"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  auto b = base::json::Unmarshal<store::ArchiveBuild>(w.Body());
  ASSERT_TRUE(b) << w.Body();
  EXPECT_EQ(b->State, store::kArchiveBuildPending);
  // Compared as exact text, which also fixes the member order and that switches left off are
  // written out as false.
  EXPECT_EQ(
      b->ComponentsJSON,
      R"({"files":false,"databases":false,"mail":true,"dns":false,"ssh":false,"php":false,"ssl":false})");
  // The requester is the account acted as, alice, although the session was opened by the
  // administrator.
  EXPECT_EQ(b->RequestedBy, (store::NullInt64{.Int64 = user.ID, .Valid = true}));
  // BuildCreate clears both times before it answers, and a cleared time is written as the first
  // instant of year 1.
  EXPECT_NE(w.Body().find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos) << w.Body();
  // Read before the loop below, which queues three more jobs of this kind and would break
  // OnlyJob's count of one.
  auto payload = base::json::Unmarshal<jobs::ArchiveBuildPayload>(OnlyJob("archive.build").Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->ArchiveBuildID, b->ID);
  EXPECT_TRUE(payload->Components.Mail);
  EXPECT_FALSE(payload->Components.Files);

  // No body, or an empty object, chooses everything.
  for (const std::string body : {"", "{}", "not json"}) {
    // The empty text and "not json" fail to parse, while "{}" parses but sets nothing. All three
    // leave the switches equal to a default value, which BuildCreate replaces with all seven on.
    auto all = Do("POST", path, SessionFor(user.ID), body);
    ASSERT_EQ(all.Code(), 202) << all.Body();
    // The components travel as a JSON string inside the JSON answer, so their quotes arrive
    // escaped and the raw literal has to contain the backslashes.
    EXPECT_NE(all.Body().find(R"(\"files\":true,\"databases\":true,\"mail\":true,\"dns\":true,\"ssh\":true,)"
                              R"(\"php\":true,\"ssl\":true)"),
              std::string::npos)
        << all.Body();
  }
  // An account that does not exist: the row cannot name it.
  auto none = Do("POST", "/api/accounts/9999/archives", SessionFor(admin.ID));
  // An administrator passes the scope check for any account number, so the request gets as far as
  // the insert. That fails while the step is still kRow, hence "db" and not "job".
  EXPECT_EQ(none.Code(), 500);
  EXPECT_EQ(apitest::ErrorOf(none).Code, "db");
}

TEST_F(BuildsTest, ListStatusAndLookupErrors) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  auto empty = Do("GET", "/api/accounts/" + std::to_string(user.ID) + "/archives", tok);
  EXPECT_EQ(empty.Code(), 200);
  // An empty list goes out as the literal null, not as []; BuildList encodes that case by hand.
  EXPECT_EQ(base::Trim(empty.Body()), "null");
  // The file need not exist, since listing and status read only the row.
  const int64_t id = ReadyBuild(user.ID, "/x.vra");
  auto list = Do("GET", "/api/accounts/" + std::to_string(user.ID) + "/archives", tok);
  EXPECT_NE(list.Body().find(R"("state":"ready")"), std::string::npos) << list.Body();
  EXPECT_EQ(Do("GET", "/api/archives/" + std::to_string(id), tok).Code(), 200);
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  // 0 parses as a number but fails the check for a positive id, and abc does not parse at all;
  // both stop before the store is asked. 777 is well formed and simply has no row. The account id
  // 0 is refused as malformed before ownership is considered, so it gives 400 and not 403.
  for (const auto& c : std::vector<Case>{{"/api/archives/0", 400, "bad_id"},
                                         {"/api/archives/abc", 400, "bad_id"},
                                         {"/api/archives/777", 404, "not_found"},
                                         {"/api/accounts/0/archives", 400, "bad_id"}}) {
    auto w = Do("GET", c.path, tok);
    EXPECT_EQ(w.Code(), c.status) << c.path;
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.code) << c.path;
  }
}

// Goes through BuildRestore's checks in their order, state, then file, then body, and ends with
// the one request that queues a job.
TEST_F(BuildsTest, RestoreQueuesTheChosenParts) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  store::ArchiveBuild pending{.AccountID = user.ID, .ComponentsJSON = "{}"};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, pending));
  auto not_ready = Do("POST", "/api/archives/" + std::to_string(pending.ID) + "/restore", tok);
  EXPECT_EQ(not_ready.Code(), 409);
  EXPECT_EQ(apitest::ErrorOf(not_ready).Message, "archive is not ready or has no path on disk");

  // The row says ready but nothing lies at the path, so the stat fails and the answer is 404
  // instead of a job that could not read its archive.
  const std::string gone = (root_ / "gone.vra").string();
  auto missing = Do("POST", "/api/archives/" + std::to_string(ReadyBuild(user.ID, gone)) + "/restore", tok);
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(apitest::ErrorOf(missing).Message, "archive file no longer exists at " + gone);

  const std::string file = (root_ / "a.vra").string();
  std::ofstream(file) << "x";
  const int64_t id = ReadyBuild(user.ID, file);
  auto w = Do("POST", "/api/archives/" + std::to_string(id) + "/restore", tok,
              R"({"mode":"merge","components":{"mail_aliases":true}})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_NE(w.Body().find(R"("status":"queued")"), std::string::npos);
  // OnlyJob also shows that the two refused restores above queued nothing.
  auto p = base::json::Unmarshal<jobs::ArchiveRestorePayload>(OnlyJob("archive.restore").Payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "merge");
  EXPECT_EQ(p->Path, file);
  // mail_aliases was the only switch sent, and alone it counts as no choice.
  // NormalizedRestoreComponents therefore replaces the whole set: the other eight go on and
  // MailAliases goes back off, which is why it is not listed here.
  EXPECT_EQ(p->Components, (rpc::BuildComponents{.Files = true,
                                                 .Databases = true,
                                                 .Mail = true,
                                                 .DNS = true,
                                                 .SSH = true,
                                                 .PHP = true,
                                                 .SSL = true,
                                                 .Crons = true}));
}

TEST_F(BuildsTest, DownloadStreamsTheOwnFileOnly) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  // 3 MiB takes at least 48 passes of the 64 KiB download buffer, and the pattern runs through all
  // 256 byte values, so a body cut at a zero byte would show.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string path = HomeFile(user, "backups/vestrion-20260101-000000.vra", bytes);
  auto w = Do("GET", "/api/archives/" + std::to_string(ReadyBuild(user.ID, path)) + "/download", tok);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), bytes);
  EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(bytes.size()));
  // Only the last part of the path is offered as the name; the directory stays out of the header.
  EXPECT_EQ(w.Sent().Get("Content-Disposition"), R"(attachment; filename="vestrion-20260101-000000.vra")");

  store::ArchiveBuild pending{.AccountID = user.ID, .ComponentsJSON = "{}"};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, pending));
  EXPECT_EQ(Do("GET", "/api/archives/" + std::to_string(pending.ID) + "/download", tok).Code(), 409);
}

// The account owns every directory of its home: whatever it puts in the way of the path, the
// panel's own files never come out.
TEST_F(BuildsTest, DownloadRefusesWhatTheAccountPutInTheWay) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  const std::string secret = (root_ / "panel.db").string();
  std::ofstream(secret) << "secret";
  const fs::path home = fs::path(deps_->HomeRoot) / ("u" + std::to_string(user.UID));
  // Creates the home and a genuine file of the account, which the last case needs to be acceptable
  // in itself.
  HomeFile(user, "real/x.vra", "mine");
  // A link as the file; a directory swapped for a link; a file of someone else.
  fs::create_directories(home / "backups");
  // The link is the last part of the path, refused by openat2 because no symbolic link may be
  // followed.
  fs::create_symlink(secret, home / "backups/link.vra");
  // Here the link is a directory in the middle: swapped/panel.db would lead to the secret, and
  // O_NOFOLLOW alone would not stop it, as it covers only the last part. RESOLVE_NO_SYMLINKS
  // covers every part.
  fs::create_directory_symlink(root_, home / "swapped");
  // A regular file in a proper place, so it does open; the owner check after fstat is what turns
  // it away.
  const std::string foreign = (home / "backups/foreign.vra").string();
  std::ofstream(foreign) << "root's";
  ASSERT_EQ(::lchown(foreign.c_str(), 0, 0), 0);
  // The fourth path, the secret itself, lacks the home's prefix and is refused before anything is
  // opened.
  for (const std::string& path :
       {(home / "backups/link.vra").string(), (home / "swapped/panel.db").string(), foreign, secret}) {
    auto w = Do("GET", "/api/archives/" + std::to_string(ReadyBuild(user.ID, path)) + "/download", tok);
    EXPECT_EQ(w.Code(), 500) << path;
    EXPECT_EQ(apitest::ErrorOf(w).Code, "open") << path;
    EXPECT_EQ(w.Body().find("secret"), std::string::npos);
  }
  // The home itself replaced by a link.
  fs::rename(home, root_ / "moved");
  // The file behind the link is regular and owned by the account, so only the opening of the home
  // can refuse it: O_NOFOLLOW with O_DIRECTORY fails on a link.
  fs::create_directory_symlink(root_ / "moved", home);
  auto w =
      Do("GET",
         "/api/archives/" + std::to_string(ReadyBuild(user.ID, (home / "real/x.vra").string())) + "/download",
         tok);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "open");
}

// A client slower than the server's write deadline still gets the whole archive: each piece
// sent opens a new window.
TEST_F(BuildsTest, SlowClientGetsTheWholeDownload) {
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  const std::string bytes(6 << 20, 'v');
  const int64_t id = ReadyBuild(user.ID, HomeFile(user, "backups/big.vra", bytes));
  // The idle window is the smaller of this and the limiter's own. It is set before api::Handler
  // builds the routes, and must outlast the client's pauses, unlike the server's 300 ms deadlines.
  deps_->ArchiveTransferWindow = std::chrono::seconds(5);
  httpserver::LoopbackServer server;
  ASSERT_TRUE(server.Start(api::Handler(*deps_), {.ReadTimeout = std::chrono::milliseconds(300),
                                                  .WriteTimeout = std::chrono::milliseconds(300)}));
  const std::string addr = server.Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A small receive buffer, set before connecting, keeps the kernel from taking in much of the
  // archive ahead of the slow reader, so the server really has to wait.
  const int small = 16 << 10;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // "Connection: close" makes the server hang up after the body, which is what ends the read loop
  // below.
  const std::string req =
      "GET /api/archives/" + std::to_string(id) +
      "/download HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(auth::kSessionCookieName) + "=" + tok +
      "\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(base::WriteAll(sock.get(), req));
  std::string got;
  std::array<char, 64 << 10> buf{};
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Each read takes at most 64 KiB, so 6 MiB needs at least 96 of them, and the pauses alone add
    // up to about 1.9 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ssize_t n = ::read(sock.get(), buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  // Guards the test itself: a transfer done within the 300 ms deadline would prove nothing, so it
  // must last over twice that.
  ASSERT_GT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(600));  // slower than the deadline
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The 4 is the blank line ending the head. The rest can be compared with the file's size because
  // the answer carries a Content-Length and no chunk framing.
  EXPECT_EQ(got.size() - body - 4, bytes.size());
}

// Archive downloads and uploads share the panel's transfer slots with the file manager's: an
// account at its share is refused another with 429 and the sentence, another account is not,
// and a download that finished gives its slot back.
TEST_F(BuildsTest, ArchiveTransfersShareTheAccountsSlots) {
  const auto limiter = std::make_shared<TransferLimiter>(TransferLimits{.PerAccount = 1});
  deps_->Transfers = limiter;
  const auto alice = MakeAccount("alice");
  const auto bert = MakeAccount("bert");
  const std::string alice_tok = SessionFor(alice.ID);
  const std::string bert_tok = SessionFor(bert.ID);
  const int64_t alices = ReadyBuild(alice.ID, HomeFile(alice, "backups/a.vra", "alice's"));
  const int64_t berts = ReadyBuild(bert.ID, HomeFile(bert, "backups/b.vra", "bert's"));
  const std::string form = testing::Multipart({{"archive", "bytes", "a.vra"}});
  const std::string multipart = "multipart/form-data; boundary=" + std::string(testing::kBoundary);
  const auto download = [&](int64_t id, const std::string& tok) {
    return Do("GET", "/api/archives/" + std::to_string(id) + "/download", tok);
  };

  // Takes alice's only slot directly from the limiter, without a request; the optional lets the
  // test release it at a chosen moment.
  std::optional<TransferSlot> held = limiter->Admit(alice.ID);  // a file-manager download, say
  // Inspect names no account in its path, yet it counts against alice, whose session sends it.
  const httpserver::ResponseRecorder refused[] = {
      download(alices, alice_tok),
      Send("POST", "/api/accounts/" + std::to_string(alice.ID) + "/archives/import", alice_tok, form,
           multipart),
      Send("POST", "/api/archives/inspect", alice_tok, form, multipart),
  };
  for (const auto& w : refused) {
    EXPECT_EQ(w.Code(), 429) << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, "too_many_transfers");
    EXPECT_EQ(apitest::ErrorOf(w).Message,
              "too many transfers at once for this account; wait for one to finish");
  }
  EXPECT_TRUE(StagedFiles().empty()) << "nothing refused was staged";
  auto other = download(berts, bert_tok);
  EXPECT_EQ(other.Code(), 200);
  EXPECT_EQ(other.Body(), "bert's");

  held.reset();
  // With a share of one, the second download can succeed only if the first released its slot on
  // leaving BuildDownload.
  EXPECT_EQ(download(alices, alice_tok).Body(), "alice's");
  EXPECT_EQ(download(alices, alice_tok).Body(), "alice's") << "the download before gave its slot back";
  EXPECT_EQ(limiter->Active(), 0U);
}

TEST_F(BuildsTest, DeleteRemovesTheFileAsTheAccount) {
  auto& agent = UseAgent();
  agent.Reply("FSDelete", rpc::FSDeleteResp{.Removed = 1});
  const auto user = MakeAccount("alice");
  const std::string tok = SessionFor(user.ID);
  const std::string path = HomeFile(user, "backups/a.vra", "x");
  const int64_t id = ReadyBuild(user.ID, path);
  EXPECT_EQ(Do("DELETE", "/api/archives/" + std::to_string(id), tok).Code(), 204);
  auto req = agent.LastParams<rpc::FSDeleteReq>("FSDelete");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->UID, user.UID);
  // The agent gets the path relative to the home, with the HomeRoot/u<UID>/ prefix cut off.
  EXPECT_EQ(req->Paths, std::vector<std::string>{"backups/a.vra"});
  EXPECT_EQ(Do("GET", "/api/archives/" + std::to_string(id), tok).Code(), 404);

  // The agent could not remove it: the row stays, and the answer says so.
  agent.Reply("FSDelete", rpc::FSDeleteResp{.Failed = 1});
  // The file is still there, so BuildDelete asks the agent again. A failed removal returns before
  // the row is deleted, which keeps the build listed and the delete repeatable.
  const int64_t stuck = ReadyBuild(user.ID, path);
  auto w = Do("DELETE", "/api/archives/" + std::to_string(stuck), tok);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "remove");
  EXPECT_EQ(Do("GET", "/api/archives/" + std::to_string(stuck), tok).Code(), 200);

  // A file already gone, and a build still pending, need no agent.
  const size_t calls = agent.Requests("FSDelete").size();
  // OpenInHome now reports ENOENT, the one error taken to mean the file is gone; the row is then
  // deleted without a call to the agent.
  fs::remove(path);
  EXPECT_EQ(Do("DELETE", "/api/archives/" + std::to_string(stuck), tok).Code(), 204);
  // A pending build has an empty path, so BuildDelete skips the file altogether and deletes just
  // the row.
  store::ArchiveBuild pending{.AccountID = user.ID, .ComponentsJSON = "{}"};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, pending));
  EXPECT_EQ(Do("DELETE", "/api/archives/" + std::to_string(pending.ID), tok).Code(), 204);
  EXPECT_EQ(agent.Requests("FSDelete").size(), calls);
}

}  // namespace
}  // namespace vestrion::api::archives
