// sources.h: how the migration routes reach a foreign source server. The routes describe the
// server (an Endpoint: its address, the opened credentials and the pins) and a Sources hands
// back a source that talks to it; the main routine supplies one built on the DirectAdmin and
// WHM clients, the tests a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::api::migrations {

// SSHEndpoint is the SSH side of a source; Port 0 leaves the client's 22.
struct SSHEndpoint {
  std::string Hostname;
  int64_t Port = 0;
  std::string User;
  std::string PrivateKeyPEM;
  std::string PinnedHostKeyFP;  // empty: any host key, which the source captures
};

// Endpoint describes one source server. Credential is the DirectAdmin login key or the WHM
// API token in plain text; Creator and Scope are DirectAdmin's.
struct Endpoint {
  std::string Hostname;
  int64_t Port = 0;
  std::string User;
  std::string Credential;
  std::string PinnedTLSFingerprint;  // empty: any certificate, which the source captures
  std::optional<SSHEndpoint> SSH;
  std::string PreferredTransport;
  std::string Creator;
  std::string Scope;
};

// DAProbe is what a probe of a DirectAdmin source found; the SSH members are empty when no
// SSH side was given or it failed (SSHHostFingerprint is kept once the key exchange ran).
struct DAProbe {
  std::string APIVersion;
  std::string APITLSFingerprint;
  std::string SSHWhoami;
  std::string SSHBackupScript;
  std::string SSHHostFingerprint;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("APIVersion", &DAProbe::APIVersion), Field("APITLSFingerprint", &DAProbe::APITLSFingerprint),
        Field("SSHWhoami", &DAProbe::SSHWhoami), Field("SSHBackupScript", &DAProbe::SSHBackupScript),
        Field("SSHHostFingerprint", &DAProbe::SSHHostFingerprint));
  }
};

struct WHMProbe {
  std::string WHMVersion;
  std::string WHMTLSFingerprint;
  std::string SSHWhoami;
  std::string SSHPkgacctPath;
  std::string SSHHostFingerprint;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("WHMVersion", &WHMProbe::WHMVersion), Field("WHMTLSFingerprint", &WHMProbe::WHMTLSFingerprint),
        Field("SSHWhoami", &WHMProbe::SSHWhoami), Field("SSHPkgacctPath", &WHMProbe::SSHPkgacctPath),
        Field("SSHHostFingerprint", &WHMProbe::SSHHostFingerprint));
  }
};

// DAUser is a user of a DirectAdmin source; its listing fills User alone.
struct DAUser {
  std::string User;
  std::string Domain;
  std::string Email;
  std::string Plan;
  std::string Owner;
  int64_t Suspend = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("User", &DAUser::User), Field("Domain", &DAUser::Domain),
                              Field("Email", &DAUser::Email), Field("Plan", &DAUser::Plan),
                              Field("Owner", &DAUser::Owner), Field("Suspend", &DAUser::Suspend));
  }
};

// DAPackage is a package of a DirectAdmin source; its listing fills Name alone.
struct DAPackage {
  std::string Name;
  int64_t DiskQuota = 0;
  int64_t Bandwidth = 0;
  int64_t MaxDomain = 0;
  int64_t MaxFTP = 0;
  int64_t MaxPOP = 0;
  int64_t MaxSQL = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("Name", &DAPackage::Name), Field("DiskQuota", &DAPackage::DiskQuota),
                              Field("Bandwidth", &DAPackage::Bandwidth),
                              Field("MaxDomain", &DAPackage::MaxDomain), Field("MaxFTP", &DAPackage::MaxFTP),
                              Field("MaxPOP", &DAPackage::MaxPOP), Field("MaxSQL", &DAPackage::MaxSQL));
  }
};

// WHMAccount is an account of a WHM source as its API lists it.
struct WHMAccount {
  std::string User;
  std::string Domain;
  std::string Email;
  std::string IP;
  std::string Plan;
  std::string Owner;
  int64_t Suspended = 0;
  std::string DiskUsed;  // as WHM writes it ("512M")
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("user", &WHMAccount::User), Field("domain", &WHMAccount::Domain),
                              Field("email", &WHMAccount::Email), Field("ip", &WHMAccount::IP),
                              Field("plan", &WHMAccount::Plan), Field("owner", &WHMAccount::Owner),
                              Field("suspended", &WHMAccount::Suspended),
                              Field("diskused", &WHMAccount::DiskUsed));
  }
};

// WHMPackage is a package of a WHM source; its limits are WHM's texts ("unlimited" included).
struct WHMPackage {
  std::string Name;
  std::string Quota;
  std::string BWLimit;
  std::string MaxAddon;
  std::string MaxPark;
  std::string MaxSub;
  std::string MaxPOP;
  std::string MaxFTP;
  std::string MaxSQL;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = WHMPackage;
    return base::json::Fields(
        Field("name", &P::Name), Field("QUOTA", &P::Quota), Field("BWLIMIT", &P::BWLimit),
        Field("MAXADDON", &P::MaxAddon), Field("MAXPARK", &P::MaxPark), Field("MAXSUB", &P::MaxSub),
        Field("MAXPOP", &P::MaxPOP), Field("MAXFTP", &P::MaxFTP), Field("MAXSQL", &P::MaxSQL));
  }
};

// A source remembers the TLS certificate its API client saw at its last contact, so that a
// server registered without a probe is pinned at the first contact that succeeds.
class DASource {
 public:
  virtual ~DASource() = default;
  virtual base::Result<DAProbe> Probe(const base::Context& ctx) = 0;
  // ProbeScope answers "admin" or "reseller": what the login key may do on the source.
  virtual base::Result<std::string> ProbeScope(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<DAUser>> ListAccounts(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<DAPackage>> ListPackages(const base::Context& ctx) = 0;
  virtual std::string SeenTLSFingerprint() const = 0;
};

class WHMSource {
 public:
  virtual ~WHMSource() = default;
  virtual base::Result<WHMProbe> Probe(const base::Context& ctx) = 0;
  // The listings are absent when WHM's answer holds no list.
  virtual base::Result<std::optional<std::vector<WHMAccount>>> ListAccounts(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<std::vector<WHMPackage>>> ListPackages(const base::Context& ctx) = 0;
  virtual std::string SeenTLSFingerprint() const = 0;
};

// Sources builds the source of an endpoint; building makes no contact.
class Sources {
 public:
  virtual ~Sources() = default;
  virtual std::unique_ptr<DASource> DA(const Endpoint& e) const = 0;
  virtual std::unique_ptr<WHMSource> WHM(const Endpoint& e) const = 0;
};

}  // namespace vestrion::api::migrations
