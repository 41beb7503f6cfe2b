/*
 * Runs the rendered plugin through a real PHP and checks what PHP sees, so the escaping is judged
 * by PHP's own parser as well as by string comparison. The harness declares the WordPress
 * functions the plugin calls, includes the plugin, calls its purge function twice and prints
 * everything it recorded. The tests that need the interpreter skip themselves where php is not on
 * the path. Each plugin file lies in a temporary directory of its own.
 */
#include "agent/groups/web/wpplugin.h"

#include <gtest/gtest.h>

#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

TEST(PhpEscapeSingleTest, EscapesBackslashesThenQuotes) {
  // The order matters. Escaping quotes first would turn it's into it\'s and then, doubling the
  // backslash, into it\\'s, where the quote ends the literal. The fifth case, a backslash and a
  // quote, must therefore give four characters: two backslashes, then an escaped quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},   {"it's", "it\\'s"}, {"a\\b", "a\\\\b"},
      {"end\\", "end\\\\"}, {"\\'", "\\\\\\'"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PhpEscapeSingle(in), want) << in;
}

// What WordPress would see: the plugin loaded with stand-ins for the WordPress functions it
// calls. It prints the constants in hex, the hooks registered and the posts sent.
constexpr const char* kHarness = R"php(
define('ABSPATH', '/');
$hooks = array();
$posts = array();
function add_action($hook, $fn, $priority, $args) { global $hooks; $hooks[] = "$hook:$fn:$priority:$args"; }
function wp_remote_post($url, $args) { global $posts; $posts[] = array($url, $args); }
function wp_json_encode($v) { return json_encode($v); }
include $argv[1];
vestrion_cache_purge_all();
vestrion_cache_purge_all();
echo bin2hex(VESTRION_CACHE_PANEL_URL), "\n", bin2hex(VESTRION_CACHE_TOKEN), "\n";
echo implode(',', $hooks), "\n";
echo count($posts), "\n";
$a = $posts[0][1];
echo $posts[0][0] === VESTRION_CACHE_PANEL_URL . '/api/cache/purge' ? 'url ok' : 'url bad', "\n";
echo $a['headers']['X-Vestrion-Purge-Token'] === VESTRION_CACHE_TOKEN ? 'token ok' : 'token bad', "\n";
echo $a['headers']['Content-Type'], ' ', $a['timeout'], ' ', var_export($a['blocking'], true), ' ', $a['body'], "\n";
)php";

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a signed char of 0x80 or more would be negative and index before
  // the digits. A newline, 0x0a, gives "0a", the same form as PHP's bin2hex.
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(WPCachePluginTest, PHPReadsExactlyTheValuesSentWhateverTheyHold) {
  if (!base::LookPath("php")) GTEST_SKIP() << "php is not installed";
  struct Case {
    std::string URL;
    std::string Token;
  };
  // Values that would end the literal, close the PHP tag, span lines or interpolate a variable if
  // they were written unescaped or between double quotes.
  const std::vector<Case> cases = {
      {"https://panel.example.com:8443", "0123456789abcdef0123456789abcdef"},
      {"https://p.example/it's", "tok'en"},
      {"https://p.example/\\", "ends with a backslash\\"},
      {"x'); system('id'); //", "\\'; echo 'pwned'; //"},
      {"?> <?php echo 1; ?>", "line\nbreak $var {$x} \"q\""},
  };
  base::ExecRunner runner({"LC_ALL=C"});
  // Each entry is hook:function:priority:argument count, in the order the plugin registers them,
  // so a reordered list fails too.
  const std::string hooks =
      "save_post:vestrion_cache_purge_all:10:0,deleted_post:vestrion_cache_purge_all:10:0,"
      "trashed_post:vestrion_cache_purge_all:10:0,untrashed_post:vestrion_cache_purge_all:10:0,"
      "comment_post:vestrion_cache_purge_all:10:0,edit_comment:vestrion_cache_purge_all:10:0,"
      "deleted_comment:vestrion_cache_purge_all:10:0,wp_set_comment_status:vestrion_cache_purge_all:10:0,"
      "switch_theme:vestrion_cache_purge_all:10:0,customize_save_after:vestrion_cache_purge_all:10:0,"
      "activated_plugin:vestrion_cache_purge_all:10:0,deactivated_plugin:vestrion_cache_purge_all:10:0,"
      "transition_post_status:vestrion_cache_purge_all:10:0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Token);
    testutil::TempDir dir;
    const std::string file = dir.Join("vestrion-cache.php");
    ASSERT_TRUE(base::WriteFileAtomic(file, RenderWPCachePlugin(c.URL, c.Token)));

    auto lint = runner.Run(base::Context(), {.Argv = {"php", "-l", file}});
    ASSERT_TRUE(lint);
    EXPECT_TRUE(lint->Success()) << lint->Combined;

    // PHP's notices go to stderr because stdout is compared byte for byte. The "--" ends PHP's own
    // options, which makes the file $argv[1] in the harness.
    auto run = runner.Run(base::Context(),
                          {.Argv = {"php", "-d", "display_errors=stderr", "-r", kHarness, "--", file}});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->Success()) << run->Combined;
    // The 1 is the number of posts after two purge calls: one request of WordPress sends at most
    // one purge. The last line is the content type, the timeout, blocking and the body.
    EXPECT_EQ(run->StdoutData, Hex(c.URL) + "\n" + Hex(c.Token) + "\n" + hooks +
                                   "\n1\nurl ok\ntoken ok\napplication/json 2 false {\"all\":true}\n");
  }
}

TEST(WPCachePluginTest, DoesNothingOutsideWordPress) {
  if (!base::LookPath("php")) GTEST_SKIP() << "php is not installed";
  testutil::TempDir dir;
  const std::string file = dir.Join("vestrion-cache.php");
  ASSERT_TRUE(base::WriteFileAtomic(file, RenderWPCachePlugin("https://p.example", "t")));
  base::ExecRunner runner({"LC_ALL=C"});
  // Run directly, with ABSPATH undefined and no add_action to call, the plugin must still exit
  // cleanly and print nothing.
  auto run = runner.Run(base::Context(), {.Argv = {"php", file}});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->Success()) << run->Combined;
  EXPECT_EQ(run->StdoutData, "");
}

}  // namespace
}  // namespace vestrion::agent::web
