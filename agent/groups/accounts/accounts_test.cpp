/*
 * Drives the account handlers through a dispatcher, or directly for the start-up repair, while a
 * scripted runner answers the host's commands and a temporary root holds the files they touch.
 * Commands from both runners and the process-ending hook land in one shared list, so a test can
 * compare the whole sequence of a request and see where it stopped. Scripted replies have to be in
 * place before the request runs, specific ones ahead of the general fallbacks. Tests that give
 * directories to other uids skip themselves without root. The last group of tests sends user
 * lookups, and the creation and removal of its own throw-away users, to the host's real tools.
 */
#include "agent/groups/accounts/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

#include "agent/host/cage/cage.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::accounts {
namespace {

namespace fs = std::filesystem;
using testutil::FakeRunner;

// Tagged sends every command to one scripted runner and records it with the name of the
// runner it came through, so a test sees one sequence across both runners.
class Tagged final : public base::Runner {
 public:
  // Only references are kept to the scripted runner and to the log, so both have to outlive this
  // object; the name is copied or moved in and becomes the first word of each recorded line.
  Tagged(FakeRunner& inner, std::string tag, std::vector<std::string>& log)
      : inner_(inner), tag_(std::move(tag)), log_(log) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    // The words of the command are joined by spaces behind the tag, so id, -u, shop through the
    // runner tagged c is recorded as "c: id -u shop". Expected calls carry the tag, while the
    // rules given to the scripted runner do not, because it receives the command unchanged.
    std::string line = tag_ + ":";
    for (const auto& a : cmd.Argv) line += " " + a;
    // Recorded before the command is run, so a command scripted to fail still shows in the log.
    // The tests that check where a request stopped rely on finding the failing command as the last
    // line.
    log_.push_back(line);
    return inner_.Run(ctx, cmd);
  }

 private:
  FakeRunner& inner_;
  std::string tag_;
  std::vector<std::string>& log_;
};

// Routed sends the user database tools to the real host once `real` is set, and every
// command to next otherwise; the real calls are recorded in the same log. useradd and
// userdel reach the host only for the test's own users, so that a fault can never remove
// one of the host's.
class Routed final : public base::Runner {
 public:
  Routed(base::Runner& next, std::vector<std::string>& log) : next_(next), log_(log) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    static const std::set<std::string, std::less<>> kReads = {"getent", "id"};
    static const std::set<std::string, std::less<>> kWrites = {"useradd", "userdel"};
    // The empty check comes first because the next lines read the first and the last argument,
    // which an empty command does not have.
    if (!Real || cmd.Argv.empty()) return next_.Run(ctx, cmd);
    // The user name is the last argument both in "useradd ... shop" and in "userdel -f shop". A
    // name outside OwnUsers makes this false, and the command then goes to the scripted runner
    // like any other instead of reaching the host.
    const bool write = kWrites.contains(cmd.Argv[0]) && OwnUsers.contains(cmd.Argv.back());
    if (!kReads.contains(cmd.Argv[0]) && !write) return next_.Run(ctx, cmd);
    // A real call bypasses the tagged runner behind next_, so the same "c:" form is written here.
    // Commands handed on to next_ are logged there instead, which keeps each command to one line
    // in the list.
    std::string line = "c:";
    for (const auto& a : cmd.Argv) line += " " + a;
    log_.push_back(line);
    return real_.Run(ctx, cmd);
  }
  // Off by default, so the plain account tests never reach the host's user database; RealUserTest
  // turns it on at the end of its set-up.
  bool Real = false;
  // Names have to be added here before the request that creates or removes them runs. A name added
  // late would be sent to the scripted runner, and the host would keep or lack the user against
  // the test's expectation.
  std::set<std::string, std::less<>> OwnUsers;

 private:
  base::Runner& next_;
  std::vector<std::string>& log_;
  // Runs the host's tools in the C locale, as the managers' runner is described in Deps, so their
  // messages do not change with the language of the host.
  base::ExecRunner real_{{"LC_ALL=C"}};
};

// Serves both as the rule that answers the listing and, behind "plain: ", as the expected call of
// a deletion, so the two cannot drift apart.
constexpr const char* kNftList = "nft -a -j list chain inet vestrion-acct out";

// OtherData stands for what other groups keep of an account: it notes the uids removed.
class OtherData final : public AccountData {
 public:
  base::Result<void> RemoveAccountData(const base::Context& /*ctx*/, uint32_t uid) override {
    // The uid is noted before the scripted failure is returned, so Removed tells that the step was
    // reached and not that it succeeded. A default-constructed Fail counts as no error.
    Removed.push_back(uid);
    if (Fail) return Fail;
    return {};
  }
  std::vector<uint32_t> Removed;
  base::Error Fail;
};

// The numbers come back in the expected commands: 150 as CPUQuota=150%, 1073741824 (1024 * 1024 *
// 1024, 1 GiB) as MemoryMax, 200 as TasksMax, 5368709120 (5 GiB) as bhard and 100000 as ihard.
// Only the memory can be varied, for the check of its lower bound.
std::string Limits(int64_t memory = 1073741824) {
  return base::Format(
      R"({"cpu_quota_percent":150,"memory_max_bytes":%d,"tasks_max":200,"disk_quota_bytes":5368709120,"inode_quota":100000})",
      memory);
}

// The text in extra is pasted as it stands between the limits and the closing brace, so it has to
// begin with its own comma, as in ,"shell":"/bin/sh". The name goes through %q and arrives quoted.
std::string CreateParams(std::string_view name = "shop", uint32_t uid = 20001, std::string_view extra = "") {
  return base::Format(R"({"username":%q,"uid":%d,"limits":%s%s})", name, uid, Limits(), extra);
}

// Follows links, and keeps the set-id and sticky bits beside the nine permission bits. If stat
// fails, the expectation records it and the zeroed struct yields mode 0, so the caller's
// comparison goes on.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AccountTest : public ::testing::Test {
 protected:
  // The quota store's two files live under etc, so that directory is made here. The home and cage
  // directories are deliberately left unmade: the refusal tests check that they still do not exist
  // afterwards.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root_.Join("etc"), 0755));
    h_.Register(d_);
  }
  // Call sends params to the method as a request does: through the group's registration,
  // which decodes them and encodes the answer. An error answer comes back as its message.
  template <typename Method>
  base::Result<typename Method::Resp> Call(std::string params) {
    rpc::Request req;
    req.ID = 1;
    req.Method = std::string(Method::kName);
    req.Params.Text = std::move(params);
    const rpc::Response resp = d_.Dispatch(ctx_, req);
    // Reset on each call, to empty on success, so a test reads the code of the latest answer and
    // not one left by an earlier request.
    last_code_ = resp.Error ? resp.Error->Code : "";
    if (resp.Error) {
      // Two codes are expected from this group: the one for a taken uid, which tests compare
      // themselves, and handler_error for the rest. Any other code, such as one for an unknown
      // method, fails the test here even when the test looks only at the message.
      if (last_code_ != rpc::kCodeUIDTaken) {
        EXPECT_EQ(last_code_, "handler_error") << resp.Error->Message;
      }
      return base::New(resp.Error->Message);
    }
    // The answer is decoded from its JSON text, so an answer that cannot be decoded into the
    // method's response type shows up as a failed result, just like a refused request.
    return base::json::Unmarshal<typename Method::Resp>(resp.Result.Text);
  }
  // Fallbacks answer what a test did not script (rules match in the order they were added).
  void Fallbacks() {
    // Exit status 1 is how id reports an unknown user, and 2 is how getent reports a key it does
    // not find. A test's own On rule for a longer command, such as "getent passwd 20001", has to
    // be added before this call or the shorter prefix would answer it. Once replies added
    // afterwards, such as "id -u shop", are expected to be used ahead of these.
    fake_.On("id -u", {.ExitCode = 1});  // no such user
    fake_.On("getent passwd", {.ExitCode = 2});
    fake_.On(kNftList, {.Out = R"({"nftables": []})"});
  }
  // Searches for a fragment of the log's JSON text, such as "msg":"account created". Lines gather
  // over the whole test and are not emptied between the cases of a loop, so the text has to belong
  // to the step being checked.
  bool LogHas(std::string_view text) const {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The place on disk under the temporary root. The host's user and project entries name
  // /home/u20001 instead, so expectations use one or the other depending on which of the two a
  // step writes.
  std::string Home(uint32_t uid = 20001) const { return root_.Join("home/u" + std::to_string(uid)); }
  // On a host without the www-data group the expected group of a home is 0, so the ownership
  // checks can run there too.
  static gid_t WebGID() {
    const group* gr = ::getgrnam("www-data");
    return gr != nullptr ? gr->gr_gid : 0;
  }
  // Has to name the same directory as CageRoot in the Deps below; a difference would make the
  // checks for absent files pass without looking at the place the handlers use.
  std::string CageRoot() const { return root_.Join("cage/skel"); }
  // WebLog is a log file in the web servers' log directory of the user shop.
  std::string WebLog() const { return root_.Join("weblogs/shop/shop.example-access.log"); }

  // The members are built in this order and destroyed in reverse. The root comes first because the
  // quota store and the handlers take their paths from it, and the runners, the store and the data
  // object come before h_, which keeps references or pointers to them.
  testutil::TempDir root_;
  FakeRunner fake_;
  std::vector<std::string> calls_;
  Tagged c_runner_{fake_, "c", calls_};
  Tagged plain_runner_{fake_, "plain", calls_};
  // Managers' commands pass from here to c_runner_ and on to fake_. The plain runner and systemd_
  // do not go through it, so usermod, nft and systemctl stay scripted even when real users are
  // switched on.
  Routed routed_{c_runner_, calls_};
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{c_runner_, systemctl_lock_};
  // The store used here writes actual files under the temporary root, so tests compare the text of
  // etc/projects itself, for example that one account's line goes and its neighbour's stays.
  quota::RealFileStore projects_{root_.Join("etc/projects"), root_.Join("etc/projid")};
  // Shared between the logger inside the handlers and the test. The level is set to debug, so
  // non-fatal warnings and summaries are caught as well as errors.
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  OtherData data_;
  Handlers h_{Deps{.Logger = base::Logger(sink_, base::Level::kDebug),
                   .Runner = routed_,
                   .PlainRunner = plain_runner_,
                   .Systemd = systemd_,
                   .CPUs = types::HostCPUs{4},
                   .Locations = {.CageRoot = root_.Join("cage/skel"),
                                 .HomeRoot = root_.Join("home"),
                                 .SliceDropIns = slice::DropInDirs::Under(root_.Join("systemd")),
                                 .QuotaMount = root_.Join("home"),
                                 .WebLogRoot = root_.Join("weblogs"),
                                 .KernelSettings = {.UnprivilegedPortStart = root_.Join("sys/ports"),
                                                    .ProtectedHardlinks = root_.Join("sys/links")}},
                   .QuotaFiles = &projects_,
                   .NFTPresent = [] { return true; },
                   .EndProcesses = [this](uint32_t uid) -> base::Result<void> {
                     // Written to the same list as the commands, without a tag, so the deletion
                     // test can pin its place between disabling the cage service and taking down
                     // the slice. No process of the host is touched.
                     calls_.push_back("end processes " + std::to_string(uid));
                     return {};
                   },
                   .Data = {&data_}}};
  // Declared after h_ and so destroyed before it, which keeps the rule that the handlers outlive
  // the dispatcher they are registered with.
  Dispatcher d_{std::nullopt};
  base::Context ctx_;
  std::string last_code_;  // the error code of the last Call's answer
};

TEST_F(AccountTest, CreateRunsEveryStepInOrder) {
  Fallbacks();
  // Giving a directory to uid 20001 needs root. It does not need a user of that uid to exist,
  // which is why the scripted useradd, which creates nobody, is enough here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to the account";
  auto resp = Call<rpc::method::CreateAccount>(CreateParams());
  ASSERT_TRUE(resp) << resp.error().Message();
  const std::string mount = root_.Join("home");
  // The three lookups come before anything is made, so a clash leaves no trace. useradd has -M
  // because the home is made by the agent itself. The limits on disk, memory and tasks are set
  // before the cage service starts, and joining the hosting group comes last. The nft and usermod
  // calls come through the plain runner.
  const std::vector<std::string> want = {
      "c: id -u shop",
      "c: getent passwd 20001",
      "c: getent group 20001",
      "c: useradd -M -u 20001 -d /home/u20001 -s /bin/bash -c vestrion-managed shop",
      "c: xfs_quota -x -c project -s u20001 " + mount,
      "c: xfs_quota -x -c limit -p bhard=5368709120 ihard=100000 u20001 " + mount,
      "c: systemctl daemon-reload",
      "c: systemctl set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200",
      "plain: nft create counter inet vestrion-acct uid-20001",
      "plain: nft -e -a add rule inet vestrion-acct out meta skuid 20001 counter name uid-20001",
      "c: systemctl enable --now vestrion-caged@20001.service",
      "plain: usermod -aG vestrion-users shop",
  };
  // The whole list is compared, so an extra, missing or reordered command fails the test, as does
  // one sent through the other runner.
  EXPECT_EQ(calls_, want);
  EXPECT_EQ(resp->UID, 20001U);
  EXPECT_EQ(resp->HomeDir, Home());
  EXPECT_EQ(resp->SliceUnit, "user-20001.slice");
  EXPECT_EQ(resp->CagedUnit, "vestrion-caged@20001.service");

  // Only the account and the web servers may enter the home.
  struct stat st {};
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  // 0710 gives the owner full access, the web servers' group passage without listing, and other
  // users nothing.
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  EXPECT_EQ(st.st_uid, 20001U);
  EXPECT_EQ(st.st_gid, WebGID());
  EXPECT_TRUE(cage::CheckSkeleton(CageRoot()));
  // The cage sees just root and the account. The home in its entry is the path on disk, while the
  // project line checked next carries the fixed /home/u20001.
  EXPECT_EQ(*base::ReadFile(CageRoot() + "/etc/passwd-20001"),
            "root:x:0:0:root:/root:/bin/bash\nshop:x:20001:20001::" + Home() + ":/bin/bash\n");
  EXPECT_EQ(*base::ReadFile(root_.Join("etc/projects")), "20001:/home/u20001\n");
  EXPECT_TRUE(fs::exists(root_.Join("systemd/etc/systemd/system/user-20001.slice.d/limits.conf")));
  EXPECT_TRUE(LogHas(R"("msg":"account created")"));
}

TEST_F(AccountTest, CreateFailuresFatalOrLogged) {
  Fallbacks();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to the account";
  struct Case {
    std::string Name;
    // Without the tag, as the scripted runner matches it; LastCall below is compared with the
    // recorded line and so carries one.
    std::string Prefix;  // command that fails
    FakeRunner::Reply Reply;
    std::string WantErr;  // empty: the request still succeeds
    std::string LastCall;
    std::string Warning;
  };
  const std::vector<Case> cases = {
      {"useradd",
       "useradd",
       {.Err = "useradd: cannot open /etc/passwd\n", .ExitCode = 1},
       "linuxuser: useradd shop: exit status 1 (useradd: cannot open /etc/passwd)",
       "c: useradd",
       ""},
      {"quota",
       "xfs_quota -x -c project",
       {.Err = "xfs_quota: cannot set up project\n", .ExitCode = 1},
       "quota: project -s u20001: exit status 1 (xfs_quota: cannot set up project)",
       "c: xfs_quota -x -c project",
       ""},
      {"slice",
       "systemctl set-property",
       {.Err = "Failed to set unit properties\n", .ExitCode = 1},
       "systemd: systemctl [set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200]: "
       "exit "
       "status 1 (Failed to set unit properties)",
       "c: systemctl set-property",
       ""},
      {"cage service",
       "systemctl enable",
       {.Err = "Unit file vestrion-caged@.service does not exist.\n", .ExitCode = 1},
       "systemd: systemctl [enable --now vestrion-caged@20001.service]: exit status 1 (Unit file "
       "vestrion-caged@.service does not exist.)",
       "c: systemctl enable",
       ""},
      {"counter",
       "nft create counter",
       {.Err = "Error: No such file or directory\n", .ExitCode = 1},
       "",
       "plain: usermod",
       R"x("msg":"nftacct: no counting table; account not counted")x"},
      {"counter rule",
       "nft -e -a add rule",
       {.Err = "Error: Could not process rule: Operation not permitted\n", .ExitCode = 1},
       "create: nftacct: add rule for uid-20001: exit status 1 (Error: Could not process rule: Operation not "
       "permitted\n)",
       "plain: nft -e -a add rule",
       ""},
      {"group",
       "usermod",
       {.Err = "usermod: group 'vestrion-users' does not exist\n", .ExitCode = 6},
       "",
       "plain: usermod",
       R"x("msg":"ssh: add user to vestrion-users failed (non-fatal)")x"},
  };
  // The cases share one host: files and directories made by one case are still there in the next,
  // so each later creation also proves that the steps can run again over what an earlier, broken
  // run left.
  for (const auto& c : cases) {
    calls_.clear();
    // Used up by the first matching command, so the failure belongs to this case and the next one
    // starts with the fallbacks again.
    fake_.Once(c.Prefix, c.Reply);
    // After the first case the user is there, as a real useradd would have left it.
    if (c.Prefix != "useradd") fake_.Once("id -u shop", {.Out = "20001\n"});
    auto resp = Call<rpc::method::CreateAccount>(CreateParams());
    if (c.WantErr.empty()) {
      EXPECT_TRUE(resp) << c.Name << ": " << resp.error().Message();
      EXPECT_TRUE(LogHas(c.Warning)) << c.Name;
    } else {
      ASSERT_FALSE(resp) << c.Name;
      EXPECT_EQ(resp.error().Message(), c.WantErr) << c.Name;
    }
    ASSERT_FALSE(calls_.empty());
    // For a fatal failure the last command is the failing one, which shows that nothing ran after
    // it. For the missing counter the last is usermod, which shows that the creation went on to
    // its end; a failing counter rule, by contrast, stops it.
    EXPECT_TRUE(calls_.back().starts_with(c.LastCall)) << c.Name << ": " << calls_.back();
  }
}

TEST_F(AccountTest, CreateRefusesBadRequestsBeforeTouchingAnything) {
  Fallbacks();
  struct Case {
    std::string Params;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"", "create: bad params: "},
      {CreateParams("", 20001), "create: username and uid are required"},
      {CreateParams("shop", 0), "create: username and uid are required"},
      {CreateParams("shop", 1000), "create: refusing uid 1000 (hosting accounts start at 20000)"},
      {CreateParams("shop", 19999), "create: refusing uid 19999 (hosting accounts start at 20000)"},
      {CreateParams("-oops", 20001), "create: "},
      {CreateParams("Shop", 20001), "create: "},
      {base::Format(R"({"username":"shop","uid":20001,"limits":%s})", Limits(33554431)),
       "create: memory_max_bytes 33554431 below minimum 33554432"},
      // The shell ends a passwd line: a line feed would add a uid 0 entry to the cage.
      {CreateParams("shop", 20001, R"(,"shell":"/bin/sh\nroot2:x:0:0::/root:/bin/sh")"),
       R"(create: bad params: shell "/bin/sh\nroot2:x:0:0::/root:/bin/sh" must be an absolute path)"},
      {CreateParams("shop", 20001, R"(,"shell":"/bin/sh:x")"), "create: bad params: shell \"/bin/sh:x\""},
      {CreateParams("shop", 20001, R"(,"shell":"bin/sh")"), "create: bad params: shell \"bin/sh\""},
      {CreateParams("shop", 20001, R"(,"shell":"/bin/sh\r")"), "create: bad params: shell "},
      {CreateParams("shop", 20001, R"(,"shell":"/bin/\u007fsh")"), "create: bad params: shell "},
      {CreateParams("shop", 20001, R"(,"shell":"/bin/\u0000sh")"), "create: bad params: shell "},
  };
  for (const auto& c : cases) {
    auto resp = Call<rpc::method::CreateAccount>(c.Params);
    ASSERT_FALSE(resp) << c.Params;
    // Matched by its beginning, since the ends of several messages come from the decoder or from
    // the name check and are not pinned here.
    EXPECT_TRUE(resp.error().Message().starts_with(c.Want)) << c.Params << ": " << resp.error().Message();
  }
  // The three checks together show that the request is judged before any host command runs and
  // before either directory tree is made.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(CageRoot()));
  EXPECT_FALSE(fs::exists(root_.Join("home")));
}

TEST_F(AccountTest, CreateStopsAtANameClashBeforeAnyStep) {
  // Added ahead of the fallback for "id -u", and used once. The name is there with uid 1001 while
  // the request asks for 20001, so the creation ends at its first lookup and the uid's own lookups
  // are not reached.
  fake_.Once("id -u shop", {.Out = "1001\n"});
  Fallbacks();
  auto resp = Call<rpc::method::CreateAccount>(CreateParams());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "linuxuser: username exists with conflicting uid: shop has uid 1001, want 20001");
  // The taken-uid code would send the panel to the next uid, where the same name would clash
  // again, so a name clash keeps the general code.
  EXPECT_EQ(last_code_, "handler_error") << "another uid would not help";
  EXPECT_FALSE(fs::exists(CageRoot()));
  EXPECT_FALSE(fs::exists(Home()));
  EXPECT_EQ(calls_, std::vector<std::string>{"c: id -u shop"});
}

// A uid that another user, group or leftover home holds is answered with its own code, for
// the panel to move the account to the next uid; nothing of the holder's changes.
TEST_F(AccountTest, CreateRefusesAUidThatIsAnothersBeforeAnyStep) {
  struct Case {
    std::string Name;
    std::string Passwd;  // getent passwd 20001; empty: none
    std::string Group;   // getent group 20001; empty: none
    bool LeftHome = false;
    std::string Want;
  };
  // The common start of the four messages. What follows says which of the three things holds the
  // uid: a user, a group or a home directory.
  const std::string taken = "linuxuser: uid held by another user: ";
  const std::vector<Case> cases = {
      {"a hosting user of another name", "bob:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash", "",
       false, taken + "uid 20001 belongs to user bob"},
      {"a user of the system", "bob:x:20001:100:Bob:/home/bob:/bin/sh", "", false,
       taken + "uid 20001 belongs to user bob"},
      {"a group of another name", "", "web:x:20001:", false, taken + "gid 20001 belongs to group web"},
      {"a home without its user", "", "", true, taken + "home " + Home() + " already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own scripted runner because On rules stay in force: the first case's
    // answer for "getent passwd 20001" would otherwise serve the later cases too.
    testutil::FakeRunner fake;
    fake.On("id -u shop", {.ExitCode = 1});
    fake.On("getent passwd 20001",
            c.Passwd.empty() ? FakeRunner::Reply{.ExitCode = 2} : FakeRunner::Reply{.Out = c.Passwd + "\n"});
    fake.On("getent group 20001",
            c.Group.empty() ? FakeRunner::Reply{.ExitCode = 2} : FakeRunner::Reply{.Out = c.Group + "\n"});
    std::vector<std::string> calls;
    // One runner stands for both of the handlers' runners here, so commands of either kind are
    // recorded with the tag c in this case's own list.
    Tagged runner(fake, "c", calls);
    Handlers h(Deps{.Logger = base::Logger::Discard(),
                    .Runner = runner,
                    .PlainRunner = runner,
                    .Systemd = systemd_,
                    .CPUs = types::HostCPUs{4},
                    .Locations = {.CageRoot = CageRoot(),
                                  .HomeRoot = root_.Join("home"),
                                  .SliceDropIns = slice::DropInDirs::Under(root_.Join("systemd")),
                                  .QuotaMount = root_.Join("home"),
                                  .WebLogRoot = root_.Join("weblogs")},
                    .QuotaFiles = &projects_,
                    .NFTPresent = [] { return true; },
                    .EndProcesses = [](uint32_t) -> base::Result<void> { return {}; }});
    Dispatcher d(std::nullopt);
    h.Register(d);
    // Clears the home a previous case may have left. Without it, a case that expects its uid to be
    // held by a user or group could meet a leftover directory as well.
    fs::remove_all(root_.Join("home"));
    if (c.LeftHome) {
      ASSERT_TRUE(base::MkdirAll(Home(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(Home() + "/theirs.txt", "kept"));
    }

    // Sent straight to this case's dispatcher, because Call would use the fixture's dispatcher and
    // with it the fixture's handlers and scripted replies.
    const rpc::Response resp =
        d.Dispatch(ctx_, rpc::Request{.ID = 1, .Method = "CreateAccount", .Params = {CreateParams()}});
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, rpc::kCodeUIDTaken);
    EXPECT_EQ(resp.Error->Message, c.Want);
    // Lookups are the commands allowed before the refusal; a useradd, quota or nft line here would
    // mean that the holder's things could already have been changed.
    for (const auto& call : calls) {
      EXPECT_TRUE(call.starts_with("c: id ") || call.starts_with("c: getent ")) << call;
    }
    EXPECT_FALSE(fs::exists(CageRoot()));
    EXPECT_EQ(fs::exists(Home()), c.LeftHome);
    if (c.LeftHome) {
      // The holder's file has to keep its content, so a leftover home is neither emptied nor taken
      // over for the new account.
      EXPECT_EQ(*base::ReadFile(Home() + "/theirs.txt"), "kept");
    }
  }
}

TEST_F(AccountTest, CreateTwiceLeavesOneRuleAndOneProjectLine) {
  Fallbacks();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to the account";
  ASSERT_TRUE(Call<rpc::method::CreateAccount>(CreateParams("shop", 20001, R"(,"shell":"/bin/sh")")));
  // The user now exists with the uid asked for, so the second creation takes it as its own and
  // leaves useradd out.
  fake_.Once("id -u shop", {.Out = "20001\n"});
  // A counter that is already there is not an error: the handlers list the chain instead and find
  // a rule that counts into uid-20001, so they add no second rule. Two rules on one counter would
  // count each packet twice.
  fake_.Once("nft create counter", {.Err = "Error: Could not process rule: File exists\n", .ExitCode = 1});
  fake_.Once(kNftList,
             {.Out = R"({"nftables": [{"rule": {"handle": 4, "expr": [{"counter": "uid-20001"}]}}]})"});
  calls_.clear();
  ASSERT_TRUE(Call<rpc::method::CreateAccount>(CreateParams("shop", 20001, R"(,"shell":"/bin/sh")")));
  for (const auto& c : calls_) {
    EXPECT_FALSE(c.starts_with("plain: nft -e -a add rule")) << c;
    EXPECT_FALSE(c.starts_with("c: useradd")) << c;
  }
  // Still one line after two runs, so the project entry is added by its content and not appended
  // blindly.
  EXPECT_EQ(*base::ReadFile(root_.Join("etc/projects")), "20001:/home/u20001\n");
  // The request's shell reaches only the cage entry.
  EXPECT_EQ(*base::ReadFile(CageRoot() + "/etc/passwd-20001"),
            "root:x:0:0:root:/root:/bin/bash\nshop:x:20001:20001::" + Home() + ":/bin/sh\n");
}

// Relative to the temporary root. systemctl set-property keeps its settings in system.control,
// under /etc when they are to last and under /run when they are for the running system, so a slice
// can have drop-ins in all three places.
constexpr std::array<const char*, 3> kSliceDirs = {"systemd/etc/systemd/system/user-20001.slice.d",
                                                   "systemd/etc/systemd/system.control/user-20001.slice.d",
                                                   "systemd/run/systemd/system.control/user-20001.slice.d"};

TEST_F(AccountTest, DeleteRunsEveryStepAndJoinsErrors) {
  ASSERT_TRUE(base::MkdirAll(Home() + "/www", 0755));
  ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = "shop", .UID = 20001, .GID = 20001}));
  // The line of uid 20002 belongs to another account and has to survive the rewrite of the file
  // when 20001 is taken out.
  ASSERT_TRUE(base::WriteFileAtomic(root_.Join("etc/projects"), "20001:/home/u20001\n20002:/home/u20002\n"));
  // The slice's drop-ins wherever its creation may have left them: Apply's own and set-property's.
  for (const char* dir : kSliceDirs) ASSERT_TRUE(base::MkdirAll(root_.Join(dir), 0755));
  ASSERT_TRUE(base::MkdirAll(root_.Join("weblogs/shop"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(WebLog(), "GET /\n"));
  // The request carries no user name, so this entry supplies it. It is accepted because it bears
  // the panel's marker in its comment and the home /home/u20001, the one a creation for this uid
  // gives.
  fake_.On("getent passwd 20001", {.Out = "shop:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash\n"});
  fake_.On("id -u shop", {.Out = "20001\n"});
  // One step near the start and the last one are made to fail. The deletion has to run everything
  // in between and report both, joined by a line feed in the order they happened.
  fake_.On("systemctl stop",
           {.Err = "Failed to stop vestrion-caged@20001.service: Unit not loaded.\n", .ExitCode = 5});
  fake_.On("userdel", {.Err = "userdel: user shop is currently used by process 4242\n", .ExitCode = 8});
  Fallbacks();

  auto resp = Call<rpc::method::DeleteAccount>(R"({"uid":20001,"purge":false})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "systemd: systemctl [stop vestrion-caged@20001.service]: exit status 5 (Failed to stop "
            "vestrion-caged@20001.service: Unit not loaded.)\n"
            "linuxuser: userdel shop: exit status 8 (userdel: user shop is currently used by process 4242)");
  // The passwd lookup that settles whose uid it is comes before any change. The service is stopped
  // and disabled before the processes are ended, so it cannot start new ones, and the slice goes
  // after them. Limits of 0 lift the quota. The user is removed last, because the passwd entry is
  // what lets a repeated deletion recognise the account.
  const std::vector<std::string> want = {
      "c: getent passwd 20001",
      "c: systemctl stop vestrion-caged@20001.service",
      "c: systemctl disable vestrion-caged@20001.service",
      "end processes 20001",
      "c: systemctl daemon-reload",
      "c: systemctl stop user-20001.slice",
      "c: xfs_quota -x -c limit -p bhard=0 ihard=0 u20001 " + root_.Join("home"),
      std::string("plain: ") + kNftList,
      "plain: nft delete counter inet vestrion-acct uid-20001",
      "c: id -u shop",
      "c: userdel -f shop",
  };
  EXPECT_EQ(calls_, want);
  // The summary is logged even when the deletion fails, with the number of failed steps: the
  // service stop and userdel.
  EXPECT_TRUE(LogHas(R"("errs":2)"));
  EXPECT_FALSE(fs::exists(CageRoot() + "/etc/passwd-20001"));
  for (const char* dir : kSliceDirs) EXPECT_FALSE(fs::exists(root_.Join(dir))) << dir;
  EXPECT_EQ(*base::ReadFile(root_.Join("etc/projects")), "20002:/home/u20002\n");
  EXPECT_TRUE(fs::exists(Home() + "/www"));  // no purge: the files stay
  EXPECT_TRUE(fs::exists(WebLog()));
}

// What other groups keep of the account goes with it; their failure is the deletion's, after
// every other step ran, so that the deletion is asked again.
TEST_F(AccountTest, DeleteRemovesTheAccountsDataKeptByOtherGroups) {
  fake_.On("getent passwd 20001", {.Out = "shop:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash\n"});
  fake_.On("id -u shop", {.Out = "20001\n"});
  Fallbacks();
  ASSERT_TRUE(Call<rpc::method::DeleteAccount>(R"({"uid":20001,"purge":false,"username":"shop"})"));
  EXPECT_EQ(data_.Removed, std::vector<uint32_t>{20001});

  // The scripted user still exists after the first deletion, so the second one goes through the
  // same steps again, this time with the other group's removal failing.
  data_.Fail = base::New("remove databases: mariadb: list users: Error 2002: Can't connect");
  auto resp = Call<rpc::method::DeleteAccount>(R"({"uid":20001,"purge":false,"username":"shop"})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "remove databases: mariadb: list users: Error 2002: Can't connect");
  // The last line of the list comes from the second request. It shows that the failure did not
  // keep the user from being removed.
  EXPECT_EQ(calls_.back(), "c: userdel -f shop");
}

TEST_F(AccountTest, DeleteOfAGoneAccountSucceedsAndPurgeRemovesTheHome) {
  Fallbacks();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to the account";
  // Nothing is scripted for the uid, so getent finds no user and the home is judged by its owner
  // on disk: a directory owned by 20001 itself counts as the account's and may be purged.
  ASSERT_TRUE(base::MkdirAll(Home() + "/a/b", 0755));
  ASSERT_EQ(::chown(Home().c_str(), 20001, 20001), 0);
  // A link inside the home that leads out of it. The purge has to remove the link itself;
  // following it would take etc/keep along.
  fs::create_symlink(root_.Join("etc"), Home() + "/a/etc-link");
  ASSERT_TRUE(base::WriteFileAtomic(root_.Join("etc/keep"), "x"));
  auto resp = Call<rpc::method::DeleteAccount>(R"({"uid":20001,"purge":true})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_FALSE(fs::exists(Home()));
  EXPECT_TRUE(fs::exists(root_.Join("etc/keep")));
  // No user holds the uid any more: there is no user to delete, under any name.
  for (const auto& c : calls_) {
    EXPECT_FALSE(c.starts_with("c: id -u") || c.starts_with("c: userdel")) << c;
  }
  // With the home gone as well there is nothing left to remove, and the deletion still succeeds,
  // so the panel can repeat it without harm.
  ASSERT_TRUE(Call<rpc::method::DeleteAccount>(R"({"uid":20001,"purge":true})"));

  // A home the uid does not own was not given to the account: it stays.
  ASSERT_TRUE(base::MkdirAll(Home(20002), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Home(20002) + "/theirs.txt", "kept"));
  // Uid 20002 has no user either, but its home was made by root and so is not owned by the uid.
  // The request succeeds and leaves the directory, noting that in the log.
  ASSERT_TRUE(Call<rpc::method::DeleteAccount>(R"({"uid":20002,"purge":true,"username":"shop"})"));
  EXPECT_EQ(*base::ReadFile(Home(20002) + "/theirs.txt"), "kept");
  EXPECT_TRUE(LogHas(R"("msg":"delete: home left in place: not the account's")"));
}

// Whose user a deletion may remove, by the passwd entry that holds the uid and the name the
// panel gives for the account.
struct OwnerCase {
  std::string Name;
  std::string Username;  // the request's; empty: a request of the form before names were sent
  std::string Passwd;    // getent passwd 20001; empty: no such entry
  std::string Group;     // getent group vestrion-users; empty: no such group
  std::string WantErr;
  bool Removes = true;  // the account's things go; false: nothing is touched
};

// Found by GoogleTest when it prints a parameter, so a failing case is reported by its name and
// not by the bytes of the struct.
void PrintTo(const OwnerCase& c, std::ostream* os) {
  *os << c.Name;
}

// Adds the parameter to the existing fixture, so each case runs with a fresh temporary root, call
// list and set of handlers.
class DeleteOwnerTest : public AccountTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(DeleteOwnerTest, RemovesOnlyTheAccountsOwnUser) {
  const OwnerCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to the account";
  // Each case starts with the same things in place: a home owned by the uid, a cage entry and a
  // web log. What is left of them at the end depends on the passwd entry, the group and the name
  // sent.
  ASSERT_TRUE(base::MkdirAll(Home(), 0755));
  ASSERT_EQ(::chown(Home().c_str(), 20001, 20001), 0);
  ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = "shop", .UID = 20001, .GID = 20001}));
  ASSERT_TRUE(base::MkdirAll(root_.Join("weblogs/shop"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(WebLog(), "GET /\n"));
  fake_.On("getent passwd 20001",
           c.Passwd.empty() ? FakeRunner::Reply{.ExitCode = 2} : FakeRunner::Reply{.Out = c.Passwd + "\n"});
  fake_.On("getent group vestrion-users",
           c.Group.empty() ? FakeRunner::Reply{.ExitCode = 2} : FakeRunner::Reply{.Out = c.Group + "\n"});
  fake_.On("id -u shop", {.Out = "20001\n"});
  // Both names answer with the uid, so an id lookup would not protect bob. If the handlers chose
  // the wrong user, the test would see a userdel for it.
  fake_.On("id -u bob", {.Out = "20001\n"});
  Fallbacks();
  const std::string params = c.Username.empty()
                                 ? std::string(R"({"uid":20001,"purge":true})")
                                 : base::Format(R"({"uid":20001,"purge":true,"username":%q})", c.Username);
  auto resp = Call<rpc::method::DeleteAccount>(params);
  // Looks for a removal of any user, whatever the name, so a userdel of bob is caught as well as
  // one of shop.
  const bool deleted_user = std::any_of(
      calls_.begin(), calls_.end(), [](const std::string& call) { return call.starts_with("c: userdel"); });
  if (c.WantErr.empty()) {
    ASSERT_TRUE(resp) << resp.error().Message();
    const bool user_held = !c.Passwd.empty();
    // A deletion that removes the account's things has no user to delete when no passwd entry
    // holds the uid; everything else still goes in that case.
    EXPECT_EQ(deleted_user, c.Removes && user_held);
    if (deleted_user) {
      EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "c: userdel -f shop"), 1);
    }
    EXPECT_EQ(fs::exists(Home()), !c.Removes);
    EXPECT_EQ(fs::exists(CageRoot() + "/etc/passwd-20001"), !c.Removes);
    EXPECT_EQ(data_.Removed, c.Removes ? std::vector<uint32_t>{20001} : std::vector<uint32_t>{});
    // The web logs are found by the user's name: the request's, else the passwd entry's.
    const bool named = !c.Username.empty() || !c.Passwd.empty();
    // With neither a name in the request nor a passwd entry there is nothing to find the log
    // directory by, so it stays even though the home and the cage entry are removed.
    EXPECT_EQ(fs::exists(WebLog()), !(c.Removes && named));
    EXPECT_EQ(fs::exists(root_.Join("weblogs/shop")), !(c.Removes && named));
    // A uid held by another user answers success with nothing done: the failed account never owned
    // anything there, and an error would make the panel ask again without end.
    if (!c.Removes) {
      // The uid's holder keeps its service, slice, quota and counter too.
      for (const auto& call : calls_) EXPECT_TRUE(call.starts_with("c: getent ")) << call;
    }
    return;
  }
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with(c.WantErr)) << resp.error().Message();
  // A refusal is decided by the lookups alone. The other groups' data has to be untouched too,
  // since a removal there could not be undone by a later, corrected request.
  EXPECT_TRUE(data_.Removed.empty());
  // Refused before any step: the account's artefacts stay as they were.
  for (const auto& call : calls_) EXPECT_TRUE(call.starts_with("c: getent ")) << call;
  EXPECT_TRUE(fs::exists(Home()));
  EXPECT_TRUE(fs::exists(WebLog()));
}

// The marker in the comment field, together with the home /home/u20001, is what a creation leaves;
// kPlain below has the same name and uid with neither, so only membership of the hosting group can
// make it an account.
const std::string kManaged = "shop:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash";
const std::string kPlain = "shop:x:20001:20001:Shop Owner:/home/shop:/bin/bash";
const std::string kRefused = "delete: refusing uid 20001: user shop is not a hosting account";

// The rules the cases trace: the marker counts when it is the first comma-separated part of the
// comment, so "vestrion-managed,12" passes and "x,vestrion-managed" does not. Group members are
// compared as whole names with spaces trimmed, so " shop" matches and "shopper" does not, and a
// primary gid of 998 equal to the group's also counts. A request without a name asks for more: the
// marker, the home of the uid and a name the panel would accept.
INSTANTIATE_TEST_SUITE_P(
    Owners, DeleteOwnerTest,
    ::testing::Values(
        OwnerCase{"made_by_the_panel", "shop", kManaged, "", ""},
        OwnerCase{"room_added_by_chfn", "shop", "shop:x:20001:20001:vestrion-managed,12:/h:/bin/bash", "",
                  ""},
        OwnerCase{"member_of_the_hosting_group", "shop", kPlain, "vestrion-users:x:998:blog, shop", ""},
        OwnerCase{"hosting_group_as_primary", "shop", "shop:x:20001:998::/home/shop:/bin/bash",
                  "vestrion-users:x:998:", ""},
        OwnerCase{"no_user_holds_the_uid", "shop", "", "", ""},
        // The account's creation stopped at a uid another user held: that user, its home
        // and everything named after the uid are not the account's.
        OwnerCase{"another_hosting_user_holds_the_uid", "shop",
                  "bob:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash", "", "", false},
        OwnerCase{"a_system_user_holds_the_uid", "shop", "bob:x:20001:100:Bob:/home/bob:/bin/sh", "", "",
                  false},
        OwnerCase{"someone_elses_user", "shop", kPlain, "", kRefused},
        OwnerCase{"someone_elses_user_beside_the_group", "shop", kPlain, "vestrion-users:x:998:blog,shopper",
                  kRefused},
        OwnerCase{"comment_in_another_place", "shop", "shop:x:20001:20001:x,vestrion-managed:/h:/bin/bash",
                  "", kRefused},
        OwnerCase{
            "entry_of_another_uid", "shop", "u20001:x:20002:20002:vestrion-managed:/h:/bin/bash", "",
            "delete: look up uid 20001: linuxuser: getent passwd 20001 answered the entry of uid 20002"},
        // Without a name only a user made the panel's way for the uid may go.
        OwnerCase{"unnamed_made_by_the_panel", "", kManaged, "", ""},
        OwnerCase{"unnamed_no_user_holds_the_uid", "", "", "", ""},
        OwnerCase{"unnamed_home_elsewhere", "", "shop:x:20001:20001:vestrion-managed:/h:/bin/bash", "",
                  "delete: refusing uid 20001: user shop was not made for it (home /h)"},
        OwnerCase{"unnamed_not_a_panel_name", "",
                  "Shop:x:20001:20001:vestrion-managed:/home/u20001:/bin/bash", "",
                  "delete: refusing uid 20001: user Shop was not made for it"},
        OwnerCase{"unnamed_not_a_hosting_user", "", "shop:x:20001:20001::/home/u20001:/bin/bash", "",
                  kRefused}),
    [](const ::testing::TestParamInfo<OwnerCase>& tp) { return tp.param.Name; });

TEST_F(AccountTest, SystemUidsAreRefusedEverywhere) {
  Fallbacks();
  // The request sits in a function because each method has its own response type; reduced to an
  // error, they all fit one table.
  struct Case {
    std::string Name;
    std::function<base::Error()> Call;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"delete 0",
       [&] { return base::ErrorOf(Call<rpc::method::DeleteAccount>(R"({"uid":0,"purge":true})")); },
       "delete: uid is required"},
      {"delete 1000",
       [&] { return base::ErrorOf(Call<rpc::method::DeleteAccount>(R"({"uid":1000,"purge":true})")); },
       "delete: refusing uid 1000 (hosting accounts start at 20000)"},
      {"set_limits 0",
       [&] {
         return base::ErrorOf(
             Call<rpc::method::SetLimits>(base::Format(R"({"uid":0,"limits":%s})", Limits())));
       },
       "set_limits: refusing uid 0 (hosting accounts start at 20000)"},
      {"set_limits 33",
       [&] {
         return base::ErrorOf(
             Call<rpc::method::SetLimits>(base::Format(R"({"uid":33,"limits":%s})", Limits())));
       },
       "set_limits: refusing uid 33 (hosting accounts start at 20000)"},
      {"wipe 0", [&] { return base::ErrorOf(Call<rpc::method::WipeAccountHome>(R"({"uid":0})")); },
       "wipe_home: refusing uid 0"},
      {"wipe 1000", [&] { return base::ErrorOf(Call<rpc::method::WipeAccountHome>(R"({"uid":1000})")); },
       "wipe_home: refusing uid 1000 (hosting accounts start at 20000)"},
      {"end processes 0",
       [&] { return base::ErrorOf(Call<rpc::method::EndAccountProcesses>(R"({"uid":0})")); },
       "end_processes: uid is required"},
      {"end processes 33",
       [&] { return base::ErrorOf(Call<rpc::method::EndAccountProcesses>(R"({"uid":33})")); },
       "end_processes: refusing uid 33 (hosting accounts start at 20000)"},
      {"bad params", [&] { return base::ErrorOf(Call<rpc::method::SetLimits>("")); },
       "set_limits: bad params: "},
  };
  for (const auto& c : cases) {
    const base::Error e = c.Call();
    ASSERT_TRUE(e) << c.Name;
    EXPECT_TRUE(e.Message().starts_with(c.Want)) << c.Name << ": " << e.Message();
  }
  // Checked once after all the requests, since each of them has to be refused on its uid or its
  // parameters before any command is run, lookups included.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AccountTest, SetLimitsAppliesSliceThenQuota) {
  Fallbacks();
  ASSERT_TRUE(Call<rpc::method::SetLimits>(base::Format(R"({"uid":20001,"limits":%s})", Limits())));
  // Two commands each for the slice and the quota. The slice comes first here, the other way round
  // from a creation, and the entries at 1 and 3 are the ones that carry the limits.
  ASSERT_EQ(calls_.size(), 4U);
  EXPECT_EQ(calls_[1],
            "c: systemctl set-property user-20001.slice CPUQuota=150% MemoryMax=1073741824 TasksMax=200");
  EXPECT_TRUE(calls_[3].starts_with("c: xfs_quota -x -c limit -p bhard=5368709120 ihard=100000 u20001"));
}

TEST_F(AccountTest, WipeHomeEmptiesTheHomeOnly) {
  const std::string home = Home();
  // The home has three entries of its own: www, .bashrc and link. These are what Removed counts,
  // so the answer is 3, although wp-content and up below www are removed too.
  ASSERT_TRUE(base::MkdirAll(home + "/www/wp-content", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.bashrc", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(root_.Join("secret"), "keep"));
  fs::create_symlink(root_.Join("secret"), home + "/link");
  // A link from inside a subdirectory back to the temporary root. If the wipe followed it, it
  // would reach the home's own parent and the kept file beside it.
  fs::create_symlink(root_.path(), home + "/www/up");
  // A mode other than the one a creation gives, so the later check shows that the directory is
  // emptied in place and not removed and made afresh.
  ASSERT_EQ(::chmod(home.c_str(), 0701), 0);
  fake_.On("getent passwd 20001", {.Out = "shop:x:20001:20001::" + home + ":/bin/bash\n"});
  Fallbacks();

  auto resp = Call<rpc::method::WipeAccountHome>(R"({"uid":20001})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->HomeDir, home);
  EXPECT_EQ(resp->Removed, 3);
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_EQ(ModeOf(home), 0701U);
  EXPECT_EQ(*base::ReadFile(root_.Join("secret")), "keep");
}

TEST_F(AccountTest, WipeHomeRefusesAForeignPasswdHome) {
  ASSERT_TRUE(base::MkdirAll(Home() + "/www", 0755));
  // The entry's home differs from the one worked out from the uid. The wipe refuses instead of
  // choosing between them, and both messages name the two paths.
  fake_.On("getent passwd 20001", {.Out = "shop:x:20001:20001::/srv/shop:/bin/bash\n"});
  Fallbacks();
  auto resp = Call<rpc::method::WipeAccountHome>(R"({"uid":20001})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "wipe_home: passwd home \"/srv/shop\" does not match expected \"" + Home() + "\" (refusing)");
  EXPECT_TRUE(fs::exists(Home() + "/www"));

  // No rule answers for 20002 but the fallback with exit status 2, so the lookup itself fails and
  // the uid is reported as unknown.
  auto unknown = Call<rpc::method::WipeAccountHome>(R"({"uid":20002})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "wipe_home: passwd lookup 20002: user: unknown userid 20002");
}

// The host's inspection, which the administrator's pages show, names the kernel settings that
// leave accounts unguarded, read afresh on each look.
TEST_F(AccountTest, HostInspectionNamesUnsafeKernelSettings) {
  fake_.On("findmnt", {.Out = "/dev/sda1 xfs rw,prjquota " + root_.Join("home") + "\n"});
  Fallbacks();
  ASSERT_TRUE(base::MkdirAll(root_.Join("sys"), 0755));
  const struct {
    const char* ports;
    const char* links;
    // How many settings should be reported. Port start 1024 with protected links is clean, 80 lets
    // users take ports below 1024, links at 0 are unprotected, and both at once give 2.
    size_t unsafe;
  } cases[] = {{"1024", "1", 0}, {"80", "1", 1}, {"1024", "0", 1}, {"0", "0", 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(root_.Join("sys/ports"), c.ports));
    ASSERT_TRUE(base::WriteFileAtomic(root_.Join("sys/links"), c.links));
    auto inspect = Call<rpc::method::HostQuotaInspect>("");
    ASSERT_TRUE(inspect) << inspect.error().Message();
    EXPECT_EQ(inspect->UnsafeSettings.size(), c.unsafe) << c.ports << " " << c.links;
    // The field is left out of the JSON when the list is empty, so the panel sees it just on hosts
    // with something to report.
    EXPECT_EQ(base::json::Marshal(*inspect)->find("unsafe_settings") != std::string::npos, c.unsafe > 0);
  }
  // The files still hold the last case's values, 0 and 0, so both settings are reported, the port
  // start first.
  auto lowered = Call<rpc::method::HostQuotaInspect>("");
  ASSERT_EQ(lowered->UnsafeSettings.size(), 2U);
  EXPECT_TRUE(lowered->UnsafeSettings[0].starts_with("net.ipv4.ip_unprivileged_port_start is 0:"));
  EXPECT_TRUE(lowered->UnsafeSettings[1].starts_with("fs.protected_hardlinks is 0:"));
}

TEST_F(AccountTest, StatusMethods) {
  // The program cannot even be started here, which differs from a failing exit status. The
  // inspection still answers, with the quota shown as inactive and the reason in its hint.
  fake_.On("findmnt", {.StartError = base::New("exec: \"findmnt\": executable file not found in $PATH")});
  Fallbacks();
  auto inspect = Call<rpc::method::HostQuotaInspect>("");
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->Hint, "could not inspect /home: hostprep: findmnt " + root_.Join("home") +
                               ": exec: \"findmnt\": executable file not found in $PATH");
  EXPECT_FALSE(inspect->PQuotaActive);
  // An empty list of this field is written as null and not as [], so a reader of the answer has to
  // accept null.
  EXPECT_NE(base::json::Marshal(*inspect)->find(R"("untagged_uids":null)"), std::string::npos);

  // Makes the skeleton without any account entry, so the status of uid 20009 shows a cage that is
  // ready in general but has nothing for this uid; the missing parts are reported as false and not
  // as an error.
  ASSERT_TRUE(cage::Ensure(CageRoot()));
  auto cage = Call<rpc::method::CageStatus>(R"({"uid":20009})");
  ASSERT_TRUE(cage);
  EXPECT_TRUE(cage->SkeletonOK);
  EXPECT_FALSE(cage->PasswdOK);
  EXPECT_FALSE(cage->SliceActive);
  EXPECT_FALSE(cage->CagedActive);
  EXPECT_FALSE(cage->QuotaApplied);

  // The block columns are used 4, soft 0 and hard 8 in units of 1024 bytes, so 4 becomes 4096
  // bytes. The inode columns are used 2, soft 0 and hard 10, and are taken as they are.
  fake_.On("xfs_quota -x -c report", {.Out = "u20001 4 0 8 00 [---] 2 0 10 00 [---]\n"});
  auto quota = Call<rpc::method::QuotaStatus>(R"({"uid":20001})");
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->BlocksUsed, 4096);
  EXPECT_EQ(quota->InodesHard, 10);
  EXPECT_EQ(Call<rpc::method::QuotaStatus>("").error().Message().substr(0, 25), "quota_status: bad params:");
}

TEST_F(AccountTest, BackfillRepairsMembersOfTheHostingGroup) {
  // The cage entries of blog and wiki are there beforehand, so shop is the one known member whose
  // file has to be written, which gives the count of 1 in the log.
  ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = "blog", .UID = 20002, .GID = 20002}));
  ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = "wiki", .UID = 20003, .GID = 20003}));
  // The member list has a space, an empty name and a repeated one. They are trimmed, dropped and
  // merged, so the next command asks for shop, blog, ghost and wiki once each, in their first
  // order.
  fake_.On("getent group vestrion-users", {.Out = "vestrion-users:x:998:shop, blog,,ghost,wiki,shop\n"});
  // getent answers the names it knows, and exit status 2 for the one it does not.
  fake_.On("getent passwd shop blog ghost wiki",
           {.Out = "shop:x:20001:20001:vestrion-managed:/home/u20001:/usr/sbin/nologin\n"
                   "blog:x:20002:20002:vestrion-managed:/home/u20002:/bin/bash\n"
                   "wiki:x:20003:20003:vestrion-managed:/home/u20003:/bin/bash\n",
            .ExitCode = 2});
  const std::string units =
      "vestrion-caged@20001.service vestrion-caged@20002.service vestrion-caged@20003.service";
  // The answers are matched to the units by position, and a non-zero exit status does not discard
  // them. Read together: shop is disabled and inactive, blog is enabled and active, wiki is
  // enabled but failed. So shop and wiki are repaired and blog is left alone.
  fake_.On("systemctl is-enabled " + units, {.Out = "disabled\nenabled\nenabled\n", .ExitCode = 1});
  fake_.On("systemctl is-active " + units, {.Out = "inactive\nactive\nfailed\n", .ExitCode = 3});
  Fallbacks();
  h_.BackfillCagePasswd(ctx_);
  // The host entry's shell is nologin, yet the cage entry gets /bin/bash: the shell of the host
  // does not carry over into the cage when a missing file is written.
  EXPECT_EQ(*base::ReadFile(CageRoot() + "/etc/passwd-20001"),
            "root:x:0:0:root:/root:/bin/bash\nshop:x:20001:20001::/home/u20001:/bin/bash\n");
  // Only the services not enabled or not running are enabled and started.
  const std::vector<std::string> want = {
      "plain: getent group vestrion-users",
      "plain: getent passwd shop blog ghost wiki",
      "plain: systemctl is-enabled " + units,
      "plain: systemctl is-active " + units,
      "plain: systemctl enable --now vestrion-caged@20001.service",
      "plain: systemctl enable --now vestrion-caged@20003.service",
  };
  EXPECT_EQ(calls_, want);
  EXPECT_TRUE(LogHas(R"("msg":"backfill: per-uid cage passwd files written","count":1)"));
  EXPECT_TRUE(LogHas(R"("msg":"backfill: getent passwd","user":"ghost")"));
}

// A state that cannot be read (an answer of another length, a unit unknown to systemctl, a
// failed getent) repairs as before rather than passing a member over.
TEST_F(AccountTest, BackfillActsWhereTheStateIsUnknown) {
  for (const auto& m : {std::pair{"shop", 20001}, std::pair{"blog", 20002}}) {
    ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = m.first,
                                               .UID = static_cast<uint32_t>(m.second),
                                               .GID = static_cast<uint32_t>(m.second)}));
  }
  fake_.On("getent group vestrion-users", {.Out = "vestrion-users:x:998:shop,blog\n"});
  fake_.On("getent passwd shop blog", {.Out = "shop:x:20001:20001::/home/u20001:/bin/bash\n"
                                              "blog:x:20002:20002::/home/u20002:/bin/bash\n"});
  // No line comes back for two units, so no state can be matched to a unit. Both count as not
  // enabled, and both are enabled and started although the next answer calls them active.
  fake_.On("systemctl is-enabled", {.Err = "Failed to get unit file state\n", .ExitCode = 1});
  fake_.On("systemctl is-active", {.Out = "active\nactive\n"});
  Fallbacks();
  h_.BackfillCagePasswd(ctx_);
  EXPECT_EQ(std::ranges::count_if(
                calls_, [](const std::string& c) { return c.starts_with("plain: systemctl enable --now"); }),
            2);

  calls_.clear();
  // Exit status 1 is a failure of getent itself, unlike 2, which still comes with the entries it
  // found. The batch is given up with one log line for its two users, and no service is asked
  // about.
  fake_.Once("getent passwd", {.Err = "getent: broken\n", .ExitCode = 1});
  h_.BackfillCagePasswd(ctx_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"plain: getent group vestrion-users",
                                              "plain: getent passwd shop blog"}))
      << "nothing to act on without passwd entries";
  EXPECT_TRUE(LogHas(R"("msg":"backfill: getent passwd","users":2)"));
}

// However many members the group has, the state is read in a few commands, and a member is
// acted on only where something is missing.
TEST_F(AccountTest, BackfillCostsAFewCommandsForAnyNumberOfMembers) {
  // Has to equal the number of names the handlers put in one command: the scripted replies below
  // are cut at the same places and would not match otherwise.
  constexpr size_t kBatch = 1024;
  // Each round has users of its own; the rules of a round are used once.
  const struct {
    size_t N;
    std::string Prefix;
    uint32_t FirstUID;
  } rounds[] = {{1000, "a", 30000}, {2500, "b", 40000}};
  for (const auto& [n, prefix, first_uid] : rounds) {
    SCOPED_TRACE(n);
    calls_.clear();
    std::vector<std::string> names;
    std::string members, entries;
    for (size_t i = 0; i < n; ++i) {
      const std::string name = base::Format("%s%d", prefix, i);
      const uint32_t uid = first_uid + static_cast<uint32_t>(i);
      names.push_back(name);
      members += (i == 0 ? "" : ",") + name;
      entries += base::Format("%s:x:%d:%d::/home/u%d:/bin/bash\n", name, uid, uid, uid);
      // Every fifth member lacks its cage entry.
      if (i % 5 != 0) {
        // Members at 0, 5, 10 and so on are left without a file. For n members that is n / 5
        // rounded up, written (n + 4) / 5 below: 200 of 1000 and 500 of 2500.
        ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = name, .UID = uid, .GID = uid}));
      }
    }
    fake_.Once("getent group vestrion-users", {.Out = "vestrion-users:x:998:" + members + "\n"});
    std::set<std::string> want_enabled;
    for (size_t at = 0; at < n; at += kBatch) {
      std::string names_line, units_line, enabled, active;
      for (size_t i = at; i < std::min(n, at + kBatch); ++i) {
        names_line += " " + names[i];
        const std::string unit = base::Format("vestrion-caged@%d.service", first_uid + i);
        units_line += " " + unit;
        // Every seventh is not enabled, every eleventh not running.
        enabled += i % 7 == 0 ? "disabled\n" : "enabled\n";
        active += i % 11 == 0 ? "inactive\n" : "active\n";
        // A unit that is both disabled and inactive, such as those at 0 and 77, is entered once,
        // because one enable --now is meant to repair both.
        if (i % 7 == 0 || i % 11 == 0) want_enabled.insert("plain: systemctl enable --now " + unit);
      }
      // The reply holds the entries of the whole group, not just of this batch, so the handlers
      // have to pick out the members they asked for by name.
      fake_.Once("getent passwd" + names_line, {.Out = entries});
      fake_.Once("systemctl is-enabled" + units_line, {.Out = enabled, .ExitCode = 1});
      fake_.Once("systemctl is-active" + units_line, {.Out = active, .ExitCode = 3});
    }
    Fallbacks();
    h_.BackfillCagePasswd(ctx_);

    const auto count = [&](std::string_view start) {
      return static_cast<size_t>(
          std::ranges::count_if(calls_, [&](const std::string& c) { return c.starts_with(start); }));
    };
    // Rounds up: (1000 + 1023) / 1024 is 1 and (2500 + 1023) / 1024 is 3.
    const size_t batches = (n + kBatch - 1) / kBatch;
    EXPECT_EQ(count("plain: getent passwd"), batches);
    EXPECT_EQ(count("plain: systemctl is-enabled"), batches);
    EXPECT_EQ(count("plain: systemctl is-active"), batches);
    std::set<std::string> enabled;
    for (const std::string& c : calls_) {
      if (c.starts_with("plain: systemctl enable")) enabled.insert(c);
    }
    EXPECT_EQ(enabled, want_enabled);
    // The sets above would hide a command sent twice, so the total is checked too: one group
    // lookup, three commands a batch and one for each unit repaired.
    EXPECT_EQ(calls_.size(), 1 + 3 * batches + want_enabled.size());
    EXPECT_TRUE(LogHas(
        base::Format(R"("msg":"backfill: per-uid cage passwd files written","count":%d)", (n + 4) / 5)));
    // The last index, 999 or 2499, is no multiple of five, so this member's file was there before
    // the run; it has to be valid still.
    EXPECT_TRUE(cage::CheckPasswd(CageRoot(), first_uid + static_cast<uint32_t>(n) - 1, names.back()));
  }
}

// Homes of the old layout, which let every user of the host pass, are closed at start-up;
// whatever is not a home the agent made keeps its owner and mode.
TEST_F(AccountTest, BackfillClosesTheHomesOfTheOldLayout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give homes away";
  // The hosting group does not exist in this test, yet the homes are expected to be closed: that
  // repair goes by the directories on disk and not by the group's members.
  fake_.On("getent group", {.ExitCode = 2});
  Fallbacks();
  struct Dir {
    std::string Name;
    uid_t Owner;
    mode_t Mode;
    bool Closed;
  };
  // A directory is closed when four things agree: it is named u and the uid without leading zeros,
  // the uid is in the hosting range, that uid owns it, and its mode is exactly 0701. Each later
  // row breaks one of them.
  const std::vector<Dir> dirs = {
      {"u20001", 20001, 0701, true},    // the old layout
      {"u20002", 20002, 0755, false},   // a mode the account chose
      {"u20003", 0, 0701, false},       // not the account's
      {"u123", 123, 0701, false},       // below the hosting range
      {"u020004", 20004, 0701, false},  // not a home's name
      {"shop", 20005, 0701, false},
  };
  for (const Dir& d : dirs) {
    const std::string path = root_.Join("home/" + d.Name);
    ASSERT_TRUE(base::MkdirAll(path, 0755));
    ASSERT_EQ(::chown(path.c_str(), d.Owner, d.Owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), d.Mode), 0);
  }
  const std::string target = root_.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(target, 0755));
  ASSERT_EQ(::chown(target.c_str(), 20006, 20006), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0701), 0);
  // The target would qualify by owner and mode, and the link's name fits uid 20006. It has to stay
  // as it is because the link could point anywhere on the host.
  fs::create_symlink(target, root_.Join("home/u20006"));

  h_.BackfillCagePasswd(ctx_);
  for (const Dir& d : dirs) {
    struct stat st {};
    ASSERT_EQ(::stat(root_.Join("home/" + d.Name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, d.Closed ? 0710U : d.Mode) << d.Name;
    // The directories were given to the same number as user and group, so an untouched one still
    // has its owner's number as its group, while a closed one has the web servers'.
    EXPECT_EQ(st.st_gid, d.Closed ? WebGID() : d.Owner) << d.Name;
    EXPECT_EQ(st.st_uid, d.Owner) << d.Name;
  }
  EXPECT_EQ(ModeOf(target), 0701U) << "a link in a home's place is not followed";
  EXPECT_TRUE(LogHas(R"("msg":"backfill: homes closed to other accounts","count":1)"));
}

TEST_F(AccountTest, BackfillWithoutTheGroupDoesNothing) {
  fake_.On("getent group", {.ExitCode = 2});
  Fallbacks();
  h_.BackfillCagePasswd(ctx_);
  // Without the group there are no members to look up, so no further command follows; the cage
  // skeleton is still put in place, as the next line checks.
  EXPECT_EQ(calls_, std::vector<std::string>{"plain: getent group vestrion-users"});
  EXPECT_TRUE(cage::CheckSkeleton(CageRoot()));
}

TEST_F(AccountTest, RegistersTheEightMethods) {
  Fallbacks();
  // A fresh dispatcher, so the list holds what this one registration adds.
  Dispatcher d(std::nullopt);
  h_.Register(d);
  EXPECT_EQ(d.Methods(),
            (std::vector<std::string>{"CageStatus", "CreateAccount", "DeleteAccount", "EndAccountProcesses",
                                      "HostQuotaInspect", "QuotaStatus", "SetLimits", "WipeAccountHome"}));
  // No parameters are set. The refusal has to come from the creation's own parameter check, which
  // shows that the method's name leads to its handler.
  rpc::Request req;
  req.ID = 3;
  req.Method = "CreateAccount";
  const rpc::Response resp = d.Dispatch(ctx_, req);
  ASSERT_TRUE(resp.Error);
  EXPECT_EQ(resp.Error->Code, "handler_error");
  EXPECT_TRUE(resp.Error->Message.starts_with("create: bad params: "));
}

// The user database for real: throw-away users in the hosting range, created and removed
// with the shadow tools; the other host steps stay scripted.
class RealUserTest : public AccountTest {
 protected:
  void SetUp() override {
    // A skip here returns before the base set-up, so nothing has been made. TearDown still runs
    // then and finds no names to remove.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run useradd";
    for (const char* tool : {"useradd", "userdel", "getent", "id"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    AccountTest::SetUp();
    // From here on id and getent of the managers' runner ask the host, so the fallbacks added next
    // serve the plain runner and the other scripted steps.
    routed_.Real = true;
    Fallbacks();
  }
  void TearDown() override {
    base::ExecRunner runner;
    // Removes what a failed test left behind. Users already deleted by the test are passed over,
    // and the commands go through a runner of their own, so neither the call list nor the scripted
    // replies are involved.
    for (const auto& name : made_) {
      if (::getpwnam(name.c_str()) != nullptr) (void)runner.Run(ctx_, {.Argv = {"userdel", "-f", name}});
    }
  }

  std::string NewName() {
    // The last four digits of the pid and a letter keep tests that run side by side apart: pid
    // 23456 gives vtacc3456a, then vtacc3456b. The name fits the panel's rules for user names,
    // which the creation checks.
    std::string name = "vtacc" + std::to_string(::getpid() % 10000) + std::string(1, next_suffix_++);
    Own(name);
    return name;
  }
  void Own(const std::string& name) {
    // Entered in both lists at once: made_ for the clean-up and OwnUsers so that useradd and
    // userdel for the name may reach the host.
    made_.push_back(name);
    routed_.OwnUsers.insert(name);
  }
  static uint32_t FreeUID(uint32_t from) {
    // Both databases are asked because a creation also refuses a uid whose number is another
    // group's gid.
    uint32_t uid = from;
    while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) ++uid;
    return uid;
  }
  // Each test process starts in a block of ten uids of its own: tests started side by side
  // have neighbouring pids, and a uid that one finds free the other could take first.
  uint32_t NextUID() {
    // Pid 4321 gives 4321 % 200 = 121 and so starts at 28000 + 1210 = 29210. Later calls go on
    // from the last uid handed out, even if no user was made with it, so two calls in one test
    // never return the same one.
    last_uid_ =
        FreeUID(last_uid_ == 0 ? 28000 + 10 * static_cast<uint32_t>(::getpid() % 200) : last_uid_ + 1);
    return last_uid_;
  }
  // AddUser makes a user as another party would, with the home field home (none: the one a
  // hosting user gets).
  void AddUser(const std::string& name, uint32_t uid, const std::string& comment, std::string home = "") {
    // Noted before useradd runs, so the user is cleaned up even when a later check in the test
    // fails. The command uses its own runner and does not show in calls_.
    Own(name);
    if (home.empty()) home = "/home/u" + std::to_string(uid);
    base::ExecRunner runner;
    auto run = runner.Run(ctx_, {.Argv = {"useradd", "-M", "-u", std::to_string(uid), "-d", home, "-s",
                                          "/usr/sbin/nologin", "-c", comment, name}});
    ASSERT_TRUE(run && run->Success()) << name << ": " << (run ? run->Combined : run.error().Message());
  }
  static bool Exists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }

  std::vector<std::string> made_;
  char next_suffix_ = 'a';
  uint32_t last_uid_ = 0;
};

TEST_F(RealUserTest, DeleteRemovesOnlyTheHostingUserOfTheUid) {
  struct Case {
    std::string Name;
    // Setup answers the uid to delete and the request's username (empty: none sent).
    std::function<std::pair<uint32_t, std::string>(std::string& survivor)> Setup;
    // Empty when the deletion should succeed. A user can survive a successful deletion too, when
    // the uid is found to be another's, so the survivor is checked apart from the error.
    std::string WantErr;  // "%d": the uid, "%s": the survivor
  };
  const std::vector<Case> cases = {
      {"a hosting user goes",
       [&](std::string&) {
         const uint32_t uid = NextUID();
         const std::string name = NewName();
         AddUser(name, uid, "vestrion-managed");
         return std::pair{uid, name};
       },
       ""},
      {"a hosting user goes, unnamed",
       [&](std::string&) {
         const uint32_t uid = NextUID();
         AddUser(NewName(), uid, "vestrion-managed");
         return std::pair{uid, std::string()};
       },
       ""},
      {"another hosting user holding the uid stays",
       [&](std::string& survivor) {
         const uint32_t uid = NextUID();
         survivor = NewName();
         AddUser(survivor, uid, "vestrion-managed");
         // The request names an account whose user was never made, while another panel-made user
         // has the uid. The marker alone would allow the removal; the different name has to
         // prevent it.
         return std::pair{uid, NewName()};
       },
       ""},
      {"another user holding the uid stays, unnamed",
       [&](std::string& survivor) {
         const uint32_t uid = NextUID();
         survivor = NewName();
         AddUser(survivor, uid, "", "/nonexistent");
         return std::pair{uid, std::string()};
       },
       "delete: refusing uid %d: user %s was not made for it (home /nonexistent)"},
      {"a user named after a free uid stays",
       [&](std::string& survivor) {
         const uint32_t free_uid = NextUID();
         // A user whose name is made from the free uid but who holds the next one. The deletion
         // has to go by the number: nobody holds the uid, so there is no user to remove, even
         // though the request names one that exists.
         survivor = "u" + std::to_string(free_uid);
         AddUser(survivor, NextUID(), "vestrion-managed");
         return std::pair{free_uid, survivor};
       },
       ""},
      {"nobody stays",
       [&](std::string& survivor) {
         // On many hosts 65534 is the uid of nobody. It lies above 20000, so the range check lets
         // it through and the comparison of names has to save it.
         const passwd* pw = ::getpwuid(65534);
         survivor = pw != nullptr ? pw->pw_name : "";
         return std::pair{65534U, std::string("shop")};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string survivor;
    // The users are made here, case by case, and not when the table is built, so each set-up picks
    // its uids after the earlier cases have finished.
    const auto [uid, username] = c.Setup(survivor);
    if (c.Name == "nobody stays" && survivor.empty()) continue;  // no such user on this host
    // Copied into a string at once: getpwuid answers from storage that the next lookup overwrites.
    const std::string before_owner = ::getpwuid(uid) != nullptr ? ::getpwuid(uid)->pw_name : "";
    const std::string params = username.empty()
                                   ? base::Format(R"({"uid":%d,"purge":false})", uid)
                                   : base::Format(R"({"uid":%d,"purge":false,"username":%q})", uid, username);
    auto resp = Call<rpc::method::DeleteAccount>(params);
    if (c.WantErr.empty()) {
      EXPECT_TRUE(resp) << resp.error().Message();
      if (!before_owner.empty() && survivor.empty()) {
        EXPECT_FALSE(Exists(before_owner)) << before_owner;
      }
    } else {
      EXPECT_FALSE(resp);
      if (!resp) {
        // The expected text is known only now, because the uid and the name are picked while the
        // test runs; %d takes the uid and %s the survivor.
        EXPECT_EQ(resp.error().Message(), base::Format(base::RuntimeFormat(c.WantErr), uid, survivor));
      }
    }
    if (!survivor.empty()) {
      EXPECT_TRUE(Exists(survivor)) << survivor;
      // calls_ is not cleared between the cases, so this also shows that no earlier case asked for
      // this user's removal.
      EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "c: userdel -f " + survivor), 0) << survivor;
    }
  }
}

// The account's uid is held by a user of another name when it is created (the panel's
// high-water mark is behind the host): the creation makes nothing and answers the code the
// panel moves the account on by; deleting the failed account leaves that user, its home and
// everything named after the uid alone; the next uid serves the account.
TEST_F(RealUserTest, AUserAtTheAccountsUidIsNeitherTakenNorRemoved) {
  const uint32_t uid = NextUID();
  const std::string holder = NewName();
  AddUser(holder, uid, "vestrion-managed");
  // The holder has a full set of things under the uid: a home with a file, its ownership and a
  // cage entry. Each would be lost if the failed account's deletion went by the uid alone.
  ASSERT_TRUE(base::MkdirAll(Home(uid), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Home(uid) + "/private.txt", "the holder's"));
  ASSERT_EQ(::chown(Home(uid).c_str(), uid, uid), 0);
  ASSERT_TRUE(cage::WritePasswd(CageRoot(), {.Username = holder, .UID = uid, .GID = uid}));
  const std::string account = NewName();

  auto created = Call<rpc::method::CreateAccount>(
      base::Format(R"({"username":%q,"uid":%d,"limits":%s})", account, uid, Limits()));
  ASSERT_FALSE(created);
  EXPECT_EQ(last_code_, rpc::kCodeUIDTaken);
  EXPECT_EQ(created.error().Message(),
            base::Format("linuxuser: uid held by another user: uid %d belongs to user %s", uid, holder));
  EXPECT_FALSE(Exists(account));
  for (const auto& c : calls_) EXPECT_FALSE(c.starts_with("c: useradd")) << c;

  calls_.clear();
  auto deleted = Call<rpc::method::DeleteAccount>(
      base::Format(R"({"uid":%d,"purge":true,"username":%q})", uid, account));
  // Success and not a refusal, although purge was asked for: nothing on the host is the account's,
  // so the panel can drop it.
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_TRUE(Exists(holder));
  EXPECT_EQ(*base::ReadFile(Home(uid) + "/private.txt"), "the holder's");
  EXPECT_TRUE(cage::CheckPasswd(CageRoot(), uid, holder));
  // The list was cleared before the deletion, so these are its commands alone: a lookup of the
  // holder and nothing that changes the host.
  for (const auto& c : calls_) EXPECT_TRUE(c.starts_with("c: getent ")) << c;

  // What the panel does on the taken-uid code: the same name with a later uid. It works because
  // the failed attempt left no user of that name behind.
  const uint32_t next = NextUID();
  auto moved = Call<rpc::method::CreateAccount>(
      base::Format(R"({"username":%q,"uid":%d,"limits":%s})", account, next, Limits()));
  ASSERT_TRUE(moved) << moved.error().Message();
  const passwd* pw = ::getpwnam(account.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, next);
  ASSERT_TRUE(Call<rpc::method::DeleteAccount>(
      base::Format(R"({"uid":%d,"purge":true,"username":%q})", next, account)));
  EXPECT_FALSE(Exists(account));
  EXPECT_FALSE(fs::exists(Home(next)));
  EXPECT_TRUE(Exists(holder));
}

// A creation cut short after the user was made runs again to the end, and the removal then
// finds the user it made.
TEST_F(RealUserTest, CreateRunsAgainAfterAPartialRunAndDeleteRemovesTheUser) {
  const uint32_t uid = NextUID();
  const std::string name = NewName();
  const std::string params = base::Format(R"({"username":%q,"uid":%d,"limits":%s})", name, uid, Limits());
  // The project step comes after useradd, so this leaves a user, and a home, without quota, slice
  // or cage service, as an interrupted creation would.
  fake_.Once("xfs_quota -x -c project", {.Err = "xfs_quota: cannot set up project\n", .ExitCode = 1});
  auto first = Call<rpc::method::CreateAccount>(params);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("quota: project")) << first.error().Message();
  ASSERT_TRUE(Exists(name));

  // The lookup now finds the name with the uid asked for, so the user is taken as the account's
  // own and its existing home does not count as another's.
  auto second = Call<rpc::method::CreateAccount>(params);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->UID, uid);
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, uid);
  EXPECT_EQ(ModeOf(Home(uid)), 0710U);
  EXPECT_EQ(*base::ReadFile(root_.Join("etc/projects")), base::Format("%d:/home/u%d\n", uid, uid));

  // Sent without a name, so the user has to be recognised by what the creation gave it: the marker
  // in its comment and the home /home/u with the uid.
  ASSERT_TRUE(Call<rpc::method::DeleteAccount>(base::Format(R"({"uid":%d,"purge":true})", uid)));
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(fs::exists(Home(uid)));
}

}  // namespace
}  // namespace vestrion::agent::accounts
