/*
 * Runs a table of Content-Type values through IsJSONContentType, from accepted spellings of JSON
 * to types that must be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/internal/http/middleware/middleware.h"

namespace vestrion::middleware {
namespace {

TEST(IsJSONContentTypeTest, OnlyJSONBodiesAreRead) {
  struct Case {
    std::optional<std::string> ContentType;  // absent: no header
    bool JSON;
  };
  // The near misses matter as much as the form types: "application/jsonx" and
  // "application/json-patch+json" would pass if only a prefix were compared.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {"  application/json  ", true},
      {"application/json ; charset=utf-8", true},
      // What a form of another site can send without asking the panel first.
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {std::nullopt, false},
      {"", false},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"text/json", false},
      {"application", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ContentType.value_or("<none>"));
    // A missing header is passed as an empty string, so it gets the same refusal as an empty one;
    // only the trace tells the two cases apart.
    EXPECT_EQ(IsJSONContentType(c.ContentType.value_or("")), c.JSON);
  }
}

}  // namespace
}  // namespace vestrion::middleware
