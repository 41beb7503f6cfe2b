// Builds of an account's portable archive: queue one, list and read them, download the file,
// restore the account from it, delete it; and the route table of the whole group.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/archives/internal.h"
#include "panel/internal/api/archives/routes.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::archives {
namespace {

constexpr int64_t kListLimit = 100;
// The most written to the client under one idle window.
constexpr size_t kDownloadBuffer = size_t{64} << 10;

// Components reads the switches of a build's body leniently: a missing or broken body leaves
// them all off, and a member of the wrong type stays off while the others count.
jobs::ArchiveBuildComponents Components(std::string_view body) {
  jobs::ArchiveBuildComponents c;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return c;
  const auto& o = v.as_object();
  const auto flag = [&](std::string_view key, bool& out) {
    if (const auto* m = o.if_contains(key); m != nullptr && m->is_bool()) out = m->as_bool();
  };
  flag("files", c.Files);
  flag("databases", c.Databases);
  flag("mail", c.Mail);
  flag("dns", c.DNS);
  flag("ssh", c.SSH);
  flag("php", c.PHP);
  flag("ssl", c.SSL);
  return c;
}

// BuildOf reads the build the path names, for the account it belongs to or an administrator.
base::Result<store::ArchiveBuild> BuildOf(const ArchiveRoutes& d, const httpserver::Request& r) {
  const auto id = base::ParseInt<int64_t>(r.PathValue("id"));
  if (!id || *id <= 0) return handler::APIError(400, "bad_id", "invalid id");
  auto build = d.Backups.GetArchiveBuild(r.Context(), *id);
  if (!build) {
    if (build.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "not found");
    return handler::Relabel(build.error(), 500, "db");
  }
  if (!OwnAccountOrAdmin(r, build->AccountID)) return NotYourAccount();
  return build;
}

// OpenInHome opens an archive file of the account beneath its home without following any
// link on the way, and only a regular file the account owns: the account controls every
// directory there, and the panel must not be led to its own files through them.
base::Result<base::UniqueFd> OpenInHome(const ArchiveRoutes& d, uint32_t uid, const std::string& path,
                                        int flags) {
  const std::string home = base::Format("%s/u%d", d.HomeRoot, uid);
  if (!path.starts_with(home + "/")) return base::Errorf("open %s: not in the account's home", path);
  const base::UniqueFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::PathError("open", home, errno);
  open_how how{};
  // A FIFO put in the way must not hold the request: opened without blocking, then refused.
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC | O_NOFOLLOW;
  if ((flags & O_PATH) == 0) how.flags |= O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel = path.substr(home.size() + 1);
  const auto fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how));
  if (fd < 0) return base::PathError("open", path, errno);
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != uid) {
    return base::Errorf("open %s: not a regular file of the account", path);
  }
  return file;
}

base::Result<handler::Answer> BuildCreate(const ArchiveRoutes& d, httpserver::Request& r) {
  const auto account_id = AccountIDFromPath(r);
  if (!account_id) return account_id.error();
  if (!OwnAccountOrAdmin(r, *account_id)) return NotYourAccount();
  auto comps = Components(r.ReadBody().value_or(""));
  if (comps == jobs::ArchiveBuildComponents{}) {
    comps = {
        .Files = true, .Databases = true, .Mail = true, .DNS = true, .SSH = true, .PHP = true, .SSL = true};
  }
  auto text = base::json::Marshal(comps);
  if (!text) return text.error();
  store::ArchiveBuild build{.AccountID = *account_id, .ComponentsJSON = *text};
  if (const auto effective = auth::AccountFromContext(r))
    build.RequestedBy = {.Int64 = effective->ID, .Valid = true};
  enum class Step { kRow, kJob } failed = Step::kRow;
  // The row and its job go in together: no build waits "pending" for a job that was lost.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto inserted = store::InsertArchiveBuild(conn, build); !inserted) return inserted.error();
    failed = Step::kJob;
    return jobs::Enqueue<jobs::ArchiveBuild>(conn,
                                             {.ArchiveBuildID = build.ID,
                                              .AccountID = build.AccountID,
                                              .Components = {.Files = comps.Files,
                                                             .Databases = comps.Databases,
                                                             .Mail = comps.Mail,
                                                             .DNS = comps.DNS,
                                                             .SSH = comps.SSH,
                                                             .PHP = comps.PHP,
                                                             .SSL = comps.SSL}},
                                             build.AccountID);
  });
  if (!queued) return handler::Relabel(queued.error(), 500, failed == Step::kRow ? "db" : "job");
  // The answer is the record as queued; the row's own times show in its status.
  build.CreatedAt = {};
  build.UpdatedAt = {};
  return handler::JSON(202, build);
}

base::Result<handler::Answer> BuildList(const ArchiveRoutes& d, httpserver::Request& r) {
  const auto account_id = AccountIDFromPath(r);
  if (!account_id) return account_id.error();
  if (!OwnAccountOrAdmin(r, *account_id)) return NotYourAccount();
  auto builds = d.Backups.ListArchiveBuildsForAccount(r.Context(), *account_id, kListLimit);
  if (!builds) return handler::Relabel(builds.error(), 500, "db");
  if (builds->empty()) return handler::Answer::Encoded(200, std::make_shared<const std::string>("null"));
  return handler::JSON(200, *builds);
}

base::Result<handler::Answer> BuildStatus(const ArchiveRoutes& d, httpserver::Request& r) {
  auto build = BuildOf(d, r);
  if (!build) return build.error();
  return handler::JSON(200, *build);
}

// The download writes its own answer: after the head only the body can follow, and a failure
// then only cuts it short. Each piece sent opens a new idle window, so a large archive is never
// cut for its size, only a stalled client.
void BuildDownload(const ArchiveRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  r.ExtendDeadlines(d.Idle);
  auto build = BuildOf(d, r);
  if (!build) return handler::Respond(w, build.error());
  if (build->State != store::kArchiveBuildReady) {
    return handler::Respond(w, handler::APIError(409, "not_ready", "archive not ready"));
  }
  const auto slot = AdmitTransfer(*d.Transfers, build->AccountID);
  if (!slot) return handler::Respond(w, slot.error());
  auto acc = d.Accounts.GetAccount(r.Context(), build->AccountID);
  if (!acc) return handler::Respond(w, handler::Relabel(acc.error(), 500, "db"));
  auto file = OpenInHome(d, acc->UID, build->Path, O_RDONLY);
  if (!file) return handler::Respond(w, handler::Relabel(file.error(), 500, "open"));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    return handler::Respond(w, handler::Relabel(base::PathError("stat", build->Path, errno), 500, "stat"));
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Content-Disposition", base::Format("attachment; filename=%q", BaseName(build->Path)));
  w.WriteHeader(200);
  std::vector<char> buf(kDownloadBuffer);
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n =
        ::read(file->get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    r.ExtendDeadlines(d.Idle);
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    left -= n;
  }
}

base::Result<handler::Answer> BuildRestore(const ArchiveRoutes& d, httpserver::Request& r) {
  auto build = BuildOf(d, r);
  if (!build) return build.error();
  if (build->State != store::kArchiveBuildReady || build->Path.empty()) {
    return handler::APIError(409, "not_ready", "archive is not ready or has no path on disk");
  }
  struct stat st {};
  if (::stat(build->Path.c_str(), &st) != 0) {
    return handler::APIError(404, "missing_file", "archive file no longer exists at " + build->Path);
  }
  RestoreBody body;
  if (auto text = r.ReadBody(); text && !text->empty()) {
    if (auto decoded = base::json::Unmarshal<RestoreBody>(*text)) body = std::move(*decoded);
  }
  jobs::ArchiveRestorePayload p{.AccountID = build->AccountID,
                                .Path = build->Path,
                                .Mode = body.Mode.empty() ? "overwrite" : body.Mode,
                                .Components = NormalizedRestoreComponents(body.Components)};
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) {
    return jobs::Enqueue<jobs::ArchiveRestore>(conn, p, build->AccountID, std::to_string(build->AccountID));
  });
  if (!job) return handler::Relabel(job.error(), 500, "job");
  WakeWorker(d);
  return handler::JSON(202, Queued{.JobID = *job});
}

base::Result<handler::Answer> BuildDelete(const ArchiveRoutes& d, httpserver::Request& r) {
  auto build = BuildOf(d, r);
  if (!build) return build.error();
  if (!build->Path.empty()) {
    auto acc = d.Accounts.GetAccount(r.Context(), build->AccountID);
    if (!acc) return handler::Relabel(acc.error(), 500, "db");
    // The file lies in the account's home, where only the account may unlink: the agent
    // removes it as the account. A file already gone needs nothing.
    auto there = OpenInHome(d, acc->UID, build->Path, O_PATH);
    const bool gone = !there && base::ErrnoOf(there.error()) == ENOENT;
    if (!gone) {
      if (d.Agent == nullptr) return handler::APIError(500, "remove", "the agent is not available");
      const std::string home = base::Format("%s/u%d/", d.HomeRoot, acc->UID);
      if (!build->Path.starts_with(home)) {
        return handler::APIError(500, "remove", "archive is not in the account's home");
      }
      auto removed = d.Agent->FSDelete(
          r.Context(), rpc::FSDeleteReq{.UID = acc->UID, .Paths = {build->Path.substr(home.size())}});
      if (!removed) return handler::Relabel(removed.error(), 500, "remove");
      if (removed->Failed > 0)
        return handler::APIError(500, "remove", "the archive file could not be removed");
    }
  }
  if (auto deleted = d.Backups.DeleteArchiveBuild(r.Context(), build->ID); !deleted) {
    return handler::Relabel(deleted.error(), 500, "db");
  }
  return handler::NoContent();
}

}  // namespace

base::Error NotYourAccount() {
  return handler::APIError(403, "forbidden", "not your account");
}

rpc::BuildComponents NormalizedRestoreComponents(rpc::BuildComponents c) {
  // The aliases alone are no choice: nothing chosen restores everything but them.
  if (!(c.Files || c.Databases || c.Mail || c.DNS || c.SSH || c.PHP || c.SSL || c.Crons)) {
    c = {.Files = true,
         .Databases = true,
         .Mail = true,
         .DNS = true,
         .SSH = true,
         .PHP = true,
         .SSL = true,
         .Crons = true,
         .MailAliases = false};
  }
  return c;
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without the backup key none of the archive routes exists.
  if (deps.BackupKey == nullptr) return;
  const int64_t cap = deps.ArchiveStageCap > 0 ? deps.ArchiveStageCap : kStageCap;
  const std::string staging =
      deps.ArchiveStagingDir.empty() ? std::string(kDefaultStagingDir) : deps.ArchiveStagingDir;
  StageBounds bounds;
  if (deps.ArchiveStagedFilesPerAccount > 0) bounds.Files = deps.ArchiveStagedFilesPerAccount;
  if (deps.ArchiveStagedBytesPerAccount > 0) bounds.Bytes = deps.ArchiveStagedBytesPerAccount;
  // Routes registered without the route table's shared limiter still bound their transfers.
  auto transfers = deps.Transfers ? deps.Transfers : std::make_shared<TransferLimiter>();
  const ArchiveRoutes d{.Backups = deps.Repos.Backups,
                        .Accounts = deps.Repos.Accounts,
                        .Packages = deps.Repos.Packages,
                        .Hierarchy = deps.Repos.Hierarchy,
                        .Work = deps.Repos.Work,
                        .Audit = deps.Repos.Settings,
                        .Agent = deps.Agent,
                        .PHPVersions = deps.PHPVersions,
                        .Worker = deps.Worker,
                        .StagingDir = staging,
                        .HomeRoot = deps.HomeRoot.empty() ? std::string("/home") : deps.HomeRoot,
                        .Transfers = transfers,
                        .Idle = std::min(transfers->Limits().Idle, deps.ArchiveTransferWindow),
                        .Window = deps.ArchiveTransferWindow,
                        .StageCap = cap,
                        .Bounds = bounds,
                        .Fetch = {.StagingDir = staging,
                                  .Cap = cap,
                                  .Bounds = bounds,
                                  .Resolve = deps.ArchiveFetchResolve,
                                  .Dial = deps.ArchiveFetchDial}};
  using Fn = handler::Func<ArchiveRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  // The routes that write their own answers: a file, or a stream of progress lines.
  const auto writes =
      [&](void (*fn)(const ArchiveRoutes&, httpserver::ResponseWriter&, httpserver::Request&)) {
        return guards.RequireSession(
            [d, fn](httpserver::ResponseWriter& w, httpserver::Request& r) { fn(d, w, r); });
      };
  mux.Handle("POST /api/accounts/{id}/archives", session(BuildCreate));
  mux.Handle("GET /api/accounts/{id}/archives", session(BuildList));
  mux.Handle("GET /api/archives/{id}", session(BuildStatus));
  mux.Handle("GET /api/archives/{id}/download", writes(BuildDownload));
  mux.Handle("POST /api/archives/{id}/restore", session(BuildRestore));
  mux.Handle("POST /api/accounts/{id}/archives/import", session(ArchiveImport));
  mux.Handle("POST /api/archives/inspect", session(ArchiveInspect));
  mux.Handle("POST /api/archives/import-as-new", writes(ArchiveImportAsNew));
  mux.Handle("POST /api/archives/inspect-from-url", session(ArchiveInspectFromURL));
  mux.Handle("POST /api/archives/import-from-url", writes(ArchiveImportAsNewFromURL));
  mux.Handle("DELETE /api/archives/{id}", session(BuildDelete));
}

}  // namespace vestrion::api::archives
