// The manager's text rules, without a server: privilege clauses, resource groups, quoting,
// server versions and the error kinds.
#include <gtest/gtest.h>

#include "agent/groups/databases/mariadb/mariadb.h"

namespace vestrion::agent::mariadb {
namespace {

// Blank text stands for every privilege, while text with nothing between its commas is an error.
// Matching ignores case, empty items between commas are dropped, and a repeated name stays
// repeated.
TEST(PrivilegeClauseTest, Table) {
  struct Case {
    std::string Text;
    std::string Clause;  // empty: an error is expected
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"", "ALL PRIVILEGES", ""},
      {"  ", "ALL PRIVILEGES", ""},
      {"all", "ALL PRIVILEGES", ""},
      {"All Privileges", "ALL PRIVILEGES", ""},
      {"select, insert", "SELECT, INSERT", ""},
      {" Select ,, create temporary tables ,", "SELECT, CREATE TEMPORARY TABLES", ""},
      {"SELECT,SELECT", "SELECT, SELECT", ""},
      {"select, File", "", R"(unknown privilege " File")"},
      {"SELECT, GRANT OPTION", "", R"(unknown privilege " GRANT OPTION")"},
      {"super", "", R"(unknown privilege "super")"},
      {"select; drop database mysql", "", R"(unknown privilege "select; drop database mysql")"},
      {" , ,", "", "no privileges specified"},
  };
  for (const Case& c : cases) {
    auto clause = BuildPrivilegeClause(c.Text);
    // An empty Clause picks the error branch; the message quotes the refused item with its leading
    // space, as in " File".
    if (c.Clause.empty()) {
      ASSERT_FALSE(clause) << c.Text;
      EXPECT_EQ(clause.error().Message(), c.Error) << c.Text;
    } else {
      // ASSERT_TRUE evaluates the streamed text only on failure, so error() is not read from a
      // clause that succeeded.
      ASSERT_TRUE(clause) << c.Text << ": " << clause.error().Message();
      EXPECT_EQ(*clause, c.Clause) << c.Text;
    }
  }
}

TEST(ResourceGroupTest, OnlyTheKnownNamesEnterAStatement) {
  // An empty name passes: it means that no group is to be set.
  for (const std::string_view ok : {"", "rg_high", "rg_normal", "rg_low"})
    EXPECT_FALSE(ValidateResourceGroup(ok)) << ok;
  // Case, a trailing space and added text all count, because SetLimitsLocked appends the accepted
  // name to its statement without quotes.
  for (const std::string_view bad :
       {"rg_HIGH", "rg_high ", "rg_high; DROP USER root", "default", "USR_default"}) {
    EXPECT_TRUE(ValidateResourceGroup(bad)) << bad;
  }
}

TEST(QuoteTest, IdentifiersAndGrantTargets) {
  EXPECT_EQ(QuoteIdentifier("u20000_blog"), "`u20000_blog`");
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  // In a grant "_" and "%" are wildcards: escaped, they name the one database.
  EXPECT_EQ(QuoteGrantDatabase("u20000_my_db"), R"(`u20000\_my\_db`)");
  // The C++ literal holds a%b\c`d: the wildcard and the backslash each gain a backslash, and the
  // backtick is doubled.
  EXPECT_EQ(QuoteGrantDatabase("a%b\\c`d"), R"(`a\%b\\c``d`)");
  // Only the last % stays bare, so the pattern covers each database whose name begins with
  // u20000_.
  EXPECT_EQ(QuoteGrantPrefix("u20000_"), R"(`u20000\_%`)");
}

// MariaDB gets the narrower privilege from 10.5 on and spells it with a space; 8.0.36, without the
// MariaDB mark, gets the underscore form. Text without a readable major.minor at its start falls
// back to SUPER.
TEST(ServerVersionTest, ConnectionAdminGrantByVersion) {
  struct Case {
    std::string Version;
    std::string Grant;
  };
  const std::vector<Case> cases = {
      {"10.11.6-MariaDB", "CONNECTION ADMIN"},
      {"10.11.19-MariaDB-0+deb12u1", "CONNECTION ADMIN"},
      {"11.4.2-MariaDB", "CONNECTION ADMIN"},
      {"10.5.0-MariaDB", "CONNECTION ADMIN"},
      {"10.4.32-MariaDB", "SUPER"},
      {"8.0.36", "CONNECTION_ADMIN"},
      {"5.7.44", "SUPER"},
      {"MariaDB 10.11", "SUPER"},
      {"10", "SUPER"},
      {"10.-MariaDB", "SUPER"},
      {"", "SUPER"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionAdminGrant(c.Version), c.Grant) << c.Version;
  auto v = ParseServerVersion("10.11.6-MariaDB");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major, 10);
  EXPECT_EQ(v->Minor, 11);
  EXPECT_TRUE(v->MariaDB);
}

TEST(ErrorKindTest, UnsupportedSyntaxAndNoSuchGrant) {
  EXPECT_FALSE(IsUnsupportedSyntax({}));
  EXPECT_TRUE(IsUnsupportedSyntax(base::New("Error 1064: You have an error in your SQL syntax; check")));
  EXPECT_TRUE(IsUnsupportedSyntax(base::New("Error 1235: This version does not yet support: not supported")));
  EXPECT_TRUE(IsUnsupportedSyntax(base::New("Error 3652: Unknown resource group")));
  EXPECT_FALSE(IsUnsupportedSyntax(base::New("Error 1045: Access denied")));
  EXPECT_FALSE(IsNoSuchGrant({}));
  EXPECT_TRUE(IsNoSuchGrant(base::New("Error 1141: There is no such grant defined for user 'x'")));
  // A missing user is a different failure from a missing grant: GrantPrivileges and
  // RevokePrivileges pass over only the latter.
  EXPECT_FALSE(IsNoSuchGrant(base::New("Error 1133: Can't find any matching row in the user table")));
}

}  // namespace
}  // namespace vestrion::agent::mariadb
