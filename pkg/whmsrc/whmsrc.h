// A WHM server from which cPanel accounts are migrated. WHMClient is the client of its JSON
// API (version, accounts, packages) with an API token; the server's certificate is checked
// against a pinned SHA-256 fingerprint instead of a CA chain. SSHClient runs pkgacct over
// SSH and streams the account's backup; Source joins the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/netguard/netguard.h"
#include "pkg/sshexec/sshexec.h"

namespace vestrion::whmsrc {

struct RemoteAccount {
  std::string User;
  std::string Domain;
  std::string Email;
  std::string IP;
  std::string Plan;
  std::string Owner;
  int64_t Suspend = 0;
  std::string DiskUsedRaw;
  int64_t DiskUsedBytes = 0;  // from DiskUsedRaw; not part of the JSON form

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("user", &RemoteAccount::User), Field("domain", &RemoteAccount::Domain),
                              Field("email", &RemoteAccount::Email), Field("ip", &RemoteAccount::IP),
                              Field("plan", &RemoteAccount::Plan), Field("owner", &RemoteAccount::Owner),
                              Field("suspended", &RemoteAccount::Suspend),
                              Field("diskused", &RemoteAccount::DiskUsedRaw));
  }
};

struct RemotePackage {
  std::string Name;
  std::string DiskQuota;
  std::string Bandwidth;
  std::string MaxAddons;
  std::string MaxParked;
  std::string MaxSubs;
  std::string MaxPOP;
  std::string MaxFTP;
  std::string MaxSQL;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("name", &RemotePackage::Name), Field("QUOTA", &RemotePackage::DiskQuota),
        Field("BWLIMIT", &RemotePackage::Bandwidth), Field("MAXADDON", &RemotePackage::MaxAddons),
        Field("MAXPARK", &RemotePackage::MaxParked), Field("MAXSUB", &RemotePackage::MaxSubs),
        Field("MAXPOP", &RemotePackage::MaxPOP), Field("MAXFTP", &RemotePackage::MaxFTP),
        Field("MAXSQL", &RemotePackage::MaxSQL));
  }
};

// Params are query parameters, name to values.
using Params = std::map<std::string, std::vector<std::string>>;

inline constexpr int kDefaultPort = 2087;

// The causes of a failed request that callers word for a person; the request's error wraps
// them under its own text. A host name that does not resolve, or leads into the internal
// network, is netguard's ErrNoAddress or ErrInternalAddress.
inline const base::Error ErrRefused = base::Sentinel("whmapi: connection refused");
inline const base::Error ErrTimedOut = base::Sentinel("whmapi: no answer in time");
inline const base::Error ErrDenied = base::Sentinel("whmapi: user or token refused");
inline const base::Error ErrCertificateChanged = base::Sentinel("whmapi: certificate is not the pinned one");
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

class WHMClient {
 public:
  WHMClient();
  ~WHMClient();
  WHMClient(const WHMClient&) = delete;
  WHMClient& operator=(const WHMClient&) = delete;

  std::string Hostname;
  int Port = 0;  // 0: 2087
  std::string User;
  std::string Token;
  std::string PinnedTLSFingerprint;      // empty: any certificate, its fingerprint is captured
  std::chrono::milliseconds Timeout{0};  // one whole request; 0: 30 seconds
  // Every request resolves Hostname anew and goes to the address that passed netguard::Vet;
  // a name that leads into the host or the internal network is refused. Tests only: Net
  // stands in for the resolver and lands the connection on their loopback server.
  netguard::Seams Net;

  base::Result<std::string> callRaw(const base::Context& ctx, std::string_view function,
                                    const Params* params = nullptr);
  base::Result<std::string> Probe(const base::Context& ctx);
  base::Result<std::vector<RemoteAccount>> ListAccounts(const base::Context& ctx);
  base::Result<std::vector<RemotePackage>> ListPackages(const base::Context& ctx);
  std::string CapturedTLSFingerprint() const { return captured_; }

  // URL is the request URL of function with params (plus "api.version=1").
  std::string URL(std::string_view function, const Params* params) const;

 private:
  std::string captured_;  // written by every request's handshake
};

// parseCPanelSize reads a size such as "1024M" or "1.5G" as bytes; what does not parse, or
// does not fit, gives 0.
int64_t parseCPanelSize(std::string_view text);
std::string sha256Hex(std::string_view bytes);

// --- SSH transport ---------------------------------------------------------------------

// Dialer makes the TCP connection (context, "tcp", "ip:port" of the vetted address) in place of a
// direct connect; tests only.
using Dialer = sshexec::Dialer;

struct SSHProbeResult {
  std::string Whoami;
  std::string PkgacctPath;
};

// PkgacctStream is a running pkgacct: Read gives the archive, Close must be called.
class PkgacctStream final : public archive::ByteSource {
 public:
  explicit PkgacctStream(std::unique_ptr<sshexec::CommandStream> cmd) : cmd_(std::move(cmd)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // Close acts once; a failure status reads "ssh: pkgacct exited: <status>: <stderr>".
  base::Result<void> Close() override;
  std::string Stderr() const;

 private:
  std::unique_ptr<sshexec::CommandStream> cmd_;
  bool closed_ = false;
};

inline constexpr std::string_view kProbeCommand =
    "whoami; command -v /scripts/pkgacct || command -v pkgacct || echo MISSING";
inline constexpr std::string_view kDefaultPkgacct = "/scripts/pkgacct";

class SSHClient {
 public:
  std::string Hostname;
  int Port = 0;  // 0: 22
  std::string User;
  std::string PrivateKeyPEM;
  std::string PinnedHostKeyFP;  // empty: capture mode
  std::string PkgacctPath;      // empty: /scripts/pkgacct
  sshexec::Dialer Dialer;       // unset: a direct connect

  base::Result<SSHProbeResult> Probe(const base::Context& ctx);
  base::Result<std::unique_ptr<PkgacctStream>> StreamPkgacct(const base::Context& ctx, std::string_view user);
  // CapturedHostKeyFP is the fingerprint seen at the last key exchange; empty before any.
  std::string CapturedHostKeyFP() const { return captured_; }

  // The remote command for user.
  std::string Command(std::string_view user) const;

 private:
  sshexec::DialSpec Spec() const;
  std::string captured_;
};

struct ProbeResult {
  std::string WHMVersion;
  std::string WHMTLSFingerprint;
  std::string SSHWhoami;
  std::string SSHPkgacctPath;
  std::string SSHHostFingerprint;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("WHMVersion", &ProbeResult::WHMVersion),
                              Field("WHMTLSFingerprint", &ProbeResult::WHMTLSFingerprint),
                              Field("SSHWhoami", &ProbeResult::SSHWhoami),
                              Field("SSHPkgacctPath", &ProbeResult::SSHPkgacctPath),
                              Field("SSHHostFingerprint", &ProbeResult::SSHHostFingerprint));
  }
};

// Source is one registered WHM server, built for one use.
struct Source {
  std::unique_ptr<WHMClient> WHM;
  std::unique_ptr<SSHClient> SSH;
  std::string PreferredTransport;  // "" or "ssh": SSH first; anything else: the API only

  base::Result<ProbeResult> Probe(const base::Context& ctx);
  base::Result<std::vector<RemoteAccount>> ListAccounts(const base::Context& ctx);
  base::Result<std::vector<RemotePackage>> ListPackages(const base::Context& ctx);
  // StreamArchive gives the user's pkgacct output as a stream that the caller must close.
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                   std::string_view user);
};

}  // namespace vestrion::whmsrc
