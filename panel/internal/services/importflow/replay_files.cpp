// The certificate, SSH key and PHP steps, which read files out of the archive itself. Entries
// are read into memory with a cap, never unpacked onto the disk.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/services/importflow/steps.h"
#include "panel/internal/store/accountsettings.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_phpini.h"
#include "pkg/rpc/messages_ssh.h"
#include "pkg/types/checks.h"
#include "pkg/types/validate.h"

namespace vestrion::importflow {
namespace {

constexpr std::string_view kDefaultSSLCertDir = "/var/lib/vestrion/ssl";
constexpr std::string_view kAuthorizedKeysEntry = "ssh/authorized_keys";
// A certificate, key, key list or php.ini blob is small; anything larger is no such file.
constexpr int64_t kMaxEntryBytes = int64_t{1} << 20;

using Entries = std::map<std::string, std::string, std::less<>>;

// Callers may pass an empty map, because no archive was given or reading it failed. Each lookup
// then ends in this error, which names the entry.
base::Result<std::string> EntryOf(const Entries& entries, const std::string& name) {
  const auto it = entries.find(name);
  if (name.empty() || it == entries.end()) return base::Errorf("%s: not in the archive", name);
  return it->second;
}

// The caller's text brings its own punctuation, so the parts simply join up: "a.test" + ": read
// cert: " + the error's message. A default error adds nothing.
void FailSSL(Run& r, const std::string& domain, std::string_view what, const base::Error& err = {}) {
  r.Report.SSLFailed.push_back(domain + std::string(what) + (err ? err.Message() : ""));
}

// The order matters: ownership first, then both entries, then the files, then the row. A
// certificate whose key entry is missing therefore leaves nothing on disk.
void InstallCert(Run& r, const archive::SSLRef& c, const Entries& entries, const std::string& dir) {
  auto dom = r.Store.Domains.GetDomainByName(r.Ctx, c.Domain);
  if (!dom) return FailSSL(r, c.Domain, ": no domain row");
  // The lookup above finds a domain of any account, so this check is what keeps a manifest from
  // replacing another account's certificate files.
  if (dom->AccountID != r.Acct.ID) return FailSSL(r, c.Domain, ": owned by another account");
  auto cert = EntryOf(entries, c.CertFile);
  if (!cert) return FailSSL(r, c.Domain, ": read cert: ", cert.error());
  auto key = EntryOf(entries, c.KeyFile);
  if (!key) return FailSSL(r, c.Domain, ": read key: ", key.error());
  // The row's name, which the store checked: it holds no "/", so both files stay in dir.
  const std::string cert_path = dir + "/" + dom->Name + ".crt";
  const std::string key_path = dir + "/" + dom->Name + ".key";
  // The certificate is public and may be read by everyone; the key below gets 0600, so only the
  // file's owner can read it.
  if (auto w = base::WriteFileAtomic(cert_path, *cert, {.Mode = 0644}); !w)
    return FailSSL(r, c.Domain, ": write cert: ", w.error());
  if (auto w = base::WriteFileAtomic(key_path, *key, {.Mode = 0600}); !w)
    return FailSSL(r, c.Domain, ": write key: ", w.error());
  // The status calls below address the certificate by its domain, so its row is ensured before
  // either runs.
  if (auto row = r.Store.Certificates.EnsureSSLCertificate(r.Ctx, dom->ID); !row)
    return FailSSL(r, c.Domain, ": ensure row: ", row.error());
  // A zero NotAfter means the manifest gave no date, and such a certificate goes on as issued. A
  // past date is recorded as expired and counted apart, though its files are written by then.
  if (!c.NotAfter.IsZero() && c.NotAfter < base::Time::Now()) {
    (void)r.Store.Certificates.SetSSLStatus(r.Ctx, dom->ID, types::kSSLStatusExpired);
    ++r.Report.SSLExpired;
    return;
  }
  const store::IssuedCertificate issued{.Issuer = c.Issuer.empty() ? "imported" : c.Issuer,
                                        .NotAfter = c.NotAfter,
                                        .CertPath = cert_path,
                                        .KeyPath = key_path};
  if (auto set = r.Store.Certificates.SetSSLIssued(r.Ctx, dom->ID, issued); !set)
    return FailSSL(r, c.Domain, ": set issued: ", set.error());
  ++r.Report.SSLImported;
}

}  // namespace

// Reads the archive once for all certificates, then installs them one by one. Without a usable
// directory nothing is tried, and the report gets a single line.
void ReplaySSL(Run& r) {
  if (r.M.SSL.empty()) return;
  const std::string dir = r.D.SSLCertDir.empty() ? std::string(kDefaultSSLCertDir) : r.D.SSLCertDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories leaves an existing directory's mode alone and is subject to the umask for a
  // new one, so the mode is set explicitly. When ec is set, chmod is not called and errno is not
  // consulted.
  if (ec || ::chmod(dir.c_str(), 0755) != 0) {
    r.Report.SSLFailed.push_back("ssl mkdir: " + (ec ? ec.message() : base::SysError(errno).Message()));
    return;
  }
  Entries entries;
  if (!r.D.ArchivePath.empty()) {
    std::vector<std::string> wanted;
    for (const archive::SSLRef& c : r.M.SSL) {
      if (!c.CertFile.empty()) wanted.push_back(c.CertFile);
      if (!c.KeyFile.empty()) wanted.push_back(c.KeyFile);
    }
    auto read = ArchiveEntries(r.D.ArchivePath, wanted, kMaxEntryBytes);
    if (read) {
      entries = std::move(*read);
    } else {
      // No return here: the loop below still runs with an empty map, so each certificate of an own
      // domain also gets its own failure line.
      r.Report.SSLFailed.push_back("extract: " + read.error().Message());
    }
  }
  for (const archive::SSLRef& c : r.M.SSL) InstallCert(r, c, entries, dir);
}

namespace {

// HeldKeys is the fingerprints of the account's keys (none when they cannot be read: every
// key then meets the limit).
std::set<std::string> HeldKeys(const Run& r) {
  std::set<std::string> held;
  if (auto keys = r.Store.AccountSettings.ListSSHKeys(r.Ctx, r.Acct.ID)) {
    for (const types::SSHKey& k : *keys) held.insert(k.Fingerprint);
  }
  return held;
}

// PushRegisteredKeys gives the host the account's registered keys, as the key routes do.
void PushRegisteredKeys(Run& r) {
  // The rows are read again here, after the loop in ReplaySSH, so the file includes the keys that
  // loop has just registered.
  auto keys = r.Store.AccountSettings.ListSSHKeys(r.Ctx, r.Acct.ID);
  if (!keys) {
    r.Report.SSHFailed.push_back("apply authorized_keys: " + keys.error().Message());
    return;
  }
  if (auto set = r.Agent.SetAuthorizedKeys(
          r.Ctx,
          rpc::SetAuthorizedKeysReq{.UID = r.Acct.UID,
                                    .Body = store::AccountSettingsRepo::BuildAuthorizedKeysFile(*keys)});
      !set) {
    r.Report.SSHFailed.push_back("apply authorized_keys: " + set.error().Message());
  }
}

}  // namespace

// Registers the manifest's keys in the store first, then gives the host one authorized_keys file.
// Which file depends on whether a key was refused for the limit on the way.
void ReplaySSH(Run& r) {
  if (!r.D.IncludeSSH) return;
  std::set<std::string> held = HeldKeys(r);
  bool over_limit = false;
  for (const archive::SSHKeyRef& k : r.M.SSHKeys) {
    const std::string_view text = base::Trim(k.PublicKey);
    if (text.empty()) continue;
    auto parsed = types::ParseSSHPublicKey(text);
    if (!parsed) {
      r.Report.SSHFailed.push_back(k.Label + ": parse: " + parsed.error().Message());
      continue;
    }
    // A key the account holds already takes no room.
    if (!held.contains(parsed->Fingerprint)) {
      // Room is asked for anew for each key, so keys registered earlier in this loop count. A
      // failed count refuses the key just as a full package does.
      const auto room = packagelimits::SSHKeyRoom(r.Ctx, r.Store.AccountSettings, r.Plan, r.Acct.ID);
      if (!room || room->Full()) {
        r.Report.SSHFailed.push_back(LimitExceeded(k.Label, room));
        over_limit = true;
        // The loop goes on instead of stopping, since a later key may be one the account holds
        // already and needs no room.
        continue;
      }
    }
    // The fingerprint is the key's own: one the manifest claims could name another key.
    auto made =
        r.Store.AccountSettings.CreateSSHKey(r.Ctx, store::NewSSHKey{.AccountID = r.Acct.ID,
                                                                     .Label = k.Label,
                                                                     .KeyType = parsed->Type,
                                                                     .PublicKey = parsed->Line,
                                                                     .Fingerprint = parsed->Fingerprint});
    // A key that exists already falls through and counts as imported, so repeating a restore
    // reports the same number.
    if (!made && !made.error().Is(store::ErrSSHKeyExists)) {
      r.Report.SSHFailed.push_back(k.Label + ": register: " + made.error().Message());
      continue;
    }
    held.insert(parsed->Fingerprint);
    ++r.Report.SSHKeysImported;
  }
  // The archive's own file would grant the keys the limit left out.
  if (over_limit) return PushRegisteredKeys(r);
  if (r.D.ArchivePath.empty()) return;
  auto read = ArchiveEntries(r.D.ArchivePath, {std::string(kAuthorizedKeysEntry)}, kMaxEntryBytes);
  if (!read) {
    r.Report.SSHFailed.push_back("extract: " + read.error().Message());
    return;
  }
  const auto file = read->find(kAuthorizedKeysEntry);
  // A missing or blank file ends the step before the agent is called, so the host is not sent an
  // empty key list.
  if (file == read->end() || base::Trim(file->second).empty()) return;
  if (auto set = r.Agent.SetAuthorizedKeys(
          r.Ctx, rpc::SetAuthorizedKeysReq{.UID = r.Acct.UID, .Body = file->second});
      !set) {
    r.Report.SSHFailed.push_back("apply authorized_keys: " + set.error().Message());
  }
}

// Overrides are sent for the whole account, by UID, so the files of all its sites are merged by
// directive name. The last site wins: 128M from the first file and 256M from the second give 256M.
void ReplayPHP(Run& r) {
  if (!r.D.IncludePHP || r.M.PHP.empty() || r.D.ArchivePath.empty()) return;
  std::vector<std::string> wanted;
  for (const archive::PHPSiteRef& p : r.M.PHP) {
    if (!p.IniFile.empty()) wanted.push_back(p.IniFile);
  }
  auto read = ArchiveEntries(r.D.ArchivePath, wanted, kMaxEntryBytes);
  if (!read) {
    r.Report.PHPFailed.push_back("extract: " + read.error().Message());
    return;
  }
  std::map<std::string, std::string> merged;
  for (const archive::PHPSiteRef& p : r.M.PHP) {
    const auto blob_text = read->find(p.IniFile);
    // A site without a file, or whose file the archive lacks, is passed over without a line in the
    // report.
    if (p.IniFile.empty() || blob_text == read->end()) continue;
    auto blob = base::json::Unmarshal<archive::PHPConfigBlob>(blob_text->second);
    if (!blob) {
      r.Report.PHPFailed.push_back("parse blob: " + blob.error().Message());
      continue;
    }
    for (const archive::PHPIniKV& kv : blob->Overrides) {
      const std::string name(base::Trim(kv.Name));
      if (name.empty()) continue;
      // What the php.ini routes refuse would reach every pool of the account.
      if (types::CheckPHPIniValue(name, kv.Value)) {
        ++r.Report.PHPDirectivesSkipped;
        continue;
      }
      merged[name] = kv.Value;
    }
  }
  if (merged.empty()) return;
  rpc::SetPHPIniOverridesReq req{.UID = r.Acct.UID};
  for (auto& [name, value] : merged) req.Entries.push_back(rpc::PHPIniEntry{.Name = name, .Value = value});
  if (auto set = r.Agent.SetPHPIniOverrides(r.Ctx, req); !set) {
    r.Report.PHPFailed.push_back("apply: " + set.error().Message());
    return;
  }
  // Counted only once the agent has accepted them, and after merging: one directive set by two
  // sites counts as 1.
  r.Report.PHPDirectivesApplied += static_cast<int64_t>(req.Entries.size());
}

}  // namespace vestrion::importflow
