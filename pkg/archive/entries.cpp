// The entry stream: frames of one kind byte, a little-endian 32-bit length and the payload.
//   'H' an entry's header: type, whether its size is declared, mode, uid, gid, modification
//       time, size, then the name and the link target, each after its 32-bit length;
//   'D' a piece of the current entry's content (1 to kMaxFrameData bytes);
//   'E' the end of the archive (empty);
//   'F' the decoder's failure (its text), which ends the stream.
#include "pkg/archive/entries.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

namespace vestrion::archive {

namespace {

constexpr char kHeader = 'H';
constexpr char kData = 'D';
constexpr char kEnd = 'E';
constexpr char kFailure = 'F';
constexpr size_t kHeadBytes = 5;
constexpr size_t kFixedHeader = 1 + 1 + 4 + 4 + 4 + 8 + 8;
constexpr size_t kMaxHeader = kFixedHeader + 4 + kMaxFrameName + 4 + kMaxFrameName;

template <typename T>
void Put(std::string& out, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(u & 0xff));
    u = static_cast<U>(u >> 8);
  }
}

// Cursor takes a frame's payload apart, failing on any byte too few.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  template <typename T>
  bool Get(T& v) {
    using U = std::make_unsigned_t<T>;
    if (data_.size() < sizeof(T)) return false;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      u |= static_cast<U>(static_cast<U>(static_cast<uint8_t>(data_[i])) << (8 * i));
    v = static_cast<T>(u);
    data_.remove_prefix(sizeof(T));
    return true;
  }
  bool Text(std::string& v) {
    uint32_t n = 0;
    if (!Get(n) || n > kMaxFrameName || data_.size() < n) return false;
    v.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool Done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

base::Result<void> WriteFrame(ByteSink& out, char kind, std::string_view payload) {
  std::string head;
  head.push_back(kind);
  Put(head, static_cast<uint32_t>(payload.size()));
  if (auto ok = out.Write(head); !ok) return ok;
  if (payload.empty()) return {};
  return out.Write(payload);
}

std::string EncodeHeader(const EntryHeader& h) {
  std::string p;
  p.reserve(kFixedHeader + 8 + h.Name.size() + h.LinkTarget.size());
  Put(p, static_cast<uint8_t>(h.Type));
  Put(p, static_cast<uint8_t>(h.SizeKnown ? 1 : 0));
  Put(p, h.Mode);
  Put(p, h.UID);
  Put(p, h.GID);
  Put(p, h.ModTime);
  Put(p, h.Size);
  Put(p, static_cast<uint32_t>(h.Name.size()));
  p += h.Name;
  Put(p, static_cast<uint32_t>(h.LinkTarget.size()));
  p += h.LinkTarget;
  return p;
}

std::optional<EntryHeader> DecodeHeader(std::string_view payload) {
  Cursor c(payload);
  EntryHeader h;
  uint8_t type = 0;
  uint8_t size_known = 0;
  if (!c.Get(type) || !c.Get(size_known) || !c.Get(h.Mode) || !c.Get(h.UID) || !c.Get(h.GID) ||
      !c.Get(h.ModTime) || !c.Get(h.Size) || !c.Text(h.Name) || !c.Text(h.LinkTarget) || !c.Done())
    return std::nullopt;
  if (type > static_cast<uint8_t>(EntryType::kOther) || size_known > 1 || h.Size < 0) return std::nullopt;
  h.Type = static_cast<EntryType>(type);
  h.SizeKnown = size_known == 1;
  return h;
}

const base::Error kBadStream = base::New("archive: entry stream: malformed frame");

}  // namespace

base::Result<void> EncodeFailure(ByteSink& out, const base::Error& err) {
  const std::string& text = err.Message();
  (void)WriteFrame(out, kFailure, std::string_view(text).substr(0, kMaxFrameFailure));
  return err;
}

base::Result<void> EncodeEntries(EntrySource& src, ByteSink& out, bool names_only) {
  std::vector<char> buf(kMaxFrameData);
  for (;;) {
    auto next = src.Next();
    if (!next) return EncodeFailure(out, next.error());
    if (!*next) return WriteFrame(out, kEnd, {});
    const EntryHeader& h = **next;
    if (h.Name.size() > kMaxFrameName || h.LinkTarget.size() > kMaxFrameName)
      return EncodeFailure(out, base::New("archive: entry name too long"));
    if (auto ok = WriteFrame(out, kHeader, EncodeHeader(h)); !ok) return ok;
    if (names_only) continue;
    for (;;) {
      auto n = src.Content().Read(buf);
      if (!n) return EncodeFailure(out, n.error());
      if (*n == 0) break;
      if (auto ok = WriteFrame(out, kData, {buf.data(), *n}); !ok) return ok;
    }
  }
}

base::Result<void> FrameSource::ReadExactly(std::span<char> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = in_.Read(buf.subspan(have));
    if (!n) return n.error();
    if (*n == 0) return base::New("archive: entry stream ended early");
    have += *n;
  }
  return {};
}

base::Result<FrameSource::FrameHead> FrameSource::ReadHead() {
  if (pending_) return *std::exchange(pending_, std::nullopt);
  if (ended_) return kBadStream;
  std::array<char, kHeadBytes> raw{};
  if (auto ok = ReadExactly(raw); !ok) return ok.error();
  FrameHead head{.Kind = raw[0], .Length = 0};
  Cursor c({raw.data() + 1, 4});
  c.Get(head.Length);
  return head;
}

base::Error FrameSource::Failure(uint32_t length) {
  if (length > kMaxFrameFailure) return kBadStream;
  std::string text(length, '\0');
  if (auto ok = ReadExactly(text); !ok) return ok.error();
  ended_ = true;
  failed_ = true;
  return base::New(text.empty() ? std::string("archive: the decoder failed") : text);
}

base::Result<std::optional<EntryHeader>> FrameSource::Next() {
  if (data_left_ > 0) {
    std::vector<char> skip(data_left_);
    if (auto ok = ReadExactly(skip); !ok) return ok.error();
    data_left_ = 0;
  }
  for (;;) {
    if (ended_) return std::optional<EntryHeader>();
    auto head = ReadHead();
    if (!head) return head.error();
    switch (head->Kind) {
      case kData: {
        // The rest of an entry nobody read: skipped.
        if (!in_entry_ || head->Length == 0 || head->Length > kMaxFrameData) return kBadStream;
        std::vector<char> skip(head->Length);
        if (auto ok = ReadExactly(skip); !ok) return ok.error();
        continue;
      }
      case kHeader: {
        if (head->Length > kMaxHeader) return kBadStream;
        std::string payload(head->Length, '\0');
        if (auto ok = ReadExactly(payload); !ok) return ok.error();
        auto h = DecodeHeader(payload);
        if (!h) return kBadStream;
        in_entry_ = true;
        data_left_ = 0;
        return std::optional<EntryHeader>(std::move(*h));
      }
      case kEnd:
        if (head->Length != 0) return kBadStream;
        ended_ = true;
        in_entry_ = false;
        return std::optional<EntryHeader>();
      case kFailure:
        return Failure(head->Length);
      default:
        return kBadStream;
    }
  }
}

base::Result<size_t> FrameSource::ReadContent(std::span<char> buf) {
  if (!in_entry_ || buf.empty()) return size_t{0};
  while (data_left_ == 0) {
    auto head = ReadHead();
    if (!head) return head.error();
    if (head->Kind == kFailure) return Failure(head->Length);
    if (head->Kind != kData) {
      // The entry's content ends where the next frame begins; Next takes that frame.
      pending_ = *head;
      in_entry_ = false;
      return size_t{0};
    }
    if (head->Length == 0 || head->Length > kMaxFrameData) return kBadStream;
    data_left_ = head->Length;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(data_left_, buf.size()));
  if (auto ok = ReadExactly(buf.first(want)); !ok) return ok.error();
  data_left_ -= want;
  return want;
}

}  // namespace vestrion::archive
