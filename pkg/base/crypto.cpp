#include "pkg/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/base/strings.h"

namespace vestrion::base {
namespace {

// EVP's block coder counts in int; longer inputs go through in pieces of whole groups, so
// only the last piece can carry padding.
constexpr size_t kEncodeChunk = size_t{3} << 20;  // bytes, a multiple of 3
constexpr size_t kDecodeChunk = size_t{4} << 20;  // characters, a multiple of 4

bool Padded(B64 v) {
  return v == B64::kStd || v == B64::kUrl;
}
bool UrlAlphabet(B64 v) {
  return v == B64::kUrl || v == B64::kRawUrl;
}
bool InAlphabet(char c, B64 v) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return UrlAlphabet(v) ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// AllInAlphabet is InAlphabet for every character of text, without a branch or an early exit
// per character, so that the compiler checks many at once: it runs over every byte a large
// bytes field carries.
bool AllInAlphabet(std::string_view text, B64 v) {
  const auto c62 = static_cast<uint8_t>(UrlAlphabet(v) ? '-' : '+');
  const auto c63 = static_cast<uint8_t>(UrlAlphabet(v) ? '_' : '/');
  uint8_t all = 1;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const bool letter = static_cast<uint8_t>((c | 0x20) - 'a') < 26;  // folds 'A'..'Z' onto 'a'..'z'
    const bool digit = static_cast<uint8_t>(c - '0') < 10;
    all &= static_cast<uint8_t>(letter | digit | (c == c62) | (c == c63));
  }
  return all != 0;
}

bool HasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

// OpenSSL's coder reads and writes unsigned bytes.
const unsigned char* Uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());  // NOLINT(*-reinterpret-cast)
}
unsigned char* Uchars(std::string& s, size_t at) {
  return reinterpret_cast<unsigned char*>(s.data() + at);  // NOLINT(*-reinterpret-cast)
}

}  // namespace

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

void AppendBase64(std::string& out, std::string_view data, B64 variant) {
  const size_t first = out.size();
  out.reserve(first + (data.size() + 2) / 3 * 4 + 1);
  for (size_t at = 0; at < data.size(); at += kEncodeChunk) {
    const size_t n = std::min(kEncodeChunk, data.size() - at);
    const size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4 + 1);  // EVP ends what it writes with a NUL
    const int written = EVP_EncodeBlock(Uchars(out, start), Uchars(data.substr(at)), static_cast<int>(n));
    out.resize(start + static_cast<size_t>(written));
  }
  const auto text = out.begin() + static_cast<std::ptrdiff_t>(first);
  if (UrlAlphabet(variant)) {
    std::replace(text, out.end(), '+', '-');
    std::replace(text, out.end(), '/', '_');
  }
  if (!Padded(variant)) {
    while (out.size() > first && out.back() == '=') out.pop_back();
  }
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
  // Line breaks inside the text are ignored, as wrapped base64 is common. Unwrapped text,
  // the usual case, is decoded where it lies.
  std::string unwrapped;
  if (HasLineBreak(text)) {
    unwrapped.reserve(text.size());
    for (const char c : text) {
      if (c != '\r' && c != '\n') unwrapped += c;
    }
    text = unwrapped;
  }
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
  if (!AllInAlphabet(body, variant)) {
    for (size_t k = 0; k < body.size(); ++k) {
      if (!InAlphabet(body[k], variant)) return Errorf("illegal base64 data at input byte %d", k);
    }
  }
  // EVP reads the standard alphabet only.
  std::string translated;
  if (UrlAlphabet(variant)) {
    translated.assign(body);
    std::ranges::replace(translated, '-', '+');
    std::ranges::replace(translated, '_', '/');
    body = translated;
  }

  // EVP decodes whole groups of four; the last, short group (two or three characters) is
  // completed with "=", which EVP counts as zero bits, and the bytes those stand for dropped.
  const size_t whole = body.size() / 4 * 4;
  const size_t tail = body.size() - whole;
  Bytes out(whole / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  for (size_t at = 0; at < whole; at += kDecodeChunk) {
    const size_t n = std::min(kDecodeChunk, whole - at);
    const int got = EVP_DecodeBlock(out.data() + at / 4 * 3, Uchars(body.substr(at)), static_cast<int>(n));
    if (got < 0 || static_cast<size_t>(got) != n / 4 * 3) return New("illegal base64 data");
  }
  if (tail != 0) {
    std::array<unsigned char, 4> group{'=', '=', '=', '='};
    std::copy_n(body.data() + whole, tail, group.begin());
    std::array<unsigned char, 3> bytes{};
    if (EVP_DecodeBlock(bytes.data(), group.data(), static_cast<int>(group.size())) != 3) {
      return New("illegal base64 data");
    }
    std::copy_n(bytes.begin(), tail - 1, out.begin() + static_cast<std::ptrdiff_t>(whole / 4 * 3));
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string HexEncode(const Bytes& data) {
  return HexEncode(AsText(data));
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return New("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    const int hi = HexDigitValue(text[2 * k]);
    const int lo = HexDigitValue(text[2 * k + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: %q", std::string(1, hi < 0 ? text[2 * k] : text[2 * k + 1]));
    }
    out[k] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

Bytes Sha256(std::string_view data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());  // NOLINT
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

Bytes HmacSha256(std::string_view key, std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);  // NOLINT
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vestrion::base
