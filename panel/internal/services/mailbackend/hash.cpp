/*
 * Turns a plain mailbox password into scheme-prefixed bcrypt text: it refuses input bcrypt would
 * not read in full, draws a fresh salt, then hashes with that salt.
 */
#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "panel/internal/services/mailbackend/mailbackend.h"
#include "pkg/base/error.h"

namespace vestrion::mailbackend {
namespace {

constexpr std::string_view kScheme = "{BLF-CRYPT}";
constexpr unsigned long kCost = 10;  // NOLINT(google-runtime-int): crypt_gensalt's type
constexpr size_t kMaxPasswordBytes = 72;

base::Error HashError(std::string_view what) {
  return base::Errorf("mail: hash password: %s", what);
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  // The limit counts bytes, not characters: 40 two-byte letters make 80 bytes and are refused.
  if (password.size() > kMaxPasswordBytes) return HashError("password is longer than 72 bytes");
  // crypt_rn reads a C string, so "ab", NUL, "cd" would hash the same as "ab".
  if (password.find('\0') != std::string_view::npos) return HashError("password holds a NUL byte");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // A null random source has libcrypt draw the salt from the system's generator.
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt.data(), static_cast<int>(salt.size())) == nullptr) {
    return HashError(std::strerror(errno));
  }
  // crypt_data is tens of kilobytes, hence the heap.
  auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char* hashed = crypt_rn(text.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  // libcrypt can also report failure as a string starting with '*', which must not be stored as a
  // hash.
  if (hashed == nullptr || hashed[0] == '*') return HashError("bcrypt failed");
  return std::string(kScheme) + hashed;
}

}  // namespace vestrion::mailbackend
