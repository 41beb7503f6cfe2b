/*
 * Checks how the request multiplexer picks a handler, what it answers when none fits, and which
 * patterns it refuses. The fixture's handlers write back their own pattern and captures, so a body
 * such as "GET /api/accounts/{id} id=7" proves both the choice and the decoding. Fixture tests
 * register their patterns first, then serve table rows through the one shared multiplexer; the
 * rule tests build their own. Requests are made from text and answers land in a recorder, so no
 * socket takes part.
 */
#include "panel/internal/http/server/mux.h"

#include <gtest/gtest.h>

#include "panel/internal/http/server/recorder.h"

namespace vestrion::httpserver {
namespace {

// A multiplexer whose handlers answer with their own pattern and path values.
class MuxTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE returns from Add alone: the calling test is marked failed but goes on
  // without the pattern.
  void Add(const std::string& pattern) {
    // The handler copies pattern, because it outlives the temporary string the caller's literal
    // was turned into.
    ASSERT_TRUE(mux_.TryHandle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string body = pattern;
      for (const char* name : {"id", "name", "rest"}) {
        // An empty value is left out, so "/files/" answers plain "GET /files/{rest...}" although
        // the wildcard matched.
        if (const std::string v = r.PathValue(name); !v.empty()) body += std::string(" ") + name + "=" + v;
      }
      (void)w.Write(body);
    }));
  }
  ResponseRecorder Serve(const std::string& method, const std::string& target) {
    auto r = NewTestRequest(method, target);
    ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }
  // GoogleTest makes a new fixture for each test, so patterns do not carry over between tests.
  ServeMux mux_;
};

TEST_F(MuxTest, MostSpecificPatternWins) {
  // The catch-all goes in first: a multiplexer that took the first match would answer "GET /" for
  // the other GET rows too.
  for (const char* p : {"GET /", "GET /api/accounts", "GET /api/accounts/{id}", "POST /api/accounts/{id}",
                        "GET /api/accounts/{id}/object-cache", "GET /api/accounts/me", "GET /files/{rest...}",
                        "GET /console/", "GET /console/{$}", "HEAD /head-only"}) {
    Add(p);
  }
  struct Case {
    std::string Method;
    std::string Target;
    std::string Want;
  };
  // An escaped slash does not split a segment: "a%2Fb" matches {id} as one piece and is decoded to
  // "a/b" only in the value. A HEAD request falls back to the GET pattern when no HEAD pattern
  // fits.
  const std::vector<Case> cases = {
      {"GET", "/api/accounts", "GET /api/accounts"},
      {"GET", "/api/accounts/7", "GET /api/accounts/{id} id=7"},
      {"GET", "/api/accounts/me", "GET /api/accounts/me"},
      {"POST", "/api/accounts/7", "POST /api/accounts/{id} id=7"},
      {"GET", "/api/accounts/7/object-cache", "GET /api/accounts/{id}/object-cache id=7"},
      {"GET", "/api/accounts/a%2Fb", "GET /api/accounts/{id} id=a/b"},
      {"HEAD", "/api/accounts/7", "GET /api/accounts/{id} id=7"},
      {"GET", "/files/a/b%20c/d", "GET /files/{rest...} rest=a/b c/d"},
      {"GET", "/files/", "GET /files/{rest...}"},
      {"GET", "/console/", "GET /console/{$}"},
      {"GET", "/console/deep/page", "GET /console/"},
      {"GET", "/accounts/7", "GET /"},
      {"GET", "/", "GET /"},
      {"HEAD", "/head-only", "HEAD /head-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Target);
    const auto w = Serve(c.Method, c.Target);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), c.Want);
  }
}

TEST_F(MuxTest, UnmatchedRequests) {
  // With "GET /" present each path is known at least to GET, so a wrong method gives 405 rather
  // than 404.
  for (const char* p : {"GET /", "GET /api/accounts/{id}", "POST /api/accounts/{id}", "GET /console/",
                        "PUT /only-put", "DELETE /only-put"}) {
    Add(p);
  }
  struct Case {
    std::string Method;
    std::string Target;
    int Status;
    std::string Header;  // "Allow" or "Location" value
  };
  // Allow joins the methods of all patterns that fit the path, sorted: for "/only-put" that is PUT
  // and DELETE, plus GET from the catch-all and the HEAD it implies. "/console" redirects to its
  // subtree even though "GET /" would match it, and redirects keep the query.
  const std::vector<Case> cases = {
      {"PATCH", "/api/accounts/7", 405, "GET, HEAD, POST"},
      {"POST", "/no/such/route", 405, "GET, HEAD"},
      {"GET", "/only-put", 200, ""},
      {"POST", "/only-put", 405, "DELETE, GET, HEAD, PUT"},
      {"GET", "/console", 301, "/console/"},
      {"GET", "/console?x=1", 301, "/console/?x=1"},
      {"GET", "/api//accounts/7", 301, "/api/accounts/7"},
      {"GET", "/api/./accounts/../accounts/7?q", 301, "/api/accounts/7?q"},
      {"POST", "/a/../api/accounts/7", 301, "/api/accounts/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Target);
    const auto w = Serve(c.Method, c.Target);
    EXPECT_EQ(w.Code(), c.Status);
    // Header is compared for 405 and 301 only; the empty string in the 200 row is not checked.
    if (c.Status == 405) {
      EXPECT_EQ(w.Sent().Get("Allow"), c.Header);
    }
    if (c.Status == 301) {
      EXPECT_EQ(w.Sent().Get("Location"), c.Header);
    }
  }
}

TEST(MuxRules, PatternWithoutMethodTakesEvery) {
  ServeMux mux;
  mux.Handle("/api/ping", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  for (const char* method : {"GET", "DELETE", "OPTIONS"}) {
    auto r = NewTestRequest(method, "/api/ping");
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 204) << method;
  }
}

// Without a "GET /" pattern nothing fits the path, so the multiplexer writes its own plain-text
// answer.
TEST(MuxRules, NotFoundWithoutCatchAll) {
  ServeMux mux;
  mux.Handle("GET /healthz", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  auto r = NewTestRequest("GET", "/nothing");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(MuxRules, ConflictsAndBadPatterns) {
  // Only registration is tested here; this handler is never called.
  const auto h = [](ResponseWriter&, Request&) {};
  struct Case {
    // Patterns registered beforehand. The malformed rows leave this empty, so they can fail on
    // syntax alone and not on a conflict.
    std::vector<std::string> First;
    std::string Pattern;
    bool OK;
  };
  // Two patterns conflict when some request fits both and neither is narrower. "GET /{x}/b" and
  // "GET /a/{y}" both take /a/b, but /c/b fits only the first and /a/c only the second.
  const std::vector<Case> cases = {
      {{"GET /a/{id}"}, "GET /a/{name}", false},  // same requests
      {{"GET /a/{id}"}, "GET /a/b", true},        // literal is more specific
      {{"GET /{x}/b"}, "GET /a/{y}", false},      // overlap, neither more specific
      {{"GET /a/{id}"}, "/a/b", false},           // method more, path less specific
      {{"GET /a/{id}"}, "POST /a/b", true},       // disjoint methods
      {{"GET /a/"}, "GET /a/{rest...}", false},   // both take the subtree
      {{"GET /a/"}, "HEAD /a/b", true},           // HEAD is more specific than GET
      {{"GET /healthz"}, "GET /healthz", false},  // registered twice
      {{}, "GET /a/{id", false},
      {{}, "GET /a/x{id}", false},
      {{}, "GET /a/{id}/{id}", false},
      {{}, "GET /a/{rest...}/b", false},
      {{}, "GET a/b", false},
      {{}, "GET /a/{$}/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    // Each row needs a fresh multiplexer, or patterns of earlier rows would cause conflicts of
    // their own.
    ServeMux mux;
    for (const std::string& p : c.First) ASSERT_TRUE(mux.TryHandle(p, h));
    EXPECT_EQ(static_cast<bool>(mux.TryHandle(c.Pattern, h)), c.OK);
  }
}

// TryHandle reports a conflict to its caller, while Handle ends the process. EXPECT_DEATH runs the
// block in a child process and looks for the text in its error output.
TEST(MuxRules, ConflictStopsStartUp) {
  EXPECT_DEATH(
      {
        ServeMux mux;
        mux.Handle("GET /x/{a}", [](ResponseWriter&, Request&) {});
        mux.Handle("GET /x/{b}", [](ResponseWriter&, Request&) {});
      },
      "conflicts with pattern");
}

// A ".." at the root is dropped: in "/a/../../b" the first removes "a", the second has nothing
// left to remove, giving "/b". A trailing slash survives only if the input ends in one, so
// "/a/b/.." gives "/a" but "/a/b/../" gives "/a/".
TEST(MuxRules, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},  {"a", "/a"},
      {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vestrion::httpserver
