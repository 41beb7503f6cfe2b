// The fixture writer on libarchive, with zlib for the two-member gzip form.
#include "pkg/testutil/foreignbackup/foreignbackup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "pkg/base/fileutil.h"

namespace vestrion::foreignbackup {

namespace {

// One modification time for every entry, so entry headers do not depend on the clock.
constexpr int64_t kFixedTime = 1700000000;
// Filler content is made and written in pieces of this size, which bounds the memory a large entry
// needs.
constexpr size_t kChunk = size_t{1} << 16;

struct ArchiveDeleter {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Filler text: words from a small alphabet picked by a 64-bit LCG seeded from the name, so
// that it compresses about as well as ordinary files do.
class FillerSource {
 public:
  // The name is the only seed: each byte is mixed in by xor and multiply, so order counts and a
  // renamed entry gets other bytes.
  explicit FillerSource(std::string_view name) {
    for (const char c : name) state_ = (state_ ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  // The state carries over between calls, so the output does not depend on how it is cut up: two
  // calls for 10 bytes each give the same text as one for 20. WriteEntry and FillerBytes agree
  // because of this.
  void Fill(std::span<char> out) {
    static constexpr std::string_view kAlphabet = "etaoinshrdlucmfwypvbgkqjxz  \n.,ETAOIN0123456789";
    for (char& c : out) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      // Uses the upper bits, since the low bits of a generator with a power-of-two modulus repeat
      // after short periods.
      c = kAlphabet[(state_ >> 33) % kAlphabet.size()];
    }
  }

 private:
  uint64_t state_ = 14695981039346656037ULL;
};

// Handed to libarchive as the callback's user data. It keeps the sink's own error, which the
// callback's return value of -1 cannot carry. The sink is borrowed.
struct SinkState {
  archive::ByteSink* Sink;
  base::Error Err;
};

la_ssize_t WriteCallback(struct ::archive*, void* data, const void* buf, size_t n) {
  auto* st = static_cast<SinkState*>(data);
  if (auto r = st->Sink->Write({static_cast<const char*>(buf), n}); !r) {
    st->Err = r.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Prefers the sink's error, the actual cause, over libarchive's text, and falls back to a fixed
// message when libarchive has none.
base::Error ArchiveError(struct ::archive* a, const SinkState& st) {
  if (st.Err) return st.Err;
  const char* msg = archive_error_string(a);
  return base::Errorf("foreignbackup: %s", msg ? msg : "libarchive failure");
}

mode_t FileType(Kind k) {
  switch (k) {
    case Kind::kDir:
      return AE_IFDIR;
    case Kind::kSymlink:
      return AE_IFLNK;
    case Kind::kFifo:
      return AE_IFIFO;
    // A hard link has no file type of its own in libarchive; it is a regular entry on which
    // WriteEntry sets a link target.
    case Kind::kFile:
    case Kind::kHardlink:
      break;
  }
  return AE_IFREG;
}

// The size goes into the tar header ahead of the data, so it must equal what WriteEntry then
// writes. A FillerSize of 0 still selects filler and means an empty file; only a negative one
// selects Content.
int64_t ContentSize(const Entry& e) {
  if (e.Type != Kind::kFile) return 0;
  return e.FillerSize >= 0 ? e.FillerSize : static_cast<int64_t>(e.Content.size());
}

base::Result<void> WriteData(struct ::archive* a, const SinkState& st, std::span<const char> data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a, data.data(), data.size());
    // Zero counts as a failure too, since without progress the loop would never end.
    if (n <= 0) return ArchiveError(a, st);
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> WriteEntry(struct ::archive* a, const SinkState& st, const Entry& e) {
  std::unique_ptr<archive_entry, EntryDeleter> h(archive_entry_new());
  archive_entry_set_pathname(h.get(), e.Name.c_str());
  archive_entry_set_filetype(h.get(), FileType(e.Type));
  // The mask keeps the permission, setuid, setgid and sticky bits; the file type is set separately
  // above.
  archive_entry_set_perm(h.get(), e.Mode & 07777);
  archive_entry_set_size(h.get(), ContentSize(e));
  archive_entry_set_mtime(h.get(), kFixedTime, 0);
  if (e.Type == Kind::kSymlink) archive_entry_set_symlink(h.get(), e.Target.c_str());
  if (e.Type == Kind::kHardlink) archive_entry_set_hardlink(h.get(), e.Target.c_str());
  // libarchive's codes get more negative with severity, so a mere warning passes and only worse
  // results stop the archive.
  if (archive_write_header(a, h.get()) < ARCHIVE_WARN) return ArchiveError(a, st);
  if (e.Type != Kind::kFile) return {};
  if (e.FillerSize < 0) return WriteData(a, st, e.Content);
  FillerSource filler(e.Name);
  std::vector<char> buf(kChunk);
  for (int64_t left = e.FillerSize; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    filler.Fill({buf.data(), n});
    if (auto r = WriteData(a, st, {buf.data(), n}); !r) return r;
    left -= static_cast<int64_t>(n);
  }
  return {};
}

base::Result<void> WriteTar(archive::ByteSink& sink, const std::vector<Entry>& entries, Compression c) {
  std::unique_ptr<struct ::archive, ArchiveDeleter> a(archive_write_new());
  SinkState st{&sink, {}};
  // From here rc keeps the first result that is not ARCHIVE_OK, and the later steps are skipped.
  int rc = archive_write_set_format_pax_restricted(a.get());
  // Tar pads to whole 10 KiB blocks, as GNU tar does; nothing pads the compressed stream, whose
  // readers would take padding for trailing garbage.
  if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_per_block(a.get(), 10240);
  if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_in_last_block(a.get(), 1);
  // Only these two values add a filter. Write handles the two-member form itself and passes kNone
  // here.
  if (rc == ARCHIVE_OK && c == Compression::kGzip) rc = archive_write_add_filter_gzip(a.get());
  if (rc == ARCHIVE_OK && c == Compression::kZstd) rc = archive_write_add_filter_zstd(a.get());
  if (rc == ARCHIVE_OK) rc = archive_write_open2(a.get(), &st, nullptr, &WriteCallback, nullptr, nullptr);
  if (rc != ARCHIVE_OK) return ArchiveError(a.get(), st);
  for (const Entry& e : entries) {
    if (auto r = WriteEntry(a.get(), st, e); !r) return r;
  }
  // Closing writes the end of the archive and flushes the compressor, so it can still fail; the
  // deleter would drop that result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), st);
  return {};
}

}  // namespace

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::New("foreignbackup: deflateInit2 failed");
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Tested only after deflateEnd, so zlib's memory is released on failure as well.
  if (rc != Z_STREAM_END) return base::New("foreignbackup: deflate failed");
  return out;
}

Entry File(std::string name, std::string content, uint32_t mode) {
  return Entry{.Type = Kind::kFile, .Name = std::move(name), .Content = std::move(content), .Mode = mode};
}

Entry Filler(std::string name, int64_t size, uint32_t mode) {
  return Entry{.Type = Kind::kFile, .Name = std::move(name), .FillerSize = size, .Mode = mode};
}

Entry Dir(std::string name, uint32_t mode) {
  return Entry{.Type = Kind::kDir, .Name = std::move(name), .Mode = mode};
}

Entry Symlink(std::string name, std::string target) {
  return Entry{.Type = Kind::kSymlink, .Name = std::move(name), .Mode = 0777, .Target = std::move(target)};
}

Entry Hardlink(std::string name, std::string target) {
  return Entry{.Type = Kind::kHardlink, .Name = std::move(name), .Target = std::move(target)};
}

Entry Fifo(std::string name) {
  return Entry{.Type = Kind::kFifo, .Name = std::move(name)};
}

// The trailing slash matters, because Cpanel joins prefix and name without adding one.
std::string CpmovePrefix(std::string_view user) {
  return "cpmove-" + std::string(user) + "/";
}

// The stamp comes first in the result although user is the first parameter: ("bob", "S") gives
// "backup-S_bob/".
std::string WHMPrefix(std::string_view user, std::string_view stamp) {
  return "backup-" + std::string(stamp) + "_" + std::string(user) + "/";
}

std::vector<Entry> Cpanel(std::string_view prefix, std::vector<Entry> entries) {
  if (prefix.empty()) return entries;
  std::vector<Entry> out;
  out.reserve(entries.size() + 1);
  out.push_back(Dir(std::string(prefix)));
  for (Entry& e : entries) {
    e.Name = std::string(prefix) + e.Name;
    // A hard link names another member by its full path in the archive, so its target moves with
    // the prefix: "homedir/a" becomes "cpmove-bob/homedir/a". A symlink's target is left as given.
    if (e.Type == Kind::kHardlink) e.Target = std::string(prefix) + e.Target;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<void> Write(archive::ByteSink& sink, const std::vector<Entry>& entries, Compression c) {
  if (c != Compression::kGzipTwoMembers) return WriteTar(sink, entries, c);
  archive::StringSink plain;
  if (auto r = WriteTar(plain, entries, Compression::kNone); !r) return r;
  const std::string_view tar = plain.Data;
  const size_t half = tar.size() / 2;
  // The plain tar is cut in the middle without regard to entry borders, and each half becomes a
  // complete gzip member. A reader that stops after the first member sees only half of the tar.
  for (const std::string_view part : {tar.substr(0, half), tar.substr(half)}) {
    auto member = Gzip(part);
    if (!member) return member.error();
    if (auto r = sink.Write(*member); !r) return r;
  }
  return {};
}

base::Result<std::string> Build(const std::vector<Entry>& entries, Compression c) {
  archive::StringSink sink;
  if (auto r = Write(sink, entries, c); !r) return r.error();
  return std::move(sink.Data);
}

base::Result<void> WriteToFile(const std::string& path, const std::vector<Entry>& entries, Compression c) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::PathError("open", path, errno);
  // The sink works on the descriptor that fd owns, so fd is declared first and closes after the
  // sink is gone.
  archive::FdSink sink(fd.get());
  return Write(sink, entries, c);
}

// The size must not be negative: the cast would turn -1 into a huge length.
std::string FillerBytes(std::string_view name, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  FillerSource(name).Fill(out);
  return out;
}

}  // namespace vestrion::foreignbackup
