/*
 * Sends requests for a small in-memory UI tree through the complete API handler and checks what a
 * recorder captured, without opening a socket. The cases cover content types, redirects, the index
 * page as the answer to client-side routes, HEAD, and single and multiple byte ranges. Every
 * request goes through Get, which builds a new handler, so the tests share no state beyond the
 * constant tree.
 */
#include <gtest/gtest.h>

#include "panel/internal/httpapi/httpapi.h"
#include "panel/internal/httpserver/recorder.h"

namespace vestrion::httpapi {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

constexpr std::string_view kIndex = "<!doctype html><title>Vestrion</title>";
// robots.txt holds ten digits, each equal to its own offset, so an expected range can be read off
// directly: bytes 2-4 are "234". The font's data is given an explicit length because its last byte
// is zero, where a plain C string would end.
const embed::File kUI[] = {
    {"_app/immutable/app.A1.js", "console.log(1)"},
    {"_app/immutable/font.woff2", std::string_view("\x77\x4f\x46\x32\x00", 5)},
    {"_app/immutable/style.css", "body{}"},
    {"_app/version.json", "{\"version\":\"1\"}"},
    {"docs/index.html", "<p>docs</p>"},
    {"favicon.png", "\x89PNG"},
    {"index.html", kIndex},
    {"robots.txt", "0123456789"},
};

// The request passes through the same routing as any other, so these tests also show that UI paths
// reach the UI handler.
ResponseRecorder Get(const std::string& target, httpserver::Headers headers = {},
                     const std::string& method = "GET") {
  Deps d;
  d.UIFS = embed::FS(kUI);
  auto h = Handler(d);
  auto r = NewTestRequest(method, target, {.headers = std::move(headers)});
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(UITest, FilesAndRoutes) {
  struct Case {
    std::string target;
    int status;
    std::string type;       // Content-Type, or Location for redirects
    std::string_view body;  // checked for 200
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", kIndex},
      {"/accounts/7/edit", 200, "text/html; charset=utf-8", kIndex},
      {"/_app/immutable/app.A1.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/_app/immutable/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/_app/immutable/font.woff2", 200, "font/woff2", std::string_view("\x77\x4f\x46\x32\x00", 5)},
      {"/favicon.png", 200, "image/png", "\x89PNG"},
      {"/robots.txt", 200, "text/plain; charset=utf-8", "0123456789"},
      {"/index.html", 301, "/", ""},
      {"/docs/index.html?x=1", 301, "/docs/?x=1", ""},
      {"/docs", 301, "/docs/", ""},
      {"/docs/", 200, "text/html; charset=utf-8", kIndex},  // a trailing "/" names no entry
      {"/_app", 301, "/_app/", ""},
      {"/_app/", 200, "text/html; charset=utf-8", kIndex},  // never a listing
      {"/_app/immutable/", 200, "text/html; charset=utf-8", kIndex},
      {"/robots.txt/", 200, "text/html; charset=utf-8", kIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto w = Get(c.target);
    EXPECT_EQ(w.Code(), c.status);
    // Redirect cases keep the expected Location in the type field; their bodies are not compared.
    if (c.status == 301) {
      EXPECT_EQ(w.Sent().Get("Location"), c.type);
      continue;
    }
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.type);
    EXPECT_EQ(w.Body(), c.body);
    // The length must be that of the bytes sent, which for the font includes the zero byte.
    EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST(UITest, HeadHasNoBody) {
  const auto w = Get("/robots.txt", {}, "HEAD");
  EXPECT_EQ(w.Code(), 200);
  // All ten bytes of robots.txt are announced although none is sent.
  EXPECT_EQ(w.Sent().Get("Content-Length"), "10");
  EXPECT_EQ(w.Body(), "");
}

TEST(UITest, ByteRanges) {
  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string content_range;
    std::string body;  // for 200 and single-range 206
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", "", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", "", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", "", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", "", 206, "bytes 8-9/10", "89"},
      {"bytes=10-", "", 416, "bytes */10", ""},
      {"bytes=5-2", "", 416, "", ""},
      {"lines=1-2", "", 416, "", ""},
      {"bytes=0-9,0-9", "", 200, "", "0123456789"},  // more than the file: sent whole
      {"bytes=2-4", "\"etag\"", 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    httpserver::Headers h;
    h.Set("Range", c.range);
    if (!c.if_range.empty()) h.Set("If-Range", c.if_range);
    const auto w = Get("/robots.txt", h);
    EXPECT_EQ(w.Code(), c.status);
    // An empty expectation means the header is absent, as for a malformed range, whose 416 does
    // not name the file's size.
    EXPECT_EQ(w.Sent().Get("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

TEST(UITest, MultipleRanges) {
  httpserver::Headers h;
  // The two ranges total 4 of 10 bytes, below the limit past which the whole file is sent instead.
  h.Set("Range", "bytes=0-1,8-9");
  const auto w = Get("/robots.txt", h);
  EXPECT_EQ(w.Code(), 206);
  const std::string type = w.Sent().Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary differs from run to run, so it is read back from the header before the exact body
  // is assembled around it.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.Body(),
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                boundary + "--\r\n");
}

}  // namespace
}  // namespace vestrion::httpapi
