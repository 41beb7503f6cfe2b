// Archive builds and backup destinations. The backup tables answer the database's errors
// unchanged, read flags as set only for 1 and times that do not parse as the zero time.
// Destination credentials arrive sealed by the caller and are kept as opaque bytes.
#include "panel/internal/store/backups.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

constexpr int64_t kDefaultArchiveListLimit = 50;

// Pairs each column with its member and serves both as the SELECT list and as the row reader, so
// the two cannot drift apart. The INSERT text below names its columns by hand and must be changed
// separately.
constexpr auto kArchiveBuildColumns = [] {
  using B = ArchiveBuild;
  return ColumnsOf<B>(Col("id", &B::ID), Col("account_id", &B::AccountID),
                      Col("requested_by", &B::RequestedBy), Col("state", &B::State),
                      Col("components", &B::ComponentsJSON), Col("path", &B::Path),
                      Col("size_bytes", &B::SizeBytes), Col("error", &B::Error),
                      Col("created_at", &B::CreatedAt, kLenient), Col("updated_at", &B::UpdatedAt, kLenient));
}();
// The trailing blank lets a WHERE clause be appended directly. The column table is constexpr, so
// it is ready before this string is built at program start.
const std::string kSelectArchiveBuilds = "SELECT " + kArchiveBuildColumns.Select() + " FROM archive_builds ";

// last_meta_at is read as nullable text and not as a time, so the stored digits reach the caller
// unchanged.
constexpr auto kDestinationColumns = [] {
  using D = BackupDestination;
  return ColumnsOf<D>(Col("id", &D::ID), Col("name", &D::Name), Col("kind", &D::Kind),
                      Col("repo_url", &D::RepoURL), Col("enc_credentials", &D::EncCredentials),
                      Col("disabled", &D::Disabled, kLenient), Col("meta_enabled", &D::MetaEnabled, kLenient),
                      Col("requires_recredential", &D::RequiresRecredential, kLenient),
                      Col("last_meta_at", &D::LastMetaAt), Col("meta_error_code", &D::MetaErrorCode),
                      Col("meta_error", &D::MetaError), Col("meta_error_at", &D::MetaErrorAt),
                      Col("created_at", &D::CreatedAt, kLenient), Col("updated_at", &D::UpdatedAt, kLenient));
}();
const std::string kSelectDestinations =
    "SELECT " + kDestinationColumns.Select() + " FROM backup_destinations ";

}  // namespace

// --- Archive builds

base::Result<void> InsertArchiveBuild(sqlite::Conn& conn, ArchiveBuild& build) {
  const std::string now = NowText();
  // Runs on the caller's connection, so a transaction open there covers the row too. A requester
  // that is not Valid is stored as NULL. BackupRepo::InsertArchiveBuild holds the same statement;
  // change both together.
  auto id = conn.Insert(
      "INSERT INTO archive_builds (account_id, requested_by, state, components, path, size_bytes, error, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, '', 0, '', ?, ?)",
      build.AccountID, OptionalOf(build.RequestedBy), kArchiveBuildPending, build.ComponentsJSON, now, now);
  if (!id) return id.error();
  // Reached only after the insert succeeded, so a failure leaves build as it was. Only the id and
  // the state are filled in; the stored times have to be read through GetArchiveBuild.
  build.ID = *id;
  build.State = kArchiveBuildPending;
  return {};
}

// Stores the same row as the free function, but through the repo's own database handle, for
// callers that hold no connection.
base::Result<void> BackupRepo::InsertArchiveBuild(const base::Context& ctx, ArchiveBuild& build) {
  const std::string now = NowText();
  auto id = db_->Insert(
      ctx,
      "INSERT INTO archive_builds (account_id, requested_by, state, components, path, size_bytes, error, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, '', 0, '', ?, ?)",
      build.AccountID, OptionalOf(build.RequestedBy), kArchiveBuildPending, build.ComponentsJSON, now, now);
  if (!id) return id.error();
  build.ID = *id;
  build.State = kArchiveBuildPending;
  return {};
}

// Writes all four values each time, so an empty path, a zero size or an empty error text erases
// what an earlier state stored. The old state is not checked, which leaves the order of the steps
// to the caller, and an id without a row is no error.
base::Result<void> BackupRepo::UpdateArchiveBuildState(const base::Context& ctx, int64_t id,
                                                       const ArchiveBuildState& state, std::string_view path,
                                                       int64_t size_bytes, std::string_view error_text) {
  return ExecPlain(*db_, ctx,
                   "UPDATE archive_builds SET state = ?, path = ?, size_bytes = ?, error = ?, updated_at = ? "
                   "WHERE id = ?",
                   state, path, size_bytes, error_text, NowText(), id);
}

base::Result<std::vector<ArchiveBuild>> BackupRepo::ListArchiveBuildsForAccount(const base::Context& ctx,
                                                                                int64_t account_id,
                                                                                int64_t limit) {
  // SQLite takes a negative LIMIT as no limit at all, so -1 has to become 50 here, as 0 does. The
  // id breaks ties between builds with equal created_at, which keeps the order stable.
  auto rows = db_->Query(
      ctx,
      std::string(kSelectArchiveBuilds) + "WHERE account_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      account_id, limit < 1 ? kDefaultArchiveListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kArchiveBuildColumns);
}

base::Result<ArchiveBuild> BackupRepo::GetArchiveBuild(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kArchiveBuildColumns, std::string(kSelectArchiveBuilds) + "WHERE id = ?", id);
}

base::Result<void> BackupRepo::DeleteArchiveBuild(const base::Context& ctx, int64_t id) {
  // Removes the row only; a file at the stored path stays where it is.
  return ExecPlain(*db_, ctx, "DELETE FROM archive_builds WHERE id = ?", id);
}

// --- Backup destinations

base::Result<void> BackupRepo::InsertBackupDestination(const base::Context& ctx, BackupDestination& dest) {
  const std::string now = NowText();
  // The meta times and error fields are left to the table's defaults. A name already taken fails
  // on the UNIQUE constraint, and dest then keeps its old ID.
  auto id = db_->Insert(
      ctx,
      "INSERT INTO backup_destinations (name, kind, repo_url, enc_credentials, disabled, meta_enabled, "
      "requires_recredential, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      dest.Name, dest.Kind, dest.RepoURL, dest.EncCredentials, dest.Disabled, dest.MetaEnabled,
      dest.RequiresRecredential, now, now);
  if (!id) return id.error();
  dest.ID = *id;
  return {};
}

// Replaces the sealed credentials and the flags along with the rest, so a caller that changes one
// setting must pass the stored values for the others. The creation time and the meta results are
// not written, whatever dest holds.
base::Result<void> BackupRepo::UpdateBackupDestination(const base::Context& ctx,
                                                       const BackupDestination& dest) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE backup_destinations SET name = ?, kind = ?, repo_url = ?, enc_credentials = ?, disabled = ?, "
      "meta_enabled = ?, requires_recredential = ?, updated_at = ? WHERE id = ?",
      dest.Name, dest.Kind, dest.RepoURL, dest.EncCredentials, dest.Disabled, dest.MetaEnabled,
      dest.RequiresRecredential, NowText(), dest.ID);
}

base::Result<void> BackupRepo::UpdateBackupDestinationRepoURL(const base::Context& ctx, int64_t id,
                                                              std::string_view url) {
  return ExecPlain(*db_, ctx, "UPDATE backup_destinations SET repo_url = ?, updated_at = ? WHERE id = ?", url,
                   NowText(), id);
}

base::Result<void> BackupRepo::MarkBackupDestinationMetaEmitted(const base::Context& ctx, int64_t id,
                                                                base::Time at) {
  // Success wipes the last failure in the same statement, so a fresh last_meta_at never stands
  // beside an older error. The given time goes to last_meta_at, while updated_at takes the current
  // time.
  return ExecPlain(*db_, ctx,
                   "UPDATE backup_destinations SET last_meta_at = ?, meta_error_code = '', meta_error = '', "
                   "meta_error_at = '', updated_at = ? WHERE id = ?",
                   at, NowText(), id);
}

base::Result<void> BackupRepo::MarkBackupDestinationMetaFailed(const base::Context& ctx, int64_t id,
                                                               std::string_view code,
                                                               std::string_view error_text, base::Time at) {
  // last_meta_at keeps its value, so the last success can still be read beside the failure.
  return ExecPlain(*db_, ctx,
                   "UPDATE backup_destinations SET meta_error_code = ?, meta_error = ?, meta_error_at = ?, "
                   "updated_at = ? WHERE id = ?",
                   code, error_text, at, NowText(), id);
}

base::Result<std::vector<BackupDestination>> BackupRepo::ListBackupDestinations(const base::Context& ctx) {
  auto rows = db_->Query(ctx, std::string(kSelectDestinations) + "ORDER BY name");
  if (!rows) return rows.error();
  return rows->All(kDestinationColumns);
}

base::Result<BackupDestination> BackupRepo::GetBackupDestination(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kDestinationColumns, std::string(kSelectDestinations) + "WHERE id = ?", id);
}

base::Result<void> BackupRepo::DeleteBackupDestination(const base::Context& ctx, int64_t id) {
  // The jobs on the destination, their runs and their snapshot rows go with it; the database does
  // that, not code here.
  return ExecPlain(*db_, ctx, "DELETE FROM backup_destinations WHERE id = ?", id);
}

}  // namespace vestrion::store
