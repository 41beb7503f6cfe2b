/*
 * Gives handlers their view of an HTTP request and the helpers for plain answers. Request::Make
 * splits and decodes the target once and takes over headers and body; cookies, query values and
 * the content length are worked out from those stored parts at each call. Header lookups share one
 * case-blind name comparison. Body reads go straight to the body source and nothing is kept for a
 * second reader. Error and Redirect set headers first, then the status, then write the body.
 */
#include "panel/internal/http/server/http.h"

#include <algorithm>
#include <array>

#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::httpserver {
namespace {

constexpr size_t kTypicalFields = 12;

// Visits each "key=value" pair of a query text, decoded; malformed pairs are skipped.
template <typename Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moved on before the checks below, so that a skipped pair can't be visited again.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" inside a pair makes it ambiguous between old and new separator rules.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped separator stays in the text: "a=b%3Dc" gives
    // key "a" and value "b=c". A pair without "=" is a key with an empty value.
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    // A true result from fn ends the walk, which lets a lookup stop at its first match.
    if (fn(*key, *value)) return;
  }
}

// Admits visible ASCII other than the separators. Bytes from 0x80 up fail whether char is signed
// (below 0x20) or unsigned (above 0x7f).
bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return std::ranges::all_of(
      name, [](char c) { return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos; });
}

// Spaces, commas and an empty value are accepted. Double quotes are not, so a quoted value has to
// lose its outer quotes before it gets here.
bool ValidCookieValue(std::string_view value) {
  return std::ranges::all_of(
      value, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; });
}

// Quotes are escaped too, because Redirect places the result inside a quoted attribute. Each input
// character is handled once, so the "&" of an escape just written is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// EmptyBody stands in for requests built without a body source.
class EmptyBody final : public RequestBody {
 public:
  // Zero bytes stands for the end of the body, which is where ReadBody stops.
  base::Result<size_t> Read(std::span<char> /*buf*/) override { return size_t{0}; }
  bool Done() const override { return true; }
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (base::AsciiLower(a[i]) != base::AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns the first field of that name in list order. A missing field and an empty one look the
// same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Drops every field of that name, in whatever case, and appends the new one at the end. The
// arguments must not point into this object's own fields, since Del destroys those before Add
// reads them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and answers mostly carry a handful of fields: room for them at once spares the
  // list growing (and moving its fields) field by field.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// A code outside this list gives an empty text, so callers must cope with a missing phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return {};
  }
}

// Fails at the first broken escape instead of passing it through. "+" turns into a space only on
// request, as in query text; in a path it stays a plus. The result may hold any byte, zero
// included.
base::Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and 0 + 2 is below it, while "%4"
      // has size 2 and is refused. The length check comes first, so the digit lookups never run
      // past the end.
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        return base::Errorf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Expects an unescaped path. "/" is kept, so a whole path can be passed at once, but "%" is not,
// so "%20" would come out as "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  for (const char c : path) {
    // Unsigned so that both halves index the table within 0 to 15: byte 0xE9 gives "E" and "9". A
    // negative char would not.
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4U];
      out += kHex[u & 0xfU];
    }
  }
  return out;
}

// Fails when the target is not "*", an absolute URL or a text starting with "/", or when its path
// holds a broken escape. The query is stored undecoded and not checked here. The body becomes the
// request's own, while conn stays the caller's, may be null and must outlive its use by the
// request.
base::Result<Request> Request::Make(RequestLine line, Headers headers, std::string remote_addr,
                                    base::Context ctx, std::unique_ptr<RequestBody> body,
                                    ConnectionControl* conn) {
  Request r;
  r.method_ = std::move(line.Method);
  r.target_ = std::move(line.Target);
  r.version_ = line.Version;
  // A view of the request's own copy, as line.Target has been moved from.
  std::string_view target = r.target_;
  if (target == "*") {
    r.path_ = r.raw_path_ = "*";
  } else {
    // Absolute-form targets (sent to proxies) carry the scheme and authority first.
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
        target.remove_prefix(scheme.size());
        const size_t slash = target.find_first_of("/?");
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
        // An absolute target without a path means the root. When only "?a=1" is left after the
        // host, the path becomes "/" and the query is still cut out below.
        if (target.empty() || target[0] == '?') {
          r.raw_path_ = "/";
        }
        break;
      }
    }
    // The path is already set only for an absolute target that had none, so that case is let
    // through. Other targets must start with a slash by now.
    if (r.raw_path_.empty() && (target.empty() || target[0] != '/')) {
      return base::Errorf("invalid request target %q", r.target_);
    }
    const size_t q = target.find('?');
    if (r.raw_path_.empty()) r.raw_path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query_ = std::string(target.substr(q + 1));
    // Decoded only after the query is split off, so "%3F" stays part of the path. The raw path is
    // kept beside it, since "%2F" and "/" can't be told apart once decoded.
    auto decoded = PercentDecode(r.raw_path_);
    if (!decoded) return base::Wrap(decoded.error(), "invalid request target %q", r.target_);
    r.path_ = std::move(*decoded);
  }
  r.headers_ = std::move(headers);
  r.remote_addr_ = std::move(remote_addr);
  r.ctx_ = std::move(ctx);
  // Never left null, because the read methods call the body without checking it.
  r.body_ = body ? std::move(body) : std::make_unique<EmptyBody>();
  r.conn_ = conn;
  return r;
}

// Returns the first value of the key; a missing key and an empty value both give an empty string.
// The move takes from the pair's temporary copy, so asking again gives the same answer.
std::string Request::Query(std::string_view key) const {
  std::string found;
  ForEachQueryPair(raw_query_, [&](const std::string& k, std::string& v) {
    if (k != key) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

// The callback returns false throughout so that the walk reaches the end: "a=1&b=2&a=3" gives "1"
// and "3" for "a".
std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  ForEachQueryPair(raw_query_, [&](const std::string& k, std::string& v) {
    if (k == key) out.push_back(std::move(v));
    return false;
  });
  return out;
}

// Searches all Cookie lines in order and returns the first cookie of that name with a valid value;
// one with an invalid value is passed over for a later one. A cookie that is present but empty
// gives an empty string, not nullopt.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view part = base::Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      const std::string_view key = part.substr(0, eq);
      if (key != name || !ValidCookieName(key)) continue;
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // The size check keeps a lone quote from counting as both ends, where size() - 2 would wrap
      // around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!ValidCookieValue(value)) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  const auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

// Gives nullopt both for an unknown length and for one that does not parse, so a caller can't take
// nullopt to mean an empty body. Transfer-Encoding overrides any Content-Length, and a GET or HEAD
// with neither counts as 0.
std::optional<uint64_t> Request::ContentLength() const {
  if (headers_.Has("Transfer-Encoding")) return std::nullopt;
  const std::string v = headers_.Get("Content-Length");
  if (v.empty()) return method_ == "GET" || method_ == "HEAD" ? std::optional<uint64_t>(0) : std::nullopt;
  // A length that does not fit is refused rather than wrapped to a small one.
  const auto n = base::ParseInt<uint64_t>(v);
  if (!n) return std::nullopt;
  return *n;
}

base::Result<size_t> Request::ReadSome(std::span<char> buf) {
  return body_->Read(buf);
}

// A body of exactly limit bytes is accepted. Read errors are returned as they come, and the part
// read so far is dropped.
base::Result<std::string> Request::ReadBody(size_t limit) {
  // A declared length over the limit fails before anything is read.
  // An oversized body is not read on: the connection closes after the answer instead.
  if (const auto declared = ContentLength(); declared && *declared > limit) {
    body_->Abandon();
    return ErrBodyTooLarge;
  }
  std::string out;
  std::array<char, 16384> chunk{};
  while (true) {
    auto n = body_->Read(chunk);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Needed even after the check above, as a body may declare no length. Testing before the
    // append keeps out within the limit: with a limit of 20000, chunks of 16384 and 5000 make
    // 21384, and the second is refused.
    if (out.size() + *n > limit) {
      body_->Abandon();
      return ErrBodyTooLarge;
    }
    out.append(chunk.data(), *n);
  }
}

// A request without a connection has no deadline to move, so the call does nothing.
void Request::ExtendDeadlines(base::Duration d) {
  if (conn_ != nullptr) conn_->ExtendDeadlines(d);
}

// Connection is a comma-separated list that may span several fields, so "keep-alive, Upgrade"
// matches on its second item. Upgrade has to be "websocket" as a whole, in any case.
bool Request::IsWebSocketUpgrade() const {
  bool upgrade = false;
  for (const std::string& v : headers_.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (EqualFold(base::Trim(rest.substr(0, comma)), "upgrade")) upgrade = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return upgrade && EqualFold(base::Trim(headers_.Get("Upgrade")), "websocket") && method_ == "GET";
}

// Both refusals come before the connection is touched, so the caller can still answer through w.
base::Result<std::unique_ptr<WebSocket>> Request::UpgradeWebSocket(ResponseWriter& w) {
  if (conn_ == nullptr) return ErrNotUpgradable;
  if (!IsWebSocketUpgrade()) return base::Wrap(ErrNotUpgradable, "not a websocket handshake");
  return conn_->UpgradeWebSocket(*this, w);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set earlier belonged to another body and would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

// Only a GET gets the small link page. A HEAD carries the same content type without a body, and
// other methods send just the location and status, leaving any content type already set.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  Headers& h = w.Header();
  h.Set("Location", location);
  if (r.Method() == "GET" || r.Method() == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.Method() == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(location) + "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace vestrion::httpserver
