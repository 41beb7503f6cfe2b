// Backup destinations: list, create, change and delete them, with their credentials sealed
// under the backup key and never answered; and the route table of the whole group.
#include <thread>

#include "panel/internal/api/backups/internal.h"
#include "panel/internal/api/backups/routes.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/backupsched/backupsched.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"

namespace vestrion::api::backups {
namespace {

// DecodeBody reads the body as T; a body that is no valid JSON of T is answered 400 with code
// and the decoder's own text.
template <typename T>
base::Result<T> DecodeBody(httpserver::Request& r, std::string_view code) {
  // A body that cannot be read gets the same status and code as one that cannot be parsed, so each
  // caller passes a single code for both.
  auto text = r.ReadBody();
  if (!text) return handler::Relabel(text.error(), 400, code);
  auto decoded = base::json::Unmarshal<T>(*text);
  if (!decoded) return handler::Relabel(decoded.error(), 400, code);
  return decoded;
}

// Copies field by field into the answer type, which leaves EncCredentials behind: a field added to
// the stored record stays out of the answers until it is named here. A LastMetaAt that is null in
// the store becomes an empty string.
Destination Answered(const store::BackupDestination& d) {
  return {.ID = d.ID,
          .Name = d.Name,
          .Kind = d.Kind,
          .RepoURL = d.RepoURL,
          .Disabled = d.Disabled,
          .MetaEnabled = d.MetaEnabled,
          .RequiresRecredential = d.RequiresRecredential,
          .LastMetaAt = d.LastMetaAt.Valid ? d.LastMetaAt.String : std::string(),
          .MetaErrorCode = d.MetaErrorCode,
          .MetaError = d.MetaError,
          .MetaErrorAt = d.MetaErrorAt,
          .CreatedAt = d.CreatedAt,
          .UpdatedAt = d.UpdatedAt};
}

}  // namespace

// A missing or malformed id is not refused here but becomes 0, so "abc" goes on to the store as id
// 0. A handler that wants to answer bad ids differently has to test for 0 itself, as DestTest does
// with its own parse.
int64_t PathIDOrZero(const httpserver::Request& r) {
  return base::ParseInt<int64_t>(r.PathValue("id")).value_or(0);
}

base::Error NotYourAccount() {
  return handler::APIError(403, "forbidden", "not your account");
}

// The whole map is written as one JSON text and encrypted in one piece, so a single credential
// cannot be changed in place: DestUpdate has to seal a complete new map. OpenCredentials undoes
// both steps and needs the same key.
base::Result<std::vector<uint8_t>> SealCredentials(const backupkey::Material& key,
                                                   const std::optional<Credentials>& creds) {
  // No credentials at all are sealed as null, which opens as none.
  base::Result<std::string> text = std::string("null");
  if (creds) text = base::json::Marshal(*creds);
  if (!text) return text.error();
  auto sealed = key.Encrypt(*text);
  if (!sealed) return sealed.error();
  return std::vector<uint8_t>(sealed->begin(), sealed->end());
}

// Opening goes through the scheduler's own decryptor, so the routes and the scheduler read a blob
// by the same rules. A change to the format in SealCredentials has to suit that decryptor too.
base::Result<Credentials> OpenCredentials(const backupkey::Material& key, const std::vector<uint8_t>& blob) {
  return backupsched::KeyDecryptor(key).DecryptDestCreds(blob);
}

// The routes send the agent the repository record the scheduler would send.
rpc::ResticRepoWire RepoWire(const Credentials& creds, std::string_view kind, std::string_view url) {
  // The record is built for this call with just the kind and the URL, which is why a dry run can
  // use it for a destination that has no row yet.
  return backupsched::BuildRepoWire(
      creds, store::BackupDestination{.Kind = std::string(kind), .RepoURL = std::string(url)});
}

base::Result<handler::Answer> DestList(const BackupRoutes& d, httpserver::Request& r) {
  auto rows = d.Backups.ListBackupDestinations(r.Context());
  if (!rows) return handler::Relabel(rows.error(), 500, "db");
  std::vector<Destination> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(Answered(row));
  return handler::JSON(200, out);
}

base::Result<handler::Answer> DestCreate(const BackupRoutes& d, httpserver::Request& r) {
  auto body = DecodeBody<DestinationBody>(r, "bad_request");
  if (!body) return body.error();
  // The kind is checked here just for being present. An unknown one such as "ftp" passes this test
  // and is refused by the insert, so it comes back as 500 "db" and not as a 400.
  if (body->Name.empty() || body->Kind.empty() || body->RepoURL.empty()) {
    return handler::APIError(400, "missing", "name, kind, repo_url required");
  }
  // The key is used without a null test because Register adds no route when there is none.
  auto sealed = SealCredentials(*d.Key, body->Credentials);
  if (!sealed) return handler::Relabel(sealed.error(), 500, "encrypt");
  // MetaEnabled is optional in the body: left out it means on, and an explicit false is kept.
  store::BackupDestination dest{.Name = body->Name,
                                .Kind = body->Kind,
                                .RepoURL = body->RepoURL,
                                .EncCredentials = std::move(*sealed),
                                .Disabled = body->Disabled,
                                .MetaEnabled = body->MetaEnabled.value_or(true),
                                .RequiresRecredential = false};
  // The insert also writes the new row's id into dest, which the 201 answer below relies on.
  if (auto ok = d.Backups.InsertBackupDestination(r.Context(), dest); !ok) {
    return handler::Relabel(ok.error(), 500, "db");
  }
  return handler::JSON(201, Created{.ID = dest.ID});
}

// Loads the row, lays the body over it and writes the whole row back. The lookup comes before the
// body is decoded, so an unknown id answers 404 whatever the body holds.
base::Result<handler::Answer> DestUpdate(const BackupRoutes& d, httpserver::Request& r) {
  auto dest = d.Backups.GetBackupDestination(r.Context(), PathIDOrZero(r));
  if (!dest) return handler::Relabel(dest.error(), 404, "not_found");
  auto body = DecodeBody<DestinationBody>(r, "bad_request");
  if (!body) return body.error();
  // For these three texts empty means unchanged, so a client can send just what differs, and none
  // of them can be blanked through this route.
  if (!body->Name.empty()) dest->Name = body->Name;
  if (!body->Kind.empty()) dest->Kind = body->Kind;
  if (!body->RepoURL.empty()) dest->RepoURL = body->RepoURL;
  // Disabled has no "unchanged" value: a body that leaves it out carries the default and enables
  // the destination again. A client that wants it to stay disabled must send the flag with each
  // change.
  dest->Disabled = body->Disabled;
  if (body->MetaEnabled) dest->MetaEnabled = *body->MetaEnabled;
  // Both a missing map and an empty one keep the stored blob and its flag. Since credentials are
  // not answered, a client has nothing to send back when it edits other fields.
  if (body->Credentials && !body->Credentials->empty()) {
    auto sealed = SealCredentials(*d.Key, body->Credentials);
    if (!sealed) return handler::Relabel(sealed.error(), 500, "encrypt");
    dest->EncCredentials = std::move(*sealed);
    // The flag is lowered together with the new blob, and both reach the store in the one update
    // below.
    dest->RequiresRecredential = false;
  }
  if (auto ok = d.Backups.UpdateBackupDestination(r.Context(), *dest); !ok) {
    return handler::Relabel(ok.error(), 500, "db");
  }
  return handler::JSON(200, StatusOK{});
}

// Deleting an id that has no row is no error in the store, so repeating a delete answers 204
// again.
base::Result<handler::Answer> DestDelete(const BackupRoutes& d, httpserver::Request& r) {
  if (auto ok = d.Backups.DeleteBackupDestination(r.Context(), PathIDOrZero(r)); !ok) {
    return handler::Relabel(ok.error(), 500, "db");
  }
  return handler::NoContent();
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without the backup key no credential can be sealed or opened: none of these routes exists.
  if (deps.BackupKey == nullptr) return;
  // Work handed to spawn may go on after the request is answered. The default runs it on a
  // detached thread under a background context, not the request's, and nobody joins that thread,
  // so fn must own whatever it uses or refer to things that outlive it. A caller can set
  // BackupSpawn to run it in place.
  std::function<void(std::function<void(const base::Context&)>)> spawn = deps.BackupSpawn;
  if (!spawn) {
    spawn = [](std::function<void(const base::Context&)> fn) {
      std::thread([fn = std::move(fn)] { fn(base::Context::Background()); }).detach();
    };
  }
  // Clock is passed as a plain pointer and stays owned by deps.
  const BackupRoutes d{.Backups = deps.Repos.Backups,
                       .Accounts = deps.Repos.Accounts,
                       .Audit = deps.Repos.Settings,
                       .Key = deps.BackupKey,
                       .Agent = deps.Agent,
                       .Borrow = deps.BorrowBackupAgent,
                       .Scheduler = deps.BackupScheduler,
                       .Spawn = std::move(spawn),
                       .Runner = deps.BackupProbeRunner,
                       .Log = deps.Log,
                       .Clock = deps.Clock.get()};
  using Fn = handler::Func<BackupRoutes>;
  // Lets every logged-in account through. Whether the account in the path belongs to the caller is
  // not decided at this layer, so a handler registered with it has to settle that itself.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  // The session guard is the outer one: a request without a session gets 401 before its role is
  // looked at, and a session with another role gets 403. The handler runs after both.
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/backups/destinations", admin(DestList));
  mux.Handle("POST /api/backups/destinations", admin(DestCreate));
  mux.Handle("PUT /api/backups/destinations/{id}", admin(DestUpdate));
  mux.Handle("DELETE /api/backups/destinations/{id}", admin(DestDelete));
  mux.Handle("POST /api/backups/destinations/{id}/test", admin(DestTest));
  // Takes its settings from the body and not from a row. It cannot clash with the {id} test route
  // above, which has one path segment more.
  mux.Handle("POST /api/backups/destinations/test", admin(DestTestDryRun));
  mux.Handle("GET /api/backups/jobs", admin(JobList));
  mux.Handle("POST /api/backups/jobs", admin(JobCreate));
  mux.Handle("PUT /api/backups/jobs/{id}", admin(JobUpdate));
  mux.Handle("DELETE /api/backups/jobs/{id}", admin(JobDelete));
  mux.Handle("POST /api/backups/jobs/{id}/run", admin(JobRunNow));
  mux.Handle("GET /api/backups/jobs/{id}/runs", admin(JobRunList));
  mux.Handle("GET /api/accounts/{id}/backups", session(AccountBackupsList));
  mux.Handle("POST /api/accounts/{id}/backups/{snapshot_id}/restore", session(AccountBackupRestore));
  mux.Handle("GET /api/accounts/{id}/backups/restore-runs", session(AccountBackupRestoreRuns));
  mux.Handle("GET /api/accounts/{id}/backups/{snapshot_id}/contents", session(AccountBackupContents));
  mux.Handle("GET /api/accounts/{id}/backups/overrides", session(AccountBackupOverridesGet));
  // Account holders may read their overrides through the session route above, but changing them is
  // left to administrators.
  mux.Handle("PUT /api/accounts/{id}/backups/overrides", admin(AccountBackupOverridesPut));
}

}  // namespace vestrion::api::backups
