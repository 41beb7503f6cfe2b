// Argon2id password hashes in the PHC string form:
//
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>     (salt and key: unpadded standard base64)
//
// Hash makes such a string with the default costs; Verify checks a password against any
// string of this form, with the costs the string names, within bounds that keep a hostile
// string from exhausting the host (see Bounds); TimingDecoy spends the cost of one check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/crypto.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::passhash {

// Sentinels of Verify; every error means "no match" to callers.
inline const base::Error ErrInvalidHash = base::Sentinel("passhash: invalid argon2id hash format");
inline const base::Error ErrIncompatibleVersion = base::Sentinel("passhash: incompatible argon2id hash");

inline constexpr uint32_t kVersion = 19;  // Argon2 1.3
// Costs and sizes of the strings Hash writes.
inline constexpr uint32_t kMemoryKiB = 19456;
inline constexpr uint32_t kPasses = 2;
inline constexpr uint8_t kLanes = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// Bounds of what Verify derives. A stored string names its own costs, so these keep a
// crafted one from asking for gigabytes or minutes of work; strings outside them are
// reported as ErrInvalidHash.
struct Bounds {
  static constexpr uint32_t kMaxMemoryKiB = 131072;  // 128 MiB
  static constexpr uint32_t kMaxPasses = 10;
  static constexpr uint32_t kMaxLanes = 16;
  static constexpr size_t kMinSaltBytes = 8;
  static constexpr size_t kMinKeyBytes = 4;  // the shortest output Argon2 defines
};

// SaltSource fills a salt; the default reads the kernel's secure random source.
using SaltSource = std::function<base::Result<base::Bytes>(size_t)>;

// Hash derives a 32-byte key with a fresh 16-byte salt and the default costs. Any password is
// accepted, the empty one included.
base::Result<std::string> Hash(std::string_view password, const SaltSource& salt_source = base::RandomBytes);

// Verify reports whether password matches encoded. A wrong password gives false without
// error; an error (then false) comes from a string that cannot be checked.
base::Result<bool> Verify(std::string_view encoded, std::string_view password);

// TimingDecoy derives a key as Hash would (with an all-zero salt), so that a login for an
// unknown user costs as much as a wrong password. Callers discard the key; it is returned so
// that the work done can be checked (empty when the derivation failed).
base::Bytes TimingDecoy(std::string_view password);

// PHC is the content of a decoded string.
struct PHC {
  base::Bytes Salt;
  base::Bytes Key;
  uint32_t MemoryKiB = 0;
  uint32_t Passes = 0;
  uint8_t Lanes = 0;
};

std::string EncodePHC(const base::Bytes& salt, const base::Bytes& key, uint32_t memory_kib, uint32_t passes,
                      uint8_t lanes);
// DecodePHC parses the string form; costs are range-checked for their types only.
base::Result<PHC> DecodePHC(std::string_view encoded);

}  // namespace vestrion::passhash
