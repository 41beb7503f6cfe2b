// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, 6 digits, 30-second steps.
#include <liboath/oath.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "panel/internal/auth/auth.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace vestrion::auth {
namespace {

constexpr size_t kSecretBytes = 20;
constexpr int64_t kStepSeconds = 30;
constexpr size_t kDigits = 6;
constexpr uint32_t kModulus = 1'000'000;

// liboath hands back malloc'ed text. Its base32 coder keeps no library state, so it needs
// no oath_init.
struct FreeText {
  void operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
using OathText = std::unique_ptr<char, FreeText>;

// Base32Encode gives RFC 4648 text without padding, as secrets are handed out.
base::Result<std::string> Base32Encode(const base::Bytes& data) {
  char* out = nullptr;
  size_t len = 0;
  const int rc = oath_base32_encode(reinterpret_cast<const char*>(data.data()), data.size(), &out,  // NOLINT
                                    &len);
  const OathText owned(out);
  if (rc != OATH_OK) return base::Errorf("base32: %s", oath_strerror(rc));
  std::string text(out, len);
  while (text.ends_with('=')) text.pop_back();
  return text;
}

// DecodeSecret reads a secret as users may type it: blanks around it, lower case, padding
// left out. liboath would also skip blanks inside and take padding before the last group;
// a secret is one word with padding only at its end, so those are refused first.
std::optional<base::Bytes> DecodeSecret(std::string_view secret) {
  std::string text(base::Trim(secret));
  if (text.find(' ') != std::string::npos) return std::nullopt;
  const size_t pad = text.find('=');
  if (pad != std::string::npos && text.find_first_not_of('=', pad) != std::string::npos) return std::nullopt;
  while (text.size() % 8 != 0) text += '=';
  char* out = nullptr;
  size_t len = 0;
  const int rc = oath_base32_decode(text.data(), text.size(), &out, &len);
  const OathText owned(out);
  if (rc != OATH_OK) return std::nullopt;
  const auto* bytes =
      reinterpret_cast<const uint8_t*>(out);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return base::Bytes(bytes, bytes + len);
}

std::string HOTP(const base::Bytes& key, uint64_t counter) {
  std::array<uint8_t, 8> msg{};
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(), &mac_len);
  const size_t offset = mac[mac_len - 1] & 0x0F;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code = std::to_string(binary % kModulus);
  return std::string(kDigits - code.size(), '0') + code;
}

int64_t Step(base::Time t) {
  const int64_t unix = t.Unix();
  return unix >= 0 ? unix / kStepSeconds : (unix - kStepSeconds + 1) / kStepSeconds;
}

// EscapeComponent percent-escapes all but the unreserved characters, so a space is %20.
std::string EscapeComponent(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string TOTPURI(std::string_view account_label, std::string_view secret) {
  const std::string issuer = EscapeComponent(kTOTPIssuer);
  return "otpauth://totp/" + issuer + ":" + EscapeComponent(account_label) +
         "?algorithm=SHA1&digits=6&issuer=" + issuer + "&period=30&secret=" + EscapeComponent(secret);
}

base::Result<EnrollmentSecret> GenerateTOTPSecret(std::string_view account_label) {
  if (account_label.empty()) return base::New("auth: account label is required for TOTP enrollment");
  auto key = base::RandomBytes(kSecretBytes);
  if (!key) return base::Errorf("auth: generate totp: %w", key.error());
  auto secret = Base32Encode(*key);
  if (!secret) return base::Errorf("auth: generate totp: %w", secret.error());
  std::string uri = TOTPURI(account_label, *secret);
  return EnrollmentSecret{.Secret = std::move(*secret), .OTPAuthURL = std::move(uri)};
}

std::optional<std::string> TOTPCode(std::string_view secret, base::Time t) {
  auto key = DecodeSecret(secret);
  if (!key) return std::nullopt;
  return HOTP(*key, static_cast<uint64_t>(Step(t)));
}

std::optional<int64_t> MatchTOTP(std::string_view secret, std::string_view code, base::Time now) {
  if (secret.empty() || code.empty()) return std::nullopt;
  const std::string_view given = base::Trim(code);
  if (given.size() != kDigits) return std::nullopt;
  auto key = DecodeSecret(secret);
  if (!key) return std::nullopt;
  const int64_t step = Step(now);
  std::optional<int64_t> matched;
  for (const int64_t s : {step, step + 1, step - 1}) {
    // Every candidate is compared, in constant time, so timing tells nothing.
    if (base::ConstantTimeEqual(HOTP(*key, static_cast<uint64_t>(s)), given) && !matched) matched = s;
  }
  return matched;
}

bool VerifyTOTP(std::string_view secret, std::string_view code, base::Time now) {
  return MatchTOTP(secret, code, now).has_value();
}

}  // namespace vestrion::auth
