/*
 * Table tests for ParseInt. Each row pairs a text with the outcome expected under two settings:
 * plus sign refused or allowed for the signed type, 16 or 32 bits for the unsigned ones. Expect
 * compares a result with its row, and the last test pins the error messages.
 */
#include "pkg/base/parseint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vestrion::base {
namespace {

// Outcome of one parse: the value, or which sentinel refused it.
struct Want {
  std::optional<int64_t> Value;
  const Error* Err = nullptr;
};
// Holds only the sentinel's address; the error itself is read when a test runs.
const Want kSyntax{std::nullopt, &ErrSyntax};
const Want kRange{std::nullopt, &ErrRange};
Want Value(int64_t v) {
  return {v, nullptr};
}

// Widens the parsed value to int64_t for comparison, which suits the types used here; a uint64_t
// above INT64_MAX would not fit. A failed ASSERT leaves only this helper, so the caller's loop
// goes on to the remaining rows.
template <typename I>
void Expect(const Result<I>& got, const Want& want, std::string_view text) {
  if (want.Value) {
    ASSERT_TRUE(got) << testing::PrintToString(text) << ": " << got.error().Message();
    EXPECT_EQ(static_cast<int64_t>(*got), *want.Value) << testing::PrintToString(text);
    return;
  }
  ASSERT_FALSE(got) << testing::PrintToString(text) << " gave " << static_cast<int64_t>(*got);
  EXPECT_TRUE(got.error().Is(*want.Err)) << testing::PrintToString(text) << ": " << got.error().Message();
}

TEST(ParseIntTest, SignedTakesAMinusAndAPlusOnlyWhenAllowed) {
  struct Case {
    std::string_view Text;
    Want MinusOnly;
    Want PlusAllowed;
  };
  // The last rows fix which error wins. "+9223372036854775808" is a syntax error while the plus is
  // refused, since parsing stops at the sign, but out of range once the plus is stripped. Twenty
  // nines followed by x are out of range although the x is invalid too.
  const std::vector<Case> cases = {
      {"0", Value(0), Value(0)},
      {"42", Value(42), Value(42)},
      {"007", Value(7), Value(7)},
      {"-17", Value(-17), Value(-17)},
      {"-0", Value(0), Value(0)},
      {"+5", kSyntax, Value(5)},
      {"+-5", kSyntax, kSyntax},
      {"-+5", kSyntax, kSyntax},
      {"++5", kSyntax, kSyntax},
      {"--5", kSyntax, kSyntax},
      {"", kSyntax, kSyntax},
      {"+", kSyntax, kSyntax},
      {"-", kSyntax, kSyntax},
      {" 5", kSyntax, kSyntax},
      {"5 ", kSyntax, kSyntax},
      {"5x", kSyntax, kSyntax},
      {"0x10", kSyntax, kSyntax},
      {"1_000", kSyntax, kSyntax},
      {"1.0", kSyntax, kSyntax},
      {"9223372036854775807", Value(INT64_MAX), Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN), Value(INT64_MIN)},
      {"+9223372036854775807", kSyntax, Value(INT64_MAX)},
      {"9223372036854775808", kRange, kRange},
      {"-9223372036854775809", kRange, kRange},
      {"+9223372036854775808", kSyntax, kRange},
      {"99999999999999999999x", kRange, kRange},
  };
  for (const Case& c : cases) {
    Expect(ParseInt<int64_t>(c.Text), c.MinusOnly, c.Text);
    Expect(ParseInt<int64_t>(c.Text, PlusSign::kAllowed), c.PlusAllowed, c.Text);
  }
}

TEST(ParseIntTest, UnsignedTakesDigitsOnly) {
  struct Case {
    std::string_view Text;
    Want U16;
    Want U32;
  };
  // 65536 is one past the 16-bit maximum, yet fits 32 bits. Even "-0" is a syntax error, because
  // std::from_chars takes no minus for unsigned types.
  const std::vector<Case> cases = {
      {"0", Value(0), Value(0)},       {"65535", Value(65535), Value(65535)},
      {"65536", kRange, Value(65536)}, {"4294967295", kRange, Value(UINT32_MAX)},
      {"4294967296", kRange, kRange},  {"-1", kSyntax, kSyntax},
      {"-0", kSyntax, kSyntax},        {"+1", kSyntax, kSyntax},
      {"", kSyntax, kSyntax},          {"1 ", kSyntax, kSyntax},
  };
  for (const Case& c : cases) {
    Expect(ParseInt<uint16_t>(c.Text), c.U16, c.Text);
    Expect(ParseInt<uint32_t>(c.Text), c.U32, c.Text);
  }
  // A plus is the only sign an unsigned number may carry, and only when allowed.
  Expect(ParseInt<uint32_t>("+7", PlusSign::kAllowed), Value(7), "+7");
  // Once the plus is removed, the minus behind it is refused before any digit is read.
  Expect(ParseInt<uint32_t>("+-7", PlusSign::kAllowed), kSyntax, "+-7");
}

TEST(ParseIntTest, ErrorsReadAsTheirSentinels) {
  EXPECT_EQ(ParseInt<int>("x").error().Message(), "invalid syntax");
  // int8_t ends at 127, so 128 is the first value out of range, while -128 below still fits.
  EXPECT_EQ(ParseInt<int8_t>("128").error().Message(), "value out of range");
  EXPECT_EQ(*ParseInt<int8_t>("-128"), -128);
}

}  // namespace
}  // namespace vestrion::base
