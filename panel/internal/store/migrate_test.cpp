/*
 * Runs the embedded migrations against real SQLite files and compares the result with a schema
 * written down in testdata/schema.txt. One group of helpers turns that text into sorted lines,
 * another queries a database for lines of the same form, and ExpectSame prints the difference. The
 * tests then cover fresh, partly migrated and gapped databases, rows carried over from older
 * schemas, and sets or scripts that fail. The line formats are shared by both groups of helpers,
 * so a change to one side needs the same change on the other.
 */
#include "panel/internal/store/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store::testdata {
std::span<const embed::File> StoreTestData();
}

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::MigrationRange;
using testing::QueryColumn;
using testing::QueryText;

// --- The expected schema (testdata/schema.txt) ---------------------------------------------

using Listing = std::multiset<std::string>;

// Splits the file into lines grouped by the "[section]" header above them. Empty lines and lines
// starting with "#" are dropped, and a header that appears twice adds to the same section.
std::map<std::string, std::vector<std::string>> ExpectedSections() {
  const auto text = embed::FS(testdata::StoreTestData()).Read("testdata/schema.txt");
  EXPECT_TRUE(text.has_value());
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in{std::string(text.value_or(""))};
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[")) {
      // Cuts the first and last character, so "[panel.keys]" becomes "panel.keys". The closing
      // bracket must end the line, with no blank after it.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    out[section].push_back(line);
  }
  return out;
}

// ExpandColumns turns "@table" blocks into the lines of ColumnsOf.
Listing ExpandColumns(const std::vector<std::string>& lines) {
  Listing out;
  std::string table;
  // The position of a column within its table, restarted at each "@" line. Columns must therefore
  // be listed in the order the database has them.
  int cid = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("@")) {
      table = line.substr(1);
      cid = 0;
      continue;
    }
    // Under "@t", the first line "id INTEGER pk=1" becomes "t|0|id|INTEGER|0||1": position 0,
    // nullable, no default, first in the primary key.
    std::istringstream words(line);
    std::string name;
    std::string type;
    words >> name >> type;
    std::string notnull = "0";
    std::string dflt;
    std::string pk = "0";
    // The attributes may come in any order, and unknown words are ignored. Words end at a blank,
    // so a default written after "d=" can't contain one.
    for (std::string w; words >> w;) {
      if (w == "nn") notnull = "1";
      if (w.starts_with("d=")) dflt = w.substr(2);
      if (w.starts_with("pk=")) pk = w.substr(3);
    }
    out.insert(table + "|" + std::to_string(cid++) + "|" + name + "|" + type + "|" + notnull + "|" + dflt +
               "|" + pk);
  }
  return out;
}

Listing Lines(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

// Takes a by value, so the caller's listing stays as it was and the merged copy is returned.
Listing Concat(Listing a, const Listing& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// --- What a database holds, in the same forms -----------------------------------------------

Listing ColumnsOf(sqlite::Database& db) {
  // A NULL operand makes a whole || chain NULL, so ifnull turns a missing default into empty text,
  // matching the empty field ExpandColumns writes. schema_migrations is left out because the
  // runner creates it, not a migration.
  const auto rows =
      QueryColumn(db,
                  "SELECT m.name || '|' || p.cid || '|' || p.name || '|' || p.type || '|' || p.\"notnull\""
                  " || '|' || ifnull(p.dflt_value, '') || '|' || p.pk"
                  " FROM sqlite_master m, pragma_table_info(m.name) p"
                  " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name <> 'schema_migrations'");
  return {rows.begin(), rows.end()};
}

Listing IndexesOf(sqlite::Database& db) {
  // Origin 'c' keeps the indexes made by CREATE INDEX; those behind UNIQUE and PRIMARY KEY are
  // left to KeysOf. index_xinfo is used because it reports the DESC flag, but it also lists
  // columns that are not part of the key, which key = 1 filters out.
  const auto rows =
      QueryColumn(db,
                  "SELECT l.name || '|' || m.name || '|' || l.\"unique\" || '|' || l.partial || '|' ||"
                  " (SELECT group_concat(c, ',') FROM ("
                  "   SELECT x.name || CASE x.\"desc\" WHEN 1 THEN ' DESC' ELSE '' END AS c"
                  "   FROM pragma_index_xinfo(l.name) x WHERE x.key = 1 ORDER BY x.seqno))"
                  " FROM sqlite_master m, pragma_index_list(m.name) l"
                  " WHERE m.type = 'table' AND l.origin = 'c'");
  return {rows.begin(), rows.end()};
}

Listing KeysOf(sqlite::Database& db) {
  // These indexes carry names generated by SQLite, so a line identifies them by table, origin and
  // columns instead. An INTEGER PRIMARY KEY on a rowid table has no index and doesn't show up
  // here; the pk field of ColumnsOf covers it.
  const auto rows =
      QueryColumn(db,
                  "SELECT m.name || '|' || l.origin || '|' ||"
                  " (SELECT group_concat(c, ',') FROM ("
                  "   SELECT x.name AS c FROM pragma_index_info(l.name) x ORDER BY x.seqno))"
                  " FROM sqlite_master m, pragma_index_list(m.name) l"
                  " WHERE m.type = 'table' AND l.origin IN ('u', 'pk') AND m.name <> 'schema_migrations'");
  return {rows.begin(), rows.end()};
}

Listing ForeignKeysOf(sqlite::Database& db) {
  // A foreign key over several columns gives one line per column. The ON DELETE action is part of
  // the line, so changing a cascade to SET NULL shows as a difference.
  const auto rows = QueryColumn(
      db,
      "SELECT m.name || '|' || f.\"from\" || '|' || f.\"table\" || '|' || f.\"to\" || '|' || f.on_delete"
      " FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'");
  return {rows.begin(), rows.end()};
}

// ChecksOf lists every CHECK clause of every table, blanks removed: table|expression.
Listing ChecksOf(sqlite::Database& db) {
  Listing out;
  std::vector<std::pair<std::string, std::string>> tables;
  {
    auto rows = db.Query(base::Context(), "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    auto all = rows->All([](const sqlite::Stmt& row) -> base::Result<std::pair<std::string, std::string>> {
      return std::pair(row.Text(0), row.Text(1));
    });
    if (all) tables = std::move(*all);
  }
  for (const auto& [table, sql] : tables) {
    for (size_t at = sql.find("CHECK"); at != std::string::npos; at = sql.find("CHECK", at + 1)) {
      size_t open = sql.find_first_not_of(" \t\n", at + 5);
      // Skips a match that isn't followed by an opening parenthesis, such as one inside a longer
      // word.
      if (open == std::string::npos || sql[open] != '(') continue;
      int depth = 0;
      std::string expr;
      // Copies up to the parenthesis that closes the clause, without the outer pair: "CHECK (a IN
      // (1, 2))" gives "aIN(1,2)". The inner ")" only lowers depth to 1 and is kept; the last one
      // brings it to 0 and ends the loop.
      for (size_t i = open; i < sql.size(); ++i) {
        if (sql[i] == '(') ++depth;
        if (sql[i] == ')' && --depth == 0) break;
        if (i > open && std::isspace(static_cast<unsigned char>(sql[i])) == 0) expr.push_back(sql[i]);
      }
      out.insert(table + "|" + expr);
    }
  }
  return out;
}

// ExpectSame reports only the lines that differ: "-" expected but missing, "+" unexpected.
void ExpectSame(std::string_view what, const Listing& want, const Listing& got) {
  std::string diff;
  for (const std::string& line : want) {
    // Comparing counts rather than presence catches a line that is wanted twice but found once.
    // The loop visits both wanted copies, so such a line is printed twice.
    if (got.count(line) < want.count(line)) diff += "- " + line + "\n";
  }
  for (const std::string& line : got) {
    if (want.count(line) < got.count(line)) diff += "+ " + line + "\n";
  }
  EXPECT_TRUE(diff.empty()) << what << " differ:\n" << diff;
}

// Gives each test its own temporary directory and a freshly parsed copy of the expected schema.
// Most tests move a database through version ranges with Apply, then check it with
// ExpectFinalPanelSchema.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { expected_ = ExpectedSections(); }

  // Apply runs the embedded migrations first..last on db.
  static void Apply(sqlite::Database& db, int64_t first, int64_t last) {
    const auto files = MigrationRange(first, last);
    auto r = RunMigrations(kCtx, db, files);
    // A failed ASSERT returns from Apply but not from the test that called it, so the test goes on
    // and may report follow-up failures.
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The metrics tables are in panel.db after the migrations alone, and gone once Store::Open has
  // moved them to metrics.db. The panel sections list their indexes and keys but not their
  // columns, so the absent case removes lines and the present case adds columns.
  void ExpectFinalPanelSchema(sqlite::Database& db, bool metrics_tables_present) {
    // Reading expected_ with [] yields an empty section for an unknown name, so a mistyped header
    // makes the lines found in the database appear as unexpected.
    Listing columns = ExpandColumns(expected_["panel.columns"]);
    Listing indexes = Lines(expected_["panel.indexes"]);
    Listing keys = Lines(expected_["panel.keys"]);
    Listing fks = Lines(expected_["panel.foreign_keys"]);
    if (!metrics_tables_present) {
      const auto metrics = [](const std::string& line) {
        return line.find("resource_metrics_") != std::string::npos;
      };
      std::erase_if(indexes, metrics);
      std::erase_if(keys, metrics);
      std::erase_if(fks, metrics);
    } else {
      // The counter readings and what went unmeasured were never kept in panel.db.
      Listing moved = ExpandColumns(expected_["metrics.columns"]);
      std::erase_if(moved, [](const std::string& line) {
        return line.starts_with("resource_counter_readings|") || line.starts_with("resource_unmeasured|");
      });
      columns = Concat(columns, moved);
    }
    ExpectSame("columns", columns, ColumnsOf(db));
    ExpectSame("indexes", indexes, IndexesOf(db));
    ExpectSame("unique and primary keys", keys, KeysOf(db));
    ExpectSame("foreign keys", fks, ForeignKeysOf(db));
    // The same list is expected with and without the metrics tables, so those tables must have no
    // CHECK clause of their own.
    ExpectSame("checks", Lines(expected_["panel.checks"]), ChecksOf(db));
    EXPECT_EQ(QueryText(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }

  static inline const base::Context kCtx;
  testutil::TempDir dir_;
  std::map<std::string, std::vector<std::string>> expected_;
};

TEST_F(MigrateTest, EmbeddedSetIsFiftyFourOrderedFiles) {
  auto migrations = LoadMigrations(StoreMigrationFiles());
  ASSERT_TRUE(migrations) << migrations.error().Message();
  ASSERT_EQ(migrations->size(), 54U);
  // Versions must run from 1 without a gap, so index 30 holds version 31. A new migration means
  // raising the counts and ranges that end at 54 in these tests.
  for (size_t i = 0; i < migrations->size(); ++i) {
    EXPECT_EQ((*migrations)[i].Version, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(migrations->front().Name, "migrations/0001_init.sql");
  EXPECT_EQ((*migrations)[30].Name, "migrations/0031_backup_queue.sql");
  EXPECT_EQ((*migrations)[50].Name, "migrations/0051_backup_run_accounts.sql");
  EXPECT_EQ((*migrations)[51].Name, "migrations/0052_install_failure_code.sql");
  EXPECT_EQ(migrations->back().Name, "migrations/0054_job_agent_stops.sql");
}

TEST_F(MigrateTest, FreshDatabaseReachesTheFinalSchema) {
  sqlite::Database db(dir_.Join("panel.db"));
  Apply(db, 1, 54);
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM schema_migrations"), "54");
  EXPECT_EQ(
      QueryText(db,
                "SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
      "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,"
      "36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54");
  ExpectFinalPanelSchema(db, /*metrics_tables_present=*/true);
  // The test inserts nothing here: the migrations themselves create this row, with id 1, installed
  // 0 and two empty texts.
  EXPECT_EQ(QueryText(db,
                      "SELECT id || '|' || installed || '|' || hostname || '|' || last_installed FROM "
                      "mail_install_state"),
            "1|0||");

  // A second run applies nothing.
  const std::string stamps = QueryText(db, "SELECT group_concat(applied_at) FROM schema_migrations");
  // Unchanged timestamps show that the recorded rows were not rewritten, which the row count alone
  // would not reveal.
  Apply(db, 1, 54);
  EXPECT_EQ(QueryText(db, "SELECT group_concat(applied_at) FROM schema_migrations"), stamps);
}

TEST_F(MigrateTest, ConstraintsOfTheFinalSchemaHold) {
  sqlite::Database db(dir_.Join("panel.db"));
  Apply(db, 1, 54);
  // Parents come before children, and the literal ids rely on fresh tables numbering from 1. The
  // second install is a staging copy of the first through parent_install_id, which the later
  // checks depend on.
  Exec(db,
       "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
       "inode_quota,"
       " created_at, updated_at) VALUES ('basic', 100, 1073741824, 100, 1073741824, 100000, 't', 't');"
       "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
       " VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');"
       "INSERT INTO domains (account_id, name, type, created_at, updated_at) VALUES (1, 'a.test', 'primary', "
       "'t', 't');"
       "INSERT INTO script_installs (account_id, domain_id, kind, url, install_path, created_at, updated_at)"
       " VALUES (1, 1, 'wordpress', 'https://a.test', 'public_html', 't', 't');"
       "INSERT INTO script_installs (account_id, domain_id, kind, url, install_path, created_at, updated_at,"
       " parent_install_id) VALUES (1, 1, 'wordpress', 'https://a.test/staging', 'staging', 't', 't', 1);");
  // The name bob and uid 20001 are unused, so a clash with alice can't be what makes the account
  // inserts fail.
  const std::vector<std::string> refused = {
      // an unknown role
      "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
      " VALUES ('bob', 20001, 'root', 1, 'h', 't', 't')",
      // a missing package
      "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
      " VALUES ('bob', 20001, 'user', 99, 'h', 't', 't')",
      // a second staging copy of one install
      "INSERT INTO script_installs (account_id, kind, url, install_path, created_at, updated_at, "
      "parent_install_id)"
      " VALUES (1, 'wordpress', 'u', 'p', 't', 't', 1)",
      // the single mail_install_state row
      "INSERT INTO mail_install_state (id) VALUES (2)",
      // a package in use
      "DELETE FROM packages WHERE id = 1",
  };
  for (const std::string& sql : refused) {
    // Any error passes this check, since the message isn't compared. A statement with a typo would
    // pass too, so keep the column lists in step with the schema.
    EXPECT_FALSE(db.Exec(base::Context(), sql)) << sql;
  }
  Exec(db, "DELETE FROM domains WHERE id = 1");
  // Deleting the domain keeps both installs but clears their link: count(*) sees 2 rows, while
  // count(domain_id) skips NULL and gives 0.
  EXPECT_EQ(QueryText(db, "SELECT count(*) || '|' || count(domain_id) FROM script_installs"), "2|0");
  // Install 2 names install 1 as its parent, so deleting the parent removes the staging copy with
  // it and no rows remain.
  Exec(db, "DELETE FROM script_installs WHERE id = 1");
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM script_installs"), "0");
}

// Rows written under older schemas keep their values and get the added columns' defaults;
// the last step opens the database at version 30 with the store itself.
TEST_F(MigrateTest, OlderDatabaseUpgradesWithItsRows) {
  {
    // The inner block closes this connection before Store::Open uses the same file.
    sqlite::Database db(dir_.Join("panel.db"));
    Apply(db, 1, 9);
    // User 5 sets its limits and state explicitly while user 9 leaves them to the defaults, so the
    // upgrade is checked for both. The gap between the ids would expose a copy that renumbers
    // rows.
    Exec(db,
         "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
         "inode_quota,"
         " created_at, updated_at) VALUES ('basic', 100, 1073741824, 100, 1073741824, 100000, 't', 't');"
         "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
         " VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');"
         "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
         " VALUES ('bob', 20001, 'user', 1, 'h', 't', 't');"
         "INSERT INTO mariadb_users (id, account_id, username, max_user_connections, max_queries_per_hour, "
         "state,"
         " created_at, updated_at) VALUES (5, 1, 'u20000', 20, 7, 'active', 'c1', 'u1');"
         "INSERT INTO mariadb_users (id, account_id, username, created_at, updated_at)"
         " VALUES (9, 2, 'u20001', 'c2', 'u2');"
         "INSERT INTO jobs (created_at, updated_at, kind, payload, account_id)"
         " VALUES ('t', 't', 'account.create', '{}', 1);");
    // The early form allows one MariaDB user per account.
    EXPECT_FALSE(db.Exec(base::Context(),
                         "INSERT INTO mariadb_users (account_id, username, created_at, updated_at)"
                         " VALUES (1, 'u20000_x', 't', 't')"));
    Apply(db, 10, 22);
    // The metrics row is written without column names, so its eight values depend on the column
    // order at version 22.
    Exec(db,
         "INSERT INTO backup_destinations (name, kind, repo_url, enc_credentials, created_at, updated_at)"
         " VALUES ('offsite', 's3', 's3:host/bucket', x'00', 't', 't');"
         "INSERT INTO resource_metrics_raw VALUES (1, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6);");
    Apply(db, 23, 30);
    // This job is written at version 30 and the earlier one at version 9; after the upgrade both
    // must show the same defaults.
    Exec(db,
         "INSERT INTO jobs (created_at, updated_at, kind, payload) VALUES ('t', 't', 'ssl.renew', '{}');");
    EXPECT_EQ(QueryText(db, "SELECT max(version) FROM schema_migrations"), "30");
  }

  // Opening the store applies the remaining 24 migrations, 31 to 54, and also moves the metrics
  // tables out, hence the false passed to ExpectFinalPanelSchema below.
  auto store = Store::Open(kCtx, dir_.Join("panel.db"));
  ASSERT_TRUE(store) << store.error().Message();
  sqlite::Database& db = (*store)->DB();
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM schema_migrations"), "54");
  ExpectFinalPanelSchema(db, /*metrics_tables_present=*/false);
  // User 5 keeps its written limits 20 and 7, and user 9 has the defaults 10 and 0. The double
  // colon is the empty suffix, and the colon at the end of each entry is followed by an empty
  // password_enc.
  EXPECT_EQ(
      QueryText(db,
                "SELECT group_concat(id || ':' || account_id || ':' || username || ':' || suffix || ':' ||"
                " max_user_connections || ':' || max_queries_per_hour || ':' || state || ':' || created_at "
                "|| ':' ||"
                " updated_at || ':' || password_enc, ' ') FROM (SELECT * FROM mariadb_users ORDER BY id)"),
      "5:1:u20000::20:7:active:c1:u1: 9:2:u20001::10:0:provisioning:c2:u2:");
  // After the rebuild an account may hold several users, and new ids go above the copied ones.
  Exec(db,
       "INSERT INTO mariadb_users (account_id, username, suffix, created_at, updated_at)"
       " VALUES (1, 'u20000_blog', 'blog', 't', 't')");
  // The highest copied id is 9, so the next one is 10.
  EXPECT_EQ(QueryText(db, "SELECT id FROM mariadb_users WHERE username = 'u20000_blog'"), "10");
  // Each "default:::1:" reads as lane "default", an empty resource_key, an empty not_before,
  // max_attempts 1 and an empty worker_id.
  EXPECT_EQ(QueryText(db,
                      "SELECT group_concat(lane || ':' || resource_key || ':' || not_before || ':' || "
                      "max_attempts || ':' ||"
                      " worker_id, ' ') FROM (SELECT * FROM jobs ORDER BY id)"),
            "default:::1: default:::1:");
  EXPECT_EQ(
      QueryText(
          db,
          "SELECT group_concat(waf_enabled || ':' || malware_watch_enabled || ':' || object_cache_enabled ||"
          " ':' || object_cache_socket, ' ') FROM accounts"),
      "1:1:0: 1:1:0:");
  EXPECT_EQ(QueryText(db,
                      "SELECT meta_enabled || ':' || requires_recredential || ':' || last_meta_at FROM "
                      "backup_destinations"),
            "1:0:");
  // ifnull makes the missing owner visible as the word NULL; without it the single NULL would turn
  // the whole joined text into NULL.
  EXPECT_EQ(
      QueryText(
          db,
          "SELECT max_databases || ':' || max_db_connections || ':' || max_db_queries_per_hour || ':' ||"
          " max_query_seconds || ':' || ifnull(owner_account_id, 'NULL') || ':' || max_addon_domains || ':' "
          "||"
          " max_crons || ':' || outbound_msgs_per_day || ':' || page_cache_allowed || ':' || fpm_warm_workers"
          " FROM packages"),
      "5:10:0:300:NULL:0:0:0:0:0");
  // The metrics row written at version 22 moved to metrics.db, by position.
  sqlite::Database metrics(dir_.Join("metrics.db"));
  // The 6 was the last of the eight unnamed values, so finding it under bw_out_delta shows that
  // the values kept their order during the move.
  EXPECT_EQ(
      QueryText(metrics, "SELECT account_id || '|' || ts || '|' || bw_out_delta FROM resource_metrics_raw"),
      "1|2024-05-01T10:00:00Z|6");
}

TEST_F(MigrateTest, RestoreRunFixLeavesAnExistingTableAlone) {
  sqlite::Database db(dir_.Join("panel.db"));
  Apply(db, 1, 33);
  // Filtering on tbl_name picks up the table and its indexes, so the comparison notices a changed
  // or added index as well as a rebuilt table.
  const std::string sql =
      "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master"
      " WHERE tbl_name = 'backup_restore_runs' ORDER BY name)";
  const std::string before = QueryText(db, sql);
  Apply(db, 34, 34);
  EXPECT_EQ(QueryText(db, sql), before);
  // The migration changes nothing in this table but must still be recorded, or it would run again
  // each time.
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM schema_migrations WHERE version = 34"), "1");
}

TEST_F(MigrateTest, VersionsAreASet) {
  sqlite::Database db(dir_.Join("panel.db"));
  // A gap below recorded versions is filled: 34 arrives after 35..54.
  Apply(db, 1, 33);
  Apply(db, 35, 54);
  // A version from a newer program is ignored.
  Exec(db, "INSERT INTO schema_migrations VALUES (99, '2030-01-01T00:00:00Z')");
  // Version 34 is the only one not recorded, so this run applies just that script, on top of a
  // schema already at 54.
  Apply(db, 1, 54);
  // The 54 embedded versions plus the foreign 99, which the run neither removes nor rejects.
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM schema_migrations"), "55");
  ExpectFinalPanelSchema(db, /*metrics_tables_present=*/true);
}

// Domains stored before the name key get theirs from the migration, in the form the store
// writes: the store's checks then see every row, old or new.
TEST_F(MigrateTest, NameKeysOfOlderDomainsAreFilledIn) {
  sqlite::Database db(dir_.Join("panel.db"));
  // Stops just short of version 46, the migration under test, so the rows below are stored without
  // a name_key.
  Apply(db, 1, 45);
  Exec(db,
       "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
       "inode_quota, created_at, updated_at) VALUES ('basic', 100, 1, 100, 1, 1, 't', 't');"
       "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
       " VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');");
  // The names cover a plain domain, capitals with a trailing dot, many labels and a single label.
  const std::vector<std::string> names = {"example.com", "Shop.Example.COM.", "a.b.c.d.test", "single"};
  for (const std::string& name : names) {
    Exec(db, "INSERT INTO domains (account_id, name, type, created_at, updated_at) VALUES (1, '" + name +
                 "', 'primary', 't', 't')");
  }
  Apply(db, 46, 46);
  const auto keys = QueryColumn(db, "SELECT name_key FROM domains ORDER BY id");
  ASSERT_EQ(keys.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The migration computes the key in SQL and NameKey in C++; the two must agree for each form
    // of name.
    EXPECT_EQ(keys[i], NameKey(names[i])) << names[i];
  }
  // A fixed value guards against both sides being wrong in the same way. "Shop.Example.COM." is
  // lowercased, its labels are reversed, and the key ends in one dot.
  EXPECT_EQ(keys[1], "com.example.shop.");
}

TEST_F(MigrateTest, BadSetsFailBeforeAnythingIsApplied) {
  // Appends the extra files to the full embedded set, so one bad entry among 54 good ones must
  // stop the run. The begin and end iterators come from two calls, which works because both spans
  // view the same files.
  const auto with = [](std::vector<embed::File> extra) {
    std::vector<embed::File> files(StoreMigrationFiles().begin(), StoreMigrationFiles().end());
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  };
  struct Case {
    std::string Name;
    std::vector<embed::File> Files;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"duplicate version", with({{"migrations/0026_again.sql", "CREATE TABLE again (x);"}}),
       "store: duplicate migration version 26"},
      {"no underscore", with({{"migrations/init.sql", "CREATE TABLE x (x);"}}),
       "store: malformed migration name \"migrations/init.sql\" (want <version>_<slug>.sql)"},
      {"leading underscore", with({{"migrations/_init.sql", "CREATE TABLE x (x);"}}),
       "store: malformed migration name \"migrations/_init.sql\" (want <version>_<slug>.sql)"},
      {"version not a number", with({{"migrations/x1_init.sql", "CREATE TABLE x (x);"}}),
       "store: migration \"migrations/x1_init.sql\": parse version: invalid decimal number \"x1\""},
      {"empty set", {}, "store: no migrations found (embed FS empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A directory for each case, instead of the shared dir_, keeps one case's database from being
    // reused by the next.
    testutil::TempDir dir;
    sqlite::Database db(dir.Join("panel.db"));
    auto r = RunMigrations(kCtx, db, c.Files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Error);
    // The bookkeeping table is created before the set is loaded, so it exists even for a bad set,
    // but it holds no rows.
    EXPECT_EQ(QueryText(db, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
              "schema_migrations");
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM schema_migrations"), "0");
  }
}

TEST_F(MigrateTest, FailingMigrationLeavesNothingOfItsOwn) {
  // The second script fails at its fourth statement, after a table, an index and an added column
  // have already gone through. All three must be undone.
  const std::vector<embed::File> files = {
      {"migrations/0001_good.sql", "CREATE TABLE good (x INTEGER);"},
      {"migrations/0002_bad.sql",
       "CREATE TABLE half (x INTEGER);\nCREATE INDEX idx_half ON half(x);\nALTER TABLE good ADD COLUMN y;\n"
       "INSERT INTO nowhere VALUES (1);"},
      {"migrations/0003_later.sql", "CREATE TABLE later (x INTEGER);"},
  };
  sqlite::Database db(dir_.Join("panel.db"));
  auto r = RunMigrations(kCtx, db, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "store: migration migrations/0002_bad.sql: no such table: nowhere");
  EXPECT_EQ(QueryText(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "good,schema_migrations");
  // Column y was added to a table from an earlier, committed migration; its absence shows that the
  // rollback reaches existing tables too.
  EXPECT_EQ(QueryText(db, "SELECT group_concat(name) FROM pragma_table_info('good')"), "x");
  // Version 1 stays recorded because it had its own transaction, and version 3 was not tried after
  // the failure.
  EXPECT_EQ(QueryText(db, "SELECT group_concat(version) FROM schema_migrations"), "1");
}

TEST_F(MigrateTest, SideSchemasAreIdempotent) {
  const embed::FS schema(StoreSchemaFiles());
  for (const std::string kind : {"metrics", "security"}) {
    SCOPED_TRACE(kind);
    const std::string_view script = schema.Read("schema/" + kind + ".sql").value_or("");
    sqlite::Database db(dir_.Join(kind + ".db"));
    // The script runs twice on the same file, and the stored definitions must be identical after
    // both runs. This needs statements that tolerate objects that already exist.
    Exec(db, script);
    const std::string sql =
        "SELECT group_concat(type || '|' || name || '|' || sql, ';') FROM"
        " (SELECT * FROM sqlite_master ORDER BY name)";
    const std::string first = QueryText(db, sql);
    Exec(db, script);
    EXPECT_EQ(QueryText(db, sql), first);
    EXPECT_EQ(std::count(script.begin(), script.end(), ';'), kind == "metrics" ? 8 : 6);
    ExpectSame("columns", ExpandColumns(expected_[kind + ".columns"]), ColumnsOf(db));
    ExpectSame("indexes", Lines(expected_[kind + ".indexes"]), IndexesOf(db));
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name)"), "0");
  }
  // Reopens the file left by the loop above; rowid order lists the tables in the order the script
  // created them.
  sqlite::Database security(dir_.Join("security.db"));
  EXPECT_EQ(QueryText(security,
                      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table'"
                      " AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "malware_scans,malware_findings,malware_quarantine,security_settings");
}

TEST(ParseMigrationVersionTest, ReadsTheNumberBeforeTheFirstUnderscore) {
  // On a parse error value_or gives -1, which matches none of the expected numbers, so the failure
  // shows as a plain mismatch.
  EXPECT_EQ(ParseMigrationVersion("migrations/0031_backup_queue.sql").value_or(-1), 31);
  EXPECT_EQ(ParseMigrationVersion("0007_mail.sql").value_or(-1), 7);
  EXPECT_EQ(ParseMigrationVersion("a_b/12_x_y.sql").value_or(-1), 12);
  EXPECT_FALSE(ParseMigrationVersion("migrations/12.sql"));
  // Reading must use up all the digits text: "1a" is refused, not cut down to 1.
  EXPECT_FALSE(ParseMigrationVersion("migrations/1a_x.sql"));
}

}  // namespace
}  // namespace vestrion::store
