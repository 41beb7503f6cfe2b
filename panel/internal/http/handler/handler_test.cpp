/*
 * Runs small routes through handler::Serve and Respond into a ResponseRecorder and compares
 * status, body and sent headers exactly. Hello picks its outcome from the who parameter, so one
 * route yields an answer, an API error, a wrapped store error and a plain error. The AnswerTest
 * cases skip the route and hand an Answer straight to Respond, with a 204 and with a value that
 * JSON cannot hold.
 */
#include "panel/internal/http/handler/handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/errors.h"
#include "pkg/base/json_codec.h"

namespace vestrion::handler {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Routes {
  std::string Greeting;
};

base::Result<Answer> Hello(const Routes& d, httpserver::Request& r) {
  const std::string who = r.Query("who");
  if (who.empty()) return APIError(400, "bad_request", "who is required");
  if (who == "ghost") return base::Wrap(store::ErrNotFound, "store: get %s", who);
  if (who == "broken") return base::New("disk I/O error");
  return JSON(200, std::map<std::string, std::string>{{"greeting", d.Greeting + " " + who + " <&>"}})
      .SetHeader("X-Job-State", "done");
}

httpserver::ResponseRecorder Serve(const std::string& target) {
  const httpserver::Handler h = handler::Serve(Routes{.Greeting = "hello"}, Hello);
  auto r = httpserver::NewTestRequest("GET", target);
  httpserver::ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(ServeTest, WritesTheAnswerOrTheErrorEnvelope) {
  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"/?who=ann", 200, "{\"greeting\":\"hello ann \\u003c\\u0026\\u003e\"}\n"},
      {"/", 400, "{\"error\":{\"code\":\"bad_request\",\"message\":\"who is required\"}}\n"},
      {"/?who=ghost", 404, "{\"error\":{\"code\":\"not_found\",\"message\":\"not found\"}}\n"},
      {"/?who=broken", 500, "{\"error\":{\"code\":\"internal\",\"message\":\"disk I/O error\"}}\n"},
  };
  for (const Case& c : cases) {
    const auto w = Serve(c.Target);
    EXPECT_EQ(w.Code(), c.Status) << c.Target;
    EXPECT_EQ(w.Body(), c.Body) << c.Target;
    EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json") << c.Target;
    // The length counts bytes after escaping, plus the closing newline: 44 for the ann greeting.
    EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(c.Body.size())) << c.Target;
  }
  // The route's headers go out before the body's, and only with the answer.
  const auto ok = Serve("/?who=ann");
  // Fields are compared as an ordered list, so a change in the order of sending fails here too.
  EXPECT_EQ(ok.Sent().Fields(), (Fields{{"X-Job-State", "done"},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", std::to_string(ok.Body().size())}}));
  // Hello returns its error before it reaches SetHeader, so the error envelope has no job state.
  EXPECT_FALSE(Serve("/").Sent().Has("X-Job-State"));
}

TEST(AnswerTest, HeadersAreSetOrAddedOverWhatTheChainSet) {
  httpserver::ResponseRecorder w;
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Set-Cookie", "a=1");
  // SetHeader replaces the DENY set earlier, while AddHeader keeps a=1 and appends after it;
  // replacing there would lose the earlier cookie.
  Respond(w, NoContent()
                 .SetHeader("X-Frame-Options", "SAMEORIGIN")
                 .AddHeader("Set-Cookie", "b=2")
                 .AddHeader("Set-Cookie", "c=3"));
  EXPECT_EQ(w.Code(), 204);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(w.Sent().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_FALSE(w.Sent().Has("Content-Type"));
}

TEST(AnswerTest, AValueThatDoesNotEncodeAnswersPlainText500) {
  httpserver::ResponseRecorder w;
  // NaN has no JSON form. The 200 asked for must not have gone out by the time encoding fails, or
  // the 500 could not replace it.
  Respond(w, JSON(200, std::map<std::string, double>{{"x", std::nan("")}}));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(w.Body().find("json: unsupported value"), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace vestrion::handler
