// Whole files in and out of an account's home, and zip archives packed and unpacked in it.
// Uploads and downloads of any size travel as a series of agent calls of at most one
// transfer unit each, so the panel never holds a whole file.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/files.h"
#include "panel/internal/httpapi/records_files.h"
#include "panel/internal/httpapi/scope.h"
#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

constexpr uint32_t kDefaultUploadMode = 0644;

// uploadMode reads octal permission digits ("0755" and "755" alike); anything else is 0644.
uint32_t UploadMode(std::string_view text) {
  if (text.empty()) return kDefaultUploadMode;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '7'; })) return kDefaultUploadMode;
  uint64_t v = 0;
  for (const char c : text) {
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return kDefaultUploadMode;
  }
  return static_cast<uint32_t>(v) & 0777U;
}

// fillUnit reads the body until buf is full or the body ends; the count of bytes read.
base::Result<size_t> FillUnit(httpserver::Request& r, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    auto got = r.ReadSome(buf.subspan(n));
    if (!got) return got.error();
    if (*got == 0) break;
    n += *got;
  }
  return n;
}

// How long the agent gets to drop an upload that its request gave up on.
constexpr auto kUploadAbortTime = std::chrono::seconds(10);

// OpenUpload is an agent upload that the request holds. One that the request leaves without
// finishing (the client went away, its body broke off, a chunk failed) is dropped on the agent
// at once: its open file and its partial temporary file would otherwise wait there for the
// agent's expiry, counted against the account's bound of open uploads.
class OpenUpload {
 public:
  OpenUpload(agentclient::Interface& agent, std::string id) : agent_(agent), id_(std::move(id)) {}
  OpenUpload(const OpenUpload&) = delete;
  OpenUpload& operator=(const OpenUpload&) = delete;
  ~OpenUpload() {
    if (id_.empty()) return;
    // The request's own context may end with it; the abort is sent under its own.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUploadAbortTime);
    (void)agent_.FSUploadFinish(ctx, rpc::FSUploadFinishReq{.UploadID = id_, .Abort = true});
    cancel();
  }

  const std::string& ID() const { return id_; }

  // Finish completes the upload; the agent forgets it whether or not that succeeds.
  base::Result<rpc::FSUploadFinishResp> Finish(const base::Context& ctx) {
    return agent_.FSUploadFinish(ctx, rpc::FSUploadFinishReq{.UploadID = std::exchange(id_, {})});
  }

 private:
  agentclient::Interface& agent_;
  std::string id_;
};

base::Result<handler::Answer> FilesUpload(const FileRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.TransferWindow);
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto path = ValidatePath(r.Query("path"));
  if (!path) return path.error();
  const bool overwrite = r.Query("overwrite") == "1";
  auto start = d.Agent.FSUploadStart(
      r.Context(),
      rpc::FSUploadStartReq{
          .UID = acc->UID, .Path = *path, .Mode = UploadMode(r.Query("mode")), .Overwrite = overwrite});
  if (!start) return FSError(start.error());
  OpenUpload upload(d.Agent, start->UploadID);

  std::vector<char> buf(static_cast<size_t>(kFileTransferUnit));
  int64_t offset = 0;
  while (true) {
    // A fresh window per unit: a large file is never cut off for its size, a stalled one is.
    r.ExtendDeadlines(d.TransferWindow);
    auto n = FillUnit(r, buf);
    if (!n) return handler::APIError(400, "read_body", n.error().Message());
    if (*n > 0) {
      rpc::FSUploadChunkReq chunk{.UploadID = upload.ID(), .Offset = offset};
      chunk.Content.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (auto sent = d.Agent.FSUploadChunk(r.Context(), chunk); !sent) return FSError(sent.error());
      offset += static_cast<int64_t>(*n);
    }
    if (*n < buf.size()) break;  // the body has ended
  }
  auto done = upload.Finish(r.Context());
  if (!done) return FSError(done.error());
  Audit(d.Audit, r, "files.upload", FileTarget(acc->ID, *path), "ok", base::Format("size=%d", done->Size));
  return handler::JSON(200, *done);
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The download writes its own answer: after the head only the body can follow, and a
// failure then only cuts it short.
void FilesDownload(const FileRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  r.ExtendDeadlines(d.TransferWindow);
  auto acc = FilesAccount(d, r);
  if (!acc) return handler::Respond(w, acc.error());
  auto path = ValidatePath(r.Query("path"));
  if (!path) return handler::Respond(w, path.error());
  auto st = d.Agent.FSStat(r.Context(), rpc::FSStatReq{.UID = acc->UID, .Path = *path});
  if (!st) return handler::Respond(w, FSError(st.error()));
  if (st->Entry.IsDir) {
    return handler::Respond(w, handler::APIError(400, "is_directory", "cannot download a directory"));
  }
  // The first window is read before the head goes out: a path the agent will not read (a link
  // out of the home, a link to a directory, a file gone meanwhile) is still answered with its
  // error, and the length announced is that of the file the reads open, which for a link is its
  // target's, not the link's own.
  const auto read = [&](int64_t offset) {
    return d.Agent.FSDownloadRead(
        r.Context(), rpc::FSDownloadReadReq{
                         .UID = acc->UID, .Path = *path, .Offset = offset, .Length = kFileTransferUnit});
  };
  auto piece = read(0);
  if (!piece) return handler::Respond(w, FSError(piece.error()));
  const int64_t size = piece->Size;
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(size));
  w.Header().Set("Content-Disposition", base::Format("attachment; filename=%q", BaseName(*path)));
  w.WriteHeader(200);
  int64_t offset = 0;
  while (true) {
    // Never more than announced, should the file grow while it is sent.
    const auto take = std::min(std::ssize(piece->Content), size - offset);
    if (take > 0) {
      r.ExtendDeadlines(d.TransferWindow);
      const std::string_view bytes(reinterpret_cast<const char*>(piece->Content.data()),
                                   static_cast<size_t>(take));
      if (!w.Write(bytes)) return;
      offset += take;
    }
    if (piece->Eof || take <= 0 || offset >= size) return;
    piece = read(offset);
    if (!piece) return;
  }
}

// LongAgentCall runs call, an agent call that may take minutes (packing or unpacking many
// files, each synced), under the transfer window: the answer then still has a whole window to
// go out however long the call took, where the server's write deadline, counted from the
// request, would have cut it off.
template <typename Call>
auto LongAgentCall(const FileRoutes& d, httpserver::Request& r, Call call) {
  r.ExtendDeadlines(d.TransferWindow);
  auto res = call();
  r.ExtendDeadlines(d.TransferWindow);
  return res;
}

base::Result<handler::Answer> FilesZip(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<ZipBody>(r);
  if (!body) return body.error();
  auto dest = ValidatePath(body->Dest);
  if (!dest) return dest.error();
  std::vector<std::string> sources;
  for (const std::string& s : body->Sources) {
    auto clean = ValidatePath(s);
    if (!clean) return clean.error();
    sources.push_back(std::move(*clean));
  }
  if (sources.empty()) return handler::APIError(400, "bad_request", "no sources");
  auto res = LongAgentCall(d, r, [&] {
    return d.Agent.FSZip(r.Context(),
                         rpc::FSZipReq{.UID = acc->UID, .Sources = std::move(sources), .Dest = *dest});
  });
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.zip", FileTarget(acc->ID, *dest), "ok",
        base::Format("entries=%d size=%d", res->Entries, res->Size));
  return handler::JSON(200, *res);
}

base::Result<handler::Answer> FilesExtract(const FileRoutes& d, httpserver::Request& r) {
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<ExtractBody>(r);
  if (!body) return body.error();
  auto archive = ValidatePath(body->Archive);
  if (!archive) return archive.error();
  auto dest = ValidatePath(body->DestDir);
  if (!dest) return dest.error();
  auto res = LongAgentCall(d, r, [&] {
    return d.Agent.FSExtract(r.Context(),
                             rpc::FSExtractReq{.UID = acc->UID, .Archive = *archive, .DestDir = *dest});
  });
  if (!res) return FSError(res.error());
  Audit(d.Audit, r, "files.extract", FileTarget(acc->ID, *archive), "ok",
        base::Format("entries=%d bytes=%d", res->Entries, res->Bytes));
  return handler::JSON(200, *res);
}

}  // namespace

void RegisterTransferRoutes(httpserver::ServeMux& mux, auth::Service& guards, const FileRoutes& d) {
  using Fn = handler::Func<FileRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("POST /api/accounts/{id}/files/upload", session(FilesUpload));
  mux.Handle("GET /api/accounts/{id}/files/download",
             guards.RequireSession(
                 [d](httpserver::ResponseWriter& w, httpserver::Request& r) { FilesDownload(d, w, r); }));
  mux.Handle("POST /api/accounts/{id}/files/zip", session(FilesZip));
  mux.Handle("POST /api/accounts/{id}/files/extract", session(FilesExtract));
}

}  // namespace vestrion::httpapi
