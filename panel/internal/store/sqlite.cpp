#include "panel/internal/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "pkg/base/fileutil.h"

namespace vestrion::store::sqlite {
namespace {

// How many virtual-machine steps SQLite runs between two looks at the holder's context.
constexpr int kProgressSteps = 1000;
constexpr int kBusyTimeoutMs = 5000;

base::Error MakeError(std::string text, int extended_code) {
  return base::Error::WithCauses(std::move(text), {}, std::make_shared<SqliteError>(extended_code));
}

// The files hold password hashes and second-factor secrets: they are their owner's alone.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupOtherBits = 077;

bool IsFilePath(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// Narrow takes group and other access away from the file open at fd.
base::Error Narrow(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  if ((st.st_mode & kGroupOtherBits) == 0) return {};
  if (fchmod(fd, st.st_mode & ~kGroupOtherBits & 07777) != 0) return base::PathError("chmod", path, errno);
  return {};
}

// KeepPrivate creates a missing database file owner-only and narrows one that exists, with
// the -wal and -shm a former run left beside it. SQLite creates a database's -wal and -shm
// with the mode of the database file itself, so this covers the files it makes later,
// without the process-wide umask that other threads' files depend on. A missing directory
// is left for SQLite to report.
base::Error KeepPrivate(const std::string& path) {
  {
    const base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kPrivateMode));
    if (!fd) return errno == ENOENT ? base::Error() : base::PathError("open", path, errno);
    if (base::Error err = Narrow(fd.get(), path)) return err;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    const base::UniqueFd fd(open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      if (errno == ENOENT) continue;
      return base::PathError("open", side, errno);
    }
    if (base::Error err = Narrow(fd.get(), side)) return err;
  }
  return {};
}

}  // namespace

int ResultCode(const base::Error& err) {
  const auto* detail = err.As<SqliteError>();
  return detail != nullptr ? detail->code() : 0;
}

int64_t LastInsertRowid(sqlite3* db) {
  return sqlite3_last_insert_rowid(db);
}

// --- Stmt ------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  Release();
}

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache: reset ends the statement (and an autocommit write with it).
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

base::Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->ErrorFor(rc);
}

base::Result<int64_t> Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

int Stmt::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int64_t Stmt::Int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

bool Stmt::Bool(int col) const {
  return sqlite3_column_int64(stmt_, col) != 0;
}

double Stmt::Double(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string_view Stmt::TextView(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  const int n = sqlite3_column_bytes(stmt_, col);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(n)};  // NOLINT
}

std::string Stmt::Text(int col) const {
  return std::string(TextView(col));
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return {};
  return {data, data + n};
}

std::optional<int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

base::Result<base::Time> Stmt::Time(int col) const {
  return ParseTime(TextView(col));
}

base::Error Stmt::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? base::Error() : db_->ErrorFor(rc);
}

base::Error Stmt::BindInt64(int index, int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, index, v);
  return rc == SQLITE_OK ? base::Error() : db_->ErrorFor(rc);
}

base::Error Stmt::BindDouble(int index, double v) {
  const int rc = sqlite3_bind_double(stmt_, index, v);
  return rc == SQLITE_OK ? base::Error() : db_->ErrorFor(rc);
}

base::Error Stmt::BindText(int index, std::string_view v) {
  const int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? base::Error() : db_->ErrorFor(rc);
}

base::Error Stmt::BindBlob(int index, std::span<const uint8_t> v) {
  // A zero-length blob with a null pointer would bind NULL; an empty blob stays a blob.
  static constexpr uint8_t kEmpty = 0;
  const void* data = v.empty() ? &kEmpty : v.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, v.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? base::Error() : db_->ErrorFor(rc);
}

// --- Tx --------------------------------------------------------------------------------

Tx::~Tx() {
  if (db_ != nullptr) db_->Rollback();
}

base::Result<void> Tx::Commit() {
  Database* db = std::exchange(db_, nullptr);
  if (db == nullptr) return base::New("store: commit of a transaction that has ended");
  if (db->ctx_.Done()) {
    db->Rollback();
    return db->ctx_.Err();
  }
  // Once the context has allowed the commit, it runs to its end.
  db->interruptible_ = false;
  base::Error err = db->ExecRaw("COMMIT");
  db->interruptible_ = true;
  if (err) {
    db->Rollback();
    return err;
  }
  return {};
}

// --- Conn ------------------------------------------------------------------------------

Conn::~Conn() {
  if (db_ != nullptr) db_->Release();
}

const base::Context& Conn::context() const {
  return db_->ctx_;
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_->ctx_.Done()) return db_->ctx_.Err();
  auto& cache = db_->cache_;
  auto it = cache.find(sql);
  if (it == cache.end() && cache.size() < Database::kMaxCachedStmts) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_->db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return db_->ErrorFor(rc);
    if (raw == nullptr) return base::New("store: empty statement");
    it = cache.emplace(std::string(sql), Database::CachedStmt{.stmt = raw}).first;
  }
  if (it != cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(db_, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_->db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return db_->ErrorFor(rc);
  if (raw == nullptr) return base::New("store: empty statement");
  return Stmt(db_, raw);
}

base::Result<void> Conn::ExecScript(std::string_view script) {
  const char* pos = script.data();
  const char* const end = script.data() + script.size();
  while (pos < end) {
    if (db_->ctx_.Done()) return db_->ctx_.Err();
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_->db_, pos, static_cast<int>(end - pos), &raw, &next);
    if (rc != SQLITE_OK) return db_->ErrorFor(rc);
    if (next == nullptr || next <= pos) next = end;
    pos = next;
    if (raw == nullptr) continue;  // blanks or comments only
    Stmt stmt(db_, raw);
    if (auto n = stmt.Exec(); !n) return n.error();
  }
  return {};
}

base::Result<Tx> Conn::Begin(TxMode mode) {
  auto n = Exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!n) return n.error();
  return Tx(db_);
}

void Conn::ExecForCleanup(std::string_view sql) {
  db_->interruptible_ = false;
  (void)db_->ExecRaw(sql);
  db_->interruptible_ = true;
}

// --- Database --------------------------------------------------------------------------

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() {
  (void)Close();
}

base::Result<Conn> Database::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const std::shared_ptr<Gate> gate = gate_;
  base::CancelRegistration wake;
  std::unique_lock lock(gate->mu);
  if (gate->held && !gate->closed) {
    // Wait for the holder; a cancellation wakes the wait, a deadline bounds it.
    lock.unlock();
    wake = ctx.OnCancel([gate] {
      const std::lock_guard guard(gate->mu);
      gate->cv.notify_all();
    });
    lock.lock();
    const auto ready = [&] { return !gate->held || gate->closed || ctx.Done(); };
    if (const auto deadline = ctx.Deadline()) {
      gate->cv.wait_until(lock, *deadline, ready);
    } else {
      gate->cv.wait(lock, ready);
    }
  }
  if (gate->closed) return ErrClosed;
  if (gate->held || ctx.Done()) return ctx.Err();
  gate->held = true;
  lock.unlock();

  ctx_ = ctx;
  interruptible_ = true;
  Conn conn(this);  // releases on every way out from here
  if (db_ == nullptr) {
    if (base::Error err = Connect()) return err;
  }
  return conn;
}

void Database::Release() {
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) Rollback();
  ctx_ = base::Context();
  {
    const std::lock_guard guard(gate_->mu);
    gate_->held = false;
  }
  // Every waiter looks: one whose context has ended gives up without taking the connection.
  gate_->cv.notify_all();
}

base::Error Database::Connect() {
  if (IsFilePath(path_)) {
    if (base::Error err = KeepPrivate(path_)) return base::Wrap(err, "store: keep database private");
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = MakeError(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
    sqlite3_close(raw);
    return err;
  }
  sqlite3_extended_result_codes(raw, 1);
  // The timeout goes first so that switching to WAL waits for another process's lock.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  db_ = raw;
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"}) {
    if (base::Error err = ExecRaw(pragma)) {
      sqlite3_close(db_);
      db_ = nullptr;
      return err;
    }
  }
  sqlite3_progress_handler(db_, kProgressSteps, &Database::OnProgress, this);
  return {};
}

base::Result<void> Database::Ping(const base::Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  auto n = conn->Exec("SELECT 1");
  if (!n) return n.error();
  return {};
}

base::Result<void> Database::Close() {
  auto conn = Acquire(base::Context());
  if (!conn) {
    if (conn.error().Is(ErrClosed)) return {};
    return conn.error();
  }
  base::Error err;
  FinalizeCache();
  if (db_ != nullptr) {
    if (sqlite3_get_autocommit(db_) == 0) Rollback();
    if (const int rc = sqlite3_close(db_); rc != SQLITE_OK) {
      err = MakeError(sqlite3_errmsg(db_), rc);
      sqlite3_close_v2(db_);  // frees the handle once its last statement is gone
    }
    db_ = nullptr;
  }
  const std::lock_guard guard(gate_->mu);
  gate_->closed = true;
  if (err) return err;
  return {};
}

base::Error Database::ErrorFor(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_.Done()) return ctx_.Err();
  if (db_ == nullptr) return MakeError(sqlite3_errstr(rc), rc);
  return MakeError(sqlite3_errmsg(db_), rc);
}

base::Error Database::ExecRaw(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string message = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_.Done()) return ctx_.Err();
  return MakeError(std::move(message), sqlite3_extended_errcode(db_));
}

void Database::Rollback() {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;  // nothing open (or undone)
  interruptible_ = false;
  (void)ExecRaw("ROLLBACK");
  interruptible_ = true;
}

void Database::FinalizeCache() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
}

int Database::OnProgress(void* self) {
  const auto* db = static_cast<const Database*>(self);
  return db->interruptible_ && db->ctx_.Done() ? 1 : 0;
}

}  // namespace vestrion::store::sqlite
