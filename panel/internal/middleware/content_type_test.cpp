/*
 * Runs RequireJSONBody over a table of Content-Type values, with a fresh POST request and recorder
 * for each, and checks both what it returns and what it has written to the response by then. A
 * refusal has to produce the whole 415 answer, down to the trailing newline of its body.
 */
#include <gtest/gtest.h>

#include "panel/internal/httpserver/recorder.h"
#include "panel/internal/middleware/middleware.h"

namespace vestrion::middleware {
namespace {

TEST(RequireJSONBodyTest, OnlyJSONBodiesAreRead) {
  struct Case {
    std::optional<std::string> content_type;  // absent: no header
    bool json;
  };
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
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    // The body is valid JSON in every case, so the header alone decides the result.
    httpserver::TestRequestOptions opts{.body = R"({"name":"x"})"};
    // Leaving the header unset for nullopt keeps a missing header and an empty one apart as two
    // cases.
    if (c.content_type) opts.headers.Set("Content-Type", *c.content_type);
    auto r = httpserver::NewTestRequest("POST", "/api/accounts", std::move(opts));
    httpserver::ResponseRecorder w;
    EXPECT_EQ(RequireJSONBody(w, r), c.json);
    if (c.json) {
      // The response must still be untouched here, so that whatever runs next can choose its own
      // status.
      EXPECT_EQ(w.Status(), 0) << "nothing is answered";
      continue;
    }
    EXPECT_EQ(w.Code(), 415);
    EXPECT_EQ(w.Body(),
              "{\"error\":{\"code\":\"unsupported_media_type\",\"message\":\"request body must be "
              "application/json\"}}\n");
  }
}

}  // namespace
}  // namespace vestrion::middleware
