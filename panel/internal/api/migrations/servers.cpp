// The source-server routes of both kinds: registration with a live probe, reading, changes,
// deletion, re-probes that keep the pins, and the listings of the source's accounts and
// packages. Credentials are sealed with the backup key and never answered.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/migrations/internal.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/errors.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/netguard/netguard.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::api::migrations {

// Decides whether the caller may use something with this owner. No account means no, an
// administrator always may, and anyone else must be the owner. A row without an owner is the
// administrator's and stays closed to others: owner 7 admits account 7, an empty owner admits no
// reseller.
bool MayUseOwned(const httpserver::Request& r, const std::optional<int64_t>& owner) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return false;
  if (acc->Role == types::kRoleAdmin) return true;
  return owner.has_value() && *owner == acc->ID;
}

// Gives the owner to write on a new server, and doubles as the list filter in ListServers. Empty
// means an administrator there, and a request without an account gets the same answer, so callers
// must sit behind the session guard as RegisterServers arranges.
std::optional<int64_t> OwnerOfNew(const httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc || acc->Role == types::kRoleAdmin) return std::nullopt;
  return acc->ID;
}

// The one way the handlers here load a server named in a path. It reads the row first and then
// checks its owner, so handlers must call it before they act on an id.
template <SourceKind K>
base::Result<store::ServerRow<K>> ServerOf(const MigrationRoutes& d, const httpserver::Request& r,
                                           int64_t id) {
  auto row = Kind<K>::Repo(d.Foreign).GetServer(r.Context(), id);
  if (!row) return handler::NotFoundAs(row.error(), "server not found");
  // Another reseller's server, or an administrator's, answers as a missing one.
  if (!MayUseOwned(r, row->Server.OwnerAccountID))
    return handler::APIError(404, "not_found", "server not found");
  return row;
}

// The template's body lives in this source file, so other files can link only against the kinds
// instantiated here. A new kind needs its own line.
template base::Result<store::DAServerRow> ServerOf<SourceKind::kDA>(const MigrationRoutes&,
                                                                    const httpserver::Request&, int64_t);
template base::Result<store::WHMServerRow> ServerOf<SourceKind::kWHM>(const MigrationRoutes&,
                                                                      const httpserver::Request&, int64_t);

// Turns a probe's error into a stable code and a sentence for the user. The first match wins, and
// an error matching none gets the general answer at the end. The credential argument is the word
// for the secret, such as the kind's kCredentialName, and not the secret itself, because the
// sentence is answered and also stored as the server's last status.
ProbeProblem WordProbeFailure(const base::Error& err, std::string_view host, int64_t port,
                              std::string_view credential) {
  if (err.Is(netguard::ErrNoAddress)) {
    return {"probe_host_unknown",
            base::Format(
                "The name %s could not be found: check the host name, or use the server's IP address", host)};
  }
  if (err.Is(netguard::ErrInternalAddress)) {
    return {
        "probe_host_internal",
        base::Format("%s leads to this server or its private network, which the panel does not connect to: "
                     "use the source server's public name or address",
                     host)};
  }
  if (err.Is(whmsrc::ErrRefused)) {
    return {
        "probe_refused",
        base::Format("%s refused the connection on port %d: check the port, and that the server's firewall "
                     "lets this server in",
                     host, port)};
  }
  // Two errors mean the same to the user: the source client's own timeout and an expired deadline.
  if (err.Is(whmsrc::ErrTimedOut) || err.Is(base::ErrDeadlineExceeded)) {
    return {"probe_timeout",
            base::Format("%s did not answer on port %d in time: check the host name and port, and that no "
                         "firewall drops the connection",
                         host, port)};
  }
  if (err.Is(whmsrc::ErrDenied)) {
    return {"probe_denied",
            base::Format("%s refused the login: check the user name and the %s", host, credential)};
  }
  // The advice is to remove and add the server again because nothing here replaces a recorded TLS
  // pin: a probe or a listing writes one only where it is empty, and UpdateServer does not touch
  // it.
  if (err.Is(whmsrc::ErrCertificateChanged)) {
    return {"probe_certificate_changed",
            base::Format("%s showed another TLS certificate than the one recorded for it. If its certificate "
                         "was replaced, remove the server and add it again; otherwise someone may be "
                         "intercepting the connection",
                         host)};
  }
  // Whatever is left stays vague on purpose of the sentence; ProbeFailure writes the original
  // error to the log it mentions.
  return {"probe_failed",
          base::Format("%s on port %d did not answer as a source server: check the host name and port; the "
                       "panel log has the details",
                       host, port)};
}

namespace {

// A 503, since the request is fine and the panel's set-up is what lacks something. The caller
// gives the words, as registration has a message of its own for each kind.
base::Error NoBackupKey(std::string message) {
  return handler::APIError(503, "no_backup_key", std::move(message));
}

// ProbeFailure answers a failed probe in words; the source's own text goes to the panel log.
base::Error ProbeFailure(const MigrationRoutes& d, std::string_view kind, const ProbeProblem& p,
                         const base::Error& err) {
  d.Log.Warn("migrations: probe", {{"kind", kind}, {"code", p.Code}, {"err", err}});
  // The status is 502 because the failure lies with the server contacted and not with the request.
  return handler::APIError(502, p.Code, p.Sentence);
}

// The answer when the routes were set up without a Remote to build sources from.
base::Error Unreachable() {
  return handler::APIError(503, "sources_unavailable", "this panel cannot contact source servers");
}

// A Clock in the routes decides the time when there is one; otherwise the system time is used.
base::Time NowOf(const MigrationRoutes& d) {
  return d.Clock != nullptr ? d.Clock->Now() : base::Time::Now();
}

// Copies the opened bytes into a string of its own, so an Endpoint does not depend on the
// decrypted buffer living on.
std::string Text(const base::Bytes& b) {
  return std::string(base::AsText(b));
}

// Seal encrypts a credential with the backup key; code names its refusal.
base::Result<std::vector<uint8_t>> Seal(const MigrationRoutes& d, std::string_view plain,
                                        std::string_view code) {
  // The key is used unchecked: callers must have refused a null d.Key before they come here.
  auto sealed = d.Key->Encrypt(plain);
  // The code, "encrypt" or "encrypt_ssh", tells which of the two secrets could not be sealed.
  if (!sealed) return handler::Relabel(sealed.error(), 500, code);
  return std::vector<uint8_t>(sealed->begin(), sealed->end());
}

// NewEndpoint describes the server a registration names, with no pin: its first contact
// captures them.
template <SourceKind K>
Endpoint NewEndpoint(const ServerCreateBody<K>& b) {
  Endpoint e{.Hostname = b.Hostname, .Port = b.Port, .User = b.User, .Credential = b.Credential};
  // SSH needs both a key and a user. With only one of them the endpoint has no SSH side, and the
  // probe goes without it.
  if (!b.SSHPrivateKey.empty() && !b.SSHUser.empty()) {
    e.SSH = SSHEndpoint{
        .Hostname = b.Hostname, .Port = b.SSHPort, .User = b.SSHUser, .PrivateKeyPEM = b.SSHPrivateKey};
  }
  return e;
}

// StoredEndpoint describes a registered server with its opened credentials and its pins.
template <SourceKind K>
base::Result<Endpoint> StoredEndpoint(const MigrationRoutes& d, const store::ServerRow<K>& row) {
  // All failures to open a secret answer 500 with the code "decrypt", whether the key is missing,
  // nothing is stored, or decryption fails.
  const auto decrypt = [](base::Error err) { return handler::Relabel(err, 500, "decrypt"); };
  if (d.Key == nullptr) return decrypt(base::Errorf("no encryption key configured"));
  // Checked before decrypting, so that a row without a credential gets its kind's own message and
  // not a decryption error.
  if (row.CredentialEnc.empty()) return decrypt(base::Errorf("%s", Kind<K>::kNoCredential));
  auto credential = d.Key->Decrypt(base::AsText(row.CredentialEnc));
  if (!credential) return decrypt(credential.error());
  const types::ForeignServer<K>& s = row.Server;
  // An empty PinnedTLSFingerprint means that no certificate has been recorded yet. SSH stays empty
  // until its key has been opened below.
  Endpoint e{.Hostname = s.Hostname,
             .Port = s.Port,
             .User = s.User,
             .Credential = Text(*credential),
             .PinnedTLSFingerprint = s.TLSFingerprint,
             .SSH = std::nullopt,
             .PreferredTransport = s.PreferredTransport,
             .Creator = s.Creator,
             .Scope = s.Scope};
  // A row may hold a sealed key with an empty user, since registration stores the key whenever one
  // is given. Such a server is contacted without SSH.
  if (!row.SSHKeyEnc.empty() && !s.SSHUser.empty()) {
    auto key = d.Key->Decrypt(base::AsText(row.SSHKeyEnc));
    if (!key) return decrypt(key.error());
    // SSH goes to the same host as the main connection, with its own port, user and pin.
    e.SSH = SSHEndpoint{.Hostname = s.Hostname,
                        .Port = s.SSHPort,
                        .User = s.SSHUser,
                        .PrivateKeyPEM = Text(*key),
                        .PinnedHostKeyFP = s.SSHHostFP};
  }
  return e;
}

// StoredSource is the source of a registered server, ready for a contact.
template <SourceKind K>
base::Result<std::unique_ptr<typename Kind<K>::Source>> StoredSource(const MigrationRoutes& d,
                                                                     const store::ServerRow<K>& row) {
  // The secrets are opened before Remote is looked at, so a missing key is reported as "decrypt"
  // even on a panel that cannot contact sources.
  auto e = StoredEndpoint<K>(d, row);
  if (!e) return e.error();
  if (d.Remote == nullptr) return Unreachable();
  return Kind<K>::Build(*d.Remote, *e);
}

// PinAtFirstContact stores the certificate a contact saw when the server has no pin yet (it was
// registered without a probe); a server with a pin refused any other certificate already.
template <SourceKind K>
void PinAtFirstContact(const MigrationRoutes& d, const httpserver::Request& r, const store::ServerRow<K>& row,
                       const std::string& seen) {
  // An empty fingerprint would be no pin at all, so there is nothing to store. The result of the
  // write below is dropped: the listing has already succeeded and is answered either way.
  if (!row.Server.TLSFingerprint.empty() || seen.empty()) return;
  (void)Kind<K>::Repo(d.Foreign).UpdateServer(r.Context(), row.Server.ID, {.TLSFingerprint = seen});
}

// Lists the servers the caller may see. Only the DirectAdmin kind is filtered by owner; the WHM
// routes are mounted for administrators alone.
template <SourceKind K>
base::Result<handler::Answer> ListServers(const MigrationRoutes& d, httpserver::Request& r) {
  auto& repo = Kind<K>::Repo(d.Foreign);
  base::Result<std::vector<store::ServerRow<K>>> rows = [&] {
    if constexpr (K == SourceKind::kDA) {
      // A reseller gets its own id here and leaves with its own servers. For an administrator the
      // value is empty and control falls through to the full list.
      const auto owner = OwnerOfNew(r);
      if (owner) return repo.ListServersForOwner(r.Context(), *owner);
    }
    return repo.ListServers(r.Context());
  }();
  if (!rows) return handler::Relabel(rows.error(), 500, "internal");
  std::vector<types::ForeignServer<K>> out;
  out.reserve(rows->size());
  // Only the public Server part is moved out. The sealed columns stay behind in the row and so
  // cannot reach the answer.
  for (auto& row : *rows) out.push_back(std::move(row.Server));
  return handler::JSON(200, out);
}

// Registers a server in a fixed order: check the input, probe, seal the secrets, insert. Nothing
// is stored before the probe has succeeded, so a refused probe leaves no row behind.
template <SourceKind K>
base::Result<handler::Answer> CreateServer(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  // Comes first because without the key the credential could not be stored, and a contact with the
  // remote server would be wasted.
  if (d.Key == nullptr) return NoBackupKey(std::string(KK::kRegisterNeedsKey));
  auto body = DecodeJSON<ServerCreateBody<K>>(r);
  if (!body) return body.error();
  if (auto bad = types::ValidateHostname(body->Hostname))
    return handler::APIError(400, "bad_hostname", bad.Message());
  // The default must be filled in before the range check, which would refuse 0. So 0 becomes the
  // kind's port, while -1 and 70000 answer 400.
  if (body->Port == 0) body->Port = KK::kDefaultPort;
  if (body->Port < 1 || body->Port > 65535) {
    return handler::APIError(400, "bad_port", base::Format("port %d out of range", body->Port));
  }
  if (body->User.empty()) body->User = std::string(KK::kDefaultUser);
  if (body->Credential.empty()) {
    return handler::APIError(400, "missing", base::Format("%s is required", CredentialKey<K>()));
  }
  // Parsed before the probe, so that a bad value costs no contact. The parsed value is what gets
  // stored.
  auto transport = KK::Transport(body->PreferredTransport);
  if (!transport) return handler::APIError(400, "bad_transport", transport.error().Message());

  // These values stand when the probe is skipped: no pins and the scope "admin". A later probe can
  // fill in both pins, and the first successful listing the TLS one.
  std::string tls_pin, ssh_pin, scope = "admin";
  if (!body->SkipProbe) {
    if (d.Remote == nullptr) return Unreachable();
    // Built from the plain credentials in the body, before they are sealed further down.
    const Endpoint e = NewEndpoint<K>(*body);
    auto probed = KK::Build(*d.Remote, e)->Probe(r.Context());
    if (!probed) {
      return ProbeFailure(d, KK::kPrefix,
                          WordProbeFailure(probed.error(), body->Hostname, body->Port, KK::kCredentialName),
                          probed.error());
    }
    // The first contact is trusted for its identity: what it showed becomes the pin that later
    // contacts are held to.
    tls_pin = KK::TLSOf(*probed);
    ssh_pin = probed->SSHHostFingerprint;
    if constexpr (K == SourceKind::kDA) {
      // The scope check asks a client of its own; a failed check leaves "admin".
      if (auto s = KK::Build(*d.Remote, e)->ProbeScope(r.Context())) scope = *s;
    }
  }
  auto credential = Seal(d, body->Credential, "encrypt");
  if (!credential) return credential.error();

  store::ServerInsert<K> in{.Label = body->Label,
                            .Hostname = body->Hostname,
                            .Port = body->Port,
                            .User = body->User,
                            .CredentialEnc = std::move(*credential),
                            .TLSFingerprint = tls_pin,
                            .PreferredTransport = *transport};
  // Only the DirectAdmin insert has these fields, hence the choice at compile time. The owner set
  // here is what MayUseOwned compares later.
  if constexpr (K == SourceKind::kDA) {
    in.Creator = body->Creator;
    in.OwnerAccountID = OwnerOfNew(r);
    in.Scope = scope;
  }
  // The SSH side is kept only with its key: a user or port alone would name nothing to log in with.
  if (!body->SSHPrivateKey.empty()) {
    auto key = Seal(d, body->SSHPrivateKey, "encrypt_ssh");
    if (!key) return key.error();
    in.SSHKeyEnc = std::move(*key);
    in.SSHUser = body->SSHUser;
    // 0 means that no port was given and becomes 22, the standard SSH port.
    in.SSHPort = body->SSHPort == 0 ? 22 : body->SSHPort;
    // Empty if the probe was skipped or saw no host key; a later probe then records the first one
    // it sees.
    in.SSHHostFP = ssh_pin;
  }
  auto& repo = KK::Repo(d.Foreign);
  auto id = repo.CreateServer(r.Context(), in);
  if (!id) {
    // The handler makes no lookup of its own for duplicates but relies on the insert to report
    // them. Both errors are tested because the template serves both kinds.
    if (id.error().Is(store::ErrDAServerExists) || id.error().Is(store::ErrWHMServerExists)) {
      return handler::APIError(409, "exists", "server already registered for that hostname:port");
    }
    return handler::Relabel(id.error(), 500, "internal");
  }
  // Read back so that the answer shows the row as stored, with defaults filled in.
  auto row = repo.GetServer(r.Context(), *id);
  if (!row) return handler::Relabel(row.error(), 500, "internal");
  // The audit detail holds the host name and the transport asked for, and neither of the secrets.
  Audit(d.Audit, r, base::Format("%s.server.create", KK::kPrefix),
        base::Format("%s%d", KK::kServerTarget, *id), "ok", body->Hostname + " " + body->PreferredTransport);
  return handler::JSON(201, row->Server);
}

template <SourceKind K>
base::Result<handler::Answer> GetServer(const MigrationRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto row = ServerOf<K>(d, r, *id);
  if (!row) return row.error();
  return handler::JSON(200, row->Server);
}

// Changes only the fields present in the body and does not contact the server, so new credentials
// are first tried by the next probe or listing.
template <SourceKind K>
base::Result<handler::Answer> UpdateServer(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  const auto id = PathID(r);
  if (!id) return id.error();
  // Ownership is settled before the body is read, so a caller without access gets 404 whatever it
  // sends.
  auto row = ServerOf<K>(d, r, *id);
  if (!row) return row.error();
  auto body = DecodeJSON<ServerUpdateBody<K>>(r);
  if (!body) return body.error();
  if (body->Hostname) {
    if (auto bad = types::ValidateHostname(*body->Hostname)) {
      return handler::APIError(400, "bad_hostname", bad.Message());
    }
  }
  store::ServerPatch<K> patch{.Label = body->Label,
                              .Hostname = body->Hostname,
                              .Port = body->Port,
                              .User = body->User,
                              .SSHUser = body->SSHUser,
                              .SSHPort = body->SSHPort,
                              .PreferredTransport = body->PreferredTransport};
  if constexpr (K == SourceKind::kDA) patch.Creator = body->Creator;
  // The key is needed only when a secret changes; a new label can be saved without it. Seal relies
  // on this check.
  if (body->Credential || body->SSHPrivateKey) {
    if (d.Key == nullptr) return NoBackupKey("encryption key not configured");
  }
  if (body->Credential) {
    auto sealed = Seal(d, *body->Credential, "encrypt");
    if (!sealed) return sealed.error();
    patch.CredentialEnc = std::move(*sealed);
  }
  if (body->SSHPrivateKey) {
    auto sealed = Seal(d, *body->SSHPrivateKey, "encrypt_ssh");
    if (!sealed) return sealed.error();
    patch.SSHKeyEnc = std::move(*sealed);
  }
  auto& repo = KK::Repo(d.Foreign);
  // The row can vanish between the ownership check and this write, for example through a
  // concurrent deletion, and that answers 404 and not 500.
  if (auto done = repo.UpdateServer(r.Context(), *id, patch); !done) {
    if (done.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "server not found");
    return handler::Relabel(done.error(), 500, "internal");
  }
  auto after = repo.GetServer(r.Context(), *id);
  // The same can happen between the write and this reading.
  if (!after) return handler::NotFoundAs(after.error(), "server not found");
  Audit(d.Audit, r, base::Format("%s.server.update", KK::kPrefix),
        base::Format("%s%d", KK::kServerTarget, *id), "ok", "");
  return handler::JSON(200, after->Server);
}

// Deletes a server unless migrations still depend on it. The ownership check comes first, so
// another reseller's caller does not learn whether migrations are active.
template <SourceKind K>
base::Result<handler::Answer> DeleteServer(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  const auto id = PathID(r);
  if (!id) return id.error();
  auto row = ServerOf<K>(d, r, *id);
  if (!row) return row.error();
  auto& repo = KK::Repo(d.Foreign);
  auto active = repo.ServerHasActiveMigrations(r.Context(), *id);
  if (!active) return handler::Relabel(active.error(), 500, "internal");
  // Refused with 409, as the caller can clear the way by ending the runs.
  if (*active) {
    return handler::APIError(409, "active_migrations",
                             "server has running or paused migrations — pause and cancel them first");
  }
  if (auto gone = repo.DeleteServer(r.Context(), *id); !gone) {
    // Someone else deleted the row after it was loaded: the same 404 as if it had been gone from
    // the start.
    if (gone.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "server not found");
    return handler::Relabel(gone.error(), 500, "internal");
  }
  Audit(d.Audit, r, base::Format("%s.server.delete", KK::kPrefix),
        base::Format("%s%d", KK::kServerTarget, *id), "ok", "");
  return handler::NoContent();
}

// ProbeBodyOf reads the optional body of a probe: none, or one that confirms a host key.
base::Result<ProbeBody> ProbeBodyOf(httpserver::Request& r) {
  ProbeBody out;
  // A bare POST carries no Content-Type and counts as a probe without confirmation, so the JSON
  // reader is not asked about a body that is not there.
  if (!r.Header().Has("Content-Type")) return out;
  auto text = ReadJSONBody(r);
  if (!text) return text.error();
  // A client may send the header with an empty or blank body; that also means no confirmation, not
  // bad JSON.
  if (base::Trim(*text).empty()) return out;
  if (!base::json::UnmarshalInto(*text, out)) return BadJSONBody();
  return out;
}

// HostKeyPin is the SSH pin a probe leaves: the key it saw when none was pinned, a changed key
// only when the caller confirmed exactly that fingerprint, else nothing new.
std::optional<std::string> HostKeyPin(const std::string& pinned, const std::string& seen,
                                      const std::string& accepted) {
  // With pin A and key B seen, nothing changes unless accepted is exactly B; an accepted C does
  // not help. With no pin, B is taken without confirmation. An empty result leaves the stored pin
  // as it is.
  if (seen.empty() || seen == pinned) return std::nullopt;
  if (pinned.empty() || seen == accepted) return seen;
  return std::nullopt;
}

// Probes a registered server again and records the outcome on its row, good or bad, before it
// answers.
template <SourceKind K>
base::Result<handler::Answer> ProbeServer(const MigrationRoutes& d, httpserver::Request& r) {
  using KK = Kind<K>;
  const auto id = PathID(r);
  if (!id) return id.error();
  // Checked here so that a missing key answers 503 "no_backup_key"; StoredEndpoint would report it
  // as a 500.
  if (d.Key == nullptr) return NoBackupKey("encryption key not configured");
  auto row = ServerOf<K>(d, r, *id);
  if (!row) return row.error();
  // Read before the contact, so a malformed body is refused without dialling the server.
  auto body = ProbeBodyOf(r);
  if (!body) return body.error();
  auto source = StoredSource<K>(d, *row);
  if (!source) return source.error();
  auto probed = (*source)->Probe(r.Context());

  // Set for both outcomes: it records when the server was last tried, not when it last answered.
  store::ServerPatch<K> patch{.LastProbedAt = NowOf(d)};
  // Worded once because the same sentence goes into the stored status and into the answer.
  const ProbeProblem problem =
      probed ? ProbeProblem{}
             : WordProbeFailure(probed.error(), row->Server.Hostname, row->Server.Port, KK::kCredentialName);
  patch.LastStatus = probed ? std::string("ok") : "error: " + problem.Sentence;
  if (probed) {
    // The certificate is recorded only where none was. A pinned server keeps its pin whatever the
    // probe saw.
    if (row->Server.TLSFingerprint.empty() && !KK::TLSOf(*probed).empty()) {
      patch.TLSFingerprint = KK::TLSOf(*probed);
    }
    // A changed host key is not stored without confirmation, and the answer still carries the
    // fingerprint seen, so the caller can send it back in AcceptSSHHostFP.
    patch.SSHHostFP = HostKeyPin(row->Server.SSHHostFP, probed->SSHHostFingerprint, body->AcceptSSHHostFP);
  }
  if constexpr (K == SourceKind::kDA) {
    // If the scope check fails, the field stays unset in the patch and the stored scope remains.
    if (auto scope = (*source)->ProbeScope(r.Context())) patch.Scope = *scope;
  }
  // A probe racing a deletion has no row to note its outcome in; the answer stands.
  (void)KK::Repo(d.Foreign).UpdateServer(r.Context(), *id, patch);
  // Comes after the update, so that a failed probe has left its time and status on the row.
  if (!probed) return ProbeFailure(d, KK::kPrefix, problem, probed.error());
  return handler::JSON(200, *probed);
}

// Serves two routes, the source's accounts and its packages, which differ only in the call made.
// The choice is made at compile time because the two lists may have different types, which one
// function returning auto could not mix.
template <SourceKind K, bool kAccounts>
base::Result<handler::Answer> ListRemote(const MigrationRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto row = ServerOf<K>(d, r, *id);
  if (!row) return row.error();
  auto source = StoredSource<K>(d, *row);
  if (!source) return source.error();
  auto listed = [&] {
    if constexpr (kAccounts) {
      return (*source)->ListAccounts(r.Context());
    } else {
      return (*source)->ListPackages(r.Context());
    }
  }();
  // A failed listing keeps its own error under the code "remote_failed"; the probe's sentences are
  // not used here.
  if (!listed) return handler::Relabel(listed.error(), 502, "remote_failed");
  // Must follow the listing, since that is the contact in which the certificate is seen. A failed
  // listing has returned already and so pins nothing.
  PinAtFirstContact<K>(d, r, *row, (*source)->SeenTLSFingerprint());
  return handler::JSON(200, *listed);
}

// Mounts the same eight routes under base for one kind. Each handler goes through guard, so the
// caller decides with that one argument who may use the whole set.
template <SourceKind K>
void ServeServers(httpserver::ServeMux& mux, const MigrationRoutes& d, const auto& guard,
                  std::string_view base) {
  const std::string b(base);
  mux.Handle("GET " + b, guard(ListServers<K>));
  mux.Handle("POST " + b, guard(CreateServer<K>));
  mux.Handle("GET " + b + "/{id}", guard(GetServer<K>));
  mux.Handle("PUT " + b + "/{id}", guard(UpdateServer<K>));
  mux.Handle("DELETE " + b + "/{id}", guard(DeleteServer<K>));
  mux.Handle("POST " + b + "/{id}/probe", guard(ProbeServer<K>));
  mux.Handle("GET " + b + "/{id}/accounts", guard(ListRemote<K, true>));
  mux.Handle("GET " + b + "/{id}/packages", guard(ListRemote<K, false>));
  (void)d;
}

}  // namespace

void RegisterServers(httpserver::ServeMux& mux, auth::Service& guards, const MigrationRoutes& d) {
  using Fn = handler::Func<MigrationRoutes>;
  // A plain user may not make the panel dial hosts of its choosing: resellers and administrators.
  const auto reseller = [&](Fn fn) {
    // The session check is the outermost, so the role check behind it has an account to judge.
    return guards.RequireSession(guards.RequireRole(types::kRoleReseller, handler::Serve(d, fn)));
  };
  // The WHM routes are for administrators alone, which is why ListServers can return the WHM
  // servers without filtering by owner.
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  ServeServers<SourceKind::kDA>(mux, d, reseller, "/api/da/servers");
  ServeServers<SourceKind::kWHM>(mux, d, admin, "/api/whm/servers");
}

}  // namespace vestrion::api::migrations
