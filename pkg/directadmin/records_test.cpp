/*
 * Pins down how text records from a DirectAdmin backup become structs, lists and maps: user,
 * domain, database and mail settings, plus the helpers that split lists, name privileges and
 * classify password hashes. Each test feeds in-memory input to one function and compares the
 * result, so the literals also spell out the edge cases: repeated keys, stray lines, odd blanks
 * and overlong lines. The tests share no state and need no order. The table loops stream the row's
 * input or name, so a failure points at its row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/directadmin/directadmin.h"

namespace vestrion::directadmin {
namespace {

using Strings = std::vector<std::string>;

// Keys match in exact case, so "Username=mallory" does not replace bob. The key suspended appears
// twice and its last value counts, so "1" followed by "no" ends as false. Carriage returns and the
// blanks around a key or value are dropped, and the last line needs no newline.
TEST(ParseUserConf, LaterLineWinsAndKeysAreExact) {
  const UserConf u = ParseUserConf(
      "# comment\r\n"
      "  username = bob  \r\n"
      "email=bob@example.com\n"
      "domain=example.com\n"
      "package=gold\n"
      "creator=admin\n"
      "Username=mallory\n"
      "=novalue\n"
      "suspended=1\n"
      "suspended=no");
  EXPECT_EQ(u.Username, "bob");
  EXPECT_EQ(u.Email, "bob@example.com");
  EXPECT_EQ(u.Domain, "example.com");
  EXPECT_EQ(u.Package, "gold");
  EXPECT_EQ(u.Creator, "admin");
  EXPECT_FALSE(u.Suspended);
}

// Letter case is ignored for yes and true, but the number has to be exactly "1": "01" counts as
// not suspended, and so does an empty value.
TEST(ParseUserConf, SuspendedValues) {
  const struct {
    std::string value;
    bool want;
  } cases[] = {{"yes", true}, {"TRUE", true}, {"1", true}, {"Yes", true},
               {"01", false}, {"no", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseUserConf("suspended=" + c.value).Suspended, c.want) << c.value;
}

// The middle line is 300 << 10 = 307200 bytes. The parse stops there without reporting an error:
// the username before it is kept and the domain after it is never seen.
TEST(ParseUserConf, OverlongLineEndsTheParse) {
  const UserConf u = ParseUserConf("username=bob\n" + std::string(300 << 10, 'x') + "\ndomain=late.example");
  EXPECT_EQ(u.Username, "bob");
  EXPECT_EQ(u.Domain, "");
}

// A name ends at the first "=", colon or tab in these rows. Names without a dot or with a slash
// are dropped, while a repeated name is kept in its place, so callers can receive duplicates.
TEST(ParseDomainsConf, NamesOnly) {
  EXPECT_EQ(ParseDomainsConf("example.com=active=yes\n"
                             "# skip.example\n"
                             "nodot\n"
                             "other.org: x\n"
                             "third.net\tfoo\n"
                             "bad/name.com\n"
                             "example.com\n"),
            (Strings{"example.com", "other.org", "third.net", "example.com"}));
}

// An empty php1_select does not count, so php_ver supplies the version, and the later php_selector
// does not replace it. Aliases split at commas and blanks, "nodot" is dropped, and server_alias
// adds to the list from serveralias instead of replacing it.
TEST(ParseDomainConf, Fields) {
  const DomainConf d = ParseDomainConf("example.com",
                                       "php1_select=\n"
                                       "php_ver=8.1\n"
                                       "php_selector=7.4\n"
                                       "ssl=ON\n"
                                       "serveralias=www.example.com,shop.example.com nodot\n"
                                       "server_alias=alt.example.net\n");
  EXPECT_EQ(d.Domain, "example.com");
  // Without a documentroot line the path is built from the domain name and stays relative.
  EXPECT_EQ(d.Docroot, "domains/example.com/public_html");
  EXPECT_EQ(d.PHPVersion, "8.1");
  EXPECT_TRUE(d.SSLEnabled);
  EXPECT_EQ(d.ServerAliases, (Strings{"www.example.com", "shop.example.com", "alt.example.net"}));

  // An explicit documentroot is taken as written. The non-empty php1_select now wins over php_ver,
  // and its value "1" is passed on as it stands.
  const DomainConf e = ParseDomainConf("e.org",
                                       "documentroot=/home/bob/domains/e.org/public_html\nphp1_select=1\n"
                                       "php_ver=8.2\nssl=off");
  EXPECT_EQ(e.Docroot, "/home/bob/domains/e.org/public_html");
  EXPECT_EQ(e.PHPVersion, "1");
  EXPECT_FALSE(e.SSLEnabled);
}

// Text from the first "=" or colon on is cut, so "shop : x" gives "shop". A line that starts with
// "=" has no name before the sign and stays whole. Unlike ParseDomainsConf, a dot is not required.
TEST(ParseSimpleList, Table) {
  EXPECT_EQ(parseSimpleList("blog\n"
                            "park.example=type=alias\n"
                            "=whole\n"
                            "shop : x\n"
                            "# c\n"
                            "\n"),
            (Strings{"blog", "park.example", "=whole", "shop"}));
}

// Pieces split at "&" and then at their first "=", so "b=x=y" keeps "x=y" as its value. A later
// "a" replaces the earlier one, a piece without "=" is dropped, and blanks stay part of both key
// and value.
TEST(ParseAmpKV, PiecesAndOverrides) {
  const auto m = parseAmpKV("a=1&b=x=y&noeq&a=2& c = d ");
  EXPECT_EQ(m.at("a"), "2");
  EXPECT_EQ(m.at("b"), "x=y");
  EXPECT_EQ(m.at(" c "), " d ");
  EXPECT_EQ(m.count("noeq"), 0U);
}

TEST(PrivilegesFromFlags, Table) {
  const std::vector<std::string> all = {"alter_priv",
                                        "alter_routine_priv",
                                        "create_priv",
                                        "create_routine_priv",
                                        "create_tmp_table_priv",
                                        "create_view_priv",
                                        "delete_priv",
                                        "drop_priv",
                                        "event_priv",
                                        "execute_priv",
                                        "grant_priv",
                                        "index_priv",
                                        "insert_priv",
                                        "lock_tables_priv",
                                        "references_priv",
                                        "select_priv",
                                        "show_view_priv",
                                        "trigger_priv",
                                        "update_priv"};
  std::map<std::string, std::string, std::less<>> every;
  for (const auto& f : all) every[f] = "Y";
  // The grant flag does not count toward the full set: with it at "N" the other eighteen still
  // give ALL PRIVILEGES.
  auto but_grant = every;
  but_grant["grant_priv"] = "N";
  // Taking away one of the eighteen breaks the full set, so the names are listed singly and the
  // grant flag then shows up as GRANT OPTION.
  auto but_update = every;
  but_update.erase("update_priv");
  const struct {
    std::string name;
    std::map<std::string, std::string, std::less<>> flags;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"all nineteen", every, "ALL PRIVILEGES"},
      {"all but grant", but_grant, "ALL PRIVILEGES"},
      {"grant alone", {{"grant_priv", "y"}}, "GRANT OPTION"},
      {"select and insert",
       {{"select_priv", "Y"}, {"insert_priv", "y"}, {"update_priv", "N"}},
       "INSERT, SELECT"},
      {"four",
       {{"select_priv", "Y"}, {"insert_priv", "Y"}, {"update_priv", "Y"}, {"delete_priv", "Y"}},
       "DELETE, INSERT, SELECT, UPDATE"},
      {"value must be Y", {{"select_priv", "yes"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(privilegesFromFlags(c.flags), c.want) << c.name;
  const std::string partial = privilegesFromFlags(but_update);
  EXPECT_NE(partial, "ALL PRIVILEGES");
  EXPECT_NE(partial.find("GRANT OPTION"), std::string::npos);
}

// Order matters in this input: a user line gains a grant for a schema named before it. The prefix
// "bob_" is stripped from both user and schema names, so bob_shop becomes shop.
TEST(ParseDBConf, UsersGrantsAndPrefixes) {
  const auto users = ParseDBConf(
      "accesshosts=0=localhost\n"
      "bob_wp=passwd=%2Aabc%2B&select_priv=Y&accesshosts=10.0.0.1\n"
      "db_collation=CATALOG_NAME=def&SCHEMA_NAME=bob_shop&DEFAULT_CHARACTER_SET_NAME=utf8\n"
      "bob_wp=passwd=other&insert_priv=Y\n"
      "bob_ro=passwd=50%&select_priv=Y\n"
      "bob_=passwd=x\n"
      "noequals\n"
      "\n",
      "bob");
  ASSERT_TRUE(users) << users.error().str();
  // Of the seven non-empty lines two users remain: the two bob_wp lines merge into one, "bob_" has
  // no name left after the prefix, and the other lines describe no user.
  ASSERT_EQ(users->size(), 2U);
  const auto& wp = (*users)[0];
  EXPECT_EQ(wp.User, "wp");
  EXPECT_EQ(wp.Host, "10.0.0.1");
  // The percent codes are decoded, %2A to "*" and %2B to "+". The hash of the repeated bob_wp line
  // is ignored.
  EXPECT_EQ(wp.PasswordHash, "*abc+");
  EXPECT_EQ(wp.Privileges, "SELECT");
  ASSERT_EQ(wp.Grants.size(), 1U);  // the first line came before any schema
  // The repeated line brings the grant, since it follows the schema, but the privileges come from
  // the first line: SELECT, not INSERT.
  EXPECT_EQ(wp.Grants[0], (archive::DBGrant{"shop", "SELECT"}));
  const auto& ro = (*users)[1];
  EXPECT_EQ(ro.User, "ro");
  EXPECT_EQ(ro.Host, "localhost");
  EXPECT_EQ(ro.PasswordHash, "50%");  // a lone percent sign stays undecoded
  ASSERT_EQ(ro.Grants.size(), 1U);
  EXPECT_EQ(ro.Grants[0].Database, "shop");
}

// With an empty prefix nothing is stripped, and the blank before "=" stays in the user name. No
// schema line appears, so there are no grants.
TEST(ParseDBConf, KeyIsNotTrimmedAndOverlongLineFails) {
  const auto users = ParseDBConf("alice =passwd=x\n", "");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1U);
  EXPECT_EQ((*users)[0].User, "alice ");
  EXPECT_TRUE(users->front().Grants.empty());

  // A line of 4194305 bytes fails the whole call although a good user line precedes it.
  // ParseUserConf, by contrast, quietly keeps what it has read.
  EXPECT_FALSE(ParseDBConf("bob_wp=passwd=x\n" + std::string((4 << 20) + 1, 'a'), "bob"));
}

// A name in braces decides first and is given in upper case, so "{blf-crypt}$2y$x" is BLF-CRYPT
// while a bare "$2y$" is BCRYPT. Otherwise the "$" prefix decides, then a length of thirteen
// characters means DES-CRYPT. A known scheme need not be importable, as SSHA and DES-CRYPT show.
TEST(ClassifyHash, Table) {
  const struct {
    std::string hash;
    std::string scheme;
    bool importable;
  } cases[] = {
      {"{plain}secret", "PLAIN", false},
      {"{cram-md5}abcdef", "CRAM-MD5", true},
      {"{SHA512-CRYPT}$6$x", "SHA512-CRYPT", true},
      {"{blf-crypt}$2y$x", "BLF-CRYPT", true},
      {"{SSHA}abc", "SSHA", false},
      {"$6$salt$hash", "SHA512-CRYPT", true},
      {"$5$salt$hash", "SHA256-CRYPT", true},
      {"$1$salt$hash", "MD5-CRYPT", true},
      {"$2a$10$x", "BCRYPT", true},
      {"$2b$10$x", "BCRYPT", true},
      {"$2y$10$x", "BCRYPT", true},
      {"abcdefghijklm", "DES-CRYPT", false},
      {"{}$6$salt", "UNKNOWN", false},
      {"{x", "UNKNOWN", false},
      {"plain", "UNKNOWN", false},
  };
  for (const auto& c : cases) {
    const HashClass got = classifyHash(c.hash);
    EXPECT_EQ(got.Scheme, c.scheme) << c.hash;
    EXPECT_EQ(got.Importable, c.importable) << c.hash;
  }
  // A hash that starts with empty braces is judged by the later rows.
  EXPECT_EQ(classifyHash("{}34567890123").Scheme, "DES-CRYPT");
}

// The first two fields count, so what follows the hash of info is ignored, and blanks around a
// field are trimmed. Lines lacking a name, a hash or a colon are skipped, which leaves two of the
// five account lines.
TEST(ParseMailPasswd, LinesAndFields) {
  const auto creds = ParseMailPasswd(
      "# comment\n"
      "info:$6$s$h:1:2:extra\n"
      "nohash:\n"
      ":$1$x$y\n"
      "single\n"
      " sales : {PLAIN}pw \n");
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 2U);
  EXPECT_EQ((*creds)[0].LocalPart, "info");
  EXPECT_EQ((*creds)[0].PasswordHash, "$6$s$h");
  EXPECT_EQ((*creds)[0].Scheme, "SHA512-CRYPT");
  EXPECT_TRUE((*creds)[0].Importable);
  EXPECT_EQ((*creds)[1].LocalPart, "sales");
  // The brace prefix stays in the stored hash even though the scheme is also reported separately.
  EXPECT_EQ((*creds)[1].PasswordHash, "{PLAIN}pw");
  EXPECT_FALSE((*creds)[1].Importable);

  // One line of 1048577 bytes fails the call, and the valid "a:b" before it is not returned.
  EXPECT_FALSE(ParseMailPasswd("a:b\n" + std::string((1 << 20) + 1, 'x')));
}

// A dot is needed but not enough: blanks, backslashes and path-like text are refused even when a
// dot is present.
TEST(LooksLikeDomain, Table) {
  EXPECT_TRUE(looksLikeDomain("example.com"));
  EXPECT_FALSE(looksLikeDomain(""));
  EXPECT_FALSE(looksLikeDomain("localhost"));
  EXPECT_FALSE(looksLikeDomain("a b.com"));
  EXPECT_FALSE(looksLikeDomain("a\\b.com"));
  EXPECT_FALSE(looksLikeDomain("../x.com"));
}

}  // namespace
}  // namespace vestrion::directadmin
