// Web domains.
#include "panel/internal/store/domains.h"

#include <memory>
#include <string>
#include <vector>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/strings.h"

namespace vestrion::store {
namespace {

// The owner's name comes from a subquery, so that a domain reads back even where its account
// row is missing, and so that the insert's RETURNING gives the row as every read does.
constexpr auto kDomainColumns = [] {
  using D = types::Domain;
  // One list serves both the SQL text and the reading of each row into its field, so a column
  // added here reaches every query built on it. The name_key and the purge token digest are not in
  // it, and so do not come back with a domain.
  return ColumnsOf<D>(Col("domains.id", &D::ID), Col("domains.account_id", &D::AccountID),
                      Col("COALESCE((SELECT a.username FROM accounts a WHERE a.id = domains.account_id), '')",
                          &D::AccountUsername),
                      Col("domains.name", &D::Name), Col("domains.type", &D::Type),
                      Col("domains.parent_id", &D::ParentID), Col("domains.doc_root", &D::DocRoot),
                      Col("domains.php_version", &D::PHPVersion), Col("domains.state", &D::State),
                      Col("domains.cache_enabled", &D::CacheEnabled),
                      Col("domains.cache_ttl_seconds", &D::CacheTTLSeconds),
                      Col("domains.created_at", &D::CreatedAt), Col("domains.updated_at", &D::UpdatedAt));
}();

// The text of where goes into the statement as it is and may carry an ORDER BY too. Callers pass
// fixed text with "?" in it and bind the values apart; keep it that way for anything that comes
// from input.
std::string SelectDomains(std::string_view where) {
  return "SELECT " + kDomainColumns.Select() + " FROM domains " + std::string(where);
}

// KeysAtOrAbove are the keys of the name of key and of every name above it, the shortest
// first: "com.", "com.example.", "com.example.shop.".
std::vector<std::string> KeysAtOrAbove(std::string_view key) {
  std::vector<std::string> out;
  // Each cut keeps its dot, so the pieces are keys in the form NameKey writes. The final dot of
  // key makes the last piece the whole key, which ListDomainsAbove relies on when it drops that
  // piece.
  for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    out.emplace_back(key.substr(0, dot + 1));
  }
  return out;
}

// Keeps three outcomes apart: a name, an empty optional when no row matches, and an error when the
// query itself fails. Callers must test the result before the optional, or a failed lookup would
// pass for a free name.
base::Result<std::optional<std::string>> FirstName(sqlite::Conn& conn, std::string_view sql,
                                                   const sqlite::Params& params) {
  auto name = conn.QueryRow([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
                            sql, params);
  if (name) return std::optional<std::string>(std::move(*name));
  if (name.error().Is(ErrNotFound)) return std::optional<std::string>();
  return base::Wrap(name.error(), "store: find foreign domain");
}

}  // namespace

// Turns a name into its lower-case labels in reverse order, each followed by a dot: "Shop.a.test."
// becomes "test.a.shop.". All names below a name then share its key as a prefix and lie side by
// side in sort order. The dot after the last label keeps "test.a." from being a prefix of
// "test.ab.". An empty name, or one made of dots only, gives ".".
std::string NameKey(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  const std::string lower = base::AsciiLower(name);
  std::string key;
  key.reserve(lower.size() + 1);
  // rest is a view into lower, which therefore has to stay in place until the loop returns.
  std::string_view rest = lower;
  for (;;) {
    // Takes the last label off in each round. For "shop.a.test" the rounds append "test.", "a."
    // and "shop.", and the last one returns because no dot is left.
    const size_t dot = rest.rfind('.');
    key += rest.substr(dot == std::string_view::npos ? 0 : dot + 1);
    key += '.';
    if (dot == std::string_view::npos) return key;
    rest = rest.substr(0, dot);
  }
}

// Looks for a domain of an account other than account_id that stands in the way of name, and gives
// its name or an empty optional. With kAtOrBelow a domain counts when name lies at or below it;
// any other reach also counts the domains that lie below name.
base::Result<std::optional<std::string>> FindForeignDomain(sqlite::Conn& conn, int64_t account_id,
                                                           std::string_view name, NameReach reach) {
  const std::string key = NameKey(name);
  // The name itself and the names above it: one exact key each.
  const std::vector<std::string> above = KeysAtOrAbove(key);
  // The IN list has at least one entry, because a key holds at least its final dot. The account id
  // is bound first, in the order of the placeholders.
  std::string sql = "SELECT name FROM domains WHERE account_id != ? AND name_key IN (";
  sqlite::Params params;
  params.Add(account_id);
  for (size_t i = 0; i < above.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.Add(above[i]);
  }
  // The longest key is the nearest domain: for x.shop.a.test, with both a.test and shop.a.test in
  // other hands, shop.a.test is reported.
  sql += ") ORDER BY length(name_key) DESC LIMIT 1";
  auto found = FirstName(conn, sql, params);
  // Ends here on a failed query, on a hit, or when names below do not matter.
  if (!found || *found || reach == NameReach::kAtOrBelow) return found;

  // The names below it: the keys that extend its key, "/" being the character after ".".
  std::string end = key;
  // For a.test the range runs from "test.a." to "test.a/". "test.a.shop." falls inside, while
  // "test.ab." lies past the end since "b" sorts after "/". The lower bound leaves out the key
  // itself, which the first query has covered.
  end.back() = '/';
  return FirstName(conn,
                   "SELECT name FROM domains WHERE name_key > ? AND name_key < ? AND account_id != ? "
                   "ORDER BY name_key LIMIT 1",
                   sqlite::Params().Add(key).Add(end).Add(account_id));
}

base::Result<void> CheckNameClear(sqlite::Conn& conn, int64_t account_id, std::string_view name,
                                  NameReach reach) {
  auto other = FindForeignDomain(conn, account_id, name, reach);
  if (!other) return other.error();
  if (!*other) return {};
  // The error answers Is(ErrDomainTaken) and also carries a NameTaken, from which callers read the
  // domain in the way without taking the message apart.
  return base::Error::WithCauses(base::Format("%s: %q meets %q", ErrDomainTaken.Message(), name, **other),
                                 {ErrDomainTaken}, std::make_shared<NameTaken>(**other));
}

// Runs its lookups and the insert on the caller's connection, so the caller has to hold a
// transaction for them to count as one step. The row comes back as stored, in the state
// 'provisioning'.
base::Result<types::Domain> InsertDomain(sqlite::Conn& conn, const NewDomain& domain) {
  const std::string key = NameKey(domain.Name);
  // The comparison goes by key, so "Example.com." and "example.com" are the same domain. It covers
  // all accounts and comes before the foreign check, so that an existing name gives
  // ErrDomainExists whoever owns it, and not ErrDomainTaken.
  auto same =
      FirstName(conn, "SELECT name FROM domains WHERE name_key = ? LIMIT 1", sqlite::Params().Add(key));
  if (!same) return same.error();
  if (*same) return ErrDomainExists;
  // Only domains of other accounts are in the way here. An account may put shop.a.test beside its
  // own a.test.
  if (auto clear = CheckNameClear(conn, domain.AccountID, domain.Name, NameReach::kAtBelowOrAbove); !clear) {
    return clear.error();
  }
  const std::string now = NowText();
  auto row = conn.QueryRow(
      kDomainColumns,
      "INSERT INTO domains (account_id, name, name_key, type, parent_id, doc_root, php_version, state, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'provisioning', ?, ?) RETURNING " +
          kDomainColumns.Select(),
      domain.AccountID, domain.Name, key, domain.Type, domain.ParentID, domain.DocRoot, domain.PHPVersion,
      now, now);
  if (!row) {
    // A duplicate that only the table's constraint catches gives the same error as one found by
    // the lookup above.
    if (IsUniqueViolation(row.error())) return ErrDomainExists;
    return base::Wrap(row.error(), "store: insert domain");
  }
  return row;
}

base::Result<int64_t> DomainRepo::CreateDomain(const base::Context& ctx, const NewDomain& domain) {
  // The checks and the insert share one transaction. Apart, another writer could add a clashing
  // domain between them.
  auto row = InTx(*db_, ctx, [&](sqlite::Conn& conn) { return InsertDomain(conn, domain); });
  if (!row) return row.error();
  return row->ID;
}

base::Result<types::Domain> DomainRepo::GetDomain(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE domains.id = ?"), id);
}

base::Result<types::Domain> DomainRepo::GetDomainByName(const base::Context& ctx, std::string_view name) {
  // Compares the name column and does not pass name through NameKey, so a final dot, for one, is
  // not taken off.
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE domains.name = ?"), name);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomains(const base::Context& ctx,
                                                                 std::optional<int64_t> account_id,
                                                                 std::string_view state) {
  // The condition that is true for every row lets each filter be added with AND, whichever of them
  // are present. No account id means all accounts, and an empty state means all states.
  std::string sql = SelectDomains("WHERE 1=1");
  sqlite::Params params;
  if (account_id) {
    sql += " AND domains.account_id = ?";
    params.Add(*account_id);
  }
  if (!state.empty()) {
    sql += " AND domains.state = ?";
    params.Add(state);
  }
  sql += " ORDER BY domains.id";
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list domains");
  return rows->All(kDomainColumns);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomainsOfAccounts(
    const base::Context& ctx, std::span<const int64_t> account_ids) {
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of them. An empty array matches no domain.
  auto rows = db_->Query(
      ctx, SelectDomains("WHERE domains.account_id IN (SELECT value FROM json_each(?)) ORDER BY domains.id"),
      IDArray(account_ids));
  if (!rows) return base::Wrap(rows.error(), "store: list domains");
  return rows->All(kDomainColumns);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomainsAtOrBelow(const base::Context& ctx,
                                                                          std::string_view name) {
  const std::string key = NameKey(name);
  // An empty name has the key ".", which stands for no domain, so the list is empty.
  if (key.size() < 2) return std::vector<types::Domain>{};
  // "/" is the character after ".": the keys from key up to it are key and those extending it.
  std::string end = key;
  end.back() = '/';
  // Unlike the search in FindForeignDomain, the lower bound takes in the name itself and no
  // account is left out. The order by key puts a domain before those below it.
  auto rows = db_->Query(
      ctx, SelectDomains("WHERE domains.name_key >= ? AND domains.name_key < ? ORDER BY domains.name_key"),
      key, end);
  if (!rows) return base::Wrap(rows.error(), "store: list domains at or below");
  return rows->All(kDomainColumns);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomainsAbove(const base::Context& ctx,
                                                                      std::string_view name) {
  std::vector<std::string> above = KeysAtOrAbove(NameKey(name));
  // The list ends with the key of name itself. A single-label name such as "test" has only that
  // one and so nothing above it; for shop.a.test the keys "test." and "test.a." remain after the
  // last is dropped.
  if (above.size() < 2) return std::vector<types::Domain>{};
  above.pop_back();
  std::string sql = SelectDomains("WHERE domains.name_key IN (");
  sqlite::Params params;
  for (size_t i = 0; i < above.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.Add(above[i]);
  }
  // The nearest domain comes first: a.test before test.
  sql += ") ORDER BY length(domains.name_key) DESC";
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list domains above");
  return rows->All(kDomainColumns);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListSubdomains(const base::Context& ctx,
                                                                    int64_t parent_id) {
  // Goes by the stored parent_id, not by the name: a domain that lies below another by name alone
  // is not listed.
  auto rows = db_->Query(ctx, SelectDomains("WHERE domains.parent_id = ? ORDER BY domains.id"), parent_id);
  if (!rows) return base::Wrap(rows.error(), "store: list subdomains");
  return rows->All(kDomainColumns);
}

base::Result<int64_t> DomainRepo::CountDomainsByType(const base::Context& ctx, int64_t account_id,
                                                     const types::DomainType& type) {
  // Domains in the state 'deleting' no longer count towards the number. COUNT gives a row even
  // when nothing matches, so an account without such domains yields 0 and not a not-found error.
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM domains WHERE account_id = ? AND type = ? AND state != 'deleting'", account_id,
      type);
  if (!n) return base::Wrap(n.error(), "store: count domains by type");
  return n;
}

base::Result<void> DomainRepo::SetDomainState(const base::Context& ctx, int64_t id,
                                              const types::DomainState& state) {
  // Turns a bad state away before a connection is used. The function on a held connection checks
  // again, because units of work call it directly.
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
  // The store:: is needed: inside the class the bare name finds the member, which hides the
  // function of the same name.
  return OnConn(*db_, ctx, "set domain php version",
                [&](sqlite::Conn& conn) { return store::SetDomainPHPVersion(conn, id, version); });
}

base::Result<void> SetDomainPHPVersion(sqlite::Conn& conn, int64_t id, std::string_view version) {
  return ExecOne(conn, "set domain php version",
                 "UPDATE domains SET php_version = ?, updated_at = ? WHERE id = ?", version, NowText(), id);
}

base::Result<void> RestoreDomainPHPVersion(sqlite::Conn& conn, int64_t id, std::string_view failed,
                                           std::string_view previous) {
  // Puts the previous version back only while the row still holds the failed one. If 8.3 failed
  // after 8.2 but the domain has since been set to 8.1, the 8.1 stays. The row count is not looked
  // at, so a changed or deleted domain is a success too.
  auto n = conn.Exec("UPDATE domains SET php_version = ?, updated_at = ? WHERE id = ? AND php_version = ?",
                     previous, NowText(), id, failed);
  if (!n) return base::Wrap(n.error(), "store: restore domain php version");
  return {};
}

base::Result<void> DomainRepo::SetDomainCache(const base::Context& ctx, int64_t id, bool enabled,
                                              int64_t ttl_seconds) {
  // Both cache columns change together, and the TTL is stored as given, with no range check here.
  return ExecOne(*db_, ctx, "set domain cache",
                 "UPDATE domains SET cache_enabled = ?, cache_ttl_seconds = ?, updated_at = ? WHERE id = ?",
                 enabled, ttl_seconds, NowText(), id);
}

base::Result<void> DomainRepo::SetDomainPurgeTokenHash(const base::Context& ctx, int64_t id,
                                                       std::string_view digest) {
  // An empty digest takes the token away: the domain then drops out of ListDomainsWithPurgeToken
  // and cannot be found by digest.
  return ExecOne(*db_, ctx, "set domain purge token",
                 "UPDATE domains SET cache_purge_token_hash = ?, updated_at = ? WHERE id = ?", digest,
                 NowText(), id);
}

base::Result<std::vector<types::Domain>> DomainRepo::ListDomainsWithPurgeToken(const base::Context& ctx) {
  auto rows =
      db_->Query(ctx, SelectDomains("WHERE domains.cache_purge_token_hash != '' ORDER BY domains.id"));
  if (!rows) return base::Wrap(rows.error(), "store: list domains with a purge token");
  return rows->All(kDomainColumns);
}

base::Result<types::Domain> DomainRepo::GetDomainByPurgeTokenHash(const base::Context& ctx,
                                                                  std::string_view digest) {
  // Every domain without a cache plugin stores the empty digest; it must never match.
  if (digest.empty()) return ErrNotFound;
  return db_->QueryRow(ctx, kDomainColumns, SelectDomains("WHERE domains.cache_purge_token_hash = ?"),
                       digest);
}

base::Result<void> DomainRepo::DeleteDomain(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete domain",
                [&](sqlite::Conn& conn) { return store::DeleteDomain(conn, id); });
}

base::Result<void> DeleteDomain(sqlite::Conn& conn, int64_t id) {
  // The state is not consulted; the row goes whether or not it was set to 'deleting' before.
  return ExecOne(conn, "delete domain", "DELETE FROM domains WHERE id = ?", id);
}

}  // namespace vestrion::store
