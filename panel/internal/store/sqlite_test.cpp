/*
 * Runs the SQLite layer against real databases and checks what callers get back: bound values,
 * error details, transactions, waiting, cancellation and the split between writer and readers.
 * Tests on the fixture share one file database per test with an empty table t, while the pool and
 * open tests build their own Database. A Conn, or the Rows of a Database query, keeps its
 * connection until destroyed, so block scopes and optionals here decide when the next caller can
 * proceed. Tests of concurrency put threads against such a held connection and then check the
 * outcome once they are joined.
 */
#include "panel/internal/store/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "panel/internal/store/store_testing.h"

namespace vestrion::store::sqlite {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using testing::Exec;
using testing::QueryText;

// A statement that never ends by itself.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Gives each test a database of its own, so rows, settings and a closed state never carry over
// from one test to another.
class SqliteTest : public ::testing::Test {
 protected:
  // Column v has no declared type, so SQLite applies no conversion: the tests store integers,
  // words and time text in it and read back what they bound.
  void SetUp() override { Exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"); }

  // Declared before db_ so that it is destroyed after it: the connections are closed before the
  // directory goes.
  testutil::TempDir dir_;
  Database db_{dir_.Join("test.db")};
};

TEST_F(SqliteTest, SettingsApplyToTheConnection) {
  // The WAL mode is recorded in the database file, but the three settings below belong to a
  // connection and are lost when it closes, so the layer has to apply them at each open.
  EXPECT_EQ(QueryText(db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(db_, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(QueryText(db_, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(QueryText(db_, "PRAGMA busy_timeout"), "5000");
}

TEST_F(SqliteTest, ValuesBindAndReadBack) {
  using Tag = struct EnumTag;
  // The leading 0 would expose a blob treated as a C string, and 255 one read through signed
  // bytes.
  const std::vector<uint8_t> bytes = {0, 1, 2, 255};
  const base::Time when = base::Time::FromUnix(1714558830, 500'000'000);
  // Params takes as many positions as it has values. Eleven arguments come before it in the
  // insert, so 7 binds to parameter 12 and "tail" to 13, which are read back as the 0-based
  // columns 11 and 12.
  Params tail;
  tail.Add(std::optional<int64_t>(7)).Add("tail");
  Exec(db_,
       "CREATE TABLE v (i INTEGER, u INTEGER, b INTEGER, r REAL, t TEXT, e TEXT, tm TEXT, bl BLOB, "
       "empty BLOB, n INTEGER, o INTEGER, p1 INTEGER, p2 TEXT)");
  auto n =
      db_.Exec(base::Context(), "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", int64_t{-5},
               uint32_t{4294967295U}, true, 1.5, std::string_view("text"), base::StringEnum<Tag>("enum"),
               when, bytes, std::vector<uint8_t>{}, kNull, std::optional<int64_t>(), tail);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto ok = db_.QueryRow(
      base::Context(),
      [&](const Stmt& row) -> base::Result<bool> {
        EXPECT_EQ(row.ColumnCount(), 13);
        EXPECT_EQ(row.Int64(0), -5);
        // The largest uint32 does not fit a signed 32-bit integer; it survives because integers
        // are widened to int64 before they are bound.
        EXPECT_EQ(row.Int64(1), 4294967295);
        EXPECT_TRUE(row.Bool(2));
        EXPECT_EQ(row.Double(3), 1.5);
        EXPECT_EQ(row.Text(4), "text");
        EXPECT_EQ(row.Text(5), "enum");
        // The 500,000,000 nanoseconds come out as ".5": trailing zeros of the fraction are
        // dropped.
        EXPECT_EQ(row.Text(6), "2024-05-01T10:20:30.5Z");
        EXPECT_EQ(row.Time(6).value_or(base::Time()), when);
        EXPECT_EQ(row.Blob(7), bytes);
        EXPECT_FALSE(row.IsNull(8));  // an empty blob is not NULL
        EXPECT_TRUE(row.IsNull(9));
        EXPECT_EQ(row.OptInt64(10), std::nullopt);
        EXPECT_EQ(row.OptInt64(11), 7);
        EXPECT_EQ(row.Text(12), "tail");
        return true;
      },
      "SELECT * FROM v");
  ASSERT_TRUE(ok) << ok.error().Message();
}

TEST_F(SqliteTest, TimeTextRoundTripsThroughARow) {
  const std::vector<base::Time> times = {
      base::Time(),                                      // zero: stored as ""
      base::Time::FromUnix(1714558830),                  // whole second
      base::Time::FromUnix(1714558830, 1),               // one nanosecond
      base::Time::FromUnix(1714558830, 123'456'789),     // full fraction
      base::Time::FromUnix(-62135596800 + 86400, 5000),  // near the zero time
  };
  for (const base::Time& t : times) {
    // Names the failing time in the test output, since the assertions in the loop are the same for
    // each value.
    SCOPED_TRACE(FormatTime(t));
    auto id = db_.Insert(base::Context(), "INSERT INTO t (v) VALUES (?)", t);
    ASSERT_TRUE(id);
    // Stmt::Time already returns a Result, so the lambda can pass it on as the scan result; text
    // that does not parse would surface as the error of QueryRow.
    auto back = db_.QueryRow(
        base::Context(), [](const Stmt& row) { return row.Time(0); }, "SELECT v FROM t WHERE id = ?", *id);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, t);
  }
}

TEST_F(SqliteTest, QueryRowWithoutRowIsNotFound) {
  auto v = db_.QueryRow(
      base::Context(), [](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT id FROM t WHERE id = ?", 42);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrNotFound));
}

TEST_F(SqliteTest, ErrorsCarrySqliteTextAndCode) {
  auto n = db_.Exec(base::Context(), "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(n);
  // The message is SQLite's own text with no prefix added by the layer.
  EXPECT_EQ(n.error().Message(), "no such table: nowhere");
  Exec(db_, "CREATE TABLE u (name TEXT UNIQUE); INSERT INTO u VALUES ('a')");
  n = db_.Exec(base::Context(), "INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "UNIQUE constraint failed: u.name");
  // SQLite reports the extended code 2067 (0x813) for a unique violation; its low byte, 0x13, is
  // the primary code 19.
  EXPECT_EQ(ResultCode(n.error()), 19);  // SQLITE_CONSTRAINT
  // The extra Wrap shows that the check searches the error chain and does not look at the
  // outermost error alone.
  EXPECT_TRUE(IsUniqueViolation(base::Wrap(n.error(), "store: insert")));
}

// Prepared statements are reused by text; one still being read is not handed out again.
TEST_F(SqliteTest, SameStatementTextTwiceAtOnce) {
  Exec(db_, "INSERT INTO t (v) VALUES ('a'); INSERT INTO t (v) VALUES ('b')");
  auto conn = db_.Acquire(base::Context());
  ASSERT_TRUE(conn);
  constexpr std::string_view kSql = "SELECT v FROM t ORDER BY id";
  std::string pairs;
  auto outer = conn->Query(kSql);
  ASSERT_TRUE(outer);
  // Both queries have the same text on the same connection. If they shared one prepared statement,
  // the inner loop would move the outer one's cursor; with separate ones, outer row a pairs with a
  // and b, then outer row b does the same.
  while (outer->Next().value_or(false)) {
    auto inner = conn->Query(kSql);
    ASSERT_TRUE(inner);
    while (inner->Next().value_or(false)) pairs += outer->Row().Text(0) + inner->Row().Text(0) + " ";
  }
  EXPECT_EQ(pairs, "aa ab ba bb ");
  // Reused with new parameters after an error and a reset.
  for (int i = 0; i < 3; ++i) {
    // Id 1 was given to row 'a' above, so this insert fails on the primary key. The next call has
    // the same text and must find the statement reset, because SQLite refuses to bind to one that
    // is still in mid-run.
    EXPECT_FALSE(conn->Exec("INSERT INTO t (id, v) VALUES (?, ?)", 1, "dup"));
    EXPECT_TRUE(conn->Exec("INSERT INTO t (id, v) VALUES (?, ?)", 10 + i, "new"));
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto conn = db_.Acquire(base::Context());
    ASSERT_TRUE(conn);
    // Being declared after conn, tx is destroyed first, so the rollback takes place while the
    // connection is still held and the next holder does not inherit an open transaction.
    auto tx = conn->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t (v) VALUES ('dropped')"));
  }
  {
    auto conn = db_.Acquire(base::Context());
    ASSERT_TRUE(conn);
    auto tx = conn->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t (v) VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(QueryText(db_, "SELECT group_concat(v) FROM t"), "kept");
}

TEST_F(SqliteTest, ScriptRunsEveryStatement) {
  Exec(db_,
       "-- leading comment\nINSERT INTO t (v) VALUES ('a');\n\n  INSERT INTO t (v) VALUES ('b'); -- "
       "trailing\n");
  EXPECT_EQ(QueryText(db_, "SELECT group_concat(v) FROM t"), "a,b");
}

TEST_F(SqliteTest, StatementsOfManyThreadsRunOneAtATime) {
  Exec(db_, "INSERT INTO t (id, v) VALUES (1, 0)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Read, then write, in one transaction: lost updates would show in the total.
        auto conn = db_.Acquire(base::Context());
        if (!conn) {
          ++failures;
          continue;
        }
        // Deferred mode is enough here: holding the writer already keeps the other threads out
        // between the read and the update.
        auto tx = conn->Begin();
        auto v = conn->QueryRow([](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
                                "SELECT v FROM t WHERE id = 1");
        // The order of the tests matters: *v is read only after v is known to hold a value. A
        // failure at any step leaves tx uncommitted, so it rolls back at the end of the round.
        if (!tx || !v || !conn->Exec("UPDATE t SET v = ? WHERE id = 1", *v + 1) || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 50 rounds gives 400; two threads reading the same value before writing would
  // leave less.
  EXPECT_EQ(QueryText(db_, "SELECT v FROM t WHERE id = 1"), std::to_string(kThreads * kRounds));
}

TEST_F(SqliteTest, WaitForTheConnectionEndsWithTheContext) {
  auto held = db_.Acquire(base::Context());
  ASSERT_TRUE(held);

  auto [cancellable, cancel] = base::WithCancel(base::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // This thread holds the writer itself, so no release can end the wait; only the cancellation
  // can.
  auto waited = db_.Acquire(cancellable);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrCanceled));

  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 20ms);
  // Exec takes the writer even for a SELECT, so this waits behind held. Query or QueryRow would
  // have gone to a free reader and succeeded.
  auto timed_out = db_.Exec(timed, "SELECT 1");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(base::ErrDeadlineExceeded));
  cancel_timed();
}

// A waiter woken by a release while its context is being cancelled: the cancellation's
// callback takes the pool's lock, so the waiter must not end its registration holding it.
TEST_F(SqliteTest, ReleaseAndCancellationAtOnceLeaveNoWaiterStuck) {
  // The overlap of release and cancellation is left to the scheduler, so many rounds are run to
  // meet different interleavings. A stuck waiter shows as a join that does not return.
  for (int i = 0; i < 2000; ++i) {
    auto acquired = db_.Acquire(base::Context());
    ASSERT_TRUE(acquired);
    // Conn has no move assignment; the optional lets the test destroy it at a chosen moment.
    std::optional<Conn> held(std::move(*acquired));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Tells that the waiter thread has started, not that it already waits, so the cancellation and
    // the release may also come before its Acquire.
    std::latch waiting(1);
    std::thread waiter([&, ctx = ctx] {
      waiting.count_down();
      (void)db_.Acquire(ctx);  // either outcome is right; it must return
    });
    waiting.wait();
    std::thread canceller([cancel = cancel] { cancel(); });
    held.reset();  // released while the cancellation runs
    canceller.join();
    waiter.join();
  }
}

TEST_F(SqliteTest, CancellationEndsARunningStatement) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The query has no end of its own, so getting an answer at all means that the running statement
  // was interrupted. Exec runs it on the writer.
  auto n = db_.Exec(ctx, kEndless);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrCanceled)) << n.error().Message();

  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 50ms);
  n = db_.Exec(timed, kEndless);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrDeadlineExceeded)) << n.error().Message();
  cancel_timed();

  // The connection serves the next caller.
  EXPECT_EQ(QueryText(db_, "SELECT 1"), "1");
}

TEST_F(SqliteTest, CancellationInsideATransactionRollsItBack) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    auto conn = db_.Acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Exec("INSERT INTO t (v) VALUES ('lost')"));
    // Cancelled after a successful insert, so there is real work to undo: the statement and the
    // commit that follow must both fail, and 'lost' must not be stored.
    cancel();
    auto n = conn->Exec("INSERT INTO t (v) VALUES ('never')");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(base::ErrCanceled));
    auto c = tx->Commit();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(base::ErrCanceled));
  }
  EXPECT_EQ(QueryText(db_, "SELECT count(*) FROM t"), "0");
  // No transaction is left open on the connection.
  auto conn = db_.Acquire(base::Context());
  ASSERT_TRUE(conn);
  // SQLite does not allow a transaction to begin inside another on the same connection, so success
  // proves that the cancelled one was ended.
  EXPECT_TRUE(conn->Begin());
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  ASSERT_TRUE(db_.Close());
  auto n = db_.Exec(base::Context(), "SELECT 1");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrClosed));
  // Closing again succeeds, so an explicit Close can safely be followed by another.
  EXPECT_TRUE(db_.Close());
}

TEST_F(SqliteTest, CancellationEndsARunningRead) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The same endless query through QueryRow, which sends a read-only statement to a pool reader,
  // so this covers interruption there. The scan is not reached, as no row is ever produced.
  auto n = db_.QueryRow(
      ctx, [](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); }, kEndless);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrCanceled)) << n.error().Message();
  // The reader serves the next caller.
  EXPECT_EQ(QueryText(db_, "SELECT 1"), "1");
}

// Reads while the writer is held in a write transaction: they neither wait for it nor see
// what it has not committed, run side by side on the pool, and see the commit at once.
TEST_F(SqliteTest, ReadersProceedTogetherWhileTheWriterHoldsATransaction) {
  Exec(db_, "INSERT INTO t (id, v) VALUES (1, 'committed')");
  const auto read_all = [&](Rows& rows, std::string& seen) {
    while (rows.Next().value_or(false)) seen += rows.Row().Text(0) + ";";
  };
  auto conn = db_.Acquire(base::Context());
  ASSERT_TRUE(conn);
  auto tx = conn->Begin(TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn->Exec("INSERT INTO t (id, v) VALUES (2, 'pending')"));

  constexpr int kReaders = 4;  // the default pool
  // Sized to the whole pool: it opens when all four threads have a query under way, which they
  // could not have if reads ran one after another.
  std::latch all_reading(kReaders);
  // Each thread writes its own element and the vector is not resized, so no lock is needed; the
  // results are compared after the joins.
  std::vector<std::string> seen(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Bounded: a read that waited for the writer, or for another reader, would not end.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
      auto rows = db_.Query(ctx, "SELECT v FROM t ORDER BY id");
      if (!rows) {
        seen[i] = rows.error().Message();
        // A thread whose query failed must still be counted, or the others would wait at the latch
        // for good. Its error text in seen then fails the comparison below.
        all_reading.count_down();
        return;
      }
      // Stepping to the first row before the latch makes the read truly in progress, with its view
      // of the database fixed, while the others start.
      if (rows->Next().value_or(false)) seen[i] = rows->Row().Text(0) + ";";
      all_reading.arrive_and_wait();  // every reader holds its rows at once
      read_all(*rows, seen[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "committed;");

  ASSERT_TRUE(tx->Commit());
  // The writer is still held by conn, so this read must come from the pool; as a new statement it
  // gets a new view, which includes the commit.
  auto rows = db_.Query(base::Context(), "SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  std::string after;
  read_all(*rows, after);
  EXPECT_EQ(after, "committed;pending;");
}

TEST_F(SqliteTest, QueryThatWritesRunsOnTheWriter) {
  Exec(db_, "INSERT INTO t (id, v) VALUES (1, 0)");
  for (int i = 1; i <= 3; ++i) {
    // Readers open the file read-only and could not run this. It shows that the choice of
    // connection follows what the statement does, not that it returns rows.
    auto v = db_.QueryRow(
        base::Context(), [](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
        "UPDATE t SET v = v + 1 WHERE id = 1 RETURNING v");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, i);
    // This read may use another connection, so the update has to be committed by the time QueryRow
    // returns, when its statement has been let go.
    EXPECT_EQ(QueryText(db_, "SELECT v FROM t WHERE id = 1"), std::to_string(i));
  }
}

TEST_F(SqliteTest, EveryThreadReadsItsOwnWrites) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto read = [&](int64_t id) {
        return db_.QueryRow(
            base::Context(), [](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
            "SELECT v FROM t WHERE id = ?", id);
      };
      for (int r = 0; r < kRounds; ++r) {
        // Gives the threads separate id ranges: thread 0 writes 1 to 50, thread 7 writes 351 to
        // 400.
        const int64_t id = int64_t{i} * kRounds + r + 1;
        if (!db_.Exec(base::Context(), "INSERT INTO t (id, v) VALUES (?, ?)", id, r)) ++failures;
        // The write goes through the writer and the read through a reader, so a reader with a
        // stale view would fail here. A failed read counts too, since -1 equals no expected value.
        if (read(id).value_or(-1) != r) ++failures;
        if (!db_.Exec(base::Context(), "UPDATE t SET v = v + 1000 WHERE id = ?", id)) ++failures;
        if (read(id).value_or(-1) != r + 1000) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryText(db_, "SELECT count(*) FROM t"), std::to_string(kThreads * kRounds));
}

TEST_F(SqliteTest, CloseWaitsForTheRowsBeingRead) {
  Exec(db_, "INSERT INTO t (v) VALUES ('a'); INSERT INTO t (v) VALUES ('b')");
  auto query = db_.Query(base::Context(), "SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(query);
  // Rows has no move assignment either; the optional allows it to be dropped while the closer
  // thread is running.
  std::optional<Rows> rows(std::move(*query));
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    EXPECT_TRUE(db_.Close());
    closed = true;
  });
  std::string seen;
  while (rows->Next().value_or(false)) seen += rows->Row().Text(0);
  EXPECT_EQ(seen, "ab");
  // Reading to the end does not give the reader back; the Rows object still holds it, so Close
  // cannot have finished yet.
  EXPECT_FALSE(closed.load());
  rows.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  auto n = db_.QueryRow(
      base::Context(), [](const Stmt& row) -> base::Result<int64_t> { return row.Int64(0); }, "SELECT 1");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrClosed));
}

// How many reads hold a connection at once, and whether the writer stays free meanwhile.
TEST(SqlitePoolTest, ReadsHeldAtOnceStopAtThePoolSize) {
  struct Case {
    std::string Path;  // "" for a file in a temporary directory
    int Readers;
    int Held;         // reads that get a connection at once
    bool WriterFree;  // a write goes through while they are held
  };
  // With a file and 3 readers, three reads are held, a fourth times out and a write still goes
  // through. With no readers, the single read occupies the writer, so a second read and the write
  // both time out.
  const std::vector<Case> cases = {
      {"", 0, 1, false},  // one connection for everything
      {"", 1, 1, true},
      {"", 3, 3, true},
      {":memory:", 3, 1, false},  // another connection would see another database
      {"file:pooltest?mode=memory&cache=shared", 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " readers " + std::to_string(c.Readers));
    testutil::TempDir dir;
    Database db(c.Path.empty() ? dir.Join("pool.db") : c.Path, Database::Options{.Readers = c.Readers});
    // Running a write first opens the writer; reads can use the pool only once it has opened a
    // file in WAL mode.
    Exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    // Declared after db, so that an assertion which leaves the test early still drops the rows
    // before the database is destroyed.
    std::vector<Rows> held;
    for (int i = 0; i < c.Held; ++i) {
      auto rows = db.Query(base::Context(), "SELECT v FROM t");
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_EQ(rows->Next().value_or(false), true);
      held.push_back(std::move(*rows));
    }
    {
      auto [timed, cancel] = base::WithTimeout(base::Context(), 20ms);
      // One read beyond the limit: it must wait for a connection and end with its deadline rather
      // than open another.
      auto more = db.Query(timed, "SELECT v FROM t");
      cancel();
      ASSERT_FALSE(more);
      EXPECT_TRUE(more.error().Is(base::ErrDeadlineExceeded)) << more.error().Message();
    }
    auto [timed, cancel] = base::WithTimeout(base::Context(), 20ms);
    auto write = db.Exec(timed, "INSERT INTO t VALUES (2)");
    cancel();
    EXPECT_EQ(static_cast<bool>(write), c.WriterFree);
    // Connections must be free again before the count, which would otherwise wait for one that
    // this same thread holds.
    held.clear();
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM t"), c.WriterFree ? "2" : "1");
  }
}

TEST(SqliteOpenTest, MissingDirectoryFailsAtFirstUseAndIsRetried) {
  testutil::TempDir dir;
  // The constructor does not open the file, so a missing directory goes unnoticed until Ping.
  Database db(dir.Join("later/test.db"));
  auto r = db.Ping(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to open database file");
  // SQLite creates a missing file but not its directory. Once that exists, the same Database must
  // work, so a failed open must not be remembered.
  std::filesystem::create_directory(dir.Join("later"));
  EXPECT_TRUE(db.Ping(base::Context()));
}

}  // namespace
}  // namespace vestrion::store::sqlite
