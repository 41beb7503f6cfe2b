/*
 * Parses route patterns into segments, refuses a pattern that conflicts with a registered one, and
 * routes requests by method and path. Compare serves both ends: TryHandle uses it to find
 * conflicts, and Match to prefer the more specific of two candidates. ServeHTTP cleans the decoded
 * path, matches, and then redirects, answers an error or runs the handler. No lock guards
 * patterns_, and Match returns a pointer into it, so registration has to end before requests are
 * served.
 */
#include "panel/internal/http/server/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace vestrion::httpserver {
namespace {

using Segment = ServeMux::Segment;
using Kind = ServeMux::Segment::Kind;
using Pattern = ServeMux::Pattern;

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds the relation of one more part into the relation so far. One disjoint part makes the whole
// disjoint, while parts that pull opposite ways overlap: for "/a/{x}" against "/{y}/b" the first
// segment is more specific and the second more general, so both match "/a/b" and neither is a
// subset.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

bool IsSlash(const Segment& s) {
  return s.Tag == Kind::kLiteral && s.Text == "/";
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.Tag == Kind::kMulti && s2.Tag == Kind::kMulti) return Rel::kEquivalent;
  if (s1.Tag == Kind::kMulti) return Rel::kMoreGeneral;
  if (s2.Tag == Kind::kMulti) return Rel::kMoreSpecific;
  if (s1.Tag == Kind::kWild && s2.Tag == Kind::kWild) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash.
  if (s1.Tag == Kind::kWild) return IsSlash(s2) ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.Tag == Kind::kWild) return IsSlash(s1) ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.Text == s2.Text ? Rel::kEquivalent : Rel::kDisjoint;
}

bool EndsInMulti(const Pattern& p) {
  return !p.Segments.empty() && p.Segments.back().Tag == Kind::kMulti;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.Segments;
  const auto& b = p2.Segments;
  if (a.size() != b.size() && !EndsInMulti(p1) && !EndsInMulti(p2)) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // The shorter pattern's final wildcard also takes the segments the loop did not reach, so "/a/"
  // is more general than "/a/b/c".
  if (a.size() < b.size() && EndsInMulti(p1)) return Combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && EndsInMulti(p2)) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.Method == p2.Method) return Rel::kEquivalent;
  if (p1.Method.empty()) return Rel::kMoreGeneral;
  if (p2.Method.empty()) return Rel::kMoreSpecific;
  // GET patterns also answer HEAD.
  if (p1.Method == "GET" && p2.Method == "HEAD") return Rel::kMoreGeneral;
  if (p2.Method == "GET" && p1.Method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// The method counts as one more part, so "GET /" and "/a" overlap: the first has the narrower
// method, the second the narrower path.
Rel Compare(const Pattern& p1, const Pattern& p2) {
  const Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool IsWildcardName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Each round starts with rest at a "/" and takes that slash and the segment after it. "GET
// /a/{id}/" gives the method GET, the literal "a", the wildcard "id" and a nameless multi wildcard
// for the final slash.
base::Result<Pattern> ParsePattern(std::string_view text) {
  Pattern p;
  p.Text = std::string(text);
  std::string_view rest = text;
  if (const size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p.Method = std::string(rest.substr(0, sp));
    if (!IsToken(p.Method)) return base::Errorf("invalid method %q", p.Method);
    rest = rest.substr(sp);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  }
  if (rest.empty() || rest[0] != '/') return base::Errorf("path must begin with \"/\"");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      p.Segments.push_back({Kind::kMulti, ""});  // trailing slash: the whole subtree
      break;
    }
    const size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view seg = rest.substr(0, slash);
    rest = rest.substr(slash);
    const size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      if (seg.empty()) return base::Errorf("empty path segment");
      // Literals are kept decoded because SplitPath decodes request segments too, and Match
      // compares the two texts.
      auto lit = PercentDecode(seg);
      if (!lit) return lit.error();
      p.Segments.push_back({Kind::kLiteral, std::move(*lit)});
      continue;
    }
    if (brace != 0) return base::Errorf("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return base::Errorf("bad wildcard segment (must end with '}')");
    // seg holds at least "{}" here, since a lone "{" fails the check above, so size() - 2 can't
    // wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return base::Errorf("{$} not at end");
      p.Segments.push_back({Kind::kLiteral, "/"});
      break;
    }
    const bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return base::Errorf("{...} wildcard not at end");
    if (name.empty()) return base::Errorf("empty wildcard");
    if (!IsWildcardName(name)) return base::Errorf("bad wildcard name %q", name);
    // The request stores values by name, so a repeated name would overwrite the earlier value.
    if (!names.emplace(name).second) return base::Errorf("duplicate wildcard name %q", name);
    p.Segments.push_back({multi ? Kind::kMulti : Kind::kWild, std::string(name)});
  }
  return p;
}

// Has to agree with CompareMethods: if HEAD were accepted here but disjoint there, a GET and a
// HEAD route for one path could not be ranked.
bool MethodMatches(const Pattern& p, std::string_view method) {
  return p.Method.empty() || p.Method == method || (method == "HEAD" && p.Method == "GET");
}

// ExactMatch reports whether p matches path without its trailing wildcard taking any text.
bool ExactMatch(const Pattern& p, std::string_view path) {
  if (!EndsInMulti(p)) return true;
  if (path.empty() || path.back() != '/') return false;
  // A path ending in "/" has as many segments as slashes, counting the trailing slash as one.
  // Pattern "/a/" has two, so the path "/a/" is exact and "/a/b/", with three, is not.
  return p.Segments.size() == static_cast<size_t>(std::ranges::count(path, '/'));
}

}  // namespace

// Builds the result segment by segment; between segments out ends in "/" only while it is the
// root. "/a/./b/../c/" grows as "/a", "/a/b", "/a", "/a/c" and gets its final slash back at the
// end.
std::string CleanPath(std::string_view p) {
  std::string in = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  std::string out = "/";
  const size_t n = in.size();
  size_t r = 1;
  while (r < n) {
    // A dot at the very end is taken here, which is why the next condition may read in[r + 1].
    if (in[r] == '/' || (in[r] == '.' && (r + 1 == n || in[r + 1] == '/'))) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && in[r] != '/'; ++r) out += in[r];
    }
  }
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

base::Result<void> ServeMux::TryHandle(std::string_view text, Handler handler) {
  auto parsed = ParsePattern(text);
  if (!parsed) return base::Wrap(parsed.error(), "parsing %q", text);
  if (!handler) return base::Errorf("pattern %q: nil handler", text);
  for (const Pattern& other : patterns_) {
    const Rel rel = Compare(*parsed, other);
    // These two relations give no way to prefer either pattern. Wildcard names are not compared,
    // so "/{x}" after "/{y}" is equivalent and refused.
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return base::Errorf("pattern %q conflicts with pattern %q", text, other.Text);
    }
  }
  parsed->Action = std::move(handler);
  const size_t idx = patterns_.size();
  // ParsePattern adds at least one segment or fails, so front() exists. The literal "/" of {$}
  // goes to others_, because ForEachCandidate skips the literal lookup for the path "/".
  const Segment& first = parsed->Segments.front();
  if (first.Tag == Kind::kLiteral && first.Text != "/") {
    by_first_literal_[first.Text].push_back(idx);
  } else {
    others_.push_back(idx);
  }
  patterns_.push_back(std::move(*parsed));
  return {};
}

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (auto r = TryHandle(pattern, std::move(handler)); !r) {
    std::fprintf(stderr, "httpserver: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

namespace {

// SplitPath cuts a raw path into decoded segments; a trailing "/" is its own segment.
template <typename PathSegment>
std::optional<std::vector<PathSegment>> SplitPath(std::string_view raw) {
  // pos rests on a "/" at the start of each round. "/a%2Fb/" gives "a/b" at offset 1 and the
  // trailing slash at offset 7; splitting before decoding keeps the escaped slash inside its
  // segment.
  std::vector<PathSegment> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    if (raw.substr(pos) == "/") {
      // The flag marks a trailing slash because the text can't: a segment sent as "%2F" also
      // decodes to "/".
      out.push_back({"/", true, pos + 1});
      break;
    }
    const size_t start = pos + 1;
    const size_t end = std::min(raw.find('/', start), raw.size());
    auto text = PercentDecode(raw.substr(start, end - start));
    if (!text) return std::nullopt;
    out.push_back({std::move(*text), false, start});
    pos = end;
  }
  return out;
}

}  // namespace

// Narrows the search by the first segment only; the callbacks still have to check the method and
// the rest of the path.
template <typename Fn>
void ServeMux::ForEachCandidate(const std::vector<PathSegment>& segs, Fn&& fn) const {
  if (!segs.empty() && !segs.front().TrailingSlash) {
    if (const auto it = by_first_literal_.find(segs.front().Text); it != by_first_literal_.end()) {
      for (const size_t i : it->second) fn(patterns_[i]);
    }
  }
  for (const size_t i : others_) fn(patterns_[i]);
}

// Walks each candidate's segments beside the path's, with i counting the path segments used so
// far. values may be null when the caller needs just the pattern, and it is written only on a
// match.
const Pattern* ServeMux::Match(std::string_view method, std::string_view raw_path,
                               std::vector<std::pair<std::string, std::string>>* values) const {
  const auto segs = SplitPath<PathSegment>(raw_path);
  if (!segs) return nullptr;
  const Pattern* best = nullptr;
  std::vector<std::pair<std::string, std::string>> best_values;
  std::vector<std::pair<std::string, std::string>> vals;
  ForEachCandidate(*segs, [&](const Pattern& p) {
    if (!MethodMatches(p, method)) return;
    vals.clear();
    size_t i = 0;
    for (const Segment& s : p.Segments) {
      if (s.Tag == Kind::kMulti) {
        if (!s.Text.empty()) {
          // The rest is decoded from the raw text so that its slashes are kept: for
          // "/files/{p...}" and "/files/a%2Fb/c" the offset is 7 and the value "a/b/c".
          const size_t off = i < segs->size() ? (*segs)[i].RawOffset : raw_path.size();
          vals.emplace_back(s.Text, PercentDecode(raw_path.substr(off)).value_or(""));
        }
        i = segs->size();
        break;
      }
      if (i == segs->size()) return;
      const PathSegment& ps = (*segs)[i++];
      if (s.Tag == Kind::kWild) {
        if (ps.TrailingSlash) return;
        vals.emplace_back(s.Text, ps.Text);
      } else if (IsSlash(s) != ps.TrailingSlash || (!ps.TrailingSlash && s.Text != ps.Text)) {
        return;
      }
    }
    if (i != segs->size()) return;
    // Registered patterns never conflict, so all matches are ordered by specificity.
    if (best == nullptr || Compare(p, *best) == Rel::kMoreSpecific) {
      best = &p;
      best_values = vals;
    }
  });
  if (best != nullptr && values != nullptr) *values = std::move(best_values);
  return best;
}

// Tries the path again under each method the candidates name. Patterns without a method have no
// name to list, and the set drops duplicates and sorts, so the answer does not depend on
// registration order.
std::vector<std::string> ServeMux::AllowedMethods(std::string_view raw_path) const {
  std::set<std::string> methods;
  const auto segs = SplitPath<PathSegment>(raw_path);
  if (!segs) return {};
  ForEachCandidate(*segs, [&](const Pattern& p) {
    if (p.Method.empty() || methods.contains(p.Method)) return;
    if (Match(p.Method, raw_path, nullptr) != nullptr) methods.insert(p.Method);
  });
  // Match lets a GET pattern answer HEAD, so HEAD is allowed even if no pattern names it.
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Path() == "*") {
    w.Header().Set("Connection", "close");
    Error(w, "Bad Request", 400);
    return;
  }
  const std::string clean = CleanPath(r.Path());
  // Match on the cleaned path; if it differs, the client is sent there instead.
  const std::string raw = clean == r.Path() ? r.RawPath() : EscapePath(clean);
  std::vector<std::pair<std::string, std::string>> values;
  const Pattern* p = Match(r.Method(), raw, &values);
  const std::string query = r.RawQuery().empty() ? std::string() : "?" + r.RawQuery();
  // Comes before the redirect to the clean path, so with only "/tree/" registered a request for
  // "/x/../tree" reaches "/tree/" in one redirect instead of two.
  if ((p == nullptr || !ExactMatch(*p, raw)) && !raw.ends_with('/')) {
    const std::string with_slash = raw + "/";
    if (const Pattern* q = Match(r.Method(), with_slash, nullptr);
        q != nullptr && ExactMatch(*q, with_slash)) {
      Redirect(w, r, EscapePath(clean) + "/" + query, 301);
      return;
    }
  }
  // An unclean path is redirected even when nothing matched, so 404 and 405 are answered only for
  // clean paths.
  if (clean != r.Path()) {
    Redirect(w, r, EscapePath(clean) + query, 301);
    return;
  }
  if (p == nullptr) {
    const auto allowed = AllowedMethods(raw);
    if (allowed.empty()) {
      Error(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  for (auto& [name, value] : values) r.SetPathValue(std::move(name), std::move(value));
  p->Action(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace vestrion::httpserver
