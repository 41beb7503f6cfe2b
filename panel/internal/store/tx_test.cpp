/*
 * Checks units of work on a real store: a transaction commits whole or leaves nothing, a savepoint
 * undoes its own part alone, and a transaction that the database ended is reported as lost. The
 * units write marker rows into system_settings, and each test then compares the keys that
 * survived. The bodies write through the connection they are given, and the keys are read only
 * after the unit has ended, since the unit holds the store's one writer.
 */
#include "panel/internal/store/tx.h"

#include <gtest/gtest.h>

#include <string>

#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::QueryText;

const base::Error kRefused = base::Sentinel("refused by the test");

class TxTest : public testing::StoreTest {
 protected:
  // Put writes one row of system_settings through conn.
  static base::Result<void> Put(sqlite::Conn& conn, std::string_view key) {
    // A key can be stored only once; the test of a failing statement relies on that to provoke a
    // unique violation.
    auto n = conn.Exec("INSERT INTO system_settings (key, value, updated_at) VALUES (?, 'v', 't')", key);
    if (!n) return n.error();
    return {};
  }
  std::string Keys() {
    // The prefix leaves out settings that do not belong to these tests, and sorting makes the
    // joined text independent of the order of writing.
    return QueryText(DB(),
                     "SELECT COALESCE(group_concat(key, ','), '') FROM (SELECT key FROM "
                     "system_settings WHERE key LIKE 'tx.%' ORDER BY key)");
  }
};

TEST_F(TxTest, AUnitCommitsWholeOrNotAtAll) {
  struct Case {
    const char* Name;
    bool Fail;
    std::string Keys;
  };
  const std::vector<Case> cases = {
      {"every write commits", false, "tx.a,tx.b"},
      {"a failure after writes undoes them", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both cases share one store, so the rows committed by the first must go before the second
    // expects none.
    testing::Exec(DB(), "DELETE FROM system_settings WHERE key LIKE 'tx.%'");
    auto done = InTx(DB(), ctx_, [&](sqlite::Conn& conn) -> base::Result<int64_t> {
      if (auto put = Put(conn, "tx.a"); !put) return put.error();
      if (auto put = Put(conn, "tx.b"); !put) return put.error();
      if (c.Fail) return kRefused;
      return 7;
    });
    EXPECT_EQ(Keys(), c.Keys);
    if (c.Fail) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Message(), kRefused.Message()) << "the unit's own error, unchanged";
      EXPECT_TRUE(done.error().Is(kRefused));
    } else {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(*done, 7);
    }
  }
}

TEST_F(TxTest, AUnitOfWorkWithoutValueAndThroughTheHandle) {
  UnitOfWork work(DB());
  // Put answers no value, so this unit takes the branch of Erased that passes the result straight
  // through, while the units answering a number take the other.
  auto done = work.InTx(ctx_, [&](sqlite::Conn& conn) { return Put(conn, "tx.a"); });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Keys(), "tx.a");

  // A unit whose statement fails leaves nothing, the statements before it included.
  auto dup = work.InTx(ctx_, [&](sqlite::Conn& conn) -> base::Result<void> {
    if (auto put = Put(conn, "tx.b"); !put) return put;
    // tx.a was committed by the unit above, so this insert fails and takes tx.b, written just
    // before it, back as well.
    return Put(conn, "tx.a");
  });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Message();
  EXPECT_EQ(Keys(), "tx.a");
}

TEST_F(TxTest, AnEndedContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  bool ran = false;
  auto done = InTx(DB(), ctx, [&](sqlite::Conn& conn) {
    ran = true;
    return Put(conn, "tx.a");
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(base::ErrCanceled)) << done.error().Message();
  // The unit fails while taking the writer, before its body is called.
  EXPECT_FALSE(ran);
  EXPECT_EQ(Keys(), "");
}

TEST_F(TxTest, ASavepointUndoesItsPartAlone) {
  auto done = InTx(DB(), ctx_, [&](sqlite::Conn& conn) -> base::Result<void> {
    if (auto put = Put(conn, "tx.a"); !put) return put;
    auto part = InSavepoint(conn, [&](sqlite::Conn& inner) -> base::Result<void> {
      if (auto put = Put(inner, "tx.b"); !put) return put;
      return kRefused;
    });
    EXPECT_FALSE(part);
    EXPECT_TRUE(part.error().Is(kRefused));
    EXPECT_FALSE(part.error().Is(ErrTxLost));
    // RunInSavepoint uses one fixed savepoint name. This second part shows that the name can be
    // used again after a failed part in the same transaction.
    auto kept = InSavepoint(conn, [&](sqlite::Conn& inner) -> base::Result<int> {
      if (auto put = Put(inner, "tx.c"); !put) return put.error();
      return 1;
    });
    EXPECT_EQ(kept.value_or(0), 1);
    return Put(conn, "tx.d");
  });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Keys(), "tx.a,tx.c,tx.d");
}

// The database may end a transaction itself (an I/O error, an interrupt): a savepoint then
// has nothing to roll back to, and says so instead of letting the unit go on outside any
// transaction.
TEST_F(TxTest, ASavepointTellsATransactionTheDatabaseEnded) {
  for (const bool part_fails : {true, false}) {
    SCOPED_TRACE(part_fails ? "the part fails" : "the part succeeds");
    auto done = InTx(DB(), ctx_, [&](sqlite::Conn& conn) -> base::Result<void> {
      if (auto put = Put(conn, "tx.a"); !put) return put;
      auto part = InSavepoint(conn, [&](sqlite::Conn& inner) -> base::Result<void> {
        // A plain ROLLBACK ends the whole transaction, savepoint included, which stands in for the
        // database doing so by itself.
        if (auto ended = inner.Exec("ROLLBACK"); !ended) return ended.error();
        if (part_fails) return kRefused;
        return {};
      });
      EXPECT_FALSE(part);
      if (!part) {
        EXPECT_TRUE(part.error().Is(ErrTxLost)) << part.error().Message();
        // When the part fails, ROLLBACK TO fails as well and the error carries both ErrTxLost and
        // the part's own. When it succeeds, RELEASE fails and there is no refusal to carry.
        EXPECT_EQ(part.error().Is(kRefused), part_fails);
        return part;
      }
      return {};
    });
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(ErrTxLost));
    // tx.a was written before the savepoint and is gone too, because it belonged to the
    // transaction that ended.
    EXPECT_EQ(Keys(), "");
  }
}

}  // namespace
}  // namespace vestrion::store
