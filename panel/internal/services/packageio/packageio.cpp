/*
 * Turns a package list into a sealed text and back. CodecFromSetting parses the configured key and
 * makes the codec. Encode goes from entries to JSON, sealed bytes and base64 behind the magic;
 * Decode undoes these steps in reverse and stops at the first that fails.
 */
#include "panel/internal/services/packageio/packageio.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "panel/internal/services/backupkey/backupkey.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::packageio {
namespace {

// The sealed body is the backup key's layout (nonce | ciphertext | tag, no additional data),
// so the same sealing serves both under different keys.
backupkey::Material MaterialOf(const Key& key) {
  backupkey::Material m;
  m.Key = key;
  return m;
}

// scrub clears a key copy that leaves scope.
struct Scrubbed {
  backupkey::Material M;
  // Runs on early error returns too. OPENSSL_cleanse is used because a plain memset of memory
  // about to die may be optimized away.
  ~Scrubbed() { ::OPENSSL_cleanse(M.Key.data(), M.Key.size()); }
};

}  // namespace

base::Result<Key> ParseKey(std::string_view text) {
  auto raw = base::Base64Decode(base::Trim(text), base::B64::kStd);
  if (!raw) return base::Errorf("packageio: key: %w", raw.error());
  if (raw->size() != kKeySize) {
    const size_t n = raw->size();
    ::OPENSSL_cleanse(raw->data(), raw->size());
    // The message gives the length only, not the decoded bytes.
    return base::Errorf("packageio: key has %d bytes, want %d", n, kKeySize);
  }
  Key key{};
  // raw holds exactly kKeySize bytes here, so the copy fills the array and cannot overrun it.
  std::copy(raw->begin(), raw->end(), key.begin());
  ::OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

base::Result<Codec> CodecFromSetting(std::string_view setting) {
  constexpr std::string_view kHow =
      "32 random bytes in base64 (openssl rand -base64 32), the same on every panel that exchanges "
      "packages, then restart the panel";
  // A blank setting gets a message of its own; a malformed one, such as 16 bytes in base64, gets
  // the same advice with the parse error in brackets.
  if (base::Trim(setting).empty()) {
    return base::Errorf("package transfer is not configured: set %s in config.yaml to %s", kKeySetting, kHow);
  }
  auto key = ParseKey(setting);
  if (!key) {
    return base::Errorf("package transfer is not configured: %s in config.yaml must be %s (%s)", kKeySetting,
                        kHow, key.error().Message());
  }
  return Codec(*key);
}

// A null clock becomes the system clock, so Encode can use clock_ unchecked.
Codec::Codec(const Key& key, std::shared_ptr<const base::Clock> clock)
    : key_(key), clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

base::Result<std::string> Codec::Encode(std::span<const Entry> entries) const {
  const Envelope envelope{.Version = kVersion,
                          .ExportedAt = clock_->Now(),
                          .Packages = std::vector<Entry>(entries.begin(), entries.end())};
  auto json = base::json::Marshal(envelope);
  if (!json) return base::Errorf("packageio: marshal: %w", json.error());
  const Scrubbed key{MaterialOf(key_)};
  auto sealed = key.M.Encrypt(*json);
  if (!sealed) return sealed.error();
  // This alphabet has no plus, slash or padding, so the text can go into a URL unescaped.
  return std::string(kMagic) + base::Base64Encode(*sealed, base::B64::kRawUrl);
}

base::Result<Envelope> Codec::Decode(std::string_view text) const {
  text = base::Trim(text);
  if (!text.starts_with(kMagic)) {
    return base::Errorf("packageio: not a package bundle (expected VSTB1. prefix)");
  }
  auto sealed = base::Base64Decode(text.substr(kMagic.size()), base::B64::kRawUrl);
  if (!sealed) return base::Errorf("packageio: base64: %w", sealed.error());
  // A body of just the nonce's length passes here and fails in Decrypt.
  if (sealed->size() < backupkey::kNonceSize) return base::Errorf("packageio: ciphertext too short");
  const Scrubbed key{MaterialOf(key_)};
  auto json = key.M.Decrypt(*sealed);
  if (!json) {
    // The sealing module's sentinel is swapped for this package's own, so callers of Decode test
    // for that one; other errors keep their cause.
    if (json.error().Is(backupkey::ErrAuthentication))
      return base::Errorf("packageio: decrypt: %w", ErrAuthentication);
    return base::Errorf("packageio: decrypt: %w", json.error());
  }
  auto envelope = base::json::Unmarshal<Envelope>(base::AsText(*json));
  if (!envelope) return base::Errorf("packageio: unmarshal: %w", envelope.error());
  // A missing version reads as 0 and is refused as well.
  if (envelope->Version != kVersion) {
    return base::Errorf("packageio: unsupported envelope version %d", envelope->Version);
  }
  return std::move(*envelope);
}

}  // namespace vestrion::packageio
