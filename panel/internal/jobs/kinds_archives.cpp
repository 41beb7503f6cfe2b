// The archive kinds' declarations.
#include "panel/internal/jobs/kinds_archives.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/archive_stage.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/services/importflow/importflow.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "pkg/archive/manifest.h"
#include "pkg/rpc/messages_phpini.h"
#include "pkg/types/validate.h"

namespace vestrion::jobs {
namespace {

// Runs the two archive jobs declared at the end, one that builds an account's archive and one that
// restores it, with the agent doing the work on the host. A build collects a manifest from the
// store, adds the PHP settings, stages the mail and passes all of it to the agent, while its
// archive-build row follows the state. A restore reads the package's limits first, has the agent
// unpack, then replays the manifest and after it the mail, because mailboxes need the domain rows
// the replay makes. Both replays write to one report, which goes into the job's answer.
struct RestoreAnswer {
  // The agent's manifest text as received. It is kept raw, so the answer carries it even when it
  // does not decode.
  base::json::RawJson Manifest;
  base::json::RawJson Replay;  // the replay's report
  std::string Status;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("manifest", &RestoreAnswer::Manifest),
                              Field("replay", &RestoreAnswer::Replay),
                              Field("status", &RestoreAnswer::Status));
  }
};

// FindOrCreateMailDomain answers the account's mail domain of that name; a mail domain is
// only ever made for a domain row the account owns, so an archive cannot claim the mail of
// a domain another account serves.
std::optional<store::MailDomain> AccountMailDomain(const base::Context& ctx, const KindDeps& deps,
                                                   const types::Account& acct, const std::string& name) {
  // Ownership is settled on the domain row before any mail row is touched. A failed lookup and a
  // domain of another account end the same way: the mailbox is skipped and the restore goes on.
  auto domain = deps.Domains->GetDomainByName(ctx, name);
  if (!domain || domain->AccountID != acct.ID) {
    deps.Log.Warn("restore mail: domain is not the account's; mailbox skipped", {{"domain", name}});
    return std::nullopt;
  }
  auto md = deps.Mail->GetMailDomainByName(ctx, name);
  // Only a plain "not found" leads to a creation. Any other lookup error falls through to the
  // check below, so a store that cannot be read never causes a new row.
  if (!md && md.error().Is(store::ErrNotFound)) {
    auto id = deps.Mail->CreateMailDomain(ctx, acct.ID, name);
    // ErrMailDomainExists means the row appeared between the lookup above and this call. That is
    // no failure: the row is then read by name, since there is no new id to read it by.
    if (!id && !id.error().Is(store::ErrMailDomainExists)) {
      deps.Log.Warn("restore mail: create domain", {{"domain", name}, {"err", id.error()}});
      return std::nullopt;
    }
    md = id ? deps.Mail->GetMailDomain(ctx, *id) : deps.Mail->GetMailDomainByName(ctx, name);
  }
  if (!md) {
    deps.Log.Warn("restore mail: lookup domain", {{"domain", name}, {"err", md.error()}});
    return std::nullopt;
  }
  // The domain row belonging to the account does not prove that the mail row does, as the two are
  // separate rows. This check covers a mail domain found above as well as one that appeared
  // meanwhile.
  if (md->AccountID != acct.ID) {
    deps.Log.Warn("restore mail: mail domain of another account; mailbox skipped", {{"domain", name}});
    return std::nullopt;
  }
  return *md;
}

// ReplayMail makes the rows of the archive's mailboxes, within the package's mailbox limit as
// the mail routes count it, and imports their mail; a mailbox with no room gets neither.
base::Result<void> ReplayMail(const base::Context& ctx, const KindDeps& deps, const types::Account& acct,
                              const types::Limits& plan, const rpc::RestoreArchiveResp& resp,
                              importflow::ReplayReport& report) {
  // RunRestore replays an undecodable manifest as an empty one, but here it is an error: there are
  // Maildirs to import and only the manifest says which mailboxes, hashes and quotas they belong
  // to.
  auto m = archive::UnmarshalManifest(resp.Manifest.Text);
  if (!m) return base::Errorf("decode manifest: %w", m.error());
  for (const auto& mb : m->Mailboxes) {
    // The key has to match the agent's keys in MailTars, domain first: the mailbox info of
    // example.com is looked up as "example.com/info".
    const std::string key = mb.Domain + "/" + mb.LocalPart;
    const auto tar = resp.MailTars.find(key);
    // A mailbox in the manifest without a tar is passed over before any row is made, so it leaves
    // no empty mailbox behind.
    if (tar == resp.MailTars.end()) continue;
    // The names come from the archive's text, so they are checked before they reach the store or
    // the mail import. The validators answer an error, so a true value here means a bad name.
    if (types::ValidateDomainName(mb.Domain) || types::ValidateMailLocalPart(mb.LocalPart)) {
      deps.Log.Warn("restore mail: invalid mailbox name; skipped", {{"key", key}});
      continue;
    }
    auto md = AccountMailDomain(ctx, deps, acct, mb.Domain);
    if (!md) continue;
    // A mailbox that exists keeps its row and its quota there; only its password hash is replaced
    // by the archive's. It is not counted against the limit again, which also lets a repeated run
    // pass over the rows the first one made.
    auto box = deps.Mail->GetMailboxByAddress(ctx, md->ID, mb.LocalPart);
    if (!box && box.error().Is(store::ErrNotFound)) {
      // The limit travels with the creation, and the answer has two forms: a row's id, or id 0
      // with the count that left no room.
      auto made = deps.Mail->CreateMailboxWithin(ctx, store::NewMailbox{.AccountID = acct.ID,
                                                                        .DomainID = md->ID,
                                                                        .LocalPart = mb.LocalPart,
                                                                        .PasswordHash = mb.PasswordHash,
                                                                        .QuotaBytes = mb.QuotaBytes,
                                                                        .MaxMailboxes = plan.MaxMailboxes});
      // ErrMailboxExists means the row turned up after the lookup, so the import goes ahead. With
      // any other error there is no row to import for, and the mailbox is skipped.
      if (!made && !made.error().Is(store::ErrMailboxExists)) {
        deps.Log.Warn("restore mail: create mailbox row", {{"key", key}, {"err", made.error()}});
        continue;
      }
      if (made && made->ID == 0) {
        const packagelimits::Room room{
            .What = packagelimits::Counted::kMailbox, .Count = made->Count, .Limit = plan.MaxMailboxes};
        report.MailboxesFailed.push_back(mb.LocalPart + "@" + mb.Domain +
                                         ": limit_exceeded: " + room.Refusal());
        continue;
      }
    } else if (box) {
      (void)deps.Mail->SetMailboxPasswordHash(ctx, box->ID, mb.PasswordHash);
    }
    auto imported = deps.ArchiveMailImport->ImportMaildir(ctx, acct.UID, mb.Domain, mb.LocalPart,
                                                          mb.PasswordHash, mb.QuotaBytes, tar->second);
    if (!imported) {
      // The mailboxes live on the node: the restore is not done until it can be reached.
      if (imported.error().Is(ErrMailUnreachable)) return imported.error();
      // Any other import error costs this one mailbox and the loop goes on. An unreachable node
      // ends the whole replay instead, and RunRestore then returns before it removes the archive,
      // so a further attempt can still read it.
      deps.Log.Warn("restore mail: backend import failed", {{"key", key}, {"err", imported.error()}});
      continue;
    }
    deps.Log.Info("restore mail: imported", {{"key", key}, {"tar", tar->second}});
  }
  return {};
}

// RemoveStagedImport removes the archive a restore read when an import staged it: staged
// archives are as large as the accounts they carry, and nothing reads one twice. An archive
// in a home (the account's own builds) stays.
void RemoveStagedImport(const KindDeps& deps, const std::string& path) {
  // Only a file directly inside the staging directory matches. With "/srv/staging" as that
  // directory, "/srv/staging/a.vra" is removed, while "/srv/staging/x/a.vra" and
  // "/home/u1005/backups/a.vra" stay. The paths are compared as text, without resolving links.
  if (deps.ImportStagingDir.empty() || std::filesystem::path(path).parent_path() != deps.ImportStagingDir)
    return;
  // ENOENT counts as done, since a file that is already gone is the state wanted. Other errors are
  // only logged: the restore's outcome does not depend on the cleanup.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    deps.Log.Warn("restore: remove the staged archive", {{"path", path}, {"err", base::SysError(errno)}});
  }
}

// PlanOf reads the limits of the account's package: a restore makes nothing the package has no
// room for.
base::Result<types::Limits> PlanOf(const base::Context& ctx, const KindDeps& deps,
                                   const types::Account& acct) {
  store::PackageRepo* packages = deps.Packages;
  // The repository set on its own wins, and the one in Repos is the fallback. With neither, the
  // restore stops here rather than run without limits.
  if (packages == nullptr && deps.Repos != nullptr) packages = &deps.Repos->Packages;
  if (packages == nullptr)
    return base::New("archive.restore: the panel's packages are not configured for it");
  auto pkg = packages->GetPackage(ctx, acct.PackageID);
  if (!pkg) return base::Errorf("archive.restore: read the account's package: %w", pkg.error());
  return pkg->Limits;
}

// DatabasePlanOf bounds the databases the agent makes: those of the account's rows, and as many
// more as the database limit leaves room for; none without a limit.
base::Result<std::optional<rpc::RestoreDatabasePlan>> DatabasePlanOf(const base::Context& ctx,
                                                                     const KindDeps& deps,
                                                                     const types::Account& acct,
                                                                     const types::Limits& plan) {
  // A limit of zero or less means unlimited. The agent then gets no plan at all, which differs
  // from a plan with NewAllowed 0, where only the listed databases may be made.
  if (packagelimits::Limit(plan, packagelimits::Counted::kDatabase) <= 0) return std::nullopt;
  store::DatabaseRepo* databases = deps.Databases;
  if (databases == nullptr && deps.Repos != nullptr) databases = &deps.Repos->Databases;
  if (databases == nullptr)
    return base::New("archive.restore: the panel's databases are not configured for it");
  auto room = packagelimits::DatabaseRoom(ctx, *databases, plan, acct.ID);
  if (!room) return base::Errorf("archive.restore: count the account's databases: %w", room.error());
  auto rows = databases->ListMariaDBDatabases(ctx, acct.ID);
  if (!rows) return base::Errorf("archive.restore: list the account's databases: %w", rows.error());
  // With a limit of 5 and 3 databases counted, 2 new ones are allowed. An account already over its
  // limit, say 5 of 3, gets 0 and not -2.
  rpc::RestoreDatabasePlan out{.NewAllowed = std::max<int64_t>(room->Limit - room->Count, 0)};
  for (const auto& db : *rows) out.Existing.push_back(db.Name);
  return out;
}

// ReplayDeps is the replay of one restore: the worker's store, agent and settings with the
// payload's archive, switches and database-user swaps.
importflow::Deps ReplayDeps(const KindDeps& deps, const ArchiveRestorePayload& p) {
  // The result holds pointers into deps, the agent's among them, so deps must outlive it.
  // RunRestore uses it only within its own call.
  return importflow::Deps{.Store = deps.Repos,
                          .Agent = &deps.Agent,
                          .Logger = deps.Log,
                          .ServerIP = deps.ServerIP,
                          .DefaultNameservers = deps.DefaultNameservers,
                          .AdminEmail = deps.AdminEmail,
                          .SSLCertDir = deps.SSLCertDir,
                          .ArchivePath = p.Path,
                          .IncludeSSH = p.Components.SSH,
                          .IncludePHP = p.Components.PHP,
                          .DBUserSwaps = p.DBUserSwaps,
                          .PlatformNames = deps.PlatformNames,
                          .NewAccount = p.NewAccount};
}

// Everything that can refuse the restore (stores, account, package, database room, staging) comes
// before the agent call, so a failure there leaves the host untouched. After that call a failed
// manifest replay is only logged, while a failed mail replay fails the run.
base::Result<std::string> RunRestore(const KindDeps& deps, const base::Context& ctx, const store::Job& job,
                                     const ArchiveRestorePayload& p) {
  if (deps.Accounts == nullptr || deps.Domains == nullptr || deps.Mail == nullptr ||
      deps.ArchiveMailImport == nullptr)
    return base::New("archive.restore: the panel's stores are not configured for it");
  auto acct = deps.Accounts->GetAccount(ctx, p.AccountID);
  if (!acct) return acct.error();
  auto plan = PlanOf(ctx, deps, *acct);
  if (!plan) return plan.error();
  // Stays empty when databases are not part of the restore, and also when the package sets no
  // database limit.
  std::optional<rpc::RestoreDatabasePlan> db_plan;
  if (p.Components.Databases) {
    auto made = DatabasePlanOf(ctx, deps, *acct, *plan);
    if (!made) return made.error();
    db_plan = std::move(*made);
  }
  // The job's one restore, however often it runs: a run after a stop of the panel gets the
  // answer of the restore the agent finished, and the mail it staged then is found where it was.
  const std::string key = base::Format("job-%d-%d", job.ID, job.CreatedAt.Unix());
  // Declared outside the block so that it lives until the function returns: the agent writes the
  // mail tars during its call, and ReplayMail reads them after it.
  std::optional<StagingDir> staging;
  if (p.Components.Mail) {
    // The first path is built from the key alone, so it is the same on each run of this job. Job
    // 42 created at Unix time 1700000000 gives "mail-job-42-1700000000" under the stage root.
    auto made = StagingDir::ForKey(base::Format("%s/mail-%s", deps.RestoreStageRoot, key),
                                   base::Format("vestrion-mail-restore-%d-XXXXXX", job.ID));
    if (!made) return base::Errorf("restore: mail staging: %w", made.error());
    staging.emplace(std::move(*made));
  }
  rpc::RestoreArchiveReq req{.UID = acct->UID,
                             .ArchivePath = p.Path,
                             .Mode = p.Mode.empty() ? "overwrite" : p.Mode,
                             .Components = p.Components,
                             .MailStagingDir = staging ? staging->path() : "",
                             .DBUserSwaps = p.DBUserSwaps,
                             .DatabasePlan = std::move(db_plan),
                             .RestoreKey = key};
  // An old uid marks an archive that comes from another account, so its files need a new owner and
  // home. For an account with uid 1005 the gid is 1005 too and the home is "/home/u1005".
  if (p.OldUID != 0) {
    req.Remap = rpc::RestoreArchiveRemap{.OldUID = p.OldUID,
                                         .NewUID = acct->UID,
                                         .NewGID = acct->UID,
                                         .NewUsername = acct->Username,
                                         .HomeDir = base::Format("/home/u%d", acct->UID)};
  }
  auto resp = deps.Agent.RestoreArchive(ctx, req);
  if (!resp) return resp.error();
  RestoreAnswer answer{.Manifest = resp->Manifest, .Status = "restored"};
  // The manifest replay comes first, so that an imported account's domains exist when the
  // mail replay looks for them. A manifest that does not decode replays as an empty one.
  auto m = archive::UnmarshalManifest(resp->Manifest.Text.empty() ? "{}" : resp->Manifest.Text);
  const archive::Manifest manifest = m ? std::move(*m) : archive::Manifest{};
  importflow::Deps replay = ReplayDeps(deps, p);
  // The databases the agent left out and the reasons must be set before ReplayManifest runs, as
  // the replay knows of them only through these fields.
  replay.SkippedDatabases = resp->SkippedDatabases;
  replay.SkippedReasons = resp->SkippedReasons;
  importflow::Replayed replayed = replay.ReplayManifest(ctx, acct->ID, &manifest);
  if (replayed.Err) deps.Log.Warn(kReplayFailed, {{"err", replayed.Err}, {"account_id", acct->ID}});
  // ReplayMail adds its refused mailboxes to the report of the manifest replay, so the report may
  // be encoded only after this step.
  if (p.Components.Mail && !resp->MailTars.empty()) {
    if (auto ok = ReplayMail(ctx, deps, *acct, *plan, *resp, replayed.Report); !ok)
      return base::Errorf("restore: mail replay: %w", ok.error());
  }
  answer.Replay.Text = replayed.Report.MarshalJSON();
  // Comes last because every earlier error return may lead to another attempt that reads the
  // archive again. When no attempt is left, the kind's OnFailure removes it.
  RemoveStagedImport(deps, p.Path);
  return EncodeResult(answer);
}

// --- Build

struct BuildAnswer {
  std::string Path;
  // In bytes, as the agent reports it.
  int64_t Size = 0;
  std::string Status;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &BuildAnswer::Path), Field("size", &BuildAnswer::Size),
                              Field("status", &BuildAnswer::Status));
  }
};

// IncludedComponents names the switches set, in the archive's order; crons and mail aliases
// travel with other components and are never listed.
std::vector<std::string> IncludedComponents(const rpc::BuildComponents& c) {
  std::vector<std::string> names;
  // The order of this table is the order of the names in the manifest, whatever order the switches
  // were set in: files and php set gives "files", "php".
  const std::pair<bool, const char*> all[] = {{c.Files, "files"}, {c.Databases, "databases"},
                                              {c.Mail, "mail"},   {c.DNS, "dns"},
                                              {c.SSH, "ssh"},     {c.PHP, "php"},
                                              {c.SSL, "ssl"}};
  for (const auto& [set, name] : all) {
    if (set) names.emplace_back(name);
  }
  return names;
}

// Collects what the store knows about the account. Databases and mailboxes get their own entries;
// the other components appear here only by name in ComponentsIncluded, and AddPHP adds the PHP
// entries later. A list that cannot be read leaves its section empty and does not stop the build.
archive::Manifest FirstManifest(const base::Context& ctx, const KindDeps& deps, const types::Account& acct,
                                const rpc::BuildComponents& c, base::Time now) {
  archive::Manifest m{.SchemaVersion = "1", .CreatedAt = now};
  m.Account = archive::Account{.ID = acct.ID,
                               .Username = acct.Username,
                               .UID = acct.UID,
                               .GID = acct.UID,
                               .HomeDir = base::Format("/home/u%d", acct.UID),
                               .Role = acct.Role.str()};
  m.ComponentsIncluded = IncludedComponents(c);
  if (c.Databases) {
    if (auto dbs = deps.Databases->ListMariaDBDatabases(ctx, acct.ID); dbs) {
      for (const auto& db : *dbs) m.DBs.push_back({.Engine = "mariadb", .Name = db.Name});
    }
  }
  if (c.Mail) {
    if (auto boxes = deps.Mail->ListMailboxes(ctx, acct.ID); boxes) {
      for (const auto& b : *boxes) {
        // The listing does not supply the hash, so it is read per mailbox. It is what a restore
        // gives the mailbox back, so that its password keeps working.
        auto hash = deps.Mail->GetMailboxPasswordHash(ctx, b.ID);
        m.Mailboxes.push_back({.Domain = b.Domain,
                               .LocalPart = b.LocalPart,
                               .PasswordHash = hash ? *hash : "",
                               .QuotaBytes = b.QuotaBytes});
      }
    }
  }
  return m;
}

// AddPHP puts the account's php.ini overrides beside the manifest, one value per domain with
// the domain's PHP version; errors only leave the PHP data out.
std::map<std::string, std::vector<uint8_t>> AddPHP(const base::Context& ctx, const KindDeps& deps,
                                                   const types::Account& acct, archive::Manifest& m) {
  std::map<std::string, std::vector<uint8_t>> blobs;
  auto overrides = deps.Agent.GetPHPIniOverrides(ctx, rpc::GetPHPIniOverridesReq{.UID = acct.UID});
  if (!overrides) {
    deps.Log.Warn("archive.build: read php-ini overrides",
                  {{"err", overrides.error()}, {"account_id", acct.ID}});
    return blobs;
  }
  // Without overrides there is neither a blob nor a manifest entry, even for domains that have a
  // PHP version.
  if (overrides->Entries.empty()) return blobs;
  std::vector<archive::PHPIniKV> kv;
  // The overrides are read by uid, so they hold for the whole account. Each domain's blob repeats
  // the same list and differs only in its version.
  for (const auto& e : overrides->Entries) kv.push_back({.Name = e.Name, .Value = e.Value});
  auto domains = deps.Domains->ListDomains(ctx, acct.ID, "");
  if (!domains) {
    deps.Log.Warn("archive.build: list domains for php", {{"err", domains.error()}, {"account_id", acct.ID}});
    return blobs;
  }
  for (const auto& d : *domains) {
    auto blob = base::json::Marshal(archive::PHPConfigBlob{.Version = d.PHPVersion, .Overrides = kv});
    // Skipping here, before both the map and the manifest are written, keeps the two in step: no
    // entry names a config file that has no blob.
    if (!blob) continue;
    blobs[d.Name] = std::vector<uint8_t>(blob->begin(), blob->end());
    // The map is keyed by the bare domain while the manifest names a path: "example.com" goes with
    // "php/example.com.json".
    m.PHP.push_back({.Domain = d.Name, .Version = d.PHPVersion, .ConfigFile = "php/" + d.Name + ".json"});
  }
  return blobs;
}

// Once the stores are known to be there, every error goes through fail, so the row does not stay
// "running" after a failed attempt. A further attempt sets it to running again.
base::Result<std::string> RunBuild(const KindDeps& deps, const base::Context& ctx,
                                   const ArchiveBuildPayload& p) {
  // This return cannot use fail, because the row's own repository may be the one that is not set.
  if (deps.Accounts == nullptr || deps.Domains == nullptr || deps.Mail == nullptr ||
      deps.Databases == nullptr || deps.Archives == nullptr || deps.ArchiveMailImport == nullptr)
    return base::New("archive.build: the panel's stores are not configured for it");
  store::BackupRepo& rows = *deps.Archives;
  // fail marks the row failed with the error's text and answers the error unchanged.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)rows.UpdateArchiveBuildState(ctx, p.ArchiveBuildID, store::kArchiveBuildFailed, "", 0,
                                       err.Message());
    return err;
  };
  auto acct = deps.Accounts->GetAccount(ctx, p.AccountID);
  if (!acct) return fail(acct.error());
  (void)rows.UpdateArchiveBuildState(ctx, p.ArchiveBuildID, store::kArchiveBuildRunning, "", 0, "");
  // Taken once, so that the time in the manifest and the one in the file name agree.
  const base::Time now = base::Time::Now();
  const std::string out_path = ArchivePath(acct->UID, now);
  archive::Manifest m = FirstManifest(ctx, deps, *acct, p.Components, now);
  rpc::BuildArchiveReq req{.UID = acct->UID, .OutPath = out_path, .Components = p.Components};
  // AddPHP also appends to the manifest, so it has to run before the manifest is encoded below;
  // entries added later would not reach the archive.
  if (p.Components.PHP) req.PHPJSON = AddPHP(ctx, deps, *acct, m);
  auto text = base::json::Marshal(m);
  if (!text) return fail(base::Errorf("archive.build: encode manifest: %w", text.error()));
  req.Manifest = base::json::RawJson{std::move(*text)};

  std::vector<MailboxToStage> boxes;
  if (p.Components.Mail) {
    // The list is taken from the manifest rather than read again, so the mail staged is that of
    // the mailboxes the manifest names.
    for (const auto& mb : m.Mailboxes) boxes.push_back({.Domain = mb.Domain, .LocalPart = mb.LocalPart});
  }
  auto staging = StageMailForBuild(ctx, *deps.ArchiveMailImport, deps.Log, deps.BuildStageRoot, acct->UID,
                                   boxes, p.ArchiveBuildID);
  if (!staging) return fail(staging.error());
  // The staging may succeed and still hold no directory; MailSourceDir then keeps its default. The
  // staging object stays in scope until the agent has finished reading.
  if (*staging) req.MailSourceDir = (*staging)->path();

  auto built = deps.Agent.BuildArchive(ctx, req);
  if (!built) return fail(built.error());
  // The archive is already written at this point, so a row that cannot be updated is logged and
  // the job still answers "ready" with the path and size.
  if (auto ok = rows.UpdateArchiveBuildState(ctx, p.ArchiveBuildID, store::kArchiveBuildReady, built->Path,
                                             built->SizeBytes, "");
      !ok) {
    deps.Log.Warn("archive.build: update row", {{"err", ok.error()}});
  }
  return EncodeResult(BuildAnswer{.Path = built->Path, .Size = built->SizeBytes, .Status = "ready"});
}

}  // namespace

std::string ArchivePath(uint32_t uid, base::Time now) {
  // "2024-05-01T10:20:30Z" gives "20240501-102030".
  std::string stamp;
  for (char ch : base::FormatRFC3339(now)) {
    // Only digits are kept, and the T becomes the hyphen between date and time; the other hyphens,
    // the colons and the Z fall out.
    if (ch >= '0' && ch <= '9') stamp += ch;
    if (ch == 'T') stamp += '-';
  }
  return base::Format("/home/u%d/backups/vestrion-%s.vra", uid, stamp);
}

// Each function captures its own copy of deps, so the kinds may outlive the argument. The
// repositories and other objects that deps points to are not copied and must live as long as the
// kinds.
std::vector<Kind> ArchiveKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  // Needs no OnFailure, since RunBuild marks the row failed itself on each failed attempt.
  kinds.push_back(Declare(KindDecl<ArchiveBuild>{
      .Run = [deps](const base::Context& ctx, const store::Job& /*job*/,
                    const ArchiveBuildPayload& p) { return RunBuild(deps, ctx, p); },
  }));
  kinds.push_back(Declare(KindDecl<ArchiveRestore>{
      .Run = [deps](const base::Context& ctx, const store::Job& job,
                    const ArchiveRestorePayload& p) { return RunRestore(deps, ctx, job, p); },
      // Once no attempt is left, a staged upload has no reader any more.
      .OnFailure = [deps](store::sqlite::Conn& /*tx*/, const store::Job& /*job*/,
                          const ArchiveRestorePayload& p,
                          std::string_view /*error_text*/) -> base::Result<void> {
        RemoveStagedImport(deps, p.Path);
        return {};
      },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
