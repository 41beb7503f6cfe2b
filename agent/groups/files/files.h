// The file-manager handler group: the panel's file manager reaches an account's files only
// through these methods, each of which runs as the account inside its home (fsops).
// Chunked uploads in progress are kept in a table; a reaper drops the ones left unfinished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/groups/files/closer.h"
#include "agent/groups/group.h"
#include "agent/host/fsops/fsops.h"
#include "agent/host/unpack/unpack.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_files.h"

namespace vestrion::agent::files {

// The most that one read, one write, one upload chunk and one download window carry.
inline constexpr int64_t kMaxTransfer = 2 * 1024 * 1024;
inline constexpr base::Duration kReapEvery = std::chrono::minutes(5);
inline constexpr base::Duration kUploadLifetime = std::chrono::minutes(30);
// Every open upload holds a descriptor until it ends. One account may hold a few at once (a
// browser sends several files side by side); the host's total stays far below the agent's
// descriptor limit, so that abandoned uploads never starve the other methods of descriptors.
inline constexpr int kMaxUploadsPerAccount = 16;
inline constexpr int kMaxUploads = 256;
// How long a chunk that arrives ahead of its turn waits for the chunks before it: a sender
// keeps several on their way at once, over connections of their own, and they may land out
// of order. One whose turn does not come by then is refused as out of order.
inline constexpr base::Duration kChunkTurnWait = std::chrono::seconds(30);

struct Deps {
  base::Logger Logger;
  // Runs the decoder of the zip archives that the account asks to list or extract, as the
  // account; null: those two methods fail.
  base::Runner* Runner = nullptr;
  std::string UnpackProgram;  // the decoder; empty: the one beside the agent's own program
  std::string HomeRoot = "/home";
  const base::Clock* Clock = nullptr;  // null: the system clock
  base::Duration ReapEvery = kReapEvery;
  int MaxUploadsPerAccount = kMaxUploadsPerAccount;
  int MaxUploads = kMaxUploads;
  base::Duration ChunkTurnWait = kChunkTurnWait;
};

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Files;

  // The reaper starts here and stops with the handlers.
  explicit Handlers(Deps deps);
  // Uploads still open when the agent stops can never be finished: their temporary files go.
  ~Handlers() override;

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher) override;

  // Reap drops the uploads started more than kUploadLifetime ago, closing and removing their
  // temporary files; it answers how many it dropped. The reaper calls it every ReapEvery.
  int Reap();
  // OpenUploads counts the uploads in progress.
  int OpenUploads();

  base::Result<rpc::FSListResp> FSList(const base::Context& ctx, const rpc::FSListReq& req);
  base::Result<rpc::FSStatResp> FSStat(const base::Context& ctx, const rpc::FSStatReq& req);
  base::Result<rpc::FSReadResp> FSRead(const base::Context& ctx, const rpc::FSReadReq& req);
  base::Result<rpc::FSWriteResp> FSWrite(const base::Context& ctx, const rpc::FSWriteReq& req);
  base::Result<rpc::FSMkdirResp> FSMkdir(const base::Context& ctx, const rpc::FSMkdirReq& req);
  base::Result<rpc::FSRenameResp> FSRename(const base::Context& ctx, const rpc::FSRenameReq& req);
  base::Result<rpc::FSDeleteResp> FSDelete(const base::Context& ctx, const rpc::FSDeleteReq& req);
  base::Result<rpc::FSCopyResp> FSCopy(const base::Context& ctx, const rpc::FSCopyReq& req);
  base::Result<rpc::FSChmodResp> FSChmod(const base::Context& ctx, const rpc::FSChmodReq& req);
  base::Result<rpc::FSDiskUsageResp> FSDiskUsage(const base::Context& ctx, const rpc::FSDiskUsageReq& req);
  base::Result<rpc::FSUploadStartResp> FSUploadStart(const base::Context& ctx,
                                                     const rpc::FSUploadStartReq& req);
  base::Result<rpc::FSUploadChunkResp> FSUploadChunk(const base::Context& ctx,
                                                     const rpc::FSUploadChunkReq& req);
  base::Result<rpc::FSUploadFinishResp> FSUploadFinish(const base::Context& ctx,
                                                       const rpc::FSUploadFinishReq& req);
  base::Result<rpc::FSDownloadReadResp> FSDownloadRead(const base::Context& ctx,
                                                       const rpc::FSDownloadReadReq& req);
  base::Result<rpc::FSZipResp> FSZip(const base::Context& ctx, const rpc::FSZipReq& req);
  base::Result<rpc::FSExtractResp> FSExtract(const base::Context& ctx, const rpc::FSExtractReq& req);
  // FSZipEntries names what an extraction of the archive would put into its folder.
  base::Result<rpc::FSZipEntriesResp> FSZipEntries(const base::Context& ctx, const rpc::FSZipEntriesReq& req);

 private:
  struct Upload {
    uint32_t UID = 0;
    std::string DestRel;
    std::string TmpRel;
    uint32_t Mode = 0;
    bool Overwrite = false;
    base::Time Created;

    std::mutex Mu;  // guards File, Size and Broken: a chunk's write against the finish or the reaper's close
    std::condition_variable Turn;  // with Mu: told when File, Size or Broken change
    base::UniqueFd File;
    int64_t Size = 0;
    bool Broken = false;  // a write failed: the chunks sent after it wait for nothing
  };

  // TurnNotice wakes the chunks waiting for their turn on an upload when it goes: declared
  // before the upload's lock is taken, after that lock is let go.
  class TurnNotice {
   public:
    explicit TurnNotice(Upload& upload) : upload_(upload) {}
    TurnNotice(const TurnNotice&) = delete;
    TurnNotice& operator=(const TurnNotice&) = delete;
    ~TurnNotice() { upload_.Turn.notify_all(); }

   private:
    Upload& upload_;
  };

  std::shared_ptr<Upload> FindUpload(const std::string& id);
  // Admit records upload under id unless its account or the host holds as many uploads as
  // allowed; the refusal is the text the panel answers 429 for.
  base::Result<void> Admit(const std::string& id, std::shared_ptr<Upload> upload);
  std::shared_ptr<Upload> Take(const std::string& id);
  void Discard(Upload& upload);
  void ReapLoop(std::stop_token stop);

  // DecodeZip runs the decoder over the account's zip at rel and hands consume its entries.
  base::Result<void> DecodeZip(const base::Context& ctx, uint32_t uid, const std::string& rel,
                               bool names_only, const unpack::Consumer& consume);

  base::Logger logger_;
  base::Runner* runner_;
  std::string unpack_program_;
  fsops::Homes homes_;
  base::SystemClock system_clock_;
  const base::Clock& clock_;
  base::Duration reap_every_;
  int max_uploads_per_account_;
  int max_uploads_;
  base::Duration chunk_turn_wait_;

  std::mutex mu_;  // guards uploads_ (look-ups, insertions, removals), never held during file work
  std::map<std::string, std::shared_ptr<Upload>> uploads_;

  // The files that uploads replaced, let go off the upload's path.
  Closer replaced_;

  std::mutex reaper_mu_;  // with reaper_cv_: the reaper's wait, which a stop ends early
  std::condition_variable_any reaper_cv_;
  std::jthread reaper_;  // last: it stops and joins before the members it uses go
};

// NewGroup builds the group for the main routine's list, on the host's homes.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::files
