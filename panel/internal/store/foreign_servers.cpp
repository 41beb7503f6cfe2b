// Registered WHM and DirectAdmin source servers. The sealed credentials (API token or
// login key, SSH private key) are written and returned as the caller's bytes; the records
// that handlers answer only say whether each one is present.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

// An inserted port of exactly 0 is replaced by one of these before the row is written. Updates do
// not consult them: a patch that carries port 0 binds 0.
constexpr int64_t kDefaultWHMPort = 2087;
constexpr int64_t kDefaultDAPort = 2222;

// Falls back on an empty string alone, so any other text is kept as given. The inserts use it; a
// patch that carries an empty user or transport binds the empty string instead of the default.
std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Sealed bytes without content are stored as NULL, and read back as "not set" either way.
std::optional<std::vector<uint8_t>> BlobOrNull(const std::vector<uint8_t>& bytes) {
  // Both the inserts and the patch overload for sealed columns go through here, so neither writes
  // a zero-length blob. A vector holding the single byte 0x00 is not empty and is kept.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Patch collects "column = ?" clauses for the fields of a patch that are present.
class Patch {
 public:
  // Adds the clause and its value in the same call, so the n-th "?" belongs to the n-th parameter.
  // Setting label and then port gives "label = ?, port = ?" with the label first in params_.
  template <typename T>
  void Set(std::string_view column, const std::optional<T>& value) {
    // Absent means "leave the column alone". A value that is present but empty, such as an SSHUser
    // of "", is still written and clears the column.
    if (!value) return;
    Add(column);
    params_.Add(*value);
  }
  // Overload resolution prefers this non-template form for sealed columns. It gives them three
  // outcomes: absent leaves the column, present but empty sets it to NULL, and present with bytes
  // replaces it. Without it the template would bind an empty vector as it stands.
  void Set(std::string_view column, const std::optional<std::vector<uint8_t>>& value) {
    if (!value) return;
    Add(column);
    params_.Add(BlobOrNull(*value));
  }

  // Has to be asked before Run, because Run adds updated_at itself and the patch then no longer
  // looks empty.
  bool empty() const { return sql_.empty(); }

  // Run restamps updated_at and updates the row id: ErrNotFound when there is none.
  base::Result<void> Run(sqlite::Database& db, const base::Context& ctx, std::string_view table,
                         std::string_view what, int64_t id) {
    // This appends to the same sql_ and params_ as the setters, so a Patch is good for one Run. A
    // second one would name updated_at twice and put the first id among the column values.
    Add("updated_at");
    params_.Add(NowText());
    // The id is bound after the column values because "WHERE id = ?" holds the last placeholder of
    // the statement.
    params_.Add(id);
    // Table and column names are spliced into the text, since a placeholder can stand only for a
    // value. They must therefore be literals chosen by the calling code; whatever a patch contains
    // travels through params_.
    const std::string sql =
        std::string("UPDATE ").append(table).append(" SET ").append(sql_).append(" WHERE id = ?");
    return ExecOne(db, ctx, what, sql, params_);
  }

 private:
  // The separator goes before each clause but the first, so the list has no leading or trailing
  // comma wherever the absent fields fall.
  void Add(std::string_view column) {
    if (!sql_.empty()) sql_ += ", ";
    sql_.append(column).append(" = ?");
  }

  // Grows in step with params_: a clause added to one without its value in the other would shift
  // the later bindings.
  std::string sql_;
  sqlite::Params params_;
};

// Expects a query that yields one integer and has one placeholder, for the server id. COUNT(*)
// returns a row even when nothing matches, so an unknown server answers false rather than
// ErrNotFound.
base::Result<bool> HasActiveMigrations(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                                       int64_t id) {
  auto n = db.QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); }, sql, id);
  if (!n) return base::Wrap(n.error(), "store: check active migrations");
  return *n > 0;
}

// --- WHM

constexpr auto kWHMColumns = [] {
  using R = WHMServerRow;
  using S = types::WHMServer;
  // One list yields both the SELECT text and the scan, so a column added here is selected and read
  // together. Entries with two member pointers reach through Server into the record; the two
  // sealed columns have one pointer and land beside Server, which keeps their bytes out of it.
  return ColumnsOf<R>(
      Col("id", &R::Server, &S::ID), Col("label", &R::Server, &S::Label),
      Col("hostname", &R::Server, &S::Hostname), Col("port", &R::Server, &S::Port),
      Col("whm_user", &R::Server, &S::WHMUser), Col("whm_token_enc", &R::WHMTokenEnc),
      Col("ssh_user", &R::Server, &S::SSHUser), Col("ssh_port", &R::Server, &S::SSHPort),
      Col("ssh_key_enc", &R::SSHKeyEnc), Col("ssh_pubkey_fp", &R::Server, &S::SSHPubKeyFP),
      Col("tls_fingerprint", &R::Server, &S::TLSFingerprint), Col("ssh_host_fp", &R::Server, &S::SSHHostFP),
      Col("preferred_transport", &R::Server, &S::PreferredTransport),
      Col("last_probed_at", &R::Server, &S::LastProbedAt), Col("last_status", &R::Server, &S::LastStatus),
      Col("created_at", &R::Server, &S::CreatedAt), Col("updated_at", &R::Server, &S::UpdatedAt));
}();
// Ends in a space so that callers can append their WHERE or ORDER BY clause directly.
const std::string kSelectWHM = "SELECT " + kWHMColumns.Select() + " FROM whm_servers ";

// The single read and the list both scan through here, so the flags below are filled in whichever
// way a row is fetched.
base::Result<WHMServerRow> ScanWHM(const sqlite::Stmt& row) {
  auto r = kWHMColumns.Scan(row);
  if (!r) return r;
  // The flags have no column of their own. Deriving them from the blobs just read means a patch
  // that sets or clears a credential needs no second write to keep them right.
  r->Server.WHMTokenSet = !r->WHMTokenEnc.empty();
  r->Server.SSHKeySet = !r->SSHKeyEnc.empty();
  return r;
}

constexpr auto kDAColumns = [] {
  using R = DAServerRow;
  using S = types::DAServer;
  // Follows the same scheme as the WHM list: da_login_key_enc and ssh_key_enc are stored beside
  // Server, the rest inside it.
  return ColumnsOf<R>(
      Col("id", &R::Server, &S::ID), Col("label", &R::Server, &S::Label),
      Col("hostname", &R::Server, &S::Hostname), Col("port", &R::Server, &S::Port),
      Col("da_user", &R::Server, &S::DAUser), Col("da_login_key_enc", &R::DALoginKeyEnc),
      Col("da_creator", &R::Server, &S::DACreator), Col("ssh_user", &R::Server, &S::SSHUser),
      Col("ssh_port", &R::Server, &S::SSHPort), Col("ssh_key_enc", &R::SSHKeyEnc),
      Col("ssh_pubkey_fp", &R::Server, &S::SSHPubKeyFP),
      Col("tls_fingerprint", &R::Server, &S::TLSFingerprint), Col("ssh_host_fp", &R::Server, &S::SSHHostFP),
      Col("preferred_transport", &R::Server, &S::PreferredTransport),
      Col("last_probed_at", &R::Server, &S::LastProbedAt), Col("last_status", &R::Server, &S::LastStatus),
      Col("owner_account_id", &R::Server, &S::OwnerAccountID), Col("da_scope", &R::Server, &S::DAScope),
      Col("created_at", &R::Server, &S::CreatedAt), Col("updated_at", &R::Server, &S::UpdatedAt));
}();
const std::string kSelectDA = "SELECT " + kDAColumns.Select() + " FROM da_servers ";

base::Result<DAServerRow> ScanDA(const sqlite::Stmt& row) {
  auto r = kDAColumns.Scan(row);
  if (!r) return r;
  r->Server.DALoginKeySet = !r->DALoginKeyEnc.empty();
  r->Server.SSHKeySet = !r->SSHKeyEnc.empty();
  return r;
}

}  // namespace

// --- WHM sources

base::Result<int64_t> Store::CreateWHMServer(const base::Context& ctx, const WHMServerInsert& in) {
  // Taken once so that created_at and updated_at of a new row are equal.
  const std::string now = NowText();
  // Values are bound by position, so a new column needs its name, its placeholder and its argument
  // at the same place. SSHPort gets no default and is stored as given, even when 0.
  auto id = db_->Insert(
      ctx,
      "INSERT INTO whm_servers (label, hostname, port, whm_user, whm_token_enc, ssh_user, ssh_port, "
      "ssh_key_enc, ssh_pubkey_fp, tls_fingerprint, ssh_host_fp, preferred_transport, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      in.Label, in.Hostname, in.Port == 0 ? kDefaultWHMPort : in.Port, OrDefault(in.WHMUser, "root"),
      BlobOrNull(in.WHMTokenEnc), in.SSHUser, in.SSHPort, BlobOrNull(in.SSHKeyEnc), in.SSHPubKeyFP,
      in.TLSFingerprint, in.SSHHostFP, OrDefault(in.PreferredTransport, "ssh"), now, now);
  if (!id) {
    // The uniqueness failure becomes a plain sentinel that callers can compare. Since the default
    // port is filled in beforehand, a source inserted with port 0 collides with one stored under
    // 2087. Other failures, a CHECK constraint for example, are wrapped.
    if (IsUniqueViolation(id.error())) return ErrWHMServerExists;
    return base::Wrap(id.error(), "store: insert whm_server");
  }
  return *id;
}

base::Result<WHMServerRow> Store::GetWHMServer(const base::Context& ctx, int64_t id) {
  // An unknown id comes back as ErrNotFound from QueryRow.
  return db_->QueryRow(ctx, ScanWHM, std::string(kSelectWHM) + "WHERE id = ?", id);
}

base::Result<std::vector<WHMServerRow>> Store::ListWHMServers(const base::Context& ctx) {
  auto rows = db_->Query(ctx, std::string(kSelectWHM) + "ORDER BY id");
  if (!rows) return base::Wrap(rows.error(), "store: list whm_servers");
  return rows->All(ScanWHM);
}

base::Result<void> Store::UpdateWHMServer(const base::Context& ctx, int64_t id, const WHMServerPatch& patch) {
  // Just the columns named here can be changed, so a new patch field needs its own Set call. A
  // clash on hostname and port is reported as the wrapped constraint error, unlike on insert.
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
  // Nothing to change is a success without a statement: updated_at stays, and an id that does not
  // exist goes unreported.
  if (p.empty()) return {};
  return p.Run(*db_, ctx, "whm_servers", "update whm_server", id);
}

base::Result<void> Store::DeleteWHMServer(const base::Context& ctx, int64_t id) {
  // ExecOne answers ErrNotFound when no row had the id. The statement does not look at migrations;
  // a caller that must not remove a source in use asks WHMServerHasActiveMigrations first.
  return ExecOne(*db_, ctx, "delete whm_server", "DELETE FROM whm_servers WHERE id = ?", id);
}

base::Result<bool> Store::WHMServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
  // A paused run counts as active just like a queued or running one; the remaining states do not.
  return HasActiveMigrations(*db_, ctx,
                             "SELECT COUNT(*) FROM whm_migrations WHERE whm_server_id = ? AND state IN "
                             "('queued', 'running', 'paused')",
                             id);
}

// --- DirectAdmin sources

base::Result<int64_t> Store::CreateDAServer(const base::Context& ctx, const DAServerInsert& in) {
  const std::string now = NowText();
  // An absent owner is stored as NULL, and an empty user or scope becomes "admin". As for WHM,
  // arguments follow the order of the column list.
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
  // In SQL a comparison with NULL is not true, so sources without an owner are left out here
  // whatever id is passed. ListDAServers does return them.
  auto rows =
      db_->Query(ctx, std::string(kSelectDA) + "WHERE owner_account_id = ? ORDER BY id", owner_account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list da_servers for owner");
  return rows->All(ScanDA);
}

base::Result<void> Store::UpdateDAServer(const base::Context& ctx, int64_t id, const DAServerPatch& patch) {
  // owner_account_id is not among these columns, so an update leaves a source with the owner it
  // was inserted with.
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
