/*
 * Feeds literal shadow-file and SQL text to ParseShadow and ParseGrantsSQL and compares the whole
 * result in order, so a missing, extra or misplaced entry fails just like a wrong field. Shadow
 * entries are expected in file order, database users sorted by name and then host. The tests share
 * no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cpanel/cpanel.h"

namespace vestrion::cpanel {
namespace {

using archive::DBGrant;
using ::testing::ElementsAre;

TEST(ShadowTest, HashClasses) {
  auto creds = ParseShadow(
      "a:{SHA512-CRYPT}$6$x$y\n"
      "b:{plain}secret\n"
      "c:$6$salt$hash:19000::::::\n"
      "d:$2y$10$abcdefghijklmnopqrstuv\n"
      "e:abcdefghijklm\n"
      "f:\n"
      "g\n"
      "h:{x\n"
      "i: $5$r$h \n"
      "j:$1$s$h\n"
      "k:{}z\n"
      "a:$2b$dup\n");
  ASSERT_TRUE(creds);
  // Lines f and g yield nothing: one has an empty hash, the other no colon. The second a is kept
  // as its own entry, c is cut at its second colon and i is trimmed. An unclosed or empty brace
  // tag, as in h and k, gives UNKNOWN with the text kept whole.
  EXPECT_THAT(
      creds.value(),
      ElementsAre(MailboxCred{"a", "{SHA512-CRYPT}$6$x$y", "SHA512-CRYPT", true},
                  MailboxCred{"b", "{plain}secret", "PLAIN", false},
                  MailboxCred{"c", "$6$salt$hash", "SHA512-CRYPT", true},
                  MailboxCred{"d", "$2y$10$abcdefghijklmnopqrstuv", "BCRYPT", true},
                  MailboxCred{"e", "abcdefghijklm", "DES-CRYPT", false},
                  MailboxCred{"h", "{x", "UNKNOWN", false}, MailboxCred{"i", "$5$r$h", "SHA256-CRYPT", true},
                  MailboxCred{"j", "$1$s$h", "MD5-CRYPT", true}, MailboxCred{"k", "{}z", "UNKNOWN", false},
                  MailboxCred{"a", "$2b$dup", "BCRYPT", true}));
  // One byte over the limit fails the whole parse instead of dropping the line.
  EXPECT_FALSE(ParseShadow(std::string(importparse::kMaxLineBytes + 1, 'a')));
}

ParsedDBUser U(std::string user, std::string host, std::string hash, std::vector<DBGrant> grants) {
  return {std::move(user), std::move(host), std::move(hash), std::move(grants)};
}

TEST(GrantsTest, PrefixEscapesUsageAndDuplicates) {
  const std::string sql = R"(
CREATE USER 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD '*ABCDEF';
GRANT USAGE ON *.* TO 'bob_wp'@'localhost';
GRANT select, Insert ON `bob\_wp`.* TO 'bob_wp'@'localhost';
GRANT SELECT,INSERT ON `bob\_wp`.* TO `bob_wp`@"localhost";
GRANT INSERT, SELECT ON `bob\_wp`.* TO 'bob_wp'@'localhost';
GRANT ALL PRIVILEGES ON *.* TO 'bob_ro'@'%';
create user if not exists "bob_ro"@'%' identified with mysql_native_password as '*1234';
CREATE USER 'bob_ro'@'%' IDENTIFIED BY PASSWORD '*LATER';
)";
  // USAGE adds no grant. "select, Insert" and "SELECT,INSERT" both become "SELECT, INSERT" and
  // fold into one, while "INSERT, SELECT" differs as text and stays. The first password hash wins,
  // so *LATER is ignored.
  EXPECT_THAT(
      ParseGrantsSQL(sql, "bob"),
      ElementsAre(U("ro", "%", "*1234", {{"*", "ALL PRIVILEGES"}}),
                  U("wp", "localhost", "*ABCDEF", {{"wp", "SELECT, INSERT"}, {"wp", "INSERT, SELECT"}})));
  // Without a cPanel user nothing is stripped.
  const auto raw = ParseGrantsSQL("GRANT ALL ON `bob_wp`.* TO 'bob_wp'@'h';", "");
  EXPECT_THAT(raw, ElementsAre(U("bob_wp", "h", "", {{"bob_wp", "ALL"}})));
}

TEST(GrantsTest, CommentsOrderAndTableGrants) {
  const std::string sql = R"(
/* GRANT ALL ON `x`.* TO 'hidden'@'h'; */
-- GRANT ALL ON `y`.* TO 'hidden2'@'h';
GRANT ALL ON `z`.* TO 'b'@'h'; -- trailing
GRANT SELECT ON `a--b`.* TO 'a'@'z-host';
GRANT SELECT ON `a`.* TO 'a'@'a-host';
)";
  // The "--" inside backticks belongs to the name and starts no comment.
  EXPECT_THAT(ParseGrantsSQL(sql, ""),
              ElementsAre(U("a", "a-host", "", {{"a", "SELECT"}}), U("a", "z-host", "", {{"a--b", "SELECT"}}),
                          U("b", "h", "", {{"z", "ALL"}})));
  // A user whose only grant is on a table is not listed at all.
  EXPECT_TRUE(ParseGrantsSQL("GRANT SELECT ON `db`.`table` TO 'u'@'h';", "").empty());
}

// A table-level grant must not lend its text to the next statement's privileges.
TEST(GrantsTest, GrantsAreMatchedStatementByStatement) {
  const std::string sql =
      "GRANT SELECT ON `shop`.`orders` TO 'u'@'h';\n"
      "GRANT INSERT ON `shop`.* TO 'u'@'h';\n"
      "GRANT UPDATE ON `s;x`.* TO 'u'@'h';\n";
  // The semicolon inside `s;x` must not end the statement.
  EXPECT_THAT(ParseGrantsSQL(sql, ""), ElementsAre(U("u", "h", "", {{"shop", "INSERT"}, {"s;x", "UPDATE"}})));
}

}  // namespace
}  // namespace vestrion::cpanel
