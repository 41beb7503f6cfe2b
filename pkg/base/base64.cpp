// Base64 by table lookups: bytes fields of RPC frames carry file contents, so every byte of a
// download or an upload goes through here twice. Each step handles a whole group (three
// bytes, four characters): two lookups of a character pair to encode, four lookups joined by
// OR to decode, and no branch per character; a character outside the alphabet is noticed
// once per text, and only then looked for.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/crypto.h"

namespace vestrion::base {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool Padded(B64 v) {
  return v == B64::kStd || v == B64::kUrl;
}
bool UrlAlphabet(B64 v) {
  return v == B64::kUrl || v == B64::kRawUrl;
}

// --- Encoding ----------------------------------------------------------------------------

// EncodeTable gives the two characters of every 12-bit value: a group is two lookups.
struct EncodeTable {
  std::array<std::array<char, 2>, 4096> Pairs{};
  std::array<char, 64> Chars{};
};

constexpr EncodeTable MakeEncodeTable(std::string_view alphabet) {
  EncodeTable t;
  for (size_t v = 0; v < 4096; ++v) t.Pairs[v] = {alphabet[v >> 6], alphabet[v & 63]};
  for (size_t v = 0; v < 64; ++v) t.Chars[v] = alphabet[v];
  return t;
}

constexpr EncodeTable kStdEncode = MakeEncodeTable(kStdAlphabet);
constexpr EncodeTable kUrlEncode = MakeEncodeTable(kUrlAlphabet);

// LoadBigEndian64 reads 8 bytes as one big-endian number: the first byte in the top bits.
uint64_t LoadBigEndian64(const unsigned char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

void PutPair(char* out, const EncodeTable& t, uint64_t v12) {
  std::memcpy(out, t.Pairs[v12 & 0xfff].data(), 2);
}

// EncodeInto writes the encoding of n bytes at out, which has room for EncodedSize of them,
// and answers how many characters it wrote.
size_t EncodeInto(char* out, const unsigned char* in, size_t n, B64 variant) {
  const EncodeTable& t = UrlAlphabet(variant) ? kUrlEncode : kStdEncode;
  char* o = out;
  size_t i = 0;
  // Two groups per step from one 8-byte read, while 8 bytes are there to read.
  for (; n - i >= 8; i += 6, o += 8) {
    const uint64_t w = LoadBigEndian64(in + i);
    PutPair(o, t, w >> 52);
    PutPair(o + 2, t, w >> 40);
    PutPair(o + 4, t, w >> 28);
    PutPair(o + 6, t, w >> 16);
  }
  for (; n - i >= 3; i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    PutPair(o, t, v >> 12);
    PutPair(o + 2, t, v);
  }
  const size_t left = n - i;
  if (left == 0) return static_cast<size_t>(o - out);
  const uint32_t v = (uint32_t{in[i]} << 16) | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  *o++ = t.Chars[v >> 18];
  *o++ = t.Chars[(v >> 12) & 63];
  if (left == 2) *o++ = t.Chars[(v >> 6) & 63];
  if (Padded(variant)) {
    if (left == 1) *o++ = '=';
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

size_t EncodedSize(size_t n, B64 variant) {
  if (Padded(variant)) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// --- Decoding ----------------------------------------------------------------------------

// A character outside the alphabet sets this bit, above the three bytes a group decodes to.
constexpr uint32_t kBad = 0x01000000;

// DecodeTable places each character's six bits where they land in the group's three bytes,
// the first byte lowest: a group is four lookups joined by OR. Bytes are put in memory
// order by StoreGroup.
struct DecodeTable {
  std::array<std::array<uint32_t, 256>, 4> At{};
};

constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
  DecodeTable t;
  for (auto& column : t.At) column.fill(kBad);
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(alphabet[v]);
    t.At[0][c] = v << 2;
    t.At[1][c] = (v >> 4) | ((v & 0xf) << 12);
    t.At[2][c] = ((v >> 2) << 8) | ((v & 3) << 22);
    t.At[3][c] = v << 16;
  }
  return t;
}

constexpr DecodeTable kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kUrlDecode = MakeDecodeTable(kUrlAlphabet);

uint32_t DecodeGroup(const DecodeTable& t, const unsigned char* p) {
  return t.At[0][p[0]] | t.At[1][p[1]] | t.At[2][p[2]] | t.At[3][p[3]];
}

// StoreGroup writes four bytes: the group's three and one that the next group overwrites.
void StoreGroup(unsigned char* out, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof v);
}

// DecodeInto decodes text, whose length is not 1 more than a multiple of 4, into out, which
// has room for its bytes; false when a character is outside the alphabet.
bool DecodeInto(unsigned char* out, const unsigned char* in, size_t n, B64 variant) {
  const DecodeTable& t = UrlAlphabet(variant) ? kUrlDecode : kStdDecode;
  const size_t groups = n / 4;
  uint32_t seen = 0;
  size_t g = 0;
  // All groups but the last may write a fourth byte; two per step keep the lookups of one
  // group from waiting on the other's store.
  for (; g + 2 < groups; g += 2) {
    const uint32_t a = DecodeGroup(t, in + 4 * g);
    const uint32_t b = DecodeGroup(t, in + 4 * g + 4);
    seen |= a | b;
    StoreGroup(out + 3 * g, a);
    StoreGroup(out + 3 * g + 3, b);
  }
  for (; g < groups; ++g) {
    const uint32_t v = DecodeGroup(t, in + 4 * g);
    seen |= v;
    std::array<unsigned char, 4> bytes{};
    StoreGroup(bytes.data(), v);
    std::memcpy(out + 3 * g, bytes.data(), 3);
  }
  const size_t tail = n % 4;  // 0, 2 or 3 characters; the bits past the last byte go unchecked
  if (tail != 0) {
    const unsigned char* p = in + 4 * groups;
    const uint32_t v = t.At[0][p[0]] | t.At[1][p[1]] | (tail == 3 ? t.At[2][p[2]] : 0);
    seen |= v;
    std::array<unsigned char, 4> bytes{};
    StoreGroup(bytes.data(), v);
    std::memcpy(out + 3 * groups, bytes.data(), tail - 1);
  }
  return (seen & kBad) == 0;
}

bool InAlphabet(char c, B64 v) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return UrlAlphabet(v) ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

bool HasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

const unsigned char* Uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());  // NOLINT(*-reinterpret-cast)
}

// DecodeUnwrapped decodes text that holds no line break, or fails at the first fault.
Result<Bytes> DecodeUnwrapped(std::string_view text, B64 variant) {
  std::string_view body = text;
  if (Padded(variant)) {
    if (body.size() % 4 != 0) return Errorf("illegal base64 data at input byte %d", body.size());
    size_t pad = 0;
    while (pad < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pad;
    }
  }
  if (body.size() % 4 == 1) return Errorf("illegal base64 data at input byte %d", body.size() - 1);
  const size_t tail = body.size() % 4;
  Bytes out(body.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  if (DecodeInto(out.data(), Uchars(body), body.size(), variant)) return out;
  const auto bad = std::ranges::find_if(body, [&](char c) { return !InAlphabet(c, variant); });
  return Errorf("illegal base64 data at input byte %d", bad - body.begin());
}

}  // namespace

void AppendBase64(std::string& out, std::string_view data, B64 variant) {
  const size_t first = out.size();
  out.resize_and_overwrite(first + EncodedSize(data.size(), variant), [&](char* p, size_t /*room*/) {
    return first + EncodeInto(p + first, Uchars(data), data.size(), variant);
  });
}

std::string Base64Encode(std::string_view data, B64 variant) {
  std::string out;
  AppendBase64(out, data, variant);
  return out;
}

std::string Base64Encode(const Bytes& data, B64 variant) {
  return Base64Encode(AsText(data), variant);
}

Result<Bytes> Base64Decode(std::string_view text, B64 variant) {
  // Line breaks inside the text are ignored, as wrapped base64 is common. They are outside
  // the alphabet, so unwrapped text, the usual case, is decoded where it lies at the first
  // try, and only text that fails is looked at for them.
  auto decoded = DecodeUnwrapped(text, variant);
  if (decoded || !HasLineBreak(text)) return decoded;
  std::string unwrapped;
  unwrapped.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') unwrapped += c;
  }
  return DecodeUnwrapped(unwrapped, variant);
}

}  // namespace vestrion::base
