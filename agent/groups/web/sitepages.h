// The pages the web servers show on the system's behalf: the page of a suspended site and
// the index page a new, empty document root receives. The panel keeps their texts as
// settings and pushes them; a host without them gets the built-in ones at start.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::agent::web {

inline constexpr std::string_view kSuspendedPage = "suspended.html";
inline constexpr std::string_view kDefaultIndexPage = "default_index.html";

// EnsureDefaultSitePages makes dir (0755) and writes each built-in page (pkg/sitepages) that is missing
// there; a page that exists, whatever its text, is left alone.
base::Result<void> EnsureDefaultSitePages(const std::string& dir);

// WriteSitePage replaces the page name in dir (0644) atomically when text differs.
base::Result<void> WriteSitePage(const std::string& dir, std::string_view name, std::string_view text);

}  // namespace vestrion::agent::web
