// Archives coming in: an upload restored into an existing account, an upload or a fetched
// file inspected, and an upload or a fetched file imported as a new account while the answer
// streams its progress.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "panel/internal/api/archives/adapt.h"
#include "panel/internal/api/archives/internal.h"
#include "panel/internal/api/archives/multipart.h"
#include "panel/internal/api/archives/stream.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/cron/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/tx.h"
#include "pkg/archive/archive.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::archives {
namespace {

constexpr size_t kPasswordLength = 24;
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

base::Error TooLarge(int64_t cap) {
  return handler::APIError(413, "too_large", base::Format("archive exceeds the %d-byte cap", cap));
}

// StagedRefusal answers an account's staging past its bounds; anything else is the caller's.
std::optional<base::Error> StagedRefusal(const base::Error& err) {
  if (err.Is(ErrStagedFiles)) return handler::APIError(429, "too_many_staged", err.Message());
  if (err.Is(ErrStagedBytes)) return handler::APIError(413, "staged_too_large", err.Message());
  return std::nullopt;
}

// EffectiveID is the id of the request's effective account (0: none).
int64_t EffectiveID(const httpserver::Request& r) {
  const auto effective = auth::AccountFromContext(r);
  return effective ? effective->ID : 0;
}

// Staged is an upload written to its file while the form was read.
struct Staged {
  std::optional<StagedFile> File;
  int64_t Size = 0;
};

// StageSink writes the form's file part to dir/name, a fresh idle window for each piece so
// that a stalled client is cut off and a large upload is not; more than the staging cap, or past the
// staging bounds of the account owner, is refused.
FileSink StageSink(const ArchiveRoutes& d, httpserver::Request& r, int64_t owner,
                   const std::function<std::string(const FormPart&)>& name, Staged& out) {
  return [&d, &r, owner, name, &out](const FormPart& part, MultipartReader& body) -> base::Result<void> {
    if (auto made = EnsureDir(d.StagingDir); !made) return handler::Relabel(made.error(), 500, "stage");
    auto file = CreateStaged(d.StagingDir, name(part));
    if (!file) return handler::Relabel(file.error(), 500, "stage_open");
    out.File.emplace(std::move(*file));
    StageQuota quota(d.StagingDir, owner, d.Bounds);
    const auto refused = [&](const base::Error& err) -> base::Error {
      out.File.reset();
      if (auto staged = StagedRefusal(err)) return *staged;
      return handler::Relabel(err, 500, "stage");
    };
    if (auto ok = quota.Check(); !ok) return refused(ok.error());
    auto copied = CopyCapped(
        [&](std::span<char> buf) {
          r.ExtendDeadlines(d.Idle);
          return body.Read(buf);
        },
        out.File->Fd(), d.StageCap, false, [&](int64_t n) { return quota.Wrote(n); });
    if (!copied) {
      if (StagedRefusal(copied.error())) return refused(copied.error());
      out.File.reset();
      if (copied.error().Is(ErrStageCap)) return TooLarge(d.StageCap);
      if (copied.error().Is(ErrBadForm)) return handler::Relabel(copied.error(), 400, "bad_form");
      return handler::Relabel(copied.error(), 500, "stage_write");
    }
    out.Size = *copied;
    if (auto closed = out.File->Close(); !closed) {
      out.File.reset();
      return handler::Relabel(closed.error(), 500, "stage_close");
    }
    if (auto ok = quota.Check(); !ok) return refused(ok.error());
    return {};
  };
}

base::Result<UploadForm> ReadForm(httpserver::Request& r, const FileSink& sink) {
  auto form = ReadUploadForm(r, sink);
  // The sink's refusals say how they answer; what is left is the parser's.
  if (!form && form.error().As<handler::APIErrorDetail>() == nullptr) {
    return handler::Relabel(form.error(), 400, "bad_form");
  }
  return form;
}

// DecodeComponents reads the form's "components"; empty text chooses nothing.
base::Result<rpc::BuildComponents> DecodeComponents(const std::string& text) {
  if (text.empty()) return rpc::BuildComponents{};
  auto c = base::json::Unmarshal<rpc::BuildComponents>(text);
  if (!c) return handler::Relabel(c.error(), 400, "bad_components");
  return c;
}

// Failure tags the step of reading an archive that failed.
struct ManifestError {
  std::string Code;  // "reopen" or "bad_archive"
  base::Error Err;
};

// ReadManifest reads the manifest of the archive at path: the whole stream once.
std::variant<archive::Manifest, ManifestError> ReadManifest(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ManifestError{"reopen", base::PathError("open", path, errno)};
  auto reader = archive::Reader::New(std::make_unique<archive::FdSource>(std::move(fd)));
  if (!reader) return ManifestError{"bad_archive", reader.error()};
  archive::ReadResult res = (*reader)->ReadAll();
  (void)(*reader)->Close();
  if (res.Err) return ManifestError{"bad_archive", res.Err};
  if (!res.Manifest) return ManifestError{"bad_archive", archive::ErrManifestNotFound};
  return std::move(*res.Manifest);
}

// Adapt converts a foreign backup at path in place; the cPanel notes when it was one.
base::Result<Adapted> Adapt(const std::string& path, const LogFn& log) {
  auto cpanel = AdaptCPanelIfNeeded(path, log);
  if (!cpanel || cpanel->Converted) return cpanel;
  return AdaptDAIfNeeded(path, log);
}

std::vector<std::string> MailboxNames(const archive::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& mb : m.Mailboxes) out.push_back(mb.LocalPart + "@" + mb.Domain);
  return out;
}

std::vector<std::string> DatabaseNames(const archive::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& db : m.DBs) out.push_back(db.Name);
  return out;
}

SummaryAccount AccountOf(const archive::Manifest& m) {
  return {.Username = m.Account.Username,
          .UID = m.Account.UID,
          .Role = m.Account.Role,
          .HomeDir = m.Account.HomeDir};
}

SummarySource SourceOf(const archive::Manifest& m) {
  return {.Hostname = m.SourceServer.Hostname,
          .Fingerprint = m.SourceServer.Fingerprint,
          .Version = m.SourceServer.Version};
}

InspectSummary Summarize(const archive::Manifest& m, const std::optional<CPanelInspectNotes>& cpanel) {
  InspectSummary s{.Account = AccountOf(m),
                   .CreatedAt = m.CreatedAt,
                   .ComponentsIncluded = m.ComponentsIncluded,
                   .Databases = DatabaseNames(m),
                   .Mailboxes = MailboxNames(m),
                   .SourceServer = SourceOf(m),
                   .CronCount = std::ssize(m.Crons),
                   .DNSZoneCount = std::ssize(m.DNSZones),
                   .SSLCertCount = std::ssize(m.SSL),
                   .MailAliasCount = std::ssize(m.MailAliases),
                   .CPanel = cpanel};
  for (const auto& dom : m.Domains) ++s.DomainCounts[dom.Type];
  for (const auto& z : m.DNSZones) s.DNSRecordCount += std::ssize(z.Records);
  for (const auto& db : m.DBs) {
    s.DBUserCount += std::ssize(db.Users);
    if (db.Users.size() >= 2) ++s.MultiUserDBCount;
  }
  return s;
}

CPanelNotes ShortNotes(const CPanelInspectNotes& n) {
  return {.MainDomain = n.MainDomain, .NeedsReset = n.NeedsReset, .InvalidCrons = n.InvalidCrons};
}

bool CanImportAsNew(const httpserver::Request& r) {
  const auto effective = auth::AccountFromContext(r);
  return HasRole(effective, types::kRoleAdmin) || HasRole(effective, types::kRoleReseller);
}

// ImportRequest is an import as a new account of a staged file.
struct ImportRequest {
  std::string Username;
  std::string Email;
  std::string Password;
  int64_t PackageID = 0;
  std::string Mode;
  std::map<std::string, bool> Components;
  int64_t Size = 0;
  std::string Source;  // "upload:<name>" or "url:<url>", for the audit entry
};

rpc::BuildComponents ComponentsOf(const std::map<std::string, bool>& m) {
  const auto on = [&](const char* key) {
    const auto it = m.find(key);
    return it != m.end() && it->second;
  };
  return NormalizedRestoreComponents({.Files = on("files"),
                                      .Databases = on("databases"),
                                      .Mail = on("mail"),
                                      .DNS = on("dns"),
                                      .SSH = on("ssh"),
                                      .PHP = on("php"),
                                      .SSL = on("ssl"),
                                      .Crons = on("crons")});
}

std::map<std::string, bool> ComponentMap(const rpc::BuildComponents& c) {
  return {{"files", c.Files}, {"databases", c.Databases},
          {"mail", c.Mail},   {"dns", c.DNS},
          {"ssh", c.SSH},     {"php", c.PHP},
          {"ssl", c.SSL},     {"crons", c.Crons}};
}

// CronImport is what an import stored of a converted backup's cron jobs.
struct CronImport {
  int64_t Stored = 0;
  std::vector<api::cron::PHPSwap> PHPSwaps;  // jobs run with another PHP version than they asked for
  base::Error Err;                           // the store's failure that stopped it
};

// ManifestPHPVersion is the PHP version of a job that names none: the archive's primary
// domain's, else its first domain's that a job may run with. The new account has no domain
// rows yet to ask.
std::string ManifestPHPVersion(const archive::Manifest& m) {
  for (const bool primary_only : {true, false}) {
    for (const archive::Domain& dom : m.Domains) {
      if (primary_only && dom.Type != types::kDomainTypePrimary.str()) continue;
      auto v = types::ValidateCronPHPVersion(dom.PHPVersion);
      if (v && !v->empty()) return *v;
    }
  }
  return "";
}

// StoreImportedCrons stores the manifest's cron jobs for the new account through conn, in
// manifest order, stopping at the first store failure; a job whose schedule or command would
// not be accepted is left out. The account's cron limit does not apply: the import is the
// administrator's or reseller's act, and the account keeps every job it had. They commit with
// the account, before any of its jobs can run: the restore's replay finds them stored and only
// writes the crontab, which waits for the account's user on the host.
CronImport StoreImportedCrons(store::sqlite::Conn& conn, int64_t account_id, const api::cron::HostPHP& host,
                              const archive::Manifest& m) {
  CronImport out;
  const std::string fallback = ManifestPHPVersion(m);
  for (size_t i = 0; i < m.Crons.size(); ++i) {
    const archive::CronEntryRef& c = m.Crons[i];
    if (types::ValidateCronSchedule(c.Schedule) || types::ValidateCronCommand(c.Command)) continue;
    const api::cron::ManifestCronEntry entry{.Schedule = c.Schedule,
                                             .Command = c.Command,
                                             .Comment = c.Comment,
                                             .State = c.State,
                                             .PHPVersion = c.PHPVersion};
    store::NewCron row = api::cron::ImportedCronRow(account_id, entry, fallback);
    // Kept, but never with a PHP binary the host lacks: it runs with the nearest one there is.
    api::cron::PHPSwap swap{
        .Place = i, .Asked = row.PHPVersion, .Runs = api::cron::RunnablePHP(host, row.PHPVersion)};
    row.PHPVersion = swap.Runs;
    if (auto id = store::InsertCron(conn, row); !id) {
      out.Err = id.error();
      return out;
    }
    ++out.Stored;
    if (swap.Runs != swap.Asked) out.PHPSwaps.push_back(std::move(swap));
  }
  return out;
}

// Dispatch imports the staged file as a new account; everything it reports goes into the
// stream, and every failure removes the staged file.
void Dispatch(const ArchiveRoutes& d, ImportStream& s, httpserver::Request& r, StagedFile staged,
              const ImportRequest& in) {
  const auto fail = [&](std::string_view code, std::string_view message) {
    staged.Remove();
    s.Error(code, message);
  };
  if (auto bad = types::ValidateUsername(in.Username)) return fail("bad_username", bad.Message());
  auto pkg = d.Packages.GetPackage(r.Context(), in.PackageID);
  if (!pkg) return fail("bad_package", "package not found");
  const auto effective = auth::AccountFromContext(r);
  std::optional<int64_t> pool;
  if (HasRole(effective, types::kRoleReseller)) {
    if (pkg->OwnerAccountID != effective->ID)
      return fail("bad_package", "package not available to this reseller");
    if (auto fits = d.Hierarchy.CheckAllocation(r.Context(), effective->ID, pkg->Limits); !fits) {
      return fail("allocation_exceeded", fits.error().Message());
    }
    pool = effective->ID;
  } else if (!HasRole(effective, types::kRoleAdmin)) {
    return fail("forbidden", "admin or reseller role required");
  }
  const rpc::BuildComponents comps = ComponentsOf(in.Components);

  s.Phase("detect", "detecting archive format");
  const LogFn log = [&s](std::string line) { s.LogText(std::move(line)); };
  auto cpanel = AdaptCPanelIfNeeded(staged.Path(), log);
  if (!cpanel) return fail("bad_archive", cpanel.error().Message());
  if (cpanel->Converted) {
    s.Phase("convert", "cPanel → .vra conversion complete");
  } else {
    s.Phase("detect", "not cPanel; trying DirectAdmin");
    auto da = AdaptDAIfNeeded(staged.Path(), log);
    if (!da) return fail("bad_archive", da.error().Message());
    if (da->Converted) s.Phase("convert", "DirectAdmin → .vra conversion complete");
  }

  s.Phase("inspect", "reading manifest");
  auto read = ReadManifest(staged.Path());
  if (auto* bad = std::get_if<ManifestError>(&read)) {
    return fail(bad->Code == "reopen" ? "stage_reopen" : "bad_archive", bad->Err.Message());
  }
  const archive::Manifest& m = std::get<archive::Manifest>(read);
  s.Log("manifest: original_username=%s old_uid=%d databases=%d mailboxes=%d", m.Account.Username,
        m.Account.UID, m.DBs.size(), m.Mailboxes.size());

  s.Phase("create", base::Format("creating account %s", in.Username));
  auto hash = auth::HashPassword(in.Password);
  if (!hash) return fail("hash", hash.error().Message());
  const store::NewAccount account{.Username = in.Username,
                                  .Role = types::kRoleUser,
                                  .PackageID = in.PackageID,
                                  .Email = in.Email,
                                  .PasswordHash = std::move(*hash),
                                  .ParentID = pool};
  struct Created {
    store::CreatedAccount Row;
    int64_t CreateJob = 0;
    int64_t RestoreJob = 0;
    size_t Swaps = 0;
    CronImport Crons;
  };
  // Asked before the transaction: the host's answer may take a while.
  const bool crons = cpanel->Converted && !m.Crons.empty();
  const api::cron::HostPHP host_php = crons && d.PHPVersions != nullptr
                                          ? api::cron::KeptHostPHP(*d.PHPVersions, r.Context())
                                          : api::cron::HostPHP{};
  std::string failed_code = "internal";
  // The row and both of its jobs go in together: a failure leaves no account "provisioning"
  // for ever, holding the name and the reseller's pool.
  auto created = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Created> {
    auto row = pool ? store::InsertAccountInPool(conn, *pool, account) : store::InsertAccount(conn, account);
    if (!row) return row.error();
    Created c{.Row = *row};
    failed_code = "job_create";
    auto create = jobs::Enqueue<jobs::AccountCreate>(
        conn, rpc::CreateAccountReq{.Username = account.Username, .UID = row->UID, .Limits = pkg->Limits},
        row->ID, std::to_string(row->ID));
    if (!create) return create.error();
    c.CreateJob = *create;
    failed_code = "swap_gen";
    auto swaps = BuildDBUserSwaps(m, row->UID);
    if (!swaps) return swaps.error();
    c.Swaps = swaps->size();
    failed_code = "job_restore";
    auto restore = jobs::Enqueue<jobs::ArchiveRestore>(conn,
                                                       {.AccountID = row->ID,
                                                        .Path = staged.Path(),
                                                        .Mode = in.Mode.empty() ? "overwrite" : in.Mode,
                                                        .Components = comps,
                                                        .OldUID = m.Account.UID,
                                                        .DBUserSwaps = std::move(*swaps),
                                                        .NewAccount = true},
                                                       row->ID, std::to_string(row->ID));
    if (!restore) return restore.error();
    c.RestoreJob = *restore;
    // A converted cPanel backup's jobs are the account's from the start; other archives bring
    // theirs with the restore.
    if (crons) c.Crons = StoreImportedCrons(conn, row->ID, host_php, m);
    return c;
  });
  if (!created) {
    const base::Error& err = created.error();
    if (err.Is(store::ErrUsernameExists)) return fail("username_exists", "username already taken");
    if (err.Is(store::ErrAllocationExceeded)) return fail("allocation_exceeded", err.Message());
    return fail(failed_code, err.Message());
  }
  (void)staged.Keep();  // the restore job's from now on
  s.Log("account row created: id=%d uid=%d", created->Row.ID, created->Row.UID);
  s.Phase("queue", "queueing agent provisioning + restore jobs");
  if (created->Swaps > 0) s.Log("pre-generated %d DB-user reset password(s)", created->Swaps);
  WakeWorker(d);
  Audit(d.Audit, r, "account.import", AccountTarget(created->Row.ID), "ok",
        base::Format("from %s, old_uid=%d, size=%d", in.Source, m.Account.UID, in.Size));
  if (created->Crons.Err) {
    Audit(d.Audit, r, "account.import.crons", AccountTarget(created->Row.ID), "error",
          created->Crons.Err.Message());
    s.Log("cron import partial: %v", created->Crons.Err);
  } else if (crons) {
    s.Log("crons imported: %d", created->Crons.Stored);
  }
  for (const api::cron::PHPSwap& swap : created->Crons.PHPSwaps) s.LogText(api::cron::PHPSwapNote(swap));
  const ImportedManifest summary{
      .OriginalUsername = m.Account.Username,
      .OldUID = m.Account.UID,
      .NewUID = created->Row.UID,
      .Databases = std::ssize(m.DBs),
      .Mailboxes = std::ssize(m.Mailboxes),
      .CronsImported = created->Crons.Stored,
      .CPanel = cpanel->CPanel ? std::optional(ShortNotes(*cpanel->CPanel)) : std::nullopt};
  s.Emit(ImportEvent{.Phase = "done",
                     .AccountID = created->Row.ID,
                     .JobIDs = {created->CreateJob, created->RestoreJob},
                     .Manifest = {base::json::Marshal(summary).value_or("")}});
}

}  // namespace

base::Result<std::string> RandomPassword(size_t length) {
  auto bytes = base::RandomBytes(length);
  if (!bytes) return bytes.error();
  std::string out;
  out.reserve(length);
  for (const uint8_t b : *bytes) out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
  return out;
}

base::Result<std::map<std::string, rpc::DBUserSwap>> BuildDBUserSwaps(const archive::Manifest& m,
                                                                      uint32_t new_uid) {
  std::map<std::string, rpc::DBUserSwap> swaps;
  if (new_uid == 0) return swaps;
  const std::string old(base::Trim(m.Account.Username));
  const std::string prefix = base::Format("u%d_", new_uid);
  for (const auto& db : m.DBs) {
    for (const auto& user : db.Users) {
      if (user.User.empty()) continue;
      const std::string key =
          old.empty() || user.User.starts_with(old + "_") ? user.User : old + "_" + user.User;
      if (swaps.contains(key)) continue;
      auto pass = RandomPassword(kPasswordLength);
      if (!pass) return base::Errorf("rng: %w", pass.error());
      swaps.emplace(key, rpc::DBUserSwap{.NewUsername = prefix + user.User, .NewPassword = std::move(*pass)});
    }
  }
  return swaps;
}

base::Result<handler::Answer> ArchiveImport(const ArchiveRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.Idle);
  const auto account_id = AccountIDFromPath(r);
  if (!account_id) return account_id.error();
  if (!OwnAccountOrAdmin(r, *account_id)) return NotYourAccount();
  const auto slot = AdmitTransfer(*d.Transfers, *account_id);
  if (!slot) return slot.error();
  Staged staged;
  const auto name = [&](const FormPart& part) {
    return base::Format("acct-%d-%d-%s", *account_id, base::Time::Now().Unix(), BaseName(part.FileName));
  };
  auto form = ReadForm(r, StageSink(d, r, *account_id, name, staged));
  if (!form) return form.error();
  if (!form->HadFile) return handler::APIError(400, "no_file", "expected file field 'archive'");
  if (staged.Size == 0) return handler::APIError(400, "empty_upload", "uploaded file was empty");
  const std::string mode = form->Value(r, "mode");
  auto comps = DecodeComponents(form->Value(r, "components"));
  if (!comps) return comps.error();
  const jobs::ArchiveRestorePayload p{.AccountID = *account_id,
                                      .Path = staged.File->Path(),
                                      .Mode = mode.empty() ? "overwrite" : mode,
                                      .Components = NormalizedRestoreComponents(*comps)};
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) {
    return jobs::Enqueue<jobs::ArchiveRestore>(conn, p, *account_id, std::to_string(*account_id));
  });
  if (!job) return handler::Relabel(job.error(), 500, "job");
  const std::string path = staged.File->Keep();
  WakeWorker(d);
  return handler::JSON(202, ImportQueued{.JobID = *job, .StagePath = path, .Size = staged.Size});
}

base::Result<handler::Answer> ArchiveInspect(const ArchiveRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.Idle);
  auto slot = AdmitTransfer(*d.Transfers, EffectiveID(r));
  if (!slot) return slot.error();
  std::optional<StagedFile> spool;
  const FileSink sink = [&](const FormPart& /*part*/, MultipartReader& body) -> base::Result<void> {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vra-inspect-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return handler::Relabel(base::PathError("open", pattern, errno), 500, "spool");
    spool.emplace(pattern, base::UniqueFd(fd));
    // Only the first 4 GiB are read; what follows is passed over.
    auto copied = CopyCapped(
        [&](std::span<char> buf) {
          r.ExtendDeadlines(d.Idle);
          return body.Read(buf);
        },
        spool->Fd(), kInspectCap, true);
    if (!copied) return handler::Relabel(copied.error(), 400, "spool_write");
    if (auto closed = spool->Close(); !closed) return handler::Relabel(closed.error(), 500, "spool_close");
    return {};
  };
  auto form = ReadForm(r, sink);
  if (!form) return form.error();
  // The upload is over: reading the archive through is the panel's work, not a transfer.
  slot->Release();
  if (!form->HadFile || !spool) return handler::APIError(400, "no_file", "expected file field 'archive'");
  r.ExtendDeadlines(d.Window);  // reading a large archive through may take a while
  auto adapted = Adapt(spool->Path(), nullptr);
  if (!adapted) return handler::Relabel(adapted.error(), 400, "bad_archive");
  auto read = ReadManifest(spool->Path());
  if (auto* bad = std::get_if<ManifestError>(&read)) {
    return handler::Relabel(bad->Err, bad->Code == "reopen" ? 500 : 400,
                            bad->Code == "reopen" ? "spool_reopen" : "bad_archive");
  }
  return handler::JSON(200, Summarize(std::get<archive::Manifest>(read), adapted->CPanel));
}

void ArchiveImportAsNew(const ArchiveRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  r.ExtendDeadlines(d.Idle);
  if (!CanImportAsNew(r)) return handler::Respond(w, Forbidden());
  Staged staged;
  const int64_t owner = EffectiveID(r);
  auto slot = AdmitTransfer(*d.Transfers, owner);
  if (!slot) return handler::Respond(w, slot.error());
  const auto name = [&](const FormPart& part) {
    return base::Format("import-new-%d-%d-%s", owner, base::Time::Now().Unix(), BaseName(part.FileName));
  };
  auto form = ReadForm(r, StageSink(d, r, owner, name, staged));
  if (!form) return handler::Respond(w, form.error());
  // The upload is over: the import that follows is the panel's work, not a transfer, and it
  // may take a while.
  slot->Release();
  r.ExtendDeadlines(d.Window);
  if (!form->HadFile) {
    return handler::Respond(w, handler::APIError(400, "no_file", "expected file field 'archive'"));
  }
  ImportRequest in{.Username = form->Value(r, "username"),
                   .Email = form->Value(r, "email"),
                   .Password = form->Value(r, "password"),
                   .PackageID = base::ParseInt<int64_t>(form->Value(r, "package_id")).value_or(0),
                   .Mode = form->Value(r, "mode"),
                   .Size = staged.Size,
                   .Source = "upload:" + BaseName(form->FileName)};
  if (in.Username.empty() || in.Password.empty() || form->Value(r, "package_id").empty()) {
    return handler::Respond(w, handler::APIError(400, "missing", "username, password, package_id required"));
  }
  auto comps = DecodeComponents(form->Value(r, "components"));
  if (!comps) return handler::Respond(w, comps.error());
  in.Components = ComponentMap(*comps);
  if (staged.Size == 0) {
    return handler::Respond(w, handler::APIError(400, "empty_upload", "uploaded archive was empty"));
  }
  ImportStream s(w);
  s.Begin();
  s.Phase("stage", base::Format("upload received (%d bytes)", staged.Size));
  Dispatch(d, s, r, std::move(*staged.File), in);
}

base::Result<handler::Answer> ArchiveInspectFromURL(const ArchiveRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.Window);
  auto body = DecodeJSON<URLInspectBody>(r);
  if (!body) return body.error();
  // Any signed-in account may ask for an inspection: it fetches no more than an uploaded
  // inspection reads.
  FetchOptions opts = d.Fetch;
  opts.Cap = std::min(opts.Cap, kInspectCap);
  opts.Owner = EffectiveID(r);
  auto fetched = StageArchiveFromURL(r.Context(), body->URL, body->BasicUser, body->BasicPass, opts);
  if (!fetched) {
    if (auto staged = StagedRefusal(fetched.error())) return *staged;
    return handler::Relabel(fetched.error(), 502, "fetch_failed");
  }
  r.ExtendDeadlines(d.Window);
  const std::string& path = fetched->File.Path();
  auto adapted = Adapt(path, nullptr);
  if (!adapted) return handler::Relabel(adapted.error(), 400, "bad_archive");
  auto read = ReadManifest(path);
  if (auto* bad = std::get_if<ManifestError>(&read)) {
    return handler::Relabel(bad->Err, bad->Code == "reopen" ? 500 : 400,
                            bad->Code == "reopen" ? "spool_reopen" : "bad_archive");
  }
  const auto& m = std::get<archive::Manifest>(read);
  return handler::JSON(
      200, URLInspectSummary{
               .Account = AccountOf(m),
               .CreatedAt = m.CreatedAt,
               .ComponentsIncluded = m.ComponentsIncluded,
               .Databases = DatabaseNames(m),
               .Mailboxes = MailboxNames(m),
               .SourceServer = SourceOf(m),
               .CronCount = std::ssize(m.Crons),
               .Bytes = fetched->Bytes,
               .CPanel = adapted->CPanel ? std::optional(ShortNotes(*adapted->CPanel)) : std::nullopt});
}

void ArchiveImportAsNewFromURL(const ArchiveRoutes& d, httpserver::ResponseWriter& w,
                               httpserver::Request& r) {
  r.ExtendDeadlines(d.Window);
  auto body = DecodeJSON<URLImportBody>(r);
  if (!body) return handler::Respond(w, body.error());
  if (body->Username.empty() || body->Password.empty() || body->PackageID == 0) {
    return handler::Respond(w, handler::APIError(400, "missing", "username, password, package_id required"));
  }
  // Only those who may import are let make the panel fetch up to the staging cap.
  if (!CanImportAsNew(r)) return handler::Respond(w, Forbidden());
  ImportStream s(w);
  s.Begin();
  const std::string shown = RedactedURL(body->URL);
  s.Phase("stage", base::Format("fetching %s", shown));
  FetchOptions opts = d.Fetch;
  opts.Owner = EffectiveID(r);
  auto fetched = StageArchiveFromURL(r.Context(), body->URL, body->BasicUser, body->BasicPass, opts);
  if (!fetched) {
    const base::Error& err = fetched.error();
    if (err.Is(ErrStagedFiles)) return s.Error("too_many_staged", err.Message());
    if (err.Is(ErrStagedBytes)) return s.Error("staged_too_large", err.Message());
    return s.Error("fetch_failed", err.Message());
  }
  r.ExtendDeadlines(d.Window);
  s.Phase("stage", base::Format("fetched %d bytes", fetched->Bytes));
  Dispatch(d, s, r, std::move(fetched->File),
           ImportRequest{.Username = body->Username,
                         .Email = body->Email,
                         .Password = body->Password,
                         .PackageID = body->PackageID,
                         .Mode = body->Mode,
                         .Components = body->Components,
                         .Size = fetched->Bytes,
                         .Source = "url:" + shown});
}

}  // namespace vestrion::api::archives
