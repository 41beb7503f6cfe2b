// The file manager: browse and edit the files of an account's home. Each route is one call
// of an agent file method; the panel checks who may act on the account and every path the
// client names, and the agent confines the access beneath the home once more.
#include "panel/internal/api/files/files.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/files/records.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::files {

base::Result<types::Account> FilesAccount(const FileRoutes& d, const httpserver::Request& r) {
  // An administrator cleans a suspended account's files; its owner stays shut out.
  return OpenAccount(d.Accounts, r, "files", "account is not active; wait for provisioning to finish",
                     WhileSuspended::kAdministrator);
}

std::string CleanFilePath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      parts.push_back(elem);
      continue;
    }
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(elem);  // a relative path may climb; above a root there is nothing
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool InQuarantine(std::string_view clean) {
  return clean == rpc::kQuarantineDir || (clean.starts_with(rpc::kQuarantineDir) &&
                                          clean.substr(rpc::kQuarantineDir.size()).starts_with('/'));
}

base::Result<std::string> ValidatePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return handler::APIError(400, "bad_path", "path contains NUL");
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string(".");
  std::string clean = CleanFilePath(path);
  if (clean == ".." || clean.starts_with("../"))
    return handler::APIError(400, "bad_path", "path escapes home");
  // What the malware scanner quarantined is handled on the Malware page, scanned again before
  // it goes back; the file manager neither shows nor changes it.
  if (InQuarantine(clean)) {
    return handler::APIError(
        403, "quarantine", "the malware quarantine is managed on the Malware page, not in the file manager");
  }
  return clean;
}

namespace {

struct FSErrorRow {
  std::array<std::string_view, 2> Needles;
  int Status;
  std::string_view Code;
};

// The first row whose words the agent's text holds decides; the order matters where a text
// holds several (a refused access that also says "too large" is a refusal).
constexpr FSErrorRow kFSErrorRows[] = {
    {{"no such file", "enoent"}, 404, "not_found"},
    {{"file exists", "eexist"}, 409, "exists"},
    {{"disk quota", "edquot"}, 507, "quota_exceeded"},
    {{"permission denied", "eacces"}, 403, "forbidden"},
    {{"escapes home", "resolve_beneath"}, 400, "bad_path"},
    // The kernel's word for a symbolic link that leads out of the home.
    {{"cross-device link", "exdev"}, 400, "bad_path"},
    {{"too large", "too large"}, 413, "too_large"},
};

// A refusal for what the client asked, answered with a sentence; the agent's text follows it.
struct ClientFault {
  int Status;
  std::string_view Code;
  std::string_view Sentence;
};

// What the system says of a path the client named, after the rows above.
struct ClientFaultRow {
  std::array<std::string_view, 2> Needles;
  ClientFault Fault;
};
constexpr ClientFaultRow kClientFaultRows[] = {
    {{"file name too long", "enametoolong"}, {400, "name_too_long", "a file name is longer than 255 bytes"}},
    {{"is a directory", "eisdir"}, {400, "is_directory", "the path names a directory, not a file"}},
    {{"not a directory", "enotdir"}, {400, "not_directory", "a part of the path is a file, not a directory"}},
    {{"directory not empty", "enotempty"}, {409, "not_empty", "the target is a directory that is not empty"}},
};

// AgentRefusal recognises the agent's own refusals by how its message begins. They are
// matched before the rows of words: an archive's entry names, which the extract refusals
// quote, are the uploader's text and may hold any of those words.
std::optional<ClientFault> AgentRefusal(std::string_view message) {
  if (message.starts_with("fs.upload_start: too many uploads in progress")) {
    return ClientFault{429, "too_many_uploads",
                       "too many uploads are in progress for this account; let one finish, then try again"};
  }
  if (message.starts_with("fsops.extract: bad archive")) {
    return ClientFault{400, "bad_archive", "the file is not a zip archive that can be read"};
  }
  if (message.starts_with("fsops.extract: entry cap ")) {
    return ClientFault{413, "too_large", "the archive holds more entries than can be unpacked"};
  }
  if (message.starts_with("fsops.extract: total size cap")) {
    return ClientFault{413, "too_large", "the archive unpacks to more data than can be unpacked"};
  }
  if (message.starts_with("fsops.extract: entry \"")) {
    if (message.ends_with("\" too large")) {
      return ClientFault{413, "too_large", "an entry of the archive is larger than can be unpacked"};
    }
    return ClientFault{400, "bad_archive", "the archive holds an entry that cannot be unpacked safely"};
  }
  return std::nullopt;
}

base::Error Refuse(const ClientFault& f, std::string_view detail) {
  return handler::APIError(f.Status, f.Code, base::Format("%s (%s)", f.Sentence, detail));
}

bool HoldsAny(std::string_view lower, const std::array<std::string_view, 2>& needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

}  // namespace

base::Error FSError(const base::Error& err) {
  // Without the agent nothing can be said about the file: a missing socket must not read
  // as a missing file.
  if (rpc::NeverReachedAgent(err)) return handler::Relabel(err, 502, "agent_unreachable");
  const rpc::Error* answer = err.As<rpc::Error>();
  const std::string detail = answer != nullptr ? answer->Message : err.Message();
  if (answer != nullptr) {
    if (auto fault = AgentRefusal(answer->Message)) return Refuse(*fault, detail);
  }
  const std::string text = answer != nullptr ? answer->Text() : err.Message();
  const std::string lower = base::AsciiLower(text);
  for (const FSErrorRow& row : kFSErrorRows) {
    if (HoldsAny(lower, row.Needles)) return handler::APIError(row.Status, row.Code, text);
  }
  for (const ClientFaultRow& row : kClientFaultRows) {
    if (HoldsAny(lower, row.Needles)) return Refuse(row.Fault, detail);
  }
  return handler::APIError(500, "internal", text);
}

std::string FileTarget(int64_t account_id, std::string_view path) {
  return AccountTarget(account_id) + ":" + std::string(path);
}

namespace {

// CheckedPaths validates each path in order; the first refusal ends the request.
base::Result<std::vector<std::string>> CheckedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto clean = ValidatePath(p);
    if (!clean) return clean.error();
    out.push_back(std::move(*clean));
  }
  return out;
}

// The routes that read one path from the query.
template <typename Req, auto Call>
base::Result<handler::Answer> QueryPathCall(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto path = ValidatePath(r.Query("path"));
  if (!path) return path.error();
  auto res = (d.Agent.*Call)(r.Context(), Req{.UID = acc->UID, .Path = *path});
  if (!res) return FSError(res.error());
  return handler::JSON(200, *res);
}

// FilesList lists a folder; the home's listing leaves the malware quarantine out.
base::Result<handler::Answer> FilesList(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto path = ValidatePath(r.Query("path"));
  if (!path) return path.error();
  auto res = d.Agent.FSList(r.Context(), rpc::FSListReq{.UID = acc->UID, .Path = *path});
  if (!res) return FSError(res.error());
  if (*path == ".") std::erase_if(res->Entries, [](const auto& e) { return e.Name == rpc::kQuarantineDir; });
  return handler::JSON(200, *res);
}

// FilesZipEntries names what extracting the archive at path would put into its folder: the
// page asks before that replaces what is there. At most 1000 names; "truncated" says there
// are more.
base::Result<handler::Answer> FilesZipEntries(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto path = ValidatePath(r.Query("path"));
  if (!path) return path.error();
  auto res = d.Agent.FSZipEntries(r.Context(), rpc::FSZipEntriesReq{.UID = acc->UID, .Archive = *path});
  if (!res) return FSError(res.error());
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> FilesWriteContent(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<WriteContentBody>(r);
  if (!body) return body.error();
  auto path = ValidatePath(body->Path);
  if (!path) return path.error();
  if (std::ssize(body->Content) > kFileTransferUnit) {
    return handler::APIError(413, "too_large",
                             base::Format("content exceeds %d bytes; use chunked upload", kFileTransferUnit));
  }
  auto res = d.Agent.FSWrite(
      r.Context(),
      rpc::FSWriteReq{
          .UID = acc->UID, .Path = *path, .Content = std::move(body->Content), .Mode = body->Mode});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.write", FileTarget(acc->ID, *path), "ok", "");
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> FilesMkdir(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<MkdirBody>(r);
  if (!body) return body.error();
  auto path = ValidatePath(body->Path);
  if (!path) return path.error();
  auto res =
      d.Agent.FSMkdir(r.Context(), rpc::FSMkdirReq{.UID = acc->UID, .Path = *path, .Mode = body->Mode});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.mkdir", FileTarget(acc->ID, *path), "ok", "");
  return handler::NoContent();
}

base::Result<handler::Answer> FilesRename(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<RenameBody>(r);
  if (!body) return body.error();
  auto from = ValidatePath(body->OldPath);
  if (!from) return from.error();
  auto to = ValidatePath(body->NewPath);
  if (!to) return to.error();
  auto res =
      d.Agent.FSRename(r.Context(), rpc::FSRenameReq{.UID = acc->UID, .OldPath = *from, .NewPath = *to});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.rename", AccountTarget(acc->ID), "ok", *from + "\u2192" + *to);
  return handler::NoContent();
}

base::Result<handler::Answer> FilesCopy(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<CopyBody>(r);
  if (!body) return body.error();
  auto dest = ValidatePath(body->DestDir);
  if (!dest) return dest.error();
  auto sources = CheckedPaths(body->Sources);
  if (!sources) return sources.error();
  auto res = d.Agent.FSCopy(
      r.Context(), rpc::FSCopyReq{.UID = acc->UID, .Sources = std::move(*sources), .DestDir = *dest});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.copy", AccountTarget(acc->ID), "ok",
        base::Format("copied=%d failed=%d", res->Copied, res->Failed));
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> FilesDelete(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<DeleteBody>(r);
  if (!body) return body.error();
  auto paths = CheckedPaths(body->Paths);
  if (!paths) return paths.error();
  if (std::ranges::find(*paths, ".") != paths->end()) {
    return handler::APIError(400, "bad_path", "refusing to delete home root");
  }
  auto res = d.Agent.FSDelete(r.Context(), rpc::FSDeleteReq{.UID = acc->UID, .Paths = std::move(*paths)});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.delete", AccountTarget(acc->ID), "ok",
        base::Format("removed=%d failed=%d", res->Removed, res->Failed));
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> FilesChmod(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<ChmodBody>(r);
  if (!body) return body.error();
  auto path = ValidatePath(body->Path);
  if (!path) return path.error();
  // Only the permission bits: set-id and sticky bits are not the file manager's to give.
  const uint32_t mode = body->Mode & 0777U;
  auto res = d.Agent.FSChmod(r.Context(), rpc::FSChmodReq{.UID = acc->UID, .Path = *path, .Mode = mode});
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.chmod", FileTarget(acc->ID, *path), "ok", base::Format("%o", mode));
  return handler::NoContent();
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  if (deps.Agent == nullptr) return;
  // Routes registered without the route table's shared limiter still bound their transfers.
  auto transfers = deps.Transfers ? deps.Transfers : std::make_shared<TransferLimiter>();
  const FileRoutes d{.Accounts = deps.Repos.Accounts,
                     .Audit = deps.Repos.Settings,
                     .Agent = *deps.Agent,
                     .DialTransfer = deps.DialTransferAgent,
                     .Transfers = transfers,
                     .TransferWindow = transfers->Limits().Idle};
  using Fn = handler::Func<FileRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  using agentclient::Interface;
  mux.Handle("GET /api/accounts/{id}/files", session(FilesList));
  mux.Handle("GET /api/accounts/{id}/files/stat", session(QueryPathCall<rpc::FSStatReq, &Interface::FSStat>));
  mux.Handle("GET /api/accounts/{id}/files/content",
             session(QueryPathCall<rpc::FSReadReq, &Interface::FSRead>));
  mux.Handle("PUT /api/accounts/{id}/files/content", session(FilesWriteContent));
  mux.Handle("POST /api/accounts/{id}/files/mkdir", session(FilesMkdir));
  mux.Handle("POST /api/accounts/{id}/files/rename", session(FilesRename));
  mux.Handle("POST /api/accounts/{id}/files/copy", session(FilesCopy));
  mux.Handle("POST /api/accounts/{id}/files/delete", session(FilesDelete));
  mux.Handle("POST /api/accounts/{id}/files/chmod", session(FilesChmod));
  mux.Handle("GET /api/accounts/{id}/files/zip-entries", session(FilesZipEntries));
  mux.Handle("GET /api/accounts/{id}/files/disk_usage",
             session(QueryPathCall<rpc::FSDiskUsageReq, &Interface::FSDiskUsage>));
  RegisterTransferRoutes(mux, guards, d);
}

}  // namespace vestrion::api::files
