// Registered WHM and DirectAdmin source servers. The sealed credentials (API token or
// login key, SSH private key) are written and returned as the caller's bytes; the records
// that handlers answer only say whether each one is present.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

constexpr int64_t kDefaultWHMPort = 2087;
constexpr int64_t kDefaultDAPort = 2222;

std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Sealed bytes without content are stored as NULL, and read back as "not set" either way.
std::optional<std::vector<uint8_t>> BlobOrNull(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Patch collects "column = ?" clauses for the fields of a patch that are present.
class Patch {
 public:
  template <typename T>
  void Set(std::string_view column, const std::optional<T>& value) {
    if (!value) return;
    Add(column);
    params_.Add(*value);
  }
  void Set(std::string_view column, const std::optional<std::vector<uint8_t>>& value) {
    if (!value) return;
    Add(column);
    params_.Add(BlobOrNull(*value));
  }

  bool empty() const { return sql_.empty(); }

  // Run restamps updated_at and updates the row id: ErrNotFound when there is none.
  base::Result<void> Run(sqlite::Database& db, const base::Context& ctx, std::string_view table,
                         std::string_view what, int64_t id) {
    Add("updated_at");
    params_.Add(NowText());
    params_.Add(id);
    const std::string sql =
        std::string("UPDATE ").append(table).append(" SET ").append(sql_).append(" WHERE id = ?");
    return ExecOne(db, ctx, what, sql, params_);
  }

 private:
  void Add(std::string_view column) {
    if (!sql_.empty()) sql_ += ", ";
    sql_.append(column).append(" = ?");
  }

  std::string sql_;
  sqlite::Params params_;
};

base::Result<bool> HasActiveMigrations(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                                       int64_t id) {
  auto n = db.QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); }, sql, id);
  if (!n) return base::Wrap(n.error(), "store: check active migrations");
  return *n > 0;
}

// ReadTimes parses time columns into their fields; the first text that does not parse is
// the error.
base::Error ReadTimes(const sqlite::Stmt& row, std::initializer_list<std::pair<int, base::Time*>> columns) {
  for (const auto& [col, field] : columns) {
    auto t = row.Time(col);
    if (!t) return t.error();
    *field = *t;
  }
  return {};
}

// --- WHM

constexpr std::string_view kSelectWHM =
    "SELECT id, label, hostname, port, whm_user, whm_token_enc, ssh_user, ssh_port, ssh_key_enc, "
    "ssh_pubkey_fp, tls_fingerprint, ssh_host_fp, preferred_transport, last_probed_at, last_status, "
    "created_at, updated_at FROM whm_servers ";

base::Result<WHMServerRow> ScanWHM(const sqlite::Stmt& row) {
  WHMServerRow r;
  types::WHMServer& s = r.Server;
  s.ID = row.Int64(0);
  s.Label = row.Text(1);
  s.Hostname = row.Text(2);
  s.Port = row.Int64(3);
  s.WHMUser = row.Text(4);
  r.WHMTokenEnc = row.Blob(5);
  s.WHMTokenSet = !r.WHMTokenEnc.empty();
  s.SSHUser = row.Text(6);
  s.SSHPort = row.Int64(7);
  r.SSHKeyEnc = row.Blob(8);
  s.SSHKeySet = !r.SSHKeyEnc.empty();
  s.SSHPubKeyFP = row.Text(9);
  s.TLSFingerprint = row.Text(10);
  s.SSHHostFP = row.Text(11);
  s.PreferredTransport = row.Text(12);
  s.LastStatus = row.Text(14);
  if (base::Error err = ReadTimes(row, {{13, &s.LastProbedAt}, {15, &s.CreatedAt}, {16, &s.UpdatedAt}}))
    return err;
  return r;
}

// --- DirectAdmin

constexpr std::string_view kSelectDA =
    "SELECT id, label, hostname, port, da_user, da_login_key_enc, da_creator, ssh_user, ssh_port, "
    "ssh_key_enc, ssh_pubkey_fp, tls_fingerprint, ssh_host_fp, preferred_transport, last_probed_at, "
    "last_status, owner_account_id, da_scope, created_at, updated_at FROM da_servers ";

base::Result<DAServerRow> ScanDA(const sqlite::Stmt& row) {
  DAServerRow r;
  types::DAServer& s = r.Server;
  s.ID = row.Int64(0);
  s.Label = row.Text(1);
  s.Hostname = row.Text(2);
  s.Port = row.Int64(3);
  s.DAUser = row.Text(4);
  r.DALoginKeyEnc = row.Blob(5);
  s.DALoginKeySet = !r.DALoginKeyEnc.empty();
  s.DACreator = row.Text(6);
  s.SSHUser = row.Text(7);
  s.SSHPort = row.Int64(8);
  r.SSHKeyEnc = row.Blob(9);
  s.SSHKeySet = !r.SSHKeyEnc.empty();
  s.SSHPubKeyFP = row.Text(10);
  s.TLSFingerprint = row.Text(11);
  s.SSHHostFP = row.Text(12);
  s.PreferredTransport = row.Text(13);
  s.LastStatus = row.Text(15);
  s.OwnerAccountID = row.OptInt64(16);
  s.DAScope = row.Text(17);
  if (base::Error err = ReadTimes(row, {{14, &s.LastProbedAt}, {18, &s.CreatedAt}, {19, &s.UpdatedAt}}))
    return err;
  return r;
}

}  // namespace

// --- WHM sources

base::Result<int64_t> Store::CreateWHMServer(const base::Context& ctx, const WHMServerInsert& in) {
  const std::string now = NowText();
  auto id = db_->Insert(
      ctx,
      "INSERT INTO whm_servers (label, hostname, port, whm_user, whm_token_enc, ssh_user, ssh_port, "
      "ssh_key_enc, ssh_pubkey_fp, tls_fingerprint, ssh_host_fp, preferred_transport, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      in.Label, in.Hostname, in.Port == 0 ? kDefaultWHMPort : in.Port, OrDefault(in.WHMUser, "root"),
      BlobOrNull(in.WHMTokenEnc), in.SSHUser, in.SSHPort, BlobOrNull(in.SSHKeyEnc), in.SSHPubKeyFP,
      in.TLSFingerprint, in.SSHHostFP, OrDefault(in.PreferredTransport, "ssh"), now, now);
  if (!id) {
    if (IsUniqueViolation(id.error())) return ErrWHMServerExists;
    return base::Wrap(id.error(), "store: insert whm_server");
  }
  return *id;
}

base::Result<WHMServerRow> Store::GetWHMServer(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanWHM, std::string(kSelectWHM) + "WHERE id = ?", id);
}

base::Result<std::vector<WHMServerRow>> Store::ListWHMServers(const base::Context& ctx) {
  auto rows = db_->Query(ctx, std::string(kSelectWHM) + "ORDER BY id");
  if (!rows) return base::Wrap(rows.error(), "store: list whm_servers");
  return rows->All(ScanWHM);
}

base::Result<void> Store::UpdateWHMServer(const base::Context& ctx, int64_t id, const WHMServerPatch& patch) {
  Patch p;
  p.Set("label", patch.Label);
  p.Set("hostname", patch.Hostname);
  p.Set("port", patch.Port);
  p.Set("whm_user", patch.WHMUser);
  p.Set("whm_token_enc", patch.WHMTokenEnc);
  p.Set("ssh_user", patch.SSHUser);
  p.Set("ssh_port", patch.SSHPort);
  p.Set("ssh_key_enc", patch.SSHKeyEnc);
  p.Set("ssh_pubkey_fp", patch.SSHPubKeyFP);
  p.Set("tls_fingerprint", patch.TLSFingerprint);
  p.Set("ssh_host_fp", patch.SSHHostFP);
  p.Set("preferred_transport", patch.PreferredTransport);
  p.Set("last_probed_at", patch.LastProbedAt);
  p.Set("last_status", patch.LastStatus);
  if (p.empty()) return {};
  return p.Run(*db_, ctx, "whm_servers", "update whm_server", id);
}

base::Result<void> Store::DeleteWHMServer(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete whm_server", "DELETE FROM whm_servers WHERE id = ?", id);
}

base::Result<bool> Store::WHMServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
  return HasActiveMigrations(*db_, ctx,
                             "SELECT COUNT(*) FROM whm_migrations WHERE whm_server_id = ? AND state IN "
                             "('queued', 'running', 'paused')",
                             id);
}

// --- DirectAdmin sources

base::Result<int64_t> Store::CreateDAServer(const base::Context& ctx, const DAServerInsert& in) {
  const std::string now = NowText();
  auto id = db_->Insert(ctx,
                        "INSERT INTO da_servers (label, hostname, port, da_user, da_login_key_enc, "
                        "da_creator, ssh_user, ssh_port, ssh_key_enc, ssh_pubkey_fp, tls_fingerprint, "
                        "ssh_host_fp, preferred_transport, owner_account_id, da_scope, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        in.Label, in.Hostname, in.Port == 0 ? kDefaultDAPort : in.Port,
                        OrDefault(in.DAUser, "admin"), BlobOrNull(in.DALoginKeyEnc), in.DACreator, in.SSHUser,
                        in.SSHPort, BlobOrNull(in.SSHKeyEnc), in.SSHPubKeyFP, in.TLSFingerprint, in.SSHHostFP,
                        OrDefault(in.PreferredTransport, "ssh"), in.OwnerAccountID,
                        OrDefault(in.DAScope, "admin"), now, now);
  if (!id) {
    if (IsUniqueViolation(id.error())) return ErrDAServerExists;
    return base::Wrap(id.error(), "store: insert da_server");
  }
  return *id;
}

base::Result<DAServerRow> Store::GetDAServer(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanDA, std::string(kSelectDA) + "WHERE id = ?", id);
}

base::Result<std::vector<DAServerRow>> Store::ListDAServers(const base::Context& ctx) {
  auto rows = db_->Query(ctx, std::string(kSelectDA) + "ORDER BY id");
  if (!rows) return base::Wrap(rows.error(), "store: list da_servers");
  return rows->All(ScanDA);
}

base::Result<std::vector<DAServerRow>> Store::ListDAServersForOwner(const base::Context& ctx,
                                                                    int64_t owner_account_id) {
  auto rows =
      db_->Query(ctx, std::string(kSelectDA) + "WHERE owner_account_id = ? ORDER BY id", owner_account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list da_servers for owner");
  return rows->All(ScanDA);
}

base::Result<void> Store::UpdateDAServer(const base::Context& ctx, int64_t id, const DAServerPatch& patch) {
  Patch p;
  p.Set("label", patch.Label);
  p.Set("hostname", patch.Hostname);
  p.Set("port", patch.Port);
  p.Set("da_user", patch.DAUser);
  p.Set("da_login_key_enc", patch.DALoginKeyEnc);
  p.Set("da_creator", patch.DACreator);
  p.Set("ssh_user", patch.SSHUser);
  p.Set("ssh_port", patch.SSHPort);
  p.Set("ssh_key_enc", patch.SSHKeyEnc);
  p.Set("ssh_pubkey_fp", patch.SSHPubKeyFP);
  p.Set("tls_fingerprint", patch.TLSFingerprint);
  p.Set("ssh_host_fp", patch.SSHHostFP);
  p.Set("preferred_transport", patch.PreferredTransport);
  p.Set("last_probed_at", patch.LastProbedAt);
  p.Set("last_status", patch.LastStatus);
  p.Set("da_scope", patch.DAScope);
  if (p.empty()) return {};
  return p.Run(*db_, ctx, "da_servers", "update da_server", id);
}

base::Result<void> Store::DeleteDAServer(const base::Context& ctx, int64_t id) {
  return ExecOne(*db_, ctx, "delete da_server", "DELETE FROM da_servers WHERE id = ?", id);
}

base::Result<bool> Store::DAServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
  return HasActiveMigrations(*db_, ctx,
                             "SELECT COUNT(*) FROM da_migrations WHERE da_server_id = ? AND state IN "
                             "('queued', 'running', 'paused')",
                             id);
}

}  // namespace vestrion::store
