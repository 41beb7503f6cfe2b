/*
 * Runs DAClient over real TLS connections against an in-process fake DirectAdmin and checks error
 * texts, the requests that arrived and the files left behind. The fixture starts a fresh server
 * for each of its tests and steers the client to it through the netguard seams, so host names and
 * ports need not exist outside the process. A test prepares data with the fake's setters, or
 * installs an Override handler that answers authorised requests in place of the built-in routes.
 * The last test needs no server and covers the query and path encodings, which the fake also uses
 * for its own parsing and lists.
 */
#include "pkg/dasrc/dasrc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/base/format.h"
#include "pkg/dasrc/datest/fakeda.h"

namespace vestrion::dasrc {
namespace {

using datest::FakeDirectAdmin;
using datest::FakeRequest;
using datest::FakeResponse;
using std::chrono::milliseconds;

class DAClientTest : public ::testing::Test {
 protected:
  // The assertion is fatal, so after a failed start gtest skips the test body and fake_ is not
  // dereferenced while null.
  void SetUp() override {
    auto f = FakeDirectAdmin::Start("admin", "s3cret-key");
    ASSERT_TRUE(f) << f.error().str();
    fake_ = std::move(*f);
    Configure(client_);
  }
  // Kept apart from SetUp so that a test can prepare a second client and then alter its seams. The
  // login must equal the one given to Start, because the fake compares the whole Authorization
  // header and answers 401 to anything else.
  void Configure(DAClient& c) const {
    c.Hostname = datest::kHost;
    c.Net = fake_->Reach();
    c.Port = fake_->Port();
    c.User = "admin";
    c.LoginKey = "s3cret-key";
  }
  // A read of 0 bytes marks the end. The buffer is smaller than the contents under test, so 300000
  // bytes take at least 43 reads. A failed read is recorded and ends the loop with what came so
  // far.
  std::string ReadAll(archive::ByteSource& s) {
    std::string out;
    char buf[7000];
    for (;;) {
      auto n = s.Read(buf);
      EXPECT_TRUE(n) << n.error().str();
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Members are destroyed in reverse order, so client_ goes before the server it talks to.
  std::unique_ptr<FakeDirectAdmin> fake_;
  DAClient client_;
  base::Context ctx_;
};

// The fake records a request before it checks the login, so an empty list means that no request
// arrived, not merely that one was rejected.
TEST_F(DAClientTest, MissingCredentialsSendNothing) {
  client_.LoginKey.clear();
  auto r = client_.Probe(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(), "daapi: user + login_key required");
  EXPECT_TRUE(fake_->Requests().empty());
}

// The answer holds two list[] values, and their number becomes the "2 users visible" text; a
// single request yields both the count and the fingerprint.
TEST_F(DAClientTest, EmptyPinAcceptsAndCapturesFingerprint) {
  fake_->SetUsers({"bob", "carol"});
  auto v = client_.Probe(ctx_);
  ASSERT_TRUE(v) << v.error().str();
  EXPECT_EQ(*v, "DirectAdmin (2 users visible)");
  EXPECT_EQ(client_.CapturedTLSFingerprint(), fake_->Fingerprint());
  ASSERT_EQ(fake_->Requests().size(), 1U);
  // Requests returns a copy of the list, so the element is copied out too; a reference into the
  // temporary would dangle after this statement.
  const FakeRequest req = fake_->Requests()[0];
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Headers.at("accept"), "text/plain");
  EXPECT_EQ(req.Headers.at("user-agent"), "Vestrion-DAClient/1.0");
}

TEST_F(DAClientTest, PinMatchIgnoresCase) {
  std::string upper = fake_->Fingerprint();
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  client_.PinnedTLSFingerprint = upper;
  EXPECT_TRUE(client_.Probe(ctx_));
}

// The login travels in a request header, so the check has to fall between the handshake and the
// request. The refused fingerprint is captured all the same, which lets it be shown and accepted
// later.
TEST_F(DAClientTest, PinMismatchStopsBeforeCredentialsAreSent) {
  const std::string other(64, 'a');
  client_.PinnedTLSFingerprint = other;
  auto r = client_.Probe(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(), "daapi: /CMD_API_SHOW_USERS: daapi: TLS fingerprint mismatch (got " +
                                 fake_->Fingerprint() + ", want " + other +
                                 ") — re-pin from the panel UI to accept");
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_EQ(client_.CapturedTLSFingerprint(), fake_->Fingerprint());
  // Downloads take the same check.
  auto d = client_.DownloadBackup(ctx_, "/home/admin/user_backups/x.tar.gz");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().str().find("TLS fingerprint mismatch"), std::string::npos);
  EXPECT_TRUE(fake_->Requests().empty());
}

// A command can fail with HTTP 200, and then only error=1 in the body tells. "+Cannot+do+that+"
// decodes to " Cannot do that " and is trimmed; empty details add nothing, while details with text
// follow after a dash. error=0 counts as success.
TEST_F(DAClientTest, ErrorAnswersWithStatus200) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"error=1&text=+Cannot+do+that+&details=", "daapi: /CMD_API_SHOW_USERS: Cannot do that"},
      {"error=1&text=Cannot&details=+no+such+user+", "daapi: /CMD_API_SHOW_USERS: Cannot — no such user"},
  };
  for (const auto& c : cases) {
    fake_->Override([&](const FakeRequest&) { return FakeResponse{200, c.body}; });
    auto r = client_.ListUsers(ctx_);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().str(), c.want);
  }
  fake_->Override([](const FakeRequest&) { return FakeResponse{200, "error=0&list[]=a"}; });
  EXPECT_TRUE(client_.ListUsers(ctx_));
}

// Of the 300 bytes in the body, 200 are quoted and the ellipsis comes on top of them. The path
// appears in the error as the caller wrote it, here without a leading slash.
TEST_F(DAClientTest, HTTPErrorQuotesAtMost200Bytes) {
  fake_->Override([](const FakeRequest&) { return FakeResponse{500, std::string(300, 'z')}; });
  auto r = client_.callRaw(ctx_, "GET", "CMD_API_SHOW_USERS", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(), "daapi: CMD_API_SHOW_USERS: HTTP 500: " + std::string(200, 'z') + "…");
}

// The scope follows from the answer to SHOW_ALL_USERS: a list means "admin" and the fake's 403
// means "reseller". A 500 says nothing about the login's reach, so it must come back as an error
// and not as a scope.
TEST_F(DAClientTest, ScopeRule) {
  auto admin = client_.ProbeScope(ctx_);
  ASSERT_TRUE(admin) << admin.error().str();
  EXPECT_EQ(*admin, "admin");
  fake_->SetAdmin(false);
  auto reseller = client_.ProbeScope(ctx_);
  ASSERT_TRUE(reseller) << reseller.error().str();
  EXPECT_EQ(*reseller, "reseller");
  fake_->Override([](const FakeRequest&) { return FakeResponse{500, "boom"}; });
  auto other = client_.ProbeScope(ctx_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().str().starts_with("probe scope: daapi: /CMD_API_SHOW_ALL_USERS: HTTP 500"));
}

TEST_F(DAClientTest, RefusedConnectionAndAddressForms) {
  // client_ still holds the seam from Reach, which carries the port number by value and so stays
  // usable after the server is destroyed.
  fake_.reset();  // nothing listens on the port any more
  auto r = client_.ProbeScope(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().str().starts_with("probe scope: daapi: /CMD_API_SHOW_ALL_USERS: "))
      << r.error().str();

  // The default port, and an IPv6 address: both reach the dial as the URL gives them.
  std::vector<std::pair<std::string, int>> dialled;
  DAClient c;
  c.Hostname = datest::kHost;
  c.User = "u";
  c.LoginKey = "k";
  // Notes the target the client chose, then diverts the connection to port 1 on loopback. Both
  // probes must fail; the recorded pairs are what matters.
  c.Net.Dial = [&](const std::string& addr, int port) {
    dialled.emplace_back(addr, port);
    return std::pair<std::string, int>("127.0.0.1", 1);
  };
  auto d = c.Probe(ctx_);
  ASSERT_FALSE(d);
  // The address is given without brackets. An error naming "build request" would mean that no
  // valid URL could be made from it, so the failure has to come from a later step.
  c.Hostname = "2001:db8::10";
  c.Port = 1;
  auto v6 = c.Probe(ctx_);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().str().find("build request"), std::string::npos) << v6.error().str();
  EXPECT_EQ(dialled, (std::vector<std::pair<std::string, int>>{{datest::kHost, 2222}, {"2001:db8::10", 1}}));
}

// A source's host name that leads into the panel's host or its network is refused before any
// connection, whatever it resolves to at the moment of the request.
TEST_F(DAClientTest, InternalHostsAreRefused) {
  const std::map<std::string, std::vector<std::string>> names = {{"loopback.test", {"127.0.0.1"}},
                                                                 {"private.test", {"10.1.1.1"}},
                                                                 {"metadata.test", {"169.254.169.254"}},
                                                                 {"v6-loopback.test", {"::1"}},
                                                                 {"ula.test", {"fd00::1"}},
                                                                 {"public.test", {"203.0.113.50"}}};
  int dials = 0;
  DAClient c;
  Configure(c);
  c.Net.Resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    return names.at(host);
  };
  // The original redirect is copied first, because the new handler replaces it in c.Net and calls
  // it to reach the fake.
  const netguard::Redirect reach = c.Net.Dial;
  c.Net.Dial = [&](const std::string& addr, int port) {
    ++dials;
    EXPECT_EQ(addr, "203.0.113.50") << "only the vetted address is dialled";
    return reach(addr, port);
  };
  for (const auto& [host, addrs] : names) {
    c.Hostname = host;
    auto probe = c.Probe(ctx_);
    if (host == "public.test") {
      EXPECT_TRUE(probe) << probe.error().str();
      continue;
    }
    ASSERT_FALSE(probe) << host;
    EXPECT_NE(probe.error().str().find(
                  base::Format("refusing to connect to private/link-local %s (%s)", host, addrs.front())),
              std::string::npos)
        << probe.error().str();
  }
  // Five names were refused without a dial, and the public one needed a single request.
  EXPECT_EQ(dials, 1);
  // The download of a backup goes the same way.
  c.Hostname = "private.test";
  auto download = c.DownloadBackup(ctx_, "/home/admin/user_backups/x.tar.gz");
  ASSERT_FALSE(download);
  EXPECT_NE(download.error().str().find("refusing to connect to private/link-local private.test"),
            std::string::npos)
      << download.error().str();
}

TEST_F(DAClientTest, ListsTrimAndSkipEmptyValues) {
  // "+bob+" decodes to " bob " and is trimmed, while the empty value and "%20", which is blank
  // after trimming, are dropped. Returning nullopt hands a request on to the built-in routes.
  fake_->Override([](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.Path == "/CMD_API_SHOW_USERS") return FakeResponse{200, "list[]=+bob+&list[]=&list[]=carol"};
    if (req.Path == "/CMD_API_PACKAGES_USER") return FakeResponse{200, "list[]=gold&list[]=%20"};
    return std::nullopt;
  });
  auto users = client_.ListUsers(ctx_);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2U);
  EXPECT_EQ((*users)[0].User, "bob");
  EXPECT_EQ((*users)[1].User, "carol");
  auto pkgs = client_.ListPackages(ctx_);
  ASSERT_TRUE(pkgs);
  ASSERT_EQ(pkgs->size(), 1U);
  EXPECT_EQ((*pkgs)[0].Name, "gold");

  // "%zz" is not a valid escape. ListUsers has to fail because it needs the names, whereas Probe
  // still succeeds: the server answered and accepted the login, and only the user count is lost.
  fake_->Override([](const FakeRequest&) { return FakeResponse{200, "list[]=%zz"}; });
  auto bad = client_.ListUsers(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().str().starts_with("daapi: parse SHOW_USERS: "));
  auto probe = client_.Probe(ctx_);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, "DirectAdmin (response unparseable)");
}

// A longer answer is cut without an error. 17 bytes stand before the padding, so the cut at
// 8388608 falls 17 bytes before the padding ends and "list[]=late" is never seen.
TEST_F(DAClientTest, AnswersAreCutAt8MiB) {
  std::string body = "list[]=first&pad=" + std::string(kMaxAnswerBytes, 'p') + "&list[]=late";
  fake_->Override([&](const FakeRequest&) { return FakeResponse{200, body}; });
  auto users = client_.ListUsers(ctx_);
  ASSERT_TRUE(users) << users.error().str();
  ASSERT_EQ(users->size(), 1U);
  EXPECT_EQ((*users)[0].User, "first");
}

// Follows a whole backup: create, wait, download, delete on Close. The empty scope goes out as
// type=admin, and the creator names both the home directory and the middle part of the file name.
TEST_F(DAClientTest, StreamBackupDownloadsAndDeletesOnClose) {
  const std::string content(300000, 'b');
  fake_->SetBackup("reseller1", "bob", content);
  auto s = client_.StreamBackup(ctx_, "", "reseller1", "bob", milliseconds(10));
  ASSERT_TRUE(s) << s.error().str();
  const std::string path = "/home/reseller1/user_backups/user.reseller1.bob.tar.gz";
  EXPECT_TRUE(fake_->HasFile(path));
  EXPECT_EQ(ReadAll(**s), content);
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(fake_->HasFile(path));

  // One snapshot is kept in a local because the iterators found below point into it.
  const auto reqs = fake_->Requests();
  const auto create = std::ranges::find(reqs, "/CMD_API_USER_BACKUP", &FakeRequest::Path);
  ASSERT_NE(create, reqs.end());
  EXPECT_EQ(create->Headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(create->First("type"), "admin");
  EXPECT_EQ(create->First("select0"), "bob");
  EXPECT_EQ(create->First("select[]"), "bob");
  EXPECT_EQ(create->First("local_path"), "/");
  EXPECT_EQ(create->Body.substr(0, 14), "action=create&");  // names in order
  // The prefix matches the download only; listings and the deletion go to /CMD_API_FILE_MANAGER.
  const auto download =
      std::ranges::find_if(reqs, [](const FakeRequest& r) { return r.Path.starts_with("/CMD_FILE_"); });
  ASSERT_NE(download, reqs.end());
  EXPECT_EQ(download->Path, "/CMD_FILE_MANAGER" + path);
  EXPECT_EQ(download->Headers.count("accept"), 0U);
}

// An empty owner means admin. "user.admin.bobby.tar.gz" begins like bob's file but belongs to
// another user, so the first two listings must not end the wait. The third has two files for bob,
// and ".tar.zst" wins because it sorts after ".tar.gz".
TEST_F(DAClientTest, WaitForBackupTakesGreatestNameAtFirstSight) {
  int listings = 0;
  fake_->Override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.Path != "/CMD_API_FILE_MANAGER") return std::nullopt;
    EXPECT_EQ(req.First("path"), "/home/admin/user_backups");
    if (++listings < 3) return FakeResponse{200, "list[]=user.admin.bobby.tar.gz&list[]=other"};
    return FakeResponse{
        200, "list[]=user.admin.bob.tar.gz&list[]=user.admin.bob.tar.zst&list[]=user.admin.alice.tar.gz"};
  });
  auto p = client_.WaitForBackup(ctx_, "", "bob", milliseconds(5));
  ASSERT_TRUE(p) << p.error().str();
  EXPECT_EQ(*p, "/home/admin/user_backups/user.admin.bob.tar.zst");
  EXPECT_EQ(listings, 3);
}

// cancel runs on the fake's worker thread before the listing is answered, so it can strike during
// the request or in the pause after it. In both cases the text must be the same, without a request
// path, and the error must still match ErrCanceled.
TEST_F(DAClientTest, CancelledWaitIsWrapped) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The backup never shows up; the caller gives up while the client lists the directory.
  fake_->Override([c = cancel](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.Path == "/CMD_API_USER_BACKUP") return FakeResponse{200, "error=0"};
    if (req.Path != "/CMD_API_FILE_MANAGER") return std::nullopt;
    c();
    return FakeResponse{200, ""};
  });
  auto s = client_.StreamBackup(ctx, "admin", "", "bob", milliseconds(20));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().str(), "wait backup: context canceled");
  EXPECT_TRUE(s.error().Is(base::ErrCanceled));
}

// The stream was opened with a context that is now cancelled, and at most 1000 of 100000 bytes
// were read. Close must get its delete request through regardless, or the backup would stay on the
// remote disk.
TEST_F(DAClientTest, CloseAfterCancelledContextStillDeletes) {
  fake_->SetBackup("admin", "bob", std::string(100000, 'x'));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto s = client_.StreamBackup(ctx, "", "", "bob", milliseconds(10));
  ASSERT_TRUE(s) << s.error().str();
  char buf[1000];
  ASSERT_TRUE((*s)->Read(buf));
  cancel();
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE(fake_->HasFile("/home/admin/user_backups/user.admin.bob.tar.gz"));
}

// Empty arguments differ by call: a download or a stream refuses them, while deleting an empty
// path succeeds. A failed download reports the status without quoting the body, and the "create
// backup:" prefix tells which step of StreamBackup failed.
TEST_F(DAClientTest, DownloadErrors) {
  auto empty = client_.DownloadBackup(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().str(), "daapi: empty remote path");
  auto missing = client_.DownloadBackup(ctx_, "/home/admin/user_backups/none.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().str(), "daapi: download /home/admin/user_backups/none.tar.gz: HTTP 404");
  EXPECT_TRUE(client_.DeleteBackup(ctx_, ""));
  auto user = client_.StreamBackup(ctx_, "", "", "", milliseconds(1));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().str(), "daapi: user required");
  auto create = client_.StreamBackup(ctx_, "", "", "nobody", milliseconds(1));
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().str(), "create backup: daapi: /CMD_API_USER_BACKUP: No such user");
}

// Repeated names keep their values in order, "+" and "%21" become a space and "!", and a name
// without "=" gets an empty value. A cut-off escape and a semicolon are errors. In the other
// direction a space becomes "+" in a query but "%20" in a path, where slashes are kept.
TEST(ParseQuery, Forms) {
  auto q = ParseQuery("a=1&a=2&b=x+y%21&&c");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q->at("b")[0], "x y!");
  EXPECT_EQ(q->at("c")[0], "");
  EXPECT_FALSE(ParseQuery("a=%"));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
  EXPECT_EQ(EncodeParams({{"b", {"x y"}}, {"a", {"/p&q"}}}), "a=%2Fp%26q&b=x+y");
  EXPECT_EQ(PathEscape("/home/a/user.a.b.tar.gz?x#y z"), "/home/a/user.a.b.tar.gz%3Fx%23y%20z");
}

}  // namespace
}  // namespace vestrion::dasrc
