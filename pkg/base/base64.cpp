// Base64 by table lookups: bytes fields of RPC frames carry file contents, so every byte of a
// download or an upload goes through here twice. Each step handles a whole group (three
// bytes, four characters): two lookups of a character pair to encode, four lookups joined by
// OR to decode, and no branch per character; a character outside the alphabet is noticed
// once per text, and only then looked for. Where the processor has AVX2, the standard
// alphabet goes 24 bytes (32 characters) per step through vector shuffles first, and the
// tables finish what is left.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/crypto.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VESTRION_BASE64_AVX2 1
#endif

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

// --- AVX2 --------------------------------------------------------------------------------
// The vector forms of the standard alphabet, after Muła and Lemire ("Faster Base64 Encoding
// and Decoding Using AVX2 Instructions"). Each answers how far it got; the tables go on
// from there.

#ifdef VESTRION_BASE64_AVX2

bool HasAvx2() {
  static const bool kHas = __builtin_cpu_supports("avx2") != 0;
  return kHas;
}

// EncodeAvx2 encodes whole steps of 24 bytes from in + from while each step's 32-byte read,
// which starts 4 bytes before the step, stays inside the n bytes; from is at least 4 and a
// multiple of 3. It answers the first byte left unencoded; the characters go to out, 32 per
// step.
__attribute__((target("avx2"))) size_t EncodeAvx2(char* out, const unsigned char* in, size_t from, size_t n) {
  // Each 16-byte lane holds its 12 bytes from its fifth byte on (the lower lane) or its first
  // (the upper): every group of three becomes four bytes b1 b0 b2 b1 ...
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // ... whose four 6-bit values are moved to a byte each ...
  const __m256i mask_ac = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003F03F0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  // ... and turned into characters by adding an offset chosen by the value's range.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_five = _mm256_set1_epi8(25);
  size_t i = from;
  for (; n - i >= 28; i += 24, out += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));  // NOLINT
    const __m256i bytes = _mm256_shuffle_epi8(raw, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, mask_ac), shift_ac);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, mask_bd), shift_bd);
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(values, fifty_one);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, twenty_five));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);  // NOLINT
  }
  return i;
}

// DecodeAvx2 decodes whole steps of 32 characters while at least 48 are left, so that each
// step's 32-byte store (24 bytes and 8 that the next step overwrites) stays inside the
// output. It stops before a step holding a character outside the alphabet, for the tables to
// find; it answers the characters it decoded.
__attribute__((target("avx2"))) size_t DecodeAvx2(unsigned char* out, const unsigned char* in, size_t n) {
  // A character's low and high nibbles each pick a set of classes; a valid one is in none
  // that both pick.
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What the high nibble (less one for '/') adds to a character to make its value.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  // Four 6-bit values join into three bytes: pairs first, then the pairs, then the bytes are
  // put in order and packed to the front.
  const __m256i join_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i join_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  size_t i = 0;
  for (; n - i >= 48; i += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));  // NOLINT
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (_mm256_testz_si256(lo, hi) == 0) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, join_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, join_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), pack);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);  // NOLINT
  }
  return i;
}

#endif  // VESTRION_BASE64_AVX2

// EncodeInto writes the encoding of n bytes at out, which has room for EncodedSize of them,
// and answers how many characters it wrote.
size_t EncodeInto(char* out, const unsigned char* in, size_t n, B64 variant) {
  const EncodeTable& t = UrlAlphabet(variant) ? kUrlEncode : kStdEncode;
  char* o = out;
  size_t i = 0;
#ifdef VESTRION_BASE64_AVX2
  // The vector steps read 4 bytes before the first they encode: the tables do the first two
  // groups.
  if (!UrlAlphabet(variant) && n >= 64 && HasAvx2()) {
    const uint64_t w = LoadBigEndian64(in);
    PutPair(o, t, w >> 52);
    PutPair(o + 2, t, w >> 40);
    PutPair(o + 4, t, w >> 28);
    PutPair(o + 6, t, w >> 16);
    i = EncodeAvx2(o + 8, in, 6, n);
    o = out + i / 3 * 4;
  }
#endif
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
#ifdef VESTRION_BASE64_AVX2
  if (!UrlAlphabet(variant) && HasAvx2()) g = DecodeAvx2(out, in, n) / 4;
#endif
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
