#include "pkg/base/crypto.h"

#include <gtest/gtest.h>

namespace vestrion::base {
namespace {

TEST(Base64Test, Variants) {
  struct Case {
    std::string in;
    B64 v;
    std::string want;
  };
  const Case cases[] = {
      {"", B64::kStd, ""},
      {"f", B64::kStd, "Zg=="},
      {"fo", B64::kStd, "Zm8="},
      {"foo", B64::kStd, "Zm9v"},
      {"f", B64::kRawStd, "Zg"},
      {"\xfb\xff", B64::kStd, "+/8="},
      {"\xfb\xff", B64::kUrl, "-_8="},
      {"\xfb\xff", B64::kRawUrl, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, c.v), c.want);
    auto back = Base64Decode(c.want, c.v);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(AsText(*back), c.in);
  }
}

TEST(Base64Test, RejectsWrongPaddingAndAlphabet) {
  EXPECT_FALSE(Base64Decode("Zg", B64::kStd));         // padding required
  EXPECT_FALSE(Base64Decode("Zg==", B64::kRawStd));    // padding refused
  EXPECT_FALSE(Base64Decode("-_8=", B64::kStd));       // URL alphabet in standard text
  EXPECT_FALSE(Base64Decode("Z", B64::kRawStd));       // impossible length
  EXPECT_TRUE(Base64Decode("Zm9v\nYmFy", B64::kStd));  // line breaks are skipped
}

TEST(HashTest, KnownVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(AsText(*HexDecode("48656c6C6f")), "Hello");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(RandomTest, DrawsRequestedLength) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32U);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vestrion::base
