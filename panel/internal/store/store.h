// The panel's persistent store: panel.db with its migrated schema, and metrics.db and
// security.db beside it. Store opens and owns the three files; the repositories (one per
// group of tables, each in its own header) are built over them by the main routine and
// handed to the components that use them. Every operation takes the caller's context; a
// context that ends ends the statement, or the wait for the file's single connection,
// with its error.
//
//   auto store = store::Store::Open(ctx, "/var/lib/vestrion/panel.db");
//   if (!store) return store.error();
//   store::AccountRepo accounts((*store)->DB());
//   auto acc = accounts.GetAccount(ctx, 7);
//   if (!acc && acc.error().Is(store::ErrNotFound)) { /* 404 */ }
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}

// MetricsPath and SecurityPath give the side files beside panel.db; memory paths
// (":memory:", "file::memory:...") are returned unchanged.
std::string MetricsPath(std::string_view panel_path);
std::string SecurityPath(std::string_view panel_path);

class Store {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only Open makes a Store.
  explicit Store(Key /*unused*/);

  // Open opens panel.db at path (creating it where missing), applies pending migrations,
  // moves any resource-metrics tables into metrics.db, and opens metrics.db and
  // security.db beside it with their tables in place. The files (with their -wal and -shm)
  // are their owner's alone: created 0600, or narrowed to it. On error nothing stays open.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Close closes the three files, each even when an earlier close failed, and returns the
  // first error.
  base::Result<void> Close();
  // Ping checks panel.db's connection (the readiness probe).
  base::Result<void> Ping(const base::Context& ctx);

  // The three files, for the repositories built over them and the few callers that run
  // statements of their own. They stay open until Close or the Store's end.
  sqlite::Database& DB() { return *db_; }                   // panel.db
  sqlite::Database& MetricsDB() { return *metrics_db_; }    // metrics.db
  sqlite::Database& SecurityDB() { return *security_db_; }  // security.db

  // Migrate brings panel.db up to date with the embedded migrations.
  base::Result<void> Migrate(const base::Context& ctx);

 private:
  base::Result<void> MigrateMetricsFromPanelDB(const base::Context& ctx, const std::string& metrics_path);

  std::unique_ptr<sqlite::Database> db_;           // panel.db
  std::unique_ptr<sqlite::Database> metrics_db_;   // metrics.db
  std::unique_ptr<sqlite::Database> security_db_;  // security.db
};

}  // namespace vestrion::store
