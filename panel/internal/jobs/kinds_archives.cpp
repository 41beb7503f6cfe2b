// The archive kinds' declarations.
#include "panel/internal/jobs/kinds_archives.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "pkg/archive/manifest.h"
#include "pkg/types/validate.h"

namespace vestrion::jobs {
namespace {

// ReplayManifest brings the panel's rows in line with a restored manifest (domains, zones,
// certificates, database users, crons, keys, PHP settings). This version has no replay.
base::Result<void> ReplayManifest(const base::Context& /*ctx*/, int64_t /*account_id*/,
                                  const archive::Manifest& /*m*/) {
  return base::New("manifest replay is not available in this version");
}

struct ReplayReport {
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("error", &ReplayReport::Error, base::json::kOmitEmpty));
  }
};

struct RestoreAnswer {
  base::json::RawJson Manifest;
  ReplayReport Replay;
  std::string Status;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("manifest", &RestoreAnswer::Manifest),
                              Field("replay", &RestoreAnswer::Replay),
                              Field("status", &RestoreAnswer::Status));
  }
};

// StagingDir is the fresh directory the agent stages restored mailboxes in, removed with
// everything in it when the job ends.
class StagingDir {
 public:
  static base::Result<StagingDir> Make(int64_t job_id) {
    std::string first = base::Format("/var/lib/vestrion/restore-stage/mail-%d-XXXXXX", job_id);
    if (::mkdtemp(first.data()) != nullptr) return StagingDir(first);
    const char* tmp = std::getenv("TMPDIR");
    std::string second =
        base::Format("%s/vestrion-mail-restore-%d-XXXXXX", tmp && *tmp ? tmp : "/tmp", job_id);
    if (::mkdtemp(second.data()) != nullptr) return StagingDir(second);
    return base::PathError("mkdtemp", second, errno);
  }
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit StagingDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// FindOrCreateMailDomain answers the account's mail domain of that name; a mail domain is
// only ever made for a domain row the account owns, so an archive cannot claim the mail of
// a domain another account serves.
std::optional<store::MailDomain> AccountMailDomain(const base::Context& ctx, const KindDeps& deps,
                                                   const types::Account& acct, const std::string& name) {
  auto domain = deps.Domains->GetDomainByName(ctx, name);
  if (!domain || domain->AccountID != acct.ID) {
    deps.Log.Warn("restore mail: domain is not the account's; mailbox skipped", {{"domain", name}});
    return std::nullopt;
  }
  auto md = deps.Mail->GetMailDomainByName(ctx, name);
  if (!md && md.error().Is(store::ErrNotFound)) {
    auto id = deps.Mail->CreateMailDomain(ctx, acct.ID, name);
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
  if (md->AccountID != acct.ID) {
    deps.Log.Warn("restore mail: mail domain of another account; mailbox skipped", {{"domain", name}});
    return std::nullopt;
  }
  return *md;
}

base::Result<void> ReplayMail(const base::Context& ctx, const KindDeps& deps, const types::Account& acct,
                              const rpc::RestoreArchiveResp& resp) {
  auto m = archive::UnmarshalManifest(resp.Manifest.Text);
  if (!m) return base::Errorf("decode manifest: %w", m.error());
  for (const auto& mb : m->Mailboxes) {
    const std::string key = mb.Domain + "/" + mb.LocalPart;
    const auto tar = resp.MailTars.find(key);
    if (tar == resp.MailTars.end()) continue;
    if (types::ValidateDomainName(mb.Domain) || types::ValidateMailLocalPart(mb.LocalPart)) {
      deps.Log.Warn("restore mail: invalid mailbox name; skipped", {{"key", key}});
      continue;
    }
    auto md = AccountMailDomain(ctx, deps, acct, mb.Domain);
    if (!md) continue;
    auto box = deps.Mail->GetMailboxByAddress(ctx, md->ID, mb.LocalPart);
    if (!box && box.error().Is(store::ErrNotFound)) {
      auto id = deps.Mail->CreateMailbox(ctx, acct.ID, md->ID, mb.LocalPart, mb.PasswordHash, mb.QuotaBytes);
      if (!id && !id.error().Is(store::ErrMailboxExists)) {
        deps.Log.Warn("restore mail: create mailbox row", {{"key", key}, {"err", id.error()}});
        continue;
      }
    } else if (box) {
      (void)deps.Mail->SetMailboxPasswordHash(ctx, box->ID, mb.PasswordHash);
    }
    auto imported = deps.ArchiveMailImport->ImportMaildir(ctx, acct.UID, mb.Domain, mb.LocalPart,
                                                          mb.PasswordHash, mb.QuotaBytes, tar->second);
    if (!imported) {
      deps.Log.Warn("restore mail: backend import failed", {{"key", key}, {"err", imported.error()}});
      continue;
    }
    deps.Log.Info("restore mail: imported", {{"key", key}, {"tar", tar->second}});
  }
  return {};
}

base::Result<std::string> RunRestore(const KindDeps& deps, const base::Context& ctx, const store::Job& job,
                                     const ArchiveRestorePayload& p) {
  if (deps.Accounts == nullptr || deps.Domains == nullptr || deps.Mail == nullptr ||
      deps.ArchiveMailImport == nullptr)
    return base::New("archive.restore: the panel's stores are not configured for it");
  auto acct = deps.Accounts->GetAccount(ctx, p.AccountID);
  if (!acct) return acct.error();
  std::optional<StagingDir> staging;
  if (p.Components.Mail) {
    auto made = StagingDir::Make(job.ID);
    if (!made) return base::Errorf("restore: mail staging: %w", made.error());
    staging.emplace(std::move(*made));
  }
  rpc::RestoreArchiveReq req{.UID = acct->UID,
                             .ArchivePath = p.Path,
                             .Mode = p.Mode.empty() ? "overwrite" : p.Mode,
                             .Components = p.Components,
                             .MailStagingDir = staging ? staging->path() : "",
                             .DBUserSwaps = p.DBUserSwaps};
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
  // mail replay looks for them.
  auto m = archive::UnmarshalManifest(resp->Manifest.Text.empty() ? "{}" : resp->Manifest.Text);
  auto replayed = ReplayManifest(ctx, acct->ID, m ? *m : archive::Manifest{});
  if (!replayed) {
    deps.Log.Warn(kReplayFailed, {{"err", replayed.error()}, {"account_id", acct->ID}});
    answer.Replay.Error = replayed.error().Message();
  }
  if (p.Components.Mail && !resp->MailTars.empty()) {
    if (auto ok = ReplayMail(ctx, deps, *acct, *resp); !ok)
      return base::Errorf("restore: mail replay: %w", ok.error());
  }
  return EncodeResult(answer);
}

}  // namespace

std::vector<Kind> ArchiveKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  // The build's body is not part of the panel yet: its job fails naming the kind.
  kinds.push_back(Declare(KindDecl<ArchiveBuild>{
      .Run = [](const base::Context& /*ctx*/, const store::Job& job,
                const ArchiveBuildPayload& /*payload*/) -> base::Result<std::string> {
        return base::Errorf("job kind %q is not available in this version of the panel", job.Kind);
      },
  }));
  kinds.push_back(Declare(KindDecl<ArchiveRestore>{
      .Run = [deps](const base::Context& ctx, const store::Job& job,
                    const ArchiveRestorePayload& p) { return RunRestore(deps, ctx, job, p); },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
