// End to end, as root: the agent binary on temporary sockets, with the development
// stand-ins for systemctl, systemd-run and xfs_quota first on its PATH and nft in a private
// network namespace, provisions and purges a throw-away hosting account for real. The SSH jail
// the agent installs at start-up lands in private copies of the host's sshd, PAM and sbin
// directories, and sshd's privilege separation directory in a private /run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/groups/ssh/jail_cover.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/hostcover.h"
#include "pkg/testutil/tempdir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vestrion::agent {
namespace {

namespace fs = std::filesystem;

const std::string kSource = VESTRION_SOURCE_DIR;

// A result without an error means that the shell ran, not that the script succeeded; callers that
// care also check Success().
base::Result<base::CommandResult> Sh(const std::string& script, std::vector<std::string> env = {}) {
  base::ExecRunner runner;
  return runner.Run(base::Context(), {.Argv = {"sh", "-c", script}, .Env = std::move(env)});
}

// The number must be unused as a group id too, since a group may hold it without a user of the
// same number.
bool UidFree(uint32_t id) {
  return ::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr;
}

// Child runs fn as uid/gid in a forked process (this test process has no other threads) and
// gives back what fn returns.
std::string AsUser(uint32_t uid, uint32_t gid, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "ERR pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This text is what the parent receives if one of the three calls below fails. Groups and gid
    // are changed before the uid, because after setuid the process no longer has the right to
    // change them.
    std::string out = "ERR setuid";
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) out = fn();
    (void)base::WriteAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  base::UniqueFd r(fds[0]);
  // Reading ends when the child closes its end, which is why the parent closed its own copy of the
  // write end first. It also comes before waitpid: a child with more output than the pipe holds
  // would otherwise block while the parent waits for it.
  auto out = base::ReadAll(r.get());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out ? *out : "ERR read";
}

// Makes one RPC as the given user and flattens the outcome to a string, since the child can hand
// back nothing but bytes: "OK " plus the response as JSON, or "ERR " plus the message. The client
// is dialled inside the child because the agent judges the connecting user.
template <typename Resp, typename Req>
std::string CallAs(uint32_t uid, uint32_t gid, const std::string& socket,
                   base::Result<Resp> (rpc::Client::*method)(const base::Context&, const Req&),
                   const Req& req) {
  return AsUser(uid, gid, [&] {
    auto client = rpc::Client::Dial(socket, {rpc::WithCallTimeout(std::chrono::minutes(2))});
    if (!client) return "ERR " + client.error().Message();
    auto resp = ((**client).*method)(base::Context(), req);
    if (!resp) return "ERR " + resp.error().Message();
    return "OK " + *base::json::Marshal(*resp);
  });
}

// AccountProcess is a process of the account, in the agent's network namespace, that has sent
// one UDP datagram of kDatagram bytes and then sleeps until it is dropped.
class AccountProcess {
 public:
  static constexpr size_t kDatagram = 1000;

  // The constructor returns once the child has sent its datagram or has failed. The child writes
  // one byte when it is done; if it exits earlier, the pipe closes, read returns 0 and ok() stays
  // false.
  AccountProcess(pid_t agent, uint32_t uid, uint32_t gid) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string netns = "/proc/" + std::to_string(agent) + "/ns/net";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Entering the namespace and bringing up its loopback need root, so both happen before the
      // switch to the account's ids.
      const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
      // The agent's namespace starts with its loopback down.
      ifreq lo{};
      std::memcpy(lo.ifr_name, "lo", 3);
      const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) ::_exit(1);
      lo.ifr_flags = static_cast<int16_t>(lo.ifr_flags | IFF_UP);
      if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) ::_exit(1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      // The socket is opened after the switch, so that the datagram is sent by the account and not
      // by root.
      const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::array<char, kDatagram> payload{};
      if (sock < 0 ||
          ::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) != static_cast<ssize_t>(payload.size())) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~AccountProcess() {
    // After a failed pipe or fork pid_ is -1, and kill(-1) would signal nearly every process on
    // the host.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  AccountProcess(const AccountProcess&) = delete;
  AccountProcess& operator=(const AccountProcess&) = delete;

  bool ok() const { return ok_; }
  // Reads the VmRSS line, which the kernel gives in kB: "VmRSS: 1500 kB" yields 1500 * 1024 =
  // 1536000. A failure gives a negative number.
  int64_t ResidentBytes() const {
    const std::string status = base::ReadFile("/proc/" + std::to_string(pid_) + "/status").value_or("");
    // The leading line feed ties the match to the start of a line; the 7 added below is the length
    // of this search text.
    const size_t at = status.find("\nVmRSS:");
    if (at == std::string::npos) return -1;
    const auto fields = base::Fields(std::string_view(status).substr(at + 7, 64));
    if (fields.empty()) return -1;
    return base::ParseInt<int64_t>(fields[0]).value_or(-1) * 1024;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

class AgentE2ETest : public ::testing::Test {
 protected:
  // The host's state is recorded and the covers are set up before the agent runs. GoogleTest calls
  // TearDown even when this function skips or fails part way.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "end-to-end test needs root (useradd, network namespace)";
    for (const char* tool : {"useradd", "userdel", "unshare", "nft", "nsenter", "python3"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!base::LookPath("sshd"))
      GTEST_SKIP()
          << "sshd is not installed: the agent's start-up install of the SSH jail tests its drop-in with it";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the panel user reaches the socket
    auto covered = ssh::CoverJail(cover_);
    ASSERT_TRUE(covered) << covered.error().Message();
    auto unit = ssh::WriteSSHUnit(dir_.Join("units"));
    ASSERT_TRUE(unit) << unit.error().Message();
    // These three are noted before the agent starts, so that the end of the test can tell what was
    // there already.
    run_sshd_existed_ = fs::exists(ssh::kPrivSepDir);
    projects_existed_ = fs::exists("/etc/projects");
    projid_existed_ = fs::exists("/etc/projid");

    // The process id keeps the names of parallel runs apart. For pid 23456 the tag is 3456, the
    // panel user is vte2epanel3456 and the uid search starts at 29500 + 256 = 29756.
    const int tag = ::getpid() % 10000;
    panel_user_ = "vte2epanel" + std::to_string(tag);
    base::ExecRunner runner;
    auto made = base::RunAccountTool(runner, base::Context(),
                                     {.Argv = {"useradd", "--system", "--user-group", "--no-create-home",
                                               "--shell", "/usr/sbin/nologin", panel_user_}});
    ASSERT_TRUE(made && made->Success()) << (made ? made->Combined : made.error().Message());
    const passwd* pw = ::getpwnam(panel_user_.c_str());
    ASSERT_NE(pw, nullptr);
    panel_uid_ = pw->pw_uid;
    panel_gid_ = pw->pw_gid;

    account_ = "vte2e" + std::to_string(tag);
    uid_ = 29500 + static_cast<uint32_t>(tag % 400);
    while (!UidFree(uid_)) ++uid_;
    ASSERT_EQ(::getpwnam(account_.c_str()), nullptr) << account_ << " exists already";
    ASSERT_FALSE(fs::exists(Home())) << Home() << " exists already";
    // The slice's drop-ins, the agent's and the stand-in's, land in a copy of the host's tree.
    auto systemd = cover_.Cover("/etc/systemd", {SliceDir("system"), SliceDir("system.control")});
    ASSERT_TRUE(systemd) << systemd.error().Message();
  }

  // May run after an incomplete SetUp, so the steps test whether their member was filled in. The
  // agent is stopped first, before the users and the home it works with are removed.
  void TearDown() override {
    StopAgent();
    if (!panel_user_.empty()) (void)Sh("userdel -f " + panel_user_ + " 2>/dev/null");
    if (!account_.empty() && ::getpwnam(account_.c_str()) != nullptr) (void)Sh("userdel -f " + account_);
    if (uid_ != 0 && fs::exists(Home())) fs::remove_all(Home());
    for (const auto& [path, existed] :
         {std::pair{"/etc/projects", projects_existed_}, {"/etc/projid", projid_existed_}}) {
      // Project files that were absent before are removed when the purge has left them empty; one
      // that still has entries stays.
      if (!existed && fs::exists(path) && fs::is_empty(path)) fs::remove(path);
    }
  }

  std::string Home() const { return "/home/u" + std::to_string(uid_); }
  // The path contains uid_, so it is meaningful once SetUp has chosen the uid.
  std::string SliceDir(std::string_view place) const {
    return base::Format("/etc/systemd/%s/user-%d.slice.d", place, uid_);
  }
  std::string Socket() const { return dir_.Join("run/agent.sock"); }
  std::vector<std::string> StandinEnv() const {
    return {"VESTRION_DEV_STATE_DIR=" + dir_.Join("state"), "VESTRION_DEV_SYSTEMD_ROOT=/",
            "VESTRION_DEV_UNIT_PATH=" + kSource + "/deploy/systemd:" + dir_.Join("units")};
  }

  void StartAgent() {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("node.yaml"), "node_type: main\n"));
    // The preludes run first, inside the new namespaces, and then the nft rules are loaded. The
    // exec matters: unshare and sh are each replaced in place, so agent_pid_ is the agent itself
    // and can be used for signals and for /proc and nsenter. An empty -authd-socket switches that
    // daemon off.
    const std::string script =
        cover_.Prelude() + ssh::PrivateRunPrelude() +
        "nft -f \"$1\" && exec \"$2\" -node-config \"$3\" -socket \"$4\" -stream-socket \"$5\" "
        "-panel-user \"$6\" -authd-socket '' 2>\"$7\"";
    // The second "sh" becomes $0 of the script, so the rules file is $1, the agent binary $2 and
    // the log $7.
    std::vector<std::string> argv = {"unshare",
                                     "-n",
                                     "-m",
                                     "sh",
                                     "-c",
                                     script,
                                     "sh",
                                     kSource + "/deploy/nftables/vestrion-acct.nft",
                                     VESTRION_AGENT_BIN,
                                     dir_.Join("node.yaml"),
                                     Socket(),
                                     dir_.Join("run/stream.sock"),
                                     panel_user_,
                                     dir_.Join("agent.log")};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PATH=")) continue;
      env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    env.push_back("PATH=" + kSource +
                  "/dev/standins:" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    for (auto& e : StandinEnv()) env.push_back(std::move(e));
    // These arrays point into the strings of argv and env, which must not change until the spawn
    // call has returned. posix_spawnp expects a null pointer at the end of both.
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&agent_pid_, "unshare", nullptr, nullptr, c_argv.data(), c_env.data()), 0);
    // Wait for the socket (or for the agent to give up).
    for (int i = 0; i < 600 && !fs::exists(Socket()); ++i) {
      int st = 0;
      // An early exit is noticed here instead of after the full 600 * 50 ms = 30 s. This waitpid
      // has reaped the child, so the pid is cleared to keep StopAgent from signalling an id that
      // may be reused.
      if (::waitpid(agent_pid_, &st, WNOHANG) == agent_pid_) {
        agent_pid_ = 0;
        FAIL() << "agent exited early: " << Log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(Socket())) << Log();
  }

  // Returns the agent's exit code, or -1 if it was not running or died from a signal. Clearing
  // agent_pid_ makes the second call from TearDown do nothing.
  int StopAgent() {
    if (agent_pid_ <= 0) return -1;
    ::kill(agent_pid_, SIGTERM);
    int st = 0;
    ::waitpid(agent_pid_, &st, 0);
    agent_pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string Log() const {
    auto l = base::ReadFile(dir_.Join("agent.log"));
    return l ? *l : std::string();
  }

  testutil::TempDir dir_;
  // Must stay below dir_: its initializer uses dir_, and members are destroyed in reverse order,
  // so the cover goes before the directory that holds it.
  testutil::HostCover cover_{dir_.Join("host")};
  std::string panel_user_;
  uint32_t panel_uid_ = 0;
  uint32_t panel_gid_ = 0;
  std::string account_;
  uint32_t uid_ = 0;
  pid_t agent_pid_ = 0;
  bool projects_existed_ = false;
  bool projid_existed_ = false;
  bool run_sshd_existed_ = false;
};

TEST_F(AgentE2ETest, CreateThenPurgeAnAccount) {
  StartAgent();
  // A failed ASSERT inside StartAgent leaves just that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;

  rpc::CreateAccountReq create;
  create.Username = account_;
  create.UID = uid_;
  create.Limits.CPUQuotaPercent = 100;
  // 268435456 bytes are 256 MiB, and the disk quota of 1073741824 bytes below is 1 GiB.
  create.Limits.MemoryMaxBytes = 268435456;
  create.Limits.TasksMax = 100;
  create.Limits.DiskQuotaBytes = 1073741824;
  create.Limits.InodeQuota = 50000;
  const std::string created = CallAs(panel_uid_, panel_gid_, Socket(), &rpc::Client::CreateAccount, create);
  ASSERT_TRUE(created.starts_with("OK ")) << created << "\n" << Log();
  EXPECT_EQ(created, base::Format(R"(OK {"uid":%d,"home_dir":"%s","slice_unit":"user-%d.slice",)"
                                  R"("caged_unit":"vestrion-caged@%d.service"})",
                                  uid_, Home(), uid_, uid_));

  // The entry lives in static storage that another getpwnam call may overwrite. pw_gid is still
  // read from it further down, so no lookup may come in between.
  const passwd* pw = ::getpwnam(account_.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, uid_);
  EXPECT_EQ(std::string(pw->pw_dir), Home());
  EXPECT_EQ(std::string(pw->pw_shell), "/bin/bash");
  // Only the account and the web servers may enter the home.
  struct stat st {};
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also compares the setuid, setgid and sticky bits. Mode 0710 lets the group pass
  // through the directory without listing it.
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  EXPECT_EQ(st.st_uid, uid_);
  const group* web = ::getgrnam("www-data");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(st.st_gid, web->gr_gid);

  // The pieces behind the stand-ins and in the agent's network namespace.
  const std::string unit = "vestrion-caged@" + std::to_string(uid_) + ".service";
  auto active = Sh(kSource + "/dev/standins/systemctl is-active " + unit, StandinEnv());
  ASSERT_TRUE(active);
  EXPECT_EQ(base::Trim(active->StdoutData), "active");
  // The counter exists in the agent's network namespace, so nft has to run in there through
  // nsenter.
  auto counter =
      Sh(base::Format("nsenter -t %d -n nft -j list counter inet vestrion-acct uid-%d", agent_pid_, uid_));
  ASSERT_TRUE(counter);
  EXPECT_TRUE(counter->Success()) << counter->Combined;
  EXPECT_TRUE(fs::exists("/var/lib/vestrion/cage/skel/etc/passwd-" + std::to_string(uid_)));
  EXPECT_TRUE(fs::exists(cover_.Inside(SliceDir("system") + "/limits.conf")));
  EXPECT_TRUE(fs::exists(cover_.Inside(SliceDir("system.control") + "/50-MemoryMax.conf")));

  // The agent samples the account: the resident size of its process, its home's usage and
  // the datagram it sent. Without systemd's slices here CPU time and block I/O read 0.
  ASSERT_TRUE(base::WriteFileAtomic(Home() + "/usage.bin", std::string(size_t{1} << 20, 'u')));
  {
    // The process lives until the end of this block, so it is there while the sample is taken and
    // gone before the account is deleted.
    AccountProcess proc(agent_pid_, uid_, pw->pw_gid);
    ASSERT_TRUE(proc.ok());
    // Asks for two uids; the samples are expected back in the order of the request.
    const std::string sampled = CallAs(panel_uid_, panel_gid_, Socket(), &rpc::Client::GetResourceMetrics,
                                       rpc::GetResourceMetricsReq{.UIDs = {uid_, 0}});
    ASSERT_TRUE(sampled.starts_with("OK ")) << sampled << "\n" << Log();
    // Drops the three characters of "OK " to get at the JSON.
    auto samples = base::json::Unmarshal<rpc::GetResourceMetricsResp>(sampled.substr(3));
    ASSERT_TRUE(samples) << sampled;
    ASSERT_EQ(samples->Samples.size(), 2U) << sampled;
    const rpc::ResourceSample& s = samples->Samples[0];
    EXPECT_EQ(s.UID, uid_);
    EXPECT_GE(s.MemBytes, proc.ResidentBytes()) << sampled;
    // Needed beside the comparison above, which a negative result from ResidentBytes would
    // satisfy.
    EXPECT_GT(s.MemBytes, 0) << sampled;
    // usage.bin alone is 1 << 20 = 1048576 bytes; other files in the home can only add to that.
    EXPECT_GE(s.DiskBytes, int64_t{1} << 20) << sampled;
    // The payload is 1000 bytes and packet headers may be counted on top, hence at least and not
    // equal.
    EXPECT_GE(s.BWOutBytes, static_cast<int64_t>(AccountProcess::kDatagram)) << sampled;
    EXPECT_EQ(samples->Samples[1].UID, 0U);
  }
  // CrowdSec is the administrator's to install; without it the decisions are unavailable.
  if (!base::LookPath("cscli")) {
    const std::string decisions = CallAs(panel_uid_, panel_gid_, Socket(), &rpc::Client::CrowdSecDecisions,
                                         rpc::CrowdSecDecisionsReq{.Limit = 200});
    EXPECT_TRUE(decisions.starts_with("ERR handler_error: crowdsec_decisions: cscli: ")) << decisions;
  }

  // Root itself is not the panel user: refused without an answer.
  auto as_root = rpc::Client::Dial(Socket());
  // Dialling succeeds even for root; the refusal shows at the first call.
  ASSERT_TRUE(as_root);
  EXPECT_FALSE((*as_root)->Ping(base::Context()));

  // The account's mail lives in its home and goes with it.
  const rpc::CreateMailboxReq box{.UID = uid_, .Domain = "example.test", .LocalPart = "info"};
  const std::string mailbox = CallAs(panel_uid_, panel_gid_, Socket(), &rpc::Client::CreateMailbox, box);
  ASSERT_EQ(mailbox, base::Format(R"(OK {"maildir_path":"%s/Maildir/example.test/info"})", Home())) << Log();

  rpc::DeleteAccountReq del;
  del.UID = uid_;
  del.Purge = true;
  del.Username = account_;
  const std::string deleted = CallAs(panel_uid_, panel_gid_, Socket(), &rpc::Client::DeleteAccount, del);
  EXPECT_EQ(deleted, "OK {}") << Log();
  EXPECT_EQ(::getpwnam(account_.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(Home()));
  EXPECT_FALSE(fs::exists(Home() + "/Maildir/example.test/info"));
  EXPECT_FALSE(fs::exists("/var/lib/vestrion/cage/skel/etc/passwd-" + std::to_string(uid_)));
  EXPECT_FALSE(fs::exists(cover_.Inside(SliceDir("system"))));
  EXPECT_FALSE(fs::exists(cover_.Inside(SliceDir("system.control"))));
  // Repeats the query from above, which must now fail. The agent has to be running still, because
  // nsenter finds the namespace through its pid.
  counter =
      Sh(base::Format("nsenter -t %d -n nft -j list counter inet vestrion-acct uid-%d", agent_pid_, uid_));
  ASSERT_TRUE(counter);
  EXPECT_FALSE(counter->Success());

  // The jail passed sshd's configuration test in the agent's own /run, whatever the host's holds.
  EXPECT_EQ(ssh::AwaitJailTask([this] { return Log(); }), "") << Log();
  EXPECT_EQ(base::ReadFile(cover_.Inside(std::string(ssh::kDropInPath))).value_or(""), ssh::DropInText());
  // An exit code of 0 shows that the agent shut down in order on SIGTERM; death by the signal
  // would give -1.
  EXPECT_EQ(StopAgent(), 0) << Log();
  // Checks the host's own files, not the covered copies in which the agent's changes were expected
  // above.
  EXPECT_EQ(cover_.Changed(), std::vector<std::string>{}) << "host files written";
  EXPECT_EQ(fs::exists(ssh::kPrivSepDir), run_sshd_existed_) << "the host's /run changed";
}

}  // namespace
}  // namespace vestrion::agent
