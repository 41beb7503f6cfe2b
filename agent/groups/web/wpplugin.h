// The must-use WordPress plugin that asks the panel to purge a site's edge page cache
// whenever the site's content changes. It carries the panel's address and the site's purge
// token, each in a single-quoted PHP literal that no value can leave.
#pragma once

#include <string>
#include <string_view>

namespace vestrion::agent::web {

// The plugin's place below a document root; WordPress loads every file in "mu-plugins".
inline constexpr std::string_view kWPPluginDir = "wp-content/mu-plugins";
inline constexpr std::string_view kWPPluginFile = "vestrion-cache.php";

// PhpEscapeSingle escapes text for a single-quoted PHP literal: backslashes doubled, then
// single quotes preceded by a backslash.
std::string PhpEscapeSingle(std::string_view text);

// RenderWPCachePlugin gives the plugin's PHP text.
std::string RenderWPCachePlugin(std::string_view panel_url, std::string_view token);

}  // namespace vestrion::agent::web
