/*
 * Runs the handler built by ProbesAndUI in memory: Serve makes a request, passes it through and
 * hands back the recorder for inspection. One test wraps the handler in the SecurityHeaders
 * middleware and compares headers over a range of requests. The other calls the handler bare and
 * checks which paths get an embedded file, the index page or a refusal.
 */
#include "panel/internal/api/api.h"

#include <gtest/gtest.h>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"

namespace vestrion::api {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src "
     "'self' "
     "data:; font-src 'self'; connect-src 'self' wss:; frame-ancestors 'none'; object-src 'none'; base-uri "
     "'self'; form-action 'self'"},
};

// The tests take the expected bodies by position, kUI[0] for the JSON file and kUI[1] for the
// page, so a new entry belongs at the end.
const embed::File kUI[] = {
    {"_app/version.json", "{\"version\":\"1\"}\n"},
    {"index.html", "<!doctype html><title>Vestrion</title>"},
};

ResponseRecorder Serve(const httpserver::Handler& h, const std::string& method, const std::string& target) {
  auto r = NewTestRequest(method, target);
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(HandlerTest, EveryAnswerCarriesTheSecurityHeaders) {
  const auto chain = middleware::SecurityHeaders(ProbesAndUI(embed::FS(kUI), nullptr));
  // The list mixes probes, an embedded file, the index page, a refused POST, an unclean path and a
  // HEAD. Statuses are not compared here, only headers.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/healthz"},    {"GET", "/readyz"}, {"GET", "/_app/version.json"},
      {"GET", "/accounts/7"}, {"POST", "/nope"},  {"GET", "//x/../"},
      {"HEAD", "/"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(method + " " + target);
    const auto w = Serve(chain, method, target);
    for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(w.Sent().Get(name), value) << name;
  }
}

TEST(HandlerTest, UnknownPathsGetTheUIOrMethodNotAllowed) {
  const auto h = ProbesAndUI(embed::FS(kUI), nullptr);

  auto w = Serve(h, "GET", "/accounts/7");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kUI[1].Data);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/html; charset=utf-8");

  w = Serve(h, "GET", "/api/no-such-route");
  EXPECT_EQ(w.Code(), 200) << "an API path without a route still gets the UI";
  EXPECT_EQ(w.Body(), kUI[1].Data);

  w = Serve(h, "GET", "/_app/version.json");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kUI[0].Data);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");

  // The same path answered 200 to GET above, so the method alone causes the 405, and Allow must
  // name the methods that do work.
  w = Serve(h, "POST", "/api/no-such-route");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Sent().Get("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace vestrion::api
