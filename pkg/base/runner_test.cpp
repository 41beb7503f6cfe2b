/*
 * Runs real child programs through the runner and checks what comes back, then checks the
 * account-tool retry against a scripted fake. The tests rest on one split: a program that started
 * and ended, however badly, gives a Result holding a CommandResult, while a failed start, a passed
 * deadline or a failing sink gives an error. So the Result is asserted before exit code, signal or
 * output is read. Two tests change uid or file owner and skip without root. The SIGTERM test runs
 * its command in a second thread, because the signal has to be sent while the run is in progress.
 */
#include "pkg/base/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"

namespace vestrion::base {
namespace {

using namespace std::chrono_literals;

TEST(ExecRunnerTest, ExitCodesOutputAndEnvironment) {
  ExecRunner runner({"LC_ALL=C"});
  struct Case {
    std::vector<std::string> Argv;
    int ExitCode;
    std::string Out;
    std::string ErrText;
  };
  // A program ended by a signal has no exit status, so its ExitCode is -1 and the signal shows in
  // ExitErr. The first case also shows that stderr stays out of StdoutData.
  const Case cases[] = {
      {{"sh", "-c", "echo hi; echo oops >&2"}, 0, "hi\n", ""},
      {{"sh", "-c", "exit 3"}, 3, "", "exit status 3"},
      {{"sh", "-c", "echo $LC_ALL"}, 0, "C\n", ""},
      {{"sh", "-c", "kill -9 $$"}, -1, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = runner.Run(Context(), Command{.Argv = c.Argv});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, c.ExitCode);
    EXPECT_EQ(r->StdoutData, c.Out);
    EXPECT_EQ(r->ExitErr().Message(), c.ErrText);
  }
}

// A child that exits without reading its input fails the write, not the caller: more input
// than a pipe holds makes the write meet the closed pipe.
TEST(ExecRunnerTest, InputTheChildNeverReads) {
  ExecRunner runner;
  // 1 << 20 is 1,048,576 bytes, far above the 64 KiB a Linux pipe holds by default, so the write
  // cannot finish before the child has gone.
  auto r = runner.Run(Context(), Command{.Argv = {"true"}, .StdinData = std::string(1 << 20, 'x')});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
}

TEST(ExecRunnerTest, StdinDirAndLimit) {
  ExecRunner runner;
  auto r = runner.Run(Context(), Command{.Argv = {"cat"}, .StdinData = std::string(100000, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutData.size(), 100000U);

  r = runner.Run(Context(), Command{.Argv = {"pwd"}, .Dir = "/tmp"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutData, "/tmp\n");

  // Output past MaxOutput is cut, not reported as an error: of 5000 bytes written, 100 are kept.
  r = runner.Run(Context(), Command{.Argv = {"sh", "-c", "head -c 5000 /dev/zero"}, .MaxOutput = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutData.size(), 100U);
}

TEST(ExecRunnerTest, StartFailuresAndCancellation) {
  ExecRunner runner;
  auto missing = runner.Run(Context(), Command{.Argv = {"no-such-program-vestrion"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"no-such-program-vestrion\": executable file not found in $PATH");

  // The deadline passes long before sleep ends, and the run then answers the context's error
  // instead of a result that names a signal.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto slow = runner.Run(ctx, Command{.Argv = {"sleep", "30"}});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
}

// ChildRunning waits until a child of this process runs the program named comm and
// answers its pid; 0 when none shows up.
pid_t ChildRunning(std::string_view comm) {
  // The steady clock keeps the ten-second cap independent of changes to the wall clock.
  const auto cap = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < cap) {
    std::error_code ec;
    // The error_code forms keep a failed directory read from throwing; it ends this scan and the
    // outer loop starts another.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& dir = it->path();
      // Entries that are not process directories, such as "self", do not parse as a number and are
      // skipped.
      const auto pid = ParseInt<pid_t>(dir.filename().string());
      if (!pid) continue;
      // "pid (comm) state ppid ..."; comm ends at the last ")".
      std::string stat;
      // A process may end between the listing and this read. The line then stays empty and the
      // parenthesis check below skips it.
      std::getline(std::ifstream(dir / "stat"), stat);
      const size_t open = stat.find('(');
      // The name may itself hold spaces and parentheses: "12 (a) b) S 7" has the name "a) b",
      // which a search for the first ")" would cut short.
      const size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::vector<std::string_view> rest = Fields(std::string_view(stat).substr(close + 1));
      if (rest.size() < 2) continue;  // state, ppid
      const auto ppid = ParseInt<pid_t>(rest[1]);
      // Until it executes the program, a forked child still carries this process's name, so a
      // match on the name means that exec has happened. The kernel keeps at most 15 characters of
      // it, so a longer comm would not match.
      if (ppid && *ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) return *pid;
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// IgnoreSigterm ignores SIGTERM in the whole process while it lives.
class IgnoreSigterm {
 public:
  IgnoreSigterm() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved_);
  }
  // Puts back the action the constructor saved, so later tests see SIGTERM as it was before.
  ~IgnoreSigterm() { ::sigaction(SIGTERM, &saved_, nullptr); }
  // A copy would restore the saved action a second time, at a moment of its own.
  IgnoreSigterm(const IgnoreSigterm&) = delete;
  IgnoreSigterm& operator=(const IgnoreSigterm&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST(ExecRunnerTest, ProgramsEndOnSigtermWhateverTheCallerDoesWithIt) {
  struct Case {
    std::string Name;
    bool Blocked;  // the calling thread blocks SIGTERM
    bool Ignored;  // the process ignores SIGTERM
  };
  // Both a blocked signal mask and an ignored signal survive fork and exec, so without a reset in
  // the runner the child would start deaf to SIGTERM in each of these cases.
  const Case cases[] = {
      {"blocked in the calling thread", true, false},
      {"ignored by the process", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the thread and destroyed at the end of the iteration, after the join, so
    // SIGTERM stays ignored for the whole run.
    std::optional<IgnoreSigterm> ignore;
    if (c.Ignored) ignore.emplace();
    // Written by the caller thread and read after the join, which orders the two accesses; no lock
    // is needed.
    std::optional<Result<CommandResult>> run;
    // The signal mask belongs to a thread. Blocking SIGTERM in a thread of its own lets the mask
    // end with it and leaves the test's thread unchanged.
    std::thread caller([&] {
      if (c.Blocked) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // A failure here leaves the lambda alone, not the test; run then stays empty and the
        // has_value check after the join reports it.
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
      }
      // A stubborn child would run into the deadline and be killed instead.
      auto [ctx, cancel] = WithTimeout(Context(), 20s);
      // Started directly: a shell in between would reset the mask itself.
      run = ExecRunner().Run(ctx, Command{.Argv = {"sleep", "30"}});
      cancel();
    });
    // Signalled only once it runs the program: what counts is what the program inherited.
    const pid_t pid = ChildRunning("sleep");
    // Expected, not asserted: returning here would destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_GT(pid, 0) << "the child never ran sleep";
    // kill with pid 0 would signal this test's whole process group, so the "not found" answer must
    // not reach it.
    if (pid > 0) {
      EXPECT_EQ(::kill(pid, SIGTERM), 0);
    }
    caller.join();
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(*run) << run->error().Message();
    // A child that had outlived SIGTERM would have met the deadline, and the assertion on the
    // Result above would have failed instead.
    EXPECT_EQ((*run)->TermSignal, SIGTERM);
    EXPECT_EQ((*run)->ExitErr().Message(), "signal: terminated");
  }
}

// The form of every program that reads an account's bytes: its uid, its own group alone, no
// privilege to gain, the fixed environment only, started in its home as itself.
TEST(ExecRunnerTest, ForAccountIsTheAccountAloneFromAnEmptyEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char home[] = "/tmp/vestrion-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  // mkdtemp makes the directory with mode 0700, so the account must own it before a program
  // running as that uid can start there. The number needs no entry in the user database.
  ASSERT_EQ(::chown(home, 54321, 54321), 0);
  ::setenv("EDITOR", "vi", 1);
  ::setenv("VISUAL", "vi", 1);
  ::setenv("PAGER", "less", 1);
  ExecRunner runner({"LC_ALL=C"});
  // The script prints one fact per line. "id -G" lists all groups, so a lone 54321 means that no
  // supplementary group of root's was kept.
  const Command cmd = ForAccount(
      {.Argv = {"sh", "-c", "id -u; id -g; id -G; grep NoNewPrivs /proc/self/status; pwd; env | sort"},
       .Env = {"EXTRA=1"}},
      54321, 54321, home, "site42");
  auto r = runner.Run(Context(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->StderrData;
  const std::string want = std::string("54321\n54321\n54321\nNoNewPrivs:\t1\n") + home + "\n";
  EXPECT_TRUE(r->StdoutData.starts_with(want)) << r->StdoutData;
  std::vector<std::string> env;
  // Splitting at white space yields whole variables here because none of the expected values
  // contains a space. PWD is left out, as the shell sets it itself.
  for (std::string_view line : Fields(std::string_view(r->StdoutData).substr(want.size()))) {
    if (!line.empty() && !line.starts_with("PWD=")) env.emplace_back(line);
  }
  // The list is in byte order, as sort gives it under LC_ALL=C. EDITOR, VISUAL and PAGER, set in
  // this process above, must be absent, while EXTRA from the command and LC_ALL from the runner
  // are both there.
  EXPECT_EQ(env,
            (std::vector<std::string>{"EXTRA=1", "HOME=" + std::string(home), "LC_ALL=C", "LOGNAME=site42",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "USER=site42"}));
  ::rmdir(home);

  // A uid given without a gid is refused with an error, so the program does not run under the
  // caller's group.
  auto uid_alone = runner.Run(Context(), Command{.Argv = {"true"}, .UID = 54321});
  ASSERT_FALSE(uid_alone);
  EXPECT_EQ(uid_alone.error().Message(), "exec: uid 54321 without a gid");
}

// A program that reads a tree other users may change follows no link in it: it sees links as
// links, and a path through one fails, whatever the link points at. Above that tree (root's
// alone) and without the setting, paths resolve as ever.
TEST(ExecRunnerTest, NoLinkIsFollowedInTheTreeOthersMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char base_dir[] = "/srv/vestrion-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(base_dir), nullptr);
  const std::string b = base_dir;
  ASSERT_EQ(::chmod(base_dir, 0755), 0);
  for (const char* dir : {"/secret", "/home", "/home/d", "/rootdir"})
    ASSERT_EQ(::mkdir((b + dir).c_str(), 0755), 0) << dir;
  ASSERT_EQ(::chmod((b + "/secret").c_str(), 0700), 0);
  // Each file holds its own path below the base and no newline, so the output of cat names exactly
  // the files that could be read.
  for (const char* file : {"/secret/f", "/home/d/f", "/rootdir/f"}) {
    std::ofstream(b + file) << file;
  }
  // Changes the owner of /home alone, not of what lies in it. This makes it the first directory on
  // the path that is not root's.
  ASSERT_EQ(::chown((b + "/home").c_str(), 54321, 54321), 0);
  ASSERT_EQ(::symlink((b + "/secret").c_str(), (b + "/home/link").c_str()), 0);
  ASSERT_EQ(::symlink("d", (b + "/home/rel").c_str()), 0);
  ASSERT_EQ(::symlink((b + "/rootdir").c_str(), (b + "/rootlink").c_str()), 0);
  ASSERT_EQ(::symlink((b + "/home").c_str(), (b + "/homelink").c_str()), 0);

  ExecRunner runner;
  // Folds output and start failure into one string, so that each case needs a single expected
  // text.
  const auto run = [&](const std::string& tree, const std::string& script) {
    auto r = runner.Run(Context(), Command{.Argv = {"sh", "-c", script}, .NoLinksFollowedIn = tree});
    return r ? r->StdoutData + r->StderrData : "start failed: " + r.error().Message();
  };
  // Four reads, two through links inside /home, one through root's own link and one direct. Errors
  // are dropped, so a refused path just adds nothing. readlink then shows that the link can still
  // be seen as a link.
  const std::string probe = "cat " + b + "/home/link/f " + b + "/home/rel/f " + b + "/rootlink/f " + b +
                            "/home/d/f 2>/dev/null; readlink " + b + "/home/link";
  // The first case names /home/d, yet links directly in /home are refused too: of the four reads,
  // just /rootdir/f and /home/d/f remain. With no setting all four succeed. A path that does not
  // exist in root's part restricts nothing, and a tree path that itself passes through a link
  // stops the start, so "ran" is not printed.
  const struct {
    std::string name, tree, script, want;
  } cases[] = {
      {"the tree below the account's directory", b + "/home/d", probe,
       "/rootdir/f/home/d/f" + b + "/secret\n"},
      {"no setting", "", probe, "/secret/f/home/d/f/rootdir/f/home/d/f" + b + "/secret\n"},
      {"a path missing in root's part", b + "/none/x", "cat " + b + "/home/link/f", "/secret/f"},
      {"a link above the tree", b + "/homelink/d", "echo ran",
       "start failed: fork/exec " + LookPath("sh").value_or("sh") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tree, c.script), c.want) << c.name;
  // remove_all deletes links themselves and does not descend into their targets.
  std::filesystem::remove_all(b);
}

TEST(ExecRunnerTest, InputFromADescriptorAndOutputToASink) {
  char path[] = "/tmp/vestrion-runner-in-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string big(300000, 'z');
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  // The write left the offset at the end of the file; without the rewind cat would see end of
  // input at once.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ::unlink(path);
  ExecRunner runner;
  std::string got;
  // Both kinds of input are given on purpose; that the sink receives the file's bytes shows that
  // the descriptor wins.
  auto r = runner.Run(Context(), Command{.Argv = {"cat"},
                                         .StdinData = "ignored when a descriptor is given",
                                         .StdinFd = fd,
                                         .StdoutSink = [&](std::string_view chunk) -> Result<void> {
                                           got.append(chunk);
                                           return {};
                                         }});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(got, big);
  EXPECT_TRUE(r->StdoutData.empty()) << "what the sink takes is not kept as well";

  // A sink that gives up ends the program and the run with its error.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // The rewind above also shows that the first run left the descriptor open. The sleep keeps the
  // shell alive after cat, so a quick return depends on the runner ending the program.
  auto stopped = runner.Run(
      Context(), Command{.Argv = {"sh", "-c", "cat; sleep 30"},
                         .StdinFd = fd,
                         .StdoutSink = [](std::string_view) -> Result<void> { return New("enough"); }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  ::close(fd);
}

TEST(CommandErrorTest, Form) {
  CommandResult res;
  res.ExitCode = 1;
  // The parts are joined with ": " and the error text loses its surrounding white space. The exit
  // code can still be read from the joined error through As.
  const Error e = CommandError("sshd -t", res.ExitErr(), "  line 3: bad option\n");
  EXPECT_EQ(e.Message(), "sshd -t: exit status 1: line 3: bad option");
  EXPECT_EQ(e.As<ExitDetail>()->code(), 1);
}

TEST(FakeRunnerTest, ScriptedRepliesAndCallLog) {
  testutil::FakeRunner fake;
  // A scripted key matches the start of the command line: "id -u" answers "id -u bob".
  fake.On("id -u", {.Out = "20001\n"});
  // A Once reply is used up by the first match, so the second useradd finds nothing scripted and
  // gets exit code 0.
  fake.Once("useradd", {.Err = "exists", .ExitCode = 9});
  auto a = fake.Run(Context(), Command{.Argv = {"useradd", "-u", "20001", "bob"}});
  auto b = fake.Run(Context(), Command{.Argv = {"useradd", "bob"}});
  auto c = fake.Run(Context(), Command{.Argv = {"id", "-u", "bob"}});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ExitCode, 9);
  EXPECT_EQ(b->ExitCode, 0);
  EXPECT_EQ(c->StdoutData, "20001\n");
  const std::vector<std::string> want = {"useradd -u 20001 bob", "useradd bob", "id -u bob"};
  EXPECT_EQ(fake.CallLines(), want);
}

// The account files' lock held by a neighbour is waited out; any other failure is the caller's.
TEST(RunAccountToolTest, TriesAgainOnlyWhileTheLockIsTaken) {
  const std::string locked =
      "useradd: lock /etc/group.lock already used by PID 27651\n"
      "useradd: cannot lock /etc/group; try again later.\n";
  struct Case {
    std::string Name;
    std::vector<testutil::FakeRunner::Reply> Replies;
    int WantCalls;
    int WantExit;
  };
  // With the lock freed after two failures, two replies with exit code 10 and one with 0 make
  // three calls, and the last result is returned. Exit code 9 is a final answer and comes back
  // after one call.
  const Case cases[] = {
      {"free at once", {{.ExitCode = 0}}, 1, 0},
      {"lock freed",
       {{.Err = locked, .ExitCode = 10}, {.Err = locked, .ExitCode = 10}, {.ExitCode = 0}},
       3,
       0},
      {"name taken is not retried", {{.Err = "useradd: user 'x' already exists\n", .ExitCode = 9}}, 1, 9},
  };
  for (const auto& c : cases) {
    // A new fake for each case starts with an empty queue and call log, so the call count belongs
    // to this case alone.
    testutil::FakeRunner fake;
    // A reply queued later is given earlier: queue the last first.
    for (auto it = c.Replies.rbegin(); it != c.Replies.rend(); ++it) fake.Once("useradd", *it);
    auto r = RunAccountTool(fake, Context(), {.Argv = {"useradd", "x"}});
    ASSERT_TRUE(r) << c.Name;
    EXPECT_EQ(r->ExitCode, c.WantExit) << c.Name;
    EXPECT_EQ(fake.CallLines().size(), static_cast<size_t>(c.WantCalls)) << c.Name;
  }
}

TEST(RunAccountToolTest, ALockNeverFreedEndsWithTheCallersContext) {
  testutil::FakeRunner fake;
  // On, unlike Once, keeps answering, so the lock stays taken however many tries are made and the
  // context alone can end the loop.
  fake.On("groupadd", {.Err = "groupadd: cannot lock /etc/group; try again later.\n", .ExitCode = 10});
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto ended = RunAccountTool(fake, ctx, {.Argv = {"groupadd", "g"}});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrDeadlineExceeded)) << ended.error().Message();
  // How many tries fit into 100 ms depends on timing, so just the first is required.
  EXPECT_GE(fake.CallLines().size(), 1U);
}

}  // namespace
}  // namespace vestrion::base
