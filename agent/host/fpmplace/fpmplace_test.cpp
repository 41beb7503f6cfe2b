/*
 * Tests the path by which a PHP-FPM worker reaches its account's cgroup scope: a master runs with
 * a preloaded shim, the shim asks a Server over a unix socket, and the Server checks the peer
 * before it calls a Placer. The fixture needs root and supplies an unused uid and a socket path in
 * a temporary directory. Tests of the protocol record calls with FakePlacer, while those of real
 * cgroups use CgroupPlacer on a scratch hierarchy. SystemdPlacer is tested alone, against scripted
 * command replies and a made-up proc directory. Where a test has a Server, it is declared after
 * its placer, so its threads end before the placer goes.
 */
#include "agent/host/fpmplace/fpmplace.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/testing/cgrouptest/cgrouptest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::fpmplace {
namespace {

namespace fs = std::filesystem;

// Expected scope names, reasons and placements below spell "8.2" out, so they must change along
// with this.
constexpr std::string_view kVersion = "8.2";
// The shim's wait for the agent in these tests, instead of 30 s.
constexpr std::string_view kWaitMs = "300";

// The server looks a master up by the target of /proc/<pid>/exe, which has its symlinks resolved.
// The path must be canonical too, or the lookup would miss it.
std::string FakeMaster() {
  return fs::canonical(VESTRION_FPMPLACE_FAKEMASTER).string();
}

// FreeUID is a uid that no user has: a worker may still drop to it.
uint32_t FreeUID() {
  // The pid spreads the starting points of test processes that run side by side: pid 1234 starts
  // at 29500 + 234 = 29734. Nothing reserves the uid that is found.
  for (uint32_t uid = 29500 + static_cast<uint32_t>(::getpid() % 250);; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

// Lines splits text into its lines.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, so its buffer must outlive them. "a\n\nb\n" gives "a", "" and "b":
  // an empty line counts, but nothing is added after the last line feed.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// ScratchCgroup is a cgroup of the test's own, removed with everything below it at the end;
// empty when the host has no writable one.
struct ScratchCgroup : cgrouptest::Scratch {
  ScratchCgroup() : cgrouptest::Scratch("vestrion-fpmplace") {}
};

// FakePlacer records the placements asked of it and answers with err (or success).
class FakePlacer final : public Placer {
 public:
  // Records the call before it looks at err_, so a placement that is made to fail is counted as
  // well. It runs on a thread of the server, hence the lock.
  base::Result<void> Place(const base::Context&, uint32_t uid, std::string_view version, pid_t) override {
    const std::lock_guard lock(mu_);
    placed_.push_back(base::Format("%d %s", uid, version));
    if (err_) return err_;
    return {};
  }
  base::Result<void> Stop(const base::Context&, uint32_t, std::string_view) override { return {}; }
  // Takes no lock, as mu_ does not cover err_: call it before the server that uses this placer
  // starts.
  void Fail(base::Error err) { err_ = std::move(err); }
  std::vector<std::string> Placed() const {
    const std::lock_guard lock(mu_);
    return placed_;
  }

 private:
  // Mutable, so that the const Placed can lock it.
  mutable std::mutex mu_;  // guards placed_
  std::vector<std::string> placed_;
  // Unset means that placements succeed.
  base::Error err_;
};

// RunMaster runs the stand-in master with the shim preloaded, pointed at socket.
base::Result<base::CommandResult> RunMaster(const std::string& mode, uint32_t uid,
                                            const std::string& socket) {
  base::ExecRunner runner;
  // A master that exits non-zero still gives a result, not an error: tests read codes such as 70
  // from ExitCode.
  return runner.Run(base::Context(), {.Argv = {FakeMaster(), mode, std::to_string(uid)},
                                      .Env = {std::string("LD_PRELOAD=") + VESTRION_FPM_PLACE_SO,
                                              "VESTRION_FPM_PLACE=" + socket,
                                              "VESTRION_FPM_PLACE_WAIT_MS=" + std::string(kWaitMs)}});
}

// Ask sends line to the server as the test itself (no master's child) and gives the answer.
std::string Ask(const std::string& socket, const std::string& line) {
  // Failures here come back as text that does not start with "err ", so they cannot pass for a
  // refusal by the server.
  auto conn = rpc::DialUnix(base::Context(), socket, std::chrono::seconds(5));
  if (!conn) return "dial: " + conn.error().Message();
  (*conn)->SetReadDeadline(rpc::Conn::Clock::now() + std::chrono::seconds(10));
  // With an empty line nothing is written, and the server sees a client that connects and stays
  // silent.
  if (!line.empty()) {
    if (auto w = (*conn)->Write(line); !w) return "write: " + w.error().Message();
  }
  std::string answer;
  std::array<char, 256> buf{};
  // The server answers once and then drops the connection, so this collects until Read has no more
  // to give. The deadline above bounds a server that never lets go.
  for (;;) {
    auto n = (*conn)->Read(std::span<char>(buf));
    if (!n) break;
    answer.append(buf.data(), *n);
  }
  return answer;
}

// Holds what the socket tests share. The server and the placer are left to the test, since their
// order and options differ.
class FpmPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running too, so no test sees uid_ still 0 or an
    // empty socket_.
    if (::geteuid() != 0) GTEST_SKIP() << "the master stand-in drops root to a test uid";
    uid_ = FreeUID();
    socket_ = tmp_.Join("place.sock");
  }

  // Masters maps a master's program path to its PHP version. The version is thus the server's own
  // knowledge, and a request names just a uid.
  Server::Options Opts() const {
    return {.SocketPath = socket_, .Masters = {{FakeMaster(), std::string(kVersion)}}};
  }

  testutil::TempDir tmp_;
  uint32_t uid_ = 0;
  std::string socket_;
};

// Runs the real chain from the shim to the kernel: the scope exists because CgroupPlacer made it,
// and the worker itself reports where it ended up.
TEST_F(FpmPlaceTest, WorkerRunsInItsAccountsScope) {
  const ScratchCgroup cgroup;
  if (cgroup.dir().empty()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  CgroupPlacer placer(cgroup.dir());
  // Accepts exactly one pair, so the test also fails if the server passes on a wrong uid or
  // version.
  Server server(Opts(), placer,
                [&](uint32_t uid, std::string_view version) { return uid == uid_ && version == kVersion; });
  ASSERT_TRUE(server.Start());
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode holds as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  auto run = RunMaster("root", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->ExitCode, 0) << run->StderrData;
  // Spelled out instead of taken from ScopeName, so that a changed name fails here.
  const std::string scope = base::Format("vestrion-php8.2-fpm-%d.scope", uid_);
  // For uid 29734 the path ends in /user.slice/user-29734.slice/vestrion-php8.2-fpm-29734.scope.
  // The preload line shows that a placed worker no longer carries the shim in its environment,
  // unlike the unprivileged one further down.
  EXPECT_EQ(run->StdoutData, base::Format("cgroup=%s/user.slice/user-%d.slice/%s\nuid=%d\npreload=-\n",
                                          cgroup.rel(), uid_, scope, uid_));
  EXPECT_TRUE(fs::is_directory(placer.ScopeDir(uid_, kVersion)));
  // Stop removes the scope's directory alone; the slices above it are left to ScratchCgroup, which
  // was declared first and so goes last.
  ASSERT_TRUE(placer.Stop(base::Context(), uid_, kVersion));
  EXPECT_FALSE(fs::exists(placer.ScopeDir(uid_, kVersion)));
}

// A worker whose master died would serve on with no one to end it when idle: it ends with the
// master.
TEST_F(FpmPlaceTest, WorkerEndsWithItsMaster) {
  // Where the worker runs does not matter here, just how long it lives, so no cgroup is needed.
  FakePlacer placer;
  Server server(Opts(), placer, [](uint32_t, std::string_view) { return true; });
  ASSERT_TRUE(server.Start());
  auto run = RunMaster("dies", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->ExitCode, 0) << run->StderrData;
  const std::string out(base::Trim(run->StdoutData));
  ASSERT_TRUE(out.starts_with("worker=")) << out;
  // "worker=" has 7 characters: "worker=4242" gives 4242.
  const auto worker = base::ParseInt<pid_t>(out.substr(7));
  ASSERT_TRUE(worker) << out;
  // An unreadable stat file counts as ended, because the entry in /proc goes away once the process
  // has been reaped.
  const auto ended = [&] {
    auto stat = base::ReadFile(base::Format("/proc/%d/stat", *worker));
    if (!stat) return true;
    // The program name stands in parentheses and may itself hold spaces or a ")", so fields are
    // counted from the last one: "4242 (a b) S 1" leaves "S" as the first.
    const std::vector<std::string_view> f =
        base::Fields(std::string_view(*stat).substr(stat->rfind(')') + 1));
    // A zombie has ended too; it merely waits for its new parent to reap it.
    return f.empty() || f[0] == "Z" || f[0] == "X";
  };
  // Looks up to 500 times, 20 ms apart, which is about 10 s, and stops at the first look that
  // finds the worker gone.
  for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended()) << "the worker outlived its master";
  // Keeps a failed test from leaving its worker running on the host.
  if (!ended()) ::kill(*worker, SIGKILL);
}

// RealFpm is an installed PHP-FPM master program and its version, or empty.
std::pair<std::string, std::string> RealFpm() {
  // With an error code the iterator does not throw: a missing directory yields no entries, and the
  // result is empty.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/sbin", ec)) {
    const std::string name = e.path().filename().string();
    // "php-fpm" has 7 characters, so "php-fpm8.2" gives version "8.2", while a plain "php-fpm"
    // names no version and is passed over. With several installed, the first one listed is taken.
    if (name.starts_with("php-fpm") && name.size() > 7)
      return {fs::canonical(e.path(), ec).string(), name.substr(7)};
  }
  return {};
}

// Status reads one field of a process's status from the kernel ("Uid", "PPid").
std::string Status(pid_t pid, const std::string& field) {
  // A process that is gone gives an empty string, and so does pid 0, which the caller uses for "no
  // worker".
  auto text = base::ReadFile(base::Format("/proc/%d/status", pid));
  if (!text) return {};
  for (const std::string_view line : Lines(*text)) {
    // Takes the first value of the line. For "Uid" that is the real uid, followed there by the
    // effective, saved and filesystem ones.
    if (line.starts_with(field + ":")) return std::string(base::Fields(line.substr(field.size() + 1)).at(0));
  }
  return {};
}

TEST_F(FpmPlaceTest, RealMastersWorkerRunsInItsAccountsScope) {
  const auto [fpm, version] = RealFpm();
  if (fpm.empty()) GTEST_SKIP() << "no PHP-FPM installed";
  const ScratchCgroup cgroup;
  if (cgroup.dir().empty()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  CgroupPlacer placer(cgroup.dir());
  Server server({.SocketPath = socket_, .Masters = {{fpm, version}}}, placer,
                [&](uint32_t uid, std::string_view v) { return uid == uid_ && v == version; });
  ASSERT_TRUE(server.Start());
  // A static pool with one child makes the master fork its worker at once, without waiting for a
  // request, and leaves a single pid to look for.
  ASSERT_TRUE(base::WriteFileAtomic(
      tmp_.Join("fpm.conf"),
      base::Format("[global]\npid = %s\nerror_log = %s\ndaemonize = no\n[acct]\nuser = %d\ngroup = %d\n"
                   "listen = %s\npm = static\npm.max_children = 1\n",
                   tmp_.Join("fpm.pid"), tmp_.Join("fpm.log"), uid_, uid_, tmp_.Join("acct.sock"))));
  // This is the master's whole environment. It sets no VESTRION_FPM_PLACE_WAIT_MS, so the shim's
  // normal wait applies.
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + VESTRION_FPM_PLACE_SO,
                                  "VESTRION_FPM_PLACE=" + socket_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // -F keeps the master in the foreground, so the spawned pid stays the master's, which the
  // signal, the waitpid and the PPid check rely on.
  std::vector<std::string> args = {fpm, "-y", tmp_.Join("fpm.conf"), "-F", "-R"};
  // These hold pointers into the strings of env and args, which must stay unchanged until the
  // spawn. Both lists end with a null pointer, as exec requires.
  std::vector<char*> c_env;
  std::vector<char*> c_args;
  for (auto& e : env) c_env.push_back(e.data());
  for (auto& a : args) c_args.push_back(a.data());
  c_env.push_back(nullptr);
  c_args.push_back(nullptr);
  pid_t master = 0;
  ASSERT_EQ(::posix_spawn(&master, fpm.c_str(), nullptr, nullptr, c_args.data(), c_env.data()), 0);
  std::string procs;
  const std::string dir = placer.ScopeDir(uid_, version);
  // The scope appears when the worker is placed, so a file that cannot be read yet just means
  // another look, for up to 400 × 25 ms, or 10 s.
  for (int i = 0; i < 400 && procs.empty(); ++i) {
    if (auto r = base::ReadFile(dir + "/cgroup.procs"); r) procs = base::Trim(*r);
    if (procs.empty()) ::usleep(25000);
  }
  // 0 stands for "no worker seen". It is not asserted yet, because returning here would leave the
  // master running.
  const pid_t worker = procs.empty() ? 0 : base::ParseInt<pid_t>(base::Fields(procs).at(0)).value_or(0);
  // Placed before it drops root: it becomes the account a moment later.
  std::string uid_line = Status(worker, "Uid");
  for (int i = 0; i < 400 && worker != 0 && uid_line == "0"; ++i) {
    ::usleep(25000);
    uid_line = Status(worker, "Uid");
  }
  // Read while the master still lives: once it is gone, the worker has ended or has another
  // parent.
  const std::string ppid = Status(worker, "PPid");
  ::kill(master, SIGTERM);
  ::waitpid(master, nullptr, 0);
  // Comes before the first assertion that can return, so a failing test leaves neither the master
  // nor a filled scope behind.
  EXPECT_TRUE(placer.Stop(base::Context(), uid_, version));
  ASSERT_NE(worker, 0) << base::ReadFile(tmp_.Join("fpm.log")).value_or("");
  EXPECT_EQ(uid_line, std::to_string(uid_));
  // The server identifies a worker by its parent's program, so a worker must be a direct child of
  // the master.
  EXPECT_EQ(ppid, std::to_string(master));
}

// However a placement is refused, the worker must not run on outside its scope: it exits without
// output on stdout and gives the reason on stderr.
TEST_F(FpmPlaceTest, WorkerNotPlacedExits) {
  struct Case {
    std::string Name;
    std::map<std::string, std::string, std::less<>> Masters;  // empty: the stand-in's
    bool HasPool = true;
    base::Error PlaceErr;
    std::string WantReason;
    // False where the server's own checks refuse the request, before the placer is asked.
    bool WantPlaceCall = false;
  };
  // The cases follow the order of the checks turned round: the pool check comes last, the parent's
  // program is looked up before it, and the placer is reached just when both pass.
  const std::vector<Case> cases = {
      {.Name = "no pool", .HasPool = false, .WantReason = "has no PHP 8.2 pool"},
      {.Name = "parent is no configured master",
       .Masters = {{"/usr/sbin/php-fpm8.2", "8.2"}},
       .WantReason = "no PHP-FPM master"},
      {.Name = "placement failed",
       .PlaceErr = base::New("it is in \"/\""),
       .WantReason = "it is in",
       .WantPlaceCall = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePlacer placer;
    if (c.PlaceErr) placer.Fail(c.PlaceErr);
    Server::Options opts = Opts();
    if (!c.Masters.empty()) opts.Masters = c.Masters;
    // The predicate answers for the case alone, whatever uid it is asked about.
    Server server(opts, placer, [&](uint32_t, std::string_view) { return c.HasPool; });
    ASSERT_TRUE(server.Start());
    auto run = RunMaster("root", uid_, socket_);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->ExitCode, 70);
    EXPECT_EQ(run->StdoutData, "");
    // Behind the shim's own prefix comes the server's answer line, which starts with "err ".
    const std::string prefix =
        base::Format("vestrion-fpm-place: worker for uid %d not placed: agent: err ", uid_);
    EXPECT_TRUE(run->StderrData.starts_with(prefix)) << run->StderrData;
    EXPECT_NE(run->StderrData.find(c.WantReason), std::string::npos) << run->StderrData;
    // Exactly one call for the failed placement, so it is not tried again.
    EXPECT_EQ(placer.Placed().size(), c.WantPlaceCall ? 1u : 0u);
  }
}

// No server is started, so nothing answers at socket_ and kWaitMs bounds the wait. The message
// names the connect, where a refusal would say "agent:".
TEST_F(FpmPlaceTest, WorkerWithoutAgentExitsAfterItsWait) {
  auto run = RunMaster("root", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->ExitCode, 70);
  EXPECT_EQ(run->StdoutData, "");
  EXPECT_TRUE(run->StderrData.starts_with(
      base::Format("vestrion-fpm-place: worker for uid %d not placed: connect %s: ", uid_, socket_)))
      << run->StderrData;
}

TEST_F(FpmPlaceTest, UnprivilegedSetuidPassesThrough) {
  // A plain listener: the shim must not even connect.
  auto listener = rpc::ListenUnix(socket_);
  ASSERT_TRUE(listener) << listener.error().Message();
  // Mode 0600 would by itself keep a process without root from connecting, and the poll below
  // would then prove nothing.
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  auto run = RunMaster("unprivileged", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->ExitCode, 0) << run->StderrData;
  // Searched for instead of compared whole, because the line before it names the cgroup the test
  // happens to run in.
  EXPECT_NE(run->StdoutData.find(base::Format("\nuid=%d\npreload=%s\n", uid_, VESTRION_FPM_PLACE_SO)),
            std::string::npos)
      << run->StdoutData;
  // A connection waiting to be accepted makes a listener readable. The master has ended by now, so
  // a poll that does not wait is enough.
  pollfd p{.fd = listener->get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the shim connected";
}

// The test process is root, so it passes the server's uid check. What gives it away is its parent,
// which is not a configured master.
TEST_F(FpmPlaceTest, ClientsOtherThanAMastersWorkerAreRefused) {
  FakePlacer placer;
  Server::Options opts = Opts();
  // Shortens the wait for the client that sends nothing.
  opts.ReadTimeout = std::chrono::milliseconds(200);
  Server server(opts, placer, [](uint32_t, std::string_view) { return true; });
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string Line;
    std::string WantReason;
  };
  // "placed 1000" fails because the request must start with "place " including the space, and
  // "12x" because the whole rest must be a number.
  const std::vector<Case> cases = {
      {base::Format("place %d\n", uid_), "no PHP-FPM master"},
      {"place 12x\n", "bad request"},
      {"placed 1000\n", "bad request"},
      {"", "read request"},  // sends nothing: dropped at the read deadline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    const std::string answer = Ask(socket_, c.Line);
    EXPECT_TRUE(answer.starts_with("err ")) << answer;
    EXPECT_TRUE(answer.ends_with("\n")) << answer;
    // The answer is a single line, so a reason must never bring a line feed of its own.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    EXPECT_NE(answer.find(c.WantReason), std::string::npos) << answer;
  }
  EXPECT_TRUE(placer.Placed().empty());
}

TEST_F(FpmPlaceTest, StaleSocketFileIsReplaced) {
  // A plain file serves as well as a dead socket: nothing answers the dial in Start, so the file
  // is unlinked and the path bound anew.
  ASSERT_TRUE(base::WriteFileAtomic(socket_, "stale"));
  FakePlacer placer;
  Server server(Opts(), placer, [](uint32_t, std::string_view) { return true; });
  ASSERT_TRUE(server.Start());
  auto run = RunMaster("root", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->ExitCode, 0) << run->StderrData;
  EXPECT_EQ(placer.Placed(), std::vector<std::string>{base::Format("%d 8.2", uid_)});
}

// A second server (another agent) never takes the socket of one that serves, and the first
// one's file stays after the second goes.
TEST_F(FpmPlaceTest, ALiveServersSocketIsNotTaken) {
  FakePlacer placer;
  Server first(Opts(), placer, [](uint32_t, std::string_view) { return true; });
  ASSERT_TRUE(first.Start());
  {
    // This one goes before the master runs. Its Start failed, so its destructor finds nothing to
    // take down and leaves the first server's socket file alone.
    Server second(Opts(), placer, [](uint32_t, std::string_view) { return true; });
    auto started = second.Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().Is(ErrTaken)) << started.error().Message();
  }
  auto run = RunMaster("root", uid_, socket_);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->ExitCode, 0) << run->StderrData;
  // The second server's probe also connected to the first, but it sent no request, so the master's
  // worker is the one placement.
  EXPECT_EQ(placer.Placed(), std::vector<std::string>{base::Format("%d 8.2", uid_)});
}

TEST(CgroupPlacerTest, StopKillsTheScopesProcessesAndRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to move processes between cgroups";
  const ScratchCgroup cgroup;
  if (cgroup.dir().empty()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  const uint32_t uid = FreeUID();
  // posix_spawnp wants non-const pointers but does not write through them.
  std::array<char*, 3> argv = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  CgroupPlacer placer(cgroup.dir());
  auto placed = placer.Place(base::Context(), uid, kVersion, pid);
  // The assertion below returns on failure, which would leave the sleep running for its 600 s.
  if (!placed) ::kill(pid, SIGKILL);
  ASSERT_TRUE(placed) << placed.error().Message();
  // Succeeds although the killed child has not been reaped yet: a cgroup that holds nothing but
  // zombies counts as empty and can be removed.
  ASSERT_TRUE(placer.Stop(base::Context(), uid, kVersion));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Shows that the sleep was ended by Stop and did not exit by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fs::exists(placer.ScopeDir(uid, kVersion)));
  // Stopping a scope that is gone is no failure.
  EXPECT_TRUE(placer.Stop(base::Context(), uid, kVersion));
}

// An empty root turns the placer off: both calls report success, and this process stays in the
// cgroup it is in.
TEST(CgroupPlacerTest, WithoutRootDoesNothing) {
  CgroupPlacer placer("");
  EXPECT_TRUE(placer.Place(base::Context(), 20001, kVersion, ::getpid()));
  EXPECT_TRUE(placer.Stop(base::Context(), 20001, kVersion));
}

// --- SystemdPlacer -------------------------------------------------------------------------

constexpr std::string_view kBusctl =
    "busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager";

TEST(SystemdPlacerTest, AttachesOrStartsTheScope) {
  // The arguments after the signature are the unit, the path below it, and an array given as its
  // length and its values: one pid, 4242.
  const std::string attach =
      std::string(kBusctl) + " AttachProcessesToUnit ssau vestrion-php8.2-fpm-20001.scope / 1 4242";
  // The 3 counts the properties that follow, Slice, PIDs and Description, and the final 0 is the
  // empty list of auxiliary units.
  const std::string start =
      std::string(kBusctl) +
      " StartTransientUnit ssa(sv)a(sa(sv)) vestrion-php8.2-fpm-20001.scope fail 3 Slice s "
      "user-20001.slice PIDs au 1 4242 Description s PHP-FPM workers of uid 20001 0";
  const testutil::FakeRunner::Reply no_unit = {.Err = "Unit vestrion-php8.2-fpm-20001.scope not loaded.\n",
                                               .ExitCode = 1};
  // The words "already exists" are what the placer looks for to tell a lost race from a real
  // failure.
  const testutil::FakeRunner::Reply exists = {.Err = "Unit vestrion-php8.2-fpm-20001.scope already exists.\n",
                                              .ExitCode = 1};
  const testutil::FakeRunner::Reply refused = {.Err = "Access denied\n", .ExitCode = 1};
  struct Case {
    std::string Name;
    std::vector<testutil::FakeRunner::Reply> Replies;  // of the calls in order; then success
    std::vector<std::string> WantCalls;
    bool WantOK;
  };
  // In "scope made meanwhile" the attach fails, the start finds that the scope exists, and the
  // second attach succeeds. With a different error from the start there is no second attach.
  const std::vector<Case> cases = {
      {"scope exists", {}, {attach}, true},
      {"scope made", {no_unit}, {attach, start}, true},
      {"scope made meanwhile", {no_unit, exists}, {attach, start, attach}, true},
      {"scope cannot be made", {no_unit, refused}, {attach, start}, false},
      {"made meanwhile but attach fails", {no_unit, exists, refused}, {attach, start, attach}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const testutil::TempDir proc;
    // The made-up entry already shows pid 4242 in its scope, so the check after the calls passes
    // at the first look and no real process is involved.
    ASSERT_TRUE(base::MkdirAll(proc.Join("4242"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(proc.Join("4242/cgroup"),
                                      "0::/user.slice/user-20001.slice/vestrion-php8.2-fpm-20001.scope\n"));
    testutil::FakeRunner runner;
    // Once queues in front of earlier replies: the last call's goes first.
    for (auto r = c.Replies.rbegin(); r != c.Replies.rend(); ++r) runner.Once("busctl", *r);
    std::mutex mu;
    systemd::Manager manager(runner, mu);
    SystemdPlacer placer(runner, manager, proc.path());
    auto placed = placer.Place(base::Context(), 20001, "8.2", 4242);
    EXPECT_EQ(static_cast<bool>(placed), c.WantOK) << (placed ? "" : placed.error().Message());
    EXPECT_EQ(runner.CallLines(), c.WantCalls);
  }
}

// The runner has no reply queued, so the attach succeeds. The placement must fail all the same,
// because the proc file never shows the scope.
TEST(SystemdPlacerTest, PlacementTheKernelDoesNotShowFails) {
  const testutil::TempDir proc;
  ASSERT_TRUE(base::MkdirAll(proc.Join("4242"), 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(proc.Join("4242/cgroup"), "0::/system.slice/vestrion-php8.2-fpm.service\n"));
  testutil::FakeRunner runner;
  std::mutex mu;
  systemd::Manager manager(runner, mu);
  SystemdPlacer placer(runner, manager, proc.path());
  // Ends the wait after 100 ms instead of the placer's own 2 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  auto placed = placer.Place(ctx, 20001, "8.2", 4242);
  ASSERT_FALSE(placed);
  // The error tells where the process really is.
  EXPECT_NE(placed.error().Message().find("/system.slice/vestrion-php8.2-fpm.service"), std::string::npos)
      << placed.error().Message();
}

TEST(SystemdPlacerTest, StopStopsTheScope) {
  testutil::FakeRunner runner;
  std::mutex mu;
  systemd::Manager manager(runner, mu);
  SystemdPlacer placer(runner, manager);
  ASSERT_TRUE(placer.Stop(base::Context(), 20001, "8.3"));
  // Stopping takes one command, with the version and uid both in the unit's name.
  EXPECT_EQ(runner.CallLines(), std::vector<std::string>{"systemctl stop vestrion-php8.3-fpm-20001.scope"});
}

}  // namespace
}  // namespace vestrion::agent::fpmplace
