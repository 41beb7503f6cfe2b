#include "panel/internal/services/dbwatcher/mariadb.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "pkg/base/parseint.h"

namespace vestrion::dbwatcher {
namespace {

// The server leaves out idle connections and statements younger than a second, and cuts
// each statement's text.
constexpr std::string_view kProcessListQuery =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, SUBSTRING(INFO, 1, 200)\n\t\t   FROM "
    "information_schema.PROCESSLIST\n\t\t  WHERE COMMAND != 'Sleep' AND TIME > 0";
constexpr unsigned kProcessListColumns = 8;

constexpr std::chrono::seconds kMaxConnectTimeout{10};
// A backstop for a server that stops answering; cancellation ends a wait sooner.
constexpr unsigned kIOTimeoutSeconds = 30;

// The client library must be set up once, before any thread uses it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

base::Error ClientError(MYSQL* mysql) {
  return base::Errorf("Error %d: %s", static_cast<int>(mysql_errno(mysql)), mysql_error(mysql));
}

using ResultPtr = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

std::string_view Column(MYSQL_ROW row, const unsigned long* lengths, unsigned i) {
  if (row[i] == nullptr) return {};  // NULL reads as ""
  return {row[i], lengths[i]};
}

base::Result<int64_t> IntColumn(MYSQL_ROW row, const unsigned long* lengths, unsigned i,
                                std::string_view name) {
  const std::string_view text = Column(row, lengths, i);
  const auto v = base::ParseInt<int64_t>(text);
  if (row[i] == nullptr || !v) {
    return base::Errorf("column %s: %q is not an integer", name, row[i] == nullptr ? "NULL" : text);
  }
  return *v;
}

base::Result<Process> ReadProcess(MYSQL_ROW row, const unsigned long* lengths) {
  auto id = IntColumn(row, lengths, 0, "ID");
  if (!id) return id.error();
  auto time = IntColumn(row, lengths, 5, "TIME");
  if (!time) return time.error();
  return Process{.ID = *id,
                 .User = std::string(Column(row, lengths, 1)),
                 .Host = std::string(Column(row, lengths, 2)),
                 .DB = std::string(Column(row, lengths, 3)),
                 .Command = std::string(Column(row, lengths, 4)),
                 .Time = *time,
                 .State = std::string(Column(row, lengths, 6)),
                 .Info = std::string(Column(row, lengths, 7))};
}

}  // namespace

// Conn is one open connection. A context's cancellation reaches it through the canceller,
// which outlives the connection: the callback may still run while the connection closes.
struct MariaDBServer::Conn {
  struct Canceller {
    std::mutex Mu;
    MYSQL* Mysql = nullptr;  // guarded by mu; cleared before the handle is closed
  };

  MYSQL* Mysql = nullptr;
  const std::shared_ptr<Canceller> Cancellation = std::make_shared<Canceller>();

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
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

MariaDBServer::MariaDBServer(DSN dsn) : dsn_(std::move(dsn)) {}

MariaDBServer::~MariaDBServer() = default;

base::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Open(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return parsed.error();
  return std::unique_ptr<MariaDBServer>(new MariaDBServer(std::move(*parsed)));
}

base::Result<MariaDBServer::Conn*> MariaDBServer::Connect(const base::Context& ctx) {
  if (conn_) return conn_.get();
  if (ctx.Done()) return ctx.Err();
  InitLibrary();
  auto conn = std::make_unique<Conn>();
  conn->Mysql = mysql_init(nullptr);
  if (conn->Mysql == nullptr) return base::New("mysql_init: out of memory");

  auto connect_timeout =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.Remaining().value_or(kMaxConnectTimeout));
  connect_timeout = std::clamp(connect_timeout, std::chrono::seconds(1), kMaxConnectTimeout);
  const unsigned connect_seconds = static_cast<unsigned>(connect_timeout.count());
  const my_bool no = 0;
  mysql_optionsv(conn->Mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds);
  mysql_optionsv(conn->Mysql, MYSQL_OPT_READ_TIMEOUT, &kIOTimeoutSeconds);
  mysql_optionsv(conn->Mysql, MYSQL_OPT_WRITE_TIMEOUT, &kIOTimeoutSeconds);
  mysql_optionsv(conn->Mysql, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(conn->Mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");

  const bool on_socket = !dsn_.Socket.empty();
  const char* host = on_socket ? "localhost" : dsn_.Host.c_str();
  const char* socket = on_socket ? dsn_.Socket.c_str() : nullptr;
  const char* db = dsn_.DBName.empty() ? nullptr : dsn_.DBName.c_str();
  if (mysql_real_connect(conn->Mysql, host, dsn_.User.c_str(), dsn_.Password.c_str(), db, dsn_.Port, socket,
                         0) == nullptr) {
    return ClientError(conn->Mysql);
  }
  {
    const std::lock_guard lock(conn->Cancellation->Mu);
    conn->Cancellation->Mysql = conn->Mysql;
  }
  conn_ = std::move(conn);
  return conn_.get();
}

base::Result<MariaDBServer::Conn*> MariaDBServer::Exec(const base::Context& ctx, std::string_view sql) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  MYSQL* mysql = (*conn)->Mysql;
  const int rc = (*conn)->Guarded(ctx, [&] { return mysql_real_query(mysql, sql.data(), sql.size()); });
  if (rc == 0) return conn;
  if (ctx.Done()) {
    conn_.reset();  // aborted half-way: the connection is of no further use
    return ctx.Err();
  }
  base::Error err = ClientError(mysql);
  // Errors of the client itself (the server went away, a timeout) leave the connection
  // unusable; the next statement connects again. The server's own refusals do not.
  if (mysql_errno(mysql) >= CR_MIN_ERROR) conn_.reset();
  return err;
}

base::Result<void> MariaDBServer::Ping(const base::Context& ctx) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  MYSQL* mysql = (*conn)->Mysql;
  if ((*conn)->Guarded(ctx, [&] { return mysql_ping(mysql); }) == 0) return {};
  base::Error err = ctx.Done() ? ctx.Err() : ClientError(mysql);
  conn_.reset();
  return err;
}

base::Result<std::vector<base::Result<Process>>> MariaDBServer::ListProcesses(const base::Context& ctx) {
  auto conn = Exec(ctx, kProcessListQuery);
  if (!conn) return conn.error();
  MYSQL* mysql = (*conn)->Mysql;
  // Read whole, so that kills can follow on the same connection.
  ResultPtr result((*conn)->Guarded(ctx, [&] { return mysql_store_result(mysql); }), mysql_free_result);
  if (!result) {
    base::Error err = ctx.Done() ? ctx.Err() : ClientError(mysql);
    conn_.reset();
    return err;
  }
  if (mysql_num_fields(result.get()) != kProcessListColumns) {
    return base::Errorf("process list has %d columns, want %d",
                        static_cast<int>(mysql_num_fields(result.get())),
                        static_cast<int>(kProcessListColumns));
  }
  std::vector<base::Result<Process>> out;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    out.push_back(ReadProcess(row, mysql_fetch_lengths(result.get())));
  }
  return out;
}

base::Result<void> MariaDBServer::KillQuery(const base::Context& ctx, int64_t id) {
  auto conn = Exec(ctx, "KILL QUERY " + std::to_string(id));
  if (!conn) return conn.error();
  return {};
}

}  // namespace vestrion::dbwatcher
