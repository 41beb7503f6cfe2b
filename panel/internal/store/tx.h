// One unit of work over panel.db: the rows a change writes and the jobs it queues commit
// together or not at all.
//
//   auto created = work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<types::Domain> {
//     auto row = store::InsertDomain(conn, in);
//     if (!row) return row.error();
//     auto job = jobs::Enqueue<jobs::DomainCreate>(conn, {.DomainID = row->ID, .Req = req},
//                                                  row->AccountID, row->Name);
//     if (!job) return job.error();
//     return row;
//   });
//
// fn runs on the store's one writer, held from the transaction's start to its end: it reads
// and writes through conn alone, with the store's functions that take a connection. A
// repository called from fn would wait for the writer that fn holds: reads that a change
// depends on come before InTx.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// ErrTxLost: the database ended the whole transaction itself (an I/O failure, a statement
// interrupted): nothing of it can commit any more.
inline const base::Error ErrTxLost = base::Sentinel("store: transaction lost");

// TxResult is the base::Result that a unit of work fn answers.
template <typename F>
using TxResult = std::invoke_result_t<F&, sqlite::Conn&>;

namespace detail {
using TxBody = std::function<base::Result<void>(sqlite::Conn&)>;
base::Result<void> RunInTx(sqlite::Database& db, const base::Context& ctx, const TxBody& body);
base::Result<void> RunInSavepoint(sqlite::Conn& conn, const TxBody& body);

// Erased runs fn through run, which takes a body answering nothing, and answers fn's value.
template <typename F, typename Run>
TxResult<F> Erased(F& fn, Run&& run) {
  using R = TxResult<F>;
  if constexpr (std::is_same_v<R, base::Result<void>>) {
    return run([&](sqlite::Conn& conn) { return fn(conn); });
  } else {
    std::optional<typename R::value_type> out;
    auto done = run([&](sqlite::Conn& conn) -> base::Result<void> {
      auto value = fn(conn);
      if (!value) return value.error();
      out.emplace(std::move(*value));
      return {};
    });
    if (!done) return done.error();
    return std::move(*out);
  }
}
}  // namespace detail

// InTx runs fn in one immediate transaction on db's writer: it commits when fn succeeds and
// rolls back when fn fails, whose error is answered unchanged. Taking the writer, beginning
// and committing fail as "store: transaction: %w" (the context's error when it ends first).
template <typename F>
TxResult<F> InTx(sqlite::Database& db, const base::Context& ctx, F&& fn) {
  return detail::Erased(fn, [&](const detail::TxBody& body) { return detail::RunInTx(db, ctx, body); });
}

// InSavepoint runs fn within the transaction that conn holds, so that a part of a unit of
// work may fail alone: when fn fails, what it wrote is undone and its error answered, and the
// transaction goes on. When the database has ended the whole transaction the error also
// carries ErrTxLost, and the unit of work must give up.
template <typename F>
TxResult<F> InSavepoint(sqlite::Conn& conn, F&& fn) {
  return detail::Erased(fn, [&](const detail::TxBody& body) { return detail::RunInSavepoint(conn, body); });
}

// UnitOfWork is what components outside the store run their units of work through: the
// writer of panel.db, and nothing else of it.
class UnitOfWork {
 public:
  explicit UnitOfWork(sqlite::Database& db) : db_(&db) {}

  template <typename F>
  TxResult<F> InTx(const base::Context& ctx, F&& fn) {
    return store::InTx(*db_, ctx, std::forward<F>(fn));
  }

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
