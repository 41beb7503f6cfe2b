// The panel's operations on the agent's Files handler group, the agent methods for the file manager's
// operations in an account's home. Operation X sends the agent method X; its records rpc::XReq and
// rpc::XResp, and what it does, are in pkg/rpc/messages_files.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// FilesInterface is the seam to the Files group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class FilesInterface {
 public:
  virtual ~FilesInterface() = default;

  virtual base::Result<rpc::FSChmodResp> FSChmod(const base::Context& ctx, const rpc::FSChmodReq& req) = 0;
  virtual base::Result<rpc::FSCopyResp> FSCopy(const base::Context& ctx, const rpc::FSCopyReq& req) = 0;
  virtual base::Result<rpc::FSDeleteResp> FSDelete(const base::Context& ctx, const rpc::FSDeleteReq& req) = 0;
  virtual base::Result<rpc::FSDiskUsageResp> FSDiskUsage(const base::Context& ctx,
                                                         const rpc::FSDiskUsageReq& req) = 0;
  virtual base::Result<rpc::FSDownloadReadResp> FSDownloadRead(const base::Context& ctx,
                                                               const rpc::FSDownloadReadReq& req) = 0;
  virtual base::Result<rpc::FSExtractResp> FSExtract(const base::Context& ctx,
                                                     const rpc::FSExtractReq& req) = 0;
  virtual base::Result<rpc::FSListResp> FSList(const base::Context& ctx, const rpc::FSListReq& req) = 0;
  virtual base::Result<rpc::FSMkdirResp> FSMkdir(const base::Context& ctx, const rpc::FSMkdirReq& req) = 0;
  virtual base::Result<rpc::FSReadResp> FSRead(const base::Context& ctx, const rpc::FSReadReq& req) = 0;
  virtual base::Result<rpc::FSRenameResp> FSRename(const base::Context& ctx, const rpc::FSRenameReq& req) = 0;
  virtual base::Result<rpc::FSStatResp> FSStat(const base::Context& ctx, const rpc::FSStatReq& req) = 0;
  virtual base::Result<rpc::FSUploadChunkResp> FSUploadChunk(const base::Context& ctx,
                                                             const rpc::FSUploadChunkReq& req) = 0;
  virtual base::Result<rpc::FSUploadFinishResp> FSUploadFinish(const base::Context& ctx,
                                                               const rpc::FSUploadFinishReq& req) = 0;
  virtual base::Result<rpc::FSUploadStartResp> FSUploadStart(const base::Context& ctx,
                                                             const rpc::FSUploadStartReq& req) = 0;
  virtual base::Result<rpc::FSWriteResp> FSWrite(const base::Context& ctx, const rpc::FSWriteReq& req) = 0;
  virtual base::Result<rpc::FSZipResp> FSZip(const base::Context& ctx, const rpc::FSZipReq& req) = 0;
  virtual base::Result<rpc::FSZipEntriesResp> FSZipEntries(const base::Context& ctx,
                                                           const rpc::FSZipEntriesReq& req) = 0;
};

}  // namespace vestrion::agentclient
