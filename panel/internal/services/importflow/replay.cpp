// The replay's entry point, its report and the archive reads its steps share.
#include <fcntl.h>

#include <utility>

#include "panel/internal/services/dnsbuild/dnsbuild.h"
#include "panel/internal/services/importflow/steps.h"
#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"

namespace vestrion::importflow {
namespace {

// Appends one member with its comma, so Count(out, "ssl_expired", 2) adds "ssl_expired":2, and
// leaves the last comma for MarshalJSON to deal with.
template <typename W>
void Count(W& out, std::string_view key, int64_t n) {
  out += base::Format("%q:%d,", key, n);
}

// An empty list writes no key at all. If the lines cannot be marshalled, the value becomes [], so
// the object around it stays valid JSON.
template <typename W>
void List(W& out, std::string_view key, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  auto text = base::json::Marshal(lines);
  out += base::Format("%q:%s,", key, text ? *text : std::string("[]"));
}

}  // namespace

std::string ReplayReport::MarshalJSON() const {
  std::string out = "{";
  Count(out, "domains_created", DomainsCreated);
  Count(out, "domains_skipped", DomainsSkipped);
  List(out, "domains_failed", DomainsFailed);
  Count(out, "dns_zones_created", DNSZonesCreated);
  Count(out, "dns_records_added", DNSRecordsAdded);
  Count(out, "dns_records_skipped", DNSRecordsSkipped);
  List(out, "dns_records_failed", DNSRecordsFailed);
  Count(out, "ssl_imported", SSLImported);
  Count(out, "ssl_expired", SSLExpired);
  List(out, "ssl_failed", SSLFailed);
  Count(out, "aliases_imported", AliasesImported);
  Count(out, "aliases_skipped", AliasesSkipped);
  List(out, "mailboxes_failed", MailboxesFailed);
  Count(out, "dbs_created", DBsCreated);
  List(out, "dbs_failed", DBsFailed);
  Count(out, "db_users_created", DBUsersCreated);
  List(out, "db_users_failed", DBUsersFailed);
  Count(out, "crons_imported", CronsImported);
  Count(out, "crons_failed", CronsFailed);
  List(out, "crons_refused", CronsRefused);
  List(out, "crons_php_changed", CronsPHPChanged);
  Count(out, "ssh_keys_imported", SSHKeysImported);
  List(out, "ssh_failed", SSHFailed);
  Count(out, "php_directives_applied", PHPDirectivesApplied);
  if (PHPDirectivesSkipped != 0) Count(out, "php_directives_skipped", PHPDirectivesSkipped);
  List(out, "php_failed", PHPFailed);
  // The counters above are written even at zero, so the text here ends in a comma. Overwriting it
  // closes the object; a member added later must end in a comma too.
  out.back() = '}';
  return out;
}

// Err is set only before the first step runs. From then on, failures show in the report alone, so
// a caller has to read both.
Replayed Deps::ReplayManifest(const base::Context& ctx, int64_t account_id,
                              const archive::Manifest* m) const {
  Replayed out;
  // Run is built from these three pointers dereferenced, so a null one must end the call here.
  if (Store == nullptr || Agent == nullptr || m == nullptr) {
    out.Err = base::Errorf("importflow: nil store or manifest");
    return out;
  }
  auto acct = Store->Accounts.GetAccount(ctx, account_id);
  if (!acct) {
    out.Err = base::Errorf("importflow: get account %d: %w", account_id, acct.error());
    return out;
  }
  auto pkg = Store->Packages.GetPackage(ctx, acct->PackageID);
  if (!pkg) {
    out.Err = base::Errorf("importflow: get package %d: %w", acct->PackageID, pkg.error());
    return out;
  }
  Run run{
      .Ctx = ctx,
      .D = *this,
      .Store = *Store,
      .Agent = *Agent,
      .Acct = *acct,
      .Plan = pkg->Limits,
      .M = *m,
      .Report = out.Report,
      .Platform = platformnames::Source(PlatformNames, Store->Settings, Store->DNS, Store->Mail).List(ctx)};
  // The steps run in this order because later ones look up rows of earlier ones: aliases need the
  // account's domains, and a grant is mirrored only if its database row exists. A step returns
  // nothing, so one that fails does not hold back the next.
  for (auto* step : {ReplayDomains, ReplayDNSZones, ReplayDefaultDNSZones, ReplaySSL, ReplayMailAliases,
                     ReplayDatabases, ReplayDBUsers, ReplayCrons, ReplaySSH, ReplayPHP}) {
    step(run);
  }
  return out;
}

// Takes the room as a Result because the limit check itself can fail. The error's message then
// stands as the reason, and the name counts as refused.
std::string LimitExceeded(std::string_view name, const base::Result<packagelimits::Room>& room) {
  return std::string(name) + ": limit_exceeded: " + (room ? room->Refusal() : room.error().Message());
}

store::DNSSettings ReplayDNSSettings(const Run& r) {
  return dnsbuild::ResolveDNSSettings(
      r.Ctx, &r.Store.DNS,
      store::DNSSettings{
          .ServerIP = r.D.ServerIP, .Nameservers = r.D.DefaultNameservers, .SOAEmail = r.D.AdminEmail});
}

// Answers the wanted entries by name. A name the archive lacks is simply absent from the map,
// which is no error, so callers must look each one up. max_bytes holds for each entry, not for
// their sum.
base::Result<std::map<std::string, std::string, std::less<>>> ArchiveEntries(
    const std::string& path, const std::vector<std::string>& wanted, int64_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Errorf("open archive: %w", base::SysError(errno));
  auto reader = archive::Reader::New(std::make_unique<archive::FdSource>(std::move(fd)));
  if (!reader) return base::Errorf("read archive: %w", reader.error());
  std::map<std::string, std::string, std::less<>> found;
  // Entries are read into memory, never written out: nothing of the archive lands on disk
  // where a link or another run could meet it.
  const archive::ReadResult walked = (*reader)->ReadAll(
      [&](const archive::EntryHeader& h, archive::ByteSource& content) -> base::Result<void> {
        // Names must match exactly, and only regular files count: a link or directory under a
        // wanted name is passed over.
        if (h.Type != archive::EntryType::kFile || std::ranges::find(wanted, h.Name) == wanted.end())
          return {};
        // Refuses by the size in the header before any content is read.
        if (h.Size > max_bytes) return base::Errorf("%s: larger than %d bytes", h.Name, max_bytes);
        std::string bytes;
        char buf[8192];
        while (true) {
          auto n = content.Read(buf);
          if (!n) return n.error();
          if (*n == 0) break;
          bytes.append(buf, *n);
          // The bytes read are counted as well, so the bound does not rest on the header. With
          // max_bytes 10000, a first full read of 8192 passes and a second makes 16384 and fails;
          // the buffer never exceeds the bound by more than one read.
          if (static_cast<int64_t>(bytes.size()) > max_bytes)
            return base::Errorf("%s: larger than %d bytes", h.Name, max_bytes);
        }
        // If a name occurs twice in the archive, the later entry replaces the earlier one.
        found[h.Name] = std::move(bytes);
        return {};
      });
  (void)(*reader)->Close();
  // A walk that ended in an error gives up the entries already found, so a caller never gets a
  // partial map.
  if (walked.Err) return walked.Err;
  return found;
}

}  // namespace vestrion::importflow
