// ServeMux routes requests by method and path pattern.
//
// A pattern is "[METHOD ]/path": segments are literals, "{name}" (one segment, read with
// Request::PathValue), "{name...}" (the rest of the path, last only) or "{$}" (the end of
// a path with a trailing slash, last only). A path ending in "/" matches every path below
// it. A pattern without a method takes every method; GET also answers HEAD.
//
// When several patterns match, the most specific wins: the one whose matches are a subset
// of the other's. Two patterns that can match the same request without one being more
// specific conflict, and registering the second fails.
//
// Unmatched requests: a path that is not clean ("//", "." or "..") is redirected to its
// clean form; "/tree" is redirected to "/tree/" when only the latter has a route; a path
// that routes only under other methods is answered 405 with "Allow"; else 404.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/http/server/http.h"
#include "pkg/base/result.h"

namespace vestrion::httpserver {

class ServeMux {
 public:
  // TryHandle registers a handler, failing on a malformed or conflicting pattern.
  base::Result<void> TryHandle(std::string_view pattern, Handler handler);
  // Handle registers a handler; a bad pattern is a programming error and ends the process.
  void Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // AsHandler wraps the multiplexer, which must outlive the handler.
  Handler AsHandler() const;

  size_t size() const { return patterns_.size(); }

  struct Segment {
    enum class Kind { kLiteral, kWild, kMulti };
    Kind Tag = Kind::kLiteral;
    std::string Text;  // literal text ("/" for {$}) or the wildcard's name
  };
  struct Pattern {
    std::string Text;
    std::string Method;  // empty: every method
    std::vector<Segment> Segments;
    Handler Action;
  };

 private:
  struct PathSegment {
    std::string Text;            // decoded segment
    bool TrailingSlash = false;  // the final "/" of a path such as "/a/"
    size_t RawOffset = 0;        // where the segment starts in the raw path
  };

  const Pattern* Match(std::string_view method, std::string_view raw_path,
                       std::vector<std::pair<std::string, std::string>>* values) const;
  std::vector<std::string> AllowedMethods(std::string_view raw_path) const;
  template <typename Fn>
  void ForEachCandidate(const std::vector<PathSegment>& segs, Fn&& fn) const;

  std::vector<Pattern> patterns_;
  // Indexes into patterns_: those beginning with a literal segment by that segment,
  // the rest in one list.
  std::map<std::string, std::vector<size_t>, std::less<>> by_first_literal_;
  std::vector<size_t> others_;
};

// CleanPath is the canonical form of a URL path: one leading "/", no empty, "." or ".."
// segments, a trailing "/" kept.
std::string CleanPath(std::string_view p);

}  // namespace vestrion::httpserver
