// Staged archives: the files an import writes into the panel's staging directory for a
// restore job to read. Each is created exclusively, so two imports never share one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::api::archives {

inline constexpr std::string_view kDefaultStagingDir = "/var/lib/vestrion/imported-archives";
// The most a conversion, a fetch or an upload may stage.
inline constexpr int64_t kStageCap = int64_t{50} << 30;
// The most of an upload an inspection reads.
inline constexpr int64_t kInspectCap = int64_t{4} << 30;

// ErrStageCap is matched by a copy that went past its cap.
inline const base::Error ErrStageCap = base::Sentinel("archive exceeds the staging cap");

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
// CopyCapped copies from read to fd until the source ends; it fails with ErrStageCap once more
// than cap bytes came (when cut is false), or stops at cap bytes (when cut is true).
base::Result<int64_t> CopyCapped(const ReadFn& read, int fd, int64_t cap, bool cut);

}  // namespace vestrion::api::archives
