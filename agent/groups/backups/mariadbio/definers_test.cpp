/*
 * Checks the text side of restoring a dump, with no database server involved. Two tables of input
 * and expected lines go straight through RewriteDefiners and StripDirectories, which fixes their
 * output byte for byte, leftover spaces included. The stream tests push a whole dump through
 * DefinerFilter by way of Filtered, cut at several chunk sizes, and compare each result with one
 * expected string, so that neither a cut inside a clause nor a line's place in its statement may
 * change the outcome unnoticed.
 */
#include "agent/groups/backups/mariadbio/definers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrion::agent::backups {
namespace {

// The whole account goes, with spaces around = and @ and with the parentheses of CURRENT_USER(),
// while the rest of the line keeps its case and spacing. A doubled backtick belongs to the name,
// so `we``ird`@`%` is replaced as one account. Where a quoted name never closes, the account has
// no end and the line must come back unchanged.
TEST(RewriteDefinersTest, DefinitionsTakeTheImportersAccountAndRowsStayAsTheyAre) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      // The forms mysqldump writes: trigger, view, routine, event.
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR "
       "EACH "
       "ROW SET NEW.a = 1 */;;",
       "/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW "
       "SET "
       "NEW.a = 1 */;;"},
      {"/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */",
       "/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */"},
      {"CREATE DEFINER=`we``ird`@`%` PROCEDURE `p`(x INT)",
       "CREATE DEFINER=CURRENT_USER PROCEDURE `p`(x INT)"},
      {"/*!50106 CREATE*/ /*!50117 DEFINER='root'@'localhost'*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY",
       "/*!50106 CREATE*/ /*!50117 DEFINER=CURRENT_USER*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY"},
      // Written by hand.
      {"  create definer = root @ localhost view v as select 1;",
       "  create DEFINER=CURRENT_USER view v as select 1;"},
      {"ALTER DEFINER=\"a\"@\"b\" VIEW v AS SELECT 1;", "ALTER DEFINER=CURRENT_USER VIEW v AS SELECT 1;"},
      {"CREATE DEFINER=CURRENT_USER() FUNCTION f() RETURNS INT RETURN 1",
       "CREATE DEFINER=CURRENT_USER FUNCTION f() RETURNS INT RETURN 1"},
      {"CREATE DEFINER=admin VIEW v AS SELECT 1", "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1"},
      {"  DEFINER = `root`@`localhost`", "  DEFINER=CURRENT_USER"},
      // Text inside a string literal is the object's, not its definer.
      {"CREATE DEFINER=`x`@`y` PROCEDURE p() SET @s = 'DEFINER=`root`@`h`'",
       "CREATE DEFINER=CURRENT_USER PROCEDURE p() SET @s = 'DEFINER=`root`@`h`'"},
      // Rows and other statements: never touched.
      {"INSERT INTO `t` VALUES (1,'/*!50013 DEFINER=`root`@`localhost` */');",
       "INSERT INTO `t` VALUES (1,'/*!50013 DEFINER=`root`@`localhost` */');"},
      {"SET @s = 'CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT 1';",
       "SET @s = 'CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT 1';"},
      // Not a definer clause.
      {"/*!50001 VIEW `v` AS select 1 AS `DEFINER` */;", "/*!50001 VIEW `v` AS select 1 AS `DEFINER` */;"},
      {"CREATE UNDEFINER=`x`@`y` VIEW v", "CREATE UNDEFINER=`x`@`y` VIEW v"},
      {"CREATE DEFINER=`unterminated VIEW v", "CREATE DEFINER=`unterminated VIEW v"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed input tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(RewriteDefiners(c.in), c.want) << c.in;
}

// However the stream is cut into chunks, lines come out as RewriteDefiners makes them, and a
// row of any length passes whole.
// Filtered is what the filter makes of dump written in pieces of chunk bytes.
std::string Filtered(std::string_view dump, size_t chunk) {
  // Declared before the filter, whose sink appends to it by reference.
  std::string out;
  DefinerFilter f([&](std::string_view d) {
    out.append(d);
    return true;
  });
  // substr shortens the last piece to what is left, so chunk need not divide the size; it must not
  // be zero, or the loop would never advance.
  for (size_t i = 0; i < dump.size(); i += chunk) EXPECT_TRUE(f.Write(dump.substr(i, chunk)));
  // Ends a last line that has no newline; out is complete only after this.
  EXPECT_TRUE(f.Finish());
  return out;
}

TEST(DefinerFilterTest, ChunksMakeNoDifference) {
  // The clause sits some 200,000 bytes into the row, so with small chunks it arrives many writes
  // after the INSERT that marks the line as a row.
  const std::string row = "INSERT INTO t VALUES ('" + std::string(200000, 'x') + "DEFINER=`root`@`h`');\n";
  // The empty and blank lines must pass without affecting the definition after them, and the last
  // definition lacks a newline, so it depends on Finish.
  const std::string dump = "-- head\n\n   \nCREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1;\n" +
                           row + "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n" +
                           "CREATE DEFINER=`a`@`b`";
  const std::string want = "-- head\n\n   \nCREATE DEFINER=CURRENT_USER PROCEDURE p() SELECT 1;\n" + row +
                           "/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */\n" +
                           "CREATE DEFINER=CURRENT_USER";
  // One byte splits every word, while the full size delivers all lines in a single write.
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, dump.size()})
    EXPECT_EQ(Filtered(dump, chunk), want) << "chunk " << chunk;
}

// Only the clause and its quoted value go, in any letter case and with several spaces between the
// words. The spaces around it stay: two clauses in a row leave two spaces before the semicolon.
TEST(StripDirectoriesTest, ATablesFilesStayInTheDataDirectory) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {") ENGINE=MyISAM DATA DIRECTORY='/tmp/x' INDEX DIRECTORY='/tmp/y';", ") ENGINE=MyISAM  ;"},
      {"create table t (x int) engine=innodb data directory = \"/tmp\";",
       "create table t (x int) engine=innodb ;"},
      {"(PARTITION p0 Data   Directory='/tmp' ENGINE = InnoDB)", "(PARTITION p0  ENGINE = InnoDB)"},
      {"/*!50100 DATA DIRECTORY='/tmp' */", "/*!50100  */"},
      // Names and text that only look like the clause.
      {"  `data directory` int COMMENT 'DATA DIRECTORY=''/tmp''',",
       "  `data directory` int COMMENT 'DATA DIRECTORY=''/tmp''',"},
      {"  METADATA DIRECTORY='/tmp'", "  METADATA DIRECTORY='/tmp'"},
      {"  DATA DIRECTORY=unquoted", "  DATA DIRECTORY=unquoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripDirectories(c.in), c.want) << c.in;
}

// The filter strips the clauses from every line of a CREATE TABLE statement, and from no
// other statement's: rows keep their text.
TEST(DefinerFilterTest, DirectoriesGoFromTableDefinitionsOnly) {
  // The line starting ") ENGINE=MyISAM" occurs twice with the same text: the first closes a CREATE
  // TABLE and is stripped, the second follows a finished SELECT and is kept. Only the statement
  // remembered from earlier lines can tell them apart.
  const std::string dump =
      "CREATE TABLE `t` (\n  `x` int\n) ENGINE=MyISAM DATA DIRECTORY='/tmp';\n"
      "INSERT INTO t VALUES (1,\n'x') ; SELECT 'DATA DIRECTORY=''/a''';\n"
      ") ENGINE=MyISAM DATA DIRECTORY='/tmp';\n"
      "CREATE TEMPORARY TABLE u (x int)\nINDEX DIRECTORY='/tmp';\n";
  const std::string want =
      "CREATE TABLE `t` (\n  `x` int\n) ENGINE=MyISAM ;\n"
      "INSERT INTO t VALUES (1,\n'x') ; SELECT 'DATA DIRECTORY=''/a''';\n"
      ") ENGINE=MyISAM DATA DIRECTORY='/tmp';\n"
      "CREATE TEMPORARY TABLE u (x int)\n;\n";
  for (const size_t chunk : {size_t{1}, size_t{5}, dump.size()})
    EXPECT_EQ(Filtered(dump, chunk), want) << "chunk " << chunk;
}

}  // namespace
}  // namespace vestrion::agent::backups
