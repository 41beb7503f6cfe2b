/*
 * Checks the text helpers at their edges: empty and all-blank input, bytes outside ASCII, and
 * malformed UTF-8.
 */
#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace vestrion::base {
namespace {

TEST(StringsTest, TrimAndFieldsUseAsciiWhiteSpaceOnly) {
  EXPECT_EQ(Trim(" \t\r\n\v\fkey value\f\v\n\r\t "), "key value");
  EXPECT_EQ(Trim("   "), "");
  // A no-break space is not ASCII white space and stays.
  EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(Fields("  a\tbb \n c  "), (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(StringsTest, JoinPutsTheSeparatorBetweenItemsOnly) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  // Empty items still count, so three items give two separators.
  EXPECT_EQ(Join({"", "b", ""}, ","), ",b,");
  // The bytes of "Ä" lie outside A-Z and pass through unchanged.
  EXPECT_EQ(AsciiLower("Ab-Ä"), "ab-Ä");
}

TEST(StringsTest, DecodeRuneAcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string_view Text;
    int32_t Rune;
    size_t Width;
  };
  // The valid rows cover each width from one to four bytes. The invalid ones expect width 1
  // whatever their length, so a caller can step on by a single byte.
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", -1, 1},          // overlong "/"
      {"\xE0\x80\xAF", -1, 1},      // overlong three-byte form
      {"\xED\xA0\x80", -1, 1},      // surrogate half
      {"\xF4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xE2\x82", -1, 1},          // truncated
      {"\x80", -1, 1},              // stray continuation byte
  };
  for (const Case& c : cases) {
    const auto [rune, width] = DecodeRune(c.Text, 0);
    EXPECT_EQ(rune, c.Rune) << testing::PrintToString(c.Text);
    // PrintToString escapes the bytes, which keeps a failure message readable for malformed text.
    EXPECT_EQ(width, c.Width) << testing::PrintToString(c.Text);
  }
}

}  // namespace
}  // namespace vestrion::base
