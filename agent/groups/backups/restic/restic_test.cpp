// The restic driver: its command lines and environment through a scripted runner, then real
// restic on a local repository and on an SFTP repository served by a loopback sshd of this
// binary (own host key; a login password through sshpass, and key login). The SFTP part runs
// as root in a mount namespace of sshd's own, where a login user and root's key exist only
// there; the clients enter it.
#include "agent/groups/backups/restic/restic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/envelope.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/process.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::restic {
namespace {

using Args = std::vector<std::string>;

Args After(const base::Command& cmd, size_t prefix) {
  return {cmd.Argv.begin() + prefix, cmd.Argv.end()};
}

class ResticScriptedTest : public ::testing::Test {
 protected:
  Repo Make(rpc::ResticRepoWire w) {
    auto r = Repo::New(settings_, std::move(w));
    EXPECT_TRUE(r) << r.error().Message();
    return *r;
  }
  base::Command Last() const { return runner_.Calls().back(); }

  testutil::TempDir tmp_;
  testutil::FakeRunner runner_;
  Settings settings_{.Runner = &runner_, .StateDir = tmp_.Join("state")};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ResticScriptedTest, EachOperationBuildsItsArgumentsInOrder) {
  const Repo repo = Make({.URL = "/srv/repo", .Password = "pw", .Env = {}});
  struct Case {
    const char* name;
    std::function<void()> call;
    Args want;
  };
  runner_.Default({.Out = R"({"message_type":"summary","snapshot_id":"abc"})"});
  const std::vector<Case> cases = {
      {"init", [&] { (void)repo.Init(ctx_); }, {"init", "--json"}},
      {"backup with two tags and one exclude",
       [&] {
         (void)repo.Backup(ctx_, "/home/u1", {"a=1", "b=2"}, {"*.tmp"});
       },
       {"backup", "--json", "/home/u1", "--tag", "a=1", "--tag", "b=2", "--exclude", "*.tmp"}},
      {"snapshots by two tags join them",
       [&] {
         (void)repo.Snapshots(ctx_, {"account_id=7", "component=files"});
       },
       {"snapshots", "--json", "--tag", "account_id=7,component=files"}},
      {"snapshots without tags", [&] { (void)repo.Snapshots(ctx_, {}); }, {"snapshots", "--json"}},
      {"restore with includes",
       [&] {
         (void)repo.Restore(ctx_, "s1", "/stage", {"/home/u1/a", "/home/u1/b"});
       },
       {"restore", "s1", "--target", "/stage", "--json", "--include", "/home/u1/a", "--include",
        "/home/u1/b"}},
      {"restore includes name their paths alone, never a pattern",
       [&] {
         (void)repo.Restore(ctx_, "s1", "/stage", {"/home/u1/[.]q", "/home/u1/a*b?c\\d]"});
       },
       {"restore", "s1", "--target", "/stage", "--json", "--include", "/home/u1/\\[.\\]q", "--include",
        "/home/u1/a\\*b\\?c\\\\d\\]"}},
      {"forget passes only positive counts",
       [&] {
         (void)repo.Forget(ctx_, {.Last = 0, .Daily = 7, .Weekly = 4, .Monthly = -1}, {"component=files"});
       },
       {"forget", "--prune", "--keep-daily", "7", "--keep-weekly", "4", "--tag", "component=files"}},
      {"forget with no count", [&] { (void)repo.Forget(ctx_, {}, {}); }, {"forget", "--prune"}},
      {"ls of the whole snapshot", [&] { (void)repo.Ls(ctx_, "s1", ""); }, {"ls", "s1", "--json"}},
      {"ls below a path ends the options",
       [&] { (void)repo.Ls(ctx_, "s1", "-x"); },
       {"ls", "s1", "--json", "--", "-x"}},
  };
  for (const Case& c : cases) {
    c.call();
    const base::Command cmd = Last();
    EXPECT_EQ((Args{cmd.Argv.begin(), cmd.Argv.begin() + 3}), (Args{"restic", "--repo", "/srv/repo"}))
        << c.name;
    EXPECT_EQ(After(cmd, 3), c.want) << c.name;
    EXPECT_TRUE(cmd.ClearEnv) << c.name;
  }
}

// A backup reads a tree that its account may change while it runs: restic follows no link in
// it. Nothing else restic does reads an account's tree.
TEST_F(ResticScriptedTest, ABackupFollowsNoLinkInTheTreeItReads) {
  const Repo repo = Make({.URL = "/srv/repo", .Password = "pw", .Env = {}});
  runner_.Default({.Out = R"({"message_type":"summary","snapshot_id":"abc"})"});
  ASSERT_TRUE(repo.Backup(ctx_, "/home/u1/Maildir", {}, {}));
  EXPECT_EQ(Last().NoLinksFollowedIn, "/home/u1/Maildir");
  (void)repo.Restore(ctx_, "s1", "/stage", {});
  EXPECT_EQ(Last().NoLinksFollowedIn, "");
  const size_t calls = runner_.Calls().size();
  auto relative = repo.Backup(ctx_, "home/u1", {}, {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "restic backup: source \"home/u1\" is not an absolute path");
  EXPECT_EQ(runner_.Calls().size(), calls) << "restic did not run";
}

TEST_F(ResticScriptedTest, EnvironmentIsTheFixedEntriesAndTheAllowedNamesOnly) {
  const Repo repo = Make({.URL = "s3:https://s3.example/b",
                          .Password = "pw",
                          .Env = {{"AWS_ACCESS_KEY_ID", "id"},
                                  {"AWS_SECRET_ACCESS_KEY", "secret"},
                                  {"AWS_DEFAULT_REGION", "eu"},
                                  {"VESTRION_SFTP_PASSWORD", "sp"}}});
  ASSERT_TRUE(repo.Init(ctx_));
  const base::Command cmd = Last();
  EXPECT_EQ(cmd.Env, (Args{"RESTIC_PASSWORD=pw", "RESTIC_PROGRESS_FPS=0.1",
                           "XDG_CACHE_HOME=/var/cache/vestrion-restic", "AWS_ACCESS_KEY_ID=id",
                           "AWS_DEFAULT_REGION=eu", "AWS_SECRET_ACCESS_KEY=secret", "SSHPASS=sp",
                           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
  // Not an SFTP URL: passed as it is, with no SSH command.
  EXPECT_EQ(After(cmd, 1), (Args{"--repo", "s3:https://s3.example/b", "init", "--json"}));

  // Names that would run code as root, or change what restic is, fail before anything runs.
  const size_t before = runner_.Calls().size();
  for (const char* name :
       {"RESTIC_PASSWORD_COMMAND", "LD_PRELOAD", "PATH", "RESTIC_PASSWORD", "aws_access_key_id"}) {
    auto r = Repo::New(settings_, {.URL = "/r", .Password = "pw", .Env = {{name, "x"}}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), base::Format("restic: environment variable \"%s\" is not allowed", name));
  }
  EXPECT_FALSE(
      Repo::New(settings_, {.URL = "/r", .Password = "", .Env = {{"VESTRION_SFTP_KNOWN_HOST", "a\nb"}}}));
  EXPECT_EQ(runner_.Calls().size(), before);
}

TEST_F(ResticScriptedTest, SFTPWithAPasswordGoesThroughSshpass) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    Args want;  // after the program
  };
  const std::string shared = settings_.StateDir + "/known_hosts";
  const std::vector<Case> cases = {
      {"port",
       {{"VESTRION_SFTP_PASSWORD", "sp"}},
       "sftp:bk@host.example:2222:/srv/r",
       {"--repo", "sftp:bk@host.example:/srv/r", "-o",
        "sftp.command=sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + shared +
            " -o LogLevel=ERROR -p 2222 -l bk host.example -s sftp"}},
      {"no port",
       {{"VESTRION_SFTP_PASSWORD", "sp"}},
       "sftp:bk@host.example:/srv/r",
       {"--repo", "sftp:bk@host.example:/srv/r", "-o",
        "sftp.command=sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + shared +
            " -o LogLevel=ERROR -l bk host.example -s sftp"}},
      {"no password, no host key",
       {},
       "sftp:bk@host.example:2222:/srv/r",
       {"--repo", "sftp:bk@host.example:2222:/srv/r"}},
      {"empty password", {{"VESTRION_SFTP_PASSWORD", ""}}, "sftp:bk@h:/r", {"--repo", "sftp:bk@h:/r"}},
      {"blank in the host",
       {{"VESTRION_SFTP_PASSWORD", "sp"}},
       "sftp:bk@h x:/r",
       {"--repo", "sftp:bk@h x:/r"}},
      {"host read as an option",
       {{"VESTRION_SFTP_PASSWORD", "sp"}},
       "sftp:bk@-oProxyCommand=x:/r",
       {"--repo", "sftp:bk@-oProxyCommand=x:/r"}},
      {"two slashes", {{"VESTRION_SFTP_PASSWORD", "sp"}}, "sftp://bk@h/r", {"--repo", "sftp://bk@h/r"}},
  };
  for (const Case& c : cases) {
    const Repo repo = Make({.URL = c.url, .Password = "pw", .Env = c.env});
    (void)repo.Init(ctx_);
    const Args got = After(Last(), 1);
    EXPECT_EQ(Args(got.begin(), got.end() - 2), c.want) << c.name;
  }
}

TEST_F(ResticScriptedTest, AGivenHostKeyIsTheOnlyOneAccepted) {
  std::string seen;
  runner_.Default({});
  const Repo repo = Make({.URL = "sftp:bk@h:/r",
                          .Password = "pw",
                          .Env = {{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAAAkey"}}});
  ASSERT_TRUE(repo.Init(ctx_));
  const Args argv = Last().Argv;
  ASSERT_GE(argv.size(), 5U);
  EXPECT_EQ(argv[2], "sftp:bk@h:/r");
  // Key login (no password): plain ssh, strict, against a file that held the line alone.
  const std::string& command = argv[4];
  EXPECT_TRUE(command.starts_with("sftp.command=ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                                  settings_.StateDir + "/known-host-"))
      << command;
  EXPECT_TRUE(command.ends_with(" -o LogLevel=ERROR -l bk h -s sftp")) << command;
  for (const auto& e : Last().Env) EXPECT_FALSE(e.starts_with("VESTRION_SFTP_KNOWN_HOST")) << e;
  // The run's file is gone afterwards.
  base::UniqueFd dir(::open(settings_.StateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(base::ReadDirAt(dir.get())->empty());
}

TEST_F(ResticScriptedTest, OutputsAreReadAsTheirFormatsSay) {
  const Repo repo = Make({.URL = "/r", .Password = "pw", .Env = {}});
  runner_.Once(
      "restic --repo /r backup",
      {.Out = "not json\n{\"message_type\":\"status\"}\n"
              "{\"message_type\":\"summary\",\"snapshot_id\":\"first\"}\n"
              "{\"message_type\":\"summary\",\"snapshot_id\":\"last\",\"total_bytes_processed\":4096}\n"});
  auto last = repo.Backup(ctx_, "/p", {}, {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->SnapshotID, "last");
  EXPECT_EQ(last->Bytes, 4096);
  runner_.Once("restic --repo /r backup", {.Out = "{\"message_type\":\"status\"}\n"});
  auto none = repo.Backup(ctx_, "/p", {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "restic backup: snapshot id missing from output");

  runner_.Once("restic --repo /r snapshots", {.Out = "null\n"});
  EXPECT_TRUE(repo.Snapshots(ctx_, {})->empty());
  runner_.Once("restic --repo /r snapshots",
               {.Out = R"([{"id":"i","short_id":"s","time":"2026-12-15T10:00:00.5+01:00","hostname":"h",)"
                       R"("username":"root","paths":["/home/u1"]}])"});
  auto snaps = repo.Snapshots(ctx_, {});
  ASSERT_TRUE(snaps) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1U);
  EXPECT_EQ(base::FormatRFC3339Nano((*snaps)[0].Time), "2026-12-15T09:00:00.5Z");
  EXPECT_TRUE((*snaps)[0].Tags.empty());
  runner_.Once("restic --repo /r snapshots", {.Out = "{"});
  EXPECT_TRUE(repo.Snapshots(ctx_, {}).error().Message().starts_with("parse snapshots: "));

  runner_.Once("restic --repo /r ls",
               {.Out = "{\"time\":\"x\",\"paths\":[\"/a\"],\"struct_type\":\"snapshot\"}\n{\"path\":\"/a\"}\n"
                       "{\"path\":\"/a/b\"}\n"});
  EXPECT_EQ(*repo.Ls(ctx_, "s", ""), (Args{"/a", "/a/b"}));
}

TEST_F(ResticScriptedTest, FailuresQuoteTheOutputCutAtItsLimit) {
  const Repo repo = Make({.URL = "/r", .Password = "pw", .Env = {}});
  runner_.Once("restic --repo /r init",
               {.Out = std::string(200, 'o'), .Err = std::string(100, 'e'), .ExitCode = 1});
  EXPECT_EQ(repo.Init(ctx_).error().Message(),
            "restic init: exit status 1: " + std::string(200, 'o') + std::string(100, 'e'));
  runner_.Once("restic --repo /r init", {.Out = std::string(301, 'o'), .ExitCode = 1});
  EXPECT_EQ(repo.Init(ctx_).error().Message(), "restic init: exit status 1: " + std::string(300, 'o') + "…");
  runner_.Once("restic --repo /r restore", {.Err = std::string(401, 'e'), .ExitCode = 3});
  EXPECT_EQ(repo.Restore(ctx_, "s", "/t", {}).error().Message(),
            "restic restore: exit status 3: " + std::string(400, 'e') + "…");
  runner_.Once("restic --repo /r init", {.Err = "Fatal: config file already exists", .ExitCode = 1});
  EXPECT_TRUE(repo.Init(ctx_));
  runner_.Once("restic --repo /r forget", {.StartError = base::New("exec: not found")});
  EXPECT_EQ(repo.Forget(ctx_, {}, {}).error().Message(), "restic forget: exec: not found: ");
}

// restic's status 3 means a snapshot was made with some file unread (one swapped for a FIFO
// and released, one removed while read): that is a backup. Any other failure is not, summary
// or not.
TEST_F(ResticScriptedTest, AnIncompleteSnapshotIsSavedOtherFailuresAreNot) {
  const Repo repo = Make({.URL = "/r", .Password = "pw", .Env = {}});
  const std::string summary = R"({"message_type":"summary","snapshot_id":"part"})";
  struct Case {
    const char* name;
    testutil::FakeRunner::Reply reply;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"status 3 with its snapshot", {.Out = summary, .ExitCode = 3}, true},
      {"status 3 without a snapshot", {.Out = "{}", .ExitCode = 3}, false},
      {"status 1 with a summary", {.Out = summary, .ExitCode = 1}, false},
  };
  for (const Case& c : cases) {
    runner_.Once("restic --repo /r backup", c.reply);
    auto r = repo.Backup(ctx_, "/p", {}, {});
    EXPECT_EQ(r.has_value(), c.saved) << c.name;
    if (c.saved) {
      EXPECT_EQ(r->SnapshotID, "part") << c.name;
    }
  }
}

// An exclude-file line matches its path and nothing else of other names, as restic reads it:
// glob characters escaped; what restic's reader would change ("$" expanded, white space at the
// end trimmed, a line break) matched by a wildcard instead.
TEST(ResticExcludePatternTest, MatchesThePathAsResticReadsTheLine) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/home/u1/fifo", "/home/u1/fifo"},       {"/home/u1/a*b?c[d]\\e", "/home/u1/a\\*b\\?c\\[d]\\\\e"},
      {"/home/u1/$HOME", "/home/u1/?HOME"},     {"/home/u1/two\nlines", "/home/u1/two?lines"},
      {"/home/u1/blank  ", "/home/u1/blank??"}, {"/home/u1/nbsp\xc2\xa0", "/home/u1/nbsp\xc2\xa0*"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ExcludePattern(path), want) << path;
}

// --- real restic -------------------------------------------------------------------------

bool HaveProgram(const char* name) {
  return base::LookPath(name).has_value();
}

class ResticRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("restic")) GTEST_SKIP() << "restic is not installed (Debian package restic)";
    ASSERT_TRUE(base::MkdirAll(tmp_.Join("src/sub"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("src/a.txt"), "alpha"));
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("src/sub/b.txt"), "beta"));
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("src/skip.tmp"), "x"));
  }
  Repo Make(const std::string& url, std::map<std::string, std::string> env = {}, std::string pw = "secret") {
    auto r = Repo::New(settings_, {.URL = url, .Password = std::move(pw), .Env = std::move(env)});
    EXPECT_TRUE(r);
    return *r;
  }
  // Cycle runs the operations end to end on repo.
  void Cycle(const Repo& repo) {
    ASSERT_TRUE(repo.Init(ctx_)) << repo.Init(ctx_).error().Message();
    auto again = repo.Init(ctx_);
    ASSERT_TRUE(again) << "an existing repository is no error: " << again.error().Message();
    EXPECT_TRUE(repo.Snapshots(ctx_, {})->empty());
    auto first = repo.Backup(ctx_, tmp_.Join("src"), {"account_id=7", "component=files"}, {"*.tmp"});
    ASSERT_TRUE(first) << first.error().Message();
    auto second = repo.Backup(ctx_, tmp_.Join("src"), {"account_id=7", "component=mail"}, {});
    ASSERT_TRUE(second) << second.error().Message();

    auto files = repo.Snapshots(ctx_, {"account_id=7", "component=files"});
    ASSERT_TRUE(files) << files.error().Message();
    ASSERT_EQ(files->size(), 1U);
    // restic's summary names the snapshot by its short id.
    EXPECT_TRUE((*files)[0].ID.starts_with(first->SnapshotID)) << first->SnapshotID;
    // What the snapshot holds: "alpha" and "beta" (the excluded file not counted).
    EXPECT_EQ(first->Bytes, 9);
    EXPECT_EQ((*files)[0].Paths, Args{tmp_.Join("src")});
    EXPECT_EQ(repo.Snapshots(ctx_, {"account_id=7"})->size(), 2U);

    auto paths = repo.Ls(ctx_, first->SnapshotID, tmp_.Join("src/sub"));
    ASSERT_TRUE(paths) << paths.error().Message();
    EXPECT_EQ(*paths, (Args{tmp_.Join("src/sub"), tmp_.Join("src/sub/b.txt")}));
    auto all = repo.Ls(ctx_, first->SnapshotID, "");
    EXPECT_EQ(std::ranges::count(*all, tmp_.Join("src/skip.tmp")), 0) << "excluded";

    const std::string target = tmp_.Join("target");
    ASSERT_TRUE(repo.Restore(ctx_, first->SnapshotID, target, {tmp_.Join("src/sub")}));
    EXPECT_EQ(*base::ReadFile(target + tmp_.Join("src/sub/b.txt")), "beta");
    EXPECT_FALSE(base::ReadFile(target + tmp_.Join("src/a.txt"))) << "not included";

    ASSERT_TRUE(repo.Backup(ctx_, tmp_.Join("src"), {"account_id=7", "component=files"}, {}));
    ASSERT_TRUE(repo.Forget(ctx_, {.Last = 1}, {"component=files"}));
    auto kept = repo.Snapshots(ctx_, {"component=files"});
    ASSERT_EQ(kept->size(), 1U);
    EXPECT_FALSE((*kept)[0].ID.starts_with(first->SnapshotID));
    EXPECT_EQ(repo.Snapshots(ctx_, {"component=mail"})->size(), 1U) << "the policy keeps to its tag";
  }

  testutil::TempDir tmp_;
  base::ExecRunner runner_;
  Settings settings_{.Runner = &runner_, .CacheDir = tmp_.Join("cache"), .StateDir = tmp_.Join("state")};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ResticRealTest, LocalRepository) {
  Cycle(Make(tmp_.Join("repo")));
  auto wrong = Make(tmp_.Join("repo"), {}, "wrong").Snapshots(ctx_, {});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("restic snapshots: exit status 1: "))
      << wrong.error().Message();
}

// What failed is answered as a code the panel words; restic's own text stays in the message.
TEST_F(ResticRealTest, FailuresAnswerTheCodeOfWhatFailed) {
  ASSERT_TRUE(Make(tmp_.Join("repo")).Init(ctx_));
  const auto code_of = [](const base::Error& err) {
    const auto* coded = err.As<rpc::AnswerCode>();
    return coded != nullptr ? coded->Code : std::string("(none)");
  };
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"wrong repository password",
       [&] { return Make(tmp_.Join("repo"), {}, "wrong").Snapshots(ctx_, {}).error(); },
       rpc::kCodeResticWrongPassword},
      {"no repository at the path", [&] { return Make(tmp_.Join("none")).Snapshots(ctx_, {}).error(); },
       rpc::kCodeResticRepoMissing},
      {"nothing at the source path",
       [&] { return Make(tmp_.Join("repo")).Backup(ctx_, tmp_.Join("no-home"), {}, {}).error(); },
       rpc::kCodeResticSourceMissing},
  };
  for (const Case& c : cases) {
    const base::Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(code_of(err), c.code) << c.name << ": " << err.Message();
  }
}

TEST(ResticFailureCodeTest, ReadsWhatTheOutputTells) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"ssh: Could not resolve hostname backup.example: Name or service not known\nFatal: unable to open "
       "repository at sftp:u@backup.example:/r: unable to start the sftp session, error: EOF",
       rpc::kCodeResticUnreachable},
      {"subprocess ssh: ssh: connect to host 127.0.0.1 port 1: Connection refused",
       rpc::kCodeResticUnreachable},
      {"u@h: Permission denied (publickey,password).\nFatal: unable to start the sftp session, error: EOF",
       rpc::kCodeResticLoginRefused},
      {"Host key verification failed.\nFatal: unable to start the sftp session", rpc::kCodeResticHostKey},
      {"Fatal: wrong password or no key found", rpc::kCodeResticWrongPassword},
      {"Fatal: unable to open config file: Stat: The specified bucket does not exist.\nIs there a repository "
       "at "
       "the following location?",
       rpc::kCodeResticRepoMissing},
      {"Fatal: create repository at /r failed: mkdir /r: read-only file system", ""},
  };
  for (const auto& [output, code] : cases) EXPECT_EQ(FailureCode(output), code) << output;
}

TEST_F(ResticRealTest, ADeadlineKillsTheRun) {
  const Repo repo = Make(tmp_.Join("repo"));
  ASSERT_TRUE(repo.Init(ctx_));
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(1));
  ::usleep(5000);
  auto r = repo.Backup(ctx, tmp_.Join("src"), {}, {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("restic backup: ")) << r.error().Message();
}

// A tree's FIFOs, sockets and devices are left out of its snapshot and never opened: the
// backup completes beside a FIFO no one writes, whatever its name, and the files named like
// them are kept.
TEST_F(ResticRealTest, SpecialFilesAreLeftOutAndNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Repo repo = Make(tmp_.Join("repo"));
  ASSERT_TRUE(repo.Init(ctx_));
  const std::string src = tmp_.Join("src");
  const std::vector<std::string> fifos = {"sub/pipe", "a*b", "[x]", "d$HOME", "end "};
  for (const auto& name : fifos) ASSERT_EQ(::mkfifo((src + "/" + name).c_str(), 0600), 0) << name;
  ASSERT_EQ(::mknod((src + "/sub/sock").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  for (const char* kept : {"azb", "x", "end"}) ASSERT_TRUE(base::WriteFileAtomic(src + "/" + kept, "kept"));

  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::minutes(2));  // a stuck run fails, not hangs
  auto saved = repo.Backup(ctx, src, {}, {});
  cancel();
  ASSERT_TRUE(saved) << saved.error().Message();
  auto paths = repo.Ls(ctx_, saved->SnapshotID, "");
  ASSERT_TRUE(paths) << paths.error().Message();
  for (const auto& name : fifos)
    EXPECT_EQ(std::ranges::count(*paths, src + "/" + name), 0) << name << " left out";
  for (const char* name : {"sub/sock", "null"})
    EXPECT_EQ(std::ranges::count(*paths, src + "/" + name), 0) << name;
  for (const char* name : {"azb", "x", "end", "a.txt", "sub/b.txt"})
    EXPECT_EQ(std::ranges::count(*paths, src + "/" + name), 1) << name << " kept";
  EXPECT_TRUE(
      base::ReadDirAt(base::UniqueFd(::open(settings_.StateDir.c_str(), O_RDONLY | O_DIRECTORY)).get())
          ->empty())
      << "the exclude file is removed";
}

// A second name an account gave in its tree to a file it does not own (root's /etc/shadow,
// another account's file) is left out of its snapshot and named; its own files' second names and
// others' files of one name stay. Where the kernel lets anyone link to any file, a tree the walk
// cannot look through whole is not backed up at all.
TEST_F(ResticRealTest, SecondNamesOfOthersFilesAreLeftOutAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kAccount = 21990;
  const Repo repo = Make(tmp_.Join("repo"));
  ASSERT_TRUE(repo.Init(ctx_));
  const std::string src = tmp_.Join("src");
  const std::string shadow = tmp_.Join("shadow");
  ASSERT_TRUE(base::WriteFileAtomic(shadow, "root:$6$secret", {.Mode = 0600}));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/placed-by-root", "one name"));
  ASSERT_EQ(::link(shadow.c_str(), (src + "/sub/stolen").c_str()), 0);
  ASSERT_EQ(::link(shadow.c_str(), (src + "/[s]").c_str()), 0);
  ASSERT_EQ(std::system(base::Format("chown -R %d:%d %s", kAccount, kAccount, src).c_str()), 0);
  ASSERT_EQ(::chown(shadow.c_str(), 0, 0), 0);  // chown -R went through the links too
  ASSERT_EQ(::chown((src + "/placed-by-root").c_str(), 0, 0), 0);
  ASSERT_EQ(::link((src + "/a.txt").c_str(), (src + "/a-again.txt").c_str()), 0);

  auto saved = repo.Backup(ctx_, src, {}, {}, false);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(std::set<std::string>(saved->LeftOut.begin(), saved->LeftOut.end()),
            (std::set<std::string>{src + "/[s]", src + "/sub/stolen"}));
  auto paths = repo.Ls(ctx_, saved->SnapshotID, "");
  ASSERT_TRUE(paths) << paths.error().Message();
  for (const char* name : {"[s]", "sub/stolen"})
    EXPECT_EQ(std::ranges::count(*paths, src + "/" + name), 0) << name;
  for (const char* name : {"a.txt", "a-again.txt", "placed-by-root", "sub/b.txt"})
    EXPECT_EQ(std::ranges::count(*paths, src + "/" + name), 1) << name << " kept";

  settings_.Walk.MaxEntries = 3;
  const Repo small = Make(tmp_.Join("repo"));
  auto refused = small.Backup(ctx_, src, {}, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("fs.protected_hardlinks is off"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(small.Backup(ctx_, src, {}, {}, true)) << "with protected links the kernel keeps them out";
}

// A FIFO that comes into the tree after the walk (a file its account swapped for one while
// restic looked) holds the reader that opens it only until the watch sees it waiting: it opens
// the FIFO's other end, and the run goes on. Here a stand-in for restic makes the FIFO and opens
// it as restic 0.14 opens a regular file; the FIFO that was there before is not touched.
TEST_F(ResticRealTest, AFIFOSwappedInDuringTheBackupDoesNotHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string src = tmp_.Join("src");
  ASSERT_EQ(::mkfifo((src + "/before").c_str(), 0600), 0);
  const std::string fake = tmp_.Join("fake-restic");
  ASSERT_TRUE(
      base::WriteFileAtomic(fake,
                            base::Format("#!/bin/sh\n"
                                         "mkfifo %s/sub/late\n"
                                         ": < %s/sub/late\n"
                                         "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"went-on\"}'\n"
                                         "exit 3\n",
                                         src, src),
                            {.Mode = 0755}));
  settings_.Program = fake;
  settings_.WatchEvery = std::chrono::milliseconds(10);
  const Repo repo = Make(tmp_.Join("repo"));
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::minutes(2));  // a stuck run fails, not hangs
  auto saved = repo.Backup(ctx, src, {}, {});
  const bool ran_out = ctx.Done();
  cancel();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_FALSE(ran_out);
  EXPECT_EQ(saved->SnapshotID, "went-on");
  struct stat st {};
  ASSERT_EQ(::lstat((src + "/before").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ChildWaitsOnAFIFO reports whether a child of this process has a thread waiting to open a FIFO.
bool ChildWaitsOnAFIFO() {
  base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Held: the loop would otherwise walk a temporary that ends before its first turn.
  const auto entries = base::ReadDirAt(proc.get());
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.Name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile("/proc/" + e.Name + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, not the last ")".
    const size_t close = stat->rfind(')');
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %*c %d", &ppid) != 1 ||
        ppid != ::getpid())
      continue;
    const std::string task = "/proc/" + e.Name + "/task";
    base::UniqueFd tasks(::open(task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) continue;
    auto threads = base::ReadDirAt(tasks.get());
    if (!threads) continue;  // gone meanwhile
    for (const auto& t : *threads) {
      if (base::ReadFile(task + "/" + t.Name + "/wchan").value_or("") == "wait_for_partner") return true;
    }
  }
  return false;
}

// A run stopped when its time is up leaves no lock in the repository: restic is asked to stop
// and removes its lock, or is killed after the grace and its stale lock removed. restic is held
// here opening a FIFO among the repository's index files, after it has taken its lock.
TEST_F(ResticRealTest, AStoppedRunLeavesNoLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    base::Duration grace;
  };
  const std::vector<Case> cases = {{"asked to stop", std::chrono::minutes(1)},
                                   {"killed", base::Duration::zero()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.StopGrace = c.grace;
    const std::string dir = tmp_.Join(std::string("repo-") + (c.grace.count() == 0 ? "killed" : "asked"));
    const Repo repo = Make(dir);
    ASSERT_TRUE(repo.Init(ctx_));
    ASSERT_TRUE(repo.Backup(ctx_, tmp_.Join("src"), {}, {}));
    ASSERT_EQ(::mkfifo((dir + "/index/" + std::string(64, 'a')).c_str(), 0600), 0);
    const auto locks = [&] {
      base::UniqueFd fd(::open((dir + "/locks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return fd ? base::ReadDirAt(fd.get())->size() : 0U;
    };
    auto [ctx, stop] = base::WithCancel(ctx_);
    std::optional<base::Result<Saved>> got;
    std::thread run([&] { got = repo.Backup(ctx, tmp_.Join("src"), {}, {}); });
    // Bounded by a count of looks, not a clock: a restic that never gets there fails the case.
    int looks = 0;
    while ((locks() == 0 || !ChildWaitsOnAFIFO()) && ++looks < 12000) ::usleep(10000);
    stop();
    EXPECT_LT(looks, 12000) << "restic never waited on the FIFO";
    run.join();
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(base::ErrCanceled)) << got->error().Message();
    EXPECT_EQ(locks(), 0U);
  }
}

// SFTPServer is one loopback sshd for the binary, in the mount namespace the suite makes:
// there a copy of the account files holds the login users "vrbk" (password only) and "vrkey"
// (key only), and root's home is a
// directory of the test with the client key.
struct SFTPServer {
  testutil::TempDir Dir;
  uint16_t Port = 0;
  pid_t Pid = 0;
  std::string HostKeyLine;   // the known_hosts line of the server's key
  std::string OtherKeyLine;  // the same host with a key it does not hold
  std::string Home() const { return Dir.path() + "/home"; }
};

uint16_t FreePort() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  return ntohs(addr.sin_port);
}

std::string Sh(const std::string& script) {
  base::ExecRunner r;
  auto out = r.Run(base::Context::Background(), {.Argv = {"sh", "-c", script}});
  if (!out) return "error: " + out.error().Message();
  if (!out->Success()) return "error: " + out->Combined;
  return std::string(base::Trim(out->StdoutData));
}

constexpr const char* kLoginPassword = "sftp-login-pw";

// NsRunner runs each command inside the mount namespace of process Pid.
class NsRunner final : public base::Runner {
 public:
  pid_t Pid = 0;
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    base::Command inside = cmd;
    inside.Argv.insert(inside.Argv.begin(),
                       {"/usr/bin/nsenter", base::Format("--mount=/proc/%d/ns/mnt", Pid), "--"});
    return exec_.Run(ctx, inside);
  }

 private:
  base::ExecRunner exec_;
};

class ResticSFTPTest : public ResticRealTest {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    for (const char* p : {"restic", "sshpass", "ssh", "sshd", "ssh-keygen"}) {
      if (!HaveProgram(p) && !HaveProgram((std::string("/usr/sbin/") + p).c_str())) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    server_ = std::make_unique<SFTPServer>();
    failure_ = Boot(*server_);
  }
  static void TearDownTestSuite() {
    if (server_ && server_->Pid > 0) testutil::StopChild(server_->Pid);
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (server_ && suite != nullptr && suite->failed_test_count() > 0)
      std::fprintf(stderr, "sshd log:\n%s\n",
                   base::ReadFile(server_->Dir.Join("sshd.log")).value_or("").c_str());
    server_.reset();
  }

  // Boot makes the server's files and starts it; "" or what went wrong.
  static std::string Boot(SFTPServer& s) {
    const std::string d = s.Dir.path();
    ::chmod(d.c_str(), 0755);
    const std::string hash = Sh(std::string("openssl passwd -6 ") + kLoginPassword);
    if (hash.starts_with("error")) return hash;
    // The login users live in copies of the account files, seen in sshd's namespace only.
    std::string script = base::Format(
        "set -e; cd %s; mkdir -p home/repo root/.ssh etc etc-work; cp /etc/passwd /etc/shadow /etc/group "
        "etc/;"
        "echo 'vrbk:x:20777:20777::%s/home:/bin/sh' >> etc/passwd;"
        "echo 'vrbk:%s:19000:0:99999:7:::' >> etc/shadow; echo 'vrbk:x:20777:' >> etc/group;"
        "echo 'vrkey:x:20778:20778::/nonexistent:/bin/sh' >> etc/passwd;"
        "echo 'vrkey:*:19000:0:99999:7:::' >> etc/shadow; echo 'vrkey:x:20778:' >> etc/group;"
        "mkdir -p home/key;"
        "chown -R 20777:20777 home; chown 20778:20778 home/key; chmod 700 root/.ssh;"
        "ssh-keygen -q -t ed25519 -N '' -f hostkey; ssh-keygen -q -t ed25519 -N '' -f otherkey;"
        "ssh-keygen -q -t ed25519 -N '' -f root/.ssh/id_ed25519;"
        "cp root/.ssh/id_ed25519.pub authorized_keys.vrkey; chmod 644 authorized_keys.vrkey",
        d, d, hash);
    if (std::string out = Sh(script); out.starts_with("error")) return out;
    s.Port = FreePort();
    const std::string config = base::Format(
        "Port %d\nListenAddress 127.0.0.1\nHostKey %s/hostkey\nPidFile none\nUsePAM no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "AuthorizedKeysFile %s/authorized_keys.%%u\nStrictModes no\nAllowUsers vrbk vrkey\n"
        "Subsystem sftp internal-sftp\n",
        s.Port, d, d);
    if (auto ok = base::WriteFileAtomic(d + "/sshd_config", config); !ok) return ok.error().Message();
    // sshd holds a mount namespace of its own where the copies lie over the host's files
    // (an overlay on /etc: a file bound over one would come loose when the host replaces it);
    // the clients enter it (NsRunner). Nothing of it is seen outside; its own /run holds the
    // privilege-separation directory, which a host without a running sshd lacks.
    auto sshd = base::LookPath("sshd");
    const std::string inside = base::Format(
        "set -e; cd %s; mount -t overlay overlay -o lowerdir=/etc,upperdir=etc,workdir=etc-work /etc;"
        "mount --bind root /root; mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -m 0755 /run/sshd;"
        "exec %s -D -e -f %s/sshd_config",
        d, sshd ? *sshd : "/usr/sbin/sshd", d);
    auto pid = testutil::Spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", inside},
                               d + "/sshd.log");
    if (!pid) return pid.error().Message();
    s.Pid = *pid;
    const uint16_t port = s.Port;
    if (auto ok = testutil::AwaitReady(
            s.Pid, [port] { return testutil::AcceptsTcp(port); }, std::chrono::seconds(20));
        !ok)
      return ok.error().Message() + ": " + base::ReadFile(d + "/sshd.log").value_or("");
    const std::string host = base::Format("[127.0.0.1]:%d ", s.Port);
    s.HostKeyLine = host + *base::ReadFile(d + "/hostkey.pub");
    s.OtherKeyLine = host + *base::ReadFile(d + "/otherkey.pub");
    for (std::string* line : {&s.HostKeyLine, &s.OtherKeyLine}) *line = std::string(base::Trim(*line));
    return "";
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_ && failure_.empty()) << failure_;
    ResticRealTest::SetUp();
    ns_runner_.Pid = server_->Pid;
    settings_.Runner = &ns_runner_;
  }
  std::string URL(const std::string& name, const char* user = "vrbk") const {
    return base::Format("sftp:%s@127.0.0.1:%d:%s/%s", user, server_->Port, server_->Home(), name);
  }

  inline static std::unique_ptr<SFTPServer> server_;
  inline static std::string skip_;
  inline static std::string failure_;
  NsRunner ns_runner_;
};

TEST_F(ResticSFTPTest, PasswordLoginThroughSshpass) {
  Cycle(Make(URL("pw-repo"), {{"VESTRION_SFTP_PASSWORD", kLoginPassword}}));
  EXPECT_NE(base::ReadFile(server_->Dir.Join("sshd.log"))->find("Accepted password for vrbk"),
            std::string::npos);
  // The key seen first is now the one the shared file holds.
  EXPECT_NE(base::ReadFile(settings_.StateDir + "/known_hosts")->find("ssh-ed25519"), std::string::npos);
}

TEST_F(ResticSFTPTest, KeyLoginWithTheDestinationsHostKey) {
  const Repo repo = Make(URL("key/repo", "vrkey"), {{"VESTRION_SFTP_KNOWN_HOST", server_->HostKeyLine}});
  ASSERT_TRUE(repo.Init(ctx_)) << repo.Init(ctx_).error().Message();
  auto id = repo.Backup(ctx_, tmp_.Join("src"), {"component=files"}, {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(repo.Snapshots(ctx_, {"component=files"})->size(), 1U);
  EXPECT_FALSE(base::ReadFile(settings_.StateDir + "/known_hosts")) << "the given line is all it trusts";
}

TEST_F(ResticSFTPTest, AWrongHostKeyIsRefusedBeforeThePasswordGoesOut) {
  const std::string url = URL("strict-repo");
  auto init = Make(url, {{"VESTRION_SFTP_PASSWORD", kLoginPassword}}).Init(ctx_);
  ASSERT_TRUE(init) << init.error().Message();
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"VESTRION_SFTP_KNOWN_HOST", server_->OtherKeyLine}, {"VESTRION_SFTP_PASSWORD", kLoginPassword}},
           {{"VESTRION_SFTP_KNOWN_HOST", server_->OtherKeyLine}}}) {
    auto r = Make(url, env).Snapshots(ctx_, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("restic snapshots: ")) << r.error().Message();
  }
  // A shared file that recorded another key for the host refuses it too.
  ASSERT_TRUE(base::WriteFileAtomic(settings_.StateDir + "/known_hosts", server_->OtherKeyLine + "\n"));
  EXPECT_FALSE(Make(url, {{"VESTRION_SFTP_PASSWORD", kLoginPassword}}).Snapshots(ctx_, {}));
}

}  // namespace
}  // namespace vestrion::agent::restic
