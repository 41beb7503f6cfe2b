// The schema migration runner of panel.db, internal to the store (tests feed it other sets).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/embed/embed.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}

// The embedded trees: "migrations/NNNN_slug.sql" and "schema/{metrics,security}.sql".
std::span<const embed::File> StoreMigrationFiles();
std::span<const embed::File> StoreSchemaFiles();

struct Migration {
  int64_t Version = 0;
  std::string Name;  // its path in the tree, "migrations/0001_init.sql"
  std::string_view Body;
};

// ParseMigrationVersion reads the version of "<dir>/<version>_<slug>.sql".
base::Result<int64_t> ParseMigrationVersion(std::string_view path);
// LoadMigrations lists migrations/*.sql of files by version; duplicate versions and
// malformed names fail here, before anything is applied.
base::Result<std::vector<Migration>> LoadMigrations(std::span<const embed::File> files);
// RunMigrations applies every migration of files that panel.db has not recorded, each in a
// transaction of its own together with its schema_migrations row.
base::Result<void> RunMigrations(const base::Context& ctx, sqlite::Database& db,
                                 std::span<const embed::File> files);

}  // namespace vestrion::store
