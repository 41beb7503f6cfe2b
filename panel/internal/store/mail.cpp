// Mail domains, mailboxes, aliases, spam policy and the mail-stack install state.
//
// Postfix and Dovecot read mail_domains, mailboxes and mail_aliases of panel.db through
// their own SQLite lookups, so the columns they name (domain, local_part, password_hash,
// quota_bytes, state, target) and the value 'active' keep their meaning here.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

constexpr std::string_view kMailDomainColumns = "id, account_id, domain, state, created_at, updated_at";

base::Result<MailDomain> ScanMailDomain(const sqlite::Stmt& row) {
  MailDomain d;
  d.ID = row.Int64(0);
  d.AccountID = row.Int64(1);
  d.Domain = row.Text(2);
  d.State = row.Text(3);
  auto created = row.Time(4);
  if (!created) return created.error();
  d.CreatedAt = *created;
  auto updated = row.Time(5);
  if (!updated) return updated.error();
  d.UpdatedAt = *updated;
  return d;
}

std::string SelectMailDomains(std::string_view where) {
  return std::string("SELECT ").append(kMailDomainColumns).append(" FROM mail_domains ").append(where);
}

// Mailboxes are always read with their domain's name.
constexpr std::string_view kSelectMailboxes =
    "SELECT m.id, m.account_id, m.domain_id, d.domain, m.local_part, m.quota_bytes, m.state, m.created_at, "
    "m.updated_at FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id ";

base::Result<Mailbox> ScanMailbox(const sqlite::Stmt& row) {
  Mailbox m;
  m.ID = row.Int64(0);
  m.AccountID = row.Int64(1);
  m.DomainID = row.Int64(2);
  m.Domain = row.Text(3);
  m.LocalPart = row.Text(4);
  m.Address = m.LocalPart + "@" + m.Domain;
  m.QuotaBytes = row.Int64(5);
  m.State = row.Text(6);
  auto created = row.Time(7);
  if (!created) return created.error();
  m.CreatedAt = *created;
  auto updated = row.Time(8);
  if (!updated) return updated.error();
  m.UpdatedAt = *updated;
  return m;
}

constexpr std::string_view kSelectAliases =
    "SELECT a.id, a.domain_id, d.domain, a.local_part, a.target, a.created_at, a.updated_at FROM "
    "mail_aliases a JOIN mail_domains d ON d.id = a.domain_id ";

base::Result<MailAlias> ScanMailAlias(const sqlite::Stmt& row) {
  MailAlias a;
  a.ID = row.Int64(0);
  a.DomainID = row.Int64(1);
  a.Domain = row.Text(2);
  a.LocalPart = row.Text(3);
  a.Target = row.Text(4);
  auto created = row.Time(5);
  if (!created) return created.error();
  a.CreatedAt = *created;
  auto updated = row.Time(6);
  if (!updated) return updated.error();
  a.UpdatedAt = *updated;
  return a;
}

base::Result<SpamConfig> ScanSpamConfig(const sqlite::Stmt& row) {
  return SpamConfig{.DomainID = row.Int64(0),
                    .Mode = row.Text(1),
                    .ThresholdSpam = row.Double(2),
                    .ThresholdReject = row.Double(3)};
}

base::Result<SpamListEntry> ScanSpamListEntry(const sqlite::Stmt& row) {
  return SpamListEntry{
      .ID = row.Int64(0), .DomainID = row.Int64(1), .Kind = row.Text(2), .Pattern = row.Text(3)};
}

// InsertUnique runs an insert whose uniqueness failure is the sentinel exists.
template <typename... A>
base::Result<int64_t> InsertUnique(sqlite::Database& db, const base::Context& ctx, const base::Error& exists,
                                   std::string_view what, std::string_view sql, const A&... args) {
  auto id = db.Insert(ctx, sql, args...);
  if (!id) {
    if (IsUniqueViolation(id.error())) return exists;
    return base::Wrap(id.error(), "store: %s", what);
  }
  return *id;
}

}  // namespace

// --- Mail domains and install state

base::Result<int64_t> Store::CreateMailDomain(const base::Context& ctx, int64_t account_id,
                                              std::string_view domain) {
  const std::string now = NowText();
  return InsertUnique(*db_, ctx, ErrMailDomainExists, "insert mail_domain",
                      "INSERT INTO mail_domains (account_id, domain, state, created_at, updated_at) VALUES "
                      "(?, ?, 'active', ?, ?)",
                      account_id, domain, now, now);
}

base::Result<MailDomain> Store::GetMailDomain(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanMailDomain, SelectMailDomains("WHERE id = ?"), id);
}

base::Result<MailDomain> Store::GetMailDomainByName(const base::Context& ctx, std::string_view domain) {
  return db_->QueryRow(ctx, ScanMailDomain, SelectMailDomains("WHERE domain = ?"), domain);
}

base::Result<std::vector<MailDomain>> Store::ListMailDomains(const base::Context& ctx, int64_t account_id) {
  auto rows = account_id > 0
                  ? db_->Query(ctx, SelectMailDomains("WHERE account_id = ? ORDER BY id"), account_id)
                  : db_->Query(ctx, SelectMailDomains("ORDER BY id"));
  if (!rows) return base::Wrap(rows.error(), "store: list mail_domains");
  return rows->All(ScanMailDomain);
}

base::Result<void> Store::DeleteMailDomain(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mail_domain", "DELETE FROM mail_domains WHERE id = ?", id);
}

base::Result<MailInstallState> Store::MailInstalled(const base::Context& ctx) {
  auto state = db_->QueryRow(
      ctx,
      [](const sqlite::Stmt& row) -> base::Result<MailInstallState> {
        return MailInstallState{.Installed = IsOne(row, 0), .Hostname = row.Text(1)};
      },
      "SELECT installed, hostname FROM mail_install_state WHERE id = 1");
  if (!state) {
    if (state.error().Is(ErrNotFound)) return MailInstallState{};
    return base::Wrap(state.error(), "store: get mail install state");
  }
  return state;
}

base::Result<void> Store::SetMailInstalled(const base::Context& ctx, std::string_view hostname) {
  auto n = db_->Exec(
      ctx, "UPDATE mail_install_state SET installed = 1, hostname = ?, last_installed = ? WHERE id = 1",
      hostname, NowText());
  if (!n) return base::Wrap(n.error(), "store: set mail install state");
  return {};
}

// --- Mailboxes

base::Result<int64_t> Store::CreateMailbox(const base::Context& ctx, int64_t account_id, int64_t domain_id,
                                           std::string_view local_part, std::string_view password_hash,
                                           int64_t quota_bytes) {
  const std::string now = NowText();
  return InsertUnique(
      *db_, ctx, ErrMailboxExists, "insert mailbox",
      "INSERT INTO mailboxes (account_id, domain_id, local_part, password_hash, quota_bytes, state, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
      account_id, domain_id, local_part, password_hash, quota_bytes, now, now);
}

base::Result<Mailbox> Store::GetMailbox(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanMailbox, std::string(kSelectMailboxes) + "WHERE m.id = ?", id);
}

base::Result<Mailbox> Store::GetMailboxByAddress(const base::Context& ctx, int64_t domain_id,
                                                 std::string_view local_part) {
  return db_->QueryRow(ctx, ScanMailbox,
                       std::string(kSelectMailboxes) + "WHERE m.domain_id = ? AND m.local_part = ?",
                       domain_id, local_part);
}

base::Result<std::vector<Mailbox>> Store::ListMailboxes(const base::Context& ctx, int64_t account_id) {
  auto rows = account_id > 0
                  ? db_->Query(ctx, std::string(kSelectMailboxes) + "WHERE m.account_id = ? ORDER BY m.id",
                               account_id)
                  : db_->Query(ctx, std::string(kSelectMailboxes) + "ORDER BY m.id");
  if (!rows) return base::Wrap(rows.error(), "store: list mailboxes");
  return rows->All(ScanMailbox);
}

base::Result<std::string> Store::GetMailboxPasswordHash(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT password_hash FROM mailboxes WHERE id = ?", id);
}

base::Result<void> Store::SetMailboxPasswordHash(const base::Context& ctx, int64_t id,
                                                 std::string_view hash) {
  return ExecOne(*db_, ctx, "set mailbox password",
                 "UPDATE mailboxes SET password_hash = ?, updated_at = ? WHERE id = ?", hash, NowText(), id);
}

base::Result<void> Store::SetMailboxQuota(const base::Context& ctx, int64_t id, int64_t quota_bytes) {
  return ExecOne(*db_, ctx, "set mailbox quota",
                 "UPDATE mailboxes SET quota_bytes = ?, updated_at = ? WHERE id = ?", quota_bytes, NowText(),
                 id);
}

base::Result<void> Store::DeleteMailbox(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mailbox", "DELETE FROM mailboxes WHERE id = ?", id);
}

base::Result<int64_t> Store::CountMailboxesForAccount(const base::Context& ctx, int64_t account_id) {
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM mailboxes WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count mailboxes");
  return n;
}

// --- Aliases

base::Result<int64_t> Store::CreateMailAlias(const base::Context& ctx, int64_t domain_id,
                                             std::string_view local_part, std::string_view target) {
  const std::string now = NowText();
  return InsertUnique(*db_, ctx, ErrMailAliasExists, "insert mail_alias",
                      "INSERT INTO mail_aliases (domain_id, local_part, target, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?)",
                      domain_id, local_part, target, now, now);
}

base::Result<MailAlias> Store::GetMailAlias(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanMailAlias, std::string(kSelectAliases) + "WHERE a.id = ?", id);
}

base::Result<std::vector<MailAlias>> Store::ListMailAliasesForDomain(const base::Context& ctx,
                                                                     int64_t domain_id) {
  auto rows =
      db_->Query(ctx, std::string(kSelectAliases) + "WHERE a.domain_id = ? ORDER BY a.local_part", domain_id);
  if (!rows) return base::Wrap(rows.error(), "store: list aliases");
  return rows->All(ScanMailAlias);
}

base::Result<void> Store::UpdateMailAliasTarget(const base::Context& ctx, int64_t id,
                                                std::string_view target) {
  return ExecOne(*db_, ctx, "update mail_alias",
                 "UPDATE mail_aliases SET target = ?, updated_at = ? WHERE id = ?", target, NowText(), id);
}

base::Result<void> Store::DeleteMailAlias(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mail_alias", "DELETE FROM mail_aliases WHERE id = ?", id);
}

// --- Spam policy and lists

base::Result<SpamConfig> Store::GetSpamConfig(const base::Context& ctx, int64_t domain_id) {
  auto config =
      db_->QueryRow(ctx, ScanSpamConfig,
                    "SELECT domain_id, mode, threshold_spam, threshold_reject FROM mail_domain_spam_config "
                    "WHERE domain_id = ?",
                    domain_id);
  if (!config) {
    if (config.error().Is(ErrNotFound)) {
      return SpamConfig{.DomainID = domain_id,
                        .Mode = std::string(kDefaultSpamMode),
                        .ThresholdSpam = kDefaultSpamThreshold,
                        .ThresholdReject = kDefaultRejectThreshold};
    }
    return base::Wrap(config.error(), "store: get spam config");
  }
  return config;
}

base::Result<void> Store::PutSpamConfig(const base::Context& ctx, const SpamConfig& config) {
  auto n = db_->Exec(
      ctx,
      "INSERT INTO mail_domain_spam_config (domain_id, mode, threshold_spam, threshold_reject, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(domain_id) DO UPDATE SET mode = excluded.mode, threshold_spam = "
      "excluded.threshold_spam, threshold_reject = excluded.threshold_reject, updated_at = "
      "excluded.updated_at",
      config.DomainID, config.Mode, config.ThresholdSpam, config.ThresholdReject, NowText());
  if (!n) return base::Wrap(n.error(), "store: put spam config");
  return {};
}

base::Result<int64_t> Store::AddSpamListEntry(const base::Context& ctx, int64_t domain_id,
                                              std::string_view kind, std::string_view pattern) {
  return InsertUnique(
      *db_, ctx, ErrSpamListEntryExists, "insert spam_list",
      "INSERT INTO mail_spam_lists (domain_id, kind, pattern, created_at) VALUES (?, ?, ?, ?)", domain_id,
      kind, pattern, NowText());
}

base::Result<std::vector<SpamListEntry>> Store::ListSpamListEntries(const base::Context& ctx,
                                                                    int64_t domain_id) {
  auto rows = db_->Query(ctx,
                         "SELECT id, domain_id, kind, pattern FROM mail_spam_lists WHERE domain_id = ? ORDER "
                         "BY kind, pattern",
                         domain_id);
  if (!rows) return base::Wrap(rows.error(), "store: list spam_lists");
  return rows->All(ScanSpamListEntry);
}

base::Result<void> Store::DeleteSpamListEntry(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete spam_list", "DELETE FROM mail_spam_lists WHERE id = ?", id);
}

}  // namespace vestrion::store
