// The migration kinds' declarations: one body for both kinds of source, their differences in
// a table of traits.
#include "panel/internal/jobs/kinds_migrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/importflow/collision.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/passhash/passhash.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"

VESTRION_JSON_INSTANTIATE(vestrion::jobs::MigrateAccountPayload)

namespace vestrion::jobs {

using types::SourceKind;

// --- Names

std::string sanitiseName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A character of several bytes is one character; a byte that starts none is one too.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool whole = i + len <= text.size();
    for (size_t k = 1; whole && k < len; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    i += whole ? len : 1;
  }
  return out;
}

std::string DAStagingName(const types::MigrationItem& item) {
  return base::Format("da-mig-%d-%d-%s.vra", item.MigrationID, item.ID, sanitiseName(item.SourceUser));
}

std::string WHMStagingName(const types::MigrationItem& item) {
  return base::Format("whm-mig-%d-%d-%s.vra", item.MigrationID, item.ID, sanitiseName(item.SourceUser));
}

std::string PreOverwriteName(int64_t account_id, std::string_view username, base::Time now) {
  // "2024-05-01T10:20:30Z" gives "20240501-102030".
  std::string stamp;
  for (char ch : base::FormatRFC3339(now)) {
    if (ch >= '0' && ch <= '9') stamp += ch;
    if (ch == 'T') stamp += '-';
  }
  return base::Format("pre-overwrite-%d-%s-%s.vra", account_id, username, stamp);
}

base::Result<uint32_t> readOldUID(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  auto reader = archive::Reader::New(std::make_unique<archive::FdSource>(std::move(fd)));
  if (!reader) return reader.error();
  archive::ReadResult res = (*reader)->ReadAll();
  (void)(*reader)->Close();
  if (res.Err) return res.Err;
  if (!res.Manifest) return archive::ErrManifestNotFound;
  return res.Manifest->Account.UID;
}

// --- The counting reader

template <SourceKind K>
base::Result<size_t> MigrationCountingReader<K>::Read(std::span<char> buf) {
  auto n = inner_.Read(buf);
  if (!n) return n;
  total_ += static_cast<int64_t>(*n);
  if (total_ - last_written_ >= kMigrationProgressStep) {
    last_written_ = total_;
    (void)store_.template Of<K>().SetItemBytesFetched(base::Context::Background(), item_id_, total_);
  }
  return n;
}

namespace {

// --- What differs between the two kinds

template <SourceKind K>
struct Traits;

template <>
struct Traits<SourceKind::kDA> {
  using Server = store::DAServerRow;
  using Run = types::DAMigration;
  static constexpr std::string_view kPayloadName = "da.migrate";
  static constexpr std::string_view kNoKey =
      "da.migrate: no backup key configured (DirectAdmin migration requires encryption-at-rest)";
  static constexpr std::string_view kServerLoad = "load da_server: %w";
  static constexpr std::string_view kStream = "stream backup: %w";
  static constexpr std::string_view kConvertLog = "running directadmin.Convert";
  static constexpr std::string_view kCloseWarning = "da.migrate: source stream close warning";
  static constexpr std::string_view kItemFailed = "da.migrate: item failed";
  static std::string StagingName(const types::MigrationItem& item) { return DAStagingName(item); }
  static auto Builder(const KindDeps& deps) {
    return deps.MigrationSources.DA ? deps.MigrationSources.DA : PanelMigrationSources().DA;
  }
  static directadmin::Conversion Convert(archive::ByteSource& in, archive::ByteSink& out,
                                         std::string_view host) {
    return directadmin::Convert(in, out, host, kMigrationMaxBytes, nullptr);
  }
  // A reseller's run makes the reseller's own customers.
  static std::optional<int64_t> Parent(const Run& run) { return run.OwnerAccountID; }
  static int64_t Initiator(const Run& run) { return run.OwnerAccountID.value_or(run.InitiatedBy); }
};

template <>
struct Traits<SourceKind::kWHM> {
  using Server = store::WHMServerRow;
  using Run = types::WHMMigration;
  static constexpr std::string_view kPayloadName = "whm.migrate";
  static constexpr std::string_view kNoKey =
      "whm.migrate: no backup key configured (cPanel migration requires encryption-at-rest)";
  static constexpr std::string_view kServerLoad = "load whm_server: %w";
  static constexpr std::string_view kStream = "stream pkgacct: %w";
  static constexpr std::string_view kConvertLog = "running cpanel.Convert";
  static constexpr std::string_view kCloseWarning = "whm.migrate: source stream close warning";
  static constexpr std::string_view kItemFailed = "whm.migrate: item failed";
  static std::string StagingName(const types::MigrationItem& item) { return WHMStagingName(item); }
  static auto Builder(const KindDeps& deps) {
    return deps.MigrationSources.WHM ? deps.MigrationSources.WHM : PanelMigrationSources().WHM;
  }
  static cpanel::Conversion Convert(archive::ByteSource& in, archive::ByteSink& out, std::string_view host) {
    return cpanel::Convert(in, out, host, kMigrationMaxBytes, nullptr);
  }
  static std::optional<int64_t> Parent(const Run& /*run*/) { return std::nullopt; }
  static int64_t Initiator(const Run& run) { return run.InitiatedBy; }
};

// --- Results

struct DeferredResult {
  std::string Status = "deferred";
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &DeferredResult::Status),
                              Field("reason", &DeferredResult::Reason));
  }
};

struct SkippedResult {
  std::string Status = "skipped";
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &SkippedResult::Status));
  }
};

struct FailedResult {
  std::string Status = "failed";
  std::string Err;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &FailedResult::Status), Field("err", &FailedResult::Err));
  }
};

struct QueuedResult {
  std::string Status = "queued_account";
  int64_t AccountID = 0;
  uint32_t NewUID = 0;
  uint32_t OldUID = 0;
  std::string FinalUser;
  std::string Action;
  std::string Snapshot;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = QueuedResult;
    return base::json::Fields(Field("status", &R::Status), Field("account_id", &R::AccountID),
                              Field("new_uid", &R::NewUID), Field("old_uid", &R::OldUID),
                              Field("final_user", &R::FinalUser), Field("action", &R::Action),
                              Field("snapshot", &R::Snapshot));
  }
};

// The longest failure text an item keeps.
constexpr size_t kMaxFailureText = 4096;

// FailureText cuts the error's text to its first 4096 bytes and marks the cut; a cut inside a
// character of several bytes goes back to the start of that character, so the log stays text.
std::string FailureText(const base::Error& err) {
  std::string text = err.Message();
  if (text.size() <= kMaxFailureText) return text;
  size_t cut = kMaxFailureText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

void RemoveFile(const std::string& path) {
  (void)::unlink(path.c_str());
}

// EnsureDir makes dir with mode 0700 when it is missing.
base::Result<void> EnsureDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::PathError("mkdir", dir, ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

// ErrItemLinked: the item's account was made by an earlier run of its job.
const base::Error ErrItemLinked = base::Sentinel("migration item already has its account");

// Migration carries one job of either kind out.
template <SourceKind K>
class Migration {
 public:
  using T = Traits<K>;

  Migration(const KindDeps& deps, const base::Context& ctx) : deps_(deps), ctx_(ctx) {}

  base::Result<std::string> Run(const MigrateAccountPayload& p);

 private:
  store::SourceRepo<K>& Repo() const { return deps_.Repos->Foreign.template Of<K>(); }
  // Fail records the item's failure and answers the "failed" result.
  base::Result<std::string> Fail(const base::Error& err);
  // Settle finishes the run once none of its items is queued or in work.
  void Settle() const;
  base::Result<std::string> Skip();
  base::Result<std::string> Provision(const std::string& staging, const importflow::Collision& decision,
                                      uint32_t old_uid, const types::Package& pkg, const std::string& hash);
  // Linked answers the success of a run before this one, which made the item's account.
  base::Result<std::string> Linked(int64_t account_id);
  void KeepPins(const types::ForeignServer<K>& server, const MigrationSource::Fingerprints& seen);
  importflow::Snapshotter MakeSnapshotter() const;
  importflow::CollisionOwner Owner() const;

  const KindDeps& deps_;
  const base::Context& ctx_;
  store::MigrationItemRow row_;
  typename T::Run run_;
};

template <SourceKind K>
base::Result<std::string> Migration<K>::Fail(const base::Error& err) {
  const std::string text = FailureText(err);
  (void)Repo().SetItemState(ctx_, row_.Item.ID, types::kMigrationItemStateFailed, text);
  (void)Repo().IncrementMigrationCounters(ctx_, run_.ID, 0, 1);
  Settle();
  deps_.Log.Warn(T::kItemFailed, {{"item", row_.Item.ID}, {"err", err}});
  return EncodeResult(FailedResult{.Err = text});
}

template <SourceKind K>
void Migration<K>::Settle() const {
  (void)Repo().SettleMigration(ctx_, run_.ID);
}

template <SourceKind K>
base::Result<std::string> Migration<K>::Skip() {
  (void)Repo().SetItemState(
      ctx_, row_.Item.ID, types::kMigrationItemStateSkipped,
      base::Format("username %q already exists; skipped per policy", row_.Item.TargetUsername));
  // Only the run's time of change moves.
  (void)Repo().IncrementMigrationCounters(ctx_, run_.ID, 0, 0);
  Settle();
  return EncodeResult(SkippedResult{});
}

// makeSnapshotter archives the colliding account into the pre-overwrite directory.
template <SourceKind K>
importflow::Snapshotter Migration<K>::MakeSnapshotter() const {
  return [this](const base::Context& ctx, int64_t account_id) -> base::Result<std::string> {
    auto acc = deps_.Repos->Accounts.GetAccount(ctx, account_id);
    if (!acc) return acc.error();
    const std::string dir = deps_.ImportStagingDir + "/" + std::string(kPreOverwriteDir);
    if (auto made = EnsureDir(dir); !made) return made.error();
    const std::string path = dir + "/" + PreOverwriteName(acc->ID, acc->Username, base::Time::Now());
    archive::Manifest m;
    m.Account = archive::Account{.ID = acc->ID,
                                 .Username = acc->Username,
                                 .UID = acc->UID,
                                 .GID = acc->UID,
                                 .HomeDir = base::Format("/home/u%d", acc->UID)};
    auto text = base::json::Marshal(m);
    if (!text) return text.error();
    const rpc::BuildArchiveReq req{.UID = acc->UID,
                                   .OutPath = path,
                                   .Manifest = base::json::RawJson{std::move(*text)},
                                   .Components = {.Files = true,
                                                  .Databases = true,
                                                  .Mail = true,
                                                  .DNS = true,
                                                  .SSH = true,
                                                  .PHP = true,
                                                  .SSL = true,
                                                  .Crons = true,
                                                  .MailAliases = true}};
    auto built = deps_.Agent.BuildArchive(ctx, req);
    if (!built) return built.error();
    return path;
  };
}

// Owner is who the run acts for: an overwrite replaces only accounts it may manage.
template <SourceKind K>
importflow::CollisionOwner Migration<K>::Owner() const {
  importflow::CollisionOwner owner{.ID = T::Initiator(run_)};
  if (auto acc = deps_.Repos->Accounts.GetAccount(ctx_, owner.ID)) owner.Role = acc->Role;
  return owner;
}

// KeepPins stores what a server registered without its pins showed on its first contact:
// until then any certificate and any host key would pass for it.
template <SourceKind K>
void Migration<K>::KeepPins(const types::ForeignServer<K>& server,
                            const MigrationSource::Fingerprints& seen) {
  store::ServerPatch<K> patch;
  if (server.TLSFingerprint.empty() && !seen.TLS.empty()) patch.TLSFingerprint = seen.TLS;
  if (server.SSHHostFP.empty() && !seen.SSHHost.empty()) patch.SSHHostFP = seen.SSHHost;
  if (!patch.TLSFingerprint && !patch.SSHHostFP) return;
  if (auto kept = Repo().UpdateServer(ctx_, server.ID, patch); !kept) {
    deps_.Log.Warn("migration: store the server's first fingerprints",
                   {{"server", server.ID}, {"err", kept.error()}});
  }
}

template <SourceKind K>
base::Result<std::string> Migration<K>::Linked(int64_t account_id) {
  QueuedResult out{.AccountID = account_id, .Action = std::string(importflow::kOutcomeProceed)};
  if (auto acc = deps_.Repos->Accounts.GetAccount(ctx_, account_id)) {
    out.NewUID = acc->UID;
    out.FinalUser = acc->Username;
  }
  Settle();
  return EncodeResult(out);
}

template <SourceKind K>
base::Result<std::string> Migration<K>::Run(const MigrateAccountPayload& p) {
  if (deps_.BackupKey == nullptr) return base::New(std::string(T::kNoKey));
  if (deps_.Repos == nullptr || deps_.ImportStagingDir.empty())
    return base::Errorf("%s: the panel's stores are not configured for it", T::kPayloadName);
  auto item = Repo().GetMigrationItem(ctx_, p.ItemID);
  if (!item) return base::Errorf("%s: load item %d: %w", T::kPayloadName, p.ItemID, item.error());
  row_ = std::move(*item);
  auto run = Repo().GetMigration(ctx_, row_.Item.MigrationID);
  if (!run)
    return base::Errorf("%s: load migration %d: %w", T::kPayloadName, row_.Item.MigrationID, run.error());
  run_ = std::move(*run);
  if (run_.State == types::kMigrationStatePaused || run_.State == types::kMigrationStateCancelled) {
    // Marked, the item is queued again when the run resumes; unmarked, the run was resumed
    // since it was read, and the item is this job's still.
    auto deferred = Repo().DeferItem(ctx_, row_.Item.ID);
    if (!deferred)
      return base::Errorf("%s: defer item %d: %w", T::kPayloadName, row_.Item.ID, deferred.error());
    if (*deferred) return EncodeResult(DeferredResult{.Reason = run_.State.str()});
  }
  // A run of this job before (its lease lost) made the account and queued its jobs already.
  if (row_.Item.AccountID) return Linked(*row_.Item.AccountID);

  auto server = Repo().GetServer(ctx_, run_.ServerID);
  if (!server) return Fail(base::Errorf(T::kServerLoad, server.error()));
  (void)Repo().SetItemState(ctx_, row_.Item.ID, types::kMigrationItemStateFetching,
                            "connecting to " + server->Server.Hostname);
  const auto builder = T::Builder(deps_);
  auto source = builder(*server, *deps_.BackupKey);
  if (!source) return Fail(base::Errorf("build source: %w", source.error()));
  if (auto made = EnsureDir(deps_.ImportStagingDir); !made)
    return Fail(base::Errorf("staging mkdir: %w", made.error()));
  const std::string staging = deps_.ImportStagingDir + "/" + T::StagingName(row_.Item);
  auto stream = (*source)->StreamArchive(ctx_, row_.Item.SourceUser);
  if (!stream) return Fail(base::Errorf(T::kStream, stream.error()));
  KeepPins(server->Server, (*source)->Captured());
  (void)Repo().SetItemState(ctx_, row_.Item.ID, types::kMigrationItemStateConverting, T::kConvertLog);

  base::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) {
    const base::Error err = base::PathError("open", staging, errno);
    (void)(*stream)->Close();
    return Fail(base::Errorf("staging file: %w", err));
  }
  MigrationCountingReader<K> counted(**stream, deps_.Repos->Foreign, row_.Item.ID);
  archive::FdSink sink(fd.get());
  auto converted = T::Convert(counted, sink, server->Server.Hostname);
  const int closed_file = ::close(fd.release());
  const int close_errno = errno;
  auto closed_stream = (*stream)->Close();
  if (converted.Err) {
    RemoveFile(staging);
    return Fail(base::Errorf("convert: %w", converted.Err));
  }
  if (closed_file != 0) {
    RemoveFile(staging);
    return Fail(base::Errorf("staging close: %w", base::PathError("close", staging, close_errno)));
  }
  if (!closed_stream)
    deps_.Log.Warn(T::kCloseWarning, {{"item", row_.Item.ID}, {"err", closed_stream.error()}});
  const int64_t copied = converted.Result.BytesCopied;
  (void)Repo().SetItemBytesFetched(ctx_, row_.Item.ID, copied);
  (void)Repo().SetItemState(ctx_, row_.Item.ID, types::kMigrationItemStateRestoring,
                            base::Format("converted %d bytes; provisioning account", copied));

  // Everything that can fail on its own goes before the collision: an overwrite deletes the
  // account that holds the name, which must not happen for an item that fails afterwards.
  auto old_uid = readOldUID(staging);
  if (!old_uid) {
    RemoveFile(staging);
    return Fail(base::Errorf("read manifest old_uid: %w", old_uid.error()));
  }
  auto password = deps_.BackupKey->Decrypt(row_.TargetPasswordEnc);
  if (!password) {
    RemoveFile(staging);
    return Fail(base::Errorf("decrypt target password: %w", password.error()));
  }
  auto pkg = deps_.Repos->Packages.GetPackage(ctx_, row_.Item.TargetPackageID);
  if (!pkg) {
    RemoveFile(staging);
    return Fail(base::Errorf("package %d not found: %w", row_.Item.TargetPackageID, pkg.error()));
  }
  auto hash = passhash::Hash(base::AsText(*password));
  if (!hash) {
    RemoveFile(staging);
    return Fail(base::Errorf("hash password: %w", hash.error()));
  }

  const importflow::CollisionDeps collision_deps{
      .Accounts = &deps_.Repos->Accounts,
      .Hierarchy = &deps_.Repos->Hierarchy,
      .Snapshot = MakeSnapshotter(),
      .Delete = [this](const base::Context& ctx, const types::Account& acc) {
        return DeleteAccountNow(deps_, ctx, acc);
      }};
  importflow::Collision decision = importflow::ResolveCollision(
      ctx_, collision_deps, row_.Item.TargetUsername, run_.CollisionPolicy.str(), Owner());
  if (decision.Err) {
    RemoveFile(staging);
    return Fail(base::Errorf("collision: %w", decision.Err));
  }
  if (decision.Outcome == importflow::kOutcomeSkipped) {
    RemoveFile(staging);
    return Skip();
  }
  return Provision(staging, decision, *old_uid, *pkg, *hash);
}

// Provision makes the account, queues its jobs and ends the item in one unit of work: a
// failure leaves no account behind, and a run after a lost lease finds the item linked.
template <SourceKind K>
base::Result<std::string> Migration<K>::Provision(const std::string& staging,
                                                  const importflow::Collision& decision, uint32_t old_uid,
                                                  const types::Package& pkg, const std::string& hash) {
  const store::NewAccount account{.Username = decision.Username,
                                  .Role = types::kRoleUser,
                                  .PackageID = pkg.ID,
                                  .Email = row_.Item.TargetEmail,
                                  .PasswordHash = hash,
                                  .ParentID = T::Parent(run_)};
  const std::optional<int64_t> pool = T::Parent(run_);
  std::string_view step = "create account";
  auto created =
      deps_.Repos->Work.InTx(ctx_, [&](store::sqlite::Conn& conn) -> base::Result<store::CreatedAccount> {
        auto linked = store::ItemAccountID<K>(conn, row_.Item.ID);
        if (!linked) return linked.error();
        if (*linked) return ErrItemLinked;
        // A reseller's customers come out of its pool, checked with the row's insertion.
        auto row =
            pool ? store::InsertAccountInPool(conn, *pool, account) : store::InsertAccount(conn, account);
        if (!row) return row.error();
        step = "queue account.create";
        auto create = Enqueue<AccountCreate>(
            conn, rpc::CreateAccountReq{.Username = account.Username, .UID = row->UID, .Limits = pkg.Limits},
            row->ID, std::to_string(row->ID));
        if (!create) return create.error();
        step = "queue archive.restore";
        auto restore = Enqueue<ArchiveRestore>(conn,
                                               {.AccountID = row->ID,
                                                .Path = staging,
                                                .Mode = "overwrite",
                                                .Components = {.Files = true,
                                                               .Databases = true,
                                                               .Mail = true,
                                                               .DNS = true,
                                                               .SSH = true,
                                                               .PHP = true,
                                                               .SSL = true,
                                                               .Crons = true,
                                                               .MailAliases = true},
                                                .OldUID = old_uid,
                                                .NewAccount = true},
                                               row->ID, std::to_string(row->ID));
        if (!restore) return restore.error();
        step = "finish item";
        auto finished = store::FinishItemWithAccount<K>(
            conn, row_.Item.ID, row->ID,
            base::Format("queued account.create + archive.restore for %s (uid %d)", account.Username,
                         row->UID));
        if (!finished) return finished.error();
        if (auto counted = store::CountItemDone<K>(conn, run_.ID); !counted) return counted.error();
        return *row;
      });
  if (!created) {
    if (created.error().Is(ErrItemLinked)) {
      // Another run of this job won the race; the archive it queued is the one at staging.
      auto again = Repo().GetMigrationItem(ctx_, row_.Item.ID);
      return Linked(again && again->Item.AccountID ? *again->Item.AccountID : 0);
    }
    RemoveFile(staging);  // nothing was queued that would read it
    return Fail(base::Errorf("%s: %w", step, created.error()));
  }
  if (deps_.WakeWorkers) deps_.WakeWorkers();
  Settle();
  return EncodeResult(QueuedResult{.AccountID = created->ID,
                                   .NewUID = created->UID,
                                   .OldUID = old_uid,
                                   .FinalUser = decision.Username,
                                   .Action = decision.Outcome,
                                   .Snapshot = decision.SnapshotPath});
}

template <SourceKind K, typename Tag>
Kind DeclareMigration(const KindDeps& deps) {
  return Declare(KindDecl<Tag>{
      .PayloadName = Traits<K>::kPayloadName,
      .Run = [deps](const base::Context& ctx, const store::Job& /*job*/, const MigrateAccountPayload& p)
          -> base::Result<std::string> { return Migration<K>(deps, ctx).Run(p); },
  });
}

}  // namespace

template class MigrationCountingReader<SourceKind::kDA>;
template class MigrationCountingReader<SourceKind::kWHM>;

std::vector<Kind> MigrationKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  kinds.push_back(DeclareMigration<SourceKind::kDA, DAMigrateAccount>(deps));
  kinds.push_back(DeclareMigration<SourceKind::kWHM, WHMMigrateAccount>(deps));
  return kinds;
}

}  // namespace vestrion::jobs
