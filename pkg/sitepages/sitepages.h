// The built-in site pages: what the web servers show for a suspended site and what a new,
// empty document root receives, until an administrator stores pages of their own. The agent
// writes them on a fresh host and the panel offers them as the defaults to go back to, so
// both read this one text.
#pragma once

#include <string_view>

namespace vestrion::sitepages {

inline constexpr std::string_view kBuiltInSuspendedPage = R"(<!DOCTYPE html>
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

inline constexpr std::string_view kBuiltInDefaultIndexPage = R"(<!DOCTYPE html>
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

}  // namespace vestrion::sitepages
