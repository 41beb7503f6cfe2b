// The store's thin layer over SQLite, internal to panel/internal/store.
//
// A Database is one file with one writing connection and a small pool of reading ones.
// Whoever writes first takes the writer for its context (a Conn); every other writer waits
// for it, or gives up when its own context ends. A single read (Query, QueryRow) runs on a
// reader of the pool and waits only while every reader is in use; a query that writes
// (RETURNING) goes to the writer. Readers see every transaction committed before their
// statement began. A cancelled context also ends a statement that is running.
//
//   // One statement: the connection is taken for that statement alone.
//   auto n = db.Exec(ctx, "UPDATE accounts SET suspended = ? WHERE id = ?", true, id);
//   auto acc = db.QueryRow(ctx, kAccountColumns, "SELECT ... FROM accounts WHERE id = ?", id);
//
//   // Several statements, atomically: hold the writer, begin, commit (InTx, tx.h, does it
//   // for a unit of work).
//   auto conn = db.Acquire(ctx);
//   if (!conn) return conn.error();
//   auto tx = conn->Begin(sqlite::TxMode::kImmediate);
//   if (!tx) return tx.error();
//   ... conn->Exec(...), conn->QueryRow(...) ...
//   return tx->Commit();   // a Tx that is not committed rolls back when destroyed
//
// Parameters bind by position from these C++ types: integers (bool as 0/1), double, text
// (std::string, std::string_view, const char*, text enumerations), base::Time (as its
// time text), std::optional<T> (NULL when empty), Null, byte vectors (BLOB), and Params (a
// list of values collected while the statement's text was built).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "panel/internal/store/errors.h"
#include "panel/internal/store/timetext.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vestrion::store::sqlite {

class Conn;
class Connection;
class Database;
class Rows;
class Stmt;
class Tx;

// Null binds SQL NULL.
struct Null {};
inline constexpr Null kNull{};

// SqliteError is the detail of an error that SQLite reported: its extended result code.
class SqliteError final : public base::ErrorDetail {
 public:
  explicit SqliteError(int extended_code) : extended_code_(extended_code) {}
  int Code() const { return extended_code_ & 0xff; }  // the primary result code
  int extended_code() const { return extended_code_; }

 private:
  int extended_code_;
};

// ResultCode gives the primary SQLite result code carried in err's chain, or 0.
int ResultCode(const base::Error& err);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringEnum : std::false_type {};
template <typename Tag>
struct IsStringEnum<base::StringEnum<Tag>> : std::true_type {};
template <typename T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// ScanResult<F> is T for a row reader F: (const Stmt&) -> base::Result<T>.
template <typename F>
using ScanResult = typename std::invoke_result_t<F&, const Stmt&>::value_type;

// Value is one parameter held by value, for statements built piece by piece.
using Value = std::variant<Null, int64_t, double, std::string, std::vector<uint8_t>>;

// ToValue converts a C++ value by the binding rules above.
template <typename T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, std::nullptr_t>) {
    return Null{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "uint64 does not fit an SQLite integer");
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (detail::IsStringEnum<T>::value) {
    return v.str();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return FormatTime(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return v;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return Null{};
    return ToValue(*v);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no SQLite binding for this type");
  }
}

// Params collects the parameters of a statement whose text is built from optional parts:
//
//   std::string sql = "SELECT ... FROM accounts WHERE 1=1";
//   sqlite::Params params;
//   if (!filter.State.empty()) sql += " AND state = ?", params.Add(filter.State);
//   auto rows = db.Query(ctx, sql + " ORDER BY id", params);
class Params {
 public:
  template <typename T>
  Params& Add(const T& v) {
    values_.push_back(ToValue(v));
    return *this;
  }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
};

// Stmt is one prepared statement. Columns are read from the current row, 0-based.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Bind binds args to the parameters 1, 2, ... in order; a Params argument binds each of
  // its values in turn.
  template <typename... A>
  base::Result<void> Bind(const A&... args) {
    [[maybe_unused]] int index = 0;
    base::Error err;
    ((err = err ? err : BindNext(index, args)), ...);
    if (err) return err;
    return {};
  }

  // Step advances to the next row: true when a row is ready, false at the end.
  base::Result<bool> Step();
  // Exec steps to the end and returns how many rows the statement changed.
  base::Result<int64_t> Exec();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  bool Bool(int col) const;  // any value other than 0 is true
  double Double(int col) const;
  std::string Text(int col) const;           // NULL reads as ""
  std::string_view TextView(int col) const;  // valid until the next Step
  std::vector<uint8_t> Blob(int col) const;
  std::optional<int64_t> OptInt64(int col) const;  // NULL is absent
  // Time parses the column's time text (ParseTime): "" is the zero time.
  base::Result<base::Time> Time(int col) const;

 private:
  friend class Conn;
  friend class Connection;
  // in_use is the flag of a cached statement, cleared when this Stmt lets go of it.
  Stmt(Connection* conn, sqlite3_stmt* stmt, bool* in_use = nullptr)
      : conn_(conn), stmt_(stmt), in_use_(in_use) {}
  void Release();

  template <typename T>
  base::Error BindNext(int& index, const T& v) {
    if constexpr (std::is_same_v<T, Params>) {
      for (const Value& value : v.values()) {
        if (base::Error err = BindValue(++index, value)) return err;
      }
      return {};
    } else {
      return BindValue(++index, v);
    }
  }

  template <typename T>
  base::Error BindValue(int index, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
      return std::visit([&](const auto& inner) { return BindValue(index, inner); }, v);
    } else if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, std::nullptr_t>) {
      return BindNull(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return BindInt64(index, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "uint64 does not fit an SQLite integer");
      return BindInt64(index, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return BindDouble(index, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return BindText(index, std::string_view(v));
    } else if constexpr (detail::IsStringEnum<T>::value) {
      return BindText(index, v.str());
    } else if constexpr (std::is_same_v<T, base::Time>) {
      return BindText(index, FormatTime(v));
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      return BindBlob(index, v);
    } else if constexpr (detail::IsOptional<T>::value) {
      if (!v) return BindNull(index);
      return BindValue(index, *v);
    } else {
      static_assert(detail::kAlwaysFalse<T>, "no SQLite binding for this type");
    }
  }
  base::Error BindNull(int index);
  base::Error BindInt64(int index, int64_t v);
  base::Error BindDouble(int index, double v);
  base::Error BindText(int index, std::string_view v);
  base::Error BindBlob(int index, std::span<const uint8_t> v);

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set: the statement belongs to the connection's cache
};

enum class TxMode {
  kDeferred,   // takes the write lock at the first write
  kImmediate,  // takes the write lock at once: for transactions that read, then write
};

// Tx is an open transaction on a held connection. Destroying it without a successful
// Commit rolls it back.
class Tx {
 public:
  Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Commit fails, and rolls back, when the holder's context has ended.
  base::Result<void> Commit();

 private:
  friend class Conn;
  explicit Tx(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

// Conn is a connection of a Database, held for one context until it is destroyed: the
// writer (Acquire), or a reader that a single read holds while its rows are read.
class Conn {
 public:
  Conn(Conn&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), conn_(std::exchange(other.conn_, nullptr)) {}
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  base::Result<Stmt> Prepare(std::string_view sql);

  // Exec runs one statement and returns how many rows it changed.
  template <typename... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args);
  // Insert runs one statement and returns the rowid of the row it inserted.
  template <typename... A>
  base::Result<int64_t> Insert(std::string_view sql, const A&... args);
  // Query prepares and binds a statement whose rows the caller reads.
  template <typename... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args);
  // QueryRow reads the first row with scan; no row is ErrNotFound.
  template <typename F, typename... A>
  base::Result<ScanResult<F>> QueryRow(F&& scan, std::string_view sql, const A&... args);
  // ExecScript runs every statement of a script (";"-separated, "--" comments) in order.
  base::Result<void> ExecScript(std::string_view script);

  base::Result<Tx> Begin(TxMode mode = TxMode::kDeferred);

  // ExecForCleanup runs a statement whatever the state of the context (DETACH after a
  // cancelled move, for instance) and ignores its outcome.
  void ExecForCleanup(std::string_view sql);

  const base::Context& Context() const;

 private:
  friend class Database;
  Conn(Database* db, Connection* conn) : db_(db), conn_(conn) {}
  int64_t LastInsertRowid() const;
  // ReadsOnly reports whether sql leaves the database as it is, so that a reader may run it.
  base::Result<bool> ReadsOnly(std::string_view sql);

  Database* db_;  // null once moved from
  Connection* conn_;
};

// Rows is the result of a query, read to its end or dropped. A Rows made by Database::Query
// holds the connection until it is destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) = delete;

  // Next advances to the next row: true when Row() holds one.
  base::Result<bool> Next() { return stmt_.Step(); }
  const Stmt& Row() const { return stmt_; }

  // All reads every row with scan; the first error of a step or of scan ends it.
  template <typename F>
  base::Result<std::vector<ScanResult<F>>> All(F&& scan) {
    std::vector<ScanResult<F>> out;
    for (;;) {
      auto more = Next();
      if (!more) return more.error();
      if (!*more) return out;
      auto v = scan(stmt_);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
  }

 private:
  friend class Conn;
  friend class Database;
  explicit Rows(Stmt stmt) : stmt_(std::move(stmt)) {}
  Rows(Conn lease, Stmt stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {}

  std::optional<Conn> lease_;  // declared first: the statement is finalised before release
  Stmt stmt_;
};

// Database is one SQLite file with its connections, each opened on first use with the
// store's settings: WAL journal, synchronous NORMAL, foreign keys on, busy timeout 5 s;
// readers open the file read-only. A database named by a file path is its owner's
// alone (mode 0600, with its -wal and -shm): created so, and narrowed at open where an
// earlier run left it wider. A database not named by a file path (":memory:", a URI) or
// without a write-ahead log has no readers: another connection could see another database,
// or wait for the writer's lock, so every statement runs on the writer.
class Database {
 public:
  struct Options {
    // The most reading connections open at once; 0 runs every statement on the writer.
    int Readers = 4;
  };

  // path is handed to SQLite as it is (a file path, ":memory:" or a "file:" URI).
  explicit Database(std::string path);
  Database(std::string path, Options options);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& path() const { return path_; }

  // Acquire takes the writer for ctx, waiting while another caller holds it; it fails with
  // ctx's error when ctx ends first, and with ErrClosed after Close. Every statement run
  // through the Conn runs on the writer.
  base::Result<Conn> Acquire(const base::Context& ctx);
  // Ping opens the writer where it is not open yet and runs a trivial statement.
  base::Result<void> Ping(const base::Context& ctx);
  // Close waits for the holders of the writer and of every reader, then closes them all.
  // Later calls do nothing.
  base::Result<void> Close();

  // One statement each, on a connection taken for that statement alone: Exec and Insert on
  // the writer, QueryRow and Query on a reader unless the statement writes.
  template <typename... A>
  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const A&... args) {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    return conn->Exec(sql, args...);
  }
  template <typename... A>
  base::Result<int64_t> Insert(const base::Context& ctx, std::string_view sql, const A&... args) {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    return conn->Insert(sql, args...);
  }
  template <typename F, typename... A>
  base::Result<ScanResult<F>> QueryRow(const base::Context& ctx, F&& scan, std::string_view sql,
                                       const A&... args) {
    auto conn = AcquireFor(ctx, sql);
    if (!conn) return conn.error();
    return conn->QueryRow(std::forward<F>(scan), sql, args...);
  }
  // Query's rows hold their connection until they are destroyed: read them, then drop them
  // before running anything else on this database.
  template <typename... A>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const A&... args) {
    auto conn = AcquireFor(ctx, sql);
    if (!conn) return conn.error();
    auto stmt = conn->Prepare(sql);
    if (!stmt) return stmt.error();
    if (auto b = stmt->Bind(args...); !b) return b.error();
    return Rows(std::move(*conn), std::move(*stmt));
  }

 private:
  friend class Conn;

  // The waits for connections; shared with cancellation callbacks that may outlive a wait.
  struct Gate {
    std::mutex Mu;
    std::condition_variable WriterCV;  // the writer came back, or the database closed
    std::condition_variable ReaderCV;  // a reader came back, or the database closed
    bool Held = false;                 // the writer is lent
    bool Closed = false;
    std::vector<Connection*> Idle;  // readers open and not lent
    int Readers = 0;                // readers open or being opened
  };

  void Wait(const base::Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            const std::function<bool()>& ready);
  // AcquireFor takes a reader for a statement that only reads, the writer for any other.
  base::Result<Conn> AcquireFor(const base::Context& ctx, std::string_view sql);
  base::Result<Conn> AcquireReader(const base::Context& ctx);
  // OpenReader opens one more reader, counted in the gate already.
  base::Result<Conn> OpenReader(const base::Context& ctx);
  void Release(Connection* conn);
  bool IsWriter(const Connection* conn) const { return conn == writer_.get(); }

  const std::string path_;
  const Options options_;
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  const std::unique_ptr<Connection> writer_;  // used only by its holder
  // Set once the writer has opened a file in WAL mode: reads may use readers from then on.
  std::atomic<bool> pooled_ = false;
  std::vector<std::unique_ptr<Connection>> readers_;  // guarded by gate_->mu
};

// --- Conn templates (they need Rows complete) --------------------------------------------

template <typename... A>
base::Result<int64_t> Conn::Exec(std::string_view sql, const A&... args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->Bind(args...); !b) return b.error();
  return stmt->Exec();
}

template <typename... A>
base::Result<int64_t> Conn::Insert(std::string_view sql, const A&... args) {
  auto n = Exec(sql, args...);
  if (!n) return n.error();
  return LastInsertRowid();
}

template <typename... A>
base::Result<Rows> Conn::Query(std::string_view sql, const A&... args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->Bind(args...); !b) return b.error();
  return Rows(std::move(*stmt));
}

template <typename F, typename... A>
base::Result<ScanResult<F>> Conn::QueryRow(F&& scan, std::string_view sql, const A&... args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->Bind(args...); !b) return b.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  return scan(std::as_const(*stmt));
}

}  // namespace vestrion::store::sqlite
