#include "agent/groups/databases/mariadb/conn.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace vestrion::agent::mariadb {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 10;
// A backstop for a server that stops answering; cancellation ends a wait sooner. Dropping a
// large database may take minutes.
constexpr unsigned kIOTimeoutSeconds = 600;

// The client library must be set up once, before any thread uses it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// UnreachableDetail marks the failure to make a connection.
class UnreachableDetail final : public base::ErrorDetail {
 public:
  bool Matches(const base::Error& target) const override { return target == ErrUnreachable; }
};

base::Error ClientError(unsigned code, const char* text) {
  return base::Errorf("Error %d: %s", static_cast<int>(code), text);
}

// Errors of the client itself (the server went away, a time-out) leave the connection
// unusable; the server's own refusals do not.
bool Broken(unsigned code) {
  return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

using ResultPtr = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;

}  // namespace

// Handle is one open connection. A context's cancellation reaches it through the canceller,
// which outlives the handle: the callback may still run while the connection closes.
struct Conn::Handle {
  struct Canceller {
    std::mutex Mu;
    MYSQL* Mysql = nullptr;  // guarded by Mu; cleared before the handle is closed
  };

  MYSQL* Mysql = nullptr;
  const std::shared_ptr<Canceller> Cancellation = std::make_shared<Canceller>();

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    {
      const std::lock_guard lock(Cancellation->Mu);
      Cancellation->Mysql = nullptr;
    }
    if (Mysql != nullptr) mysql_close(Mysql);
  }

  // Guarded runs a blocking client call that the context's cancellation aborts.
  template <typename F>
  auto Guarded(const base::Context& ctx, F&& call) {
    const auto registration = ctx.OnCancel([c = Cancellation] {
      const std::lock_guard lock(c->Mu);
      if (c->Mysql != nullptr) mariadb_cancel(c->Mysql);
    });
    return call();
  }
};

Conn::Conn(std::string socket) : socket_(std::move(socket)) {}

Conn::~Conn() = default;

base::Result<Conn::Handle*> Conn::Connect(const base::Context& ctx) {
  if (handle_) return handle_.get();
  if (ctx.Done()) return ctx.Err();
  InitLibrary();
  auto handle = std::make_unique<Handle>();
  handle->Mysql = mysql_init(nullptr);
  if (handle->Mysql == nullptr) return base::New("mysql_init: out of memory");
  const my_bool no = 0;
  mysql_optionsv(handle->Mysql, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  mysql_optionsv(handle->Mysql, MYSQL_OPT_READ_TIMEOUT, &kIOTimeoutSeconds);
  mysql_optionsv(handle->Mysql, MYSQL_OPT_WRITE_TIMEOUT, &kIOTimeoutSeconds);
  mysql_optionsv(handle->Mysql, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(handle->Mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Root without a password: the server admits the system's root on its socket.
  if (mysql_real_connect(handle->Mysql, "localhost", "root", nullptr, nullptr, 0, socket_.c_str(), 0) ==
      nullptr) {
    const unsigned code = mysql_errno(handle->Mysql);
    return base::Error::WithCauses(ClientError(code, mysql_error(handle->Mysql)).Message(), {},
                                   std::make_shared<UnreachableDetail>());
  }
  {
    const std::lock_guard lock(handle->Cancellation->Mu);
    handle->Cancellation->Mysql = handle->Mysql;
  }
  handle_ = std::move(handle);
  return handle_.get();
}

base::Error Conn::Failed(const base::Context& ctx) {
  if (ctx.Done()) {
    handle_.reset();  // aborted half-way: the connection is of no further use
    return ctx.Err();
  }
  MYSQL* mysql = handle_->Mysql;
  const unsigned code = mysql_errno(mysql);
  base::Error err = ClientError(code, mysql_error(mysql));
  if (Broken(code)) handle_.reset();
  return err;
}

base::Result<void> Conn::Exec(const base::Context& ctx, std::string_view sql) {
  auto handle = Connect(ctx);
  if (!handle) return handle.error();
  MYSQL* mysql = (*handle)->Mysql;
  if ((*handle)->Guarded(ctx, [&] { return mysql_real_query(mysql, sql.data(), sql.size()); }) != 0)
    return Failed(ctx);
  // A statement that answers rows leaves them to be read before the next one.
  ResultPtr rows(mysql_store_result(mysql), mysql_free_result);
  if (!rows && mysql_field_count(mysql) != 0) return Failed(ctx);
  return {};
}

// Rows runs a query and gives up to max_rows of its rows, each with every column; a NULL
// reads as "".
base::Result<std::vector<std::vector<std::string>>> Conn::Rows(const base::Context& ctx, std::string_view sql,
                                                               size_t max_rows) {
  auto handle = Connect(ctx);
  if (!handle) return handle.error();
  MYSQL* mysql = (*handle)->Mysql;
  if ((*handle)->Guarded(ctx, [&] { return mysql_real_query(mysql, sql.data(), sql.size()); }) != 0)
    return Failed(ctx);
  ResultPtr rows((*handle)->Guarded(ctx, [&] { return mysql_store_result(mysql); }), mysql_free_result);
  if (!rows) {
    if (mysql_field_count(mysql) == 0) return std::vector<std::vector<std::string>>();
    return Failed(ctx);
  }
  std::vector<std::vector<std::string>> out;
  out.reserve(std::min<size_t>(max_rows, mysql_num_rows(rows.get())));
  const unsigned n = mysql_num_fields(rows.get());
  while (out.size() < max_rows) {
    MYSQL_ROW row = mysql_fetch_row(rows.get());
    if (row == nullptr) break;
    const unsigned long* lengths = mysql_fetch_lengths(rows.get());
    std::vector<std::string>& cols = out.emplace_back();
    cols.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      cols.emplace_back(row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]));
  }
  return out;
}

base::Result<std::vector<std::string>> Conn::Strings(const base::Context& ctx, std::string_view sql) {
  auto rows = Rows(ctx, sql, std::numeric_limits<size_t>::max());
  if (!rows) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(row.empty() ? std::string() : std::move(row.front()));
  return out;
}

base::Result<std::vector<std::string>> Conn::Row(const base::Context& ctx, std::string_view sql) {
  auto rows = Rows(ctx, sql, 1);
  if (!rows) return rows.error();
  if (rows->empty()) return std::vector<std::string>();
  return std::move(rows->front());
}

base::Result<std::vector<std::string>> Conn::StringsWith(const base::Context& ctx, std::string_view sql,
                                                         std::string_view param) {
  auto handle = Connect(ctx);
  if (!handle) return handle.error();
  MYSQL* mysql = (*handle)->Mysql;
  StmtPtr stmt(mysql_stmt_init(mysql), mysql_stmt_close);
  if (!stmt) return Failed(ctx);
  auto stmt_failed = [&]() -> base::Error {
    const unsigned code = mysql_stmt_errno(stmt.get());
    base::Error err = ctx.Done() ? ctx.Err() : ClientError(code, mysql_stmt_error(stmt.get()));
    stmt.reset();  // closed before the connection it belongs to may go
    if (ctx.Done() || Broken(code)) handle_.reset();
    return err;
  };
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return stmt_failed();

  unsigned long param_length = param.size();
  MYSQL_BIND in{};
  in.buffer_type = MYSQL_TYPE_STRING;
  in.buffer = const_cast<char*>(param.data());  // only read by the library
  in.buffer_length = param.size();
  in.length = &param_length;
  if (mysql_stmt_bind_param(stmt.get(), &in) != 0) return stmt_failed();
  if ((*handle)->Guarded(ctx, [&] { return mysql_stmt_execute(stmt.get()); }) != 0) return stmt_failed();

  std::string buffer(256, '\0');
  unsigned long length = 0;
  my_bool is_null = 0;
  MYSQL_BIND out{};
  out.buffer_type = MYSQL_TYPE_STRING;
  out.buffer = buffer.data();
  out.buffer_length = buffer.size();
  out.length = &length;
  out.is_null = &is_null;
  if (mysql_stmt_bind_result(stmt.get(), &out) != 0) return stmt_failed();
  if ((*handle)->Guarded(ctx, [&] { return mysql_stmt_store_result(stmt.get()); }) != 0) return stmt_failed();

  std::vector<std::string> rows;
  while (true) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmt_failed();
    if (is_null != 0) {
      rows.emplace_back();
      continue;
    }
    if (rc == MYSQL_DATA_TRUNCATED && length > buffer.size()) {
      // A value longer than the buffer: read it whole into one of its own size.
      std::string whole(length, '\0');
      MYSQL_BIND again{};
      again.buffer_type = MYSQL_TYPE_STRING;
      again.buffer = whole.data();
      again.buffer_length = whole.size();
      if (mysql_stmt_fetch_column(stmt.get(), &again, 0, 0) != 0) return stmt_failed();
      rows.push_back(std::move(whole));
      continue;
    }
    rows.emplace_back(buffer.data(), length);
  }
  return rows;
}

base::Result<std::string> Conn::Literal(const base::Context& ctx, std::string_view text) {
  auto handle = Connect(ctx);
  if (!handle) return handle.error();
  std::string out(text.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string((*handle)->Mysql, out.data(), text.data(), text.size());
  if (n == static_cast<unsigned long>(-1))
    return base::New("escape: invalid text for the connection's character set");
  out.resize(n);
  return "'" + out + "'";
}

}  // namespace vestrion::agent::mariadb
