// The archive reader on libarchive: only tar inside zstd is accepted, entries are walked in
// order and the manifest is parsed wherever it stands. The decoders of the other formats that
// the agent reads (zip, tar inside gzip) stand here too.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "pkg/archive/archive.h"
#include "pkg/archive/entries.h"

namespace vestrion::archive {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

EntryType TypeOf(archive_entry* e) {
  // A hard link may carry the type of a regular file and no content of its own.
  if (archive_entry_hardlink(e) != nullptr) return EntryType::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::kFile;
    case AE_IFDIR:
      return EntryType::kDir;
    case AE_IFLNK:
      return EntryType::kSymlink;
    default:
      return EntryType::kOther;
  }
}

std::string Text(const char* text, const char* fallback) {
  if (text != nullptr) return text;
  return fallback != nullptr ? fallback : "";
}

EntryHeader HeaderOf(archive_entry* e) {
  EntryHeader h;
  // libarchive returns null for a name it cannot convert to the locale's charset; the UTF-8 form
  // then stands in.
  h.Name = Text(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
  h.Type = TypeOf(e);
  // A Size of 0 with SizeKnown false means the length is not known yet, not that the entry is
  // empty.
  h.SizeKnown = archive_entry_size_is_set(e) != 0;
  h.Size = h.SizeKnown ? archive_entry_size(e) : 0;
  h.Mode = static_cast<uint32_t>(archive_entry_perm(e)) & 07777;
  if (h.Type == EntryType::kSymlink) h.LinkTarget = Text(archive_entry_symlink(e), nullptr);
  if (h.Type == EntryType::kHardlink) h.LinkTarget = Text(archive_entry_hardlink(e), nullptr);
  h.UID = static_cast<uint32_t>(archive_entry_uid(e));
  h.GID = static_cast<uint32_t>(archive_entry_gid(e));
  h.ModTime = archive_entry_mtime(e);
  return h;
}

// EntryContent reads the current entry's bytes.
class EntryContent final : public ByteSource {
 public:
  explicit EntryContent(struct ::archive* a) : a_(a) {}
  // archive_read_data reads from whatever entry the reader stands on, so one object serves the
  // whole walk; 0 marks the end of the entry.
  base::Result<size_t> Read(std::span<char> buf) override {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0)
      return base::New(archive_error_string(a_) != nullptr ? archive_error_string(a_) : "read failed");
    return static_cast<size_t>(n);
  }

 private:
  struct ::archive* a_;
};

// ArchiveEntries walks an open libarchive reader. cause, when set, gives the failure of the
// bytes' source behind an error of the reader; prefix goes before the text of a failed step.
class ArchiveEntries final : public EntrySource {
 public:
  ArchiveEntries(struct ::archive* a, std::function<base::Error()> cause, std::string prefix)
      : a_(a), cause_(std::move(cause)), prefix_(std::move(prefix)), content_(a) {}

  // Gives a header, an empty optional at the end of the archive, or an error. libarchive reuses
  // the entry object for the next header, so HeaderOf copies what it needs.
  base::Result<std::optional<EntryHeader>> Next() override {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return std::optional<EntryHeader>();
    // ARCHIVE_WARN is -20: a warning still yields a usable entry, while ARCHIVE_FAILED (-25) and
    // ARCHIVE_FATAL (-30) end here.
    if (r < ARCHIVE_WARN) {
      base::Error err = cause_ ? cause_() : base::Error();
      if (!err) err = base::New(archive_error_string(a_) != nullptr ? archive_error_string(a_) : "?");
      return base::Errorf("%s%w", prefix_, err);
    }
    return std::optional<EntryHeader>(HeaderOf(e));
  }
  ByteSource& Content() override { return content_; }

 private:
  struct ::archive* a_;
  std::function<base::Error()> cause_;
  std::string prefix_;
  EntryContent content_;
};

struct ArchiveReadFree {
  void operator()(struct ::archive* a) const { archive_read_free(a); }
};
using OwnedArchive = std::unique_ptr<struct ::archive, ArchiveReadFree>;

// ArchiveFile is a decoded file as the seekable reader's callbacks see it.
struct ArchiveFile {
  int Fd = -1;
  int64_t Pos = 0;
  int64_t Size = 0;
  // Stays 0 until a read fails; FileRead can only return -1, so the errno travels to DecodeZip and
  // the walk through here.
  int SysErrno = 0;
  std::vector<char> Buf = std::vector<char>(kReadChunk);
};

la_ssize_t FileRead(struct ::archive* a, void* client, const void** out) {
  auto* f = static_cast<ArchiveFile*>(client);
  for (;;) {
    // pread takes the offset from Pos and leaves the descriptor's own offset alone, so FileSeek
    // only has to set Pos. A result of 0 tells libarchive that the file has ended.
    const ssize_t r = ::pread(f->Fd, f->Buf.data(), f->Buf.size(), f->Pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      f->SysErrno = errno;
      archive_set_error(a, errno, "%s", base::ErrnoText(errno).c_str());
      return -1;
    }
    f->Pos += r;
    *out = f->Buf.data();
    return r;
  }
}

// SEEK_SET keeps from at 0. With Size 1000, an offset of -22 from SEEK_END gives 978. A position
// past the end is accepted, and the next read there returns 0.
la_int64_t FileSeek(struct ::archive* /*a*/, void* client, la_int64_t offset, int whence) {
  auto* f = static_cast<ArchiveFile*>(client);
  int64_t from = 0;
  if (whence == SEEK_CUR) from = f->Pos;
  if (whence == SEEK_END) from = f->Size;
  const int64_t next = from + offset;
  if (next < 0) return ARCHIVE_FATAL;
  f->Pos = next;
  return next;
}

// Decoded owns what a decoding needs alive: the reader, the file state its callbacks hold
// and the walk over it.
class Decoded final : public EntrySource {
 public:
  base::Result<std::optional<EntryHeader>> Next() override { return walk_->Next(); }
  ByteSource& Content() override { return walk_->Content(); }

  std::unique_ptr<Reader> Account;  // an account archive's reader
  OwnedArchive Archive;             // or a reader of another format
  std::unique_ptr<ArchiveFile> File;

  // Walk borrows a walk that another member keeps alive, as Account does for its entries; Own
  // takes the walk over. One of them must run before Next or Content, since walk_ starts as null.
  void Walk(EntrySource& walk) { walk_ = &walk; }
  void Own(std::unique_ptr<EntrySource> walk) {
    owned_ = std::move(walk);
    walk_ = owned_.get();
  }

 private:
  std::unique_ptr<EntrySource> owned_;
  EntrySource* walk_ = nullptr;
};

base::Error ArchiveText(struct ::archive* a, std::string_view otherwise) {
  const char* text = archive_error_string(a);
  return base::New(text != nullptr ? std::string(text) : std::string(otherwise));
}

// Zip keeps its directory at the end of the file, hence the seek callback and the size from fstat.
// The caller must keep fd open as long as the result is in use.
base::Result<std::unique_ptr<EntrySource>> DecodeZip(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SysError(errno);
  auto d = std::make_unique<Decoded>();
  d->File = std::make_unique<ArchiveFile>();
  d->File->Fd = fd;
  d->File->Size = static_cast<int64_t>(st.st_size);
  d->Archive.reset(archive_read_new());
  struct ::archive* a = d->Archive.get();
  if (a == nullptr) return base::New("out of memory");
  archive_read_support_format_zip_seekable(a);
  archive_read_set_read_callback(a, FileRead);
  archive_read_set_seek_callback(a, FileSeek);
  archive_read_set_callback_data(a, d->File.get());
  if (archive_read_open1(a) != ARCHIVE_OK) {
    if (d->File->SysErrno != 0) return base::SysError(d->File->SysErrno);
    return ArchiveText(a, "unreadable zip data");
  }
  // The lambda captures the raw pointer because d is moved away below; the ArchiveFile itself
  // lives on in the Decoded that owns the walk.
  ArchiveFile* file = d->File.get();
  d->Own(std::make_unique<ArchiveEntries>(
      a, [file]() { return file->SysErrno != 0 ? base::SysError(file->SysErrno) : base::Error(); }, ""));
  return std::unique_ptr<EntrySource>(std::move(d));
}

base::Result<std::unique_ptr<EntrySource>> DecodeTarGz(int fd) {
  auto d = std::make_unique<Decoded>();
  d->Archive.reset(archive_read_new());
  struct ::archive* a = d->Archive.get();
  if (a == nullptr) return base::New("out of memory");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, fd, kReadChunk) != ARCHIVE_OK) return ArchiveText(a, "unreadable tar data");
  // libarchive opens an uncompressed tar even with just the gzip filter enabled; the filter code
  // then is ARCHIVE_FILTER_NONE and the data is refused here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return base::New("not gzip-compressed");
  d->Own(std::make_unique<ArchiveEntries>(a, nullptr, ""));
  return std::unique_ptr<EntrySource>(std::move(d));
}

}  // namespace

base::Result<std::unique_ptr<EntrySource>> Decode(int fd, Format format) {
  switch (format) {
    case Format::kAccountArchive: {
      // The Reader closes its source, so it gets a duplicate and the caller's fd stays open. Both
      // share one file offset, so reading moves the caller's too.
      base::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!own) return base::SysError(errno);
      auto r = Reader::New(std::make_unique<FdSource>(std::move(own)));
      if (!r) return r.error();
      auto d = std::make_unique<Decoded>();
      d->Account = std::move(*r);
      d->Walk(d->Account->Entries());
      return std::unique_ptr<EntrySource>(std::move(d));
    }
    case Format::kZip:
      return DecodeZip(fd);
    case Format::kTarGz:
      return DecodeTarGz(fd);
  }
  return base::New("archive: unknown format");
}

struct ReaderCallbacks {
  static la_ssize_t Read(struct ::archive*, void* client, const void** out) {
    auto* r = static_cast<Reader*>(client);
    // An empty read returns 0, which libarchive takes as the end of the stream. A failure is kept
    // in src_err_, from where New and the walk report it instead of libarchive's text.
    auto n = r->src_->Read(r->buf_);
    if (!n) {
      r->src_err_ = n.error();
      return -1;
    }
    *out = r->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }
};

// The lambda reads src_err_ at the time of a failure, not now. It holds this, so the Reader must
// stay at one address; New creates it on the heap.
Reader::Reader(struct ::archive* a, std::unique_ptr<ByteSource> src)
    : a_(a),
      src_(std::move(src)),
      buf_(kReadChunk),
      entries_(std::make_unique<ArchiveEntries>(
          a, [this]() { return src_err_; }, "archive: next: ")) {}

EntrySource& Reader::Entries() {
  return *entries_;
}

// libarchive's reader is freed before the source it reads from. A close error is dropped here;
// callers who want it use Close.
Reader::~Reader() {
  archive_read_free(a_);
  if (!closed_) (void)src_->Close();
}

base::Result<std::unique_ptr<Reader>> Reader::New(std::unique_ptr<ByteSource> src) {
  struct ::archive* a = archive_read_new();
  if (a == nullptr) return base::New("archive: zstd reader: out of memory");
  std::unique_ptr<Reader> r(new Reader(a, std::move(src)));
  archive_read_support_filter_zstd(a);
  archive_read_support_format_tar(a);
  if (archive_read_open2(a, r.get(), nullptr, &ReaderCallbacks::Read, nullptr, nullptr) != ARCHIVE_OK) {
    if (r->src_err_) return base::Errorf("archive: zstd reader: %w", r->src_err_);
    return base::Errorf("archive: zstd reader: %s", archive_error_string(a));
  }
  bool zstd = false;
  for (int i = 0; i < archive_filter_count(a); ++i)
    zstd = zstd || archive_filter_code(a, i) == ARCHIVE_FILTER_ZSTD;
  if (!zstd) return base::New("archive: zstd reader: not a zstd stream");
  return r;
}

base::Result<void> Reader::Close() {
  if (closed_) return {};
  // Set before closing, so that a failed close is not tried again by the destructor; a second
  // Close returns success.
  closed_ = true;
  archive_read_close(a_);
  return src_->Close();
}

ReadResult Reader::ReadAll(const EntryHandler& handler) {
  if (closed_) return ReadResult{.Manifest = std::nullopt, .Err = base::New("archive: read after close")};
  return WalkEntries(*entries_, handler, false);
}

ReadResult Reader::ExtractTo(const std::string& dir, const KeepName& keep, const Limits& limits) {
  if (closed_) return ReadResult{.Manifest = std::nullopt, .Err = base::New("archive: read after close")};
  return ExtractEntries(*entries_, dir, keep, limits);
}

namespace {

class EmptySource final : public ByteSource {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

base::Error Drain(ByteSource& content) {
  char sink[16384];
  for (;;) {
    auto n = content.Read(sink);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

// The declared size only sets the first buffer; the limit is checked again on the bytes read, as
// an entry of unknown length declares 0.
base::Result<Manifest> ReadManifest(const EntryHeader& h, ByteSource& content) {
  if (h.Size > kMaxManifestBytes) return ErrManifestTooLarge;
  std::string text;
  text.resize(static_cast<size_t>(h.Size > 0 ? h.Size : 0));
  size_t have = 0;
  for (;;) {
    // A full buffer needs room for the read that finds the end. With Size 100, the first read may
    // fill all 100 bytes, the buffer grows to 4196, the next read returns 0 and the text is cut
    // back to 100.
    if (have == text.size()) text.resize(have + 4096);
    auto n = content.Read({text.data() + have, text.size() - have});
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
    if (static_cast<int64_t>(have) > kMaxManifestBytes) return ErrManifestTooLarge;
  }
  text.resize(have);
  auto m = UnmarshalManifest(text);
  if (!m) return base::Errorf("archive: parse manifest: %w", m.error());
  return m;
}

}  // namespace

// Signature and manifest are consumed here and never reach the handler. With several manifests the
// last one wins. When a later header, read or handler fails, a manifest parsed before stays in the
// result beside the error.
ReadResult WalkEntries(EntrySource& src, const EntryHandler& handler, bool with_dirs) {
  ReadResult out;
  for (;;) {
    auto next = src.Next();
    if (!next) return out.Err = next.error(), out;
    if (!*next) {
      if (!out.Manifest) out.Err = ErrManifestNotFound;
      return out;
    }
    const EntryHeader& h = **next;
    ByteSource& content = src.Content();
    if (h.Name == kSignatureName) {
      if (base::Error err = Drain(content)) return out.Err = err, out;
      continue;
    }
    if (h.Name == kManifestName) {
      auto m = ReadManifest(h, content);
      if (!m) {
        // A manifest parsed earlier must not survive a later one that fails.
        out.Manifest.reset();
        out.Err = m.error();
        return out;
      }
      out.Manifest = std::move(*m);
      continue;
    }
    if (h.Type == EntryType::kDir && !with_dirs) continue;
    if (handler) {
      EmptySource empty;
      // Hard links keep the real content source, as an entry of that type can carry bytes.
      const bool no_content = h.Type == EntryType::kSymlink || h.Type == EntryType::kDir;
      auto ok = handler(h, no_content ? static_cast<ByteSource&>(empty) : content);
      if (!ok) return out.Err = ok.error(), out;
    }
    // Consumes what the handler left unread, and any content of entries it was given as empty.
    if (base::Error err = Drain(content)) return out.Err = err, out;
  }
}

}  // namespace vestrion::archive
