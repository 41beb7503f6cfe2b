/*
 * Drives the handler chain, the JSON body decoder and the web UI loader in process: requests are
 * built in memory and answers land in a recorder, so no socket is opened. The handler tests fill
 * in just the Deps fields they need and leave the rest null, which keeps them to the health probes
 * and the UI. The decoder test instead calls DecodeJSON directly and turns its error into an
 * answer, so that status and code are checked as a client would see them.
 */
#include "panel/internal/httpapi/httpapi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/store.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::httpapi {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

// The values are spelled out here rather than taken from SecurityHeaderFields(), so changing a
// header in the server fails the test until the new value is repeated in this list.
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

// Order matters: the tests refer to these entries by position, and LoadUIFSTest takes the first
// one alone to get a tree without index.html.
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

// The requests reach a probe that succeeds, one that is not ready, a UI file, the UI fallback and
// a refused method, since the headers must not depend on which branch answers. Status codes are
// left to the other tests.
TEST(HandlerTest, EveryAnswerCarriesTheSecurityHeaders) {
  Deps d;
  d.UIFS = embed::FS(kUI);
  const auto chain = SecurityHeaders(Handler(d));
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

// With no repositories or Auth set, what remains beside the probes is the UI, so these answers
// come from its fallback: a GET for an unknown path gets index.html with 200, which lets the UI
// resolve its own paths.
TEST(HandlerTest, UnknownPathsGetTheUIOrMethodNotAllowed) {
  Deps d;
  d.UIFS = embed::FS(kUI);
  const auto h = Handler(d);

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

  // The fallback serves reads alone, so another method on an unknown path is 405 with an Allow
  // header and not 404.
  w = Serve(h, "POST", "/api/no-such-route");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Sent().Get("Allow"), "GET, HEAD");
}

TEST(HandlerTest, Liveness) {
  const auto w = Serve(Handler(Deps{}), "GET", "/healthz");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
}

// Covers three states in turn: no store at all, an open store, and a store closed under a running
// handler.
TEST(HandlerTest, Readiness) {
  EXPECT_EQ(Serve(Handler(Deps{}), "GET", "/readyz").Body(),
            "{\"db\":\"unavailable\",\"status\":\"not_ready\"}\n");

  // Declared before the store so that it is destroyed after it; the database file's directory
  // outlives the open store.
  testutil::TempDir dir;
  auto st = store::Store::Open(base::Context(), dir.Join("panel.db"));
  ASSERT_TRUE(st) << st.error().Message();
  Deps d;
  // A borrowed pointer: st keeps ownership and has to live as long as h is used.
  d.Store = st->get();
  const auto h = Handler(d);
  auto w = Serve(h, "GET", "/readyz");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"db\":\"ok\",\"status\":\"ok\"}\n");

  // Close leaves the Store object alive, so h still holds a valid pointer. The changed answer
  // shows that the probe asks the store on each request instead of keeping a result from when the
  // handler was built.
  ASSERT_TRUE((*st)->Close());
  w = Serve(h, "GET", "/readyz");
  EXPECT_EQ(w.Code(), 503);
  auto body = base::json::Unmarshal<std::map<std::string, std::string>>(w.Body());
  ASSERT_TRUE(body) << w.Body();
  EXPECT_EQ((*body)["status"], "not_ready");
  EXPECT_NE((*body)["db"], "ok");
  // Indexing a map adds a missing key with an empty value, so the check against "ok" alone would
  // also pass if "db" were absent; this one rules that out.
  EXPECT_FALSE((*body)["db"].empty()) << "the store's error text";
}

TEST(DecodeJSONTest, BoundAndErrors) {
  struct Req {
    std::string Name;
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("name", &Req::Name)); }
  };
  struct Case {
    std::string Body;
    int Status;  // 0: decoded
    std::string Code;
    // Rows name a type only where it matters. An empty string means that no Content-Type header is
    // sent at all.
    std::string ContentType = "application/json";
  };
  // The JSON around the name takes 11 bytes, 9 before it and 2 after, so this body is kMaxJSONBody
  // - 20 + 11, which is 9 bytes under the bound. The 413 row below is 11 bytes over it.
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
    // The cut keeps the bodies near the size bound from flooding the failure output.
    SCOPED_TRACE(c.Body.substr(0, 20) + " as " + c.ContentType);
    httpserver::Headers hdr;
    if (!c.ContentType.empty()) hdr.Set("Content-Type", c.ContentType);
    auto r = NewTestRequest("POST", "/api/x", {.Body = c.Body, .Header = hdr});
    const auto out = DecodeJSON<Req>(r);
    EXPECT_EQ(out.has_value(), c.Status == 0);
    if (c.Status == 0) continue;
    ResponseRecorder w;
    handler::Respond(w, out.error());
    EXPECT_EQ(w.Code(), c.Status);
    // The closing quote is part of the searched text, so a longer code that merely starts with the
    // expected one does not match.
    EXPECT_NE(w.Body().find("{\"error\":{\"code\":\"" + c.Code + "\""), std::string::npos) << w.Body();
  }
}

TEST(LoadUIFSTest, NeedsAnIndexPage) {
  EXPECT_TRUE(LoadUIFS(kUI));
  EXPECT_FALSE(LoadUIFS(std::span<const embed::File>(kUI, 1)));
}

}  // namespace
}  // namespace vestrion::httpapi
