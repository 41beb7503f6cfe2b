/*
 * Runs ASCIIName over a table of names and expected results: lower-casing, a kept trailing dot,
 * Latin, Cyrillic and Chinese labels, and a byte that breaks UTF-8.
 */
#include "pkg/types/idna.h"

#include <gtest/gtest.h>

namespace vestrion::types {
namespace {

TEST(ASCIIName, UnicodeLabelsBecomeTheirPunycode) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"mail.example.com", "mail.example.com"},
      {"NS1.Example.COM.", "ns1.example.com."},
      {"bücher.example", "xn--bcher-kva.example"},
      {"MAIL.BÜCHER.example", "mail.xn--bcher-kva.example"},  // lowered before encoding
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"ns1.пример.com", "ns1.xn--e1afmkfd.com"},
      {"中国", "xn--fiqs8s"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},  // already ASCII
      {"bad\xff.example", std::nullopt},                   // no UTF-8
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed input tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(ASCIIName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vestrion::types
