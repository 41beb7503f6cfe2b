// The shape of a job kind. A kind is a tag that names it, its payload record and, where its
// jobs run in order, what orders them; the code that queues it (Enqueue, enqueue.h) and the
// declaration the worker runs it by (KindDecl) both take the tag, so a kind queued with
// another kind's payload, or run by a request its payload does not carry, does not compile.
//
//   // kinds_domains.h
//   struct DomainCreate {
//     static constexpr std::string_view kName = kKindDomainCreate;
//     using Payload = DomainJob<rpc::CreateDomainConfigReq>;
//     static std::string OrderKey(std::string_view name) { return DomainOrderKey(name); }
//   };
//   // kinds_domains.cpp: the declaration, which declare.h turns into a Kind
//   Declare(KindDecl<DomainCreate>{
//       .Run = SendReq<&agentclient::WebInterface::CreateDomainConfig, DomainCreate>(web),
//       .OnSuccess = [](store::sqlite::Conn& tx, const store::Job&, const DomainJobPayload& p) {
//         return store::SetDomainState(tx, p.DomainID, types::kDomainStateActive);
//       }});
//
// A payload that carries its job's agent request in "req" is a family of records over the
// request (DomainJob<Req>); the worker reads it as the family's Stored form, whose "req" is
// the request's JSON text, and decodes the request on its own: a request that does not
// decode still leaves the payload's ids to the kind's effects. Run gets the stored payload
// decoded in full; a payload that does not decode fails the job with "decode <name> payload:
// ..." before Run. The effects run inside the transaction that records the outcome
// (OnFailure only once no attempt is left) and get every member of the payload that decodes
// on its own, so a payload with one bad member still names its record. An effect's error is
// logged; the outcome is recorded all the same.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/jobs/jobs.h"
#include "panel/internal/services/platformnames/source.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/jobs.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::store {
class AccountRepo;
class DomainRepo;
class DNSRepo;
class SecurityRepo;
class MailRepo;
class DatabaseRepo;
class BackupRepo;
class DRRepo;
class PackageRepo;
struct Repos;
}  // namespace vestrion::store
namespace vestrion::archive {
class ByteSource;
}
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::jobs {

// NoPayload is the payload of a kind that reads none: nothing is decoded.
struct NoPayload {};

// KindTag: a kind's tag names the kind (kName, a constant's text: tables keep it as it is)
// and its payload record.
template <typename K>
concept KindTag = requires {
  { K::kName } -> std::convertible_to<std::string_view>;
  typename K::Payload;
};

// Ordered: the jobs of the kind run one at a time per order key, in the order they were
// queued (store::NewJob::OrderKey); K::OrderKey makes the key of what orders them.
template <typename K>
concept Ordered = KindTag<K> && requires(std::string_view of) {
  { K::OrderKey(of) } -> std::convertible_to<std::string>;
};

namespace detail {
// HasStored: a payload record read in another form declares it as Stored.
template <typename P>
concept HasStored = requires {
  typename P::Stored;
};
template <typename P>
struct StoredOf {
  using type = P;
};
template <HasStored P>
struct StoredOf<P> {
  using type = typename P::Stored;
};
}  // namespace detail

// StoredPayload is how the worker reads a payload record P: P's Stored form where it has one.
template <typename P>
using StoredPayload = typename detail::StoredOf<P>::type;

// KindDecl declares kind K for the worker.
template <KindTag K>
struct KindDecl {
  using Payload = StoredPayload<typename K::Payload>;
  // What the decode error calls the payload (a constant's text); empty: the kind's name.
  std::string_view PayloadName;
  std::function<base::Result<std::string>(const base::Context&, const store::Job&, const Payload&)> Run;
  // Either effect may be left empty.
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, const Payload&)> OnSuccess;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, const Payload&,
                                   std::string_view error_text)>
      OnFailure;
};

// Kind is a declaration with its payload decoded from the job's text (Declare, declare.h).
struct Kind {
  std::string_view Name;
  std::function<base::Result<std::string>(const base::Context&, const store::Job&)> Run;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&)> OnSuccess;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, std::string_view error_text)>
      OnFailure;
};

// KindTable is the kinds one worker runs. Names are matched as whole texts, byte for byte.
class KindTable {
 public:
  KindTable() = default;
  explicit KindTable(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {}

  // Find answers the kind of that name, or null.
  const Kind* Find(std::string_view name) const {
    for (const Kind& k : kinds_) {
      if (k.Name == name) return &k;
    }
    return nullptr;
  }
  std::span<const Kind> All() const { return kinds_; }

 private:
  std::vector<Kind> kinds_;
};

// MalwareAutomation is what a malware scan does by itself with its findings.
struct MalwareAutomation {
  bool AutoQuarantine = true;
  bool AutoClean = false;
  bool AutoSuspend = true;
};

// ArchiveMail is how the archive kinds reach the mail service in force (the local agent or a
// mail node): a build exports a mailbox's Maildir as a gzip-compressed tar at out_tar, a
// restore imports one for the account. Either fails with ErrMailUnreachable when a paired
// node is in force but cannot be reached; the job then fails rather than pass the mail over.
inline const base::Error ErrMailUnreachable = base::Sentinel("the mail node in force cannot be reached");

class ArchiveMail {
 public:
  virtual ~ArchiveMail() = default;
  virtual base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                           std::string_view local_part, const std::string& out_tar) = 0;
  virtual base::Result<void> ImportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                           std::string_view local_part, std::string_view password_hash,
                                           int64_t quota_bytes, std::string_view tar) = 0;
};

// AccountMail removes what a paired mail node keeps for an account (its mailboxes and
// aliases), so that a deleted account's addresses take no more mail there; without a node it
// does nothing, the account's home holding its mail.
class AccountMail {
 public:
  virtual ~AccountMail() = default;
  virtual base::Result<void> RemoveAccountMail(const base::Context& ctx, int64_t account_id) = 0;
};

// MigrationSource is one foreign server accounts are migrated from, reached for one job.
class MigrationSource {
 public:
  virtual ~MigrationSource() = default;
  // StreamArchive starts the backup of the server's account user and answers it as a stream
  // that the caller closes.
  virtual base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                           std::string_view user) = 0;
  // The fingerprints the server showed when contacted (empty: not contacted that way): its
  // API's certificate and its SSH host key.
  struct Fingerprints {
    std::string TLS;
    std::string SSHHost;
  };
  virtual Fingerprints Captured() const = 0;
};

// MigrationSourceBuilders build the source of a registered server, opening its sealed
// credentials with the backup key. An empty builder stands for the panel's own (SSH and the
// server's API).
struct MigrationSourceBuilders {
  std::function<base::Result<std::unique_ptr<MigrationSource>>(const store::DAServerRow&,
                                                               const backupkey::Material&)>
      DA;
  std::function<base::Result<std::unique_ptr<MigrationSource>>(const store::WHMServerRow&,
                                                               const backupkey::Material&)>
      WHM;
};

// KindDeps are what the panel's kinds run with; they must outlive the table. ssl and backup
// may be null: the kinds that need them then fail with a reason.
struct KindDeps {
  agentclient::Interface& Agent;  // each resource's kinds use the groups they send to
  SSLIssuer* SSL = nullptr;
  BackupRunner* Backup = nullptr;
  base::Logger Log;
  // The account kinds read the job's account: its uid and name, its domains and their zones.
  // Null: an account's creation cannot move it off a uid the host holds, and its deletion
  // refuses to run (it would leave the account's sites on the host).
  store::AccountRepo* Accounts = nullptr;
  store::DomainRepo* Domains = nullptr;
  store::DNSRepo* DNS = nullptr;
  // The malware scan records its findings here and reads the automation switches from it;
  // null: the scan fails, having nowhere to record them.
  store::SecurityRepo* Security = nullptr;
  // The automation switches where security.db holds no value (the configuration's).
  MalwareAutomation MalwareDefaults;
  // The archive restore recreates the restored mailboxes' rows and imports their Maildirs; the
  // build reads the account's mailboxes, databases and domains and follows its archive-build row.
  store::MailRepo* Mail = nullptr;
  ArchiveMail* ArchiveMailImport = nullptr;
  store::DatabaseRepo* Databases = nullptr;
  store::BackupRepo* Archives = nullptr;
  // Where the build stages Maildirs ("<BuildStageRoot>/mail-<build id>-*") and where the
  // agent stages a restore's Maildir tars ("<RestoreStageRoot>/mail-<job id>-*").
  std::string BuildStageRoot = "/var/lib/vestrion/build-stage";
  std::string RestoreStageRoot = "/var/lib/vestrion/restore-stage";
  // Where imports stage uploaded and fetched archives ("acct-<id>-*", "import-new-<id>-*"): a
  // restore that read one, or failed for good, removes it, and an account's deletion removes
  // those staged for it.
  // Empty: neither happens.
  std::string ImportStagingDir;
  // An account's deletion removes its mail on a paired mail node first; null: nothing there.
  AccountMail* AccountMailRemover = nullptr;
  // A restore replays the archive's manifest into the store through these repositories; null:
  // the restore completes without the replay, with a warning.
  store::Repos* Repos = nullptr;
  // What the replay's zones and certificates are made with: the configured DNS defaults (the
  // stored DNS settings win), the certificate directory (empty: the default), and the names
  // the platform answers for, which no imported domain, zone or record may take.
  std::string ServerIP;
  std::vector<std::string> DefaultNameservers;
  std::string AdminEmail;
  std::string SSLCertDir;
  platformnames::Config PlatformNames;
  // The migration kinds work on the runs, items and servers of Repos, open the items' sealed
  // passwords with the backup key and stage the converted archives in ImportStagingDir.
  // Without Repos or the key they fail with a reason.
  const backupkey::Material* BackupKey = nullptr;
  MigrationSourceBuilders MigrationSources;
  // Wakes the workers for the jobs a kind queued; empty: they wait for the next poll.
  std::function<void()> WakeWorkers;
  // A recovery run's account restore reads its run and progress rows, the account's package
  // and the run's destination (from Archives), whose credentials BackupKey opens; any of them
  // null: the restore fails with a reason.
  store::DRRepo* DR = nullptr;
  store::PackageRepo* Packages = nullptr;
};

// PanelKinds is every kind the panel queues: the kinds of each resource (kinds_<resource>.h),
// listed in kinds.cpp.
KindTable PanelKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
