// The entry stage of a DirectAdmin backup: the compression is told from the first bytes
// (gzip or zstd only) and the decompressed stream is walked as tar entries, front to back.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "pkg/archive/archive.h"
#include "pkg/base/result.h"

struct archive;

namespace vestrion::directadmin {

// TarStream walks the tar entries of a compressed backup; it reads its input through a
// read-ahead buffer and never closes it.
class TarStream {
 public:
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Next gives the next entry's header, or none at the end of the archive. The content of
  // the entry before is skipped.
  base::Result<std::optional<archive::EntryHeader>> Next();
  // Content reads the current entry's bytes; it answers 0 at the entry's end.
  archive::ByteSource& Content() { return *content_; }

 private:
  friend base::Result<std::unique_ptr<TarStream>> openCompressedTar(archive::ByteSource& in);
  friend struct TarCallbacks;
  explicit TarStream(archive::ByteSource& in);
  base::Error Failure() const;

  struct ::archive* a_ = nullptr;
  archive::ByteSource& in_;
  std::array<char, 4> head_{};
  size_t head_len_ = 0;
  bool head_sent_ = false;
  std::unique_ptr<char[]> buf_;
  base::Error in_err_;
  std::unique_ptr<archive::ByteSource> content_;
};

// openCompressedTar opens in as a gzip- or zstd-compressed tar stream. Anything else (an
// uncompressed tar too) is ErrUnsupportedCompression. Closing is the stream's destruction.
base::Result<std::unique_ptr<TarStream>> openCompressedTar(archive::ByteSource& in);

// StripLeadingDots removes every leading "." and "/" of an entry name.
std::string_view StripLeadingDots(std::string_view name);

}  // namespace vestrion::directadmin
