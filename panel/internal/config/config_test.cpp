/*
 * Tests the loading of the panel's settings and of the node type against real files in a temporary
 * directory. The fixture's Load writes a text to config.yaml and returns the Panel that LoadPanel
 * makes of it; tests of missing, unreadable or paired files call LoadPanel and LoadNode directly.
 * Where the watcher DSN is not under test, the path passed for its file is one that is never
 * created, so that a DSN file of the host cannot change the result.
 */
#include "panel/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pkg/testutil/tempdir.h"

namespace vestrion::config {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Opening the stream truncates, so writing a path again replaces its text; the temporary closes at
// the end of the statement, so the text is in the file before the next call reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Loads config.yaml holding text, with no DSN file around.
  Panel Load(const std::string& text) {
    WriteText(dir_.Join("config.yaml"), text);
    auto p = LoadPanel(dir_.Join("config.yaml"), dir_.Join("no-dsn"));
    // ASSERT_TRUE cannot stand in a function that returns a value, so a failed load is recorded
    // here and an empty Panel is returned for the caller's checks to run on.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Panel{};
  }
  testutil::TempDir dir_;
};

// Compared with literals rather than with DefaultPanel, so a changed default fails here until the
// test is changed as well.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto p = LoadPanel(dir_.Join("absent.yaml"), dir_.Join("no-dsn"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ListenAddr, "127.0.0.1:890");
  EXPECT_EQ(p->PanelDBPath, "/var/lib/vestrion/panel.db");
  EXPECT_EQ(p->SessionTTL, hours(8));
  EXPECT_TRUE(p->SessionCookieSecure);
  EXPECT_EQ(p->BackupWorkerConcurrency, 2);
  EXPECT_EQ(p->BackupRetryBackoff, std::chrono::minutes(5));
  EXPECT_TRUE(p->MalwareAutoQuarantine);
  EXPECT_FALSE(p->MalwareAutoClean);
  EXPECT_TRUE(p->MalwareAutoSuspend);
  EXPECT_EQ(p->BackupKeyPath, "/var/lib/vestrion/backup.key");
  EXPECT_TRUE(p->PanelOrigins.empty());
  EXPECT_TRUE(p->TrustedProxies.empty()) << "no proxy of another host";
  EXPECT_EQ(p->MariaDBWatcherDSN, "");
  EXPECT_EQ(FrontKeyPath(*p), "/var/lib/vestrion/front.key");
}

// Covers a slash in the middle, a slash at position 0 and no slash at all, the last giving a name
// relative to the working directory.
TEST_F(ConfigTest, FrontKeyLiesBesidePanelDB) {
  Panel p = DefaultPanel();
  for (const auto& [db, want] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/state/panel/panel.db", "/srv/state/panel/front.key"},
           {"/panel.db", "/front.key"},
           {"panel.db", "front.key"}}) {
    p.PanelDBPath = db;
    EXPECT_EQ(FrontKeyPath(p), want) << db;
  }
}

// Each case loads a file holding just its own text, so a field that keeps a non-zero default shows
// that the value was refused.
TEST_F(ConfigTest, ValueKinds) {
  struct Case {
    std::string Text;
    std::function<void(const Panel&)> Check;
  };
  // Among the rules of the format held here: quotes around a value are stripped, even nested ones;
  // the last of repeated keys wins; a # after a value belongs to it; and a key in other case, such
  // as Listen_Addr, sets nothing.
  const std::vector<Case> cases = {
      {"panel_db_path: \"/srv/p.db\"", [](const Panel& p) { EXPECT_EQ(p.PanelDBPath, "/srv/p.db"); }},
      {"panel_db_path: '\"/srv/p.db\"'", [](const Panel& p) { EXPECT_EQ(p.PanelDBPath, "/srv/p.db"); }},
      {"listen_addr:", [](const Panel& p) { EXPECT_EQ(p.ListenAddr, ""); }},
      {"listen_addr: :1\nlisten_addr: :2", [](const Panel& p) { EXPECT_EQ(p.ListenAddr, ":2"); }},
      {"admin_email: a@b.c # note", [](const Panel& p) { EXPECT_EQ(p.AdminEmail, "a@b.c # note"); }},
      {"session_ttl: 3600", [](const Panel& p) { EXPECT_EQ(p.SessionTTL, hours(1)); }},
      {"session_ttl: 1h", [](const Panel& p) { EXPECT_EQ(p.SessionTTL, hours(1)); }},
      {"session_ttl: 1.5h", [](const Panel& p) { EXPECT_EQ(p.SessionTTL, std::chrono::minutes(90)); }},
      {"session_ttl: soon", [](const Panel& p) { EXPECT_EQ(p.SessionTTL, hours(8)); }},
      {"session_ttl: 0", [](const Panel& p) { EXPECT_EQ(p.SessionTTL, seconds(0)); }},
      {"worker_concurrency: 0", [](const Panel& p) { EXPECT_EQ(p.WorkerConcurrency, 0); }},
      {"backup_worker_concurrency: -3", [](const Panel& p) { EXPECT_EQ(p.BackupWorkerConcurrency, 2); }},
      {"backup_worker_concurrency: four", [](const Panel& p) { EXPECT_EQ(p.BackupWorkerConcurrency, 2); }},
      {"backup_worker_concurrency: 0", [](const Panel& p) { EXPECT_EQ(p.BackupWorkerConcurrency, 2); }},
      {"backup_max_attempts: 5", [](const Panel& p) { EXPECT_EQ(p.BackupMaxAttempts, 5); }},
      {"job_slots_per_account: 3", [](const Panel& p) { EXPECT_EQ(p.JobSlotsPerAccount, 3); }},
      {"job_slots_per_account: 0", [](const Panel& p) { EXPECT_EQ(p.JobSlotsPerAccount, 1); }},
      {"mail_default_quota_bytes: -1", [](const Panel& p) { EXPECT_EQ(p.MailDefaultQuotaBytes, -1); }},
      {"mail_default_quota_bytes: 1e9", [](const Panel& p) { EXPECT_EQ(p.MailDefaultQuotaBytes, 0); }},
      {"session_cookie_secure: false", [](const Panel& p) { EXPECT_FALSE(p.SessionCookieSecure); }},
      {"session_cookie_secure: no", [](const Panel& p) { EXPECT_FALSE(p.SessionCookieSecure); }},
      {"session_cookie_secure: off", [](const Panel& p) { EXPECT_FALSE(p.SessionCookieSecure); }},
      {"session_cookie_secure: 0", [](const Panel& p) { EXPECT_FALSE(p.SessionCookieSecure); }},
      {"malware_auto_clean: TRUE", [](const Panel& p) { EXPECT_TRUE(p.MalwareAutoClean); }},
      {"malware_auto_clean: Yes", [](const Panel& p) { EXPECT_TRUE(p.MalwareAutoClean); }},
      {"malware_auto_clean: 1", [](const Panel& p) { EXPECT_TRUE(p.MalwareAutoClean); }},
      {"default_nameservers:  ns1.example.com , ,ns2.example.com ",
       [](const Panel& p) {
         EXPECT_EQ(p.DefaultNameservers, (std::vector<std::string>{"ns1.example.com", "ns2.example.com"}));
       }},
      {"trusted_proxies: 10.0.0.0/8, 192.0.2.10,,fd00::/8",
       [](const Panel& p) {
         EXPECT_EQ(p.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.10", "fd00::/8"}));
       }},
      {"# listen_addr: :9\nnot a setting\nListen_Addr: :7",
       [](const Panel& p) { EXPECT_EQ(p.ListenAddr, "127.0.0.1:890"); }},
      {"mariadb_watcher_dsn: u:p@tcp(x)/",
       [](const Panel& p) { EXPECT_EQ(p.MariaDBWatcherDSN, "u:p@tcp(x)/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    c.Check(Load(c.Text + "\n"));
  }
}

TEST_F(ConfigTest, WatcherDSNFallsBackToTheAgentsFile) {
  // The newline at the end is what the expected value lacks: LoadPanel trims the file's text.
  WriteText(dir_.Join("dsn"), "user:pw@unix(/run/mysqld/mysqld.sock)/\n");
  auto p = LoadPanel(dir_.Join("absent.yaml"), dir_.Join("dsn"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MariaDBWatcherDSN, "user:pw@unix(/run/mysqld/mysqld.sock)/");

  WriteText(dir_.Join("config.yaml"), "mariadb_watcher_dsn: mine\n");
  p = LoadPanel(dir_.Join("config.yaml"), dir_.Join("dsn"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MariaDBWatcherDSN, "mine");
}

TEST_F(ConfigTest, UnreadableConfigFails) {
  // A directory opens but cannot be read.
  ASSERT_EQ(::mkdir(dir_.Join("dir.yaml").c_str(), 0755), 0);
  // The failure is not ErrNotExist, so LoadPanel reports it instead of using the defaults.
  EXPECT_FALSE(LoadPanel(dir_.Join("dir.yaml"), dir_.Join("no-dsn")));

  // The line is 13 + 70000 characters, beyond the 65535 that ReadKV allows.
  WriteText(dir_.Join("long.yaml"), "admin_email: " + std::string(70000, 'a') + "\n");
  EXPECT_FALSE(LoadPanel(dir_.Join("long.yaml"), dir_.Join("no-dsn")));
}

TEST_F(ConfigTest, LoadNode) {
  struct Case {
    std::string Text;  // empty: no file
    std::string WantType;
    std::string WantErr;
  };
  const std::vector<Case> cases = {
      {"node_type: main\n", "main", ""},
      {"node_type: 'mail'\nother: x\n", "mail", ""},
      {"node_type: Main\n", "", "unknown node_type \"Main\" (want main|mail)"},
      {"node_type:\n", "", "unknown node_type \"\" (want main|mail)"},
      {"role: main\n", "", "config: node_type missing from "},
      {"", "", "config: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string path = dir_.Join("node.yaml");
    ::unlink(path.c_str());
    // The cases share one path, so the file is removed above; otherwise the case without a text
    // would read the one left by the case before.
    if (!c.Text.empty()) WriteText(path, c.Text);
    auto t = LoadNode(path);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->str(), c.WantType);
    } else {
      ASSERT_FALSE(t);
      // Only the beginning is compared, because some messages go on with the path in the temporary
      // directory, which can differ between runs.
      EXPECT_TRUE(t.error().Message().starts_with(c.WantErr)) << t.error().Message();
    }
  }
  auto missing = LoadNode(dir_.Join("none.yaml"));
  ASSERT_FALSE(missing);
  // The cause stays visible through the "config" prefix; LoadPanel relies on this to tell a
  // missing file from a broken one.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace vestrion::config
