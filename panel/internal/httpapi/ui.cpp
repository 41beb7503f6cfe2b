// The embedded web UI: a static file server over the UI tree, and the fallback that
// answers every client-side route with the UI's index.html.
#include <algorithm>
#include <charconv>
#include <optional>

#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpserver/mux.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace vestrion::httpapi {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The leading slash is part of the match in ServeFile: "/docs/index.html" ends with this text,
// "/myindex.html" does not.
constexpr std::string_view kIndexPage = "/index.html";

// The extension runs from the last dot and must lie in the last path element, so "docs.v1/readme"
// yields an empty view, as does an extension absent from the table. ServeContent takes the empty
// view as its cue to call SniffType.
std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  // Only ASCII letters are folded, so "LOGO.PNG" finds ".png" whatever the locale.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// SniffType tells text from binary for files of unknown extension.
std::string_view SniffType(std::string_view data) {
  // substr clamps at the end of the data, so a short file is looked at whole; an empty one has no
  // control byte and counts as text.
  const std::string_view head = data.substr(0, 512);
  const bool binary = std::ranges::any_of(head, [](char c) {
    // Plain char may be signed, in which case the bytes of UTF-8 letters would be negative and
    // compare as below 0x20; the cast keeps such text from being taken for binary.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// ParseRanges pushes only ranges of at least one byte that lie inside the content. ServeContent
// relies on that when it computes start + length - 1 and cuts the data.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The whole text must be one decimal number: an empty string, "12x" and a value beyond int64_t all
// give nullopt. from_chars accepts a minus sign, hence the separate test for negative values.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// ParseRanges reads a "bytes=" Range header. Errors: "invalid range", or
// "invalid range: failed to overlap" when no range touches the content.
base::Result<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  // No header and a header with no usable entries both give an empty list without an error, which
  // ServeContent answers with the whole file.
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  const auto invalid = [] { return base::Errorf("invalid range"); };
  if (!header.starts_with(kPrefix)) return invalid();
  std::string_view rest = header.substr(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = base::Trim(rest.substr(0, comma));
    // Empty entries are skipped, so "bytes=0-1,,8-9" holds two ranges.
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      const std::string_view first = base::Trim(spec.substr(0, dash));
      const std::string_view last = base::Trim(spec.substr(dash + 1));
      if (first.empty()) {
        // "-N": the final N bytes.
        const auto n = ParseNonNegative(last);
        if (last.empty() || !n) return invalid();
        // A suffix longer than the file means all of it: "-20" on ten bytes gives start 0, length
        // 10. "-0", or any suffix of an empty file, takes nothing and counts as not overlapping.
        const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(*n), size);
        if (take == 0) {
          no_overlap = true;
        } else {
          out.push_back({size - take, take});
        }
      } else {
        const auto start = ParseNonNegative(first);
        if (!start) return invalid();
        const auto from = static_cast<uint64_t>(*start);
        if (from >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({from, size - from});
        } else {
          const auto end = ParseNonNegative(last);
          if (!end || *end < *start) return invalid();
          // An end past the file is cut to its last byte: "8-100" on ten bytes gives min(100, 9) -
          // 8 + 1 = 2 bytes. size - 1 cannot wrap, because from < size was established above.
          out.push_back({from, std::min<uint64_t>(static_cast<uint64_t>(*end), size - 1) - from + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that fits is enough: "bytes=0-1,50-" on ten bytes drops the second range and still
  // succeeds.
  if (no_overlap && out.empty()) return base::Errorf("invalid range: failed to overlap");
  return out;
}

void LocalRedirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = httpserver::EscapePath(path);
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  httpserver::Redirect(w, r, location, 301);
}

// Headers are settled first, then the preconditions, then the ranges; each refusal returns before
// WriteHeader. What remains is one of three answers: the whole data with 200, one slice with 206,
// or several slices as a multipart body with 206.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data) {
  httpserver::Headers& h = w.Header();
  if (!h.Has("Content-Type")) {
    const std::string_view type = ContentTypeByExtension(name);
    h.Set("Content-Type", type.empty() ? SniffType(data) : type);
  }
  // The embedded files carry no validators, so a conditional range never matches.
  if (const std::string if_match(base::Trim(r.Header().Get("If-Match")));
      !if_match.empty() && if_match != "*") {
    httpserver::Error(w, "Precondition Failed", 412);
    return;
  }
  std::string range_header = r.Header().Get("Range");
  // If-Range asks for the part only if the file is unchanged, which cannot be shown without a
  // validator, so the range is dropped and the whole file goes out.
  if (!r.Header().Get("If-Range").empty()) range_header.clear();
  h.Set("Accept-Ranges", "bytes");
  const uint64_t size = data.size();
  auto ranges = ParseRanges(range_header, size);
  if (!ranges) {
    // The two errors of ParseRanges are told apart by the end of their message, so this text must
    // change together with the one there.
    if (ranges.error().Message().ends_with("failed to overlap")) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    httpserver::Error(w, ranges.error().Message(), 416);
    return;
  }
  uint64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.length;
  if (total > size) ranges->clear();  // overlapping ranges cost more than the file: send it whole

  auto content_range = [size](const ByteRange& br) {
    return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
           std::to_string(size);
  };
  // Declared out here because data becomes a view of it for a multipart answer and is still read
  // by the final Write.
  std::string body;
  int status = 200;
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    status = 206;
    h.Set("Content-Range", content_range(br));
    data = data.substr(br.start, br.length);
  } else if (ranges->size() > 1) {
    status = 206;
    const std::string boundary = base::HexEncode(base::RandomBytes(15).value_or(base::Bytes(15, 7)));
    // Copied before Content-Type is replaced below: each part names the file's own type, while the
    // answer as a whole becomes multipart/byteranges.
    const std::string type = h.Get("Content-Type");
    for (const ByteRange& br : *ranges) {
      body += "--" + boundary + "\r\nContent-Range: " + content_range(br) + "\r\nContent-Type: " + type +
              "\r\n\r\n";
      body += data.substr(br.start, br.length);
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    data = body;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, including the length of the body it does not
  // receive.
  if (r.Method() != "HEAD") (void)w.Write(data);
}

// ServeFile answers url_path from the tree: directories by their index.html (a name
// without its trailing "/" is redirected to one with it), "/index.html" by its directory.
void ServeFile(const embed::FS& fs, ResponseWriter& w, const Request& r, const std::string& url_path) {
  if (url_path.ends_with(kIndexPage)) {
    // The + 1 keeps the slash: "/docs/index.html" has 16 characters, 16 - 11 + 1 = 6, which leaves
    // "/docs/".
    LocalRedirect(w, r, url_path.substr(0, url_path.size() - kIndexPage.size() + 1));
    return;
  }
  std::string name = httpserver::CleanPath(url_path);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  // Names in the tree have no leading slash, so the root becomes the empty string, which is tested
  // apart from other directories.
  const std::string rel = name.substr(1);
  if (rel.empty() || fs.IsDir(rel)) {
    // Without the trailing slash a browser would resolve the page's relative links against the
    // parent directory.
    if (!url_path.ends_with('/')) {
      LocalRedirect(w, r, url_path + "/");
      return;
    }
    const std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    if (const auto data = fs.Read(index)) {
      ServeContent(w, r, index, *data);
      return;
    }
    // Directories are never listed.
    httpserver::Error(w, "404 page not found", 404);
    return;
  }
  const auto data = fs.Read(rel);
  if (!data) {
    httpserver::Error(w, "404 page not found", 404);
    return;
  }
  if (url_path.ends_with('/')) {
    LocalRedirect(w, r, name);
    return;
  }
  ServeContent(w, r, rel, *data);
}

}  // namespace

// The tree object is captured by copy, so the returned handler does not refer to the caller's ui.
httpserver::Handler spaHandler(const embed::FS& ui) {
  return [ui](ResponseWriter& w, Request& r) {
    std::string_view rest = r.Path();
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // Client-side routes are no files of the tree: they get the UI's index page.
    if (!rest.empty() && !ui.Read(rest) && !ui.IsDir(rest)) {
      // The path passed on is "/" and not "/index.html", which ServeFile would answer with a
      // redirect, losing the client-side route from the address bar.
      ServeFile(ui, w, r, "/");
      return;
    }
    ServeFile(ui, w, r, r.Path());
  };
}

}  // namespace vestrion::httpapi
