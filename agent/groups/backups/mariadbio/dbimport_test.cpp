// Imports of a tenant's dump with the real mysql client, as root, against a private mariadbd
// (one per test binary): what a hostile dump gets (nothing), where the client runs, and that
// an import is whole or not at all, also across a killed agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/groups/backups/backups.h"
#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

class ImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    auto server = mariadbtest::Server::Start();
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : failure_) = server.error().Message();
      return;
    }
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << failure_;
    static std::atomic<uint32_t> next{21000};
    uid_ = next += 10;
    db_ = base::Format("u%d_shop", uid_);
    ASSERT_EQ(Admin("CREATE DATABASE " + db_), "");
    // The account's own database user, whom the imported objects run as.
    ASSERT_EQ(Admin(base::Format("CREATE USER u%d@localhost", uid_)), "");
    ASSERT_EQ(Admin(base::Format("GRANT ALL ON %s.* TO u%d@localhost", db_, uid_)), "");
  }
  void TearDown() override {
    if (!server_) return;
    (void)Admin("DROP DATABASE IF EXISTS " + db_);
    (void)Admin(base::Format("DROP USER IF EXISTS u%d@localhost", uid_));
  }

  MariaDBClient Client() const {
    return {.Socket = server_->Socket(), .User = "root", .ImportJournal = tmp_.Join("journal")};
  }
  std::string Admin(const std::string& sql) const { return server_->Admin({sql}); }
  std::string Query(const std::string& sql) const {
    mariadbtest::Client c(server_->Socket(), "root", "");
    return c.Query(sql);
  }
  std::vector<std::string> Column(const std::string& sql) const {
    mariadbtest::Client c(server_->Socket(), "root", "");
    return c.Column(sql);
  }
  std::string Owner() const { return base::Format("u%d", uid_); }
  mariadb::AccountNames Account() const { return mariadb::AccountNamesOf(uid_); }

  base::UniqueFd DumpFile(const std::string& sql) const {
    base::UniqueFd fd(::open(tmp_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_TRUE(base::WriteAll(fd.get(), sql));
    return fd;
  }
  base::Result<void> Import(const std::string& sql) const {
    const base::UniqueFd fd = DumpFile(sql);
    return ImportMariaDB(Client(), db_, fd.get(), Account());
  }

  // Leftovers names what imports left on the server and in the journal.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out = Column(
        "SELECT User FROM mysql.user WHERE User LIKE 'vra\\_%' UNION ALL SELECT SCHEMA_NAME FROM "
        "information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'vra\\_%'");
    base::UniqueFd dir(::open(Client().ImportJournal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return out;
    for (const auto& e : base::ReadDirAt(dir.get()).value_or(std::vector<base::DirEntry>{}))
      out.push_back("journal/" + e.Name);
    return out;
  }

  inline static std::unique_ptr<mariadbtest::Server> server_;
  inline static std::string skip_;
  inline static std::string failure_;
  testutil::TempDir tmp_;
  uint32_t uid_ = 0;
  std::string db_;
};

// ShmFile is a file name in /dev/shm, which the confined client still sees: a command that
// ran there would leave its mark.
class ShmFile {
 public:
  explicit ShmFile(const std::string& what)
      : path_(base::Format("/dev/shm/vestrion-%s-%d-%d", what, ::getpid(), next_++)) {}
  ~ShmFile() { (void)::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  bool Exists() const { return ::access(path_.c_str(), F_OK) == 0; }

 private:
  inline static int next_ = 0;
  std::string path_;
};

// A dump that would have the client read a file of the host or run a command gets neither,
// and the import fails with the live database as it was. The editor the agent's environment
// names is no client's either.
TEST_F(ImportTest, ADumpRunsNoClientCommandAndReadsNoHostFile) {
  ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".keep (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db_ + ".keep VALUES (1)"), "");
  const std::string secret = "/root/vestrion-import-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  const ShmFile mark("mark");
  const ShmFile sourced("sourced");
  ASSERT_TRUE(base::WriteFileAtomic(
      sourced.path(), "CREATE TABLE loot (l TEXT);\nINSERT INTO loot VALUES ('sourced');\n", {.Mode = 0644}));
  const std::string touch = "touch " + mark.path();
  ASSERT_EQ(::setenv("EDITOR", (touch + " #").c_str(), 1), 0);
  ASSERT_EQ(::setenv("VISUAL", (touch + " #").c_str(), 1), 0);
  const std::string padding(200, '\n');
  const struct {
    std::string name;
    std::string dump;
  } cases[] = {
      {"LOAD DATA LOCAL of a root-only file",
       "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE loot;\n"},
      {"the editor with keystrokes after it",
       "CREATE TABLE loot (l TEXT);\n\\e\n" + padding + ":!" + touch + "\n:r " + secret + "\n:wq\n"},
      {"a shell", "CREATE TABLE loot (l TEXT);\n\\! " + touch + "\n"},
      {"a shell by name", "CREATE TABLE loot (l TEXT);\nsystem " + touch + "\n"},
      {"another file's statements", "source " + sourced.path() + "\n"},
      {"another file's statements, short", "\\. " + sourced.path() + "\n"},
      {"output into a file", "tee " + mark.path() + "\nCREATE TABLE loot (l TEXT);\nSELECT 1;\n"},
      {"output into a file, short", "\\T " + mark.path() + "\nCREATE TABLE loot (l TEXT);\nSELECT 1;\n"},
      {"output through a program", "pager " + touch + "\nCREATE TABLE loot (l TEXT);\nSELECT 1;\n"},
  };
  for (const auto& c : cases) {
    auto imported = Import(c.dump);
    EXPECT_FALSE(imported) << c.name;
    EXPECT_TRUE(imported || imported.error().Message().find("root-only-secret") == std::string::npos)
        << c.name;
    EXPECT_FALSE(mark.Exists()) << c.name << ": a command ran";
    EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ +
                    "' AND TABLE_NAME = 'loot'"),
              "0")
        << c.name;
    EXPECT_EQ(Column("SELECT x FROM " + db_ + ".keep"), std::vector<std::string>{"1"}) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
  }
  ::unsetenv("EDITOR");
  ::unsetenv("VISUAL");
  (void)::unlink(secret.c_str());
}

// The client that reads a dump is not root, sees none of the host's private trees, and gets
// an environment of its own; the import still goes through.
TEST_F(ImportTest, TheClientRunsUnprivilegedWithNothingOfTheHostInSight) {
  for (const char* dir : {"/home/vestrion-import-probe", "/root/vestrion-import-probe",
                          "/var/lib/vestrion/vestrion-import-probe", "/tmp/vestrion-import-probe"})
    ASSERT_TRUE(base::MkdirAll(dir, 0755)) << dir;
  char bin_dir[] = "/usr/local/lib/vestrion-test-XXXXXX";
  ASSERT_NE(::mkdtemp(bin_dir), nullptr);
  ASSERT_EQ(::chmod(bin_dir, 0755), 0);
  const ShmFile report("report");
  const std::string real = base::LookPath("mysql").value_or("/usr/bin/mysql");
  const std::string script = base::Format(
      "#!/bin/sh\n"
      "{ echo \"uid $(id -u) groups $(id -G)\"\n"
      "  for d in /home /root /tmp /var/lib/vestrion /run; do echo \"$d: $(ls -A $d | tr '\\n' ' ')\"; done\n"
      "  env | sort | sed 's/^/env /'\n"
      "  echo \"args $*\"; } > %s\n"
      "exec %s \"$@\"\n",
      report.path(), real);
  ASSERT_TRUE(base::WriteFileAtomic(std::string(bin_dir) + "/mysql", script, {.Mode = 0755}));
  ASSERT_EQ(::setenv("VESTRION_AGENT_SECRET", "agent-only", 1), 0);

  MariaDBClient c = Client();
  c.Bin = bin_dir;
  const base::UniqueFd dump = DumpFile("CREATE TABLE t (x INT);\nINSERT INTO t VALUES (3);\n");
  auto imported = ImportMariaDB(c, db_, dump.get(), Account());
  ::unsetenv("VESTRION_AGENT_SECRET");
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(Query("SELECT x FROM " + db_ + ".t"), "3");

  const std::string seen = base::ReadFile(report.path()).value_or("");
  std::vector<std::string> env;
  for (size_t at = seen.find("env "); at != std::string::npos; at = seen.find("\nenv ", at + 1)) {
    const size_t from = seen[at] == '\n' ? at + 5 : at + 4;
    env.push_back(seen.substr(from, seen.find('\n', from) - from));
  }
  // An id of the loaders' own, as its only group, that no user entry names.
  uint64_t uid = 0;
  uint64_t gid = 0;
  ASSERT_EQ(std::sscanf(seen.c_str(), "uid %lu groups %lu\n", &uid, &gid), 2) << seen;
  EXPECT_EQ(uid, gid) << seen;
  EXPECT_GE(uid, c.LoaderUIDFirst) << seen;
  EXPECT_LT(uid, uint64_t{c.LoaderUIDFirst} + c.LoaderUIDCount) << seen;
  EXPECT_EQ(::getpwuid(static_cast<uid_t>(uid)), nullptr) << seen;
  for (const char* dir : {"/home", "/root", "/tmp", "/var/lib/vestrion", "/run"}) {
    const std::string line = std::string(dir) + ": ";
    const size_t at = seen.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << seen;
    const std::string listed =
        seen.substr(at + 1 + line.size(), seen.find('\n', at + 1) - at - 1 - line.size());
    EXPECT_TRUE(listed.empty() || listed == "mysqld.sock ") << dir << " shows " << listed;
  }
  // The shell adds PWD and SHLVL of its own; nothing else but the fixed entries.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("PWD=") || e.starts_with("SHLVL=") || e.starts_with("_=");
  });
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/", "LC_ALL=C.UTF-8", "MYSQL_HISTFILE=/dev/null",
                                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}))
      << seen;
  for (const char* option : {"--batch", "--binary-mode", "--sandbox", "--local-infile=0"})
    EXPECT_NE(seen.find(std::string(" ") + option + " "), std::string::npos) << option << ": " << seen;
  std::error_code ec;
  std::filesystem::remove_all(bin_dir, ec);
}

// A dump that fails half-way leaves the live database as it was: its tables, rows, views and
// triggers. One that loads replaces what it makes and keeps the rest.
TEST_F(ImportTest, AnImportIsWholeOrNotAtAll) {
  for (const std::string& sql : std::vector<std::string>{
           "CREATE TABLE " + db_ + ".t (x INT)", "INSERT INTO " + db_ + ".t VALUES (1), (2)",
           "CREATE TABLE " + db_ + ".other (y INT)", "INSERT INTO " + db_ + ".other VALUES (5)",
           "CREATE TABLE " + db_ + ".log (x INT)"})
    ASSERT_EQ(Admin(sql), "") << sql;
  mariadbtest::Client root(server_->Socket(), "root", "");
  ASSERT_EQ(root.Query("USE " + db_), "");
  ASSERT_EQ(root.Query("CREATE VIEW v AS SELECT x FROM t"), "");
  ASSERT_EQ(root.Query("CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.x)"),
            "");

  EXPECT_FALSE(Import(
      "DROP TABLE IF EXISTS t;\nCREATE TABLE t (x INT);\nINSERT INTO t VALUES (9);\nDROP VIEW IF EXISTS v;\n"
      "INSERT INTO nowhere VALUES (1);\n"));
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t ORDER BY x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".v ORDER BY x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db_ + "'"),
            "1");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  auto imported = Import(
      "DROP TABLE IF EXISTS t;\nCREATE TABLE t (x INT);\nCREATE TABLE log (x INT);\n"
      "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.x * 10);\n"
      "INSERT INTO t VALUES (7), (8);\nCREATE VIEW v AS SELECT x + 1 AS x FROM t;\n"
      "CREATE VIEW vv AS SELECT x FROM v;\n");
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t ORDER BY x"), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".vv ORDER BY x"), (std::vector<std::string>{"8", "9"}));
  EXPECT_EQ(Column("SELECT y FROM " + db_ + ".other"), std::vector<std::string>{"5"}) << "kept";
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".log ORDER BY x"), (std::vector<std::string>{"70", "80"}));
  EXPECT_EQ(root.Query("INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".log ORDER BY x"), (std::vector<std::string>{"10", "70", "80"}))
      << "the dump's trigger fires, the old one is gone";
  EXPECT_EQ(Column("SELECT DISTINCT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db_ +
                   "' UNION SELECT DISTINCT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" +
                   db_ + "'"),
            std::vector<std::string>{Owner() + "@localhost"});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A dump may read the account's other databases (a view over one of them), never write them,
// and reaches no other account's database: not one whose name the account's prefix would
// match as a pattern, nor the server's own.
TEST_F(ImportTest, ADumpReadsTheAccountsOtherDatabasesAndNoOneElses) {
  const std::string blog = base::Format("u%d_blog", uid_);
  const std::string peer = base::Format("u%d1_z", uid_);  // the account u<uid>1's, not this one's
  for (const std::string& db : {blog, peer}) {
    ASSERT_EQ(Admin("CREATE DATABASE " + db), "");
    ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (x INT)"), "");
    ASSERT_EQ(Admin("INSERT INTO " + db + ".t VALUES (4)"), "");
  }
  // The account's own user, whom the view runs as, reads its other database.
  ASSERT_EQ(Admin(base::Format("GRANT ALL ON %s.* TO u%d@localhost", blog, uid_)), "");
  const struct {
    std::string name;
    std::string dump;
  } refused[] = {
      {"a write into another of its databases", "INSERT INTO " + blog + ".t VALUES (5);\n"},
      {"a table made in another of its databases", "CREATE TABLE " + blog + ".made (x INT);\n"},
      {"a view over another account's database", "CREATE VIEW loot AS SELECT x FROM " + peer + ".t;\n"},
      {"a copy of another account's rows", "CREATE TABLE loot AS SELECT x FROM " + peer + ".t;\n"},
      {"a view over the server's accounts", "CREATE VIEW loot AS SELECT User FROM mysql.user;\n"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Import(c.dump)) << c.name;
    EXPECT_EQ(Column("SELECT x FROM " + blog + ".t"), std::vector<std::string>{"4"}) << c.name;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME IN ('loot', 'made')"),
              "0")
        << c.name;
  }
  auto made =
      Import("CREATE TABLE own (x INT);\nINSERT INTO own VALUES (1);\nCREATE VIEW across AS SELECT x FROM " +
             blog + ".t;\n");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".across"), std::vector<std::string>{"4"});
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".own"), std::vector<std::string>{"1"})
      << "its own database it writes";
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  for (const std::string& db : {blog, peer}) ASSERT_EQ(Admin("DROP DATABASE " + db), "");
}

// An agent killed while the client loads leaves the live database as it was; its start drops
// the staging database, the import's account and its note.
TEST_F(ImportTest, AnImportKilledMidwayIsUndoneAtTheNextStart) {
  ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".t (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db_ + ".t VALUES (1), (2), (3)"), "");
  std::string dump = "DROP TABLE IF EXISTS t;\nCREATE TABLE t (x INT);\n";
  for (int i = 0; i < 400000; i += 50) {
    dump += "INSERT INTO t VALUES ";
    for (int j = i; j < i + 50; ++j) dump += (j == i ? "(" : ",(") + std::to_string(j) + ")";
    dump += ";\n";
  }
  const base::UniqueFd fd = DumpFile(dump);
  const MariaDBClient c = Client();
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    auto done = ImportMariaDB(c, db_, fd.get(), Account());
    (void)base::WriteFileAtomic(tmp_.Join("child"), done ? "done" : done.error().Message());
    ::_exit(0);
  }
  // Killed once the load has written rows into its staging database.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool loading = false;
  while (!loading && std::chrono::steady_clock::now() < until) {
    const auto stages = Column("SHOW DATABASES LIKE 'vra\\_stage\\_%'");
    if (stages.size() == 1 && !stages[0].starts_with("error:")) {
      const std::string rows = Query("SELECT COUNT(*) FROM `" + stages[0] + "`.t");
      loading = !rows.starts_with("error:") && rows != "0";
    }
    if (!loading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(loading) << "the load never began: " << base::ReadFile(tmp_.Join("child")).value_or("");
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t ORDER BY x"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(Leftovers(), std::vector<std::string>{}) << "the killed import left its staging database";

  Handlers started(Deps{.MariaDB = c, .StageRoot = tmp_.Join("stage"), .PanelUID = 0, .PanelGID = 0});
  started.Start(base::Context::Background());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t ORDER BY x"), (std::vector<std::string>{"1", "2", "3"}));
  auto again = ImportMariaDB(c, db_, fd.get(), Account());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + db_ + ".t"), "400000");
}

// An agent stopped once the stage had loaded finishes the import at its start, wherever in
// the swap it stopped: before the tables moved, or after.
TEST_F(ImportTest, AnImportStoppedInItsSwapIsFinishedAtTheNextStart) {
  const std::string owner = Owner() + "@localhost";
  const std::string trigger =
      "CREATE DEFINER=`" + Owner() +
      "`@`localhost` TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.x = NEW.x + 100";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after the move" : "before the move");
    const std::string id = moved ? "0000000000b2" : "0000000000b1";
    const std::string stage = "vra_stage_" + id, old = "vra_old_" + id;
    ASSERT_EQ(Admin("DROP DATABASE IF EXISTS " + db_), "");
    ASSERT_EQ(Admin("CREATE DATABASE " + db_), "");
    ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".t (x INT)"), "");
    ASSERT_EQ(Admin("INSERT INTO " + db_ + ".t VALUES (1)"), "");
    ASSERT_EQ(Admin("CREATE DATABASE " + stage), "");
    ASSERT_EQ(Admin("CREATE TABLE " + stage + ".t (x INT)"), "");
    ASSERT_EQ(Admin("INSERT INTO " + stage + ".t VALUES (2)"), "");
    ASSERT_EQ(Admin("CREATE TABLE " + stage + ".n (y INT)"), "");
    if (moved) {
      ASSERT_EQ(Admin("CREATE DATABASE " + old), "");
      ASSERT_EQ(Admin("RENAME TABLE " + db_ + ".t TO " + old + ".t, " + stage + ".t TO " + db_ + ".t, " +
                      stage + ".n TO " + db_ + ".n"),
                "");
    }
    ASSERT_TRUE(base::MkdirAll(Client().ImportJournal, 0700));
    const std::string note = base::Format(
        R"({"phase":"swap","database":"%s","stage":"%s","replaced":"%s","user":"vra_imp_%s",)"
        R"("tables":["n","t"],"objects":[{"kind":"TRIGGER","name":"t_bi","sql_mode":"","time_zone":"",)"
        R"("text":"%s"}]})",
        db_, stage, old, id, trigger);
    ASSERT_TRUE(base::WriteFileAtomic(Client().ImportJournal + "/" + id + ".json", note));

    auto recovered = RecoverImports(base::Context::Background(), Client());
    ASSERT_TRUE(recovered) << recovered.error().Message();
    EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t"), std::vector<std::string>{"2"});
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + db_ + ".n"), "0");
    ASSERT_EQ(Admin("INSERT INTO " + db_ + ".t VALUES (5)"), "");
    EXPECT_EQ(Column("SELECT x FROM " + db_ + ".t ORDER BY x"), (std::vector<std::string>{"2", "105"}));
    EXPECT_EQ(Query("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db_ + "'"),
              owner);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// What an import that no note names left (an account of a direct load, a database of a lost
// note) goes at the start too; a note of a load that never ended undoes it.
TEST_F(ImportTest, LeftoversOfAStoppedAgentGoAtTheNextStart) {
  ASSERT_EQ(Admin("CREATE USER 'vra_imp_00000000c1c1'@'localhost' IDENTIFIED BY 'x'"), "");
  ASSERT_EQ(Admin("CREATE DATABASE vra_stage_00000000c1c1"), "");
  ASSERT_EQ(Admin("CREATE DATABASE vra_old_00000000c2c2"), "");
  ASSERT_EQ(Admin("CREATE DATABASE vra_stage_00000000c3c3"), "");
  ASSERT_TRUE(base::MkdirAll(Client().ImportJournal, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      Client().ImportJournal + "/00000000c3c3.json",
      base::Format(
          R"({"phase":"load","database":"%s","stage":"vra_stage_00000000c3c3",)"
          R"("replaced":"vra_old_00000000c3c3","user":"vra_imp_00000000c3c3","tables":[],"objects":[]})",
          db_)));
  ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".t (x INT)"), "");
  auto recovered = RecoverImports(base::Context::Background(), Client());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ + "'"), "1");
}

// Sessions counts the server's connections of import accounts. A killed connection leaves the
// list a moment after its KILL: the count is read again until it is none or a minute is up.
int Sessions(const std::function<std::string(const std::string&)>& query) {
  const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER LIKE 'vra\\_%'";
  std::string n = query(sql);
  for (int i = 0; i < 600 && n != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = query(sql);
  }
  return n.empty() || n.starts_with("error") ? -1 : std::stoi(n);
}

// A dump whose statements never end (or hold a core) ends with the import's deadline, in
// words, with its client, its statements on the server, its stage and its account gone and
// the live database as it was. A dump too long for the pipe ends the same way while it is fed.
TEST_F(ImportTest, ADumpThatNeverEndsEndsWithItsDeadline) {
  ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".keep (x INT)"), "");
  ASSERT_EQ(Admin("INSERT INTO " + db_ + ".keep VALUES (1)"), "");
  std::string long_feed = "CREATE TABLE t (x INT);\nSELECT SLEEP(3600);\n";
  while (long_feed.size() < (size_t{4} << 20)) long_feed += "INSERT INTO t VALUES (1);\n";
  const struct {
    std::string name;
    std::string dump;
  } cases[] = {
      {"sleep", "CREATE TABLE t (x INT);\nSELECT SLEEP(290);\nSELECT SLEEP(290);\nSELECT SLEEP(290);\n"},
      {"benchmark", "CREATE TABLE t (x INT);\nSELECT BENCHMARK(100000000000, MD5('x'));\n"},
      {"a routine",
       "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN LOOP DO SLEEP(60); END LOOP; END;;\nDELIMITER ;\nCALL "
       "p();\n"},
      {"a feed the client stops reading", long_feed},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    const base::UniqueFd fd = DumpFile(c.dump);
    auto imported = ImportMariaDB(ctx, Client(), db_, fd.get(), Account());
    cancel();
    ASSERT_FALSE(imported) << c.name;
    EXPECT_TRUE(imported.error().Is(ErrImportTimeLimit)) << c.name << ": " << imported.error().Message();
    EXPECT_EQ(imported.error().Message(), "the database import ran past its time limit") << c.name;
    EXPECT_EQ(Sessions([&](const std::string& sql) { return Query(sql); }), 0) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ + "'"),
              std::vector<std::string>{"keep"})
        << c.name;
  }
}

// A cancelled import ends as soon as it is cancelled, whatever its statement does, and is
// undone as one past its deadline is.
TEST_F(ImportTest, ACancelledImportEndsAndIsUndone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([this, stop = cancel] {
    // Once the dump's statement runs on the server.
    for (int i = 0; i < 600; ++i) {
      if (Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER LIKE 'vra\\_%' AND INFO LIKE "
                "'SELECT SLEEP%'") != "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  });
  const base::UniqueFd fd = DumpFile("SELECT SLEEP(3600);\n");
  auto imported = ImportMariaDB(ctx, Client(), db_, fd.get(), Account());
  canceller.join();
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().Is(base::ErrCanceled)) << imported.error().Message();
  EXPECT_EQ(Sessions([&](const std::string& sql) { return Query(sql); }), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Each statement of an import is bounded in time on the server as well: by the host's bound,
// or by what is left of the import's deadline.
TEST_F(ImportTest, TheImportsStatementsAreBoundedInTime) {
  const struct {
    std::string name;
    std::optional<std::chrono::seconds> deadline;
    int64_t low;
    int64_t high;
  } cases[] = {
      {"no deadline", std::nullopt, 300, 300},
      // What is left of the deadline once the import's account is made.
      {"a deadline sooner", std::chrono::seconds(120), 60, 120},
  };
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    if (c.deadline) std::tie(ctx, cancel) = base::WithTimeout(ctx, *c.deadline);
    const base::UniqueFd fd = DumpFile("CREATE TABLE lim AS SELECT @@max_statement_time AS s;\n");
    auto imported = ImportMariaDB(ctx, Client(), db_, fd.get(), Account());
    cancel();
    ASSERT_TRUE(imported) << c.name << ": " << imported.error().Message();
    const std::string got = Query("SELECT CAST(s AS UNSIGNED) FROM " + db_ + ".lim");
    ASSERT_FALSE(got.empty() || got.starts_with("error")) << c.name << ": " << got;
    EXPECT_GE(std::stoll(got), c.low) << c.name;
    EXPECT_LE(std::stoll(got), c.high) << c.name;
    ASSERT_EQ(Admin("DROP TABLE " + db_ + ".lim"), "");
  }
}

// The import's account holds its staging database by name: the "_" of the name is no
// wildcard, so a dump makes no database of a name that matches it and that nothing sweeps.
TEST_F(ImportTest, TheStagesNameIsNoPattern) {
  const std::string dump =
      "SET @n = REPLACE(DATABASE(), '_', 'X');\n"
      "SET @s = CONCAT('CREATE DATABASE `', @n, '`');\n"
      "PREPARE s FROM @s;\nEXECUTE s;\n"
      "SET @s = CONCAT('CREATE TABLE `', @n, '`.kept (x INT)');\n"
      "PREPARE s FROM @s;\nEXECUTE s;\n";
  auto imported = Import(dump);
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().Message().find("denied"), std::string::npos) << imported.error().Message();
  EXPECT_EQ(Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'vra%'"),
            std::vector<std::string>{});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// OutsideDir is a directory the server could keep table files in, outside its data directory.
class OutsideDir {
 public:
  OutsideDir() {
    char path[] = "/tmp/vestrion-outside-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    path_ = path;
    (void)::chmod(path_.c_str(), 0777);
  }
  ~OutsideDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Files names what lies below it but directories: InnoDB leaves behind the (empty) directory
  // it made for a database there.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) out.push_back(it->path().string());
    }
    return out;
  }

 private:
  std::string path_;
};

// A dump's DATA DIRECTORY and INDEX DIRECTORY clauses, of either engine and of a partition, in
// any case and with or without "=", are stripped: its tables load into the server's data
// directory, and text of the same look in a row stays as it was.
TEST_F(ImportTest, ATablesDirectoryClausesAreStripped) {
  const OutsideDir outside;
  ASSERT_FALSE(outside.path().empty());
  const std::string dir = outside.path();
  const std::string row = "DATA DIRECTORY='" + dir + "'";
  const std::string dump =
      "CREATE TABLE `my` (\n  `x` int(11) DEFAULT NULL\n) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 DATA "
      "DIRECTORY='" +
      dir + "' INDEX DIRECTORY='" + dir + "';\n" +
      "create table inno (x int, s text) engine=innodb data directory = \"" + dir + "\";\n" +
      "CREATE TABLE `parted` (`x` int) ENGINE=InnoDB\n PARTITION BY HASH (x)\n(PARTITION p0 Data Directory = "
      "'" +
      dir + "' ENGINE = InnoDB);\n" + "INSERT INTO inno VALUES (1, 'DATA DIRECTORY=''" + dir + "''');\n";
  auto imported = Import(dump);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(outside.Files(), std::vector<std::string>{});
  EXPECT_EQ(Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ +
                   "' ORDER BY TABLE_NAME"),
            (std::vector<std::string>{"inno", "my", "parted"}));
  EXPECT_EQ(Query("SELECT s FROM " + db_ + ".inno"), row);
}

// A dump that builds such a clause at run time, where no filter of its text can see it, is
// refused before anything of it takes the live tables' place, and the files go with its stage.
TEST_F(ImportTest, ATableKeptOutsideTheDataDirectoryIsRefused) {
  const OutsideDir outside;
  ASSERT_FALSE(outside.path().empty());
  ASSERT_EQ(Admin("CREATE TABLE " + db_ + ".t (x INT)"), "");
  for (const std::string engine : {"InnoDB", "MyISAM"}) {
    const std::string dump = "SET @s = CONCAT('CREATE TABLE t (x INT) ENGINE=" + engine +
                             " DATA DI', 'RECTORY=''" + outside.path() +
                             "''');\nPREPARE s FROM @s;\nEXECUTE s;\nINSERT INTO t VALUES (9);\n";
    auto imported = Import(dump);
    ASSERT_FALSE(imported) << engine;
    EXPECT_NE(imported.error().Message().find("outside the server's data directory"), std::string::npos)
        << engine << ": " << imported.error().Message();
    EXPECT_EQ(outside.Files(), std::vector<std::string>{}) << engine;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << engine;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + db_ + ".t"), "0") << engine;
  }
}

// A statement that a stopped agent's loader left running on the server ends at the next start,
// with the account that ran it.
TEST_F(ImportTest, AStoppedAgentsStatementEndsAtTheNextStart) {
  ASSERT_EQ(Admin("CREATE USER 'vra_imp_00000000d1d1'@'localhost' IDENTIFIED BY 'pw'"), "");
  std::string answer;
  std::thread left([&] {
    mariadbtest::Client c(server_->Socket(), "vra_imp_00000000d1d1", "pw");
    answer = c.OK() ? c.Query("SELECT SLEEP(3600)") : c.error();
  });
  for (int i = 0; i < 600 && Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
                                   "'vra_imp_00000000d1d1' AND INFO LIKE 'SELECT SLEEP%'") == "0";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto recovered = RecoverImports(base::Context::Background(), Client());
  const int sessions = Sessions([&](const std::string& sql) { return Query(sql); });
  if (sessions != 0) {
    // Ended here, so that the test fails rather than waits the hour.
    for (const std::string& id :
         Column("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'vra_imp_00000000d1d1'"))
      (void)Admin("KILL " + id);
  }
  left.join();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(sessions, 0);
  EXPECT_NE(answer, "0") << "the statement ran to its end";
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vestrion::agent::backups
