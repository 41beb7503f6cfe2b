/*
 * Runs requests against the embedded UI in memory and compares status, headers and body with
 * expected values. Get builds a handler over the small tree in kUI, passes it one request and
 * returns the recorder, so the tests share only constant data and do not depend on their order.
 * Tags taken from one response are sent back in a later request; this works across handlers
 * because a tag is computed from the file's bytes alone. The table-driven tests name the current
 * row with SCOPED_TRACE, so a failure points to its case. The last test calls LoadFS directly,
 * without a request.
 */
#include <gtest/gtest.h>

#include "panel/internal/api/api.h"
#include "panel/internal/api/ui/routes.h"
#include "panel/internal/http/server/recorder.h"

namespace vestrion::api::ui {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

// Shared by the tree and the expected bodies, so a client route answered with the root page can be
// told from docs/index.html. It must stay longer than the two bytes of index.html.gz, or
// BuildCatalog drops the packed form and the gzip cases for "/" fail.
constexpr std::string_view kIndex = "<!doctype html><title>Vestrion</title>";
// The precompressed siblings hold stand-in bytes: the server sends them as they are. The
// ".gz" beside robots.txt is larger than the file and is never chosen.
const embed::File kUI[] = {
    {"_app/immutable/app.A1.js", "console.log(1)"},
    {"_app/immutable/app.A1.js.br", "BR"},
    {"_app/immutable/app.A1.js.gz", "GZIP"},
    {"_app/immutable/font.woff2", std::string_view("\x77\x4f\x46\x32\x00", 5)},
    {"_app/immutable/style.css", "body{}"},
    {"_app/version.json", "{\"version\":\"1\"}"},
    {"docs/index.html", "<p>docs</p>"},
    {"favicon.png", "\x89PNG"},
    {"index.html", kIndex},
    {"index.html.gz", "GZ"},
    {"robots.txt", "0123456789"},
    {"robots.txt.gz", "0123456789-longer"},
};

// With the default headers no Accept-Encoding is sent, so AcceptsEncoding refuses both codings and
// the plain form comes back.
ResponseRecorder Get(const std::string& target, httpserver::Headers headers = {},
                     const std::string& method = "GET") {
  auto h = ProbesAndUI(embed::FS(kUI), nullptr);
  auto r = NewTestRequest(method, target, {.Header = std::move(headers)});
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(UITest, FilesAndRoutes) {
  struct Case {
    std::string Target;
    int Status;
    std::string Type;       // Content-Type, or Location for redirects
    // The font row gives its length, 5, because the data ends in a NUL; a view built from the bare
    // literal would stop at 4 bytes and fail both the body and the length check.
    std::string_view Body;  // checked for 200
  };
  // Redirect targets keep the directory's slash and the query: "/docs/index.html" has 16
  // characters, the suffix 11, so 16 - 11 + 1 = 6 leaves "/docs/", and "?x=1" is appended.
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
    SCOPED_TRACE(c.Target);
    const auto w = Get(c.Target);
    EXPECT_EQ(w.Code(), c.Status);
    if (c.Status == 301) {
      EXPECT_EQ(w.Sent().Get("Location"), c.Type);
      continue;
    }
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.Type);
    EXPECT_EQ(w.Body(), c.Body);
    EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(c.Body.size()));
  }
}

// ServeContent sets Content-Length from the selected data before it looks at the method, so HEAD
// reports the 10 bytes that GET would send.
TEST(UITest, HeadHasNoBody) {
  const auto w = Get("/robots.txt", {}, "HEAD");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Length"), "10");
  EXPECT_EQ(w.Body(), "");
}

// The digits of robots.txt equal their offsets, so a body shows directly which bytes were cut.
TEST(UITest, ByteRanges) {
  struct Case {
    std::string Range;
    std::string IfRange;
    int Status;
    std::string ContentRange;
    std::string Body;  // for 200 and single-range 206
  };
  // "-3" takes min(3, 10) bytes from offset 7, and "8-100" is clamped to the last offset, 9. A
  // start of 10 is well formed but past the end, so its 416 reports the size; "5-2" and "lines="
  // are malformed and get a 416 without Content-Range. "0-9,0-9" adds up to 20 bytes, above 10, so
  // the ranges are dropped.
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
    SCOPED_TRACE(c.Range);
    httpserver::Headers h;
    h.Set("Range", c.Range);
    if (!c.IfRange.empty()) h.Set("If-Range", c.IfRange);
    const auto w = Get("/robots.txt", h);
    EXPECT_EQ(w.Code(), c.Status);
    EXPECT_EQ(w.Sent().Get("Content-Range"), c.ContentRange);
    // A 416 carries the error text as its body, which the table does not pin.
    if (c.Status != 416) {
      EXPECT_EQ(w.Body(), c.Body);
    }
  }
}

// The two ranges total 4 bytes of 10, so they stay separate parts. Each part repeats the file's
// own type, read before the response header is changed to multipart.
TEST(UITest, MultipleRanges) {
  httpserver::Headers h;
  h.Set("Range", "bytes=0-1,8-9");
  const auto w = Get("/robots.txt", h);
  EXPECT_EQ(w.Code(), 206);
  const std::string type = w.Sent().Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is random for each response, so the expected body has to be built from the one
  // announced in the header.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.Body(),
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                boundary + "--\r\n");
}

// The rule follows the name of the file served, not the requested path: a client route is served
// as index.html and so must be revalidated.
TEST(UITest, CacheRulesByPath) {
  struct Case {
    std::string Target;
    std::string CacheControl;
  };
  const std::vector<Case> cases = {
      {"/_app/immutable/app.A1.js", "public, max-age=31536000, immutable"},
      {"/_app/immutable/style.css", "public, max-age=31536000, immutable"},
      {"/_app/version.json", "no-cache"},
      {"/", "no-cache"},
      {"/accounts/7/edit", "no-cache"},
      {"/robots.txt", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    const auto w = Get(c.Target);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Sent().Get("Cache-Control"), c.CacheControl);
    EXPECT_FALSE(w.Sent().Get("ETag").empty());
  }
}

// The server's order decides, br before gzip, whatever order the client lists. In "*, br;q=0" the
// own entry refuses br, while gzip has none and falls back to "*".
TEST(UITest, PrecompressedFormsByAcceptEncoding) {
  struct Case {
    std::string Target;
    std::string Accept;
    std::string Encoding;  // Content-Encoding sent, empty for none
    std::string Body;
    // Expected whenever a packed form exists, even if the plain one is sent, since another
    // Accept-Encoding would change the answer.
    bool Vary;
  };
  const std::vector<Case> cases = {
      {"/_app/immutable/app.A1.js", "gzip, deflate, br", "br", "BR", true},
      {"/_app/immutable/app.A1.js", "gzip", "gzip", "GZIP", true},
      {"/_app/immutable/app.A1.js", "GZIP;q=0.5", "gzip", "GZIP", true},
      {"/_app/immutable/app.A1.js", "br;q=0, gzip", "gzip", "GZIP", true},
      {"/_app/immutable/app.A1.js", "*", "br", "BR", true},
      {"/_app/immutable/app.A1.js", "*, br;q=0", "gzip", "GZIP", true},
      {"/_app/immutable/app.A1.js", "identity", "", "console.log(1)", true},
      {"/_app/immutable/app.A1.js", "", "", "console.log(1)", true},
      {"/", "br, gzip", "gzip", "GZ", true},
      {"/accounts/7/edit", "gzip", "gzip", "GZ", true},
      {"/robots.txt", "gzip", "", "0123456789", false},  // the packed form is no smaller
      {"/_app/immutable/style.css", "gzip, br", "", "body{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target + " / " + c.Accept);
    httpserver::Headers h;
    if (!c.Accept.empty()) h.Set("Accept-Encoding", c.Accept);
    const auto w = Get(c.Target, h);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Encoding"), c.Encoding);
    EXPECT_EQ(w.Body(), c.Body);
    EXPECT_EQ(w.Sent().Get("Content-Length"), std::to_string(c.Body.size()));
    EXPECT_EQ(w.Sent().Get("Vary"), c.Vary ? "Accept-Encoding" : "");
  }
  // The type is the file's own, not that of its packed sibling.
  httpserver::Headers h;
  h.Set("Accept-Encoding", "br");
  EXPECT_EQ(Get("/_app/immutable/app.A1.js", h).Sent().Get("Content-Type"), "text/javascript; charset=utf-8");
  // A byte range is a range of the plain file.
  h.Set("Range", "bytes=0-1");
  // Accept-Encoding: br is still set here; the Range header alone makes ServeContent keep the
  // plain form.
  const auto ranged = Get("/_app/immutable/app.A1.js", h);
  EXPECT_EQ(ranged.Code(), 206);
  EXPECT_EQ(ranged.Sent().Get("Content-Encoding"), "");
  EXPECT_EQ(ranged.Body(), "co");
}

TEST(UITest, RevalidationByEntityTag) {
  httpserver::Headers gzip;
  gzip.Set("Accept-Encoding", "gzip");
  const std::string packed_tag = Get("/", gzip).Sent().Get("ETag");
  const std::string plain_tag = Get("/").Sent().Get("ETag");
  ASSERT_TRUE(packed_tag.starts_with('"') && packed_tag.ends_with('"')) << packed_tag;
  EXPECT_NE(packed_tag, plain_tag) << "each form has its own tag";
  EXPECT_EQ(Get("/accounts/7/edit", gzip).Sent().Get("ETag"), packed_tag) << "client routes are index.html";

  struct Case {
    std::string Name;
    std::string Accept;
    std::string IfNoneMatch;
    int Status;
  };
  // If-None-Match is compared with the tag of the form chosen for this request, so a packed tag
  // sent without Accept-Encoding meets the plain tag and gets a full 200.
  const std::vector<Case> cases = {
      {"the tag held", "gzip", packed_tag, 304},
      {"weak form of the tag", "gzip", "W/" + packed_tag, 304},
      {"one of a list", "gzip", "\"other\", " + packed_tag, 304},
      {"any", "gzip", "*", 304},
      {"another tag", "gzip", "\"other\"", 200},
      {"the tag of the other form", "", packed_tag, 200},
      {"plain tag, plain form", "", plain_tag, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    httpserver::Headers h;
    if (!c.Accept.empty()) h.Set("Accept-Encoding", c.Accept);
    h.Set("If-None-Match", c.IfNoneMatch);
    for (const std::string method : {"GET", "HEAD"}) {
      const auto w = Get("/", h, method);
      EXPECT_EQ(w.Code(), c.Status) << method;
      EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache") << method;
      EXPECT_EQ(w.Sent().Get("Vary"), "Accept-Encoding") << method;
      EXPECT_FALSE(w.Sent().Get("ETag").empty()) << method;
      if (c.Status == 304) {
        EXPECT_EQ(w.Body(), "") << method;
        EXPECT_EQ(w.Sent().Get("Content-Encoding"), "") << method;
      }
    }
  }
}

// If-Match compares strongly: an entry marked "W/" is skipped even when the rest is equal, hence
// 412, where If-None-Match would accept it.
TEST(UITest, PreconditionsUseTheEntityTag) {
  const std::string tag = Get("/robots.txt").Sent().Get("ETag");
  struct Case {
    std::string Name;
    std::string Header;
    std::string Value;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"If-Match, the tag", "If-Match", tag, 200, "0123456789"},
      {"If-Match, any", "If-Match", "*", 200, "0123456789"},
      {"If-Match, another tag", "If-Match", "\"other\"", 412, ""},
      {"If-Match, weak form", "If-Match", "W/" + tag, 412, ""},
      {"If-Range, the tag", "If-Range", tag, 206, "234"},
      {"If-Range, another tag", "If-Range", "\"other\"", 200, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    httpserver::Headers h;
    h.Set(c.Header, c.Value);
    // If-Range only decides whether a Range is honoured, so it needs one: a matching tag yields
    // bytes 2-4, another tag the whole file.
    if (c.Header == "If-Range") h.Set("Range", "bytes=2-4");
    const auto w = Get("/robots.txt", h);
    EXPECT_EQ(w.Code(), c.Status);
    if (c.Status != 412) {
      EXPECT_EQ(w.Body(), c.Body);
    }
  }
}

TEST(LoadUIFSTest, NeedsAnIndexPage) {
  const embed::File ui[] = {
      {"_app/version.json", "{\"version\":\"1\"}\n"},
      {"index.html", "<!doctype html><title>Vestrion</title>"},
  };
  EXPECT_TRUE(LoadFS(ui));
  // The span covers the first entry only, so index.html must stay second in the array.
  EXPECT_FALSE(LoadFS(std::span<const embed::File>(ui, 1)));
}

}  // namespace
}  // namespace vestrion::api::ui
