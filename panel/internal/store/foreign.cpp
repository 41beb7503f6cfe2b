// Registered WHM and DirectAdmin source servers, and the migration runs from them. The
// sealed credentials (API token or login key, SSH private key) are written and returned as
// the caller's bytes; the records that handlers answer only say whether each one is present.
#include "panel/internal/store/foreign.h"

#include <span>

#include "panel/internal/store/columns.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// Tables gives the names under which a kind of source keeps its rows.
template <SourceKind K>
struct Tables;

// The primary template has no body, so a kind without a specialization fails to compile. These
// names are pasted into SQL text unescaped and must therefore stay fixed constants that match the
// schema.
template <>
struct Tables<SourceKind::kWHM> {
  static constexpr std::string_view kServers = "whm_servers";
  static constexpr std::string_view kServer = "whm_server";  // in error texts
  static constexpr std::string_view kRuns = "whm_migrations";
  static constexpr std::string_view kItems = "whm_migration_items";
  static constexpr std::string_view kServerColumn = "whm_server_id";
  static constexpr std::string_view kUserColumn = "whm_user";
  static constexpr std::string_view kCredentialColumn = "whm_token_enc";
  // Used by CreateServer when the caller gives port 0. An update has no such fallback and writes
  // the port it is given.
  static constexpr int64_t kDefaultPort = 2087;
  static constexpr std::string_view kDefaultUser = "root";
  // CreateServer answers with this sentinel in place of the database's uniqueness error, so
  // callers can test for it by identity whichever kind they work with.
  static const base::Error& Exists() { return ErrWHMServerExists; }
};

// Both specializations must offer the same member names, because the templates below are written
// once against them.
template <>
struct Tables<SourceKind::kDA> {
  static constexpr std::string_view kServers = "da_servers";
  static constexpr std::string_view kServer = "da_server";
  static constexpr std::string_view kRuns = "da_migrations";
  static constexpr std::string_view kItems = "da_migration_items";
  static constexpr std::string_view kServerColumn = "da_server_id";
  static constexpr std::string_view kUserColumn = "da_user";
  static constexpr std::string_view kCredentialColumn = "da_login_key_enc";
  static constexpr int64_t kDefaultPort = 2222;
  static constexpr std::string_view kDefaultUser = "admin";
  static const base::Error& Exists() { return ErrDAServerExists; }
};

// Switches the owner columns on or off at compile time. It has to agree with the schema, since a
// kind with an owner gets da_creator, owner_account_id and da_scope on its servers and
// owner_account_id on its runs.
template <SourceKind K>
constexpr bool kHasOwner = types::SourceTraits<K>::kHasOwner;

constexpr int64_t kDefaultConcurrency = 2;
constexpr int64_t kMaxConcurrency = 16;

// An empty string stands for "not given". A caller therefore cannot store an empty value in a
// column that is filled through this function.
std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Sealed bytes without content are stored as NULL, and read back as "not set" either way.
std::optional<std::vector<uint8_t>> BlobOrNull(const std::vector<uint8_t>& bytes) {
  // Without this an empty vector would be bound as a value of its own, and the column would have
  // two ways of saying that nothing is set.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// --- Servers

template <SourceKind K>
constexpr auto ServerColumns() {
  using R = ServerRow<K>;
  using S = types::ForeignServer<K>;
  using T = Tables<K>;
  // Most columns go into the nested Server record, but the two sealed values go into fields beside
  // it. That split lets Server be passed on without the credential bytes, so a new secret column
  // belongs in the outer row too.
  constexpr auto kCommon = ColumnsOf<R>(
      Col("id", &R::Server, &S::ID), Col("label", &R::Server, &S::Label),
      Col("hostname", &R::Server, &S::Hostname), Col("port", &R::Server, &S::Port),
      Col(T::kUserColumn, &R::Server, &S::User), Col(T::kCredentialColumn, &R::CredentialEnc),
      Col("ssh_user", &R::Server, &S::SSHUser), Col("ssh_port", &R::Server, &S::SSHPort),
      Col("ssh_key_enc", &R::SSHKeyEnc), Col("ssh_pubkey_fp", &R::Server, &S::SSHPubKeyFP),
      Col("tls_fingerprint", &R::Server, &S::TLSFingerprint), Col("ssh_host_fp", &R::Server, &S::SSHHostFP),
      Col("preferred_transport", &R::Server, &S::PreferredTransport),
      Col("last_probed_at", &R::Server, &S::LastProbedAt), Col("last_status", &R::Server, &S::LastStatus),
      Col("created_at", &R::Server, &S::CreatedAt), Col("updated_at", &R::Server, &S::UpdatedAt));
  // The owner columns go after the common ones. SELECT text and scan both come from this function,
  // so the positions agree for either kind.
  if constexpr (kHasOwner<K>) {
    return kCommon.Then(ColumnsOf<R>(Col("da_creator", &R::Server, &S::Creator),
                                     Col("owner_account_id", &R::Server, &S::OwnerAccountID),
                                     Col("da_scope", &R::Server, &S::Scope)));
  } else {
    return kCommon;
  }
}

// The caller supplies the tail of the statement, such as a WHERE or ORDER BY clause. It is pasted
// in as it is, so values belong in bound parameters and not in this text.
template <SourceKind K>
std::string SelectServers(std::string_view rest) {
  return "SELECT " + ServerColumns<K>().Select() + " FROM " + std::string(Tables<K>::kServers) + " " +
         std::string(rest);
}

// Server reads go through this function and not through the plain column list, because the two
// flags have no column of their own. A row read with ServerColumns alone would keep their initial
// values.
template <SourceKind K>
base::Result<ServerRow<K>> ScanServer(const sqlite::Stmt& row) {
  auto r = ServerColumns<K>().Scan(row);
  if (!r) return r;
  // Derived from the bytes just read: a NULL or empty credential gives false, anything longer
  // gives true.
  r->Server.CredentialSet = !r->CredentialEnc.empty();
  r->Server.SSHKeySet = !r->SSHKeyEnc.empty();
  return r;
}

// Assignments collects "column = ?" pairs, for an INSERT or an UPDATE of the given ones.
class Assignments {
 public:
  // Column and value are added together, so the nth name belongs to the nth "?" of the statement
  // built later. Setting the same column twice would list it twice.
  template <typename T>
  void Set(std::string_view column, const T& value) {
    columns_.emplace_back(column);
    params_.Add(value);
  }
  // SetPresent sets the value of a patch field that is present; an empty credential is NULL.
  template <typename T>
  void SetPresent(std::string_view column, const std::optional<T>& value) {
    // An absent field adds nothing, so its column keeps the stored value. That differs from a
    // field that is present but empty, which is written.
    if (!value) return;
    // For credentials, present but empty means clear: the column becomes NULL. Other types are
    // stored as given, so an empty label is written as an empty label.
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      Set(column, BlobOrNull(*value));
    } else {
      Set(column, *value);
    }
  }

  // Has to be asked before Update, which adds a column of its own and so makes the list non-empty.
  bool empty() const { return columns_.empty(); }

  // Two columns such as label and port give "(label, port) VALUES (?, ?)". Only names enter the
  // text, while the values travel as parameters in the same order.
  base::Result<int64_t> Insert(sqlite::Database& db, const base::Context& ctx, std::string_view table) const {
    std::string names;
    std::string marks;
    for (const std::string& c : columns_) {
      names.append(names.empty() ? "" : ", ").append(c);
      marks.append(marks.empty() ? "?" : ", ?");
    }
    return db.Insert(ctx, "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")",
                     params_);
  }

  // Update restamps updated_at and updates the row id: ErrNotFound when there is none.
  base::Result<void> Update(sqlite::Database& db, const base::Context& ctx, std::string_view table,
                            std::string_view what, int64_t id) {
    // This changes the object, so an Assignments can serve for one Update only. A second call
    // would add updated_at and the id again.
    Set("updated_at", NowText());
    // The id is added last and without a column name, because it belongs to the "?" in the WHERE
    // clause that follows the SET list.
    params_.Add(id);
    std::string sets;
    // With only a label set, this gives "label = ?, updated_at = ?". Together with the id that
    // makes three marks for three parameters.
    for (const std::string& c : columns_) sets.append(sets.empty() ? "" : ", ").append(c).append(" = ?");
    return ExecOne(db, ctx, what, "UPDATE " + std::string(table) + " SET " + sets + " WHERE id = ?", params_);
  }

 private:
  // Runs parallel to params_ until Update adds the id, after which params_ holds one entry more.
  std::vector<std::string> columns_;
  sqlite::Params params_;
};

// --- Migration runs and items

template <SourceKind K>
constexpr auto RunColumns() {
  using M = types::ForeignMigration<K>;
  // The column that points at the server is named differently for each kind but fills the same
  // ServerID field, so code that reads runs need not know the kind.
  constexpr auto kHead =
      ColumnsOf<M>(Col("id", &M::ID), Col(Tables<K>::kServerColumn, &M::ServerID), Col("state", &M::State),
                   Col("collision_policy", &M::CollisionPolicy),
                   Col("default_package_id", &M::DefaultPackageID), Col("concurrency", &M::Concurrency),
                   Col("total_items", &M::TotalItems), Col("done_items", &M::DoneItems),
                   Col("failed_items", &M::FailedItems), Col("initiated_by", &M::InitiatedBy),
                   Col("created_at", &M::CreatedAt, kLenient), Col("updated_at", &M::UpdatedAt, kLenient));
  // owner_account_id is read only for a kind that has it, since naming it in the other kind's
  // SELECT would be an error in the database.
  if constexpr (kHasOwner<K>) {
    return kHead.Then(ColumnsOf<M>(Col("owner_account_id", &M::OwnerAccountID)));
  } else {
    return kHead;
  }
}

template <SourceKind K>
std::string SelectRuns(std::string_view rest) {
  return "SELECT " + RunColumns<K>().Select() + " FROM " + std::string(Tables<K>::kRuns) + " " +
         std::string(rest);
}

// The columns are the same for both kinds, and only the table name differs. The sealed target
// password stays outside Item, like the server credentials. The deferred mark is not read here;
// DeferItem and ResumeMigration handle it in SQL.
constexpr auto kItemColumns = [] {
  using R = MigrationItemRow;
  using I = types::MigrationItem;
  return ColumnsOf<R>(
      Col("id", &R::Item, &I::ID), Col("migration_id", &R::Item, &I::MigrationID),
      Col("source_user", &R::Item, &I::SourceUser), Col("source_domain", &R::Item, &I::SourceDomain),
      Col("source_package", &R::Item, &I::SourcePackage),
      Col("source_size_bytes", &R::Item, &I::SourceSizeBytes),
      Col("target_username", &R::Item, &I::TargetUsername), Col("target_email", &R::Item, &I::TargetEmail),
      Col("target_password_enc", &R::TargetPasswordEnc),
      Col("target_package_id", &R::Item, &I::TargetPackageID), Col("state", &R::Item, &I::State),
      Col("account_id", &R::Item, &I::AccountID), Col("bytes_fetched", &R::Item, &I::BytesFetched),
      Col("log", &R::Item, &I::Log), Col("started_at", &R::Item, &I::StartedAt, kLenient),
      Col("finished_at", &R::Item, &I::FinishedAt, kLenient),
      Col("created_at", &R::Item, &I::CreatedAt, kLenient),
      Col("updated_at", &R::Item, &I::UpdatedAt, kLenient));
}();

template <SourceKind K>
std::string SelectItems(std::string_view rest) {
  return "SELECT " + kItemColumns.Select() + " FROM " + std::string(Tables<K>::kItems) + " " +
         std::string(rest);
}

// Zero and negative numbers mean "use the default". So 0 and -3 give 2, 5 stays 5, and 40 is cut
// to 16.
int64_t ClampConcurrency(int64_t n) {
  if (n <= 0) return kDefaultConcurrency;
  return n > kMaxConcurrency ? kMaxConcurrency : n;
}

// Shared by both listings. The where text must be empty or begin with WHERE, and params must
// already hold a value for each "?" in it.
template <SourceKind K>
base::Result<std::vector<types::ForeignMigration<K>>> ListRuns(sqlite::Database& db, const base::Context& ctx,
                                                               std::string_view what, std::string where,
                                                               sqlite::Params params,
                                                               std::string_view state) {
  // An empty state means no filter. The state's mark comes last in the text, so its value is added
  // last as well. For an owner this gives "WHERE owner_account_id = ? AND state = ?".
  if (!state.empty()) {
    where += where.empty() ? "WHERE state = ?" : " AND state = ?";
    params.Add(state);
  }
  // The highest id comes first, so the most recently created run leads the list.
  auto rows = db.Query(ctx, SelectRuns<K>(where + " ORDER BY id DESC"), params);
  if (!rows) return base::Wrap(rows.error(), "store: %s", what);
  return rows->All(RunColumns<K>());
}

}  // namespace

// --- Servers

template <SourceKind K>
base::Result<int64_t> SourceRepo<K>::CreateServer(const base::Context& ctx, const ServerInsert<K>& in) {
  using T = Tables<K>;
  // One reading of the clock serves both columns, so a new server has equal created_at and
  // updated_at until its first update.
  const std::string now = NowText();
  Assignments row;
  row.Set("label", in.Label);
  row.Set("hostname", in.Hostname);
  // Port 0 becomes 2087 for WHM and 2222 for DirectAdmin. The ssh_port further down has no such
  // default and is stored as given.
  row.Set("port", in.Port == 0 ? T::kDefaultPort : in.Port);
  row.Set(T::kUserColumn, OrDefault(in.User, T::kDefaultUser));
  row.Set(T::kCredentialColumn, BlobOrNull(in.CredentialEnc));
  if constexpr (kHasOwner<K>) row.Set("da_creator", in.Creator);
  row.Set("ssh_user", in.SSHUser);
  row.Set("ssh_port", in.SSHPort);
  row.Set("ssh_key_enc", BlobOrNull(in.SSHKeyEnc));
  row.Set("ssh_pubkey_fp", in.SSHPubKeyFP);
  row.Set("tls_fingerprint", in.TLSFingerprint);
  row.Set("ssh_host_fp", in.SSHHostFP);
  // This default and the one for da_scope are filled in only at creation. UpdateServer writes an
  // empty value if the patch holds one.
  row.Set("preferred_transport", OrDefault(in.PreferredTransport, "ssh"));
  if constexpr (kHasOwner<K>) {
    row.Set("owner_account_id", in.OwnerAccountID);
    row.Set("da_scope", OrDefault(in.Scope, "admin"));
  }
  row.Set("created_at", now);
  row.Set("updated_at", now);
  auto id = row.Insert(*db_, ctx, T::kServers);
  if (!id) {
    // The check comes before the wrapping so that the bare sentinel is returned. Other failures
    // keep their cause and gain the table's name in the text.
    if (IsUniqueViolation(id.error())) return T::Exists();
    return base::Wrap(id.error(), "store: insert %s", T::kServer);
  }
  return *id;
}

// The error is passed on without a prefix, and an unknown id gives ErrNotFound.
template <SourceKind K>
base::Result<ServerRow<K>> SourceRepo<K>::GetServer(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, ScanServer<K>, SelectServers<K>("WHERE id = ?"), id);
}

template <SourceKind K>
base::Result<std::vector<ServerRow<K>>> SourceRepo<K>::ListServers(const base::Context& ctx) {
  auto rows = db_->Query(ctx, SelectServers<K>("ORDER BY id"));
  if (!rows) return base::Wrap(rows.error(), "store: list %s", Tables<K>::kServers);
  return rows->All(ScanServer<K>);
}

template <SourceKind K>
base::Result<std::vector<ServerRow<K>>> SourceRepo<K>::ListServersForOwner(
    const base::Context& ctx, int64_t owner_account_id) requires types::SourceTraits<K>::kHasOwner {
  auto rows = db_->Query(ctx, SelectServers<K>("WHERE owner_account_id = ? ORDER BY id"), owner_account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list %s for owner", Tables<K>::kServers);
  return rows->All(ScanServer<K>);
}

// Writes only the fields present in the patch. The owner is not among them, so this method cannot
// move a server to another account. The probe result, on the other hand, is written only here and
// not by CreateServer.
template <SourceKind K>
base::Result<void> SourceRepo<K>::UpdateServer(const base::Context& ctx, int64_t id,
                                               const ServerPatch<K>& patch) {
  using T = Tables<K>;
  Assignments p;
  p.SetPresent("label", patch.Label);
  p.SetPresent("hostname", patch.Hostname);
  p.SetPresent("port", patch.Port);
  p.SetPresent(T::kUserColumn, patch.User);
  p.SetPresent(T::kCredentialColumn, patch.CredentialEnc);
  if constexpr (kHasOwner<K>) p.SetPresent("da_creator", patch.Creator);
  p.SetPresent("ssh_user", patch.SSHUser);
  p.SetPresent("ssh_port", patch.SSHPort);
  p.SetPresent("ssh_key_enc", patch.SSHKeyEnc);
  p.SetPresent("ssh_pubkey_fp", patch.SSHPubKeyFP);
  p.SetPresent("tls_fingerprint", patch.TLSFingerprint);
  p.SetPresent("ssh_host_fp", patch.SSHHostFP);
  p.SetPresent("preferred_transport", patch.PreferredTransport);
  p.SetPresent("last_probed_at", patch.LastProbedAt);
  p.SetPresent("last_status", patch.LastStatus);
  if constexpr (kHasOwner<K>) p.SetPresent("da_scope", patch.Scope);
  // Without this an empty patch would still write a new updated_at. It also means that an empty
  // patch succeeds for an id that does not exist, as the database is not asked.
  if (p.empty()) return {};
  return p.Update(*db_, ctx, T::kServers, "update " + std::string(T::kServer), id);
}

// Does not look at the server's migrations. A caller that must not delete a server in use has to
// ask ServerHasActiveMigrations first. An unknown id is an error here.
template <SourceKind K>
base::Result<void> SourceRepo<K>::DeleteServer(const base::Context& ctx, int64_t id) {
  using T = Tables<K>;
  return ExecOne(*db_, ctx, "delete " + std::string(T::kServer),
                 "DELETE FROM " + std::string(T::kServers) + " WHERE id = ?", id);
}

template <SourceKind K>
base::Result<bool> SourceRepo<K>::ServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
  using T = Tables<K>;
  // Paused runs count as active because ResumeMigration can set them running again, and they would
  // then need their server. Runs in other states, such as done or cancelled, do not count.
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM " + std::string(T::kRuns) + " WHERE " + std::string(T::kServerColumn) +
          " = ? AND state IN ('queued', 'running', 'paused')",
      id);
  if (!n) return base::Wrap(n.error(), "store: check active migrations");
  return *n > 0;
}

// --- Migration runs

// CreateMigration stores the run and its items in one transaction, all or nothing.
template <SourceKind K>
base::Result<CreatedMigration> SourceRepo<K>::CreateMigration(const base::Context& ctx,
                                                              const NewMigration<K>& in) {
  // The connection is declared before the transaction and is therefore destroyed after it, so the
  // transaction does not outlive the connection it runs on.
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: begin");
  auto tx = conn->Begin();
  if (!tx) return base::Wrap(tx.error(), "store: begin");
  // Does the writing on this connection and thus inside the open transaction. Its errors already
  // carry the "store:" prefix, so they are returned without another one, and leaving here skips
  // the commit.
  auto out = InsertMigration<K>(*conn, in);
  if (!out) return out.error();
  // The ids in out are handed over only after the commit, so a caller does not receive ids of rows
  // that were not kept.
  if (auto r = tx->Commit(); !r) return base::Wrap(r.error(), "store: commit");
  return out;
}

template <SourceKind K>
base::Result<types::ForeignMigration<K>> SourceRepo<K>::GetMigration(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, RunColumns<K>(), SelectRuns<K>("WHERE id = ?"), id);
}

// An empty state lists runs of all states.
template <SourceKind K>
base::Result<std::vector<types::ForeignMigration<K>>> SourceRepo<K>::ListMigrations(const base::Context& ctx,
                                                                                    std::string_view state) {
  return ListRuns<K>(*db_, ctx, "list migrations", "", {}, state);
}

template <SourceKind K>
base::Result<std::vector<types::ForeignMigration<K>>> SourceRepo<K>::ListMigrationsForOwner(
    const base::Context& ctx, int64_t owner_account_id,
    std::string_view state) requires types::SourceTraits<K>::kHasOwner {
  sqlite::Params params;
  params.Add(owner_account_id);
  return ListRuns<K>(*db_, ctx, "list migrations for owner", "WHERE owner_account_id = ?", std::move(params),
                     state);
}

// Writes the new state without comparing it with the old one, so the caller decides which changes
// are allowed. Unlike the counters below, an unknown run is reported as an error.
template <SourceKind K>
base::Result<void> SourceRepo<K>::SetMigrationState(const base::Context& ctx, int64_t id,
                                                    const types::MigrationState& state) {
  return ExecOne(*db_, ctx, "set migration state",
                 "UPDATE " + std::string(Tables<K>::kRuns) + " SET state = ?, updated_at = ? WHERE id = ?",
                 state, NowText(), id);
}

// Takes differences, not totals. The addition happens inside the UPDATE, so two jobs that finish
// at the same time both count, where reading first and writing later could lose one. An unknown
// run is passed over silently.
template <SourceKind K>
base::Result<void> SourceRepo<K>::IncrementMigrationCounters(const base::Context& ctx, int64_t id,
                                                             int64_t done_delta, int64_t failed_delta) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE " + std::string(Tables<K>::kRuns) +
          " SET done_items = done_items + ?, failed_items = failed_items + ?, updated_at = ? WHERE id = ?",
      done_delta, failed_delta, NowText(), id);
}

// --- Items

template <SourceKind K>
base::Result<std::vector<MigrationItemRow>> SourceRepo<K>::ListMigrationItems(const base::Context& ctx,
                                                                              int64_t run_id) {
  // Items come back in the order in which InsertMigration stored them. A run without rows gives an
  // empty list, not an error.
  auto rows = db_->Query(ctx, SelectItems<K>("WHERE migration_id = ? ORDER BY id"), run_id);
  if (!rows) return base::Wrap(rows.error(), "store: list items");
  return rows->All(kItemColumns);
}

template <SourceKind K>
base::Result<MigrationItemRow> SourceRepo<K>::GetMigrationItem(const base::Context& ctx, int64_t item_id) {
  return db_->QueryRow(ctx, kItemColumns, SelectItems<K>("WHERE id = ?"), item_id);
}

// SetItemState stamps started_at on entering "fetching" and finished_at on an end state.
template <SourceKind K>
base::Result<void> SourceRepo<K>::SetItemState(const base::Context& ctx, int64_t item_id,
                                               const types::MigrationItemState& state, std::string_view log) {
  // Entering "fetching" again, as after a retry, replaces the earlier start. This differs from
  // disaster-recovery accounts, which keep their first one.
  const bool starts = state == "fetching";
  const bool ends = state == "done" || state == "failed" || state == "skipped";
  // One time, ?3, serves all three columns. "fetching" sets started_at, "converting" changes
  // neither stamp, and "done" sets finished_at. A state that is not an end leaves an old
  // finished_at in place. The log is replaced, not appended to.
  return ExecOne(
      *db_, ctx, "set item state",
      "UPDATE " + std::string(Tables<K>::kItems) +
          " SET state = ?1, log = ?2, updated_at = ?3, started_at = CASE WHEN ?4 THEN ?3 ELSE started_at "
          "END, finished_at = CASE WHEN ?5 THEN ?3 ELSE finished_at END WHERE id = ?6",
      state, log, NowText(), starts, ends, item_id);
}

template <SourceKind K>
base::Result<void> SourceRepo<K>::SetItemAccountID(const base::Context& ctx, int64_t item_id,
                                                   int64_t account_id) {
  // Records the account without touching the state. An unknown item is not reported, unlike in
  // SetItemState.
  return ExecPlain(
      *db_, ctx,
      "UPDATE " + std::string(Tables<K>::kItems) + " SET account_id = ?, updated_at = ? WHERE id = ?",
      account_id, NowText(), item_id);
}

template <SourceKind K>
base::Result<void> SourceRepo<K>::SetItemBytesFetched(const base::Context& ctx, int64_t item_id,
                                                      int64_t bytes) {
  // The number is the total so far and replaces the old one, so callers must not pass only the
  // bytes added since the last call.
  return ExecPlain(
      *db_, ctx,
      "UPDATE " + std::string(Tables<K>::kItems) + " SET bytes_fetched = ?, updated_at = ? WHERE id = ?",
      bytes, NowText(), item_id);
}

template <SourceKind K>
base::Result<int64_t> SourceRepo<K>::CountQueuedItems(const base::Context& ctx, int64_t run_id) {
  // Only the state is looked at. A deferred item that is still queued counts too, because
  // DeferItem sets a mark and leaves the state alone.
  auto n = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM " + std::string(Tables<K>::kItems) +
          " WHERE migration_id = ? AND state = 'queued'",
      run_id);
  if (!n) return base::Wrap(n.error(), "store: count queued items");
  return n;
}

// A run is open while an item is queued or being fetched, converted or handed over.
template <SourceKind K>
base::Result<bool> SourceRepo<K>::SettleMigration(const base::Context& ctx, int64_t run_id) {
  using T = Tables<K>;
  // Check and change are one statement, so an item cannot change between them. With items done,
  // failed and skipped the run becomes "done"; with one still converting it stays as it is. Paused
  // and cancelled runs are left alone.
  auto n =
      db_->Exec(ctx,
                "UPDATE " + std::string(T::kRuns) +
                    " SET state = 'done', updated_at = ?1 WHERE id = ?2 AND state IN ('queued', 'running') "
                    "AND NOT EXISTS (SELECT 1 FROM " +
                    std::string(T::kItems) +
                    " WHERE migration_id = ?2 AND state IN ('queued', 'fetching', 'converting', "
                    "'restoring'))",
                NowText(), run_id);
  if (!n) return base::Wrap(n.error(), "store: settle migration");
  // True means that this call closed the run. The state filter no longer matches afterwards, so a
  // repeated call gives false, and of several jobs ending together one gets true.
  return *n > 0;
}

// Marks the item so that ResumeMigration hands it out again. False means that nothing was written:
// the run is neither paused nor cancelled, or the item does not exist.
template <SourceKind K>
base::Result<bool> SourceRepo<K>::DeferItem(const base::Context& ctx, int64_t item_id) {
  using T = Tables<K>;
  // One statement: the run's state is read where the mark is written, so a resume cannot
  // slip between them and miss the item.
  auto n =
      db_->Exec(ctx,
                "UPDATE " + std::string(T::kItems) + " SET deferred = 1, updated_at = ? WHERE id = ? AND " +
                    "(SELECT state FROM " + std::string(T::kRuns) + " WHERE id = " + std::string(T::kItems) +
                    ".migration_id) IN ('paused', 'cancelled')",
                NowText(), item_id);
  if (!n) return base::Wrap(n.error(), "store: defer item");
  return *n > 0;
}

// Finds items by the account they were linked to through SetItemAccountID or
// FinishItemWithAccount. Items without an account have no match.
template <SourceKind K>
base::Result<std::vector<MigrationItemRow>> SourceRepo<K>::ListItemsOfAccount(const base::Context& ctx,
                                                                              int64_t account_id) {
  auto rows = db_->Query(ctx, SelectItems<K>("WHERE account_id = ? ORDER BY id"), account_id);
  if (!rows) return base::Wrap(rows.error(), "store: list items of account");
  return rows->All(kItemColumns);
}

// The member bodies live in this source file, so other files can link only to the kinds
// instantiated here. Members whose requires clause fails for a kind are left out of its
// instantiation.
template class SourceRepo<SourceKind::kWHM>;
template class SourceRepo<SourceKind::kDA>;

// Distinguishes two cases: an item without an account gives an empty optional, while an unknown
// item gives ErrNotFound. The latter is returned without a prefix.
template <SourceKind K>
base::Result<std::optional<int64_t>> ItemAccountID(sqlite::Conn& conn, int64_t item_id) {
  auto id = conn.QueryRow(
      [](const sqlite::Stmt& row) -> base::Result<std::optional<int64_t>> { return row.OptInt64(0); },
      "SELECT account_id FROM " + std::string(Tables<K>::kItems) + " WHERE id = ?", item_id);
  if (!id && !id.error().Is(ErrNotFound)) return base::Wrap(id.error(), "store: item account");
  return id;
}

// Sets the account and the end state in one statement on the caller's connection, so an item does
// not appear done without its account. It leaves the run's counter alone; CountItemDone adjusts
// that.
template <SourceKind K>
base::Result<void> FinishItemWithAccount(sqlite::Conn& conn, int64_t item_id, int64_t account_id,
                                         std::string_view log) {
  return ExecOne(conn, "finish item",
                 "UPDATE " + std::string(Tables<K>::kItems) +
                     " SET account_id = ?1, state = 'done', log = ?2, updated_at = ?3, finished_at = ?3 "
                     "WHERE id = ?4",
                 account_id, log, NowText(), item_id);
}

// Adds exactly one per call and does not check that an item was finished, so calling it twice for
// an item counts it twice. On the same connection it can share a transaction with
// FinishItemWithAccount.
template <SourceKind K>
base::Result<void> CountItemDone(sqlite::Conn& conn, int64_t run_id) {
  auto n = conn.Exec("UPDATE " + std::string(Tables<K>::kRuns) +
                         " SET done_items = done_items + 1, updated_at = ? WHERE id = ?",
                     NowText(), run_id);
  if (!n) return base::Wrap(n.error(), "store: count item done");
  return {};
}

// These are free function templates, so the class instantiations above do not cover them and each
// kind has to be named separately.
template base::Result<std::optional<int64_t>> ItemAccountID<SourceKind::kWHM>(sqlite::Conn&, int64_t);
template base::Result<std::optional<int64_t>> ItemAccountID<SourceKind::kDA>(sqlite::Conn&, int64_t);
template base::Result<void> FinishItemWithAccount<SourceKind::kWHM>(sqlite::Conn&, int64_t, int64_t,
                                                                    std::string_view);
template base::Result<void> FinishItemWithAccount<SourceKind::kDA>(sqlite::Conn&, int64_t, int64_t,
                                                                   std::string_view);
template base::Result<void> CountItemDone<SourceKind::kWHM>(sqlite::Conn&, int64_t);
template base::Result<void> CountItemDone<SourceKind::kDA>(sqlite::Conn&, int64_t);

// --- Writes that join the caller's transaction

template <SourceKind K>
base::Result<CreatedMigration> InsertMigration(sqlite::Conn& conn, const NewMigration<K>& in) {
  using T = Tables<K>;
  // Both limits are checked before the first write, so a refused request leaves no rows behind.
  // Refusing an empty run matters for SettleMigration too, which would find no open item and close
  // it at once.
  if (in.Items.empty()) return base::Errorf("store: empty migration");
  if (in.Items.size() > kMaxMigrationItems) {
    return base::Errorf("store: too many items (%d > %d)", in.Items.size(), kMaxMigrationItems);
  }
  // The run and its items share this time, so their created_at values agree however long the
  // inserts take.
  const std::string now = NowText();
  const std::string_view policy =
      in.CollisionPolicy.empty() ? types::kCollisionPolicySkip.str() : in.CollisionPolicy.str();

  // The order of these values must follow the marks in the SQL below. The state and the two
  // counters are literals there and take no parameter: eleven columns, but eight values.
  sqlite::Params run_params;
  run_params.Add(in.ServerID).Add(policy).Add(in.DefaultPackageID).Add(ClampConcurrency(in.Concurrency));
  // The total is taken from the list itself, so it agrees with the number of items inserted below.
  run_params.Add(static_cast<int64_t>(in.Items.size())).Add(in.InitiatedBy).Add(now).Add(now);
  std::string run_sql =
      "INSERT INTO " + std::string(T::kRuns) + " (" + std::string(T::kServerColumn) +
      ", state, collision_policy, default_package_id, concurrency, total_items, done_items, "
      "failed_items, initiated_by, created_at, updated_at";
  // The owner is both the last column and the last value, so the common part keeps its positions.
  // With it there are nine marks and nine parameters.
  if constexpr (kHasOwner<K>) {
    run_sql += ", owner_account_id) VALUES (?, 'queued', ?, ?, ?, ?, 0, 0, ?, ?, ?, ?)";
    run_params.Add(in.OwnerAccountID);
  } else {
    run_sql += ") VALUES (?, 'queued', ?, ?, ?, ?, 0, 0, ?, ?, ?)";
  }
  auto run_id = conn.Insert(run_sql, run_params);
  if (!run_id) return base::Wrap(run_id.error(), "store: insert migration");

  // Twelve columns with eleven bound values, as the state is the literal 'queued'. The deferred
  // mark is not named and takes the table's default.
  const std::string item_sql =
      "INSERT INTO " + std::string(T::kItems) +
      " (migration_id, source_user, source_domain, source_package, source_size_bytes, target_username, "
      "target_email, target_password_enc, target_package_id, state, created_at, updated_at) VALUES (?, ?, ?, "
      "?, "
      "?, ?, ?, ?, ?, 'queued', ?, ?)";
  // ItemIDs follows the order of in.Items, so the id at a position belongs to the item at that
  // same position.
  CreatedMigration out{.ID = *run_id, .ItemIDs = {}};
  out.ItemIDs.reserve(in.Items.size());
  for (const MigrationItemInsert& item : in.Items) {
    auto id = conn.Insert(item_sql, *run_id, item.SourceUser, item.SourceDomain, item.SourcePackage,
                          item.SourceSizeBytes, item.TargetUsername, item.TargetEmail, item.TargetPasswordEnc,
                          item.TargetPackageID, now, now);
    // The run and the earlier items have already been written at this point. The caller has to
    // roll back its transaction, as CreateMigration does by returning without a commit.
    if (!id) return base::Wrap(id.error(), "store: insert migration item %s", item.SourceUser);
    out.ItemIDs.push_back(*id);
  }
  return out;
}

// Sets the run going and returns the ids of the items that were deferred, for the caller to start
// again. The three statements belong in one transaction: if the marks were cleared but the ids
// lost, those items would not be handed out again.
template <SourceKind K>
base::Result<std::vector<int64_t>> ResumeMigration(sqlite::Conn& conn, int64_t run_id) {
  using T = Tables<K>;
  const std::string now = NowText();
  // The state changes first. From then on DeferItem's condition no longer holds for this run, so
  // no new mark is added while the marked items are collected. An unknown run ends the call here.
  if (auto set =
          ExecOne(conn, "resume migration",
                  "UPDATE " + std::string(T::kRuns) + " SET state = 'running', updated_at = ? WHERE id = ?",
                  now, run_id);
      !set)
    return set.error();
  // Takes only marked items, not those that are merely queued, so an item that was not deferred is
  // not handed out here.
  auto rows = conn.Query(
      "SELECT id FROM " + std::string(T::kItems) + " WHERE migration_id = ? AND deferred = 1 ORDER BY id",
      run_id);
  if (!rows) return base::Wrap(rows.error(), "store: deferred items");
  // The ids are read out completely before the next statement clears the marks that this query
  // selects by.
  auto ids = rows->All([](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); });
  if (!ids) return base::Wrap(ids.error(), "store: deferred items");
  // Without this a second pause and resume would hand out the same items again, even those
  // finished in the meantime.
  auto cleared = conn.Exec("UPDATE " + std::string(T::kItems) +
                               " SET deferred = 0, updated_at = ? WHERE migration_id = ? AND deferred = 1",
                           now, run_id);
  if (!cleared) return base::Wrap(cleared.error(), "store: deferred items");
  return ids;
}

template <SourceKind K>
base::Result<void> RequeueItem(sqlite::Conn& conn, int64_t run_id, int64_t item_id,
                               const types::MigrationItemState& from) {
  using T = Tables<K>;
  // The state is matched again here: a job may have moved the item since the caller read it.
  auto moved = ExecOne(conn, "requeue item",
                       "UPDATE " + std::string(T::kItems) +
                           " SET state = 'queued', log = 'retry', updated_at = ? WHERE id = ? AND "
                           "migration_id = ? AND state = ?",
                       NowText(), item_id, run_id, from);
  // No match means that the item is unknown, belongs to another run or has left the state the
  // caller saw. Stopping here keeps the counter below unchanged.
  if (!moved) return moved;
  // Only a failed item was counted in failed_items. An item requeued from another state, such as
  // "skipped", must not lower that number.
  if (from != types::kMigrationItemStateFailed) return {};
  // Takes back the earlier failure, so the item is not counted twice when it ends again: 3 becomes
  // 2. MAX keeps a counter that is already 0 from turning negative.
  auto n = conn.Exec("UPDATE " + std::string(T::kRuns) +
                         " SET failed_items = MAX(failed_items - 1, 0), updated_at = ? WHERE id = ?",
                     NowText(), run_id);
  if (!n) return base::Wrap(n.error(), "store: requeue item");
  return {};
}

// As with the instantiations above, a new kind of source needs its own line here for each
// function, or callers in other files will not link.
template base::Result<CreatedMigration> InsertMigration<SourceKind::kWHM>(sqlite::Conn&,
                                                                          const NewWHMMigration&);
template base::Result<CreatedMigration> InsertMigration<SourceKind::kDA>(sqlite::Conn&,
                                                                         const NewDAMigration&);
template base::Result<std::vector<int64_t>> ResumeMigration<SourceKind::kWHM>(sqlite::Conn&, int64_t);
template base::Result<std::vector<int64_t>> ResumeMigration<SourceKind::kDA>(sqlite::Conn&, int64_t);
template base::Result<void> RequeueItem<SourceKind::kWHM>(sqlite::Conn&, int64_t, int64_t,
                                                          const types::MigrationItemState&);
template base::Result<void> RequeueItem<SourceKind::kDA>(sqlite::Conn&, int64_t, int64_t,
                                                         const types::MigrationItemState&);

}  // namespace vestrion::store
