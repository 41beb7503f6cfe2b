/*
 * Draws random bytes, converts between bytes and hex, and computes SHA-256 digests and HMACs
 * through OpenSSL. Both HexEncode forms and Sha256Hex end in the one string_view encoder. The
 * functions share no state, so they need no order of calls.
 */
#include "pkg/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

#include "pkg/base/strings.h"

namespace vestrion::base {

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass fills the rest from offset got; n of
  // 0 makes no call.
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

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    // char may be signed; without this cast, bytes from 0x80 up would give negative table indexes.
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
    // Joins two four-bit values: "6C" gives 6 << 4 | 12 = 108, the letter l.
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
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vestrion::base
