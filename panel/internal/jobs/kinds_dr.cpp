// The disaster-recovery kind's declaration: an account of a recovery run restored on the host.
#include "panel/internal/jobs/kinds_dr.h"

#include <map>
#include <optional>
#include <string>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/dr_host.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/packages.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/rpc/messages_web.h"

// Brings one account of a recovery run back on the host in a fixed order: repository and
// credentials, the Linux user, the snapshots, then the sites and whatever RecreateAccountHost
// makes again. The closure in DRKinds checks the stores and builds a Restore for each call; its
// Run fills the repository, account and logger that the later steps read. Errors before the first
// Mark go to the job alone. After it, a refused restore request ends the progress row as failed,
// while errors in the rebuilding steps are gathered as warnings for Finish.
VESTRION_JOBS_DR_PAYLOADS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::jobs {
namespace {

// Restored in this order, and the first failure stops the rest: a refused database restore means
// mail is not tried. Each name is also the value of the snapshots' component tag.
constexpr std::string_view kComponents[] = {"files", "databases", "mail"};

// RepoOf is the repository of the run's destination: recovery's own rules, so no SFTP password
// (the agent's SSH access reaches the server).
rpc::ResticRepoWire RepoOf(const store::BackupDestination& dest,
                           const std::map<std::string, std::string>& creds) {
  // Credentials that are absent are no error here: the password or variable stays unset and the
  // request goes out without it.
  rpc::ResticRepoWire repo{.URL = dest.RepoURL};
  if (auto it = creds.find("repo_password"); it != creds.end()) repo.Password = it->second;
  const auto copy = [&](const char* from, const char* to) {
    if (auto it = creds.find(from); it != creds.end()) repo.Env[to] = it->second;
  };
  // A destination of another kind gets its URL and password, with no variables added.
  if (dest.Kind == "s3") {
    copy("aws_access_key_id", "AWS_ACCESS_KEY_ID");
    copy("aws_secret_access_key", "AWS_SECRET_ACCESS_KEY");
    copy("aws_default_region", "AWS_DEFAULT_REGION");
  } else if (dest.Kind == "sftp") {
    copy("known_host", "VESTRION_SFTP_KNOWN_HOST");
  }
  return repo;
}

base::Result<std::map<std::string, std::string>> OpenCreds(const KindDeps& deps,
                                                           const store::BackupDestination& dest) {
  // The key is checked here and not with the stores in DRKinds, so its absence is reported after
  // the run and destination were read.
  if (deps.BackupKey == nullptr) {
    return base::Errorf("decrypt creds: %w", base::New("backup key not configured on worker"));
  }
  auto plain = deps.BackupKey->Decrypt(base::Bytes(dest.EncCredentials.begin(), dest.EncCredentials.end()));
  if (!plain) return base::Errorf("decrypt creds: %w", plain.error());
  // The decrypted text must be a JSON object whose values are strings, the shape that RepoOf looks
  // its keys up in.
  auto creds = base::json::Unmarshal<std::map<std::string, std::string>>(base::AsText(*plain));
  if (!creds) return base::Errorf("decrypt creds: %w", creds.error());
  return std::move(*creds);
}

struct Status {
  std::string Value;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &Status::Value));
  }
};

// One restore, used for one call of Run. It keeps references to the dependencies, context and
// payload, so it must not outlive the job call that made it.
class Restore {
 public:
  Restore(const KindDeps& deps, const base::Context& ctx, const DRRestorePayload& p)
      : deps_(deps), ctx_(ctx), p_(p) {}

  base::Result<std::string> Run() {
    // Nothing up to the role check calls Mark or the agent, so a bad run, destination, key or
    // account leaves the progress row as it was.
    auto run = deps_.DR->GetDRRun(ctx_, p_.DRRunID);
    if (!run) return base::Errorf("get dr_run %d: %w", p_.DRRunID, run.error());
    if (!run->DestinationID.Valid)
      return base::New("dr_run has no destination_id — orchestrator did not stamp one");
    auto dest = deps_.Archives->GetBackupDestination(ctx_, run->DestinationID.Int64);
    if (!dest) return base::Errorf("get destination: %w", dest.error());
    auto creds = OpenCreds(deps_, *dest);
    if (!creds) return creds.error();
    repo_ = RepoOf(*dest, *creds);
    auto acc = deps_.Accounts->GetAccount(ctx_, p_.AccountID);
    if (!acc) return base::Errorf("get account %d: %w", p_.AccountID, acc.error());
    // The account must be stored before the logger is made, as the log fields are read from it.
    acc_ = std::move(*acc);
    log_ = deps_.Log.With(
        {{"dr_run_id", p_.DRRunID}, {"account_id", acc_.ID}, {"username", acc_.Username}, {"uid", acc_.UID}});
    // A reseller is a panel login: the restored panel database holds all of it, and making a
    // Linux user for it would give the host a login nobody created.
    if (acc_.Role != types::kRoleUser) {
      log_.Info("panel login: nothing to restore on the host");
      return Finish({});
    }

    Mark(store::kDRAccountCreating, "");
    // The limits are needed both for the Linux user and for RecreateAccountHost, so without the
    // package the account fails here, before anything is made.
    auto pkg = deps_.Packages->GetPackage(ctx_, acc_.PackageID);
    if (!pkg) {
      Mark(store::kDRAccountFailed, base::Errorf("get package: %w", pkg.error()).Message());
      return pkg.error();
    }
    if (auto made = deps_.Agent.CreateAccount(
            ctx_, rpc::CreateAccountReq{.Username = acc_.Username, .UID = acc_.UID, .Limits = pkg->Limits});
        !made) {
      // An earlier attempt of this job may have made the user already, so an error here must not
      // end the restore, or a retry could not get past this step.
      log_.Warn("create_account returned error, continuing", {{"err", made.error()}});
    }

    Mark(store::kDRAccountRestoring, "");
    // RestoreComponent has marked the row failed by the time it returns an error, so the loop just
    // passes the error on and skips the finalizing steps.
    for (const std::string_view component : kComponents) {
      if (auto ok = RestoreComponent(component); !ok) return ok.error();
    }

    Mark(store::kDRAccountFinalizing, "");
    std::vector<std::string> warnings;
    if (base::Error err = RebuildDomains(); err) {
      log_.Warn("rebuild domain configs partial", {{"err", err}});
      warnings.push_back("domains: " + err.Message());
    }
    for (std::string& line : RecreateAccountHost(deps_, ctx_, acc_, pkg->Limits))
      warnings.push_back(std::move(line));
    return Finish(warnings);
  }

 private:
  // Mark moves the account's progress row; its failure does not stop the restore.
  void Mark(const store::DRAccountState& state, std::string_view error_text) {
    (void)deps_.DR->UpdateDRRunAccountState(ctx_, p_.DRRunID, p_.AccountID, state, error_text);
  }

  // Finish ends the account's row. Once its files, databases and mail are back the account is
  // recovered: a site, database user, mail domain or zone not made again is set up again from
  // the panel, so each is a warning of its own on the succeeded row, not a failed account.
  base::Result<std::string> Finish(const std::vector<std::string>& warnings) {
    // The row is marked succeeded in both cases; what tells them apart is the row's text and the
    // job's status. Two warnings "a" and "b" are stored as "a; b".
    if (warnings.empty()) {
      Mark(store::kDRAccountSucceeded, "");
      log_.Info("dr account restore finished");
      return base::json::Marshal(Status{"succeeded"});
    }
    std::string text;
    for (const std::string& line : warnings) text += (text.empty() ? "" : "; ") + line;
    log_.Warn("dr account restore finished with warnings", {{"err", text}});
    Mark(store::kDRAccountSucceeded, text);
    return base::json::Marshal(Status{"succeeded_with_warnings"});
  }

  base::Result<void> RestoreComponent(std::string_view component) {
    // For account 12 and its files the tags are "account_id=12" and "component=files".
    const std::vector<std::string> tags = {"account_id=" + std::to_string(acc_.ID),
                                           "component=" + std::string(component)};
    auto listed = deps_.Agent.ResticSnapshots(ctx_, {.Repo = repo_, .Tags = tags});
    if (!listed) {
      log_.Warn("snapshot lookup failed", {{"component", component}, {"err", listed.error()}});
      return {};
    }
    // An account need not have data of each kind, so an empty list counts as done and the next
    // component follows.
    if (listed->Snapshots.empty()) {
      log_.Info("no snapshot for component", {{"component", component}});
      return {};
    }
    // The list's order is not relied on: with snapshots from 1:00 and 3:00 the later one wins
    // wherever it stands, and of two equal times the first is kept. The list is not empty here, so
    // front() is valid.
    const rpc::ResticSnapshotWire* latest = &listed->Snapshots.front();
    for (const auto& s : listed->Snapshots) {
      if (latest->Time < s.Time) latest = &s;
    }
    // Both branches leave their outcome here, so that one place below marks the row and returns
    // the error.
    base::Result<void> restored;
    if (component == "databases") {
      // The account's databases went with the host; the recovered panel lists them again.
      auto r = deps_.Agent.RestoreDatabases(
          ctx_, {.UID = acc_.UID, .Repo = repo_, .SnapshotID = latest->ID, .CreateMissing = true});
      if (!r) {
        restored = r.error();
      } else if (!r->Failed.empty()) {
        // A database left behind fails the account's recovery, named with its cause.
        std::string names;
        // The request can succeed and still list failures; two of them read "db1: cause; db2:
        // cause".
        for (const auto& [db, why] : r->Failed) names += (names.empty() ? "" : "; ") + db + ": " + why;
        restored = base::Errorf("databases not restored: %s", names);
      }
    } else {
      // Confined to the account's home: a snapshot cannot write anywhere else on the host.
      auto r = deps_.Agent.ResticRestore(
          ctx_, {.Repo = repo_, .SnapshotID = latest->ID, .TargetDir = "/", .UID = acc_.UID});
      if (!r) restored = r.error();
    }
    if (!restored) {
      // The row's text names the component, while the job gets the bare cause.
      Mark(store::kDRAccountFailed, base::Errorf("restore %s: %w", component, restored.error()).Message());
      return restored.error();
    }
    log_.Info("restored component", {{"component", component}, {"snapshot_id", latest->ID}});
    return {};
  }

  base::Error RebuildDomains() {
    auto domains = deps_.Domains->ListDomains(ctx_, acc_.ID, "");
    if (!domains) return base::Errorf("list domains: %w", domains.error());
    base::Error first;
    // A refused site does not stop the loop, so the sites after it still get their configuration.
    for (const auto& d : *domains) {
      auto ok = deps_.Agent.CreateDomainConfig(ctx_, {.Domain = d.Name,
                                                      .UID = acc_.UID,
                                                      .Username = acc_.Username,
                                                      .DocumentRoot = d.DocRoot,
                                                      .PHPVersion = d.PHPVersion});
      if (!ok && !first) first = base::Errorf("%s: %w", d.Name, ok.error());
    }
    return first;
  }

  const KindDeps& deps_;
  const base::Context& ctx_;
  const DRRestorePayload& p_;
  rpc::ResticRepoWire repo_;
  types::Account acc_;
  base::Logger log_;
};

}  // namespace

std::vector<Kind> DRKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  // The dependencies are copied into the closure, since the kinds live on after this call. The
  // stores are held by pointer and not owned, so they must outlive the kinds.
  kinds.push_back(Declare(KindDecl<DRRestoreAccount>{
      .Run = [deps](const base::Context& ctx, const store::Job& /*job*/,
                    const DRRestorePayload& p) -> base::Result<std::string> {
        // Restore does not read Databases, DNS or Mail itself; they go along with the dependencies
        // to RecreateAccountHost. A missing backup key is left to OpenCreds.
        if (deps.DR == nullptr || deps.Archives == nullptr || deps.Accounts == nullptr ||
            deps.Packages == nullptr || deps.Domains == nullptr || deps.Databases == nullptr ||
            deps.DNS == nullptr || deps.Mail == nullptr) {
          return base::New("dr.restore_account: the panel's stores are not configured for it");
        }
        return Restore(deps, ctx, p).Run();
      },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
