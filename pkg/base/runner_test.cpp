#include "pkg/base/runner.h"

#include <gtest/gtest.h>

#include "pkg/testutil/fake_runner.h"

namespace vestrion::base {
namespace {

using namespace std::chrono_literals;

TEST(ExecRunnerTest, ExitCodesOutputAndEnvironment) {
  ExecRunner runner({"LC_ALL=C"});
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out;
    std::string err_text;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo hi; echo oops >&2"}, 0, "hi\n", ""},
      {{"sh", "-c", "exit 3"}, 3, "", "exit status 3"},
      {{"sh", "-c", "echo $LC_ALL"}, 0, "C\n", ""},
      {{"sh", "-c", "kill -9 $$"}, -1, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = runner.Run(Context(), Command{.argv = c.argv});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->stdout_data, c.out);
    EXPECT_EQ(r->ExitErr().Message(), c.err_text);
  }
}

TEST(ExecRunnerTest, StdinDirAndLimit) {
  ExecRunner runner;
  auto r = runner.Run(Context(), Command{.argv = {"cat"}, .stdin_data = std::string(100000, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data.size(), 100000U);

  r = runner.Run(Context(), Command{.argv = {"pwd"}, .dir = "/tmp"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "/tmp\n");

  r = runner.Run(Context(), Command{.argv = {"sh", "-c", "head -c 5000 /dev/zero"}, .max_output = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data.size(), 100U);
}

TEST(ExecRunnerTest, StartFailuresAndCancellation) {
  ExecRunner runner;
  auto missing = runner.Run(Context(), Command{.argv = {"no-such-program-vestrion"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"no-such-program-vestrion\": executable file not found in $PATH");

  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto slow = runner.Run(ctx, Command{.argv = {"sleep", "30"}});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
}

TEST(CommandErrorTest, Form) {
  CommandResult res;
  res.exit_code = 1;
  const Error e = CommandError("sshd -t", res.ExitErr(), "  line 3: bad option\n");
  EXPECT_EQ(e.Message(), "sshd -t: exit status 1: line 3: bad option");
  EXPECT_EQ(e.As<ExitDetail>()->code(), 1);
}

TEST(FakeRunnerTest, ScriptedRepliesAndCallLog) {
  testutil::FakeRunner fake;
  fake.On("id -u", {.out = "20001\n"});
  fake.Once("useradd", {.err = "exists", .exit_code = 9});
  auto a = fake.Run(Context(), Command{.argv = {"useradd", "-u", "20001", "bob"}});
  auto b = fake.Run(Context(), Command{.argv = {"useradd", "bob"}});
  auto c = fake.Run(Context(), Command{.argv = {"id", "-u", "bob"}});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->exit_code, 9);
  EXPECT_EQ(b->exit_code, 0);
  EXPECT_EQ(c->stdout_data, "20001\n");
  const std::vector<std::string> want = {"useradd -u 20001 bob", "useradd bob", "id -u bob"};
  EXPECT_EQ(fake.CallLines(), want);
}

}  // namespace
}  // namespace vestrion::base
