#include "agent/groups/web/wpplugin.h"

#include "agent/host/conffile/conffile.h"

namespace vestrion::agent::web {

std::string PhpEscapeSingle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string RenderWPCachePlugin(std::string_view panel_url, std::string_view token) {
  conffile::Lines out;
  out.Add("<?php");
  out.Add("/**");
  out.Add(" * Plugin Name: Vestrion Edge Cache");
  out.Add(" * Description: Purges the Vestrion nginx edge page cache when content changes.");
  out.Add(" * Author: Vestrion");
  out.Add(" *");
  out.Add(" * Managed by vestrion-agent. Do not edit by hand.");
  out.Add(" */");
  out.Add("");
  out.Add("if (!defined('ABSPATH')) {");
  out.Add("    exit;");
  out.Add("}");
  out.Add("if (defined('VESTRION_CACHE_LOADED')) {");
  out.Add("    return;");
  out.Add("}");
  out.Add("define('VESTRION_CACHE_LOADED', true);");
  out.Add("");
  out.Addf("define('VESTRION_CACHE_PANEL_URL', '%s');", PhpEscapeSingle(panel_url));
  out.Addf("define('VESTRION_CACHE_TOKEN', '%s');", PhpEscapeSingle(token));
  out.Add("");
  out.Add("function vestrion_cache_purge_all() {");
  out.Add("    static $done = false;");
  out.Add("    if ($done) {");
  out.Add("        return;");
  out.Add("    }");
  out.Add("    $done = true;");
  out.Add("    wp_remote_post(VESTRION_CACHE_PANEL_URL . '/api/cache/purge', array(");
  out.Add("        'timeout' => 2,");
  out.Add("        'blocking' => false,");
  out.Add("        'headers' => array(");
  out.Add("            'Content-Type' => 'application/json',");
  out.Add("            'X-Vestrion-Purge-Token' => VESTRION_CACHE_TOKEN,");
  out.Add("        ),");
  out.Add("        'body' => wp_json_encode(array('all' => true)),");
  out.Add("    ));");
  out.Add("}");
  out.Add("");
  out.Add("foreach (array(");
  out.Add("    'save_post', 'deleted_post', 'trashed_post', 'untrashed_post',");
  out.Add("    'comment_post', 'edit_comment', 'deleted_comment', 'wp_set_comment_status',");
  out.Add("    'switch_theme', 'customize_save_after', 'activated_plugin', 'deactivated_plugin',");
  out.Add(") as $vestrion_hook) {");
  out.Add("    add_action($vestrion_hook, 'vestrion_cache_purge_all', 10, 0);");
  out.Add("}");
  out.Add("add_action('transition_post_status', 'vestrion_cache_purge_all', 10, 0);");
  return out.Take();
}

}  // namespace vestrion::agent::web
