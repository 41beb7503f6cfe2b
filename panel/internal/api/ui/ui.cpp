#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>

#include "panel/internal/api/ui/routes.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/crypto.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::api::ui {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kIndexPage = "/index.html";

// Names under this folder carry a hash of their content: a name never changes content.
constexpr std::string_view kImmutableDir = "_app/immutable/";
constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";
// Everything else (index.html above all) is checked with the server on every use, so a
// new panel build shows at once; an unchanged file costs a 304.
constexpr std::string_view kRevalidate = "no-cache";

// One form of a file as it can be sent: the bytes, their entity tag and the coding.
struct Representation {
  std::string_view Data;
  std::string Etag;
  std::string_view Encoding;  // empty: identity
};

// A file with the precompressed forms the build put beside it ("x.js.br", "x.js.gz"),
// best first; a form that is not smaller than the file is left out.
struct Asset {
  Representation Identity;
  std::vector<Representation> Encoded;
};

using Catalog = std::unordered_map<std::string_view, Asset>;

std::string EntityTag(std::string_view data) {
  return "\"" + base::Sha256Hex(data).substr(0, 32) + "\"";
}

std::shared_ptr<const Catalog> BuildCatalog(const embed::FS& fs) {
  static constexpr std::pair<std::string_view, std::string_view> kCodings[] = {{".br", "br"},
                                                                               {".gz", "gzip"}};
  auto out = std::make_shared<Catalog>();
  for (const embed::File& f : fs.Files()) {
    Asset a{.Identity = {.Data = f.Data, .Etag = EntityTag(f.Data), .Encoding = {}}, .Encoded = {}};
    for (const auto& [suffix, coding] : kCodings) {
      const auto packed = fs.Read(std::string(f.Path) + std::string(suffix));
      if (packed && packed->size() < f.Data.size()) {
        a.Encoded.push_back({.Data = *packed, .Etag = EntityTag(*packed), .Encoding = coding});
      }
    }
    out->emplace(f.Path, std::move(a));
  }
  return out;
}

// AcceptsEncoding tells whether an Accept-Encoding value admits coding: its own entry
// decides, else "*"; a q of 0 refuses.
bool AcceptsEncoding(std::string_view header, std::string_view coding) {
  std::optional<bool> own;
  std::optional<bool> any;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view name = base::Trim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      const std::string_view param = base::Trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        const std::string_view v = base::Trim(param.substr(2));
        if (std::from_chars(v.data(), v.data() + v.size(), q).ec != std::errc()) q = 0;
      }
    }
    if (httpserver::EqualFold(name, coding)) {
      own = q > 0;
    } else if (name == "*") {
      any = q > 0;
    }
  }
  return own.value_or(any.value_or(false));
}

// MatchesTag tells whether an If-None-Match or If-Match list names etag ("*" names any);
// weak compares ignore the "W/" mark.
bool MatchesTag(std::string_view list, std::string_view etag, bool weak) {
  if (base::Trim(list) == "*") return true;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = base::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (tag.starts_with("W/")) {
      if (!weak) continue;
      tag.remove_prefix(2);
    }
    if (tag == etag) return true;
  }
  return false;
}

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
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// SniffType tells text from binary for files of unknown extension.
std::string_view SniffType(std::string_view data) {
  const std::string_view head = data.substr(0, 512);
  const bool binary = std::ranges::any_of(head, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

struct ByteRange {
  uint64_t Start = 0;
  uint64_t Length = 0;
};

std::optional<int64_t> ParseNonNegative(std::string_view s) {
  const auto v = base::ParseInt<int64_t>(s);
  if (!v || *v < 0) return std::nullopt;
  return *v;
}

// ParseRanges reads a "bytes=" Range header. Errors: "invalid range", or
// "invalid range: failed to overlap" when no range touches the content.
base::Result<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  const auto invalid = [] { return base::Errorf("invalid range"); };
  if (!header.starts_with(kPrefix)) return invalid();
  std::string_view rest = header.substr(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = base::Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      const std::string_view first = base::Trim(spec.substr(0, dash));
      const std::string_view last = base::Trim(spec.substr(dash + 1));
      if (first.empty()) {
        // "-N": the final N bytes.
        const auto n = ParseNonNegative(last);
        if (last.empty() || !n) return invalid();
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
          out.push_back({from, std::min<uint64_t>(static_cast<uint64_t>(*end), size - 1) - from + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return base::Errorf("invalid range: failed to overlap");
  return out;
}

void LocalRedirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = httpserver::EscapePath(path);
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  httpserver::Redirect(w, r, location, 301);
}

// ServeContent answers one file of the tree: the best form the client accepts, its cache
// rules and entity tag, a 304 for a tag the client holds, and byte ranges (of the plain
// form only).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Asset& asset) {
  httpserver::Headers& h = w.Header();
  std::string range_header = r.Header().Get("Range");
  const Representation* rep = &asset.Identity;
  if (!asset.Encoded.empty()) {
    h.Set("Vary", "Accept-Encoding");
    const std::string accept = r.Header().Get("Accept-Encoding");
    if (range_header.empty()) {
      for (const Representation& e : asset.Encoded) {
        if (AcceptsEncoding(accept, e.Encoding)) {
          rep = &e;
          break;
        }
      }
    }
  }
  h.Set("Cache-Control", name.starts_with(kImmutableDir) ? kCacheForever : kRevalidate);
  h.Set("ETag", rep->Etag);
  if (!rep->Encoding.empty()) h.Set("Content-Encoding", rep->Encoding);

  if (const std::string none = r.Header().Get("If-None-Match");
      !none.empty() && MatchesTag(none, rep->Etag, true)) {
    h.Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }
  if (!h.Has("Content-Type")) {
    const std::string_view type = ContentTypeByExtension(name);
    h.Set("Content-Type", type.empty() ? SniffType(asset.Identity.Data) : type);
  }
  if (const std::string if_match = r.Header().Get("If-Match");
      !if_match.empty() && !MatchesTag(if_match, rep->Etag, false)) {
    httpserver::Error(w, "Precondition Failed", 412);
    return;
  }
  if (const std::string if_range(base::Trim(r.Header().Get("If-Range")));
      !if_range.empty() && if_range != rep->Etag) {
    range_header.clear();
  }
  std::string_view data = rep->Data;
  h.Set("Accept-Ranges", "bytes");
  const uint64_t size = data.size();
  auto ranges = ParseRanges(range_header, size);
  if (!ranges) {
    if (ranges.error().Message().ends_with("failed to overlap")) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    httpserver::Error(w, ranges.error().Message(), 416);
    return;
  }
  uint64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.Length;
  if (total > size) ranges->clear();  // overlapping ranges cost more than the file: send it whole

  auto content_range = [size](const ByteRange& br) {
    return "bytes " + std::to_string(br.Start) + "-" + std::to_string(br.Start + br.Length - 1) + "/" +
           std::to_string(size);
  };
  std::string body;
  int status = 200;
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    status = 206;
    h.Set("Content-Range", content_range(br));
    data = data.substr(br.Start, br.Length);
  } else if (ranges->size() > 1) {
    status = 206;
    const std::string boundary = base::HexEncode(base::RandomBytes(15).value_or(base::Bytes(15, 7)));
    const std::string type = h.Get("Content-Type");
    for (const ByteRange& br : *ranges) {
      body += "--" + boundary + "\r\nContent-Range: " + content_range(br) + "\r\nContent-Type: " + type +
              "\r\n\r\n";
      body += data.substr(br.Start, br.Length);
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    data = body;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(status);
  if (r.Method() != "HEAD") (void)w.Write(data);
}

// ServeFile answers url_path from the tree: directories by their index.html (a name
// without its trailing "/" is redirected to one with it), "/index.html" by its directory.
void ServeFile(const embed::FS& fs, const Catalog& catalog, ResponseWriter& w, const Request& r,
               const std::string& url_path) {
  if (url_path.ends_with(kIndexPage)) {
    LocalRedirect(w, r, url_path.substr(0, url_path.size() - kIndexPage.size() + 1));
    return;
  }
  std::string name = httpserver::CleanPath(url_path);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::string rel = name.substr(1);
  if (rel.empty() || fs.IsDir(rel)) {
    if (!url_path.ends_with('/')) {
      LocalRedirect(w, r, url_path + "/");
      return;
    }
    const std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    if (const auto it = catalog.find(index); it != catalog.end()) {
      ServeContent(w, r, index, it->second);
      return;
    }
    // Directories are never listed.
    httpserver::Error(w, "404 page not found", 404);
    return;
  }
  const auto it = catalog.find(rel);
  if (it == catalog.end()) {
    httpserver::Error(w, "404 page not found", 404);
    return;
  }
  if (url_path.ends_with('/')) {
    LocalRedirect(w, r, name);
    return;
  }
  ServeContent(w, r, rel, it->second);
}

// SPAHandler serves the tree, and index.html for the paths that name no file of it.
httpserver::Handler SPAHandler(const embed::FS& ui) {
  return [ui, catalog = BuildCatalog(ui)](ResponseWriter& w, Request& r) {
    std::string_view rest = r.Path();
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // Client-side routes are no files of the tree: they get the UI's index page.
    if (!rest.empty() && !catalog->contains(rest) && !ui.IsDir(rest)) {
      ServeFile(ui, *catalog, w, r, "/");
      return;
    }
    ServeFile(ui, *catalog, w, r, r.Path());
  };
}

}  // namespace

base::Result<embed::FS> LoadFS(std::span<const embed::File> files) {
  const embed::FS fs(files);
  if (!fs.Read("index.html")) return base::Errorf("ui: the embedded web UI has no index.html");
  return fs;
}

void Register(httpserver::ServeMux& mux, const embed::FS& ui) {
  if (!ui.empty()) mux.Handle("GET /", SPAHandler(ui));
}

}  // namespace vestrion::api::ui
