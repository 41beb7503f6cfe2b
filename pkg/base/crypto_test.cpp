#include "pkg/base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vestrion::base {
namespace {

TEST(Base64Test, Variants) {
  struct Case {
    std::string In;
    B64 V;
    std::string Want;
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
    EXPECT_EQ(Base64Encode(c.In, c.V), c.Want);
    auto back = Base64Decode(c.Want, c.V);
    ASSERT_TRUE(back) << c.Want;
    EXPECT_EQ(AsText(*back), c.In);
  }
}

// Appending keeps the text already there, also where it holds characters the variant
// rewrites or strips.
TEST(Base64Test, AppendLeavesExistingTextAlone) {
  struct Case {
    std::string Before;
    B64 V;
    std::string Want;
  };
  const Case cases[] = {
      {"\"+/", B64::kUrl, "\"+/-_8="},
      {"x==", B64::kRawUrl, "x==-_8"},
      {"x==", B64::kStd, "x==+/8="},
  };
  for (const auto& c : cases) {
    std::string out = c.Before;
    AppendBase64(out, "\xfb\xff", c.V);
    EXPECT_EQ(out, c.Want);
  }
}

TEST(Base64Test, RejectsWrongPaddingAndAlphabet) {
  EXPECT_FALSE(Base64Decode("Zg", B64::kStd));         // padding required
  EXPECT_FALSE(Base64Decode("Zg==", B64::kRawStd));    // padding refused
  EXPECT_FALSE(Base64Decode("-_8=", B64::kStd));       // URL alphabet in standard text
  EXPECT_FALSE(Base64Decode("Z", B64::kRawStd));       // impossible length
  EXPECT_TRUE(Base64Decode("Zm9v\nYmFy", B64::kStd));  // line breaks are skipped
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    std::string_view Text;
    B64 V;
    std::string_view Want;      // decoded bytes when Err is empty
    std::string_view Err = "";  // otherwise the error's text
  };
  const Case cases[] = {
      {"", B64::kStd, ""},
      {"Zm9v", B64::kStd, "foo"},
      {"Zm9v\r\nYmFy\n", B64::kStd, "foobar"},
      {"\n", B64::kStd, ""},
      {"Zm9", B64::kRawStd, "fo"},
      {"Zm9\nv", B64::kRawUrl, "foo"},
      {"-_8=", B64::kUrl, "\xfb\xff"},
      {"+/8", B64::kRawStd, "\xfb\xff"},
      // Bits after the last whole byte are not checked.
      {"Zh==", B64::kStd, "f"},
      {"Zh", B64::kRawStd, "f"},
      // Characters outside the variant's alphabet, blanks and tabs included.
      {"-_8=", B64::kStd, "", "illegal base64 data at input byte 0"},
      {"+/8=", B64::kUrl, "", "illegal base64 data at input byte 0"},
      {"Zm9!", B64::kRawStd, "", "illegal base64 data at input byte 3"},
      {"Zm9v Ym", B64::kRawStd, "", "illegal base64 data at input byte 4"},
      {"Zm\t9", B64::kRawUrl, "", "illegal base64 data at input byte 2"},
      {"\tZm9v", B64::kStd, "", "illegal base64 data at input byte 5"},
      // Padding: required and whole where the variant has it, refused where it has none.
      {"Zm8", B64::kStd, "", "illegal base64 data at input byte 3"},
      {"Zg=", B64::kStd, "", "illegal base64 data at input byte 3"},
      {"Zg===", B64::kStd, "", "illegal base64 data at input byte 5"},
      {"Z===", B64::kStd, "", "illegal base64 data at input byte 1"},
      {"====", B64::kStd, "", "illegal base64 data at input byte 0"},
      {"Zg==Zm8=", B64::kStd, "", "illegal base64 data at input byte 2"},
      {"Zm8=", B64::kRawStd, "", "illegal base64 data at input byte 3"},
      {"Zm8=", B64::kRawUrl, "", "illegal base64 data at input byte 3"},
      {"Zm9vY", B64::kRawStd, "", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.Text, c.V);
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << testing::PrintToString(c.Text) << ": " << got.error().Message();
      EXPECT_EQ(AsText(*got), c.Want) << testing::PrintToString(c.Text);
    } else {
      ASSERT_FALSE(got) << testing::PrintToString(c.Text);
      EXPECT_EQ(got.error().Message(), c.Err) << testing::PrintToString(c.Text);
    }
  }
}

// Inputs of several megabytes go through the codec in pieces; the seams must not show.
TEST(Base64Test, LongInputRoundTrips) {
  std::string data((size_t{3} << 20) + 7, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  for (const B64 v : {B64::kStd, B64::kRawUrl}) {
    const std::string text = Base64Encode(data, v);
    const bool padded = v == B64::kStd || v == B64::kUrl;
    EXPECT_EQ(text.size(), padded ? (data.size() + 2) / 3 * 4 : (data.size() * 4 + 2) / 3);
    EXPECT_EQ(text.find('='), padded ? text.size() - 2 : std::string::npos);
    auto back = Base64Decode(text, v);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(AsText(*back) == data);
  }
}

std::string PseudoRandom(size_t n, uint32_t seed) {
  std::string data(n, '\0');
  for (char& c : data) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return data;
}

// The codec works a group or two at a time, or 32 characters at a time with vector steps,
// with a separate ending: every length up to a few steps, and a long one, must agree with
// OpenSSL's coder both ways.
TEST(Base64Test, AgreesWithOpenSSLAtEveryLength) {
  std::vector<size_t> lengths(200);
  for (size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  lengths.push_back(65536 + 1);
  for (const size_t n : lengths) {
    const std::string data = PseudoRandom(n, static_cast<uint32_t>(n));
    std::string want((n + 2) / 3 * 4 + 1, '\0');
    want.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),        // NOLINT(*-reinterpret-cast)
                        reinterpret_cast<const unsigned char*>(data.data()),  // NOLINT(*-reinterpret-cast)
                        static_cast<int>(n))));
    ASSERT_EQ(Base64Encode(data), want) << n;
    auto back = Base64Decode(want);
    ASSERT_TRUE(back) << n << ": " << back.error().Message();
    ASSERT_TRUE(AsText(*back) == data) << n;
    // The unpadded URL form is the same text with two characters swapped and no "=".
    std::string url = want.substr(0, want.find('='));
    std::ranges::replace(url, '+', '-');
    std::ranges::replace(url, '/', '_');
    ASSERT_EQ(Base64Encode(data, B64::kRawUrl), url) << n;
    auto url_back = Base64Decode(url, B64::kRawUrl);
    ASSERT_TRUE(url_back && AsText(*url_back) == data) << n;
  }
}

// A character outside the alphabet is found wherever it stands in a group, in the last whole
// group or in the short one, and the error names its place.
TEST(Base64Test, RefusesEachCharacterOutsideTheAlphabetAtItsPlace) {
  const std::string good = Base64Encode(PseudoRandom(17, 7), B64::kRawStd);  // 23 characters
  for (const B64 v : {B64::kRawStd, B64::kRawUrl}) {
    const std::string_view alphabet = v == B64::kRawStd ? "+/" : "-_";
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      if (ch == '\r' || ch == '\n') continue;  // line breaks are skipped, not refused
      const bool valid = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         alphabet.find(ch) != std::string_view::npos;
      for (const size_t at : {size_t{0}, size_t{5}, size_t{10}, size_t{15}, size_t{19}, size_t{22}}) {
        std::string text = good;
        if (v == B64::kRawUrl) {
          std::ranges::replace(text, '+', '-');
          std::ranges::replace(text, '/', '_');
        }
        text[at] = ch;
        auto got = Base64Decode(text, v);
        if (valid) {
          EXPECT_TRUE(got) << c << " at " << at;
          continue;
        }
        ASSERT_FALSE(got) << c << " at " << at;
        EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(at))
            << c << " at " << at;
      }
    }
  }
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

// Texts long enough for the vector steps: a character outside the alphabet in any step, at
// its seams or in the ending the tables decode, is refused at its place, padded or not.
TEST(Base64Test, RefusesCharactersOutsideTheAlphabetInLongTexts) {
  const std::string data = PseudoRandom(240, 11);
  for (const B64 v : {B64::kStd, B64::kRawStd}) {
    const std::string good = Base64Encode(data, v);  // 320 characters
    ASSERT_TRUE(Base64Decode(good, v));
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      const bool valid = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         ch == '+' || ch == '/' || ch == '\r' || ch == '\n';
      if (valid) continue;
      for (const size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{47}, size_t{130}, size_t{271},
                              size_t{272}, size_t{300}, size_t{319}}) {
        if (v == B64::kStd && ch == '=' && at == good.size() - 1) continue;  // padding, in its place
        std::string text = good;
        text[at] = ch;
        auto got = Base64Decode(text, v);
        ASSERT_FALSE(got) << c << " at " << at;
        EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(at))
            << c << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vestrion::base
