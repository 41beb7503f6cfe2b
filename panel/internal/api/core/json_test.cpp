/*
 * Sends POST bodies of different shapes, sizes and content types through DecodeJSON and checks
 * which are decoded and how the others are refused. A table holds the cases; the error of a
 * refused one is written to a ResponseRecorder by handler::Respond, so status and code are checked
 * as a client would get them.
 */
#include "panel/internal/api/core/json.h"

#include <gtest/gtest.h>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/recorder.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

TEST(DecodeJSONTest, BoundAndErrors) {
  struct Req {
    std::string Name;
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("name", &Req::Name)); }
  };
  struct Case {
    std::string Body;
    int Status;  // 0: decoded
    std::string Code;
    std::string ContentType = "application/json";
  };
  // The wrapping around the name takes 11 bytes, so with kMaxJSONBody - 20 letters this body ends
  // 9 bytes under the limit; the 413 case, with kMaxJSONBody letters, is 11 bytes over it.
  const std::string big_but_fine = "{\"name\":\"" + std::string(httpserver::kMaxJSONBody - 20, 'a') + "\"}";
  const std::vector<Case> cases = {
      {"{\"name\":\"x\"}", 0, ""},
      {"{\"name\":\"x\"}", 0, "", "application/json; charset=utf-8"},
      {big_but_fine, 0, ""},
      {"{\"name\":", 400, "bad_request"},
      {"{\"name\":5}", 400, "bad_request"},
      {"{\"name\":\"" + std::string(httpserver::kMaxJSONBody, 'a') + "\"}", 413, "too_large"},
      // A form of another site can send these without asking first.
      {"{\"name\":\"x\"}", 415, "unsupported_media_type", "text/plain"},
      {"{\"name\":\"x\"}", 415, "unsupported_media_type", "application/x-www-form-urlencoded"},
      {"{\"name\":\"x\"}", 415, "unsupported_media_type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body.substr(0, 20) + " as " + c.ContentType);
    httpserver::Headers hdr;
    // An empty type in the table leaves the header out altogether.
    if (!c.ContentType.empty()) hdr.Set("Content-Type", c.ContentType);
    auto r = NewTestRequest("POST", "/api/x", {.Body = c.Body, .Header = hdr});
    const auto out = DecodeJSON<Req>(r);
    EXPECT_EQ(out.has_value(), c.Status == 0);
    if (c.Status == 0) continue;
    ResponseRecorder w;
    handler::Respond(w, out.error());
    EXPECT_EQ(w.Code(), c.Status);
    EXPECT_NE(w.Body().find("{\"error\":{\"code\":\"" + c.Code + "\""), std::string::npos) << w.Body();
  }
}

}  // namespace
}  // namespace vestrion::api
