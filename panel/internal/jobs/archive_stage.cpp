// Mail staging for the archive kinds.
#include "panel/internal/jobs/archive_stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::jobs {
namespace {

// Exports each mailbox as a gzipped tar into a temporary directory and unpacks it there as plain
// files for an archive build. StageMailForBuild drives the work: it gets a directory from
// StagingDir, has ArchiveMail write a tar, then calls ExtractTarGz, which cleans and checks entry
// names before WriteEntry copies out file bodies. StagingDir owns the tree and removes it when
// destroyed, so an early error return leaves cleanup to its destructor. Most single-mailbox
// failures are logged and skipped, while an unreachable mail node or a failed staging directory
// ends the whole call.
constexpr mode_t kStageDirMode = 0750;
constexpr mode_t kStageFileMode = 0640;

// archive_read_free also closes the archive, so the early returns in ExtractTarGz need no cleanup
// of their own.
struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ReadFree>;

// Fd closes the descriptor it holds.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close closes now, answering close's error.
  base::Result<void> Close(const std::string& path) {
    // The member is cleared before closing, even if close then fails. Otherwise the destructor
    // would close the same number again, which another thread may have been given by then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::PathError("close", path, errno);
    return {};
  }

 private:
  int fd_;
};

// CleanEntryName resolves repeated separators, "." and ".." lexically and drops a leading
// "./" and a trailing separator.
std::string CleanEntryName(std::string_view name) {
  // For example, "./cur/../new/" normalises to "new/" and the loop below trims it to "new". A lone
  // "/" is kept, so that Escapes still sees an absolute path.
  std::string clean = std::filesystem::path(name).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Expects a name from CleanEntryName, where any ".." that could not be resolved sits at the front:
// "a/../../b" arrives as "../b" and is refused, "a/../b" arrives as "b" and passes.
bool Escapes(std::string_view clean) {
  return clean == ".." || clean.starts_with("../") || clean.starts_with('/') ||
         clean.find("/../") != std::string_view::npos;
}

// Copies the body of the entry whose header was just read, so no other header may be read in
// between. Parents are created here because a tar may list a file before its directory, or omit
// the directory. An error can leave a partial file behind for the caller to remove.
base::Result<void> WriteEntry(struct archive* a, const std::string& path) {
  if (auto made = base::MkdirAll(std::filesystem::path(path).parent_path().string(), kStageDirMode); !made)
    return made.error();
  // An entry never makes a link, so nothing below the fresh directory leads out of it; the
  // flags keep it so should a name be reused.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kStageFileMode));
  if (fd.get() < 0) return base::PathError("open", path, errno);
  // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
  // it exactly.
  if (::fchmod(fd.get(), kStageFileMode) != 0) return base::PathError("chmod", path, errno);
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Errorf("extract tar: read %s: %s", path, archive_error_string(a));
    // Each block carries its own offset. Seeking there keeps data after a gap in a sparse entry in
    // its right place.
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return base::PathError("seek", path, errno);
    const auto* p = static_cast<const char*>(buf);
    // write may accept fewer bytes than asked, so the loop advances by what was taken.
    while (size > 0) {
      const ssize_t n = ::write(fd.get(), p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", path, errno);
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  // Closing explicitly reports a write error that surfaces only at close, which the destructor
  // would drop.
  return fd.Close(path);
}

}  // namespace

// Both names must end in "XXXXXX", which mkdtemp replaces in place. If the first location fails,
// the fallback goes under TMPDIR, or /tmp when that is unset or empty; an error describes the
// second attempt.
base::Result<StagingDir> StagingDir::Make(std::string first, std::string_view fallback) {
  if (::mkdtemp(first.data()) != nullptr) return StagingDir(first);
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
  std::string second = base::Format("%s/%s", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", fallback);
  if (::mkdtemp(second.data()) != nullptr) return StagingDir(second);
  return base::PathError("mkdtemp", second, errno);
}

// Unlike Make, this uses the path as given, so a later call with the same path can reuse the
// directory and whatever it holds. The fallback still needs its "XXXXXX" ending and gets a new
// name each time.
base::Result<StagingDir> StagingDir::ForKey(std::string path, std::string_view fallback) {
  if (::mkdir(path.c_str(), 0700) == 0) return StagingDir(path);
  struct stat st {};
  // errno is tested before lstat can overwrite it. lstat does not follow a symlink, so a link at
  // this path is rejected and the fallback is used.
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    return StagingDir(path);
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
  std::string second = base::Format("%s/%s", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", fallback);
  if (::mkdtemp(second.data()) != nullptr) return StagingDir(second);
  return base::PathError("mkdtemp", second, errno);
}

// A moved-from object must have an empty path_, or the directory handed on would be deleted here.
// The error_code overload reports failure without throwing from the destructor.
StagingDir::~StagingDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

base::Result<void> ExtractTarGz(const std::string& tar, const std::string& dir) {
  ArchiveReader a(archive_read_new());
  if (!a) return base::New("extract tar: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), tar.c_str(), size_t{64} << 10) != ARCHIVE_OK)
    return base::Errorf("extract tar: open %s: %s", tar, archive_error_string(a.get()));
  if (auto made = base::MkdirAll(dir, kStageDirMode); !made) return made.error();
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // Results of ARCHIVE_WARN or better still give a usable entry; worse ones end the extraction,
    // leaving earlier entries on disk.
    if (r < ARCHIVE_WARN) return base::Errorf("extract tar: %s", archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    const std::string clean = CleanEntryName(name);
    // An entry such as "./" cleans to ".", which is dir itself and already exists.
    if (clean.empty() || clean == ".") continue;
    if (Escapes(clean)) return base::Errorf("extract tar: refusing escaping entry %q", name);
    const std::string target = dir + "/" + clean;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (auto wrote = WriteEntry(a.get(), target); !wrote) return wrote.error();
        break;
      case AE_IFDIR:
        if (auto made = base::MkdirAll(target, kStageDirMode); !made) return made.error();
        break;
      default:
        break;  // links, devices and the like are not mail
    }
  }
}

// Returns an empty optional when there are no mailboxes, otherwise a directory the caller must
// keep alive while reading the mail.
base::Result<std::optional<StagingDir>> StageMailForBuild(const base::Context& ctx, ArchiveMail& mail,
                                                          const base::Logger& log,
                                                          const std::string& stage_root, uint32_t uid,
                                                          const std::vector<MailboxToStage>& mailboxes,
                                                          int64_t build_id) {
  if (mailboxes.empty()) return std::optional<StagingDir>();
  auto staging = StagingDir::Make(base::Format("%s/mail-%d-XXXXXX", stage_root, build_id),
                                  base::Format("vestrion-mail-stage-%d-XXXXXX", build_id));
  if (!staging) return base::Errorf("stage mail: mkdir: %w", staging.error());
  const std::string tars = staging->path() + "/tars";
  if (auto made = base::MkdirAll(tars, kStageDirMode); !made) return made.error();
  for (const MailboxToStage& mb : mailboxes) {
    // For domain example.com and local part info, the tar is tars/example.com_info.tar.gz and the
    // unpacked mail goes to example.com/info, both under the staging directory.
    const std::string tar = base::Format("%s/%s_%s.tar.gz", tars, mb.Domain, mb.LocalPart);
    if (auto exported = mail.ExportMaildir(ctx, uid, mb.Domain, mb.LocalPart, tar); !exported) {
      // An archive made without the node's mail would pass for a whole one.
      if (exported.error().Is(ErrMailUnreachable)) return exported.error();
      log.Warn("stage mail: export failed; mailbox skipped",
               {{"domain", mb.Domain}, {"local", mb.LocalPart}, {"err", exported.error()}});
      continue;
    }
    const std::string box = base::Format("%s/%s/%s", staging->path(), mb.Domain, mb.LocalPart);
    if (auto made = base::MkdirAll(box, kStageDirMode); !made) return made.error();
    if (auto unpacked = ExtractTarGz(tar, box); !unpacked) {
      log.Warn("stage mail: extract failed; mailbox skipped",
               {{"domain", mb.Domain}, {"local", mb.LocalPart}, {"err", unpacked.error()}});
      // What was unpacked before the failure would go into the archive as a partial Maildir.
      std::error_code ec;
      std::filesystem::remove_all(box, ec);
    }
  }
  return std::optional<StagingDir>(std::move(*staging));
}

}  // namespace vestrion::jobs
