#include "panel/internal/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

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
constexpr mode_t kOtherBits = 07;

bool IsFilePath(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// HasExtendedACL tells whether the file open at fd carries an access ACL beyond its mode.
// The mode's group bits are then the ACL's mask: clearing them would take away what the
// administrator's agent granted by name (the mail server's read access), on every start.
bool HasExtendedACL(int fd) {
  return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
}

// Narrow takes group and other access away from the file open at fd; on a file with an
// extended ACL it leaves the group bits, the ACL's mask, to the entries that ACL names.
base::Error Narrow(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  const mode_t narrowed = HasExtendedACL(fd) ? kOtherBits : kGroupOtherBits;
  if ((st.st_mode & narrowed) == 0) return {};
  if (fchmod(fd, st.st_mode & ~narrowed & 07777) != 0) return base::PathError("chmod", path, errno);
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
  return detail != nullptr ? detail->Code() : 0;
}

// --- Connection ------------------------------------------------------------------------

// Connection is one SQLite connection with its statement cache and the context of its
// holder, whose end interrupts the statement running on it.
class Connection {
 public:
  explicit Connection(bool reader) : reader_(reader) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { (void)Close(); }

  bool Open() const { return db_ != nullptr; }
  sqlite3* Handle() const { return db_; }
  const base::Context& Context() const { return ctx_; }

  // Open opens path with the store's settings.
  base::Error Open(const std::string& path);
  // Lend hands the connection to the holder of ctx; Reclaim takes it back, ending what the
  // holder left open.
  void Lend(const base::Context& ctx) {
    ctx_ = ctx;
    interruptible_ = true;
  }
  void Reclaim() {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) Rollback();
    ctx_ = base::Context();
  }
  base::Error Close();

  base::Result<Stmt> Prepare(std::string_view sql);
  // ErrorFor turns a failed result code into an error: the holder's context error when
  // the statement was interrupted because that context ended, else SQLite's message.
  base::Error ErrorFor(int rc) const;
  base::Error ExecRaw(std::string_view sql);  // without the context check
  // ExecUninterrupted runs sql to its end whatever the holder's context does.
  base::Error ExecUninterrupted(std::string_view sql) {
    interruptible_ = false;
    base::Error err = ExecRaw(sql);
    interruptible_ = true;
    return err;
  }
  void Rollback();
  // JournalMode reads the journal mode of the main database ("wal", "memory", ...).
  std::string JournalMode();

 private:
  static int OnProgress(void* self);
  void FinalizeCache();

  // Prepared statements kept for reuse, by SQL text. A statement in use is not handed out
  // twice: a second user of the same text gets a statement of its own.
  struct CachedStmt {
    sqlite3_stmt* Stmt = nullptr;
    bool InUse = false;
  };
  static constexpr size_t kMaxCachedStmts = 256;
  struct TextHash {
    using is_transparent = void;  // look up by string_view without a copy
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  const bool reader_;
  sqlite3* db_ = nullptr;
  base::Context ctx_;
  bool interruptible_ = true;
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;  // nodes stay put
};

base::Error Connection::Open(const std::string& path) {
  // SQLite counts every allocation under one process-wide mutex unless told not to, which
  // the readers, working at once, would queue on. The setting holds only before SQLite's
  // first use; where that came earlier, counting stays on.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // The writer makes the file; a reader opens what is there.
  if (!reader_ && IsFilePath(path)) {
    if (base::Error err = KeepPrivate(path)) return base::Wrap(err, "store: keep database private");
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    (reader_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = MakeError(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
    sqlite3_close(raw);
    return err;
  }
  sqlite3_extended_result_codes(raw, 1);
  // The timeout goes first so that switching to WAL waits for another process's lock.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  db_ = raw;
  static constexpr std::array<const char*, 4> kWriter = {
      "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
      "PRAGMA busy_timeout = 5000"};
  // A reader's file is opened read-only; query_only also refuses writes to temporary
  // tables. Its other settings are the writer's, so that a read reports the same.
  static constexpr std::array<const char*, 4> kReader = {
      "PRAGMA query_only = ON", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
      "PRAGMA busy_timeout = 5000"};
  for (const char* pragma : reader_ ? kReader : kWriter) {
    if (base::Error err = ExecRaw(pragma)) {
      sqlite3_close(db_);
      db_ = nullptr;
      return err;
    }
  }
  sqlite3_progress_handler(db_, kProgressSteps, &Connection::OnProgress, this);
  return {};
}

base::Error Connection::Close() {
  FinalizeCache();
  if (db_ == nullptr) return {};
  if (sqlite3_get_autocommit(db_) == 0) Rollback();
  base::Error err;
  if (const int rc = sqlite3_close(db_); rc != SQLITE_OK) {
    err = MakeError(sqlite3_errmsg(db_), rc);
    sqlite3_close_v2(db_);  // frees the handle once its last statement is gone
  }
  db_ = nullptr;
  return err;
}

base::Result<Stmt> Connection::Prepare(std::string_view sql) {
  if (ctx_.Done()) return ctx_.Err();
  auto it = cache_.find(sql);
  if (it == cache_.end() && cache_.size() < kMaxCachedStmts) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return ErrorFor(rc);
    if (raw == nullptr) return base::New("store: empty statement");
    it = cache_.emplace(std::string(sql), CachedStmt{.Stmt = raw}).first;
  }
  if (it != cache_.end() && !it->second.InUse) {
    it->second.InUse = true;
    return Stmt(this, it->second.Stmt, &it->second.InUse);
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return ErrorFor(rc);
  if (raw == nullptr) return base::New("store: empty statement");
  return Stmt(this, raw);
}

base::Error Connection::ErrorFor(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_.Done()) return ctx_.Err();
  if (db_ == nullptr) return MakeError(sqlite3_errstr(rc), rc);
  return MakeError(sqlite3_errmsg(db_), rc);
}

base::Error Connection::ExecRaw(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string message = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_.Done()) return ctx_.Err();
  return MakeError(std::move(message), sqlite3_extended_errcode(db_));
}

void Connection::Rollback() {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;  // nothing open (or undone)
  (void)ExecUninterrupted("ROLLBACK");
}

std::string Connection::JournalMode() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return "";
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";  // NOLINT
}

void Connection::FinalizeCache() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.Stmt);
  cache_.clear();
}

int Connection::OnProgress(void* self) {
  const auto* conn = static_cast<const Connection*>(self);
  return conn->interruptible_ && conn->ctx_.Done() ? 1 : 0;
}

// --- Stmt ------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = std::exchange(other.conn_, nullptr);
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
  return conn_->ErrorFor(rc);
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
  return rc == SQLITE_OK ? base::Error() : conn_->ErrorFor(rc);
}

base::Error Stmt::BindInt64(int index, int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, index, v);
  return rc == SQLITE_OK ? base::Error() : conn_->ErrorFor(rc);
}

base::Error Stmt::BindDouble(int index, double v) {
  const int rc = sqlite3_bind_double(stmt_, index, v);
  return rc == SQLITE_OK ? base::Error() : conn_->ErrorFor(rc);
}

base::Error Stmt::BindText(int index, std::string_view v) {
  const int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? base::Error() : conn_->ErrorFor(rc);
}

base::Error Stmt::BindBlob(int index, std::span<const uint8_t> v) {
  // A zero-length blob with a null pointer would bind NULL; an empty blob stays a blob.
  static constexpr uint8_t kEmpty = 0;
  const void* data = v.empty() ? &kEmpty : v.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, v.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? base::Error() : conn_->ErrorFor(rc);
}

// --- Tx --------------------------------------------------------------------------------

Tx::~Tx() {
  if (conn_ != nullptr) conn_->Rollback();
}

base::Result<void> Tx::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return base::New("store: commit of a transaction that has ended");
  if (conn->Context().Done()) {
    conn->Rollback();
    return conn->Context().Err();
  }
  // Once the context has allowed the commit, it runs to its end.
  if (base::Error err = conn->ExecUninterrupted("COMMIT")) {
    conn->Rollback();
    return err;
  }
  return {};
}

// --- Conn ------------------------------------------------------------------------------

Conn::~Conn() {
  if (db_ != nullptr) db_->Release(conn_);
}

const base::Context& Conn::Context() const {
  return conn_->Context();
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  return conn_->Prepare(sql);
}

int64_t Conn::LastInsertRowid() const {
  return sqlite3_last_insert_rowid(conn_->Handle());
}

base::Result<bool> Conn::ReadsOnly(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  return sqlite3_stmt_readonly(stmt->stmt_) != 0;
}

base::Result<void> Conn::ExecScript(std::string_view script) {
  const char* pos = script.data();
  const char* const end = script.data() + script.size();
  while (pos < end) {
    if (conn_->Context().Done()) return conn_->Context().Err();
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(conn_->Handle(), pos, static_cast<int>(end - pos), &raw, &next);
    if (rc != SQLITE_OK) return conn_->ErrorFor(rc);
    if (next == nullptr || next <= pos) next = end;
    pos = next;
    if (raw == nullptr) continue;  // blanks or comments only
    Stmt stmt(conn_, raw);
    if (auto n = stmt.Exec(); !n) return n.error();
  }
  return {};
}

base::Result<Tx> Conn::Begin(TxMode mode) {
  auto n = Exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!n) return n.error();
  return Tx(conn_);
}

void Conn::ExecForCleanup(std::string_view sql) {
  (void)conn_->ExecUninterrupted(sql);
}

// --- Database --------------------------------------------------------------------------

Database::Database(std::string path) : Database(std::move(path), Options()) {}

Database::Database(std::string path, Options options)
    : path_(std::move(path)), options_(options), writer_(std::make_unique<Connection>(false)) {}

Database::~Database() {
  (void)Close();
}

void Database::Wait(const base::Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    const std::function<bool()>& ready) {
  const auto done = [&] { return ready() || ctx.Done(); };
  while (!done()) {
    lock.unlock();
    {
      // A cancellation wakes the wait, a deadline bounds it.
      const base::CancelRegistration wake = ctx.OnCancel([gate = gate_] {
        const std::lock_guard guard(gate->Mu);
        gate->WriterCV.notify_all();
        gate->ReaderCV.notify_all();
      });
      lock.lock();
      if (const auto deadline = ctx.Deadline()) {
        cv.wait_until(lock, *deadline, done);
      } else {
        cv.wait(lock, done);
      }
      // Ending the registration waits for a callback already running, and that callback
      // takes this lock: let go of it first.
      lock.unlock();
    }
    lock.lock();
  }
}

base::Result<Conn> Database::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const std::shared_ptr<Gate> gate = gate_;
  std::unique_lock lock(gate->Mu);
  Wait(ctx, gate->WriterCV, lock, [&] { return !gate->Held || gate->Closed; });
  if (gate->Closed) return ErrClosed;
  if (gate->Held || ctx.Done()) return ctx.Err();
  gate->Held = true;
  lock.unlock();

  writer_->Lend(ctx);
  Conn conn(this, writer_.get());  // releases on every way out from here
  if (!writer_->Open()) {
    if (base::Error err = writer_->Open(path_)) return err;
    // Other connections see the same data only in a file with a write-ahead log. A URI is
    // left alone: its mode may not allow the read-only open.
    pooled_ = options_.Readers > 0 && IsFilePath(path_) && writer_->JournalMode() == "wal";
  }
  return conn;
}

base::Result<Conn> Database::AcquireFor(const base::Context& ctx, std::string_view sql) {
  if (!pooled_) return Acquire(ctx);
  {
    auto reader = AcquireReader(ctx);
    if (!reader) return reader.error();
    auto reads_only = reader->ReadsOnly(sql);
    if (!reads_only) return reads_only.error();
    if (*reads_only) return reader;
  }  // the reader goes back before the writer is waited for
  return Acquire(ctx);
}

base::Result<Conn> Database::AcquireReader(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const std::shared_ptr<Gate> gate = gate_;
  std::unique_lock lock(gate->Mu);
  Wait(ctx, gate->ReaderCV, lock,
       [&] { return gate->Closed || !gate->Idle.empty() || gate->Readers < options_.Readers; });
  if (gate->Closed) return ErrClosed;
  if (ctx.Done()) return ctx.Err();
  if (gate->Idle.empty()) {
    ++gate->Readers;
    lock.unlock();
    return OpenReader(ctx);
  }
  Connection* conn = gate->Idle.back();
  gate->Idle.pop_back();
  lock.unlock();
  conn->Lend(ctx);
  return Conn(this, conn);
}

base::Result<Conn> Database::OpenReader(const base::Context& ctx) {
  auto conn = std::make_unique<Connection>(true);
  const base::Error err = conn->Open(path_);
  const std::lock_guard guard(gate_->Mu);
  if (err) {
    --gate_->Readers;
    gate_->ReaderCV.notify_all();  // a waiter may open one in its place; Close counts
    return err;
  }
  conn->Lend(ctx);
  readers_.push_back(std::move(conn));
  return Conn(this, readers_.back().get());
}

void Database::Release(Connection* conn) {
  conn->Reclaim();
  const std::lock_guard guard(gate_->Mu);
  if (IsWriter(conn)) {
    gate_->Held = false;
    // Every waiter looks: one whose context has ended gives up without taking the writer.
    gate_->WriterCV.notify_all();
  } else {
    gate_->Idle.push_back(conn);
    gate_->ReaderCV.notify_all();
  }
}

base::Result<void> Database::Ping(const base::Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  auto n = conn->Exec("SELECT 1");
  if (!n) return n.error();
  return {};
}

base::Result<void> Database::Close() {
  auto writer = Acquire(base::Context());
  if (!writer) {
    if (writer.error().Is(ErrClosed)) return {};
    return writer.error();
  }
  std::vector<std::unique_ptr<Connection>> readers;
  {
    std::unique_lock lock(gate_->Mu);
    gate_->Closed = true;  // nothing more is lent; waiters give up
    gate_->WriterCV.notify_all();
    gate_->ReaderCV.notify_all();
    // The readers still lent, or being opened, come back first.
    gate_->ReaderCV.wait(lock, [&] { return gate_->Idle.size() == static_cast<size_t>(gate_->Readers); });
    gate_->Idle.clear();
    gate_->Readers = 0;
    readers = std::move(readers_);
  }
  base::Error first;
  // The writer closes last: the last connection of a file checkpoints its log.
  for (auto& reader : readers) {
    if (base::Error err = reader->Close(); err && !first) first = err;
  }
  writer_->Reclaim();
  if (base::Error err = writer_->Close(); err && !first) first = err;
  if (first) return first;
  return {};
}

}  // namespace vestrion::store::sqlite
