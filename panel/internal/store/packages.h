// Hosting packages and their limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// UpdatePackageRow renames and re-limits a package through conn, inside the transaction the
// caller holds (HierarchyRepo::UpdatePackageInPool). ErrNotFound for an unknown package.
base::Result<void> UpdatePackageRow(sqlite::Conn& conn, int64_t id, std::string_view name,
                                    const types::Limits& limits);

// Each method is a single statement on the database it was given. To change a package together
// with other rows, use UpdatePackageRow on the connection that holds the transaction.
class PackageRepo {
 public:
  explicit PackageRepo(sqlite::Database& db) : db_(&db) {}

  base::Result<int64_t> CreatePackage(const base::Context& ctx, std::string_view name,
                                      std::optional<int64_t> owner_id, const types::Limits& limits);
  base::Result<types::Package> GetPackage(const base::Context& ctx, int64_t id);
  base::Result<std::vector<types::Package>> ListPackages(const base::Context& ctx);
  // An absent owner_id lists all packages; use ListSystemPackages for those without an owner.
  base::Result<std::vector<types::Package>> ListPackagesFor(const base::Context& ctx,
                                                            std::optional<int64_t> owner_id);
  base::Result<std::vector<types::Package>> ListSystemPackages(const base::Context& ctx);
  base::Result<void> UpdatePackage(const base::Context& ctx, int64_t id, std::string_view name,
                                   const types::Limits& limits);
  base::Result<void> DeletePackage(const base::Context& ctx, int64_t id);
  base::Result<bool> PackageReferenced(const base::Context& ctx, int64_t id);

 private:
  // Borrowed, so the database must outlive the repository. It is taken from a reference and not
  // reassigned here.
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
