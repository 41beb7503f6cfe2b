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
#include "pkg/base/result.h"
#include "pkg/dasrc/dasrc.h"
#include "pkg/whmsrc/whmsrc.h"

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

// What the sources answer, as the DirectAdmin and WHM clients give it. A probe's SSH members
// are empty when no SSH side was given or it failed; its host key is kept once the key
// exchange ran. The DirectAdmin listings fill the names alone.
using DAProbe = dasrc::ProbeResult;
using DAUser = dasrc::RemoteAccount;
using DAPackage = dasrc::RemotePackage;
using WHMProbe = whmsrc::ProbeResult;
using WHMAccount = whmsrc::RemoteAccount;
using WHMPackage = whmsrc::RemotePackage;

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
  virtual base::Result<std::vector<WHMAccount>> ListAccounts(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<WHMPackage>> ListPackages(const base::Context& ctx) = 0;
  virtual std::string SeenTLSFingerprint() const = 0;
};

// Sources builds the source of an endpoint; building makes no contact.
class Sources {
 public:
  virtual ~Sources() = default;
  virtual std::unique_ptr<DASource> DA(const Endpoint& e) const = 0;
  virtual std::unique_ptr<WHMSource> WHM(const Endpoint& e) const = 0;
};

// ClientSources reaches the servers with the DirectAdmin and WHM clients, which refuse a host
// name that leads into the panel's host or its network and connect to the address they
// checked. The two seams are for tests alone (the main routine sets neither): dial makes the
// SSH connections and net stands in for the API clients' resolver and landing address.
class ClientSources final : public Sources {
 public:
  explicit ClientSources(sshexec::Dialer dial = {}, netguard::Seams net = {})
      : dial_(std::move(dial)), net_(std::move(net)) {}
  std::unique_ptr<DASource> DA(const Endpoint& e) const override;
  std::unique_ptr<WHMSource> WHM(const Endpoint& e) const override;

 private:
  sshexec::Dialer dial_;
  netguard::Seams net_;
};

}  // namespace vestrion::api::migrations
