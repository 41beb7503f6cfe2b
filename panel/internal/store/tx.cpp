#include "panel/internal/store/tx.h"

#include "panel/internal/store/sqlite.h"

namespace vestrion::store::detail {

base::Result<void> RunInTx(sqlite::Database& db, const base::Context& ctx, const TxBody& body) {
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: transaction");
  // Immediate: what the body reads stays as it read it until the commit, also against
  // another process writing the file.
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Wrap(tx.error(), "store: transaction");
  if (auto done = body(*conn); !done) return done;  // the Tx rolls back
  if (auto committed = tx->Commit(); !committed) return base::Wrap(committed.error(), "store: transaction");
  return {};
}

base::Result<void> RunInSavepoint(sqlite::Conn& conn, const TxBody& body) {
  if (auto opened = conn.Exec("SAVEPOINT unit_part"); !opened) {
    return base::Wrap(opened.error(), "store: savepoint");
  }
  // A failure that ended the whole transaction took the savepoint with it: rolling back to
  // it, or releasing it, then fails, and tells the loss before anything else runs outside
  // the transaction.
  auto done = body(conn);
  if (!done) {
    if (auto undone = conn.Exec("ROLLBACK TO unit_part"); !undone) {
      return base::Errorf("%w: %w", ErrTxLost, done.error());
    }
  }
  if (auto released = conn.Exec("RELEASE unit_part"); !released) {
    return base::Errorf("%w: %w", ErrTxLost, released.error());
  }
  return done;
}

}  // namespace vestrion::store::detail
