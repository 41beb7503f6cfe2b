// The gzip-compressed tar stream of a pkgacct backup, read once from start to end.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/result.h"

struct archive;

namespace vestrion::cpanel {

// The input does not start with a gzip header: it is no pkgacct backup.
inline const base::Error ErrNotGzip = base::Sentinel("gzip: invalid header");

class GzipSource;

class TarInput {
 public:
  enum class Failure { kNone, kGzip, kTar };

  // Open checks the gzip header (ErrNotGzip, or a read error for a cut-off one) and reads
  // up to the first tar header; failed says whether the gzip or the tar layer failed. in
  // must outlive the TarInput.
  static base::Result<std::unique_ptr<TarInput>> Open(archive::ByteSource& in, Failure* failed = nullptr);
  ~TarInput();
  TarInput(const TarInput&) = delete;
  TarInput& operator=(const TarInput&) = delete;

  // Next reads the next header; false at the end of the archive. The rest of the previous
  // entry's content is skipped.
  base::Result<bool> Next(archive::EntryHeader& h);
  // Read reads the current entry's bytes; 0 at its end.
  base::Result<size_t> Read(std::span<char> buf);
  // ReadUpTo keeps at most limit bytes of the current entry.
  base::Result<std::string> ReadUpTo(int64_t limit);

 private:
  explicit TarInput(std::unique_ptr<GzipSource> gz);
  base::Error LibError() const;

  std::unique_ptr<GzipSource> gz_;
  struct ::archive* a_ = nullptr;
  std::vector<char> buf_;
  base::Error in_err_;
  friend struct TarInputCallbacks;
};

// EntrySource is the current entry's content as a byte stream, for the archive writer.
class EntrySource final : public archive::ByteSource {
 public:
  explicit EntrySource(TarInput& in) : in_(in) {}
  base::Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }

 private:
  TarInput& in_;
};

}  // namespace vestrion::cpanel
