// Web domains.
#include "panel/internal/store/domains.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// The owner's name comes from a left join, so a domain reads back even where its account
// row is missing.
constexpr auto kDomainColumns = [] {
  using D = types::Domain;
  return ColumnsOf<D>(Col("d.id", &D::ID), Col("d.account_id", &D::AccountID),
                      Col("COALESCE(a.username, '')", &D::AccountUsername), Col("d.name", &D::Name),
                      Col("d.type", &D::Type), Col("d.parent_id", &D::ParentID),
                      Col("d.doc_root", &D::DocRoot), Col("d.php_version", &D::PHPVersion),
                      Col("d.state", &D::State), Col("d.cache_enabled", &D::CacheEnabled),
                      Col("d.cache_ttl_seconds", &D::CacheTTLSeconds), Col("d.created_at", &D::CreatedAt),
                      Col("d.updated_at", &D::UpdatedAt));
}();

std::string SelectDomains(std::string_view where) {
  return "SELECT " + kDomainColumns.Select() +
         " FROM domains d LEFT JOIN accounts a ON a.id = d.account_id " + std::string(where);
}

}  // namespace

base::Result<int64_t> DomainRepo::CreateDomain(const base::Context& ctx, const NewDomain& domain) {
  const std::string now = NowText();
  auto id =
      db_->Insert(ctx,
                  "INSERT INTO domains (account_id, name, type, parent_id, doc_root, php_version, state, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'provisioning', ?, ?)",
                  domain.AccountID, domain.Name, domain.Type, domain.ParentID, domain.DocRoot,
                  domain.PHPVersion, now, now);
  if (!id) {
    if (IsUniqueViolation(id.error())) return ErrDomainExists;
    return base::Wrap(id.error(), "store: insert domain");
  }
  return *id;
}

base::Result<types::Domain> DomainRepo::GetDomain(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE d.id = ?"), id);
}

base::Result<types::Domain> DomainRepo::GetDomainByName(const base::Context& ctx, std::string_view name) {
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE d.name = ?"), name);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomains(const base::Context& ctx,
                                                                 std::optional<int64_t> account_id,
                                                                 std::string_view state) {
  std::string sql = SelectDomains("WHERE 1=1");
  sqlite::Params params;
  if (account_id) {
    sql += " AND d.account_id = ?";
    params.Add(*account_id);
  }
  if (!state.empty()) {
    sql += " AND d.state = ?";
    params.Add(state);
  }
  sql += " ORDER BY d.id";
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list domains");
  return rows->All(kDomainColumns);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListSubdomains(const base::Context& ctx,
                                                                    int64_t parent_id) {
  auto rows = db_->Query(ctx, SelectDomains("WHERE d.parent_id = ? ORDER BY d.id"), parent_id);
  if (!rows) return base::Wrap(rows.error(), "store: list subdomains");
  return rows->All(kDomainColumns);
}

base::Result<int64_t> DomainRepo::CountDomainsByType(const base::Context& ctx, int64_t account_id,
                                                     const types::DomainType& type) {
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM domains WHERE account_id = ? AND type = ? AND state != 'deleting'", account_id,
      type);
  if (!n) return base::Wrap(n.error(), "store: count domains by type");
  return n;
}

base::Result<void> DomainRepo::SetDomainState(const base::Context& ctx, int64_t id,
                                              const types::DomainState& state) {
  if (!types::Valid(state)) return base::Errorf("store: invalid domain state %q", state.str());
  return OnConn(*db_, ctx, "set domain state",
                [&](sqlite::Conn& conn) { return store::SetDomainState(conn, id, state); });
}

base::Result<void> SetDomainState(sqlite::Conn& conn, int64_t id, const types::DomainState& state) {
  if (!types::Valid(state)) return base::Errorf("store: invalid domain state %q", state.str());
  return ExecOne(conn, "set domain state", "UPDATE domains SET state = ?, updated_at = ? WHERE id = ?", state,
                 NowText(), id);
}

base::Result<void> DomainRepo::SetDomainPHPVersion(const base::Context& ctx, int64_t id,
                                                   std::string_view version) {
  return ExecOne(*db_, ctx, "set domain php version",
                 "UPDATE domains SET php_version = ?, updated_at = ? WHERE id = ?", version, NowText(), id);
}

base::Result<void> DomainRepo::SetDomainCache(const base::Context& ctx, int64_t id, bool enabled,
                                              int64_t ttl_seconds) {
  return ExecOne(*db_, ctx, "set domain cache",
                 "UPDATE domains SET cache_enabled = ?, cache_ttl_seconds = ?, updated_at = ? WHERE id = ?",
                 enabled, ttl_seconds, NowText(), id);
}

base::Result<void> DomainRepo::SetDomainPurgeTokenHash(const base::Context& ctx, int64_t id,
                                                       std::string_view digest) {
  return ExecOne(*db_, ctx, "set domain purge token",
                 "UPDATE domains SET cache_purge_token_hash = ?, updated_at = ? WHERE id = ?", digest,
                 NowText(), id);
}

base::Result<types::Domain> DomainRepo::GetDomainByPurgeTokenHash(const base::Context& ctx,
                                                                  std::string_view digest) {
  // Every domain without a cache plugin stores the empty digest; it must never match.
  if (digest.empty()) return ErrNotFound;
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE d.cache_purge_token_hash = ?"), digest);
}

base::Result<void> DomainRepo::DeleteDomain(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete domain",
                [&](sqlite::Conn& conn) { return store::DeleteDomain(conn, id); });
}

base::Result<void> DeleteDomain(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete domain", "DELETE FROM domains WHERE id = ?", id);
}

}  // namespace vestrion::store
