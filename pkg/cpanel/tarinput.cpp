// Gzip through zlib (concatenated members read as one stream), tar through libarchive: two
// layers, so that each failure is reported as the layer it came from.
#include "pkg/cpanel/tarinput.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>

namespace vestrion::cpanel {

namespace {

// The fixed part of a gzip header takes ten bytes, so an input that ends sooner cannot hold a
// complete one.
constexpr size_t kGzipHeaderBytes = 10;
constexpr size_t kChunk = size_t{256} << 10;

}  // namespace

// GzipSource inflates a gzip stream of one or more members.
class GzipSource final : public archive::ByteSource {
 public:
  // The bytes that Open already took from in become the first input. reserve has to come before
  // next_in is set, because it may move the buffer. Adding 16 to MAX_WBITS makes zlib expect a
  // gzip header and trailer around the data.
  GzipSource(archive::ByteSource& in, std::string head) : in_(in), in_buf_(std::move(head)) {
    in_buf_.reserve(kChunk);
    z_.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
    z_.avail_in = static_cast<uInt>(in_buf_.size());
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Loops until at least one byte comes out, since a header or an empty member uses up input
  // without giving output. A return of 0 therefore means the end of the stream, or an empty buf.
  // Input that ends inside a member is an error, not an end.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!ok_) return base::New("gzip: cannot start the decompressor");
    if (done_ || buf.empty()) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), kChunk));
    while (z_.next_out == reinterpret_cast<Bytef*>(buf.data())) {
      if (z_.avail_in == 0) {
        auto n = Fill();
        if (!n) return n.error();
        if (*n == 0) return base::Errorf("gzip: %w", base::ErrUnexpectedEOF);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (auto more = NextMember(); !more) return more.error();
        if (done_) break;
        continue;
      }
      // Z_BUF_ERROR just says that no progress was possible with the present input, so the loop
      // goes on and refills.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return base::Errorf("gzip: %s", z_.msg != nullptr ? z_.msg : "bad data");
    }
    return static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf.data());
  }

 private:
  base::Result<size_t> Fill() {
    in_buf_.resize(kChunk);
    auto n = in_.Read({in_buf_.data(), in_buf_.size()});
    if (!n) return n.error();
    in_buf_.resize(*n);
    z_.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
    z_.avail_in = static_cast<uInt>(*n);
    return *n;
  }

  // After a member's end: the stream ends, or another member follows.
  base::Result<void> NextMember() {
    // Input left over from the last block may already hold the next member, so in_ is read only
    // when nothing is left.
    if (z_.avail_in == 0) {
      auto n = Fill();
      if (!n) return n.error();
      if (*n == 0) {
        done_ = true;
        return {};
      }
    }
    // One byte is enough to tell here, because inflate checks the rest of the header after the
    // reset. inflateReset leaves next_in and avail_in alone, so decoding goes on at this byte.
    if (z_.next_in[0] != 0x1f) return ErrNotGzip;
    if (inflateReset(&z_) != Z_OK) return base::New("gzip: cannot restart the decompressor");
    return {};
  }

  archive::ByteSource& in_;
  std::string in_buf_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

struct TarInputCallbacks {
  // libarchive reads the block in place, so buf_ must stay unchanged until the next callback. The
  // source's error cannot pass through the -1, so it is parked in in_err_ for LibError.
  static la_ssize_t Read(struct ::archive*, void* data, const void** out) {
    auto* t = static_cast<TarInput*>(data);
    auto n = t->gz_->Read({t->buf_.data(), t->buf_.size()});
    if (!n) {
      t->in_err_ = n.error();
      return -1;
    }
    *out = t->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }
};

TarInput::TarInput(std::unique_ptr<GzipSource> gz)
    : gz_(std::move(gz)), a_(archive_read_new()), buf_(kChunk) {}

TarInput::~TarInput() {
  archive_read_free(a_);
}

base::Error TarInput::LibError() const {
  if (in_err_) return in_err_;
  const char* msg = archive_error_string(a_);
  return base::New(msg != nullptr ? msg : "damaged stream");
}

// Reads the header in a loop because a source may return fewer bytes than asked. Empty input gives
// ErrEOF, a wrong magic gives ErrNotGzip even if only two bytes came, and one to nine otherwise
// fitting bytes give ErrUnexpectedEOF.
base::Result<std::unique_ptr<TarInput>> TarInput::Open(archive::ByteSource& in, Failure* failed) {
  Failure ignored = Failure::kNone;
  Failure& f = failed != nullptr ? *failed : ignored;
  f = Failure::kGzip;
  std::string head(kGzipHeaderBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = in.Read({head.data() + got, head.size() - got});
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (got == 0) return base::ErrEOF;
  if (got >= 2 && (head[0] != '\x1f' || head[1] != '\x8b')) return ErrNotGzip;
  if (got < kGzipHeaderBytes) return base::ErrUnexpectedEOF;
  std::unique_ptr<TarInput> t(new TarInput(std::make_unique<GzipSource>(in, std::move(head))));
  if (archive_read_support_format_tar(t->a_) != ARCHIVE_OK ||
      archive_read_open(t->a_, t.get(), nullptr, &TarInputCallbacks::Read, nullptr) != ARCHIVE_OK) {
    // in_err_ is set when the gzip layer failed below libarchive; without it the tar data itself
    // is at fault.
    if (!t->in_err_) f = Failure::kTar;
    return t->LibError();
  }
  f = Failure::kNone;
  return t;
}

base::Result<bool> TarInput::Next(archive::EntryHeader& h) {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  // Warnings still deliver a usable entry, so only results below ARCHIVE_WARN end the reading.
  if (rc < ARCHIVE_WARN) return LibError();
  const char* name = archive_entry_pathname(e);
  h.Name = name != nullptr ? name : "";
  h.Size = archive_entry_size(e);
  h.Mode = static_cast<uint32_t>(archive_entry_perm(e));
  const char* link = archive_entry_symlink(e);
  const char* hard = archive_entry_hardlink(e);
  h.LinkTarget = link != nullptr ? link : (hard != nullptr ? hard : "");
  // A hard link can come with the regular type or with no known type, so both branches look at
  // hard.
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      h.Type = hard != nullptr ? archive::EntryType::kHardlink : archive::EntryType::kFile;
      break;
    case AE_IFDIR:
      h.Type = archive::EntryType::kDir;
      break;
    case AE_IFLNK:
      h.Type = archive::EntryType::kSymlink;
      break;
    default:
      h.Type = hard != nullptr ? archive::EntryType::kHardlink : archive::EntryType::kOther;
  }
  return true;
}

base::Result<size_t> TarInput::Read(std::span<char> buf) {
  const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  if (n < 0) return LibError();
  return static_cast<size_t>(n);
}

// Asks for no more than is still allowed: with a limit of 100000, the first read wants 65536 bytes
// and the next at most 34464. A limit of zero or less gives an empty string without reading. A
// result of exactly limit bytes may be cut off, and Next skips the rest.
base::Result<std::string> TarInput::ReadUpTo(int64_t limit) {
  std::string out;
  char chunk[64 << 10];
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(limit - static_cast<int64_t>(out.size()), sizeof chunk));
    auto n = Read({chunk, want});
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

}  // namespace vestrion::cpanel
