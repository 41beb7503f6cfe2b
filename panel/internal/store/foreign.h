// Registered foreign source servers and the migration runs from them. The two kinds of
// source (WHM and DirectAdmin) keep tables of their own with one shape; SourceRepo<K> works
// on the tables of kind K, and ForeignRepo gives each operation its name per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

using types::SourceKind;

// --- Foreign source servers ------------------------------------------------------------------

// ServerRow is a registered source with its sealed credentials (empty when NULL): the API
// token (WHM) or login key (DirectAdmin), and the SSH private key. Handlers answer Server
// alone; the sealed bytes never leave the panel.
template <SourceKind K>
struct ServerRow {
  types::ForeignServer<K> Server;
  std::vector<uint8_t> CredentialEnc;
  std::vector<uint8_t> SSHKeyEnc;

  friend bool operator==(const ServerRow&, const ServerRow&) = default;
};
using WHMServerRow = ServerRow<SourceKind::kWHM>;
using DAServerRow = ServerRow<SourceKind::kDA>;

// ServerInsert registers a source. Empty values take the kind's defaults: port 2087, user
// "root" (WHM) or port 2222, user "admin", scope "admin" (DirectAdmin), and transport "ssh";
// empty credentials are stored as NULL. SSHPort is kept as given. Creator, OwnerAccountID
// and Scope are DirectAdmin's and not stored for WHM.
template <SourceKind K>
struct ServerInsert {
  std::string Label;
  std::string Hostname;
  int64_t Port = 0;
  std::string User;
  std::vector<uint8_t> CredentialEnc;
  std::string Creator;
  std::string SSHUser;
  int64_t SSHPort = 0;
  std::vector<uint8_t> SSHKeyEnc;
  std::string SSHPubKeyFP;
  std::string TLSFingerprint;
  std::string SSHHostFP;
  std::string PreferredTransport;
  std::optional<int64_t> OwnerAccountID;
  std::string Scope;
};
using WHMServerInsert = ServerInsert<SourceKind::kWHM>;
using DAServerInsert = ServerInsert<SourceKind::kDA>;

// ServerPatch changes the fields that are present, empty values included; an empty
// credential is stored as NULL. Owner and creation time are fixed; Creator and Scope are
// DirectAdmin's and left alone for WHM.
template <SourceKind K>
struct ServerPatch {
  std::optional<std::string> Label;
  std::optional<std::string> Hostname;
  std::optional<int64_t> Port;
  std::optional<std::string> User;
  std::optional<std::vector<uint8_t>> CredentialEnc;
  std::optional<std::string> Creator;
  std::optional<std::string> SSHUser;
  std::optional<int64_t> SSHPort;
  std::optional<std::vector<uint8_t>> SSHKeyEnc;
  std::optional<std::string> SSHPubKeyFP;
  std::optional<std::string> TLSFingerprint;
  std::optional<std::string> SSHHostFP;
  std::optional<std::string> PreferredTransport;
  std::optional<base::Time> LastProbedAt;
  std::optional<std::string> LastStatus;
  std::optional<std::string> Scope;
};
using WHMServerPatch = ServerPatch<SourceKind::kWHM>;
using DAServerPatch = ServerPatch<SourceKind::kDA>;

// --- Foreign migration runs and items --------------------------------------------------------

// MigrationItemInsert is one source account of a new migration run; the target password
// comes sealed by the caller.
struct MigrationItemInsert {
  std::string SourceUser;
  std::string SourceDomain;
  std::string SourcePackage;
  int64_t SourceSizeBytes = 0;
  std::string TargetUsername;
  std::string TargetEmail;
  std::vector<uint8_t> TargetPasswordEnc;
  int64_t TargetPackageID = 0;
};

// A run holds at most this many items.
inline constexpr size_t kMaxMigrationItems = 1000;

// NewMigration is the input of a run's creation. Concurrency is kept within 1..16 (0 or
// less means 2); an empty collision policy means "skip". OwnerAccountID is DirectAdmin's.
template <SourceKind K>
struct NewMigration {
  int64_t ServerID = 0;
  types::CollisionPolicy CollisionPolicy;
  std::optional<int64_t> DefaultPackageID;
  int64_t Concurrency = 0;
  int64_t InitiatedBy = 0;
  std::optional<int64_t> OwnerAccountID;
  std::vector<MigrationItemInsert> Items;
};
using NewWHMMigration = NewMigration<SourceKind::kWHM>;
using NewDAMigration = NewMigration<SourceKind::kDA>;

// CreatedMigration is a new run's id and its items' ids in the order given.
struct CreatedMigration {
  int64_t ID = 0;
  std::vector<int64_t> ItemIDs;
};

// MigrationItemRow is an item with its sealed target password; handlers answer Item only.
struct MigrationItemRow {
  types::MigrationItem Item;
  std::vector<uint8_t> TargetPasswordEnc;

  friend bool operator==(const MigrationItemRow&, const MigrationItemRow&) = default;
};

// SourceRepo is the store's work on the tables of one kind of source. Database errors are
// wrapped with the operation; updates of a missing row are ErrNotFound where noted.
template <SourceKind K>
class SourceRepo {
 public:
  using Server = ServerRow<K>;
  using Migration = types::ForeignMigration<K>;

  explicit SourceRepo(sqlite::Database& db) : db_(&db) {}

  // CreateServer fails with the kind's "already registered" error for a known host.
  base::Result<int64_t> CreateServer(const base::Context& ctx, const ServerInsert<K>& in);
  base::Result<Server> GetServer(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Server>> ListServers(const base::Context& ctx);
  // ListServersForOwner lists the sources an account owns (DirectAdmin).
  base::Result<std::vector<Server>> ListServersForOwner(
      const base::Context& ctx, int64_t owner_account_id) requires types::SourceTraits<K>::kHasOwner;
  // UpdateServer writes the present fields; with none present it does nothing at all.
  base::Result<void> UpdateServer(const base::Context& ctx, int64_t id, const ServerPatch<K>& patch);
  base::Result<void> DeleteServer(const base::Context& ctx, int64_t id);
  // ServerHasActiveMigrations: a run of the source is queued, running or paused.
  base::Result<bool> ServerHasActiveMigrations(const base::Context& ctx, int64_t id);

  // CreateMigration stores a queued run with its 1 to 1000 items in one transaction.
  base::Result<CreatedMigration> CreateMigration(const base::Context& ctx, const NewMigration<K>& in);
  base::Result<Migration> GetMigration(const base::Context& ctx, int64_t id);
  // ListMigrations lists newest first; an empty state lists every run.
  base::Result<std::vector<Migration>> ListMigrations(const base::Context& ctx, std::string_view state);
  // ListMigrationsForOwner never lists runs without an owner (DirectAdmin).
  base::Result<std::vector<Migration>> ListMigrationsForOwner(
      const base::Context& ctx, int64_t owner_account_id,
      std::string_view state) requires types::SourceTraits<K>::kHasOwner;
  base::Result<void> SetMigrationState(const base::Context& ctx, int64_t id,
                                       const types::MigrationState& state);
  // IncrementMigrationCounters adds the deltas (negative ones too); an unknown run is no error.
  base::Result<void> IncrementMigrationCounters(const base::Context& ctx, int64_t id, int64_t done_delta,
                                                int64_t failed_delta);
  base::Result<std::vector<MigrationItemRow>> ListMigrationItems(const base::Context& ctx, int64_t run_id);
  base::Result<MigrationItemRow> GetMigrationItem(const base::Context& ctx, int64_t item_id);
  // SetItemState replaces the log; "fetching" stamps started_at, an end state finished_at.
  base::Result<void> SetItemState(const base::Context& ctx, int64_t item_id,
                                  const types::MigrationItemState& state, std::string_view log);
  base::Result<void> SetItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id);
  base::Result<void> SetItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes);
  base::Result<int64_t> CountQueuedItems(const base::Context& ctx, int64_t run_id);
  // SettleMigration sets a "queued" or "running" run "done" once none of its items is queued
  // or in work, in one statement, and reports whether it did. A paused or cancelled run
  // keeps the state it was given.
  base::Result<bool> SettleMigration(const base::Context& ctx, int64_t run_id);
  // DeferItem marks the item deferred while its run is paused or cancelled, and reports
  // whether it did: a run resumed since the item's job read it defers nothing, and the job
  // goes on with the item.
  base::Result<bool> DeferItem(const base::Context& ctx, int64_t item_id);
  // ListItemsOfAccount lists the items linked to an account, in id order.
  base::Result<std::vector<MigrationItemRow>> ListItemsOfAccount(const base::Context& ctx,
                                                                 int64_t account_id);

 private:
  sqlite::Database* db_;  // panel.db
};

extern template class SourceRepo<SourceKind::kWHM>;
extern template class SourceRepo<SourceKind::kDA>;

// The end of an item whose account is made, written inside the transaction that makes the
// account and queues its jobs: a job run again after a lost lease finds the link and makes no
// second account.

// ItemAccountID reads the account linked to the item (absent: none yet); ErrNotFound for an
// unknown item.
template <SourceKind K>
base::Result<std::optional<int64_t>> ItemAccountID(sqlite::Conn& conn, int64_t item_id);
// FinishItemWithAccount links the account and sets the item "done" with log.
template <SourceKind K>
base::Result<void> FinishItemWithAccount(sqlite::Conn& conn, int64_t item_id, int64_t account_id,
                                         std::string_view log);
// CountItemDone adds one to the run's done counter; an unknown run is no error.
template <SourceKind K>
base::Result<void> CountItemDone(sqlite::Conn& conn, int64_t run_id);

// ForeignRepo names each operation per kind of source. Credentials arrive sealed and are
// stored as given.
class ForeignRepo {
 public:
  explicit ForeignRepo(sqlite::Database& db) : whm_(db), da_(db) {}

  SourceRepo<SourceKind::kWHM>& WHM() { return whm_; }
  SourceRepo<SourceKind::kDA>& DA() { return da_; }
  // Of gives the tables of kind K, for code written once for both kinds.
  template <SourceKind K>
  SourceRepo<K>& Of() {
    if constexpr (K == SourceKind::kWHM) {
      return whm_;
    } else {
      return da_;
    }
  }

  // --- Foreign source servers
  base::Result<int64_t> CreateWHMServer(const base::Context& ctx, const WHMServerInsert& in) {
    return whm_.CreateServer(ctx, in);
  }
  base::Result<WHMServerRow> GetWHMServer(const base::Context& ctx, int64_t id) {
    return whm_.GetServer(ctx, id);
  }
  base::Result<std::vector<WHMServerRow>> ListWHMServers(const base::Context& ctx) {
    return whm_.ListServers(ctx);
  }
  base::Result<void> UpdateWHMServer(const base::Context& ctx, int64_t id, const WHMServerPatch& patch) {
    return whm_.UpdateServer(ctx, id, patch);
  }
  base::Result<void> DeleteWHMServer(const base::Context& ctx, int64_t id) {
    return whm_.DeleteServer(ctx, id);
  }
  base::Result<bool> WHMServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
    return whm_.ServerHasActiveMigrations(ctx, id);
  }
  base::Result<int64_t> CreateDAServer(const base::Context& ctx, const DAServerInsert& in) {
    return da_.CreateServer(ctx, in);
  }
  base::Result<DAServerRow> GetDAServer(const base::Context& ctx, int64_t id) {
    return da_.GetServer(ctx, id);
  }
  base::Result<std::vector<DAServerRow>> ListDAServers(const base::Context& ctx) {
    return da_.ListServers(ctx);
  }
  base::Result<std::vector<DAServerRow>> ListDAServersForOwner(const base::Context& ctx,
                                                               int64_t owner_account_id) {
    return da_.ListServersForOwner(ctx, owner_account_id);
  }
  base::Result<void> UpdateDAServer(const base::Context& ctx, int64_t id, const DAServerPatch& patch) {
    return da_.UpdateServer(ctx, id, patch);
  }
  base::Result<void> DeleteDAServer(const base::Context& ctx, int64_t id) {
    return da_.DeleteServer(ctx, id);
  }
  base::Result<bool> DAServerHasActiveMigrations(const base::Context& ctx, int64_t id) {
    return da_.ServerHasActiveMigrations(ctx, id);
  }

  // --- Foreign migration runs and items
  base::Result<CreatedMigration> CreateWHMMigration(const base::Context& ctx, const NewWHMMigration& in) {
    return whm_.CreateMigration(ctx, in);
  }
  base::Result<types::WHMMigration> GetWHMMigration(const base::Context& ctx, int64_t id) {
    return whm_.GetMigration(ctx, id);
  }
  base::Result<std::vector<types::WHMMigration>> ListWHMMigrations(const base::Context& ctx,
                                                                   std::string_view state) {
    return whm_.ListMigrations(ctx, state);
  }
  base::Result<void> SetWHMMigrationState(const base::Context& ctx, int64_t id,
                                          const types::MigrationState& state) {
    return whm_.SetMigrationState(ctx, id, state);
  }
  base::Result<void> IncrementWHMMigrationCounters(const base::Context& ctx, int64_t id, int64_t done_delta,
                                                   int64_t failed_delta) {
    return whm_.IncrementMigrationCounters(ctx, id, done_delta, failed_delta);
  }
  base::Result<std::vector<MigrationItemRow>> ListWHMMigrationItems(const base::Context& ctx,
                                                                    int64_t run_id) {
    return whm_.ListMigrationItems(ctx, run_id);
  }
  base::Result<MigrationItemRow> GetWHMMigrationItem(const base::Context& ctx, int64_t item_id) {
    return whm_.GetMigrationItem(ctx, item_id);
  }
  base::Result<void> SetWHMItemState(const base::Context& ctx, int64_t item_id,
                                     const types::MigrationItemState& state, std::string_view log) {
    return whm_.SetItemState(ctx, item_id, state, log);
  }
  base::Result<void> SetWHMItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id) {
    return whm_.SetItemAccountID(ctx, item_id, account_id);
  }
  base::Result<void> SetWHMItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes) {
    return whm_.SetItemBytesFetched(ctx, item_id, bytes);
  }
  base::Result<int64_t> CountQueuedWHMItems(const base::Context& ctx, int64_t run_id) {
    return whm_.CountQueuedItems(ctx, run_id);
  }
  base::Result<CreatedMigration> CreateDAMigration(const base::Context& ctx, const NewDAMigration& in) {
    return da_.CreateMigration(ctx, in);
  }
  base::Result<types::DAMigration> GetDAMigration(const base::Context& ctx, int64_t id) {
    return da_.GetMigration(ctx, id);
  }
  base::Result<std::vector<types::DAMigration>> ListDAMigrations(const base::Context& ctx,
                                                                 std::string_view state) {
    return da_.ListMigrations(ctx, state);
  }
  base::Result<std::vector<types::DAMigration>> ListDAMigrationsForOwner(const base::Context& ctx,
                                                                         int64_t owner_account_id,
                                                                         std::string_view state) {
    return da_.ListMigrationsForOwner(ctx, owner_account_id, state);
  }
  base::Result<void> SetDAMigrationState(const base::Context& ctx, int64_t id,
                                         const types::MigrationState& state) {
    return da_.SetMigrationState(ctx, id, state);
  }
  base::Result<void> IncrementDAMigrationCounters(const base::Context& ctx, int64_t id, int64_t done_delta,
                                                  int64_t failed_delta) {
    return da_.IncrementMigrationCounters(ctx, id, done_delta, failed_delta);
  }
  base::Result<std::vector<MigrationItemRow>> ListDAMigrationItems(const base::Context& ctx, int64_t run_id) {
    return da_.ListMigrationItems(ctx, run_id);
  }
  base::Result<MigrationItemRow> GetDAMigrationItem(const base::Context& ctx, int64_t item_id) {
    return da_.GetMigrationItem(ctx, item_id);
  }
  base::Result<void> SetDAItemState(const base::Context& ctx, int64_t item_id,
                                    const types::MigrationItemState& state, std::string_view log) {
    return da_.SetItemState(ctx, item_id, state, log);
  }
  base::Result<void> SetDAItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id) {
    return da_.SetItemAccountID(ctx, item_id, account_id);
  }
  base::Result<void> SetDAItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes) {
    return da_.SetItemBytesFetched(ctx, item_id, bytes);
  }
  base::Result<int64_t> CountQueuedDAItems(const base::Context& ctx, int64_t run_id) {
    return da_.CountQueuedItems(ctx, run_id);
  }

 private:
  SourceRepo<SourceKind::kWHM> whm_;
  SourceRepo<SourceKind::kDA> da_;
};

// --- Writes that join the caller's transaction (a run's rows with the jobs that work on them)

// InsertMigration stores a queued run with its 1 to 1000 items through conn; CreateMigration
// is it in a transaction of its own.
template <SourceKind K>
base::Result<CreatedMigration> InsertMigration(sqlite::Conn& conn, const NewMigration<K>& in);
// ResumeMigration sets the run "running" (ErrNotFound for an unknown run) and answers the
// ids of its deferred items, their marks cleared: the caller queues a job for each in the
// same transaction.
template <SourceKind K>
base::Result<std::vector<int64_t>> ResumeMigration(sqlite::Conn& conn, int64_t run_id);
// RequeueItem puts the item of run_id back to "queued" with the log "retry" while it is still
// in state from (ErrNotFound otherwise); an item that had failed leaves the failed count.
template <SourceKind K>
base::Result<void> RequeueItem(sqlite::Conn& conn, int64_t run_id, int64_t item_id,
                               const types::MigrationItemState& from);

}  // namespace vestrion::store
