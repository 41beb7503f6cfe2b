/*
 * Runs a real Server on a unix socket in a temporary directory, over a small SQLite database, and
 * checks its answers and log lines as a client meets them. The fixture serves from a second thread
 * with a manual clock, a settable peer uid and a fixed table of host users, so buckets refill only
 * when a test moves the clock. A test that needs another start calls Stop and then Start. The last
 * two tests use Run's path check and Buckets directly, without a connection.
 */
#include "agent/server/authd/authd.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/passhash/passhash.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::authd {
namespace {

// A panel database with the columns the check reads, and the Linux users the host knows.
void MakeDB(const std::string& path, const std::string& hash) {
  // The rows are shaped to be refused at different steps of the check: "seller" by its role,
  // "lowuid" by the uid range, "frozen" by suspension, "garbled" and "nullhash" at the hash. The
  // hash is put into the SQL unescaped, so it must not contain a single quote.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE accounts (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, uid INTEGER NOT NULL, "
      "role TEXT NOT NULL, password_hash TEXT, suspended INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO accounts (username, uid, role, password_hash, suspended) VALUES "
      "('shop', 20001, 'user', '" +
      hash +
      "', 0),"
      "('other', 20002, 'user', '" +
      hash +
      "', 0),"
      "('frozen', 20003, 'user', '" +
      hash +
      "', 1),"
      "('admin', 1, 'admin', '" +
      hash +
      "', 0),"
      "('seller', 20004, 'reseller', '" +
      hash +
      "', 0),"
      "('outsider', 20005, 'user', '" +
      hash +
      "', 0),"
      "('moved', 20006, 'user', '" +
      hash +
      "', 0),"
      "('lowuid', 1500, 'user', '" +
      hash +
      "', 0),"
      "('garbled', 20007, 'user', 'not-a-hash', 0),"
      "('nullhash', 20008, 'user', NULL, 0);";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The uids match the database rows except for "moved", which has 20999 here and 20006 there.
// "outsider" matches but is not in the hosting group, and "nobody-in-db" has no row at all.
std::optional<HostUser> FakeHostUsers(const std::string& name) {
  static const std::map<std::string, HostUser> kUsers = {
      {"shop", {20001, true}},     {"other", {20002, true}},        {"frozen", {20003, true}},
      {"admin", {1, true}},        {"seller", {20004, true}},       {"outsider", {20005, false}},
      {"moved", {20999, true}},    {"lowuid", {1500, true}},        {"garbled", {20007, true}},
      {"nullhash", {20008, true}}, {"nobody-in-db", {20010, true}},
  };
  auto it = kUsers.find(name);
  if (it == kUsers.end()) return std::nullopt;
  return it->second;
}

class AuthdTest : public testing::Test {
 protected:
  void SetUp() override {
    // Static, so the password is hashed once for all tests of the fixture.
    static const std::string kHash = *passhash::Hash("s3cret pass");
    MakeDB(dir_.Join("panel.db"), kHash);
    Start(dir_.Join("panel.db"));
  }
  void TearDown() override { Stop(); }

  void Start(const std::string& db) {
    // A new sink for each start, so that Logged cannot find lines of an earlier server; the wait
    // for "authd listening" below depends on it.
    sink_ = std::make_shared<base::MemorySink>();
    server_ = std::make_unique<Server>(Config{
        .SocketPath = socket_,
        .DBPath = db,
        .Logger = base::Logger(sink_),
        .Clock = &clock_,
        .PeerUID = [this](int) -> std::optional<uint32_t> {
          const int64_t uid = peer_uid_.load();
          if (uid < 0) return std::nullopt;
          return static_cast<uint32_t>(uid);
        },
        .HostUsers = FakeHostUsers,
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The server logs "authd listening" only once its socket accepts connections, so a test can
    // connect as soon as Start returns.
    thread_ = std::thread([this, ctx] { served_ = server_->Run(ctx); });
    while (!Logged("authd listening")) std::this_thread::yield();
  }
  void Stop() {
    // TearDown calls this again after a test's own Stop; the thread is no longer joinable then,
    // and nothing happens.
    if (!thread_.joinable()) return;
    cancel_();
    // served_ is written by the thread, so it may be read only after the join.
    thread_.join();
    EXPECT_TRUE(served_) << served_.error().Message();
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Ask sends raw bytes, optionally closes the sending side, and reads the whole answer.
  std::string Ask(std::string_view request, bool half_close = false) {
    auto conn = rpc::DialUnix(base::Context::Background(), socket_, std::chrono::seconds(2));
    EXPECT_TRUE(conn);
    if (!conn) return "";
    // A refusal may come, and the server close its end, before the request is written; the
    // answer is still there to read, so only the answer is checked.
    (void)(*conn)->Write(request);
    // Ends the request while the answer can still come back. Without it the server would wait for
    // the missing line feed until its deadline.
    if (half_close) ::shutdown((*conn)->fd(), SHUT_WR);
    (*conn)->SetReadDeadline(rpc::Conn::Clock::now() + std::chrono::seconds(10));
    std::string out;
    std::array<char, 256> buf{};
    for (;;) {
      // The server closes the connection after its answer, so the loop normally ends with the read
      // that reports end of input.
      auto n = (*conn)->Read(buf);
      if (!n) break;
      out.append(buf.data(), *n);
    }
    return out;
  }
  std::string Login(const std::string& user, const std::string& password = "s3cret pass") {
    return Ask("AUTH\n" + user + "\n" + password + "\n");
  }

  testutil::TempDir dir_;
  // Built from dir_, which must therefore be declared before it.
  std::string socket_ = dir_.Join("run/authd.sock");
  testutil::ManualClock clock_{base::Time::FromUnix(1'800'000'000)};
  // Atomic because a test sets it while server threads read it. A negative value plays a peer
  // without credentials; the default 0 is root, which has no peer bucket.
  std::atomic<int64_t> peer_uid_{0};
  std::shared_ptr<base::MemorySink> sink_;
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> served_;
};

TEST_F(AuthdTest, AnswersEachRequest) {
  struct Case {
    std::string Name;
    std::string Request;
    bool HalfClose;
    std::string Answer;
    std::string Logged;  // the reason or error that the log carries
  };
  // The cases run against one server as a root peer, so only the bucket per user name applies. In
  // the last one, 70000 bytes exceed the line limit of 65536.
  const std::vector<Case> cases = {
      {"right password", "AUTH\nshop\ns3cret pass\n", false, "OK\n", "authd ok"},
      {"carriage returns", "AUTH\r\nother\r\ns3cret pass\r\n", false, "OK\n", R"("user":"other")"},
      {"wrong password", "AUTH\nshop\nS3cret pass\n", false, "NO\n", R"("reason":"bad_password")"},
      {"password keeps its blanks", "AUTH\nshop\ns3cret pass \n", false, "NO\n",
       R"("reason":"bad_password")"},
      {"suspended", "AUTH\nfrozen\ns3cret pass\n", false, "NO\n", R"("reason":"suspended")"},
      {"no account", "AUTH\nnobody-in-db\ns3cret pass\n", false, "NO\n", R"("reason":"no_user")"},
      {"administrator", "AUTH\nadmin\ns3cret pass\n", false, "NO\n", R"("reason":"not_hosting_account")"},
      {"reseller", "AUTH\nseller\ns3cret pass\n", false, "NO\n", R"("reason":"not_hosting_account")"},
      {"not in the hosting group", "AUTH\noutsider\ns3cret pass\n", false, "NO\n",
       R"("reason":"not_hosting_account")"},
      {"Linux uid differs", "AUTH\nmoved\ns3cret pass\n", false, "NO\n", R"("reason":"not_hosting_account")"},
      {"uid below the hosting range", "AUTH\nlowuid\ns3cret pass\n", false, "NO\n",
       R"("reason":"not_hosting_account")"},
      {"unreadable hash", "AUTH\ngarbled\ns3cret pass\n", false, "NO\n", R"("reason":"db_error")"},
      {"NULL hash", "AUTH\nnullhash\ns3cret pass\n", false, "NO\n", R"("reason":"db_error")"},
      {"lower-case verb", "auth\nshop\ns3cret pass\n", false, "BAD\n", R"(expected \"AUTH\", got \"auth\")"},
      {"empty user name", "AUTH\n\ns3cret pass\n", false, "BAD\n", "empty username"},
      {"password without line feed", "AUTH\nshop\ns3cret pass", true, "BAD\n", "unexpected EOF"},
      {"nothing sent", "", true, "BAD\n", R"("err":"EOF")"},
      {"line too long", "AUTH\nshop\n" + std::string(70000, 'x') + "\n", false, "BAD\n", "line longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A spent user bucket is full again after 60 seconds, 5 tokens at 12 seconds each, so an hour
    // is ample.
    clock_.Advance(std::chrono::hours(1));  // fresh buckets for every case
    EXPECT_EQ(Ask(c.Request, c.HalfClose), c.Answer);
    EXPECT_TRUE(Logged(c.Logged));
  }
}

// The empty third line still ends in a line feed, so the request is well formed and is refused by
// the hash check, not as BAD.
TEST_F(AuthdTest, EmptyPasswordLineIsARequest) {
  EXPECT_EQ(Login("shop", ""), "NO\n");
  EXPECT_TRUE(Logged(R"("reason":"bad_password")"));
}

// The refusal comes before the request is read, so even the right password gets NO.
TEST_F(AuthdTest, MissingPeerCredentialsAreRefused) {
  peer_uid_ = -1;
  EXPECT_EQ(Login("shop"), "NO\n");
  EXPECT_TRUE(Logged("authd denied: peer credential unavailable"));
}

// Run only checks that the path is not empty, so the server starts. The read-only open does not
// create the file and fails at the first login.
TEST_F(AuthdTest, MissingDatabaseIsNo) {
  Stop();
  Start(dir_.Join("absent.db"));
  EXPECT_EQ(Login("shop"), "NO\n");
  EXPECT_TRUE(Logged(R"("reason":"db_error")"));
  EXPECT_TRUE(Logged("authd open db"));
}

TEST_F(AuthdTest, PeerUIDBucket) {
  // A uid other than 0, since root would skip this bucket.
  peer_uid_ = 1000;
  // Ten at once, whatever the requests; the eleventh is refused before it is read.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Ask("junk\n"), "BAD\n") << i;
  EXPECT_EQ(Login("shop"), "RATELIMIT\n");
  // Five seconds are short of the 6-second interval. One more brings a single token, which the
  // first login spends and the second misses; the refusals in between do not delay it.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Login("shop"), "RATELIMIT\n");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Login("shop"), "OK\n");
  EXPECT_EQ(Login("shop"), "RATELIMIT\n");
}

TEST_F(AuthdTest, UserNameBucket) {
  // Five wrong guesses empty the bucket, and the right password is then refused unread by Verify.
  // A token returns after 12 seconds, not after 11.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("shop", "guess"), "NO\n") << i;
  EXPECT_EQ(Login("shop"), "RATELIMIT\n");
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_EQ(Login("shop"), "RATELIMIT\n");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Login("shop"), "OK\n");
}

// sshd asks as root for every login: one user's brute-forcer must not use up the others'
// logins, however many requests it makes.
TEST_F(AuthdTest, RootPeerIsLimitedPerUserOnly) {
  peer_uid_ = 0;
  // The clock stands still, so "shop" gets exactly its 5 tokens and the other 25 requests are
  // refused, while the bucket of "other" stays full.
  for (int i = 0; i < 30; ++i) {
    const std::string answer = Ask("AUTH\nshop\nguess\n");
    EXPECT_EQ(answer, i < 5 ? "NO\n" : "RATELIMIT\n") << i;
  }
  EXPECT_EQ(Login("other"), "OK\n");
}

TEST_F(AuthdTest, StaleSocketIsReplacedWithMode0660) {
  Stop();
  // Puts a plain file where the socket belongs; Run has to unlink it, or binding would fail.
  ASSERT_TRUE(base::WriteFileAtomic(socket_, "stale"));
  Start(dir_.Join("panel.db"));
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Run sets the mode with chmod, so the umask of the test process does not matter.
  EXPECT_EQ(st.st_mode & 07777, 0660U);
  EXPECT_EQ(Login("shop"), "OK\n");
}

TEST(AuthdRunTest, DatabasePathIsRequired) {
  // The database path is checked before the socket directory is made, so the socket path is not
  // touched.
  Server s(Config{.SocketPath = "/nonexistent/authd.sock"});
  auto r = s.Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authd: db path is required");
}

TEST(BucketsTest, RefillAndBound) {
  const base::Time t0 = base::Time::FromUnix(1'000'000);
  // Two tokens per key, one back every 10 seconds, and at most three keys.
  Buckets b(2, std::chrono::seconds(10), 3);
  // A bucket starts full and gets one token back per whole interval; the remainder carries.
  EXPECT_TRUE(b.Take("a", t0));
  EXPECT_TRUE(b.Take("a", t0));
  EXPECT_FALSE(b.Take("a", t0));
  EXPECT_FALSE(b.Take("a", t0.Add(std::chrono::seconds(9))));
  // At 15 seconds one interval has passed, which gives one token and carries 5 seconds over. The
  // next is due at 20, not 25: refused at 19, granted at 20.
  EXPECT_TRUE(b.Take("a", t0.Add(std::chrono::seconds(15))));
  EXPECT_FALSE(b.Take("a", t0.Add(std::chrono::seconds(19))));
  EXPECT_TRUE(b.Take("a", t0.Add(std::chrono::seconds(20))));

  // The table is full of spent buckets: a new key waits rather than resetting an old one.
  const base::Time t1 = t0.Add(std::chrono::seconds(20));
  for (const char* k : {"b", "c"}) {
    EXPECT_TRUE(b.Take(k, t1));
    EXPECT_TRUE(b.Take(k, t1));
  }
  // "a" spent its last token at this same moment, and "b" and "c" have just spent both of theirs,
  // so no bucket can be dropped for "d".
  EXPECT_FALSE(b.Take("d", t1));
  EXPECT_EQ(b.size(), 3U);
  // Once buckets have refilled they are forgotten and new keys fit.
  const base::Time t2 = t1.Add(std::chrono::seconds(60));
  // A spent bucket needs 20 seconds for its two tokens; after 60 all three are full, and dropping
  // them loses nothing.
  EXPECT_TRUE(b.Take("d", t2));
  EXPECT_LE(b.size(), 3U);
  // Even a forgotten "a" starts again with two tokens, so three takes at the same moment cannot
  // all succeed.
  EXPECT_FALSE(b.Take("a", t2.Add(std::chrono::seconds(1))) && b.Take("a", t2.Add(std::chrono::seconds(1))) &&
               b.Take("a", t2.Add(std::chrono::seconds(1))));
}

}  // namespace
}  // namespace vestrion::agent::authd
