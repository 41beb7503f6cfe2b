#include "panel/internal/services/panelmeta/panelmeta.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::panelmeta {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, {.Mode = mode}));
}

int64_t CountNotes(store::sqlite::Database& db) {
  auto n = db.QueryRow(
      base::Context::Background(),
      [](const store::sqlite::Stmt& s) -> base::Result<int64_t> { return s.Int64(0); },
      "SELECT COUNT(*) FROM staged_notes");
  EXPECT_TRUE(n) << n.error().Message();
  return n ? *n : -1;
}

// Relative paths of everything below root, links not followed.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

class PanelMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(ctx_, root_.Join("panel.db"));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    ASSERT_TRUE(store_->DB().Exec(ctx_, "CREATE TABLE staged_notes (t TEXT)"));
    ASSERT_TRUE(store_->DB().Exec(ctx_, "INSERT INTO staged_notes VALUES ('a'), ('b')"));
  }

  base::Context ctx_;
  testutil::TempDir root_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(PanelMetaTest, StagesStateLessExclusionsWithAConsistentDatabaseCopy) {
  Write(root_.Join("backup.key"), "secret\n");
  Write(root_.Join("acme/x"), "challenge");
  Write(root_.Join("backup-stage/old"), "left over");
  Write(root_.Join("ssl/a/fullchain.pem"), "PEM", 0640);
  Write(root_.Join("acme-notes"), "not the acme directory");
  ASSERT_EQ(::symlink("ssl/a", root_.Join("current").c_str()), 0);
  ASSERT_EQ(::mkfifo(root_.Join("fifo").c_str(), 0600), 0);
  const std::string stage = root_.Join("backup-stage/panel-meta");

  auto staged = StageMetaAt(ctx_, store_->DB(), root_.path(), stage);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(*staged, stage);

  const std::set<std::string> tree = Tree(stage);
  const struct {
    std::string rel;
    bool staged;
  } cases[] = {
      {"panel.db", true},          {"ssl/a/fullchain.pem", true},
      {"metrics.db", true},        {"security.db", true},
      {"acme-notes", true},        {"current", true},
      {"panel.db-wal", false},     {"panel.db-shm", false},
      {"backup.key", false},       {"acme", false},
      {"acme/x", false},           {"backup-stage", false},
      {"backup-stage/old", false}, {"fifo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.contains(c.rel), c.staged) << c.rel;

  EXPECT_TRUE(fs::is_symlink(stage + "/current"));
  EXPECT_EQ(fs::read_symlink(stage + "/current"), "ssl/a");
  EXPECT_EQ(fs::status(stage + "/ssl/a/fullchain.pem").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(stage).permissions(), fs::perms::owner_all);

  // The copy is a database of its own holding what was committed.
  auto copy = store::Store::Open(ctx_, stage + "/panel.db");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(CountNotes((*copy)->DB()), 2);
}

TEST_F(PanelMetaTest, RestagingReplacesWhatAnEarlierStagingLeftAndCleanupRemovesIt) {
  // The quote must not break the statement; a stage inside the root is not copied into itself.
  const std::string stage = root_.Join("it's a stage");
  Write(stage + "/stale", "from an interrupted staging");
  auto staged = StageMetaAt(ctx_, store_->DB(), root_.path(), stage);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_FALSE(fs::exists(stage + "/stale"));
  EXPECT_TRUE(fs::exists(stage + "/panel.db"));

  ASSERT_TRUE(CleanupMetaStage(stage));
  EXPECT_TRUE(Tree(stage).empty()) << "nothing of the panel is left behind";
  fs::remove(stage);
  EXPECT_TRUE(CleanupMetaStage(stage)) << "a missing stage is no error";
}

// The stage lies in the agent's directory: the panel's user can use its own stage there but
// neither make nor remove it, so staging keeps the directory, and a stage it cannot write
// fails as a permission error that the pages word.
TEST_F(PanelMetaTest, StagingKeepsTheStageDirectoryAndFailsInWordsWhereItCannotWrite) {
  const std::string parent = root_.Join("backup-stage");
  const std::string stage = parent + "/panel-meta";
  ASSERT_TRUE(base::MkdirAll(stage, 0700));
  Write(stage + "/stale", "left");
  ASSERT_EQ(::chmod(parent.c_str(), 0511), 0);  // as the agent's: passable, not writable
  struct Restore {
    std::string dir;
    ~Restore() { ::chmod(dir.c_str(), 0700); }
  } restore{parent};
  ASSERT_TRUE(StageMetaAt(ctx_, store_->DB(), root_.path(), stage));
  ASSERT_TRUE(CleanupMetaStage(stage));
  EXPECT_TRUE(fs::is_directory(stage));

  // As another user than the stage's owner (the panel's user facing a stage root made), in a
  // child: the refusal comes before the database is touched.
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(stage.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto denied = StageMetaAt(ctx_, store_->DB(), root_.path(), stage);
    ::_exit(!denied && denied.error().Is(base::ErrPermission) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a stage its user cannot write is a permission error";
}

// The state directory holds the agent's state beside the panel's: root's notes of imports and
// restores and the services' secrets, which the panel's user may not read. Staging as that
// user takes what it may read (through its group too), leaves the agent's known state out and
// names anything else it could not read, rather than failing every snapshot on a host set up
// as an installation is.
TEST(PanelMetaForeignTest, StagingAsThePanelsUserPassesOverWhatOnlyOthersMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  constexpr uid_t kPanel = 65534;
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string src = dir.Join("state");
  const std::string stage = src + "/backup-stage/panel-meta";
  const auto own = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  Write(src + "/settings.json", "{}");
  Write(src + "/ssl/a/fullchain.pem", "PEM");
  Write(src + "/db-imports/u20001.json", "root's note");
  Write(src + "/rspamd-controller.pw", "secret");
  Write(src + "/root-only", "a file of root's that is none of the known state");
  Write(src + "/security-spool/watch.jsonl", "{}", 0660);
  ASSERT_TRUE(base::MkdirAll(stage, 0700));
  for (const std::string rel : {"", "/settings.json", "/ssl", "/ssl/a", "/ssl/a/fullchain.pem"})
    own(src + rel, kPanel, kPanel, rel.empty() || rel == "/ssl" || rel == "/ssl/a" ? 0755 : 0600);
  own(src + "/db-imports", 0, 0, 0700);
  own(src + "/root-only", 0, 0, 0600);
  own(src + "/security-spool", 0, kPanel, 02770);
  own(src + "/security-spool/watch.jsonl", 0, kPanel, 0660);
  own(src + "/backup-stage", 0, 0, 0711);
  own(stage, kPanel, kPanel, 0700);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kPanel, kPanel, kPanel) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(kPanel, kPanel, kPanel) != 0)
      ::_exit(2);
    const base::Context ctx;
    auto st = store::Store::Open(ctx, src + "/panel.db");
    if (!st) ::_exit(3);
    std::vector<std::string> passed_over;
    auto staged = StageMetaAt(ctx, (*st)->DB(), src, stage, &passed_over);
    if (!staged) ::_exit(1);
    // What is passed over is named, and nothing else.
    ::_exit(passed_over == std::vector<std::string>{"root-only"} ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 4) << "the entries passed over are not the ones named";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "staging as the panel's user failed";

  const std::set<std::string> tree = Tree(stage);
  const struct {
    std::string rel;
    bool staged;
  } cases[] = {
      {"panel.db", true},
      {"settings.json", true},
      {"metrics.db", true},  // the store's own, made by the panel's user
      {"ssl/a/fullchain.pem", true},
      {"security-spool/watch.jsonl", true},  // the group's to read
      {"db-imports", false},
      {"rspamd-controller.pw", false},
      {"root-only", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.contains(c.rel), c.staged) << c.rel;
}

TEST(CopyFileTest, CopiesBytesAndModeAndRefusesLinks) {
  testutil::TempDir dir;
  Write(dir.Join("src"), std::string(200000, 'x'), 0640);
  ASSERT_TRUE(CopyFile(dir.Join("src"), dir.Join("a/b/dst"), 0640));
  EXPECT_EQ(*base::ReadFile(dir.Join("a/b/dst")), std::string(200000, 'x'));
  EXPECT_EQ(fs::status(dir.Join("a")).permissions(), fs::perms::owner_all);

  Write(dir.Join("victim"), "keep");
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE(CopyFile(dir.Join("src"), dir.Join("link"), 0600));
  EXPECT_EQ(*base::ReadFile(dir.Join("victim")), "keep");
  EXPECT_FALSE(CopyFile(dir.Join("missing"), dir.Join("x"), 0600));
}

}  // namespace
}  // namespace vestrion::panelmeta
