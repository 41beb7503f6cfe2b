/*
 * Brings panel.db up to date from a set of embedded SQL scripts. RunMigrations creates the
 * schema_migrations table, reads the versions recorded there, loads and sorts the scripts, and
 * hands those whose version is absent to ApplyMigration in ascending order. The whole run uses one
 * connection, and the first error ends it, leaving earlier migrations committed. Store::Migrate is
 * the entry point that supplies the store's own database and script set.
 */
#include "panel/internal/store/migrate.h"

#include <algorithm>
#include <set>

#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/base/parseint.h"

namespace vestrion::store {
namespace {

constexpr std::string_view kBootstrap =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)";

base::Result<std::set<int64_t>> LoadAppliedVersions(sqlite::Conn& conn) {
  auto rows = conn.Query("SELECT version FROM schema_migrations");
  if (!rows) return base::Wrap(rows.error(), "store: read schema_migrations");
  auto versions = rows->All([](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); });
  if (!versions) return versions.error();
  return std::set<int64_t>(versions->begin(), versions->end());
}

// The script and its version row commit together or not at all: a return before Commit drops tx,
// which undoes what the script did. A script must therefore not commit by itself.
base::Result<void> ApplyMigration(sqlite::Conn& conn, const Migration& m) {
  auto tx = conn.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  if (auto r = conn.ExecScript(m.Body); !r) return r.error();
  auto n =
      conn.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)", m.Version, NowText());
  if (!n) return n.error();
  return tx->Commit();
}

}  // namespace

base::Result<int64_t> ParseMigrationVersion(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The search starts after the last slash, so "a_b/12_x_y.sql" gives file "12_x_y.sql" and digits
  // "12"; an underscore in the directory doesn't count.
  const size_t underscore = file.find('_');
  if (underscore == std::string_view::npos || underscore == 0) {
    return base::Errorf("store: malformed migration name %q (want <version>_<slug>.sql)", path);
  }
  const std::string_view digits = file.substr(0, underscore);
  const auto version = base::ParseInt<int64_t>(digits);
  if (!version) {
    return base::Errorf("store: migration %q: parse version: %w", path,
                        base::Errorf("invalid decimal number %q", digits));
  }
  return *version;
}

base::Result<std::vector<Migration>> LoadMigrations(std::span<const embed::File> files) {
  const std::vector<embed::File> listed = embed::FS(files).Children("migrations", ".sql");
  if (listed.empty()) return base::New("store: no migrations found (embed FS empty)");
  std::vector<Migration> out;
  out.reserve(listed.size());
  for (const embed::File& f : listed) {
    auto version = ParseMigrationVersion(f.Path);
    if (!version) return version.error();
    out.push_back(Migration{*version, std::string(f.Path), f.Data});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  // Sorting put equal versions side by side, so comparing neighbours finds every duplicate: 25,
  // 26, 26 fails at i = 2.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].Version == out[i - 1].Version) {
      return base::Errorf("store: duplicate migration version %d", out[i].Version);
    }
  }
  return out;
}

base::Result<void> RunMigrations(const base::Context& ctx, sqlite::Database& db,
                                 std::span<const embed::File> files) {
  auto conn = db.Acquire(ctx);
  if (!conn) return conn.error();
  if (auto n = conn->Exec(kBootstrap); !n) return base::Wrap(n.error(), "store: bootstrap schema_migrations");
  auto applied = LoadAppliedVersions(*conn);
  if (!applied) return applied.error();
  // The set is loaded whole before the loop, so a malformed name leaves an empty schema_migrations
  // on a new database and no other change.
  auto migrations = LoadMigrations(files);
  if (!migrations) return migrations.error();
  // Versions are a set, not a high-water mark: a gap below recorded versions is filled.
  for (const Migration& m : *migrations) {
    if (applied->contains(m.Version)) continue;
    if (auto r = ApplyMigration(*conn, m); !r) return base::Wrap(r.error(), "store: migration %s", m.Name);
  }
  return {};
}

base::Result<void> Store::Migrate(const base::Context& ctx) {
  return RunMigrations(ctx, *db_, StoreMigrationFiles());
}

}  // namespace vestrion::store
