#include "panel/internal/store/store.h"

#include <filesystem>
#include <system_error>

#include "panel/internal/store/migrate.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/embed/embed.h"

namespace vestrion::store {
namespace {

bool IsMemoryPath(std::string_view path) {
  return path == ":memory:" || path.starts_with("file::memory:");
}

std::string SidePath(std::string_view panel_path, std::string_view name) {
  if (IsMemoryPath(panel_path)) return std::string(panel_path);
  return (std::filesystem::path(panel_path).parent_path() / name).string();
}

// AbsolutePath resolves path against the working directory, so that a later chdir cannot
// move the files; where that fails the path is used as it is.
std::string AbsolutePath(const std::string& path) {
  if (IsMemoryPath(path)) return path;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string_view SchemaScript(std::string_view name) {
  const embed::FS fs(StoreSchemaFiles());
  return fs.Read(std::string("schema/") + std::string(name)).value_or(std::string_view());
}

// InSchema puts every table and index that a schema script creates "IF NOT EXISTS" into
// the attached schema: unqualified, the names would find panel.db's own tables.
std::string InSchema(std::string_view script, std::string_view schema) {
  constexpr std::string_view kMarker = "IF NOT EXISTS ";
  std::string out;
  size_t pos = 0;
  for (size_t hit = script.find(kMarker); hit != std::string_view::npos; hit = script.find(kMarker, pos)) {
    out.append(script.substr(pos, hit + kMarker.size() - pos));
    out.append(schema).push_back('.');
    pos = hit + kMarker.size();
  }
  out.append(script.substr(pos));
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// OpenFile makes the handle of one file and opens its connection; texts name shown_path.
base::Result<std::unique_ptr<sqlite::Database>> OpenFile(const base::Context& ctx,
                                                         const std::string& shown_path) {
  auto db = std::make_unique<sqlite::Database>(AbsolutePath(shown_path));
  if (auto r = db->Ping(ctx); !r) return base::Wrap(r.error(), "store: ping %s", shown_path);
  return db;
}

}  // namespace

std::string MetricsPath(std::string_view panel_path) {
  return SidePath(panel_path, "metrics.db");
}

std::string SecurityPath(std::string_view panel_path) {
  return SidePath(panel_path, "security.db");
}

Store::Store(Key /*unused*/) {}

Store::~Store() {
  (void)Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path) {
  // Every handle opened so far closes with the Store when a step fails.
  auto store = std::make_unique<Store>(Key());
  auto panel = OpenFile(ctx, path);
  if (!panel) return panel.error();
  store->db_ = std::move(*panel);

  const std::string metrics_path = MetricsPath(path);
  if (auto r = store->Migrate(ctx); !r) return r.error();
  if (auto r = store->MigrateMetricsFromPanelDB(ctx, metrics_path); !r) return r.error();

  auto metrics = OpenFile(ctx, metrics_path);
  if (!metrics) return metrics.error();
  store->metrics_db_ = std::move(*metrics);
  {
    auto conn = store->metrics_db_->Acquire(ctx);
    if (!conn) return base::Wrap(conn.error(), "store: metrics schema");
    if (auto r = conn->ExecScript(SchemaScript("metrics.sql")); !r) {
      return base::Wrap(r.error(), "store: metrics schema");
    }
  }

  auto security = OpenFile(ctx, SecurityPath(path));
  if (!security) return security.error();
  store->security_db_ = std::move(*security);
  {
    auto conn = store->security_db_->Acquire(ctx);
    if (!conn) return base::Wrap(conn.error(), "store: security schema");
    if (auto r = conn->ExecScript(SchemaScript("security.sql")); !r) {
      return base::Wrap(r.error(), "store: security schema");
    }
  }
  return store;
}

base::Result<void> Store::Close() {
  base::Error first;
  for (const auto* handle : {&db_, &metrics_db_, &security_db_}) {
    if (!*handle) continue;
    if (auto r = (*handle)->Close(); !r && !first) first = r.error();
  }
  if (first) return first;
  return {};
}

base::Result<void> Store::Ping(const base::Context& ctx) {
  return db_->Ping(ctx);
}

// Migrations 21 and 28 create the resource-metrics tables in panel.db; they live in
// metrics.db. Any found here are copied across by position and dropped, all or nothing.
base::Result<void> Store::MigrateMetricsFromPanelDB(const base::Context& ctx,
                                                    const std::string& metrics_path) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: metrics migration probe");
  std::vector<std::string> tables;
  {
    auto rows =
        conn->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'resource_metrics_%'");
    if (!rows) return base::Wrap(rows.error(), "store: metrics migration probe");
    auto names = rows->All([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); });
    if (!names) return names.error();
    tables = std::move(*names);
  }
  if (tables.empty() || IsMemoryPath(metrics_path)) return {};

  if (auto n = conn->Exec("ATTACH DATABASE ? AS m", AbsolutePath(metrics_path)); !n) {
    return base::Wrap(n.error(), "store: ATTACH metrics");
  }
  // Detached on every way out, after the transaction below has ended.
  struct Detach {
    sqlite::Conn& Conn;
    ~Detach() { Conn.ExecForCleanup("DETACH DATABASE m"); }
  } detach{*conn};

  if (auto r = conn->ExecScript(InSchema(SchemaScript("metrics.sql"), "m")); !r) {
    return base::Wrap(r.error(), "store: prep metrics dest schema");
  }
  auto tx = conn->Begin();
  if (!tx) return tx.error();
  for (const std::string& table : tables) {
    const std::string name = QuoteIdent(table);
    if (auto n = conn->Exec("INSERT OR IGNORE INTO m." + name + " SELECT * FROM main." + name); !n) {
      return base::Wrap(n.error(), "store: copy %s → metrics.db", table);
    }
    if (auto n = conn->Exec("DROP TABLE main." + name); !n) {
      return base::Wrap(n.error(), "store: drop panel-side %s", table);
    }
  }
  return tx->Commit();
}

}  // namespace vestrion::store
