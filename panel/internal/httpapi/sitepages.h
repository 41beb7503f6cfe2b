// The built-in site pages: what web servers show for a suspended site and what a new
// site's empty document root gets, until an administrator stores pages of their own.
#pragma once

#include <string_view>

namespace vestrion::httpapi {

// Holds two complete HTML documents as compile-time text, each with its styles inline and no
// reference to another file, so a page still renders when nothing else of the site can be served.
// The settings handlers copy them into strings in three cases: a key was never stored, an
// administrator saves an empty page, or the defaults are returned beside the current pages. A
// stored non-empty page wins, so editing the text here does not change it.
inline constexpr std::string_view kBuiltinSuspendedPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Site temporarily unavailable</title>
  <style>
    html { -webkit-text-size-adjust: 100%; }
    body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif; background: #f4f5f7; color: #1f2933; }
    .card { max-width: 560px; margin: 12vh auto 0; padding: 32px 28px; background: #fff; border-radius: 12px; box-shadow: 0 1px 3px rgba(0,0,0,.08); }
    h1 { margin: 0 0 12px; font-size: 22px; font-weight: 600; }
    p { margin: 0 0 12px; color: #52606d; line-height: 1.55; }
    .foot { margin: 20px 0 0; font-size: 12px; color: #9aa5b1; }
  </style>
</head>
<body>
  <div class="card">
    <h1>This site is temporarily unavailable</h1>
    <p>The website you are trying to reach has been suspended. If you are the site owner, please contact your hosting provider for details.</p>
    <p class="foot">Powered by Vestrion</p>
  </div>
</body>
</html>
)html";

// The raw string ends at the first )html" sequence, so the markup must not contain it; quotes and
// backslashes need no escaping. The doctype follows the opening parenthesis directly, which keeps
// a blank line from preceding it. The styles are a separate copy from the suspended page's, so a
// shared change of look must be made in both.
inline constexpr std::string_view kBuiltinDefaultIndexPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Your site is ready</title>
  <style>
    html { -webkit-text-size-adjust: 100%; }
    body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif; background: #f4f5f7; color: #1f2933; }
    .card { max-width: 620px; margin: 12vh auto 0; padding: 32px 28px; background: #fff; border-radius: 12px; box-shadow: 0 1px 3px rgba(0,0,0,.08); }
    h1 { margin: 0 0 12px; font-size: 22px; font-weight: 600; }
    p { margin: 0 0 12px; color: #52606d; line-height: 1.55; }
    code { background: #f0f2f4; padding: 0 4px; border-radius: 4px; font-size: 90%; }
    .foot { margin: 20px 0 0; font-size: 12px; color: #9aa5b1; }
  </style>
</head>
<body>
  <div class="card">
    <h1>Your website is live</h1>
    <p>Your hosting account is set up. Upload your site files to the document root to replace this page.</p>
    <p class="foot">Powered by Vestrion</p>
  </div>
</body>
</html>
)html";

}  // namespace vestrion::httpapi
