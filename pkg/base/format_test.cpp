/*
 * Pins the exact text that Format, Quote and FormatFloat produce. The tables pair a call or its
 * input with the wanted text, and a loop compares them row by row. A literal format is checked
 * against its arguments at compile time, so mismatches can only be tested through RuntimeFormat,
 * which leaves a marker in the output.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/error.h"

namespace vestrion::base {
namespace {

TEST(FormatTest, Verbs) {
  struct Case {
    std::string Got, Want;
  };
  // The largest uint64_t would print as -1 if it passed through a signed type. %v of a double
  // changes to an exponent between 100000.0 and 1e6.
  const Case cases[] = {
      {Format("uid %d", 20001), "uid 20001"},
      {Format("%d %d", -5, uint64_t{18446744073709551615ULL}), "-5 18446744073709551615"},
      {Format("%s=%v", "k", 3), "k=3"},
      {Format("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7"},
      {Format("%x %X %o %#o", 255, 255, 8, 8), "ff FF 10 010"},
      {Format("%.2f %f", 3.14159, 1.5), "3.14 1.500000"},
      {Format("%v %v %v", 1.5, 1e6, 100000.0), "1.5 1e+06 100000"},
      {Format("%t %v", true, false), "true false"},
      {Format("100%%"), "100%"},
      {Format("%s %s", std::string("a"), std::string_view("b")), "a b"},
      {Format(RuntimeFormat("%d")), "%!d(MISSING)"},
      {Format(RuntimeFormat("x"), 1), "x%!(EXTRA)"},
      {Format("%w", New("boom")), "boom"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("open %q: %s", std::filesystem::path("/srv/a b"), std::filesystem::path("x/y")),
       "open \"/srv/a b\": x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want);
}

// A format made at run time is not checked before it is rendered: a mismatch shows in the text.
TEST(FormatTest, RuntimeFormatMarksMismatches) {
  struct Case {
    std::string Got, Want;
  };
  // The marker names the verb and the argument's kind: a double reads float64 and an Error string.
  // A format that ends inside a verb drops its flags and width, so "%-5" leaves only the marker.
  const Case cases[] = {
      {Format(RuntimeFormat("%d"), "str"), "%!d(string)"},
      {Format(RuntimeFormat("%t"), 1), "%!t(int)"},
      {Format(RuntimeFormat("%d"), 1.5), "%!d(float64)"},
      {Format(RuntimeFormat("%d"), true), "%!d(bool)"},
      {Format(RuntimeFormat("%z"), New("e")), "%!z(string)"},
      {Format(RuntimeFormat("%w"), "text"), "text"},
      {Format(RuntimeFormat("50%")), "50%!(NOVERB)"},
      {Format(RuntimeFormat("%-5")), "%!(NOVERB)"},
      {Format(RuntimeFormat("%s %d"), "a"), "a %!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want);
}

TEST(FormatTest, Quote) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"bad\xff", R"("bad\xff")"},         // invalid UTF-8 byte
      {"\xe2\x80\xa8", R"("\u2028")"},     // line separator is not printable
      {"\xc2\x85", R"("\u0085")"},         // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.In;
  EXPECT_EQ(Format("username %q must match %s", "Bob", "^x$"), R"(username "Bob" must match ^x$)");
}

// Unlike %v, plain digits run from 0.000001 to below 1e21, and a negative exponent has no padding
// zero: 1e-7.
TEST(FormatTest, FormatFloatForJson) {
  EXPECT_EQ(FormatFloat(1), "1");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(1e-7), "1e-7");
  EXPECT_EQ(FormatFloat(0.000001), "0.000001");
  EXPECT_EQ(FormatFloat(-2.5), "-2.5");
}

}  // namespace
}  // namespace vestrion::base
