// DNS zones, their records, and the DNS settings kept among the system settings.
#include "panel/internal/store/dns.h"

#include <optional>
#include <string>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/strings.h"

namespace vestrion::store {
namespace {

// The same column table builds the SELECT list and reads the rows back, so a column added here is
// both selected and stored in its field.
constexpr auto kZoneColumns =
    ColumnsOf<DNSZone>(Col("id", &DNSZone::ID), Col("domain_id", &DNSZone::DomainID),
                       Col("zone_name", &DNSZone::ZoneName), Col("state", &DNSZone::State),
                       Col("created_at", &DNSZone::CreatedAt), Col("updated_at", &DNSZone::UpdatedAt));
constexpr auto kRecordColumns = ColumnsOf<DNSRecord>(
    Col("id", &DNSRecord::ID), Col("zone_id", &DNSRecord::ZoneID), Col("name", &DNSRecord::Name),
    Col("type", &DNSRecord::Type), Col("content", &DNSRecord::Content), Col("ttl", &DNSRecord::TTL),
    Col("managed", &DNSRecord::Managed), Col("created_at", &DNSRecord::CreatedAt),
    Col("updated_at", &DNSRecord::UpdatedAt));

// The argument is appended as it stands and may hold a WHERE clause, an ORDER BY or both. Callers
// pass fixed text and bind their values through the ? marks.
std::string SelectZones(std::string_view where) {
  return "SELECT " + kZoneColumns.Select() + " FROM dns_zones " + std::string(where);
}

std::string SelectRecords(std::string_view where) {
  return "SELECT " + kRecordColumns.Select() + " FROM dns_records " + std::string(where);
}

// SplitNameservers reads the stored list: pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> SplitNameservers(std::string_view stored) {
  // For example " ns1 , ,ns2," gives "ns1" and "ns2": the blank middle piece is dropped, and the
  // last comma leaves an empty rest, which ends the loop. Order and duplicates are kept.
  std::vector<std::string> out;
  stored = base::Trim(stored);
  while (!stored.empty()) {
    const size_t comma = stored.find(',');
    // Without a further comma the position is npos, and substr then takes all the remaining text
    // as the last piece.
    const std::string_view piece = base::Trim(stored.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // This has to come before the prefix is removed: npos + 1 wraps around to 0, nothing would be
    // cut off and the loop would never end.
    if (comma == std::string_view::npos) break;
    stored.remove_prefix(comma + 1);
  }
  return out;
}

// The counterpart of SplitNameservers. Names are written as given and must hold no comma, since
// one that did would read back as two. An empty list gives the empty text, which reads back as an
// empty list.
std::string JoinNameservers(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

// OwnerBy reads the account id the query gives; nothing when it gives no row.
base::Result<std::optional<int64_t>> OwnerBy(sqlite::Conn& conn, std::string_view sql, int64_t id) {
  auto owner =
      conn.QueryRow([](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); }, sql, id);
  // Three outcomes are kept apart: an id, an empty optional for no row, and an error for a query
  // that failed. Folding the last two together would let a failed lookup pass as a missing owner
  // and skip the name check.
  if (owner) return std::optional<int64_t>(*owner);
  if (owner.error().Is(ErrNotFound)) return std::optional<int64_t>();
  return owner.error();
}

// CheckOwnedName refuses a name that reaches a domain of another account than the owner's; a
// missing owner leaves the refusal to the insert's foreign key.
base::Result<void> CheckOwnedName(sqlite::Conn& conn, const base::Result<std::optional<int64_t>>& owner,
                                  std::string_view name, NameReach reach) {
  // The lookup's result is passed in unopened, so its error leaves through the same return as a
  // refused name, and the inserts need only one check. Below, the first star opens the result and
  // the second the optional.
  if (!owner) return owner.error();
  if (!*owner) return {};
  return CheckNameClear(conn, **owner, name, reach);
}

// RecordReach: a delegation hands over every name below its own, so an NS record keeps clear
// of the names below it too.
NameReach RecordReach(std::string_view type) {
  // Every type other than the exact text "NS" takes the narrower reach.
  return type == "NS" ? NameReach::kAtBelowOrAbove : NameReach::kAtOrBelow;
}

}  // namespace

base::Result<std::vector<DNSZone>> DNSRepo::ListDNSZones(const base::Context& ctx) {
  auto rows = db_->Query(ctx, SelectZones("ORDER BY id"));
  if (!rows) return base::Wrap(rows.error(), "store: list dns zones");
  // Only an error from starting the query gets the prefix above; one met while reading the rows is
  // returned as it is.
  return rows->All(kZoneColumns);
}

base::Result<int64_t> DNSRepo::CreateDNSZone(const base::Context& ctx, int64_t domain_id,
                                             std::string_view zone_name) {
  // The owner lookup, the name check and the insert share one transaction, since another write
  // between them could make the check's answer stale.
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) { return InsertDNSZone(conn, domain_id, zone_name); });
}

// Opens no transaction itself. A caller that holds the connection should already be in one, so
// that check and insert stay together and commit with its other rows.
base::Result<int64_t> InsertDNSZone(sqlite::Conn& conn, int64_t domain_id, std::string_view zone_name) {
  // A zone holds every name below its own: it keeps clear of other accounts' domains both ways.
  const auto owner = OwnerBy(conn, "SELECT account_id FROM domains WHERE id = ?", domain_id);
  if (auto clear = CheckOwnedName(conn, owner, zone_name, NameReach::kAtBelowOrAbove); !clear) {
    return base::Wrap(clear.error(), "store: create dns zone");
  }
  // The time is read once, so a new zone has equal creation and update times.
  const std::string now = NowText();
  auto id = conn.Insert(
      "INSERT INTO dns_zones (domain_id, zone_name, state, created_at, updated_at) VALUES (?, ?, 'pending', "
      "?, ?)",
      domain_id, zone_name, now, now);
  if (!id) return base::Wrap(id.error(), "store: create dns zone");
  return id;
}

base::Result<DNSZone> DNSRepo::GetDNSZone(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kZoneColumns, SelectZones("WHERE id = ?"), id);
}

base::Result<DNSZone> DNSRepo::GetDNSZoneByDomain(const base::Context& ctx, int64_t domain_id) {
  return db_->QueryRow(ctx, kZoneColumns, SelectZones("WHERE domain_id = ?"), domain_id);
}

// The same read on a held connection, which lets a caller inside a transaction see its own
// uncommitted zone.
base::Result<DNSZone> GetDNSZoneByDomain(sqlite::Conn& conn, int64_t domain_id) {
  return conn.QueryRow(kZoneColumns, SelectZones("WHERE domain_id = ?"), domain_id);
}

base::Result<void> DNSRepo::SetDNSZoneState(const base::Context& ctx, int64_t id, std::string_view state) {
  // A single statement is atomic by itself, so this goes through OnConn; the creates use InTx
  // because they check before they write. The store:: prefix is required, as the plain name would
  // find this member function and not the free one.
  return OnConn(*db_, ctx, "set dns zone state",
                [&](sqlite::Conn& conn) { return store::SetDNSZoneState(conn, id, state); });
}

// The update time moves with the state; the creation time stays.
base::Result<void> SetDNSZoneState(sqlite::Conn& conn, int64_t id, std::string_view state) {
  return ExecOne(conn, "set dns zone state", "UPDATE dns_zones SET state = ?, updated_at = ? WHERE id = ?",
                 state, NowText(), id);
}

base::Result<void> DNSRepo::DeleteDNSZone(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete dns zone",
                [&](sqlite::Conn& conn) { return store::DeleteDNSZone(conn, id); });
}

base::Result<void> DeleteDNSZone(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete dns zone", "DELETE FROM dns_zones WHERE id = ?", id);
}

base::Result<int64_t> DNSRepo::CreateDNSRecord(const base::Context& ctx, const NewDNSRecord& record) {
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) { return InsertDNSRecord(conn, record); });
}

base::Result<int64_t> InsertDNSRecord(sqlite::Conn& conn, const NewDNSRecord& record) {
  // A zone row carries no account, so the owner is found through its domain. An unknown zone gives
  // no row, and the insert's foreign key then refuses the record.
  const auto owner = OwnerBy(conn,
                             "SELECT d.account_id FROM dns_zones z JOIN domains d ON d.id = z.domain_id "
                             "WHERE z.id = ?",
                             record.ZoneID);
  if (auto clear = CheckOwnedName(conn, owner, record.Name, RecordReach(record.Type)); !clear) {
    return base::Wrap(clear.error(), "store: create dns record");
  }
  const std::string now = NowText();
  // A TTL of 0 means that none was chosen and is stored as kDefaultDNSTTL; any other value is
  // stored as given.
  auto id = conn.Insert(
      "INSERT INTO dns_records (zone_id, name, type, content, ttl, managed, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      record.ZoneID, record.Name, record.Type, record.Content, record.TTL == 0 ? kDefaultDNSTTL : record.TTL,
      record.Managed, now, now);
  if (!id) return base::Wrap(id.error(), "store: create dns record");
  return id;
}

base::Result<std::vector<DNSRecord>> DNSRepo::ListDNSRecords(const base::Context& ctx, int64_t zone_id) {
  // Records that share both name and type, such as several MX entries, come in no fixed order
  // among themselves.
  auto rows = db_->Query(ctx, SelectRecords("WHERE zone_id = ? ORDER BY name, type"), zone_id);
  if (!rows) return base::Wrap(rows.error(), "store: list dns records");
  return rows->All(kRecordColumns);
}

// Repeats the member's query for callers holding a connection; the filter and order of the two
// should change together.
base::Result<std::vector<DNSRecord>> ListDNSRecords(sqlite::Conn& conn, int64_t zone_id) {
  auto rows = conn.Query(SelectRecords("WHERE zone_id = ? ORDER BY name, type"), zone_id);
  if (!rows) return base::Wrap(rows.error(), "store: list dns records");
  return rows->All(kRecordColumns);
}

base::Result<DNSRecord> DNSRepo::GetDNSRecord(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kRecordColumns, SelectRecords("WHERE id = ?"), id);
}

base::Result<DNSRecord> GetDNSRecord(sqlite::Conn& conn, int64_t id) {
  return conn.QueryRow(kRecordColumns, SelectRecords("WHERE id = ?"), id);
}

base::Result<void> DNSRepo::UpdateDNSRecord(const base::Context& ctx, int64_t id, std::string_view content,
                                            int64_t ttl) {
  return OnConn(*db_, ctx, "update dns record",
                [&](sqlite::Conn& conn) { return store::UpdateDNSRecord(conn, id, content, ttl); });
}

// Only content and TTL can change. The owner check made at the insert rests on name and type,
// which stay as they were, so it isn't repeated here. The TTL is written as given: the default for
// 0 is applied by the insert alone.
base::Result<void> UpdateDNSRecord(sqlite::Conn& conn, int64_t id, std::string_view content, int64_t ttl) {
  return ExecOne(conn, "update dns record",
                 "UPDATE dns_records SET content = ?, ttl = ?, updated_at = ? WHERE id = ?", content, ttl,
                 NowText(), id);
}

base::Result<void> DNSRepo::DeleteDNSRecord(const base::Context& ctx, int64_t id) {
  return OnConn(*db_, ctx, "delete dns record",
                [&](sqlite::Conn& conn) { return store::DeleteDNSRecord(conn, id); });
}

base::Result<void> DeleteDNSRecord(sqlite::Conn& conn, int64_t id) {
  return ExecOne(conn, "delete dns record", "DELETE FROM dns_records WHERE id = ?", id);
}

// Reads the three keys one after another and returns at the first real failure. With none of them
// stored the result is two empty texts and an empty list, not an error.
base::Result<DNSSettings> DNSRepo::GetDNSSettings(const base::Context& ctx) {
  // A missing key reads as the empty text; any other failure stops the reading.
  const auto read = [&](std::string_view key) -> base::Result<std::string> {
    auto value = SettingsRepo(*db_).GetSetting(ctx, key);
    if (!value && value.error().Is(ErrNotFound)) return std::string();
    return value;
  };
  DNSSettings settings;
  auto ip = read(kDNSServerIPKey);
  if (!ip) return ip.error();
  settings.ServerIP = std::move(*ip);
  auto names = read(kDNSNameserversKey);
  if (!names) return names.error();
  settings.Nameservers = SplitNameservers(*names);
  auto soa = read(kDNSSOAEmailKey);
  if (!soa) return soa.error();
  settings.SOAEmail = std::move(*soa);
  return settings;
}

// Each key is written by a call of its own. A failure stops the rest and leaves the earlier keys
// changed, so callers that need all three together use the overload on a held connection within
// their transaction.
base::Result<void> DNSRepo::SetDNSSettings(const base::Context& ctx, const DNSSettings& settings) {
  if (auto r = SettingsRepo(*db_).SetSetting(ctx, kDNSServerIPKey, settings.ServerIP); !r) return r;
  if (auto r = SettingsRepo(*db_).SetSetting(ctx, kDNSNameserversKey, JoinNameservers(settings.Nameservers));
      !r)
    return r;
  return SettingsRepo(*db_).SetSetting(ctx, kDNSSOAEmailKey, settings.SOAEmail);
}

// Writes the table directly, because SettingsRepo is built on the database and not on the caller's
// connection. All three rows get the same update time.
base::Result<void> SetDNSSettings(sqlite::Conn& conn, const DNSSettings& settings) {
  const std::string now = NowText();
  // The first element spells out the pair type so that the others can be plain braces. The value
  // is an owned string because JoinNameservers returns a temporary, which a view would outlive.
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string>{kDNSServerIPKey, settings.ServerIP},
        {kDNSNameserversKey, JoinNameservers(settings.Nameservers)},
        {kDNSSOAEmailKey, settings.SOAEmail}}) {
    // One statement covers both cases: a new key is inserted, a known one overwritten. The name
    // excluded stands for the row that the insert tried to add.
    auto n = conn.Exec(
        "INSERT INTO system_settings (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, now);
    if (!n) return base::Wrap(n.error(), "store: set setting %q", key);
  }
  return {};
}

// A reason never stored reads as the empty text, so callers can't tell it from one stored empty.
// Other errors are passed on.
base::Result<std::string> DNSRepo::GetDNSSkipReason(const base::Context& ctx) {
  auto reason = SettingsRepo(*db_).GetSetting(ctx, kDNSSkipReasonKey);
  if (!reason && reason.error().Is(ErrNotFound)) return std::string();
  return reason;
}

base::Result<void> DNSRepo::SetDNSSkipReason(const base::Context& ctx, std::string_view reason) {
  return SettingsRepo(*db_).SetSetting(ctx, kDNSSkipReasonKey, reason);
}

}  // namespace vestrion::store
