/*
 * Writes incoming archives to files of their own in a directory, within limits per copy and per
 * account. CreateStaged opens a fresh file, CopyCapped fills it from a reader, and the copy's
 * wrote callback can feed StageQuota, which sums the account's files on disk from time to time.
 * Keep then hands the path to the caller, while Remove deletes the file.
 */
#include "panel/internal/api/archives/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/base/format.h"

namespace vestrion::api::archives {
namespace {

constexpr int kMaxNameTries = 1000;
constexpr size_t kCopyBuffer = size_t{1} << 20;
// How much a staged file grows between two sums of the account's staged bytes: the most the
// bound may be passed by, per file written at once.
constexpr int64_t kRecheckBytes = int64_t{64} << 20;

}  // namespace

std::string BaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Deletes the file held so far before taking over the other's, and empties the other's path so
// that a Remove there unlinks nothing.
StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

// Reports an error that only shows at close, and gives up the descriptor first so it is not closed
// twice. The path stays, so Remove can still delete the file.
base::Result<void> StagedFile::Close() {
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) return base::SysError(errno);
  return {};
}

std::string StagedFile::Keep() {
  fd_.reset();
  return std::exchange(path_, {});
}

void StagedFile::Remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

base::Result<void> EnsureDir(const std::string& dir) {
  return base::MkdirAll(dir, 0700);
}

// Tries the cleaned name, then the same with -2, -3 and so on up to -1000. The name a/../b is
// cleaned to a___b.
base::Result<StagedFile> CreateStaged(const std::string& dir, std::string_view name) {
  // A name of its own even when the client names "..": the name never leaves the directory.
  std::string clean(name);
  for (size_t at = clean.find(".."); at != std::string::npos; at = clean.find("..", at))
    clean.replace(at, 2, "_");
  for (char& c : clean) {
    if (c == '/' || c == '\0') c = '_';
  }
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string path = n == 1 ? dir + "/" + clean : base::Format("%s/%s-%d", dir, clean, n);
    // O_EXCL makes the open fail on an existing name, links included, so two uploads of one name
    // never share a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return StagedFile(path, base::UniqueFd(fd));
    if (errno != EEXIST) return base::PathError("open", path, errno);
  }
  return base::Errorf("open %s/%s: every name is taken", dir, clean);
}

// The dash after the id keeps account 1 from counting the acct-12- files of account 12.
std::vector<std::string> StagedPrefixes(int64_t account_id) {
  return {base::Format("acct-%d-", account_id), base::Format("import-new-%d-", account_id),
          base::Format("import-url-%d-", account_id)};
}

base::Result<void> StageQuota::Wrote(int64_t n) {
  unchecked_ += n;
  if (unchecked_ < kRecheckBytes) return {};
  return Check();
}

// Sums the directory itself, so files staged by other requests count too. A total equal to a bound
// still passes.
base::Result<void> StageQuota::Check() {
  unchecked_ = 0;
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::PathError("open", dir_, errno);
  auto entries = base::ReadDirAt(dir.get());
  if (!entries) return entries.error();
  const std::vector<std::string> prefixes = StagedPrefixes(account_id_);
  int64_t files = 0;
  int64_t bytes = 0;
  for (const auto& e : *entries) {
    if (std::ranges::none_of(prefixes, [&](const std::string& p) { return e.Name.starts_with(p); })) continue;
    struct stat st {};
    if (::fstatat(dir.get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files;
    bytes += st.st_size;
  }
  if (files > bounds_.Files) {
    return base::Errorf("%w: at most %d at once; wait until the imports queued have run", ErrStagedFiles,
                        bounds_.Files);
  }
  if (bytes > bounds_.Bytes) {
    return base::Errorf("%w: at most %d bytes at once; wait until the imports queued have run",
                        ErrStagedBytes, bounds_.Bytes);
  }
  return {};
}

// With cut the copy stops at cap and succeeds; without it one byte beyond cap fails. For a cap of
// 10 and a source of 12 bytes, the first returns 10 and the second ErrStageCap. Chunks written
// before a failure stay in the file.
base::Result<int64_t> CopyCapped(const ReadFn& read, int fd, int64_t cap, bool cut, const WroteFn& wrote) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  while (true) {
    std::span<char> room(buf);
    if (cut && cap - total < static_cast<int64_t>(room.size()))
      room = room.first(static_cast<size_t>(cap - total));
    if (room.empty()) return total;
    auto n = read(room);
    if (!n) return n.error();
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
    if (!cut && total > cap) return ErrStageCap;
    if (auto w = base::WriteAll(fd, std::string_view(buf.data(), *n)); !w) return w.error();
    if (wrote) {
      // Called after the write, so a sum taken from the directory includes these bytes.
      if (auto ok = wrote(static_cast<int64_t>(*n)); !ok) return ok.error();
    }
  }
}

}  // namespace vestrion::api::archives
