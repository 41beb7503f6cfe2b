// The sources the panel reaches for real: the DirectAdmin and WHM clients, built afresh for
// each use from an endpoint.
#include <memory>
#include <utility>

#include "panel/internal/api/migrations/sources.h"

namespace vestrion::api::migrations {
namespace {

// Turns an Endpoint into a working client for one source server. ClientSources builds a new
// adapter on each call, and its constructor copies the address, credential and pins into the API
// client, so nothing set for one endpoint carries over to the next. An SSH client is added only
// when the endpoint has an SSH part; one template fills it for both kinds, since their clients
// name these members alike. Probes and listings then go through the combined source, while the TLS
// fingerprint is read from the API client itself.
template <typename Client>
void SSHSide(Client& c, const SSHEndpoint& e, const sshexec::Dialer& dial) {
  c.Hostname = e.Hostname;
  c.Port = static_cast<int>(e.Port);
  c.User = e.User;
  c.PrivateKeyPEM = e.PrivateKeyPEM;
  c.PinnedHostKeyFP = e.PinnedHostKeyFP;
  c.Dialer = dial;
}

class ClientDA final : public DASource {
 public:
  ClientDA(const Endpoint& e, const sshexec::Dialer& dial, const netguard::Seams& net) {
    // Created whatever the endpoint holds, because ProbeScope and SeenTLSFingerprint use the
    // pointer without a check.
    src_.API = std::make_unique<dasrc::DAClient>();
    src_.API->Hostname = e.Hostname;
    src_.API->Net = net;
    src_.API->Port = static_cast<int>(e.Port);
    src_.API->User = e.User;
    src_.API->LoginKey = e.Credential;
    src_.API->PinnedTLSFingerprint = e.PinnedTLSFingerprint;
    // Without an SSH part src_.SSH is left unset.
    if (e.SSH) {
      src_.SSH = std::make_unique<dasrc::SSHClient>();
      SSHSide(*src_.SSH, *e.SSH, dial);
    }
    src_.PreferredTransport = e.PreferredTransport;
    // Creator and Scope belong to DirectAdmin alone; the WHM adapter copies neither.
    src_.Creator = e.Creator;
    src_.Scope = e.Scope;
  }
  base::Result<DAProbe> Probe(const base::Context& ctx) override { return src_.Probe(ctx); }
  base::Result<std::string> ProbeScope(const base::Context& ctx) override {
    // Asks the API client directly, bypassing the combined source that the other calls use.
    return src_.API->ProbeScope(ctx);
  }
  base::Result<std::vector<DAUser>> ListAccounts(const base::Context& ctx) override {
    return src_.ListAccounts(ctx);
  }
  base::Result<std::vector<DAPackage>> ListPackages(const base::Context& ctx) override {
    return src_.ListPackages(ctx);
  }
  std::string SeenTLSFingerprint() const override { return src_.API->CapturedTLSFingerprint(); }

 private:
  dasrc::Source src_;
};

class ClientWHM final : public WHMSource {
 public:
  ClientWHM(const Endpoint& e, const sshexec::Dialer& dial, const netguard::Seams& net) {
    src_.WHM = std::make_unique<whmsrc::WHMClient>();
    src_.WHM->Hostname = e.Hostname;
    src_.WHM->Net = net;
    src_.WHM->Port = static_cast<int>(e.Port);
    src_.WHM->User = e.User;
    // The endpoint's one Credential field serves both kinds: a token here, the login key in
    // ClientDA.
    src_.WHM->Token = e.Credential;
    src_.WHM->PinnedTLSFingerprint = e.PinnedTLSFingerprint;
    if (e.SSH) {
      src_.SSH = std::make_unique<whmsrc::SSHClient>();
      SSHSide(*src_.SSH, *e.SSH, dial);
    }
    src_.PreferredTransport = e.PreferredTransport;
  }
  base::Result<WHMProbe> Probe(const base::Context& ctx) override { return src_.Probe(ctx); }
  base::Result<std::vector<WHMAccount>> ListAccounts(const base::Context& ctx) override {
    return src_.ListAccounts(ctx);
  }
  base::Result<std::vector<WHMPackage>> ListPackages(const base::Context& ctx) override {
    return src_.ListPackages(ctx);
  }
  std::string SeenTLSFingerprint() const override { return src_.WHM->CapturedTLSFingerprint(); }

 private:
  whmsrc::Source src_;
};

}  // namespace

std::unique_ptr<DASource> ClientSources::DA(const Endpoint& e) const {
  return std::make_unique<ClientDA>(e, dial_, net_);
}

std::unique_ptr<WHMSource> ClientSources::WHM(const Endpoint& e) const {
  return std::make_unique<ClientWHM>(e, dial_, net_);
}

}  // namespace vestrion::api::migrations
