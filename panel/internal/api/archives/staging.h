// Staged archives: the files an import writes into the panel's staging directory for a
// restore job to read. Each is created exclusively, so two imports never share one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::api::archives {

inline constexpr std::string_view kDefaultStagingDir = "/var/lib/vestrion/imported-archives";
// The most a conversion, a fetch or an upload may stage.
inline constexpr int64_t kStageCap = int64_t{50} << 30;
// The most of an upload an inspection reads.
inline constexpr int64_t kInspectCap = int64_t{4} << 30;

// What one account may hold staged at once, its uploads and fetches for imports together. A
// staged archive stays until its restore has read it, so without a bound one account could fill
// the panel's disk with imports queued behind each other.
inline constexpr int64_t kStagedFilesPerAccount = 3;
inline constexpr int64_t kStagedBytesPerAccount = kStageCap;

// ErrStageCap is matched by a copy that went past its cap.
inline const base::Error ErrStageCap = base::Sentinel("archive exceeds the staging cap");
// ErrStagedFiles and ErrStagedBytes are matched by an account's staging past its bounds.
inline const base::Error ErrStagedFiles = base::Sentinel("too many archives staged for the account");
inline const base::Error ErrStagedBytes = base::Sentinel("archives staged for the account exceed its bound");

struct StageBounds {
  int64_t Files = kStagedFilesPerAccount;
  int64_t Bytes = kStagedBytesPerAccount;
};

// StagedPrefixes are how the names of the files staged for an account begin: "acct-<id>-"
// (an upload into the account), "import-new-<id>-" and "import-url-<id>-" (an upload or a
// fetch the account imports as a new account, or inspects).
std::vector<std::string> StagedPrefixes(int64_t account_id);

// StageQuota holds one account to its bounds while a file is staged for it: Check once the
// new file exists (it counts itself) and once it is complete, Wrote as it grows; each answers
// ErrStagedFiles or ErrStagedBytes (wrapped with the bound) once the account's staged files
// pass them. The bytes are summed from the files themselves, so that uploads running side by
// side see each other.
class StageQuota {
 public:
  StageQuota(std::string dir, int64_t account_id, StageBounds bounds)
      : dir_(std::move(dir)), account_id_(account_id), bounds_(bounds) {}
  base::Result<void> Check();
  base::Result<void> Wrote(int64_t n);

 private:
  std::string dir_;
  int64_t account_id_;
  StageBounds bounds_;
  int64_t unchecked_ = 0;  // bytes written since the last sum
};

// BaseName is the last element of a client's file name or a URL's path ("" when none).
std::string BaseName(std::string_view name);

// StagedFile is a file in the staging directory, removed when dropped unless kept.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { Remove(); }

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.get(); }
  // Close closes the descriptor; the file stays until the StagedFile is dropped.
  base::Result<void> Close();
  // Keep hands the file on (to a job): it is no longer removed.
  std::string Keep();
  void Remove();

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// EnsureDir creates the staging directory (mode 0700, with its parents) when missing.
base::Result<void> EnsureDir(const std::string& dir);
// CreateStaged creates dir/name exclusively, mode 0600, write-only; when the name is taken it
// tries name-2, name-3 and so on.
base::Result<StagedFile> CreateStaged(const std::string& dir, std::string_view name);

// ReadSome fills buf from a source; 0 means it has ended.
using ReadFn = std::function<base::Result<size_t>(std::span<char> buf)>;
// WroteFn hears of every piece written; its error ends the copy.
using WroteFn = std::function<base::Result<void>(int64_t n)>;
// CopyCapped copies from read to fd until the source ends; it fails with ErrStageCap once more
// than cap bytes came (when cut is false), or stops at cap bytes (when cut is true).
base::Result<int64_t> CopyCapped(const ReadFn& read, int fd, int64_t cap, bool cut,
                                 const WroteFn& wrote = {});

}  // namespace vestrion::api::archives
