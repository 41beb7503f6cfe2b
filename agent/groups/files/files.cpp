/*
 * Serves the fs.* calls on the files in an account's home. A handler that is given paths cleans
 * them to paths relative to the home, then does its work through fsops inside homes_.WithUser,
 * which passes in the home's descriptor, and turns the outcome into a reply. An upload spans
 * several calls: start creates a temporary file and a table entry, chunks append in the order of
 * their offsets, and finish flushes the file and renames it into place. mu_ guards the table and
 * each upload's Mu its file and size; whoever takes an upload out of the table must finish or
 * discard it. Archives are decoded through a separate program, whose entries are then extracted or
 * listed.
 */
#include "agent/groups/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/format.h"

namespace vestrion::agent::files {
namespace {

// The names an archive's listing answers when the caller asks for no number: enough for the
// question before an extraction, and a small answer.
constexpr size_t kZipEntriesMaxNames = 1000;

rpc::FSEntry ToRPC(fsops::Entry e) {
  return rpc::FSEntry{.Name = std::move(e.Name),
                      .Path = std::move(e.Path),
                      .IsDir = e.IsDir,
                      .Size = e.Size,
                      .Mode = e.Mode,
                      .Modified = e.Modified,
                      .IsSymlink = e.IsSymlink};
}

// Gives two digits for each byte: 8 bytes make 16 characters, 16 bytes make 32.
base::Result<std::string> RandHex(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return bytes.error();
  return base::HexEncode(*bytes);
}

// UploadTemp names the file an upload writes until it finishes: beside the destination, so
// that the finish is a rename, under a name that stays within the kernel's name limit.
std::string UploadTemp(const std::string& dest, const std::string& suffix) {
  // For "docs/a.txt" the directory is "docs/" with its slash and the name "a.txt.uploading." plus
  // the suffix. Without a slash the directory is empty, and the same concatenation still works.
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  std::string name = (slash == std::string::npos ? dest : dest.substr(slash + 1)) + ".uploading." + suffix;
  // With the 16 digits FSUploadStart passes, 27 bytes are added, so a target name longer than
  // kNameMax - 27 is left out of the temporary name. The random suffix still tells such files
  // apart.
  if (name.size() > fsops::kNameMax) name = ".uploading." + suffix;
  return dir + name;
}

}  // namespace

// Sets three fields and leaves the limits, the clock and the home root at the defaults of Deps.
// The runner is passed as a pointer, so it must outlive the group.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(
      Deps{.Logger = deps.Logger, .Runner = &deps.Runner, .UnpackProgram = deps.UnpackProgram});
}

// The reaper thread starts during construction and uses the table, the clock and the interval.
// Members are initialised in the order the class declares them, not in the order of this list, so
// whatever ReapLoop touches must be declared before reaper_.
Handlers::Handlers(Deps deps)
    : logger_(std::move(deps.Logger)),
      runner_(deps.Runner),
      unpack_program_(std::move(deps.UnpackProgram)),
      homes_(std::move(deps.HomeRoot)),
      clock_(deps.Clock != nullptr ? *deps.Clock : system_clock_),
      reap_every_(deps.ReapEvery),
      max_uploads_per_account_(deps.MaxUploadsPerAccount),
      max_uploads_(deps.MaxUploads),
      chunk_turn_wait_(deps.ChunkTurnWait),
      reaper_([this](std::stop_token stop) { ReapLoop(std::move(stop)); }) {}

// The reaper is joined first, so that it cannot work on the table at the same time. The uploads
// still open are then swapped out under mu_ and discarded without it, as Discard waits for each
// upload's own lock.
Handlers::~Handlers() {
  reaper_.request_stop();  // wakes the reaper's wait
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<Upload>> open;
  {
    const std::lock_guard lock(mu_);
    open.swap(uploads_);
  }
  for (auto& [id, upload] : open) Discard(*upload);
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::FSList>(*this, "fs.list");
  d.Register<&Handlers::FSStat>(*this, "fs.stat");
  d.Register<&Handlers::FSRead>(*this, "fs.read");
  d.Register<&Handlers::FSWrite>(*this, "fs.write");
  d.Register<&Handlers::FSMkdir>(*this, "fs.mkdir");
  d.Register<&Handlers::FSRename>(*this, "fs.rename");
  d.Register<&Handlers::FSDelete>(*this, "fs.delete");
  d.Register<&Handlers::FSCopy>(*this, "fs.copy");
  d.Register<&Handlers::FSChmod>(*this, "fs.chmod");
  d.Register<&Handlers::FSDiskUsage>(*this, "fs.du");
  d.Register<&Handlers::FSUploadStart>(*this, "fs.upload_start");
  d.Register<&Handlers::FSUploadChunk>(*this, "fs.upload_chunk");
  d.Register<&Handlers::FSUploadFinish>(*this, "fs.upload_finish");
  d.Register<&Handlers::FSDownloadRead>(*this, "fs.download_read");
  d.Register<&Handlers::FSZip>(*this, "fs.zip");
  d.Register<&Handlers::FSExtract>(*this, "fs.extract");
  d.Register<&Handlers::FSZipEntries>(*this, "fs.zip_entries");
}

base::Result<rpc::FSListResp> Handlers::FSList(const base::Context& /*ctx*/, const rpc::FSListReq& req) {
  // Zero counts as no uid given and is refused before a home is looked up.
  if (req.UID == 0) return base::New("fs.list: uid is required");
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSListResp> {
    auto entries = fsops::List(home, *rel);
    if (!entries) return entries.error();
    // The reply carries the cleaned path, which may differ from the one sent.
    rpc::FSListResp resp{.Path = *rel, .Entries = {}};
    resp.Entries.reserve(entries->size());
    for (auto& e : *entries) resp.Entries.push_back(ToRPC(std::move(e)));
    return resp;
  });
}

base::Result<rpc::FSStatResp> Handlers::FSStat(const base::Context& /*ctx*/, const rpc::FSStatReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSStatResp> {
    auto entry = fsops::Stat(home, *rel);
    if (!entry) return entry.error();
    return rpc::FSStatResp{.Entry = ToRPC(std::move(*entry))};
  });
}

base::Result<rpc::FSReadResp> Handlers::FSRead(const base::Context& /*ctx*/, const rpc::FSReadReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSReadResp> {
    // Reading stops at the transfer limit, so a caller must look at Truncated before it takes
    // Content for the whole file.
    auto file = fsops::ReadAll(home, *rel, kMaxTransfer);
    if (!file) return file.error();
    return rpc::FSReadResp{.Content = std::move(file->Content),
                           .Size = file->Size,
                           .Mode = file->Mode,
                           .Modified = file->Modified,
                           .Truncated = file->Truncated};
  });
}

base::Result<rpc::FSWriteResp> Handlers::FSWrite(const base::Context& /*ctx*/, const rpc::FSWriteReq& req) {
  const auto size = static_cast<int64_t>(req.Content.size());
  if (size > kMaxTransfer) return base::Errorf("fs.write: content too large (%d > %d)", size, kMaxTransfer);
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  // A mode of 0 means none was given and becomes 0644, so this call cannot ask for a file without
  // any permission.
  const uint32_t mode = req.Mode == 0 ? 0644 : req.Mode;
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSWriteResp> {
    auto written = fsops::WriteAtomic(home, *rel, req.Content, mode);
    if (!written) return written.error();
    return rpc::FSWriteResp{.Size = *written};
  });
}

base::Result<rpc::FSMkdirResp> Handlers::FSMkdir(const base::Context& /*ctx*/, const rpc::FSMkdirReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  const uint32_t mode = req.Mode == 0 ? 0755 : req.Mode;
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSMkdirResp> {
    if (auto made = fsops::Mkdir(home, *rel, mode); !made) return made.error();
    return rpc::FSMkdirResp{};
  });
}

base::Result<rpc::FSRenameResp> Handlers::FSRename(const base::Context& /*ctx*/,
                                                   const rpc::FSRenameReq& req) {
  // Both paths are checked before the home is entered, so a bad new path fails the call with
  // nothing moved.
  auto old_rel = fsops::CleanRel(req.OldPath);
  if (!old_rel) return old_rel.error();
  auto new_rel = fsops::CleanRel(req.NewPath);
  if (!new_rel) return new_rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSRenameResp> {
    if (auto moved = fsops::Rename(home, *old_rel, *new_rel); !moved) return moved.error();
    return rpc::FSRenameResp{};
  });
}

base::Result<rpc::FSDeleteResp> Handlers::FSDelete(const base::Context& /*ctx*/,
                                                   const rpc::FSDeleteReq& req) {
  // Nothing to delete is a success with zero counts, answered without entering the home.
  if (req.Paths.empty()) return rpc::FSDeleteResp{};
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSDeleteResp> {
    rpc::FSDeleteResp resp;
    for (const auto& path : req.Paths) {
      auto rel = fsops::CleanRel(path);
      // "." is the home itself, which must not be deleted. A bad path only counts as failed and
      // the rest go on: {".", "a.txt"} gives one failure and still removes a.txt.
      if (!rel || *rel == ".") {
        ++resp.Failed;
        continue;
      }
      const fsops::TreeCount c = fsops::Remove(home, *rel);
      resp.Removed += c.Done;
      resp.Failed += c.Failed;
    }
    return resp;
  });
}

base::Result<rpc::FSCopyResp> Handlers::FSCopy(const base::Context& /*ctx*/, const rpc::FSCopyReq& req) {
  auto dest = fsops::CleanRel(req.DestDir);
  if (!dest) return dest.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSCopyResp> {
    // Without the destination no source can be copied, so this failure ends the call, while a bad
    // source below only adds to Failed.
    if (auto made = fsops::Mkdir(home, *dest, 0755); !made) return made.error();
    rpc::FSCopyResp resp;
    for (const auto& source : req.Sources) {
      auto rel = fsops::CleanRel(source);
      if (!rel) {
        ++resp.Failed;
        continue;
      }
      const fsops::TreeCount c = fsops::Copy(home, *rel, fsops::DestForSources(*dest, *rel));
      resp.Copied += c.Done;
      resp.Failed += c.Failed;
    }
    return resp;
  });
}

base::Result<rpc::FSChmodResp> Handlers::FSChmod(const base::Context& /*ctx*/, const rpc::FSChmodReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSChmodResp> {
    // The mask drops the setuid, setgid and sticky bits: 04755 is set as 0755. Unlike in FSWrite,
    // a mode of 0 is taken as given and removes every permission.
    if (auto changed = fsops::Chmod(home, *rel, req.Mode & 0777); !changed) return changed.error();
    return rpc::FSChmodResp{};
  });
}

base::Result<rpc::FSDiskUsageResp> Handlers::FSDiskUsage(const base::Context& /*ctx*/,
                                                         const rpc::FSDiskUsageReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSDiskUsageResp> {
    const fsops::Usage u = fsops::DiskUsage(home, *rel);
    // An error met on the way replaces the totals, so a partial sum is never returned as if it
    // were complete.
    if (u.First) return u.First;
    return rpc::FSDiskUsageResp{.Bytes = u.Bytes, .Entries = u.Entries};
  });
}

base::Result<rpc::FSUploadStartResp> Handlers::FSUploadStart(const base::Context& /*ctx*/,
                                                             const rpc::FSUploadStartReq& req) {
  auto dest = fsops::CleanRel(req.Path);
  if (!dest) return dest.error();
  // Refused before a byte is sent: the temporary file's name fits where the target's would not.
  if (const size_t slash = dest->rfind('/');
      dest->size() - (slash == std::string::npos ? 0 : slash + 1) > fsops::kNameMax) {
    // Only the last component is measured: in "a/b.txt" the slash is at 1, so 7 - 2 leaves the 5
    // bytes of "b.txt".
    return base::SysError(ENAMETOOLONG);
  }
  // The suffix and the id are drawn separately: the temporary file's name shows in a listing of
  // the directory, and must not give away the id that the chunk and finish calls go by.
  auto suffix = RandHex(8);
  if (!suffix) return suffix.error();
  auto id = RandHex(16);
  if (!id) return id.error();
  // Shared, because a chunk may still be using the upload when a finish or the reaper takes it out
  // of the table.
  auto upload = std::make_shared<Upload>();
  upload->UID = req.UID;
  upload->DestRel = *dest;
  upload->TmpRel = UploadTemp(*dest, *suffix);
  upload->Mode = req.Mode == 0 ? 0644 : req.Mode;
  upload->Overwrite = req.Overwrite;
  upload->Created = clock_.Now();
  // The upload takes its place in the table before its file exists, so that starts running
  // side by side cannot pass the bound together; its lock keeps a reaper or a stop from
  // discarding it before the file it must close is there.
  const std::lock_guard file_lock(upload->Mu);
  // This takes mu_ while the upload's Mu is held, which sets the lock order: no code may wait for
  // an upload's Mu while it holds mu_, or the two can block each other for good.
  if (auto admitted = Admit(*id, upload); !admitted) return admitted.error();
  auto opened = homes_.WithUser(req.UID, [&](int home) -> base::Result<base::UniqueFd> {
    // Without Overwrite, an existing target fails the start with EEXIST, before a temporary file
    // is made.
    if (!req.Overwrite && fsops::Stat(home, *dest)) return base::SysError(EEXIST);
    return fsops::CreateExcl(home, upload->TmpRel, upload->Mode);
  });
  if (!opened) {
    // Gives the place in the table back; otherwise a start that failed would count against both
    // limits until the reaper came by.
    Take(*id);
    return opened.error();
  }
  upload->File = std::move(*opened);
  return rpc::FSUploadStartResp{.UploadID = *id};
}

// Counts and inserts under one hold of mu_, so that two starts cannot both see the last free
// place. With a limit of 4, a start that finds 3 open goes in and one that finds 4 is refused. The
// host's limit is tested before the account's.
base::Result<void> Handlers::Admit(const std::string& id, std::shared_ptr<Upload> upload) {
  const std::lock_guard lock(mu_);
  const auto total = std::ssize(uploads_);
  if (total >= max_uploads_) {
    return base::Errorf("fs.upload_start: too many uploads in progress on this host (%d open)", total);
  }
  const auto mine =
      std::ranges::count_if(uploads_, [&](const auto& u) { return u.second->UID == upload->UID; });
  if (mine >= max_uploads_per_account_) {
    return base::Errorf("fs.upload_start: too many uploads in progress for this account (%d open)", mine);
  }
  uploads_.emplace(id, std::move(upload));
  return {};
}

// Taking an upload out makes the caller the only one to end it: a second finish, the reaper and
// the destructor no longer find it. An unknown id gives null.
std::shared_ptr<Handlers::Upload> Handlers::Take(const std::string& id) {
  const std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return nullptr;
  auto upload = std::move(it->second);
  uploads_.erase(it);
  return upload;
}

// The returned pointer keeps the upload alive but not open: it can be ended at any moment after
// this returns, so the caller must look at File again under the upload's Mu.
std::shared_ptr<Handlers::Upload> Handlers::FindUpload(const std::string& id) {
  const std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

int Handlers::OpenUploads() {
  const std::lock_guard lock(mu_);
  return static_cast<int>(uploads_.size());
}

base::Result<rpc::FSUploadChunkResp> Handlers::FSUploadChunk(const base::Context& ctx,
                                                             const rpc::FSUploadChunkReq& req) {
  auto upload = FindUpload(req.UploadID);
  if (!upload) return base::New("fs.upload_chunk: unknown upload id");
  // Declared before the lock below, so its destructor runs after that lock is released.
  const TurnNotice told(*upload);
  // A chunk that overtook the ones before it waits for them; the agent stopping ends the wait.
  // (Registered before the lock is taken, and so let go after it is released: letting go
  // waits for a wake-up under way, which takes the lock.)
  const base::CancelRegistration wake_on_stop = ctx.OnCancel([&] {
    const std::lock_guard wake(upload->Mu);
    upload->Turn.notify_all();
  });
  std::unique_lock lock(upload->Mu);
  // With Size at 100, a chunk at 100 goes on at once, one at 150 waits for the bytes between, and
  // one at 50 does not wait, because its turn can no longer come. Running out of time is no error
  // here; the checks below look at the state again.
  upload->Turn.wait_for(lock, chunk_turn_wait_, [&] {
    return !upload->File || upload->Broken || req.Offset <= upload->Size || ctx.Done();
  });
  // Finished or reaped while this chunk waited for the upload's lock or its turn.
  if (!upload->File) return base::New("fs.upload_chunk: unknown upload id");
  // Reached by chunks that are behind, that waited in vain or that a stop or a failed write woke.
  // The message gives the offset the upload stands at.
  if (req.Offset != upload->Size) {
    return base::Errorf("fs.upload_chunk: out-of-order offset %d (expected %d)", req.Offset, upload->Size);
  }
  const auto len = static_cast<int64_t>(req.Content.size());
  if (len > kMaxTransfer) return base::Errorf("fs.upload_chunk: chunk too large (%d)", len);
  auto wrote = homes_.WithUser(upload->UID, [&](int /*home*/) -> base::Result<void> {
    // WriteFull gets Size by pointer, and what it leaves there is the offset the next chunk must
    // have.
    if (auto w = fsops::WriteFull(upload->File.get(), req.Content, &upload->Size); !w) return w;
    // The chunk starts on its way to the disk now, while the next one travels: the finish's
    // flush then has little left to wait for. Only a hint; the flush reports what fails.
    ::sync_file_range(upload->File.get(), req.Offset, len, SYNC_FILE_RANGE_WRITE);
    return {};
  });
  if (!wrote) {
    // Wakes the chunks that wait further on, which then fail with the out-of-order error and do
    // not sit out the whole wait.
    upload->Broken = true;
    return wrote.error();
  }
  return rpc::FSUploadChunkResp{.Size = upload->Size};
}

base::Result<rpc::FSUploadFinishResp> Handlers::FSUploadFinish(const base::Context& /*ctx*/,
                                                               const rpc::FSUploadFinishReq& req) {
  // Taken out first, so no later call finds the upload. A chunk that already holds it either
  // writes before this call gets Mu or finds File closed afterwards.
  const std::shared_ptr<Upload> upload = Take(req.UploadID);
  if (!upload) return base::New("fs.upload_finish: unknown upload id");
  const TurnNotice told(*upload);
  if (req.Abort) {
    // The sender went away: what it sent is no file of the account's.
    Discard(*upload);
    // Locked only after Discard, which takes the same Mu itself.
    const std::lock_guard lock(upload->Mu);
    return rpc::FSUploadFinishResp{.Size = upload->Size};
  }
  const std::lock_guard lock(upload->Mu);
  auto done = homes_.WithUser(upload->UID, [&](int home) -> base::Result<void> {
    // Closes and removes the temporary file on every failure inside the home; the upload has left
    // the table, so the reaper would not do it later. After a failed close the descriptor is
    // released already, and the reset does nothing.
    auto fail = [&](base::Error err) -> base::Result<void> {
      upload->File.reset();
      (void)fsops::Unlink(home, upload->TmpRel);
      return err;
    };
    // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(upload->File.get()) != 0) return fail(base::SysError(errno));
    // Closed by hand, because some file systems report a failed write only here and a destructor
    // would lose the error. release() gives up ownership, so that the descriptor is not closed
    // twice.
    if (::close(upload->File.release()) != 0) return fail(base::SysError(errno));
    // The file being replaced stays held through the rename, so that freeing its blocks
    // happens on the closer's thread and not in the rename the answer waits for. The link
    // itself is held where the name is one: nothing is followed.
    base::UniqueFd replaced;
    if (upload->Overwrite) {
      auto old = fsops::OpenBeneath(home, upload->DestRel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      // A target that cannot be opened, such as one that does not exist yet, is no error: replaced
      // stays empty and the closer ignores it.
      if (old) replaced = std::move(*old);
    }
    if (auto moved = fsops::Rename(home, upload->TmpRel, upload->DestRel); !moved) return fail(moved.error());
    replaced_.Close(std::move(replaced));
    return {};
  });
  if (!done) {
    // The home could not be entered: the file is closed at least; the reaper never sees it again.
    upload->File.reset();
    return done.error();
  }
  return rpc::FSUploadFinishResp{.Size = upload->Size};
}

base::Result<rpc::FSDownloadReadResp> Handlers::FSDownloadRead(const base::Context& /*ctx*/,
                                                               const rpc::FSDownloadReadReq& req) {
  auto rel = fsops::CleanRel(req.Path);
  if (!rel) return rel.error();
  // A length that is missing, negative or above the limit becomes the limit and not an error, so
  // the caller must go by the size of Content and by Eof, not by what it asked for.
  const int64_t length = req.Length <= 0 || req.Length > kMaxTransfer ? kMaxTransfer : req.Length;
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSDownloadReadResp> {
    auto window = fsops::ReadAt(home, *rel, req.Offset, length);
    if (!window) return window.error();
    rpc::FSDownloadReadResp resp{.Content = {}, .Eof = window->Eof, .Size = window->Size};
    if (window->Content) resp.Content = std::move(*window->Content);
    return resp;
  });
}

base::Result<rpc::FSZipResp> Handlers::FSZip(const base::Context& /*ctx*/, const rpc::FSZipReq& req) {
  auto dest = fsops::CleanRel(req.Dest);
  if (!dest) return dest.error();
  std::vector<std::string> sources;
  sources.reserve(req.Sources.size());
  for (const auto& s : req.Sources) {
    auto rel = fsops::CleanRel(s);
    // One bad source fails the whole call before anything is written, where FSDelete and FSCopy
    // count it and go on.
    if (!rel) return rel.error();
    sources.push_back(std::move(*rel));
  }
  return homes_.WithUser(req.UID, [&](int home) -> base::Result<rpc::FSZipResp> {
    auto zipped = fsops::Zip(home, sources, *dest);
    if (!zipped) return zipped.error();
    return rpc::FSZipResp{.Size = zipped->Size, .Entries = zipped->Entries};
  });
}

// Opens the archive as the account, lets the decoder read it from that descriptor and gives its
// entries to consume. With names_only nothing is written, so the flush at the end is left out.
base::Result<void> Handlers::DecodeZip(const base::Context& ctx, uint32_t uid, const std::string& rel,
                                       bool names_only, const unpack::Consumer& consume) {
  if (runner_ == nullptr) return base::New("fsops.extract: no runner for the archive's decoder");
  // The descriptor outlives the visit to the home, so the decoder runs after WithUser has
  // returned.
  auto in = homes_.WithUser(uid, [&](int home) { return fsops::OpenArchive(home, rel); });
  if (!in) return in.error();
  // The zip is the account's: parsed by a decoder running as the account, never by the agent.
  const unpack::Unpacker unpacker(*runner_, unpack_program_);
  // The account's group id is taken to be the same number as its uid.
  auto decoded =
      unpacker.Decode(ctx, {.UID = uid, .GID = uid}, in->get(), archive::Format::kZip, names_only, consume);
  if (!decoded) return decoded.error();
  // One flush of the home's file system (the archive's) at the end stands for one per file,
  // which would cost more than all the writing; best effort, as the data is there either way.
  if (!names_only) ::syncfs(in->get());
  return {};
}

base::Result<rpc::FSExtractResp> Handlers::FSExtract(const base::Context& ctx, const rpc::FSExtractReq& req) {
  auto archive_rel = fsops::CleanRel(req.Archive);
  if (!archive_rel) return archive_rel.error();
  auto dest = fsops::CleanRel(req.DestDir);
  if (!dest) return dest.error();
  // Filled by the innermost callback and read only after the whole decode has succeeded.
  fsops::ExtractResult extracted;
  auto done =
      DecodeZip(ctx, req.UID, *archive_rel, false, [&](archive::EntrySource& entries) -> base::Result<void> {
        // The home is entered here and not around DecodeZip, which enters it on its own to open
        // the archive.
        return homes_.WithUser(req.UID, [&](int home) -> base::Result<void> {
          auto r = fsops::Extract(home, entries, *dest);
          if (!r) return r.error();
          extracted = *r;
          return {};
        });
      });
  if (!done) return done.error();
  return rpc::FSExtractResp{.Entries = extracted.Entries, .Bytes = extracted.Bytes};
}

base::Result<rpc::FSZipEntriesResp> Handlers::FSZipEntries(const base::Context& ctx,
                                                           const rpc::FSZipEntriesReq& req) {
  auto archive_rel = fsops::CleanRel(req.Archive);
  if (!archive_rel) return archive_rel.error();
  // Tested for above zero before the cast, since a negative number would turn into a huge size_t.
  const size_t max_names = req.MaxNames > 0 ? static_cast<size_t>(req.MaxNames) : kZipEntriesMaxNames;
  fsops::ZipTopLevel top;
  auto done =
      DecodeZip(ctx, req.UID, *archive_rel, true, [&](archive::EntrySource& entries) -> base::Result<void> {
        // Listing writes nothing, so unlike the extraction it does not enter the home.
        auto r = fsops::ListZipTopLevel(entries, max_names);
        if (!r) return r.error();
        top = std::move(*r);
        return {};
      });
  if (!done) return done.error();
  return rpc::FSZipEntriesResp{.Names = std::move(top.Names), .Truncated = top.Truncated};
}

// Waits for a start or chunk that holds the upload's Mu, so the caller must not hold that lock
// itself. Its callers take the upload out of the table first.
void Handlers::Discard(Upload& upload) {
  const TurnNotice told(upload);
  const std::lock_guard lock(upload.Mu);
  // No file means that the start failed or the upload has ended already, so there is no temporary
  // file left to remove.
  if (!upload.File) return;
  // Closed before the home is entered, so the descriptor is freed even when that fails; the file
  // left behind is then only logged.
  upload.File.reset();
  auto removed = homes_.WithUser(upload.UID, [&](int home) { return fsops::Unlink(home, upload.TmpRel); });
  if (!removed) {
    logger_.Warn("files: remove abandoned upload failed",
                 {{"uid", upload.UID}, {"path", upload.TmpRel}, {"err", removed.error()}});
  }
}

// Age counts from the start and not from the last chunk, so an upload that is still receiving is
// ended too once it is older than kUploadLifetime. One created exactly at the cutoff stays until
// the next round. Returns how many were ended.
int Handlers::Reap() {
  const base::Time cutoff = clock_.Now().Add(-kUploadLifetime);
  std::vector<std::shared_ptr<Upload>> expired;
  {
    const std::lock_guard lock(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (it->second->Created.Sub(cutoff) < base::Duration::zero()) {
        expired.push_back(std::move(it->second));
        // erase gives the next element, so only the other branch moves on.
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside mu_: Discard may wait for a start that holds the upload's Mu and itself wants mu_, and
  // other calls need the table while files are removed.
  for (auto& upload : expired) Discard(*upload);
  return static_cast<int>(expired.size());
}

void Handlers::ReapLoop(std::stop_token stop) {
  std::unique_lock lock(reaper_mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so a stray wake-up does not end the wait; only the interval
    // or a stop request does. Both return false, which is why the stop is tested again on the next
    // line.
    if (reaper_cv_.wait_for(lock, stop, reap_every_, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    Reap();
    lock.lock();
  }
}

}  // namespace vestrion::agent::files
