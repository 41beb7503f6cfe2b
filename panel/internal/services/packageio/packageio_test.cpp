/*
 * Tests the transfer text in three ways: round trips through Encode and Decode, texts that must
 * not open, and the reading of the key setting. Keys are one byte repeated, so two codecs can open
 * each other's texts when their fill bytes agree. SealRaw puts a valid seal around chosen JSON,
 * which lets the tests reach the checks that come after decryption.
 */
#include "panel/internal/services/packageio/packageio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/internal/services/backupkey/backupkey.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::packageio {
namespace {

Key KeyOf(uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// Only the CPU limit varies, so the catalogue's entries differ in a limit as well as in name. Both
// shifts fit an int: 512 << 20 is 2 to the 29th.
types::Limits Limits(int64_t cpu) {
  return types::Limits{.CPUQuotaPercent = cpu,
                       .MemoryMaxBytes = 512 << 20,
                       .TasksMax = 64,
                       .DiskQuotaBytes = 1 << 30,
                       .InodeQuota = 10000,
                       .MaxSubdomains = 3};
}

// The names are not in alphabetical order, so a codec that sorted them would fail the round trip.
const std::vector<Entry> kCatalogue = {{.Name = "starter", .Limits = Limits(50)},
                                       {.Name = "business", .Limits = Limits(200)}};

// SealRaw seals any JSON the way the file does, for envelopes Encode never writes.
std::string SealRaw(const Key& key, std::string_view json) {
  backupkey::Material m;
  m.Key = key;
  auto sealed = m.Encrypt(json);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function with a result.
  EXPECT_TRUE(sealed);
  return std::string(kMagic) + base::Base64Encode(*sealed, base::B64::kRawUrl);
}

TEST(Codec, RoundTripKeepsOrderLimitsAndTime) {
  // The odd nanoseconds show whether the time survives the JSON in full.
  auto clock = std::make_shared<testutil::ManualClock>(base::Time::FromUnix(1'800'000'000, 123'456'789));
  const Codec codec(KeyOf(7), clock);
  auto text = codec.Encode(kCatalogue);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->starts_with("VSTB1."));
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos) << *text;
  auto back = codec.Decode(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->ExportedAt, clock->Now());
  EXPECT_EQ(back->Packages, kCatalogue);
}

TEST(Codec, SameCatalogueSealsDifferentlyEachTime) {
  const Codec codec(KeyOf(7));
  auto a = codec.Encode(kCatalogue);
  auto b = codec.Encode(kCatalogue);
  ASSERT_TRUE(a && b);
  // Each export takes a fresh nonce, and here the system's time too, so the texts differ while the
  // packages match.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(codec.Decode(*a)->Packages, codec.Decode(*b)->Packages);
}

TEST(Codec, EmptyCatalogueTravels) {
  const Codec codec(KeyOf(7));
  // An empty list is a valid export, not an error.
  auto text = codec.Encode({});
  ASSERT_TRUE(text);
  auto back = codec.Decode("\n  " + *text + "\r\n");  // as pasted from a file
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Packages.empty());
}

TEST(Codec, RefusesWhatDoesNotOpenWhole) {
  const Codec codec(KeyOf(7));
  const std::string good = *codec.Encode(kCatalogue);
  std::string flipped = good;
  // Swaps a character in the middle of the body for another of the same alphabet, whatever stood
  // there, so base64 still decodes and decryption has to notice.
  char& c = flipped[good.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  const std::string foreign = *Codec(KeyOf(8)).Encode(kCatalogue);
  struct Case {
    std::string Name;
    std::string Text;
    std::string Want;  // the message, or its beginning when it ends in ": "
  };
  // The cases follow the order of Decode's checks: magic, base64, length, decryption, JSON,
  // version. AAAA decodes to 3 bytes, fewer than a nonce, while the 12 bytes of x are enough for
  // one and get as far as decryption. Cutting four characters takes 3 bytes off the tag.
  const std::vector<Case> cases = {
      {"no magic", good.substr(1), "packageio: not a package bundle (expected VSTB1. prefix)"},
      {"other magic", "VSTB2." + good.substr(6), "packageio: not a package bundle (expected VSTB1. prefix)"},
      {"magic alone", "VSTB1.", "packageio: ciphertext too short"},
      {"short body", "VSTB1.AAAA", "packageio: ciphertext too short"},
      {"padding", good + "=", "packageio: base64: "},
      {"standard alphabet", "VSTB1.ab+/cd", "packageio: base64: "},
      {"changed character", flipped, "packageio: decrypt: "},
      {"cut tag", good.substr(0, good.size() - 4), "packageio: decrypt: "},
      {"nonce without tag", "VSTB1." + base::Base64Encode(std::string(12, 'x'), base::B64::kRawUrl),
       "packageio: decrypt: "},
      {"another panel's key", foreign, "packageio: decrypt: cipher: message authentication failed"},
      {"not json", SealRaw(KeyOf(7), "packages"), "packageio: unmarshal: "},
      {"newer version", SealRaw(KeyOf(7), R"({"version":2,"packages":[]})"),
       "packageio: unsupported envelope version 2"},
      {"no version", SealRaw(KeyOf(7), R"({"packages":[]})"), "packageio: unsupported envelope version 0"},
  };
  for (const auto& tc : cases) {
    auto got = codec.Decode(tc.Text);
    ASSERT_FALSE(got) << tc.Name;
    // Where the cause's wording comes from another module, only this package's own prefix is
    // compared.
    if (tc.Want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(tc.Want)) << tc.Name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), tc.Want) << tc.Name;
    }
  }
  // Callers tell this failure apart by the sentinel, so the message alone is not enough.
  EXPECT_TRUE(codec.Decode(foreign).error().Is(ErrAuthentication));
}

// Puts an unknown member at two depths, source in the envelope and id in a package, and gives a
// limit set with a single limit.
TEST(Codec, UnknownEnvelopeMembersAreIgnored) {
  const Codec codec(KeyOf(7));
  auto back = codec.Decode(SealRaw(
      KeyOf(7),
      R"({"version":1,"exported_at":"2026-01-02T03:04:05Z","source":"x","packages":[{"name":"a","limits":{"cpu_quota_percent":5},"id":9}]})"));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Packages.size(), 1U);
  EXPECT_EQ(back->Packages[0].Name, "a");
  EXPECT_EQ(back->Packages[0].Limits.CPUQuotaPercent, 5);
}

TEST(ParseKey, WantsThirtyTwoBytesOfBase64) {
  const std::string good = base::Base64Encode(std::string(32, '\x11'));
  auto key = ParseKey(" " + good + "\n");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, KeyOf(0x11));
  // An empty text, well-formed base64 of only 16 bytes, and text outside the alphabet.
  for (const std::string& bad :
       {std::string(""), base::Base64Encode(std::string(16, 'k')), std::string("not base64!")}) {
    EXPECT_FALSE(ParseKey(bad)) << bad;
  }
}

TEST(CodecFromSetting, SaysWhatToSetWithoutEchoingTheKey) {
  const std::string short_key = base::Base64Encode(std::string(16, 'k'));
  // The blank settings take the not-set path and the short key the malformed one; both messages
  // must name the setting.
  for (const std::string& setting : {std::string(""), std::string("  \n"), short_key}) {
    auto codec = CodecFromSetting(setting);
    ASSERT_FALSE(codec) << setting;
    EXPECT_NE(codec.error().Message().find("package_transfer_key in config.yaml"), std::string::npos)
        << codec.error().Message();
    EXPECT_EQ(codec.error().Message().find(short_key), std::string::npos) << "the key is never echoed";
  }
  // 32 bytes of 7 are the same key as KeyOf(7), so the text sealed below opens only if the setting
  // became the key unchanged.
  auto codec = CodecFromSetting(base::Base64Encode(std::string(32, '\x07')));
  ASSERT_TRUE(codec) << codec.error().Message();
  auto text = Codec(KeyOf(7)).Encode(kCatalogue);
  ASSERT_TRUE(text);
  EXPECT_TRUE(codec->Decode(*text)) << "the setting's key is the key";
}

}  // namespace
}  // namespace vestrion::packageio
