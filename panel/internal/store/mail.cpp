// Mail domains, mailboxes, aliases, spam policy and the mail-stack install state.
//
// Postfix and Dovecot read mail_domains, mailboxes and mail_aliases of panel.db through
// their own SQLite lookups, so the columns they name (domain, local_part, password_hash,
// quota_bytes, state, target) and the value 'active' keep their meaning here.
#include "panel/internal/store/mail.h"

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/types/checks.h"

namespace vestrion::store {
namespace {

// Turns each MailRepo call into SQL on panel.db, with a transaction only where a mailbox limit
// must hold. Column lists pair an SQL name with a struct member; the same list writes the SELECT
// and scans its rows, so the two cannot drift apart. Inserts report a uniqueness failure as an
// error of their own, while updates and deletes by id go through ExecOne. The install state and
// the spam policy answer a missing row with defaults instead of ErrNotFound. Timestamps are bound
// from NowText, not taken from SQLite's clock.
constexpr auto kMailDomainColumns = [] {
  using D = MailDomain;
  return ColumnsOf<D>(Col("id", &D::ID), Col("account_id", &D::AccountID), Col("domain", &D::Domain),
                      Col("state", &D::State), Col("created_at", &D::CreatedAt),
                      Col("updated_at", &D::UpdatedAt));
}();

// The tail is pasted into the SQL as it stands, so it must be fixed text with ? for values. It
// carries ORDER BY as well as WHERE.
std::string SelectMailDomains(std::string_view where) {
  return "SELECT " + kMailDomainColumns.Select() + " FROM mail_domains " + std::string(where);
}

// Mailboxes are always read with their domain's name.
constexpr auto kMailboxColumns = [] {
  using M = Mailbox;
  // The m. and d. prefixes must match the aliases in kSelectMailboxes; both tables have an id, so
  // a bare name would be ambiguous.
  return ColumnsOf<M>(
      Col("m.id", &M::ID), Col("m.account_id", &M::AccountID), Col("m.domain_id", &M::DomainID),
      Col("d.domain", &M::Domain), Col("m.local_part", &M::LocalPart), Col("m.quota_bytes", &M::QuotaBytes),
      Col("m.state", &M::State), Col("m.created_at", &M::CreatedAt), Col("m.updated_at", &M::UpdatedAt));
}();
// Ends in a space because callers append WHERE or ORDER BY directly. The inner join leaves out a
// mailbox whose domain row is gone.
const std::string kSelectMailboxes =
    "SELECT " + kMailboxColumns.Select() + " FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id ";

base::Result<Mailbox> ScanMailbox(const sqlite::Stmt& row) {
  auto m = kMailboxColumns.Scan(row);
  if (m) m->Address = m->LocalPart + "@" + m->Domain;
  return m;
}

constexpr auto kAliasColumns = [] {
  using A = MailAlias;
  return ColumnsOf<A>(Col("a.id", &A::ID), Col("a.domain_id", &A::DomainID), Col("d.domain", &A::Domain),
                      Col("a.local_part", &A::LocalPart), Col("a.target", &A::Target),
                      Col("a.created_at", &A::CreatedAt), Col("a.updated_at", &A::UpdatedAt));
}();
// Works like kSelectMailboxes: the domain's name comes from the join, and the text ends in a space
// for the caller's WHERE.
const std::string kSelectAliases =
    "SELECT " + kAliasColumns.Select() + " FROM mail_aliases a JOIN mail_domains d ON d.id = a.domain_id ";

// updated_at is written by PutSpamConfig but not read back, as SpamConfig has no member for it.
constexpr auto kSpamConfigColumns = [] {
  using C = SpamConfig;
  return ColumnsOf<C>(Col("domain_id", &C::DomainID), Col("mode", &C::Mode),
                      Col("threshold_spam", &C::ThresholdSpam), Col("threshold_reject", &C::ThresholdReject));
}();

constexpr auto kSpamListColumns = [] {
  using E = SpamListEntry;
  return ColumnsOf<E>(Col("id", &E::ID), Col("domain_id", &E::DomainID), Col("kind", &E::Kind),
                      Col("pattern", &E::Pattern));
}();

constexpr auto kInstallStateColumns = ColumnsOf<MailInstallState>(
    Col("installed", &MailInstallState::Installed, kLenient), Col("hostname", &MailInstallState::Hostname));

// InsertUnique runs an insert whose uniqueness failure is the sentinel exists.
template <typename... A>
base::Result<int64_t> InsertUnique(sqlite::Database& db, const base::Context& ctx, const base::Error& exists,
                                   std::string_view what, std::string_view sql, const A&... args) {
  auto id = db.Insert(ctx, sql, args...);
  if (!id) {
    // Any uniqueness failure of the statement becomes exists, whichever constraint raised it, so
    // callers can test for a duplicate without knowing SQLite codes. Other errors keep their cause
    // under a "store: insert ..." prefix.
    if (IsUniqueViolation(id.error())) return exists;
    return base::Wrap(id.error(), "store: %s", what);
  }
  return *id;
}

}  // namespace

// --- Mail domains and install state

base::Result<int64_t> MailRepo::CreateMailDomain(const base::Context& ctx, int64_t account_id,
                                                 std::string_view domain) {
  // The clock is read once so that created_at and updated_at are equal on a new row.
  const std::string now = NowText();
  // The row starts as 'active', the value Postfix matches, so no later step is needed to switch
  // the domain on.
  return InsertUnique(*db_, ctx, ErrMailDomainExists, "insert mail_domain",
                      "INSERT INTO mail_domains (account_id, domain, state, created_at, updated_at) VALUES "
                      "(?, ?, 'active', ?, ?)",
                      account_id, domain, now, now);
}

base::Result<MailDomain> MailRepo::GetMailDomain(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kMailDomainColumns, SelectMailDomains("WHERE id = ?"), id);
}

// The name is compared as passed; callers must give it in the form in which it was stored.
base::Result<MailDomain> MailRepo::GetMailDomainByName(const base::Context& ctx, std::string_view domain) {
  return db_->QueryRow(ctx, kMailDomainColumns, SelectMailDomains("WHERE domain = ?"), domain);
}

base::Result<std::vector<MailDomain>> MailRepo::ListMailDomains(const base::Context& ctx,
                                                                int64_t account_id) {
  // An id of 7 lists account 7 only, while 0 lists the domains of all accounts, not an empty
  // result. Code that shows one customer's data must pass a real account id.
  auto rows = account_id > 0
                  ? db_->Query(ctx, SelectMailDomains("WHERE account_id = ? ORDER BY id"), account_id)
                  : db_->Query(ctx, SelectMailDomains("ORDER BY id"));
  if (!rows) return base::Wrap(rows.error(), "store: list mail_domains");
  return rows->All(kMailDomainColumns);
}

base::Result<std::vector<MailDomain>> MailRepo::ListMailDomainsOfAccounts(
    const base::Context& ctx, std::span<const int64_t> account_ids) {
  // The ids travel as one JSON array parameter, such as [3,7], which json_each unfolds into rows.
  // The SQL text therefore stays the same for any number of ids, and an empty array matches no
  // account.
  auto rows =
      db_->Query(ctx, SelectMailDomains("WHERE account_id IN (SELECT value FROM json_each(?)) ORDER BY id"),
                 IDArray(account_ids));
  if (!rows) return base::Wrap(rows.error(), "store: list mail_domains");
  return rows->All(kMailDomainColumns);
}

base::Result<void> MailRepo::DeleteMailDomain(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mail_domain", "DELETE FROM mail_domains WHERE id = ?", id);
}

base::Result<MailInstallState> MailRepo::MailInstalled(const base::Context& ctx) {
  auto state =
      db_->QueryRow(ctx, kInstallStateColumns,
                    "SELECT " + kInstallStateColumns.Select() + " FROM mail_install_state WHERE id = 1");
  if (!state) {
    // A missing row means "not installed". Other errors are passed on, so a database failure is
    // not mistaken for a panel without a mail stack.
    if (state.error().Is(ErrNotFound)) return MailInstallState{};
    return base::Wrap(state.error(), "store: get mail install state");
  }
  return state;
}

base::Result<void> MailRepo::SetMailInstalled(const base::Context& ctx, std::string_view hostname) {
  // Writes the row with id 1, the one MailInstalled reads. The row must already exist, since an
  // UPDATE does not create it. A repeated call replaces the host name and the time.
  auto n = db_->Exec(
      ctx, "UPDATE mail_install_state SET installed = 1, hostname = ?, last_installed = ? WHERE id = 1",
      hostname, NowText());
  if (!n) return base::Wrap(n.error(), "store: set mail install state");
  return {};
}

// --- Mailboxes

base::Result<int64_t> MailRepo::CreateMailbox(const base::Context& ctx, int64_t account_id, int64_t domain_id,
                                              std::string_view local_part, std::string_view password_hash,
                                              int64_t quota_bytes) {
  const std::string now = NowText();
  // No mailbox limit is checked here; CreateMailboxWithin does that. The password must arrive
  // already hashed. account_id is stored as given, not taken from the domain, and it is the column
  // that counts and account lists go by.
  return InsertUnique(
      *db_, ctx, ErrMailboxExists, "insert mailbox",
      "INSERT INTO mailboxes (account_id, domain_id, local_part, password_hash, quota_bytes, state, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
      account_id, domain_id, local_part, password_hash, quota_bytes, now, now);
}

base::Result<MailboxInsert> MailRepo::CreateMailboxWithin(const base::Context& ctx, const NewMailbox& box) {
  // Both statements must run on conn, the transaction's connection, for the count to still hold
  // when the insert runs.
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) -> base::Result<MailboxInsert> {
    if (box.MaxMailboxes > 0) {
      auto n = conn.QueryRow([](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
                             "SELECT COUNT(*) FROM mailboxes WHERE account_id = ?", box.AccountID);
      if (!n) return base::Wrap(n.error(), "store: count mailboxes");
      // Reaching the limit is a successful result with ID 0, so callers must check ID as well as
      // the error. With a limit of 5, a count of 4 goes on to the insert and a count of 5 returns
      // {0, 5}. The >= also covers an account already above a limit that was lowered.
      if (*n >= box.MaxMailboxes) return MailboxInsert{.Count = *n};
    }
    const std::string now = NowText();
    auto id = conn.Insert(
        "INSERT INTO mailboxes (account_id, domain_id, local_part, password_hash, quota_bytes, state, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
        box.AccountID, box.DomainID, box.LocalPart, box.PasswordHash, box.QuotaBytes, now, now);
    // Repeats the error mapping of InsertUnique, which takes a Database and so cannot run on this
    // connection.
    if (!id) {
      if (IsUniqueViolation(id.error())) return ErrMailboxExists;
      return base::Wrap(id.error(), "store: insert mailbox");
    }
    // Count stays 0 on success, even when a limit was checked.
    return MailboxInsert{.ID = *id};
  });
}

base::Result<Mailbox> MailRepo::GetMailbox(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanMailbox, std::string(kSelectMailboxes) + "WHERE m.id = ?", id);
}

base::Result<Mailbox> MailRepo::GetMailboxByAddress(const base::Context& ctx, int64_t domain_id,
                                                    std::string_view local_part) {
  return db_->QueryRow(ctx, ScanMailbox,
                       std::string(kSelectMailboxes) + "WHERE m.domain_id = ? AND m.local_part = ?",
                       domain_id, local_part);
}

base::Result<std::vector<Mailbox>> MailRepo::ListMailboxes(const base::Context& ctx, int64_t account_id) {
  auto rows = account_id > 0
                  ? db_->Query(ctx, std::string(kSelectMailboxes) + "WHERE m.account_id = ? ORDER BY m.id",
                               account_id)
                  : db_->Query(ctx, std::string(kSelectMailboxes) + "ORDER BY m.id");
  if (!rows) return base::Wrap(rows.error(), "store: list mailboxes");
  return rows->All(ScanMailbox);
}

base::Result<std::vector<Mailbox>> MailRepo::ListMailboxesOfAccounts(const base::Context& ctx,
                                                                     std::span<const int64_t> account_ids) {
  // Filters on the mailbox's own account_id, not on that of its domain.
  auto rows = db_->Query(
      ctx,
      std::string(kSelectMailboxes) + "WHERE m.account_id IN (SELECT value FROM json_each(?)) ORDER BY m.id",
      IDArray(account_ids));
  if (!rows) return base::Wrap(rows.error(), "store: list mailboxes");
  return rows->All(ScanMailbox);
}

// The hash is read apart from Mailbox, whose fields are written out as JSON.
base::Result<std::string> MailRepo::GetMailboxPasswordHash(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
      "SELECT password_hash FROM mailboxes WHERE id = ?", id);
}

base::Result<void> MailRepo::SetMailboxPasswordHash(const base::Context& ctx, int64_t id,
                                                    std::string_view hash) {
  return ExecOne(*db_, ctx, "set mailbox password",
                 "UPDATE mailboxes SET password_hash = ?, updated_at = ? WHERE id = ?", hash, NowText(), id);
}

// A quota of 0 removes the limit. The new value is not compared with the space already used.
base::Result<void> MailRepo::SetMailboxQuota(const base::Context& ctx, int64_t id, int64_t quota_bytes) {
  return ExecOne(*db_, ctx, "set mailbox quota",
                 "UPDATE mailboxes SET quota_bytes = ?, updated_at = ? WHERE id = ?", quota_bytes, NowText(),
                 id);
}

base::Result<void> MailRepo::DeleteMailbox(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mailbox", "DELETE FROM mailboxes WHERE id = ?", id);
}

// COUNT always yields a row, so an unknown account gives 0 and not ErrNotFound. The number can be
// outdated by the next insert; to enforce a limit, use CreateMailboxWithin.
base::Result<int64_t> MailRepo::CountMailboxesForAccount(const base::Context& ctx, int64_t account_id) {
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM mailboxes WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count mailboxes");
  return n;
}

// --- Aliases

base::Result<int64_t> MailRepo::CreateMailAlias(const base::Context& ctx, int64_t domain_id,
                                                std::string_view local_part, std::string_view target) {
  // Checked before the write because Postfix reads the stored target directly. %w keeps
  // ErrBadMailAliasTarget matchable while the message quotes the rejected text.
  if (!types::ValidAliasTarget(target)) return base::Errorf("%w: %q", ErrBadMailAliasTarget, target);
  const std::string now = NowText();
  return InsertUnique(*db_, ctx, ErrMailAliasExists, "insert mail_alias",
                      "INSERT INTO mail_aliases (domain_id, local_part, target, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?)",
                      domain_id, local_part, target, now, now);
}

base::Result<MailAlias> MailRepo::GetMailAlias(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kAliasColumns, std::string(kSelectAliases) + "WHERE a.id = ?", id);
}

base::Result<std::vector<MailAlias>> MailRepo::ListMailAliasesForDomain(const base::Context& ctx,
                                                                        int64_t domain_id) {
  // A domain without aliases, or an unknown domain id, gives an empty list and no error.
  auto rows =
      db_->Query(ctx, std::string(kSelectAliases) + "WHERE a.domain_id = ? ORDER BY a.local_part", domain_id);
  if (!rows) return base::Wrap(rows.error(), "store: list aliases");
  return rows->All(kAliasColumns);
}

base::Result<void> MailRepo::UpdateMailAliasTarget(const base::Context& ctx, int64_t id,
                                                   std::string_view target) {
  // The same check as in CreateMailAlias, since this is the other way a target enters the table.
  // Only the target changes; the address keeps its local part and domain.
  if (!types::ValidAliasTarget(target)) return base::Errorf("%w: %q", ErrBadMailAliasTarget, target);
  return ExecOne(*db_, ctx, "update mail_alias",
                 "UPDATE mail_aliases SET target = ?, updated_at = ? WHERE id = ?", target, NowText(), id);
}

base::Result<void> MailRepo::DeleteMailAlias(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete mail_alias", "DELETE FROM mail_aliases WHERE id = ?", id);
}

// --- Spam policy and lists

base::Result<SpamConfig> MailRepo::GetSpamConfig(const base::Context& ctx, int64_t domain_id) {
  auto config = db_->QueryRow(
      ctx, kSpamConfigColumns,
      "SELECT " + kSpamConfigColumns.Select() + " FROM mail_domain_spam_config WHERE domain_id = ?",
      domain_id);
  if (!config) {
    // The defaults are filled in on reading and not saved, so a change to the constants reaches
    // every domain without a row. An unknown domain id gets them too.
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

base::Result<void> MailRepo::PutSpamConfig(const base::Context& ctx, const SpamConfig& config) {
  // Inserts the first policy of a domain and overwrites a later one; excluded names the values
  // that were to be inserted. ON CONFLICT needs domain_id to be unique. All fields are replaced,
  // so a config with ThresholdSpam left at 0 stores 0, not the default 6: start from GetSpamConfig
  // to change one field.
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

base::Result<int64_t> MailRepo::AddSpamListEntry(const base::Context& ctx, int64_t domain_id,
                                                 std::string_view kind, std::string_view pattern) {
  // Kind and pattern are stored as passed, without a check of either here.
  return InsertUnique(
      *db_, ctx, ErrSpamListEntryExists, "insert spam_list",
      "INSERT INTO mail_spam_lists (domain_id, kind, pattern, created_at) VALUES (?, ?, ?, ?)", domain_id,
      kind, pattern, NowText());
}

base::Result<std::vector<SpamListEntry>> MailRepo::ListSpamListEntries(const base::Context& ctx,
                                                                       int64_t domain_id) {
  auto rows = db_->Query(ctx,
                         "SELECT " + kSpamListColumns.Select() +
                             " FROM mail_spam_lists WHERE domain_id = ? ORDER BY kind, pattern",
                         domain_id);
  if (!rows) return base::Wrap(rows.error(), "store: list spam_lists");
  return rows->All(kSpamListColumns);
}

// DeleteSpamListEntry takes only the entry's id, so this is how a caller learns which domain, and
// through GetMailDomain which account, an entry belongs to before removing it.
base::Result<int64_t> MailRepo::SpamListEntryDomain(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT domain_id FROM mail_spam_lists WHERE id = ?", id);
}

base::Result<void> MailRepo::DeleteSpamListEntry(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete spam_list", "DELETE FROM mail_spam_lists WHERE id = ?", id);
}

}  // namespace vestrion::store
