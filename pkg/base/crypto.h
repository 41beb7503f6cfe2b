// Secure random bytes, base64, hex, SHA-256 and HMAC-SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::base {

using Bytes = std::vector<uint8_t>;

// RandomBytes draws n bytes from the kernel's secure random source.
Result<Bytes> RandomBytes(size_t n);

enum class B64 {
  kStd,     // standard alphabet, "=" padding
  kRawStd,  // standard alphabet, no padding
  kUrl,     // URL-safe alphabet, "=" padding
  kRawUrl,  // URL-safe alphabet, no padding
};

std::string Base64Encode(std::string_view data, B64 variant = B64::kStd);
// AppendBase64 writes the encoding of data at the end of out, as Base64Encode would return it.
void AppendBase64(std::string& out, std::string_view data, B64 variant = B64::kStd);
std::string Base64Encode(const Bytes& data, B64 variant = B64::kStd);
// Base64Decode fails on characters outside the alphabet and on padding where the variant
// has none (or missing where it requires it); line breaks are skipped.
Result<Bytes> Base64Decode(std::string_view text, B64 variant = B64::kStd);

std::string HexEncode(std::string_view data);
std::string HexEncode(const Bytes& data);
Result<Bytes> HexDecode(std::string_view text);

Bytes Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Bytes HmacSha256(std::string_view key, std::string_view data);

// ConstantTimeEqual compares without an early exit (lengths may differ: then false).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()),
          b.size()};  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace vestrion::base
