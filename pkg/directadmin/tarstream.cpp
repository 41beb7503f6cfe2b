/*
 * Turns a compressed byte source into a walk over tar entries, using libarchive. openCompressedTar
 * reads four bytes to pick the decompressor, then opens a handle whose callback replays those
 * bytes before pulling more from the source. Next and the content reader advance that same handle,
 * so an entry's bytes have to be read before the following call to Next. A source error is set
 * aside during the callback so that opening and Next can report it.
 */
#include "pkg/directadmin/tarstream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

#include "pkg/directadmin/directadmin.h"

namespace vestrion::directadmin {

namespace {

constexpr size_t kReadAhead = 4096;

// The hard link target is checked first because the file type alone does not tell a hard link from
// a regular file.
archive::EntryType TypeOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return archive::EntryType::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return archive::EntryType::kFile;
    case AE_IFDIR:
      return archive::EntryType::kDir;
    case AE_IFLNK:
      return archive::EntryType::kSymlink;
    default:
      return archive::EntryType::kOther;
  }
}

class EntryContent final : public archive::ByteSource {
 public:
  explicit EntryContent(struct ::archive* a) : a_(a) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    // libarchive signals failure with a negative count. Zero marks the end of the entry and passes
    // through unchanged.
    if (n < 0) {
      const char* why = archive_error_string(a_);
      return base::New(why != nullptr ? why : "read failed");
    }
    return static_cast<size_t>(n);
  }

 private:
  // Borrowed: the TarStream that owns this object frees the handle.
  struct ::archive* a_;
};

}  // namespace

// Supplies libarchive with input. The buffers handed out belong to the TarStream, so they stay
// valid after the callback returns, until the next call refills them.
struct TarCallbacks {
  static la_ssize_t Read(struct ::archive*, void* client, const void** out) {
    auto* t = static_cast<TarStream*>(client);
    if (!t->head_sent_) {
      t->head_sent_ = true;
      *out = t->head_.data();
      return static_cast<la_ssize_t>(t->head_len_);
    }
    auto n = t->in_.Read({t->buf_.get(), kReadAhead});
    if (!n) {
      // The C callback can return no more than -1, so the error itself waits here for Failure.
      t->in_err_ = n.error();
      return -1;
    }
    *out = t->buf_.get();
    return static_cast<la_ssize_t>(*n);
  }
};

TarStream::TarStream(archive::ByteSource& in) : in_(in), buf_(new char[kReadAhead]) {}

TarStream::~TarStream() {
  if (a_ != nullptr) archive_read_free(a_);
}

// The source's error goes first, since libarchive's failure is then just its consequence.
base::Error TarStream::Failure() const {
  if (in_err_) return in_err_;
  const char* why = a_ != nullptr ? archive_error_string(a_) : nullptr;
  return base::New(why != nullptr ? why : "damaged stream");
}

// "./backup/a.conf" gives "backup/a.conf", but ".htaccess" also loses its dot. A name of nothing
// but dots and slashes gives "". The result points into the caller's text.
std::string_view StripLeadingDots(std::string_view name) {
  const size_t i = name.find_first_not_of("./");
  return i == std::string_view::npos ? std::string_view() : name.substr(i);
}

base::Result<std::unique_ptr<TarStream>> openCompressedTar(archive::ByteSource& in) {
  std::unique_ptr<TarStream> t(new TarStream(in));
  // The first four bytes decide; they are handed to the decompressor before the rest.
  while (t->head_len_ < t->head_.size()) {
    // A source may return fewer bytes than asked, so reading goes on until four are there or the
    // input ends.
    auto n = in.Read({t->head_.data() + t->head_len_, t->head_.size() - t->head_len_});
    if (!n) return base::Errorf("directadmin.compress: peek: %w", n.error());
    if (*n == 0) break;
    t->head_len_ += *n;
  }
  // Fewer than four bytes cannot hold a gzip header either.
  if (t->head_len_ < t->head_.size()) return ErrUnsupportedCompression;
  const auto* h = reinterpret_cast<const unsigned char*>(t->head_.data());  // NOLINT
  int filter = 0;
  std::string_view kind;
  if (h[0] == 0x1f && h[1] == 0x8b) {
    filter = ARCHIVE_FILTER_GZIP;
    kind = "gzip";
  } else if (h[0] == 0x28 && h[1] == 0xb5 && h[2] == 0x2f && h[3] == 0xfd) {
    filter = ARCHIVE_FILTER_ZSTD;
    kind = "zstd";
  } else {
    return ErrUnsupportedCompression;
  }
  t->a_ = archive_read_new();
  if (t->a_ == nullptr) return base::Errorf("directadmin.compress: %s: out of memory", kind);
  archive_read_append_filter(t->a_, filter);
  archive_read_support_format_tar(t->a_);
  archive_read_support_format_gnutar(t->a_);
  // libarchive keeps the raw TarStream pointer for its callback, so the object must stay at one
  // address, which the unique_ptr ensures.
  if (archive_read_open2(t->a_, t.get(), nullptr, &TarCallbacks::Read, nullptr, nullptr) != ARCHIVE_OK)
    return base::Errorf("directadmin.compress: %s: %w", kind, t->Failure());
  t->content_ = std::make_unique<EntryContent>(t->a_);
  return t;
}

base::Result<std::optional<archive::EntryHeader>> TarStream::Next() {
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return std::optional<archive::EntryHeader>();
  // Worse results have lower codes: a warning still comes with a usable header, while failed and
  // fatal lie below it.
  if (r < ARCHIVE_WARN) return Failure();
  archive::EntryHeader h;
  const char* name = archive_entry_pathname(e);
  h.Name = name != nullptr ? name : "";
  h.Type = TypeOf(e);
  h.Size = archive_entry_size(e);
  h.Mode = static_cast<uint32_t>(archive_entry_perm(e)) & 07777;
  const char* target =
      h.Type == archive::EntryType::kSymlink ? archive_entry_symlink(e) : archive_entry_hardlink(e);
  if (target != nullptr) h.LinkTarget = target;
  h.ModTime = archive_entry_mtime(e);
  return std::optional<archive::EntryHeader>(std::move(h));
}

}  // namespace vestrion::directadmin
