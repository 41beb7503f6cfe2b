// Archives decoded apart from whoever writes their entries. A hostile archive's compression and
// container formats are parsed by libarchive, which has had its share of memory-safety faults:
// the root agent leaves that parsing to a program of its own running as an unprivileged user,
// which writes the entries to a pipe as frames, and reads back only this plain framing, every
// length of it bounded. The entries then reach the same careful writers as before.
//
//   decoder (unprivileged):  auto src = archive::Decode(0, archive::Format::kZip);
//                            archive::EncodeEntries(**src, stdout_sink);
//   agent (root):            archive::FrameSource frames(pipe);
//                            fsops::ExtractEntries(home, dest, frames, limits);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/archive/archive.h"
#include "pkg/base/result.h"

namespace vestrion::archive {

// The container formats a decoder reads.
enum class Format {
  kAccountArchive,  // an account archive: tar inside zstd, and nothing else
  kZip,             // a zip file, read by its central directory (the input must be a file)
  kTarGz,           // tar inside gzip (a mailbox's export)
};

// The bounds of the framing: a longer name or link target is refused by the encoder, a longer
// frame by the reader.
inline constexpr size_t kMaxFrameName = size_t{32} << 10;
inline constexpr size_t kMaxFrameData = size_t{1} << 20;
inline constexpr size_t kMaxFrameFailure = size_t{64} << 10;

// EntrySource yields an archive's entries in order.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Next moves to the next entry and gives its header, or nullopt after the last one. What was
  // left unread of the entry before is skipped.
  virtual base::Result<std::optional<EntryHeader>> Next() = 0;
  // Content reads the current entry's bytes; it answers 0 at the entry's end.
  virtual ByteSource& Content() = 0;
};

// Decode reads the archive open at fd (which it does not own) in the format. An entry's Size is
// -1 when the archive does not declare it; a zip's link entry comes as a link.
base::Result<std::unique_ptr<EntrySource>> Decode(int fd, Format format);

// EncodeEntries writes every entry of src to out as frames and then the end frame. With
// names_only, no content is written. A failure of src is written as the failure frame (its
// text) and returned as well.
base::Result<void> EncodeEntries(EntrySource& src, ByteSink& out, bool names_only = false);
// EncodeFailure writes err as the failure frame that ends a stream, and returns it.
base::Result<void> EncodeFailure(ByteSink& out, const base::Error& err);

// FrameSource reads entries back from the frames that EncodeEntries wrote to in. A failure
// frame gives its text as the error of the call that meets it; a stream that stops before its
// end frame, or holds anything but well-formed frames, is an error too.
class FrameSource final : public EntrySource {
 public:
  explicit FrameSource(ByteSource& in) : in_(in), content_(*this) {}

  base::Result<std::optional<EntryHeader>> Next() override;
  ByteSource& Content() override { return content_; }
  // Ended reports whether the end frame was read; Failed whether the failure frame was.
  bool Ended() const { return ended_ && !failed_; }
  bool Failed() const { return failed_; }

 private:
  class EntryContent final : public ByteSource {
   public:
    explicit EntryContent(FrameSource& s) : s_(s) {}
    base::Result<size_t> Read(std::span<char> buf) override { return s_.ReadContent(buf); }

   private:
    FrameSource& s_;
  };

  struct FrameHead {
    char Kind = 0;
    uint32_t Length = 0;
  };

  base::Result<FrameHead> ReadHead();
  base::Result<void> ReadExactly(std::span<char> buf);
  base::Result<size_t> ReadContent(std::span<char> buf);
  base::Error Failure(uint32_t length);

  ByteSource& in_;
  EntryContent content_;
  std::optional<FrameHead> pending_;  // a frame head read ahead, at the end of an entry's content
  uint64_t data_left_ = 0;            // bytes of the current data frame not yet read
  bool in_entry_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

// WalkEntries walks src as Reader::ReadAll walks an archive: the manifest is parsed, the
// signature skipped, directories handed over only with with_dirs.
ReadResult WalkEntries(EntrySource& src, const EntryHandler& handler, bool with_dirs = false);

// ExtractEntries is Reader::ExtractTo over src. What it holds is bounded by the longest name,
// whatever the count of entries: directories take their recorded modes as the walk leaves them.
ReadResult ExtractEntries(EntrySource& src, const std::string& dir, const KeepName& keep = nullptr,
                          const Limits& limits = {});
// ExtractEntries with caps of two pools.
ReadResult ExtractEntries(EntrySource& src, const std::string& dir, const KeepName& keep, const Caps& caps);

}  // namespace vestrion::archive
