/*
 * Runs the origin check on requests built in memory and judges each by its status code and by
 * whether the wrapped handler ran. One table covers a configured list of origins; the other covers
 * an empty list, where the request's own Host decides. Two smaller tests pin the exact refusal
 * answer and the fate of a list entry that has no scheme. The tables' inner handlers answer 204
 * and a refusal is 403, so the two outcomes can't be confused.
 */
#include <gtest/gtest.h>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"

namespace vestrion::middleware {
namespace {

// One request against a configured list. An empty Origin or Referer means the header is not sent
// at all, and Passes says whether the inner handler should run.
struct Case {
  std::string Name;
  std::string Method;
  std::string Path;
  bool Cookie;
  std::string Origin;
  std::string Referer;
  bool Passes;
};

// Builds a new middleware, request and recorder on each call, so no case sees what another left
// behind. The status is returned and reached, which must not be null, tells whether the inner
// handler ran.
int Check(const std::vector<std::string>& allowed, const Case& c, bool* reached) {
  auto h = OriginCheck(allowed, [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    *reached = true;
    w.WriteHeader(204);
  });
  httpserver::Headers hdr;
  // The session cookie stands behind an unrelated one, so finding it means walking the cookie list
  // and trimming the space after the semicolon.
  if (c.Cookie) hdr.Set("Cookie", "theme=dark; vestrion_session=abc");
  if (!c.Origin.empty()) hdr.Set("Origin", c.Origin);
  if (!c.Referer.empty()) hdr.Set("Referer", c.Referer);
  auto r = httpserver::NewTestRequest(c.Method, c.Path, {.Header = hdr});
  httpserver::ResponseRecorder w;
  *reached = false;
  h(w, r);
  return w.Code();
}

TEST(OriginCheckTest, Table) {
  // The first entry is trimmed, lower-cased and cut to scheme, host and port, so the trailing
  // slash does not count. The empty entry is skipped and adds nothing to the set.
  const std::vector<std::string> allowed = {"  HTTPS://Panel.Example.com:8443/  ", ""};
  // With a list, a null or unparsable Origin gives way to the Referer, of which only scheme, host
  // and port are compared: the path and query of "/a?b" fall away. When neither header yields an
  // origin, the request passes. Methods are compared by exact case, so "post" does not count as
  // state-changing.
  const std::vector<Case> cases = {
      {"same origin", "POST", "/api/accounts", true, "https://panel.example.com:8443", "", true},
      {"host case differs", "POST", "/api/accounts", true, "https://PANEL.example.COM:8443", "", true},
      {"other port", "POST", "/api/accounts", true, "https://panel.example.com:9443", "", false},
      {"other host", "DELETE", "/api/accounts/1", true, "https://evil.example", "", false},
      {"no origin or referer", "DELETE", "/api/accounts/1", true, "", "", true},
      {"null origin, allowed referer", "PUT", "/api/x", true, "null", "https://panel.example.com:8443/a?b",
       true},
      {"null origin, foreign referer", "PUT", "/api/x", true, "null", "https://evil.example/page", false},
      {"unparsable origin, no referer", "PATCH", "/api/x", true, "not a url", "", true},
      {"no session cookie", "POST", "/api/accounts", false, "https://evil.example", "", true},
      {"keyed api is exempt", "POST", "/api/v1/accounts", true, "https://evil.example", "", true},
      {"sso is exempt", "POST", "/sso/tok", true, "https://evil.example", "", true},
      {"GET passes", "GET", "/api/accounts", true, "https://evil.example", "", true},
      {"lower-case method passes", "post", "/api/accounts", true, "https://evil.example", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    bool reached = false;
    const int code = Check(allowed, c, &reached);
    EXPECT_EQ(reached, c.Passes);
    EXPECT_EQ(code, c.Passes ? 204 : 403);
  }
}

// The inner handler writes nothing, so the status, content type and body seen here come from the
// middleware alone. The body is compared byte for byte, its closing newline included.
TEST(OriginCheckTest, RefusalIsTheErrorEnvelope) {
  auto h =
      OriginCheck({"https://panel.example.com"}, [](httpserver::ResponseWriter&, httpserver::Request&) {});
  httpserver::Headers hdr;
  hdr.Set("Cookie", "vestrion_session=abc");
  hdr.Set("Origin", "https://evil.example");
  auto r = httpserver::NewTestRequest("POST", "/api/accounts", {.Header = hdr});
  httpserver::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"forbidden_origin\",\"message\":\"request origin not allowed\"}}\n");
}

// An entry without a scheme does not parse as a URL and is kept as written, while a request's
// origin is compared with its scheme, so the two never match. The entry still makes the list
// non-empty, so the request's own host is not considered either.
TEST(OriginCheckTest, BareHostEntryMatchesNothing) {
  const Case c{"bare host", "POST", "/api/x", true, "https://panel.example.com", "", false};
  bool reached = false;
  EXPECT_EQ(Check({"panel.example.com"}, c, &reached), 403);
  EXPECT_FALSE(reached);
}

// Without a list, a browser request is allowed from the address it was sent to only.
TEST(OriginCheckTest, EmptyListAllowsTheRequestsOwnHost) {
  // The defaults describe a POST with a session cookie to a checked path, so a row can stop after
  // Passes unless it tests one of the exemptions.
  struct HostCase {
    std::string Name;
    std::string Host;
    std::string Origin;  // empty: no Origin header
    bool Passes;
    std::string Method = "POST";
    std::string Path = "/api/accounts";
    bool Cookie = true;
  };
  // A missing port takes the default of the origin's scheme on both sides. A host with port 443
  // therefore matches an https origin without a port (443 and 443) but not an http one (443 and
  // 80). Unlike with a list, a null or unparsable Origin is refused here, as the Referer is not
  // consulted.
  const std::vector<HostCase> cases = {
      {"same host, default port", "panel.example.com", "https://panel.example.com", true},
      {"same host and port", "panel.example.com:8443", "https://panel.example.com:8443", true},
      {"http on its default port", "panel.example.com", "http://panel.example.com", true},
      {"default port written on the host", "panel.example.com:443", "https://panel.example.com", true},
      {"default port written on the origin", "panel.example.com", "https://panel.example.com:443", true},
      {"letter case differs", "Panel.Example.COM:8443", "HTTPS://PANEL.example.com:8443", true},
      {"loopback address", "127.0.0.1:2083", "http://127.0.0.1:2083", true},
      {"ipv6 address", "[::1]:2083", "http://[::1]:2083", true},
      {"no origin keeps today's answer", "panel.example.com", "", true},
      {"sibling subdomain", "panel.example.com", "https://tenant.example.com", false},
      {"parent domain", "panel.example.com", "https://example.com", false},
      {"host is a prefix of the origin's", "panel.example.com", "https://panel.example.com.evil.test", false},
      {"other port", "panel.example.com:8443", "https://panel.example.com:9443", false},
      {"origin port only", "panel.example.com", "https://panel.example.com:8443", false},
      {"host port only", "panel.example.com:8443", "https://panel.example.com", false},
      {"http's default against https's", "panel.example.com:443", "http://panel.example.com", false},
      {"ipv6 on another port", "[::1]:2083", "http://[::1]:2084", false},
      {"null origin", "panel.example.com", "null", false},
      {"not a url", "panel.example.com", "panel.example.com", false},
      {"not a web origin", "panel.example.com", "ftp://panel.example.com", false},
      {"port out of range", "panel.example.com:70000", "https://panel.example.com:70000", false},
      {"empty host header", "", "https://panel.example.com", false},
      {"no session cookie", "panel.example.com", "https://evil.example", true, "POST", "/api/x", false},
      {"GET passes", "panel.example.com", "https://evil.example", true, "GET"},
      {"keyed api is exempt", "panel.example.com", "https://evil.example", true, "POST", "/api/v1/accounts"},
      {"sso is exempt", "panel.example.com", "https://evil.example", true, "POST", "/sso/tok"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.Name);
    bool reached = false;
    auto h = OriginCheck({}, [&](httpserver::ResponseWriter& w, httpserver::Request&) {
      reached = true;
      w.WriteHeader(204);
    });
    httpserver::Headers hdr;
    // Set even when empty: an empty host does not parse as an authority, so that row ends in a
    // refusal.
    hdr.Set("Host", c.Host);
    if (c.Cookie) hdr.Set("Cookie", "vestrion_session=abc");
    if (!c.Origin.empty()) hdr.Set("Origin", c.Origin);
    auto r = httpserver::NewTestRequest(c.Method, c.Path, {.Header = hdr});
    httpserver::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(reached, c.Passes);
    EXPECT_EQ(w.Code(), c.Passes ? 204 : 403);
  }
}

}  // namespace
}  // namespace vestrion::middleware
