// File operations confined to a hosting account's home.
//
// Two layers act together on every operation. Identity: WithUser runs its function with the
// calling thread's file-system uid and gid set to the account's and its supplementary groups
// reduced to the account's gid, so the kernel checks every access with the account's rights.
// Resolution: every path is relative to a handle of the home and every lookup of a directory
// or file goes through openat2 with RESOLVE_BENEATH, so absolute paths, ".." above the home
// and symbolic links that lead out of it are refused by the kernel ("invalid cross-device
// link"). Calls that act on a name (status, mkdir, unlink, rename) resolve the name's parent
// that way and then act on the last component without following it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/archive/entries.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::fsops {

inline const base::Error ErrPathNUL = base::Sentinel("fsops: path contains NUL");
inline const base::Error ErrEscapesHome = base::Sentinel("fsops: path escapes home");

// The longest name of one directory entry (NAME_MAX). A temporary sibling that would pass it
// takes a short name instead, so that every name the kernel takes can also be written.
inline constexpr size_t kNameMax = 255;

// Homes is where the account homes live: "<root>/u<uid>" ("/home" on a host).
class Homes {
 public:
  explicit Homes(std::string root = "/home") : root_(std::move(root)) {}

  std::string HomeOf(uint32_t uid) const;

  // WithUser runs fn(home) on the calling thread as the account uid (file-system ids and
  // supplementary groups), with home an O_PATH handle of the account's home opened as the
  // account. The identity is restored before WithUser returns, also when fn throws. fn must
  // not hand work to other threads: the identity belongs to this thread alone.
  template <typename F>
  std::invoke_result_t<F&, int> WithUser(uint32_t uid, F&& fn) const {
    using R = std::invoke_result_t<F&, int>;
    std::optional<R> out;
    auto ran = Run(uid, [&](int home) { out.emplace(fn(home)); });
    if (!ran) return ran.error();
    return std::move(*out);
  }

 private:
  base::Result<void> Run(uint32_t uid, const std::function<void(int home)>& fn) const;

  std::string root_;
};

// RunAsAccount runs fn on the calling thread with the account's file-system identity, as
// WithUser does, but opens nothing: for work through descriptors the caller holds already,
// where every access is then checked with the account's rights. fn must not hand work to
// other threads.
base::Result<void> RunAsAccount(uint32_t uid, const std::function<void()>& fn);

// AsAccount is RunAsAccount for a function with a result.
template <typename F>
std::invoke_result_t<F&> AsAccount(uint32_t uid, F&& fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  auto ran = RunAsAccount(uid, [&] { out.emplace(fn()); });
  if (!ran) return ran.error();
  return std::move(*out);
}

// CleanRel turns a client path into a clean path relative to the home: leading slashes
// dropped, "." and ".." resolved lexically; "." names the home itself. A NUL byte or a
// path that climbs above the home is refused before anything on disk is touched.
base::Result<std::string> CleanRel(std::string_view path);

// CleanLexical collapses slashes, drops "." and folds "x/.." (as path.Clean does for a
// relative path); the result may begin with "..".
std::string CleanLexical(std::string_view path);

// DestForSources is where a source lands when copied into dest_dir: its last component
// under dest_dir.
std::string DestForSources(std::string_view dest_dir, std::string_view source);

// Entry describes one file; status is never taken through a final symbolic link.
struct Entry {
  std::string Name;  // last component; empty for the home itself
  std::string Path;  // relative path
  bool IsDir = false;
  int64_t Size = 0;
  uint32_t Mode = 0;  // whole st_mode: type and permission bits
  int64_t Modified = 0;
  bool IsSymlink = false;
};

struct FileContent {
  std::vector<uint8_t> Content;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Modified = 0;
  bool Truncated = false;
};

struct Window {
  std::optional<std::vector<uint8_t>> Content;  // absent when the offset is at or past the end
  int64_t Size = 0;
  bool Eof = false;
};

// TreeCount is the outcome of a tree operation, which goes on past failing entries.
struct TreeCount {
  int64_t Done = 0;
  int64_t Failed = 0;
  base::Error First;  // the first failure met; empty when none
};

struct Usage {
  int64_t Bytes = 0;
  int64_t Entries = 0;
  base::Error First;
};

// The operations take the home handle that WithUser passes and a path from CleanRel.
base::Result<std::vector<Entry>> List(int home, const std::string& rel);
base::Result<Entry> Stat(int home, const std::string& rel);
base::Result<FileContent> ReadAll(int home, const std::string& rel, int64_t limit);
base::Result<Window> ReadAt(int home, const std::string& rel, int64_t offset, int64_t length);
// WriteAtomic writes a sibling temporary file and renames it onto rel: readers see the old
// or the new content, and no temporary file stays behind after a failure.
base::Result<int64_t> WriteAtomic(int home, const std::string& rel, std::span<const uint8_t> content,
                                  uint32_t mode);
// Mkdir makes rel and its missing parents; directories that exist already are no error, but
// something else standing at rel itself is ("file exists").
base::Result<void> Mkdir(int home, const std::string& rel, uint32_t mode);
// MakeDir makes the one directory rel in a parent that exists; anything standing at rel
// already, a link included, is an error ("file exists").
base::Result<void> MakeDir(int home, const std::string& rel, uint32_t mode);
TreeCount Remove(int home, const std::string& rel);
// Copy copies files and directory trees; symbolic links are skipped, and so are entries
// that are neither files nor directories (a fifo would block the copy).
TreeCount Copy(int home, const std::string& source, const std::string& dest);
Usage DiskUsage(int home, const std::string& rel);
base::Result<base::UniqueFd> OpenRead(int home, const std::string& rel);
base::Result<base::UniqueFd> CreateExcl(int home, const std::string& rel, uint32_t mode);
// Unlink removes a non-directory; a missing one is success.
base::Result<void> Unlink(int home, const std::string& rel);
// Chmod sets the permission bits, following a final symbolic link only within the home.
base::Result<void> Chmod(int home, const std::string& rel, uint32_t mode);
// Rename moves old_rel onto new_rel, replacing what is there.
base::Result<void> Rename(int home, const std::string& old_rel, const std::string& new_rel);

// WriteFull writes all of data to fd, in slices that the page cache takes fast. written, when
// given, grows by the bytes that reached the file, also when a later write fails.
base::Result<void> WriteFull(int fd, std::span<const uint8_t> data, int64_t* written = nullptr);

// OpenBeneath is openat2(home, rel, flags, mode) confined to the home: absolute paths, ".."
// above it and links that lead out fail with the kernel's "invalid cross-device link".
base::Result<base::UniqueFd> OpenBeneath(int home, const std::string& rel, int flags, mode_t mode = 0);

struct ZipResult {
  int64_t Size = 0;  // archive bytes
  int64_t Entries = 0;
};
// Zip packs sources into a new zip archive at dest (an existing file there is replaced);
// a source equal to dest is skipped, and so is the archive itself when a source holds it.
// Symbolic links are not stored.
base::Result<ZipResult> Zip(int home, const std::vector<std::string>& sources, const std::string& dest);

struct ExtractLimits {
  int64_t MaxEntries = 200000;
  int64_t MaxEntryBytes = int64_t{4} << 30;
  int64_t MaxTotalBytes = int64_t{16} << 30;
};
struct ExtractResult {
  int64_t Entries = 0;
  int64_t Bytes = 0;
};
// Extract writes the entries of a zip archive, as its decoder gives them (archive::Decode
// with Format::kZip, run apart: agent/host/unpack), into dest_dir with every entry name vetted
// and the entry count, each entry's size and the bytes written capped. Files are written 0644
// and directories 0755 whatever the archive says; a link entry becomes a file holding its
// target. A file that is no readable zip archive, or an entry whose data is damaged (the
// decoder's failures), fails with a text that begins with "fsops.extract: bad archive: ";
// system errors come as they are.
base::Result<ExtractResult> Extract(int home, archive::EntrySource& entries, const std::string& dest_dir,
                                    const ExtractLimits& limits = {});

struct ZipTopLevel {
  std::vector<std::string> Names;  // sorted, each once
  bool Truncated = false;          // more names than asked for, or more entries than read
};
// ListZipTopLevel gives the first path element of the archive's entries, as Extract would
// write them into its folder: at most max_names of them, from at most limits.MaxEntries
// entries. Entries that Extract would refuse are left out. Failures are Extract's.
base::Result<ZipTopLevel> ListZipTopLevel(archive::EntrySource& entries, size_t max_names,
                                          const ExtractLimits& limits = {});

// OpenArchive opens an archive of the home for its decoder: a regular file, else the system's
// error for what stands there ("is a directory").
base::Result<base::UniqueFd> OpenArchive(int home, const std::string& rel);

// SafeZipName vets one entry name: the clean relative name, or the reason it is refused.
base::Result<std::string> SafeZipName(std::string_view name);

}  // namespace vestrion::agent::fsops
