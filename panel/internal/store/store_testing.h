// Test helpers of the store's own tests: a store in a temporary directory, raw statements
// on its files, and slices of the embedded migrations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/migrate.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/parseint.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::store {
class SessionRepo;
class JobRepo;
class SettingsRepo;
class HierarchyRepo;
class DomainRepo;
class DNSRepo;
class CertificateRepo;
class DatabaseRepo;
class AccountSettingsRepo;
class ScriptInstallRepo;
class MailRepo;
class MetricsRepo;
class BackupRepo;
class DRRepo;
class SecurityRepo;
class ForeignRepo;
}  // namespace vestrion::store

namespace vestrion::store::testing {

// Column reads the first column of every row as text (NULL as "").
inline std::vector<std::string> QueryColumn(sqlite::Database& db, std::string_view sql) {
  auto rows = db.Query(base::Context(), sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  if (!rows) return {};
  auto all = rows->All([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); });
  EXPECT_TRUE(all) << sql << ": " << all.error().Message();
  return all.value_or(std::vector<std::string>{});
}

// Value reads the first column of the first row as text; "" when there is none.
inline std::string QueryText(sqlite::Database& db, std::string_view sql) {
  const auto col = QueryColumn(db, sql);
  return col.empty() ? std::string() : col.front();
}

// Exec runs a script and expects it to succeed.
inline void Exec(sqlite::Database& db, std::string_view script) {
  auto conn = db.Acquire(base::Context());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto r = conn->ExecScript(script);
  ASSERT_TRUE(r) << script << ": " << r.error().Message();
}

// QueueJob stores job as it is given (any kind, any payload) in a transaction of its own.
inline base::Result<int64_t> QueueJob(sqlite::Database& db, const NewJob& job,
                                      const base::Context& ctx = base::Context()) {
  return InTx(db, ctx, [&](sqlite::Conn& conn) { return InsertJob(conn, job); });
}

// MigrationRange is the embedded migrations with versions first..last.
inline std::vector<embed::File> MigrationRange(int64_t first, int64_t last) {
  std::vector<embed::File> out;
  for (const embed::File& f : StoreMigrationFiles()) {
    auto v = ParseMigrationVersion(f.Path);
    if (v && *v >= first && *v <= last) out.push_back(f);
  }
  return out;
}

// StoreTest opens a fresh store in a temporary directory. Its repositories are made on each
// call: they hold nothing but the files' handles. A test includes the header of each
// repository it uses.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(ctx_, Path());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  std::string Path() const { return dir_.Join("panel.db"); }
  Store& store() { return *store_; }
  sqlite::Database& DB() { return store_->DB(); }

  AccountRepo Accounts() { return AccountRepo(DB()); }
  PackageRepo Packages() { return PackageRepo(DB()); }
  template <typename R = SessionRepo>
  R Sessions() {
    return R(DB());
  }
  template <typename R = JobRepo>
  R Jobs() {
    return R(DB());
  }
  template <typename R = SettingsRepo>
  R Settings() {
    return R(DB());
  }
  template <typename R = HierarchyRepo>
  R Hierarchy() {
    return R(DB());
  }
  template <typename R = DomainRepo>
  R Domains() {
    return R(DB());
  }
  template <typename R = DNSRepo>
  R DNS() {
    return R(DB());
  }
  template <typename R = CertificateRepo>
  R Certificates() {
    return R(DB());
  }
  template <typename R = DatabaseRepo>
  R Databases() {
    return R(DB());
  }
  template <typename R = AccountSettingsRepo>
  R AccountSettings() {
    return R(DB());
  }
  template <typename R = ScriptInstallRepo>
  R ScriptInstalls() {
    return R(DB());
  }
  template <typename R = MailRepo>
  R Mail() {
    return R(DB());
  }
  template <typename R = MetricsRepo>
  R Metrics() {
    return R(DB(), store_->MetricsDB());
  }
  template <typename R = BackupRepo>
  R Backups() {
    return R(DB());
  }
  template <typename R = DRRepo>
  R DR() {
    return R(DB());
  }
  template <typename R = SecurityRepo>
  R Security() {
    return R(DB(), store_->SecurityDB());
  }
  template <typename R = ForeignRepo>
  R Foreign() {
    return R(DB());
  }

  int64_t MakePackage(const std::string& name = "basic", std::optional<int64_t> owner = std::nullopt) {
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    limits.MemoryMaxBytes = int64_t{1} << 30;
    limits.TasksMax = 100;
    limits.DiskQuotaBytes = int64_t{1} << 30;
    limits.InodeQuota = 100000;
    auto id = Packages().CreatePackage(ctx_, name, owner, limits);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  CreatedAccount MakeAccount(const std::string& username, int64_t package_id,
                             std::optional<int64_t> parent = std::nullopt,
                             const types::Role& role = types::kRoleUser) {
    auto acc = Accounts().CreateAccount(ctx_, NewAccount{.Username = username,
                                                         .Role = role,
                                                         .PackageID = package_id,
                                                         .Email = username + "@example.test",
                                                         .PasswordHash = "$argon2id$hash",
                                                         .ParentID = parent});
    EXPECT_TRUE(acc) << acc.error().Message();
    return acc.value_or(CreatedAccount{});
  }

  int64_t Count(std::string_view table) {
    return base::ParseInt<int64_t>(QueryText(DB(), "SELECT count(*) FROM " + std::string(table))).value();
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace vestrion::store::testing
