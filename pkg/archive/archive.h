// The account archive container: a zstd-compressed POSIX tar stream whose last entry is the
// manifest. The writer adds files, streams and whole directory trees; the reader walks the
// entries and extracts them below a directory. Archives are read as hostile input: every
// path is resolved beneath the target without following any symbolic link, and extraction
// stops at the caller's caps on bytes and entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/manifest.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

struct archive;
struct archive_entry;
struct stat;

namespace vestrion::archive {

inline const base::Error ErrManifestNotFound = base::Sentinel("archive: manifest not found");
inline const base::Error ErrNoManifest = base::Sentinel("archive: no manifest set");
// The caps of an extraction; their texts name the cap that was passed.
inline const base::Error ErrTooLarge = base::Sentinel("archive: content exceeds the extraction cap");
inline const base::Error ErrTooManyEntries = base::Sentinel("archive: entries exceed the extraction cap");
inline const base::Error ErrManifestTooLarge = base::Sentinel("archive: manifest exceeds 16 MiB");

inline constexpr int64_t kMaxManifestBytes = int64_t{16} << 20;

// ByteSink is where a writer puts the compressed stream; the caller owns it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Result<void> Write(std::span<const char> data) = 0;
};

// FdSink writes to a descriptor that it does not own.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Result<void> Write(std::span<const char> data) override;

 private:
  int fd_;
};

class StringSink final : public ByteSink {
 public:
  base::Result<void> Write(std::span<const char> data) override {
    Data.append(data.data(), data.size());
    return {};
  }
  std::string Data;
};

// ByteSource is a byte stream; Read answers 0 at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<void> Close() { return {}; }
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<void> Close() override;

 private:
  base::UniqueFd fd_;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kOther };

// EntryHeader is an entry as the tar stream gives it.
struct EntryHeader {
  std::string Name;
  EntryType Type = EntryType::kOther;
  int64_t Size = 0;
  bool SizeKnown = true;  // false: the archive declares no size (Size is then 0)
  uint32_t Mode = 0;      // permission bits and set-id bits as stored
  std::string LinkTarget;
  uint32_t UID = 0;
  uint32_t GID = 0;
  int64_t ModTime = 0;  // seconds since the epoch
};

using EntryHandler = std::function<base::Result<void>(const EntryHeader&, ByteSource& content)>;
// A keep test for extraction, asked with the entry's name as stored.
using KeepName = std::function<bool(std::string_view name)>;
// A keep test for tree adding, asked with the full path on disk.
using KeepPath = std::function<bool(const std::string& path)>;

// What a walk found: the manifest (when one was read) and the error that ended it.
struct ReadResult {
  std::optional<archive::Manifest> Manifest;
  base::Error Err;
};

// Limits bound what an extraction writes: the bytes of file content and the number of
// entries that create something on disk.
struct Limits {
  int64_t MaxBytes = int64_t{50} << 30;
  int64_t MaxEntries = 10'000'000;
};

// Caps are the limits of one extraction in two pools: the entries that Apart accepts (asked
// with the entry's name cleaned of "." and "..") count against ApartLimits alone, every other
// entry against Limits. Content that ends up elsewhere than the rest is bounded on its own.
struct Caps {
  archive::Limits Limits;
  KeepName Apart;  // none: every entry counts against Limits
  archive::Limits ApartLimits;
};

class Writer {
 public:
  // New starts the compressor at its default level and the tar stream over dest, which
  // must outlive the writer and is never closed by it.
  static base::Result<std::unique_ptr<Writer>> New(ByteSink& dest);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // SetManifest keeps a reference: Close serialises the manifest as it is then.
  void SetManifest(Manifest* m) { manifest_ = m; }
  base::Result<void> WriteFile(std::string_view name, uint32_t mode, std::string_view bytes);
  // WriteStream copies exactly size bytes of src; a source that ends early or runs on fails.
  base::Result<void> WriteStream(std::string_view name, uint32_t mode, int64_t size, ByteSource& src);
  // AddTree adds the tree at root under prefix: directories, symbolic links and regular
  // files, never following a link below root. keep, when set, is asked about every path.
  base::Result<void> AddTree(std::string_view prefix, const std::string& root,
                             const KeepPath& keep = nullptr);
  // AddTreeAt is AddTree of a directory already open at dir (root names it for keep).
  base::Result<void> AddTreeAt(std::string_view prefix, int dir, const std::string& root,
                               const KeepPath& keep = nullptr);
  // SetTreeOwner makes the tree walks leave out a file of several names that uid does not
  // own: in an account's tree, such a name may be a link the account made to another's file.
  void SetTreeOwner(uint32_t uid) { tree_owner_ = uid; }
  base::Result<void> Close();

 private:
  Writer(struct ::archive* a, ByteSink& sink);
  base::Result<void> WriteHeader(struct ::archive_entry* e);
  base::Result<void> WriteData(std::span<const char> data);
  base::Result<void> CopyExactly(std::string_view name, int64_t size, ByteSource& src);
  base::Result<void> AddDir(int dir, const std::string& path, const std::string& name, const KeepPath& keep);
  base::Result<void> AddSubdir(int dir, const std::string& child, const std::string& path,
                               const std::string& name, const struct ::stat& st, const KeepPath& keep);
  base::Result<void> AddLink(int dir, const std::string& child, const std::string& path,
                             const std::string& name, const struct ::stat& st);
  base::Result<void> AddRegular(int dir, const std::string& child, const std::string& path,
                                const std::string& name, const struct ::stat& st);
  base::Error TarError() const;

  static constexpr int64_t kMaxAbandonPadding = int64_t{16} << 20;

  struct ::archive* a_;
  ByteSink* sink_;
  Manifest* manifest_ = nullptr;
  std::optional<uint32_t> tree_owner_;
  bool closed_ = false;
  bool abandoned_ = false;  // destroyed unclosed: output goes nowhere
  int64_t entry_left_ = 0;  // content bytes the current entry still owes
  base::Error sink_err_;
  std::vector<char> buf_;
  friend struct WriterCallbacks;
};

class EntrySource;

class Reader {
 public:
  // New starts the decompressor over src, which the reader owns from then on.
  static base::Result<std::unique_ptr<Reader>> New(std::unique_ptr<ByteSource> src);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ReadAll walks every entry: the manifest is parsed, "signature.hmac" skipped, directories
  // passed over, every other entry handed to handler (when set).
  ReadResult ReadAll(const EntryHandler& handler = nullptr);
  // ExtractTo writes the kept files, directories and links below dir (which must exist).
  ReadResult ExtractTo(const std::string& dir, const KeepName& keep = nullptr, const Limits& limits = {});
  // Entries gives the archive's entries one at a time, manifest and signature included.
  EntrySource& Entries();
  base::Result<void> Close();

 private:
  Reader(struct ::archive* a, std::unique_ptr<ByteSource> src);

  struct ::archive* a_ = nullptr;
  std::unique_ptr<ByteSource> src_;
  std::vector<char> buf_;
  base::Error src_err_;
  bool closed_ = false;
  std::unique_ptr<EntrySource> entries_;
  friend struct ReaderCallbacks;
};

// CleanName collapses ".", ".." and repeated separators of an entry name lexically.
std::string CleanName(std::string_view name);

}  // namespace vestrion::archive
