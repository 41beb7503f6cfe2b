/*
 * Checks the exact bytes of an error envelope and the fallback when a value can't be encoded,
 * reading both from a ResponseRecorder.
 */
#include "panel/internal/http/server/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "panel/internal/http/server/recorder.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpserver {
namespace {

TEST(WriteJSONTest, EscapesAndEnds) {
  ResponseRecorder w;
  WriteJSONError(w, 400, "bad_request", "<script>&</script>");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"\\u003cscript\\u003e\\u0026\\u003c/"
            "script\\u003e\"}}\n");
}

TEST(WriteJSONTest, EncodingFailureIsPlainText500) {
  ResponseRecorder w;
  // Set before the failure to show that the fallback keeps headers the handler already added.
  w.Header().Set("X-Frame-Options", "DENY");
  // JSON has no form for NaN, so this value makes the encoding fail and the requested 200 never
  // goes out.
  WriteJSON(w, 200, std::map<std::string, double>{{"x", std::nan("")}});
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');
  EXPECT_EQ(w.Body().find('{'), std::string::npos) << "no JSON";
}

}  // namespace
}  // namespace vestrion::httpserver
