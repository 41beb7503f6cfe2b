// The backup key: one AES-256 key of the panel's own, kept in a file beside panel.db, with
// which every secret stored in the panel's database is sealed (AES-256-GCM).
//
//   auto key = backupkey::Load("");                  // reads or creates the key file
//   auto sealed = key->Encrypt(base::Bytes{...});    // nonce | ciphertext | tag
//   auto plain = key->Decrypt(*sealed);
//
// A Material is never changed after Load, so any number of threads may seal and open with
// it at once; each call builds its own cipher state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/crypto.h"
#include "pkg/base/result.h"

namespace vestrion::backupkey {

inline constexpr std::string_view kDefaultPath = "/var/lib/vestrion/backup.key";
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// A sealed value is this much longer than its plaintext.
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

inline const base::Error ErrCiphertextTooShort = base::Sentinel("backupkey: ciphertext too short");
// A wrong key, altered bytes or a missing tag: GCM cannot tell these apart.
inline const base::Error ErrAuthentication = base::Sentinel("backupkey: message authentication failed");

struct Material {
  std::array<uint8_t, kKeySize> Key{};

  // Encrypt seals plaintext under a fresh random nonce, without additional data.
  base::Result<base::Bytes> Encrypt(std::string_view plaintext) const;
  base::Result<base::Bytes> Encrypt(const base::Bytes& plaintext) const {
    return Encrypt(base::AsText(plaintext));
  }
  // Decrypt opens what Encrypt sealed; no plaintext comes back with an error.
  base::Result<base::Bytes> Decrypt(std::string_view sealed) const;
  base::Result<base::Bytes> Decrypt(const base::Bytes& sealed) const { return Decrypt(base::AsText(sealed)); }

  // SealText and OpenText: a secret kept in a text column, as the standard base64 text of its
  // sealed bytes.
  base::Result<std::string> SealText(std::string_view plaintext) const;
  base::Result<std::string> OpenText(std::string_view sealed_base64) const;
};

// Load reads the key file at path (kDefaultPath when empty) or, when there is none, creates
// it: 32 random bytes as standard base64 and a line feed, mode 0600, in a directory created
// with mode 0700. An existing file is never replaced, whatever it holds.
base::Result<Material> Load(std::string path);

}  // namespace vestrion::backupkey
