#include "pkg/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

namespace vestrion::base {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool Padded(B64 v) {
  return v == B64::kStd || v == B64::kUrl;
}
std::string_view Alphabet(B64 v) {
  return (v == B64::kUrl || v == B64::kRawUrl) ? kUrlAlphabet : kStdAlphabet;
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

std::string Base64Encode(std::string_view data, B64 variant) {
  const std::string_view abc = Alphabet(variant);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (Padded(variant)) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (Padded(variant)) out += "=";
  }
  return out;
}

std::string Base64Encode(const Bytes& data, B64 variant) {
  return Base64Encode(AsText(data), variant);
}

Result<Bytes> Base64Decode(std::string_view text, B64 variant) {
  std::array<int, 256> rev{};
  rev.fill(-1);
  const std::string_view abc = Alphabet(variant);
  for (size_t k = 0; k < abc.size(); ++k) rev[static_cast<unsigned char>(abc[k])] = static_cast<int>(k);

  // Line breaks inside the text are ignored, as wrapped base64 is common.
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  std::string_view body = clean;
  if (Padded(variant)) {
    if (body.size() % 4 != 0) return Errorf("illegal base64 data at input byte %d", body.size());
    size_t pad = 0;
    while (pad < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pad;
    }
  }
  if (body.size() % 4 == 1) return Errorf("illegal base64 data at input byte %d", body.size() - 1);
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < body.size(); ++k) {
    const int v = rev[static_cast<unsigned char>(body[k])];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", k);
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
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
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return New("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    const int hi = nib(text[2 * k]);
    const int lo = nib(text[2 * k + 1]);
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
