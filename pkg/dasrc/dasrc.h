// A DirectAdmin server from which accounts are migrated. DAClient is the client of its HTTPS
// API: it checks the login and its reach, lists users and packages, and fetches a user's
// backup as a stream that deletes the remote file when it is closed; the server's
// certificate is checked against a pinned SHA-256 fingerprint instead of a CA chain.
// SSHClient runs the backup program over SSH and streams its output; Source joins the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/netguard/netguard.h"
#include "pkg/sshexec/sshexec.h"

namespace vestrion::dasrc {

struct RemoteAccount {
  std::string User;
  std::string Domain;
  std::string Email;
  std::string Plan;
  std::string Owner;
  int64_t Suspend = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("User", &RemoteAccount::User), Field("Domain", &RemoteAccount::Domain),
                              Field("Email", &RemoteAccount::Email), Field("Plan", &RemoteAccount::Plan),
                              Field("Owner", &RemoteAccount::Owner),
                              Field("Suspend", &RemoteAccount::Suspend));
  }
};

struct RemotePackage {
  std::string Name;
  std::string DiskQuota;
  std::string Bandwidth;
  std::string MaxDomain;
  std::string MaxFTP;
  std::string MaxPOP;
  std::string MaxSQL;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("Name", &RemotePackage::Name), Field("DiskQuota", &RemotePackage::DiskQuota),
        Field("Bandwidth", &RemotePackage::Bandwidth), Field("MaxDomain", &RemotePackage::MaxDomain),
        Field("MaxFTP", &RemotePackage::MaxFTP), Field("MaxPOP", &RemotePackage::MaxPOP),
        Field("MaxSQL", &RemotePackage::MaxSQL));
  }
};

// Params are request parameters, name to values; they are encoded with names in order.
using Params = std::map<std::string, std::vector<std::string>>;

inline constexpr int kDefaultPort = 2222;
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;

class DAClient {
 public:
  DAClient();
  ~DAClient();
  DAClient(const DAClient&) = delete;
  DAClient& operator=(const DAClient&) = delete;

  std::string Hostname;
  int Port = 0;  // 0: 2222
  std::string User;
  std::string LoginKey;                  // the password of Basic authentication
  std::string PinnedTLSFingerprint;      // empty: any certificate, its fingerprint is captured
  std::chrono::milliseconds Timeout{0};  // one API request; 0: 30 seconds
  // Every request resolves Hostname anew and goes to the address that passed netguard::Vet;
  // a name that leads into the host or the internal network is refused. Tests only: Net
  // stands in for the resolver and lands the connection on their loopback server.
  netguard::Seams Net;

  base::Result<std::string> callRaw(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const Params* params);
  base::Result<std::string> Probe(const base::Context& ctx);
  base::Result<std::string> ProbeScope(const base::Context& ctx);
  base::Result<std::vector<RemoteAccount>> ListUsers(const base::Context& ctx);
  base::Result<std::vector<RemotePackage>> ListPackages(const base::Context& ctx);
  base::Result<void> CreateBackupForUser(const base::Context& ctx, std::string_view backupType,
                                         std::string_view user);
  base::Result<std::string> WaitForBackup(const base::Context& ctx, std::string_view owner,
                                          std::string_view user, std::chrono::milliseconds poll);
  base::Result<std::vector<std::string>> listDir(const base::Context& ctx, std::string_view dir);
  // The download's Close (or destruction) ends it; StreamBackup's also deletes the remote file.
  base::Result<std::unique_ptr<archive::ByteSource>> DownloadBackup(const base::Context& ctx,
                                                                    std::string_view remotePath);
  base::Result<void> DeleteBackup(const base::Context& ctx, std::string_view remotePath);
  base::Result<std::unique_ptr<archive::ByteSource>> StreamBackup(const base::Context& ctx,
                                                                  std::string_view scope,
                                                                  std::string_view creator,
                                                                  std::string_view user,
                                                                  std::chrono::milliseconds poll);

  std::string CapturedTLSFingerprint() const { return captured_; }

 private:
  std::string BaseURL() const;
  std::string BasicAuth() const;

  std::string captured_;  // written by every request's handshake
};

// sha256Hex is the fingerprint form: 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// QueryEscape and ParseQuery are the URL-encoded forms of requests and answers.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string EncodeParams(const Params& params);
base::Result<Params> ParseQuery(std::string_view text);

// --- SSH transport ---------------------------------------------------------------------

// Dialer makes the TCP connection (context, "tcp", "ip:port" of the vetted address) in place of a
// direct connect; tests only.
using Dialer = sshexec::Dialer;

struct SSHProbeResult {
  std::string Whoami;
  std::string BackupScript;  // empty when the backup program is missing
};

// BackupStream is a running remote backup: Read gives the archive, Close must be called.
class BackupStream final : public archive::ByteSource {
 public:
  explicit BackupStream(std::unique_ptr<sshexec::CommandStream> cmd) : cmd_(std::move(cmd)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // Close acts once; a failure status reads "ssh: backup exited: <status>: <stderr>".
  base::Result<void> Close() override;
  std::string Stderr() const;

 private:
  std::unique_ptr<sshexec::CommandStream> cmd_;
  bool closed_ = false;
};

inline constexpr std::string_view kProbeCommand =
    "whoami; command -v /usr/local/directadmin/scripts/backup_user.sh || echo MISSING";

class SSHClient {
 public:
  std::string Hostname;
  int Port = 0;  // 0: 22
  std::string User;
  std::string PrivateKeyPEM;
  std::string PinnedHostKeyFP;  // empty: capture mode
  std::string BackupCommand;    // "{user}" is replaced by the quoted user; empty: the built-in script
  sshexec::Dialer Dialer;       // unset: a direct connect

  base::Result<SSHProbeResult> Probe(const base::Context& ctx);
  base::Result<std::unique_ptr<BackupStream>> StreamBackup(const base::Context& ctx, std::string_view user);
  // CapturedHostKeyFP is the fingerprint seen at the last key exchange; empty before any.
  std::string CapturedHostKeyFP() const { return captured_; }

  // The remote command for user (BackupCommand or the built-in script).
  std::string Command(std::string_view user) const;

 private:
  sshexec::DialSpec Spec() const;
  std::string captured_;
};

// The built-in remote script; "{user}" is replaced by the quoted user name.
extern const std::string_view kBuiltinBackupCommand;

struct ProbeResult {
  std::string APIVersion;
  std::string APITLSFingerprint;
  std::string SSHWhoami;
  std::string SSHBackupScript;
  std::string SSHHostFingerprint;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("APIVersion", &ProbeResult::APIVersion),
                              Field("APITLSFingerprint", &ProbeResult::APITLSFingerprint),
                              Field("SSHWhoami", &ProbeResult::SSHWhoami),
                              Field("SSHBackupScript", &ProbeResult::SSHBackupScript),
                              Field("SSHHostFingerprint", &ProbeResult::SSHHostFingerprint));
  }
};

inline constexpr std::chrono::milliseconds kAPIPoll{5'000};

// Source is one registered DirectAdmin server, built for one use.
struct Source {
  std::unique_ptr<DAClient> API;
  std::unique_ptr<SSHClient> SSH;
  std::string PreferredTransport;  // "" or "ssh": SSH first; anything else: the API only
  std::string Creator;
  std::string Scope;

  base::Result<ProbeResult> Probe(const base::Context& ctx);
  base::Result<std::vector<RemoteAccount>> ListAccounts(const base::Context& ctx);
  base::Result<std::vector<RemotePackage>> ListPackages(const base::Context& ctx);
  // StreamArchive gives the user's backup as a stream that the caller must close.
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                   std::string_view user);
};

}  // namespace vestrion::dasrc
