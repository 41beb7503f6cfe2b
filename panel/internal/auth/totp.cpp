// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, 6 digits, 30-second steps.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "panel/internal/auth/auth.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace vestrion::auth {
namespace {

constexpr size_t kSecretBytes = 20;
constexpr int64_t kStepSeconds = 30;
constexpr size_t kDigits = 6;
constexpr uint32_t kModulus = 1'000'000;
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Base32Encode(const base::Bytes& data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Base32Decode reads padded RFC 4648 text; a quantum may end early only with a valid
// number of characters (2, 4, 5 or 7) followed by padding to its end.
std::optional<base::Bytes> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  base::Bytes out;
  for (size_t q = 0; q < text.size(); q += 8) {
    const std::string_view quantum = text.substr(q, 8);
    size_t data = quantum.find('=');
    if (data == std::string_view::npos) data = 8;
    if (data < 8) {
      const bool last = q + 8 == text.size();
      const bool padded = quantum.find_first_not_of('=', data) == std::string_view::npos;
      if (!last || !padded || (data != 2 && data != 4 && data != 5 && data != 7)) return std::nullopt;
    }
    uint64_t buffer = 0;
    for (size_t i = 0; i < data; ++i) {
      const int v = Base32Value(quantum[i]);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 5) | static_cast<uint64_t>(v);
    }
    const size_t bits = data * 5;
    const size_t bytes = bits / 8;
    buffer >>= bits % 8;
    for (size_t i = bytes; i > 0; --i) out.push_back(static_cast<uint8_t>(buffer >> ((i - 1) * 8)));
  }
  return out;
}

// DecodeSecret reads a secret as users may type it: blanks around it, lower case, padding
// left out.
std::optional<base::Bytes> DecodeSecret(std::string_view secret) {
  std::string text(base::Trim(secret));
  while (text.size() % 8 != 0) text += '=';
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Base32Decode(text);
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
  std::string secret = Base32Encode(*key);
  std::string uri = TOTPURI(account_label, secret);
  return EnrollmentSecret{.Secret = std::move(secret), .OTPAuthURL = std::move(uri)};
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
