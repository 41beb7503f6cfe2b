// Per-account settings whose source of truth is the panel: cron entries, SSH public keys
// (with the authorized_keys text rendered from them) and the enabled PHP extensions.
#include "panel/internal/store/accountsettings.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

constexpr auto kCronColumns = [] {
  using C = types::AccountCron;
  return ColumnsOf<C>(Col("id", &C::ID), Col("account_id", &C::AccountID), Col("schedule", &C::Schedule),
                      Col("command", &C::Command), Col("comment", &C::Comment), Col("state", &C::State),
                      Col("php_version", &C::PHPVersion), Col("created_at", &C::CreatedAt),
                      Col("updated_at", &C::UpdatedAt));
}();
constexpr auto kSSHKeyColumns = [] {
  using K = types::SSHKey;
  return ColumnsOf<K>(Col("id", &K::ID), Col("account_id", &K::AccountID), Col("label", &K::Label),
                      Col("key_type", &K::KeyType), Col("public_key", &K::PublicKey),
                      Col("fingerprint", &K::Fingerprint), Col("revoked", &K::Revoked),
                      Col("created_at", &K::CreatedAt), Col("updated_at", &K::UpdatedAt));
}();

std::string SelectCrons(std::string_view where) {
  return "SELECT " + kCronColumns.Select() + " FROM account_crons " + std::string(where);
}

std::string SelectSSHKeys(std::string_view where) {
  return "SELECT " + kSSHKeyColumns.Select() + " FROM ssh_keys " + std::string(where);
}

base::Result<int64_t> ScanCount(const sqlite::Stmt& row) {
  return row.Int64(0);
}

// Utf8Length gives the length of the well-formed UTF-8 sequence at the start of s, or 0 when
// it does not start with one (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t Utf8Length(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// SafeLabel keeps a label on its one line of authorized_keys: control characters go, a
// blank becomes "_", and a byte that is not valid UTF-8 becomes U+FFFD.
std::string SafeLabel(std::string_view label) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  while (!label.empty()) {
    const size_t n = Utf8Length(label);
    if (n == 0) {
      out += kReplacement;
      label.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      const char c = label.front();
      if (c == ' ') {
        out += '_';
      } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
        out += c;
      }
    } else {
      out += label.substr(0, n);
    }
    label.remove_prefix(n);
  }
  return out;
}

}  // namespace

// --- Crons

base::Result<int64_t> InsertCron(sqlite::Conn& conn, const NewCron& cron) {
  const std::string now = NowText();
  auto id = conn.Insert(
      "INSERT INTO account_crons (account_id, schedule, command, comment, state, php_version, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      cron.AccountID, cron.Schedule, cron.Command, cron.Comment,
      cron.State.empty() ? std::string_view("active") : std::string_view(cron.State), cron.PHPVersion, now,
      now);
  if (!id) return base::Wrap(id.error(), "store: insert cron");
  return id;
}

base::Result<int64_t> AccountSettingsRepo::CreateCron(const base::Context& ctx, const NewCron& cron) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  return InsertCron(*conn, cron);
}

base::Result<std::vector<types::AccountCron>> AccountSettingsRepo::ListCrons(const base::Context& ctx,
                                                                             int64_t account_id) {
  auto rows = db_->Query(ctx, SelectCrons("WHERE account_id = ? ORDER BY id DESC"), account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list crons");
  return rows->All(kCronColumns);
}

base::Result<std::vector<types::AccountCron>> AccountSettingsRepo::ListActiveCrons(const base::Context& ctx,
                                                                                   int64_t account_id) {
  auto rows =
      db_->Query(ctx, SelectCrons("WHERE account_id = ? AND state = 'active' ORDER BY id"), account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list active crons");
  return rows->All(kCronColumns);
}

base::Result<types::AccountCron> AccountSettingsRepo::GetCron(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kCronColumns, SelectCrons("WHERE id = ?"), id);
}

base::Result<void> AccountSettingsRepo::UpdateCron(const base::Context& ctx, int64_t id,
                                                   const CronPatch& patch) {
  std::string assignments;
  sqlite::Params params;
  const auto set = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    if (!assignments.empty()) assignments += ", ";
    assignments.append(column).append(" = ?");
    params.Add(*value);
  };
  set("schedule", patch.Schedule);
  set("command", patch.Command);
  set("comment", patch.Comment);
  set("state", patch.State);
  set("php_version", patch.PHPVersion);
  if (assignments.empty()) return {};
  params.Add(NowText()).Add(id);
  return ExecOne(*db_, ctx, "update cron",
                 "UPDATE account_crons SET " + assignments + ", updated_at = ? WHERE id = ?", params);
}

base::Result<void> AccountSettingsRepo::DeleteCron(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete cron", "DELETE FROM account_crons WHERE id = ?", id);
}

base::Result<int64_t> AccountSettingsRepo::CountCrons(const base::Context& ctx, int64_t account_id) {
  auto n =
      db_->QueryRow(ctx, ScanCount, "SELECT COUNT(*) FROM account_crons WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count crons");
  return n;
}

// --- SSH keys

base::Result<int64_t> AccountSettingsRepo::CreateSSHKey(const base::Context& ctx, const NewSSHKey& key) {
  const std::string now = NowText();
  auto id =
      db_->Insert(ctx,
                  "INSERT INTO ssh_keys (account_id, label, key_type, public_key, fingerprint, revoked, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
                  key.AccountID, key.Label, key.KeyType, key.PublicKey, key.Fingerprint, now, now);
  if (!id) {
    if (IsUniqueViolation(id.error())) return ErrSSHKeyExists;
    return base::Wrap(id.error(), "store: insert ssh key");
  }
  return id;
}

base::Result<std::vector<types::SSHKey>> AccountSettingsRepo::ListSSHKeys(const base::Context& ctx,
                                                                          int64_t account_id) {
  auto rows = db_->Query(ctx, SelectSSHKeys("WHERE account_id = ? ORDER BY id DESC"), account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list ssh keys");
  return rows->All(kSSHKeyColumns);
}

base::Result<types::SSHKey> AccountSettingsRepo::GetSSHKey(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kSSHKeyColumns, SelectSSHKeys("WHERE id = ?"), id);
}

base::Result<void> AccountSettingsRepo::SetSSHKeyRevoked(const base::Context& ctx, int64_t id, bool revoked) {
  return ExecOne(*db_, ctx, "set revoked", "UPDATE ssh_keys SET revoked = ?, updated_at = ? WHERE id = ?",
                 revoked, NowText(), id);
}

base::Result<void> AccountSettingsRepo::DeleteSSHKey(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete ssh key", "DELETE FROM ssh_keys WHERE id = ?", id);
}

base::Result<int64_t> AccountSettingsRepo::CountSSHKeys(const base::Context& ctx, int64_t account_id) {
  auto n = db_->QueryRow(ctx, ScanCount, "SELECT COUNT(*) FROM ssh_keys WHERE account_id = ?", account_id);
  if (!n) return base::Wrap(n.error(), "store: count ssh keys");
  return n;
}

std::string AccountSettingsRepo::BuildAuthorizedKeysFile(std::span<const types::SSHKey> keys) {
  // No options ever precede a key, so the tag after the key body is only a comment.
  std::string out =
      "# Managed by Vestrion \xE2\x80\x94 do not edit by hand.\n"
      "# Changes made here will be overwritten on the next key mutation.\n";
  for (const types::SSHKey& key : keys) {
    if (key.Revoked) continue;
    out.append(key.PublicKey).append(" vestrion:id=").append(std::to_string(key.ID));
    if (!key.Label.empty()) out.append(",label=").append(SafeLabel(key.Label));
    out += '\n';
  }
  return out;
}

// --- PHP extensions

base::Result<std::vector<std::string>> AccountSettingsRepo::ListAccountPHPExtensions(const base::Context& ctx,
                                                                                     int64_t account_id) {
  auto rows =
      db_->Query(ctx, "SELECT extension FROM account_php_extensions WHERE account_id = ? ORDER BY extension",
                 account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list account php extensions");
  return rows->All([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); });
}

base::Result<void> AccountSettingsRepo::SetAccountPHPExtensions(const base::Context& ctx, int64_t account_id,
                                                                std::span<const std::string> extensions) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  auto cleared = conn->Exec("DELETE FROM account_php_extensions WHERE account_id = ?", account_id);
  if (!cleared) return base::Wrap(cleared.error(), "store: clear account php extensions");
  const std::string now = NowText();
  for (const std::string& name : extensions) {
    if (name.empty()) continue;
    auto added = conn->Exec(
        "INSERT OR IGNORE INTO account_php_extensions (account_id, extension, updated_at) VALUES (?, ?, ?)",
        account_id, name, now);
    if (!added) return base::Wrap(added.error(), "store: insert account php extension %q", name);
  }
  return tx->Commit();
}

}  // namespace vestrion::store
