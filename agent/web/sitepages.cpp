/*
 * Keeps two built-in HTML pages and puts them on disk where they are absent.
 * EnsureDefaultSitePages creates the directory, then checks each page's file on its own and hands
 * only the missing ones to WriteSitePage, so a page that was edited on the host survives repeated
 * calls. WriteSitePage makes no such check: a direct call is the way to put new text over an
 * existing page.
 */
#include "agent/web/sitepages.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/webutil/webutil.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::web {
namespace {

// The page carries its styles inline and refers to no other file, so it displays even when nothing
// else of the site is served.
constexpr std::string_view kSuspendedHTML = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Site temporarily unavailable</title>
<style>
  body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; background: #f6f7f9; color: #1f2328; }
  .card { max-width: 560px; margin: 12vh auto 0; background: #fff; padding: 32px 28px; border-radius: 12px; box-shadow: 0 1px 3px rgba(0, 0, 0, 0.08); }
  h1 { font-size: 22px; margin: 0 0 12px; }
  p { color: #57606a; line-height: 1.55; margin: 0 0 12px; }
  .footer { font-size: 12px; color: #8c959f; margin: 20px 0 0; }
</style>
</head>
<body>
<div class="card">
<h1>This site is temporarily unavailable</h1>
<p>The website you are trying to reach has been suspended. If you are the site owner, please contact your hosting provider for details.</p>
<p class="footer">Powered by Vestrion</p>
</div>
</body>
</html>
)";

constexpr std::string_view kDefaultIndexHTML = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Your site is ready</title>
<style>
  body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; background: #f6f7f9; color: #1f2328; }
  .card { max-width: 620px; margin: 12vh auto 0; background: #fff; padding: 32px 28px; border-radius: 12px; box-shadow: 0 1px 3px rgba(0, 0, 0, 0.08); }
  h1 { font-size: 22px; margin: 0 0 12px; }
  p { color: #57606a; line-height: 1.55; margin: 0 0 12px; }
  code { background: #eef0f2; padding: 1px 5px; border-radius: 4px; font-size: 90%; }
  .footer { font-size: 12px; color: #8c959f; margin: 20px 0 0; }
</style>
</head>
<body>
<div class="card">
<h1>Your website is live</h1>
<p>Your hosting account is set up. Upload your site files to the document root to replace this page.</p>
<p class="footer">Powered by Vestrion</p>
</div>
</body>
</html>
)";

// Missing is true only when the status query says the file does not exist; any other
// outcome leaves the file alone.
bool Missing(const std::string& path) {
  // errno means something only after stat has failed, hence the order of the two tests. A failure
  // such as EACCES gives false; a link whose target is gone gives true, because stat follows
  // links.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// The view points at text that lives as long as the program, so callers may keep it without
// copying.
std::string_view BuiltInSuspendedPage() {
  return kSuspendedHTML;
}

std::string_view BuiltInDefaultIndexPage() {
  return kDefaultIndexHTML;
}

base::Result<void> WriteSitePage(const std::string& dir, std::string_view name, std::string_view text) {
  auto wrote = webutil::WriteIfChanged(base::Format("%s/%s", dir, name), text, 0644);
  if (!wrote) return wrote.error();
  return {};
}

// Stops at the first failure and can simply be run again: if the suspended page was written and
// the index failed, the next call finds the first file and retries only the second.
base::Result<void> EnsureDefaultSitePages(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("site_pages: mkdir: %w", made.error());
  if (Missing(base::Format("%s/%s", dir, kSuspendedPage))) {
    if (auto r = WriteSitePage(dir, kSuspendedPage, kSuspendedHTML); !r)
      return base::Errorf("site_pages: write suspended: %w", r.error());
  }
  if (Missing(base::Format("%s/%s", dir, kDefaultIndexPage))) {
    if (auto r = WriteSitePage(dir, kDefaultIndexPage, kDefaultIndexHTML); !r)
      return base::Errorf("site_pages: write default index: %w", r.error());
  }
  return {};
}

}  // namespace vestrion::agent::web
