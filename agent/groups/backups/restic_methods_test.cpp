// The restic methods of the backup group with real restic on a local repository, as root:
// restores confined to the account's home, and per-table database dumps against a private
// mariadbd (one for the binary). Homes and stages live below a temporary directory; test
// uids from 21000 up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/backups/backups.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

using Strings = std::vector<std::string>;

// Fixture that gives each test its own temporary directory with homes, repository, cache, state
// and stage below it, and a Handlers wired to those paths. Tests change a home directly on disk,
// call the handlers through the helpers here, and then look at the disk again. Only the static
// members, the skip reason and the uid counter, carry over from one test to the next.
class ResticMethodsTest : public ::testing::Test {
 protected:
  // Records why the tests cannot run, and SetUp turns that into a skip for each test. Root is
  // checked first, so its reason wins when restic is missing too.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
    } else if (!base::LookPath("restic")) {
      skip_ = "restic is not installed (Debian package restic)";
    }
  }

  // The order matters: the homes directory and the handlers must exist before ResticInit makes the
  // repository that the later calls use. A failed step ends the setup there.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Gives uids other than root the right to pass through the temporary directory to what lies
    // below it.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Homes().c_str(), 0755), 0);
    // Client() is virtual and is called here rather than in a constructor, so a derived fixture's
    // override is the one that answers.
    handlers_ = std::make_unique<Handlers>(
        Deps{.MariaDB = Client(),
             .Homes = Homes(),
             .Restic = {.Runner = &runner_, .CacheDir = tmp_.Join("cache"), .StateDir = tmp_.Join("state")},
             .StageRoot = tmp_.Join("stage")});
    ASSERT_TRUE(handlers_->ResticInit(ctx_, {.Repo = repo_}));
  }

  // The restic tests need no database, so the default is an empty client; DatabaseDumpTest
  // overrides it with its server's socket.
  virtual MariaDBClient Client() const { return {}; }

  // The addition yields the new value, so the first call returns 21010 and the second 21020. The
  // step of ten leaves uid + 1 free for a test that needs a second account, without meeting the
  // uid of another test.
  static uint32_t NextUID() {
    static std::atomic<uint32_t> next{21000};
    return next += 10;
  }
  std::string Homes() const { return tmp_.Join("home"); }
  // For uid 21010 the home is named u21010. The same "u" and uid begin the names of the account's
  // databases and of its stage directory.
  std::string HomeOf(uint32_t uid) const { return Homes() + "/u" + std::to_string(uid); }

  // Makes a small home with one site file and one mail file. The chown comes last because
  // everything before it is created by root; a test that adds files afterwards has to repeat it if
  // they are to be the account's.
  void MakeHome(uint32_t uid) {
    const std::string h = HomeOf(uid);
    ASSERT_TRUE(base::MkdirAll(h + "/public_html", 0755));
    ASSERT_TRUE(base::MkdirAll(h + "/Maildir/cur", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(h + "/public_html/index.html", "site"));
    ASSERT_TRUE(base::WriteFileAtomic(h + "/Maildir/cur/1", "mail"));
    ASSERT_EQ(std::system(base::Format("chown -R %d:%d %s", uid, uid, h).c_str()), 0);
  }

  // Returns the snapshot's id, or an empty string after recording a failure. It uses EXPECT
  // because a fatal ASSERT can't be used in a function that returns a value, so the test goes on
  // after a failed backup.
  std::string Backup(const std::string& src, Strings tags) {
    auto r = handlers_->ResticBackup(ctx_, {.Repo = repo_, .SrcPath = src, .Tags = std::move(tags)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->SnapshotID : "";
  }
  // Restores in place: with the target "/" the snapshot's absolute paths land where they came
  // from, and uid names the account whose home bounds them. Without includes the whole home is
  // asked for.
  base::Result<rpc::ResticRestoreResp> Restore(uint32_t uid, const std::string& id, Strings includes = {}) {
    return handlers_->ResticRestore(
        ctx_,
        {.Repo = repo_, .SnapshotID = id, .TargetDir = "/", .Includes = std::move(includes), .UID = uid});
  }
  // Describes the path itself, not what a link points to. The result starts zeroed, so a path that
  // can't be read shows uid 0 and no file type, and S_ISLNK is false for it.
  static struct stat Lstat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  // Returns the names sorted, so that comparisons don't depend on directory order. A directory
  // that is missing or can't be read gives the same empty list as an empty one; a check for
  // "empty" therefore also passes when the directory is gone.
  static Strings Entries(const std::string& dir) {
    Strings out;
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return out;
    auto entries = base::ReadDirAt(fd.get());
    if (!entries) return out;
    for (auto& e : *entries) out.push_back(e.Name);
    std::ranges::sort(out);
    return out;
  }

  // Empty means the tests run. It is static because the suite setup, which has no test object,
  // fills it in.
  inline static std::string skip_;
  // Has to stay above repo_, whose initializer calls tmp_.Join: members are initialized in the
  // order they are declared.
  testutil::TempDir tmp_;
  base::ExecRunner runner_;
  rpc::ResticRepoWire repo_{.URL = tmp_.Join("repo"), .Password = "repo-pw", .Env = {}};
  base::Context ctx_ = base::Context::Background();
  // Declared after runner_, to which it was given a pointer, so it is destroyed before the runner.
  std::unique_ptr<Handlers> handlers_;
};

// Follows one snapshot through init, listing, ls and forget, then checks two refusals and a
// restore to a separate target. The steps build on each other: the id made here is still needed at
// the end.
TEST_F(ResticMethodsTest, MethodsAnswerTheirRecords) {
  EXPECT_TRUE(handlers_->ResticInit(ctx_, {.Repo = repo_})) << "an existing repository";
  auto empty = handlers_->ResticSnapshots(ctx_, {.Repo = repo_});
  ASSERT_TRUE(empty) << empty.error().Message();
  // No snapshots is an empty array on the wire, unlike the empty ls further down, whose paths are
  // null.
  EXPECT_EQ(*base::json::Marshal(*empty), R"({"snapshots":[]})");

  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string id = Backup(HomeOf(uid), {"account=u" + std::to_string(uid), "component=files"});
  // The snapshot carries two tags and the filter names one of them, so a match on a single tag is
  // enough.
  auto listed = handlers_->ResticSnapshots(ctx_, {.Repo = repo_, .Tags = {"component=files"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Snapshots.size(), 1U);
  EXPECT_EQ(listed->Snapshots[0].Paths, Strings{HomeOf(uid)});
  // The record sent back has no username field.
  EXPECT_EQ(base::json::Marshal(listed->Snapshots[0])->find("username"), std::string::npos);
  auto ls =
      handlers_->ResticLs(ctx_, {.Repo = repo_, .SnapshotID = id, .SubPath = HomeOf(uid) + "/public_html"});
  ASSERT_TRUE(ls) << ls.error().Message();
  // The listing holds the asked directory itself as well as what lies below it.
  EXPECT_EQ(ls->Paths, (Strings{HomeOf(uid) + "/public_html", HomeOf(uid) + "/public_html/index.html"}));
  // A path the snapshot doesn't hold is a success with no paths, not an error.
  auto none = handlers_->ResticLs(ctx_, {.Repo = repo_, .SnapshotID = id, .SubPath = "/nowhere"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*base::json::Marshal(*none), R"({"paths":null})");
  // With one snapshot and KeepLast 3 nothing is due for removal, which the restores below rely on.
  EXPECT_TRUE(handlers_->ResticForget(ctx_, {.Repo = repo_, .KeepLast = 3, .Tags = {"component=files"}}));

  // restic's own code hooks are not for a request to set.
  auto hooked = handlers_->ResticSnapshots(
      ctx_,
      {.Repo = {.URL = repo_.URL, .Password = "", .Env = {{"RESTIC_PASSWORD_COMMAND", "touch /tmp/x"}}}});
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().Message(),
            "restic: environment variable \"RESTIC_PASSWORD_COMMAND\" is not allowed");
  // Written as root at the snapshot's own places, "/" needs the account it belongs to.
  auto root = handlers_->ResticRestore(ctx_, {.Repo = repo_, .SnapshotID = id, .TargetDir = "//"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "restic restore: target \"/\" needs the account's uid");
  // Any other target takes the snapshot's absolute paths below it, given to the target's
  // owner (the panel's stage of a snapshot from another server).
  ASSERT_EQ(::mkdir(tmp_.Join("t").c_str(), 0700), 0);
  // The uid and gid differ, so mixing them up would show, and both lie below the range NextUID
  // hands out.
  ASSERT_EQ(::chown(tmp_.Join("t").c_str(), 20999, 20998), 0);
  ASSERT_TRUE(handlers_->ResticRestore(ctx_, {.Repo = repo_, .SnapshotID = id, .TargetDir = tmp_.Join("t")}));
  const std::string restored = tmp_.Join("t") + HomeOf(uid) + "/public_html/index.html";
  EXPECT_EQ(*base::ReadFile(restored), "site");
  EXPECT_EQ(Lstat(restored).st_uid, 20999U);
  EXPECT_EQ(Lstat(restored).st_gid, 20998U);
  // The directories on the way down to the file change owner too, not just the file.
  EXPECT_EQ(Lstat(tmp_.Join("t") + HomeOf(uid)).st_uid, 20999U);
}

// Restores twice from one snapshot: first a single directory, to show what an include leaves
// alone, then the whole home.
TEST_F(ResticMethodsTest, RestoreBringsBackTheHomeOwnedByItsAccount) {
  const uint32_t uid = NextUID();
  MakeHome(uid);
  // A home is in the web servers' group; what comes back into it is in the account's own.
  constexpr gid_t kWebGroup = 33;
  // Only the home directory itself gets the other group; what lies in it keeps the account's gid
  // from MakeHome, so the two can be told apart after the restore.
  ASSERT_EQ(::chown(HomeOf(uid).c_str(), uid, kWebGroup), 0);
  const std::string id = Backup(HomeOf(uid), {});
  // One file is deleted inside the coming include and one is changed outside it. The first must
  // come back and the second must stay as changed until the restore without includes.
  ASSERT_EQ(::unlink((HomeOf(uid) + "/public_html/index.html").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(HomeOf(uid) + "/Maildir/cur/1", "changed"));
  auto ok = Restore(uid, id, {HomeOf(uid) + "/public_html"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/public_html/index.html"), "site");
  EXPECT_EQ(Lstat(HomeOf(uid) + "/public_html/index.html").st_uid, uid);
  EXPECT_EQ(Lstat(HomeOf(uid) + "/public_html/index.html").st_gid, uid);
  EXPECT_EQ(Lstat(HomeOf(uid) + "/public_html").st_gid, uid);
  EXPECT_EQ(Lstat(HomeOf(uid)).st_gid, kWebGroup) << "the home keeps its own";
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/Maildir/cur/1"), "changed") << "not included";
  ASSERT_TRUE(Restore(uid, id));
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/Maildir/cur/1"), "mail");
  EXPECT_EQ(Entries(Homes()), Strings{"u" + std::to_string(uid)}) << "the stage is gone";
}

// Tries three ways out of the home: a link the account put in place of a directory, an include
// that names another place, and a snapshot that belongs to another account.
TEST_F(ResticMethodsTest, RestoreNeverWritesOutsideTheAccountsHome) {
  const uint32_t uid = NextUID();
  const uint32_t other = uid + 1;
  MakeHome(uid);
  MakeHome(other);
  const std::string mine = Backup(HomeOf(uid), {});
  const std::string theirs = Backup(HomeOf(other), {});

  // The account replaced its public_html with a link to a directory it must not write
  // (standing in for /etc).
  const std::string outside = tmp_.Join("etc");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // The real directory has to go first, since symlink fails on a name that exists.
  ASSERT_EQ(std::system(("rm -rf " + HomeOf(uid) + "/public_html").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (HomeOf(uid) + "/public_html").c_str()), 0);
  // The restore reports failure because public_html can't be written. The link must neither be
  // followed, which would fill the outside directory, nor be replaced by a directory.
  EXPECT_FALSE(Restore(uid, mine));
  EXPECT_TRUE(Entries(outside).empty());
  EXPECT_TRUE(S_ISLNK(Lstat(HomeOf(uid) + "/public_html").st_mode));
  EXPECT_EQ(*base::ReadFile(HomeOf(uid) + "/Maildir/cur/1"), "mail") << "the rest comes back all the same";

  struct Case {
    const char* name;
    std::string include;
  };
  // The third case guards the path boundary: for uid 21010 it is .../u210100, which begins with
  // the string .../u21010 but is a different directory. The fourth begins with the home and a
  // slash, yet its ".." leads to the other home, so a comparison of prefixes alone would accept
  // it.
  const std::vector<Case> refused = {
      {"another path", "/etc/passwd"},
      {"another home", HomeOf(other) + "/public_html"},
      {"a home that shares the prefix", HomeOf(uid) + "0"},
      {"a way up", HomeOf(uid) + "/../u" + std::to_string(other)},
      {"relative", "public_html"},
  };
  for (const Case& c : refused) {
    auto r = Restore(uid, mine, {c.include});
    ASSERT_FALSE(r) << c.name;
    // The message quotes the include as it was given, ".." and all, and names the home it had to
    // lie in.
    EXPECT_EQ(r.error().Message(),
              base::Format("restic restore: include %q lies outside %s", c.include, HomeOf(uid)))
        << c.name;
  }

  // Another account's snapshot has nothing of this home; its own home is left alone.
  ASSERT_TRUE(base::WriteFileAtomic(HomeOf(other) + "/Maildir/cur/1", "theirs now"));
  // The other home's file was changed after its backup, so a restore that wrote there would bring
  // "mail" back and be noticed.
  auto cross = Restore(uid, theirs);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().Message(),
            base::Format("restic restore: snapshot %s holds nothing below %s", theirs, HomeOf(uid)));
  EXPECT_EQ(*base::ReadFile(HomeOf(other) + "/Maildir/cur/1"), "theirs now");
  EXPECT_EQ(Entries(HomeOf(uid) + "/Maildir/cur"), Strings{"1"});
}

// An include is checked as the path it spells, and restic restores that path alone: glob
// characters in it name no other file (a quarantined directory behind "[.]", a site behind "*").
TEST_F(ResticMethodsTest, AnIncludeRestoresThePathItSpellsAlone) {
  // The home gets a directory .q and a file literally named [.]q. Read as a pattern, "[.]q"
  // matches ".q", so an include passed on without escaping could bring back the directory instead
  // of the file.
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string h = HomeOf(uid);
  ASSERT_TRUE(base::MkdirAll(h + "/.q", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/.q/held", "quarantined"));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/[.]q", "plain"));
  // Repeats the chown for the entries made as root since MakeHome.
  ASSERT_EQ(std::system(base::Format("chown -R %d:%d %s", uid, uid, h).c_str()), 0);
  const std::string id = Backup(h, {});
  // The single quotes keep the shell from reading [.]q as a pattern of its own.
  ASSERT_EQ(std::system(("rm -rf " + h + "/.q " + h + "/public_html '" + h + "/[.]q'").c_str()), 0);

  // As patterns, the last two would match public_html and .q. As plain names they match nothing in
  // the snapshot, so the restore has to fail rather than bring those back.
  const struct {
    std::string include;
    bool restores;
  } cases[] = {
      {h + "/[.]q", true},
      {h + "/public_*", false},
      {h + "/?q", false},
  };
  // Uses lstat so that a link counts as present even when its target is missing.
  const auto present = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  // The cases share one home: the first brings [.]q back, and the check after the loop shows that
  // the two failed restores left it alone.
  for (const auto& c : cases) {
    auto r = Restore(uid, id, {c.include});
    EXPECT_EQ(static_cast<bool>(r), c.restores) << c.include;
    EXPECT_FALSE(present(h + "/.q")) << c.include;
    EXPECT_FALSE(present(h + "/public_html")) << c.include;
  }
  EXPECT_EQ(base::ReadFile(h + "/[.]q").value_or(""), "plain");
}

// What an account left in its home for the snapshot, links to root's files and into another
// home, comes back as links at most: neither restic nor the copy into the home follows them.
TEST_F(ResticMethodsTest, LinksInASnapshotAreNeverFollowed) {
  const uint32_t uid = NextUID();
  const uint32_t other = uid + 1;
  MakeHome(uid);
  MakeHome(other);
  const std::string secret = tmp_.Join("shadow");
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root's secret", {.Mode = 0600}));
  ASSERT_TRUE(base::WriteFileAtomic(HomeOf(other) + "/private", "theirs", {.Mode = 0600}));
  // Three kinds of link: an absolute one to a file, an absolute one to a directory, and a relative
  // one that climbs out of the home with "..".
  const std::vector<std::pair<std::string, std::string>> links = {
      {"steal", secret}, {"peer", HomeOf(other)}, {"up", "../u" + std::to_string(other) + "/private"}};
  for (const auto& [name, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), (HomeOf(uid) + "/" + name).c_str()), 0) << name;
  const std::string id = Backup(HomeOf(uid), {});
  // Removed before the restore, so whatever stands under these names afterwards was put there by
  // it.
  for (const auto& [name, target] : links) ASSERT_EQ(::unlink((HomeOf(uid) + "/" + name).c_str()), 0);

  // Links that lead out of the home are refused; the rest of the home comes back.
  auto restored = Restore(uid, id);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().Message().find("refusing"), std::string::npos) << restored.error().Message();
  EXPECT_EQ(base::ReadFile(HomeOf(uid) + "/public_html/index.html").value_or(""), "site");
  // Two outcomes are accepted for each name: nothing there, or a link. A regular file or a
  // directory would mean that a target had been copied.
  for (const auto& [name, target] : links) {
    struct stat st {};
    if (::lstat((HomeOf(uid) + "/" + name).c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " came back as something else than a link";
    }
  }
  EXPECT_EQ(*base::ReadFile(secret), "root's secret");
  EXPECT_EQ(*base::ReadFile(HomeOf(other) + "/private"), "theirs");
  // The three are public_html and Maildir from MakeHome and the file named private.
  EXPECT_EQ(Entries(HomeOf(other)).size(), 3U) << "nothing new in the other home";
}

// Root reads the home by its paths while the account changes it: a directory swapped, again and
// again during the backups, for a link to a root-only directory of files of the same names, and
// a plain link to /etc/shadow. No snapshot holds a byte of a root-only file, nor the name of one.
TEST_F(ResticMethodsTest, ABackupNeverReadsThroughALinkTheAccountSwapsIn) {
  // Many files keep each backup inside the directory for longer and give a swap more chances to
  // fall between two of its steps; several backups repeat the race.
  constexpr int kFiles = 300;
  constexpr int kBackups = 6;
  const uint32_t uid = NextUID();
  MakeHome(uid);
  const std::string home = HomeOf(uid);
  const std::string root_only = tmp_.Join("root-only");
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  ASSERT_TRUE(base::MkdirAll(home + "/d", 0755));
  for (int i = 0; i < kFiles; ++i) {
    // Gives /f000 to /f299, with the slash that joins the name to either directory. Equal names on
    // both sides mean that a file listed in one directory can be opened in the other after a swap.
    const std::string name = base::Format("/f%03d", i);
    ASSERT_TRUE(base::WriteFileAtomic(root_only + name, "root-only-secret", {.Mode = 0600}));
    ASSERT_TRUE(base::WriteFileAtomic(home + "/d" + name, "decoy"));
  }
  // This name exists only behind the link, so finding it in a snapshot shows that the directory
  // was listed through the link, even if no content was read.
  ASSERT_TRUE(base::WriteFileAtomic(root_only + "/root-only-name", "root-only-secret", {.Mode = 0600}));
  ASSERT_EQ(std::system(base::Format("chown -R %d:%d %s", uid, uid, home).c_str()), 0);
  ASSERT_EQ(::symlink("/etc/shadow", (home + "/steal").c_str()), 0);
  // Must not be empty: below, a file that can't be read counts as empty content and would then
  // equal it.
  const std::string shadow = base::ReadFile("/etc/shadow").value_or("");
  ASSERT_FALSE(shadow.empty());

  // The directory and a link beside it trade places atomically, so that d is the link about
  // half of the time the backups run.
  const std::string d = home + "/d";
  const std::string link = home + "/d.link";
  ASSERT_EQ(::symlink(root_only.c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> swaps{0};
  std::thread account([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so neither is missing at any moment and a
      // backup doesn't fail merely because d is gone.
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  for (int i = 0; i < kBackups; ++i) {
    // A backup that met a swapped path fails its files and may still keep a snapshot.
    (void)handlers_->ResticBackup(ctx_, {.Repo = repo_, .SrcPath = home});
  }
  // The thread is joined before the next ASSERT, because a fatal assertion returns from the test
  // and destroying a std::thread that is still joinable ends the process.
  stop = true;
  account.join();
  // Without a single swap the checks below would pass without having tested the race.
  ASSERT_GT(swaps.load(), 0);

  auto snapshots = handlers_->ResticSnapshots(ctx_, {.Repo = repo_});
  ASSERT_TRUE(snapshots) << snapshots.error().Message();
  ASSERT_FALSE(snapshots->Snapshots.empty());
  for (const auto& snap : snapshots->Snapshots) {
    // Each snapshot is restored into a directory of its own. The target isn't "/", so no uid is
    // needed and the live home stays out of the comparison.
    const std::string target = tmp_.Join("check-" + snap.ShortID);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_TRUE(handlers_->ResticRestore(ctx_, {.Repo = repo_, .SnapshotID = snap.ID, .TargetDir = target}));
    bool site = false;
    // By default this iterator doesn't descend into links to directories. A snapshot that kept d
    // as a link therefore doesn't lead the walk into the real root-only directory.
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      EXPECT_EQ(e.path().filename().string().find("root-only"), std::string::npos) << e.path();
      if (e.path().filename() == "steal") {
        EXPECT_TRUE(e.is_symlink()) << "the link is kept as a link";
      }
      // is_regular_file follows links, so it is true for the link to /etc/shadow; without the
      // second test the loop would read the real file and report a leak that isn't in the
      // snapshot.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string content = base::ReadFile(e.path().string()).value_or("");
      EXPECT_EQ(content.find("root-only-secret"), std::string::npos) << e.path();
      EXPECT_NE(content, shadow) << e.path();
      // index.html lies outside the swapped directory, so it must be in every snapshot; this rules
      // out one that passes only because it is empty.
      site = site || e.path().filename() == "index.html";
    }
    EXPECT_TRUE(site) << snap.ShortID << ": the backup read the home";
  }
}

// --- per-table database dumps ------------------------------------------------------------

class DatabaseDumpTest : public ResticMethodsTest {
 protected:
  // Hides the base's static function of the same name, so it has to call it. Its result is checked
  // next, so that no server is started for tests that will be skipped.
  static void SetUpTestSuite() {
    ResticMethodsTest::SetUpTestSuite();
    if (!skip_.empty()) return;
    auto server = mariadbtest::Server::Start();
    // A server that isn't installed is a reason to skip. Any other failure to start goes to
    // failure_, and SetUp then fails the tests with it.
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : failure_) = server.error().Message();
      return;
    }
    server_ = std::move(*server);
  }
  // Destroys the server at the end of the suite instead of leaving it to the destruction of static
  // objects.
  static void TearDownTestSuite() { server_.reset(); }
  // The skip is checked first because server_ is also null then and the assertion would fail. The
  // assertion comes before the base's SetUp, which builds the handlers from the server's socket.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << failure_;
    ResticMethodsTest::SetUp();
  }
  MariaDBClient Client() const override {
    return {.Socket = server_ ? server_->Socket() : "", .User = "root"};
  }
  // Setup statements return nothing, so the tests compare the answer with an empty string to see
  // that they worked.
  std::string Admin(const std::string& sql) { return server_->Admin({sql}); }
  // Opens a connection for each query, so the answer doesn't depend on the state of an earlier
  // session.
  std::string Query(const std::string& sql) {
    mariadbtest::Client c(server_->Socket(), "root", "");
    return c.Query(sql);
  }

  // MakeDatabases makes the account's two databases, a and b, with rows in every table.
  void MakeDatabases(uint32_t uid) {
    // The "u", the uid and the underscore together mark a database as the account's, for example
    // u21010_a.
    const std::string a = base::Format("u%d_a", uid);
    const std::string b = base::Format("u%d_b", uid);
    for (const std::string& sql :
         Strings{"CREATE DATABASE " + a, "CREATE DATABASE " + b,
                 "CREATE TABLE " + a + ".t1 (id INT PRIMARY KEY, v TEXT)",
                 "CREATE TABLE " + a + ".t2 (id INT PRIMARY KEY, v TEXT)",
                 "CREATE TABLE " + b + ".t3 (id INT PRIMARY KEY)",
                 "INSERT INTO " + a + ".t1 VALUES (1,'one'),(2,'two')",
                 "INSERT INTO " + a + ".t2 VALUES (1,'x')", "INSERT INTO " + b + ".t3 VALUES (3)",
                 // Names a file system would read as a way out of the stage, or a program as an option.
                 "CREATE TABLE " + a + ".`a/../../x` (id INT)", "CREATE TABLE " + a + ".`-x` (id INT)"})
      ASSERT_EQ(Admin(sql), "") << sql;
  }

  // Empty lists mean no filter. create_missing is off by default, and then a database that is gone
  // is reported rather than made again.
  base::Result<rpc::RestoreDatabasesResp> RestoreDBs(uint32_t uid, const std::string& id, Strings dbs = {},
                                                     Strings tables = {}, bool create_missing = false) {
    return handlers_->RestoreDatabases(ctx_, {.UID = uid,
                                              .Repo = repo_,
                                              .SnapshotID = id,
                                              .OnlyDatabases = dbs,
                                              .OnlyTables = tables,
                                              .CreateMissing = create_missing});
  }
  bool DatabaseExists(const std::string& db) {
    return Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") == "1";
  }

  // Shared by the whole suite, so databases outlive the test that made them; the fresh uid of each
  // test keeps their names apart.
  inline static std::unique_ptr<mariadbtest::Server> server_;
  inline static std::string failure_;
};

TEST_F(DatabaseDumpTest, BacksUpEachTableOfTheAccountsDatabasesOnly) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  // Two near misses: a database of the next uid, and one that has the account's "u" and uid but
  // not the underscore after it. The count of two below shows that neither was taken.
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%d_z", uid + 1)), "");
  ASSERT_EQ(Admin(base::Format("CREATE DATABASE u%dx", uid)), "");

  auto r = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_, .Tags = {"component=databases"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Databases, 2);
  EXPECT_GT(r->BytesDumped, 0);
  // Snapshots keep absolute paths, so the dumps are listed under the stage directory they were
  // written to, although it has been removed by then.
  const std::string stage = base::Format("%s/u%d/databases", tmp_.Join("stage"), uid);
  auto ls = handlers_->ResticLs(ctx_, {.Repo = repo_, .SnapshotID = r->SnapshotID});
  ASSERT_TRUE(ls);
  Strings files;
  for (const std::string& p : ls->Paths) {
    // The 9 is the length of "/mariadb/", so what remains is relative to it, such as
    // u21010_a/t1.sql.
    if (p.starts_with(stage + "/mariadb/")) files.push_back(p.substr(stage.size() + 9));
  }
  std::ranges::sort(files);
  const std::string a = base::Format("u%d_a", uid);
  const std::string b = base::Format("u%d_b", uid);
  // Each database has a directory with one schema file and one file for each dumped table. The two
  // tables with odd names have no file here.
  EXPECT_EQ(files, (Strings{a, a + "/__schema.sql", a + "/t1.sql", a + "/t2.sql", b, b + "/__schema.sql",
                            b + "/t3.sql"}));
  EXPECT_FALSE(base::ReadFile(tmp_.Join("stage") + "/x.sql")) << "no name leaves the stage";
  EXPECT_TRUE(Entries(base::Format("%s/u%d", tmp_.Join("stage"), uid)).empty()) << "the stage is removed";

  // An account without databases is a success with an empty snapshot id, not an error.
  const uint32_t empty = NextUID();
  auto none = handlers_->BackupDatabases(ctx_, {.UID = empty, .Repo = repo_});
  ASSERT_TRUE(none);
  EXPECT_EQ(*base::json::Marshal(*none), R"({"snapshot_id":"","databases":0,"bytes_dumped":0})");
  EXPECT_EQ(handlers_->BackupDatabases(ctx_, {.UID = 0, .Repo = repo_}).error().Message(), "uid required");
}

TEST_F(DatabaseDumpTest, ADeadlineEndsADumpThatWaits) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  // Another session's write lock keeps mysqldump waiting for the table.
  mariadbtest::Client holder(server_->Socket(), "root", "");
  // The lock lasts as long as this session, so holder has to stay open until the backup has
  // returned.
  ASSERT_EQ(holder.Query(base::Format("LOCK TABLES u%d_a.t1 WRITE", uid)), "");
  const auto start = std::chrono::steady_clock::now();
  auto r = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_, .TimeoutSeconds = 2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  // Far above the two seconds asked for, to leave room on a slow machine, but still proof that the
  // dump ended by itself: the lock is held until the test ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The stage is removed after a failed backup as well.
  EXPECT_TRUE(Entries(base::Format("%s/u%d", tmp_.Join("stage"), uid)).empty());
}

TEST_F(DatabaseDumpTest, RestoresAllChosenDatabasesOrChosenTables) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  const std::string a = base::Format("u%d_a", uid);
  const std::string b = base::Format("u%d_b", uid);
  auto snap = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_});
  ASSERT_TRUE(snap) << snap.error().Message();
  const std::string id = snap->SnapshotID;
  // Damages each table in its own way: t1 loses a row, t2 gets another definition, t3 loses its
  // rows. It can run again after a restore, and the second part of the test does so.
  auto spoil = [&] {
    for (const std::string& sql :
         Strings{"DELETE FROM " + a + ".t1 WHERE id = 2", "DROP TABLE " + a + ".t2",
                 "CREATE TABLE " + a + ".t2 (other INT)", "DELETE FROM " + b + ".t3"})
      ASSERT_EQ(Admin(sql), "") << sql;
  };
  // Tells the two definitions of t2 apart: "id,v" is the one in the dump, "other" the one spoil
  // leaves.
  auto t2_columns = [&] {
    return Query(
        "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = '" +
        a + "' AND TABLE_NAME = 't2'");
  };

  spoil();
  auto whole = RestoreDBs(uid, id);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->DatabasesRestored, 2);
  // t1, t2 and t3; the two tables with odd names aren't counted.
  EXPECT_EQ(whole->TablesRestored, 3);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + a + ".t1"), "2");
  EXPECT_EQ(Query("SELECT v FROM " + a + ".t2"), "x");
  EXPECT_EQ(Query("SELECT id FROM " + b + ".t3"), "3");

  spoil();
  auto by_db = RestoreDBs(uid, id, {b});
  ASSERT_TRUE(by_db);
  EXPECT_EQ(by_db->DatabasesRestored, 1);
  EXPECT_EQ(Query("SELECT id FROM " + b + ".t3"), "3");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + a + ".t1"), "1") << "a is left as it is";

  // Listed tables come back to their definition and rows; the others keep theirs.
  auto by_table = RestoreDBs(uid, id, {a, b}, {a + ".t1"});
  ASSERT_TRUE(by_table) << by_table.error().Message();
  EXPECT_EQ(by_table->TablesRestored, 2);  // a.t1 and all of b
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + a + ".t1"), "2");
  // Still the table from the second spoil, so the schema step for t1 didn't touch its neighbour.
  EXPECT_EQ(t2_columns(), "other");

  // A files snapshot, or the account's own snapshot under another uid, holds no dumps of it.
  const std::string home = tmp_.Join("files");
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  const std::string files = Backup(home, {});
  // The dumps are looked for at the stage path of the uid asked for, below the restore directory,
  // hence the stage directory twice in the message. Neither snapshot holds that path: one has only
  // files, the other has the dumps under a different uid.
  for (const auto& [who, snapshot] : {std::pair{uid, files}, std::pair{uid + 1, id}}) {
    auto r = RestoreDBs(who, snapshot);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().Message().starts_with(base::Format("read mariadb root %s/u%d/restore-databases%s/u%d/",
                                                     tmp_.Join("stage"), who, tmp_.Join("stage"), who)))
        << r.error().Message();
  }
  // No database user whose name begins with vra_imp_ is left after the restores above, failed ones
  // included. The backslashes make the underscores literal, since in LIKE a bare one matches any
  // character.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_imp\\_%'"), "0");
  EXPECT_TRUE(Entries(base::Format("%s/u%d", tmp_.Join("stage"), uid)).empty());
}

// The databases of an account that is gone from the host (one being rebuilt) come back whole
// from the dumps.
TEST_F(DatabaseDumpTest, RestoresDatabasesThatAreGone) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  const std::string a = base::Format("u%d_a", uid);
  const std::string b = base::Format("u%d_b", uid);
  auto snap = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_});
  ASSERT_TRUE(snap) << snap.error().Message();
  for (const std::string& db : {a, b}) ASSERT_EQ(Admin("DROP DATABASE " + db), "") << db;

  // The last argument is create_missing, without which both databases would be reported as not
  // existing.
  auto r = RestoreDBs(uid, snap->SnapshotID, {}, {}, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DatabasesRestored, 2);
  EXPECT_EQ(r->TablesRestored, 3);
  EXPECT_EQ(Query("SELECT GROUP_CONCAT(v ORDER BY id) FROM " + a + ".t1"), "one,two");
  EXPECT_EQ(Query("SELECT v FROM " + a + ".t2"), "x");
  EXPECT_EQ(Query("SELECT id FROM " + b + ".t3"), "3");
}

// A database the account deleted (its slot freed) does not come back from an older snapshot
// of the account's own: made again, it would be one the panel neither lists nor counts. Whole
// databases and chosen tables alike; the account's other databases restore.
TEST_F(DatabaseDumpTest, ADeletedDatabaseIsNotMadeAgainByTheAccountsRestore) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  const std::string a = base::Format("u%d_a", uid);
  const std::string b = base::Format("u%d_b", uid);
  auto snap = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_});
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(Admin("DROP DATABASE " + b), "");
  ASSERT_EQ(Admin("DELETE FROM " + a + ".t1"), "");

  // The counts follow from a having two dumped tables, t1 and t2. In the last case the table list
  // names only b, so a is restored whole and gives 2, while b still can't be restored.
  const struct {
    std::string name;
    Strings dbs, tables;
    int64_t tables_restored;
  } cases[] = {
      {"the whole snapshot", {}, {}, 2},
      {"the deleted database by name", {b}, {}, 0},
      {"a table of the deleted database", {a, b}, {b + ".t3"}, 2},
  };
  for (const auto& c : cases) {
    auto r = RestoreDBs(uid, snap->SnapshotID, c.dbs, c.tables);
    // A database that is gone doesn't fail the call; it is listed in Failed under its name, and
    // the others go on.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(DatabaseExists(b)) << c.name;
    ASSERT_EQ(r->Failed.size(), 1U) << c.name << ": " << *base::json::Marshal(r->Failed);
    EXPECT_EQ(r->Failed.at(b), "database does not exist") << c.name;
    EXPECT_EQ(r->TablesRestored, c.tables_restored) << c.name;
    // Only a can come back, so the count is 1 except where b alone was asked for.
    EXPECT_EQ(r->DatabasesRestored, c.dbs == Strings{b} ? 0 : 1) << c.name;
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + a + ".t1"), "2");
}

// A database that does not come back whole is named with its cause, beside those that do;
// the triggers of those that do belong to the account's own user and fire. A view over
// another of the account's databases comes back; one over another account's does not.
TEST_F(DatabaseDumpTest, ADatabaseThatDoesNotComeBackIsNamedWithItsCause) {
  const uint32_t uid = NextUID();
  MakeDatabases(uid);
  const std::string a = base::Format("u%d_a", uid);
  const std::string b = base::Format("u%d_b", uid);
  const std::string c = base::Format("u%d_c", uid);
  // Another account's database, whose name the account's prefix would match as a pattern.
  const std::string peer = base::Format("u%d1_z", uid);
  // The account's user gets rights on a and b only. It has none on the peer's database, and that
  // is what must stop the view in c.
  for (const std::string& sql : Strings{
           base::Format("CREATE USER u%d@localhost", uid),
           base::Format("GRANT ALL ON %s.* TO u%d@localhost", a, uid),
           base::Format("GRANT ALL ON %s.* TO u%d@localhost", b, uid),
           "CREATE TRIGGER " + a + ".up BEFORE INSERT ON " + a + ".t1 FOR EACH ROW SET NEW.v = UPPER(NEW.v)",
           // b reads a table of a, another database of the account's own.
           "CREATE VIEW " + b + ".across AS SELECT id FROM " + a + ".t1",
           // c reads another account's table.
           "CREATE DATABASE " + peer, "CREATE TABLE " + peer + ".t (id INT)", "CREATE DATABASE " + c,
           "CREATE VIEW " + c + ".theirs AS SELECT id FROM " + peer + ".t"})
    ASSERT_EQ(Admin(sql), "") << sql;
  auto snap = handlers_->BackupDatabases(ctx_, {.UID = uid, .Repo = repo_});
  ASSERT_TRUE(snap) << snap.error().Message();
  // The peer's database stays, so the view in c fails for lack of rights and not because its table
  // is missing.
  for (const std::string& db : {a, b, c}) ASSERT_EQ(Admin("DROP DATABASE " + db), "") << db;

  auto r = RestoreDBs(uid, snap->SnapshotID, {}, {}, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DatabasesRestored, 2);
  ASSERT_EQ(r->Failed.size(), 1U) << *base::json::Marshal(r->Failed);
  ASSERT_TRUE(r->Failed.contains(c));
  // The cause names the step that failed first and then the server's own message.
  EXPECT_TRUE(r->Failed.at(c).starts_with("definitions: ")) << r->Failed.at(c);
  EXPECT_NE(r->Failed.at(c).find("denied"), std::string::npos) << r->Failed.at(c);
  // The view gives a's two ids, so it was made again and reads the restored t1 across databases.
  EXPECT_EQ(Query("SELECT GROUP_CONCAT(id ORDER BY id) FROM " + b + ".across"), "1,2");
  EXPECT_EQ(Query("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" + b + "'"),
            base::Format("u%d@localhost", uid));
  ASSERT_EQ(Admin("DROP DATABASE " + peer), "");
  EXPECT_EQ(Query("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + a + "'"),
            base::Format("u%d@localhost", uid));
  EXPECT_EQ(Query("SELECT GROUP_CONCAT(v ORDER BY id) FROM " + a + ".t1"), "one,two")
      << "loading the rows fired no trigger";
  // The trigger wasn't run for the loaded rows but works for new ones: 'three' is stored as THREE.
  ASSERT_EQ(Admin("INSERT INTO " + a + ".t1 VALUES (3, 'three')"), "");
  EXPECT_EQ(Query("SELECT v FROM " + a + ".t1 WHERE id = 3"), "THREE");
}

// Snapshots made before table files left their triggers out (each table file then makes its
// triggers again) restore the same way.
TEST_F(DatabaseDumpTest, SnapshotsWithTriggersInTheTableFilesRestore) {
  const uint32_t uid = NextUID();
  const std::string a = base::Format("u%d_a", uid);
  for (const std::string& sql : Strings{
           "CREATE DATABASE " + a, "CREATE TABLE " + a + ".t1 (id INT PRIMARY KEY, v TEXT)",
           "INSERT INTO " + a + ".t1 VALUES (1,'one')",
           "CREATE TRIGGER " + a + ".up BEFORE INSERT ON " + a + ".t1 FOR EACH ROW SET NEW.v = UPPER(NEW.v)"})
    ASSERT_EQ(Admin(sql), "") << sql;
  // Has to be the same path BackupDatabases uses for this uid, because a restore looks for the
  // dumps there inside the snapshot.
  const std::string stage = base::Format("%s/u%d/databases", tmp_.Join("stage"), uid);
  ASSERT_TRUE(base::MkdirAll(stage + "/mariadb/" + a, 0700));
  const std::string dump = "mysqldump --socket=" + server_->Socket() +
                           " --user=root --single-transaction --no-tablespaces --skip-comments ";
  // The schema file holds the trigger along with the table definitions, but no rows.
  ASSERT_EQ(std::system((dump + "--no-data --routines --triggers --events --add-drop-table " + a + " > " +
                         stage + "/mariadb/" + a + "/__schema.sql")
                            .c_str()),
            0);
  // mysqldump writes triggers by default even with --no-create-info, so this file makes the same
  // trigger a second time. The check below confirms that it is really in there.
  ASSERT_EQ(std::system((dump + "--quick --no-create-info --skip-extended-insert --order-by-primary " + a +
                         " t1 > " + stage + "/mariadb/" + a + "/t1.sql")
                            .c_str()),
            0);
  ASSERT_NE(base::ReadFile(stage + "/mariadb/" + a + "/t1.sql")->find("TRIGGER"), std::string::npos);
  // Backs up the hand-made stage as plain files, without going through BackupDatabases.
  const std::string id = Backup(stage, {});
  ASSERT_EQ(Admin("DROP DATABASE " + a), "");

  auto r = RestoreDBs(uid, id, {}, {}, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Failed.empty()) << *base::json::Marshal(r->Failed);
  EXPECT_EQ(r->DatabasesRestored, 1);
  // Lower case shows that the trigger didn't run while the row was loaded; otherwise it would read
  // ONE.
  EXPECT_EQ(Query("SELECT v FROM " + a + ".t1"), "one");
  EXPECT_EQ(Query("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + a + "'"),
            base::Format("u%d@localhost", uid));
}

TEST(SchemaOfTablesTest, KeepsTheListedTablesAndTheSettingsAroundThem) {
  // Settings stand before and after three tables and a procedure. One table has a backtick in its
  // name, which SQL writes doubled inside the quotes.
  const std::string schema =
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "DROP TABLE IF EXISTS `t1`;\nCREATE TABLE `t1` (\n  `id` int\n);\n"
      "DROP TABLE IF EXISTS `we``ird`;\nCREATE TABLE `we``ird` (\n  `id` int\n);\n"
      "DROP TABLE IF EXISTS `t2`;\nCREATE TABLE `t2` (\n  `id` int\n);\n"
      "/*!50003 DROP PROCEDURE IF EXISTS `p` */;\nCREATE PROCEDURE p() BEGIN END;\n"
      "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n";
  // The list uses the plain name we`ird, so the doubled backtick has to be undone before
  // comparing. The result keeps the order of the dump, not of the list; t1 and the procedure are
  // dropped, while the settings at both ends stay.
  EXPECT_EQ(SchemaOfTables(schema, {"t2", "we`ird"}),
            "/*!40101 SET NAMES utf8mb4 */;\n"
            "DROP TABLE IF EXISTS `we``ird`;\nCREATE TABLE `we``ird` (\n  `id` int\n);\n"
            "DROP TABLE IF EXISTS `t2`;\nCREATE TABLE `t2` (\n  `id` int\n);\n"
            "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n");
}

}  // namespace
}  // namespace vestrion::agent::backups
