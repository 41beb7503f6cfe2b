#include "pkg/passhash/passhash.h"

#include <argon2.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/base/parseint.h"

namespace vestrion::passhash {
namespace {

// Derive fills out with the Argon2id key of password (no secret, no associated data).
// libargon2 takes any salt length and lane count a stored string may carry; on this
// platform it also measured faster than libsodium for the default costs.
base::Error Derive(std::string_view password, const base::Bytes& salt, uint32_t memory_kib, uint32_t passes,
                   uint32_t lanes, base::Bytes& out) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || out.size() > kMax) {
    return base::New("passhash: argon2id: input too long");
  }
  const int rc = argon2id_hash_raw(passes, memory_kib, lanes, password.data(), password.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return base::Errorf("passhash: argon2id: %s", argon2_error_message(rc));
  return {};
}

// ReadNumber reads unsigned decimal digits at the front of s (no sign), advancing s.
template <typename U>
std::optional<U> ReadNumber(std::string_view& s) {
  const size_t digits = std::min(s.find_first_not_of("0123456789"), s.size());
  const auto v = base::ParseInt<U>(s.substr(0, digits));
  if (!v) return std::nullopt;
  s.remove_prefix(digits);
  return *v;
}

bool Consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t pos; (pos = s.find('$')) != std::string_view::npos;) {
    parts.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  parts.push_back(s);
  return parts;
}

// ReadVersion reads "v=" and a signed decimal; nullopt when there is no number.
std::optional<int64_t> ReadVersion(std::string_view piece) {
  if (!Consume(piece, "v=")) return std::nullopt;
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  const auto v = ReadNumber<uint64_t>(piece);
  if (!v) return std::nullopt;
  // Any number but 19 only has to compare unequal, so huge ones are clamped.
  const auto magnitude = static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
  return negative ? -magnitude : magnitude;
}

// ReadCosts reads "m=<u32>,t=<u32>,p=<u8>" into phc.
bool ReadCosts(std::string_view piece, PHC& phc) {
  if (!Consume(piece, "m=")) return false;
  const auto m = ReadNumber<uint32_t>(piece);
  if (!m || !Consume(piece, ",t=")) return false;
  const auto t = ReadNumber<uint32_t>(piece);
  if (!t || !Consume(piece, ",p=")) return false;
  const auto p = ReadNumber<uint8_t>(piece);
  if (!p) return false;
  phc.MemoryKiB = *m;
  phc.Passes = *t;
  phc.Lanes = *p;
  return true;
}

// WithinBounds refuses costs that Argon2 cannot run or that would let a stored string ask
// for more memory or time than a login may spend.
bool WithinBounds(const PHC& phc) {
  return phc.Passes >= 1 && phc.Passes <= Bounds::kMaxPasses && phc.Lanes >= 1 &&
         phc.Lanes <= Bounds::kMaxLanes && phc.MemoryKiB >= 8U * phc.Lanes &&
         phc.MemoryKiB <= Bounds::kMaxMemoryKiB && phc.Salt.size() >= Bounds::kMinSaltBytes &&
         phc.Key.size() >= Bounds::kMinKeyBytes;
}

}  // namespace

std::string EncodePHC(const base::Bytes& salt, const base::Bytes& key, uint32_t memory_kib, uint32_t passes,
                      uint8_t lanes) {
  return base::Format("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kVersion, memory_kib, passes, lanes,
                      base::Base64Encode(salt, base::B64::kRawStd),
                      base::Base64Encode(key, base::B64::kRawStd));
}

base::Result<PHC> DecodePHC(std::string_view encoded) {
  const std::vector<std::string_view> parts = SplitDollar(encoded);
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return ErrInvalidHash;

  const auto version = ReadVersion(parts[2]);
  if (!version) return ErrInvalidHash;
  if (*version != kVersion) return ErrIncompatibleVersion;

  PHC phc;
  if (!ReadCosts(parts[3], phc)) return ErrInvalidHash;

  auto salt = base::Base64Decode(parts[4], base::B64::kRawStd);
  if (!salt) return ErrInvalidHash;
  auto key = base::Base64Decode(parts[5], base::B64::kRawStd);
  if (!key) return ErrInvalidHash;
  phc.Salt = std::move(*salt);
  phc.Key = std::move(*key);
  return phc;
}

base::Result<std::string> Hash(std::string_view password, const SaltSource& salt_source) {
  auto salt = salt_source(kSaltBytes);
  if (!salt) return base::Errorf("passhash: read salt: %w", salt.error());
  if (salt->size() != kSaltBytes) return base::Errorf("passhash: read salt: got %d bytes", salt->size());
  base::Bytes key(kKeyBytes);
  if (base::Error err = Derive(password, *salt, kMemoryKiB, kPasses, kLanes, key)) return err;
  return EncodePHC(*salt, key, kMemoryKiB, kPasses, kLanes);
}

base::Result<bool> Verify(std::string_view encoded, std::string_view password) {
  auto phc = DecodePHC(encoded);
  if (!phc) return phc.error();
  if (!WithinBounds(*phc)) return ErrInvalidHash;
  base::Bytes derived(phc->Key.size());
  if (base::Error err = Derive(password, phc->Salt, phc->MemoryKiB, phc->Passes, phc->Lanes, derived)) {
    return err;
  }
  return base::ConstantTimeEqual(base::AsText(derived), base::AsText(phc->Key));
}

base::Bytes TimingDecoy(std::string_view password) {
  const base::Bytes zero_salt(kSaltBytes, 0);
  base::Bytes key(kKeyBytes);
  if (Derive(password, zero_salt, kMemoryKiB, kPasses, kLanes, key)) return {};
  return key;
}

}  // namespace vestrion::passhash
