// The archive reader on libarchive: only tar inside zstd is accepted, entries are walked in
// order and the manifest is parsed wherever it stands.
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "pkg/archive/archive.h"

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

std::string Text(const char* utf8, const char* raw) {
  if (utf8 != nullptr) return utf8;
  return raw != nullptr ? raw : "";
}

EntryHeader HeaderOf(archive_entry* e) {
  EntryHeader h;
  h.Name = Text(archive_entry_pathname(e), nullptr);
  h.Type = TypeOf(e);
  h.Size = archive_entry_size(e);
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
  base::Result<size_t> Read(std::span<char> buf) override {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0)
      return base::New(archive_error_string(a_) != nullptr ? archive_error_string(a_) : "read failed");
    return static_cast<size_t>(n);
  }

 private:
  struct ::archive* a_;
};

class EmptySource final : public ByteSource {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

}  // namespace

struct ReaderCallbacks {
  static la_ssize_t Read(struct ::archive*, void* client, const void** out) {
    auto* r = static_cast<Reader*>(client);
    auto n = r->src_->Read(r->buf_);
    if (!n) {
      r->src_err_ = n.error();
      return -1;
    }
    *out = r->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }
};

Reader::Reader(struct ::archive* a, std::unique_ptr<ByteSource> src)
    : a_(a), src_(std::move(src)), buf_(kReadChunk) {}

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
  closed_ = true;
  archive_read_close(a_);
  return src_->Close();
}

ReadResult Reader::ReadAll(const EntryHandler& handler) {
  return Walk(handler, false);
}

namespace {

base::Error Drain(ByteSource& content) {
  char sink[16384];
  for (;;) {
    auto n = content.Read(sink);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

base::Result<Manifest> ReadManifest(const EntryHeader& h, ByteSource& content) {
  if (h.Size > kMaxManifestBytes) return ErrManifestTooLarge;
  std::string text;
  text.resize(static_cast<size_t>(h.Size > 0 ? h.Size : 0));
  size_t have = 0;
  for (;;) {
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

ReadResult Reader::Walk(const EntryHandler& handler, bool with_dirs) {
  ReadResult out;
  if (closed_) {
    out.Err = base::New("archive: read after close");
    return out;
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) {
      if (!out.Manifest) out.Err = ErrManifestNotFound;
      return out;
    }
    if (r < ARCHIVE_WARN) {
      base::Error cause =
          src_err_ ? src_err_ : base::New(archive_error_string(a_) ? archive_error_string(a_) : "?");
      out.Err = base::Errorf("archive: next: %w", cause);
      return out;
    }
    const EntryHeader h = HeaderOf(e);
    EntryContent content(a_);
    if (h.Name == kSignatureName) {
      if (base::Error err = Drain(content)) return out.Err = err, out;
      continue;
    }
    if (h.Name == kManifestName) {
      auto m = ReadManifest(h, content);
      if (!m) {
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
      const bool no_content = h.Type == EntryType::kSymlink || h.Type == EntryType::kDir;
      auto ok = handler(h, no_content ? static_cast<ByteSource&>(empty) : content);
      if (!ok) return out.Err = ok.error(), out;
    }
    if (base::Error err = Drain(content)) return out.Err = err, out;
  }
}

}  // namespace vestrion::archive
