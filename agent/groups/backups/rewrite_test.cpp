/*
 * Checks the rewriters on small config snippets and the two path rules on sample paths. The
 * rewriters share one signature, so a single table holds a function pointer, input, old prefixes,
 * swaps, expected text and expected count for each case. One loop runs them all with u2002_ as the
 * new prefix, and a new case needs only a new row.
 */
#include "agent/groups/backups/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrion::agent::backups {
namespace {

using Rewriter = base::Result<Rewritten> (*)(const std::string&, const std::vector<std::string>&,
                                             const std::string&, const Swaps&);

TEST(RewriteTest, Table) {
  const std::vector<std::string> olds = {"u1001_"};
  const std::vector<std::string> alice = {"alice_"};
  // Holds both kinds of quote and a backslash, the characters EscapeForPHPString puts a backslash
  // before.
  const Swaps swap_user_pw = {{"u1001_wp", {.NewUsername = "u2002_new", .NewPassword = "p'w\"d\\"}}};
  // With no new name the user falls back to the prefix rule, so u1001_app becomes u2002_app while
  // its password is still swapped.
  const Swaps swap_pw = {{"u1001_app", {.NewUsername = "", .NewPassword = "n\"ew"}}};
  const Swaps swap_no_pw = {{"u1001_wp", {.NewUsername = "u2002_new", .NewPassword = ""}}};
  struct Case {
    std::string Name;
    Rewriter Fn;
    std::string In;
    std::vector<std::string> Olds;
    Swaps S;
    std::string Out;
    int Count;
  };
  // The lines differ in quote style and spacing, which the rewritten text must keep. Name and user
  // are both u1001_wp, so a swap shows that only the user takes the swapped name: u2002_wp against
  // u2002_new.
  const std::string wp =
      "define('DB_NAME', 'u1001_wp');\ndefine( \"DB_USER\" ,  \"u1001_wp\" );\ndefine('DB_PASSWORD', "
      "'old');\n";
  // Count adds up single replacements: the WordPress swap with a password gives 3, for name, user
  // and password, and 2 without one.
  const std::vector<Case> cases = {
      {"wordpress names",
       &RewriteWPConfig,
       wp,
       olds,
       {},
       "define('DB_NAME', 'u2002_wp');\ndefine( \"DB_USER\" ,  \"u2002_wp\" );\ndefine('DB_PASSWORD', "
       "'old');\n",
       2},
      {"wordpress swap with password", &RewriteWPConfig, wp, olds, swap_user_pw,
       "define('DB_NAME', 'u2002_wp');\ndefine( \"DB_USER\" ,  \"u2002_new\" );\ndefine('DB_PASSWORD', "
       "'p\\'w\\\"d\\\\');\n",
       3},
      {"wordpress swap without password", &RewriteWPConfig, wp, olds, swap_no_pw,
       "define('DB_NAME', 'u2002_wp');\ndefine( \"DB_USER\" ,  \"u2002_new\" );\ndefine('DB_PASSWORD', "
       "'old');\n",
       2},
      {"wordpress other prefix untouched",
       &RewriteWPConfig,
       "define('DB_NAME', 'U1001_wp');",
       olds,
       {},
       "define('DB_NAME', 'U1001_wp');",
       0},
      {"dotenv quoting kept", &RewriteDotEnv,
       "DB_DATABASE=u1001_app\nDB_USERNAME=\"u1001_app\"\nDB_PASSWORD='secret'\n", olds, swap_pw,
       "DB_DATABASE=u2002_app\nDB_USERNAME=\"u2002_app\"\nDB_PASSWORD=\"n\\\"ew\"\n", 3},
      {"dotenv empty quoted value", &RewriteDotEnv, "DB_DATABASE=\"\"\n", olds, {}, "DB_DATABASE=\"\"\n", 0},
      {"foreign user name",
       &RewriteWPConfig,
       "define('DB_NAME', 'alice_shop');",
       alice,
       {},
       "define('DB_NAME', 'u2002_shop');",
       1},
      {"drupal",
       &RewriteDrupalSettings,
       "$databases['default']['default'] = array(\n  'database' => 'u1001_d',\n  'username' => "
       "'u1001_d',\n);",
       olds,
       {},
       "$databases['default']['default'] = array(\n  'database' => 'u2002_d',\n  'username' => "
       "'u2002_d',\n);",
       2},
      {"joomla",
       &RewriteJoomlaConfig,
       "public $db = 'u1001_j';\npublic $user = 'u1001_j';",
       olds,
       {},
       "public $db = 'u2002_j';\npublic $user = 'u2002_j';",
       2},
      {"generic any case once found",
       &RewriteGenericPrefix,
       "$cfg = ['dbname' => 'u1001_a', 'db' => 'U1001_b'];",
       olds,
       {},
       "$cfg = ['dbname' => 'u2002_a', 'db' => 'u2002_b'];",
       2},
      {"generic not found exactly",
       &RewriteGenericPrefix,
       "$cfg = ['db' => 'U1001_b'];",
       olds,
       {},
       "$cfg = ['db' => 'U1001_b'];",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = c.Fn(c.In, c.Olds, "u2002_", c.S);
    // A failed assertion ends the whole test, so later rows do not run; the trace names the row.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Count, c.Count);
    // The text is compared only when something was replaced; for rows expecting 0 the count is the
    // check.
    if (r->Count > 0) {
      EXPECT_EQ(r->Content, c.Out);
    }
  }
}

TEST(RewriteTest, PathRules) {
  EXPECT_TRUE(IsDrupalSettings("/home/u1/site/sites/default/settings.php"));
  EXPECT_FALSE(IsDrupalSettings("/home/u1/site/settings.php"));
  EXPECT_TRUE(ShouldSkipGenericPath("/home/u1/a/vendor/x.php"));
  EXPECT_FALSE(ShouldSkipGenericPath("/home/u1/a/x.php"));
}

}  // namespace
}  // namespace vestrion::agent::backups
