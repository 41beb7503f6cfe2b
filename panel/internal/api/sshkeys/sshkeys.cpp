// An account's SSH public keys and the host's SSH jail. The store is the source of truth:
// every change is stored first, then the account's whole authorized_keys text is rebuilt
// from the store and handed to the agent, so the next successful push repairs a failed one.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/sshkeys/records.h"
#include "panel/internal/api/sshkeys/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::sshkeys {
namespace {

// What the handlers work with. It holds references only, so the repositories and the agent must
// outlive the routes registered with it.
struct SSHKeyRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;  // the plan's key limit
  store::AccountSettingsRepo& Keys;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
};

// Counted in bytes, as size() does, and inclusive: 120 bytes pass and 121 are refused. A label of
// two-byte letters therefore fits 60 of them.
constexpr size_t kMaxSSHKeyLabel = 120;

// KeyAccount reads the path's account: only its own account or an administrator reaches its
// keys (a reseller acts as its customer for them), and one out of reach reads as missing.
base::Result<int64_t> KeyAccount(const httpserver::Request& r) {
  // An id that cannot be read is answered with PathID's own error, before access is considered.
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnAccountOrAdmin(r, *id)) return handler::APIError(404, "not_found", "account not found");
  return *id;
}

// KeyOf reads a key of the account; a key of another account is as missing as none.
base::Result<types::SSHKey> KeyOf(const SSHKeyRoutes& d, const httpserver::Request& r, int64_t account_id,
                                  int64_t key_id) {
  // The lookup goes by key id alone, so the account comparison below is what ties the key to the
  // path. If key 7 belongs to account 3, asking for it under account 4 answers 404.
  auto key = d.Keys.GetSSHKey(r.Context(), key_id);
  if (!key) {
    // Only a missing row becomes a 404. Another store failure answers 500, so that a database
    // problem is not mistaken for a deleted key.
    if (key.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "key not found");
    return handler::Relabel(key.error(), 500, "internal");
  }
  if (key->AccountID != account_id) return handler::APIError(404, "not_found", "key not found");
  return key;
}

// PlanLimits is the limits of the account's plan; none read leaves the panel's own in force.
types::Limits PlanLimits(const SSHKeyRoutes& d, const base::Context& ctx, int64_t account_id) {
  auto acc = d.Accounts.GetAccount(ctx, account_id);
  // A failed read of the account or its package is not reported. The caller goes on with
  // default-constructed limits, so key creation does not depend on a readable plan.
  if (!acc) return {};
  auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
  if (!pkg) return {};
  return pkg->Limits;
}

// PushAuthorizedKeys hands the account's whole key set, as stored now, to the agent.
base::Result<void> PushAuthorizedKeys(const SSHKeyRoutes& d, const httpserver::Request& r,
                                      int64_t account_id) {
  // The account is read for its UID, by which the agent is told whose file to write. Errors leave
  // here as they are, and the callers turn them into 502 agent_push_failed.
  auto acc = d.Accounts.GetAccount(r.Context(), account_id);
  if (!acc) return acc.error();
  // The list is read here and not handed in, so a caller must finish its store change first; a
  // push made before it would send the old set.
  auto keys = d.Keys.ListSSHKeys(r.Context(), account_id);
  if (!keys) return keys.error();
  auto res = d.Agent.SetAuthorizedKeys(
      r.Context(), rpc::SetAuthorizedKeysReq{
                       .UID = acc->UID, .Body = store::AccountSettingsRepo::BuildAuthorizedKeysFile(*keys)});
  if (!res) return res.error();
  return {};
}

// Answers from the store without asking the agent, so a key whose push failed is listed too.
base::Result<handler::Answer> ListSSHKeys(const SSHKeyRoutes& d, httpserver::Request& r) {
  auto id = KeyAccount(r);
  if (!id) return id.error();
  auto keys = d.Keys.ListSSHKeys(r.Context(), *id);
  if (!keys) return handler::Relabel(keys.error(), 500, "internal");
  return handler::JSON(200, *keys);
}

// KeyRefusal says what is wrong with a pasted key in words that lead to the right one.
base::Error KeyRefusal(std::string_view pasted, const base::Error& err) {
  // Looks at the pasted text before the parser's error, because the header of a private key file,
  // such as BEGIN OPENSSH PRIVATE KEY, is the surest sign of this mistake and deserves its own
  // warning.
  if (pasted.find("PRIVATE KEY") != std::string_view::npos) {
    return handler::APIError(400, "ssh_private_key",
                             "this is a private key, which must stay on your computer; paste the public key "
                             "instead, the one line of the .pub file beside it");
  }
  if (err.Is(types::ErrSSHKeyOptions)) {
    return handler::APIError(
        400, "ssh_key_options",
        "paste the key without the options in front of it: the line begins with the key's "
        "type, such as ssh-ed25519");
  }
  if (err.Is(types::ErrSSHKeyTooShort)) {
    return handler::APIError(
        400, "ssh_key_too_short",
        "this RSA key is shorter than 2048 bits; make a new key (ssh-keygen -t ed25519) and "
        "add its public key");
  }
  if (err.Is(types::ErrNotSSHPublicKey)) {
    return handler::APIError(
        400, "not_ssh_key",
        "this is not a public SSH key; paste the one line of your .pub file, which begins "
        "with ssh-ed25519, ssh-rsa or ecdsa-sha2-nistp256");
  }
  // Whatever the cases above do not name keeps the parser's own message under a general code.
  return handler::APIError(400, "bad_key", err.Message());
}

// Checks come first, then the store, then the host. Nothing is written until the caller, label,
// key and plan limit have passed, and from the insert on a failure leaves the key stored.
base::Result<handler::Answer> CreateSSHKey(const SSHKeyRoutes& d, httpserver::Request& r) {
  // A result without an error means the request may go on, despite the variable's name.
  if (auto deny = DenyAdminTenantCreate(r); !deny) return deny.error();
  auto id = KeyAccount(r);
  if (!id) return id.error();
  auto body = DecodeJSON<CreateSSHKeyBody>(r);
  if (!body) return body.error();
  if (body->Label.empty()) return handler::APIError(400, "bad_request", "label is required");
  if (body->Label.size() > kMaxSSHKeyLabel) return handler::APIError(400, "bad_request", "label too long");
  // Parsed before the limit is looked at, so a malformed key is reported as such even when the
  // plan has no room left.
  auto parsed = types::ParseSSHPublicKey(body->PublicKey);
  if (!parsed) return KeyRefusal(body->PublicKey, parsed.error());
  // Counted before the insert: a plan that is already full refuses with 409, and nothing is
  // stored.
  auto room = packagelimits::SSHKeyRoom(r.Context(), d.Keys, PlanLimits(d, r.Context(), *id), *id);
  if (!room) return handler::Relabel(room.error(), 500, "internal");
  if (room->Full()) return handler::APIError(409, "too_many", room->Refusal());
  // The row takes the type, line and fingerprint the parser returned, not the text as pasted.
  auto key_id = d.Keys.CreateSSHKey(r.Context(), store::NewSSHKey{.AccountID = *id,
                                                                  .Label = body->Label,
                                                                  .KeyType = parsed->Type,
                                                                  .PublicKey = parsed->Line,
                                                                  .Fingerprint = parsed->Fingerprint});
  if (!key_id) {
    // There is no lookup for duplicates beforehand. The store reports an existing key on insert,
    // and that error becomes the 409.
    return handler::When(key_id.error(), store::ErrSSHKeyExists,
                         handler::APIError(409, "duplicate", "key already attached"));
  }
  // Names the key by fingerprint, which ties the audit entry to the key material and not to the
  // label.
  const std::string target = AccountTarget(*id) + ":" + parsed->Fingerprint;
  if (auto pushed = PushAuthorizedKeys(d, r, *id); !pushed) {
    // The key is stored but not yet on the host: recorded as a failed change.
    Audit(d.Audit, r, "ssh_key.create", target, "error", "stored, not pushed: " + pushed.error().Message());
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  // Read back from the store so that the answer holds the complete row, not just the fields sent
  // in.
  auto key = d.Keys.GetSSHKey(r.Context(), *key_id);
  if (!key) return handler::Relabel(key.error(), 500, "internal");
  Audit(d.Audit, r, "ssh_key.create", target, "ok", body->Label);
  return handler::JSON(201, *key);
}

// Revoking keeps the row, so the same route can restore the key later. The flag is stored before
// the push, which reads the list again.
base::Result<handler::Answer> PatchSSHKey(const SSHKeyRoutes& d, httpserver::Request& r) {
  auto id = KeyAccount(r);
  if (!id) return id.error();
  const auto key_id = PathInt64(r, "keyID");
  if (!key_id) return key_id.error();
  // Needed before the write, because SetSSHKeyRevoked is given the key id and no account.
  if (auto key = KeyOf(d, r, *id, *key_id); !key) return key.error();
  auto body = DecodeJSON<PatchSSHKeyBody>(r);
  if (!body) return body.error();
  // Tests for presence, not for the value: {"revoked":false} is a real change that restores a key,
  // while {} and {"revoked":null} are refused.
  if (!body->Revoked) return handler::APIError(400, "bad_request", "no-op patch");
  if (auto set = d.Keys.SetSSHKeyRevoked(r.Context(), *key_id, *body->Revoked); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  if (auto pushed = PushAuthorizedKeys(d, r, *id); !pushed) {
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  Audit(d.Audit, r, *body->Revoked ? "ssh_key.revoked" : "ssh_key.restored",
        "ssh_key:" + std::to_string(*key_id), "ok", "");
  return handler::NoContent();
}

// Removes the row for good and then pushes the remaining set. The agent has no call here for
// dropping one key; its absence from the new text is what takes it off the host.
base::Result<handler::Answer> DeleteSSHKey(const SSHKeyRoutes& d, httpserver::Request& r) {
  auto id = KeyAccount(r);
  if (!id) return id.error();
  const auto key_id = PathInt64(r, "keyID");
  if (!key_id) return key_id.error();
  // The delete below goes by key id alone, so this check keeps one account from deleting another's
  // key.
  if (auto key = KeyOf(d, r, *id, *key_id); !key) return key.error();
  if (auto del = d.Keys.DeleteSSHKey(r.Context(), *key_id); !del)
    return handler::Relabel(del.error(), 500, "internal");
  if (auto pushed = PushAuthorizedKeys(d, r, *id); !pushed) {
    // The row is already gone at this point. The 502 tells the caller that the host was not
    // updated, and the account's next successful push catches up.
    return handler::Relabel(pushed.error(), 502, "agent_push_failed");
  }
  Audit(d.Audit, r, "ssh_key.delete", "ssh_key:" + std::to_string(*key_id), "ok", "");
  return handler::NoContent();
}

// Asks the agent on each request and passes its record on unchanged; nothing is stored.
base::Result<handler::Answer> SSHStatus(const SSHKeyRoutes& d, httpserver::Request& r) {
  auto res = d.Agent.SSHStatus(r.Context(), rpc::SSHStatusReq{});
  if (!res) return handler::Relabel(res.error(), 500, "internal");
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> SSHInstall(const SSHKeyRoutes& d, httpserver::Request& r) {
  auto res = d.Agent.InstallSSHJail(r.Context(), rpc::InstallSSHJailReq{});
  // A failed install answers 500 and writes no audit entry; the entry below is for a completed
  // call.
  if (!res) return handler::Relabel(res.error(), 500, "agent_error");
  // Calling this when the jail is already in place is still a success with 200, and the entry's
  // detail tells the two outcomes apart.
  Audit(d.Audit, r, "ssh.install", "sshd", "ok", base::Format("already=%v", res->AlreadyInstalled));
  return handler::JSON(200, *res);
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without an agent none of these routes exist, not even the listing, which needs only the store.
  // It also makes the dereference below valid.
  if (deps.Agent == nullptr) return;
  store::Repos& repos = deps.Repos;
  const SSHKeyRoutes d{.Accounts = repos.Accounts,
                       .Packages = repos.Packages,
                       .Keys = repos.AccountSettings,
                       .Audit = repos.Settings,
                       .Agent = *deps.Agent};
  using Fn = handler::Func<SSHKeyRoutes>;
  // Used only while Register runs, so capturing the locals by reference is enough.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/accounts/{id}/ssh-keys", session(ListSSHKeys));
  mux.Handle("POST /api/accounts/{id}/ssh-keys", session(CreateSSHKey));
  mux.Handle("PATCH /api/accounts/{id}/ssh-keys/{keyID}", session(PatchSSHKey));
  mux.Handle("DELETE /api/accounts/{id}/ssh-keys/{keyID}", session(DeleteSSHKey));
  mux.Handle("GET /api/ssh/status", session(SSHStatus));
  // The session check is the outer layer, so the role check runs on a request that already has a
  // session.
  mux.Handle("POST /api/ssh/install",
             guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, SSHInstall))));
}

}  // namespace vestrion::api::sshkeys
