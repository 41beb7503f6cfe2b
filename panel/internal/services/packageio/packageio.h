// The hosting-package transfer file: a list of packages (names and limits) as JSON, sealed
// with AES-256-GCM under a key that the exporting and the importing panel share, written
// as URL-safe base64 text behind the magic "VSTB1.".
//
//   auto codec = packageio::CodecFromSetting(cfg.PackageTransferKey);
//   auto text = codec->Encode(entries);      // "VSTB1.<base64 of nonce | ciphertext | tag>"
//   auto envelope = codec->Decode(text);     // the whole text opens, or nothing does
//
// A Codec never changes after construction; any number of threads may use it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::packageio {

inline constexpr std::string_view kMagic = "VSTB1.";
inline constexpr int64_t kVersion = 1;
inline constexpr size_t kKeySize = 32;

// ErrAuthentication is why a sealed text does not open: a wrong key, a changed byte or a
// cut tag, which the cipher cannot tell apart.
inline const base::Error ErrAuthentication = base::Sentinel("cipher: message authentication failed");

using Key = std::array<uint8_t, kKeySize>;

// Entry is one package as it travels: its name and its whole limit set.
struct Entry {
  std::string Name;
  types::Limits Limits;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &Entry::Name), Field("limits", &Entry::Limits));
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Envelope is what the sealed text holds.
struct Envelope {
  int64_t Version = 0;
  base::Time ExportedAt;
  std::vector<Entry> Packages;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("version", &Envelope::Version),
                              Field("exported_at", &Envelope::ExportedAt),
                              Field("packages", &Envelope::Packages));
  }
};

// ParseKey reads the sealing key as configured: 32 bytes in standard base64 (white space
// around it ignored).
base::Result<Key> ParseKey(std::string_view text);

// kKeySetting is the config.yaml key that holds the sealing key.
inline constexpr std::string_view kKeySetting = "package_transfer_key";

class Codec;
// CodecFromSetting makes the codec of the configured key text. Its error, for an empty or
// malformed setting, tells the administrator what to set.
base::Result<Codec> CodecFromSetting(std::string_view setting);

class Codec {
 public:
  // The clock stamps each export; the system's unless a test gives another.
  explicit Codec(const Key& key, std::shared_ptr<const base::Clock> clock = nullptr);

  // Encode seals the entries, in the order given, under a fresh nonce.
  base::Result<std::string> Encode(std::span<const Entry> entries) const;
  // Decode opens a transfer text; white space around it is ignored.
  base::Result<Envelope> Decode(std::string_view text) const;

 private:
  Key key_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace vestrion::packageio
