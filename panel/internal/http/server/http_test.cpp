/*
 * Checks how a Request reads its target, query, cookies, body and handshake headers. The first
 * test calls Request::Make itself because it needs to see the failures; the others go through
 * NewTestRequest, which hands back a Request directly.
 */
#include "panel/internal/http/server/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "panel/internal/http/server/recorder.h"

namespace vestrion::httpserver {
namespace {

TEST(RequestTest, Targets) {
  struct Case {
    std::string Target;
    std::string Path;
    std::string RawPath;
    std::string Query;
    bool OK = true;
  };
  // An escaped slash is decoded in Path but kept in RawPath, so a router can still tell it from a
  // separator. An absolute target without a path counts as "/".
  const std::vector<Case> cases = {
      {"/api/accounts?x=1", "/api/accounts", "/api/accounts", "x=1"},
      {"/a%20b/c%2Fd", "/a b/c/d", "/a%20b/c%2Fd", ""},
      {"http://panel.example.com/healthz?z", "/healthz", "/healthz", "z"},
      {"http://panel.example.com", "/", "/", ""},
      {"*", "*", "*", ""},
      {"/bad%zz", "", "", "", false},
      {"relative/path", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    auto r = Request::Make({"GET", c.Target, 11}, {}, "192.0.2.1:1", base::Context(), nullptr);
    // Stops the test on a mismatch, since the lines below read through r and may do so only when
    // Make succeeded.
    ASSERT_EQ(static_cast<bool>(r), c.OK);
    if (!c.OK) continue;
    EXPECT_EQ(r->Path(), c.Path);
    EXPECT_EQ(r->RawPath(), c.RawPath);
    EXPECT_EQ(r->RawQuery(), c.Query);
  }
}

TEST(RequestTest, QueryAndCookies) {
  Headers h;
  h.Add("cookie", "theme=dark; vestrion_session=\"abc\"");
  h.Add("Cookie", "bad name=1; other=2");
  // The piece with a semicolon and the one with a bad escape read as empty text and leave the
  // other parameters readable.
  auto r = NewTestRequest("GET", "/x?a=1&b=two+words&a=3&c=%41%42&d;e=5&bad=%zz", {.Header = h});
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.QueryValues("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(r.Query("b"), "two words");
  EXPECT_EQ(r.Query("c"), "AB");
  EXPECT_EQ(r.Query("d"), "");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Cookie("vestrion_session").value_or("-"), "abc");
  EXPECT_EQ(r.Cookie("other").value_or("-"), "2");
  EXPECT_FALSE(r.Cookie("missing"));
}

TEST(RequestTest, ReadBodyBound) {
  auto ok = NewTestRequest("POST", "/", {.Body = std::string(100, 'x')});
  // The limit is inclusive: 100 bytes pass under a limit of 100, and 101 fail, with a declared
  // length or as a chunked body.
  auto body = ok.ReadBody(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 100U);

  // A declared length over the bound fails before reading; so does an undeclared one.
  auto declared = NewTestRequest("POST", "/", {.Body = std::string(101, 'x')});
  EXPECT_TRUE(declared.ReadBody(100).error().Is(ErrBodyTooLarge));
  Headers chunked;
  chunked.Set("Transfer-Encoding", "chunked");
  auto streamed = NewTestRequest("POST", "/", {.Body = std::string(101, 'x'), .Header = chunked});
  EXPECT_TRUE(streamed.ReadBody(100).error().Is(ErrBodyTooLarge));
}

// Text that is not wholly digits, or does not fit 64 bits, counts as no length. Taken modulo 2^64,
// the two values past the maximum would read as 0 and 1.
TEST(RequestTest, ContentLengthTakesDigitsThatFit) {
  struct Case {
    std::string Header;
    std::optional<uint64_t> Want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      // One past the largest length must not wrap around to a small one.
      {"18446744073709551616", std::nullopt},
      {"18446744073709551617", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const Case& c : cases) {
    Headers h;
    h.Set("Content-Length", c.Header);
    EXPECT_EQ(NewTestRequest("POST", "/", {.Header = h}).ContentLength(), c.Want) << c.Header;
  }
}

TEST(RequestTest, WebSocketHandshakeIsRecognised) {
  Headers h;
  // Upgrade is one item of a list here and "WebSocket" is in mixed case, so comparing either whole
  // value exactly would miss this handshake.
  h.Set("Connection", "keep-alive, Upgrade");
  h.Set("Upgrade", "WebSocket");
  EXPECT_TRUE(NewTestRequest("GET", "/ws", {.Header = h}).IsWebSocketUpgrade());
  EXPECT_FALSE(NewTestRequest("POST", "/ws", {.Header = h}).IsWebSocketUpgrade());
  EXPECT_FALSE(NewTestRequest("GET", "/ws").IsWebSocketUpgrade());
  auto r = NewTestRequest("GET", "/ws", {.Header = h});
  ResponseRecorder w;
  EXPECT_TRUE(r.UpgradeWebSocket(w).error().Is(ErrNotUpgradable)) << "no connection to take over";
}

}  // namespace
}  // namespace vestrion::httpserver
