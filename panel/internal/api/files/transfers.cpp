// Whole files in and out of an account's home, and zip archives packed and unpacked in it.
// Uploads and downloads of any size travel as a series of agent calls of at most one
// transfer unit each, so the panel never holds a whole file.
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/files/files.h"
#include "panel/internal/api/files/records.h"
#include "panel/internal/auth/auth.h"
#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::files {
namespace {

constexpr uint32_t kDefaultUploadMode = 0644;

// UploadMode reads octal permission digits ("0755" and "755" alike); anything else is 0644.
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

// FillUnit reads the body until buf is full, the body ends or stop() holds between two reads;
// the count of bytes read. Each read gets the idle window: a body that keeps coming, however
// slowly, goes through, one that stops is cut.
template <typename Stop>
base::Result<size_t> FillUnit(httpserver::Request& r, base::Duration idle, std::span<char> buf, Stop stop) {
  size_t n = 0;
  while (n < buf.size() && !stop()) {
    r.ExtendDeadlines(idle);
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

// How many chunks of an upload are on their way to the agent at once, each on a connection
// of its own: the agent decodes one while it writes the one before, and the panel encodes the
// next and reads the body meanwhile. The agent writes them in order of their offsets.
constexpr size_t kChunksInFlight = 3;

// TransferAgent is the agent as one transfer reaches it: connections of the transfer's own,
// one per call it makes at once, when the routes can dial them; else the shared client.
class TransferAgent {
 public:
  TransferAgent(const FileRoutes& d, size_t calls) : agent_(&d.Agent) {
    if (!d.DialTransfer) return;
    auto own = d.DialTransfer(calls);
    if (!own) return;  // the shared client then answers the same failure, if it is one
    own_ = std::move(*own);
    agent_ = own_.get();
    calls_ = calls;
  }

  agentclient::Interface& Agent() const { return *agent_; }
  // Calls is how many calls the transfer may make at once. Chunks on a shared client go one
  // at a time: one waiting there for its turn could hold the connection the chunk before it
  // needs.
  size_t Calls() const { return calls_; }

 private:
  std::unique_ptr<agentclient::Interface> own_;
  agentclient::Interface* agent_;
  size_t calls_ = 1;
};

// ChunkSender sends an upload's chunks, several at once, and answers their first failure in
// the order they were sent. One chunk is always let go; each further one on its way holds its
// unit of the shared read-ahead budget, and waits for the ones before it while that is spent.
class ChunkSender {
 public:
  ChunkSender(agentclient::Interface& agent, size_t in_flight, TransferLimiter& buffers,
              const base::Context& ctx, std::string upload_id)
      : agent_(agent), in_flight_(in_flight), buffers_(buffers), id_(std::move(upload_id)) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  // Chunks still on their way are called off and waited for: they use this sender's fields.
  ~ChunkSender() {
    cancel_();
    pending_.clear();
  }

  // Send puts content on its way at offset, once fewer than in_flight are; the failure of an
  // earlier chunk, when one has failed.
  base::Result<void> Send(int64_t offset, std::vector<uint8_t> content) {
    std::optional<BufferLease> lease;
    while (!pending_.empty() &&
           (pending_.size() >= in_flight_ || !(lease = buffers_.TryBuffer(std::ssize(content))))) {
      if (auto r = AwaitOldest(); !r) return r;
    }
    auto chunk = std::make_unique<Pending>();
    chunk->Lease = std::move(lease);
    chunk->Req = rpc::FSUploadChunkReq{.UploadID = id_, .Offset = offset, .Content = std::move(content)};
    const rpc::FSUploadChunkReq& req = chunk->Req;
    chunk->Answer =
        std::async(std::launch::async, [this, &req] { return agent_.FSUploadChunk(ctx_, req); }).share();
    pending_.push_back(std::move(chunk));
    return {};
  }

  // Buffer gives a unit's buffer: the memory of a chunk the agent has taken, when there is one,
  // as fresh memory of this size costs page faults every time.
  std::vector<uint8_t> Buffer() {
    std::vector<uint8_t> unit = std::exchange(spare_, {});
    unit.resize(static_cast<size_t>(kFileTransferUnit));
    return unit;
  }

  // Failed tells, without waiting, whether a chunk sent has failed.
  bool Failed() const {
    return std::ranges::any_of(pending_, [](const std::unique_ptr<Pending>& p) {
      return p->Answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !p->Answer.get();
    });
  }

  // Drain waits for every chunk sent; the first failure in their order.
  base::Result<void> Drain() {
    while (!pending_.empty()) {
      if (auto r = AwaitOldest(); !r) return r;
    }
    return {};
  }

 private:
  struct Pending {
    std::optional<BufferLease> Lease;  // empty: the one chunk an upload always has on its way
    rpc::FSUploadChunkReq Req;         // in flight until Answer is ready
    std::shared_future<base::Result<rpc::FSUploadChunkResp>> Answer;
  };

  base::Result<void> AwaitOldest() {
    const std::unique_ptr<Pending> oldest = std::move(pending_.front());
    pending_.pop_front();
    if (const auto& answer = oldest->Answer.get(); !answer) return answer.error();
    spare_ = std::move(oldest->Req.Content);
    return {};
  }

  agentclient::Interface& agent_;
  const size_t in_flight_;
  TransferLimiter& buffers_;
  const std::string id_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<uint8_t> spare_;
  std::deque<std::unique_ptr<Pending>> pending_;  // last: its calls end before the fields they use
};

base::Result<handler::Answer> FilesUpload(const FileRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.TransferWindow);
  auto acc = FilesAccount(d, r);
  if (!acc) return acc.error();
  auto path = ValidatePath(r.Query("path"));
  if (!path) return path.error();
  const auto slot = AdmitTransfer(*d.Transfers, acc->ID);
  if (!slot) return slot.error();
  const bool overwrite = r.Query("overwrite") == "1";
  auto start = d.Agent.FSUploadStart(
      r.Context(),
      rpc::FSUploadStartReq{
          .UID = acc->UID, .Path = *path, .Mode = UploadMode(r.Query("mode")), .Overwrite = overwrite});
  if (!start) return FSError(start.error());
  OpenUpload upload(d.Agent, start->UploadID);
  // After the upload: chunks still on their way are called off before it is dropped.
  const TransferAgent transfer(d, kChunksInFlight);
  ChunkSender chunks(transfer.Agent(), transfer.Calls(), *d.Transfers, r.Context(), upload.ID());

  int64_t offset = 0;
  while (true) {
    std::vector<uint8_t> unit = chunks.Buffer();
    auto n = FillUnit(r, d.TransferWindow, std::span(reinterpret_cast<char*>(unit.data()), unit.size()),
                      [&] { return chunks.Failed(); });
    // A failed chunk ends the upload first: what the body did after it no longer matters.
    if (!n || chunks.Failed()) {
      if (auto sent = chunks.Drain(); !sent) return FSError(sent.error());
    }
    if (!n) return handler::APIError(400, "read_body", n.error().Message());
    const bool last = *n < unit.size();  // the body has ended
    if (*n > 0) {
      unit.resize(*n);
      if (auto sent = chunks.Send(offset, std::move(unit)); !sent) return FSError(sent.error());
      offset += static_cast<int64_t>(*n);
    }
    if (last) break;
  }
  if (auto sent = chunks.Drain(); !sent) return FSError(sent.error());
  r.ExtendDeadlines(d.TransferWindow);  // the answer gets its window after the agent's last calls
  auto done = upload.Finish(r.Context());
  if (!done) return FSError(done.error());
  Audit(d.Audit, r, "files.upload", FileTarget(acc->ID, *path), "ok", base::Format("size=%d", done->Size));
  return handler::JSON(200, *done);
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// How many windows of a download may be read ahead of the one being written to the client,
// while the shared read-ahead budget has room for them: the agent's reading and encoding and
// the panel's decoding of the next windows overlap the client's writes.
constexpr size_t kWindowsAhead = 4;
// A download's agent connections (its own, when it can dial them): the window the client waits
// for and the one read ahead of it go at once; further windows ahead wait their turn. Every
// connection is a thread of the agent's, which a download must not take many of.
constexpr size_t kDownloadConnections = 2;
// The most written to the client under one idle window: a client that keeps reading, however
// slowly, keeps its download; one that stops is let go.
constexpr size_t kWritePiece = size_t{64} << 10;

// WindowReader reads a file's windows from the agent, the next ones ahead of the one asked for.
// The window asked for is the download's own; each window ahead holds its unit of the shared
// budget until the client is given it.
class WindowReader {
 public:
  WindowReader(const FileRoutes& d, const base::Context& ctx, uint32_t uid, std::string path)
      : transfer_(d, kDownloadConnections), buffers_(*d.Transfers), uid_(uid), path_(std::move(path)) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;
  // Reads still under way are called off and waited for: they use this reader's fields.
  ~WindowReader() {
    cancel_();
    ahead_.clear();
  }

  // Read answers the window at offset, and asks for the windows that follow it up to size.
  base::Result<rpc::FSDownloadReadResp> Read(int64_t offset, int64_t size) {
    // A window asked for at another offset is of no use: the file changed its length meanwhile.
    while (!ahead_.empty() && ahead_.front().Offset != offset) ahead_.pop_front();
    if (ahead_.empty()) ahead_.push_back(Start(offset, std::nullopt));
    for (int64_t next = ahead_.back().Offset + kFileTransferUnit;
         ahead_.size() <= kWindowsAhead && next < size; next += kFileTransferUnit) {
      auto lease = buffers_.TryBuffer(kFileTransferUnit);
      if (!lease) break;
      ahead_.push_back(Start(next, std::move(lease)));
    }
    auto window = ahead_.front().Answer.get();
    ahead_.pop_front();
    return window;
  }

 private:
  struct Pending {
    int64_t Offset = 0;
    std::optional<BufferLease> Lease;                           // empty: the window asked for
    std::future<base::Result<rpc::FSDownloadReadResp>> Answer;  // waits for its read when dropped
  };

  Pending Start(int64_t offset, std::optional<BufferLease> lease) {
    return {offset, std::move(lease), std::async(std::launch::async, [this, offset] {
              return transfer_.Agent().FSDownloadRead(
                  ctx_, rpc::FSDownloadReadReq{
                            .UID = uid_, .Path = path_, .Offset = offset, .Length = kFileTransferUnit});
            })};
  }

  const TransferAgent transfer_;
  TransferLimiter& buffers_;
  const uint32_t uid_;
  const std::string path_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::deque<Pending> ahead_;  // last: its reads end before the fields they use
};

// The download writes its own answer: after the head only the body can follow, and a
// failure then only cuts it short.
void FilesDownload(const FileRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  r.ExtendDeadlines(d.TransferWindow);
  auto acc = FilesAccount(d, r);
  if (!acc) return handler::Respond(w, acc.error());
  auto path = ValidatePath(r.Query("path"));
  if (!path) return handler::Respond(w, path.error());
  const auto slot = AdmitTransfer(*d.Transfers, acc->ID);
  if (!slot) return handler::Respond(w, slot.error());
  auto st = d.Agent.FSStat(r.Context(), rpc::FSStatReq{.UID = acc->UID, .Path = *path});
  if (!st) return handler::Respond(w, FSError(st.error()));
  if (st->Entry.IsDir) {
    return handler::Respond(w, handler::APIError(400, "is_directory", "cannot download a directory"));
  }
  // The first window is read before the head goes out: a path the agent will not read (a link
  // out of the home, a link to a directory, a file gone meanwhile) is still answered with its
  // error, and the length announced is that of the file the reads open, which for a link is its
  // target's, not the link's own.
  WindowReader reader(d, r.Context(), acc->UID, *path);
  auto piece = reader.Read(0, 0);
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
      std::string_view bytes(reinterpret_cast<const char*>(piece->Content.data()), static_cast<size_t>(take));
      while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, kWritePiece);
        r.ExtendDeadlines(d.TransferWindow);
        if (!w.Write(part)) return;
        bytes.remove_prefix(part.size());
      }
      offset += take;
    }
    if (piece->Eof || take <= 0 || offset >= size) return;
    piece = reader.Read(offset, size);
    if (!piece) return;
  }
}

// LongAgentCall runs call, an agent call that may take minutes (packing or unpacking many
// files), under the transfer window: the answer then still has a whole window to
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

}  // namespace vestrion::api::files
